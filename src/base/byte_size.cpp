#include "base/byte_size.hpp"

#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace quarn::base {

namespace {

// Wide enough that a 64-bit size times 1024^4 cannot wrap while it is checked.
__extension__ typedef unsigned __int128 Wide;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The power of 1024 a unit stands for, or -1 for no unit known.
int unit_power(std::string_view unit) {
  std::string u;
  for (char c : unit) u += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u.empty() || u == "b") return 0;
  static constexpr std::array<char, 4> LETTERS = {'k', 'm', 'g', 't'};
  for (std::size_t i = 0; i < LETTERS.size(); ++i) {
    const std::string l(1, LETTERS[i]);
    if (u == l || u == l + "b" || u == l + "ib") return static_cast<int>(i) + 1;
  }
  return -1;
}

}  // namespace

std::optional<std::uint64_t> parse_byte_size(std::string_view text) {
  text = trim(text);
  std::size_t i = 0;
  // The whole part and up to eighteen decimals, in integers: no floating-point rounding at the edges.
  Wide whole = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    whole = whole * 10 + static_cast<unsigned>(text[i++] - '0');
    if (whole > UINT64_MAX) return std::nullopt;
  }
  const bool has_whole = i > 0;
  Wide fraction = 0, scale = 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      if (scale < 1000000000000000000ull) {
        fraction = fraction * 10 + static_cast<unsigned>(text[i] - '0');
        scale *= 10;
      }
      ++i;
    }
    if (i == start && !has_whole) return std::nullopt;
  } else if (!has_whole) {
    return std::nullopt;
  }
  const int power = unit_power(trim(text.substr(i)));
  if (power < 0) return std::nullopt;
  Wide multiplier = 1;
  for (int p = 0; p < power; ++p) multiplier *= 1024;
  const Wide bytes = whole * multiplier + fraction * multiplier / scale;
  if (bytes > UINT64_MAX) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace quarn::base
