// Routes for the case details, uploaded evidence, the client logo and browser captures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <stdexcept>

#include "assets/logos.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/platform.hpp"
#include "base/time_util.hpp"
#include "core/evidence_item.hpp"
#include "ui/console.hpp"
#include "web/http_util.hpp"
#include "web/multipart_parser.hpp"
#include "web/request.hpp"
#include "web/routes.hpp"
#include "web/upload_receiver.hpp"
#include "web/route_util.hpp"

namespace quarn::web {
namespace fs = std::filesystem;

namespace {

// Writes `data` to `dest` and hashes it in the same pass. When `data` lies in `map`, the
// pages already handled are released as the pass moves on. A copy that cannot be written
// whole is removed; the error names the upload by `filename`.
core::Hashes write_and_hash(std::string_view data, const fs::path& dest, const MappedFile* map,
                            std::string_view filename) {
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) throw_store_error(filename, errno);
  base::UniqueFd guard(fd);
  struct RemoveUnlessDone {
    const fs::path& path;
    bool done = false;
    ~RemoveUnlessDone() {
      if (done) return;
      std::error_code ec;
      fs::remove(path, ec);
    }
  } partial{dest};
  base::Digest md5(base::DigestAlgorithm::Md5), sha(base::DigestAlgorithm::Sha256);
  constexpr std::size_t PIECE = std::size_t{4} << 20;
  const std::size_t base_offset = map ? static_cast<std::size_t>(data.data() - map->view().data()) : 0;
  for (std::size_t off = 0; off < data.size(); off += PIECE) {
    std::size_t n = std::min(PIECE, data.size() - off);
    const char* p = data.data() + off;
    md5.update(p, n);
    sha.update(p, n);
    for (std::size_t written = 0; written < n;) {
      ssize_t w = ::write(fd, p + written, n - written);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw_store_error(filename, w < 0 ? errno : EIO);
      written += static_cast<std::size_t>(w);
    }
    if (map) map->release(base_offset + off, base_offset + off + n);
    // A server that is stopping ends the copy here; the partial copy is removed.
    base::check_interrupt();
  }
  if (::close(guard.release()) != 0) throw_store_error(filename, errno);
  partial.done = true;
  return {md5.hex(), sha.hex()};
}

// The browser's last-modified time of the uploaded files: the form field "last_modified",
// whole milliseconds since 1970 as a File's lastModified gives them. Absent, or not such a
// number, gives nothing, and the stored file keeps the time it was received.
std::optional<base::TimePoint> browser_modified_time(const std::map<std::string, std::string>& fields) {
  auto it = fields.find("last_modified");
  if (it == fields.end()) return std::nullopt;
  const std::string& text = it->second;
  if (text.empty() || text.size() > 15 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return base::TimePoint(std::chrono::milliseconds(std::stoll(text)));
}

// Moves a received file to its stored name (never over another file) and gives it the
// browser's modification time, which the package copy then keeps.
void store_received(const ReceivedFile& file, const fs::path& stored, const std::optional<base::TimePoint>& modified) {
  if (::link(file.path.c_str(), stored.c_str()) != 0) throw_store_error(file.filename, errno);
  std::error_code ec;
  fs::remove(file.path, ec);
  if (!modified) return;
  const auto us = modified->time_since_epoch().count();
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000}};
  if (::utimensat(AT_FDCWD, stored.c_str(), times, 0) != 0) throw_store_error(file.filename, errno);
}

bool valid_category(const std::string& c) {
  return std::find(core::VALID_CATEGORIES.begin(), core::VALID_CATEGORIES.end(), c) != core::VALID_CATEGORIES.end();
}

// The parsed form; a body that is not well formed has `error` set and nothing else.
MultipartResult parse_multipart_body(const Request& req) {
  const MappedFile* map = req.body_map ? &*req.body_map : nullptr;
  return MultipartParser::parse(req.body_view(), req.header("Content-Type"),
                                [map](std::size_t b, std::size_t e) {
                                  if (map) map->release(b, e);
                                });
}

