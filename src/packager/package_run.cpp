// One packaging run, as a list of stages: copy, verify the copies, scan, write the
// documentation, seal, clean up. generate_package runs them in order; each takes the records
// of the stages before it and hands back its own, and a stage that leaves nothing to
// package says so by what it returns.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <fmt/format.h>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/ordered_work.hpp"
#include "base/time_util.hpp"
#include "base/unicode.hpp"
#include "base/work_meter.hpp"
#include "core/file_copy.hpp"
#include "core/hashing.hpp"
#include "core/package_archive.hpp"
#include "core/recipient_envelope.hpp"
#include "core/zip_aes.hpp"
#include "packager/evidence_packager.hpp"
#include "reports/report_generator.hpp"
#include "seal/checklist.hpp"
#include "seal/timestamp.hpp"
#include "ui/console.hpp"
#include "ui/progress.hpp"

namespace quarn::packager {

namespace fs = std::filesystem;
using ui::print_section;
using ui::print_status;

namespace {

bool path_present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Sleeps until just past the next whole second of the wall clock.
void wait_for_next_second() {
  auto us = base::now_us().time_since_epoch().count() % 1000000;
  std::this_thread::sleep_for(std::chrono::microseconds(1000000 - us + 1000));
  base::check_interrupt();
}

// Claims a package name whose working folder, ZIP and sidecar are all unused. The working
// folder is created with a plain mkdir, so two runs started within the same second (in one
// process or several) can never share it; the later one waits for the next second.
std::pair<std::string, fs::path> claim_package_dir(const fs::path& output_dir, const std::string& safe_case) {
  fs::create_directories(output_dir);
  while (true) {
    std::string name = "QUARN_" + safe_case + "_" + base::local_strftime(base::now_us(), "%Y%m%d_%H%M%S");
    fs::path dir = output_dir / name;
    if (!path_present(output_dir / (name + ".zip")) && !path_present(output_dir / (name + ".sha256")) &&
        !path_present(output_dir / (name + ".sha256.p7s")) && !path_present(output_dir / (name + ".tsr")) &&
        !path_present(output_dir / (name + ".key.p7m"))) {
      if (::mkdir(dir.c_str(), 0777) == 0) return {name, dir};
      if (errno != EEXIST) throw std::runtime_error(base::errno_text(errno, dir));
    }
    wait_for_next_second();
  }
}

std::string sidecar_text(const std::string& package_name, const std::string& case_number, const std::string& hash) {
  const std::string nl(base::LINE_END);
  const std::string zip_filename = package_name + ".zip";
  std::string text;
  text += "# QUARN Evidence Package Hash Verification" + nl;
  text += "# Generated: " + core::get_timestamp() + nl;
  text += "# Package: " + zip_filename + nl;
  text += "# Case: " + base::controls_as_underscores(case_number) + nl;
  text += fmt::format("# Tool: {} v{}", ui::TOOL_FULL_NAME, ui::VERSION) + nl;
  text += "#" + nl;
  text += "# To verify on Linux/Mac: sha256sum -c " + package_name + ".sha256" + nl;
  text += "# To verify on Windows:   certutil -hashfile " + zip_filename + " SHA256" + nl;
  text += "#" + nl;
  text += hash + "  " + zip_filename + nl;
  return text;
}

}  // namespace

// Where one run puts what it makes: a freshly claimed package name, its working folder
// (evidence/ and documentation/ inside) and, beside it, the ZIP and the sidecar.
struct EvidencePackager::RunPaths {
  RunPaths(const fs::path& out, const std::string& case_number) : out_dir(out) {
    std::tie(package_name, package_dir) = claim_package_dir(out_dir, safe_case_name(case_number));
    zip_filename = package_name + ".zip";
    zip_path = out_dir / zip_filename;
    sidecar_path = out_dir / (package_name + ".sha256");
    signature_path = out_dir / (package_name + ".sha256.p7s");
    timestamp_path = out_dir / (package_name + ".tsr");
    envelope_path = out_dir / (package_name + ".key.p7m");
    evidence_dir = package_dir / "evidence";
    docs_dir = package_dir / "documentation";
  }
  fs::path out_dir;
  std::string package_name, zip_filename;
  fs::path package_dir, zip_path, sidecar_path, signature_path, timestamp_path, evidence_dir, docs_dir, envelope_path;
};

// The recipients' certificates and the drawn password to seal for them, until it is.
struct EvidencePackager::Envelope {
  std::vector<core::RecipientCertificate> recipients;
  std::string password;
  ~Envelope() { OPENSSL_cleanse(password.data(), password.size()); }
};

// The copies made: each item's copy (by item index; none where copying failed) and the
// mapping of the copies made.
struct EvidencePackager::Copies {
  std::vector<std::optional<std::string>> paths;  // text: a path would also keep its parsed components
  std::vector<reports::FileMappingRecord> mapping;
};

struct EvidencePackager::Verification {
  std::vector<reports::VerificationRecord> records;
  bool all_verified = true;
};

namespace {

// What an unfinished run has made, removed on every way out of it (an error, a full disk,
// an interrupt): the working folder with its copies, and the ZIP and sidecar until the
// package is sealed. Names are claimed fresh for each run, so nothing removed here was
// there before it.
class RunFiles {
 public:
  explicit RunFiles(const EvidencePackager::RunPaths& run)
      : _package_dir(run.package_dir),
        _zip(run.zip_path),
        _sidecar(run.sidecar_path),
        _signature(run.signature_path),
        _envelope(run.envelope_path) {}
  ~RunFiles() {
    std::error_code ec;
    if (!_sealed) {
      fs::remove(_signature, ec);
      fs::remove(_envelope, ec);
      fs::remove(_sidecar, ec);
      fs::remove(_zip, ec);
    }
    remove_working_folder();
  }
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;
  void sealed() { _sealed = true; }
  void remove_working_folder() {
    std::error_code ec;
    if (!_package_dir.empty()) fs::remove_all(_package_dir, ec);
    _package_dir.clear();
  }

