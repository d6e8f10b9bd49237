#pragma once
// Serialises nlohmann::ordered_json in the fixed layouts the package files and the
// web interface use. nlohmann's own dump() cannot produce ", "/": " separators
// with indentation that matches the documentation files, so the layout is ours.
#include <nlohmann/json.hpp>
#include <string>

namespace quarn::base {

using Json = nlohmann::ordered_json;

enum class JsonChars {
  Ascii,  // every non-ASCII code point as a lower-case \uXXXX escape (surrogate pairs beyond U+FFFF)
  Utf8,   // non-ASCII written as itself
};

// Two-space indentation (or `indent` spaces), "," at line ends, ": " between key and value,
// "[]" / "{}" for empty containers, no final line feed.
std::string json_dump_indented(const Json& value, JsonChars chars, int indent = 2);

// One line with ", " between items and ": " between key and value (the web interface's answers).
std::string json_dump_line(const Json& value, JsonChars chars = JsonChars::Ascii);

// A JSON string literal with the given character mode, quotes included.
std::string json_quote(std::string_view text, JsonChars chars);

// A float in Python's repr form (shortest text that reads back to the same double,
// "1.0" for whole numbers, "1e-05", "inf" never produced: NaN/inf are written as null).
std::string format_json_float(double value);

}  // namespace quarn::base
