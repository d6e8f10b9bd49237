#pragma once
#include <string_view>

// The report's stylesheets, kept as real files in css/ and embedded at build time.
namespace quarn::assets::stylesheets {

extern const std::string_view REPORT_THEME_CSS;   // css/report_theme.css, with the shared palette
extern const std::string_view REPORT_HEADER_CSS;  // css/report_header.css
extern const std::string_view REPORT_PRINT_CSS;   // css/report_print.css

}  // namespace quarn::assets::stylesheets
