/*
 * Turns a route's Response into bytes on the connection. Any body the request left on disk is
 * discarded before anything is sent. A file answer then gets its header written alone, and the
 * file is copied in BLOCK_SIZE pieces. Any other answer is built as a string body and written in
 * one call. On both paths the identity fields go first and the guards after the route's headers,
 * and a failed write ends the answer without being reported.
 */
#include "web/response_writer.hpp"

#include <boost/beast/http.hpp>
#include <chrono>
#include <fmt/format.h>
#include <string>

#include "base/interrupt.hpp"
#include "ui/console.hpp"
#include "web/http_util.hpp"

namespace quarn::web {
namespace http = boost::beast::http;
namespace fs = std::filesystem;

namespace {

template <class Res>
void stamp_identity(Res& res) {
  res.set(http::field::server, fmt::format("QUARN/{}", ui::VERSION));
  res.set(http::field::date, http_date(std::chrono::system_clock::now()));
}

template <class Res>
void stamp_guards(Res& res) {
  // Called after the route's own headers, so set replaces any value a route gave these two fields.
  res.set("X-Frame-Options", "DENY");
  res.set("X-Content-Type-Options", "nosniff");
}

void write_file(FdStream& stream, const Response& r) {
  // The status is always 200 here; r.status is not read for a file answer.
  http::response<http::empty_body> res{http::status::ok, 10};
  stamp_identity(res);
  res.set(http::field::content_type, header_value_safe(r.content_type));
  res.content_length(r.file_size);
  for (const auto& [k, v] : r.headers) res.set(k, v);
  stamp_guards(res);
  http::response_serializer<http::empty_body> sr{res};
  boost::system::error_code ec;
  http::write_header(stream, sr, ec);
  if (ec) return;
  std::string buf(base::BLOCK_SIZE, '\0');
  try {
    while (true) {
      // Zero bytes read means end of file; a failed socket write also ends the copy quietly.
      std::size_t n = base::read_some(r.file.get(), buf.data(), buf.size(), "download");
      if (n == 0) break;
      if (!stream.write_all(buf.data(), n)) break;
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception&) {
    // The header is out: a file that fails to read part way leaves the answer short, and
    // the client sees fewer bytes than Content-Length announced.
  }
}

}  // namespace

void discard_body(Request& request) {
  request.body_map.reset();
  if (request.received) {
    remove_received(*request.received);
    request.received.reset();
  }
  if (!request.body_path.empty()) {
    std::error_code ec;
    fs::remove(request.body_path, ec);
    request.body_path.clear();
  }
}

void write_response(FdStream& stream, Request& request, const Response& r, std::string_view origin) {
  discard_body(request);
  if (r.file.valid()) {
    write_file(stream, r);
    return;
  }
  http::response<http::string_body> res{static_cast<http::status>(r.status), 10};
  stamp_identity(res);
  if (!r.content_type.empty()) res.set(http::field::content_type, header_value_safe(r.content_type));
  if (r.allow_origin) res.set("Access-Control-Allow-Origin", header_value_safe(origin));
  for (const auto& [k, v] : r.headers) res.set(k, header_value_safe(v));
  stamp_guards(res);
  if (request.method != "HEAD") res.body() = r.body;
  // A 204 carries no Content-Length. A HEAD answer keeps the length its body would have had,
  // though the body itself is left empty.
  if (r.status != 204) res.content_length(r.body.size());
  boost::system::error_code ec;
  http::write(stream, res, ec);
}

}  // namespace quarn::web
