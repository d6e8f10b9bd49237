#pragma once
// Writing a package ZIP. This is the only place that knows how entries are compressed:
// deflate at the default level (libdeflate over 1 MiB pieces joined into one stream, and
// stored deflate blocks for pieces that deflate cannot shrink, such as random or encrypted
// bytes, as zlib would end up writing them), each entry carrying its file's
// modification time (times before 1980, which the format cannot hold, are stamped
// 1980-01-01 00:00:00), ZIP64 where sizes or the entry count need it. The archive is written
// to a temporary file beside the target and renamed over it only when complete, so an
// interrupted or failed write never leaves a file under the final name.
#include <filesystem>
#include <string>
#include <vector>

namespace quarn::core {

struct ZipEntry {
  // The regular file to store. Plain text, not a std::filesystem::path: a path keeps a parsed
  // list of its components, several hundred bytes for each of many thousands of entries.
  std::string source;
  std::string name;  // entry name, "/" separators
};

// Creates (or replaces) `zip_path` holding `entries` in the given order. Sources are
// streamed in BUFFER_SIZE blocks, never held whole. Throws std::runtime_error on failure
// and quarn::Interrupted when an interrupt is requested; in both cases no file is left
// under `zip_path` (an existing file of that name is left as it was).
void write_zip(const std::filesystem::path& zip_path, const std::vector<ZipEntry>& entries);

// Tests only: the number of compression workers (0, the default, chooses from the cores).
// The archive's bytes do not depend on it.
void set_zip_workers_for_tests(unsigned workers);

// Tests only: false sends every piece but a file's only one through zlib, primed with the
// piece before, as when a libdeflate piece cannot be joined (true, the default).
void set_zip_joined_pieces_for_tests(bool joined);

}  // namespace quarn::core
