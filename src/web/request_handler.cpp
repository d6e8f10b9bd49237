/*
 * Answers one request per connection in a single pass that writes straight to the stream. handle
 * reads the header and runs the Host, method, Origin and token checks, and a GET of / carrying a
 * token query signs the browser in. For a POST it then reads the body into memory or into a file,
 * as the route's BodyKind says, before dispatching through GET_ROUTES or POST_ROUTES. Both _send
 * and _send_file set _answered, so _dispatch knows whether a failing route still owes a 500. A
 * streamed body file lives in the session's incoming folder and is removed by _discard_body, or by
 * BodyFileGuard when handle returns early.
 */
#include "web/request_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/beast/core/file_base.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <chrono>
#include <fmt/format.h>
#include <limits>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/mime.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "ui/console.hpp"
#include "web/http_server.hpp"
#include "web/http_util.hpp"
#include "web/multipart_parser.hpp"
#include "web/page.hpp"

namespace quarn::web {
namespace http = boost::beast::http;
namespace beast = boost::beast;
namespace fs = std::filesystem;

// Paths are compared exactly; the query string is not part of the look-up.
const std::map<std::string, QuarnRequestHandler::Route> QuarnRequestHandler::GET_ROUTES = {
    {"/", {&QuarnRequestHandler::_serve_spa, BodyKind::Json}},
    {"/api/session", {&QuarnRequestHandler::_api_session, BodyKind::Json}},
    {"/api/evidence", {&QuarnRequestHandler::_api_evidence, BodyKind::Json}},
    {"/api/captures", {&QuarnRequestHandler::_api_captures, BodyKind::Json}},
    {"/api/selectors", {&QuarnRequestHandler::_api_selectors, BodyKind::Json}},
    {"/api/iocs", {&QuarnRequestHandler::_api_iocs, BodyKind::Json}},
    {"/api/tags", {&QuarnRequestHandler::_api_tags, BodyKind::Json}},
    {"/api/status", {&QuarnRequestHandler::_api_status, BodyKind::Json}},
    {"/download/package", {&QuarnRequestHandler::_download_package, BodyKind::Json}},
    {"/download/report", {&QuarnRequestHandler::_download_report, BodyKind::Json}},
};

// Each POST path names the body form handle enforces before the route runs. Json needs the
// application/json media type and the JSON cap. Multipart needs multipart/form-data with a
// boundary, and only /api/evidence/upload gets the larger upload cap.
const std::map<std::string, QuarnRequestHandler::Route> QuarnRequestHandler::POST_ROUTES = {
    {"/api/case", {&QuarnRequestHandler::_post_case, BodyKind::Json}},
    {"/api/case/logo", {&QuarnRequestHandler::_post_case_logo, BodyKind::Multipart}},
    {"/api/case/logo/remove", {&QuarnRequestHandler::_post_case_logo_remove, BodyKind::Json}},
    {"/api/evidence/upload", {&QuarnRequestHandler::_post_evidence_upload, BodyKind::Multipart}},
    {"/api/evidence/remove", {&QuarnRequestHandler::_post_evidence_remove, BodyKind::Json}},
    {"/api/capture/screenshot", {&QuarnRequestHandler::_post_capture_screenshot, BodyKind::Json}},
    {"/api/capture/recording", {&QuarnRequestHandler::_post_capture_recording, BodyKind::Json}},
    {"/api/capture/audio", {&QuarnRequestHandler::_post_capture_audio, BodyKind::Json}},
    {"/api/capture/caption", {&QuarnRequestHandler::_post_capture_caption, BodyKind::Json}},
    {"/api/selectors", {&QuarnRequestHandler::_post_selectors, BodyKind::Json}},
    {"/api/selectors/remove", {&QuarnRequestHandler::_post_selectors_remove, BodyKind::Json}},
    {"/api/tags/create", {&QuarnRequestHandler::_post_tags_create, BodyKind::Json}},
    {"/api/tags/apply", {&QuarnRequestHandler::_post_tags_apply, BodyKind::Json}},
    {"/api/notes/add", {&QuarnRequestHandler::_post_notes_add, BodyKind::Json}},
    {"/api/important/toggle", {&QuarnRequestHandler::_post_important_toggle, BodyKind::Json}},
    {"/api/package/generate", {&QuarnRequestHandler::_post_package_generate, BodyKind::Json}},
};

std::string HttpRequest::header(std::string_view name) const {
  // A header that is missing and one that is present but empty both read as an empty string.
  auto it = headers.find(beast::string_view(name.data(), name.size()));
  if (it == headers.end()) return "";
  return std::string(it->value());
}

std::string_view HttpRequest::body_view() const {
  // A mapped body, which only multipart routes have, is preferred over the in-memory string.
  if (body_map) return body_map->view();
  return body;
}

QuarnRequestHandler::QuarnRequestHandler(ThreadedHTTPServer& server, FdStream& stream)
    : _server(server), _stream(stream) {}

// This dereferences the server's shared session pointer, so the session must exist before any
// route or _public_message runs.
QuarnWebSession& QuarnRequestHandler::session() const { return *_server.session; }

std::shared_ptr<QuarnWebSession> QuarnRequestHandler::_server_session() const { return _server.session; }

namespace {

bool is_quiet_disconnect(const boost::system::error_code& ec) {
  // These are read errors where the client closed the connection, stalled or cut the message
  // short. handle returns on them without answering.
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == boost::asio::error::eof ||
         ec == http::error::partial_message || ec == boost::asio::error::connection_reset ||
         ec == boost::system::errc::connection_reset || ec == boost::system::errc::broken_pipe;
}

// Removes the streamed body file when the request is done with it.
struct BodyFileGuard {
  fs::path path;
  // Removal uses the error_code overload so the destructor never throws; an empty path means no
  // file was created.
  ~BodyFileGuard() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
  }
};

}  // namespace

