// Differential test: every extractor and a set of selectors run through this engine and
// through Python 3's `re` (tests/unit/selectors/python_reference.py) over generated and
// hand-picked texts; every span, value, context and hit must agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/fs_util.hpp"
#include "base/json_writer.hpp"
#include "base/unicode.hpp"
#include "selectors/extractors.hpp"
#include "selectors/ioc_patterns.hpp"
#include "selectors/selector.hpp"

namespace qs = quarn::selectors;
using quarn::base::Json;

namespace {

// Building blocks for the random texts: addresses, hosts, URLs, hashes, CVE and other IDs, paths,
// registry keys, phone and card numbers, and user agents. Alongside them are letters with
// case-folding quirks, digits from other scripts, combining marks, and many whitespace and
// separator characters, so that boundary and case rules get compared where tokens meet.
const std::vector<std::string> TOKENS = {
    "1.2.3.4", "1.2.3.4.5", "256.1.1.1", "01.02.03.004", "127.0.0.1", "10.0.0.1", "255.255.255.255", "192.168.0.0",
    "999", "25", "250.", ".", "..", ":", "::1", "fe80::1", "2001:0db8:85a3:0000:0000:8a2e:0370:7334",
    "2001:db8:0:0:0:0:2:1", "fe80:0:0:0:0:0:0:1:2", "bob@example.com", "a.b-c@mail.example.org", "x@y.z", "@",
    "www.example.com", "sub.example.co.uk", "Example.com", "EXAMPLE.COM", "example.community", "readme.md",
    "Makefile.in", "a-b.io", "-x.net", "xn--80ak6aa92e.com", "test.onion", "co", "com", "http://", "https://",
    "http://example.com/path).", "https://www.example.com/x?a=1&b=%20#f", "http://a/'q'", "http://%41%zz",
    "\"", "'", "<", ">", "(", ")", "[", "]", "d41d8cd98f00b204e9800998ecf8427e",
    "da39a3ee5e6b4b0d3255bfef95601890afd80709",
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", "abcdef0123456789", "ABCDEF", "0",
    "CVE-2021-44228", "cve-2021-44228", "CVE-２０２１-４４２２８", "CVE-1999-0001234", "00:1A:2B:3C:4D:5E",
    "00-1a-2b-3c-4d-5e", "0:1:2:3:4:5", "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa", "3J98t1WpEZ73CNmQviecrnyiWrnqRhWNLy",
    "HKEY_LOCAL_MACHINE\\Software\\Microsoft", "HKLM\\System\\Run_1", "HKCU\\", "HKU\\x\\", "C:\\Program Files\\App\\app.exe",
    "D:\\", "c:\\temp\\a b\\", "x:/y", "T1059", "T1059.001", "S0001", "T12345", "555-123-4567", "(555) 123-4567",
    "+1 555.123.4567", "1-555-123-4567", "12345678901234567", "5551234567", "4111 1111 1111 1111",
    "4111-1111-1111-1111", "4111111111111111", "378282246310005", "5500 0000 0000 0004", "6011000000000004",
    "UA-12345-1", "UA-1234567890-1234", "UA-123-1",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Mozilla/5.0 (", "Mozilla/5.0",
    "é", "_", "ß", "ẞ", "Ж", "ж", "ı", "İ", "ſ", "K", "k", "Σ", "ς", "σ", "٣", "²", "Ⅻ", "\u0301", "\u00a0", "\x1c",
    "\u180e", "\u2028", "\u3000", "\u0085", "\t", " ", " ", " ", "  ", "\r\n", "\r", "\n", "\n", "x", "xx", "evil",
    "EVIL.COM", "evilXcom", "a", "b", "-", "%", "%4", "/", "\\", "#", "?", "=", ";", ",", "$", "\U0001F600", "\uFFFD",
    "admin", "Admin", "ADMIN", "password", "pass word", "٥٥٥-١٢٣-٤٥٦٧", "４１１１ １１１１ １１１１ １１１１",
};

std::vector<std::string> generated_texts() {
  std::vector<std::string> out;
  // A fixed seed makes every run compare the same texts.
  std::mt19937 rng(20260415);
  std::uniform_int_distribution<std::size_t> pick(0, TOKENS.size() - 1);
  for (int i = 0; i < 700; ++i) {
    // The first 650 texts join 1 to 25 tokens and the last 50 join up to 300.
    std::uniform_int_distribution<int> len(1, i < 650 ? 25 : 300);
    std::string t;
    int n = len(rng);
    for (int k = 0; k < n; ++k) t += TOKENS[pick(rng)];
    out.push_back(t);
  }
  // One long text so that scanning across large stretches (and any skipping) is exercised.
  std::string big;
  // 4000 tokens, drawn from the same generator after the 700 shorter texts.
  for (int k = 0; k < 4000; ++k) big += TOKENS[pick(rng)];
  out.push_back(big);
  return out;
}

// Tokens are set against a letter, an underscore, an other-script digit or a combining mark on
// either side to pin down word boundaries. The list also covers CR, LF and CRLF line ends and odd
// separators inside phone numbers.
const std::vector<std::string> HAND_PICKED = {
    "", "1.2.3.4", "x1.2.3.4", "é1.2.3.4é", "_1.2.3.4", "1.2.3.4_", "1.2.3.٤", "٣1.2.3.4",
    "d41d8cd98f00b204e9800998ecf8427eé", "éd41d8cd98f00b204e9800998ecf8427e", "_d41d8cd98f00b204e9800998ecf8427e",
    "d41d8cd98f00b204e9800998ecf8427e\u0301", "\u0301d41d8cd98f00b204e9800998ecf8427e",
    "ran C:\\Program Files\\App\\app.exe was run\nnext", "a\rb\nc", "line1\r\nline2 admin\r\n",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\" 200 512\r\nz",
    "555\x1c" "123\x1c" "4567", "555\u180e123\u180e4567", "555\u00a0123 4567", "CVE-2021-٤٤٢٢٨", "https://x.com/é/ü?q=ß",
    "http://example.com/path).", "abc", "xxaxx", "\n\n\n", "12345678901234567",
};

// Python-side selectors and ours; the last two are invalid / empty-match patterns.
struct Sel {
  std::string value;
  bool is_regex;
};
// "(" is not a valid regex, "" and "x*" can match empty, and "1.2" is literal, so its dot must not
// act as a wildcard. Both engines must handle each of these the same way.
const std::vector<Sel> SELECTORS = {
    {"evil.com", false}, {"admin", false}, {"ß", false}, {"k", false}, {"σ", false}, {"i", false},
    {"", false},         {"x*", true},     {"(", true},  {"a|xx", true}, {"\\bpass\\s*word\\b", true},
    {"[\\s]+", true},    {"\\w+\\d", true}, {"1.2", false}, {"^a|b$", true},
};

// The first element where two JSON arrays differ, for a readable failure message.
std::string first_difference(const Json& ours, const Json& theirs) {
  // Elements are compared up to the shorter length. If those all agree, the message reports the
  // two lengths and the first surplus element of the longer array.
  std::size_t n = std::min(ours.size(), theirs.size());
  for (std::size_t i = 0; i < n; ++i)
    if (ours[i] != theirs[i])
      return "at #" + std::to_string(i) + ": ours " + ours[i].dump() + " python " + theirs[i].dump();
  return "lengths " + std::to_string(ours.size()) + " vs " + std::to_string(theirs.size()) +
         (ours.size() > n ? " ours+ " + ours[n].dump() : theirs.size() > n ? " python+ " + theirs[n].dump() : "");
}

std::string show(const std::string& text) {
  // Only the first 200 bytes are shown, quoted with ASCII-only escapes, so control and non-ASCII
  // characters stay readable in failure output.
  return quarn::base::json_quote(text.substr(0, 200), quarn::base::JsonChars::Ascii);
}

std::string around(const std::string& text, std::size_t cp) {
  std::u32string u = quarn::base::to_u32(text);
  // The window starts 20 code points before cp, clamped at 0, and is 60 long, so cp 5 shows code
  // points 0 to 59.
  std::size_t from = cp > 20 ? cp - 20 : 0;
  return show(quarn::base::to_utf8(u.substr(from, 60)));
}

// The engine reports byte offsets and Python reports code points, so every span is converted
// before comparing.
std::size_t cp_offset(const std::vector<std::size_t>& prefix, std::size_t byte) { return prefix[byte]; }

// Each byte offset maps to the number of code points before it, counting only bytes that are not
// UTF-8 continuation bytes (10xxxxxx). For "é1" (bytes C3 A9 31) p is {0,1,1,2}, so the '1' at
// byte 2 is code point 1.
std::vector<std::size_t> cp_prefix(std::string_view t) {
  std::vector<std::size_t> p(t.size() + 1, 0);
  std::size_t n = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    p[i] = n;
    if ((static_cast<unsigned char>(t[i]) & 0xC0) != 0x80) ++n;
  }
  p[t.size()] = n;
  return p;
}

}  // namespace

