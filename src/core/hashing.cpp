#include "core/hashing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/digest.hpp"
#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/work_meter.hpp"
#include "base/worker_pool.hpp"

namespace quarn::core {
namespace {

// Feeds the open file, block by block, to every context in `ctxs`. The block is the
// thread's own, so hashing many small files allocates and clears nothing per file.
void digest_fd(int fd, const std::filesystem::path& path, std::initializer_list<base::Digest*> digests) {
  thread_local std::unique_ptr<unsigned char[]> buf(new unsigned char[BUFFER_SIZE]);
  while (true) {
    base::check_interrupt();
    std::size_t n = base::read_some(fd, buf.get(), BUFFER_SIZE, path);
    if (n == 0) break;
    for (base::Digest* d : digests) d->update(buf.get(), n);
    base::count_work(n);
  }
}

void digest_file(const std::filesystem::path& path, std::initializer_list<base::Digest*> digests) {
  base::UniqueFd fd = base::open_read(path);
  digest_fd(fd.get(), path, digests);
}

// Files from this size on are digested on two threads: the reading thread feeds MD5 and a
// helper feeds SHA-256 from the same blocks, so a file costs the slower digest's time instead
// of the sum of both. The blocks are still read once, in order, BUFFER_SIZE bytes at a time,
// into a small ring of slots that the helper releases as it finishes them.
constexpr std::uint64_t TWO_THREAD_MIN = 8u << 20;
constexpr std::size_t SLOT = 16 * BUFFER_SIZE;
constexpr std::size_t SLOTS = 4;

void digest_two_threads(int fd, const std::filesystem::path& path, base::Digest& md5, base::Digest& sha) {
  std::vector<std::vector<unsigned char>> slots(SLOTS, std::vector<unsigned char>(SLOT));
  std::vector<std::size_t> lengths(SLOTS, 0);
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t produced = 0, consumed = 0;  // slots filled by the reader / digested by the helper
  bool done = false, helper_failed = false;

  base::WorkerPool helper_thread(1);
  std::future<void> helper = helper_thread.submit([&] {
    std::size_t k = 0;
    while (true) {
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return k < produced || done; });
        if (k == produced) return;  // done, and everything produced is digested
      }
      const std::size_t s = k % SLOTS;
      bool ok = true;
      try {
        sha.update(slots[s].data(), lengths[s]);
      } catch (const std::exception&) {
        ok = false;
      }
      {
        std::lock_guard lock(mutex);
        consumed = ++k;
        if (!ok) helper_failed = done = true;
      }
      cv.notify_all();
      if (!ok) return;
    }
  });
  auto finish = [&] {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    cv.notify_all();
    helper.wait();
  };

  try {
    for (std::size_t k = 0;; ++k) {
      const std::size_t s = k % SLOTS;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return k - consumed < SLOTS || helper_failed; });
        if (helper_failed) throw std::runtime_error("EVP_DigestUpdate failed");
      }
      std::size_t len = 0;
      while (len < SLOT) {
        base::check_interrupt();
        const std::size_t n = base::read_some(fd, slots[s].data() + len, std::min(BUFFER_SIZE, SLOT - len), path);
        if (n == 0) break;
        len += n;
      }
      if (len == 0) break;
      lengths[s] = len;
      {
        std::lock_guard lock(mutex);
        produced = k + 1;
      }
      cv.notify_all();
      md5.update(slots[s].data(), len);
      base::count_work(len);
      if (len < SLOT) break;  // end of file
    }
  } catch (...) {
    finish();
    throw;
  }
  finish();
  if (helper_failed) throw std::runtime_error("EVP_DigestUpdate failed");
}

}  // namespace

Hashes compute_hashes(const std::filesystem::path& path) {
  try {
    base::Digest md5(base::DigestAlgorithm::Md5);
    base::Digest sha(base::DigestAlgorithm::Sha256);
    base::UniqueFd fd = base::open_read(path);
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) >= TWO_THREAD_MIN) {
      digest_two_threads(fd.get(), path, md5, sha);
    } else {
      digest_fd(fd.get(), path, {&md5, &sha});
    }
    return Hashes{md5.hex(), sha.hex()};
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    std::string err = std::string("ERROR: ") + e.what();
    return Hashes{err, err, e.what()};
  }
}

std::array<unsigned char, 32> sha256_of(std::string_view data) {
  base::Digest sha(base::DigestAlgorithm::Sha256);
  sha.update(data.data(), data.size());
  unsigned char md[64];
  if (sha.finish(md) != 32) throw std::runtime_error("EVP_DigestFinal_ex failed");
  std::array<unsigned char, 32> out{};
  std::copy_n(md, out.size(), out.begin());
  return out;
}

std::optional<std::array<unsigned char, 32>> sha256_from_hex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::array<unsigned char, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

std::string compute_package_hash(const std::filesystem::path& path) {
  base::Digest sha(base::DigestAlgorithm::Sha256);
  digest_file(path, {&sha});
  return sha.hex();
}

}  // namespace quarn::core
