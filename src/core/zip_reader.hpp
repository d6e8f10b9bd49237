#pragma once
// Reading a ZIP back (listing, and one member whole for the web download).
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace quarn::core {

struct ZipEntryInfo {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  std::time_t mtime = 0;  // local DOS time as libzip converts it
  int compression_method = 0;
};

class ZipReader {
 public:
  // Opens read-only; throws std::runtime_error naming the path and libzip's reason.
  explicit ZipReader(const std::filesystem::path& path);
  static ZipReader open(const std::filesystem::path& path) { return ZipReader(path); }

  std::vector<std::string> names() const;
  std::vector<ZipEntryInfo> entries() const;
  // The whole member; throws std::runtime_error when it is missing or unreadable
  // (including a CRC mismatch).
  std::string read(const std::string& name) const;
  // The first member (in archive order) whose name ends with `suffix`, read whole.
  std::optional<std::string> read_first_ending_with(std::string_view suffix) const;

 private:
  struct Closer {
    void operator()(zip* z) const noexcept;
  };
  std::unique_ptr<zip, Closer> _zip;
  std::filesystem::path _path;
};

}  // namespace quarn::core
