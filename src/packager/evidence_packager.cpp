/*
 * Collects evidence into a package: it names files and folders, checks the output folder, walks
 * source folders into an ordered entry list, and plans each source without reading it. Each file
 * passes through _begin_evidence_file (checks and a number), then hashing, then
 * _finish_evidence_file (custody entry and item). Every refusal goes to the error list, the
 * console, the chain of custody and the outcome, through one of the _record_ methods. For folders,
 * the hashing runs on worker threads, but items are begun and finished strictly in walk order. All
 * of this shares evidence_counter, evidence_items, chain_of_custody, errors and outcome.
 */
#include "packager/evidence_packager.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/ordered_work.hpp"
#include "base/platform.hpp"
#include "base/time_util.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "base/work_meter.hpp"
#include "reports/report_generator.hpp"
#include "ui/console.hpp"

namespace quarn::packager {

namespace fs = std::filesystem;
using ui::print_section;
using ui::print_status;

namespace {

// Byte budget for one standardized name; standardized_name_for cuts the original name's stem so
// that id, "_", stem and extension stay within it.
constexpr std::size_t NAME_MAX_BYTES = 255;

}  // namespace

// Slashes and backslashes become "-", spaces and ASCII control characters "_", then
// base::utf8_prefix cuts the result to 200 bytes; for example "17/3 A" gives "17-3_A".
std::string safe_case_name(const std::string& case_number) {
  std::string s = case_number;
  for (char& c : s) {
    if (c == '/' || c == '\\') c = '-';
    else if (c == ' ' || base::is_ascii_control(c)) c = '_';
  }
  return std::string(base::utf8_prefix(s, 200));
}

// Returns "<id>_<name>" whole when it fits in 255 bytes; otherwise only the stem is shortened, so
// the id and any kept extension survive.
std::string standardized_name_for(const std::string& evidence_id, const std::string& original_filename) {
  std::string name = evidence_id + "_" + original_filename;
  if (name.size() <= NAME_MAX_BYTES) return name;
  // The extension is kept when it looks like one (short, not the whole name).
  std::string_view stem = original_filename, ext;
  const std::size_t dot = original_filename.rfind('.');
  // dot > 0 keeps a name such as ".bashrc" whole as its stem; the extension, dot included, may be
  // at most 16 bytes.
  if (dot != std::string::npos && dot > 0 && original_filename.size() - dot <= 16) {
    stem = std::string_view(original_filename).substr(0, dot);
    ext = std::string_view(original_filename).substr(dot);
  }
  // Example: id "E-001" (5 bytes) and ".log" (4 bytes) leave room for 255 - 5 - 1 - 4 = 245 bytes
  // of stem.
  const std::size_t room = NAME_MAX_BYTES - evidence_id.size() - 1 - ext.size();
  return evidence_id + "_" + std::string(base::utf8_prefix(stem, room)) + std::string(ext);
}

// Returns the message that makes the folder unusable, or nullopt when it is usable or its free
// space cannot be measured; `warning`, if given, is set only when the copies fit but copies plus
// ZIP may not.
std::optional<std::string> output_folder_problem(const fs::path& output_dir, std::uint64_t evidence_bytes,
                                                 std::string* warning) {
  // A file that is made and goes again: the one sure test that the folder takes files.
  const int probe = base::open_unnamed_temp(output_dir);
  if (probe < 0)
    return fmt::format("Output folder is not writable: {}", base::errno_text(errno, output_dir));
  ::close(probe);
  struct statvfs vfs {};
  if (::statvfs(output_dir.c_str(), &vfs) != 0) return std::nullopt;  // no figure to go by
  // Blocks available to an unprivileged process times the fragment size, per statvfs.
  const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  const std::uint64_t needed = space_needed(evidence_bytes);
  // Example: 100 MiB of evidence needs 100 + max(16, 5) = 116 MiB here.
  if (free_bytes < needed)
    return fmt::format(
        "Not enough free space in {}: {} free, but the package needs at least {} ({} of evidence to copy, and "
        "room for its documentation)",
        output_dir.string(), ui::format_size(free_bytes), ui::format_size(needed), ui::format_size(evidence_bytes));
  // The ZIP is written while the copies still exist; evidence that does not compress needs
  // as much room again.
  if (warning != nullptr && free_bytes < needed + evidence_bytes)
    *warning = fmt::format(
        "Free space in {} ({}) may not be enough for the copies and the ZIP at once (up to {}); the ZIP stage "
        "fails if the evidence does not compress",
        output_dir.string(), ui::format_size(free_bytes), ui::format_size(needed + evidence_bytes));
  return std::nullopt;
}

// The documentation allowance is the larger of 16 MiB and a twentieth of the evidence, so 1 GiB of
// evidence asks for 1 GiB plus 51.2 MiB.
std::uint64_t space_needed(std::uint64_t evidence_bytes) {
  // Room for the copies and for the documentation set beside them.
  return evidence_bytes + std::max<std::uint64_t>(16u << 20, evidence_bytes / 20);
}

// Walks up from the absolute path to the nearest existing folder, so a path not yet created still
// gets a figure; nullopt when statvfs fails there.
std::optional<std::uint64_t> free_space(const fs::path& path) {
  fs::path p = base::absolute_path(path);
  std::error_code ec;
  while (!fs::is_directory(p, ec) && p.has_relative_path()) p = p.parent_path();
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// Separators and NUL become "_", and "." or ".." become "_", so a category cannot name the current
// or parent folder; an empty category is returned empty.
std::string category_folder(const std::string& category) {
  std::string s = category;
  for (char& c : s) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  if (s == "." || s == "..") s = "_";
  return s;
}

namespace {

// Host, OS, architecture, runtime, tool and login name, gathered once when the packager is
// constructed.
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

// What a folder walk met at one place, in walk order.
struct WalkEntry {
  // File means a regular file when the walk looked; Special means anything else that is not a link
  // or folder; Unreadable means a folder or entry whose status could not be taken.
  enum class Kind { File, Special, Symlink, Unreadable };
  Kind kind;
  fs::path path;
  std::string detail;  // the special file's kind, the link's target, or why it cannot be read
  std::string text = "";  // for what cannot be read: the error's line
};

// Wording for the reasons; "folder" appears because refusal uses it for a folder given where a
// file was expected.
const char* special_kind(fs::file_type t) {
  switch (t) {
    case fs::file_type::fifo: return "named pipe";
    case fs::file_type::socket: return "socket";
    case fs::file_type::character: return "character device";
    case fs::file_type::block: return "block device";
    case fs::file_type::directory: return "folder";
    default: return "unknown kind";
  }
}

// For example, error 13 gives "[Errno 13] " followed by strerror's text for it.
std::string errno_reason(int err) { return fmt::format("[Errno {}] {}", err, std::strerror(err)); }

// What a walk leaves out: paths below `root` that the controls exclude, counted.
struct Exclusion {
  // Held by reference, so an Exclusion must not outlive the root and controls it was built on.
  const fs::path& root;
  const CollectionControls& controls;
  std::size_t count = 0;

  // An empty glob list returns before the relative path is built. An excluded folder counts once,
  // since its contents are never walked; for root /ev, /ev/logs/a.tmp is matched as "logs/a.tmp".
  bool leaves_out(const fs::path& p) {
    if (controls.exclude.empty() || !controls.excluded(p.lexically_relative(root).generic_string())) return false;
    ++count;
    return true;
  }
};

// One folder's entries: its non-folder names sorted by code point, then (when recursive) its
// subfolders in listing order, each walked the same way. Links are recorded, never
// followed. A folder that cannot be listed or searched is one entry with its reason. What
// `exclusion` leaves out is not entered (an excluded folder is not walked).
void walk_folder(const fs::path& dir, bool recursive, std::vector<WalkEntry>& out, Exclusion* exclusion = nullptr) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // The folder cannot be opened for listing: it becomes one Unreadable entry for its own path.
    out.push_back({WalkEntry::Kind::Unreadable, dir, "folder cannot be read: " + errno_reason(ec.value()),
                   fmt::format("Folder cannot be read: {} ({})", dir.string(), errno_reason(ec.value()))});
    return;
  }
  // Without search permission the names can be listed but no file in it can be opened.
  if (::access(dir.c_str(), X_OK) != 0) {
    out.push_back({WalkEntry::Kind::Unreadable, dir, "folder cannot be searched (no search permission)",
                   "Folder cannot be searched (no search permission): " + dir.string()});
    return;
  }
  // Each entry is paired with its file name, which serves as the sort key.
  std::vector<std::pair<std::string, WalkEntry>> here;
  std::vector<fs::path> subdirs;
  // increment(ec) does not throw: an error in mid-listing ends the loop with ec set, and the check
  // after the loop reports it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    // symlink_status does not follow links, so a link to a folder is recorded as a link and never
    // walked.
    const fs::file_status st = it->symlink_status(kind_ec);
    const fs::path& p = it->path();
    // Exclusion comes before the kind test, so an excluded folder is neither entered nor listed,
    // and an entry whose status failed can still be excluded.
    if (exclusion != nullptr && exclusion->leaves_out(p)) continue;
    WalkEntry e{WalkEntry::Kind::File, p, ""};
    if (kind_ec) {
      e = {WalkEntry::Kind::Unreadable, p, "cannot be examined: " + errno_reason(kind_ec.value()),
           fmt::format("Cannot examine {}: {}", p.string(), errno_reason(kind_ec.value()))};
    } else if (st.type() == fs::file_type::directory) {
      // Without recursion, subfolders are dropped silently, with no entry.
      if (recursive) subdirs.push_back(p);
      continue;
    } else if (st.type() == fs::file_type::symlink) {
      std::error_code link_ec;
      const fs::path target = fs::read_symlink(p, link_ec);
      // The target text is empty when the link cannot be read.
      e = {WalkEntry::Kind::Symlink, p, link_ec ? std::string() : target.string()};
    } else if (st.type() != fs::file_type::regular) {
      e = {WalkEntry::Kind::Special, p, special_kind(st.type())};
    }
    here.emplace_back(p.filename().string(), std::move(e));
  }
  // A listing that fails partway discards what was gathered from this folder and reports the
  // folder as one Unreadable entry instead.
  if (ec) {
    out.push_back({WalkEntry::Kind::Unreadable, dir, "folder cannot be read: " + errno_reason(ec.value()),
                   fmt::format("Folder cannot be read: {} ({})", dir.string(), errno_reason(ec.value()))});
    return;
  }
  // std::string compares as unsigned bytes, which for UTF-8 names is code point order.
  std::sort(here.begin(), here.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [name, e] : here) out.push_back(std::move(e));
  // Subfolders come after all of this folder's files, unsorted, each walked recursively.
  for (const fs::path& d : subdirs) walk_folder(d, true, out, exclusion);
}

}  // namespace