void QuarnRequestHandler::_discard_body() {
  // The mapping is released before the file it maps is removed. body_path is then cleared, so
  // later calls, such as the one after do_POST, do nothing.
  _req.body_map.reset();
  if (!_req.body_path.empty()) {
    std::error_code ec;
    fs::remove(_req.body_path, ec);
    _req.body_path.clear();
  }
}

void QuarnRequestHandler::_send(int status, std::string_view content_type, std::string_view body,
                                const std::vector<std::pair<std::string, std::string>>& extra) {
  _discard_body();  // the answer is the end of the request: its streamed body is gone first
  // Version 10 is HTTP/1.0, matching one request per connection.
  http::response<http::string_body> res{static_cast<http::status>(status), 10};
  res.set(http::field::server, fmt::format("QUARN/{}", ui::VERSION));
  res.set(http::field::date, http_date(std::chrono::system_clock::now()));
  if (!content_type.empty()) res.set(http::field::content_type, header_value_safe(content_type));
  for (const auto& [k, v] : extra) res.set(k, header_value_safe(v));
  res.set("X-Frame-Options", "DENY");
  res.set("X-Content-Type-Options", "nosniff");
  // For HEAD the body is left out, while Content-Length below still states its size.
  if (_req.method != "HEAD") res.body() = std::string(body);
  // A 204 answer carries no Content-Length, as HTTP/1.1 forbids that field on 204.
  if (status != 204) res.content_length(body.size());
  // The flag is set before writing, so a failed write still counts as an answer and _dispatch
  // never tries a second one.
  _answered = true;
  boost::system::error_code ec;
  http::write(_stream, res, ec);  // a client that went away gets nothing more
}

void QuarnRequestHandler::_send_json(const base::Json& data, int status) {
  // Every JSON answer, errors included, names the server's own origin for the browser's
  // cross-origin checks.
  _send(status, "application/json", base::json_dump_line(data, base::JsonChars::Ascii),
        {{"Access-Control-Allow-Origin", _server.origin()}});
}

void QuarnRequestHandler::_send_html(std::string_view page, int status) {
  _send(status, "text/html; charset=utf-8", page);
}

