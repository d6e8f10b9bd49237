/*
 * Writes every document of a package's documentation folder from records the generator only reads:
 * the case fields, evidence items, custody entries, verification and mapping records, the selector
 * and tagging engines, and an optional run outcome. generate_all drives the whole set. It starts
 * the indicator JSON report, and after it the takedown request, on a second thread, writes the
 * other documents on the calling thread, then joins and returns the names in a fixed order. Small
 * documents are built as one tree and written at once. Those that grow with items or hits are
 * streamed through JsonStream or a DocumentWriter from _document, which a caller-set opener can
 * redirect.
 */
#include "reports/report_generator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <set>

#include "assets/logos.hpp"
#include "base/csv_writer.hpp"
#include "base/fs_util.hpp"
#include "base/html_escape.hpp"
#include "base/time_util.hpp"
#include "core/evidence_item.hpp"
#include "reports/record_text.hpp"
#include "selectors/selector_engine.hpp"
#include "tagging/tagging_engine.hpp"
#include "ui/console.hpp"

namespace quarn::reports {

namespace fs = std::filesystem;
using base::Json;
using base::JsonChars;

namespace {

// Builds the whole indented text in memory before writing, so it is used only for the small error
// log and tags document.
void write_json(const fs::path& path, const Json& value, JsonChars chars) {
  base::write_file(path, base::json_dump_indented(value, chars));
}

// A list of records as an ASCII JSON array, written record by record.
template <class Records>
void stream_records(const fs::path& path, const Records& records) {
  // Only one record's to_dict tree exists at a time, since each is emitted and dropped before the
  // next. Any container whose elements have to_dict fits, custody entries included.
  base::write_json_file(path, JsonChars::Ascii, [&](base::JsonStream& out) {
    out.begin_array();
    for (const auto& r : records) out.document(r.to_dict());
    out.end_array();
  });
}

}  // namespace

base::Json VerificationRecord::to_dict() const {
  return base::Json{
      {"evidence_id", evidence_id},
      {"filename", filename},
      {"original_md5", original_md5},
      {"copy_md5", copy_md5},
      {"md5_match", md5_match},
      {"original_sha256", original_sha256},
      {"copy_sha256", copy_sha256},
      {"sha256_match", sha256_match},
      {"verified", verified},
      {"verification_timestamp", verification_timestamp}
  };
}

base::Json FileMappingRecord::to_dict() const {
  return base::Json{
      {"evidence_id", evidence_id},
      {"standardized_name", standardized_name},
      {"original_path", original_path},
      {"package_path", package_path}
  };
}

base::Json FailedItemRecord::to_dict() const {
  return base::Json{
      {"evidence_id", evidence_id},
      {"path", path},
      {"stage", stage},
      {"reason", reason}
  };
}

// With no evidence id the full source path leads. Otherwise only the last path component follows
// the id: id EVD-000002 with path /a/b/c.txt gives "EVD-000002 (c.txt): reason".
std::string FailedItemRecord::describe() const {
  if (evidence_id.empty()) return path + ": " + reason;
  return fmt::format("{} ({}): {}", evidence_id, fs::path(path).filename().string(), reason);
}

base::Json SymlinkRecord::to_dict() const {
  return base::Json{
      {"path", path},
      {"target", target}
  };
}

base::Json LimitedFileRecord::to_dict() const {
  // Filled member by member so evidence_id can be left out when empty. The size appears both as a
  // raw count and as ui::format_size text.
  base::Json j = base::Json::object();
  if (!evidence_id.empty()) j["evidence_id"] = evidence_id;
  j["path"] = path;
  j["size_bytes"] = size;
  j["size_human"] = ui::format_size(size);
  return j;
}

std::string _html_escape(std::string_view text) {
  return base::html_escape(text);
}

// The value is rendered in decimal first, then a comma goes before each digit whose remaining
// count n - i is a multiple of three.
std::string group_digits(std::uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  const std::size_t n = digits.size();
  for (std::size_t i = 0; i < n; ++i) {
    // For 1234567, n = 7: commas go before i = 1 (6 left) and i = 4 (3 left), giving "1,234,567".
    // The i > 0 test stops a leading comma when n is a multiple of three, so 123456 gives
    // "123,456". 0 gives "0".
    if (i > 0 && (n - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// case_info, system_info and the logo path are copied, while everything else is bound by
// reference, so those objects must outlive the generator and stay unchanged while it writes.
ReportGenerator::ReportGenerator(const base::Json& case_info,
                                 const std::vector<core::EvidenceItem>& evidence_items,
                                 const std::vector<core::ChainOfCustodyEntry>& chain_of_custody,
                                 const std::vector<VerificationRecord>& verification_results,
                                 const std::vector<FileMappingRecord>& file_mapping,
                                 const selectors::SelectorEngine& selector_engine,
                                 const tagging::TaggingEngine& tagging_engine, const base::Json& system_info,
                                 const std::vector<std::string>& errors,
                                 const std::optional<std::string>& client_logo_path, bool offline)
    : _case_info(case_info),
      _evidence_items(evidence_items),
      _chain_of_custody(chain_of_custody),
      _verification_results(verification_results),
      _file_mapping(file_mapping),
      _selector_engine(selector_engine),
      _tagging_engine(tagging_engine),
      _system_info(system_info),
      _errors(errors),
      _client_logo_path(client_logo_path),
      _offline(offline) {}

// In generate_all this runs on the worker thread and the calling thread at once, so an opener that
// is set must cope with concurrent calls.
std::unique_ptr<base::DocumentWriter> ReportGenerator::_document(const fs::path& path) const {
  if (_open_document) return _open_document(path);
  return std::make_unique<base::FileWriter>(path);
}

// Reads the clock on every call, so each document carries its own generation time rather than one
// shared run time.
std::string ReportGenerator::_get_timestamp() {
  return base::utc_timestamp(base::now_us());
}

// Gives "" for a missing key, and for every key when case_info is not an object (null included).
std::string ReportGenerator::_case(const char* key) const {
  return member_text(_case_info, key);
}

const std::vector<FailedItemRecord>& ReportGenerator::_failed_items() const {
  // A function-local static, so the returned reference stays valid after the call and callers can
  // iterate whether or not set_outcome was called.
  static const std::vector<FailedItemRecord> none;
  return _outcome != nullptr ? _outcome->failed_items : none;
}

// Every copy verified, and every evidence item has a copy that was: an item whose copy
// failed is not verified in the package, whatever the other copies show.
bool ReportGenerator::_integrity_verified() const {
  // 3 items with 3 results, one unverified, gives false, and 3 items with 2 verified results also
  // gives false. 0 items with 0 results gives true, because all_of over an empty range is true.
  return _verification_results.size() >= _evidence_items.size() &&
         std::all_of(_verification_results.begin(), _verification_results.end(),
                     [](const VerificationRecord& r) { return r.verified; });
}

std::vector<std::string> ReportGenerator::generate_all(const fs::path& docs_dir) {
  std::vector<std::string> names;
  // Counting settles the indicator store, before any writer reads it.
  const bool any_iocs = _selector_engine.ioc_count() > 0;
  // The indicator report lists every occurrence and is by far the largest document of a
  // dense scan; it is written on a thread of its own, and then the takedown request, while
  // the others are written here (the STIX bundle, the other large one, among them). Every
  // writer only reads the run's records, and the names keep their order.
  std::future<std::string> ioc_report, takedown;
  // The promise is moved into the worker, which owns it. takedown receives either the request's
  // name or whatever exception writing it threw.
  std::promise<std::string> takedown_written;
  if (any_iocs) {
    takedown = takedown_written.get_future();
    // Captures this and docs_dir by reference. If a writer on this thread throws first, the
    // std::async future's destructor waits for the worker, so those references outlive it. If the
    // indicator report throws, ioc_report.get() rethrows it here before takedown.get() is reached.
    ioc_report = std::async(std::launch::async, [&, written = std::move(takedown_written)]() mutable {
      std::string report = generate_ioc_report_json(docs_dir);
      try {
        written.set_value(generate_takedown_template(docs_dir));
      } catch (...) {
        written.set_exception(std::current_exception());
      }
      return report;
    });
  }
  names.push_back(generate_manifest_json(docs_dir));
  names.push_back(generate_inventory_csv(docs_dir));
  names.push_back(generate_hash_manifest(docs_dir));
  names.push_back(generate_coc_json(docs_dir));
  names.push_back(generate_coc_csv(docs_dir));
  names.push_back(generate_verification_report(docs_dir));
  names.push_back(generate_file_mapping(docs_dir));
  names.push_back(generate_html_report(docs_dir));
  if (!_errors.empty()) names.push_back(generate_error_log(docs_dir));
  // Written before the worker is joined, but listed after ioc_report.json. The final order is the
  // fixed documents, the error log, ioc_report.json, the CSV, the STIX bundle, the selector hits,
  // then the takedown request.
  std::vector<std::string> after_report;
  if (any_iocs) after_report.push_back(generate_ioc_report_csv(docs_dir));
  if (any_iocs) after_report.push_back(generate_stix_bundle(docs_dir));
  // Gated on hits, not on indicators, so a run can have selector hits without any indicator
  // documents and the reverse.
  if (_selector_engine.hit_count() > 0) after_report.push_back(generate_selector_report(docs_dir));
  if (any_iocs) {
    names.push_back(ioc_report.get());
    after_report.push_back(takedown.get());
  }
  names.insert(names.end(), after_report.begin(), after_report.end());
  {
    // Built once only to decide whether the document is worth writing; generate_tags_notes_json
    // builds it again. A member that is missing counts as empty.
    const Json tagging = _tagging_engine.to_dict();
    auto non_empty = [&](const char* key) {
      auto it = tagging.find(key);
      return it != tagging.end() && !it->empty();
    };
    if (non_empty("notes") || non_empty("item_tags") || non_empty("important_items")) {
      names.push_back(generate_tags_notes_json(docs_dir));
    }
  }
  if (_client_logo_path && !_client_logo_path->empty()) {
    // An empty optional means no copy was made, and then no name is added.
    if (auto copied = assets::copy_client_logo_to_package(*_client_logo_path, docs_dir))
      names.push_back(*copied);
  }
  // Drops every empty name, so a writer that returns "" never shows up in the list.
  names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
  return names;
}

std::string ReportGenerator::generate_manifest_json(const fs::path& docs_dir) {
  const std::string name = "evidence_manifest.json";
  // An unsigned 64-bit sum, so totals over 4 GiB are kept exactly.
  std::uint64_t total = 0;
  Json categories = Json::array();
  std::set<std::string> seen;
  for (const auto& item : _evidence_items) {
    total += item.file_size;
    // std::set only filters duplicates; categories keeps first-seen order, so items in A, B, A
    // give ["A", "B"].
    if (seen.insert(item.category).second) categories.push_back(item.category);
  }

  Json m = Json::object();
  m["manifest_version"] = "2.0";
  m["tool"] = Json::object();
  m["tool"]["name"] = ui::TOOL_FULL_NAME;
  m["tool"]["version"] = ui::VERSION;
  m["tool"]["company"] = ui::COMPANY;
  m["tool"]["website"] = ui::COMPANY_URL;
  m["package"] = Json::object();
  m["package"]["package_id"] = _case("package_id");
  m["package"]["created"] = _case("start_time");
  m["package"]["completed"] = _get_timestamp();
  m["package"]["classification"] = _case("classification");
  m["case"] = Json::object();
  m["case"]["case_number"] = _case("case_number");
  m["case"]["case_name"] = _case("case_name");
  m["case"]["description"] = _case("description");
  m["case"]["target_agency"] = _case("agency");
  m["examiner"] = Json::object();
  m["examiner"]["name"] = _case("examiner");
  m["examiner"]["organization"] = _case("organization");
  // A null system record becomes an empty object, so the member is always an object when nothing
  // was supplied.
  m["system"] = _system_info.is_null() ? Json::object() : _system_info;
  Json stats = Json::object();
  stats["total_evidence_items"] = _evidence_items.size();
  stats["total_size_bytes"] = total;
  stats["total_size_human"] = ui::format_size(total);
  stats["categories"] = categories;
  stats["integrity_verified"] = _integrity_verified();
  stats["errors_encountered"] = _errors.size();
  stats["items_failed"] = _failed_items().size();
  // Only failures and errors count here. Files kept out by size limits, or an integrity_verified
  // of false, do not make a package incomplete.
  stats["package_complete"] = _failed_items().empty() && _errors.empty();
  m["statistics"] = stats;
  Json compliance = Json::object();
  compliance["canada_evidence_act"] = "Sections 31.1-31.8 (Electronic Documents)";
  compliance["nist"] = "NIST IR 8387 Digital Evidence Preservation";
  compliance["iso"] = "ISO/IEC 27037 Digital Evidence Handling";
  compliance["hash_algorithms"] = Json::array({"MD5 (legacy compatibility)", "SHA-256 (primary)"});

  // The four lists grow with the number of items, so they are written record by record
  // between the small members instead of being built as one tree.
  base::write_json_file(docs_dir / name, JsonChars::Utf8, [&](base::JsonStream& out) {
    out.begin_object();
    // The small members collected in m go first, then the lists, which are streamed and never held
    // as one tree.
    for (const auto& [key, value] : m.items()) out.key(key).document(value);
    out.key("evidence_items").begin_array();
    for (const auto& item : _evidence_items) out.document(item.to_dict());
    out.end_array();
    out.key("file_mapping").begin_array();
    for (const auto& r : _file_mapping) out.document(r.to_dict());
    out.end_array();
    out.key("verification_results").begin_array();
    for (const auto& r : _verification_results) out.document(r.to_dict());
    out.end_array();
    out.key("failed_items").begin_array();
    for (const auto& f : _failed_items()) out.document(f.to_dict());
    out.end_array();
    out.key("symbolic_links").begin_array();
    // Without an outcome the array is still written, empty, so the key is always present.
    if (_outcome != nullptr)
      for (const auto& l : _outcome->symlinks) out.document(l.to_dict());
    out.end_array();
    // Present only when a limit kept something out, so other manifests stay as they were.
    if (_outcome != nullptr) {
      // Writes nothing for an empty list, so the section and its limit appear only when at least
      // one file was kept out.
      auto limited = [&](const char* name, std::uint64_t limit, const std::vector<LimitedFileRecord>& files) {
        if (files.empty()) return;
        Json j = Json::object();
        j["limit_bytes"] = limit;
        j["files"] = Json::array();
        for (const auto& f : files) j["files"].push_back(f.to_dict());
        out.key(name).document(j);
      };
      limited("not_collected_over_size_limit", _outcome->max_file_size, _outcome->over_size);
      limited("not_scanned_over_limit", _outcome->scan_limit, _outcome->not_scanned);
    }
    out.key("chain_of_custody").begin_array();
    for (const auto& e : _chain_of_custody) out.document(e.to_dict());
    out.end_array();
    out.key("compliance").document(compliance);
    out.end_object();
  });
  return name;
}

std::string ReportGenerator::generate_inventory_csv(const fs::path& docs_dir) {
  const std::string name = "evidence_inventory.csv";
  static const std::vector<std::string> columns = {"evidence_id",     "original_filename",
                                                   "source_path",     "file_size_bytes",
                                                   "file_size_human", "mime_type",
                                                   "category",        "md5",
                                                   "sha256",          "collection_timestamp",
                                                   "file_created",    "file_modified",
                                                   "file_accessed",   "notes"};
  base::CsvWriter csv;
  csv.row(columns);
  for (const auto& item : _evidence_items) {
    // Each cell is read from the item's to_dict by column name. A missing member gives an empty
    // cell, a boolean "True" or "False", and a number its decimal text.
    const Json d = item.to_dict();
    std::vector<std::string> row;
    row.reserve(columns.size());
    for (const auto& c : columns) row.push_back(member_text(d, c.c_str()));
    csv.row(row);
  }
  base::write_file(docs_dir / name, csv.str());
  return name;
}

std::string ReportGenerator::generate_hash_manifest(const fs::path& docs_dir) {
  const std::string name = "hash_manifest.txt";
  // Both rules are 130 characters wide, the header's closing line and the separator after each
  // item.
  const std::string equals(130, '=');
  const std::string dashes(130, '-');
  // Written line by line: a block per item adds up for many items.
  base::FileWriter file(docs_dir / name);
  std::string out;
  out += "# QUARN Hash Manifest\n";
  out += fmt::format("# Case: {} - {}\n", _case("case_number"), _case("case_name"));
  out += fmt::format("# Generated: {}\n", _get_timestamp());
  out += fmt::format("# Tool: {} v{}\n", ui::TOOL_FULL_NAME, ui::VERSION);
  out += fmt::format("# Examiner: {} ({})\n", _case("examiner"), _case("organization"));
  out += "#\n";
  out += "# Format: EVIDENCE_ID | MD5 | SHA-256 | FILENAME | SIZE\n";
  out += equals + "\n\n";
  for (const auto& item : _evidence_items) {
    auto line = [&](std::string_view label, std::string_view value) {
      // Labels are left-aligned in 14 columns, so the values line up; "Evidence ID:" is 12
      // characters plus two spaces.
      out += fmt::format("{:<14}{}\n", label, value);
    };
    line("Evidence ID:", item.evidence_id);
    line("Filename:", item.original_filename);
    line("Size:",
         fmt::format("{} ({} bytes)", ui::format_size(item.file_size), group_digits(item.file_size)));
    // A missing hash prints as N/A, not as an empty field.
    line("MD5:", item.hashes.md5.empty() ? std::string("N/A") : item.hashes.md5);
    line("SHA-256:", item.hashes.sha256.empty() ? std::string("N/A") : item.hashes.sha256);
    line("Collected:", item.collection_timestamp);
    line("Source:", item.source_path);
    out += dashes + "\n";
    file.write(out);
    out.clear();
  }
  // With items present the buffer is already empty here. With none, this is the write that puts
  // the header on disk.
  file.write(out);
  file.close();
  return name;
}

std::string ReportGenerator::generate_coc_json(const fs::path& docs_dir) {
  const std::string name = "chain_of_custody.json";
  stream_records(docs_dir / name, _chain_of_custody);
  return name;
}

std::string ReportGenerator::generate_coc_csv(const fs::path& docs_dir) {
  const std::string name = "chain_of_custody.csv";
  static const std::vector<std::string> columns = {"entry_id", "timestamp",   "action",
                                                   "handler",  "description", "evidence_ids"};
  base::CsvWriter csv;
  csv.row(columns);
  for (const auto& e : _chain_of_custody) {
    const Json d = e.to_dict();
    std::vector<std::string> row;
    for (const auto& c : columns) row.push_back(member_text(d, c.c_str()));
    csv.row(row);
  }
  base::write_file(docs_dir / name, csv.str());
  return name;
}

std::string ReportGenerator::generate_verification_report(const fs::path& docs_dir) {
  const std::string name = "verification_report.json";
  stream_records(docs_dir / name, _verification_results);
  return name;
}

std::string ReportGenerator::generate_file_mapping(const fs::path& docs_dir) {
  const std::string name = "file_mapping.json";
  stream_records(docs_dir / name, _file_mapping);
  return name;
}

std::string ReportGenerator::generate_html_report(const fs::path& docs_dir) {
  const std::string name = "evidence_report.html";
  base::FileWriter file(docs_dir / name);
  // Each piece goes straight to the file, so the page is never held whole in memory.
  write_html_report([&](std::string_view piece) { file.write(piece); });
  file.close();
  return name;
}

std::string ReportGenerator::generate_error_log(const fs::path& docs_dir) {
  const std::string name = "error_log.json";
  Json log = Json::object();
  log["errors"] = Json::array();
  for (const auto& e : _errors) log["errors"].push_back(e);
  log["timestamp"] = _get_timestamp();
  // The errors stay in the given order, and the timestamp is the time of writing.
  write_json(docs_dir / name, log, JsonChars::Ascii);
  return name;
}

std::string ReportGenerator::generate_ioc_report_json(const fs::path& docs_dir) {
  const std::string name = "ioc_report.json";
  // Streamed: the lists hold every occurrence and hit of the run.
  base::write_json_document(*_document(docs_dir / name), JsonChars::Ascii, [&](base::JsonStream& out) {
    out.begin_object();
    out.key("case_number").value(_case("case_number"));
    out.key("generated").value(_get_timestamp());
    out.key("summary");
    _selector_engine.write_ioc_summary(out);
    out.key("iocs").begin_array();
    // Each indicator writes its own JSON into the open array, one at a time, from the engine's
    // store.
    _selector_engine.for_each_ioc([&](const selectors::IOCEntry& e) { e.write_json(out); });
    out.end_array();
    out.end_object();
  });
  return name;
}

std::string ReportGenerator::generate_ioc_report_csv(const fs::path& docs_dir) {
  const std::string name = "ioc_report.csv";
  const std::unique_ptr<base::DocumentWriter> file = _document(docs_dir / name);
  // The engine produces the CSV text in pieces, and each piece is passed straight to the writer.
  _selector_engine.write_csv_export([&](std::string_view piece) { file->write(piece); });
  file->close();
  return name;
}

std::string ReportGenerator::generate_stix_bundle(const fs::path& docs_dir) {
  const std::string name = "stix_bundle.json";
  base::write_json_document(*_document(docs_dir / name), JsonChars::Ascii, [&](base::JsonStream& out) {
    // The engine writes the whole bundle; only the case number, case name and organization come
    // from here.
    _selector_engine.write_stix_bundle(out, _case("case_number"), _case("case_name"), _case("organization"));
  });
  return name;
}

std::string ReportGenerator::generate_selector_report(const fs::path& docs_dir) {
  const std::string name = "selector_hits.json";
  base::write_json_document(*_document(docs_dir / name), JsonChars::Ascii, [&](base::JsonStream& out) {
    out.begin_object();
    out.key("case_number").value(_case("case_number"));
    out.key("generated").value(_get_timestamp());
    out.key("selectors").begin_array();
    // Lists every configured selector, whether or not it had hits, and then every hit as its own
    // record.
    for (const auto& s : _selector_engine.selectors) s.write_json(out);
    out.end_array();
    out.key("all_hits").begin_array();
    _selector_engine.for_each_hit([&](const selectors::SelectorHit& h) { h.write_json(out); });
    out.end_array();
    out.end_object();
  });
  return name;
}

std::string ReportGenerator::generate_takedown_template(const fs::path& docs_dir) {
  const std::string name = "takedown_request.txt";
  const std::unique_ptr<base::DocumentWriter> file = _document(docs_dir / name);
  // In generate_all this runs on the worker thread, only after the indicator JSON report has been
  // written.
  _selector_engine.write_takedown_template([&](std::string_view piece) { file->write(piece); }, _case("case_number"),
                                           _case("organization"), _case("examiner"), _case("agency"));
  file->close();
  return name;
}

std::string ReportGenerator::generate_tags_notes_json(const fs::path& docs_dir) {
  const std::string name = "tags_and_notes.json";
  // Written whole in one step; generate_all calls this only when notes, item tags or important
  // items are non-empty.
  write_json(docs_dir / name, _tagging_engine.to_dict(), JsonChars::Ascii);
  return name;
}

}  // namespace quarn::reports
