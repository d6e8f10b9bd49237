#pragma once
// The occurrences of indicators. A dense log yields hundreds of thousands of them, each
// quoting its context, and together they outgrow everything else a run holds by far. So an
// indicator's occurrences are packed records: its list appends them to a small buffer of its
// own, and a full buffer (or every buffer, once all of them together pass a budget) is
// written out as one block to a temporary file that the lists of one store share, to be read
// back in order whenever the records are written. The file is unlinked from the start,
// readable by this process only, and goes when the process does. When no such file can be
// made or written, the blocks stay in memory instead: a record is never dropped.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs_util.hpp"
#include "base/json_writer.hpp"
#include "base/time_util.hpp"
#include "selectors/record_store.hpp"

namespace quarn::selectors {

// One occurrence of an indicator, as SourceList::for_each hands it out: `context` is valid
// during that call only.
struct IOCSource {
  const ScanOrigin* origin = nullptr;
  std::string_view context;
  base::TimePoint timestamp{};

  const std::string& evidence_id() const { return origin->evidence_id; }
  const std::string& filename() const { return origin->filename; }
  base::Json to_dict() const;
  void write_json(base::JsonStream& out) const;
};

// The file behind the lists of one store: blocks are appended, and read back by offset.
// Writing and reading must not overlap; any number of threads may read at once.
class OccurrenceSpill {
 public:
  // Past this many bytes held in lists' buffers, the engine writes all of them out.
  static constexpr std::size_t BUDGET = std::size_t{4} << 20;

  // `directory`: where the file is made (empty: the system's temporary folder).
  explicit OccurrenceSpill(std::filesystem::path directory = {});
  OccurrenceSpill(const OccurrenceSpill&) = delete;
  OccurrenceSpill& operator=(const OccurrenceSpill&) = delete;

  // Stores `bytes` as a block; returns its offset.
  std::uint64_t append(std::string_view bytes);
  // Copies `size` bytes of the block at `offset` into `out` (through the thread's
  // SpillReadCache when one is active). Throws std::runtime_error when the file cannot be
  // read.
  void read(std::uint64_t offset, std::size_t size, char* out) const;
  // Copies what there is of the `max` bytes from `offset` on into `out`; returns how many.
  std::size_t read_some(std::uint64_t offset, std::size_t max, char* out) const;

  // The bytes the lists hold in their own buffers (kept up to date by the lists).
  std::size_t buffered = 0;
  bool over_budget() const { return buffered > BUDGET; }
  // Whether blocks go to the file (false once it could not be made or written).
  bool on_disk() const { return !_in_memory; }

 private:
  void open_file();
  void write_pending();

  std::filesystem::path _directory;
  base::UniqueFd _fd;
  bool _opened = false;
  bool _in_memory = false;
  std::string _pending;              // blocks not yet in the file
  std::uint64_t _pending_offset = 0;  // the offset of _pending's first byte
};

// While one is alive on a thread, the blocks read on that thread come from a few spans of
// the file read whole, the most recently used kept. The lists write their blocks out together,
// one after another, so a document that goes through the indicators in order finds the next
// indicator's blocks beside the last one's: one read of a span serves dozens of small blocks
// (a read is a system call, and blocks average a few hundred bytes). Reading that finds
// little in the spans goes back to one read per block. No spill it has read from may be
// destroyed while it lives.
class SpillReadCache {
 public:
  SpillReadCache();
  ~SpillReadCache();
  SpillReadCache(const SpillReadCache&) = delete;
  SpillReadCache& operator=(const SpillReadCache&) = delete;

  // Copies the block into `out` if the cache can serve it.
  bool serve(const OccurrenceSpill& spill, std::uint64_t offset, std::size_t size, char* out);

 private:
  static constexpr std::size_t SPANS = 64, SPAN_SIZE = std::size_t{16} << 10;
  struct Span {
    const OccurrenceSpill* spill = nullptr;
    std::uint64_t start = 0;
    std::string bytes;
    std::uint64_t used = 0;
  };
  std::vector<Span> _spans;
  std::uint64_t _clock = 0;             // counts reads, for the least recently used span
  std::uint64_t _hits = 0, _misses = 0;  // of the current stretch of reads
  std::size_t _skip = 0;                 // blocks to read alone before trying again
  SpillReadCache* _outer;
};

// The occurrences of one indicator, in the order recorded.
class SourceList {
 public:
  SourceList() = default;
  SourceList(const SourceList& o);
  SourceList& operator=(const SourceList& o);
  SourceList(SourceList&& o) noexcept;
  SourceList& operator=(SourceList&& o) noexcept;
  ~SourceList();

  std::size_t size() const { return _count; }
  bool empty() const { return _count == 0; }
  // The bytes of records not yet written out.
  std::size_t buffered() const { return _buffer.size(); }

  // Hands the first `limit` occurrences to `fn(const IOCSource&)`, in order.
  template <class F>
  void for_each(F&& fn, std::size_t limit = static_cast<std::size_t>(-1)) const {
    visit(limit, [](void* f, const IOCSource& s) { (*static_cast<F*>(f))(s); }, &fn);
  }

  // Records one occurrence; `spill` must be the same for every call on this list.
  void append(const std::shared_ptr<OccurrenceSpill>& spill, const ScanOrigin* origin, std::string_view context,
              base::TimePoint timestamp);
  // Writes the buffered records out as one block.
  void flush();

 private:
  struct Block {
    std::uint64_t offset;
    std::uint32_t size;
  };
  void visit(std::size_t limit, void (*call)(void*, const IOCSource&), void* fn) const;
  void forget_buffer();

  std::shared_ptr<OccurrenceSpill> _spill;
  std::vector<Block> _blocks;
  std::string _buffer;         // records not yet written out
  std::size_t _accounted = 0;  // the part of the spill's `buffered` that is this buffer's
  std::size_t _count = 0;
};

}  // namespace quarn::selectors
