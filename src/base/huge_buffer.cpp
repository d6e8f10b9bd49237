#include "base/huge_buffer.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace quarn::base {

namespace {
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
}

HugeBuffer::HugeBuffer(std::size_t capacity) {
  if (capacity == 0) return;
  if (capacity < HUGE_PAGE) {
    // Small buffers come from the allocator: a mapping of its own would cost a whole huge
    // page (zeroed on first touch) per small file.
    _data = static_cast<char*>(std::malloc(capacity));
    if (_data == nullptr) throw std::bad_alloc();
    _capacity = capacity;
    return;
  }
  const std::size_t length = (capacity + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  // Over-map by one huge page so the buffer can start on a huge-page boundary, then give the
  // unaligned ends back.
  void* p = ::mmap(nullptr, length + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto* raw = static_cast<char*>(p);
  const auto addr = reinterpret_cast<std::uintptr_t>(raw);
  char* aligned = raw + ((HUGE_PAGE - addr % HUGE_PAGE) % HUGE_PAGE);
  if (aligned > raw) ::munmap(raw, static_cast<std::size_t>(aligned - raw));
  char* end = raw + length + HUGE_PAGE;
  if (end > aligned + length) ::munmap(aligned + length, static_cast<std::size_t>(end - (aligned + length)));
  ::madvise(aligned, length, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
  _data = aligned;
  _capacity = length;
}

void HugeBuffer::release() noexcept {
  if (_data == nullptr) return;
  if (_capacity < HUGE_PAGE)
    std::free(_data);
  else
    ::munmap(_data, _capacity);
  _data = nullptr;
  _capacity = 0;
}

HugeBuffer::~HugeBuffer() {
  release();
}

HugeBuffer::HugeBuffer(HugeBuffer&& other) noexcept
    : _data(std::exchange(other._data, nullptr)), _capacity(std::exchange(other._capacity, 0)) {}

HugeBuffer& HugeBuffer::operator=(HugeBuffer&& other) noexcept {
  if (this != &other) {
    release();
    _data = std::exchange(other._data, nullptr);
    _capacity = std::exchange(other._capacity, 0);
  }
  return *this;
}

}  // namespace quarn::base
