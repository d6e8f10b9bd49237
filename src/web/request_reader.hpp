#pragma once
// Reading the one request of a connection: the header under its limits, the checks that keep
// the interface to its own browser tab (Host, Origin, the sign-in token), then the body as
// the route's policy says (in memory, or streamed to a file and mapped), before the route
// is dispatched and its answer written.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>

#include "web/fd_stream.hpp"
#include "web/request.hpp"
#include "web/router.hpp"

namespace quarn::web {

class ThreadedHTTPServer;

class RequestReader {
 public:
  RequestReader(ThreadedHTTPServer& server, FdStream& stream);
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;
  // Removes a body streamed to a file, however the request ended.
  ~RequestReader();

  // Reads and answers the one request of the connection.
  void answer();

 private:
  // False when the header could not be read (answered, or the client is gone).
  bool _read_header();
  // The answer to a request that goes no further than its header: a foreign Host or
  // Origin, an unsupported method, OPTIONS, signing in, the page, or a missing token.
  std::optional<Response> _answer_before_route() const;
  std::optional<Response> _sign_in() const;
  bool _authorized() const;
  // False when the body was not read whole (then it has been answered, if anyone is left).
  bool _read_body(const Route& route);
  bool _read_body_to_file(std::uint64_t cap, std::uint64_t declared);
  bool _read_body_in_memory(std::uint64_t cap, std::uint64_t declared);
  bool _read_body_as_upload(std::uint64_t declared);
  void _refuse_body(const boost::system::error_code& ec, std::uint64_t declared,
                    std::optional<std::uint64_t> received);
  void _send(const Response& response);

  // The receive buffer of an upload: large blocks keep the system calls few.
  static constexpr std::size_t UPLOAD_BLOCK_BYTES = std::size_t{1} << 20;

  ThreadedHTTPServer& _server;
  FdStream& _stream;
  boost::beast::flat_buffer _buffer;
  boost::beast::http::request_parser<boost::beast::http::empty_body> _parser;
  Request _req;
};

}  // namespace quarn::web
