// The server's own threads: a connection still open when the server stops is shut down and
// its thread joined, so stopping never waits for a silent client's idle timeout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "web/http_server.hpp"

using namespace quarn::web;
namespace fs = std::filesystem;

namespace {

quarn::base::UniqueFd connect_to(int port) {
  quarn::base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "connect";
  return fd;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST(Server, StoppingShutsSilentConnectionsAndJoinsTheirThreads) {
  std::string tmpl = (fs::temp_directory_path() / "quarn_server_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  {
    ServerOptions options;
    options.port = 0;
    options.idle_timeout = std::chrono::minutes(10);  // far longer than any test may run
    auto server = std::make_unique<ThreadedHTTPServer>("127.0.0.1", options, std::make_shared<QuarnWebSession>(root));
    std::thread serving([&] { server->serve_forever(); });

    quarn::base::UniqueFd silent = connect_to(server->port);
    // Connections are taken in order: once a later one is answered, the silent one is held
    // by a thread of its own.
    quarn::base::UniqueFd probe = connect_to(server->port);
    const std::string request = "GET /api/status HTTP/1.1\r\nHost: elsewhere\r\n\r\n";
    ASSERT_EQ(::send(probe.get(), request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    EXPECT_EQ(read_all(probe.get()).substr(0, 12), "HTTP/1.0 403");

    quarn::base::request_interrupt(SIGINT);
    serving.join();
    server.reset();
    quarn::base::clear_interrupt();
    // The server ended the silent connection rather than leaving it open: the client reads
    // the end of the stream, not a time-out.
    timeval limit{30, 0};
    ASSERT_EQ(::setsockopt(silent.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    char byte;
    EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0);
  }
  fs::remove_all(root);
}

}  // namespace
