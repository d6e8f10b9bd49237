#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "selectors/selector.hpp"

namespace qs = quarn::selectors;

namespace {

// The record forms of the hits one search finds (the last ones the selector has).
std::vector<quarn::base::Json> dicts(qs::Selector& s, std::string_view text, const std::string& evidence_id = "",
                                     const std::string& filename = "") {
  const std::size_t found = s.search(text, evidence_id, filename);
  std::vector<quarn::base::Json> out;
  s.for_each_hit([&](const qs::SelectorHit& h) { out.push_back(h.to_dict()); });
  EXPECT_GE(out.size(), found);
  out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(std::min(found, out.size())));
  return out;
}

std::vector<std::string> matches(qs::Selector& s, std::string_view text) {
  std::vector<std::string> out;
  for (const auto& h : dicts(s, text)) out.push_back(h["match"].get<std::string>());
  return out;
}

std::size_t hits_of(const qs::Selector& s) {
  std::size_t n = 0;
  s.for_each_hit([&](const qs::SelectorHit&) { ++n; });
  return n;
}

}  // namespace

TEST(Selector, KeywordIsLiteralAndCaseless) {
  qs::Selector s("evil.com");
  EXPECT_EQ(matches(s, "EVIL.COM evil.com evilXcom"), (std::vector<std::string>{"EVIL.COM", "evil.com"}));
  qs::Selector r("a+b", "regex", false);  // the type label does not make it a regular expression
  EXPECT_EQ(matches(r, "aab a+b"), std::vector<std::string>{"a+b"});
  qs::Selector sharp("ß");
  EXPECT_TRUE(matches(sharp, "SS ss").empty());
  qs::Selector dotted("admin");
  EXPECT_EQ(matches(dotted, "ADMİN"), std::vector<std::string>{"ADMİN"});  // as Python's re does
}

TEST(Selector, InvalidRegexIsKeptAndNeverMatches) {
  qs::Selector s("(", "regex", true);
  EXPECT_FALSE(s._compiled.has_value());
  EXPECT_EQ(s.search("(((("), 0u);
  auto d = s.to_dict();
  EXPECT_EQ(d["hit_count"], 0);
  EXPECT_TRUE(d["hits"].empty());
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "value", "type", "is_regex", "description", "priority", "created",
                                            "hit_count", "hits"}));
  EXPECT_EQ(s.id.size(), 8u);
  EXPECT_EQ(s.id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(Selector, ValueErrorNamesPcre2MessageAndOffsetInTheValueAsWritten) {
  struct Case {
    const char* value;
    bool is_regex;
    std::optional<std::string> error;
  } cases[] = {
      {"([a-z", true, "Invalid regular expression: missing terminating ] for character class at offset 5"},
      {"a)", true, "Invalid regular expression: unmatched closing parenthesis at offset 1"},
      {"ab(cd", true, "Invalid regular expression: missing closing parenthesis at offset 5"},
      {"*x", true, "Invalid regular expression: quantifier does not follow a repeatable item at offset 0"},
      // \s is spelled out at length by the translation; the offset still counts the value's
      // own characters, and a non-ASCII letter is one of them.
      {"\\s+)", true, "Invalid regular expression: unmatched closing parenthesis at offset 3"},
      {"\xc3\xa9\xc3\xa9)", true, "Invalid regular expression: unmatched closing parenthesis at offset 2"},
      {"x{2,1}", true, "Invalid regular expression: numbers out of order in {} quantifier at offset 5"},
      // Valid patterns, Python-only spellings among them, and literals of any form.
      {"c2\\.example", true, std::nullopt},
      {"\\s+\\bfoo\\b", true, std::nullopt},
      {"\\u00e9t\\u00e9", true, std::nullopt},
      {"a{,3}", true, std::nullopt},
      {"[i]+", true, std::nullopt},
      {"([a-z", false, std::nullopt},
      {")", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qs::selector_value_error(c.value, c.is_regex), c.error) << c.value;
    // The check agrees with what a selector built from the value gets.
    qs::Selector s(c.value, "keyword", c.is_regex);
    EXPECT_EQ(s._compiled.has_value(), !c.error.has_value()) << c.value;
  }
}

TEST(Selector, EmptyMatchesFollowPythonFindall) {
  qs::Selector s("x*", "regex", true);
  auto hits = dicts(s, "abc");
  ASSERT_EQ(hits.size(), 4u);
  for (const auto& h : hits) EXPECT_EQ(h["match"], "");
  qs::Selector t("x*", "regex", true);
  EXPECT_EQ(matches(t, "axxb"), (std::vector<std::string>{"", "xx", "", ""}));
}

TEST(Selector, LinesSplitOnlyAtLineFeed) {
  qs::Selector s("c");
  auto hits = dicts(s, "a\rb\nc", "EVD-000001", "f.txt");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["line_number"], 2);
  qs::Selector twice("foo");
  auto h2 = dicts(twice, "foo foo\nbar");
  ASSERT_EQ(h2.size(), 2u);
  EXPECT_EQ(h2[0]["line_number"], 1);
  EXPECT_EQ(h2[1]["line_number"], 1);
  EXPECT_EQ(twice.hit_count, 2);
  EXPECT_EQ(hits_of(twice), 2u);
  std::vector<std::string> keys;
  for (auto& [k, v] : h2[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"selector_id", "selector_value", "evidence_id", "filename", "line_number",
                                            "match", "context", "timestamp"}));
}

