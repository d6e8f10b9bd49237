#include "selectors/indicator_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/spill_file.hpp"
#include "selectors/selector_engine.hpp"

namespace qs = quarn::selectors;
namespace fs = std::filesystem;

namespace {

// Bounds that make a store spill after a handful of entries: new indicators are no longer told
// at once, every partition with two keys is split, and every buffer is written to the file.
qs::StoreLimits spilling() {
  qs::StoreLimits l;
  l.known_keys_bytes = 512;
  l.partition_buffer = 128;
  l.group_keys_bytes = 1;
  l.group_buffer_bytes = 256;
  l.file_piece = 1024;
  return l;
}

// Log lines in which addresses, domains and hashes recur at different rates, so that some
// indicators are seen in many scans and most in one.
std::string log_text(unsigned seed, int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    seed = seed * 1103515245u + 12345u;
    text += "2026-03-01 from 198.51." + std::to_string((seed >> 8) % 4) + "." + std::to_string((seed >> 12) % 40 + 1) +
            " to host" + std::to_string((seed >> 16) % 30) + ".example.org sha1 " +
            std::string(40, "0123456789abcdef"[(seed >> 20) % 16]) + " user" + std::to_string(i % 7) + "@corp.example\n";
  }
  return text;
}

// Everything an engine hands out about its indicators, times and ids masked.
std::string documents(qs::SelectorEngine& e, const std::vector<qs::ScanResult>& results) {
  std::string out;
  for (const qs::ScanResult& r : results)
    out += r.to_dict(e).dump() + "|" + std::to_string(r.first_ioc) + "+" + std::to_string(r.ioc_count) + "\n";
  out += e.get_all_iocs().dump() + "\n" + e.get_ioc_summary().dump() + "\n" + e.generate_csv_export() + "\n" +
         e.generate_takedown_template("C", "O", "E", "A") + "\n" + e.generate_stix_bundle("C", "N", "O").dump();
  static const std::regex volatile_parts(
      R"(\d{4}-\d\d-\d\d[T ]\d\d:\d\d(:\d\d(\.\d+)?)?(Z|[+-]\d\d:\d\d)?|[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})");
  return std::regex_replace(out, volatile_parts, "#");
}

}  // namespace

