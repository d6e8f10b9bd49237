#pragma once
// Lower-case hexadecimal text, the one form the program writes hashes, ids and escapes in.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quarn::base {

// Appends the `digits` lowest hex digits of `value`, most significant first.
inline void append_hex(std::string& out, std::uint64_t value, int digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
}

// Two hex digits per byte.
inline std::string to_hex(const unsigned char* bytes, std::size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) append_hex(out, bytes[i], 2);
  return out;
}

}  // namespace quarn::base
