/*
 * Opens a URL in a browser from a background thread after a delay. BrowserLauncher's thread waits
 * on a condition variable for the delay and returns early if the destructor sets _stopping.
 * Otherwise it calls open_browser, which tries the platform's opener, then $BROWSER and common
 * browser commands, warning on the console when all fail. The process started is kept in _started
 * under _lock for the destructor to deal with.
 */
#include "web/browser.hpp"

#include <vector>

#include "base/platform.hpp"
#include "ui/console.hpp"

namespace quarn::web {
namespace {

std::optional<base::Process> start(const std::vector<std::string>& argv) {
  try {
    // A failed spawn throws. Turning the exception into nullopt lets the caller go on to the next
    // candidate.
    return base::Process::spawn(argv);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The standard facility: the browser named by $BROWSER, then the common browser commands.
std::optional<base::Process> open_with_standard_facility(const std::string& url) {
  std::vector<std::vector<std::string>> candidates;
  if (auto b = base::get_env("BROWSER"); b && !b->empty()) candidates.push_back({*b, url});
  for (const char* cmd : {"x-www-browser", "sensible-browser", "firefox", "chromium", "google-chrome"})
    candidates.push_back({cmd, url});
  // The first command that spawns wins. A successful spawn says nothing about whether a page
  // opened.
  for (const auto& argv : candidates)
    if (std::optional<base::Process> p = start(argv)) return p;
  return std::nullopt;
}

std::optional<base::Process> open_browser(const std::string& url, const std::string& platform) {
  std::optional<base::Process> started;
  if (platform == "windows") {
    started = start({"rundll32", "url.dll,FileProtocolHandler", url});
  } else if (platform == "darwin") {
    started = start({"open", url});
  } else {
    started = start({"xdg-open", url});
  }
  // Fallbacks are tried only when the platform opener could not be spawned.
  if (!started) started = open_with_standard_facility(url);
  if (!started) ui::print_status("Could not open browser. Visit " + url + " manually.", "warn");
  return started;
}

}  // namespace

BrowserLauncher::BrowserLauncher(std::string url, std::string platform, std::chrono::milliseconds delay)
    : _thread([this, url = std::move(url), platform = std::move(platform), delay] { _run(url, platform, delay); }) {}

BrowserLauncher::~BrowserLauncher() {
  {
    std::lock_guard lock(_lock);
    _stopping = true;
  }
  _wake.notify_all();
  _thread.join();
  // A browser the user is now working in must outlive the server.
  if (_started && !_started->poll()) _started->release();
}

void BrowserLauncher::_run(const std::string& url, const std::string& platform, std::chrono::milliseconds delay) {
  {
    std::unique_lock lock(_lock);
    // wait_for returns true when _stopping was set before the delay ran out. A launcher destroyed
    // early therefore never opens a browser.
    if (_wake.wait_for(lock, delay, [this] { return _stopping; })) return;
  }
  std::optional<base::Process> started = open_browser(url, platform);
  std::lock_guard lock(_lock);
  _started = std::move(started);
}

}  // namespace quarn::web
