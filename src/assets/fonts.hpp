#pragma once
// Font configuration shared by the evidence report and the web page, and the two font
// stylesheets of the report: online (web fonts) and offline (system fonts only).
#include <string>
#include <string_view>

#include "base/json_writer.hpp"

namespace quarn::assets {

struct FontConfig {
  std::string_view primary;
  std::string_view weight;
  std::string_view weight_name;
  std::string_view monospace;
  std::string_view fallback_stack;
  std::string_view mono_fallback_stack;
  std::string_view google_fonts_url;

  base::Json to_dict() const;
};

inline constexpr FontConfig FONT_CONFIG{
    .primary = "IBM Plex Sans",
    .weight = "200",
    .weight_name = "Light",
    .monospace = "IBM Plex Mono",
    .fallback_stack = "'IBM Plex Sans', 'Segoe UI', 'Helvetica Neue', Arial, sans-serif",
    .mono_fallback_stack = "'IBM Plex Mono', 'Consolas', 'Monaco', 'Courier New', monospace",
    .google_fonts_url =
        "https://fonts.googleapis.com/css2?family=IBM+Plex+Sans:wght@200;300;400;500;600"
        "&family=IBM+Plex+Mono:wght@200;300;400&display=swap",
};

// Loads the web-font stylesheet, then the font rules over FONT_CONFIG's stacks.
extern const std::string FONT_CSS;
// The same selectors with system font stacks only; names no outside address.
extern const std::string FONT_CSS_OFFLINE;

}  // namespace quarn::assets
