#pragma once
// A fixed set of threads running submitted tasks in the order they were submitted. Every
// concurrent stage runs on one: the ordered helpers, the ZIP's deflate, its low-priority
// precompressor and the unlinking after it.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::base {

// `requested` threads, or, for 0, the cores' number within [1, max_default].
unsigned choose_workers(unsigned requested, unsigned max_default);

class WorkerPool {
 public:
  // Starts `threads` threads (at least one).
  explicit WorkerPool(unsigned threads);
  // Tasks not yet started are dropped (their futures report a broken promise); the ones
  // running are waited for, and every thread is joined.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`. The future is ready once it has run, and rethrows what it threw.
  std::future<void> submit(std::function<void()> task);
  unsigned size() const { return static_cast<unsigned>(_threads.size()); }

 private:
  void _run();
  void _shut_down();

  std::mutex _mutex;
  std::condition_variable _cv;
  std::deque<std::packaged_task<void()>> _queue;
  bool _stop = false;
  std::vector<std::thread> _threads;
};

}  // namespace quarn::base
