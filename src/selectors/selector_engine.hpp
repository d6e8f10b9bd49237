#pragma once
// The engine that tracks selectors and extracts indicators from scanned text and files.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/huge_buffer.hpp"
#include "base/json_writer.hpp"
#include "selectors/ioc_patterns.hpp"
#include "selectors/indicator_scope.hpp"
#include "selectors/indicator_store.hpp"
#include "selectors/ordered_map.hpp"
#include "selectors/selector.hpp"
#include "selectors/tlp.hpp"

namespace quarn::selectors {

class SelectorEngine;

// What one scan_text or scan_file call found. The hits and indicators live in the engine that
// ran the scan; to_dict renders the record form through that engine.
struct ScanResult {
  // The hits this scan made: a stretch of the engine's hit store (see for_each_hit).
  HitRange hits;
  std::size_t hit_count = 0;
  // The indicators this scan found first: the engine's indicators at positions [first_ioc,
  // first_ioc + ioc_count) in the order first seen (new indicators always come at the end).
  // Ranges instead of lists, because a dense text yields hundreds of thousands of each.
  std::size_t first_ioc = 0;
  std::size_t ioc_count = 0;
  // The scan's number in the engine's indicator store.
  std::uint32_t scan = 0;
  // False while ioc_count and first_ioc wait for the store to settle them (see scan_files).
  bool iocs_known = true;
  std::string evidence_id;
  std::string filename;
  bool skipped = false;
  std::string reason;
  // The searches PCRE2 gave up on in this text (at one of its limits), one message each,
  // such as "Selector '(a+)+$' stopped in EVD-000003: match limit exceeded". Every other
  // selector and extractor still searched the whole text, and the failing one kept the hits
  // it had found before it stopped.
  std::vector<std::string> errors;

  base::Json to_dict(const SelectorEngine& engine) const;
};

// Extractors PCRE2 gave up on in a text (at one of its limits): the index in EXTRACTORS
// and PCRE2's message.
using StoppedExtractors = std::vector<std::pair<std::size_t, std::string>>;

// The part of a file scan that depends on the file alone: reading, decoding, and the
// matches of every extractor (views into `text`). It touches no engine, so files can be
// prepared on other threads while the engine takes in earlier ones in order.
struct PreparedScan {
  // Offsets rather than views: a dense file gives a hundred thousand matches or more.
  struct Match {
    std::uint64_t context;       // the context's offset in `text`
    std::uint32_t context_size;
    std::uint32_t value;         // the value's offset in the context (a value lies inside it)
    std::uint32_t value_size;
    std::uint8_t extractor;      // index in EXTRACTORS
  };
  std::string filename;
  bool skipped = false;
  std::string reason;
  base::HugeBuffer storage;     // holds `text`
  std::string_view text;        // valid UTF-8
  std::vector<Match> matches;   // extractor by extractor, each in finditer order
  // With refanging (when the text held a defanged form): the refanged copy, and for each match
  // where its value lies in that copy and the stretch of `text` it was written as (empty when
  // written the same). The matches' contexts then lie in `text`, their value fields unused.
  bool refanged = false;
  std::string refanged_text;
  struct Written {
    std::uint64_t value;
    std::uint32_t value_size;
    std::uint64_t written;
    std::uint32_t written_size;
  };
  std::vector<Written> written;
  // Their matches before they stopped are in `matches`.
  StoppedExtractors stopped_extractors;
  std::exception_ptr error;     // a failure (or an interrupt) met while preparing

  PreparedScan() = default;
  PreparedScan(const PreparedScan&) = delete;  // the matches point into `storage`
  PreparedScan& operator=(const PreparedScan&) = delete;
};

// Reads and prepares one file as scan_file would (size limit first, then the whole file
// decoded with replacement and its line ends made "\n"). Safe on any thread; failures are
// kept in `error`.
std::unique_ptr<PreparedScan> prepare_scan_file(const std::string& filepath, int max_size_mb = 50,
                                               bool refang = false);

// A file to scan and the evidence id its records carry.
struct ScanRequest {
  std::string filepath;
  std::string evidence_id;
  // The file's size when the caller knows it (as the packager does from collection), which
  // spares a stat; it only sizes the workers' memory budget.
  std::optional<std::uint64_t> size = std::nullopt;
};

class SelectorEngine {
 public:
  SelectorEngine();

