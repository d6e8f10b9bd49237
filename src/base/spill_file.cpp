/*
 * Keeps an append-only byte sequence that grows in memory and spills to an unnamed temporary file:
 * bytes go into a pending buffer, and once a record would pass a piece, the buffer is written at
 * _pending_offset and emptied. Offsets below _pending_offset live in the file and those from it on
 * in the buffer, so read, write_at and clear split each request at that boundary. SpillReader
 * reads a stretch through its own buffer, refilling it from read when a record crosses its end.
 */
#include "base/spill_file.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>
#include <system_error>

namespace quarn::base {

SpillFile::SpillFile(std::filesystem::path directory, std::string what, std::size_t piece)
    : _directory(std::move(directory)), _what(std::move(what)), _piece(std::max<std::size_t>(piece, 1)) {}

void SpillFile::fail(const char* doing, int err) const {
  throw std::runtime_error(fmt::format("Cannot {} {} in {}: [Errno {}] {}", doing, _what, _directory.string(), err,
                                       std::strerror(err)));
}

char* SpillFile::room(std::size_t n) {
  // Example with a piece of 1 MiB: an empty buffer grows to 4096, then 12288, then 28672 bytes and
  // on up to 1 MiB; a 3 MiB record gets exactly 3 MiB.
  if (_pending_used + n > _pending.size()) {
    // A flush happens only when bytes are pending and the record would pass a piece, so each
    // record's room is contiguous in the buffer.
    if (_pending_used > 0 && _pending_used + n > _piece) write_pending();
    // Grown by doubling up to a piece; a record larger than that gets room of its own size.
    if (_pending_used + n > _pending.size())
      _pending.resize(std::max(_pending_used + n, std::min(_piece, 2 * _pending.size() + 4096)));
  }
  return _pending.data() + _pending_used;
}

std::uint64_t SpillFile::append(std::string_view bytes) {
  return append_with(bytes.size(), [&](char* to) { std::memcpy(to, bytes.data(), bytes.size()); });
}

void SpillFile::write_pending() {
  if (_pending_used == 0) return;
  // The file is made only on the first spill, so data that fits in one piece never touches the
  // disk.
  if (!_fd.valid()) {
    if (_directory.empty()) {
      std::error_code ec;
      _directory = std::filesystem::temp_directory_path(ec);
      if (ec) fail("make a file for", ec.value());
    }
    const int fd = open_unnamed_temp(_directory);
    if (fd < 0) fail("make a file for", errno);
    _fd.reset(fd);
  }
  // A short write that leaves errno at 0 is reported as EIO.
  if (pwrite_full(_fd.get(), _pending.data(), _pending_used, _pending_offset) < _pending_used)
    fail("write", errno != 0 ? errno : EIO);
  _pending_offset += _pending_used;
  _pending_used = 0;
}

void SpillFile::read(std::uint64_t offset, std::size_t n, char* out) const {
  if (offset + n > size()) throw std::runtime_error(fmt::format("Cannot read {}: it is damaged", _what));
  if (n > 0 && offset < _pending_offset) {
    // Example: pending data starting at offset 1000; reading 50 bytes at 980 takes 20 from the
    // file and 30 from the buffer's start.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n, _pending_offset - offset));
    if (pread_full(_fd.get(), out, want, offset) < want) fail("read back", errno != 0 ? errno : EIO);
    out += want;
    offset += want;
    n -= want;
  }
  if (n > 0) std::memcpy(out, _pending.data() + (offset - _pending_offset), n);
}

void SpillFile::write_at(std::uint64_t offset, std::string_view bytes) {
  if (offset + bytes.size() > size()) throw std::runtime_error(fmt::format("Cannot write {}: out of range", _what));
  std::size_t in_file = 0;
  if (offset < _pending_offset) {
    in_file = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), _pending_offset - offset));
    if (pwrite_full(_fd.get(), bytes.data(), in_file, offset) < in_file) fail("write", errno != 0 ? errno : EIO);
  }
  if (in_file < bytes.size())
    std::memcpy(_pending.data() + (offset + in_file - _pending_offset), bytes.data() + in_file, bytes.size() - in_file);
}

void SpillFile::clear(std::uint64_t new_size) {
  // Cutting within the pending buffer only shortens it; a new_size at or above the current size
  // changes nothing.
  if (new_size >= _pending_offset) {
    _pending_used = static_cast<std::size_t>(std::min<std::uint64_t>(_pending_used, new_size - _pending_offset));
    return;
  }
  // Cutting into spilled data drops the buffer, moves the boundary to new_size and truncates the
  // file, so the next spill writes from there.
  _pending_used = 0;
  _pending_offset = new_size;
  if (_fd.valid() && ::ftruncate(_fd.get(), static_cast<off_t>(new_size)) != 0) fail("reset", errno);
}

SpillReader::SpillReader(const SpillFile& file, std::uint64_t begin, std::uint64_t end, std::size_t buffer)
    : _file(&file), _offset(begin), _end(end), _capacity(buffer) {}

std::string_view SpillReader::take(std::size_t n) {
  if (_have - _at < n) {
    if (left() < n) throw std::runtime_error("Cannot read the temporary records: they are damaged");
    // Keep what is left, then fill the buffer up to its size (or to what this record needs).
    const std::size_t kept = _have - _at;
    // No more room than the stretch has left: readers of short stretches stay small.
    const std::size_t want =
        std::max(n, static_cast<std::size_t>(std::min<std::uint64_t>(_capacity, kept + (_end - _offset))));
    if (_buffer.size() < want) {
      std::string bigger(want, '\0');
      std::memcpy(bigger.data(), _buffer.data() + _at, kept);
      _buffer.swap(bigger);
    } else {
      std::memmove(_buffer.data(), _buffer.data() + _at, kept);
    }
    const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(_buffer.size() - kept, _end - _offset));
    _file->read(_offset, more, _buffer.data() + kept);
    _offset += more;
    _at = 0;
    _have = kept + more;
  }
  const std::string_view out(_buffer.data() + _at, n);
  _at += n;
  return out;
}

void SpillReader::seek(std::uint64_t offset) {
  // The buffer holds the bytes from _offset - _have up to _offset; a target in that span only
  // moves _at.
  const std::uint64_t buffered_from = _offset - _have;
  if (offset >= buffered_from && offset <= _offset) {
    _at = static_cast<std::size_t>(offset - buffered_from);
    return;
  }
  if (offset > _end) throw std::runtime_error("Cannot read the temporary records: they are damaged");
  _offset = offset;
  _at = _have = 0;
}

void SpillReader::release() {
  // The position is saved before the buffer is freed, so the next take resumes where reading
  // stopped.
  _offset = position();
  _at = _have = 0;
  std::string().swap(_buffer);
}

void SpillReader::skip(std::uint64_t n) {
  const std::uint64_t in_buffer = std::min<std::uint64_t>(n, _have - _at);
  _at += static_cast<std::size_t>(in_buffer);
  n -= in_buffer;
  if (n > _end - _offset) throw std::runtime_error("Cannot read the temporary records: they are damaged");
  _offset += n;
}

}  // namespace quarn::base
