#include "packager/evidence_packager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <malloc.h>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/ordered_work.hpp"
#include "base/platform.hpp"
#include "base/time_util.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "core/file_copy.hpp"
#include "core/zip_writer.hpp"
#include "reports/report_generator.hpp"
#include "ui/console.hpp"

namespace quarn::packager {

namespace fs = std::filesystem;
using ui::print_section;
using ui::print_status;

std::string safe_case_name(const std::string& case_number) {
  std::string s = case_number;
  for (char& c : s) {
    if (c == '/' || c == '\\') c = '-';
    else if (c == ' ') c = '_';
  }
  return s;
}

std::string category_folder(const std::string& category) {
  std::string s = category;
  for (char& c : s) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  if (s == "." || s == "..") s = "_";
  return s;
}

namespace {

base::Json collect_system_info() {
  base::Json j;
  j["hostname"] = base::hostname();
  j["os"] = base::os_name() + " " + base::os_release();
  j["os_version"] = base::os_version();
  j["architecture"] = base::machine();
  j["runtime_version"] = base::compiler_version();
  j["tool_name"] = std::string(ui::TOOL_FULL_NAME);
  j["tool_version"] = std::string(ui::VERSION);
  j["username"] = base::login_name();
  return j;
}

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
    if (!path_present(output_dir / (name + ".zip")) && !path_present(output_dir / (name + ".sha256"))) {
      if (::mkdir(dir.c_str(), 0777) == 0) return {name, dir};
      if (errno != EEXIST) throw std::runtime_error(base::errno_text(errno, dir));
    }
    wait_for_next_second();
  }
}

// Regular files under `root`, top-down: each folder's files in listing order, then its
// subfolders in listing order.
void collect_zip_entries(const fs::path& dir, const fs::path& base_dir, std::vector<core::ZipEntry>& out) {
  std::vector<fs::path> subdirs;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.is_symlink()) continue;
    if (e.is_directory()) subdirs.push_back(e.path());
    else if (e.is_regular_file()) out.push_back({e.path().string(), e.path().lexically_relative(base_dir).generic_string()});
  }
  for (const fs::path& d : subdirs) collect_zip_entries(d, base_dir, out);
}

// How many files the hashing workers may run ahead of the one being taken in: enough that
// with many small files neither core waits; with large files only one per worker is read.
constexpr std::size_t HASH_WINDOW = 64;

// Files of a folder for recursive collection: top-down, depth first; each folder's
// non-folder names sorted, subfolders in listing order, links to folders not followed,
// folders that cannot be listed passed over.
void walk_sorted(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::string> files;
  std::vector<fs::path> subdirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    bool is_dir = it->is_directory(kind_ec);
    if (is_dir) {
      if (!it->is_symlink(kind_ec)) subdirs.push_back(it->path());
    } else {
      files.push_back(it->path().filename().string());
    }
  }
  if (ec) return;
  std::sort(files.begin(), files.end());
  for (const std::string& f : files) out.push_back(dir / f);
  for (const fs::path& d : subdirs) walk_sorted(d, out);
}

}  // namespace

EvidencePackager::EvidencePackager(const CaseOptions& o)
    : case_number(o.case_number),
      case_name(o.case_name),
      examiner(o.examiner),
      organization(o.organization),
      agency(o.agency),
      description(o.description),
      classification(o.classification),
      output_dir(base::absolute_path(o.output_dir).string()),
      client_logo_path(o.client_logo_path),
      offline(o.offline),
      package_id("QUARN-" + base::local_strftime(base::now_us(), "%Y%m%d") + "-" + base::short_id()),
      start_time(core::get_timestamp()),
      system_info(collect_system_info()) {
  _add_coc_entry("PACKAGE_CREATED",
                 fmt::format("Evidence package {} initialized for case {}", package_id, case_number));
}

void EvidencePackager::_add_coc_entry(const std::string& action, const std::string& text,
                                      const std::vector<std::string>& evidence_ids) {
  chain_of_custody.emplace_back(action, examiner, text, evidence_ids);
}

base::Json EvidencePackager::case_info() const {
  base::Json j;
  j["case_number"] = case_number;
  j["case_name"] = case_name;
  j["description"] = description;
  j["agency"] = agency;
  j["examiner"] = examiner;
  j["organization"] = organization;
  j["classification"] = classification;
  j["package_id"] = package_id;
  j["start_time"] = start_time;
  return j;
}

