#include "base/ordered_work.hpp"

#include <atomic>

namespace quarn::base {

namespace {
std::atomic<unsigned> g_workers_for_tests{0};
}

void set_ordered_workers_for_tests(unsigned workers) {
  g_workers_for_tests = workers;
}

unsigned ordered_workers() {
  const unsigned forced = g_workers_for_tests;
  if (forced != 0) return forced;
  return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

}  // namespace quarn::base
