#include "base/uuid.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/hex.hpp"

namespace quarn::base {
namespace {
void random_bytes(unsigned char* out, std::size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
}

// Identifiers are drawn from a per-thread block of the same generator's bytes: a run names
// tens of thousands of custody entries and indicators, and each RAND_bytes call takes the
// generator's lock and checks for a fork. Secrets (random_hex) still come straight from it.
void id_bytes(unsigned char* out, std::size_t n) {
  constexpr std::size_t BLOCK = 4096;
  thread_local std::array<unsigned char, BLOCK> block{};
  thread_local std::size_t used = BLOCK;
  while (n > 0) {
    if (used == BLOCK) {
      random_bytes(block.data(), BLOCK);
      used = 0;
    }
    const std::size_t take = std::min(n, BLOCK - used);
    std::memcpy(out, block.data() + used, take);
    // Bytes handed out are not kept.
    std::memset(block.data() + used, 0, take);
    used += take;
    out += take;
    n -= take;
  }
}

}  // namespace

std::string uuid4() {
  std::array<unsigned char, 16> b{};
  id_bytes(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex(out, b[i], 2);
  }
  return out;
}

std::string short_id() {
  std::string s = uuid4().substr(0, 8);
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::string random_hex(std::size_t n) {
  std::vector<unsigned char> b(n);
  random_bytes(b.data(), n);
  return to_hex(b.data(), n);
}

}  // namespace quarn::base