void EvidencePackager::add_evidence_file(const std::string& filepath, const std::string& category,
                                         const std::string& notes) {
  std::optional<core::EvidenceItem> item = _begin_evidence_file(filepath, category, notes);
  if (!item) return;
  item->compute_integrity();
  _finish_evidence_file(std::move(*item));
}

std::optional<core::EvidenceItem> EvidencePackager::_begin_evidence_file(const std::string& filepath,
                                                                         const std::string& category,
                                                                         const std::string& notes) {
  std::string path = base::absolute_path(filepath).string();
  // The status that decides whether this is a regular file is the one the item records.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::string msg = "File not found: " + path;
    errors.push_back(msg);
    print_status(msg, "error");
    return std::nullopt;
  }
  ++evidence_counter;
  core::EvidenceItem item(std::move(path), evidence_counter, category, st);
  item.notes = notes;
  print_status(fmt::format("Hashing: {} ({})", item.original_filename, ui::format_size(item.file_size)), "hash");
  return item;
}

void EvidencePackager::_finish_evidence_file(core::EvidenceItem item) {
  _add_coc_entry("EVIDENCE_COLLECTED",
                 fmt::format("File '{}' collected and hashed | MD5: {}... | SHA-256: {}...", item.original_filename,
                             item.hashes.md5.substr(0, 16), item.hashes.sha256.substr(0, 16)),
                 {item.evidence_id});
  evidence_items.push_back(std::move(item));
}

void EvidencePackager::add_evidence_directory(const std::string& directory, const std::string& category,
                                              bool recursive) {
  fs::path dir = base::absolute_path(directory);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::string msg = "Directory not found: " + dir.string();
    errors.push_back(msg);
    print_status(msg, "error");
    return;
  }
  print_status("Scanning directory: " + dir.string(), "info");

  std::vector<fs::path> files;
  if (recursive) {
    walk_sorted(dir, files);
  } else {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::error_code kind_ec;
      if (fs::is_regular_file(dir / n, kind_ec)) files.push_back(dir / n);
    }
  }
  // Room for this folder's items at once, growing as push_back would across folders.
  auto make_room = [](auto& v, std::size_t more) {
    if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
  };
  make_room(evidence_items, files.size());
  make_room(chain_of_custody, files.size() + 1);
  // The files are hashed on worker threads, a window ahead, and taken in as
  // add_evidence_file takes them, one after another in walk order. A worker hashes only what
  // is a regular file when it gets to it (never a pipe or a device); the check that counts is
  // the one made at the file's turn.
  std::optional<core::EvidenceItem> pending;
  base::ordered_work<std::optional<core::Hashes>>(
      files.size(), HASH_WINDOW,
      [&](std::size_t k) -> std::optional<core::Hashes> {
        std::error_code kind_ec;
        if (!fs::is_regular_file(files[k], kind_ec)) return std::nullopt;
        return core::compute_hashes(files[k]);
      },
      [&](std::size_t, std::optional<core::Hashes> hashes) {
        if (!pending) return;
        if (hashes) {
          pending->hashes = std::move(*hashes);
        } else {
          pending->compute_integrity();  // it became a regular file after the worker looked
        }
        _finish_evidence_file(std::move(*pending));
        pending.reset();
      },
      [&](std::size_t k) { pending = _begin_evidence_file(files[k].string(), category, ""); });
  _add_coc_entry("DIRECTORY_INGESTED", fmt::format("Directory '{}' scanned ({}), {} files identified", dir.string(),
                                                   recursive ? "recursive" : "non-recursive", files.size()));
}

