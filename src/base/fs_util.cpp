/*
 * POSIX file helpers: an owning descriptor type, error messages in "[Errno n] text: 'path'" form,
 * reads and writes that retry on EINTR, whole-file read and write, a buffered writer, an atomic
 * write built on AtomicFile, and home-directory and path helpers. The helpers treat interrupts
 * differently. open_read, read_some and write_all consult the interrupt state and can throw.
 * pwrite_full and pread_full retry EINTR silently and report a short count through errno.
 */
#include "base/fs_util.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>

#include "base/atomic_file.hpp"
#include "base/interrupt.hpp"
#include "base/uuid.hpp"

namespace quarn::base {

// The self-move check keeps a descriptor from being closed by its own move; reset closes the
// current descriptor before taking over the other's.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}
UniqueFd::~UniqueFd() { reset(); }
void UniqueFd::reset(int fd) {
  if (_fd >= 0) ::close(_fd);
  _fd = fd;
}

std::string errno_text(int err, const fs::path& path) {
  return fmt::format("[Errno {}] {}: '{}'", err, std::strerror(err), path.string());
}

// A filesystem_error from the generic or system category is reworded like errno_text, using path1
// or else path2; any other exception gives its what() text.
std::string failure_text(const std::exception& e) {
  if (const auto* fe = dynamic_cast<const fs::filesystem_error*>(&e)) {
    if (fe->code().category() == std::generic_category() || fe->code().category() == std::system_category()) {
      const fs::path& where = fe->path1().empty() ? fe->path2() : fe->path1();
      if (!where.empty()) return errno_text(fe->code().value(), where);
      return fmt::format("[Errno {}] {}", fe->code().value(), std::strerror(fe->code().value()));
    }
  }
  return e.what();
}

UniqueFd open_read(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && !interrupt_requested());
  if (fd < 0) {
    if (errno == EINTR) throw Interrupted();
    throw std::runtime_error(errno_text(errno, path));
  }
  return UniqueFd(fd);
}

int open_unnamed_temp(const fs::path& dir) {
  // O_TMPFILE makes a file with no name. The mkostemp fallback creates a named file and unlinks it
  // at once, so it too disappears on close. Returns -1 when both fail.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string name = (dir / "quarn-temp-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(name.c_str());
  }
  return fd;
}

std::size_t pwrite_full(int fd, const void* buf, std::size_t n, std::uint64_t offset) {
  const char* p = static_cast<const char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write sets EIO so that a caller seeing done < n still finds a reason in errno.
    if (w <= 0) {
      if (w == 0) errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  return done;
}

std::size_t pread_full(int fd, void* buf, std::size_t n, std::uint64_t offset) {
  char* p = static_cast<char*>(buf);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // r == 0 is end of file; errno 0 tells a short read at end of file apart from a read error.
      if (r == 0) errno = 0;
      break;
    }
    done += static_cast<std::size_t>(r);
  }
  return done;
}

std::size_t read_some(int fd, void* buf, std::size_t n, const fs::path& path) {
  while (true) {
    ssize_t r = ::read(fd, buf, n);
    // Returns 0 at end of file, which is what ends read_file's loop.
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) {
      check_interrupt();
      continue;
    }
    throw std::runtime_error(errno_text(errno, path));
  }
}

void write_all(int fd, const void* buf, std::size_t n, const fs::path& path) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) {
        check_interrupt();
        continue;
      }
      throw std::runtime_error(errno_text(errno, path));
    }
    // Partial writes advance the pointer and the loop writes the rest.
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::string read_file(const fs::path& path) {
  UniqueFd fd = open_read(path);
  std::string out;
  char buf[BLOCK_SIZE];
  while (true) {
    std::size_t r = read_some(fd.get(), buf, sizeof buf, path);
    if (r == 0) break;
    out.append(buf, r);
  }
  return out;
}

void write_file(const fs::path& path, std::string_view data) {
  // Truncates in place, unlike write_file_atomic, so a failure midway leaves a partial file under
  // the name.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error(errno_text(errno, path));
  UniqueFd guard(fd);
  write_all(fd, data.data(), data.size(), path);
  // The close result is checked too, and its error thrown with the path.
  if (::close(guard.release()) != 0) throw std::runtime_error(errno_text(errno, path));
}

FileWriter::FileWriter(const fs::path& path) : _path(path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error(errno_text(errno, path));
  _fd = UniqueFd(fd);
}

namespace {
constexpr std::size_t WRITER_BUFFER = std::size_t{64} << 10;
}

void FileWriter::write_buffer() {
  write_all(_fd.get(), _buf.data(), _buf.size(), _path);
  _buf.clear();
}

void FileWriter::write(std::string_view data) {
  // Flushes the buffer first when appending would pass 64 KiB, and data of 64 KiB or more bypasses
  // the buffer. With 60 KiB buffered, a 10 KiB write flushes 60 KiB and then buffers 10 KiB; a 100
  // KiB write with 1 KiB buffered flushes 1 KiB and then writes 100 KiB directly.
  if (_buf.size() + data.size() > WRITER_BUFFER && !_buf.empty()) write_buffer();
  if (data.size() >= WRITER_BUFFER) {
    write_all(_fd.get(), data.data(), data.size(), _path);
    return;
  }
  _buf.append(data);
}

void FileWriter::close() {
  // Buffered data reaches the file only through write_buffer, so this call writes the tail.
  if (!_buf.empty()) write_buffer();
  if (::close(_fd.release()) != 0) throw std::runtime_error(errno_text(errno, _path));
}

// Each step's error is thrown with the temporary's path. A failed rename becomes a
// filesystem_error holding both paths, which failure_text reports using the temporary's path.
void write_file_atomic(const fs::path& path, std::string_view data) {
  AtomicFile file(path);
  if (const int err = file.open(); err != 0) throw std::runtime_error(errno_text(err, file.temp_path()));
  write_all(file.fd(), data.data(), data.size(), file.temp_path());
  if (const int err = file.close(); err != 0) throw std::runtime_error(errno_text(err, file.temp_path()));
  if (const int err = file.commit(); err != 0)
    throw fs::filesystem_error("cannot rename", file.temp_path(), path, std::error_code(err, std::generic_category()));
}

std::string home_dir() {
  // A non-empty HOME comes first, then the password database, then "/".
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::string expand_user(std::string_view path) {
  // Only a leading tilde is expanded. A trailing slash on home is dropped before joining, so home
  // "/" with "~/a" gives "/a" rather than "//a".
  if (path.empty() || path[0] != '~') return std::string(path);
  if (path.size() == 1 || path[1] == '/') {
    std::string home = home_dir();
    if (path.size() > 1 && !home.empty() && home.back() == '/') home.pop_back();
    return home + std::string(path.substr(1));
  }
  // "~user/..." form
  std::size_t slash = path.find('/');
  // "~bob/x" looks up "bob"; an unknown user leaves the path unchanged.
  std::string user(path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1));
  if (const passwd* pw = getpwnam(user.c_str()); pw && pw->pw_dir) {
    return std::string(pw->pw_dir) + (slash == std::string_view::npos ? "" : std::string(path.substr(slash)));
  }
  return std::string(path);
}

// Purely lexical, with no symlink resolution, and trailing slashes are removed except for root:
// "/tmp/a/../b/" gives "/tmp/b".
fs::path absolute_path(const fs::path& p) {
  fs::path a = p.is_absolute() ? p : fs::current_path() / p;
  fs::path norm = a.lexically_normal();
  std::string s = norm.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

}  // namespace quarn::base
