// Work spread over threads must still be taken strictly in order, each result with its own
// item, and a failure must surface at its item's turn, after everything before it.
#include "base/ordered_work.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using quarn::base::ordered_work;

namespace {

struct WorkerCount {
  explicit WorkerCount(unsigned n) { quarn::base::set_ordered_workers_for_tests(n); }
  ~WorkerCount() { quarn::base::set_ordered_workers_for_tests(0); }
};

// Uneven work, so later items often finish before earlier ones.
void jitter(std::size_t i) {
  std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 300));
}

}  // namespace

TEST(OrderedWork, ResultsAreTakenInOrderWhateverTheWorkersAndWindow) {
  for (unsigned workers : {1u, 2u, 3u}) {
    for (std::size_t window : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
      WorkerCount wc(workers);
      std::vector<std::size_t> begun, taken;
      // A move-only result, as the slots hand results over by moving them.
      ordered_work<std::unique_ptr<std::string>>(
          300, window,
          [](std::size_t i) {
            jitter(i);
            return std::make_unique<std::string>("item " + std::to_string(i));
          },
          [&](std::size_t i, std::unique_ptr<std::string> v) {
            ASSERT_EQ(*v, "item " + std::to_string(i));
            ASSERT_EQ(begun.size(), i + 1);  // each item's begin comes right before its take
            taken.push_back(i);
          },
          [&](std::size_t i) {
            ASSERT_EQ(taken.size(), i);
            begun.push_back(i);
          });
      ASSERT_EQ(taken.size(), 300u) << workers << " workers, window " << window;
      for (std::size_t i = 0; i < taken.size(); ++i) ASSERT_EQ(taken[i], i);
    }
  }
  int calls = 0;
  ordered_work<int>(
      0, 8, [](std::size_t) { return 1; }, [&](std::size_t, int) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(OrderedWork, AFailureIsThrownAtItsTurnAfterEveryEarlierItem) {
  for (unsigned workers : {1u, 2u, 4u}) {
    WorkerCount wc(workers);
    std::vector<std::size_t> taken;
    try {
      ordered_work<std::size_t>(
          200, 16,
          [](std::size_t i) {
            jitter(i);
            if (i == 37 || i == 90) throw std::runtime_error("failed at " + std::to_string(i));
            return i;
          },
          [&](std::size_t i, std::size_t v) {
            EXPECT_EQ(v, i);
            taken.push_back(i);
          });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "failed at 37");
    }
    ASSERT_EQ(taken.size(), 37u) << workers << " workers";
    for (std::size_t i = 0; i < taken.size(); ++i) EXPECT_EQ(taken[i], i);
  }
  // An exception on the taking side also stops and joins the workers.
  EXPECT_THROW(ordered_work<int>(
                   1000, 4, [](std::size_t) { return 0; },
                   [](std::size_t i, int) {
                     if (i == 5) throw std::logic_error("taker");
                   }),
               std::logic_error);
}
