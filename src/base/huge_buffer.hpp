#pragma once
// A byte buffer which, when large (2 MiB or more), lives in a mapping of its own, backed by
// transparent huge pages where the system allows. Filling it faults memory in 2 MiB at a time
// instead of 4 KiB (on virtual machines each fault is costly), and freeing it hands the memory
// back at once instead of leaving it in an allocator arena that other threads' allocations
// cannot reuse. Small buffers come from the allocator.
#include <cstddef>

namespace quarn::base {

class HugeBuffer {
 public:
  HugeBuffer() = default;
  // Room for at least `capacity` bytes (none when 0). Throws std::bad_alloc.
  explicit HugeBuffer(std::size_t capacity);
  ~HugeBuffer();
  HugeBuffer(HugeBuffer&& other) noexcept;
  HugeBuffer& operator=(HugeBuffer&& other) noexcept;
  HugeBuffer(const HugeBuffer&) = delete;
  HugeBuffer& operator=(const HugeBuffer&) = delete;

  char* data() { return _data; }
  const char* data() const { return _data; }
  std::size_t capacity() const { return _capacity; }

 private:
  void release() noexcept;

  char* _data = nullptr;
  std::size_t _capacity = 0;  // the mapped length (a multiple of 2 MiB), or the allocated one below 2 MiB
};

}  // namespace quarn::base
