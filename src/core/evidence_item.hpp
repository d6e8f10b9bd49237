#pragma once
// The two records every report is built from: one collected file (EvidenceItem) and one
// line of the custody log (ChainOfCustodyEntry), with the timestamp forms they use.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "core/hashing.hpp"

namespace quarn::core {

extern const std::vector<std::string> VALID_CATEGORIES;

// Now in UTC as YYYY-MM-DDTHH:MM:SS.ffffffZ.
std::string get_timestamp();
// Now in local time as YYYY-MM-DD HH:MM:SS ZONE.
std::string get_local_timestamp();

struct EvidenceItem {
  std::string source_path;
  int evidence_number = 0;
  std::string category;
  std::string original_filename;
  std::uint64_t file_size = 0;
  std::string mime_type;
  std::string collection_timestamp;
  Hashes hashes;  // empty strings until compute_integrity runs
  std::string evidence_id;
  std::string notes;
  std::string created_time;
  std::string modified_time;
  std::string accessed_time;
  // Where the content is read from when `source_path` names an origin rather than a file
  // (an upload that the web server stored); empty otherwise.
  std::string stored_path;

  // Reads the file's status (not its content); a missing path gives size 0 and empty times.
  EvidenceItem(const std::string& source_path, int evidence_number, const std::string& category = "general");
  // From a status already taken of `absolute_path`, which must be absolute and normalized.
  EvidenceItem(std::string absolute_path, int evidence_number, const std::string& category,
               const struct stat& status);

  // The file the content is read from: `stored_path` when set, otherwise `source_path`.
  const std::string& content_path() const { return stored_path.empty() ? source_path : stored_path; }
  // Turns the item into the record of an upload: `origin` (such as "upload:disk.img") becomes
  // its source_path and `filename` its file name (and the ground for its MIME type), while the
  // content stays where it is read from now.
  void take_origin(std::string origin, std::string filename);

  void compute_integrity();
  base::Json to_dict() const;

 private:
  void _take_status(const struct stat& status);
};

struct ChainOfCustodyEntry {
  std::string timestamp;
  std::string action;
  std::string handler;
  std::string description;
  std::vector<std::string> evidence_ids;
  std::string entry_id;

  ChainOfCustodyEntry(std::string action, std::string handler, std::string description,
                      std::vector<std::string> evidence_ids = {});
  base::Json to_dict() const;
};

// "EVD-" and the number zero-filled to six digits.
std::string evidence_id_for(int evidence_number);

}  // namespace quarn::core
