#pragma once
// EvidencePackager: one per package. Collects files (hashing each as it is added and
// logging it in the chain of custody), then generate_package copies them under
// standardized names, re-hashes the copies, scans them, has the documentation set
// written, adds the README, zips and seals the package and prints the run summary.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "core/evidence_item.hpp"
#include "packager/collection_controls.hpp"
#include "reports/report_generator.hpp"
#include "seal/signature.hpp"
#include "selectors/selector_engine.hpp"
#include "tagging/tagging_engine.hpp"

namespace quarn::core {
class PackageArchive;
}

namespace quarn::packager {

// How a sealed package is vouched for beyond its sidecar: a detached CMS signature of the
// sidecar by `signer`, and an RFC 3161 timestamp from the TSA at `tsa_url`.
struct SealSettings {
  std::shared_ptr<const seal::Signer> signer = nullptr;
  std::string tsa_url = "";
};

struct CaseOptions {
  std::string case_number;
  std::string case_name;
  std::string examiner;
  std::string organization;
  std::string output_dir;
  std::string agency = "";
  std::string description = "";
  std::string classification = "CONFIDENTIAL";
  std::optional<std::string> client_logo_path = std::nullopt;
  bool offline = false;
  // Threads for each stage's workers; 0 chooses from the cores. The package does not depend on it.
  unsigned workers = 0;
  SealSettings sealing = {};
  // Every member encrypted (WinZip AES-256, AE-2) with this password, which goes into no
  // document and is wiped once the ZIP is written.
  std::optional<std::string> password = std::nullopt;
  // Or with a password drawn at random and sealed for these recipients' PEM certificates in
  // "{package}.key.p7m" beside the package (core/recipient_envelope.hpp).
  std::vector<std::string> recipient_certificates = {};
};

// "QUARN_" + case number with "/" and "\" as "-", spaces as "_" and control characters (line
// breaks among them) as "_" is the name's start. Cut to at most 200 bytes, so that the
// package's file names stay within the file system's limit.
std::string safe_case_name(const std::string& case_number);
// The name of an item's copy: its evidence id, "_" and its file name, shortened (keeping the
// id and the extension, cut on a character boundary) when that would pass the file
// system's 255-byte limit for a name.
std::string standardized_name_for(const std::string& evidence_id, const std::string& original_filename);

// Why `output_dir` cannot take a package of `evidence_bytes` of evidence (it cannot be
// written to, or has too little free space for the copies and the documentation), or
// nothing when it can. `warning` is set when the room may not suffice for the copies and
// the ZIP together.
std::optional<std::string> output_folder_problem(const std::filesystem::path& output_dir,
                                                 std::uint64_t evidence_bytes, std::string* warning = nullptr);
// The bytes of the regular files a source holds, as a walk would collect them (links not
// followed; what cannot be read counts nothing; what the controls leave out neither).
std::uint64_t source_bytes(const std::filesystem::path& path, bool recursive,
                           const CollectionControls& controls = {});

// What a run would do with one path of a source (for a dry run).
struct PlannedFile {
  enum class Fate { Collect, OverSize, Symlink, NotRegular, Unreadable };
  Fate fate;
  std::string path;
  std::uint64_t size = 0;
  std::string detail = "";  // the link's target, the special file's kind, why it cannot be read
};
struct SourcePlan {
  bool found = true;  // the source exists
  std::vector<PlannedFile> files;  // in the order a run would take them
  std::size_t excluded = 0;  // paths left out as matching an exclusion
};
// The files a source offers, walked as a run walks it, without reading any of them.
SourcePlan plan_source(const std::filesystem::path& path, bool recursive, const CollectionControls& controls);
// The free space where `path` is or would be made (its nearest existing folder), if known.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);
// The room a package of `evidence_bytes` of evidence needs for its copies and documentation.
std::uint64_t space_needed(std::uint64_t evidence_bytes);
// Folder name used under evidence/ for a category: the category itself when it is a plain
// folder name, otherwise a form with separators replaced that stays inside evidence/.
std::string category_folder(const std::string& category);

// A file that reached the examiner as an upload (the web interface): where the server
// stored it, and what it knew of the file when it arrived.
struct UploadedFile {
  std::string stored_path;
  std::string original_name;  // exactly as the browser sent it
  std::uint64_t size = 0;
  std::string sha256;         // computed while the upload was received
  std::string upload_time;    // UTC ISO time of its arrival
};

// The file name an upload is recorded and copied under: the last part of the name the
// browser sent (some send a whole path), so the package copy cannot land outside its folder.
std::string upload_file_name(const std::string& original_name);

class EvidencePackager {
 public:
  explicit EvidencePackager(const CaseOptions& options);

  std::string case_number;
  std::string case_name;
  std::string examiner;
  std::string organization;
  std::string agency;
  std::string description;
  std::string classification;
  std::string output_dir;
  std::optional<std::string> client_logo_path;
  bool offline = false;
  unsigned workers = 0;
  // Set by a caller that reads nothing of the engine's indicators after the run but their
  // counts (the command line): their scratch files are then dropped as soon as the scan, and
  // then the documents, are done with them. The web interface reads its summary afterwards.
  bool release_indicators = false;
  // Exclusions and size limits; set before evidence is added.
  CollectionControls controls;
  std::vector<core::EvidenceItem> evidence_items;
  std::vector<core::ChainOfCustodyEntry> chain_of_custody;
  int evidence_counter = 0;
  std::vector<std::string> errors;
  // What could not be packaged or verified, and the links found and not followed.
  reports::RunOutcome outcome;
  std::string package_id;
  std::string start_time;
  SealSettings sealing;
  // Beside the sidecar once sealed: the signature and the timestamp reply ("" when not made),
  // and why a timestamp that was asked for is missing.
  std::string signature_path;
  std::string timestamp_path;
  std::string timestamp_error;
  selectors::SelectorEngine selector_engine;
  tagging::TaggingEngine tagging_engine;
  base::Json system_info;
  // Told the package's name ("QUARN_{case}_{stamp}") as soon as a run has claimed it, before
  // anything is copied (the console run names its log after it).
  std::function<void(const std::string& package_name)> on_package_named;
  // The sealed package's SHA-256, once generate_package has made it.
  std::string package_hash;
  std::vector<std::string> recipient_certificates;
  // The way members are encrypted, as the documents name it ("" for a plain package).
  std::string encryption_mode() const;

