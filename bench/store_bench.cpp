// Measures a store for the indicators a scan extracts, over a folder of text files: every
// file is prepared with the real extractors, its matches are handed to the store in order
// (which must tell at once whether each indicator is new), then every indicator is read back
// in order of first discovery with all its occurrences in recorded order, written as JSON
// lines to /dev/null, and the top 20 by occurrence count are fetched.
//
//   store_bench --mode sqlite [--index during|after|covering|sort] [--counts update|groupby]
//               [--journal off|memory] [--cache-mib N] [--page-size N] [--batch N]
//               [--dir TMPDIR] [--out FILE] CORPUS
//   store_bench --mode spill [--dir TMPDIR] [--out FILE] CORPUS
//
// "sqlite" keeps the indicators and occurrences in a SQLite database in a private temporary
// file (mode 0600, removed at the end) with a bounded page cache. "spill" is the selector
// engine as it stands (indicators in memory, occurrences spilled to its own file). Each run
// prints one JSON line: counts, the seconds of each phase (preparing the files, taking in
// the matches, finishing, reading back, the top 20), peak resident memory and file size.
// The preparing time is the extractors' and is the same for both stores.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/time_util.hpp"
#include "selectors/ioc_patterns.hpp"
#include "selectors/selector_engine.hpp"
#include "selectors/indicator_store.hpp"

namespace qs = quarn::selectors;
namespace fs = std::filesystem;

namespace {

struct Options {
  std::string mode = "sqlite";
  std::string index = "after";
  std::string counts = "update";
  std::string journal = "OFF";
  long long cache_mib = 64;
  long long page_size = 4096;
  long long batch = 50000;
  std::string dir = fs::temp_directory_path().string();
  std::string out = "/dev/null";  // where the read-back lines go
  std::string corpus;
};

// Wall and CPU seconds of one phase: on a shared machine the CPU time is the steadier figure.
struct Phase {
  double wall = 0, cpu = 0;
};

double cpu_now() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

class Stopwatch {
 public:
  Stopwatch() : _wall(std::chrono::steady_clock::now()), _cpu(cpu_now()) {}
  // Adds the time since the start to `p`.
  void add_to(Phase& p) const {
    p.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - _wall).count();
    p.cpu += cpu_now() - _cpu;
  }

 private:
  std::chrono::steady_clock::time_point _wall;
  double _cpu;
};

std::string evidence_id(std::size_t scan) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "EVD-%06zu", scan + 1);
  return buf;
}

// Buffered JSON lines (to /dev/null unless --out is given), so that every byte read back is touched once.
class Sink {
 public:
  explicit Sink(const std::string& path) : _file(std::fopen(path.c_str(), "wb")) {
    if (_file == nullptr) throw std::runtime_error("cannot open " + path);
    std::setvbuf(_file, nullptr, _IOFBF, 1 << 20);
  }
  ~Sink() { std::fclose(_file); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  void indicator(std::string_view type, std::string_view value, long long count, long long scans,
                 long long first_seen) {
    _line = "{\"type\": ";
    put_string(type);
    _line += ", \"value\": ";
    put_string(value);
    _line += ", \"count\": " + std::to_string(count) + ", \"scans\": " + std::to_string(scans) +
             ", \"first_seen\": " + std::to_string(first_seen) + "}\n";
    flush_line();
    ++indicators;
  }
  void occurrence(std::string_view evidence, long long timestamp, std::string_view context) {
    _line = "  {\"evidence_id\": ";
    put_string(evidence);
    _line += ", \"timestamp\": " + std::to_string(timestamp) + ", \"context\": ";
    put_string(context);
    _line += "}\n";
    flush_line();
    ++occurrences;
  }

  std::uint64_t bytes = 0, indicators = 0, occurrences = 0;

 private:
  void put_string(std::string_view s) {
    _line += '"';
    for (char c : s) {
      if (c == '"' || c == '\\') {
        _line += '\\';
        _line += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
        _line += buf;
      } else {
        _line += c;
      }
    }
    _line += '"';
  }
  void flush_line() {
    std::fwrite(_line.data(), 1, _line.size(), _file);
    bytes += _line.size();
  }

  std::FILE* _file;
  std::string _line;
};

// What both stores offer the run.
class IndicatorStore {
 public:
  virtual ~IndicatorStore() = default;
  // Takes in one prepared file; returns how many of its indicators were new.
  virtual std::size_t take(qs::PreparedScan& prepared, std::size_t scan) = 0;
  // Whatever the store does between the last match and the first read.
  virtual void finish() = 0;
  virtual void read_back(Sink& sink) = 0;
  virtual void top(Sink& sink) = 0;
  virtual std::uint64_t file_size() const = 0;
};

// ---- SQLite ----

void check(sqlite3* db, int rc, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : _db(db) {
    check(db, sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &_stmt, nullptr), sql.c_str());
  }
  ~Statement() { sqlite3_finalize(_stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, long long v) {
    check(_db, sqlite3_bind_int64(_stmt, i, v), "bind");
    return *this;
  }
  Statement& bind(int i, std::string_view v) {
    check(_db, sqlite3_bind_text(_stmt, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC), "bind");
    return *this;
  }
  // True while there is a row.
  bool step() {
    const int rc = sqlite3_step(_stmt);
    check(_db, rc, "step");
    return rc == SQLITE_ROW;
  }
  void reset() { sqlite3_reset(_stmt); }
  long long integer(int i) const { return sqlite3_column_int64(_stmt, i); }
  std::string_view text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_stmt, i));
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, i))};
  }

 private:
  sqlite3* _db;
  sqlite3_stmt* _stmt = nullptr;
};