  // Where the indicators' occurrences and the selectors' hits are written out while a run
  // lasts (the system's temporary folder by default); takes effect only before the first scan.
  void set_spill_directory(const std::string& directory);
  // How many bytes of hits are gathered in memory before they are written out (a mebibyte by
  // default; tests make it small to force the file's use); only before the first hit.
  void set_hit_piece(std::size_t bytes) { _store->hits().set_piece(bytes); }
  // The number of threads scan_files prepares files on (0, the default, chooses from the
  // cores). The engine's state after a scan does not depend on it.
  void set_scan_workers(unsigned workers) {
    _scan_workers = workers;
    _indicators->set_workers(workers);
  }
  // The bounds of the indicator store (tests make them small); only before the first scan.
  void set_store_limits(const StoreLimits& limits);

  Selector& add_selector(const std::string& value, const std::string& selector_type = "keyword",
                         bool is_regex = false, const std::string& description = "",
                         const std::string& priority = "medium");
  void add_selectors_from_list(const std::vector<std::string>& items,
                               const std::string& selector_type = "keyword");
  // Returns a warning for each line that cannot become a selector (its matcher cannot be
  // built, so it is skipped) and for a file that cannot be read (whole or to its end).
  std::vector<std::string> add_selectors_from_file(const std::string& filepath,
                                                   const std::string& selector_type = "keyword");

  ScanResult scan_text(std::string_view text, const std::string& evidence_id = "",
                       const std::string& filename = "");
  ScanResult scan_file(const std::string& filepath, const std::string& evidence_id = "", int max_size_mb = 50);
  // scan_file over each request in turn, with the files read and matched on worker threads
  // ahead of the engine; `on_result` sees each result in request order, as it is taken in
  // (or, once the store can no longer tell new indicators at once, each remaining one after the
  // last file, with its counts settled). The engine ends exactly as after the same scan_file
  // calls; a failure of one of them is thrown at that file's turn.
  void scan_files(const std::vector<ScanRequest>& requests,
                  const std::function<void(std::size_t, const ScanResult&)>& on_result, int max_size_mb = 50);
  // Takes in a prepared file (the second half of scan_file).
  ScanResult scan_prepared(PreparedScan& prepared, const std::string& evidence_id);
  // scan_prepared without settling: the counts of the result may wait (iocs_known false).
  ScanResult take_prepared(PreparedScan& prepared, const std::string& evidence_id);
  // Fills in the indicator counts of results the store could not tell at once.
  void settle(std::vector<ScanResult>& results) const;

  base::Json get_ioc_summary() const;
  // The summary record written as it is built (its lists can hold every hit of a run).
  void write_ioc_summary(base::JsonStream& out) const;
  base::Json get_all_iocs() const;
  base::Json get_iocs_by_type(const std::string& ioc_type) const;

  // Threat-intelligence exports (exports.cpp).
  base::Json generate_stix_bundle(const std::string& case_number = "", const std::string& case_name = "",
                                  const std::string& organization = "") const;
  // The same bundle written object by object (one indicator per entry can be a lot of JSON).
  void write_stix_bundle(base::JsonStream& out, const std::string& case_number = "",
                         const std::string& case_name = "", const std::string& organization = "") const;
  std::optional<std::string> _build_stix_pattern(const IOCEntry& entry) const;
  // Why the takedown request and the bundle leave this indicator out, or nullopt.
  std::optional<LeftOut> _left_out(const IOCEntry& entry) const;
  // The takedown request handed to `out` piece by piece (it can list every domain of a run).
  void write_takedown_template(const std::function<void(std::string_view)>& out, const std::string& case_number,
                               const std::string& organization, const std::string& examiner,
                               const std::string& agency) const;
  std::string generate_takedown_template(const std::string& case_number = "", const std::string& organization = "",
                                         const std::string& examiner = "", const std::string& agency = "") const;
  // The CSV listing handed to `out` row by row.
  void write_csv_export(const std::function<void(std::string_view)>& out) const;
  std::string generate_csv_export() const;

