#pragma once
// Writing a package ZIP: libzip, fed through our own source and sink callbacks. Entries are
// deflated at the default level (libdeflate over 1 MiB pieces joined into one stream, and
// stored deflate blocks for pieces that deflate cannot shrink, such as random or encrypted
// bytes, as zlib would end up writing them), each entry carrying its file's
// modification time (times before 1980, which the format cannot hold, are stamped
// 1980-01-01 00:00:00), ZIP64 where sizes or the entry count need it. The archive is written
// to a temporary file beside the target and renamed over it only when complete, so an
// interrupted or failed write never leaves a file under the final name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/deflate_piece.hpp"

namespace quarn::core {

// A deflate stream made before the ZIP, of the pieces the ZIP makes by default joined, kept
// in a file: the ZIP hands it out as it is instead of compressing the entry's bytes itself.
struct MadeStream {
  int fd = -1;
  std::uint64_t offset = 0, size = 0;  // where the stream lies in `fd`
  std::uint64_t plain_size = 0;        // what it inflates to
  std::uint32_t crc = 0;               // CRC-32 of those bytes
};

struct ZipEntry {
  // The regular file to store. Plain text, not a std::filesystem::path: a path keeps a parsed
  // list of its components, several hundred bytes for each of many thousands of entries.
  std::string source;
  std::string name;  // entry name, "/" separators
  // When set, the entry's bytes are this stream's, and `source` (whose times and permission
  // bits the entry takes) is not read. A ZIP that makes other pieces than the default fails.
  const MadeStream* made = nullptr;
};

class ZipPrecompressor;  // core/detail/zip_precompressor.hpp

struct ZipOptions {
  // Compression threads (0 chooses from the cores). The archive's bytes do not depend on it.
  unsigned workers = 0;
  // Streams made ahead of some files, finished; those files are not read again.
  const ZipPrecompressor* ahead = nullptr;
  // Tests: Zlib sends every piece but a file's only one through zlib, as when a libdeflate
  // piece cannot be joined.
  PieceCompression pieces = PieceCompression::Joined;
  // Every entry encrypted with this password, WinZip AES-256 (AE-2, core/zip_aes.hpp), each
  // with its own salt. The compression stays parallel; the key derivations run on the same
  // workers, and the encryption of each entry's stream on the thread that writes it.
  std::optional<std::string_view> password = std::nullopt;
};

// Creates (or replaces) `zip_path` holding `entries` in the given order. Sources are
// streamed in BUFFER_SIZE blocks, never held whole. Throws std::runtime_error on failure and
// quarn::Interrupted when an interrupt is requested; in both cases no file is left under
// `zip_path` (an existing file of that name is left as it was).
void write_zip(const std::filesystem::path& zip_path, const std::vector<ZipEntry>& entries,
               const ZipOptions& options = {});

}  // namespace quarn::core
