/*
 * Tests the helpers used to verify a package against its .sha256 sidecar: reading the hash from
 * the sidecar text, comparing it with a computed hex digest, and deriving the sidecar path from a
 * .zip path. It also tests split_tags, which splits a comma list of tags.
 */
#include "cli/verify_command.hpp"

#include <gtest/gtest.h>

#include "cli/batch_run.hpp"

using namespace quarn::cli;

TEST(ReadSidecarHash, Cases) {
  // The hash is the first whitespace-separated field of the first line that is neither blank nor a
  // comment. A leading byte-order mark is dropped, and a lone CR also ends a line, so "abc\rdef"
  // gives abc.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"# c\n#\nabc  QUARN_x.zip\n", "abc"},
      {"\n\n   # indented comment\n\t  DEF0  p.zip  \nsecond  p.zip\n", "DEF0"},
      {"# only\n# comments\n\n", std::nullopt},
      {"", std::nullopt},
      {"abc\r\n", "abc"},
      {"abc\rdef\n", "abc"},
      {"hash-without-name", "hash-without-name"},
      {"\xEF\xBB\xBF"
       "abc  p.zip\r\n",
       "abc"},  // byte-order mark and CRLF, as Notepad saves
      {"\xEF\xBB\xBF# c\r\n\r\nabc  p.zip\r\n", "abc"},
      {"\xEF\xBB\xBF", std::nullopt},
      {"x \xEF\xBB\xBF"
       "abc",
       "x"},  // only a leading mark is dropped
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_sidecar_hash(text), expected) << text;
}

// The comparison ignores the case of hex letters but requires equal length; an empty sidecar hash
// never matches.
TEST(SidecarHash, HexDigitsMatchInEitherCase) {
  const std::string computed = "0a1b2c3d4e5f";
  EXPECT_TRUE(sidecar_hash_matches("0a1b2c3d4e5f", computed));
  EXPECT_TRUE(sidecar_hash_matches("0A1B2C3D4E5F", computed));
  EXPECT_TRUE(sidecar_hash_matches("0a1B2c3D4e5F", computed));
  EXPECT_FALSE(sidecar_hash_matches("0a1b2c3d4e5", computed));
  EXPECT_FALSE(sidecar_hash_matches("0a1b2c3d4e5f0", computed));
  EXPECT_FALSE(sidecar_hash_matches("", computed));
}

// Only a lowercase .zip at the very end is replaced; any other ending gives nullopt.
TEST(SidecarPath, ReplacesOnlyTheEnding) {
  EXPECT_EQ(sidecar_path_for("/cases/old.zip.d/p.zip"), "/cases/old.zip.d/p.sha256");
  EXPECT_EQ(sidecar_path_for("p.zip"), "p.sha256");
  EXPECT_EQ(sidecar_path_for("p.sha256"), std::nullopt);
  EXPECT_EQ(sidecar_path_for("p.zip.bak"), std::nullopt);
  EXPECT_EQ(sidecar_path_for("p.ZIP"), std::nullopt);
}

// Each piece is trimmed of spaces and tabs, and empty pieces are dropped.
TEST(SplitTags, StripsAndDropsEmptyPieces) {
  EXPECT_EQ(split_tags(" a, ,b "), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(split_tags(""), std::vector<std::string>{});
  EXPECT_EQ(split_tags("malware,\tphishing ,"), (std::vector<std::string>{"malware", "phishing"}));
}
