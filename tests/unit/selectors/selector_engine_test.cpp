#include "selectors/selector_engine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/unicode.hpp"
#include "selectors/extractors.hpp"
#include "selectors/ioc_patterns.hpp"
#include "ioc_lookup.hpp"

namespace qs = quarn::selectors;
namespace fs = std::filesystem;
using namespace quarn::selectors::testing;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("quarn_sel_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

}  // namespace

TEST(SelectorEngine, ScanningTwiceDoublesCountsAndListsNothingNew) {
  qs::SelectorEngine e;
  e.add_selector("admin");
  std::string text = "admin from 1.2.3.4\nagain 1.2.3.4 and 1.2.3.4 127.0.0.1\n";
  auto r1 = e.scan_text(text, "EVD-000001", "a.log").to_dict(e);
  EXPECT_EQ(r1["selector_hits"].size(), 1u);
  ASSERT_EQ(r1["iocs_extracted"].size(), 1u);
  EXPECT_EQ(r1["iocs_extracted"][0]["value"], "1.2.3.4");
  EXPECT_EQ(ioc(e, "ipv4:1.2.3.4").occurrence_count, 3);
  EXPECT_EQ(e.extraction_stats.at("ipv4"), 3);
  EXPECT_FALSE(has_ioc(e, "ipv4:127.0.0.1"));
  auto r2 = e.scan_text(text, "EVD-000001", "a.log").to_dict(e);
  EXPECT_EQ(r2["selector_hits"].size(), 1u);
  EXPECT_TRUE(r2["iocs_extracted"].empty());
  EXPECT_EQ(ioc(e, "ipv4:1.2.3.4").occurrence_count, 6);
  EXPECT_EQ(e.extraction_stats.at("ipv4"), 6);
  EXPECT_EQ(e.hit_count(), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : r2.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"selector_hits", "iocs_extracted", "evidence_id", "filename"}));
}

TEST(SelectorEngine, StatsAndKeysKeepDiscoveryOrderAndCase) {
  qs::SelectorEngine e;
  e.scan_text("Example.com example.com 5.6.7.8", "E", "f");
  std::vector<std::string> keys, types;
  for (const auto& [k, v] : iocs_of(e)) keys.push_back(k);
  for (const auto& [t, n] : e.extraction_stats) types.push_back(t);
  EXPECT_EQ(keys, (std::vector<std::string>{"ipv4:5.6.7.8", "domain:Example.com", "domain:example.com"}));
  EXPECT_EQ(types, (std::vector<std::string>{"ipv4", "domain"}));
  long long sum = 0, occ = 0;
  for (const auto& [t, n] : e.extraction_stats) sum += n;
  for (const auto& [k, v] : iocs_of(e)) occ += v.occurrence_count;
  EXPECT_EQ(sum, occ);
}

TEST(SelectorEngine, SummaryTopTwentyIsAStableSort) {
  qs::SelectorEngine e;
  std::string text;
  for (int i = 1; i <= 25; ++i) text += "10.1.1." + std::to_string(i) + " ";
  text += "10.1.1.25 10.1.1.7";
  e.add_selector("nomatch");
  e.add_selector("10.1.1.3 ");
  e.scan_text(text, "E", "f");
  auto s = e.get_ioc_summary();
  EXPECT_EQ(s["total_unique_iocs"], 25);
  ASSERT_EQ(s["top_iocs"].size(), 20u);
  EXPECT_EQ(s["top_iocs"][0]["value"], "10.1.1.7");
  EXPECT_EQ(s["top_iocs"][1]["value"], "10.1.1.25");
  EXPECT_EQ(s["top_iocs"][2]["value"], "10.1.1.1");
  EXPECT_EQ(s["top_iocs"][19]["value"], "10.1.1.19");
  ASSERT_EQ(s["selectors_with_hits"].size(), 1u);
  EXPECT_EQ(s["selectors_with_hits"][0]["value"], "10.1.1.3 ");
  EXPECT_EQ(e.get_iocs_by_type("ipv4").size(), 25u);
  EXPECT_TRUE(e.get_iocs_by_type("email").empty());
}

