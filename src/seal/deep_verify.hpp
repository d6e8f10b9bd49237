#pragma once
// Deep verification: every member of a package ZIP checked, without extracting it, against
// the member checklist and, for evidence copies, against the MD5 and SHA-256 in the
// evidence manifest. Members are streamed block by block, so a member of any size costs
// one block of memory.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "core/zip_reader.hpp"

namespace quarn::seal {

// What became of one member. "matched": every listed hash agrees; "changed": a hash
// differs; "missing": listed but not in the ZIP; "extra": in the ZIP but listed nowhere;
// "encrypted": encrypted and not opened (no password, or one that does not open it), so not
// checked; "unreadable": present but its data cannot be read back (a damaged stream, a CRC
// mismatch, or an encrypted member whose authentication code does not match).
struct MemberCheck {
  std::string path;  // relative to the package folder (the full name for a member outside it)
  std::string status;
  std::string evidence_id = "";  // for evidence copies listed in the manifest
  std::optional<std::string> expected_sha256 = std::nullopt;  // from the checklist
  std::optional<std::string> manifest_sha256 = std::nullopt;
  std::optional<std::string> manifest_md5 = std::nullopt;
  std::optional<std::string> actual_sha256 = std::nullopt;
  std::optional<std::string> actual_md5 = std::nullopt;
  std::string detail = "";

  base::Json to_dict() const;
};

struct DeepVerification {
  std::string package_folder;  // the top folder of the members ("" when none is common)
  bool checklist_found = false;
  bool manifest_found = false;
  std::vector<std::string> checklist_malformed;  // lines of the checklist it could not read
  std::string manifest_problem = "";             // why the manifest could not be used
  std::vector<MemberCheck> members;              // sorted by path
  // Where the manifest and the checklist disagree on an evidence copy, one text each.
  std::vector<std::string> disagreements;
  bool has_encrypted = false;  // some member is encrypted
  // The checklist or the manifest is encrypted and was not opened, so no member can be matched.
  bool lists_encrypted = false;
  // A password was given and some encrypted member's verifier refused it.
  bool password_rejected = false;

  std::size_t count(const std::string& status) const;
  bool manifest_agrees() const { return checklist_found && manifest_found && disagreements.empty(); }
  // True only when both lists were read whole and every member matched.
  bool ok() const;
  base::Json to_dict() const;
};

// Checks every member of `zip`. `password` opens encrypted members (authenticated as they are
// read); without it, or where it does not open one, they are reported as encrypted. Throws
// std::runtime_error when the archive's listing cannot be read.
DeepVerification deep_verify(const core::ZipReader& zip, const std::string* password = nullptr);

}  // namespace quarn::seal
