#include "web/page.hpp"

#include <stdexcept>

#include "assets/logos.hpp"
#include "base/html_escape.hpp"
#include "base/json_writer.hpp"
#include "ui/console.hpp"
#include "web/page_assets.hpp"

namespace quarn::web {

namespace {

// Markers in index.html where the stylesheet, the script and the token go.
constexpr std::string_view STYLE_MARK = "@@QUARN_STYLE@@";
constexpr std::string_view SCRIPT_MARK = "@@QUARN_SCRIPT@@";
constexpr std::string_view TOKEN_MARK = "@@QUARN_TOKEN@@";
// The two image placeholders; both become the vendor logo's data URI.
constexpr std::string_view HEADER_LOGO_MARK = "__QUARN_HEADER_LOGO__";
constexpr std::string_view FAVICON_MARK = "__QUARN_FAVICON_URI__";

// Replaces the single occurrence of `mark` in `page` by `text`.
void put_once(std::string& page, std::string_view mark, std::string_view text) {
  const auto pos = page.find(mark);
  if (pos == std::string::npos) throw std::runtime_error("page template lacks " + std::string(mark));
  page.replace(pos, mark.size(), text);
}

void replace_all(std::string& page, std::string_view mark, std::string_view text) {
  for (auto pos = page.find(mark); pos != std::string::npos; pos = page.find(mark, pos + text.size())) {
    page.replace(pos, mark.size(), text);
  }
}

}  // namespace

std::string page_config_json() {
  base::Json config = base::Json::object();
  config["version"] = std::string(ui::VERSION);
  config["company"] = std::string(ui::COMPANY);
  return base::json_dump_line(config, base::JsonChars::Ascii);
}

std::string render_index_page(std::string_view token) {
  std::string page(page_assets::INDEX_HTML);

  std::string script = "const CONFIG = ";
  script += page_config_json();
  script += ";\n";
  script += page_assets::APP_JS;
  put_once(page, SCRIPT_MARK, script);
  put_once(page, STYLE_MARK, page_assets::APP_CSS);

  static const std::string logo = assets::get_halvane_logo_data_uri();
  replace_all(page, HEADER_LOGO_MARK, logo);
  replace_all(page, FAVICON_MARK, logo);

  // Last, so no later replacement can reach into the token; its marker sits in the head,
  // ahead of the inserted stylesheet and script, so the first occurrence is the right one.
  put_once(page, TOKEN_MARK, base::html_escape(token));
  return page;
}

}  // namespace quarn::web