TEST(SelectorEngine, ScanFileLimitAndLineEnds) {
  TempDir d;
  fs::path big = d.path / "sparse.bin";
  {
    int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "8.8.8.8", 7, 0), 7);
    ASSERT_EQ(::ftruncate(fd, 52428801), 0);
    ::close(fd);
  }
  qs::SelectorEngine e;
  auto r = e.scan_file(big.string(), "EVD-000001").to_dict(e);
  EXPECT_EQ(r["skipped"], true);
  EXPECT_EQ(r["reason"], "File exceeds 50MB scan limit");
  EXPECT_EQ(r["filename"], "sparse.bin");
  EXPECT_TRUE(e.ioc_count() == 0);
  ASSERT_EQ(::truncate(big.c_str(), 52428800), 0);  // exactly the limit is scanned
  auto r2 = e.scan_file(big.string(), "EVD-000001").to_dict(e);
  EXPECT_FALSE(r2.contains("skipped"));
  EXPECT_TRUE(has_ioc(e, "ipv4:8.8.8.8"));

  fs::path crlf = d.path / "EVD-000002_crlf.txt";
  quarn::base::write_file(crlf, "one\r\ntwo keyword\r\nthree\rkeyword \xff\r\n");
  e.add_selector("keyword");
  auto r3 = e.scan_file(crlf.string(), "EVD-000002").to_dict(e);
  ASSERT_EQ(r3["selector_hits"].size(), 2u);
  EXPECT_EQ(r3["selector_hits"][0]["line_number"], 2);
  EXPECT_EQ(r3["selector_hits"][0]["context"], "...two keyword...");
  EXPECT_EQ(r3["selector_hits"][1]["line_number"], 4);
  EXPECT_EQ(r3["selector_hits"][1]["context"], "...keyword \xEF\xBF\xBD...");
  EXPECT_EQ(r3["filename"], "EVD-000002_crlf.txt");
  EXPECT_THROW(e.scan_file((d.path / "missing").string()), std::runtime_error);
  fs::create_directories(d.path / "dir");
  auto r4 = e.scan_file((d.path / "dir").string()).to_dict(e);
  EXPECT_EQ(r4["reason"], "Could not read file as text");
}

TEST(SelectorEngine, PreparedTextIsTheWholeFileDecodedWhereverItsPiecesEnd) {
  // Files are read and decoded piece by piece (1 MiB); the text must be what decoding the
  // whole file at once gives, with line ends, characters and broken sequences lying across
  // the pieces' ends, and a line longer than a piece.
  constexpr std::size_t MIB = std::size_t{1} << 20;
  std::string raw;
  std::uint32_t seed = 7;
  const char* pieces[] = {"a", "\r\n", "\r", "\n", "\xE2\x82\xAC", "\xE2\x82", "\xFF", "\xF0\x9F\x98\x80", "\xC3", " 8.8.8.8 "};
  while (raw.size() < MIB - 2) {
    seed = seed * 1103515245u + 12345u;
    raw += pieces[(seed >> 16) % 10];
  }
  raw.resize(MIB - 1);
  raw += "\r\n";                           // "\r" ends the first piece, "\n" starts the next
  raw += std::string(MIB + 100, 'x');  // a line longer than a piece
  raw += "\xE2\x82\xAC\xF0\x9F";          // a character and a broken one near the next end
  while (raw.size() < 3 * MIB + 5000) {
    seed = seed * 1103515245u + 12345u;
    raw += pieces[(seed >> 16) % 10];
  }
  raw += "\r";  // a lone "\r" at the very end
  TempDir d;
  const fs::path file = d.path / "pieces.log";
  quarn::base::write_file(file, raw);
  auto prepared = qs::prepare_scan_file(file.string());
  ASSERT_FALSE(prepared->error);
  ASSERT_FALSE(prepared->skipped);
  const std::string whole = quarn::base::decode_utf8_replace_newlines(raw);
  EXPECT_EQ(prepared->text.size(), whole.size());
  EXPECT_TRUE(prepared->text == whole);
}

