/*
 * Tests for the progress display: format_duration, progress_text rendering a ProgressView for a
 * given terminal width, colors_wanted, and the live line drawn and erased on stdout. Rendered text
 * is stripped of colour codes by plain and measured in terminal columns, so the width checks
 * concern what is seen. As the width narrows, progress_text drops pieces in a fixed order and
 * escapes control characters in file names.
 */
#include "ui/progress.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "ui/console.hpp"

using namespace quarn::ui;

namespace {

// Removes SGR colour sequences so only visible text is compared.
std::string plain(const std::string& s) {
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

// Columns as a terminal counts them for the texts used here (all narrow but the CJK ones).
std::size_t columns(const std::string& s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) == 0x80) continue;
    n += b >= 0xE3 ? 2 : 1;  // U+3000 on: wide; "…" (E2 80 A6) is narrow
  }
  return n;
}

// 1 GiB of 4 GiB after 2 s gives 512 MiB/s and 3 GiB left, so 6 s; the run has 19 GiB left at that
// rate, so 38 s.
ProgressView hashing() {
  ProgressView v;
  v.stage = "Hashing";
  v.item = "sparse.dd";
  v.total = 4ull << 30;
  v.done = 1ull << 30;
  v.seconds = 2;
  v.run_total = 20ull << 30;
  v.run_done = 1ull << 30;
  v.run_seconds = 2;
  return v;
}

}  // namespace

TEST(FormatDuration, Table) {
  const std::pair<double, const char*> cases[] = {
      {0, "0:00"},       {7.4, "0:07"}, {59.6, "1:00"}, {754, "12:34"},
      {3723, "1:02:03"}, {-1, "--:--"}, {1e9, "--:--"},
  };
  for (auto [seconds, text] : cases) EXPECT_EQ(format_duration(seconds), text) << seconds;
}

TEST(ProgressText, WideTerminalShowsEveryPiece) {
  // 1 GiB of 4 GiB in 2 s: 512 MiB/s, 6 s left; the run has 19 GiB to go at the same rate.
  EXPECT_EQ(plain(progress_text(hashing(), 200)),
            "  Hashing  sparse.dd  1.00 GB / 4.00 GB (25%)  512.00 MB/s  0:06 left  run 0:38 left");
}

TEST(ProgressText, StageWithoutBytesShowsItsTime) {
  ProgressView v;
  v.stage = "Documenting";
  v.seconds = 75;
  EXPECT_EQ(plain(progress_text(v, 120)), "  Documenting  1:15");
}

TEST(ProgressText, NoEstimateBeforeAnyByteIsDone) {
  ProgressView v = hashing();
  v.done = v.run_done = 0;
  v.seconds = v.run_seconds = 0;
  // With nothing done and no time spent there is no rate, so it is left out and both estimates
  // read --:--.
  EXPECT_EQ(plain(progress_text(v, 200)),
            "  Hashing  sparse.dd  0 B / 4.00 GB (0%)  --:-- left  run --:-- left");
}

TEST(ProgressText, DoneBeyondTheTotalIsShownAsTheTotal) {
  ProgressView v = hashing();
  v.done = v.total + 12345;  // the package hash is read after the ZIP's bytes
  EXPECT_NE(plain(progress_text(v, 200)).find("4.00 GB / 4.00 GB (100%)"), std::string::npos);
}

TEST(ProgressText, NeverAsWideAsTheTerminalAndShrinksInOrder) {
  ProgressView v = hashing();
  v.item = "a_very_long_evidence_file_name_from_the_suspect_laptop_2026.E01";
  struct Case {
    std::size_t width;
    bool item_whole, item_short, rate, run;
  };
  const Case cases[] = {
      {200, true, false, true, true},    // everything
      {100, false, true, true, true},    // the name shortened in its middle first
      {80, false, true, true, false},    // then the run's estimate left out
      {60, false, true, false, false},   // then the rate
      {50, false, false, false, false},  // then the name
  };
  for (const Case& c : cases) {
    const std::string text = plain(progress_text(v, c.width));
    // Always strictly narrower than the terminal, so the last column stays free.
    EXPECT_LT(columns(text), c.width) << c.width << ": " << text;
    EXPECT_EQ(text.find(v.item) != std::string::npos, c.item_whole) << text;
    EXPECT_EQ(std::regex_search(text, std::regex("  a_very\\S*…\\S*E01  ")), c.item_short) << text;
    EXPECT_EQ(text.find("MB/s") != std::string::npos, c.rate) << text;
    EXPECT_EQ(text.find("run ") != std::string::npos, c.run) << text;
    EXPECT_EQ(text.rfind("  Hashing", 0), 0u) << text;
  }
}

TEST(ProgressText, TinyTerminalIsCutNotWrapped) {
  for (std::size_t width : {0, 1, 2, 10, 20}) {
    const std::string text = progress_text(hashing(), width);
    // Widths 0 and 1 both allow nothing; otherwise at most width - 1 columns.
    EXPECT_LE(columns(text), width > 0 ? width - 1 : 0) << width;
  }
}

TEST(ProgressText, FileNamesCannotMoveTheCursorAndWideOnesStayInside) {
  ProgressView v = hashing();
  v.item = "evil\x1b[2J\r\n.txt";
  const std::string text = plain(progress_text(v, 200));
  EXPECT_EQ(text.find_first_of("\x1b\r\n"), std::string::npos) << text;
  // Control characters in the name are written out as escapes, so the cursor cannot be moved and
  // the line cannot be broken.
  EXPECT_NE(text.find("evil\\x1b[2J\\r\\n.txt"), std::string::npos) << text;
  v.item = "証拠ファイル証拠ファイル証拠ファイル証拠ファイル証拠ファイル.dd";
  // Shortening counts columns, so a name of double-width characters still fits.
  for (std::size_t width : {60, 70, 80}) EXPECT_LT(columns(plain(progress_text(v, width))), width) << width;
}

TEST(ColorsWanted, Table) {
  struct Case {
    ColorMode mode;
    bool terminal;
    const char* no_color;
    bool wanted;
  };
  const Case cases[] = {
      {ColorMode::Auto, true, nullptr, true},    {ColorMode::Auto, false, nullptr, false},
      {ColorMode::Auto, true, "1", false},       {ColorMode::Auto, true, "", true},  // empty: not set
      {ColorMode::Always, false, nullptr, true}, {ColorMode::Always, true, "1", false},
      {ColorMode::Never, true, nullptr, false},  {ColorMode::Never, false, nullptr, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(colors_wanted(c.mode, c.terminal, c.no_color), c.wanted)
        << static_cast<int>(c.mode) << c.terminal << (c.no_color ? c.no_color : "unset");
}

TEST(LiveLine, EveryOtherTextErasesItFirst) {
  ::testing::internal::CaptureStdout();
  draw_live_line("  Hashing  a.dd");
  print_line("  next line");
  print_line("  and another");
  draw_live_line("  Copying");
  erase_live_line();
  // The first print_line is preceded by an erase of the drawn line, the second is not because
  // nothing is drawn then, and only the first of the two closing erases writes anything.
  erase_live_line();  // nothing drawn: nothing written
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "\r  Hashing  a.dd\x1b[J\r\r\x1b[J  next line\n  and another\n\r  Copying\x1b[J\r\r\x1b[J");
}
