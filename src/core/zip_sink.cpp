/*
 * Serves as the write target libzip builds a new archive into. libzip drives it through _call with
 * BEGIN_WRITE, then WRITE, SEEK_WRITE and TELL_WRITE, and finally COMMIT_WRITE or ROLLBACK_WRITE.
 * Bytes go to a temporary file beside the target, and that file is renamed over the target only on
 * commit. Writes gather in _buf, which mirrors the file stretch starting at _buf_start. _pos is
 * the logical write position and _end the furthest byte written, so a seek never touches the file.
 */
#include "core/detail/zip_sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fs_util.hpp"

namespace quarn::core {

ZipSink::ZipSink(std::filesystem::path target) : _file(std::move(target), {.temp_infix = "."}) {
  zip_error_init(&_error);
}

ZipSink::~ZipSink() {
  // Rolling back on destruction means an archive that was never committed leaves the target as it
  // was.
  _rollback();
  zip_error_fini(&_error);
}

zip_int64_t ZipSink::callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  return static_cast<ZipSink*>(self)->_call(data, len, cmd);
}

zip_int64_t ZipSink::_fail(int zip_code, int sys_err) {
  zip_error_set(&_error, zip_code, sys_err);
  // Only the first system error is kept, named after the temporary file once that file exists.
  if (_failure.empty() && sys_err != 0)
    _failure = base::errno_text(sys_err, _file.temp_path().empty() ? _file.target() : _file.temp_path());
  return -1;
}

bool ZipSink::_flush() {
  if (base::pwrite_full(_file.fd(), _buf.data(), _buf.size(), _buf_start) != _buf.size()) {
    _fail(ZIP_ER_WRITE, errno);
    return false;
  }
  _buf_start += _buf.size();
  _buf.clear();
  return true;
}

zip_int64_t ZipSink::_write(const char* data, std::size_t len) {
  // A write outside the buffered stretch, or one that would overfill it, starts a new one.
  if (_pos < _buf_start || _pos > _buf_start + _buf.size() || (_pos - _buf_start) + len > BUFFER) {
    if (!_flush()) return -1;
    _buf_start = _pos;
  }
  const std::size_t at = static_cast<std::size_t>(_pos - _buf_start);
  // A single write larger than BUFFER still lands here whole, and the next write flushes it. For
  // example, with _buf_start 100, 50 bytes buffered, _pos 120 and len 10, at is 20 and bytes 120
  // to 129 are overwritten in place without growing the buffer.
  if (at + len > _buf.size()) _buf.resize(at + len);
  std::memcpy(_buf.data() + at, data, len);
  _pos += len;
  _end = std::max(_end, _pos);
  return static_cast<zip_int64_t>(len);
}

zip_int64_t ZipSink::_seek(void* data, zip_uint64_t len) {
  auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &_error);
  if (args == nullptr) return -1;
  const zip_int64_t from = args->whence == SEEK_SET   ? 0
                           : args->whence == SEEK_CUR ? static_cast<zip_int64_t>(_pos)
                           : args->whence == SEEK_END ? static_cast<zip_int64_t>(_end)
                                                      : -1;
  // An unknown whence or a target before byte 0 fails. A position past _end is allowed, and the
  // next write then starts a new stretch there.
  if (from < 0 || from + args->offset < 0) return _fail(ZIP_ER_INVAL, 0);
  _pos = static_cast<std::uint64_t>(from + args->offset);
  return 0;
}

zip_int64_t ZipSink::_begin_write() {
  // Created as libzip would: mode 0666 less the umask, under a name no other file has.
  if (const int err = _file.open(); err != 0) return _fail(ZIP_ER_TMPOPEN, err);
  _buf.reserve(BUFFER);
  _buf_start = _pos = _end = 0;
  return 0;
}

zip_int64_t ZipSink::_commit() {
  // The file is closed before the commit, so a close error returns before the rename and the
  // target is not replaced.
  if (!_flush()) return -1;
  std::string().swap(_buf);
  if (const int err = _file.close(); err != 0) return _fail(ZIP_ER_WRITE, err);
  if (const int err = _file.commit(); err != 0) return _fail(ZIP_ER_RENAME, err);
  return 0;
}

void ZipSink::_rollback() {
  _file.discard();
  std::string().swap(_buf);
}

zip_int64_t ZipSink::_call(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_STAT:
      // There is no archive to read: a new one is written in place of whatever is there.
      return _fail(ZIP_ER_READ, ENOENT);
    case ZIP_SOURCE_BEGIN_WRITE:
      return _begin_write();
    case ZIP_SOURCE_WRITE:
      return _write(static_cast<const char*>(data), static_cast<std::size_t>(len));
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(_pos);
    case ZIP_SOURCE_SEEK_WRITE:
      return _seek(data, len);
    case ZIP_SOURCE_COMMIT_WRITE:
      return _commit();
    case ZIP_SOURCE_ROLLBACK_WRITE:
      _rollback();
      return 0;
    case ZIP_SOURCE_REMOVE:
      // A target that is already gone counts as removed.
      if (::unlink(_file.target().c_str()) != 0 && errno != ENOENT) return _fail(ZIP_ER_REMOVE, errno);
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&_error, data, len);
    case ZIP_SOURCE_FREE:
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return ZIP_SOURCE_SUPPORTS_WRITABLE;
    default:  // reading: an archive only ever written
      return _fail(ZIP_ER_OPNOTSUPP, 0);
  }
}

}  // namespace quarn::core
