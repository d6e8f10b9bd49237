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

// Opens `url` in the user's default browser after `delay`, on a thread of its own that the
// destructor joins (an opening still waiting is called off): the system's handler on
// Windows, "open" on macOS, "xdg-open" elsewhere, then the usual browser commands; a warning
// is printed when none can be started. `platform` is base::platform_name()'s form. The
// program started is reaped by the destructor if it has ended; one still running (the
// browser itself) is left running.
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