TEST(Differential, ExtractorsAndSelectorsAgreeWithPythonRe) {
  std::vector<std::string> texts = HAND_PICKED;
  for (auto& t : generated_texts()) texts.push_back(std::move(t));

  // One input holds every extractor's name and pattern, all texts and all selectors, so the Python
  // script runs only once.
  Json input = Json::object();
  input["patterns"] = Json::array();
  for (const auto& row : qs::EXTRACTORS)
    input["patterns"].push_back({{"name", std::string(row.type)}, {"pattern", std::string(row.pattern)}});
  input["texts"] = texts;
  input["selectors"] = Json::array();
  for (const auto& s : SELECTORS) input["selectors"].push_back({{"value", s.value}, {"is_regex", s.is_regex}});

  // The process ID keeps concurrent runs from sharing the directory.
  auto dir = std::filesystem::temp_directory_path() / ("quarn_diff_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The file is written ASCII-only, with everything else escaped.
  quarn::base::write_file(dir / "in.json", quarn::base::json_dump_line(input, quarn::base::JsonChars::Ascii));
  std::string script = std::filesystem::path(QUARN_UNIT_DIR) / "python_reference.py";
  std::string cmd = "python3 '" + script + "' '" + (dir / "in.json").string() + "' > '" + (dir / "out.json").string() + "'";
  // Any nonzero exit, such as python3 being absent or the script failing, stops the test. Paths
  // are single-quoted for the shell.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Json ref = Json::parse(quarn::base::read_file(dir / "out.json"));
  std::filesystem::remove_all(dir);

  for (std::size_t t = 0; t < texts.size(); ++t) {
    const std::string& text = texts[t];
    auto prefix = cp_prefix(text);
    Json accepted = Json::array();
    // The index is built once per text. Matching with it must give exactly the spans that matching
    // without it gives.
    const qs::SegmentIndex segments(text);  // the one-pass pre-scan the engine uses
    for (std::size_t p = 0; p < qs::EXTRACTORS.size(); ++p) {
      Json spans = Json::array();
      qs::for_each_raw_match(p, text, [&](qs::MatchSpan m) {
        spans.push_back({cp_offset(prefix, m.start), cp_offset(prefix, m.end)});
      });
      Json shared = Json::array();
      qs::for_each_raw_match(p, text, &segments, [&](qs::MatchSpan m) {
        shared.push_back({cp_offset(prefix, m.start), cp_offset(prefix, m.end)});
      });
      ASSERT_TRUE(shared == spans) << qs::EXTRACTORS[p].type << " (one-pass pre-scan) over text #" << t << " "
                                   << show(text) << " " << first_difference(shared, spans);
      // Python's spans for extractor p on text t.
      const Json& want = ref["raw"][p][t];
      ASSERT_TRUE(spans == want) << qs::EXTRACTORS[p].type << " over text #" << t << " " << show(text) << " "
                                 << first_difference(spans, want) << " near "
                                 << around(text, want.empty() ? spans[0][0].get<std::size_t>() : want[0][0].get<std::size_t>());
      // Accepted matches from all extractors are collected in extractor order, each as type, value
      // and context, and compared with Python's list for this text.
      qs::for_each_extractor_match(p, text, [&](qs::ExtractedMatch& m) {
        accepted.push_back({std::string(qs::EXTRACTORS[p].type), std::string(m.value), m.context});
      });
    }
    ASSERT_TRUE(accepted == ref["accepted"][t])
        << "text #" << t << " " << show(text) << " " << first_difference(accepted, ref["accepted"][t]);

    Json hits = Json::array();
    for (std::size_t i = 0; i < SELECTORS.size(); ++i) {
      // Every selector searches with the same fixed arguments. Each hit is recorded as selector
      // index, line number, matched text and context.
      qs::Selector sel(SELECTORS[i].value, "keyword", SELECTORS[i].is_regex);
      sel.search(text, "E", "f");
      sel.for_each_hit([&](const qs::SelectorHit& h) { hits.push_back({i, h.line_number, h.match, h.context()}); });
    }
    // The hit lists for all selectors are compared at once, in selector order.
    ASSERT_TRUE(hits == ref["hits"][t]) << "selectors over text #" << t << " " << show(text) << " "
                                        << first_difference(hits, ref["hits"][t]);
  }
}
