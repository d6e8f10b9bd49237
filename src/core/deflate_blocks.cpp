/*
 * Walks a raw deflate stream block by block without producing output, to find the bit where the
 * final block's header starts and the bit where the stream ends. Stored blocks are skipped by
 * their LEN field. Fixed and dynamic blocks are skipped by decoding each Huffman symbol and
 * stepping over the extra bits it implies. make_joinable uses the two positions to clear the final
 * flag and close the stream with an empty stored block, so that further deflate data can follow
 * it.
 */
#include "core/deflate_blocks.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace quarn::core {
namespace {

// RFC 1951 codes are at most 15 bits long. FAST_BITS sets the one-step table at 1024 entries.
constexpr unsigned MAX_BITS = 15;
constexpr unsigned FAST_BITS = 10;

// A canonical Huffman code for decoding (RFC 1951, 3.2.2). Codes of up to FAST_BITS bits are
// looked up in one step; longer ones are decoded bit by bit from the counts per length.
struct Huffman {
  // Indexed by the next FAST_BITS bits of the stream. Zero can mark a missing entry because a
  // stored length is never zero.
  std::array<std::uint16_t, 1u << FAST_BITS> fast;  // symbol << 4 | length, 0 when longer or absent
  std::array<std::uint16_t, MAX_BITS + 1> count;
  std::array<std::uint16_t, 288> symbol;  // by length, then by value

  // False when the lengths describe more codes than fit (an over-subscribed code). An
  // incomplete code is accepted: the bit patterns it leaves unused fail when decoded.
  bool build(const std::uint8_t* lengths, unsigned n) {
    count.fill(0);
    // A length above MAX_BITS would index past `count`. The callers pass lengths from 0 to 15
    // only.
    for (unsigned s = 0; s < n; ++s) ++count[lengths[s]];
    count[0] = 0;
    // `left` counts the codes still free at each length: it doubles per length and loses
    // count[len]. For example, three codes of length 1 give 2 - 3 = -1, which is over-subscribed.
    int left = 1;
    for (unsigned len = 1; len <= MAX_BITS; ++len) {
      left = (left << 1) - count[len];
      if (left < 0) return false;
    }
    std::array<std::uint16_t, MAX_BITS + 2> offset{};
    // offset[len] is where the symbols whose codes have length len begin in `symbol`.
    for (unsigned len = 1; len <= MAX_BITS; ++len) offset[len + 1] = static_cast<std::uint16_t>(offset[len] + count[len]);
    std::array<unsigned, MAX_BITS + 1> next{};
    unsigned code = 0;
    for (unsigned len = 1; len <= MAX_BITS; ++len) {
      // The first canonical code of each length. For lengths B=1, A=2, C=3, D=3 this gives
      // next[1]=0, next[2]=(0+1)<<1=2 and next[3]=(2+1)<<1=6, so B=0, A=10, C=110 and D=111.
      code = (code + count[len - 1]) << 1;
      next[len] = code;
    }
    fast.fill(0);
    for (unsigned s = 0; s < n; ++s) {
      const unsigned len = lengths[s];
      if (len == 0) continue;
      symbol[offset[len]++] = static_cast<std::uint16_t>(s);
      const unsigned c = next[len]++;
      if (len > FAST_BITS) continue;
      // Deflate sends a code's most significant bit first into the low end of the stream.
      unsigned reversed = 0;
      for (unsigned i = 0; i < len; ++i) reversed |= ((c >> i) & 1u) << (len - 1 - i);
      // A code of length len fills every 2^len-th slot. For example, a 7-bit code fills 8 of the
      // 1024 slots.
      for (unsigned k = reversed; k < (1u << FAST_BITS); k += 1u << len)
        fast[k] = static_cast<std::uint16_t>(s << 4 | len);
    }
    return true;
  }
};

class BitReader {
 public:
  BitReader(const unsigned char* p, std::size_t n) : _p(p), _n(n) {}