TEST(SelectorEngine, SelectorFiles) {
  TempDir d;
  fs::path f = d.path / "sel.txt";
  quarn::base::write_file(f, "  # note\r\n\revil.com\na#b\r  Foo  \n\xff");
  qs::SelectorEngine e;
  e.add_selectors_from_file(f.string(), "ioc");
  std::vector<std::string> values;
  for (const auto& s : e.selectors) values.push_back(s.value);
  EXPECT_EQ(values, (std::vector<std::string>{"evil.com", "a#b", "Foo", "\xEF\xBF\xBD"}));
  EXPECT_EQ(e.selectors[0].selector_type, "ioc");
  EXPECT_FALSE(e.selectors[0].is_regex);
  e.add_selectors_from_file((d.path / "missing.txt").string());
  EXPECT_EQ(e.selectors.size(), 4u);
  e.add_selectors_from_list({"  x ", ""});
  EXPECT_EQ(e.selectors.size(), 6u);
  EXPECT_EQ(e.selectors[4].value, "x");
  qs::SelectorEngine copy = e;  // engines are copyable and share compiled matchers safely
  // "evil.com" once, and the empty item at each of the nine positions.
  EXPECT_EQ(copy.scan_text("EVIL.COM").to_dict(copy)["selector_hits"].size(), 1u + 9u);
}

TEST(SelectorEngine, ScanFilesEndsAsTheSameScanFileCallsWhateverTheWorkers) {
  // Files are prepared on several threads and taken in by the engine in order; with one
  // worker or many, the engine must end exactly as after the plain calls, which repeat
  // indicators across files, a selector, a file over the limit and a binary one test.
  TempDir d;
  std::vector<qs::ScanRequest> requests;
  const std::string line = "10.1.2.3 user@example.org keyword https://bad.example/x ";
  for (int i = 0; i < 12; ++i) {
    std::string text;
    for (int j = 0; j <= i * 40; ++j) text += line + "10.9." + std::to_string(j % 7) + "." + std::to_string(i) + "\n";
    if (i == 5) text = std::string("\x00\xff\xfe", 3) + text;
    const fs::path p = d.path / ("f" + std::to_string(i) + ".log");
    quarn::base::write_file(p, text);
    requests.push_back({p.string(), "EVD-" + std::to_string(i)});
  }
  ASSERT_EQ(::truncate(requests[7].filepath.c_str(), 2 * 1024 * 1024 + 1), 0);  // over a 2 MB limit

  // Times and selector ids differ between engines and runs; everything else must not.
  std::function<quarn::base::Json(quarn::base::Json)> timeless = [&](quarn::base::Json j) {
    if (j.is_object()) {
      for (const char* k : {"timestamp", "first_seen", "selector_id", "id", "created"}) j.erase(k);
      for (auto& [k, v] : j.items()) v = timeless(v);
    } else if (j.is_array()) {
      for (auto& v : j) v = timeless(v);
    }
    return j;
  };
  auto state = [&](const qs::SelectorEngine& e) {
    quarn::base::Json j;
    j["iocs"] = e.get_all_iocs();
    j["summary"] = e.get_ioc_summary();
    j["hits"] = quarn::base::Json::array();
    e.for_each_hit([&](const qs::SelectorHit& h) { j["hits"].push_back(h.to_dict()); });
    return timeless(j);
  };
  qs::SelectorEngine plain;
  plain.add_selector("keyword");
  std::vector<quarn::base::Json> plain_results;
  for (const auto& r : requests) plain_results.push_back(timeless(plain.scan_file(r.filepath, r.evidence_id, 2).to_dict(plain)));

  for (unsigned workers : {1u, 2u, 3u}) {
    SCOPED_TRACE(workers);
    qs::SelectorEngine e;
    e.set_scan_workers(workers);
    e.add_selector("keyword");
    std::vector<std::size_t> order;
    e.scan_files(requests, [&](std::size_t i, const qs::ScanResult& r) {
      order.push_back(i);
      EXPECT_TRUE(timeless(r.to_dict(e)) == plain_results[i]) << i;
    }, 2);
    EXPECT_EQ(order.size(), requests.size());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_TRUE(state(e) == state(plain));
  }

  // A file that cannot be scanned fails at its own turn, after the ones before it.
  requests.insert(requests.begin() + 3, {(d.path / "missing.log").string(), "EVD-X"});
  qs::SelectorEngine e;
  e.set_scan_workers(2);
  std::size_t seen = 0;
  EXPECT_THROW(e.scan_files(requests, [&](std::size_t, const qs::ScanResult&) { ++seen; }, 2), std::runtime_error);
  EXPECT_EQ(seen, 3u);
}

