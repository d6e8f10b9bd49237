/*
 * Turns JSON trees and streamed pieces into text in two layouts: indented when indent is zero or
 * more, one line when it is negative. Every string goes through append_escaped_body, which copies
 * runs of plain ASCII in one piece and escapes the rest according to the JsonChars mode. dump
 * writes a whole tree recursively. JsonStream writes the same layout piece by piece, keeping one
 * flag per open container and a pending-key flag so that item() knows which separator and
 * indentation come next. It hands its buffer to the sink once the buffer reaches 1 MiB after a
 * container closes or a document is written, and finish() sends the rest.
 */
#include "base/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/fs_util.hpp"
#include "base/unicode.hpp"

namespace quarn::base {
namespace {

// The end of the run of bytes from `from` that are written as themselves: printable ASCII
// other than '"' and '\\'. The documents are mostly such text (a dense scan's report is
// hundreds of megabytes of contexts), so sixteen bytes are checked at a time where SSE2 is.
std::size_t plain_run_end(std::string_view text, std::size_t from) {
  std::size_t plain = from;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7f);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  while (plain + 16 <= text.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + plain));
    // As signed bytes, everything from 0x80 up is negative, so "below 0x20" covers both the
    // control characters and every non-ASCII byte.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(special);
    // The lowest set bit of the mask marks the first special byte: a mask of 0b1000 means bytes 0
    // to 2 are plain, so the run ends at plain + 3.
    if (mask != 0) return plain + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    plain += 16;
  }
#endif
  // Applies the same test to the tail shorter than sixteen bytes, or to the whole text when SSE2
  // is absent.
  while (plain < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[plain]);
    if (b < 0x20 || b >= 0x7f || b == '"' || b == '\\') break;
    ++plain;
  }
  return plain;
}

// The escaped characters of `text`, without the quotes.
void append_escaped_body(std::string& out, std::string_view text, JsonChars chars) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of characters written as themselves go out in one piece.
    const std::size_t plain = plain_run_end(text, i);
    // When plain equals i, the byte at i needs escaping or decoding, so the loop falls through to
    // the single-character cases.
    if (plain > i) {
      out.append(text.data() + i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || (c == 0x7f && chars == JsonChars::Ascii)) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    std::size_t start = i;
    // next_code_point moves i past the sequence it decoded, so i - start is that sequence's length
    // in bytes.
    char32_t cp = next_code_point(text, i);
    if (chars == JsonChars::Utf8) {
      // A real U+FFFD is the three bytes EF BF BD and is copied. Any other result of U+FFFD comes
      // from undecodable input and is written as those three bytes.
      if (cp == 0xFFFD && !(i - start == 3 && static_cast<unsigned char>(text[start]) == 0xEF)) {
        out += "\xEF\xBF\xBD";  // invalid input bytes never reach a file as-is
      } else {
        out.append(text.substr(start, i - start));
      }
    } else if (cp > 0xFFFF) {
      char32_t v = cp - 0x10000;
      out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
  }
}

void append_escaped(std::string& out, std::string_view text, JsonChars chars) {
  out.push_back('"');
  append_escaped_body(out, text, chars);
  out.push_back('"');
}

// depth is the nesting level of v and is used only for the indentation of member lines and closing
// brackets.
void dump(std::string& out, const Json& v, JsonChars chars, int indent, int depth) {
  const bool pretty = indent >= 0;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * d), ' ');
  };
  switch (v.type()) {
    case Json::value_t::object: {
      if (v.empty()) { out += "{}"; return; }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The indented layout ends a line with "," before the newline; the one-line layout
        // separates items with ", ".
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline(depth + 1);
        append_escaped(out, it.key(), chars);
        out += ": ";
        dump(out, it.value(), chars, indent, depth + 1);
      }
      // The closing bracket goes on its own line at the container's own depth.
      if (pretty) newline(depth);
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      if (v.empty()) { out += "[]"; return; }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += pretty ? "," : ", ";
        first = false;
        if (pretty) newline(depth + 1);
        dump(out, e, chars, indent, depth + 1);
      }
      if (pretty) newline(depth);
      out.push_back(']');
      return;
    }
    case Json::value_t::string: append_escaped(out, v.get_ref<const std::string&>(), chars); return;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += format_json_float(v.get<double>()); return;
    case Json::value_t::null:
    case Json::value_t::discarded:
    // null, discarded and any unlisted type are all written as null.
    default: out += "null"; return;
  }
}

}  // namespace