// A dry run of collection that reads no file contents. The top path is taken with stat, so a link
// given as the source is followed; links inside a folder are only recorded.
SourcePlan plan_source(const fs::path& path, bool recursive, const CollectionControls& controls) {
  SourcePlan plan;
  struct stat st {};
  // The fate is Collect, or OverSize when the controls' size limit is exceeded.
  auto regular = [&](const std::string& p, std::uint64_t size) {
    plan.files.push_back({controls.over_size(size) ? PlannedFile::Fate::OverSize : PlannedFile::Fate::Collect, p, size});
  };
  if (::stat(path.c_str(), &st) != 0) {
    // found stays false when neither stat nor lstat succeeds, for example for a path that does not
    // exist.
    plan.found = ::lstat(path.c_str(), &st) == 0;  // a dangling link is there, but no file
    if (plan.found) plan.files.push_back({PlannedFile::Fate::Unreadable, path.string(), 0, "dangling symbolic link"});
    return plan;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode)) regular(path.string(), static_cast<std::uint64_t>(st.st_size));
    else plan.files.push_back({PlannedFile::Fate::NotRegular, path.string(), 0, "not a regular file"});
    return plan;
  }
  std::vector<WalkEntry> entries;
  Exclusion exclusion{path, controls};
  walk_folder(path, recursive, entries, &exclusion);
  plan.excluded = exclusion.count;
  for (const WalkEntry& e : entries) {
    const std::string p = e.path.string();
    switch (e.kind) {
      case WalkEntry::Kind::File:
        // A file that vanished since the walk fails lstat and is left out of the plan without a
        // record.
        if (::lstat(e.path.c_str(), &st) == 0) regular(p, static_cast<std::uint64_t>(st.st_size));
        break;
      case WalkEntry::Kind::Symlink: plan.files.push_back({PlannedFile::Fate::Symlink, p, 0, e.detail}); break;
      case WalkEntry::Kind::Special: plan.files.push_back({PlannedFile::Fate::NotRegular, p, 0, e.detail}); break;
      case WalkEntry::Kind::Unreadable: plan.files.push_back({PlannedFile::Fate::Unreadable, p, 0, e.detail}); break;
    }
  }
  return plan;
}