class SqliteStore : public IndicatorStore {
 public:
  explicit SqliteStore(const Options& o);
  ~SqliteStore() override;

  std::size_t take(qs::PreparedScan& prepared, std::size_t scan) override;
  void finish() override;
  void read_back(Sink& sink) override;
  void top(Sink& sink) override;
  std::uint64_t file_size() const override;
  // How SQLite runs the read-back query, on stderr.
  void print_read_plan() const;

 private:
  void exec(const std::string& sql) const { check(_db, sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr), sql.c_str()); }
  void open(const Options& o);
  void create_tables();
  // The indicator's id, and whether it is new.
  std::pair<long long, bool> upsert(long long type, std::string_view value, long long scan, long long ts);
  std::pair<long long, bool> insert_or_find(long long type, std::string_view value, long long ts);
  std::string read_query() const;

  Options _o;
  std::string _path;
  sqlite3* _db = nullptr;
  std::unique_ptr<Statement> _upsert, _insert, _find, _occurrence;
  long long _in_transaction = 0;  // matches since the last commit
  std::vector<std::string> _evidence;
};

SqliteStore::SqliteStore(const Options& o) : _o(o) {
  std::string name = o.dir + "/quarn-iocs-XXXXXX";
  const int fd = mkstemp(name.data());  // mode 0600
  if (fd < 0) throw std::runtime_error("mkstemp " + name);
  ::close(fd);
  _path = name;
  open(o);
  create_tables();
  exec("BEGIN");
}

SqliteStore::~SqliteStore() {
  _upsert.reset();
  _insert.reset();
  _find.reset();
  _occurrence.reset();
  sqlite3_close_v2(_db);
  ::unlink(_path.c_str());
}

void SqliteStore::open(const Options& o) {
  const int rc = sqlite3_open_v2(_path.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) throw std::runtime_error("sqlite3_open_v2 " + _path);
  exec("PRAGMA page_size = " + std::to_string(o.page_size));
  exec("PRAGMA journal_mode = " + o.journal);
  exec("PRAGMA synchronous = OFF");
  exec("PRAGMA temp_store = FILE");
  exec("PRAGMA cache_size = " + std::to_string(-o.cache_mib * 1024));
  exec("PRAGMA locking_mode = EXCLUSIVE");
}

