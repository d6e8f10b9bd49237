#pragma once
// EvidencePackager: one per package. Collects files (hashing each as it is added and
// logging it in the chain of custody), then generate_package copies them under
// standardized names, re-hashes the copies, scans them, has the documentation set
// written, adds the README, zips and seals the package and prints the run summary.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "core/evidence_item.hpp"
#include "selectors/selector_engine.hpp"
#include "tagging/tagging_engine.hpp"

namespace quarn::packager {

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
};

// "QUARN_" + case number with "/" and "\" as "-" and spaces as "_" is the name's start.
std::string safe_case_name(const std::string& case_number);
// Folder name used under evidence/ for a category: the category itself when it is a plain
// folder name, otherwise a form with separators replaced that stays inside evidence/.
std::string category_folder(const std::string& category);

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
  std::vector<core::EvidenceItem> evidence_items;
  std::vector<core::ChainOfCustodyEntry> chain_of_custody;
  int evidence_counter = 0;
  std::vector<std::string> errors;
  std::string package_id;
  std::string start_time;
  selectors::SelectorEngine selector_engine;
  tagging::TaggingEngine tagging_engine;
  base::Json system_info;

  void add_evidence_file(const std::string& filepath, const std::string& category = "general",
                         const std::string& notes = "");
  void add_evidence_directory(const std::string& directory, const std::string& category = "general",
                              bool recursive = true);
  // Absolute path of the sealed ZIP, or "" when there was nothing to package.
  std::string generate_package();

  // add_evidence_file in two halves, so that a directory's files can be hashed ahead on
  // worker threads: the checks, the new item and its "Hashing" line; then, with its hashes
  // set, the item's entry in the list and the custody log.
  std::optional<core::EvidenceItem> _begin_evidence_file(const std::string& filepath, const std::string& category,
                                                         const std::string& notes);
  void _finish_evidence_file(core::EvidenceItem item);
  void _add_coc_entry(const std::string& action, const std::string& description,
                      const std::vector<std::string>& evidence_ids = {});
  void _write_readme(const std::filesystem::path& path, const std::string& package_name);
  void _print_summary(const std::string& zip_path, const std::string& package_hash, bool all_verified);

  // The case record handed to the documentation set.
  base::Json case_info() const;
};

}  // namespace quarn::packager
