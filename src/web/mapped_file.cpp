/*
 * Maps a whole file read-only with mmap, hands the mapping between objects on move, unmaps it on
 * destruction or move assignment, and lets callers give page-aligned ranges back to the kernel
 * with madvise.
 */
#include "web/mapped_file.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "base/fs_util.hpp"

namespace quarn::web {

MappedFile::MappedFile(const std::filesystem::path& path) {
  base::UniqueFd fd = base::open_read(path);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(base::errno_text(errno, path));
  _size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of 0, so an empty file keeps a null pointer and an empty view.
  if (_size == 0) return;
  void* p = ::mmap(nullptr, _size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) {
    _size = 0;
    throw std::runtime_error(base::errno_text(errno, path));
  }
  _data = static_cast<const char*>(p);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : _data(std::exchange(other._data, nullptr)), _size(std::exchange(other._size, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    unmap();
    _data = std::exchange(other._data, nullptr);
    _size = std::exchange(other._size, 0);
  }
  return *this;
}

MappedFile::~MappedFile() { unmap(); }

void MappedFile::unmap() noexcept {
  if (_data) ::munmap(const_cast<char*>(_data), _size);
  _data = nullptr;
  _size = 0;
}

void MappedFile::release(std::size_t begin, std::size_t end) const {
  if (!_data) return;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  end = std::min(end, _size);
  // The start rounds up and the end down, so only whole pages are dropped: with 4096-byte pages,
  // [100, 10000) drops just [4096, 8192).
  std::size_t b = (begin + page - 1) / page * page;
  std::size_t e = end / page * page;
  if (end == _size) e = (_size + page - 1) / page * page;  // the mapping's last, partial page
  if (b >= e) return;
  // Advice only: a failure leaves the pages resident, which is harmless.
  (void)::madvise(const_cast<char*>(_data) + b, e - b, MADV_DONTNEED);
}

}  // namespace quarn::web
