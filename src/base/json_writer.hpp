#pragma once
// Serialises nlohmann::ordered_json in the fixed layouts the package files and the
// web interface use. nlohmann's own dump() cannot produce ", "/": " separators
// with indentation that matches the documentation files, so the layout is ours.
#include <nlohmann/json.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs_util.hpp"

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

// Writes the json_dump_indented layout piece by piece, so that a document with millions of
// records never exists as one tree: containers are opened and closed explicitly, scalar
// members are written directly, and small sub-documents can be passed as Json values.
// Output goes to `sink` in pieces of about 1 MiB (and the rest at finish()).
class JsonStream {
 public:
  // A negative `indent` writes json_dump_line's one-line layout instead.
  JsonStream(std::function<void(std::string_view)> sink, JsonChars chars, int indent = 2);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member of the open object.
  JsonStream& key(std::string_view name);
  void value(std::string_view text);
  void value(const char* text) { value(std::string_view(text)); }
  void value(const std::string& text) { value(std::string_view(text)); }
  // One string value made of three pieces (each whole characters), as if joined first.
  void value(std::string_view prefix, std::string_view text, std::string_view suffix);
  void value(long long number);
  void value(bool flag);
  void document(const Json& value);
  void finish();

 private:
  void item();  // separator and indentation before a new array item or object member
  void flush_if_full();
  void close(char bracket);

  std::function<void(std::string_view)> _sink;
  JsonChars _chars;
  int _indent;
  std::string _buf;
  std::vector<bool> _has_items;  // one per open container
  bool _after_key = false;
};

// Writes the document `produce` makes through a JsonStream into `path` (created or truncated),
// piece by piece. Throws std::runtime_error when the file cannot be written.
void write_json_file(const std::filesystem::path& path, JsonChars chars,
                     const std::function<void(JsonStream&)>& produce, int indent = 2);
// The same into `out`, which it closes.
void write_json_document(DocumentWriter& out, JsonChars chars, const std::function<void(JsonStream&)>& produce,
                         int indent = 2);

}  // namespace quarn::base
