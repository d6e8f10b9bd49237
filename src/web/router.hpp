#pragma once
// The route table: for each method and path, the handler and how its body is received.
// Handlers are free functions over a Request and the session; they return their answer and
// never see the connection, so tests call them directly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/request.hpp"
#include "web/server_options.hpp"
#include "web/web_session.hpp"

namespace quarn::web {

using Handler = Response (*)(const Request&, QuarnWebSession&);

// How a route's body arrives: none is read (GET), a JSON body held in memory, a
// multipart/form-data body streamed to a file in the session's folder and mapped, or a
// multipart/form-data body whose files are stored and hashed as they arrive (Upload).
enum class BodyPolicy { None, Json, Multipart, Upload };

struct Route {
  Handler handler;
  BodyPolicy body = BodyPolicy::None;
  // The largest body taken: one of the server's limits (unused with BodyPolicy::None).
  std::uint64_t ServerOptions::*cap = nullptr;
};

// What a request's header says about the body that follows it.
struct BodyFraming {
  bool chunked = false;
  std::optional<std::uint64_t> content_length;
  std::string content_type;
};

// The route for `method` and `path` (compared exactly, without the query), or nullptr.
const Route* find_route(std::string_view method, std::string_view path);

// The refusal of a body the route's policy does not take, before any of it is read: chunked
// or unannounced bodies, the wrong content type, a multipart type without a boundary, or
// a length over the route's cap. Nothing when the body may be read.
std::optional<Response> body_policy_refusal(const Route& route, const BodyFraming& framing,
                                            const ServerOptions& options);

// Calls the route's handler. A failure is answered 500 "Server error: ..." with paths inside
// the session folder cut to their names; an interrupt goes on up.
Response dispatch(const Route& route, const Request& request, QuarnWebSession& session);

// An error text fit for the browser: paths inside the session folder cut to their names.
std::string public_message(std::string_view message, const QuarnWebSession& session);

}  // namespace quarn::web
