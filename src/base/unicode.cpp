/*
 * UTF-8 text handling built on next_code_point, a strict decoder that yields U+FFFD and skips the
 * maximal invalid prefix. The replacing decoders, conversions, white-space stripping and
 * splitting, and terminal escaping all walk text through it. decode_into pairs an SSE2 scan for
 * ASCII runs with output sized in advance by decoded_bound, so a decode allocates once. Case
 * mapping and character categories come from ICU; the other string helpers work on bytes.
 */
#include "base/unicode.hpp"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/hex.hpp"

namespace quarn::base {

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  // Needs pos < s.size(). pos always moves past at least one byte, so loops over the text end.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(pos);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  int need;
  char32_t cp;
  // lo and hi bound only the second byte. E0 needs A0 or more and F0 needs 90 or more, refusing
  // overlong forms. ED stops at 9F, refusing surrogates. F4 stops at 8F, staying within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1; cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2; cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3; cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++pos;
    return 0xFFFD;
  }
  std::size_t k = pos + 1;
  for (int i = 0; i < need; ++i, ++k) {
    // On a bad or missing byte pos stops at it, so that byte is decoded again as the start of what
    // follows: E2 82 41 gives U+FFFD with two bytes consumed, then 'A'.
    if (k >= s.size()) { pos = k; return 0xFFFD; }
    unsigned char b = byte(k);
    unsigned char l = i == 0 ? lo : 0x80, h = i == 0 ? hi : 0xBF;
    if (b < l || b > h) { pos = k; return 0xFFFD; }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = k;
  return cp;
}

// The form is chosen by range: below 0x80 one byte, below 0x800 two, below 0x10000 three,
// otherwise four.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t decoded_bound(std::string_view bytes) {
  std::size_t high = 0, i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    // movemask sets one bit per byte whose top bit is set, so popcount counts the bytes of 0x80 or
    // more among 16.
    high += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(v))));
  }
#endif
  for (; i < bytes.size(); ++i) high += static_cast<unsigned char>(bytes[i]) >> 7;
  // Each such byte may become the three bytes of U+FFFD, two more than it takes. A valid
  // multi-byte sequence keeps its length.
  return bytes.size() + 2 * high;
}

namespace {

// Where the run of ASCII bytes (with `newlines`, of ASCII bytes other than '\r') that
// starts at `i` ends: 16 bytes at a time where SSE2 is there, byte by byte for the rest.
std::size_t ascii_run_end(const char* p, std::size_t i, std::size_t n, bool newlines) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    int stop = _mm_movemask_epi8(v);
    if (newlines) stop |= _mm_movemask_epi8(_mm_cmpeq_epi8(v, cr));
    if (stop != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(stop)));
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c >= 0x80 || (newlines && c == '\r')) break;
  }
  return i;
}

// Decodes with replacement into `out` (room for decoded_bound(bytes)); with `newlines`,
// "\r\n" and a lone "\r" become "\n" in the same pass (both are ASCII, so they never take
// part in a multi-byte sequence). Returns the length written.
std::size_t decode_into(std::string_view bytes, bool newlines, char* out) {
  char* o = out;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path for ASCII runs.
    const std::size_t j = ascii_run_end(bytes.data(), i, n, newlines);
    std::memcpy(o, bytes.data() + i, j - i);
    o += j - i;
    i = j;
    if (i >= n) break;
    // Reached only with newlines, since otherwise a run stops only at a byte of 0x80 or more.
    // "\r\n" consumes two bytes and a lone "\r" one, each writing one "\n".
    if (bytes[i] == '\r') {
      *o++ = '\n';
      i += i + 1 < n && bytes[i + 1] == '\n' ? 2 : 1;
      continue;
    }
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0xC2 || lead > 0xF4 || i + 1 == n || (static_cast<unsigned char>(bytes[i + 1]) & 0xC0) != 0x80) {
      // A byte that begins no sequence (a continuation byte, an overlong lead, or one past
      // U+10FFFF's), or a lead byte not followed by a continuation byte, as in binary data:
      // one replacement character for the one byte, without the full decoder.
      std::memcpy(o, "\xEF\xBF\xBD", 3);
      o += 3;
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t cp = next_code_point(bytes, i);
    // next_code_point returns U+FFFD both for an invalid sequence and for a valid encoded U+FFFD.
    // Only the latter takes three bytes from an EF lead, so a real one is copied like any valid
    // character.
    if (cp == 0xFFFD && !(i - start == 3 && static_cast<unsigned char>(bytes[start]) == 0xEF)) {
      std::memcpy(o, "\xEF\xBF\xBD", 3);
      o += 3;
    } else {
      std::memcpy(o, bytes.data() + start, i - start);
      o += i - start;
    }
  }
  return static_cast<std::size_t>(o - out);
}