// Only Collect files count: over-size files, links, special and unreadable entries add nothing.
std::uint64_t source_bytes(const fs::path& path, bool recursive, const CollectionControls& controls) {
  std::uint64_t total = 0;
  for (const PlannedFile& f : plan_source(path, recursive, controls).files)
    if (f.fate == PlannedFile::Fate::Collect) total += f.size;
  return total;
}

// output_dir is made absolute, and package_id is "QUARN-", the local date as %Y%m%d, "-" and a
// short id. _password_mode records whether a password was given at all.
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
      workers(o.workers),
      package_id("QUARN-" + base::local_strftime(base::now_us(), "%Y%m%d") + "-" + base::short_id()),
      start_time(core::get_timestamp()),
      sealing(o.sealing),
      system_info(collect_system_info()),
      recipient_certificates(o.recipient_certificates),
      _password(o.password),
      _password_mode(o.password.has_value()) {
  _add_coc_entry("PACKAGE_CREATED",
                 fmt::format("Evidence package {} initialized for case {}", package_id, case_number));
}

void EvidencePackager::_add_coc_entry(const std::string& action, const std::string& text,
                                      const std::vector<std::string>& evidence_ids) {
  // Each entry records the action, the examiner, the text and the evidence ids it concerns.
  chain_of_custody.emplace_back(action, examiner, text, evidence_ids);
}