namespace {

// A dense text in which neighbouring matches quote overlapping windows, windows cross line
// ends, and matches sit at the very start and end.
std::string overlapping_text() {
  std::string t = "10.1.1.1 admin@evil.com ";
  for (int i = 0; i < 40; ++i) {
    t += "user admin from 10.0." + std::to_string(i % 7) + ".9 to evil.com sha " +
         std::string(32, static_cast<char>('a' + i % 6)) + " admin\n";
    if (i % 5 == 0) t += "straße ADMIN ✓ 192.168.7." + std::to_string(i) + "\n";
  }
  t += "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36 admin\n";
  return t + "last 172.16.5.4";
}

struct Occurrence {
  std::string key;
  std::string context;
};

// What the records must quote: every accepted match's context, taken straight from the text.
std::vector<Occurrence> expected_occurrences(const std::string& text) {
  std::vector<Occurrence> out;
  for (std::size_t k = 0; k < qs::EXTRACTORS.size(); ++k)
    qs::for_each_extractor_match(k, text, [&](qs::ExtractedMatch& m) {
      out.push_back({std::string(qs::EXTRACTORS[k].type) + ":" + std::string(m.value), std::string(m.context)});
    });
  return out;
}

// An entry's occurrences as (file name, context) pairs, in order.
std::vector<std::pair<std::string, std::string>> sources_of(const qs::IOCEntry& entry) {
  std::vector<std::pair<std::string, std::string>> out;
  entry.sources.for_each([&](const qs::IOCSource& s) { out.emplace_back(s.filename(), std::string(s.context)); });
  return out;
}

// The occurrences the engine recorded for one origin, in the order the matches came
// (extractor by extractor, then text order).
std::vector<Occurrence> recorded_occurrences(const qs::SelectorEngine& e, const std::string& filename,
                                             const std::vector<Occurrence>& order) {
  std::map<std::string, std::size_t> next;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> loaded;
  e.for_each_ioc([&](const qs::IOCEntry& entry) { loaded[entry.ioc_type + ":" + entry.value] = sources_of(entry); });
  std::vector<Occurrence> out;
  for (const Occurrence& o : order) {
    auto it = loaded.find(o.key);
    if (it == loaded.end()) continue;
    const auto& sources = it->second;
    std::size_t& i = next[o.key];
    while (i < sources.size() && sources[i].first != filename) ++i;
    if (i == sources.size()) continue;
    out.push_back({o.key, sources[i++].second});
  }
  return out;
}

bool same(const std::vector<Occurrence>& a, const std::vector<Occurrence>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].key != b[i].key || a[i].context != b[i].context) return false;
  return true;
}

}  // namespace

TEST(SelectorEngine, RecordsKeepTheirQuotesAfterTheTextIsGone) {
  const std::string original = overlapping_text();
  const std::vector<Occurrence> want = expected_occurrences(original);
  ASSERT_GT(want.size(), 120u);
  // The hits a stand-alone selector makes, each with a copy of its own.
  std::vector<std::pair<std::string, std::string>> want_hits;
  for (const char* value : {"admin", "straße", "\\d+\\.\\d+"}) {
    qs::Selector alone(value, "keyword", value[0] == '\\');
    alone.search(original, "EVD-000001", "a.log");
    alone.for_each_hit([&](const qs::SelectorHit& h) { want_hits.emplace_back(h.match, h.context()); });
  }

  qs::SelectorEngine e;
  e.add_selector("admin");
  e.add_selector("straße");
  e.add_selector("\\d+\\.\\d+", "keyword", true);
  {
    std::string text = original;
    e.scan_text(text, "EVD-000001", "a.log");
    std::fill(text.begin(), text.end(), '#');  // any view left into the text now reads '#'
  }
  {
    // A second scan, of other text, must leave the first one's records as they were.
    std::string other = "admin 8.8.8.8 and 10.0.1.9 " + std::string(100, 'z');
    e.scan_text(other, "EVD-000002", "b.log");
    std::fill(other.begin(), other.end(), '#');
  }
  EXPECT_TRUE(same(recorded_occurrences(e, "a.log", want), want));
  std::vector<std::pair<std::string, std::string>> hits;
  e.for_each_hit([&](const qs::SelectorHit& h) {
    if (h.origin->filename == "a.log") hits.emplace_back(h.match, h.context());
  });
  EXPECT_EQ(hits, want_hits);
  EXPECT_EQ(ioc(e, "ipv4:10.0.1.9").occurrence_count, 6 + 1);
}

