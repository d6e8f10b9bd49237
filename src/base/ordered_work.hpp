#pragma once
// Work on a list on several threads while its results are taken in list order: the packager
// hashes many small files this way, where one thread would leave the other core idle.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/interrupt.hpp"
#include "base/stop_and_join.hpp"

namespace quarn::base {

// Tests only: the number of worker threads ordered_work uses (0, the default, chooses from
// the cores). The results do not depend on it.
void set_ordered_workers_for_tests(unsigned workers);
unsigned ordered_workers();

// Runs `work(i)` for every i below `count` on worker threads, which claim items in order and
// at most `window` items ahead of the one being taken, and hands each result to
// `take(i, std::move(result))` on the calling thread, strictly in index order. At each
// item's turn `begin(i)` runs on the calling thread first, before its result is waited for
// (where a console line should appear while the item may still be worked on). An exception
// thrown by work(i) is rethrown on the calling thread at i's turn, after every earlier item
// was taken; an interrupt request is noticed within 100 ms while the caller waits. On every
// way out the workers stop claiming and are joined.
//
// Hand-overs are kept few, since a wake-up costs as much as hashing a small file: idle
// workers are woken only once half the window is free again, and a caller that has caught
// up with the workers only once the item it waits for and the next few are done.
template <class T, class Work, class Take, class Begin>
void ordered_work(std::size_t count, std::size_t window, Work&& work, Take&& take, Begin&& begin) {
  struct Slot {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
  };
  window = std::max<std::size_t>(window, 2);
  std::vector<Slot> slots(std::min(count, window));  // a ring: item i lives in slot i % window
  std::mutex mutex;
  std::condition_variable work_cv, done_cv;
  std::size_t next_to_claim = 0, next_to_take = 0;
  std::size_t waiting_for = count;  // the item the caller sleeps on, or count
  std::size_t waiting_until = 0;    // and the last item it would rather see done too
  // How far past the item it needs the caller asks to sleep: it takes results much faster
  // than the workers make them, so otherwise it would be woken for every single one.
  const std::size_t batch = std::max<std::size_t>(1, window / 4);
  unsigned idle_workers = 0;
  bool stop = false;

  auto run = [&] {
    std::unique_lock lock(mutex);
    while (true) {
      while (!stop && next_to_claim < count && next_to_claim >= next_to_take + window) {
        ++idle_workers;
        work_cv.wait(lock);
        --idle_workers;
      }
      if (stop || next_to_claim == count) return;
      const std::size_t i = next_to_claim++;
      lock.unlock();
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(work(i));
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      Slot& slot = slots[i % window];
      slot.value = std::move(value);
      slot.error = error;
      slot.done = true;
      if (waiting_for != count && i >= waiting_for && i <= waiting_until) {
        bool ready = true;
        for (std::size_t k = waiting_for; ready && k <= waiting_until; ++k) ready = slots[k % window].done;
        if (ready) done_cv.notify_one();
      }
    }
  };

  std::vector<std::thread> threads;
  const StopAndJoin joiner(mutex, work_cv, stop, threads);
  const std::size_t thread_count = std::min<std::size_t>(std::max(1u, ordered_workers()), count);
  for (std::size_t w = 0; w < thread_count; ++w) threads.emplace_back(run);

  for (std::size_t i = 0; i < count; ++i) {
    begin(i);
    Slot taken;
    bool wake_workers = false;
    {
      std::unique_lock lock(mutex);
      Slot& slot = slots[i % window];
      while (!slot.done) {
        waiting_for = i;
        // All of these lie within the window of item i, so the workers claim them unasked.
        waiting_until = std::min(i + batch - 1, count - 1);
        done_cv.wait_for(lock, std::chrono::milliseconds(100));
        waiting_for = count;
        if (interrupt_requested()) {
          lock.unlock();
          check_interrupt();
          lock.lock();
        }
      }
      taken = std::move(slot);
      slot = Slot{};
      next_to_take = i + 1;
      wake_workers = idle_workers > 0 && next_to_claim < count && next_to_claim <= next_to_take + window / 2;
    }
    if (wake_workers) work_cv.notify_all();
    if (taken.error) std::rethrow_exception(taken.error);
    take(i, std::move(*taken.value));
  }
}

template <class T, class Work, class Take>
void ordered_work(std::size_t count, std::size_t window, Work&& work, Take&& take) {
  ordered_work<T>(count, window, std::forward<Work>(work), std::forward<Take>(take), [](std::size_t) {});
}

}  // namespace quarn::base