base::Json EvidencePackager::case_info() const {
  base::Json info{
      {"case_number", case_number},
      {"case_name", case_name},
      {"description", description},
      {"agency", agency},
      {"examiner", examiner},
      {"organization", organization},
      {"classification", classification},
      {"package_id", package_id},
      {"start_time", start_time}
  };
  // "package_encryption" appears only when the package is encrypted.
  if (const std::string mode = encryption_mode(); !mode.empty()) info["package_encryption"] = mode;
  return info;
}

// Recipient certificates win over a plain password; an empty string means no encryption.
std::string EvidencePackager::encryption_mode() const {
  if (!recipient_certificates.empty())
    return fmt::format("AES-256 (WinZip AE-2), password sealed for {} recipient certificate(s)",
                       recipient_certificates.size());
  if (_password_mode) return "AES-256 (WinZip AE-2), password set by the examiner";
  return "";
}

// One failure reaches four places: errors, the console (unless console_text is empty), a chain
// entry that names the evidence id if there is one, and outcome.failed_items.
void EvidencePackager::_record_failure(reports::FailedItemRecord record, const std::string& action,
                                       const std::string& error_text, const std::string& console_text) {
  errors.push_back(error_text);
  if (!console_text.empty()) print_status(console_text, "error");
  std::vector<std::string> ids;
  // Refusals made before numbering carry an empty id, so their chain entry names no evidence.
  if (!record.evidence_id.empty()) ids.push_back(record.evidence_id);
  _add_coc_entry(action, error_text, ids);
  outcome.failed_items.push_back(std::move(record));
}

