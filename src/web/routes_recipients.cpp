// The recipients' certificates of the Generate tab: uploaded one at a time, checked as they
// come, and used for the next package when the page asks for recipient encryption.
//   POST /api/package/recipients, multipart/form-data with the PEM certificate in the part
//   named "file". Success: {"success": true, "recipients": [{"filename", "subject",
//   "sha256_fingerprint"}, ...]} (every certificate held so far). Refusals (400 {"error"}):
//   no file part; a certificate that cannot be used (why, as core::load_recipient_certificate
//   says it, without the server's path).
//   POST /api/package/recipients/remove (JSON, body may be {}) forgets them all:
//   {"ok": true, "recipients": []}.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <stdexcept>

#include "base/fs_util.hpp"
#include "core/recipient_envelope.hpp"
#include "web/http_util.hpp"
#include "web/multipart_parser.hpp"
#include "web/routes.hpp"
#include "web/route_util.hpp"

namespace quarn::web {
namespace fs = std::filesystem;

namespace {

base::Json recipients_record(const SessionState& s) {
  base::Json list = base::Json::array();
  for (const SessionState::Recipient& r : s.recipients)
    list.push_back(base::Json{{"filename", r.filename}, {"subject", r.subject},
                              {"sha256_fingerprint", r.sha256_fingerprint}});
  return list;
}

}  // namespace

Response post_package_recipients(const Request& req, QuarnWebSession& session) {
  MultipartResult form = MultipartParser::parse(req.body_view(), req.header("Content-Type"), {});
  if (!form.error.empty()) return error_response("Malformed multipart body: " + form.error + ". Nothing was stored.");
  auto file = std::find_if(form.files.begin(), form.files.end(),
                           [](const MultipartFile& f) { return f.name && *f.name == "file"; });
  if (file == form.files.end()) return error_response("No certificate file received");
  const int number = session.with_lock([](SessionState& s) { return ++s.recipient_counter; });
  const fs::path dir = session.temp_dir / "recipients";
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error(base::errno_text(errno, dir));
  const fs::path stored = dir / stored_upload_name(fmt::format("CERT-{:03d}", number), file->filename);
  base::write_file_atomic(stored, file->data);
  core::RecipientCertificate cert;
  try {
    cert = core::load_recipient_certificate(stored);
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(stored, ec);
    std::string why = e.what();
    // The page is told what is wrong with the file it sent, by the name it sent.
    for (std::size_t at; (at = why.find(stored.string())) != std::string::npos;)
      why.replace(at, stored.string().size(), file->filename);
    return error_response(why);
  }
  base::Json out = base::Json::object();
  out["success"] = true;
  out["recipients"] = session.with_lock([&](SessionState& s) {
    s.recipients.push_back({stored.string(), file->filename, cert.subject, cert.sha256_fingerprint});
    return recipients_record(s);
  });
  return json_response(out);
}

Response post_package_recipients_remove(const Request&, QuarnWebSession& session) {
  session.with_lock([](SessionState& s) { s.recipients.clear(); });
  base::Json out = ok_record();
  out["recipients"] = base::Json::array();
  return json_response(out);
}

}  // namespace quarn::web
