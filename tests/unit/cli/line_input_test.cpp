/*
 * Tests LineReader and prompt by reading from a pipe that already holds the whole input and is
 * closed for writing, so reads see every byte and then end of input. LineReader splits lines on
 * LF, drops a CR before it, and returns a last line that has no newline before it returns nullopt.
 * prompt trims answers, asks required fields again when the answer is blank, falls back to a
 * default, and throws once input runs out.
 */
#include "cli/line_input.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "base/fs_util.hpp"

using namespace quarn::cli;

namespace {

// A reader over a pipe that already holds `text` and is closed for writing.
struct PipeInput {
  // When write_end goes out of scope it closes the write side, which is what lets the reader reach
  // end of input after the text. Nothing reads while this writes, so the text has to fit in the
  // pipe buffer.
  explicit PipeInput(const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    read_end.reset(fds[0]);
    quarn::base::UniqueFd write_end(fds[1]);
    quarn::base::write_all(write_end.get(), text.data(), text.size(), "<pipe>");
  }
  quarn::base::UniqueFd read_end;
};

}  // namespace

TEST(LineReader, LinesPartialLastLineAndEnd) {
  PipeInput p("one\r\ntwo\n\nlast");
  LineReader r(p.read_end.get());
  EXPECT_EQ(r.read_line(), "one");
  EXPECT_EQ(r.read_line(), "two");
  EXPECT_EQ(r.read_line(), "");
  EXPECT_EQ(r.read_line(), "last");
  EXPECT_EQ(r.read_line(), std::nullopt);
}

TEST(Prompt, DefaultsRequiredFieldsAndEndOfInput) {
  // Trace through the prompts below: the empty line and the "  " line both count as blank, so "
  // answer  " is asked for and comes back trimmed. The next empty line takes the default, the one
  // after gives "" for an optional field, and "  kept " overrides a default.
  PipeInput p("\n  \n  answer  \n\n\n  kept \n");
  LineReader r(p.read_end.get());
  testing::internal::CaptureStdout();
  EXPECT_EQ(prompt(r, "Case Number"), "answer");  // two empty answers are asked again
  EXPECT_EQ(prompt(r, "Examiner Name", "jdoe"), "jdoe");
  EXPECT_EQ(prompt(r, "Agency", "", false), "");
  EXPECT_EQ(prompt(r, "Note", "dflt", false), "kept");
  EXPECT_THROW(prompt(r, "More"), std::runtime_error);
  const std::string out = testing::internal::GetCapturedStdout();
  std::size_t required = 0;
  // The notice appears exactly twice, once for each blank answer before "answer".
  for (std::size_t at = 0; (at = out.find("This field is required.", at)) != std::string::npos; ++at) ++required;
  EXPECT_EQ(required, 2u);
  // A non-empty default is shown in brackets, and the brackets are left out when the default is
  // empty.
  EXPECT_NE(out.find(">\033[0m Examiner Name [jdoe]: "), std::string::npos);
  EXPECT_NE(out.find(">\033[0m Agency: "), std::string::npos);
}

TEST(Prompt, YesAnswers) {
  // Only y and yes count, in any case; "yep" and "ye s" show that there is no prefix matching and
  // no removal of inner spaces.
  for (const char* a : {"y", "Y", "yes", "YES", "Yes"}) EXPECT_TRUE(is_yes(a)) << a;
  for (const char* a : {"n", "no", "", "yep", "ye s"}) EXPECT_FALSE(is_yes(a)) << a;
}
