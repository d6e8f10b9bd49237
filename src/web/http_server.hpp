#pragma once
// The loopback HTTP server: a listening socket on 127.0.0.1 (address reuse on) whose accept
// loop hands every connection to a thread of its own; each thread answers one request and
// closes the connection. The accept loop looks for Ctrl+C every 0.5 s, and joins the
// threads that have finished as it goes. When the server stops, the connections still open
// are shut down (a silent client would otherwise hold its thread until the idle timeout)
// and their threads joined.
//
// The listen backlog is 64, not 5: with one connection per request, a page uploading several
// files at once (plus its status poll) fills a 5-deep accept queue whenever the accept loop
// is slowed down, and with SYN cookies on the overflowing connections are reset, losing
// their uploads.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/fs_util.hpp"
#include "web/server_options.hpp"
#include "web/web_session.hpp"

namespace quarn::web {

class ThreadedHTTPServer {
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
  // Stops the connections still open and joins their threads.
  ~ThreadedHTTPServer();

  // Serves until an interrupt is requested (Ctrl+C); then no connection is taken any more.
  void serve_forever();
  // Hands the accepted connection to a new thread and returns at once.
  void process_request(base::UniqueFd connection, const std::string& client);
  // Shuts down the connections still open and joins their threads.
  void stop_connections();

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
  // One accepted connection and the thread answering it. The socket is closed by that
  // thread, under `lock`, so stop_connections() never shuts down a reused descriptor.
  struct Connection {
    std::mutex lock;
    base::UniqueFd fd;
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void _answer(Connection& connection, const std::string& client);
  // Joins the threads whose connection is done.
  void _reap_finished();

  base::UniqueFd _listener;
  // Touched by the serving thread only; each answering thread sees its own element.
  std::list<Connection> _connections;
};

}  // namespace quarn::web
