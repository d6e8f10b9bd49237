#pragma once
// The indicators a scan finds and every occurrence of them, held in bounded memory however
// many distinct ones the evidence has (a firewall log can hold millions of addresses, a hash
// list one hash per file of a disk).
//
// While scanning, every sighting is appended as a record to one of PARTITIONS buffers chosen
// by the hash of its type and value; a full buffer goes to a scratch file as a chunk. Whether a
// sighting is new is told at once for as long as every key seen so far fits in a bounded
// in-memory set (the common case); past that, the store says it cannot tell, and the counts are
// settled when the store is resolved.
//
// Resolving groups each partition on its own: its records are read back in order and each
// indicator's occurrences gathered (a partition whose distinct keys do not fit the budget is
// split further by more bits of the hash), so that every indicator's occurrences lie in runs of
// the occurrences file, in recorded order. The partitions are independent, so they are grouped
// on a few threads at once, each writing its own files. The partitions' indicator lists (the
// leaves), each in order of first sighting, are then merged: not copied into one list, but
// into the order in which to take from them, one leaf number per indicator, which is all the
// documents need to read the leaves side by side in the order the indicators were first seen
// across the whole run. Which thread took which partition changes nothing in that order.
// Records and results live in nameless files beside the package (see base::SpillFile), gone
// when the process is.
//
// Like the engine it belongs to, a store takes no locks while scans go in; once resolved, any
// number of threads may read it.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"
#include "base/spill_file.hpp"
#include "base/time_util.hpp"
#include "selectors/record_store.hpp"

namespace quarn::selectors {

class IndicatorStore;
class IOCEntry;

// One occurrence of an indicator, as IOCSources::for_each hands it out: `context` is valid
// during that call only.
struct IOCSource {
  const ScanOrigin* origin = nullptr;
  std::string_view context;
  base::TimePoint timestamp{};

  const std::string& evidence_id() const { return origin->evidence_id; }
  const std::string& filename() const { return origin->filename; }
  base::Json to_dict() const;
  void write_json(base::JsonStream& out) const;
};

// The occurrences of one indicator in the order recorded: held by a stand-alone entry, or read
// from the store that handed the entry out (valid until that store takes in another scan).
class IOCSources {
 public:
  std::size_t size() const { return _count; }
  bool empty() const { return _count == 0; }

  // Hands the first `limit` occurrences to `fn(const IOCSource&)`, in order.
  template <class F>
  void for_each(F&& fn, std::size_t limit = static_cast<std::size_t>(-1)) const {
    visit(limit, [](void* f, const IOCSource& s) { (*static_cast<F*>(f))(s); }, &fn);
  }
  // The origins of the first `limit` occurrences, without reading their contexts where the
  // store keeps them at hand.
  std::vector<const ScanOrigin*> first_origins(std::size_t limit) const;

  void append(const ScanOrigin* origin, std::string_view context, base::TimePoint timestamp);

 private:
  friend class IndicatorStore;
  struct Held {
    const ScanOrigin* origin;
    std::string context;
    base::TimePoint timestamp;
  };
  void visit(std::size_t limit, void (*call)(void*, const IOCSource&), void* fn) const;

  std::size_t _count = 0;
  std::vector<Held> _held;  // stand-alone entries only
  // Store-backed entries: where the runs start, and the origins of the first occurrences.
  const IndicatorStore* _store = nullptr;
  std::uint64_t _first_run = 0;
  std::uint32_t _reader = 0;
  std::vector<const ScanOrigin*> _first;
};

// Tuning of a store; the defaults keep a run near a hundred mebibytes. Tests make them small to
// force every path.
struct StoreLimits {
  std::size_t known_keys_bytes = std::size_t{32} << 20;  // the set that tells new sightings at once
  std::size_t partition_buffer = std::size_t{16} << 10;  // per partition, while scanning
  std::size_t group_keys_bytes = std::size_t{24} << 20;  // the keys of a partition being grouped
  std::size_t group_buffer_bytes = std::size_t{16} << 20;  // occurrences gathered before written out
  std::size_t file_piece = base::SpillFile::PIECE;
};

class IndicatorStore {
 public:
  static constexpr std::size_t PARTITIONS = 256;
  static constexpr std::size_t FIRST_ORIGINS = 5;  // as many as any listing names
  static constexpr std::size_t TOP = 20;           // the most frequent kept at hand
  enum class Sighting : std::uint8_t { New, Seen, Unknown };

  explicit IndicatorStore(std::filesystem::path directory = {}, StoreLimits limits = {});
  ~IndicatorStore();
  IndicatorStore(const IndicatorStore&) = delete;
  IndicatorStore& operator=(const IndicatorStore&) = delete;

