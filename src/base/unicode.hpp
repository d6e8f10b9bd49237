#pragma once
// UTF-8 helpers. Text inside QUARN is UTF-8 in std::string; input from files is
// decoded with replacement first (decode_utf8_replace) so every later step may
// assume valid UTF-8.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::base {

// Decodes the code point at `pos` and advances `pos`. Invalid sequences yield U+FFFD and
// advance by the length of the maximal invalid prefix (the same rule as Python's "replace").
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Bytes to valid UTF-8, each invalid sequence replaced by U+FFFD as Python's
// bytes.decode("utf-8", "replace") does.
std::string decode_utf8_replace(std::string_view bytes);

// Same, and "\r\n" and lone "\r" become "\n" (Python's universal newlines on reading).
std::string decode_utf8_replace_newlines(std::string_view bytes);

// The most bytes the decoded form of `bytes` can take (a byte of 0x80 or more becomes at
// most the three bytes of U+FFFD; everything else keeps its length).
std::size_t decoded_bound(std::string_view bytes);
// decode_utf8_replace_newlines into `out`, which has room for decoded_bound(bytes) bytes;
// returns the length written.
std::size_t decode_utf8_replace_newlines_into(std::string_view bytes, char* out);

std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

std::size_t code_point_count(std::string_view utf8);
// The first `n` code points.
std::string cut_code_points(std::string_view utf8, std::size_t n);

// Python's str.isspace() set.
bool is_unicode_space(char32_t cp);
// Python's str.strip() without arguments: Unicode white space at both ends.
std::string strip(std::string_view utf8);
// The same, as a view into `utf8`.
std::string_view strip_view(std::string_view utf8);
std::string lstrip(std::string_view utf8);
std::string rstrip(std::string_view utf8);
// Python's str.split() without arguments.
std::vector<std::string> split_whitespace(std::string_view utf8);

// Full Unicode lower-casing (ICU, root locale): "İ" becomes "i̇", a final sigma follows the
// context rule.
std::string unicode_lower(std::string_view utf8);
// Python's str.isalnum() for one code point (letters and numbers, Unicode categories L*, N*).
bool is_unicode_alnum(char32_t cp);
// General category Nd (what \d matches).
bool is_unicode_decimal(char32_t cp);

// Text from outside (file names, tool output) made safe to show on a terminal: control
// characters written as "\n", "\r", "\t" or "\x1b", C1 controls, the bidirectional
// overrides and the line and paragraph separators as "\u009b", and each byte of an invalid
// UTF-8 sequence as "\xff", so that no escape sequence or line break reaches the terminal
// and no name can pass itself off as another. Everything else is kept as it is.
std::string escape_control_chars(std::string_view text);
// Whether `c` is an ASCII control character (below 0x20, or DEL).
inline bool is_ascii_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
// `text` with each ASCII control character (line breaks among them) as "_": one line of a
// text file or a header field, whatever the text held.
std::string controls_as_underscores(std::string_view text);
// The longest start of `text` of at most `limit` bytes that does not cut a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t limit);

// ASCII-only case helpers for protocol tokens.
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace quarn::base
