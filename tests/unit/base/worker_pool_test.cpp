// Every submitted task runs on the pool's threads, and what one throws reaches its future.
#include "base/worker_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

using quarn::base::WorkerPool;

TEST(WorkerPool, RunsEveryTaskAndKeepsItsException) {
  std::atomic<int> runs{0};
  {
    WorkerPool pool(3);
    EXPECT_EQ(pool.size(), 3u);
    std::vector<std::future<void>> done;
    for (int i = 0; i < 100; ++i) done.push_back(pool.submit([&] { ++runs; }));
    // The task's exception is stored in its own future, and get() rethrows it; the other futures
    // complete normally.
    std::future<void> failing = pool.submit([] { throw std::runtime_error("task failed"); });
    for (auto& f : done) f.get();
    EXPECT_EQ(runs.load(), 100);
    try {
      failing.get();
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "task failed");
    }
  }
  // Leaving the block destroys the pool, and the count shows no task ran after that.
  EXPECT_EQ(runs.load(), 100);
}

TEST(WorkerPool, TasksRunOffTheCallingThreadOnAtMostItsThreads) {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  {
    WorkerPool pool(2);
    std::vector<std::future<void>> done;
    for (int i = 0; i < 200; ++i)
      done.push_back(pool.submit([&] {
        std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
      }));
    for (auto& f : done) f.get();
  }
  EXPECT_LE(seen.size(), 2u);
  // No task ran on the test's own thread.
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);
  // A request for zero threads still yields one.
  EXPECT_EQ(WorkerPool(0).size(), 1u);  // never without a thread
  EXPECT_EQ(quarn::base::choose_workers(3, 4), 3u);
  // With a request of 0 the count is chosen by the pool, and it stays between 1 and the second
  // argument.
  EXPECT_GE(quarn::base::choose_workers(0, 4), 1u);
  EXPECT_LE(quarn::base::choose_workers(0, 4), 4u);
}