void QuarnRequestHandler::_send_error(const std::string& message, int status) {
  base::Json j = base::Json::object();
  j["error"] = message;
  _send_json(j, status);
}

// Errors found before any route runs (framing, limits, access) share the JSON form.
void QuarnRequestHandler::_send_plain_error(int status, const std::string& message) { _send_error(message, status); }

void QuarnRequestHandler::_send_file(const fs::path& path, const std::optional<std::string>& content_type,
                                     const std::optional<std::string>& download_name) {
  std::error_code fec;
  // The error_code overload never throws; anything but a regular file, including a failed status
  // call, gives 404 before the file is opened.
  if (!fs::is_regular_file(path, fec)) {
    _send_error("File not found", 404);
    return;
  }
  base::UniqueFd fd = base::open_read(path);
  struct stat st {};
  // The size comes from the open descriptor, so Content-Length matches the bytes actually read
  // below.
  if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(base::errno_text(errno, path));
  std::string type = content_type ? *content_type
                                  : base::guess_mime_type(path.filename().string()).value_or("application/octet-stream");

  // An empty_body response carries only the header. The content follows as raw bytes on the
  // stream, so Content-Length must be exact.
  http::response<http::empty_body> res{http::status::ok, 10};
  res.set(http::field::server, fmt::format("QUARN/{}", ui::VERSION));
  res.set(http::field::date, http_date(std::chrono::system_clock::now()));
  res.set(http::field::content_type, header_value_safe(type));
  res.content_length(static_cast<std::uint64_t>(st.st_size));
  if (download_name) res.set(http::field::content_disposition, content_disposition_attachment(*download_name));
  res.set("X-Frame-Options", "DENY");
  res.set("X-Content-Type-Options", "nosniff");
  // The flag is set before streaming starts. If read_some throws mid-transfer, _dispatch then adds
  // no JSON error inside a half-sent file.
  _answered = true;
  // Only a streamed request body is dropped here; the file being served is untouched.
  _discard_body();
  http::response_serializer<http::empty_body> sr{res};
  boost::system::error_code ec;
  http::write_header(_stream, sr, ec);
  // If the header could not be written, no content is sent.
  if (ec) return;
  // The file goes out in BLOCK_SIZE pieces until read_some returns 0 at end of file. A failed
  // write_all ends the transfer silently, since the header has already gone out.
  std::string buf(base::BLOCK_SIZE, '\0');
  while (true) {
    std::size_t n = base::read_some(fd.get(), buf.data(), buf.size(), path);
    if (n == 0) break;
    if (!_stream.write_all(buf.data(), n)) break;
  }
}

std::string QuarnRequestHandler::_read_body() const { return std::string(_req.body_view()); }

// An empty body or one that does not parse both read as an empty object, so routes look up fields
// on an object either way.
base::Json QuarnRequestHandler::_read_json() const {
  std::string_view body = _req.body_view();
  if (body.empty()) return base::Json::object();
  base::Json j = base::Json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) return base::Json::object();
  return j;
}

