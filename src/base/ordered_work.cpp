#include "base/ordered_work.hpp"

#include <algorithm>
#include <chrono>

#include "base/interrupt.hpp"

namespace quarn::base {

OrderedPlan OrderedPlan::windowed(unsigned workers, std::size_t window) {
  window = std::max<std::size_t>(window, 2);
  OrderedPlan plan;
  plan.workers = workers;
  plan.reaches = {OrderedReach{window, OrderedReach::NO_BUDGET, window / 2}};
  // How far past the item it needs the caller asks to sleep: it takes results much faster
  // than the workers make them, so otherwise it would be woken for every single one.
  plan.batch = std::max<std::size_t>(1, window / 4);
  return plan;
}

std::size_t OrderedSchedule::slots(const OrderedPlan& plan, std::size_t count) {
  std::size_t widest = 1;
  for (const OrderedReach& r : plan.reaches) widest = std::max(widest, r.window);
  return std::max<std::size_t>(1, std::min(count, widest));
}

OrderedSchedule::OrderedSchedule(const OrderedPlan& plan, std::size_t count, std::function<void(std::size_t)> work_one)
    : _plan(plan), _count(count), _work_one(std::move(work_one)), _done(slots(plan, count), 0), _waiting_for(count) {
  _plan.batch = std::max<std::size_t>(_plan.batch, 1);
  const auto threads = static_cast<unsigned>(std::min<std::size_t>(choose_workers(plan.workers, 4), count));
  if (threads == 0) return;
  _pool.emplace(threads);
  for (unsigned w = 0; w < threads; ++w) _pool->submit([this] { _work(); });
}

OrderedSchedule::~OrderedSchedule() {
  {
    std::lock_guard lock(_mutex);
    _stop = true;
  }
  _work_cv.notify_all();
  _pool.reset();
}

// Whether item j may be claimed while `cost` is claimed (under the lock).
bool OrderedSchedule::_claimable_at(std::size_t j, std::uint64_t cost) const {
  if (j == _count) return false;
  if (j == _next_to_take) return true;
  const std::uint64_t after = cost + _cost(j);
  return std::any_of(_plan.reaches.begin(), _plan.reaches.end(),
                     [&](const OrderedReach& r) { return j < _next_to_take + r.window && after <= r.budget; });
}

// The items the caller, having caught up, waits for before it is woken: the one it needs and
// up to batch - 1 after it, as far as the workers can claim them without the caller taking
// any (under the lock).
std::size_t OrderedSchedule::_last_to_wait_for(std::size_t i) const {
  std::size_t j = _next_to_claim;
  std::uint64_t cost = _claimed_cost;
  while (j < i + _plan.batch && _claimable_at(j, cost)) cost += _cost(j++);
  return std::max(i, std::min(i + _plan.batch, j) - 1);
}

bool OrderedSchedule::_all_done(std::size_t from, std::size_t to) const {
  for (std::size_t k = from; k <= to; ++k)
    if (!_done[k % _done.size()]) return false;
  return true;
}

void OrderedSchedule::_work() {
  std::unique_lock lock(_mutex);
  while (true) {
    while (!_stop && _next_to_claim < _count && !_claimable_at(_next_to_claim, _claimed_cost)) {
      ++_idle_workers;
      _work_cv.wait(lock);
      --_idle_workers;
    }
    if (_stop || _next_to_claim == _count) return;
    const std::size_t i = _next_to_claim++;
    _claimed_cost += _cost(i);
    lock.unlock();
    _work_one(i);
    lock.lock();
    _done[i % _done.size()] = 1;
    if (_waiting_for != _count && i >= _waiting_for && i <= _waiting_until && _all_done(_waiting_for, _waiting_until))
      _done_cv.notify_one();
  }
}

void OrderedSchedule::wait_done(std::size_t i) {
  std::unique_lock lock(_mutex);
  while (!_done[i % _done.size()]) {
    _waiting_for = i;
    _waiting_until = _last_to_wait_for(i);
    _done_cv.wait_for(lock, std::chrono::milliseconds(100));
    _waiting_for = _count;
    if (interrupt_requested()) {
      lock.unlock();
      check_interrupt();  // the workers see the same request and stop soon
      lock.lock();
    }
  }
}

void OrderedSchedule::taken(std::size_t i) {
  bool wake = false;
  {
    std::lock_guard lock(_mutex);
    _done[i % _done.size()] = 0;
    _next_to_take = i + 1;
    _claimed_cost -= _cost(i);
    wake = _idle_workers > 0 && _claimable_at(_next_to_claim, _claimed_cost) &&
           std::any_of(_plan.reaches.begin(), _plan.reaches.end(),
                       [&](const OrderedReach& r) { return _next_to_claim <= _next_to_take + r.refill; });
  }
  if (wake) _work_cv.notify_all();
}

}  // namespace quarn::base
