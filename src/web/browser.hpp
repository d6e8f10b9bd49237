#pragma once
// Opening the sign-in address in the user's browser once the server is up.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/process.hpp"

namespace quarn::web {

// Starts the user's default browser on `url`: the system's handler on Windows, "open" on
// macOS, "xdg-open" elsewhere, then the usual browser commands; prints a warning and gives
// nothing when none can be started. `platform` is base::platform_name()'s form.
std::optional<base::Process> _open_browser(const std::string& url, const std::string& platform);

// Opens the browser after `delay` on a thread of its own, which the destructor joins (an
// opening still waiting is called off). The program started is reaped then if it has ended;
// one still running (the browser itself) is left running.
class BrowserLauncher {
 public:
  BrowserLauncher(std::string url, std::string platform, std::chrono::milliseconds delay);
  BrowserLauncher(const BrowserLauncher&) = delete;
  BrowserLauncher& operator=(const BrowserLauncher&) = delete;
  ~BrowserLauncher();

 private:
  void _run(const std::string& url, const std::string& platform, std::chrono::milliseconds delay);

  std::mutex _lock;
  std::condition_variable _wake;
  bool _stopping = false;
  std::optional<base::Process> _started;
  std::thread _thread;
};

}  // namespace quarn::web