void QuarnRequestHandler::do_OPTIONS() {
  // The preflight is answered before any token check, since a preflight carries no token. It
  // allows only the methods and the one request header the routes accept.
  _send(204, "", "",
        {{"Access-Control-Allow-Origin", _server.origin()},
         {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
         {"Access-Control-Allow-Headers", "Content-Type"}});
}

void QuarnRequestHandler::_serve_spa() {
  // The page embeds the session token, so it is rendered per request. no-store keeps it out of
  // caches and no-referrer keeps the address out of Referer headers.
  std::string page = render_index_page(_server.token);
  _send(200, "text/html; charset=utf-8", page, {{"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}});
}

void QuarnRequestHandler::_dispatch(const std::map<std::string, Route>& table) {
  // The look-up compares the path exactly, so "/api/tags/" does not match "/api/tags".
  auto it = table.find(_req.path);
  if (it == table.end()) {
    _send_error("Not found", 404);
    return;
  }
  try {
    (this->*(it->second.handler))();
  } catch (const Interrupted&) {
    // Interrupted is rethrown so an interrupt reaches the server loop instead of becoming a 500.
    throw;
  } catch (const std::exception& e) {
    // A route that already answered, for example while a file was streaming, gets no second
    // answer. Otherwise the failure text is stripped of session paths before it reaches the
    // browser.
    if (!_answered) _send_error("Server error: " + _public_message(base::failure_text(e)), 500);
  }
}

std::string QuarnRequestHandler::_public_message(std::string_view message) const {
  const fs::path& dir = session().temp_dir;
  // Paths are removed twice: under temp_dir as written, and under its canonical form when that
  // differs, for example through a symbolic link. An error text that spells the folder either way
  // is then trimmed.
  std::string out = without_server_paths(message, dir.string());
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  if (!ec && real != dir) out = without_server_paths(out, real.string());
  return out;
}

// A body that could not be read whole is answered, never handed to a route: an upload cut
// short must not become a shorter piece of evidence.
void QuarnRequestHandler::_refuse_body(const boost::system::error_code& ec, std::uint64_t declared,
                                       std::optional<std::uint64_t> received) {
  // Each read failure maps to its own status: the body cap gives 413, a cut-short body 400, a
  // stalled client 408, and a reset or broken pipe no answer at all. For example, received 500 and
  // declared 1000 reads "...after 500 of the 1000 bytes...".
  if (ec == http::error::body_limit) {
    _send_plain_error(413, "Request body too large");
  } else if (ec == http::error::partial_message || ec == boost::asio::error::eof) {
    std::string got = received ? fmt::format("{} of ", *received) : std::string();
    _send_plain_error(400, fmt::format("Request body incomplete: the connection ended after {}the {} bytes "
                                       "announced by Content-Length. Nothing was stored.",
                                       got, declared));
  } else if (ec == beast::error::timeout) {
    _send_plain_error(408, "Request body incomplete: the client sent nothing for too long. Nothing was stored.");
  } else if (ec == boost::asio::error::connection_reset || ec == boost::system::errc::connection_reset ||
             ec == boost::system::errc::broken_pipe) {
    // Nobody is left to answer.
  } else {
    // Any other read error is reported by its message with a 400.
    _send_plain_error(400, "Bad request body: " + ec.message() + ". Nothing was stored.");
  }
}

void QuarnRequestHandler::do_GET() { _dispatch(GET_ROUTES); }
void QuarnRequestHandler::do_POST() { _dispatch(POST_ROUTES); }

bool QuarnRequestHandler::_authorized() const {
  // The X-Quarn-Token header is checked only when non-empty; otherwise, or when it does not match,
  // the cookie set at sign-in is tried.
  std::string header_token = _req.header("X-Quarn-Token");
  if (!header_token.empty() && tokens_equal(header_token, _server.token)) return true;
  std::optional<std::string> cookie = cookie_value(_req.header("Cookie"), _server.cookie_name);
  return cookie && tokens_equal(*cookie, _server.token);
}

void QuarnRequestHandler::handle() {
  beast::flat_buffer buffer;
  // This parser reads only the header. Once the route is known it is moved into a string_body or
  // file_body parser to read the body.
  http::request_parser<http::empty_body> hp;
  hp.header_limit(static_cast<std::uint32_t>(ThreadedHTTPServer::max_header_bytes));
  // The limit is lifted for the header read, because the right cap depends on the route found
  // later.
  hp.body_limit(std::numeric_limits<std::uint64_t>::max());  // each route's cap is applied below
  boost::system::error_code ec;
  http::read_header(_stream, buffer, hp, ec);
  if (ec) {
    if (is_quiet_disconnect(ec)) return;
    if (ec == http::error::header_limit) {
      _send_plain_error(431, "Request header too large");
    } else {
      _send_plain_error(400, "Bad request: " + ec.message());
    }
    return;
  }
  const auto& header = hp.get();
  std::size_t field_count = 0;
  // Fields are counted by walking the header, so repeated names count once each.
  for (auto it = header.begin(); it != header.end(); ++it) ++field_count;
  _req.method = std::string(header.method_string());
  _req.target = std::string(header.target());
  // The method is stored before any answer can be sent, because _send checks it for HEAD.
  _req.headers = header.base();
  if (field_count > ThreadedHTTPServer::max_header_fields) {
    _send_plain_error(431, "Too many header fields");
    return;
  }
  {
    // Only the part before "?" or "#" is routed. For example, "/api/tags?x=1#f" gives path
    // "/api/tags" and query "x=1", while "/a#b?c" gives path "/a" and no query.
    std::string_view t = _req.target;
    std::size_t cut = t.find_first_of("?#");
    _req.path = std::string(t.substr(0, cut));
    if (cut != std::string_view::npos && t[cut] == '?') {
      std::string_view q = t.substr(cut + 1);
      _req.query = std::string(q.substr(0, q.find('#')));
    }
  }

  // Only this machine's own names for this server: a page served from another name that
  // resolves to 127.0.0.1 (DNS rebinding) is refused.
  const std::string host = base::ascii_lower(_req.header("Host"));
  const std::string port = std::to_string(_server.port);
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
    _send_plain_error(403, "Forbidden: unexpected Host header");
    return;
  }

  // Any other method, HEAD included, gets the HTML 501 page.
  if (_req.method != "GET" && _req.method != "POST" && _req.method != "OPTIONS") {
    std::string msg = fmt::format("Unsupported method ('{}')", _req.method);
    _send_html(fmt::format("<!DOCTYPE HTML>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">"
                           "<title>Error response</title></head>\n<body>\n<h1>Error response</h1>\n"
                           "<p>Error code: 501</p>\n<p>Message: {}.</p>\n</body>\n</html>\n",
                           msg),
               501);
    return;
  }
  if (_req.method == "OPTIONS") {
    do_OPTIONS();
    return;
  }

  if (_req.method == "POST") {
    std::string origin = _req.header("Origin");
    if (!origin.empty() && origin != _server.origin() && origin != "http://localhost:" + port) {
      _send_plain_error(403, "Forbidden: cross-origin request");
      return;
    }
  }

  // Signing in: the address printed at start-up carries the token; the answer stores it in
  // a cookie and sends the browser to the page without it.
  if (_req.method == "GET" && _req.path == "/") {
    // A token in the query is always checked here, even when the cookie is valid. A wrong token
    // stops the request instead of falling back to the cookie.
    if (std::optional<std::string> t = query_value(_req.query, "token")) {
      if (!tokens_equal(*t, _server.token)) {
        _send_html("<!DOCTYPE html><html><body><h1>401 Unauthorized</h1><p>The token in this address is not "
                   "the one of the running server.</p></body></html>",
                   401);
        return;
      }
      // The 302 stores the token in an HttpOnly, SameSite=Strict cookie and sends the browser back
      // to "/", so the token leaves the address bar.
      _send(302, "text/plain; charset=utf-8", "",
            {{"Location", "/"},
             {"Set-Cookie", _server.cookie_name + "=" + _server.token + "; Path=/; HttpOnly; SameSite=Strict"},
             {"Cache-Control", "no-store"},
             {"Referrer-Policy", "no-referrer"}});
      return;
    }
  }
  if (!_authorized()) {
    // The page address gets a readable HTML 401; API paths get the JSON form.
    if (_req.method == "GET" && _req.path == "/") {
      _send_html("<!DOCTYPE html><html><body><h1>401 Unauthorized</h1><p>Open the address with the token "
                 "that <code>quarn serve</code> printed when it started.</p></body></html>",
                 401);
    } else {
      _send_plain_error(401, "Unauthorized");
    }
    return;
  }

  if (_req.method == "GET") {
    do_GET();
    return;
  }

  // POST: the route decides how its body is received.
  auto route_it = POST_ROUTES.find(_req.path);
  // An unknown POST path gets 404 before any body checks, so its body is never read.
  if (route_it == POST_ROUTES.end()) {
    _send_error("Not found", 404);
    return;
  }
  const Route& route = route_it->second;
  // Only bodies framed by Content-Length are read, so a declared length is always compared with
  // the cap before reading.
  if (hp.chunked()) {
    _send_plain_error(400, "Chunked request bodies are not supported");
    return;
  }
  boost::optional<std::uint64_t> length = hp.content_length();
  if (!length) {
    _send_plain_error(411, "Content-Length required");
    return;
  }
  const std::string content_type = _req.header("Content-Type");
  // JSON routes compare the bare media type exactly, while the multipart check below only looks
  // for the substring.
  if (route.body == BodyKind::Json && media_type(content_type) != "application/json") {
    _send_plain_error(415, "Content-Type must be application/json");
    return;
  }
  if (route.body == BodyKind::Multipart && content_type.find("multipart/form-data") == std::string::npos) {
    _send_error("Expected multipart/form-data", 400);
    return;
  }
  // Refused before the body is read: without a boundary no part of it could be told apart.
  if (route.body == BodyKind::Multipart && MultipartParser::boundary_of(content_type).empty()) {
    _send_error("Malformed multipart body: the Content-Type has no boundary parameter. Nothing was stored.", 400);
    return;
  }
  // Only the evidence upload is capped by max_upload_bytes; every other body, including the
  // multipart logo, is capped by max_json_bytes.
  const bool streamed = route.body == BodyKind::Multipart && _req.path == "/api/evidence/upload";
  const std::uint64_t cap = streamed ? _server.options.max_upload_bytes : _server.options.max_json_bytes;
  // The declared length is checked first so an oversized body is refused unread. The parser's
  // body_limit below enforces the same cap while reading.
  if (*length > cap) {
    _send_plain_error(413, fmt::format("Request body too large (limit {})", ui::format_size(cap)));
    return;
  }

  // The guard is declared before the file exists, so every return after the file is opened removes
  // it.
  BodyFileGuard guard;
  if (route.body == BodyKind::Multipart) {
    // Multipart bodies go to a file in the session's folder and are parsed from a mapping.
    fs::path body_path = session().incoming_dir / (base::random_hex(16) + ".body");
    // The moved parser keeps the header already read; body bytes still in buffer are taken up by
    // the read below.
    http::request_parser<http::file_body> fp{std::move(hp)};
    fp.body_limit(cap);
    // write_new fails if the file already exists, so a name collision is reported instead of
    // overwriting another request's body.
    fp.get().body().open(body_path.c_str(), beast::file_mode::write_new, ec);
    if (ec) {
      _send_error("Server error: the request body could not be stored: " + ec.message(), 500);
      return;
    }
    guard.path = body_path;
    http::read(_stream, buffer, fp, ec);
    if (ec) {
      // The file is closed before its size is read for the incomplete-body message.
      fp.get().body().close();
      std::error_code size_ec;
      std::uintmax_t got = fs::file_size(body_path, size_ec);
      _refuse_body(ec, *length, size_ec ? std::nullopt : std::optional<std::uint64_t>(got));
      return;
    }
    fp.get().body().close();
    // From here both _discard_body and the guard may remove the file; each ignores a path that is
    // already gone.
    _req.body_path = body_path;
    try {
      // A mapping failure ends the request with a 500 before the route runs.
      _req.body_map.emplace(body_path);
    } catch (const std::exception& e) {
      _send_error("Server error: " + _public_message(base::failure_text(e)), 500);
      return;
    }
  } else {
    http::request_parser<http::string_body> sp{std::move(hp)};
    sp.body_limit(cap);
    http::read(_stream, buffer, sp, ec);
    if (ec) {
      // For an in-memory body, the bytes read so far are the string's length.
      _refuse_body(ec, *length, sp.get().body().size());
      return;
    }
    _req.body = std::move(sp.get().body());
  }
  do_POST();
  // This drops the streamed body right after the route returns, even when the route answered
  // through a path that skips _send.
  _discard_body();
}

}  // namespace quarn::web
