/*
 * Creates the listening socket, runs the accept loop, and gives each accepted connection a thread
 * that answers one request through a RequestReader over an FdStream. The serving thread alone adds
 * to and removes from the connection list: it appends an element per accepted socket, and between
 * polls joins and erases those whose thread has set `finished`. An answering thread closes its own
 * socket under the element's lock, and stop_connections() takes the same lock before shutting a
 * socket down, so it only ever reaches descriptors that are still open.
 */
#include "web/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <fmt/format.h>
#include <stdexcept>
#include <thread>

#include "base/interrupt.hpp"
#include "base/uuid.hpp"
#include "ui/console.hpp"
#include "web/fd_stream.hpp"
#include "web/request_reader.hpp"

namespace quarn::web {

namespace {

std::string socket_error_text(int err) { return fmt::format("[Errno {}] {}", err, std::strerror(err)); }

// Threads started while this is alive take none of the interrupting signals, so Ctrl+C (or
// SIGTERM, SIGHUP) always reaches the accept loop (which polls for it) and never interrupts
// a request.
class SigintBlocked {
 public:
  // pthread_sigmask changes the calling thread's mask only; a thread inherits the mask it is
  // created under, so blocking around the std::thread construction is enough. `_ok` records
  // whether there is an old mask to restore.
  SigintBlocked() {
    sigset_t set;
    sigemptyset(&set);
    base::add_interrupt_signals(set);
    _ok = pthread_sigmask(SIG_BLOCK, &set, &_old) == 0;
  }
  // The accept loop's own mask is restored, so it keeps receiving the signals it polls for.
  ~SigintBlocked() {
    if (_ok) pthread_sigmask(SIG_SETMASK, &_old, nullptr);
  }
  SigintBlocked(const SigintBlocked&) = delete;
  SigintBlocked& operator=(const SigintBlocked&) = delete;

 private:
  sigset_t _old{};
  bool _ok = false;
};

}  // namespace

ThreadedHTTPServer::ThreadedHTTPServer(const std::string& address, const ServerOptions& opts,
                                       std::shared_ptr<QuarnWebSession> s)
    : session(s ? std::move(s) : std::make_shared<QuarnWebSession>()), options(opts), port(opts.port) {
  token = base::random_hex(32);
  // Browsers share cookies between the ports of one host, so the port is part of the name; with
  // port 0 it is named again below, once the real port is known.
  cookie_name = fmt::format("quarn_token_{}", port);

  // SOCK_CLOEXEC keeps the listener out of any program started later, such as the browser.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(socket_error_text(errno));
  _listener.reset(fd);
  // SO_REUSEADDR lets a restarted server bind the port while connections from the last run are
  // still in TIME_WAIT.
  if (allow_reuse_address) {
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      throw std::runtime_error(socket_error_text(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // inet_pton accepts only a numeric IPv4 address; a host name such as "localhost" gives 0 and is
  // refused here.
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("Invalid listening address: " + address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error(socket_error_text(errno));
  if (::listen(fd, request_queue_size) != 0) throw std::runtime_error(socket_error_text(errno));
  // Port 0 lets the kernel choose; getsockname reads the chosen port back, say 54321, for
  // origin(), login_url() and the cookie name.
  if (port == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error(socket_error_text(errno));
    port = ntohs(addr.sin_port);
    cookie_name = fmt::format("quarn_token_{}", port);
  }
}

std::string ThreadedHTTPServer::origin() const { return fmt::format("http://127.0.0.1:{}", port); }

std::string ThreadedHTTPServer::login_url() const { return fmt::format("{}/?token={}", origin(), token); }

ThreadedHTTPServer::~ThreadedHTTPServer() { stop_connections(); }

void ThreadedHTTPServer::serve_forever() {
  while (!base::interrupt_requested()) {
    pollfd p{_listener.get(), POLLIN, 0};
    // The 500 ms timeout bounds how long an interrupt waits before the loop condition sees it.
    int r = ::poll(&p, 1, 500);
    // Reaping runs on every wake, timeouts included, so a finished thread is joined within about
    // half a second.
    _reap_finished();
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(socket_error_text(errno));
    }
    if (r == 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(_listener.get(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) continue;  // the client gave up before we took it, or a transient shortage
    char ip[INET_ADDRSTRLEN] = "?";
    if (::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip) == nullptr) ip[0] = '?', ip[1] = '\0';
    process_request(base::UniqueFd(c), fmt::format("('{}', {})", ip, ntohs(peer.sin_port)));
  }
  // Closing the listener refuses new connections; threads still answering run on until
  // stop_connections() joins them.
  _listener.reset();
}

void ThreadedHTTPServer::process_request(base::UniqueFd connection, const std::string& client) {
  SigintBlocked blocked;
  // A std::list keeps each element at one address while others are added or erased, which the
  // thread's reference `&c` relies on.
  Connection& c = _connections.emplace_back();
  c.fd = std::move(connection);
  try {
    // `client` is copied into the lambda because the caller's string is gone once this returns.
    c.thread = std::thread([this, &c, client] { _answer(c, client); });
  } catch (const std::system_error&) {
    // No thread to be had: the connection is closed unanswered and serving goes on.
    _connections.pop_back();
  }
}

void ThreadedHTTPServer::_answer(Connection& connection, const std::string& client) {
  FdStream stream(connection.fd.get(), options.idle_timeout);
  // Every exception is caught here: one escaping a thread's function would end the whole program.
  try {
    RequestReader reader(*this, stream);
    reader.answer();
  } catch (const Interrupted&) {
    // The server is stopping: the request ends unanswered.
  } catch (const std::exception& e) {
    ui::print_error_line(fmt::format(
        "----------------------------------------\n"
        "Exception occurred during processing of request from {}\n{}\n"
        "----------------------------------------",
        client, e.what()));
  }
  // Runs whatever the outcome, so even a refused or failed request has its answer flushed before
  // the close.
  stream.graceful_close(std::chrono::milliseconds(1000));
  {
    std::lock_guard lock(connection.lock);
    connection.fd.reset();
  }
  // Set only after the socket is closed, so the join in _reap_finished waits just for the thread
  // to return.
  connection.finished = true;
}

void ThreadedHTTPServer::_reap_finished() {
  for (auto it = _connections.begin(); it != _connections.end();) {
    if (!it->finished) {
      ++it;
      continue;
    }
    it->thread.join();
    it = _connections.erase(it);
  }
}

void ThreadedHTTPServer::stop_connections() {
  for (Connection& c : _connections) {
    std::lock_guard lock(c.lock);
    // SHUT_RDWR wakes a thread blocked in poll or recv (the read sees end of file), so the joins
    // below do not wait out the idle timeout.
    if (c.fd.valid()) ::shutdown(c.fd.get(), SHUT_RDWR);
  }
  for (Connection& c : _connections) c.thread.join();
  _connections.clear();
}

}  // namespace quarn::web