  void add_evidence_file(const std::string& filepath, const std::string& category = "general",
                         const std::string& notes = "");
  void add_evidence_directory(const std::string& directory, const std::string& category = "general",
                              bool recursive = true);
  // An upload, recorded under its own name with the source "upload:<name as sent>" and an
  // EVIDENCE_UPLOADED custody entry ahead of its collection. A stored file whose SHA-256 is
  // no longer the one taken on arrival is refused like an unreadable one. Returns the
  // evidence id given, or "" when the file was not taken.
  std::string add_uploaded_file(const UploadedFile& upload, const std::string& category = "general");
  // A source the examiner named that does not exist: recorded like any other failure.
  void add_missing_source(const std::string& path);
  // True when nothing failed: every source was collected, copied and verified, and no error
  // was recorded.
  bool package_complete() const { return errors.empty() && outcome.failed_items.empty(); }
  // True when a timestamp was asked for and none was stored.
  bool timestamp_missing() const { return !sealing.tsa_url.empty() && timestamp_path.empty(); }
  // Absolute path of the sealed ZIP, or "" when there was nothing to package.
  std::string generate_package();

  // The case record handed to the documentation set.
  base::Json case_info() const;

  // Where one run puts what it makes (defined with the run's stages).
  struct RunPaths;

 private:
  // How many files the hashing workers may run ahead of the one being taken in: enough that
  // with many small files neither core waits; with large files only one per worker is read.
  static constexpr std::size_t HASH_WINDOW = 64;
  // The average size from which the copies are made side by side.
  static constexpr std::uint64_t SIDE_BY_SIDE_AVERAGE = std::uint64_t{1} << 20;

  // add_evidence_file in two halves, so that a directory's files can be hashed ahead on
  // worker threads: the checks, the new item and its "Hashing" line; then, with its hashes
  // set, the item's entry in the list and the custody log.
  // `follow_links` is false for a file a folder walk found: a link there is recorded, not
  // followed.
  std::optional<core::EvidenceItem> _begin_evidence_file(const std::string& filepath, const std::string& category,
                                                         const std::string& notes, bool follow_links = true,
                                                         const UploadedFile* upload = nullptr);
  void _finish_evidence_file(core::EvidenceItem item);
  // Records a failure everywhere it must show: the errors list (`error_text`), a console
  // line (`console_text`, when not empty), the custody log (`action`) and the failed items.
  void _record_failure(reports::FailedItemRecord record, const std::string& action, const std::string& error_text,
                       const std::string& console_text);
  void _record_symlink(const std::string& path, const std::string& target);
  // A regular file larger than the controls' largest: recorded with its size, not collected.
  void _record_over_size(const std::string& path, std::uint64_t size);
  void _add_coc_entry(const std::string& action, const std::string& description,
                      const std::vector<std::string>& evidence_ids = {});
  void _write_readme(const std::filesystem::path& path, const std::string& package_name);
  std::vector<std::string> _encryption_readme(const std::vector<std::string>& lines,
                                              const std::string& package_name) const;
  void _print_summary(const std::string& zip_path, const std::string& package_hash, bool all_verified);
  // The lines that tell what failed: the incomplete-package verdict and each failed item.
  void _print_failures() const;

  // The stages of generate_package, in the order it runs them.
  struct Copies;
  struct Verification;
  bool _room_for_copies(const std::filesystem::path& out_dir);
  Copies _copy_evidence(const RunPaths& run, core::PackageArchive& archive);
  Verification _verify_copies(const Copies& copies);
  reports::VerificationRecord _check_copy(const core::EvidenceItem& item, const core::Hashes& copy);
  void _scan_copies(const RunPaths& run, std::vector<std::optional<std::string>> copies);
  void _write_documentation(const RunPaths& run, core::PackageArchive& archive,
                            std::vector<reports::FileMappingRecord> file_mapping,
                            Verification verification);
  std::string _seal_package(const RunPaths& run, core::PackageArchive& archive,
                            const std::map<std::string, std::string>& copy_hashes);
  void _record_seal(const RunPaths& run, const std::string& package_hash);
  void _record_signer();
  void _sign_sidecar(const RunPaths& run);
  void _timestamp_package(const RunPaths& run, const std::string& package_hash);
  void _write_final_log(const RunPaths& run);
  // Encryption: the password handed to the archive and the custody entry, before the
  // documents are written; the recipients' envelope once the ZIP is.
  struct Envelope;
  Envelope _plan_encryption(const RunPaths& run, core::PackageArchive& archive);
  void _write_envelope(const RunPaths& run, Envelope& envelope);

  std::optional<std::string> _password;  // until the archive takes it
  bool _password_mode = false;
};

}  // namespace quarn::packager