 private:
  fs::path _package_dir, _zip, _sidecar, _signature, _envelope;
  bool _sealed = false;
};

// The SHA-256 of each copy that matched its source, by path in the package: the checklist
// takes them instead of reading every copy once more.
std::map<std::string, std::string> verified_copy_hashes(const std::vector<reports::FileMappingRecord>& mapping,
                                                        const std::vector<reports::VerificationRecord>& records) {
  std::map<std::string, std::string> by_id;
  for (const reports::VerificationRecord& r : records)
    if (r.verified) by_id[r.evidence_id] = r.copy_sha256;
  std::map<std::string, std::string> out;
  for (const reports::FileMappingRecord& m : mapping) {
    auto found = by_id.find(m.evidence_id);
    if (found != by_id.end()) out[fs::path(m.package_path).generic_string()] = found->second;
  }
  return out;
}

}  // namespace

std::string EvidencePackager::generate_package() {
  if (evidence_items.empty()) {
    print_status("No evidence items to package!", "error");
    return "";
  }
  const fs::path out_dir(output_dir);
  if (!_room_for_copies(out_dir)) return "";
  const RunPaths run(out_dir, case_number);
  if (on_package_named) on_package_named(run.package_name);
  RunFiles run_files(run);
  // Copies are compressed for the ZIP while the stages before it leave a core idle; the
  // streams go to a file beside the package, like the scan's occurrences.
  core::PackageArchive archive(out_dir, workers);
  // The list of items stays for the whole run; its room beyond the items is given back.
  evidence_items.shrink_to_fit();

  Copies copies = _copy_evidence(run, archive);
  if (copies.mapping.empty()) return "";
  Verification verification = _verify_copies(copies);
  const bool all_verified = verification.all_verified;
  _scan_copies(run, std::move(copies.paths));
  const std::map<std::string, std::string> copy_hashes = verified_copy_hashes(copies.mapping, verification.records);
  Envelope envelope = _plan_encryption(run, archive);
  if (sealing.signer) _record_signer();
  _write_documentation(run, archive, std::move(copies.mapping), std::move(verification));
  const std::string package_hash = _seal_package(run, archive, copy_hashes);
  _write_envelope(run, envelope);
  if (sealing.signer) _sign_sidecar(run);
  run_files.sealed();
  _record_seal(run, package_hash);
  if (!sealing.tsa_url.empty()) _timestamp_package(run, package_hash);
  _write_final_log(run);
  run_files.remove_working_folder();  // what remains: folders, the final log

  ui::progress_end();
  _print_summary(run.zip_path.string(), package_hash, all_verified);
  return run.zip_path.string();
}

// Room for the copies, checked before any is made (a source may have grown since).
bool EvidencePackager::_room_for_copies(const fs::path& out_dir) {
  fs::create_directories(out_dir);
  std::uint64_t total = 0;
  for (const core::EvidenceItem& item : evidence_items) total += item.file_size;
  std::string warning;
  if (auto problem = output_folder_problem(out_dir, total, &warning)) {
    errors.push_back(*problem);
    print_status(*problem, "error");
    return false;
  }
  if (!warning.empty()) print_status(warning, "warn");
  return true;
}

// Copies under standardized names, each offered to the archive as it is made. An empty
// mapping means not one copy was made: a package without a single evidence file would only
// look like one, so the run ends there.
//
// Where the files are large enough on average, the copies are made on worker threads and taken
// in item order, so the console lines, the records and the offers to the archive are as they
// would be one file at a time. Writing a file's pages into the cache is work for the thread that
// writes them, and on virtual machines, where every fresh page is a fault to the host, a single
// thread writes at a fraction of the disk's speed; several side by side do not. Their
// destinations are then created empty beforehand, in item order, so the folders list the copies
// in the order they would have been made in one by one (the archive takes a folder's files in
// listing order). With many small files, the hand-overs and the files made beforehand would cost
// more than the copying the threads share, so those are copied one by one.
EvidencePackager::Copies EvidencePackager::_copy_evidence(const RunPaths& run, core::PackageArchive& archive) {
  fs::create_directories(run.evidence_dir);
  fs::create_directories(run.docs_dir);
  print_section("PACKAGING EVIDENCE");
  print_status("Copying evidence files with standardized naming...", "info");
  std::uint64_t total = 0;
  for (const core::EvidenceItem& item : evidence_items) total += item.file_size;
  ui::progress_stage("Copying", total);
  Copies copies;
  copies.paths.resize(evidence_items.size());

  struct Planned {
    std::string folder, name;
    fs::path dir, dest;
  };
  const bool side_by_side = total >= evidence_items.size() * SIDE_BY_SIDE_AVERAGE;
  std::vector<Planned> plan;
  plan.reserve(evidence_items.size());
  std::set<std::string> warned_categories, made_folders;
  // A folder is made before the first copy that goes into it, and after the copies before
  // that one: one by one at each item's turn, side by side with the destinations made here.
  auto make_folder = [&](const Planned& p) {
    if (made_folders.insert(p.folder).second) fs::create_directories(p.dir);
  };
  for (const core::EvidenceItem& item : evidence_items) {
    Planned p;
    p.folder = category_folder(item.category);
    p.dir = p.folder.empty() ? run.evidence_dir : run.evidence_dir / p.folder;
    p.name = standardized_name_for(item.evidence_id, item.original_filename);
    p.dest = p.dir / p.name;
    if (side_by_side) {
      make_folder(p);
      // Only the listing order hangs on this; a destination that cannot be made here fails
      // its copy, with the reason.
      const int fd = ::open(p.dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    plan.push_back(std::move(p));
  }

  auto copy = [&](std::size_t i) -> std::optional<std::string> {
    const core::EvidenceItem& item = evidence_items[i];
    base::set_work_item(item.original_filename);
    try {
      core::copy_file_with_metadata(item.content_path(), plan[i].dest);
      return std::nullopt;
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      std::error_code ec;
      fs::remove(plan[i].dest, ec);  // an empty file made beforehand must not pass for a copy
      return base::failure_text(e);
    }
  };
  auto take = [&](std::size_t i, std::optional<std::string> failure) {
    const core::EvidenceItem& item = evidence_items[i];
    if (failure) {
      _record_failure({item.evidence_id, item.source_path, "copy", "copy failed: " + *failure}, "COPY_FAILED",
                      fmt::format("Failed to copy {}: {}", item.source_path, *failure),
                      fmt::format("Failed to copy {}: {}", item.original_filename, *failure));
      return;
    }
    print_status(fmt::format("Copied: {} -> {}", item.evidence_id, plan[i].name), "file");
    copies.mapping.push_back({item.evidence_id, plan[i].name, item.source_path,
                              plan[i].dest.lexically_relative(run.package_dir).string()});
    copies.paths[i] = plan[i].dest.string();
    if (item.hashes.ok()) archive.offer(*copies.paths[i], item.file_size, item.hashes.sha256);
  };
  auto begin = [&](std::size_t i) {
    const core::EvidenceItem& item = evidence_items[i];
    if (plan[i].folder != item.category && warned_categories.insert(item.category).second)
      print_status(fmt::format("Category '{}' is not a plain folder name; its files go to evidence/{}/",
                               item.category, plan[i].folder),
                   "warn");
    if (!side_by_side) make_folder(plan[i]);
    if (plan[i].name.size() < item.evidence_id.size() + 1 + item.original_filename.size())
      print_status(fmt::format("Name too long for the package: {} is stored as {} (its full name stays in the records)",
                               item.evidence_id, plan[i].name),
                   "warn");
  };
  if (side_by_side) {
    base::ordered_work<std::optional<std::string>>(workers, evidence_items.size(), HASH_WINDOW, copy, take, begin);
  } else {
    for (std::size_t i = 0; i < evidence_items.size(); ++i) {
      begin(i);
      take(i, copy(i));
    }
  }
  _add_coc_entry("EVIDENCE_COPIED",
                 fmt::format("{} evidence files copied to package with standardized naming", copies.mapping.size()));
  if (copies.mapping.empty()) {
    const std::string text = "No evidence item could be copied into the package; no package was sealed";
    errors.push_back(text);
    print_status(text, "error");
  }
  return copies;
}

// Re-hash of every copy, compared with the hashes taken at collection. Copies are hashed on
// worker threads, a window ahead, and compared in item order.
EvidencePackager::Verification EvidencePackager::_verify_copies(const Copies& copies) {
  print_section("INTEGRITY VERIFICATION");
  print_status("Re-hashing copied files to verify integrity...", "info");
  Verification result;
  std::vector<std::size_t> copied;  // the items that have a copy
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < evidence_items.size(); ++i) {
    if (!copies.paths[i]) continue;
    copied.push_back(i);
    total += evidence_items[i].file_size;
  }
  ui::progress_stage("Verifying", total);
  base::ordered_work<core::Hashes>(
      workers, copied.size(), HASH_WINDOW,
      [&](std::size_t k) {
        base::set_work_item(evidence_items[copied[k]].original_filename);
        return core::compute_hashes(*copies.paths[copied[k]]);
      },
      [&](std::size_t k, core::Hashes copy) { result.records.push_back(_check_copy(evidence_items[copied[k]], copy)); });
  for (const reports::VerificationRecord& r : result.records) result.all_verified = result.all_verified && r.verified;
  _add_coc_entry("INTEGRITY_VERIFIED",
                 fmt::format("All {} evidence files re-hashed and compared. Result: {}", result.records.size(),
                             result.all_verified ? "ALL PASSED" : "FAILURES DETECTED"));
  return result;
}

reports::VerificationRecord EvidencePackager::_check_copy(const core::EvidenceItem& item, const core::Hashes& copy) {
  const bool md5_match = copy.md5 == item.hashes.md5;
  const bool sha_match = copy.sha256 == item.hashes.sha256;
  const bool verified = md5_match && sha_match;
  if (verified) {
    print_status(fmt::format("Verified: {} - integrity confirmed", item.evidence_id), "ok");
  } else {
    print_status("INTEGRITY FAILURE: " + item.evidence_id, "error");
    const std::string reason =
        copy.ok() ? "copy does not match the hashes taken at collection" : "copy cannot be re-hashed: " + copy.error;
    _record_failure({item.evidence_id, item.source_path, "verification", reason}, "VERIFICATION_FAILED",
                    fmt::format("Integrity failure: {} ({}): {}", item.evidence_id, item.original_filename, reason), "");
  }
  return {item.evidence_id, item.original_filename, item.hashes.md5, copy.md5, md5_match, item.hashes.sha256,
          copy.sha256, sha_match, verified, core::get_timestamp()};
}

// Selector and indicator scan of the copies.
void EvidencePackager::_scan_copies(const RunPaths& run, std::vector<std::optional<std::string>> copies) {
  print_section("SELECTOR & IOC SCANNING");
  print_status("Scanning evidence for selectors and IOCs...", "scan");
  // The occurrences found go out to a file beside the package (where the copies are, and
  // where the examiner has made room), not to the system's temporary folder.
  selector_engine.set_spill_directory(run.out_dir.string());
  selector_engine.set_scan_workers(workers);
  std::vector<selectors::ScanRequest> scans;
  outcome.scan_limit = controls.scan_limit;
  for (std::size_t i = 0; i < evidence_items.size(); ++i) {
    if (!copies[i]) continue;
    const core::EvidenceItem& item = evidence_items[i];
    if (item.file_size > controls.scan_limit) {
      print_status(fmt::format("{} ({}, {}): not scanned (over the limit of {})", item.evidence_id,
                               item.original_filename, ui::format_size(item.file_size),
                               ui::format_size(controls.scan_limit)),
                   "warn");
      outcome.not_scanned.push_back({item.evidence_id, item.source_path, item.file_size});
      continue;
    }
    scans.push_back({std::move(*copies[i]), item.evidence_id, item.file_size});
  }
  std::vector<std::optional<std::string>>().swap(copies);
  // The engine's own limit, in whole MiB, only backs up the one above (a copy is the size
  // of its item once verified).
  const std::uint64_t limit_mb = std::min<std::uint64_t>((controls.scan_limit + (1u << 20) - 1) >> 20, INT_MAX);
  std::uint64_t total = 0;
  for (const selectors::ScanRequest& scan : scans) total += scan.size.value_or(0);
  ui::progress_stage("Scanning", total);
  selector_engine.scan_files(scans, [&](std::size_t i, const selectors::ScanResult& result) {
    const std::size_t hits = result.hit_count;
    const std::size_t iocs = result.ioc_count;
    if (hits > 0 || iocs > 0)
      print_status(fmt::format("{}: {} selector hit(s), {} new IOC(s)", scans[i].evidence_id, hits, iocs), "ioc");
    for (const std::string& error : result.errors) {  // a search that gave up; the rest was scanned
      print_status(error, "error");
      errors.push_back(error);
    }
  }, static_cast<int>(limit_mb));
  if (release_indicators) selector_engine.close_indicators();
  const std::size_t unique_iocs = selector_engine.ioc_count();
  print_status(fmt::format("Scan complete: {} unique IOCs, {} selector hits", unique_iocs,
                           selector_engine.hit_count()),
               "ok");
  _add_coc_entry("IOC_SCAN_COMPLETE", fmt::format("Selector/IOC scan completed: {} IOCs extracted", unique_iocs));
}

// The documentation set and the README. The records are taken, not kept: once written out,
// a record per item is not kept through the ZIP stage.
void EvidencePackager::_write_documentation(const RunPaths& run, core::PackageArchive& archive,
                                            std::vector<reports::FileMappingRecord> file_mapping,
                                            Verification verification) {
  print_section("GENERATING DOCUMENTATION");
  ui::progress_stage("Documenting", 0);
  {
    reports::ReportGenerator generator(case_info(), evidence_items, chain_of_custody, verification.records,
                                       file_mapping, selector_engine, tagging_engine, system_info, errors,
                                       client_logo_path, offline);
    generator.set_outcome(outcome);
    // The large documents go straight into the ZIP's form, compressed, not to files read back.
    generator.set_document_opener([&archive](const fs::path& path) { return archive.document(path); });
    for (const std::string& name : generator.generate_all(run.docs_dir)) print_status("Generated: " + name, "ok");
  }
  // The ZIP's buffers come next; the ones the documents were read through go first.
  selector_engine.release_read_buffers();
  if (release_indicators) selector_engine.release_indicators();
  _write_readme(run.package_dir / "README.txt", run.package_name);
  print_status("Generated: README.txt", "ok");
}

// The ZIP of the working folder, its hash and the sidecar; returns the package's SHA-256.
std::string EvidencePackager::_seal_package(const RunPaths& run, core::PackageArchive& archive,
                                            const std::map<std::string, std::string>& copy_hashes) {
  // The checklist is the last member written, so that it covers every other one. The copies
  // and the documents written into the ZIP's form were hashed already.
  std::map<std::string, std::string> known = archive.document_hashes(run.package_dir);
  known.insert(copy_hashes.begin(), copy_hashes.end());
  seal::write_checklist(run.package_dir, known, workers);
  print_status("Generated: " + std::string(seal::CHECKLIST_NAME), "ok");
  print_section("CREATING EVIDENCE PACKAGE");
  print_status("Creating ZIP archive: " + run.zip_filename, "pack");
  ui::progress_stage("Zipping", source_bytes(run.package_dir, true) + archive.document_bytes());
  archive.seal(run.package_dir, run.zip_path);
  print_status("Package created: " + ui::format_size(static_cast<std::uint64_t>(fs::file_size(run.zip_path))), "ok");

  const std::string package_hash = core::compute_package_hash(run.zip_path);
  base::write_file_atomic(run.sidecar_path, sidecar_text(run.package_name, case_number, package_hash));
  return package_hash;
}

void EvidencePackager::_record_seal(const RunPaths& run, const std::string& package_hash) {
  this->package_hash = package_hash;
  print_status("Package SHA-256: " + package_hash, "hash");
  _add_coc_entry("PACKAGE_SEALED", fmt::format("Evidence package '{}' created and sealed. SHA-256: {}",
                                               run.zip_filename, package_hash));
}

// The signer is named in the log inside the ZIP, which is written before the signature is made.
void EvidencePackager::_record_signer() {
  const seal::SignerFacts& f = sealing.signer->facts();
  _add_coc_entry("PACKAGE_SIGNER", fmt::format("Package sidecar to be signed by '{}' (certificate SHA-256 "
                                               "fingerprint {}, issued by '{}')",
                                               f.subject, f.fingerprint, f.issuer));
}

void EvidencePackager::_sign_sidecar(const RunPaths& run) {
  base::write_file_atomic(run.signature_path, sealing.signer->sign_detached(base::read_file(run.sidecar_path)));
  signature_path = run.signature_path.string();
  print_status("Signature: " + run.signature_path.filename().string() + " (signed by " +
                   sealing.signer->facts().subject + ")",
               "hash");
}

// A missing timestamp leaves the package valid: the run says so and ends with status 3.
void EvidencePackager::_timestamp_package(const RunPaths& run, const std::string& package_hash) {
  try {
    const seal::Sha256 digest = signature_path.empty() ? *core::sha256_from_hex(package_hash)
                                                       : core::sha256_of(base::read_file(signature_path));
    print_status("Requesting a timestamp from " + sealing.tsa_url, "info");
    base::write_file_atomic(run.timestamp_path, seal::request_timestamp(sealing.tsa_url, digest));
    timestamp_path = run.timestamp_path.string();
    print_status("Timestamp: " + run.timestamp_path.filename().string(), "ok");
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    timestamp_error = base::failure_text(e);
    print_status("Timestamp missing: " + timestamp_error, "error");
  }
}

// With a password or recipients, the archive is told the password and the custody log the
// method (and the recipients' certificates), before the documents are written.
EvidencePackager::Envelope EvidencePackager::_plan_encryption(const RunPaths& run, core::PackageArchive& archive) {
  Envelope envelope;
  if (recipient_certificates.empty() && !_password) return envelope;
  std::string text = "Package members encrypted with AES-256 (WinZip AE-2: PBKDF2-HMAC-SHA1, a salt per member, "
                     "HMAC-SHA1 authentication, CRC fields 0); ";
  if (recipient_certificates.empty()) {
    archive.encrypt_with(std::move(*_password));
    text += "password set by the examiner (not recorded)";
  } else {
    for (const std::string& path : recipient_certificates)
      envelope.recipients.push_back(core::load_recipient_certificate(path));
    envelope.password = core::random_package_password();
    archive.encrypt_with(envelope.password);
    text += fmt::format("random password sealed in {} (CMS EnvelopedData) for {} recipient(s):", 
                        run.envelope_path.filename().string(), envelope.recipients.size());
    for (const core::RecipientCertificate& r : envelope.recipients)
      text += fmt::format(" {} (SHA-256 {});", r.subject, r.sha256_fingerprint);
    text.pop_back();
  }
  if (_password) OPENSSL_cleanse(_password->data(), _password->size());
  _password.reset();
  _add_coc_entry("PACKAGE_ENCRYPTED", text);
  return envelope;
}

void EvidencePackager::_write_envelope(const RunPaths& run, Envelope& envelope) {
  if (envelope.recipients.empty()) return;
  base::write_file_atomic(run.envelope_path, core::seal_for_recipients(envelope.password, envelope.recipients));
  OPENSSL_cleanse(envelope.password.data(), envelope.password.size());
  print_status(fmt::format("Key envelope: {} ({} recipient(s))", run.envelope_path.filename().string(),
                           envelope.recipients.size()),
               "ok");
}

// The complete log, sealing entry included, goes with the working folder.
void EvidencePackager::_write_final_log(const RunPaths& run) {
  base::write_json_file(run.docs_dir / "chain_of_custody_final.json", base::JsonChars::Ascii,
                        [&](base::JsonStream& out) {
                          out.begin_array();
                          for (const core::ChainOfCustodyEntry& e : chain_of_custody) out.document(e.to_dict());
                          out.end_array();
                        });
}

}  // namespace quarn::packager
