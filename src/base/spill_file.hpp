#pragma once
// Scratch storage for records too many to hold in memory (the indicators and selector hits of
// a dense scan): bytes are appended and read back by offset. What is appended is gathered in
// memory and written out in pieces of about a mebibyte, so a store that stays small never
// touches the disk. The file is made when first needed, in the given folder (the system's
// temporary folder when none is given), readable by this process only, and never has a
// name: it goes when the process does, however it ends. A write that fails (a full disk) is
// thrown as std::runtime_error naming the folder: a record is never dropped in silence.
//
// Appending and reading must not overlap; any number of threads may read at once.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs_util.hpp"

namespace quarn::base {

class SpillFile {
 public:
  static constexpr std::size_t PIECE = std::size_t{1} << 20;

  // `what` names the data in error messages ("the indicator store"); `piece`: how much is
  // gathered before it is written out (tests make it small to force the file's use).
  explicit SpillFile(std::filesystem::path directory = {}, std::string what = "temporary data",
                     std::size_t piece = PIECE);
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // Stores `bytes` at the end; returns their offset.
  std::uint64_t append(std::string_view bytes);
  // Appends `n` bytes written by `fill(char*)` straight into the buffer.
  template <class F>
  std::uint64_t append_with(std::size_t n, F&& fill) {
    const std::uint64_t at = size();
    char* to = room(n);
    fill(to);
    _pending_used += n;
    if (_pending_used >= _piece) write_pending();
    return at;
  }
  std::uint64_t size() const { return _pending_offset + _pending_used; }
  // Copies `n` bytes from `offset` into `out`; throws std::runtime_error when they cannot be read.
  void read(std::uint64_t offset, std::size_t n, char* out) const;
  // Overwrites `bytes` at `offset`, inside what was appended.
  void write_at(std::uint64_t offset, std::string_view bytes);
  // Forgets everything from `size` on (everything by default); the file is kept for reuse.
  void clear(std::uint64_t size = 0);
  // Whether any of it went to the file.
  bool on_disk() const { return _pending_offset > 0; }

 private:
  char* room(std::size_t n);
  void write_pending();
  [[noreturn]] void fail(const char* doing, int err) const;

  std::filesystem::path _directory;
  std::string _what;
  std::size_t _piece;
  UniqueFd _fd;
  std::string _pending;               // bytes not yet in the file, _pending_used of them valid
  std::size_t _pending_used = 0;
  std::uint64_t _pending_offset = 0;  // the offset of the pending bytes' first one
};

// Reads a stretch of a SpillFile from front to back through a buffer.
class SpillReader {
 public:
  SpillReader() = default;
  SpillReader(const SpillFile& file, std::uint64_t begin, std::uint64_t end, std::size_t buffer = std::size_t{64} << 10);

  bool done() const { return _offset == _end && _at == _have; }
  std::uint64_t left() const { return (_end - _offset) + (_have - _at); }
  // The next `n` bytes (valid until the next call); throws when fewer are left.
  std::string_view take(std::size_t n);
  // Steps over the next `n` bytes.
  void skip(std::uint64_t n);
  // Goes on from `offset` (at most the end given), keeping what is buffered when it is there.
  void seek(std::uint64_t offset);
  std::uint64_t position() const { return _offset - (_have - _at); }
  // Where the next bytes lie in the buffer, when some are there (to prefetch them), or null.
  const char* next_buffered() const { return _at < _have ? _buffer.data() + _at : nullptr; }
  // Gives the buffer back; reading goes on from the same place, filling a new one.
  void release();

 private:
  const SpillFile* _file = nullptr;
  std::uint64_t _offset = 0, _end = 0;  // the part not yet read into the buffer
  std::string _buffer;
  std::size_t _at = 0, _have = 0;
  std::size_t _capacity = 0;
};

}  // namespace quarn::base