  // At least 57 bits from the current position; zeros past the end.
  std::uint64_t peek() const {
    const std::size_t byte = _pos >> 3;
    std::uint64_t v = 0;
    // With eight bytes left on a little-endian machine, one copy is enough. Otherwise the bytes
    // are gathered one by one, and bytes past the end stay zero.
    if (byte + 8 <= _n && std::endian::native == std::endian::little) {
      std::memcpy(&v, _p + byte, 8);
    } else {
      for (std::size_t i = 0; i < 8 && byte + i < _n; ++i) v |= static_cast<std::uint64_t>(_p[byte + i]) << (8 * i);
    }
    return v >> (_pos & 7);
  }
  unsigned bits(unsigned k) {
    // k must stay below 64; the callers ask for at most 7 bits.
    const auto v = static_cast<unsigned>(peek() & ((std::uint64_t{1} << k) - 1));
    _pos += k;
    return v;
  }
  void skip(std::size_t k) { _pos += k; }
  void align() { _pos = (_pos + 7) & ~std::size_t{7}; }
  std::size_t pos() const { return _pos; }
  // Reading past the end is allowed, since zeros are read there. It is detected only here, once
  // the position is beyond the last bit.
  bool past_end() const { return _pos > 8 * _n; }

  // The next symbol of `h`, or -1 for a bit pattern that is no code of it.
  int decode(const Huffman& h) {
    const std::uint64_t v = peek();
    const unsigned e = h.fast[v & ((1u << FAST_BITS) - 1)];
    if (e != 0) {
      _pos += e & 15u;
      return static_cast<int>(e >> 4);
    }
    // Canonical decoding one bit at a time: `first` is the first code of the current length, and
    // `index` is the number of symbols with shorter codes.
    int code = 0, first = 0, index = 0;
    for (unsigned len = 1; len <= MAX_BITS; ++len) {
      code |= static_cast<int>((v >> (len - 1)) & 1u);
      const int n = h.count[len];
      // This holds when code < first + n, that is, when the code falls within this length's range.
      // In the example above, bit 0 gives code 0 < 0 + 1, so symbol[0] = B.
      if (code - n < first) {
        _pos += len;
        return h.symbol[static_cast<std::size_t>(index + (code - first))];
      }
      index += n;
      first = (first + n) << 1;
      code <<= 1;
    }
    return -1;
  }

