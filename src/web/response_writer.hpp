#pragma once
// Writing a route's answer to the connection: HTTP/1.0 with the server's name, the date and
// the framing and sniffing guards on every answer; a file answer streamed in blocks.
#include <string_view>

#include "web/fd_stream.hpp"
#include "web/request.hpp"

namespace quarn::web {

// Writes `response`. The request's streamed body is removed first: the answer is the end of
// the request. A client that went away gets nothing more. `origin` fills the
// Access-Control-Allow-Origin field of the answers that carry it.
void write_response(FdStream& stream, Request& request, const Response& response, std::string_view origin);

// Removes the body a request streamed to a file, if any.
void discard_body(Request& request);

}  // namespace quarn::web