void SqliteStore::create_tables() {
  exec("CREATE TABLE ioc(id INTEGER PRIMARY KEY, type INTEGER NOT NULL, value TEXT NOT NULL, "
       "first_seen INTEGER NOT NULL, count INTEGER NOT NULL DEFAULT 0, scans INTEGER NOT NULL DEFAULT 0, "
       "last_scan INTEGER NOT NULL DEFAULT -1, UNIQUE(type, value))");
  exec("CREATE TABLE occ(seq INTEGER PRIMARY KEY, ioc_id INTEGER NOT NULL, scan INTEGER NOT NULL, "
       "ts INTEGER NOT NULL, context TEXT NOT NULL)");
  if (_o.index == "during") exec("CREATE INDEX occ_by_ioc ON occ(ioc_id)");
  // scans counts distinct scans exactly because scan numbers only grow.
  _upsert = std::make_unique<Statement>(
      _db,
      "INSERT INTO ioc(type, value, first_seen, count, scans, last_scan) VALUES(?1, ?2, ?3, 1, 1, ?4) "
      "ON CONFLICT(type, value) DO UPDATE SET count = count + 1, "
      "scans = scans + (last_scan <> excluded.last_scan), last_scan = excluded.last_scan RETURNING id, count");
  _insert = std::make_unique<Statement>(
      _db, "INSERT INTO ioc(type, value, first_seen) VALUES(?1, ?2, ?3) ON CONFLICT(type, value) DO NOTHING");
  _find = std::make_unique<Statement>(_db, "SELECT id FROM ioc WHERE type = ?1 AND value = ?2");
  _occurrence = std::make_unique<Statement>(_db, "INSERT INTO occ(ioc_id, scan, ts, context) VALUES(?1, ?2, ?3, ?4)");
}

std::pair<long long, bool> SqliteStore::upsert(long long type, std::string_view value, long long scan, long long ts) {
  _upsert->bind(1, type).bind(2, value).bind(3, ts).bind(4, scan);
  if (!_upsert->step()) throw std::runtime_error("upsert returned no row");
  const std::pair<long long, bool> r{_upsert->integer(0), _upsert->integer(1) == 1};
  _upsert->reset();
  return r;
}

std::pair<long long, bool> SqliteStore::insert_or_find(long long type, std::string_view value, long long ts) {
  _insert->bind(1, type).bind(2, value).bind(3, ts).step();
  _insert->reset();
  if (sqlite3_changes(_db) == 1) return {sqlite3_last_insert_rowid(_db), true};
  _find->bind(1, type).bind(2, value);
  if (!_find->step()) throw std::runtime_error("indicator not found after conflict");
  const long long id = _find->integer(0);
  _find->reset();
  return {id, false};
}

std::size_t SqliteStore::take(qs::PreparedScan& prepared, std::size_t scan) {
  _evidence.push_back(evidence_id(scan));
  std::size_t fresh = 0;
  const auto scan_number = static_cast<long long>(scan);
  for (const qs::PreparedScan::Match& m : prepared.matches) {
    const std::string_view context = prepared.text.substr(m.context, m.context_size);
    const std::string_view value = context.substr(m.value, m.value_size);
    const long long ts = quarn::base::now_us().time_since_epoch().count();
    const auto [id, is_new] = _o.counts == "update" ? upsert(m.extractor, value, scan_number, ts)
                                                    : insert_or_find(m.extractor, value, ts);
    fresh += is_new;
    _occurrence->bind(1, id).bind(2, scan_number).bind(3, ts).bind(4, context).step();
    _occurrence->reset();
    if (++_in_transaction == _o.batch) {
      exec("COMMIT");
      exec("BEGIN");
      _in_transaction = 0;
    }
  }
  return fresh;
}

void SqliteStore::finish() {
  exec("COMMIT");
  // Counted before the index exists, so the grouping reads the table in one pass.
  if (_o.counts == "groupby")
    exec("UPDATE ioc SET count = s.n, scans = s.d FROM (SELECT ioc_id, count(*) AS n, "
         "count(DISTINCT scan) AS d FROM occ GROUP BY ioc_id) AS s WHERE ioc.id = s.ioc_id");
  if (_o.index == "after") exec("CREATE INDEX occ_by_ioc ON occ(ioc_id)");
  if (_o.index == "covering") exec("CREATE INDEX occ_by_ioc ON occ(ioc_id, seq, scan, ts, context)");
}

