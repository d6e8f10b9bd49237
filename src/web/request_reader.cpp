/*
 * Reads and answers one request as a pipeline of steps, each of which either returns a Response or
 * lets the next step run. answer reads the header, and _answer_before_route settles Host, method,
 * preflight, Origin, the page, sign-in and the token. The route is then looked up, its body read
 * as its BodyPolicy asks, and the request handed to dispatch with the session. All answers go
 * through _send to write_response with the server's origin. _parser and _buffer carry state from
 * the header read into the body read, and the destructor passes the request to discard_body
 * whichever way answer ended.
 */
#include "web/request_reader.hpp"

#include <boost/beast/core/file_base.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <cstring>
#include <limits>
#include <vector>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "web/http_server.hpp"
#include "web/http_util.hpp"
#include "web/page.hpp"
#include "web/response_writer.hpp"

namespace quarn::web {
namespace http = boost::beast::http;
namespace beast = boost::beast;
namespace fs = std::filesystem;

namespace {

bool is_connection_gone(const boost::system::error_code& ec) {
  // A reset or broken pipe means the peer is gone, so no answer is attempted.
  return ec == boost::asio::error::connection_reset || ec == boost::system::errc::connection_reset ||
         ec == boost::system::errc::broken_pipe;
}

bool is_quiet_disconnect(const boost::system::error_code& ec) {
  // On these read errors the header step returns without answering.
  return ec == http::error::end_of_stream || ec == beast::error::timeout || ec == boost::asio::error::eof ||
         ec == http::error::partial_message || is_connection_gone(ec);
}

// The path is the target up to "?" or "#"; the query what follows "?" up to "#".
void split_target(Request& req) {
  // For example, "/api/tags?x=1#f" gives path "/api/tags" and query "x=1", while "/a#b?c" gives
  // path "/a" and an empty query.
  std::string_view t = req.target;
  std::size_t cut = t.find_first_of("?#");
  req.path = std::string(t.substr(0, cut));
  if (cut != std::string_view::npos && t[cut] == '?') {
    std::string_view q = t.substr(cut + 1);
    req.query = std::string(q.substr(0, q.find('#')));
  }
}

Response unsupported_method(const std::string& method) {
  // Every method outside GET, POST and OPTIONS, HEAD included, gets this HTML 501 page.
  std::string msg = fmt::format("Unsupported method ('{}')", method);
  return html_response(fmt::format("<!DOCTYPE HTML>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\">"
                                   "<title>Error response</title></head>\n<body>\n<h1>Error response</h1>\n"
                                   "<p>Error code: 501</p>\n<p>Message: {}.</p>\n</body>\n</html>\n",
                                   msg),
                       501);
}

Response preflight() {
  Response r;
  // The 204 sets allow_origin so the writer adds the server's origin ahead of the two allow
  // fields.
  r.status = 204;
  r.allow_origin = true;
  r.headers = {{"Access-Control-Allow-Methods", "GET, POST, OPTIONS"}, {"Access-Control-Allow-Headers", "Content-Type"}};
  return r;
}

}  // namespace

RequestReader::RequestReader(ThreadedHTTPServer& server, FdStream& stream) : _server(server), _stream(stream) {}

RequestReader::~RequestReader() { discard_body(_req); }

void RequestReader::answer() {
  // Each step that returns false has either answered already or found the client gone, so at most
  // one Response is written.
  if (_read_header()) {
    if (std::optional<Response> early = _answer_before_route()) {
      _send(*early);
    } else if (const Route* route = find_route(_req.method, _req.path); route == nullptr) {
      _send(error_response("Not found", 404));
    } else if (_read_body(*route)) {
      _send(dispatch(*route, _req, *_server.session));
    }
  }
}

void RequestReader::_send(const Response& response) { write_response(_stream, _req, response, _server.origin()); }

bool RequestReader::_read_header() {
  _parser.header_limit(static_cast<std::uint32_t>(ThreadedHTTPServer::max_header_bytes));
  // The limit is lifted for the header read because the cap depends on the route found afterwards.
  _parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // each route's cap is applied to its body
  boost::system::error_code ec;
  http::read_header(_stream, _buffer, _parser, ec);
  if (ec) {
    if (is_quiet_disconnect(ec)) return false;
    _send(ec == http::error::header_limit ? error_response("Request header too large", 431)
                                          : error_response("Bad request: " + ec.message(), 400));
    return false;
  }
  const auto& header = _parser.get();
  std::size_t field_count = 0;
  // Repeated names count once each toward max_header_fields.
  for (auto it = header.begin(); it != header.end(); ++it) ++field_count;
  _req.method = std::string(header.method_string());
  _req.target = std::string(header.target());
  // Method and headers are stored before the field-count check, so the 431 answer is written with
  // them known.
  _req.headers = header.base();
  if (field_count > ThreadedHTTPServer::max_header_fields) {
    _send(error_response("Too many header fields", 431));
    return false;
  }
  split_target(_req);
  return true;
}

std::optional<Response> RequestReader::_answer_before_route() const {
  // Only this machine's own names for this server: a page served from another name that
  // resolves to 127.0.0.1 (DNS rebinding) is refused.
  const std::string host = base::ascii_lower(_req.header("Host"));
  const std::string port = std::to_string(_server.port);
  // Host comes first: a page reached through another host name gets a 403 before anything else is
  // looked at. With port 8080, "LOCALHOST:8080" passes, but "localhost" without a port gets 403.
  if (host != "127.0.0.1:" + port && host != "localhost:" + port)
    return error_response("Forbidden: unexpected Host header", 403);
  if (_req.method != "GET" && _req.method != "POST" && _req.method != "OPTIONS") return unsupported_method(_req.method);
  // OPTIONS is answered before the token check, since a preflight carries no token.
  if (_req.method == "OPTIONS") return preflight();
  if (_req.method == "POST") {
    std::string origin = _req.header("Origin");
    if (!origin.empty() && origin != _server.origin() && origin != "http://localhost:" + port)
      return error_response("Forbidden: cross-origin request", 403);
  }
  // GET / is settled entirely by _sign_in, which does its own token checks; every other request
  // must be authorized here.
  if (_req.method == "GET" && _req.path == "/") return _sign_in();
  if (!_authorized()) return error_response("Unauthorized", 401);
  return std::nullopt;
}

// The page, and signing in: the address printed at start-up carries the token; the answer
// stores it in a cookie and sends the browser to the page without it.
std::optional<Response> RequestReader::_sign_in() const {
  const HeaderList no_cache = {{"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}};
  // A query token is checked even when the cookie is valid, and a wrong one gives a 401 instead of
  // falling back to the cookie.
  if (std::optional<std::string> t = query_value(_req.query, "token")) {
    if (!tokens_equal(*t, _server.token))
      return html_response("<!DOCTYPE html><html><body><h1>401 Unauthorized</h1><p>The token in this address is not "
                           "the one of the running server.</p></body></html>",
                           401);
    Response r;
    r.status = 302;
    r.content_type = "text/plain; charset=utf-8";
    // The redirect stores the token in an HttpOnly, SameSite=Strict cookie, sends the browser to
    // "/" without the query, and then appends the no-cache fields.
    r.headers = {{"Location", "/"},
                 {"Set-Cookie", _server.cookie_name + "=" + _server.token + "; Path=/; HttpOnly; SameSite=Strict"}};
    r.headers.insert(r.headers.end(), no_cache.begin(), no_cache.end());
    return r;
  }
  if (!_authorized())
    return html_response("<!DOCTYPE html><html><body><h1>401 Unauthorized</h1><p>Open the address with the token "
                         "that <code>quarn serve</code> printed when it started.</p></body></html>",
                         401);
  // The page embeds the token, hence no-store and no-referrer.
  return html_response(render_index_page(_server.token), 200, no_cache);
}

bool RequestReader::_authorized() const {
  // The header token is checked only when non-empty; the sign-in cookie is the fallback.
  std::string header_token = _req.header("X-Quarn-Token");
  if (!header_token.empty() && tokens_equal(header_token, _server.token)) return true;
  std::optional<std::string> cookie = cookie_value(_req.header("Cookie"), _server.cookie_name);
  return cookie && tokens_equal(*cookie, _server.token);
}

bool RequestReader::_read_body(const Route& route) {
  if (route.body == BodyPolicy::None) return true;
  BodyFraming framing;
  // Chunking, the declared length and Content-Type are gathered for body_policy_refusal. The
  // dereferences of content_length below rely on it refusing any body that lacks one.
  framing.chunked = _parser.chunked();
  if (boost::optional<std::uint64_t> length = _parser.content_length()) framing.content_length = *length;
  framing.content_type = _req.header("Content-Type");
  if (std::optional<Response> refusal = body_policy_refusal(route, framing, _server.options)) {
    _send(*refusal);
    return false;
  }
  // route.cap is a pointer to a member of the options, so each route picks its own limit.
  const std::uint64_t cap = _server.options.*route.cap;
  if (route.body == BodyPolicy::Multipart) return _read_body_to_file(cap, *framing.content_length);
  if (route.body == BodyPolicy::Upload) return _read_body_as_upload(*framing.content_length);
  return _read_body_in_memory(cap, *framing.content_length);
}

// Multipart bodies go to a file in the session's folder and are parsed from a mapping.
bool RequestReader::_read_body_to_file(std::uint64_t cap, std::uint64_t declared) {
  QuarnWebSession& session = *_server.session;
  // Sixteen random hex characters name the file, and write_new below fails on an existing name
  // instead of overwriting.
  fs::path body_path = session.incoming_dir / (base::random_hex(16) + ".body");
  http::request_parser<http::file_body> fp{std::move(_parser)};
  fp.body_limit(cap);
  boost::system::error_code ec;
  fp.get().body().open(body_path.c_str(), beast::file_mode::write_new, ec);
  if (ec) {
    _send(error_response("Server error: the request body could not be stored: " + ec.message(), 500));
    return false;
  }
  // body_path is set before reading, so discard_body in the destructor sees the file even when the
  // read fails.
  _req.body_path = body_path;
  http::read(_stream, _buffer, fp, ec);
  // The file is closed on both outcomes, before its size is read for the refusal message.
  fp.get().body().close();
  if (ec) {
    std::error_code size_ec;
    std::uintmax_t got = fs::file_size(body_path, size_ec);
    _refuse_body(ec, declared, size_ec ? std::nullopt : std::optional<std::uint64_t>(got));
    return false;
  }
  try {
    // A mapping failure gives a 500, with session paths trimmed by public_message.
    _req.body_map.emplace(body_path);
  } catch (const std::exception& e) {
    _send(error_response("Server error: " + public_message(base::failure_text(e), session), 500));
    return false;
  }
  return true;
}

// An upload is read from the socket in large blocks straight into one buffer, from which the
// multipart stream writes each file's content to its file; only the few bytes the stream
// must see again stay behind, moved to the front. The declared length was checked against
// the route's cap before.
bool RequestReader::_read_body_as_upload(std::uint64_t declared) {
  QuarnWebSession& session = *_server.session;
  UploadReceiver receiver(session.incoming_dir);
  MultipartStream parts(_req.header("Content-Type"), receiver);
  // Body bytes that arrived with the header are used first, but never more than declared. For
  // example, with 300 bytes buffered and 100 declared, 100 are taken and the rest stays in
  // _buffer.
  const std::size_t early = static_cast<std::size_t>(std::min<std::uint64_t>(_buffer.size(), declared));
  std::vector<char> block(std::max(UPLOAD_BLOCK_BYTES, early));
  std::memcpy(block.data(), _buffer.data().data(), early);
  _buffer.consume(early);
  std::size_t held = early;
  std::uint64_t received = early;
  try {
    while (true) {
      // at_end is true once all declared bytes are held; feed is then told no more data follows
      // and the loop ends.
      const bool at_end = received == declared;
      const std::size_t used = parts.feed(std::string_view(block.data(), held), at_end);
      // The bytes feed did not use move to the front of the block, to be fed again together with
      // the next read.
      std::memmove(block.data(), block.data() + used, held - used);
      held -= used;
      if (at_end) break;
      // A read is bounded by the free room and by the bytes still owed. For example, with 10
      // declared and 4 received, at most 6 more are read, so the next request's bytes are never
      // taken.
      const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(block.size() - held, declared - received));
      boost::system::error_code ec;
      const std::size_t n = _stream.read_some(boost::asio::buffer(block.data() + held, room), ec);
      if (ec) {
        // received counts the bytes read before the error, for the incomplete-body message.
        _refuse_body(ec, declared, received);
        return false;
      }
      received += n;
      held += n;
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    _send(error_response("Server error: " + public_message(base::failure_text(e), session), 500));
    return false;
  }
  // The stored and hashed files are handed to the route only after the whole body was fed.
  _req.received = receiver.take(parts);
  return true;
}

bool RequestReader::_read_body_in_memory(std::uint64_t cap, std::uint64_t declared) {
  http::request_parser<http::string_body> sp{std::move(_parser)};
  sp.body_limit(cap);
  boost::system::error_code ec;
  http::read(_stream, _buffer, sp, ec);
  if (ec) {
    // The bytes read so far are the string's length, reported in the incomplete-body message.
    _refuse_body(ec, declared, sp.get().body().size());
    return false;
  }
  _req.body = std::move(sp.get().body());
  return true;
}

// A body that could not be read whole is answered, never handed to a route: an upload cut
// short must not become a shorter piece of evidence.
void RequestReader::_refuse_body(const boost::system::error_code& ec, std::uint64_t declared,
                                 std::optional<std::uint64_t> received) {
  // Each read failure maps to its own status: the body cap gives 413, a cut-short body 400, a
  // stalled client 408, and anything else 400 with its message. For example, received 500 of 1000
  // reads "...after 500 of the 1000 bytes...".
  if (is_connection_gone(ec)) return;  // nobody is left to answer
  if (ec == http::error::body_limit) {
    _send(error_response("Request body too large", 413));
  } else if (ec == http::error::partial_message || ec == boost::asio::error::eof) {
    std::string got = received ? fmt::format("{} of ", *received) : std::string();
    _send(error_response(fmt::format("Request body incomplete: the connection ended after {}the {} bytes "
                                     "announced by Content-Length. Nothing was stored.",
                                     got, declared),
                         400));
  } else if (ec == beast::error::timeout) {
    _send(error_response("Request body incomplete: the client sent nothing for too long. Nothing was stored.", 408));
  } else {
    _send(error_response("Bad request body: " + ec.message() + ". Nothing was stored.", 400));
  }
}

}  // namespace quarn::web
