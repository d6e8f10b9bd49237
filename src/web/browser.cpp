#include "web/browser.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include "base/platform.hpp"
#include "base/process.hpp"
#include "ui/console.hpp"

namespace quarn::web {
namespace {

// Starts the command without waiting for it; a thread reaps it whenever it ends.
bool start_detached(const std::vector<std::string>& argv) {
  try {
    base::Process p = base::Process::spawn(argv);
    std::thread([proc = std::move(p)]() mutable {
      while (!proc.wait_for(std::chrono::hours(1))) {
      }
    }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The standard facility: the browser named by $BROWSER, then the common browser commands.
bool open_with_standard_facility(const std::string& url) {
  std::vector<std::vector<std::string>> candidates;
  if (auto b = base::get_env("BROWSER"); b && !b->empty()) candidates.push_back({*b, url});
  for (const char* cmd : {"x-www-browser", "sensible-browser", "firefox", "chromium", "google-chrome"})
    candidates.push_back({cmd, url});
  for (const auto& argv : candidates)
    if (start_detached(argv)) return true;
  return false;
}

}  // namespace

void _open_browser(const std::string& url, const std::string& platform) {
  bool started = false;
  if (platform == "windows") {
    started = start_detached({"rundll32", "url.dll,FileProtocolHandler", url});
  } else if (platform == "darwin") {
    started = start_detached({"open", url});
  } else {
    started = start_detached({"xdg-open", url});
  }
  if (!started) started = open_with_standard_facility(url);
  if (!started) ui::print_status("Could not open browser. Visit " + url + " manually.", "warn");
}

}  // namespace quarn::web
