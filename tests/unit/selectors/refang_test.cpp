/*
 * Checks that an engine with `refang` set finds indicators written in defanged forms and quotes
 * the text as it was written, and that `RefangedText` maps offsets in its rewritten copy back to
 * the original. Most tests scan the same text twice: once with a plain engine and once with a
 * refanging one, or once by `scan_text` and once by `scan_files`. The results are then compared.
 * Each test sets `refang` before the scan it applies to.
 */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "selectors/refang.hpp"
#include "selectors/selector_engine.hpp"

namespace quarn::selectors {
namespace {

// Every context an indicator's occurrences quote, in order.
std::vector<std::string> contexts_of(const SelectorEngine& engine, const std::string& type, const std::string& value) {
  // Stays empty when the indicator is absent, so an equality check against one line fails instead
  // of dereferencing nothing.
  std::vector<std::string> out;
  const std::optional<IOCEntry> entry = engine.find_ioc(type, value);
  // Occurrences are walked in the order the engine recorded them.
  if (entry) entry->sources.for_each([&](const IOCSource& s) { out.emplace_back(s.context); });
  return out;
}

// Each defanged form: the line as the evidence has it, the indicator it holds, and how the
// indicator was written there. The context of the occurrence is the line as written.
TEST(Refang, EveryFormWithTheContextQuotingTheOriginal) {
  using Case = std::tuple<std::string, std::string, std::string, std::string>;
  const std::vector<Case> cases = {
      {"c2 at hxxp://evil-site.com/gate.php today", "url", "http://evil-site.com/gate.php", "hxxp://evil-site.com/gate.php"},
      {"c2 at hXXps://evil-site.com/a today", "url", "https://evil-site.com/a", "hXXps://evil-site.com/a"},
      {"c2 at h**p://evil-site.com/b today", "url", "http://evil-site.com/b", "h**p://evil-site.com/b"},
      {"c2 at hxtp://evil-site.com/c today", "url", "http://evil-site.com/c", "hxtp://evil-site.com/c"},
      {"c2 at hxxps[://]evil-site.com/d today", "url", "https://evil-site.com/d", "hxxps[://]evil-site.com/d"},
      {"c2 at hxxp[:]//evil-site.com/e today", "url", "http://evil-site.com/e", "hxxp[:]//evil-site.com/e"},
      {"c2 at http(:)//evil-site.com/f today", "url", "http://evil-site.com/f", "http(:)//evil-site.com/f"},
      {"c2 at hxxp://evil-site[.]com/g today", "url", "http://evil-site.com/g", "hxxp://evil-site[.]com/g"},
      {"files at fxp://evil-files[.]net/x", "domain", "evil-files.net", "evil-files[.]net"},
      {"beacon to 185.220.101[.]7 port 443", "ipv4", "185.220.101.7", "185.220.101[.]7"},
      {"beacon to 185[.]220[.]101[.]8 port 443", "ipv4", "185.220.101.8", "185[.]220[.]101[.]8"},
      {"beacon to 185.220.101(.)9 port 443", "ipv4", "185.220.101.9", "185.220.101(.)9"},
      {"domain evil-site(.)com seen", "domain", "evil-site.com", "evil-site(.)com"},
      {"domain evil-site{.}com seen", "domain", "evil-site.com", "evil-site{.}com"},
      {"domain evil-site[dot]com seen", "domain", "evil-site.com", "evil-site[dot]com"},
      {"domain evil-site(DOT)com seen", "domain", "evil-site.com", "evil-site(DOT)com"},
      {"domain evil-site{dot}com seen", "domain", "evil-site.com", "evil-site{dot}com"},
      {"domain evil-site[ . ]com seen", "domain", "evil-site.com", "evil-site[ . ]com"},
      {"domain evil-site [.] com seen", "domain", "evil-site.com", "evil-site [.] com"},
      {"domain evil-site\\.com seen", "domain", "evil-site.com", "evil-site\\.com"},
      {"mail boss[at]evil-site.com now", "email", "boss@evil-site.com", "boss[at]evil-site.com"},
      {"mail boss[@]evil-site.com now", "email", "boss@evil-site.com", "boss[@]evil-site.com"},
      {"mail boss(at)evil-site.com now", "email", "boss@evil-site.com", "boss(at)evil-site.com"},
      {"mail boss{AT}evil-site.com now", "email", "boss@evil-site.com", "boss{AT}evil-site.com"},
      {"mail boss [at] evil-site.com now", "email", "boss@evil-site.com", "boss [at] evil-site.com"},
      {"mail boss[at]evil-site[dot]com now", "email", "boss@evil-site.com", "boss[at]evil-site[dot]com"},
  };
  for (const auto& [line, type, value, written] : cases) {
    // A plain engine must miss each value, which proves the refanging engine found it through
    // refanging and not from the line as it stands.
    SelectorEngine plain;
    plain.scan_text(line, "EVD-000001", "notes.txt");
    EXPECT_FALSE(plain.find_ioc(type, value)) << "found without refanging: " << line;

    SelectorEngine engine;
    engine.refang = true;
    engine.scan_text(line, "EVD-000001", "notes.txt");
    // There is exactly one occurrence, and its context is the whole original line, brackets and
    // all, not the rewritten copy.
    EXPECT_EQ(contexts_of(engine, type, value), std::vector<std::string>{line}) << line;
    // The written form is the original substring, e.g. "185[.]220[.]101[.]8" for value
    // 185.220.101.8.
    EXPECT_EQ(engine.defanged_form(type, value), std::optional<std::string_view>(written)) << line;
  }
}

// What looks a little like a defanged form but is not one stays as it is.
TEST(Refang, WordsThatAreNoDefangedForms) {
  // Each string resembles a form above but differs: the "hxxp" sits inside a longer word, the
  // brackets hold extra characters, or a bracket or parenthesis is never closed.
  for (const char* text : {"the shxxp://a.com word", "(a)", "[x.]", "[..]", "h**pie", "a [dot com", "at(at"}) {
    const RefangedText r(text);
    // On failure, the rewritten text is printed beside the input.
    EXPECT_FALSE(r.changed()) << text << " -> " << r.text();
  }
}

TEST(Refang, OffsetsMapBackToTheOriginal) {
  const std::string original = "a [.] b hxxp://x(.)y z";
  const RefangedText r(original);
  // " [.] " collapses to one ".", so "a [.] b" shrinks to "a.b", while "hxxp" becomes "http" at
  // the same length.
  ASSERT_EQ(r.text(), "a.b http://x.y z");
  // Start and end offsets in the copy, and their places in the original.
  const std::vector<std::tuple<std::size_t, std::size_t, std::size_t, std::size_t>> cases = {
      {0, 1, 0, 1},     // "a"
      {1, 2, 1, 6},     // "." is " [.] "
      {0, 3, 0, 7},     // "a.b"
      {4, 8, 8, 12},    // "http" is "hxxp", letter for letter
      {5, 7, 9, 11},    // "tt" is "xx"
      {4, 14, 8, 20},   // the URL
      {12, 13, 16, 19}, // "." is "(.)"
      {13, 14, 19, 20}, // "y"
      {15, 16, 21, 22}, // "z"
  };
  // Copy span [1,2) maps to original [1,6), so the dot swallows the spaces and brackets around it.
  // Copy [4,14) maps to [8,20), where "hxxp" starts at original index 8 after "a [.] b ".
  for (const auto& [start, end, original_start, original_end] : cases) {
    EXPECT_EQ(r.original_start(start), original_start) << start;
    EXPECT_EQ(r.original_end(end), original_end) << end;
  }
}

// Refanging adds what was defanged and changes nothing about what was not: the same values,
// counts and contexts, the defanged ones beside them.
TEST(Refang, IndicatorsInTheirUsualFormAreUnaffected) {
  // The lines mix usual and defanged forms of the same indicators, so both engines share the usual
  // ones.
  const std::string text =
      "2026-03-04 login from 185.220.101.7 by boss@evil-site.com\n"
      "notes: the same host as hxxp://evil-site[.]com/gate and 185.220.101[.]7\n"
      "plain http://evil-site.com/gate again, md5 d41d8cd98f00b204e9800998ecf8427e from hxxp://other[.]net/y\n";
  SelectorEngine plain;
  plain.scan_text(text, "EVD-000001", "a.log");
  SelectorEngine refanged;
  refanged.refang = true;
  refanged.scan_text(text, "EVD-000001", "a.log");

  std::vector<std::string> plain_keys;
  // Every indicator the plain engine found is checked in the refanging one.
  plain.for_each_ioc([&](const IOCEntry& e) {
    plain_keys.push_back(e.ioc_type + ":" + e.value);
    const std::vector<std::string> before = contexts_of(plain, e.ioc_type, e.value);
    const std::vector<std::string> after = contexts_of(refanged, e.ioc_type, e.value);
    // The refanged copy may add occurrences; the ones found before stay, in order.
    ASSERT_GE(after.size(), before.size()) << e.value;
    std::vector<std::string> kept;
    // The contexts found before are filtered out of the refanged list, so they must reappear in
    // their old order with the new ones interleaved.
    for (const std::string& c : after)
      if (std::find(before.begin(), before.end(), c) != before.end()) kept.push_back(c);
    EXPECT_EQ(kept, before) << e.value;
  });
  // The address is found twice, once as written and once defanged. Each context is a window of the
  // original text that crosses line ends and cuts words, and the second still shows "[.]".
  EXPECT_EQ(contexts_of(refanged, "ipv4", "185.220.101.7"),
            (std::vector<std::string>{"2026-03-04 login from 185.220.101.7 by boss@evil-site.com\nnotes:",
                                      "xp://evil-site[.]com/gate and 185.220.101[.]7\nplain http://evil-site.com/ga"}));
  // Seen written both ways: the defanged form is what the bundle and the report mark.
  EXPECT_EQ(refanged.defanged_form("ipv4", "185.220.101.7"), std::optional<std::string_view>("185.220.101[.]7"));
  // An indicator only ever written in its usual form has no defanged form, and neither does any
  // indicator in a plain engine.
  EXPECT_FALSE(refanged.defanged_form("md5_hash", "d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_FALSE(plain.defanged_form("ipv4", "185.220.101.7"));
  EXPECT_GT(refanged.ioc_count(), plain.ioc_count());
}

// Files go through the prepared path (worker threads); it must give what scan_text gives.
TEST(Refang, FilesAsTexts) {
  const std::string text = "see hxxps://evil-site[.]com/x and boss[at]evil-site.com\nplain 185.220.101.7\n";
  const std::string path = ::testing::TempDir() + "refang_file.txt";
  {
    // Binary mode writes the bytes unchanged, so the file and the string hold identical text.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  SelectorEngine by_text;
  by_text.refang = true;
  by_text.scan_text(text, "EVD-000001", "refang_file.txt");
  SelectorEngine by_file;
  by_file.refang = true;
  // Per-file results are ignored; only the engine's final state is compared.
  by_file.scan_files({{path, "EVD-000001"}}, [](std::size_t, const ScanResult&) {});
  // The file is gone before the checks, which read only what the engine recorded.
  std::remove(path.c_str());
  EXPECT_EQ(by_file.get_all_iocs().size(), by_text.get_all_iocs().size());
  std::vector<std::string> a, b;
  // Keys and their contexts are flattened into one list per engine, so indicator order, occurrence
  // order and contexts must all match.
  by_text.for_each_ioc([&](const IOCEntry& e) {
    a.push_back(e.ioc_type + ":" + e.value);
    for (const std::string& c : contexts_of(by_text, e.ioc_type, e.value)) a.push_back(c);
  });
  by_file.for_each_ioc([&](const IOCEntry& e) {
    b.push_back(e.ioc_type + ":" + e.value);
    for (const std::string& c : contexts_of(by_file, e.ioc_type, e.value)) b.push_back(c);
  });
  EXPECT_EQ(a, b);
  // The file path records the written forms just as `scan_text` does.
  EXPECT_EQ(by_file.defanged_form("email", "boss@evil-site.com"), std::optional<std::string_view>("boss[at]evil-site.com"));
  EXPECT_EQ(by_file.defanged_form("url", "https://evil-site.com/x"),
            std::optional<std::string_view>("hxxps://evil-site[.]com/x"));
}

}  // namespace
}  // namespace quarn::selectors
