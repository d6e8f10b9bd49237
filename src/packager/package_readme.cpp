// The package README and the console summary that closes a packaging run.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "base/fs_util.hpp"
#include "base/unicode.hpp"
#include "packager/evidence_packager.hpp"
#include "ui/console.hpp"

namespace quarn::packager {

namespace {
// The separator of 76 "=" characters that frames every heading of the README and of the console
// summary.
const std::string RULE(76, '=');

// The README's account of what the size limits kept out, one line a file (none without).
std::vector<std::string> limit_lines(const reports::RunOutcome& outcome) {
  // With neither list filled, nothing is returned, and inserting the empty range leaves the README
  // without a limits section.
  if (outcome.over_size.empty() && outcome.not_scanned.empty()) return {};
  std::vector<std::string> lines = {RULE, "COLLECTION LIMITS", RULE, ""};
  // Adds a title, one line for each file and a closing blank line; a list with no files adds
  // nothing, so only the kinds that hold files get a title.
  auto list = [&](const std::string& title, const std::vector<reports::LimitedFileRecord>& files) {
    if (files.empty()) return;
    lines.push_back(title);
    // The evidence id and two spaces lead the line only when the record has an id, for example "
    // EVD-000001  /data/a.bin (5000 bytes)", and without one "  /data/a.bin (5000 bytes)". Control
    // characters in the path are written as underscores.
    for (const reports::LimitedFileRecord& f : files)
      lines.push_back(fmt::format("  {}{} ({} bytes)", f.evidence_id.empty() ? "" : f.evidence_id + "  ",
                                  base::controls_as_underscores(f.path), f.size));
    lines.push_back("");
  };
  // Files left out by the size limit are listed against outcome.max_file_size; files collected but
  // not scanned are listed below them, against outcome.scan_limit.
  list(fmt::format("Not collected, larger than the examiner's limit of {} bytes:", outcome.max_file_size),
       outcome.over_size);
  list(fmt::format("Collected but not scanned for selectors and IOCs (over the limit of {} bytes):",
                   outcome.scan_limit),
       outcome.not_scanned);
  return lines;
}

}  // namespace

// Builds the README as fixed lines, puts the collection limits and then the encryption section in
// front of the legal framework, joins the lines and writes the text to `path`.
void EvidencePackager::_write_readme(const std::filesystem::path& path, const std::string& package_name) {
  // An empty agency is shown as "Not specified", so the line never ends bare.
  const std::string agency_text = agency.empty() ? std::string("Not specified") : agency;
  std::vector<std::string> lines = {
      RULE,
      "QUARN DIGITAL EVIDENCE PACKAGE",
      RULE,
      "",
      "Package ID:    " + package_id,
      "Case Number:   " + case_number,
      "Case Name:     " + case_name,
      "Classification: " + classification,
      "",
      "Prepared by:   " + examiner,
      "Organization:  " + organization,
      "Target Agency: " + agency_text,
      "Date:          " + core::get_local_timestamp(),
      "",
      fmt::format("Tool:          {} v{}", ui::TOOL_FULL_NAME, ui::VERSION),
      fmt::format("               {}", ui::COMPANY),
      "",
      RULE,
      "PACKAGE CONTENTS",
      RULE,
      "",
      "This evidence package contains the following structure:",
      "",
      "  " + package_name + "/",
      "  |-- README.txt                    <- This file",
      "  |-- evidence/                     <- Evidence files (organized by category)",
      "  |   +-- [category]/",
      "  |       +-- EVD-XXXXXX_filename   <- Standardized evidence files",
      "  +-- documentation/",
      "      |-- evidence_report.html      <- Full HTML report (START HERE)",
      "      |-- evidence_manifest.json    <- Complete manifest with all metadata",
      "      |-- evidence_inventory.csv    <- Evidence listing (spreadsheet-compatible)",
      "      |-- hash_manifest.txt         <- Human-readable hash listing",
      "      |-- chain_of_custody.json     <- Full chain of custody log",
      "      |-- chain_of_custody.csv      <- Chain of custody (spreadsheet-compatible)",
      "      |-- verification_report.json  <- Post-copy integrity verification",
      "      +-- file_mapping.json         <- Original path -> package path mapping",
      "",
      RULE,
      "HASH VERIFICATION",
      RULE,
      "",
      "Each evidence file has been hashed using both MD5 and SHA-256 algorithms",
      "at the time of collection. After copying into this package, all files",
      "were re-hashed and verified against their original values.",
      "",
      "The package itself has been hashed with SHA-256. The hash value is",
      "stored in the accompanying .sha256 file.",
      "",
      "To verify the package integrity:",
      "",
      "  Linux/Mac:",
      "    sha256sum -c " + package_name + ".sha256",
      "",
      "  Windows (PowerShell):",
      "    certutil -hashfile " + package_name + ".zip SHA256",
      "",
      "Every file of this package is also listed with its SHA-256 in",
      "checksums.sha256 at the top of the package folder. After unzipping,",
      "run in that folder:  sha256sum -c checksums.sha256",
      "",
      RULE,
      "LEGAL FRAMEWORK",
      RULE,
      "",
      "This evidence package has been prepared in accordance with:",
      "",
      "  * Canada Evidence Act (R.S.C., 1985, c. C-5), Sections 31.1-31.8",
      "    (Authentication and integrity of electronic documents)",
      "",
      "  * NIST IR 8387: Digital Evidence Preservation guidelines",
      "",
      "  * ISO/IEC 27037: Guidelines for identification, collection,",
      "    acquisition, and preservation of digital evidence",
      "",
      "  * SWGDE (Scientific Working Group on Digital Evidence) best practices",
      "",
      RULE,
      "CONTACT",
      RULE,
      "",
      "For questions regarding this evidence package:",
      "",
      "  " + examiner,
      "  " + organization,
      "",
      RULE,
  };
  // After the hash verification, before the legal framework (whose heading starts two lines up).
  const std::vector<std::string> limits = limit_lines(outcome);
  // The heading is found by its exact text. No other line can match it, because every field line
  // carries a label or leading spaces.
  const auto legal = std::find(lines.begin(), lines.end(), "LEGAL FRAMEWORK");
  // Inserting at legal - 1 places the section before the rule that opens the legal framework, just
  // after the blank line that ends the hash section.
  lines.insert(legal - 1, limits.begin(), limits.end());
  std::string text;
  // Each line, the last one included, is followed by base::LINE_END.
  for (const std::string& l : _encryption_readme(lines, package_name)) {
    text += l;
    text += base::LINE_END;
  }
  base::write_file(path, text);
}

// The README's lines with, for an encrypted package, a section on opening it after the hash
// section (the password itself is in no document).
std::vector<std::string> EvidencePackager::_encryption_readme(const std::vector<std::string>& lines,
                                                              const std::string& package_name) const {
  // An empty mode means a plain package, and the lines come back unchanged.
  const std::string mode = encryption_mode();
  if (mode.empty()) return lines;
  std::vector<std::string> section = {
      RULE,
      "ENCRYPTION",
      RULE,
      "",
      "Every file of this package is encrypted: " + mode + ".",
      "The .sha256 file hashes the encrypted ZIP, so the package can be verified",
      "without the password.",
      "",
      "  Windows: open the ZIP with 7-Zip (Explorer cannot open AES archives)",
      "  Linux/Mac: 7z x " + package_name + ".zip",
  };
  // Only the recipients mode has a key envelope to name. A password package gets just the 7-Zip
  // lines, since its password is in no document.
  if (!recipient_certificates.empty()) {
    section.insert(section.end(), {
        "",
        "The password is sealed for the recipients in " + package_name + ".key.p7m:",
        "  quarn unseal " + package_name + ".zip --key KEY.pem --out DIR",
        "or, to print the password:",
        "  openssl cms -decrypt -inform DER -in " + package_name + ".key.p7m \\",
        "      -recip CERT.pem -inkey KEY.pem",
    });
  }
  // The trailing blank line keeps the section apart from the legal framework's opening rule.
  section.push_back("");
  // The search runs again on the copy. The limits section is already in place, so the order
  // becomes hash verification, collection limits, encryption, legal framework.
  std::vector<std::string> out = lines;
  const auto legal = std::find(out.begin(), out.end(), "LEGAL FRAMEWORK");
  out.insert(legal - 1, section.begin(), section.end());
  return out;
}

void EvidencePackager::_print_summary(const std::string& zip_path, const std::string& package_hash,
                                      bool all_verified) {
  using ui::Colors;
  using ui::print_line;
  // Pads each label to 17 columns; "Package ID:" (11 characters) gets 6 spaces, and a label of 17
  // or more gets a single space. Only the value has its control characters escaped.
  auto value_line = [](const std::string& label, const std::string& value) {
    std::string pad(label.size() < 17 ? 17 - label.size() : 1, ' ');
    print_line("  " + Colors::CYAN + label + Colors::RESET + pad + base::escape_control_chars(value));
  };

  std::uint64_t total = 0;
  // Total Data is the sum of the collected items' sizes, as recorded at collection.
  for (const core::EvidenceItem& item : evidence_items) total += item.file_size;
  std::error_code ec;
  // With the error_code overload, a ZIP whose size cannot be read is shown as 0 instead of
  // throwing from the summary.
  const std::uintmax_t zip_size = std::filesystem::file_size(zip_path, ec);
  const std::size_t iocs = selector_engine.ioc_count();
  const std::size_t hits = selector_engine.hit_count();

  print_line();
  print_line(Colors::CYAN + RULE);
  print_line("  " + Colors::WHITE + Colors::BOLD + "EVIDENCE PACKAGE COMPLETE" + Colors::RESET);
  print_line(Colors::CYAN + RULE + Colors::RESET);
  print_line();
  value_line("Package ID:", package_id);
  value_line("Case Number:", case_number);
  value_line("Case Name:", case_name);
  value_line("Evidence Items:", std::to_string(evidence_items.size()));
  value_line("Total Data:", ui::format_size(total));
  value_line("Package Size:", ui::format_size(static_cast<std::uint64_t>(ec ? 0 : zip_size)));
  value_line("Package File:", std::filesystem::path(zip_path).filename().string());
  value_line("Package Hash:", package_hash);
  // The IOC and selector lines appear only when the scan found something.
  if (iocs > 0 || hits > 0) {
    value_line("IOCs Found:", std::to_string(iocs));
    value_line("Selector Hits:", std::to_string(hits));
  }
  if (!outcome.over_size.empty())
    value_line("Not Collected:", fmt::format("{} file(s) larger than {}", outcome.over_size.size(),
                                              ui::format_size(outcome.max_file_size)));
  if (!outcome.not_scanned.empty())
    value_line("Not Scanned:", fmt::format("{} file(s) over the scan limit of {}", outcome.not_scanned.size(),
                                            ui::format_size(outcome.scan_limit)));
  print_line();
  // The OK line needs both verified copies and no failed items at all. The FAIL line appears when
  // a copy did not verify. When the copies verified but other items failed, neither line is
  // printed and _print_failures reports them.
  if (all_verified && outcome.failed_items.empty())
    print_line("  " + Colors::GREEN + Colors::BOLD + "[OK] ALL INTEGRITY CHECKS PASSED" + Colors::RESET);
  else if (!all_verified)
    print_line("  " + Colors::RED + Colors::BOLD + "[FAIL] INTEGRITY FAILURES DETECTED" + Colors::RESET);
  _print_failures();
  if (!errors.empty()) {
    print_line();
    print_line("  " + Colors::YELLOW + fmt::format("[!] {} error(s) encountered during packaging", errors.size()) +
               Colors::RESET);
  }
  // The sidecar path is derived the way the run names it: a trailing ".zip" is replaced, so
  // "/out/QUARN_X.zip" becomes "/out/QUARN_X.sha256"; any other path just gets ".sha256" appended.
  const std::string sidecar_path = base::ends_with(zip_path, ".zip")
                                       ? zip_path.substr(0, zip_path.size() - 4) + ".sha256"
                                       : zip_path + ".sha256";
  print_line();
  print_line("  " + Colors::DIM + "Package location: " + base::escape_control_chars(zip_path) +
             Colors::RESET);
  print_line("  " + Colors::DIM + "Hash file:        " + base::escape_control_chars(sidecar_path) +
             Colors::RESET);
  // The signature and timestamp lines appear only when the sealing stages stored those files.
  if (!signature_path.empty())
    print_line("  " + Colors::DIM + "Signature file:   " + base::escape_control_chars(signature_path) +
               Colors::RESET);
  if (!timestamp_path.empty())
    print_line("  " + Colors::DIM + "Timestamp file:   " + base::escape_control_chars(timestamp_path) +
               Colors::RESET);
  // Printed when a timestamp was requested from a TSA but none was stored, with the reason kept
  // from the failed request.
  if (timestamp_missing())
    print_line("  " + Colors::YELLOW + "Timestamp:        missing (" + timestamp_error + ")" + Colors::RESET);
  print_line();
  print_line(Colors::CYAN + RULE + Colors::RESET);
  print_line();
}

void EvidencePackager::_print_failures() const {
  using ui::Colors;
  // Without failed items, nothing is printed, not even the verdict line.
  if (outcome.failed_items.empty()) return;
  ui::print_line("  " + Colors::RED + Colors::BOLD +
                 fmt::format("[FAIL] PACKAGE INCOMPLETE - {} item(s) not packaged or not verified:",
                             outcome.failed_items.size()) +
                 Colors::RESET);
  // Each failed item is listed through its own describe() text, with control characters escaped so
  // a file name cannot break the console line.
  for (const reports::FailedItemRecord& f : outcome.failed_items)
    ui::print_line("    " + Colors::RED + base::escape_control_chars(f.describe()) + Colors::RESET);
}

}  // namespace quarn::packager
