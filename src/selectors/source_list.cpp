/*
 * Packs indicator occurrences into byte records and stores them for later replay. A SourceList
 * appends each record to its own buffer. It hands a full buffer, or any buffer when flush is
 * called, to the shared OccurrenceSpill as one block and keeps the block's offset and size. The
 * spill holds blocks as one logical byte stream: bytes before _pending_offset are in an unlinked
 * temporary file, and the rest sit in _pending. visit reads a list's blocks back in order through
 * OccurrenceSpill::read, which tries the thread's SpillReadCache first. Lists add the capacity of
 * their buffers to the spill's `buffered` counter and remove it again.
 */
#include "selectors/source_list.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <stdexcept>
#include <system_error>

#include "base/time_util.hpp"

namespace quarn::selectors {

namespace {

// The pending blocks are written out in pieces of about this size.
constexpr std::size_t PENDING_LIMIT = std::size_t{1} << 20;
// A list writes its buffer out once it holds this much.
constexpr std::size_t BUFFER_LIMIT = std::size_t{16} << 10;

// A record: the origin (a pointer into the store, which outlives the file), the time in
// microseconds, the context's length, then the context's bytes.
constexpr std::size_t HEAD = sizeof(const ScanOrigin*) + sizeof(std::int64_t) + sizeof(std::uint32_t);

}  // namespace

// Dereferences origin, so it must be set; the microsecond timestamp is rendered as UTC ISO text.
base::Json IOCSource::to_dict() const {
  return base::Json{
      {"evidence_id", origin->evidence_id},
      {"filename", origin->filename},
      {"context", context},
      {"timestamp", base::utc_iso(timestamp)}
  };
}

// Streams the same four fields, in the same order as to_dict, without building a Json value.
void IOCSource::write_json(base::JsonStream& out) const {
  out.begin_object();
  out.key("evidence_id").value(origin->evidence_id);
  out.key("filename").value(origin->filename);
  out.key("context").value(context);
  out.key("timestamp").value(base::utc_iso(timestamp));
  out.end_object();
}

OccurrenceSpill::OccurrenceSpill(std::filesystem::path directory) : _directory(std::move(directory)) {}

// _opened is set first, so a failed attempt is never repeated. When there is no usable folder or
// no file, the spill switches to memory for good, and write_pending returns early from then on.
void OccurrenceSpill::open_file() {
  _opened = true;
  std::error_code ec;
  std::filesystem::path dir = _directory;
  if (dir.empty()) dir = std::filesystem::temp_directory_path(ec);
  if (ec || dir.empty()) {
    _in_memory = true;
    return;
  }
  const int fd = base::open_unnamed_temp(dir);
  if (fd < 0) {
    _in_memory = true;
    return;
  }
  _fd.reset(fd);
}

// Moves the pending bytes to the file at _pending_offset. Example: 1 MiB pending, of which 600 KiB
// get written: those 600 KiB leave _pending, _pending_offset grows by 600 KiB, and the remaining
// bytes stay in memory permanently.
void OccurrenceSpill::write_pending() {
  if (!_opened) open_file();
  if (_in_memory) return;
  const std::size_t done = base::pwrite_full(_fd.get(), _pending.data(), _pending.size(), _pending_offset);
  // A full disk or a failing one: what is not in the file stays in memory from now on.
  if (done < _pending.size()) _in_memory = true;
  // Dropping exactly the written prefix keeps the invariant that _pending's first byte sits at
  // _pending_offset.
  _pending.erase(0, done);
  _pending_offset += done;
}

// The offset is the end of the logical stream. It is taken before any write, because write_pending
// only moves bytes from _pending to the file and leaves _pending_offset + _pending.size()
// unchanged. Example: with 900 KiB pending, a 200 KiB block would pass 1 MiB, so the 900 KiB go
// out first and the block waits in _pending.
std::uint64_t OccurrenceSpill::append(std::string_view bytes) {
  const std::uint64_t at = _pending_offset + _pending.size();
  if (!_in_memory && _pending.size() + bytes.size() > PENDING_LIMIT && !_pending.empty()) write_pending();
  _pending.append(bytes);
  if (!_in_memory && _pending.size() >= PENDING_LIMIT) write_pending();
  return at;
}

namespace {
// The innermost live cache on this thread. Nested caches form a stack through _outer.
thread_local SpillReadCache* t_read_cache = nullptr;
}

// Registers this cache as the thread's current one; the previous one is restored on destruction.
SpillReadCache::SpillReadCache() : _spans(SPANS), _outer(t_read_cache) { t_read_cache = this; }

SpillReadCache::~SpillReadCache() { t_read_cache = _outer; }

// Declines blocks larger than half a span (8 KiB), and declines while _skip is counting down.
// Otherwise it looks for a span that holds the whole block, and on a miss refills the least
// recently used span from the block's offset. Example: a stretch of 1024 misses with only 300 hits
// makes the next 16384 blocks read alone.
bool SpillReadCache::serve(const OccurrenceSpill& spill, std::uint64_t offset, std::size_t size, char* out) {
  if (size > SPAN_SIZE / 2) return false;
  if (_skip > 0) {
    --_skip;
    return false;
  }
  ++_clock;
  Span* oldest = &_spans.front();
  for (Span& s : _spans) {
    if (s.spill == &spill && offset >= s.start && offset + size <= s.start + s.bytes.size()) {
      std::memcpy(out, s.bytes.data() + (offset - s.start), size);
      s.used = _clock;
      ++_hits;
      return true;
    }
    // Spans never filled have used 0, so they are taken before any filled span is evicted.
    if (s.used < oldest->used) oldest = &s;
  }
  // Judged over stretches of reads: where spans were read more often than reused (say, a
  // few indicators picked out of order), blocks are read alone for a while.
  if (++_misses == 1024) {
    if (_hits < _misses) _skip = 16384;
    _hits = _misses = 0;
    if (_skip > 0) return false;
  }
  oldest->bytes.resize(SPAN_SIZE);
  // read_some may return fewer than SPAN_SIZE bytes near the end of the stream; the span shrinks
  // to what was read.
  oldest->bytes.resize(spill.read_some(offset, SPAN_SIZE, oldest->bytes.data()));
  oldest->spill = &spill;
  oldest->start = offset;
  oldest->used = _clock;
  // A short read leaves the span marked empty, so that read() retries the block itself and throws
  // with errno.
  if (oldest->bytes.size() < size) {
    oldest->spill = nullptr;
    return false;  // read alone, which reports what went wrong
  }
  std::memcpy(out, oldest->bytes.data(), size);
  return true;
}

// Reads the file part up to _pending_offset, then continues in _pending. It returns early on a
// short file read. Example: _pending_offset 100, 50 bytes pending, offset 90, max 100: 10 bytes
// come from the file, then 50 from memory, for a result of 60.
std::size_t OccurrenceSpill::read_some(std::uint64_t offset, std::size_t max, char* out) const {
  std::size_t got = 0;
  if (offset < _pending_offset) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max, _pending_offset - offset));
    got = base::pread_full(_fd.get(), out, want, offset);
    if (got < want) return got;
    offset += got;
  }
  if (got < max && offset >= _pending_offset && offset - _pending_offset < _pending.size()) {
    const std::size_t n = std::min<std::size_t>(max - got, _pending.size() - (offset - _pending_offset));
    std::memcpy(out + got, _pending.data() + (offset - _pending_offset), n);
    got += n;
  }
  return got;
}