base::Json logo_record(const SessionState& s) {
  if (!s.client_logo_path) return nullptr;
  base::Json logo = base::Json::object();
  logo["filename"] = s.client_logo_filename.value_or(fs::path(*s.client_logo_path).filename().string());
  logo["path"] = *s.client_logo_path;
  return logo;
}

base::Json tags_of(const SessionState& s, const std::string& id) {
  base::Json tags = base::Json::array();
  if (const auto* set = s.tagging_engine.item_tags.find(id))
    for (const std::string& t : *set) tags.push_back(t);
  return tags;
}

}  // namespace

Response api_session(const Request&, QuarnWebSession& session) {
  base::Json out = session.with_lock([](const SessionState& s) {
    base::Json j = base::Json::object();
    j["case"] = case_record(s);
    j["evidence_count"] = s.evidence_files.size();
    j["capture_count"] = s.captures.size();
    j["packaging"] = s.packaging_status.to_dict();
    j["version"] = std::string(ui::VERSION);
    // The client logo chosen in the browser (POST /api/case/logo), or null.
    j["client_logo"] = logo_record(s);
    return j;
  });
  return json_response(out);
}

Response post_case(const Request& req, QuarnWebSession& session) {
  base::Json data = req.json();
  static const char* TEXT_KEYS[] = {"case_number", "case_name",      "examiner",  "organization",
                                    "agency",      "description",    "classification", "output_dir"};
  if (!data.is_object()) return json_response(ok_record());
  // Every value is checked before anything changes, so the update is all or nothing.
  for (const char* key : TEXT_KEYS)
    if (data.contains(key) && !data[key].is_string())
      return error_response(fmt::format("Invalid value for {}: text expected", key));
  if (data.contains("offline") && !data["offline"].is_boolean())
    return error_response("Invalid value for offline: true or false expected");
  session.with_lock([&](SessionState& s) {
    std::string* fields[] = {&s.case_number, &s.case_name,      &s.examiner,       &s.organization,
                             &s.agency,      &s.description,    &s.classification, &s.output_dir};
    for (std::size_t i = 0; i < std::size(TEXT_KEYS); ++i)
      if (data.contains(TEXT_KEYS[i])) *fields[i] = data[TEXT_KEYS[i]].get<std::string>();
    if (data.contains("offline")) s.offline = data["offline"].get<bool>();
  });
  return json_response(ok_record());
}

Response api_evidence(const Request&, QuarnWebSession& session) {
  base::Json items = session.with_lock([](const SessionState& s) {
    base::Json list = base::Json::array();
    for (const EvidenceEntry& e : s.evidence_files) {
      base::Json j = e.to_dict();
      j["tags"] = tags_of(s, e.id);
      j["important"] = s.tagging_engine.is_important(e.id);
      list.push_back(std::move(j));
    }
    return list;
  });
  base::Json out = base::Json::object();
  out["items"] = items;
  out["categories"] = core::VALID_CATEGORIES;
  return json_response(out);
}

Response post_evidence_upload(const Request& req, QuarnWebSession& session) {
  // Read as it arrived; a body handed over whole (held in memory) is read the same way here.
  const ReceivedForm form = req.received ? *req.received
                                         : receive_whole_body(req.body_view(), req.header("Content-Type"),
                                                              session.incoming_dir);
  // Whatever is not moved to the uploads folder below goes, however this ends.
  struct RemoveLeftovers {
    const ReceivedForm& form;
    ~RemoveLeftovers() { remove_received(form); }
  } leftovers{form};
  if (!form.error.empty()) return error_response("Malformed multipart body: " + form.error + ". Nothing was stored.");
  std::string category = "general";
  if (auto it = form.fields.find("category"); it != form.fields.end() && valid_category(it->second))
    category = it->second;
  const std::optional<base::TimePoint> modified = browser_modified_time(form.fields);

  base::Json added = base::Json::array();
  for (const ReceivedFile& file : form.files) {
    std::string id =
        session.with_lock([](SessionState& s) { return fmt::format("WEB-{:06d}", ++s.evidence_counter); });
    fs::path stored = session.uploads_dir / stored_upload_name(id, file.filename);
    store_received(file, stored, modified);
    EvidenceEntry entry;
    entry.id = id;
    entry.filename = file.filename;
    entry.path = stored.string();
    entry.category = category;
    entry.size = file.size;
    entry.size_human = ui::format_size(file.size);
    entry.md5 = file.md5;
    entry.sha256 = file.sha256;
    entry.upload_time = base::utc_iso_now();
    if (modified) entry.last_modified = base::utc_iso(*modified);
    added.push_back(entry.to_dict());
    session.with_lock([&](SessionState& s) { s.evidence_files.push_back(std::move(entry)); });
  }
  base::Json out = ok_record();
  out["added"] = added;
  return json_response(out);
}