namespace {

// Why `path` is not a file to collect (its reason, and the line that says so), given its
// status, or the error `err` that taking it gave (status null).
std::pair<std::string, std::string> refusal(const std::string& path, const struct stat* status, int err) {
  if (status != nullptr) {
    const struct stat& st = *status;
    // Links are not among these tests; the caller deals with a link before it calls here.
    fs::file_type t = S_ISDIR(st.st_mode)    ? fs::file_type::directory
                      : S_ISFIFO(st.st_mode) ? fs::file_type::fifo
                      : S_ISSOCK(st.st_mode) ? fs::file_type::socket
                      : S_ISCHR(st.st_mode)  ? fs::file_type::character
                      : S_ISBLK(st.st_mode)  ? fs::file_type::block
                                             : fs::file_type::unknown;
    const std::string kind = special_kind(t);
    return std::pair{"not a regular file (" + kind + ")", fmt::format("Not a regular file ({}): {}", kind, path)};
  }
  struct stat link {};
  // A missing path that lstat still finds as a link is a dangling link; a target that cannot be
  // read prints as empty.
  if (err == ENOENT && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    const std::string target = fs::read_symlink(path, ec).string();
    return std::pair{"dangling symbolic link (its target " + target + " does not exist)",
                     fmt::format("Dangling symbolic link: {} -> {}", path, target)};
  }
  // ENOTDIR, a path component that is not a folder, is reported as not found.
  if (err == ENOENT || err == ENOTDIR) return std::pair{std::string("file not found"), "File not found: " + path};
  if (err == ELOOP) return std::pair{std::string("symbolic link loop"), "Symbolic link loop: " + path};
  return std::pair{"cannot be examined: " + errno_reason(err), fmt::format("Cannot examine {}: {}", path, errno_reason(err))};
}

}  // namespace

void EvidencePackager::add_evidence_file(const std::string& filepath, const std::string& category,
                                         const std::string& notes) {
  // Refusals happen in begin; hashing happens between begin and finish; finish accepts or rejects
  // on the hashes.
  std::optional<core::EvidenceItem> item = _begin_evidence_file(filepath, category, notes);
  if (!item) return;
  item->compute_integrity();
  _finish_evidence_file(std::move(*item));
}

