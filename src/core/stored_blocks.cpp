#include "core/stored_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quarn::core {

namespace {

constexpr std::size_t SPAN = 16384;

// Whether every span has at least `min_bits` bits of byte entropy per byte.
bool every_span_is_mixed(const unsigned char* bytes, std::size_t size, double min_bits) {
  // Entropy, span by span; a short tail joins the last full span. Four histograms keep
  // repeated bytes from waiting on each other's counter.
  for (std::size_t off = 0; off < size;) {
    const std::size_t len = size - off < 2 * SPAN ? size - off : SPAN;
    std::uint32_t counts[4][256] = {};
    const unsigned char* p = bytes + off;
    std::size_t i = 0;
    for (; i + 4 <= len; i += 4) {
      ++counts[0][p[i]];
      ++counts[1][p[i + 1]];
      ++counts[2][p[i + 2]];
      ++counts[3][p[i + 3]];
    }
    for (; i < len; ++i) ++counts[0][p[i]];
    double bits = 0;
    const double n = static_cast<double>(len);
    for (std::size_t b = 0; b < 256; ++b) {
      const double c = counts[0][b] + counts[1][b] + counts[2][b] + counts[3][b];
      if (c != 0) bits -= c * std::log2(c / n);
    }
    if (bits < min_bits * n) return false;
    off += len;
  }
  return true;
}

// Whether hardly any 4-byte sequence recurs within deflate's window.
bool repeats_are_rare(const unsigned char* bytes, std::size_t size) {
  // Repeats. Only positions whose 4-byte hash has three chosen bits clear are looked at,
  // about one in eight: the choice depends on the content alone, so both copies of any
  // repeated run are sampled at the same places, and repeats covering a fraction of the
  // data show up as about that fraction of the samples. Hashes are computed 64 at a time
  // and the sampled positions visited from a bit mask, which keeps branches predictable.
  constexpr std::size_t WINDOW = 32768;
  constexpr unsigned TABLE_BITS = 14;
  constexpr std::uint32_t SAMPLE_BITS = 0x3800;
  struct Slot {
    std::uint32_t pos_plus_one, value;
  };
  std::vector<Slot> last(std::size_t{1} << TABLE_BITS, Slot{0, 0});
  const std::size_t limit = size / 8000;  // 0.1% of the about size / 8 samples
  std::size_t repeats = 0;
  const std::size_t positions = size - 3;
  for (std::size_t base = 0; base < positions; base += 64) {
    const std::size_t m = std::min<std::size_t>(64, positions - base);
    std::uint32_t hashes[64];
    for (std::size_t j = 0; j < m; ++j) {
      std::uint32_t v;
      std::memcpy(&v, bytes + base + j, 4);
      hashes[j] = v * 2654435761u;
    }
    std::uint64_t mask = 0;
    for (std::size_t j = 0; j < m; ++j) mask |= static_cast<std::uint64_t>((hashes[j] & SAMPLE_BITS) == 0) << j;
    while (mask != 0) {
      const auto j = static_cast<std::size_t>(__builtin_ctzll(mask));
      mask &= mask - 1;
      const std::size_t i = base + j;
      std::uint32_t v;
      std::memcpy(&v, bytes + i, 4);
      Slot& slot = last[hashes[j] >> (32 - TABLE_BITS)];
      repeats += static_cast<std::size_t>(slot.pos_plus_one != 0 && slot.value == v && i + 1 - slot.pos_plus_one <= WINDOW);
      slot = Slot{static_cast<std::uint32_t>(i + 1), v};
    }
    if (repeats > limit) return false;
  }
  return true;
}

}  // namespace

// Two cheap bounds decide whether deflate could shrink the data by more than a fraction of
// a percent. Each 16 KiB span must have an empirical byte entropy of at least 7.98
// bits, so no Huffman code, however deflate cuts its blocks, saves more than 0.25% (entropy
// is concave: a block over several spans is at least as mixed as their average). And
// hardly any 4-byte sequence may recur within the 32 KiB window, so matches cannot cover
// more than about 0.1% of it. Text fails the first test within its first span.
// Data shorter than a span is one span, whose bound allows for the smaller sample: at least
// 8 - 266/n bits for n bytes (random bytes average 8 - 184/n, five standard deviations
// above it), so no Huffman code saves more than 33 bytes, less than a dynamic block's own
// code table costs. Below 512 bytes the question is not worth asking.
bool incompressible(std::string_view data) {
  constexpr std::size_t MIN_SIZE = 512;
  constexpr double MIN_BITS = 7.98;
  if (data.size() < MIN_SIZE) return false;
  const double min_bits = data.size() < SPAN ? 8.0 - 266.0 / static_cast<double>(data.size()) : MIN_BITS;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Text is told at once: of random bytes' first 256, about 128 are below 0x80 (200 or more
  // is nine standard deviations away).
  std::size_t low = 0;
  for (std::size_t i = 0; i < 256; ++i) low += bytes[i] < 0x80;
  if (low >= 200) return false;
  return every_span_is_mixed(bytes, data.size(), min_bits) && repeats_are_rare(bytes, data.size());
}

std::string stored_blocks(std::string_view data, bool last) {
  constexpr std::size_t MAX_STORED = 65535;
  std::string out;
  out.reserve(data.size() + (data.size() / MAX_STORED + 1) * 5);
  for (std::size_t off = 0; off < data.size();) {
    const std::size_t len = std::min(MAX_STORED, data.size() - off);
    const bool final_block = last && off + len == data.size();
    const auto n = static_cast<std::uint16_t>(len);
    const auto nn = static_cast<std::uint16_t>(~n);
    const char header[5] = {static_cast<char>(final_block ? 1 : 0), static_cast<char>(n & 0xff),
                            static_cast<char>(n >> 8), static_cast<char>(nn & 0xff), static_cast<char>(nn >> 8)};
    out.append(header, sizeof header);
    out.append(data.substr(off, len));
    off += len;
  }
  return out;
}

}  // namespace quarn::core
