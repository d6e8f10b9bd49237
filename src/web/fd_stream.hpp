#pragma once
// A blocking socket as a Boost.Beast synchronous stream, with a limit on silence: a read or
// write that makes no progress for `idle_timeout` fails with beast::error::timeout. Each
// connection has its own thread, so a silent client holds only that thread. The stream
// borrows the descriptor; its owner closes it.
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>


namespace quarn::web {

class FdStream {
 public:
  FdStream(int fd, std::chrono::milliseconds idle_timeout) : _fd(fd), _timeout(idle_timeout) {}

  int native_handle() const { return _fd; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      if (!wait(POLLIN, ec)) return 0;
      while (true) {
        ssize_t n = ::recv(_fd, b.data(), b.size(), 0);
        if (n > 0) {
          ec = {};
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    return or_throw([&](boost::system::error_code& ec) { return read_some(buffers, ec); });
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b = *it;
      if (b.size() == 0) continue;
      return send_bytes(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    return or_throw([&](boost::system::error_code& ec) { return write_some(buffers, ec); });
  }

  // Writes all of `data`; false when the peer is gone or silent for too long.
  bool write_all(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      boost::system::error_code ec;
      std::size_t n = send_bytes(p, size, ec);
      if (ec) return false;
      p += n;
      size -= n;
    }
    return true;
  }

  // Ends our direction of the connection, then reads and discards what the client still
  // sends (up to a limit, for at most `linger`) so the answer is not lost to a reset when
  // the owner closes the socket.
  void graceful_close(std::chrono::milliseconds linger) {
    if (::shutdown(_fd, SHUT_WR) == 0) {
      auto deadline = std::chrono::steady_clock::now() + linger;
      char buf[16384];
      std::size_t drained = 0;
      while (drained < (std::size_t{4} << 20)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{_fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        ssize_t n = ::recv(_fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        drained += static_cast<std::size_t>(n);
      }
    }
  }

 private:
  template <class Op>
  static std::size_t or_throw(Op op) {
    boost::system::error_code ec;
    std::size_t n = op(ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  bool wait(short events, boost::system::error_code& ec) {
    auto deadline = std::chrono::steady_clock::now() + _timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        ec = boost::beast::error::timeout;
        return false;
      }
      pollfd p{_fd, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r == 0) {
        ec = boost::beast::error::timeout;
        return false;
      }
      if (errno != EINTR) {
        ec = boost::system::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  std::size_t send_bytes(const void* data, std::size_t size, boost::system::error_code& ec) {
    if (!wait(POLLOUT, ec)) return 0;
    while (true) {
      ssize_t n = ::send(_fd, data, size, MSG_NOSIGNAL);
      if (n >= 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (errno == EINTR) continue;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  int _fd;
  std::chrono::milliseconds _timeout;
};

}  // namespace quarn::web
