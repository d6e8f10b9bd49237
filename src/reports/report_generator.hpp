#pragma once
// The documentation folder of an evidence package: manifests, inventories, the chain of
// custody, verification and mapping records, indicator and selector reports, tags and
// notes, the client-logo copy and the HTML evidence report. The generator only reads
// what its packager owns; it keeps references and never copies or changes them.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.hpp"

namespace quarn::core {
struct EvidenceItem;
struct ChainOfCustodyEntry;
}  // namespace quarn::core
namespace quarn::selectors {
class SelectorEngine;
class IOCEntry;
}
namespace quarn::tagging {
class TaggingEngine;
}

namespace quarn::reports {

// "&", "<", ">" and the double quote replaced by entities, in that order.
std::string _html_escape(std::string_view text);

// A byte count with a comma between groups of three digits: 1234567 -> "1,234,567".
std::string group_digits(std::uint64_t value);

// The outcome of re-hashing one copy: a record of verification_report.json. Plain members
// rather than a JSON tree: a run keeps one per item until its documents are written.
struct VerificationRecord {
  std::string evidence_id;
  std::string filename;
  std::string original_md5;
  std::string copy_md5;
  bool md5_match = false;
  std::string original_sha256;
  std::string copy_sha256;
  bool sha256_match = false;
  bool verified = false;
  std::string verification_timestamp;

  base::Json to_dict() const;
};

// Where one item's copy went: a record of file_mapping.json.
struct FileMappingRecord {
  std::string evidence_id;
  std::string standardized_name;
  std::string original_path;
  std::string package_path;

  base::Json to_dict() const;
};

// Something the run was asked to package and could not package or verify: a source that
// was missing or no regular file, a folder that could not be read, a file that could not be
// hashed, a copy that failed or does not match. Kept by value: a run has few of them.
struct FailedItemRecord {
  std::string evidence_id;  // "" for what never became an evidence item
  std::string path;         // the source as the examiner named it or as the walk found it
  std::string stage;        // "collection", "copy" or "verification"
  std::string reason;

  base::Json to_dict() const;
  // One line for consoles and reports: "EVD-000002 (name): reason" or "path: reason".
  std::string describe() const;
};

// A symbolic link found inside a folder source: recorded with its target, not followed.
struct SymlinkRecord {
  std::string path;
  std::string target;

  base::Json to_dict() const;
};

// A file a limit the examiner set kept out of a stage: not collected (larger than the
// largest file to collect) or not scanned (larger than the scan's limit).
struct LimitedFileRecord {
  std::string evidence_id;  // "" for a file that was not collected
  std::string path;
  std::uint64_t size = 0;

  base::Json to_dict() const;
};

// What the run could not do, for the documents' verdicts.
struct RunOutcome {
  std::vector<FailedItemRecord> failed_items;
  std::vector<SymlinkRecord> symlinks;
  // Files left out on purpose, with the limits that left them out (not failures).
  std::vector<LimitedFileRecord> over_size;
  std::uint64_t max_file_size = 0;
  std::vector<LimitedFileRecord> not_scanned;
  std::uint64_t scan_limit = 0;
};

class ReportGenerator {
 public:
  ReportGenerator(const base::Json& case_info, const std::vector<core::EvidenceItem>& evidence_items,
                  const std::vector<core::ChainOfCustodyEntry>& chain_of_custody,
                  const std::vector<VerificationRecord>& verification_results,
                  const std::vector<FileMappingRecord>& file_mapping,
                  const selectors::SelectorEngine& selector_engine,
                  const tagging::TaggingEngine& tagging_engine, const base::Json& system_info,
                  const std::vector<std::string>& errors, const std::optional<std::string>& client_logo_path,
                  bool offline);

  // Writes the whole set into the existing directory and returns the bare names written,
  // in the order they were written.
  std::vector<std::string> generate_all(const std::filesystem::path& docs_dir);

  std::string generate_manifest_json(const std::filesystem::path& docs_dir);
  std::string generate_inventory_csv(const std::filesystem::path& docs_dir);
  std::string generate_hash_manifest(const std::filesystem::path& docs_dir);
  std::string generate_coc_json(const std::filesystem::path& docs_dir);
  std::string generate_coc_csv(const std::filesystem::path& docs_dir);
  std::string generate_verification_report(const std::filesystem::path& docs_dir);
  std::string generate_file_mapping(const std::filesystem::path& docs_dir);
  std::string generate_html_report(const std::filesystem::path& docs_dir);
  std::string generate_error_log(const std::filesystem::path& docs_dir);
  std::string generate_ioc_report_json(const std::filesystem::path& docs_dir);
  std::string generate_ioc_report_csv(const std::filesystem::path& docs_dir);
  std::string generate_stix_bundle(const std::filesystem::path& docs_dir);
  std::string generate_selector_report(const std::filesystem::path& docs_dir);
  std::string generate_takedown_template(const std::filesystem::path& docs_dir);
  std::string generate_tags_notes_json(const std::filesystem::path& docs_dir);

  // The HTML evidence report as text (what generate_html_report writes).
  std::string build_html_report() const;
  // The same page handed out piece by piece.
  void write_html_report(const std::function<void(std::string_view)>& out) const;

  static std::string _get_timestamp();

  // The failures and the links not followed, for the manifest and the report's banner. The
  // generator keeps a reference; without one it reports a run that had neither.
  void set_outcome(const RunOutcome& outcome) { _outcome = &outcome; }

  // Where the documents that grow with the scan (the indicator report and CSV, the STIX
  // bundle, the selector hits, the takedown request) are written, given the path each would
  // have; without it each is a file of its own. It may be called from two threads at once.
  using DocumentOpener = std::function<std::unique_ptr<base::DocumentWriter>(const std::filesystem::path&)>;
  void set_document_opener(DocumentOpener open) { _open_document = std::move(open); }

 private:
  std::unique_ptr<base::DocumentWriter> _document(const std::filesystem::path& path) const;
  std::string _case(const char* key) const;
  bool _integrity_verified() const;
  const std::vector<FailedItemRecord>& _failed_items() const;
  void _inventory_section(const std::function<void(std::string_view)>& sink) const;
  std::string _category_section() const;
  // The files the size limits kept out of the collection or the scan ("" when there are none).
  std::string _limits_section() const;
  std::vector<std::string> _verdict_banners() const;
  std::string _stat_grid(std::size_t categories, const base::Json& summary) const;
  std::string _ioc_section(const base::Json& summary) const;
  std::string _selector_hits_section() const;
  std::string _defanged_mark(const selectors::IOCEntry& ioc) const;
  std::string _tags_notes_section() const;
  void _coc_section(const std::function<void(std::string_view)>& sink) const;

  // The case and system records are small and often built on the fly by the caller, so they
  // are held by value; the lists and engines are the packager's and are only referenced.
  base::Json _case_info;
  const std::vector<core::EvidenceItem>& _evidence_items;
  const std::vector<core::ChainOfCustodyEntry>& _chain_of_custody;
  const std::vector<VerificationRecord>& _verification_results;
  const std::vector<FileMappingRecord>& _file_mapping;
  const selectors::SelectorEngine& _selector_engine;
  const tagging::TaggingEngine& _tagging_engine;
  base::Json _system_info;
  const std::vector<std::string>& _errors;
  std::optional<std::string> _client_logo_path;
  bool _offline;
  const RunOutcome* _outcome = nullptr;
  DocumentOpener _open_document;
};

}  // namespace quarn::reports
