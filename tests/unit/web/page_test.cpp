/*
 * Checks the HTML that render_index_page builds around a session token. Marker text must be
 * replaced by the logo data URI, and the inline CONFIG object must hold only two fields. The token
 * must appear once, escaped, inside its meta tag, and head elements must come in a fixed order.
 * Every element id and tab panel must be present exactly once. The embedded CSS and JavaScript
 * sources are also checked on their own. Searches use the two plain string helpers below; the one
 * regex, for the tab buttons, runs only over the page text before the main element.
 */
#include "web/page.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <regex>
#include <string>

#include "assets/fonts.hpp"
#include "assets/logos.hpp"
#include "base/json_writer.hpp"
#include "web/page_assets.hpp"

namespace quarn::web {
namespace {

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Counts non-overlapping matches: each search restarts just past the previous match, so "aaaa"
  // holds "aa" twice, not three times.
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

// The text between the first occurrence of `prefix` and the next `end` (empty when absent).
// Plain searches: the page carries a large data URI that std::regex would recurse over.
std::string text_after(const std::string& page, const std::string& prefix, const std::string& end = "\"") {
  const auto start = page.find(prefix);
  if (start == std::string::npos) return "";
  const auto stop = page.find(end, start + prefix.size());
  if (stop == std::string::npos) return "";
  // The slice starts right after the prefix and stops before end, so prefix a=" in a="xy" yields
  // xy.
  return page.substr(start + prefix.size(), stop - start - prefix.size());
}

// A fixed 64-character hex token, distinctive enough that counting it in the page tests where it
// was placed.
const std::string TOKEN = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PageTest, PlaceholdersAreReplacedByTheSameLogoDataUri) {
  const std::string page = render_index_page(TOKEN);
  EXPECT_EQ(page.find("__QUARN_HEADER_LOGO__"), std::string::npos);
  EXPECT_EQ(page.find("__QUARN_FAVICON_URI__"), std::string::npos);
  // No marker of either style may survive, including any @@QUARN_ one not named here.
  EXPECT_EQ(page.find("@@QUARN_"), std::string::npos);

  const std::string icon = text_after(page, "<link rel=\"icon\" href=\"");
  const std::string logo = text_after(page, "<img class=\"app-logo-img\" src=\"");
  EXPECT_EQ(icon, assets::get_halvane_logo_data_uri());
  EXPECT_EQ(logo, icon);
  // rfind from position 0 is only a prefix check: the URI must start with data:image/.
  EXPECT_EQ(icon.rfind("data:image/", 0), 0u);
  // Exactly two uses, the favicon link and the header image, and none elsewhere.
  EXPECT_EQ(count_of(page, icon), 2u);
}

TEST(PageTest, ConfigCarriesVersionAndCompanyOnly) {
  const std::string page = render_index_page(TOKEN);
  // The object literal runs from after "const CONFIG = " to the first semicolon that is followed
  // by a newline.
  const std::string config = text_after(page, "const CONFIG = ", ";\n");
  ASSERT_FALSE(config.empty());
  const base::Json parsed = base::Json::parse(config);
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed.at("version"), "2.0.0");
  EXPECT_EQ(parsed.at("company"), "Halvane Security Inc.");
  // Beyond the parsed values, the exact text fixes key order and the space after each colon and
  // comma.
  EXPECT_EQ(config, R"({"version": "2.0.0", "company": "Halvane Security Inc."})");
  // The token must not reach the configuration that page scripts read.
  EXPECT_EQ(config.find(TOKEN), std::string::npos);
}

TEST(PageTest, TokenAppearsOnlyInItsMetaTag) {
  const std::string page = render_index_page(TOKEN);
  EXPECT_EQ(count_of(page, TOKEN), 1u);
  EXPECT_EQ(text_after(page, "<meta name=\"quarn-token\" content=\""), TOKEN);
}

TEST(PageTest, TokenIsEscapedAsAttributeText) {
  const std::string page = render_index_page(R"(x"><script>alert(1)</script>)");
  EXPECT_EQ(page.find("<script>alert(1)"), std::string::npos);
  // Quote, less-than and greater-than become entities, so the whole value stays inside the content
  // attribute.
  EXPECT_NE(page.find(R"(content="x&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;")"), std::string::npos);
  // A token that looks like a marker stays as it is.
  const std::string marked = render_index_page("__QUARN_HEADER_LOGO__");
  EXPECT_NE(marked.find(R"(content="__QUARN_HEADER_LOGO__")"), std::string::npos);
}

TEST(PageTest, HeadIsAssembledInOrder) {
  const std::string page = render_index_page(TOKEN);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
  const auto charset = page.find(R"(<meta charset="UTF-8">)");
  const auto viewport = page.find(R"(<meta name="viewport" content="width=device-width, initial-scale=1.0">)");
  const auto title = page.find("<title>QUARN &mdash; Digital Evidence Packaging</title>");
  const auto icon = page.find(R"(<link rel="icon")");
  const auto style = page.find("<style>");
  const auto body = page.find("<body>");
  const auto script = page.find("<script>\nconst CONFIG = ");
  ASSERT_NE(charset, std::string::npos);
  ASSERT_NE(viewport, std::string::npos);
  ASSERT_NE(title, std::string::npos);
  ASSERT_NE(script, std::string::npos);
  EXPECT_LT(charset, viewport);
  EXPECT_LT(viewport, title);
  EXPECT_LT(title, icon);
  EXPECT_LT(icon, style);
  EXPECT_LT(style, body);
  EXPECT_LT(body, script);
  // The stylesheet and script sources appear whole in the page, unchanged by any substitution.
  EXPECT_NE(page.find(std::string(page_assets::APP_CSS)), std::string::npos);
  EXPECT_NE(page.find(std::string(page_assets::APP_JS)), std::string::npos);
}

