/*
 * Holds the meter's shared state: a byte total kept with relaxed atomic operations and the current
 * item name guarded by a mutex. A snapshot loads the bytes before taking the lock, so its two
 * fields are not read as one step.
 */
#include "base/work_meter.hpp"

#include <atomic>
#include <mutex>

namespace quarn::base {

namespace {
std::atomic<std::uint64_t> g_bytes{0};
std::mutex g_item_mutex;
std::string g_item;
}  // namespace

void count_work(std::uint64_t bytes) noexcept {
  g_bytes.fetch_add(bytes, std::memory_order_relaxed);
}

void set_work_item(std::string_view name) {
  std::lock_guard lock(g_item_mutex);
  g_item.assign(name);
}

WorkSnapshot work_snapshot() {
  WorkSnapshot s;
  s.bytes = g_bytes.load(std::memory_order_relaxed);
  std::lock_guard lock(g_item_mutex);
  s.item = g_item;
  return s;
}

void reset_work() {
  g_bytes.store(0, std::memory_order_relaxed);
  std::lock_guard lock(g_item_mutex);
  g_item.clear();
}

}  // namespace quarn::base