TEST(Selector, ContextWindowIsFortyCharactersWithinTheLine) {
  std::string line = "key" + std::string(97, 'z');
  qs::Selector s("key");
  auto hits = dicts(s, "prev line\n" + line + "\nnext");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["context"], "...key" + std::string(40, 'z') + "...");
  // Code points, not bytes.
  qs::Selector u("k");
  std::string forty_e;
  for (int i = 0; i < 40; ++i) forty_e += "é";
  auto uh = dicts(u, std::string(50, 'x') + forty_e + "k  ");
  ASSERT_EQ(uh.size(), 1u);
  EXPECT_EQ(uh[0]["context"], "..." + forty_e + "k...");
}

TEST(IOCEntry, SourcesOnlyWithEvidenceId) {
  qs::IOCEntry e("1.2.3.4", "ipv4");
  EXPECT_EQ(e.occurrence_count, 0);
  EXPECT_TRUE(e.sources.empty());
  EXPECT_EQ(e.stix_type, "ipv4-addr");
  e.add_source("E1", "f", "ctx");
  EXPECT_EQ(e.occurrence_count, 1);
  qs::IOCEntry other("x", "custom", "E1", "f", "c");
  EXPECT_EQ(other.stix_type, "indicator");
  EXPECT_EQ(other.description, "custom");
  EXPECT_EQ(other.occurrence_count, 1);
  auto d = other.to_dict();
  std::vector<std::string> keys;
  for (auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"value", "type", "description", "stix_type", "first_seen",
                                            "occurrence_count", "sources"}));
  keys.clear();
  for (auto& [k, v] : d["sources"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"evidence_id", "filename", "context", "timestamp"}));
}

TEST(Selector, MatcherErrorsNameWhatPcre2Refused) {
  const std::string too_long(40000, 'x');  // past what PCRE2 compiles with two-byte links
  const std::tuple<std::string, bool, std::optional<std::string>> cases[] = {
      {"admin", false, std::nullopt},
      {"(a+)+$", true, std::nullopt},
      {"(", false, std::nullopt},  // a keyword: every character stands for itself
      {"(", true, "missing closing parenthesis at offset 1"},
      {"a[b", true, "missing terminating ] for character class at offset 3"},
      {too_long, false, "regular expression is too large at offset 40000"},
      // The "I" is written out as its case family, so PCRE2's offset would not be the value's.
      {"LIMIT " + too_long, false, "regular expression is too large"},
      {"\\s(" + too_long, true, "missing closing parenthesis"},
  };
  for (const auto& [value, is_regex, error] : cases) {
    EXPECT_EQ(qs::selector_matcher_error(value, is_regex), error) << value.substr(0, 20) << is_regex;
    // An error here means exactly a selector that can never match.
    EXPECT_EQ(qs::Selector(value, "keyword", is_regex)._compiled.has_value(), !error.has_value());
  }
}

TEST(Selector, SearchStoppedByAPcre2LimitKeepsTheHitsBefore) {
  qs::Selector s("(a+)+$", "regex", true);
  const std::string text = "one aaa\n" + std::string(5000, 'a') + "!\naaa\n";
  std::string stopped;
  EXPECT_EQ(s.search(text, "EVD-1", "f", &stopped), 1u);  // the line after the one it gave up on is not searched
  EXPECT_EQ(stopped, "match limit exceeded");
  std::vector<std::size_t> lines;
  s.for_each_hit([&](const qs::SelectorHit& h) { lines.push_back(h.line_number); });
  EXPECT_EQ(lines, std::vector<std::size_t>{1});
  EXPECT_EQ(s.hit_count, 1);
  // Without a place for the message the limit is an error for the caller.
  EXPECT_THROW(s.search(text), qs::RegexMatchError);
}
