/*
 * Implements AtomicFile. open() creates a temporary beside the target under an exclusive name, the
 * caller writes through fd(), and commit() closes it and renames it onto the target. Every failure
 * path, and the destructor, calls discard(), which unlinks only while _exists says the temporary
 * is still there.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/uuid.hpp"

namespace quarn::base {

AtomicFile::AtomicFile(std::filesystem::path target, Options options)
    : _target(std::move(target)), _options(std::move(options)) {}

AtomicFile::~AtomicFile() { discard(); }

int AtomicFile::open() {
  discard();
  // Tries up to 100 random names. With O_EXCL a taken name fails with EEXIST, the only error that
  // leads to another try; any other errno is returned at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    _temp = _target;
    _temp += _options.temp_infix + random_hex(4);
    const int f = ::open(_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (f >= 0) {
      _fd.reset(f);
      _exists = true;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int AtomicFile::close() {
  if (!_fd.valid()) return 0;
  int err = 0;
  if (_options.sync && ::fsync(_fd.get()) != 0) err = errno;
  if (::close(_fd.release()) != 0 && err == 0) err = errno;
  // A failed fsync or close means the data cannot be trusted to be complete, so the temporary is
  // removed rather than left for commit().
  if (err != 0) discard();
  return err;
}

int AtomicFile::commit() {
  if (const int err = close(); err != 0) return err;
  if (!_exists) return ENOENT;
  // With replace off, renameat2 with RENAME_NOREPLACE fails with EEXIST when the target exists and
  // leaves that file untouched.
  const int rc = _options.replace ? ::rename(_temp.c_str(), _target.c_str())
                                  : ::renameat2(AT_FDCWD, _temp.c_str(), AT_FDCWD, _target.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    const int err = errno;
    discard();
    return err;
  }
  _exists = false;  // it is the target now
  return 0;
}

void AtomicFile::discard() {
  _fd.reset();
  if (_exists) ::unlink(_temp.c_str());
  _exists = false;
}

}  // namespace quarn::base