TEST(SelectorEngine, OccurrencesBeyondTheBufferBudgetAreAllReadBack) {
  // Several megabytes of occurrences: the lists' buffers pass their joint budget many times
  // over and are written out to the file, fuller ones first, then read back in order.
  std::string text;
  std::uint32_t seed = 11;
  while (text.size() < (std::size_t{6} << 20)) {
    seed = seed * 1103515245u + 12345u;
    const unsigned a = (seed >> 8) % 3000;  // a pool: frequent and rare addresses alike
    text += "2026-03-01 sshd from 10." + std::to_string(a / 250) + "." + std::to_string(a % 250) + "." +
            std::to_string(seed % 7 + 1) + " user" + std::to_string(seed % 97) + "@example.com port " +
            std::to_string(seed % 65536) + "\n";
  }
  TempDir d;
  const fs::path file = d.path / "a.log";
  quarn::base::write_file(file, text);
  qs::SelectorEngine e;
  e.set_spill_directory(d.path.string());
  e.scan_file(file.string(), "EVD-000001");
  const std::vector<Occurrence> want = expected_occurrences(text);
  ASSERT_GT(want.size(), 200000u);
  EXPECT_TRUE(same(recorded_occurrences(e, "a.log", want), want));
}

TEST(SelectorEngine, InterruptedScanLeavesCompleteRecords) {
  const std::string original = overlapping_text();
  qs::SelectorEngine e;
  e.add_selector("admin");
  quarn::base::install_sigint_handler();
  std::raise(SIGINT);
  {
    std::string text = original;
    // The interrupt is seen after the first extractor: the hits and the addresses found so
    // far stay recorded, with copies of their own.
    EXPECT_THROW(e.scan_text(text, "EVD-000001", "a.log"), quarn::Interrupted);
    std::fill(text.begin(), text.end(), '#');
  }
  quarn::base::clear_interrupt();
  std::vector<Occurrence> want;
  for (const Occurrence& o : expected_occurrences(original))
    if (o.key.rfind("ipv4:", 0) == 0) want.push_back(o);
  EXPECT_TRUE(same(recorded_occurrences(e, "a.log", want), want));
  EXPECT_EQ(e.ioc_count(), [&] {
    std::set<std::string> keys;
    for (const Occurrence& o : want) keys.insert(o.key);
    return keys.size();
  }());
  qs::Selector alone("admin");
  std::vector<std::string> want_hits, hits;
  alone.search(original);
  alone.for_each_hit([&](const qs::SelectorHit& h) { want_hits.push_back(h.context()); });
  e.for_each_hit([&](const qs::SelectorHit& h) { hits.push_back(h.context()); });
  EXPECT_EQ(hits, want_hits);
}

TEST(SelectorEngine, ScanWithoutEvidenceIdRecordsOnlyRepeatsOfNewIndicators) {
  // A new indicator's first sight records no occurrence without an evidence id; its later
  // sights in the same scan do.
  qs::SelectorEngine e;
  const std::string text = "a 1.2.3.4 b 1.2.3.4 c 5.6.7.8";
  e.scan_text(text);
  EXPECT_EQ(ioc(e, "ipv4:1.2.3.4").occurrence_count, 1);
  ASSERT_EQ(ioc(e, "ipv4:1.2.3.4").sources.size(), 1u);
  EXPECT_EQ(sources_of(ioc(e, "ipv4:1.2.3.4"))[0].second, text);
  EXPECT_EQ(ioc(e, "ipv4:5.6.7.8").occurrence_count, 0);
  EXPECT_EQ(e.extraction_stats.at("ipv4"), 3);
}

