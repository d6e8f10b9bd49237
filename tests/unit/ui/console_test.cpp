#include "ui/console.hpp"

#include <gtest/gtest.h>

#include <regex>

using namespace quarn::ui;

TEST(FormatSize, Table) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1, "1.00 B"},
      {1023, "1023.00 B"},
      {1024, "1.00 KB"},
      {1536, "1.50 KB"},
      {1048576, "1.00 MB"},
      {1234567, "1.18 MB"},
      {1024ULL * 1024 * 1024 * 1024 * 1024, "1024.00 TB"},
      {1125, "1.10 KB"},  // 1.0986... rounds up
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

TEST(StatusLine, UnknownLevelUsesInfoIcon) {
  EXPECT_EQ(status_line("x", "nonsense"), status_line("x", "info"));
  EXPECT_NE(status_line("x", "info").find("[ℹ]"), std::string::npos);
}

TEST(Banner, EveryLineIsEightyColumns) {
  std::string b = banner();
  std::string plain = std::regex_replace(b, std::regex("\x1b\\[[0-9;]*m"), "");
  std::size_t start = 0;
  int lines = 0;
  // The first line is empty; every box line is 80 code points wide.
  while (true) {
    std::size_t end = plain.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = plain.substr(start, end - start);
    if (lines > 0) {
      std::size_t cps = 0;
      for (unsigned char c : line) cps += (c & 0xC0) != 0x80;
      EXPECT_EQ(cps, 80u) << line;
    }
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 14);
  EXPECT_NE(plain.find("v2.0.0"), std::string::npos);
  EXPECT_NE(plain.find("Digital Evidence Packaging Tool"), std::string::npos);
}

// Runs last in this binary (alphabetical suites are not guaranteed; it restores nothing,
// so it checks in one test that output after disable has no escapes).
TEST(ZColorsDisable, NoEscapesAfterDisable) {
  Colors::disable();
  EXPECT_EQ(status_line("hello", "ok"), "  [✓] hello");
  EXPECT_EQ(banner().find('\x1b'), std::string::npos);
}
