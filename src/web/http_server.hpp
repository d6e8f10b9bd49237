#pragma once
// The loopback HTTP server: a listening socket on 127.0.0.1 (address reuse on) whose accept
// loop hands every connection to a thread of its own; each thread answers one request and
// closes the connection. The accept loop looks for Ctrl+C every 0.5 s.
//
// The listen backlog is 64, not 5: with one connection per request, a page uploading several
// files at once (plus its status poll) fills a 5-deep accept queue whenever the accept loop
// is slowed down, and with SYN cookies on the overflowing connections are reset, losing
// their uploads.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/fs_util.hpp"
#include "web/web_session.hpp"

namespace quarn::web {

struct ServerOptions {
  int port = 8080;
  bool no_browser = false;
  // Largest request body accepted by the upload route (streamed to disk).
  std::uint64_t max_upload_bytes = std::uint64_t{16} << 30;
  // Largest body accepted by the JSON routes (held in memory).
  std::uint64_t max_json_bytes = std::uint64_t{64} << 20;
  // A client silent for this long is dropped.
  std::chrono::milliseconds idle_timeout{30000};
};

class ThreadedHTTPServer : public std::enable_shared_from_this<ThreadedHTTPServer> {
 public:
  static constexpr bool allow_reuse_address = true;
  static constexpr int request_queue_size = 64;
  // Header limits: total bytes of the request line and header fields, and field count.
  static constexpr std::size_t max_header_bytes = 65536;
  static constexpr std::size_t max_header_fields = 100;

  // Binds and listens (port 0 picks a free port); throws std::runtime_error ("[Errno 98] Address already in use" ...)
  // when the address cannot be bound. A new session is made when none is given.
  ThreadedHTTPServer(const std::string& address, const ServerOptions& options,
                     std::shared_ptr<QuarnWebSession> session = nullptr);
  ThreadedHTTPServer(const ThreadedHTTPServer&) = delete;
  ThreadedHTTPServer& operator=(const ThreadedHTTPServer&) = delete;

  // Serves until an interrupt is requested (Ctrl+C).
  void serve_forever();
  // Hands the accepted connection to a new thread and returns at once.
  void process_request(base::UniqueFd connection, const std::string& client);
  void _process_request_thread(base::UniqueFd connection, const std::string& client);

  // "http://127.0.0.1:<port>"
  std::string origin() const;
  // The address carrying the token, which signs a browser in.
  std::string login_url() const;

  std::shared_ptr<QuarnWebSession> session;
  ServerOptions options;
  int port = 0;
  // The per-launch secret (32 random bytes as hex) and the cookie that carries it.
  std::string token;
  std::string cookie_name;

 private:
  base::UniqueFd _listener;
};

}  // namespace quarn::web
