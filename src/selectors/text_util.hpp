#pragma once
// Small UTF-8 helpers for match bookkeeping: code-point steps over text that is known to be
// valid UTF-8, so windows of N characters cost O(N), not a scan from the start of the text.
#include <cstddef>
#include <string_view>

namespace quarn::selectors {

// Byte offset `n` code points before `pos`, never before `floor`.
inline std::size_t back_code_points(std::string_view t, std::size_t pos, std::size_t n, std::size_t floor) {
  while (n > 0 && pos > floor) {
    --pos;
    while (pos > floor && (static_cast<unsigned char>(t[pos]) & 0xC0) == 0x80) --pos;
    --n;
  }
  return pos;
}

// Byte offset `n` code points after `pos`, never after `ceil`.
inline std::size_t forward_code_points(std::string_view t, std::size_t pos, std::size_t n, std::size_t ceil) {
  while (n > 0 && pos < ceil) {
    ++pos;
    while (pos < ceil && (static_cast<unsigned char>(t[pos]) & 0xC0) == 0x80) ++pos;
    --n;
  }
  return pos;
}

bool is_valid_utf8(std::string_view s);

}  // namespace quarn::selectors
