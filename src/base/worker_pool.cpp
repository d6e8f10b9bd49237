/*
 * Runs submitted tasks on a fixed set of threads. submit wraps each task in a packaged_task,
 * queues it under the mutex and wakes one worker, which takes tasks from the front in submission
 * order. Shutdown sets the stop flag under the lock, wakes every worker and joins them.
 */
#include "base/worker_pool.hpp"

#include <algorithm>

namespace quarn::base {

unsigned choose_workers(unsigned requested, unsigned max_default) {
  if (requested != 0) return requested;
  // hardware_concurrency may report 0, and the clamp lifts that to 1; with 0 requested, 16 cores
  // and max_default 8, the result is 8.
  return std::clamp(std::thread::hardware_concurrency(), 1u, std::max(1u, max_default));
}

WorkerPool::WorkerPool(unsigned threads) {
  threads = std::max(1u, threads);
  _threads.reserve(threads);
  try {
    for (unsigned i = 0; i < threads; ++i) _threads.emplace_back([this] { _run(); });
  } catch (...) {
    _shut_down();  // joins the threads already started
    throw;
  }
}

WorkerPool::~WorkerPool() { _shut_down(); }

void WorkerPool::_shut_down() {
  {
    std::lock_guard lock(_mutex);
    _stop = true;
  }
  _cv.notify_all();
  for (std::thread& t : _threads)
    if (t.joinable()) t.join();
  _threads.clear();
  _queue.clear();
}

std::future<void> WorkerPool::submit(std::function<void()> task) {
  std::packaged_task<void()> packaged(std::move(task));
  std::future<void> done = packaged.get_future();
  {
    std::lock_guard lock(_mutex);
    _queue.push_back(std::move(packaged));
  }
  _cv.notify_one();
  return done;
}

void WorkerPool::_run() {
  while (true) {
    std::packaged_task<void()> task;
    {
      std::unique_lock lock(_mutex);
      _cv.wait(lock, [&] { return _stop || !_queue.empty(); });
      // Stop is checked before the queue, so tasks still queued are never run; _shut_down's clear
      // destroys them and their futures report a broken promise.
      if (_stop) return;
      task = std::move(_queue.front());
      _queue.pop_front();
    }
    task();  // an exception goes to the task's future
  }
}

}  // namespace quarn::base
