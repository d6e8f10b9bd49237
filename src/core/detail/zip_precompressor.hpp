#pragma once
// Files compressed before the ZIP needs them, on one thread of the lowest priority, which
// runs only on a core the other threads leave idle (the scan often leaves one). A file is
// compressed from one read only when that read has the SHA-256 it is expected to have, and
// the ZIP takes its stream only while the file is still the one that was read (same file,
// size, modification and change times). The stream is the one the ZIP would make of that
// file, piece by piece, so the archive is the same whether a file was compressed ahead or not.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/deflate_piece.hpp"
#include "core/zip_writer.hpp"

namespace quarn::core {

// What an entry needs of its file's status: a struct stat is three times the size, and
// there is one for each of many thousands of entries.
struct FileStatus {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {}, ctime {};
  static FileStatus of(const struct stat& s) { return {s.st_dev, s.st_ino, s.st_size, s.st_mtim, s.st_ctim}; }
  // The same file, unchanged: same inode, size, modification and change times.
  bool same(const FileStatus& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};


class ZipPrecompressor {
 public:
  // The streams go to an unnamed temporary file in `spill_dir`; when none can be made,
  // nothing is compressed ahead and the ZIP compresses every file itself.
  explicit ZipPrecompressor(const std::filesystem::path& spill_dir);
  ~ZipPrecompressor();
  ZipPrecompressor(const ZipPrecompressor&) = delete;
  ZipPrecompressor& operator=(const ZipPrecompressor&) = delete;

  // Queues the regular file `path` of `size` bytes for compression if its content has the
  // SHA-256 `sha256` (64 hex digits; anything else is no digest and the file is left to the
  // ZIP). A file over one piece whose first megabytes hardly compress is left to the ZIP,
  // which stores such data at little cost; its stream would only be written and read again.
  void add(const std::string& path, std::uint64_t size, const std::string& sha256);
  // Stops the thread within the piece it is on; the file it is on and the queued files are
  // left to the ZIP. Returns how many files were compressed ahead.
  std::size_t finish();
  // Once finished: the stream made of a file of one piece that `st` describes; nothing when
  // there is none, the file has changed since, or the stream cannot be read back.
  std::optional<DeflatedPiece> load(const FileStatus& st) const;

  // Once finished: the stream of a file over one piece that `st` describes (the pieces the
  // ZIP makes by default, joined), if there is one and the file is unchanged. It lies in the
  // spill file, and is read back from there a part at a time.
  std::optional<MadeStream> stream_of(const FileStatus& st) const;

  // Tests: waits until every queued file has been dealt with; how many streams load and
  // stream_of gave.
  void drain_for_tests();
  std::size_t taken_for_tests() const;

 private:
  struct State;
  std::unique_ptr<State> _state;
};

}  // namespace quarn::core
