/*
 * Builds the report's two font stylesheets once, during static initialization, and turns
 * FontConfig into a JSON object. The online sheet imports the web-font address and applies
 * FONT_CONFIG's sans and mono stacks and body weight. The offline sheet repeats the selectors with
 * fixed system stacks and no import.
 */
#include "assets/fonts.hpp"

#include <fmt/format.h>

namespace quarn::assets {

// Each key is the field's own name, so readers of the dict see the same names as the struct.
base::Json FontConfig::to_dict() const {
  return base::Json{
      {"primary", primary},
      {"weight", weight},
      {"weight_name", weight_name},
      {"monospace", monospace},
      {"fallback_stack", fallback_stack},
      {"mono_fallback_stack", mono_fallback_stack},
      {"google_fonts_url", google_fonts_url}
  };
}

namespace {

std::string build_font_css() {
  const auto& c = FONT_CONFIG;
  // Doubled braces are fmt's escape for literal CSS braces. Only url, sans, mono and weight are
  // filled in; every weight other than body's is fixed in the template.
  return fmt::format(
      "@import url('{url}');\n"
      "* {{ font-family: {sans}; }}\n"
      "body {{ font-family: {sans}; font-weight: {weight}; }}\n"
      "h1, h2, h3, h4, h5, h6, .section-header {{ font-family: {sans}; font-weight: 400; }}\n"
      "code, pre, .monospace, .hash-value, .filepath {{ font-family: {mono}; font-weight: 300; }}\n"
      ".report-title {{ font-family: {sans}; font-weight: 200; font-size: 2.2em; letter-spacing: 0.05em; }}\n"
      ".report-subtitle {{ font-family: {sans}; font-weight: 300; font-size: 1.1em; letter-spacing: 0.03em; "
      "}}\n"
      "table {{ font-family: {sans}; font-weight: 200; }}\n"
      "th {{ font-weight: 400; }}\n",
      fmt::arg("url", c.google_fonts_url), fmt::arg("sans", c.fallback_stack),
      fmt::arg("mono", c.mono_fallback_stack), fmt::arg("weight", c.weight));
}

constexpr const char* kSystemSans = "'Segoe UI', 'Helvetica Neue', Arial, sans-serif";
constexpr const char* kSystemMono = "'Consolas', 'Monaco', 'Courier New', monospace";

// Body weight is fixed at 200 here instead of being read from FONT_CONFIG. There is no universal
// rule, and table sets only a weight.
std::string build_font_css_offline() {
  return fmt::format(
      "body {{ font-family: {sans}; font-weight: 200; }}\n"
      "h1, h2, h3, h4, h5, h6, .section-header {{ font-family: {sans}; font-weight: 400; }}\n"
      "code, pre, .monospace, .hash-value, .filepath {{ font-family: {mono}; font-weight: 300; }}\n"
      ".report-title {{ font-family: {sans}; font-weight: 200; font-size: 2.2em; letter-spacing: 0.05em; }}\n"
      ".report-subtitle {{ font-family: {sans}; font-weight: 300; font-size: 1.1em; letter-spacing: 0.03em; "
      "}}\n"
      "table {{ font-weight: 200; }}\n"
      "th {{ font-weight: 400; }}\n",
      fmt::arg("sans", kSystemSans), fmt::arg("mono", kSystemMono));
}

}  // namespace

// Built during static initialization. FONT_CONFIG is constexpr, so its values are already in place
// when these calls run.
const std::string FONT_CSS = build_font_css();
const std::string FONT_CSS_OFFLINE = build_font_css_offline();

}  // namespace quarn::assets
