/*
 * Builds the records behind a report: an EvidenceItem for one collected file and a
 * ChainOfCustodyEntry for one custody action. An item takes its identity (number, "EVD-" id,
 * category, collection time) when constructed, its size and times from a stat of the file, and its
 * MIME type from its file name alone. Hashes stay empty until compute_integrity runs over
 * content_path. Each to_dict turns a record into the JSON object the reports print.
 */
#include "core/evidence_item.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs_util.hpp"
#include "base/mime.hpp"
#include "base/time_util.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "ui/console.hpp"

namespace quarn::core {

const std::vector<std::string> VALID_CATEGORIES = {
    "logs",     "malware", "communications", "disk_images", "memory_dumps", "network_captures", "documents",
    "registry", "browser", "mobile",         "cloud",       "other",        "general"};

std::string get_timestamp() { return base::utc_timestamp(base::now_us()); }

std::string get_local_timestamp() {
  base::TimePoint now = base::now_us();
  return base::local_strftime(now, "%Y-%m-%d %H:%M:%S") + " " + base::local_zone_name(now);
}

// The width is a minimum, not a limit: 42 gives "EVD-000042", while 1234567 gives "EVD-1234567".
std::string evidence_id_for(int evidence_number) { return fmt::format("EVD-{:06d}", evidence_number); }

namespace {
std::string iso(const struct timespec& ts) { return base::utc_iso(base::from_timespec(ts.tv_sec, ts.tv_nsec)); }

// "/cases/a/disk.img" gives "disk.img", a name with no slash is returned whole, and a path ending
// in '/' gives "".
std::string last_component(const std::string& path) {
  std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

// The file name comes from the path as the caller gave it, while source_path is made absolute.
EvidenceItem::EvidenceItem(const std::string& path, int number, const std::string& cat)
    : source_path(base::absolute_path(path).string()),
      evidence_number(number),
      category(cat),
      original_filename(last_component(path)),
      collection_timestamp(get_timestamp()),
      evidence_id(evidence_id_for(number)) {
  mime_type = base::guess_mime_type(original_filename).value_or("application/octet-stream");
  struct stat st {};
  // When stat fails the item keeps size 0 and empty times rather than throwing; stat follows
  // symbolic links, so these are the target's.
  if (::stat(source_path.c_str(), &st) == 0) _take_status(st);
}

// last_component(source_path) reads the member after the move, which works only because
// source_path is declared before original_filename.
EvidenceItem::EvidenceItem(std::string absolute_path, int number, const std::string& cat, const struct stat& st)
    : source_path(std::move(absolute_path)),
      evidence_number(number),
      category(cat),
      original_filename(last_component(source_path)),
      collection_timestamp(get_timestamp()),
      evidence_id(evidence_id_for(number)) {
  mime_type = base::guess_mime_type(original_filename).value_or("application/octet-stream");
  _take_status(st);
}

void EvidenceItem::_take_status(const struct stat& st) {
  file_size = static_cast<std::uint64_t>(st.st_size);
  // created_time holds st_ctim, the inode's status-change time.
  created_time = iso(st.st_ctim);
  modified_time = iso(st.st_mtim);
  accessed_time = iso(st.st_atim);
}

void EvidenceItem::take_origin(std::string origin, std::string filename) {
  // stored_path is set only on the first call, so a second call renames the origin again but
  // content is still read from the first file.
  if (stored_path.empty()) stored_path = source_path;
  source_path = std::move(origin);
  original_filename = std::move(filename);
  mime_type = base::guess_mime_type(original_filename).value_or("application/octet-stream");
}

// Uses content_path, so an upload is hashed from where it was stored, not from its "upload:"
// origin.
void EvidenceItem::compute_integrity() { hashes = compute_hashes(content_path()); }

base::Json EvidenceItem::to_dict() const {
  return base::Json{
      {"evidence_id", evidence_id},
      {"original_filename", original_filename},
      {"source_path", source_path},
      {"file_size_bytes", file_size},
      {"file_size_human", ui::format_size(file_size)},
      {"mime_type", mime_type},
      {"category", category},
      {"md5", hashes.md5},
      {"sha256", hashes.sha256},
      {"collection_timestamp", collection_timestamp},
      {"file_created", created_time},
      {"file_modified", modified_time},
      {"file_accessed", accessed_time},
      {"notes", notes}
  };
}

ChainOfCustodyEntry::ChainOfCustodyEntry(std::string act, std::string hand, std::string desc,
                                         std::vector<std::string> ids)
    : timestamp(get_timestamp()),
      action(std::move(act)),
      handler(std::move(hand)),
      description(std::move(desc)),
      evidence_ids(std::move(ids)),
      entry_id(base::short_id()) {}

base::Json ChainOfCustodyEntry::to_dict() const {
  return base::Json{
      {"entry_id", entry_id},
      {"timestamp", timestamp},
      {"action", action},
      {"handler", handler},
      {"description", description},
      {"evidence_ids", evidence_ids.empty() ? std::string("ALL") : base::join(evidence_ids, ", ")}
  };
}

}  // namespace quarn::core