  // The selectors' hits of every scan, in the order found (scan by scan, selector by selector).
  // They are read back from the store; a hit is valid only during its call. Copies of an
  // engine share the store: the hits a copy makes before this engine's next scan become this
  // engine's too.
  std::size_t hit_count() const { return _hit_count; }
  void for_each_hit(const HitStore::Visit& fn) const { for_each_hit(HitRange{0, _hits_end}, fn); }
  // The hits of one scan (ScanResult::hits).
  void for_each_hit(HitRange range, const HitStore::Visit& fn) const { _store->hits().for_each(range, fn); }
  // The first `n` hits, read no further.
  void for_first_hits(std::size_t n, const HitStore::Visit& fn) const;
  const HitStore& hit_store() const { return _store->hits(); }
  // Records a hit found elsewhere (its texts are copied) as the engine's next one.
  void add_hit(const SelectorHit& hit);

  // The entries of the summary's `top_iocs`, in its order.
  std::vector<IOCEntry> top_iocs() const;

  // The distinct indicators found.
  std::size_t ioc_count() const { return _indicators->size(); }
  // Each indicator in the order first seen (from the `first`-th on); an entry and its sources
  // are valid during the call only.
  void for_each_ioc(const std::function<void(const IOCEntry&)>& fn, std::size_t first = 0) const;
  // Once the documents are written: the read buffers of the indicators' occurrences go back.
  void release_read_buffers() const { _indicators->release_read_buffers(); }
  // For a run that scans no more (see IndicatorStore::close), and then reads its indicators no
  // more (IndicatorStore::release): the counts stay, the scratch files go.
  void close_indicators() { _indicators->close(); }
  void release_indicators() { _indicators->release(); }
  // The indicator of this type and value (a pass over every one: for tests and small engines).
  std::optional<IOCEntry> find_ioc(std::string_view type, std::string_view value) const;
  // Records an entry built field by field, as if found by a scan of its own: a new one goes
  // to the end with its occurrences and first_seen time; one already known only gains them.
  void add_ioc(const IOCEntry& entry);

  const IndicatorStore& indicators() const { return *_indicators; }
  // How a refanged indicator was first written ("evil[.]com"), or nullopt for one only ever
  // found in its usual form.
  std::optional<std::string_view> defanged_form(std::string_view type, std::string_view value) const;

  std::vector<Selector> selectors;
  InsertionOrderedMap<long long> extraction_stats;
  // What the takedown request and the STIX bundle's indicators leave out (the indicator
  // reports list everything); consulted while those documents are written.
  IndicatorScope indicator_scope;
  // Whether defanged indicators (hxxp://, evil[.]com, user[at]host) are refanged before the
  // extractors run; off by default, which keeps the scan exactly as it was.
  bool refang = false;
  // The TLP level the STIX bundle, the takedown request and the HTML report carry; none by default.
  std::optional<TlpLevel> tlp;

 private:
  // scan_text over text already known to be valid UTF-8.
  ScanResult scan_valid_text(std::string_view text, const std::string& evidence_id, const std::string& filename);
  // Receives one extractor match: the extractor's index, the value and its context.
  // With refanging, also how the value was written where it differs.
  using MatchSink = std::function<void(std::size_t, std::string_view, std::string_view, std::string_view)>;
  // Runs the selectors over `text`, then takes into the records every match `matches` hands
  // to its sink, extractor by extractor; `matches` returns the extractors that stopped early.
  ScanResult take_in(std::string_view text, const std::string& filename, const std::string& evidence_id,
                     const std::function<StoppedExtractors(const MatchSink&)>& matches);
  // The bundle's objects in order: the identity, then one indicator per exportable entry.
  void write_stix_objects(base::JsonStream& out, const std::string& case_number, const std::string& case_name,
                          const std::string& organization, const std::string& identity_id) const;
  // A new indicator store with the engine's settings, while the present one is empty.
  void renew_indicators();
  // Shared with the engine's selectors and entries; holds their hits and quoted texts.
  std::shared_ptr<RecordStore> _store;
  std::string _spill_directory;
  StoreLimits _store_limits;
  std::shared_ptr<IndicatorStore> _indicators;
  std::size_t _told_iocs = 0;  // indicators told new at once so far
  std::uint64_t _hits_end = 0;  // where this engine's hits end in the store
  std::size_t _hit_count = 0;
  unsigned _scan_workers = 0;
  // Refanged indicators ("type\nvalue") and how each was first written.
  std::unordered_map<std::string, std::string> _defanged;
};

}  // namespace quarn::selectors
