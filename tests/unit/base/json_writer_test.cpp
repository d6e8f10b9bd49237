/*
 * Checks the JSON writer's output byte for byte: the indented and one-line dump layouts, quoting
 * in ASCII and UTF-8 character modes, and float text in the style of Python's repr. It also checks
 * a streaming writer, which must emit exactly what the dumps emit for the same document. The
 * streaming test builds its document piece by piece through begin, key, value and end calls, then
 * compares the result with the dump of a parsed copy.
 */
#include "base/json_writer.hpp"

#include <gtest/gtest.h>

using namespace quarn::base;

// Members keep insertion order and nesting indents by two spaces. Empty containers stay on one
// line as {} and [], and the text ends at the closing brace with no newline.
TEST(JsonWriter, IndentedLayout) {
  Json v = Json::object();
  v["a"] = 1;
  v["b"] = Json::array({"x", 2.5});
  v["c"] = Json::object();
  v["d"] = Json::array();
  v["e"] = nullptr;
  v["f"] = true;
  EXPECT_EQ(json_dump_indented(v, JsonChars::Ascii),
            "{\n  \"a\": 1,\n  \"b\": [\n    \"x\",\n    2.5\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": null,\n  \"f\": true\n}");
}

TEST(JsonWriter, SingleLine) {
  Json v = Json::object();
  v["k"] = Json::array({1, 2});
  v["s"] = "é";
  EXPECT_EQ(json_dump_line(v), "{\"k\": [1, 2], \"s\": \"\\u00e9\"}");
}

TEST(JsonWriter, CharacterModes) {
  const struct {
    const char* in;
    const char* ascii;
    const char* utf8;
  } cases[] = {
      {"é", "\"\\u00e9\"", "\"é\""},
      {"😀", "\"\\ud83d\\ude00\"", "\"😀\""},
      {"a\"b\\c\n\t\x01", "\"a\\\"b\\\\c\\n\\t\\u0001\"", "\"a\\\"b\\\\c\\n\\t\\u0001\""},
      {"\x7f", "\"\\u007f\"", "\"\x7f\""},
      {"/", "\"/\"", "\"/\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_quote(c.in, JsonChars::Ascii), c.ascii) << c.in;
    EXPECT_EQ(json_quote(c.in, JsonChars::Utf8), c.utf8) << c.in;
  }
}

TEST(JsonWriter, EscapesAreFoundAtEveryPositionOfALongRun) {
  // Plain text is passed over many bytes at a time; a character that must be escaped has to
  // be caught wherever it falls in such a block, and the text around it kept whole.
  const struct {
    std::string atom;
    const char* ascii;
    const char* utf8;
  } atoms[] = {
      {"\"", "\\\"", "\\\""},         {"\\", "\\\\", "\\\\"},
      {"\n", "\\n", "\\n"},             {std::string(1, '\0'), "\\u0000", "\\u0000"},
      {"\x1f", "\\u001f", "\\u001f"},   {"\x7f", "\\u007f", "\x7f"},
      {"\xc3\xa9", "\\u00e9", "\xc3\xa9"}, {"\xff", "\\ufffd", "\xef\xbf\xbd"},
      {"~", "~", "~"},                  {" ", " ", " "},
  };
  for (const auto& a : atoms) {
    // Each atom falls at every offset from 0 to 40 and is followed by runs of several lengths, so
    // it lands both inside and at the edges of a block. The invalid byte \xff becomes U+FFFD:
    // escaped in ASCII mode, written as its three UTF-8 bytes otherwise.
    for (std::size_t before = 0; before <= 40; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{33}}) {
        const std::string left(before, 'a'), right(after, 'z');
        const std::string text = left + a.atom + right + a.atom;
        ASSERT_EQ(json_quote(text, JsonChars::Ascii), "\"" + left + a.ascii + right + a.ascii + "\"")
            << before << "+" << after;
        ASSERT_EQ(json_quote(text, JsonChars::Utf8), "\"" + left + a.utf8 + right + a.utf8 + "\"")
            << before << "+" << after;
      }
    }
  }
}

// Whole values keep a trailing ".0". Exponent form starts at 1e16 and below 1e-4, so 1e-05 prints
// as "1e-05" while 0.0001 stays positional.
TEST(JsonWriter, FloatsLikePythonRepr) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"}, {2.5, "2.5"}, {0.1, "0.1"}, {1e-05, "1e-05"}, {123.45, "123.45"},
      {1e16, "1e+16"}, {1234567890123456.0, "1234567890123456.0"}, {0.0001, "0.0001"}, {-3.0, "-3.0"},
  };
  for (auto [v, s] : cases) EXPECT_EQ(format_json_float(v), s);
}

// The streamed form of a document is the indented dump of the same document (or, with a
// negative indent, its one-line dump), byte for byte, however the pieces are split between
// members, nested documents and sink calls.
TEST(JsonWriter, StreamMatchesIndentedAndOneLineDumps) {
  // The members here follow the same order as the key() calls below, since the outputs are
  // compared byte for byte.
  const Json doc = Json::parse(R"({"case": "é\"x", "empty_obj": {}, "empty_list": [], "n": -3, "flag": false,
    "list": [{"a": [1, {"b": []}], "c": {}}, "s", [[]]], "tail": {"k": true}})");
  // An indent of -1 selects the one-line form.
  for (const int indent : {2, -1}) {
    SCOPED_TRACE(indent);
    std::string out;
    int pieces = 0;
    // The sink appends each piece it receives to out and counts the calls.
    quarn::base::JsonStream s([&](std::string_view p) { out += p, ++pieces; }, JsonChars::Ascii, indent);
    s.begin_object();
    s.key("case").value(doc["case"].get<std::string>());
    s.key("empty_obj").begin_object();
    s.end_object();
    s.key("empty_list").begin_array();
    s.end_array();
    s.key("n").value(-3LL);
    s.key("flag").value(false);
    s.key("list").begin_array();
    // document() writes a whole Json value at the current position: here as an array element, and
    // after key("tail") as a member value.
    s.document(doc["list"][0]);
    s.value("s");
    s.begin_array();
    s.begin_array();
    s.end_array();
    s.end_array();
    s.end_array();
    s.key("tail").document(doc["tail"]);
    s.end_object();
    s.finish();
    EXPECT_EQ(out, indent < 0 ? json_dump_line(doc, JsonChars::Ascii) : json_dump_indented(doc, JsonChars::Ascii));
    // Expecting one sink call means this small document reaches the sink all at once rather than
    // one call per token.
    EXPECT_EQ(pieces, 1);
  }
}