// Without a cache hit, the block is split at _pending_offset into a file part and a memory part.
void OccurrenceSpill::read(std::uint64_t offset, std::size_t size, char* out) const {
  if (t_read_cache != nullptr && t_read_cache->serve(*this, offset, size, out)) return;
  // The part already in the file, then the part still pending.
  if (size > 0 && offset < _pending_offset) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, _pending_offset - offset));
    if (base::pread_full(_fd.get(), out, want, offset) < want) {
      // Falls back to EIO when the short read left errno at zero.
      const int err = errno != 0 ? errno : EIO;
      throw std::runtime_error(
          fmt::format("Cannot read back the recorded indicator occurrences: [Errno {}] {}", err, std::strerror(err)));
    }
    out += want;
    offset += want;
    size -= want;
  }
  // The rest lies in _pending, because every block ends at or before the end of the stream.
  if (size > 0) std::memcpy(out, _pending.data() + (offset - _pending_offset), size);
}

// The copy shares the spill and duplicates the blocks and buffer, but starts with _accounted 0.
// Its buffer counts toward `buffered` only from its next append on.
SourceList::SourceList(const SourceList& o)
    : _spill(o._spill), _blocks(o._blocks), _buffer(o._buffer), _accounted(0), _count(o._count) {}

// Withdraws this list's share of `buffered` before taking the other's contents, which start
// uncounted, as in the copy constructor.
SourceList& SourceList::operator=(const SourceList& o) {
  if (this != &o) {
    forget_buffer();
    _spill = o._spill;
    _blocks = o._blocks;
    _buffer = o._buffer;
    _count = o._count;
  }
  return *this;
}