std::string decode(std::string_view bytes, bool newlines) {
  // Allocates once at the bound, then shrinks to the written length.
  std::string out(decoded_bound(bytes), '\0');
  out.resize(decode_into(bytes, newlines, out.data()));
  return out;
}

}  // namespace

std::string decode_utf8_replace(std::string_view bytes) { return decode(bytes, false); }

std::string decode_utf8_replace_newlines(std::string_view bytes) { return decode(bytes, true); }

std::size_t decode_utf8_replace_newlines_into(std::string_view bytes, char* out) {
  return decode_into(bytes, true, out);
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) out.push_back(next_code_point(utf8, i));
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::size_t code_point_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string cut_code_points(std::string_view utf8, std::size_t n) {
  std::size_t i = 0, count = 0;
  // n = 0 gives an empty string; an n past the end gives the whole text.
  while (i < utf8.size() && count < n) {
    next_code_point(utf8, i);
    ++count;
  }
  return std::string(utf8.substr(0, i));
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
std::size_t lead_space_end(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t k = i;
    if (!is_unicode_space(next_code_point(s, k))) break;
    i = k;
  }
  return i;
}
std::size_t trail_space_start(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t k = start;
    // k != end stops when decoding from that lead does not reach the end, as with stray
    // continuation bytes, so an invalid tail is never stripped.
    if (!is_unicode_space(next_code_point(s, k)) || k != end) break;
    end = start;
  }
  return end;
}
}  // namespace

std::string lstrip(std::string_view s) { return std::string(s.substr(lead_space_end(s))); }
std::string rstrip(std::string_view s) { return std::string(s.substr(0, trail_space_start(s))); }
std::string strip(std::string_view s) { return std::string(strip_view(s)); }
std::string_view strip_view(std::string_view s) {
  s.remove_prefix(lead_space_end(s));
  return s.substr(0, trail_space_start(s));
}

std::vector<std::string> split_whitespace(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  std::string cur;
  bool in = false;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t cp = next_code_point(s, i);
    if (is_unicode_space(cp)) {
      // Runs of white space, leading and trailing ones included, yield no empty parts; empty or
      // all-space input gives an empty vector.
      if (in) out.push_back(std::move(cur)), cur.clear(), in = false;
    } else {
      cur.append(s.substr(start, i - start));
      in = true;
    }
  }
  if (in) out.push_back(std::move(cur));
  return out;
}

std::string unicode_lower(std::string_view utf8) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  // The root locale keeps the mapping the same whatever the process's locale.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool is_unicode_alnum(char32_t cp) {
  int8_t t = u_charType(static_cast<UChar32>(cp));
  switch (t) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER: case U_LETTER_NUMBER: case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_unicode_decimal(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  // An empty `from` would be found at every position without advancing, so the text is returned as
  // it is.
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i));
    out.append(to);
    // The search resumes after the replaced match, so matches never overlap: "aaa" with "aa" to
    // "b" gives "ba".
    i = j + from.size();
  }
  out.append(s.substr(i));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find(sep, i);
    if (j == std::string_view::npos) break;
    out.emplace_back(s.substr(i, j - i));
    i = j + sep.size();
  }
  // The piece after the last separator is always added: an empty text gives one empty part, and
  // "a,,b" split on "," gives "a", "", "b".
  out.emplace_back(s.substr(i));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

namespace {

bool shown_escaped(char32_t cp) {
  // Covers the C0 controls, DEL and C1 controls, the Arabic letter mark, the left-to-right and
  // right-to-left marks, the line and paragraph separators with the embedding and override
  // controls, and the isolate controls.
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_escape(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  out += prefix;
  append_hex(out, value, digits);
}

}  // namespace

std::string controls_as_underscores(std::string_view text) {
  std::string out(text);
  // Works byte by byte. Bytes of multi-byte UTF-8 sequences are all 0x80 or more, so they are
  // never changed.
  for (char& c : out)
    if (is_ascii_control(c)) c = '_';
  return out;
}

std::string_view utf8_prefix(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    const std::size_t at = i;
    const char32_t cp = next_code_point(text, i);
    const std::string_view bytes = text.substr(at, i - at);
    // An invalid sequence shows each of its bytes as "\x" and two hex digits. An encoded U+FFFD
    // already in the input is a real character and is kept.
    if (cp == 0xFFFD && bytes != "\xEF\xBF\xBD") {
      for (unsigned char raw : bytes) append_escape(out, "\\x", raw, 2);
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp < 0x80 && shown_escaped(cp)) {
      append_escape(out, "\\x", cp, 2);
    } else if (shown_escaped(cp)) {
      append_escape(out, "\\u", cp, 4);
    } else {
      out += bytes;
    }
  }
  return out;
}

}  // namespace quarn::base