std::string format_json_float(double value) {
  if (!std::isfinite(value)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, res.ptr);
  // std::to_chars gives the shortest round-trip form; adjust to Python's repr rules:
  // exponent for exp < -4 or >= 16, "e-05" two-digit exponents, ".0" for integral values.
  auto epos = s.find('e');
  std::string mant = epos == std::string::npos ? s : s.substr(0, epos);
  int exp10 = 0;
  // Recompute decimal exponent from digits to decide the notation like repr does.
  {
    char sci[64];
    // The scientific form gives the decimal exponent that decides the notation: 0.00001 is "1e-05"
    // (exponent -5), and 1e16 is "1e+16" (exponent 16).
    auto r2 = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    std::string t(sci, r2.ptr);
    exp10 = std::stoi(t.substr(t.find('e') + 1));
    if (exp10 < -4 || exp10 >= 16) {
      std::string m = t.substr(0, t.find('e'));
      std::string e = t.substr(t.find('e') + 1);
      char sign = e[0] == '-' ? '-' : '+';
      std::string digits = (e[0] == '-' || e[0] == '+') ? e.substr(1) : e;
      while (digits.size() > 1 && digits[0] == '0') digits.erase(0, 1);
      if (digits.size() < 2) digits = "0" + digits;
      return m + "e" + sign + digits;
    }
  }
  char fixed[400];
  auto r3 = std::to_chars(fixed, fixed + sizeof fixed, value, std::chars_format::fixed);
  std::string f(fixed, r3.ptr);
  // Integral values keep a fraction: 5.0 comes back as "5" and is written as "5.0".
  if (f.find('.') == std::string::npos) f += ".0";
  return f;
}

std::string json_quote(std::string_view text, JsonChars chars) {
  std::string out;
  append_escaped(out, text, chars);
  return out;
}

std::string json_dump_indented(const Json& value, JsonChars chars, int indent) {
  std::string out;
  dump(out, value, chars, indent, 0);
  return out;
}

std::string json_dump_line(const Json& value, JsonChars chars) {
  std::string out;
  dump(out, value, chars, -1, 0);
  return out;
}

JsonStream::JsonStream(std::function<void(std::string_view)> sink, JsonChars chars, int indent)
    : _sink(std::move(sink)), _chars(chars), _indent(indent) {}

// A value right after a key follows its ": " with no separator. At top level, with no container
// open, nothing is written before the item.
void JsonStream::item() {
  if (_after_key) {
    _after_key = false;
    return;
  }
  if (_has_items.empty()) return;
  if (_indent < 0) {  // one line
    if (_has_items.back()) _buf += ", ";
    _has_items.back() = true;
    return;
  }
  if (_has_items.back()) _buf.push_back(',');
  _has_items.back() = true;
  _buf.push_back('\n');
  // The indentation is indent times the number of open containers: with indent 2 inside two
  // containers, that is 4 spaces.
  _buf.append(static_cast<std::size_t>(_indent) * _has_items.size(), ' ');
}

void JsonStream::flush_if_full() {
  // Checked only after a container closes or a document is written, so a long run of scalars stays
  // in _buf until its container ends.
  if (_buf.size() >= (std::size_t{1} << 20)) {
    _sink(_buf);
    _buf.clear();
  }
}

JsonStream& JsonStream::key(std::string_view name) {
  item();
  append_escaped(_buf, name, _chars);
  _buf += ": ";
  _after_key = true;
  return *this;
}

void JsonStream::begin_object() {
  item();
  _buf.push_back('{');
  _has_items.push_back(false);
}

void JsonStream::begin_array() {
  item();
  _buf.push_back('[');
  _has_items.push_back(false);
}

void JsonStream::close(char bracket) {
  // Each end must match an earlier begin. An empty container gets its bracket straight after the
  // opening one, giving [] or {} as dump does.
  const bool any = _has_items.back();
  _has_items.pop_back();
  // The flag is popped first, so the closing bracket is indented for the parent's depth.
  if (any && _indent >= 0) {
    _buf.push_back('\n');
    _buf.append(static_cast<std::size_t>(_indent) * _has_items.size(), ' ');
  }
  _buf.push_back(bracket);
  flush_if_full();
}

void JsonStream::end_object() { close('}'); }
void JsonStream::end_array() { close(']'); }

void JsonStream::value(std::string_view text) {
  item();
  append_escaped(_buf, text, _chars);
}

// Escaping works character by character, so escaping each whole-character piece gives the same
// text as escaping their join.
void JsonStream::value(std::string_view prefix, std::string_view text, std::string_view suffix) {
  item();
  _buf.push_back('"');
  append_escaped_body(_buf, prefix, _chars);
  append_escaped_body(_buf, text, _chars);
  append_escaped_body(_buf, suffix, _chars);
  _buf.push_back('"');
}

void JsonStream::value(long long number) {
  item();
  _buf += std::to_string(number);
}

void JsonStream::value(bool flag) {
  item();
  _buf += flag ? "true" : "false";
}

void JsonStream::document(const Json& document) {
  item();
  // Passing the number of open containers as the depth makes the sub-document's lines continue the
  // stream's indentation.
  dump(_buf, document, _chars, _indent, static_cast<int>(_has_items.size()));
  flush_if_full();
}

void JsonStream::finish() {
  if (!_buf.empty()) _sink(_buf);
  _buf.clear();
}

void write_json_file(const std::filesystem::path& path, JsonChars chars,
                     const std::function<void(JsonStream&)>& produce, int indent) {
  // FileWriter creates or truncates the file; write_json_document closes it.
  FileWriter file(path);
  write_json_document(file, chars, produce, indent);
}

void write_json_document(DocumentWriter& out, JsonChars chars, const std::function<void(JsonStream&)>& produce,
                         int indent) {
  // The sink writes each piece straight to out; json exists only during this call.
  JsonStream json([&](std::string_view piece) { out.write(piece); }, chars, indent);
  produce(json);
  json.finish();
  // close comes after finish so that the last piece is written first. If produce throws, neither
  // finish nor close runs.
  out.close();
}

}  // namespace quarn::base