// The share of `buffered` moves with the buffer; the source is zeroed so its destructor subtracts
// nothing.
SourceList::SourceList(SourceList&& o) noexcept
    : _spill(std::move(o._spill)),
      _blocks(std::move(o._blocks)),
      _buffer(std::move(o._buffer)),
      _accounted(o._accounted),
      _count(o._count) {
  o._accounted = 0;
  o._count = 0;
}

SourceList& SourceList::operator=(SourceList&& o) noexcept {
  if (this != &o) {
    forget_buffer();
    _spill = std::move(o._spill);
    _blocks = std::move(o._blocks);
    _buffer = std::move(o._buffer);
    _accounted = o._accounted;
    _count = o._count;
    o._accounted = 0;
    o._count = 0;
  }
  return *this;
}

SourceList::~SourceList() { forget_buffer(); }

// Clamping keeps the shared counter from wrapping below zero.
void SourceList::forget_buffer() {
  if (_spill) _spill->buffered -= std::min(_accounted, _spill->buffered);
  _accounted = 0;
}

// The spill is taken from the first call. Each record is written as the head (origin pointer,
// microseconds, 32-bit length) followed by the context bytes. Example: a 40-byte context on a
// 64-bit build adds 20 + 40 = 60 bytes.
void SourceList::append(const std::shared_ptr<OccurrenceSpill>& spill, const ScanOrigin* origin,
                        std::string_view context, base::TimePoint timestamp) {
  if (!_spill) _spill = spill;
  const std::int64_t us = timestamp.time_since_epoch().count();
  const auto size = static_cast<std::uint32_t>(context.size());
  char head[HEAD];
  // Copies the pointer value itself; the ScanOrigin must outlive every read of the record.
  std::memcpy(head, &origin, sizeof origin);
  std::memcpy(head + sizeof origin, &us, sizeof us);
  std::memcpy(head + sizeof origin + sizeof us, &size, sizeof size);
  _buffer.append(head, HEAD);
  _buffer.append(context.data(), size);
  ++_count;
  // Accounting follows capacity, not size. Example: capacity growing from 64 to 128 adds 64 to
  // `buffered`.
  _spill->buffered += _buffer.capacity() - _accounted;
  _accounted = _buffer.capacity();
  if (_buffer.size() >= BUFFER_LIMIT) flush();
}

// The buffer is uncounted, then swapped with an empty string, which releases its memory; clear()
// would keep the capacity.
void SourceList::flush() {
  if (_buffer.empty()) return;
  const std::uint64_t at = _spill->append(_buffer);
  _blocks.push_back(Block{at, static_cast<std::uint32_t>(_buffer.size())});
  forget_buffer();
  std::string().swap(_buffer);
}

// Reads the blocks in order, reusing one scratch string, then the unflushed buffer. It stops after
// min(limit, size()) records. Each context views the scratch or the buffer, so it is valid only
// during the callback.
void SourceList::visit(std::size_t limit, void (*call)(void*, const IOCSource&), void* fn) const {
  std::size_t left = std::min(limit, _count);
  auto walk = [&](std::string_view bytes) {
    while (left > 0 && bytes.size() >= HEAD) {
      IOCSource s;
      std::int64_t us;
      std::uint32_t size;
      std::memcpy(&s.origin, bytes.data(), sizeof s.origin);
      std::memcpy(&us, bytes.data() + sizeof s.origin, sizeof us);
      std::memcpy(&size, bytes.data() + sizeof s.origin + sizeof us, sizeof size);
      // A length running past the bytes at hand means the stored bytes do not form whole records.
      if (size > bytes.size() - HEAD) throw std::runtime_error("The recorded indicator occurrences are damaged");
      s.timestamp = base::TimePoint(std::chrono::microseconds(us));
      s.context = bytes.substr(HEAD, size);
      bytes.remove_prefix(HEAD + size);
      --left;
      call(fn, s);
    }
  };
  if (left == 0) return;
  std::string block;
  for (const Block& b : _blocks) {
    if (left == 0) return;
    block.resize(b.size);
    // May throw std::runtime_error when the file cannot be read.
    _spill->read(b.offset, b.size, block.data());
    walk(block);
  }
  // The buffer comes last, because its records were appended after every flushed block.
  walk(_buffer);
}

}  // namespace quarn::selectors
