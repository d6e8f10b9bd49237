#pragma once
// Where the archive goes: a temporary file beside the target, renamed over it on commit and
// removed on rollback. libzip's own file writes through stdio in 4 KiB pieces and, for every
// entry, seeks back to finish its local header, reads the block there and writes it again.
// Here writes gather in a buffer of BUFFER bytes, and a header finished while it is still in
// the buffer is patched in place, so a small entry costs no system call of its own.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/atomic_file.hpp"

namespace quarn::core {

class ZipSink {
 public:
  explicit ZipSink(std::filesystem::path target);
  ~ZipSink();
  ZipSink(const ZipSink&) = delete;
  ZipSink& operator=(const ZipSink&) = delete;

  // libzip's source callback, with the sink as its user data.
  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd);
  // The first system error met, as errno_text gives it, or "".
  const std::string& failure() const { return _failure; }

 private:
  static constexpr std::size_t BUFFER = std::size_t{256} << 10;

  zip_int64_t _fail(int zip_code, int sys_err);
  bool _flush();
  zip_int64_t _write(const char* data, std::size_t len);
  zip_int64_t _seek(void* data, zip_uint64_t len);
  zip_int64_t _begin_write();
  zip_int64_t _commit();
  void _rollback();
  zip_int64_t _call(void* data, zip_uint64_t len, zip_source_cmd_t cmd);

  base::AtomicFile _file;
  std::string _buf;              // the bytes from _buf_start on, not yet in the file
  std::uint64_t _buf_start = 0;  // the file offset of _buf's first byte
  std::uint64_t _pos = 0;        // where the next write goes
  std::uint64_t _end = 0;        // the archive's length so far
  zip_error_t _error{};
  std::string _failure;
};

}  // namespace quarn::core