Response post_evidence_remove(const Request& req, QuarnWebSession& session) {
  std::string id = text_or(req.json(), "id");
  session.with_lock([&](SessionState& s) { erase_by_id(s.evidence_files, id); });
  return json_response(ok_record());
}

// The client logo shown in the reports of packages built from the browser.
//   POST /api/case/logo, multipart/form-data with the image in the part named "file".
//   Success: {"success": true, "client_logo_path": "<stored path>", "filename": "<name as sent>"}.
//   Refusals (400 {"error": ...}): no file part; a file that is not a PNG, JPEG, GIF, SVG (or
//   other image) whose leading bytes match its extension.
//   POST /api/case/logo/remove (JSON, body may be {}) clears it: {"ok": true}.
//   GET /api/session reports it as "client_logo": {"filename", "path"} or null.
Response post_case_logo(const Request& req, QuarnWebSession& session) {
  MultipartResult form = parse_multipart_body(req);
  if (!form.error.empty())
    return error_response("Malformed multipart body: " + form.error + ". The logo was not changed.");
  auto file = std::find_if(form.files.begin(), form.files.end(),
                           [](const MultipartFile& f) { return f.name && *f.name == "file"; });
  if (file == form.files.end()) return error_response("No logo file received");
  int number = session.with_lock([](SessionState& s) { return ++s.logo_counter; });
  fs::path dir = session.temp_dir / "logos";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error(base::errno_text(errno, dir));
  fs::path stored = dir / stored_upload_name(fmt::format("LOGO-{:03d}", number), file->filename);
  write_and_hash(file->data, stored, nullptr, file->filename);
  if (!assets::load_client_logo(stored.string())) {
    std::error_code ec;
    fs::remove(stored, ec);
    return error_response("Not a usable logo image (PNG, JPEG, GIF or SVG whose content matches its extension)");
  }
  session.with_lock([&](SessionState& s) {
    s.client_logo_path = stored.string();
    s.client_logo_filename = file->filename;
  });
  base::Json out = base::Json::object();
  out["success"] = true;
  out["client_logo_path"] = stored.string();
  out["filename"] = file->filename;
  return json_response(out);
}

Response post_case_logo_remove(const Request&, QuarnWebSession& session) {
  session.with_lock([](SessionState& s) {
    s.client_logo_path.reset();
    s.client_logo_filename.reset();
  });
  return json_response(ok_record());
}

Response api_captures(const Request&, QuarnWebSession& session) {
  base::Json out = base::Json::object();
  out["captures"] = session.with_lock([](const SessionState& s) { return records_of(s.captures); });
  return json_response(out);
}

