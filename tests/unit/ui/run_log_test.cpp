/*
 * Tests RunLog, which turns console text into time-stamped log lines and writes them to a file.
 * stamped_lines is checked against a fixed stamp, so its expected output needs no clock. A RunLog
 * is shown to keep output printed before open(), to refuse to open or rename over a file that
 * already exists, and to report why an open failed. The file tests compare the log with its stamps
 * removed and check the stamp format separately with a regex.
 */
#include "ui/run_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "ui/console.hpp"

using namespace quarn::ui;
namespace fs = std::filesystem;

namespace {

// Binary mode returns the file's bytes unchanged, line ends included, so the comparisons are
// exact.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  // The process id keeps runs of the test binary in separate directories, and the destructor
  // removes each directory with its logs.
  fs::path path = fs::temp_directory_path() / ("quarn-runlog-" + std::to_string(::getpid()));
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
};

// The log lines without their times, which the format test checks on its own.
std::string untimed(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  // Each line is cut after its first two spaces, which separate the stamp from the text, so "T  x"
  // becomes "x".
  for (std::string line; std::getline(in, line);) out += line.substr(line.find("  ") + 2) + "\n";
  return out;
}

}  // namespace

TEST(RunLogLines, Table) {
  const std::string T = "2026-01-02T03:04:05.000006Z";
  // Colour codes are dropped, and each line gets T and two spaces, including a blank line and an
  // unfinished prompt; empty text gives no lines.
  const std::pair<std::string, std::string> cases[] = {
      {"  \x1b[92m[✓]\x1b[0m Verified\n", T + "    [✓] Verified\n"},
      {"\n\x1b[96m═══\n  \x1b[97m\x1b[1mTITLE\x1b[0m\n", T + "  \n" + T + "  ═══\n" + T + "    TITLE\n"},
      {"  > Case Number: ", T + "    > Case Number: \n"},  // a prompt is a line of its own
      {"", ""},
      {"keeps \\x1b[31m as written\n", T + "  keeps \\x1b[31m as written\n"},  // escaped text is not a code
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(RunLog::stamped_lines(text, T), lines) << text;
}

TEST(RunLog, KeepsWhatCameBeforeItWasOpenedAndRenamesWithoutReplacing) {
  TempDir dir;
  const fs::path first = dir.path / "QUARN_X_20260101_000000.log";
  const fs::path taken = dir.path / "QUARN_X_20260101_000001.log";
  const fs::path second = dir.path / "QUARN_X_20260101_000002.log";
  // This file sits at a name the log is later told to use, and its content must survive both
  // open() and rename_to().
  std::ofstream(taken) << "another run's log\n";
  {
    ::testing::internal::CaptureStdout();
    RunLog log;
    // This is printed before open(), so it reaches the log only if RunLog keeps earlier output;
    // the log must also show it without its colour codes.
    print_line("  before " + Colors::GREEN + "open" + Colors::RESET);
    ASSERT_EQ(log.open(first), std::nullopt);
    EXPECT_NE(log.open(taken), std::nullopt);  // never over a file that is there
    print_error_line("on stderr");
    // Renaming onto an existing file fails and leaves the log where it was.
    EXPECT_FALSE(log.rename_to(taken));
    EXPECT_TRUE(log.rename_to(second));
    log.detail("only in the log\n");
    print_line("after the rename");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.path(), second);
  }
  // The RunLog was destroyed when its block ended, so this line must not reach the file.
  print_line("after the log ended");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(read(taken), "another run's log\n");
  const std::string log = read(second);
  EXPECT_EQ(untimed(log), "  before open\non stderr\nonly in the log\nafter the rename\n");
  // Without the multiline flag, ^ matches only the start of the log, so this checks the first
  // line's stamp: date, time with six fractional digits, Z, then two spaces.
  EXPECT_TRUE(std::regex_search(log, std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z  ")));
}

TEST(RunLog, ThatCannotBeOpenedSaysWhy) {
  RunLog log;
  // The folder does not exist, so open() returns the system error text, and path() stays empty.
  const std::optional<std::string> why = log.open("/nonexistent-folder/x.log");
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("No such file or directory"), std::string::npos) << *why;
  EXPECT_EQ(log.path(), fs::path());
}
