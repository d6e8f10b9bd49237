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

TEST(StatusLine, OutsideTextCannotReachTheTerminalRaw) {
  // File names and tools' output are shown with their control characters escaped; the
  // level's own colour codes stay.
  const std::pair<std::string, std::string> cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {"evil\x1b]0;owned\x07.txt", "evil\\x1b]0;owned\\x07.txt"},
      {"red\x1b[31m", "red\\x1b[31m"},
      {std::string("nul\0", 4) + "del\x7f", "nul\\x00del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},                                     // C1 control U+009B
      {"photo\xe2\x80\xaegpj.exe", "photo\\u202egpj.exe"},  // right-to-left override
      {"bad\xff\xfe"
       "bytes",
       "bad\\xff\\xfebytes"},  // not UTF-8
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"é ✓ 😀 \xef\xbf\xbd", "é ✓ 😀 \xef\xbf\xbd"},  // printable text, U+FFFD included
      {"C:\\Users\\x", "C:\\Users\\x"},              // backslashes are not doubled
  };
  const std::string prefix = status_line("", "warn");
  for (const auto& [message, shown] : cases) EXPECT_EQ(status_line(message, "warn"), prefix + shown) << shown;
}

TEST(StatusLine, SeveralLinesByDesignKeepTheirBreaksOnly) {
  ::testing::internal::CaptureStdout();
  print_status_lines("Recording failed: first\n  Install ffmpeg:\x1b[2J\n\nlast\tline", "error");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            status_line("Recording failed: first", "error") + "\n  Install ffmpeg:\\x1b[2J\n\nlast\\tline\n");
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