namespace {

struct CaptureKind {
  const char* type;
  const char* prefix;
  const char* extension;
  const char* source;
  const char* missing_message;
};

const std::string& platform_text() {
  static const std::string text = base::os_name() + " " + base::os_release();
  return text;
}

base::Json sidecar_record(const CaptureEntry& c, const std::string& examiner, const std::string& source) {
  base::Json j = base::Json::object();
  j["capture_id"] = c.id;
  j["type"] = c.type;
  j["filename"] = c.filename;
  j["path"] = c.path;
  j["timestamp"] = c.timestamp;
  j["examiner"] = examiner;
  j["platform"] = platform_text();
  j["source"] = source;
  j["captions"] = records_of(c.captions);
  return j;
}

bool missing_payload(const base::Json* payload) {
  return payload == nullptr || payload->is_null() ||
         (payload->is_string() && payload->get_ref<const std::string&>().empty()) ||
         (payload->is_boolean() && !payload->get<bool>());
}

Response post_capture(const Request& req, QuarnWebSession& session, const CaptureKind& kind) {
  base::Json data = req.json();
  const base::Json* payload = member(data, "data");
  if (missing_payload(payload)) return error_response(kind.missing_message);
  std::string caption = text_or(data, "caption");

  auto [id, examiner] = session.with_lock([&](SessionState& s) {
    int number = ++s.capture_counter;
    return std::pair(
        fmt::format("{}-{}-{:04d}", kind.prefix, base::local_strftime(base::now_us(), "%Y%m%d%H%M%S"), number),
        s.examiner);
  });
  if (!payload->is_string()) throw std::runtime_error("capture data must be Base64 text");
  std::optional<std::string> bytes = base::base64_decode(payload->get_ref<const std::string&>());
  if (!bytes) throw std::runtime_error("Incorrect padding");

  CaptureEntry entry;
  entry.id = id;
  entry.type = kind.type;
  entry.filename = id + kind.extension;
  fs::path path = session.captures_dir / entry.filename;
  entry.path = path.string();
  entry.sidecar_path = entry.path + ".json";
  base::write_file(path, *bytes);
  entry.timestamp = base::utc_iso_now();
  if (!caption.empty()) entry.captions.push_back(WebCaption{caption, base::utc_iso_now(), examiner});
  base::write_file_atomic(entry.sidecar_path,
                          base::json_dump_indented(sidecar_record(entry, examiner, kind.source), base::JsonChars::Ascii, 2));
  entry.size = bytes->size();
  entry.size_human = ui::format_size(static_cast<std::uint64_t>(bytes->size()));
  base::Json record = entry.to_dict();
  session.with_lock([&](SessionState& s) { s.captures.push_back(std::move(entry)); });
  base::Json out = ok_record();
  out["capture"] = record;
  return json_response(out);
}

// The sidecar follows the entry; a sidecar that cannot be read or written is left as is.
void add_caption_to_sidecar(const std::string& sidecar_path, const WebCaption& caption) {
  try {
    std::error_code ec;
    if (!fs::exists(sidecar_path, ec)) return;
    base::Json side = base::Json::parse(base::read_file(sidecar_path));
    side["captions"].push_back(caption.to_dict());
    base::write_file_atomic(sidecar_path, base::json_dump_indented(side, base::JsonChars::Ascii, 2));
  } catch (const std::exception&) {
  }
}

}  // namespace

Response post_capture_screenshot(const Request& req, QuarnWebSession& session) {
  static const CaptureKind kind{"screenshot", "SCR", ".png", "browser_getDisplayMedia", "No image data"};
  return post_capture(req, session, kind);
}

Response post_capture_recording(const Request& req, QuarnWebSession& session) {
  static const CaptureKind kind{"recording", "REC", ".webm", "browser_MediaRecorder", "No recording data"};
  return post_capture(req, session, kind);
}

Response post_capture_audio(const Request& req, QuarnWebSession& session) {
  static const CaptureKind kind{"audio", "AUD", ".webm", "browser_getUserMedia", "No audio data"};
  return post_capture(req, session, kind);
}

Response post_capture_caption(const Request& req, QuarnWebSession& session) {
  base::Json data = req.json();
  std::string capture_id = text_or(data, "capture_id");
  std::string text = text_or(data, "text");
  if (capture_id.empty() || text.empty()) return error_response("capture_id and text required");
  bool found = session.with_lock([&](SessionState& s) {
    auto it = std::find_if(s.captures.begin(), s.captures.end(), [&](const CaptureEntry& c) { return c.id == capture_id; });
    if (it == s.captures.end()) return false;
    WebCaption caption{text, base::utc_iso_now(), s.examiner};
    it->captions.push_back(caption);
    add_caption_to_sidecar(it->sidecar_path, caption);
    return true;
  });
  if (!found) return error_response("Capture not found", 404);
  return json_response(ok_record());
}

}  // namespace quarn::web
