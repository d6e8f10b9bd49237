#pragma once
#include <string>
#include <string_view>

namespace quarn::web {

// The complete single-page application served for "/", assembled from the page
// sources embedded at build time. The session token goes into the
// <meta name="quarn-token"> tag only.
std::string render_index_page(std::string_view token);

// The page's CONFIG constant: {"version": ..., "company": ...} on one line.
std::string page_config_json();

}  // namespace quarn::web