std::string SqliteStore::read_query() const {
  const std::string columns = "SELECT i.id, i.type, i.value, i.count, i.scans, i.first_seen, o.scan, o.ts, o.context ";
  // CROSS JOIN fixes the loop order: the indicators in id order with their occurrences
  // through the index, or (without one) the occurrences in one pass, sorted.
  if (_o.index == "sort")
    return columns + "FROM occ AS o CROSS JOIN ioc AS i ON i.id = o.ioc_id ORDER BY o.ioc_id, o.seq";
  return columns + "FROM ioc AS i CROSS JOIN occ AS o ON o.ioc_id = i.id ORDER BY i.id, o.seq";
}

void SqliteStore::read_back(Sink& sink) {
  Statement q(_db, read_query());
  long long current = 0;
  while (q.step()) {
    if (q.integer(0) != current) {
      current = q.integer(0);
      sink.indicator(qs::EXTRACTORS[static_cast<std::size_t>(q.integer(1))].type, q.text(2), q.integer(3),
                     q.integer(4), q.integer(5));
    }
    sink.occurrence(_evidence[static_cast<std::size_t>(q.integer(6))], q.integer(7), q.text(8));
  }
}

void SqliteStore::top(Sink& sink) {
  Statement q(_db, "SELECT type, value, count, scans, first_seen FROM ioc ORDER BY count DESC, id LIMIT 20");
  while (q.step())
    sink.indicator(qs::EXTRACTORS[static_cast<std::size_t>(q.integer(0))].type, q.text(1), q.integer(2),
                   q.integer(3), q.integer(4));
}