 private:
  const unsigned char* _p;
  std::size_t _n;
  std::size_t _pos = 0;
};

constexpr std::uint8_t LENGTH_EXTRA[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint8_t DISTANCE_EXTRA[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct FixedCodes {
  Huffman litlen, distance;
  FixedCodes() {
    std::uint8_t lengths[288];
    // The fixed literal/length code lengths of RFC 1951, 3.2.6.
    for (unsigned s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    litlen.build(lengths, 288);
    std::uint8_t d[30];
    std::memset(d, 5, sizeof d);
    // Only 30 of the 32 five-bit patterns get symbols, so the patterns for 30 and 31 decode as -1.
    distance.build(d, 30);
  }
};

// Skips one block's compressed symbols, up to and including its end-of-block code.
bool skip_codes(BitReader& in, const Huffman& litlen, const Huffman& distance) {
  while (true) {
    const int sym = in.decode(litlen);
    if (sym < 256) {
      if (sym < 0) return false;
    } else if (sym == 256) {
      // The end-of-block code must not have been read from beyond the data.
      return !in.past_end();
    } else {
      // Symbols 286 and 287 are not valid literal/length symbols.
      if (sym > 285) return false;
      in.skip(LENGTH_EXTRA[sym - 257]);
      const int d = in.decode(distance);
      if (d < 0 || d > 29) return false;
      in.skip(DISTANCE_EXTRA[d]);
    }
    if (in.past_end()) return false;
  }
}

bool read_dynamic_codes(BitReader& in, Huffman& litlen, Huffman& distance) {
  static constexpr std::uint8_t ORDER[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  // These are HLIT, HDIST and HCLEN: 257 to 288 length codes, 1 to 32 distance codes and 4 to 19
  // code-length codes. The values above 286 and 30 are rejected.
  const unsigned nlen = in.bits(5) + 257, ndist = in.bits(5) + 1, ncode = in.bits(4) + 4;
  if (nlen > 286 || ndist > 30) return false;
  std::uint8_t lengths[286 + 30] = {};
  for (unsigned i = 0; i < ncode; ++i) lengths[ORDER[i]] = static_cast<std::uint8_t>(in.bits(3));
  Huffman lencode;
  if (!lencode.build(lengths, 19)) return false;
  std::memset(lengths, 0, 19);
  for (unsigned index = 0; index < nlen + ndist;) {
    const int sym = in.decode(lencode);
    if (sym < 0 || in.past_end()) return false;
    if (sym < 16) {
      lengths[index++] = static_cast<std::uint8_t>(sym);
      continue;
    }
    std::uint8_t len = 0;
    unsigned repeat;
    if (sym == 16) {
      // Symbol 16 repeats the previous length, so it needs one before it.
      if (index == 0) return false;
      len = lengths[index - 1];
      // 16 gives 3 to 6 copies, 17 gives 3 to 10 zeros and 18 gives 11 to 138 zeros. For example,
      // 18 with extra bits 127 gives 138 zeros.
      repeat = 3 + in.bits(2);
    } else if (sym == 17) {
      repeat = 3 + in.bits(3);
    } else {
      repeat = 11 + in.bits(7);
    }
    // A run may cross from the literal/length lengths into the distance lengths, but not beyond
    // both.
    if (index + repeat > nlen + ndist) return false;
    while (repeat-- > 0) lengths[index++] = len;
  }
  if (lengths[256] == 0) return false;  // a block must be able to end
  // The distance lengths follow directly after the nlen literal/length lengths in the same array.
  return litlen.build(lengths, nlen) && distance.build(lengths + nlen, ndist) && !in.past_end();
}

}  // namespace

std::optional<DeflateEnd> find_deflate_end(std::string_view data) {
  // The fixed tables are built once, on the first call.
  static const FixedCodes fixed;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  BitReader in(p, n);
  Huffman litlen, distance;
  while (true) {
    const std::size_t header = in.pos();
    // The position is taken before BFINAL is read, so it is the flag's own bit.
    const bool final_block = in.bits(1) != 0;
    switch (in.bits(2)) {
      case 0: {
        in.align();
        const std::size_t b = in.pos() / 8;
        if (b + 4 > n) return std::nullopt;
        const unsigned len = p[b] | static_cast<unsigned>(p[b + 1]) << 8;
        const unsigned nlen = p[b + 2] | static_cast<unsigned>(p[b + 3]) << 8;
        // NLEN must be the one's complement of LEN.
        if (len != (~nlen & 0xffffu)) return std::nullopt;
        // Steps over the 32 bits of LEN and NLEN and then the len bytes of data.
        in.skip(32 + 8 * static_cast<std::size_t>(len));
        if (in.past_end()) return std::nullopt;
        break;
      }
      case 1:
        if (!skip_codes(in, fixed.litlen, fixed.distance)) return std::nullopt;
        break;
      case 2:
        if (!read_dynamic_codes(in, litlen, distance) || !skip_codes(in, litlen, distance)) return std::nullopt;
        break;
      // Block type 3 is reserved.
      default:
        return std::nullopt;
    }
    if (final_block) {
      // The final block must end in the last byte, so trailing bytes or a short stream are
      // rejected. For example, an end bit of 17 requires exactly 3 bytes.
      if ((in.pos() + 7) / 8 != n) return std::nullopt;
      return DeflateEnd{header, in.pos()};
    }
  }
}

bool make_joinable(std::string& stream) {
  const auto end = find_deflate_end(stream);
  if (!end) return false;
  // Clears BFINAL; bits are numbered from the low end of each byte.
  stream[end->final_header_bit / 8] =
      static_cast<char>(static_cast<unsigned char>(stream[end->final_header_bit / 8]) & ~(1u << (end->final_header_bit % 8)));
  // Three zero bits (not final, stored), zero padding to the byte boundary, LEN 0, NLEN 0xffff.
  const unsigned used = end->end_bit % 8;
  // Keeps only the bits in use in the last byte, so the new header bits that follow are zero. When
  // the end falls on a byte boundary there is no partial byte, and that byte would lie beyond the
  // data.
  if (used != 0) {
    auto& last = stream[end->end_bit / 8];
    last = static_cast<char>(static_cast<unsigned char>(last) & ((1u << used) - 1));
  }
  // For example, end bit 21 gives (21+10)/8 = 3 bytes, with the three header bits at bits 21 to
  // 23. End bit 24 gives 4 bytes, the added byte being zero.
  stream.resize((end->end_bit + 3 + 7) / 8, '\0');
  stream.append("\0\0\xff\xff", 4);
  return true;
}

}  // namespace quarn::core
