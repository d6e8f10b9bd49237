// Table of extractor edge cases: each row is a text and the values one extractor accepts.
#include <gtest/gtest.h>

#include <random>

#include "selectors/extractors.hpp"
#include "selectors/ioc_patterns.hpp"

namespace qs = quarn::selectors;

namespace {

// Linear search by type name; an unknown name throws, so a misspelled row fails loudly instead of
// testing the wrong extractor.
std::size_t index_of(std::string_view type) {
  for (std::size_t i = 0; i < qs::EXTRACTORS.size(); ++i)
    if (qs::EXTRACTORS[i].type == type) return i;
  throw std::invalid_argument(std::string(type));
}

// Collects match values in the order the callback reports them.
std::vector<std::string> values(std::string_view type, std::string_view text) {
  std::vector<std::string> out;
  qs::for_each_extractor_match(index_of(type), text,
                               [&](qs::ExtractedMatch& m) { out.emplace_back(m.value); });
  return out;
}

struct Case {
  const char* type;
  const char* text;
  std::vector<std::string> expected;
};

// Rows pin boundaries and exclusions. An extra octet is dropped, an octet over 255 rejects the
// address, addresses on the excluded list are skipped, and an address glued to a letter, accented
// letter or underscore is rejected while one in parentheses is found.
const std::vector<Case> CASES = {
    {"ipv4", "1.2.3.4.5", {"1.2.3.4"}},
    {"ipv4", "256.1.1.1", {}},
    {"ipv4", "01.02.03.004", {"01.02.03.004"}},
    {"ipv4", "127.0.0.1 10.0.0.0 10.0.0.1 127.0.0.2", {"10.0.0.1", "127.0.0.2"}},
    {"ipv4", "x1.2.3.4 é1.2.3.4 _1.2.3.4 (1.2.3.4)", {"1.2.3.4"}},
    {"ipv6", "2001:0db8:85a3:0000:0000:8a2e:0370:7334", {"2001:0db8:85a3:0000:0000:8a2e:0370:7334"}},
    {"ipv6", "::1 fe80::1", {}},
    {"email", "mail bob@example.com now", {"bob@example.com"}},
    {"domain", "www.example.com sub.example.co.uk Example.com Makefile.in",
     {"www.example.com", "sub.example.co.uk", "Example.com", "Makefile.in"}},
    {"domain", "EXAMPLE.COM example.community readme.md", {}},
    {"url", "see http://example.com/path). next", {"http://example.com/path)."}},
    {"url", "<a href=\"https://x.org/a'b\">", {"https://x.org/a'b"}},
    {"md5_hash", "d41d8cd98f00b204e9800998ecf8427e", {"d41d8cd98f00b204e9800998ecf8427e"}},
    {"md5_hash", "_d41d8cd98f00b204e9800998ecf8427e éd41d8cd98f00b204e9800998ecf8427e", {}},
    {"md5_hash", "d41d8cd98f00b204e9800998ecf8427e0", {}},
    {"sha1_hash", "=da39a3ee5e6b4b0d3255bfef95601890afd80709;", {"da39a3ee5e6b4b0d3255bfef95601890afd80709"}},
    {"sha256_hash", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
    {"cve", "CVE-2021-44228 cve-2021-44228", {"CVE-2021-44228"}},
    {"cve", "CVE-２０２１-４４２２８", {"CVE-２０２１-４４２２８"}},
    {"mac_address", "00:1A:2B:3C:4D:5E and 00-1a-2b-3c-4d-5e", {"00:1A:2B:3C:4D:5E", "00-1a-2b-3c-4d-5e"}},
    {"bitcoin_address", "pay 1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa now", {"1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa"}},
    {"registry_key", "HKLM\\Software\\Run_1 x", {"HKLM\\Software\\Run_1"}},
    {"file_path_windows", "ran C:\\Program Files\\App\\app.exe was run\nnext",
     {"C:\\Program Files\\App\\app.exe was run"}},
    {"mitre_attack", "T1059.001 S0001 T12345", {"T1059.001", "S0001"}},
    {"phone_number", "12345678901234567", {"12345678901"}},
    {"phone_number", "call +1 (555) 123-4567.", {"+1 (555) 123-4567"}},
    {"credit_card", "4111 1111 1111 1111, 4111-1111-1111-1111, 4111111111111111",
     {"4111 1111 1111 1111", "4111-1111-1111-1111", "4111111111111111"}},
    {"credit_card", "378282246310005", {}},
    {"google_analytics", "UA-12345-1 UA-123-1", {"UA-12345-1"}},
    {"user_agent",
     "1.2.3.4 \"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\" 200\nnext",
     {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0\" 200"}},
};

}  // namespace

TEST(Extractors, TableOfEdgeCases) {
  // Comparison includes order, so a reordered or duplicated match also fails.
  for (const auto& c : CASES) EXPECT_EQ(values(c.type, c.text), c.expected) << c.type << " over: " << c.text;
}

TEST(Extractors, SameMatchesAtEveryOffset) {
  // The pre-scans must not depend on where in the text a candidate sits.
  for (const auto& c : CASES) {
    // The tail is the pad reversed, so "x " becomes " x" and the letter always stays separated
    // from the text by a space.
    for (std::string pad : {"", " ", "  ", "x ", "\n\n\n"}) {
      std::string tail(pad.rbegin(), pad.rend());
      EXPECT_EQ(values(c.type, pad + c.text + tail), c.expected) << c.type << " with padding";
    }
  }
}

TEST(Extractors, ContextIsThirtyCharactersEachSideOverTheWholeText) {
  // Forty characters on each side exceed the 30-character window, so the context is cut at both
  // ends.
  std::string text = std::string(40, 'a') + "\nééééé 1.2.3.4 ü\n" + std::string(40, 'b');
  std::vector<std::string> contexts;
  qs::for_each_extractor_match(index_of("ipv4"), text,
                               [&](qs::ExtractedMatch& m) { contexts.emplace_back(m.context); });
  ASSERT_EQ(contexts.size(), 1u);
  // 30 code points before: "ééééé " (6), "\n" (1) and 23 "a"; after: " ü\n" and 27 "b".
  EXPECT_EQ(contexts[0], std::string(23, 'a') + "\nééééé 1.2.3.4 ü\n" + std::string(27, 'b'));
}

TEST(Extractors, PatternsAreStoredExactly) {
  // The rows' order is the order in which indicators are first recorded and reported.
  std::vector<std::string_view> types;
  for (const auto& row : qs::EXTRACTORS) types.push_back(row.type);
  // A new row changes reporting order everywhere, so this list must change with it.
  EXPECT_EQ(types, (std::vector<std::string_view>{"ipv4", "ipv6", "email", "domain", "url", "md5_hash", "sha1_hash",
                                                  "sha256_hash", "cve", "mac_address", "bitcoin_address",
                                                  "registry_key", "file_path_windows", "mitre_attack", "phone_number",
                                                  "credit_card", "google_analytics", "user_agent"}));
  // The URL row's expression is pinned verbatim.
  EXPECT_EQ(qs::EXTRACTORS[4].pattern, R"(https?://(?:[-\w.]|(?:%[\da-fA-F]{2}))+[/\w\-.~:/?#\[\]@!$&\'()*+,;=%]*)");
  for (const auto& row : qs::EXTRACTORS) {
    // The lookup must return the table's own row, not a copy, since compiled expressions are tied
    // to row positions.
    EXPECT_EQ(qs::find_extractor(row.type), &row);
    EXPECT_FALSE(row.regex().pattern().empty()) << row.type;
  }
  EXPECT_EQ(qs::find_extractor("unknown_type"), nullptr);
  // Exactly six addresses are excluded.
  EXPECT_EQ(qs::EXCLUDED_IPS.size(), 6u);
}

TEST(Extractors, ACopiedRowHasNoCompiledExpression) {
  // The compiled expressions belong to the table's rows by position; a copy has none.
  const qs::Extractor copy = qs::EXTRACTORS[0];
  // Calling regex() on a copy throws logic_error rather than compiling a fresh expression.
  EXPECT_THROW(copy.regex(), std::logic_error);
}

TEST(Extractors, PreScanFindsTheSameMatchesAcrossBlockAndChunkBoundaries) {
  // Long runs of each pre-scan's characters, of lengths around its minimum and around the
  // 64-byte blocks and 4 KiB chunks the pre-scan works in, placed at varying offsets: the
  // matches found through the pre-scan must be those of a plain pass.
  const std::vector<std::string> pieces = {
      "0123456789", "abcdefABCDEF", "1.2.", ":", "-", " ", "\t", "(", ")", "+", "@", ".", "x", "Z", "_", "é",
      "\u0663", "\u3000", "\uFFFD", "\n", "deadbeef", "com", ".com", "a.io", "9", "5", "-555-", "1A1zP1eP5Q"};
  // A fixed seed makes each round's text reproducible.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), repeat(1, 40);
  for (int round = 0; round < 12; ++round) {
    // The leading padding grows by 61 per round, modulo 4096: 0 in round 0 and 671 in round 11, so
    // pieces land at different block and chunk offsets.
    std::string text(static_cast<std::size_t>(round) * 61 % 4096, 'q');  // shifts every later piece
    // At least 12000 bytes, so every text spans several 4 KiB chunks.
    while (text.size() < 12000) {
      const std::string& piece = pieces[pick(rng)];
      for (std::size_t k = repeat(rng); k > 0; --k) text += piece;
    }
    // The index is built once per text and shared by every extractor's pass.
    const qs::SegmentIndex segments(text);
    ASSERT_TRUE(segments.built());
    for (std::size_t p = 0; p < qs::EXTRACTORS.size(); ++p) {
      std::vector<std::pair<std::size_t, std::size_t>> plain, pre;
      qs::for_each_raw_match(p, text, [&](qs::MatchSpan m) { plain.emplace_back(m.start, m.end); });
      qs::for_each_raw_match(p, text, &segments, [&](qs::MatchSpan m) { pre.emplace_back(m.start, m.end); });
      // Start and end offsets must match exactly, in the same order, with and without the index.
      ASSERT_EQ(pre, plain) << qs::EXTRACTORS[p].type << " in round " << round;
    }
  }
}