TEST(SelectorEngine, ASearchThatGivesUpAtAPcre2LimitIsAnErrorAndTheScanGoesOn) {
  // "(a+)+$" backtracks exponentially over a run of "a" that does not end the line.
  const std::string bad = "admin aaa\n" + std::string(5000, 'a') + "!\nevil 203.0.113.5 admin\naaa\n";
  const std::string good = "aaa\nadmin\n";
  auto engine = [] {
    qs::SelectorEngine e;
    e.add_selector("admin");
    e.add_selector("(a+)+$", "regex", true);
    e.add_selector("ev[i]l", "regex", true);
    return e;
  };
  auto hit_counts = [](const qs::SelectorEngine& e) {
    std::vector<int> counts;
    for (const auto& s : e.selectors) counts.push_back(s.hit_count);
    return counts;
  };
  const std::string message = "Selector '(a+)+$' stopped in EVD-000003: match limit exceeded";

  {
    qs::SelectorEngine e = engine();
    qs::ScanResult r = e.scan_text(bad, "EVD-000003", "bad.txt");
    EXPECT_EQ(r.errors, std::vector<std::string>{message});
    // The other selectors and the extractors read the whole text; the stopped one kept its
    // hit on the first line.
    EXPECT_EQ(hit_counts(e), (std::vector<int>{2, 1, 1}));
    EXPECT_EQ(e.hit_count(), 4u);
    EXPECT_EQ(r.hit_count, 4u);
    EXPECT_TRUE(has_ioc(e, "ipv4:203.0.113.5"));
    EXPECT_EQ(r.to_dict(e)["errors"], quarn::base::Json::array({message}));
    // Where there is no evidence id, the file name tells where it stopped.
    EXPECT_EQ(e.scan_text(bad, "", "bad.txt").errors,
              std::vector<std::string>{"Selector '(a+)+$' stopped in bad.txt: match limit exceeded"});
    // A scan without errors has no such member in its record form.
    qs::ScanResult clean = e.scan_text(good, "EVD-000004", "good.txt");
    EXPECT_TRUE(clean.errors.empty());
    EXPECT_FALSE(clean.to_dict(e).contains("errors"));
  }

  // Files, one by one and through the workers: the error belongs to the one file, and the
  // next file is searched by the same selector again.
  TempDir d;
  quarn::base::write_file(d.path / "bad.txt", bad);
  quarn::base::write_file(d.path / "good.txt", good);
  const std::vector<qs::ScanRequest> requests = {{(d.path / "bad.txt").string(), "EVD-000003"},
                                                 {(d.path / "good.txt").string(), "EVD-000004"}};
  qs::SelectorEngine one = engine();
  EXPECT_EQ(one.scan_file(requests[0].filepath, "EVD-000003").errors, std::vector<std::string>{message});
  EXPECT_TRUE(one.scan_file(requests[1].filepath, "EVD-000004").errors.empty());
  EXPECT_EQ(hit_counts(one), (std::vector<int>{3, 2, 1}));
  for (unsigned workers : {1u, 2u}) {
    qs::SelectorEngine e = engine();
    e.set_scan_workers(workers);
    std::vector<std::vector<std::string>> errors;
    e.scan_files(requests, [&](std::size_t, const qs::ScanResult& r) { errors.push_back(r.errors); });
    EXPECT_EQ(errors, (std::vector<std::vector<std::string>>{{message}, {}}));
    EXPECT_EQ(hit_counts(e), hit_counts(one));
  }
}

TEST(SelectorEngine, SelectorFileLinesThatCannotBeMatchedAreSkippedWithAWarning) {
  TempDir d;
  const fs::path f = d.path / "sel.txt";
  const std::string too_long(40000, 'x');
  quarn::base::write_file(f, "# watched\r\nadmin\r\n" + too_long + "\r\n\r\nevil\n");
  qs::SelectorEngine e;
  EXPECT_EQ(
      e.add_selectors_from_file(f.string()),
      std::vector<std::string>{"Selectors file " + f.string() +
                               ", line 3 skipped: it cannot be matched (regular expression is too large at "
                               "offset 40000)"});
  std::vector<std::string> values;
  for (const auto& s : e.selectors) values.push_back(s.value);
  EXPECT_EQ(values, (std::vector<std::string>{"admin", "evil"}));
  // A file that cannot be read says so; a folder is read and fails at once.
  EXPECT_EQ(e.add_selectors_from_file(d.path.string()),
            std::vector<std::string>{"Selectors file could not be read: [Errno 21] Is a directory: '" +
                                     d.path.string() + "'"});
  EXPECT_EQ(e.add_selectors_from_file(f.string() + ".none").size(), 1u);
  EXPECT_EQ(e.selectors.size(), 2u);
}
