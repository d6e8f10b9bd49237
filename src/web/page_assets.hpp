#pragma once
#include <string_view>

// The browser page's source files, embedded at build time (see cmake/embed_text.cmake).
namespace quarn::web::page_assets {

extern const std::string_view INDEX_HTML;
extern const std::string_view APP_CSS;
extern const std::string_view APP_JS;

}  // namespace quarn::web::page_assets
