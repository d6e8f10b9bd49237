#pragma once
// Worker threads stopped and joined on every way out of a scope, an exception included.
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::base {

// On destruction: sets `stop` under `mutex`, wakes every thread waiting on `cv`, and joins
// `threads`. Declare it right after the thread list, before the first thread starts.
class StopAndJoin {
 public:
  StopAndJoin(std::mutex& mutex, std::condition_variable& cv, bool& stop, std::vector<std::thread>& threads)
      : _mutex(mutex), _cv(cv), _stop(stop), _threads(threads) {}
  StopAndJoin(const StopAndJoin&) = delete;
  StopAndJoin& operator=(const StopAndJoin&) = delete;
  ~StopAndJoin() {
    {
      std::lock_guard lock(_mutex);
      _stop = true;
    }
    _cv.notify_all();
    for (std::thread& t : _threads) t.join();
  }

 private:
  std::mutex& _mutex;
  std::condition_variable& _cv;
  bool& _stop;
  std::vector<std::thread>& _threads;
};

}  // namespace quarn::base