std::optional<core::EvidenceItem> EvidencePackager::_begin_evidence_file(const std::string& filepath,
                                                                         const std::string& category,
                                                                         const std::string& notes, bool follow_links,
                                                                         const UploadedFile* upload) {
  std::string path = base::absolute_path(filepath).string();
  // The status that decides whether this is a regular file is the one the item records.
  struct stat st {};
  const bool taken = (follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
  // Saved at once, before any other call can change errno.
  const int err = errno;
  // Only the lstat case can get here, since stat follows links.
  if (taken && S_ISLNK(st.st_mode)) {
    // Replaced by a link since the folder was listed: a link inside a folder is not followed.
    std::error_code ec;
    _record_symlink(path, fs::read_symlink(path, ec).string());
    return std::nullopt;
  }
  if (!taken || !S_ISREG(st.st_mode)) {
    const auto [reason, text] = refusal(path, taken ? &st : nullptr, err);
    _record_failure({"", path, "collection", reason}, "EVIDENCE_SKIPPED", text, text);
    return std::nullopt;
  }
  if (controls.over_size(static_cast<std::uint64_t>(st.st_size))) {
    _record_over_size(path, static_cast<std::uint64_t>(st.st_size));
    return std::nullopt;
  }
  // The counter rises only after every refusal, so refused files take no number; the third
  // accepted file is numbered 3.
  ++evidence_counter;
  core::EvidenceItem item(std::move(path), evidence_counter, category, st);
  item.notes = notes;
  // The origin is recorded as "upload:" plus the name the browser gave, and the stored name comes
  // from upload_file_name.
  if (upload) item.take_origin("upload:" + upload->original_name, upload_file_name(upload->original_name));
  print_status(fmt::format("Hashing: {} ({})", item.original_filename, ui::format_size(item.file_size)), "hash");
  base::set_work_item(item.original_filename);
  return item;
}

void EvidencePackager::_finish_evidence_file(core::EvidenceItem item) {
  // The decrement is correct only while this item holds the latest number, so each item must be
  // finished before the next one is begun.
  if (!item.hashes.ok()) {
    // A file that cannot be read has no hashes to vouch for it: it is not evidence of this
    // package, and its number goes to the next file.
    --evidence_counter;
    const std::string text = fmt::format("Cannot read {}: {}", item.source_path, item.hashes.error);
    _record_failure({"", item.source_path, "collection", "cannot be read: " + item.hashes.error}, "EVIDENCE_SKIPPED",
                    text, text);
    return;
  }
  // Only the first 16 hex digits of each hash go into the chain text.
  _add_coc_entry("EVIDENCE_COLLECTED",
                 fmt::format("File '{}' collected and hashed | MD5: {}... | SHA-256: {}...", item.original_filename,
                             item.hashes.md5.substr(0, 16), item.hashes.sha256.substr(0, 16)),
                 {item.evidence_id});
  evidence_items.push_back(std::move(item));
}

// NUL becomes "_" and only the part after the last "/" or "\" is kept: "C:\x\a.txt" gives "a.txt",
// "dir/" gives "dir_", and "" stays "".
std::string upload_file_name(const std::string& original_name) {
  std::string name = original_name;
  std::replace(name.begin(), name.end(), '\0', '_');
  const std::size_t cut = name.find_last_of("/\\");
  if (cut == std::string::npos) return name;
  if (cut + 1 < name.size()) return name.substr(cut + 1);
  // A name that ends in a separator: the separators become "_" instead.
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  return name;
}

// Returns the new evidence id, or "" when the upload is refused. Links are followed, since the
// stored path is the program's own file.
std::string EvidencePackager::add_uploaded_file(const UploadedFile& upload, const std::string& category) {
  std::optional<core::EvidenceItem> item = _begin_evidence_file(upload.stored_path, category, "", true, &upload);
  if (!item) return "";
  item->compute_integrity();
  // An exact string match with the hash taken on arrival; on a mismatch the number is given back
  // here, because finish is not called.
  if (item->hashes.ok() && item->hashes.sha256 != upload.sha256) {
    --evidence_counter;
    const std::string text =
        fmt::format("Upload '{}' changed after it was received: SHA-256 {} on arrival, {} now", upload.original_name,
                    upload.sha256, item->hashes.sha256);
    _record_failure({"", item->source_path, "collection", "changed after upload"}, "EVIDENCE_SKIPPED", text, text);
    return "";
  }
  // finish records the read failure and gives back the number.
  if (!item->hashes.ok()) {
    _finish_evidence_file(std::move(*item));
    return "";
  }
  _add_coc_entry("EVIDENCE_UPLOADED",
                 fmt::format("File '{}' received through the web interface at {} | {} bytes | SHA-256: {}",
                             upload.original_name, upload.upload_time, upload.size, upload.sha256),
                 {item->evidence_id});
  // Copied before the item is moved away.
  std::string id = item->evidence_id;
  _finish_evidence_file(std::move(*item));
  return id;
}

// Recorded as a failed item only; no number is used.
void EvidencePackager::add_missing_source(const std::string& path) {
  const std::string text = "Path not found: " + path;
  _record_failure({"", base::absolute_path(path).string(), "collection", "path not found"}, "EVIDENCE_SKIPPED", text,
                  text);
}

void EvidencePackager::add_evidence_directory(const std::string& directory, const std::string& category,
                                              bool recursive) {
  fs::path dir = base::absolute_path(directory);
  std::error_code ec;
  // is_directory follows links, so a link to a folder given as a source is walked; an error counts
  // as not found.
  if (!fs::is_directory(dir, ec)) {
    const std::string text = "Directory not found: " + dir.string();
    _record_failure({"", dir.string(), "collection", "folder not found"}, "EVIDENCE_SKIPPED", text, text);
    return;
  }
  print_status("Scanning directory: " + dir.string(), "info");

  std::vector<WalkEntry> entries;
  Exclusion exclusion{dir, controls};
  walk_folder(dir, recursive, entries, &exclusion);
  if (exclusion.count > 0) {
    std::string globs;
    // The globs are joined as 'a', 'b'.
    for (const std::string& g : controls.exclude) globs += (globs.empty() ? "'" : ", '") + g + "'";
    print_status(fmt::format("Excluded: {} path(s) in {} matching {}", exclusion.count, dir.string(), globs), "info");
    _add_coc_entry("EVIDENCE_EXCLUDED", fmt::format("{} path(s) in directory '{}' left out as matching the exclusion "
                                                    "pattern(s) {}",
                                                    exclusion.count, dir.string(), globs));
  }
  // Links and unreadable entries are not counted, so this is the figure in DIRECTORY_INGESTED, not
  // the number collected.
  std::size_t files = 0;  // what the folder offers as files, refused ones included
  for (const WalkEntry& e : entries) files += e.kind == WalkEntry::Kind::File || e.kind == WalkEntry::Kind::Special;
  // Room for this folder's items at once, growing as push_back would across folders.
  auto make_room = [](auto& v, std::size_t more) {
    // Example: size 10, capacity 16 and 20 more reserve max(30, 32) = 32, keeping the doubling
    // growth.
    if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, 2 * v.capacity()));
  };
  make_room(evidence_items, files);
  // At most one chain entry per walk entry, plus DIRECTORY_INGESTED.
  make_room(chain_of_custody, entries.size() + 1);
  // The files are hashed on worker threads, a window ahead, and taken in as
  // add_evidence_file takes them, one after another in walk order. A worker hashes only what
  // is a regular file when it gets to it (never a pipe or a device); the check that counts is
  // the one made at the file's turn. What is no file to collect is recorded at its turn.
  std::optional<core::EvidenceItem> pending;
  base::ordered_work<std::optional<core::Hashes>>(
      workers, entries.size(), HASH_WINDOW,
      [&](std::size_t k) -> std::optional<core::Hashes> {
        // A worker returns nullopt for anything that is not a File, is not regular now, or is over
        // the size limit; the taker then has nothing pending or hashes the file itself.
        if (entries[k].kind != WalkEntry::Kind::File) return std::nullopt;
        struct stat st {};
        if (::lstat(entries[k].path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        // Begin refuses such a file anyway, so reading it here would be wasted.
        if (controls.over_size(static_cast<std::uint64_t>(st.st_size))) return std::nullopt;  // not to be read
        return core::compute_hashes(entries[k].path);
      },
      [&](std::size_t, std::optional<core::Hashes> hashes) {
        // Nothing is pending when the entry was not a File or begin refused it.
        if (!pending) return;
        if (hashes) {
          pending->hashes = std::move(*hashes);
        } else {
          pending->compute_integrity();  // it became a regular file after the worker looked
        }
        _finish_evidence_file(std::move(*pending));
        pending.reset();
      },
      [&](std::size_t k) {
        const WalkEntry& e = entries[k];
        const std::string path = e.path.string();
        switch (e.kind) {
          case WalkEntry::Kind::File:
            // follow_links false: a file replaced by a link since the walk is recorded as a link.
            pending = _begin_evidence_file(path, category, "", false);
            return;
          case WalkEntry::Kind::Symlink:
            _record_symlink(path, e.detail);
            return;
          case WalkEntry::Kind::Special: {
            const std::string text = fmt::format("Not a regular file ({}): {}", e.detail, path);
            _record_failure({"", path, "collection", "not a regular file (" + e.detail + ")"}, "EVIDENCE_SKIPPED", text,
                            text);
            return;
          }
          case WalkEntry::Kind::Unreadable:
            // The walk's prepared line serves as both the error text and the console line.
            _record_failure({"", path, "collection", e.detail}, "EVIDENCE_SKIPPED", e.text, e.text);
            return;
        }
      });
  _add_coc_entry("DIRECTORY_INGESTED", fmt::format("Directory '{}' scanned ({}), {} files identified", dir.string(),
                                                   recursive ? "recursive" : "non-recursive", files));
}

// Reached only after over_size has returned true, which needs a limit to be set, so value_or(0)
// does not supply the figure shown.
void EvidencePackager::_record_over_size(const std::string& path, std::uint64_t size) {
  const std::uint64_t limit = controls.max_file_size.value_or(0);
  print_status(fmt::format("Skipped (larger than {}): {} ({})", ui::format_size(limit), path, ui::format_size(size)),
               "warn");
  _add_coc_entry("EVIDENCE_OVER_SIZE_LIMIT",
                 fmt::format("File '{}' ({} bytes) not collected: larger than the size limit of {} bytes", path, size,
                             limit));
  outcome.over_size.push_back({"", path, size});
  // The limit is kept on the outcome with the skipped file.
  outcome.max_file_size = limit;
}

// The target may be empty when the link could not be read.
void EvidencePackager::_record_symlink(const std::string& path, const std::string& target) {
  const std::string text = fmt::format("Symbolic link recorded, not followed: {} -> {}", path, target);
  print_status(text, "warn");
  _add_coc_entry("SYMLINK_RECORDED",
                 fmt::format("Symbolic link '{}' -> '{}' recorded; its target was not collected", path, target));
  outcome.symlinks.push_back({path, target});
}

}  // namespace quarn::packager
