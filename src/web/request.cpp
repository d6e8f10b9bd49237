/*
 * Route-facing accessors for a Request and the Response values routes return. A header is looked
 * up by name, the body is read from memory or from a mapped file, and a lenient JSON parse sits on
 * top of that. The builders make JSON, error, HTML and file answers, and error_response goes
 * through json_response, so every error also sets allow_origin. file_response opens the file and
 * records its size, but sending the bytes is left to the writer.
 */
#include "web/request.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>

#include "base/mime.hpp"
#include "web/http_util.hpp"

namespace quarn::web {
namespace fs = std::filesystem;

std::string Request::header(std::string_view name) const {
  // A header that is missing and one that is present but empty both come back as an empty string,
  // so callers cannot tell them apart.
  auto it = headers.find(boost::beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return "";
  return std::string(it->value());
}

std::string_view Request::body_view() const {
  // A mapped body takes precedence over the in-memory string; the returned view is valid only
  // while body_map or body lives.
  if (body_map) return body_map->view();
  return body;
}

base::Json Request::json() const {
  std::string_view b = body_view();
  if (b.empty()) return base::Json::object();
  // The parse has no callback and exceptions turned off, so bad input gives a discarded value
  // instead of throwing. For example, a body of "{" comes back as {}.
  base::Json j = base::Json::parse(b.begin(), b.end(), nullptr, false);
  if (j.is_discarded()) return base::Json::object();
  return j;
}

Response json_response(const base::Json& data, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = base::json_dump_line(data, base::JsonChars::Ascii);
  r.allow_origin = true;
  return r;
}

Response error_response(const std::string& message, int status) {
  base::Json j = base::Json::object();
  j["error"] = message;
  return json_response(j, status);
}

Response html_response(std::string_view page, int status, HeaderList headers) {
  Response r;
  r.status = status;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::string(page);
  r.headers = std::move(headers);
  return r;
}

Response file_response(const fs::path& path, const std::optional<std::string>& content_type,
                       const std::optional<std::string>& download_name) {
  std::error_code fec;
  // The error_code overload never throws; a missing path, a directory or a failed status call all
  // give the 404.
  if (!fs::is_regular_file(path, fec)) return error_response("File not found", 404);
  Response r;
  r.file = base::open_read(path);
  struct stat st {};
  // fstat on the descriptor just opened gives the size of the very file that will be sent, not the
  // result of a second look-up by path.
  if (::fstat(r.file.get(), &st) != 0) throw std::runtime_error(base::errno_text(errno, path));
  r.file_size = static_cast<std::uint64_t>(st.st_size);
  r.content_type = content_type ? *content_type
                                : base::guess_mime_type(path.filename().string()).value_or("application/octet-stream");
  if (download_name) r.headers.emplace_back("Content-Disposition", content_disposition_attachment(*download_name));
  return r;
}

}  // namespace quarn::web
