#pragma once
// Reading a ZIP back (listing, one member whole for the web download, and any member as a
// stream of blocks for deep verification).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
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
  std::uint64_t index = 0;  // position in the archive
  bool encrypted = false;   // general-purpose flag bit 0 (traditional or WinZip AES encryption)
  std::uint32_t crc = 0;    // 0 for AE-2 encrypted members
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
  // Hands the member's uncompressed bytes to `sink` block by block (64 KiB at most), so a
  // member of any size costs one block of memory. `password` opens an encrypted member.
  // Throws std::runtime_error when the member cannot be opened or read (a CRC mismatch
  // among the reasons); throws quarn::Interrupted between blocks when asked to stop.
  void stream(std::uint64_t index, const std::function<void(const char*, std::size_t)>& sink,
              const std::string* password = nullptr) const;
  // The member's bytes as the archive stores them (compressed, and still encrypted when it
  // is), handed to `sink` in pieces of at most 64 KiB; core/member_reader.hpp reads them.
  void read_stored(const std::string& name, const std::function<void(std::string_view)>& sink) const;
  // The member's information; throws std::runtime_error when it is missing.
  ZipEntryInfo entry(const std::string& name) const;

 private:
  struct Closer {
    void operator()(zip* z) const noexcept;
  };
  std::unique_ptr<zip, Closer> _zip;
  std::filesystem::path _path;
};

}  // namespace quarn::core
