/*
 * Serialises the session's records (captions, evidence files, captures, packaging status and case
 * details) to JSON objects, and sets up the session's private folders and its background packaging
 * thread. The constructor makes a uniquely named owner-only folder under the given root, then its
 * captures, uploads and incoming subfolders, and fills in default case details. start_packaging
 * and join_packaging share one mutex, so a new run first joins the previous thread. The destructor
 * joins too, so the thread never outlives the session it was handed.
 */
#include "web/web_session.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/fs_util.hpp"
#include "base/platform.hpp"
#include "ui/console.hpp"
#include "web/route_util.hpp"

namespace quarn::web {
namespace fs = std::filesystem;

base::Json WebCaption::to_dict() const {
  return base::Json{
      {"text", text},
      {"timestamp", timestamp},
      {"author", author}
  };
}

// An absent last_modified is written as JSON null, so the key is always present.
base::Json EvidenceEntry::to_dict() const {
  return base::Json{
      {"id", id},
      {"filename", filename},
      {"path", path},
      {"category", category},
      {"size", size},
      {"size_human", size_human},
      {"md5", md5},
      {"sha256", sha256},
      {"upload_time", upload_time},
      {"last_modified", last_modified ? base::Json(*last_modified) : base::Json(nullptr)}
  };
}

base::Json CaptureEntry::to_dict() const {
  return base::Json{
      {"id", id},
      {"type", type},
      {"filename", filename},
      {"path", path},
      {"sidecar_path", sidecar_path},
      {"timestamp", timestamp},
      {"captions", records_of(captions)},
      {"size", size},
      {"size_human", size_human}
  };
}

// Optional members are added only when set, so an idle or running status has just state, progress
// and message; each companion becomes a top-level key, and one whose key matches an earlier member
// replaces its value.
base::Json PackagingStatus::to_dict() const {
  base::Json j = base::Json::object();
  j["state"] = state;
  j["progress"] = progress;
  j["message"] = message;
  if (zip_path) j["zip_path"] = *zip_path;
  if (zip_name) j["zip_name"] = *zip_name;
  if (zip_size) j["zip_size"] = *zip_size;
  if (!warnings.empty()) j["warnings"] = warnings;
  if (zip_sha256) j["zip_sha256"] = *zip_sha256;
  for (const auto& [key, name] : companions) j[key] = name;
  return j;
}

namespace {

fs::path make_private_dir(const fs::path& root) {
  std::string tmpl = (root / "quarn_web_XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder with mode 0700; on
  // failure the error text names the prefix, not the full template.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error(base::errno_text(errno, root / "quarn_web_"));
  return fs::path(tmpl);
}

void make_owner_dir(const fs::path& p) {
  // EEXIST is accepted, so a folder that already exists is reused and its mode is left as it was;
  // any other failure throws.
  if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error(base::errno_text(errno, p));
}

}  // namespace

// The three subfolder paths are built from temp_dir, which is initialised first because it is
// declared first in the class.
QuarnWebSession::QuarnWebSession(const fs::path& temp_root)
    : temp_dir(base::absolute_path(make_private_dir(temp_root.empty() ? fs::temp_directory_path() : temp_root))),
      captures_dir(temp_dir / "captures"),
      uploads_dir(temp_dir / "uploads"),
      incoming_dir(temp_dir / "incoming") {
  _state.examiner = base::login_name();
  _state.organization = ui::COMPANY;
  _state.output_dir = base::expand_user("~/QUARN_Output");
  make_owner_dir(captures_dir);
  make_owner_dir(uploads_dir);
  make_owner_dir(incoming_dir);
}

// The packaging lambda captures this, so the thread must be joined before the session's members
// are destroyed.
QuarnWebSession::~QuarnWebSession() { join_packaging(); }

void QuarnWebSession::start_packaging(std::function<void(QuarnWebSession&)> run) {
  std::lock_guard lock(_packaging_lock);
  // Assigning a new thread over a still-joinable one would call std::terminate, so the finished or
  // finishing run is joined first.
  if (_packaging.joinable()) _packaging.join();
  _packaging = std::thread([this, run = std::move(run)] { run(*this); });
}

bool QuarnWebSession::packaging_running() const {
  // This reads the status under the session lock, not the packaging lock, so it reports what the
  // run last wrote rather than whether its thread is still alive.
  return with_lock([](const SessionState& s) { return s.packaging_status.state == "running"; });
}

void QuarnWebSession::join_packaging() {
  std::lock_guard lock(_packaging_lock);
  if (_packaging.joinable()) _packaging.join();
}

base::Json case_record(const SessionState& s) {
  base::Json j = base::Json::object();
  j["case_number"] = s.case_number;
  j["case_name"] = s.case_name;
  j["examiner"] = s.examiner;
  j["organization"] = s.organization;
  j["agency"] = s.agency;
  j["description"] = s.description;
  j["classification"] = s.classification;
  j["output_dir"] = s.output_dir;
  j["offline"] = s.offline;
  return j;
}

}  // namespace quarn::web