TEST(IndicatorStore, SpillingChangesNoRecordCountOrOrder) {
  const fs::path dir = fs::temp_directory_path() / ("quarn_store_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::string> results;
  // Grouped on one thread and on several: which thread takes which partition changes nothing.
  const struct {
    bool spill;
    unsigned workers;
  } runs[] = {{false, 1}, {true, 1}, {true, 4}, {false, 3}};
  for (const auto& [spill, workers] : runs) {
    SCOPED_TRACE(std::to_string(spill) + " " + std::to_string(workers));
    qs::SelectorEngine e;
    e.set_spill_directory(dir.string());
    if (spill) e.set_store_limits(spilling());
    e.set_scan_workers(workers);
    std::vector<qs::ScanResult> scans;
    // Scans with and without evidence ids (whose first sightings are no occurrences), the same
    // id coming back after another, an entry made field by field, and scans after it.
    const char* ids[] = {"EVD-000001", "", "EVD-000002", "EVD-000001", "", "EVD-000003"};
    for (int k = 0; k < 6; ++k) {
      scans.push_back(e.scan_text(log_text(7u + static_cast<unsigned>(k % 4), 120), ids[k], "f" + std::to_string(k)));
      if (k == 3) {
        qs::IOCEntry made("made.example", "custom_type", "EVD-000009", "m.txt", "ctx");
        made.add_source("EVD-000001", "n.txt", "ctx2");
        e.add_ioc(made);
      }
    }
    EXPECT_EQ(e.indicators().knows_new(), !spill);
    EXPECT_GT(e.ioc_count(), 100u);
    results.push_back(documents(e, scans));
  }
  for (std::size_t k = 1; k < results.size(); ++k) EXPECT_TRUE(results[0] == results[k]) << k;
  fs::remove_all(dir);
}

TEST(IndicatorStore, ScanFilesTellsHeldResultsInOrderWithTheirCounts) {
  const fs::path dir = fs::temp_directory_path() / ("quarn_store_files_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<qs::ScanRequest> requests;
  for (int k = 0; k < 8; ++k) {
    const fs::path f = dir / ("f" + std::to_string(k) + ".log");
    std::FILE* out = std::fopen(f.c_str(), "w");
    const std::string text = log_text(3u + static_cast<unsigned>(k), 200);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    requests.push_back({f.string(), "EVD-00000" + std::to_string(k + 1)});
  }
  std::vector<std::string> told;
  for (const bool spill : {false, true}) {
    qs::SelectorEngine e;
    if (spill) e.set_store_limits(spilling());
    std::string lines;
    std::size_t expected = 0;
    e.scan_files(requests, [&](std::size_t i, const qs::ScanResult& r) {
      EXPECT_EQ(i, expected++);
      EXPECT_TRUE(r.iocs_known);
      lines += std::to_string(i) + ":" + std::to_string(r.first_ioc) + "+" + std::to_string(r.ioc_count) + " ";
    });
    EXPECT_EQ(expected, requests.size());
    told.push_back(lines);
  }
  EXPECT_EQ(told[0], told[1]);
  fs::remove_all(dir);
}

TEST(IndicatorStore, AFullDiskIsAClearFailureNotASilentLoss) {
  // A file-size limit makes the scratch files' writes fail as a full disk does: while the
  // scans go in (the records pass their buffers), or only while the partitions are grouped on
  // several threads (the records fit in their buffers, the grouped occurrences do not).
  const fs::path dir = fs::temp_directory_path() / ("quarn_store_full_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const struct {
    const char* when;
    int sightings;
  } cases[] = {{"scanning", 20000}, {"grouping", 12000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.when);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{64 * 1024, 64 * 1024};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      std::string message = "no failure";
      bool added = false;
      try {
        qs::IndicatorStore store(dir);
        store.set_workers(2);
        qs::ScanOrigin origin{"EVD-000001", "a.log", 0};
        store.begin_scan(&origin);
        const std::string context(200, 'x');
        for (int i = 0; i < c.sightings; ++i) store.add("ipv4", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), context, {});
        added = true;
        message = "size " + std::to_string(store.size());
      } catch (const std::exception& e) {
        message = std::string(added ? "grouping: " : "scanning: ") + e.what();
      }
      (void)!::write(pipe_fds[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buf[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) message.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(message, std::string(c.when) + ": Cannot write the indicator store in " + dir.string() + ": [Errno 27] File too large");
  }
  fs::remove_all(dir);
}

TEST(IndicatorStore, AClosedStoreTakesNoScansAndAReleasedOneKeepsOnlyItsCounts) {
  qs::IndicatorStore store({}, spilling());
  qs::ScanOrigin origin{"EVD-000001", "a.log", 0};
  store.begin_scan(&origin);
  for (int i = 0; i < 300; ++i) store.add("ipv4", "10.0.0." + std::to_string(i % 120), "ctx", {});
  store.close();
  EXPECT_THROW(store.add("ipv4", "10.0.0.1", "ctx", {}), std::logic_error);
  EXPECT_THROW(store.begin_scan(&origin), std::logic_error);
  // Closed, it still reads: every indicator with its occurrences, in order.
  std::size_t listed = 0, occurrences = 0;
  store.for_each([&](const qs::IOCEntry& e) {
    EXPECT_EQ(e.value, "10.0.0." + std::to_string(listed++));
    e.sources.for_each([&](const qs::IOCSource& s) {
      EXPECT_EQ(s.context, "ctx");
      ++occurrences;
    });
    return true;
  });
  EXPECT_EQ(listed, 120u);
  EXPECT_EQ(occurrences, 300u);
  const std::vector<qs::IOCEntry> top = store.top(1);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0].occurrence_count, 3);
  store.release();
  EXPECT_EQ(store.size(), 120u);
  EXPECT_EQ(store.new_in_scan(0), 120u);
  EXPECT_THROW(store.for_each([](const qs::IOCEntry&) { return true; }), std::logic_error);
  EXPECT_THROW(store.top(1), std::logic_error);
  EXPECT_THROW(top[0].sources.for_each([](const qs::IOCSource&) {}), std::logic_error);
}

TEST(SpillFile, ReadsBackWhatWasAppendedFromFileAndMemory) {
  const fs::path dir = fs::temp_directory_path();
  quarn::base::SpillFile file(dir, "test data", 100);
  std::string all;
  for (int i = 0; i < 50; ++i) {
    const std::string piece(static_cast<std::size_t>(i * 7 % 33), static_cast<char>('a' + i % 26));
    EXPECT_EQ(file.append(piece), all.size());
    all += piece;
  }
  EXPECT_TRUE(file.on_disk());
  std::string back(all.size(), '\0');
  file.read(0, back.size(), back.data());
  EXPECT_EQ(back, all);
  file.write_at(3, "XYZ");
  all.replace(3, 3, "XYZ");
  quarn::base::SpillReader reader(file, 0, file.size(), 16);
  std::string read;
  while (!reader.done()) read += reader.take(std::min<std::uint64_t>(reader.left(), 5));
  EXPECT_EQ(read, all);
  // A reader whose buffer was given back mid-way, or after a seek, reads on from where it was.
  quarn::base::SpillReader again(file, 0, file.size(), 16);
  std::string read_again;
  for (int k = 0; !again.done(); ++k) {
    read_again += again.take(std::min<std::uint64_t>(again.left(), 5));
    if (k % 3 == 0) again.release();
  }
  EXPECT_EQ(read_again, all);
  again.seek(7);
  again.release();
  EXPECT_EQ(again.take(4), all.substr(7, 4));
  file.clear(10);
  EXPECT_EQ(file.size(), 10u);
  EXPECT_THROW(file.read(5, 10, back.data()), std::runtime_error);
}
