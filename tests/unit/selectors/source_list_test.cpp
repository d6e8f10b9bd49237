#include "selectors/source_list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace qs = quarn::selectors;
namespace fs = std::filesystem;

namespace {

struct Seen {
  const qs::ScanOrigin* origin;
  std::string context;
  long long us;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> read_all(const qs::SourceList& list, std::size_t limit = static_cast<std::size_t>(-1)) {
  std::vector<Seen> out;
  list.for_each(
      [&](const qs::IOCSource& s) {
        out.push_back({s.origin, std::string(s.context), s.timestamp.time_since_epoch().count()});
      },
      limit);
  return out;
}

}  // namespace

TEST(SourceList, ReadsBackEveryOccurrenceInOrderFromFileOrMemory) {
  const fs::path dir = fs::temp_directory_path() / ("quarn_spill_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const struct {
    const char* name;
    fs::path directory;
    bool on_disk;
  } cases[] = {
      {"file beside the package", dir, true},
      {"no such folder: kept in memory", dir / "missing" / "deeper", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto spill = std::make_shared<qs::OccurrenceSpill>(c.directory);
    const qs::ScanOrigin origins[2] = {{"EVD-000001", "a.log"}, {"EVD-000002", "b.log"}};
    qs::SourceList lists[3];
    std::vector<Seen> expected[3];
    for (int i = 0; i < 6000; ++i) {
      const int l = i % 7 == 0 ? 2 : i % 2;
      // Contexts of every length, an empty one and one larger than a list's buffer and than
      // a write-out among them.
      std::string context = i == 100 ? std::string() : std::string(i % 300, static_cast<char>('a' + i % 26));
      if (i == 4000) context.assign(std::size_t{3} << 20, 'z');
      const qs::ScanOrigin* origin = &origins[i % 3 == 0];
      const quarn::base::TimePoint at{std::chrono::microseconds(1'700'000'000'000'000LL + i)};
      lists[l].append(spill, origin, context, at);
      expected[l].push_back({origin, context, at.time_since_epoch().count()});
      if (i % 1000 == 999) lists[2].flush();  // as the engine does once the buffers pass the budget
    }
    EXPECT_EQ(spill->on_disk(), c.on_disk);
    for (int l = 0; l < 3; ++l) {
      EXPECT_EQ(lists[l].size(), expected[l].size());
      EXPECT_TRUE(read_all(lists[l]) == expected[l]) << "list " << l;
    }
    // The first n only, as the exports and the record forms of new indicators ask.
    const std::vector<Seen> first(expected[0].begin(), expected[0].begin() + 5);
    EXPECT_TRUE(read_all(lists[0], 5) == first);
    EXPECT_TRUE(read_all(lists[0], 0).empty());
    // A copy reads the same and goes on on its own; a moved-from list is empty.
    qs::SourceList copy = lists[1];
    copy.append(spill, &origins[0], "later", quarn::base::TimePoint{});
    EXPECT_EQ(copy.size(), lists[1].size() + 1);
    EXPECT_TRUE(read_all(lists[1]) == expected[1]);
    qs::SourceList moved = std::move(lists[0]);
    EXPECT_EQ(lists[0].size(), 0u);
    EXPECT_TRUE(read_all(lists[0]).empty());
    EXPECT_TRUE(read_all(moved) == expected[0]);
  }
  // The file is never linked into the folder: nothing is left there.
  EXPECT_TRUE(fs::is_empty(dir));
  fs::remove_all(dir);
}

TEST(SourceList, ThroughACacheOfSpansEveryBlockReadsAsWritten) {
  // Many lists written out in rounds, as the engine does, with some records left in their
  // buffers and in the spill's unwritten part, blocks of a second spill in between, and
  // contexts larger than a span. Read in order (spans reused), in reverse, and shuffled
  // (spans hardly reused, so the cache stands aside for a while), with and without a cache.
  const fs::path dir = fs::temp_directory_path() / ("quarn_spill_cache_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    auto spill = std::make_shared<qs::OccurrenceSpill>(dir);
    auto other = std::make_shared<qs::OccurrenceSpill>(dir);
    const qs::ScanOrigin origin{"EVD-000001", "a.log"};
    constexpr int LISTS = 400;
    std::vector<qs::SourceList> lists(LISTS), others(3);
    std::vector<std::vector<Seen>> expected(LISTS), expected_others(3);
    std::mt19937 rng(3);
    long long us = 0;
    for (int round = 0; round < 40; ++round) {
      for (int l = 0; l < LISTS; ++l) {
        for (unsigned k = rng() % 4; k > 0; --k) {
          std::string context(rng() % 200, static_cast<char>('a' + (l + round) % 26));
          context += std::to_string(round);
          if (l == 7 && round == 5) context.assign(40000, 'q');
          lists[l].append(spill, &origin, context, quarn::base::TimePoint{std::chrono::microseconds(++us)});
          expected[l].push_back({&origin, context, us});
        }
        if ((l + round) % 3 != 0) lists[l].flush();
      }
      const std::string context = "other " + std::to_string(round);
      others[round % 3].append(other, &origin, context, quarn::base::TimePoint{std::chrono::microseconds(++us)});
      expected_others[round % 3].push_back({&origin, context, us});
      others[round % 3].flush();
    }
    std::vector<int> in_order(LISTS);
    std::iota(in_order.begin(), in_order.end(), 0);
    std::vector<int> reversed(in_order.rbegin(), in_order.rend()), shuffled = in_order;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (const auto* order : {&in_order, &reversed, &shuffled}) {
      for (bool cached : {true, false}) {
        SCOPED_TRACE(std::string(order == &in_order ? "in order" : order == &reversed ? "reversed" : "shuffled") +
                     (cached ? ", cached" : ", not cached"));
        std::optional<qs::SpillReadCache> cache;
        if (cached) cache.emplace();
        for (int l : *order) {
          EXPECT_TRUE(read_all(lists[l]) == expected[l]) << "list " << l;
          if (l % 50 == 0) {
            for (int o = 0; o < 3; ++o) EXPECT_TRUE(read_all(others[o]) == expected_others[o]);
          }
        }
      }
    }
  }
  fs::remove_all(dir);
}
