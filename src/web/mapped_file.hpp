#pragma once
// A read-only memory mapping of a whole file. Long passes over a large mapping call
// release() behind them so the mapped pages leave the process's resident memory
// (the data stay in the page cache and are read again if touched).
#include <cstddef>
#include <filesystem>
#include <string_view>

namespace quarn::web {

class MappedFile {
 public:
  MappedFile() = default;
  // Throws std::runtime_error ("[Errno N] ...: 'path'") when the file cannot be mapped.
  explicit MappedFile(const std::filesystem::path& path);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view view() const { return {_data, _size}; }
  // Drops the whole pages inside [begin, end) (offsets into the view) from resident memory.
  void release(std::size_t begin, std::size_t end) const;

 private:
  void unmap() noexcept;
  const char* _data = nullptr;
  std::size_t _size = 0;
};

}  // namespace quarn::web
