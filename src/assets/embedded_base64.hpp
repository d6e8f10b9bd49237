#pragma once
// Base64 (RFC 4648, padded, no line breaks) of a byte array, evaluated at compile time, so
// embedded binary files can be handed out as base64 text without work at run time.
#include <array>
#include <cstddef>

namespace quarn::assets::detail {

template <std::size_t N>
constexpr std::array<char, (N + 2) / 3 * 4> base64_array(const unsigned char (&in)[N]) {
  constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<char, (N + 2) / 3 * 4> out{};
  std::size_t o = 0;
  for (std::size_t i = 0; i < N; i += 3) {
    const unsigned b0 = in[i];
    const unsigned b1 = i + 1 < N ? in[i + 1] : 0u;
    const unsigned b2 = i + 2 < N ? in[i + 2] : 0u;
    const unsigned triple = (b0 << 16) | (b1 << 8) | b2;
    out[o++] = alphabet[(triple >> 18) & 63];
    out[o++] = alphabet[(triple >> 12) & 63];
    out[o++] = i + 1 < N ? alphabet[(triple >> 6) & 63] : '=';
    out[o++] = i + 2 < N ? alphabet[triple & 63] : '=';
  }
  return out;
}

}  // namespace quarn::assets::detail
