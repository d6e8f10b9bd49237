#pragma once
// The web interface's in-memory session: everything the browser sets up (case details,
// uploads, captures, selectors, tags, notes) for the life of the server process. What the
// routes change is a SessionState reached only through with_lock(), under one non-recursive
// lock; files are written, decoded and hashed outside it. The folders are fixed when the
// session is made and read without the lock. The session also owns the thread of the
// background packaging run and joins it before it goes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "packager/evidence_packager.hpp"
#include "selectors/selector_engine.hpp"
#include "tagging/tagging_engine.hpp"

namespace quarn::web {

// One caption on a browser capture.
struct WebCaption {
  std::string text;
  std::string timestamp;
  std::string author;
  base::Json to_dict() const;
};

// One uploaded evidence file.
struct EvidenceEntry {
  std::string id;
  std::string filename;
  std::string path;
  std::string category;
  std::uint64_t size = 0;
  std::string size_human;
  std::string md5;
  std::string sha256;
  std::string upload_time;
  // The file's modification time as the browser gave it (UTC ISO time), when it did.
  std::optional<std::string> last_modified;
  base::Json to_dict() const;
};

// One browser capture (screenshot, recording or audio).
struct CaptureEntry {
  std::string id;
  std::string type;
  std::string filename;
  std::string path;
  std::string sidecar_path;
  std::string timestamp;
  std::vector<WebCaption> captions;
  std::uint64_t size = 0;
  std::string size_human;
  base::Json to_dict() const;
};

// State of the background packaging run; the zip members are present in "complete" only.
struct PackagingStatus {
  std::string state = "idle";
  int progress = 0;
  std::string message;
  std::optional<std::string> zip_path;
  std::optional<std::string> zip_name;
  std::optional<std::string> zip_size;
  // What the run could not package or verify, and other errors it recorded, one line each.
  std::vector<std::string> warnings = {};
  // The package's SHA-256 as its ".sha256" sidecar states it ("complete" only).
  std::optional<std::string> zip_sha256 = std::nullopt;
  // The files written beside the ZIP besides its sidecar (signature, timestamp, key
  // envelope), each as its status member and file name ("complete" only, those that exist).
  std::vector<std::pair<std::string, std::string>> companions = {};
  base::Json to_dict() const;
};

// What the browser sets up and the packaging run reports, guarded by the session's lock.
struct SessionState {
  std::string case_number;
  std::string case_name;
  std::string examiner;
  std::string organization;
  std::string agency;
  std::string description;
  std::string classification = "CONFIDENTIAL";
  std::optional<std::string> client_logo_path;
  bool offline = false;
  std::string output_dir;
  std::vector<EvidenceEntry> evidence_files;
  int evidence_counter = 0;
  std::vector<CaptureEntry> captures;
  int capture_counter = 0;
  selectors::SelectorEngine selector_engine;
  // The allow-list as the examiner typed it in the Selectors tab (its entries are in the
  // engine's indicator scope); the refang choice is the engine's.
  std::string allow_list_text;
  tagging::TaggingEngine tagging_engine;
  PackagingStatus packaging_status;
  std::optional<std::string> package_zip_path;
  // The summary record of the scan made by the last successful package generation, written
  // to the session's folder (its lists hold every selector hit of the run).
  std::optional<std::filesystem::path> last_ioc_summary;
  // Name the browser gave the client logo that is set (absent when none).
  std::optional<std::string> client_logo_filename;
  int logo_counter = 0;
  // Recipients' certificates uploaded for the next package (POST /api/package/recipients),
  // each checked when it came: where it is stored, its name as sent, subject and fingerprint.
  struct Recipient {
    std::string path, filename, subject, sha256_fingerprint;
  };
  std::vector<Recipient> recipients;
  int recipient_counter = 0;
  bool encrypt_for_recipients = false;  // the running or last run's choice
};

class QuarnWebSession {
 public:
  // Creates the private temporary folder "quarn_web_XXXXXX" (owner-only) under `temp_root`,
  // the system's temporary directory when empty, with its "captures" and "uploads" folders.
  explicit QuarnWebSession(const std::filesystem::path& temp_root = {});
  QuarnWebSession(const QuarnWebSession&) = delete;
  QuarnWebSession& operator=(const QuarnWebSession&) = delete;
  // Waits for a packaging run still going.
  ~QuarnWebSession();

  // Calls `f` with the state while holding the session's lock; returns what `f` returns.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(_lock);
    return std::forward<F>(f)(_state);
  }
  template <class F>
  decltype(auto) with_lock(F&& f) const {
    std::lock_guard lock(_lock);
    return std::forward<F>(f)(std::as_const(_state));
  }

  // Runs `run` on the session's packaging thread. The caller has set the status to
  // "running" first, so a previous run's thread has ended or is about to; it is joined.
  void start_packaging(std::function<void(QuarnWebSession&)> run);
  // Whether the packaging status says "running".
  bool packaging_running() const;
  // Waits for the packaging thread, if there is one.
  void join_packaging();

  const std::filesystem::path temp_dir;
  const std::filesystem::path captures_dir;
  const std::filesystem::path uploads_dir;
  // Request bodies that are streamed to disk before they are parsed.
  const std::filesystem::path incoming_dir;
  // How every package of this server is signed and timestamped; set before the first request
  // is served and only read afterwards.
  packager::SealSettings sealing;

 private:
  SessionState _state;
  mutable std::mutex _lock;
  std::thread _packaging;
  // Serialises starting and joining the packaging thread.
  std::mutex _packaging_lock;
};

// The case record of "/api/session" (nine keys, in order).
base::Json case_record(const SessionState& state);

}  // namespace quarn::web
