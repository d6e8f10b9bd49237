/*
 * Copies one regular file with its metadata. The source is fstat'ed once, and that status gives
 * the mode and times applied to the destination at the end. Content goes through copy_file_range
 * first and falls back on a read/write loop only when the kernel refuses before any byte has
 * moved. Extended attributes follow, skipping the errors that mean an attribute cannot be copied
 * there; then permission bits, and times last. Any failure removes the partial destination.
 */
#include "core/file_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/work_meter.hpp"
#include "core/hashing.hpp"

namespace quarn::core {
namespace {

[[noreturn]] void fail(int err, const std::filesystem::path& p) { throw std::runtime_error(base::errno_text(err, p)); }

// Kernel-side copy in bounded chunks, so an interrupt is seen between chunks. Returns false
// when the kernel cannot copy between these files and nothing was written yet.
bool copy_range(int in, int out, const std::filesystem::path& src) {
  // 8 MiB per call bounds the time between interrupt checks.
  constexpr std::size_t CHUNK = 8u << 20;
  bool any = false;
  while (true) {
    base::check_interrupt();
    ssize_t r = ::copy_file_range(in, nullptr, out, nullptr, CHUNK, 0);
    if (r > 0) {
      any = true;
      base::count_work(static_cast<std::uint64_t>(r));
      continue;
    }
    // Zero bytes copied means the source is at its end.
    if (r == 0) return true;
    if (errno == EINTR) continue;
    // Before anything is copied, these errors mean this kernel or file pair does not support the
    // call (EXDEV across file systems, for instance); after bytes have moved they are real
    // failures.
    if (!any && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP || errno == EPERM))
      return false;
    fail(errno, src);
  }
}

void copy_blocks(int in, int out, const std::filesystem::path& src, const std::filesystem::path& dst) {
  std::vector<char> buf(BUFFER_SIZE);
  while (true) {
    base::check_interrupt();
    std::size_t n = base::read_some(in, buf.data(), buf.size(), src);
    if (n == 0) return;
    base::write_all(out, buf.data(), n, dst);
    base::count_work(n);
  }
}

bool ignorable_xattr_error(int err) {
  return err == ENOTSUP || err == ENODATA || err == EPERM || err == EACCES || err == EINVAL || err == E2BIG ||
         err == ERANGE;
}

void copy_xattrs(int in, int out, const std::filesystem::path& src, const std::filesystem::path& dst) {
  // With a null buffer the call returns only the size the NUL-separated name list needs.
  ssize_t len = ::flistxattr(in, nullptr, 0);
  if (len < 0) {
    if (ignorable_xattr_error(errno)) return;
    fail(errno, src);
  }
  if (len == 0) return;
  std::vector<char> names(static_cast<std::size_t>(len));
  // The list can grow between the two calls; the ERANGE that results is ignorable, so no
  // attributes are copied then.
  len = ::flistxattr(in, names.data(), names.size());
  if (len < 0) {
    if (ignorable_xattr_error(errno)) return;
    fail(errno, src);
  }
  std::vector<char> value;
  for (std::size_t pos = 0; pos < static_cast<std::size_t>(len);) {
    const char* name = names.data() + pos;
    pos += std::char_traits<char>::length(name) + 1;
    ssize_t vlen = ::fgetxattr(in, name, nullptr, 0);
    if (vlen < 0) {
      // pos has already moved past this name, so continue skips just this attribute.
      if (ignorable_xattr_error(errno)) continue;
      fail(errno, src);
    }
    value.resize(static_cast<std::size_t>(vlen));
    vlen = ::fgetxattr(in, name, value.data(), value.size());
    if (vlen < 0) {
      if (ignorable_xattr_error(errno)) continue;
      fail(errno, src);
    }
    // Write errors such as ENOTSUP on a destination file system without xattrs are skipped too.
    if (::fsetxattr(out, name, value.data(), static_cast<std::size_t>(vlen), 0) != 0 && !ignorable_xattr_error(errno))
      fail(errno, dst);
  }
}

void copy_open(const std::filesystem::path& source, const std::filesystem::path& dest, int in, int out,
               const struct stat& st) {
  if (!copy_range(in, out, source)) copy_blocks(in, out, source, dest);
  copy_xattrs(in, out, source, dest);
  // 07777 keeps the setuid, setgid and sticky bits along with the permissions.
  if (::fchmod(out, st.st_mode & 07777) != 0) fail(errno, dest);
  // Times come last because writing the content would otherwise reset the modification time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out, times) != 0) fail(errno, dest);
}

}  // namespace

void copy_file_with_metadata(const std::filesystem::path& source, const std::filesystem::path& dest) {
  base::UniqueFd in = base::open_read(source);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) fail(errno, source);
  if (S_ISDIR(st.st_mode)) fail(EISDIR, source);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(fmt::format("'{}' is not a regular file", source.string()));

  // The 0600 mode applies only when the file is created; an existing destination is truncated and
  // keeps its mode until fchmod.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail(errno, dest);
  base::UniqueFd out(fd);
  try {
    copy_open(source, dest, in.get(), out.get(), st);
    // release() hands the descriptor over so UniqueFd does not close it again, and a close error
    // still fails the copy.
    if (::close(out.release()) != 0) fail(errno, dest);
  } catch (...) {
    out.reset();
    std::error_code ec;
    // out.reset() above closes the descriptor before the file is removed.
    std::filesystem::remove(dest, ec);  // a partial copy must not pass for a copy
    throw;
  }
}

}  // namespace quarn::core