std::string EvidencePackager::generate_package() {
  if (evidence_items.empty()) {
    print_status("No evidence items to package!", "error");
    return "";
  }

  // Working folder.
  const fs::path out_dir(output_dir);
  auto [package_name, package_dir] = claim_package_dir(out_dir, safe_case_name(case_number));
  const fs::path evidence_dir = package_dir / "evidence";
  const fs::path docs_dir = package_dir / "documentation";
  fs::create_directories(evidence_dir);
  fs::create_directories(docs_dir);

  // Copies under standardized names.
  print_section("PACKAGING EVIDENCE");
  print_status("Copying evidence files with standardized naming...", "info");
  std::vector<reports::FileMappingRecord> file_mapping;
  // Each copy's path, as text (a std::filesystem::path also keeps its parsed components).
  std::vector<std::optional<std::string>> copies(evidence_items.size());
  std::set<std::string> warned_categories, made_folders;
  // Small copies are compressed for the ZIP while the stages before it leave a core idle;
  // the streams go to a file beside the package, like the scan's occurrences.
  core::ZipPrecompressor zip_ahead(out_dir);
  for (std::size_t i = 0; i < evidence_items.size(); ++i) {
    const core::EvidenceItem& item = evidence_items[i];
    const std::string folder = category_folder(item.category);
    if (folder != item.category && warned_categories.insert(item.category).second)
      print_status(fmt::format("Category '{}' is not a plain folder name; its files go to evidence/{}/",
                               item.category, folder),
                   "warn");
    const fs::path cat_dir = folder.empty() ? evidence_dir : evidence_dir / folder;
    if (made_folders.insert(folder).second) fs::create_directories(cat_dir);
    const std::string standardized_name = item.evidence_id + "_" + item.original_filename;
    const fs::path dest = cat_dir / standardized_name;
    try {
      core::copy_file_with_metadata(item.source_path, dest);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::exception& e) {
      errors.push_back(fmt::format("Failed to copy {}: {}", item.source_path, e.what()));
      print_status(fmt::format("Failed to copy {}: {}", item.original_filename, e.what()), "error");
      continue;
    }
    print_status(fmt::format("Copied: {} -> {}", item.evidence_id, standardized_name), "file");
    file_mapping.push_back({item.evidence_id, standardized_name, item.source_path,
                            dest.lexically_relative(package_dir).string()});
    copies[i] = dest.string();
    zip_ahead.add(*copies[i], item.file_size, item.hashes.sha256);
  }
  _add_coc_entry("EVIDENCE_COPIED",
                 fmt::format("{} evidence files copied to package with standardized naming", file_mapping.size()));

  // Re-hash and compare.
  print_section("INTEGRITY VERIFICATION");
  print_status("Re-hashing copied files to verify integrity...", "info");
  bool all_verified = true;
  std::vector<reports::VerificationRecord> verification;
  std::vector<std::size_t> copied;  // the items that have a copy
  for (std::size_t i = 0; i < evidence_items.size(); ++i)
    if (copies[i]) copied.push_back(i);
  // Copies are hashed on worker threads, a window ahead, and compared in item order.
  base::ordered_work<core::Hashes>(
      copied.size(), HASH_WINDOW, [&](std::size_t k) { return core::compute_hashes(*copies[copied[k]]); },
      [&](std::size_t k, core::Hashes copy) {
        const core::EvidenceItem& item = evidence_items[copied[k]];
        const bool md5_match = copy.md5 == item.hashes.md5;
        const bool sha_match = copy.sha256 == item.hashes.sha256;
        const bool verified = md5_match && sha_match;
        if (verified) {
          print_status(fmt::format("Verified: {} - integrity confirmed", item.evidence_id), "ok");
        } else {
          print_status("INTEGRITY FAILURE: " + item.evidence_id, "error");
          all_verified = false;
        }
        verification.push_back({item.evidence_id, item.original_filename, item.hashes.md5, copy.md5,
                                md5_match, item.hashes.sha256, copy.sha256, sha_match, verified,
                                core::get_timestamp()});
      });
  _add_coc_entry("INTEGRITY_VERIFIED",
                 fmt::format("All {} evidence files re-hashed and compared. Result: {}", verification.size(),
                             all_verified ? "ALL PASSED" : "FAILURES DETECTED"));

  // Selector and indicator scan of the copies.
  print_section("SELECTOR & IOC SCANNING");
  print_status("Scanning evidence for selectors and IOCs...", "scan");
  // The occurrences found go out to a file beside the package (where the copies are, and
  // where the examiner has made room), not to the system's temporary folder.
  selector_engine.set_spill_directory(out_dir.string());
  std::vector<selectors::ScanRequest> scans;
  for (std::size_t i = 0; i < evidence_items.size(); ++i) {
    if (copies[i]) scans.push_back({std::move(*copies[i]), evidence_items[i].evidence_id, evidence_items[i].file_size});
  }
  std::vector<std::optional<std::string>>().swap(copies);
  selector_engine.scan_files(scans, [&](std::size_t i, const selectors::ScanResult& result) {
    const std::size_t hits = result.hit_count;
    const std::size_t iocs = result.ioc_count;
    if (hits > 0 || iocs > 0)
      print_status(fmt::format("{}: {} selector hit(s), {} new IOC(s)", scans[i].evidence_id, hits, iocs), "ioc");
    for (const std::string& error : result.errors) {  // a search that gave up; the rest was scanned
      print_status(error, "error");
      errors.push_back(error);
    }
  });
  std::vector<selectors::ScanRequest>().swap(scans);
  const std::size_t unique_iocs = selector_engine.iocs.size();
  print_status(fmt::format("Scan complete: {} unique IOCs, {} selector hits", unique_iocs,
                           selector_engine.all_hits.size()),
               "ok");
  _add_coc_entry("IOC_SCAN_COMPLETE", fmt::format("Selector/IOC scan completed: {} IOCs extracted", unique_iocs));

  // Documentation set and README.
  print_section("GENERATING DOCUMENTATION");
  {
    reports::ReportGenerator generator(case_info(), evidence_items, chain_of_custody, verification, file_mapping,
                                       selector_engine, tagging_engine, system_info, errors, client_logo_path,
                                       offline);
    for (const std::string& name : generator.generate_all(docs_dir)) print_status("Generated: " + name, "ok");
  }
  _write_readme(package_dir / "README.txt", package_name);
  print_status("Generated: README.txt", "ok");
  // Written out now; a record per item is not kept through the ZIP stage.
  std::vector<reports::FileMappingRecord>().swap(file_mapping);
  std::vector<reports::VerificationRecord>().swap(verification);
  // What is compressed ahead by now is what the ZIP stage gets; the thread stops here so
  // that its memory is given back with the rest.
  zip_ahead.finish();
  // The stages before have freed far more than they keep, much of it in the worker threads'
  // allocation arenas, which do not give freed pages back on their own; the ZIP stage's
  // buffers would otherwise come on top of them.
  ::malloc_trim(0);

  // ZIP.
  print_section("CREATING EVIDENCE PACKAGE");
  const std::string zip_filename = package_name + ".zip";
  const fs::path zip_path = out_dir / zip_filename;
  print_status("Creating ZIP archive: " + zip_filename, "pack");
  std::vector<core::ZipEntry> entries;
  collect_zip_entries(package_dir, out_dir, entries);
  core::write_zip(zip_path, entries, &zip_ahead);
  print_status("Package created: " + ui::format_size(static_cast<std::uint64_t>(fs::file_size(zip_path))), "ok");

  // Package hash and sidecar.
  const std::string package_hash = core::compute_package_hash(zip_path);
  const std::string nl(base::LINE_END);
  std::string sidecar;
  sidecar += "# QUARN Evidence Package Hash Verification" + nl;
  sidecar += "# Generated: " + core::get_timestamp() + nl;
  sidecar += "# Package: " + zip_filename + nl;
  sidecar += "# Case: " + case_number + nl;
  sidecar += fmt::format("# Tool: {} v{}", ui::TOOL_FULL_NAME, ui::VERSION) + nl;
  sidecar += "#" + nl;
  sidecar += "# To verify on Linux/Mac: sha256sum -c " + package_name + ".sha256" + nl;
  sidecar += "# To verify on Windows:   certutil -hashfile " + zip_filename + " SHA256" + nl;
  sidecar += "#" + nl;
  sidecar += package_hash + "  " + zip_filename + nl;
  base::write_file_atomic(out_dir / (package_name + ".sha256"), sidecar);
  print_status("Package SHA-256: " + package_hash, "hash");

  _add_coc_entry("PACKAGE_SEALED",
                 fmt::format("Evidence package '{}' created and sealed. SHA-256: {}", zip_filename, package_hash));

  // The complete log, sealing entry included, goes with the working folder.
  base::write_json_file(docs_dir / "chain_of_custody_final.json", base::JsonChars::Ascii, [&](base::JsonStream& out) {
    out.begin_array();
    for (const core::ChainOfCustodyEntry& e : chain_of_custody) out.document(e.to_dict());
    out.end_array();
  });

  // The archived files are unlinked by two threads, each taking one half of the list (whose
  // files lie together by folder); what remains (folders, the final log) goes after them.
  {
    const std::size_t half = entries.size() / 2;
    auto unlink_range = [&entries](std::size_t from, std::size_t to) {
      for (std::size_t k = from; k < to; ++k) ::unlink(entries[k].source.c_str());
    };
    std::thread other;
    try {
      other = std::thread(unlink_range, half, entries.size());
    } catch (const std::system_error&) {  // no thread to be had: one does it all
      unlink_range(half, entries.size());
    }
    unlink_range(0, half);
    if (other.joinable()) other.join();
  }
  std::error_code ec;
  fs::remove_all(package_dir, ec);

  _print_summary(zip_path.string(), package_hash, all_verified);
  return zip_path.string();
}

}  // namespace quarn::packager
