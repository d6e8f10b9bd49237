#include "selectors/source_list.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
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
