#pragma once
// Writing a package ZIP. This is the only place that knows how entries are compressed:
// deflate at the default level (libdeflate over 1 MiB pieces joined into one stream, and
// stored deflate blocks for pieces that deflate cannot shrink, such as random or encrypted
// bytes, as zlib would end up writing them), each entry carrying its file's
// modification time (times before 1980, which the format cannot hold, are stamped
// 1980-01-01 00:00:00), ZIP64 where sizes or the entry count need it. The archive is written
// to a temporary file beside the target and renamed over it only when complete, so an
// interrupted or failed write never leaves a file under the final name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quarn::core {

struct ZipEntry {
  // The regular file to store. Plain text, not a std::filesystem::path: a path keeps a parsed
  // list of its components, several hundred bytes for each of many thousands of entries.
  std::string source;
  std::string name;  // entry name, "/" separators
};

// Small files compressed before write_zip needs them, on one thread of the lowest priority,
// which runs only on a core the other threads leave idle. A file is compressed from one read
// only when that read has the SHA-256 it is expected to have, and write_zip takes its stream
// only while the file is still the one that was read (same file, size, modification and
// change times). The stream is the one write_zip would make of that file, so the archive
// is the same whether a file was compressed ahead or not.
class ZipPrecompressor {
 public:
  // The streams go to an unnamed temporary file in `spill_dir`; when none can be made,
  // nothing is compressed ahead and write_zip compresses every file itself.
  explicit ZipPrecompressor(const std::filesystem::path& spill_dir);
  ~ZipPrecompressor();
  ZipPrecompressor(const ZipPrecompressor&) = delete;
  ZipPrecompressor& operator=(const ZipPrecompressor&) = delete;

  // Queues the regular file `path` of `size` bytes (larger files are left to write_zip) for
  // compression if its content has the SHA-256 `sha256` (64 hex digits).
  void add(const std::string& path, std::uint64_t size, const std::string& sha256);
  // Stops the thread after the file it is on; queued files are left to write_zip. Returns
  // how many files were compressed ahead.
  std::size_t finish();
  // Tests only: waits until every queued file has been dealt with; how many streams
  // write_zip has taken in place of reading their files.
  void drain_for_tests();
  std::size_t taken_for_tests() const;

  struct State;
  const State* state() const { return _state.get(); }

 private:
  std::unique_ptr<State> _state;
};

// Creates (or replaces) `zip_path` holding `entries` in the given order. Sources are
// streamed in BUFFER_SIZE blocks, never held whole; files that `ahead` (finished) holds a
// stream for are not read again. Throws std::runtime_error on failure and
// quarn::Interrupted when an interrupt is requested; in both cases no file is left under
// `zip_path` (an existing file of that name is left as it was).
void write_zip(const std::filesystem::path& zip_path, const std::vector<ZipEntry>& entries,
               const ZipPrecompressor* ahead = nullptr);

// Tests only: the number of compression workers (0, the default, chooses from the cores).
// The archive's bytes do not depend on it.
void set_zip_workers_for_tests(unsigned workers);

// Tests only: false sends every piece but a file's only one through zlib, primed with the
// piece before, as when a libdeflate piece cannot be joined (true, the default).
void set_zip_joined_pieces_for_tests(bool joined);

}  // namespace quarn::core
