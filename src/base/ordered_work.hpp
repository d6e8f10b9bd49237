#pragma once
// Work on a list on several threads while its results are taken in list order: the packager
// hashes many small files this way, where one thread would leave the other core idle, and
// the scan reads and matches files ahead of the engine that takes them in.
//
// Workers claim items in order, each within a reach of the item being taken: a window of
// items and, where items have a cost (the memory preparing a file can hold), a budget for
// the cost of what is claimed and not yet taken. The item to be taken next may always be
// claimed. Hand-overs are kept few, since a wake-up costs as much as hashing a small file:
// idle workers are woken only once a reach is refilled to its `refill` mark, and a caller
// that has caught up with the workers only once the item it waits for and the next few
// (`batch` in all, as far as the workers may claim them) are done.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/worker_pool.hpp"

namespace quarn::base {

struct OrderedReach {
  static constexpr std::uint64_t NO_BUDGET = std::numeric_limits<std::uint64_t>::max();
  std::size_t window;                // items from the one to be taken next
  std::uint64_t budget = NO_BUDGET;  // the claimed items' cost, with the one to claim
  std::size_t refill;                // idle workers wake once at most this many past the one taken are claimed
};

struct OrderedPlan {
  unsigned workers = 0;  // 0 chooses from the cores (at most 4)
  std::vector<OrderedReach> reaches;
  std::size_t batch = 1;
  std::span<const std::uint64_t> costs;  // one per item; empty when items cost nothing

  // Only a window (at least 2): woken at half of it, the caller sleeping for a quarter.
  static OrderedPlan windowed(unsigned workers, std::size_t window);
};

// The claiming and hand-over state of one ordered_work run, and its workers.
class OrderedSchedule {
 public:
  // The result slots a run needs: item i's result lives in slot i % slots(...).
  static std::size_t slots(const OrderedPlan& plan, std::size_t count);
  // Starts the workers, which run `work_one(i)` for each item they claim.
  OrderedSchedule(const OrderedPlan& plan, std::size_t count, std::function<void(std::size_t)> work_one);
  // The workers stop claiming and are joined.
  ~OrderedSchedule();
  OrderedSchedule(const OrderedSchedule&) = delete;
  OrderedSchedule& operator=(const OrderedSchedule&) = delete;

  // On the calling thread: returns once item i is done; throws quarn::Interrupted when an
  // interrupt is requested (noticed within 100 ms).
  void wait_done(std::size_t i);
  // On the calling thread: item i's result has been taken, its slot and cost are free.
  void taken(std::size_t i);

 private:
  std::uint64_t _cost(std::size_t i) const { return _plan.costs.empty() ? 0 : _plan.costs[i]; }
  bool _claimable_at(std::size_t j, std::uint64_t cost) const;
  std::size_t _last_to_wait_for(std::size_t i) const;
  bool _all_done(std::size_t from, std::size_t to) const;
  void _work();

  OrderedPlan _plan;
  std::size_t _count;
  std::function<void(std::size_t)> _work_one;
  std::vector<char> _done;  // by slot
  std::mutex _mutex;
  std::condition_variable _work_cv, _done_cv;
  std::size_t _next_to_claim = 0, _next_to_take = 0;
  std::uint64_t _claimed_cost = 0;  // of items claimed and not yet taken
  std::size_t _waiting_for;         // the item the caller sleeps on, or _count
  std::size_t _waiting_until = 0;   // and the last item it would rather see done too
  unsigned _idle_workers = 0;
  bool _stop = false;
  std::optional<WorkerPool> _pool;  // last: joined before the rest goes
};

// Runs `work(i)` for every i below `count` on `plan.workers` worker threads and hands each
// result to `take(i, std::move(result))` on the calling thread, strictly in index order. At
// each item's turn `begin(i)` runs on the calling thread first, before its result is waited
// for (where a console line should appear while the item may still be worked on). An
// exception thrown by work(i) is rethrown on the calling thread at i's turn, after every
// earlier item was taken; an interrupt request is noticed within 100 ms while the caller
// waits. On every way out the workers stop claiming and are joined.
template <class T, class Work, class Take, class Begin>
void ordered_work(const OrderedPlan& plan, std::size_t count, Work&& work, Take&& take, Begin&& begin) {
  struct Slot {
    std::optional<T> value;
    std::exception_ptr error;
  };
  if (count == 0) return;
  std::vector<Slot> slots(OrderedSchedule::slots(plan, count));  // outlives the workers
  OrderedSchedule schedule(plan, count, [&](std::size_t i) {
    Slot& slot = slots[i % slots.size()];
    try {
      slot.value.emplace(work(i));
    } catch (...) {
      slot.error = std::current_exception();
    }
  });
  for (std::size_t i = 0; i < count; ++i) {
    begin(i);
    schedule.wait_done(i);
    Slot taken = std::move(slots[i % slots.size()]);
    slots[i % slots.size()] = Slot{};
    if (taken.error) std::rethrow_exception(taken.error);
    take(i, std::move(*taken.value));
    taken.value.reset();
    schedule.taken(i);
  }
}

template <class T, class Work, class Take>
void ordered_work(const OrderedPlan& plan, std::size_t count, Work&& work, Take&& take) {
  ordered_work<T>(plan, count, std::forward<Work>(work), std::forward<Take>(take), [](std::size_t) {});
}

// A plain window of `window` items on `workers` threads.
template <class T, class Work, class Take, class... Begin>
void ordered_work(unsigned workers, std::size_t count, std::size_t window, Work&& work, Take&& take,
                  Begin&&... begin) {
  ordered_work<T>(OrderedPlan::windowed(workers, window), count, std::forward<Work>(work), std::forward<Take>(take),
                  std::forward<Begin>(begin)...);
}

}  // namespace quarn::base