  // Starts the records of a scan; `origin` must outlive the store. Returns the scan's number.
  std::uint32_t begin_scan(const ScanOrigin* origin);
  // Records a sighting of (type, value) in the current scan. It is an occurrence unless it is
  // the indicator's first sighting and the scan has no evidence id (or `only_sighting` is set).
  Sighting add(std::string_view type, std::string_view value, std::string_view context, base::TimePoint timestamp,
               bool only_sighting = false);
  bool empty() const { return _next_seq == 0; }
  // Whether add() still tells new sightings at once.
  bool knows_new() const { return _known_full == false; }
  // The threads that group the partitions (0, the default, chooses from the cores: at most
  // four, each holding up to a grouping's budgets).
  void set_workers(unsigned workers) { _workers = workers; }

  // After scans (each resolves first).
  std::size_t size() const;
  // How many indicators scan `scan` saw first.
  std::size_t new_in_scan(std::uint32_t scan) const;
  // The indicators in the order first seen, from the `first`-th on, until fn returns false.
  void for_each(const std::function<bool(const IOCEntry&)>& fn, std::size_t first = 0) const;
  // Those of type `type` among them, in the same order, until fn returns false; the others are
  // stepped over unread.
  void for_each_of_type(std::string_view type, const std::function<bool(const IOCEntry&)>& fn) const;
  // The `n` with most occurrences, ties in the order first seen.
  std::vector<IOCEntry> top(std::size_t n) const;
  // Gives back the buffers the occurrences were read through (one per group of indicators);
  // a later read fills them again.
  void release_read_buffers() const;

  // For a run that takes in no more scans: resolves, then drops the raw records (a scratch
  // file as large as every sighting's context, which would otherwise be written to disk for
  // nothing). A later add() is a logic error.
  void close();
  // For a run done reading its indicators (the documents written): drops every scratch file,
  // so that what the kernel has not yet written of them never is. The counts stay; a later
  // read or add() is a logic error.
  void release();

 private:
  friend class IOCSources;
 public:  // for the helpers in the source file
  struct Partition;
  struct KnownKeys;
  struct Grouping;
  struct Span;
  struct Grouper;
  // A partition's list of indicators, written by one grouper: its stretch of the grouper's
  // lists, and the file that holds their occurrences.
  struct Leaf {
    const base::SpillFile* entries;
    std::uint64_t begin, end;
    const base::SpillFile* occurrences;
  };

 private:
  std::optional<std::uint16_t> find_type(std::string_view type) const;
  std::uint16_t type_number(std::string_view type);
  void fresh_file(std::unique_ptr<base::SpillFile>& file) const;
  std::string_view type_name(std::uint16_t number) const;
  static void flush_partition(Partition& p, base::SpillFile& file);
  void resolve() const;
  void group_partitions(unsigned threads) const;
  void group(Grouper& to, const std::vector<Span>& spans, unsigned depth) const;
  bool group_leaf(Grouper& to, const std::vector<Span>& spans, bool bounded) const;
  void split(Grouper& to, const std::vector<Span>& spans, unsigned depth) const;
  void merge_leaves() const;
  IOCEntry entry_at(std::uint32_t leaf, base::SpillReader& entries) const;
  void walk(const std::function<bool(std::uint32_t, base::SpillReader&)>& fn) const;
  void visit_runs(std::uint32_t reader, std::uint64_t run, std::size_t limit,
                  void (*call)(void*, const IOCSource&), void* fn) const;

  std::filesystem::path _directory;
  StoreLimits _limits;
  unsigned _workers = 0;
  std::vector<const ScanOrigin*> _scans;
  std::deque<std::string> _custom_types;  // type names outside the extractor table
  std::uint64_t _next_seq = 0;
  std::unique_ptr<KnownKeys> _known;
  bool _known_full = false;
  bool _closed = false;            // no more scans
  bool _released = false;          // nothing left to read
  std::unique_ptr<base::SpillFile> _records;
  std::vector<Partition> _partitions;

  // What resolve() made, valid while _resolved.
  mutable bool _resolved = false;
  mutable std::vector<std::unique_ptr<Grouper>> _groupers;  // the files of each grouping thread
  mutable std::unique_ptr<base::SpillFile> _order;  // the leaf of every indicator, in order first seen
  mutable std::vector<Leaf> _leaves;
  mutable std::size_t _size = 0;
  mutable std::vector<std::size_t> _new_in_scan;
  mutable std::vector<std::pair<std::uint32_t, std::uint64_t>> _top;  // (leaf, offset) of the most frequent, best first
  mutable std::vector<base::SpillReader> _readers;  // of each leaf's occurrences
  // Documents are written on two threads; the readers serve one at a time.
  mutable std::mutex _reading;
};

}  // namespace quarn::selectors
