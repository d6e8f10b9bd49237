#include "selectors/hit_store.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "selectors/record_store.hpp"
#include "selectors/selector_engine.hpp"

namespace qs = quarn::selectors;
namespace fs = std::filesystem;

namespace {

// A hit as plain values, to compare what went in with what comes back.
struct Plain {
  const qs::HitLabel* label;
  const qs::ScanOrigin* origin;
  std::size_t line;
  std::string match;
  std::string window;
  long long micros;
  bool operator==(const Plain&) const = default;
};

Plain plain(const qs::SelectorHit& h) {
  return {h.selector, h.origin, h.line_number, std::string(h.match), std::string(h.window),
          h.timestamp.time_since_epoch().count()};
}

struct Fixture {
  std::deque<qs::HitLabel> labels{{"AAAA0001", "admin"}, {"AAAA0002", " "}};
  std::deque<qs::ScanOrigin> origins{{"EVD-000001", "a.log", 0}, {"EVD-000002", "b.log", 1}};
  std::string text;
  std::vector<qs::SelectorHit> hits;

  // Hits of every shape: the match inside its window, outside it (an empty window), empty,
  // non-ASCII, and a window longer than a small piece.
  Fixture() {
    text = "x admin \xc3\xa9t\xc3\xa9 " + std::string(300, 'z') + " admin   ";
    auto at = [&](std::size_t pos, std::size_t n) { return std::string_view(text).substr(pos, n); };
    auto hit = [&](std::size_t label, std::size_t origin, std::size_t line, std::string_view match,
                   std::string_view window, long long micros) {
      qs::SelectorHit h;
      h.selector = &labels[label];
      h.origin = &origins[origin];
      h.line_number = line;
      h.match = match;
      h.window = window;
      h.timestamp = quarn::base::TimePoint(std::chrono::microseconds(micros));
      hits.push_back(h);
    };
    for (int round = 0; round < 20; ++round) {
      hit(0, round % 2, 1 + round, at(2, 5), at(0, 14), 1'700'000'000'000'000 + round);
      hit(1, 0, 2, at(text.size() - 1, 1), {}, 5);                          // outside its (empty) window
      hit(1, 1, 3, at(8, 0), at(4, 10), 0);                                  // empty
      hit(0, 1, 4'000'000'000ull, at(text.size() - 8, 5), at(7, text.size() - 7), -1);  // long
    }
  }
};

std::vector<Plain> read_all(const qs::HitStore& store, qs::HitRange range) {
  std::vector<Plain> out;
  store.for_each(range, [&](const qs::SelectorHit& h) { out.push_back(plain(h)); });
  return out;
}

}  // namespace

TEST(HitStore, RecordsComeBackAsTheyWentInWhereverTheyAreKept) {
  const Fixture f;
  std::vector<Plain> want;
  for (const auto& h : f.hits) want.push_back(plain(h));
  for (std::size_t piece : {quarn::base::SpillFile::PIECE, std::size_t{1}, std::size_t{100}}) {
    SCOPED_TRACE(piece);
    qs::HitStore store;
    store.set_piece(piece);
    std::vector<std::uint64_t> ends;
    for (const auto& h : f.hits) {
      store.append(h);
      ends.push_back(store.end());
    }
    EXPECT_EQ(store.size(), f.hits.size());
    EXPECT_EQ(store.on_disk(), piece != quarn::base::SpillFile::PIECE);
    EXPECT_EQ(read_all(store, {0, store.end()}), want);
    // A stretch between two ends holds exactly the hits appended in between.
    EXPECT_EQ(read_all(store, {ends[9], ends[30]}), std::vector<Plain>(want.begin() + 10, want.begin() + 31));
    EXPECT_TRUE(read_all(store, {ends[5], ends[5]}).empty());
    // One label's hits, stopped after the first three.
    std::vector<Plain> spaces;
    store.for_each_of(
        {0, store.end()}, [&](const qs::HitLabel* l) { return l == &f.labels[1]; },
        [&](const qs::SelectorHit& h) {
          spaces.push_back(plain(h));
          return spaces.size() < 3;
        });
    EXPECT_EQ(spaces, (std::vector<Plain>{want[1], want[2], want[5]}));
  }
  qs::HitStore empty;
  EXPECT_TRUE(read_all(empty, {0, empty.end()}).empty());
}

TEST(HitStore, AWriteThatFailsIsAnErrorNamingTheHitsAndTheFolder) {
  // Every hit must reach the file: a folder that cannot take it, or a disk that fills up
  // (a file size limit here, in a child process), stops the scan with the system's reason.
  const fs::path dir = fs::temp_directory_path() / ("quarn_hits_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto scan = [](const fs::path& spill) {
    qs::SelectorEngine e;
    e.set_spill_directory(spill.string());
    e.set_hit_piece(256);
    e.add_selector("a");
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "a line with a few hits\n";
    e.scan_text(text, "EVD-000001", "a.log");
  };
  try {
    scan(dir / "missing");
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& err) {
    EXPECT_EQ(std::string(err.what()), "Cannot make a file for the selector hits in " + (dir / "missing").string() +
                                           ": [Errno 2] No such file or directory");
  }
  // In the child: the limit makes a write past 4 KiB fail with EFBIG instead of a signal.
  auto scan_past_the_limit = [&] {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = 4096;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      scan(dir);
    } catch (const std::runtime_error& err) {
      std::fprintf(stderr, "%s\n", err.what());
      std::_Exit(3);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(scan_past_the_limit(), ::testing::ExitedWithCode(3),
              "Cannot write the selector hits in .*quarn_hits_.*: \\[Errno 27\\] File too large");
  fs::remove_all(dir);
}
