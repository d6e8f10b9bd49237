/*
 * Builds the HTML wrapped around the evidence report: get_html_page_shell returns the opening text
 * up to an opened container div, plus the matching closing text, and the caller places the report
 * body between the two. The style element joins the chosen font stylesheet, the base theme, the
 * header stylesheet, the print stylesheet and then any caller CSS, so on equal specificity the
 * caller's rules win. print_marks_css produces such page CSS, turning its two texts into CSS
 * strings through css_string.
 */
#include "assets/page_shell.hpp"

#include <fmt/format.h>

#include "assets/fonts.hpp"
#include "assets/report_header.hpp"
#include "assets/stylesheets.hpp"
#include "base/html_escape.hpp"
#include "base/unicode.hpp"

namespace quarn::assets {

std::string base_theme_css() { return std::string(stylesheets::REPORT_THEME_CSS); }

namespace {

// Walks the text one code point at a time (next_code_point advances pos). Letters, digits and
// spaces are copied and everything else becomes a hex escape, so "A/B" comes out as "A\2f B"
// inside double quotes.
std::string css_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = base::next_code_point(text, pos);
    const bool plain =
        (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == ' ';
    if (plain) {
      out += static_cast<char>(cp);
    } else {
      // The space after the hex digits ends the escape (CSS consumes it), so a following letter
      // such as the "f" in "/f" is not read as one more hex digit.
      out += fmt::format("\\{:x} ", static_cast<std::uint32_t>(cp));
    }
  }
  return out + "\"";
}

}  // namespace

std::string print_marks_css(std::string_view classification, std::string_view case_label) {
  const std::string mark = css_string(classification);
  // Argument {0}, the classification, fills both the top and the bottom centre boxes; doubled
  // braces are literal braces for fmt.
  return fmt::format(
      "@media print {{\n"
      "  @page {{\n"
      "    @top-center {{ content: {0}; }}\n"
      "    @bottom-center {{ content: {0}; }}\n"
      "    @bottom-left {{ content: {1}; }}\n"
      "    @bottom-right {{ content: \"Page \" counter(page) \" of \" counter(pages); }}\n"
      "  }}\n"
      "}}\n",
      mark, css_string(case_label));
}

PageShell get_html_page_shell(const std::string& title, bool offline, std::string_view page_css) {
  PageShell shell;
  std::string& s = shell.start;
  s += "<!DOCTYPE html>\n";
  s += "<html lang=\"en\">\n";
  s += "<head>\n";
  s += "<meta charset=\"UTF-8\">\n";
  s += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n";
  s += "<meta name=\"generator\" content=\"QUARN Digital Evidence Packaging Tool v2.0.0\">\n";
  s += "<meta name=\"author\" content=\"Halvane Security Inc.\">\n";
  s += "<title>" + base::html_escape(title) + "</title>\n";
  s += "<style>\n";
  // The offline flag chooses between the two font stylesheets. The order of the appends below is
  // the cascade order.
  s += offline ? FONT_CSS_OFFLINE : FONT_CSS;
  s += base_theme_css();
  s += generate_report_header_css();
  s += stylesheets::REPORT_PRINT_CSS;
  s += page_css;
  s += "</style>\n";
  s += "</head>\n";
  s += "<body>\n";
  s += "<div class=\"container\">\n";
  // end closes the container, body and html that start opened, so the two must always be used as a
  // pair around the content.
  shell.end = "</div>\n</body>\n</html>\n";
  return shell;
}

}  // namespace quarn::assets