TEST(PageTest, EmbeddedSourcesCannotCloseTheirElementsEarly) {
  auto lower = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  // Lower-cased first because HTML ends a script or style element on a closing tag in any letter
  // case, so such text in a source would end its element early.
  EXPECT_EQ(lower(page_assets::APP_JS).find("</script"), std::string::npos);
  EXPECT_EQ(lower(page_assets::APP_CSS).find("</style"), std::string::npos);
  // Neither source may contain a marker prefix, so placeholder replacement cannot alter them.
  EXPECT_EQ(std::string(page_assets::APP_JS).find("__QUARN_"), std::string::npos);
  EXPECT_EQ(std::string(page_assets::APP_CSS).find("__QUARN_"), std::string::npos);
}

TEST(PageTest, StylesheetUsesTheFontConfiguration) {
  const std::string css(page_assets::APP_CSS);
  // The stylesheet must begin with the import of the configured font URL and define both font
  // stacks as custom properties.
  EXPECT_EQ(css.rfind("@import url('" + std::string(assets::FONT_CONFIG.google_fonts_url) + "');", 0), 0u);
  EXPECT_NE(css.find("--font-sans: " + std::string(assets::FONT_CONFIG.fallback_stack) + ";"), std::string::npos);
  EXPECT_NE(css.find("--font-mono: " + std::string(assets::FONT_CONFIG.mono_fallback_stack) + ";"), std::string::npos);
}

TEST(PageTest, EveryScriptIdExistsExactlyOnce) {
  const std::string page = render_index_page(TOKEN);
  std::map<std::string, int> ids;
  const std::string attr = " id=\"";
  // Collects each id attribute value with its count; searching again from pos + 1 finds every
  // occurrence once.
  for (auto pos = page.find(attr); pos != std::string::npos; pos = page.find(attr, pos + 1)) {
    const auto stop = page.find('"', pos + attr.size());
    ++ids[page.substr(pos + attr.size(), stop - pos - attr.size())];
  }
  for (const char* id :
       {"tab-case", "tab-evidence", "tab-capture", "tab-selectors", "tab-tags", "tab-generate", "toast-container",
        "case-number", "case-name", "case-examiner", "case-org", "case-agency", "case-classification",
        "case-description", "case-output-dir", "case-logo", "evidence-category", "upload-zone", "file-input",
        "evidence-count", "evidence-table-wrap", "btn-record", "capture-preview", "preview-video",
        "capture-caption", "capture-count", "capture-gallery", "sel-value", "sel-type", "sel-priority", "sel-desc",
        "sel-regex", "allow-list", "sel-refang", "selectors-list", "ioc-dashboard", "tag-name", "tag-color", "tags-list", "tag-evidence-id",
        "tag-select", "note-evidence-id", "note-type", "note-content", "notes-count", "notes-list", "gen-stats",
        "gen-output-dir", "gen-offline", "btn-generate", "progress-card", "progress-bar", "progress-message",
        "download-card", "download-info", "download-zip", "download-signature", "download-timestamp",
        "download-envelope"}) {
    // operator[] yields 0 for an id never seen, so a missing id fails here as well as a repeated
    // one.
    EXPECT_EQ(ids[id], 1) << id;
  }
  // Also catches repeats of ids that are not in the list above.
  for (const auto& [id, n] : ids) EXPECT_EQ(n, 1) << "duplicate id " << id;
}

TEST(PageTest, TabsNameTheirPanelsInOrder) {
  const std::string page = render_index_page(TOKEN);
  // The header alone: the tab buttons come before the first panel.
  const std::string header = page.substr(0, page.find("<main"));
  // Group 1 marks the active button, group 2 is the lower-case tab name and group 3 the label text
  // up to the next tag.
  const std::regex tab(R"re(<button class="tab-btn( active)?" data-tab="([a-z]+)">([^<]+)</button>)re");
  std::vector<std::pair<std::string, std::string>> tabs;
  int active = 0;
  for (auto it = std::sregex_iterator(header.begin(), header.end(), tab); it != std::sregex_iterator(); ++it) {
    tabs.emplace_back((*it)[2].str(), (*it)[3].str());
    if ((*it)[1].matched) {
      ++active;
      EXPECT_EQ((*it)[2].str(), "case");
    }
  }
  const std::vector<std::pair<std::string, std::string>> expected{
      {"case", "Case Setup"},           {"evidence", "Evidence"},     {"capture", "Screen Capture"},
      {"selectors", "Selectors &amp; IOCs"}, {"tags", "Tags &amp; Notes"}, {"generate", "Generate Package"}};
  EXPECT_EQ(tabs, expected);
  // Exactly one button is active, and the loop above already required it to be the case tab.
  EXPECT_EQ(active, 1);
  // Each tab needs a panel with id tab-<name>; only the case panel carries the active class, as in
  // class="tab-panel active" id="tab-case".
  for (const auto& [name, label] : expected)
    EXPECT_NE(page.find("class=\"tab-panel" + std::string(name == "case" ? " active" : "") + "\" id=\"tab-" + name + "\""),
              std::string::npos)
        << name;
}

}  // namespace
}  // namespace quarn::web
