#pragma once
#include <string>

namespace quarn::web {

// Opens `url` in the user's default browser: the system's handler on Windows, "open" on
// macOS, "xdg-open" elsewhere, then the usual browser commands; prints a warning when none
// can be started. `platform` is base::platform_name()'s form.
void _open_browser(const std::string& url, const std::string& platform);

}  // namespace quarn::web
