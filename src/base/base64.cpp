/*
 * Standard Base64 with "+", "/" and "=" padding. Encoding packs each three bytes into a 24-bit
 * value and emits four 6-bit symbols, with a padded tail for one or two leftover bytes. Decoding
 * is a small state machine: quad_pos counts symbols in the current group of four, acc holds their
 * leftover bits and pads counts "=" signs, so it can stop at a complete padded group or reject an
 * unfinished one.
 */
#include "base/base64.hpp"

namespace quarn::base {
namespace {
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  // Output rounds the input up to whole groups of three; for example, 4 bytes give 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Runs while a full triple remains, leaving 0, 1 or 2 bytes for the tail below.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    out.push_back(ALPHABET[(v >> 6) & 63]);
    out.push_back(ALPHABET[v & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(ALPHABET[(v >> 18) & 63]);
    out.push_back(ALPHABET[(v >> 12) & 63]);
    // One leftover byte gives two symbols and "==" ("M" gives "TQ=="); two leftover bytes give
    // three symbols and "=" ("Ma" gives "TWE=").
    out.push_back(i + 1 < in.size() ? ALPHABET[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Mirrors binascii.a2b_base64 in its default (non-strict) mode: non-alphabet characters are
// ignored; a "=" ends the data once enough padding has been seen for the current quad.
std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  // Only a size estimate; skipped characters make the real output shorter.
  out.reserve(text.size() / 4 * 3);
  unsigned acc = 0;
  int quad_pos = 0;
  int pads = 0;
  bool padding_started = false;
  for (unsigned char c : text) {
    if (c == '=') {
      padding_started = true;
      // An "=" counts only after at least two symbols of a group; before that the short-circuit
      // skips the increment. "QQ==" ends at the second "=" with "A", and "QUI=" ends at its one
      // "=" with "AB".
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
        // complete: drop the rest of the input
        quad_pos = 0;
        return out;
      }
      continue;
    }
    int v = value_of(c);
    if (v < 0) continue;
    // pads counts only "=" signs since the last alphabet symbol, so an alphabet symbol after a "="
    // that did not complete the group resets the count.
    if (padding_started) {
      padding_started = false;
      pads = 0;
    }
    // Each symbol adds 6 bits. Cases 1 to 3 each complete one output byte from acc plus the new
    // bits and keep the remainder in acc, so four symbols give three bytes.
    switch (quad_pos) {
      case 0: acc = static_cast<unsigned>(v) << 2; quad_pos = 1; break;
      case 1:
        out.push_back(static_cast<char>(acc | (static_cast<unsigned>(v) >> 4)));
        acc = (static_cast<unsigned>(v) & 0x0F) << 4; quad_pos = 2; break;
      case 2:
        out.push_back(static_cast<char>(acc | (static_cast<unsigned>(v) >> 2)));
        acc = (static_cast<unsigned>(v) & 0x03) << 6; quad_pos = 3; break;
      default:
        out.push_back(static_cast<char>(acc | static_cast<unsigned>(v)));
        quad_pos = 0; break;
    }
  }
  // Leftover symbols without enough padding are rejected: "QQ" gives nullopt, while "QUJD" gives
  // "ABC".
  if (quad_pos != 0) return std::nullopt;  // incorrect padding
  return out;
}

}  // namespace quarn::base