std::uint64_t SqliteStore::file_size() const {
  struct stat st {};
  return ::stat(_path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

void SqliteStore::print_read_plan() const {
  Statement q(_db, "EXPLAIN QUERY PLAN " + read_query());
  while (q.step()) std::fprintf(stderr, "plan: %.*s\n", static_cast<int>(q.text(3).size()), q.text(3).data());
}

// ---- the selector engine ----

class EngineStore : public IndicatorStore {
 public:
  explicit EngineStore(const Options& o) : _dir(o.dir) { _engine.set_spill_directory(o.dir); }

  // As the packager takes files in: counts the store cannot tell at once are settled at the end.
  std::size_t take(qs::PreparedScan& prepared, std::size_t scan) override {
    qs::ScanResult r = _engine.take_prepared(prepared, evidence_id(scan));
    return r.iocs_known ? r.ioc_count : 0;
  }
  void finish() override { (void)_engine.ioc_count(); }
  void read_back(Sink& sink) override {
    _engine.for_each_ioc([&](const qs::IOCEntry& e) {
      write_indicator(sink, e);
      e.sources.for_each([&](const qs::IOCSource& s) {
        sink.occurrence(s.evidence_id(), s.timestamp.time_since_epoch().count(), s.context);
      });
    });
  }
  void top(Sink& sink) override {
    for (const qs::IOCEntry& e : _engine.top_iocs()) write_indicator(sink, e);
  }
  std::uint64_t file_size() const override;

 private:
  static void write_indicator(Sink& sink, const qs::IOCEntry& e) {
    sink.indicator(e.ioc_type, e.value, e.occurrence_count, static_cast<long long>(e.distinct_evidence_ids()),
                   e.first_seen.time_since_epoch().count());
  }

  std::string _dir;
  qs::SelectorEngine _engine;
};

// The spill file is unlinked from the start: found through this process's descriptors.
std::uint64_t EngineStore::file_size() const {
  std::uint64_t total = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    struct stat st {};
    if (!ec && target.rfind(_dir, 0) == 0 && ::stat(fd.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// ---- the run ----

std::vector<std::string> corpus_files(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

long long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}

struct Figures {
  std::size_t files = 0, matches = 0, distinct = 0;
  Phase prepare, take, finish, read, top;
  long long rss_after_take_kib = 0;
};

void take_corpus(IndicatorStore& store, const std::vector<std::string>& files, Figures& f) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Stopwatch preparing;
    // No size limit: every byte of the corpus counts.
    auto prepared = qs::prepare_scan_file(files[i], 1 << 16);
    if (prepared->error) std::rethrow_exception(prepared->error);
    preparing.add_to(f.prepare);
    f.matches += prepared->matches.size();
    const Stopwatch taking;
    f.distinct += store.take(*prepared, i);
    taking.add_to(f.take);
  }
  f.files = files.size();
  f.rss_after_take_kib = rss_kib();
}

// "name_s": wall seconds, "name_cpu_s": CPU seconds.
std::string phase_json(const char* name, const Phase& p) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "\"%s_s\": %.2f, \"%s_cpu_s\": %.2f, ", name, p.wall, name, p.cpu);
  return buf;
}

void print_figures(const Options& o, const Figures& f, const Sink& sink, std::uint64_t file_size) {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const std::string variant = o.mode == "sqlite" ? o.index + "/" + o.counts + "/" + o.journal : "engine";
  const Phase store{f.take.wall + f.finish.wall + f.read.wall + f.top.wall,
                    f.take.cpu + f.finish.cpu + f.read.cpu + f.top.cpu};
  const std::string phases = phase_json("prepare", f.prepare) + phase_json("take", f.take) +
                             phase_json("finish", f.finish) + phase_json("read", f.read) + phase_json("top", f.top) +
                             phase_json("store_total", store);
  std::printf(
      "{\"mode\": \"%s\", \"variant\": \"%s\", \"files\": %zu, \"matches\": %zu, \"distinct\": %zu, "
      "\"read_indicators\": %llu, \"read_occurrences\": %llu, \"read_bytes\": %llu, %s"
      "\"peak_rss_mib\": %.1f, \"rss_after_take_mib\": %.1f, \"file_mib\": %.1f}\n",
      o.mode.c_str(), variant.c_str(), f.files, f.matches, f.distinct,
      static_cast<unsigned long long>(sink.indicators), static_cast<unsigned long long>(sink.occurrences),
      static_cast<unsigned long long>(sink.bytes), phases.c_str(), static_cast<double>(ru.ru_maxrss) / 1024.0,
      static_cast<double>(f.rss_after_take_kib) / 1024.0, static_cast<double>(file_size) / 1048576.0);
}

void run(const Options& o) {
  std::unique_ptr<IndicatorStore> store;
  if (o.mode == "sqlite") store = std::make_unique<SqliteStore>(o);
  else store = std::make_unique<EngineStore>(o);
  Figures f;
  take_corpus(*store, corpus_files(o.corpus), f);
  const Stopwatch finishing;
  store->finish();
  finishing.add_to(f.finish);
  Sink sink(o.out);
  const Stopwatch reading;
  store->read_back(sink);
  reading.add_to(f.read);
  const Stopwatch ranking;
  store->top(sink);
  ranking.add_to(f.top);
  if (auto* s = dynamic_cast<SqliteStore*>(store.get()))
    s->print_read_plan();
  print_figures(o, f, sink, store->file_size());
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
      return argv[++i];
    };
    if (a == "--mode") o.mode = next();
    else if (a == "--index") o.index = next();
    else if (a == "--counts") o.counts = next();
    else if (a == "--journal") o.journal = next();
    else if (a == "--cache-mib") o.cache_mib = std::stoll(next());
    else if (a == "--page-size") o.page_size = std::stoll(next());
    else if (a == "--batch") o.batch = std::stoll(next());
    else if (a == "--dir") o.dir = next();
    else if (a == "--out") o.out = next();
    else o.corpus = a;
  }
  const bool known = (o.mode == "sqlite" || o.mode == "spill") &&
                     (o.index == "during" || o.index == "after" || o.index == "covering" || o.index == "sort") &&
                     (o.counts == "update" || o.counts == "groupby") && !o.corpus.empty();
  if (!known) throw std::invalid_argument("usage: see the top of bench/store_bench.cpp");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    run(parse(argc, argv));
    return 0;
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "store_bench: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "store_bench: %s\n", e.what());
    return 1;
  }
}
