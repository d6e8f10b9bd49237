/*
 * Checks that a byte string is well-formed UTF-8 by walking each lead byte and its continuation
 * bytes, rejecting overlong forms, surrogates and code points above U+10FFFF.
 */
#include "selectors/text_util.hpp"

#include <cstdint>
#include <cstring>

namespace quarn::selectors {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    // Skips eight bytes at once when none has its high bit set, so ASCII runs avoid the per-byte
    // checks.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    // Only the first continuation byte's range is narrowed: for E0 and F0 against overlong forms,
    // for ED against surrogates, and for F4 against values past U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + need >= n) return false;
    for (std::size_t k = 1; k <= need; ++k) {
      unsigned char b = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) return false;
    }
    i += need + 1;
  }
  return true;
}

}  // namespace quarn::selectors
