/*
 * Checks the small text helpers, each driven with fixed inputs and compared on exact output. They
 * cover UTF-8 decoding with replacement and line-end folding, and Unicode strip, lowercase,
 * counting and cutting. They also cover CSV rows with formula guarding, lenient Base64, timestamp
 * text, UUID shape, MIME guessing by extension and home-directory expansion.
 */
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/csv_writer.hpp"
#include "base/fs_util.hpp"
#include "base/mime.hpp"
#include "base/time_util.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"

using namespace quarn::base;

// A truncated but valid prefix gives a single U+FFFD. A byte that can never start or continue a
// sequence gives one replacement each.
TEST(Utf8, DecodeWithReplacementMatchesPython) {
  // Expected values from Python: bytes.decode("utf-8", "replace").
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"\xff", "\xEF\xBF\xBD"},
      {"\xe2\x82", "\xEF\xBF\xBD"},                   // truncated sequence: one replacement
      {"\xe2\x82x", "\xEF\xBF\xBDx"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // overlong
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"\xc3x", "\xEF\xBF\xBDx"},                   // a lead byte without its continuation
      {"\xf0\xc3\xa9", "\xEF\xBF\xBD\xc3\xa9"},      // ... followed by a whole sequence
      {"\xc3", "\xEF\xBF\xBD"},                     // ... at the end
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf8_replace(in), out);
  // Line ends are turned in the same pass, next to replaced and valid sequences alike.
  const std::pair<std::string, std::string> line_cases[] = {
      {"a\r\nb\rc\n\r", "a\nb\nc\n\n"},
      {"\xe2\x82\r\n", "\xEF\xBF\xBD\n"},
      {"\r\r\n\n\xff\r", "\n\n\n\xEF\xBF\xBD\n"},
      {"\xf0\x9f\x98\r\xc3\xa9\r", "\xEF\xBF\xBD\n\xc3\xa9\n"},
  };
  // CRLF, a lone CR and LF each become one LF, so "\r\r\n\n" gives three LFs.
  for (const auto& [in, out] : line_cases) EXPECT_EQ(decode_utf8_replace_newlines(in), out);
  // Runs of ASCII are skipped 16 bytes at a time: each case at every position of a long run
  // (a block's end miscounted by one shows at some position).
  for (std::size_t at = 0; at <= 40; ++at) {
    // before and after always total 45 ASCII bytes, so the case sits at each offset from 0 to 40
    // in a run of the same length.
    const std::string before(at, 'a'), after(45 - at, 'z');
    for (const auto& [in, out] : cases) {
      EXPECT_EQ(decode_utf8_replace(before + in + after), before + out + after) << at;
      // The bound must be additive here: ASCII padding adds exactly its own length to the bound of
      // the case alone.
      EXPECT_EQ(decoded_bound(before + in + after), before.size() + after.size() + decoded_bound(in));
    }
    for (const auto& [in, out] : line_cases)
      EXPECT_EQ(decode_utf8_replace_newlines(before + in + after), before + out + after) << at;
  }
}

TEST(Unicode, StripLowerCut) {
  // A no-break space and an ideographic space count as white space and are stripped from both
  // ends.
  EXPECT_EQ(strip("\u00a0 \t x y \u3000\n"), "x y");
  EXPECT_EQ(strip("\u200b x"), "\u200b x");  // zero-width space is not white space
  EXPECT_EQ(unicode_lower("İ"), "i\u0307");
  // A sigma that ends a word lowers to final sigma, while a sigma standing alone stays σ, as the
  // next check shows.
  EXPECT_EQ(unicode_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(unicode_lower("ΣΑ Σ"), "σα σ");
  // Cutting and counting work in code points, not bytes: "hé" is two code points but three bytes,
  // and the emoji counts as one.
  EXPECT_EQ(cut_code_points("héllo", 2), "hé");
  EXPECT_EQ(code_point_count("héllo😀"), 6u);
  EXPECT_TRUE(is_unicode_alnum(U'é'));
  // Digits of other scripts count as alphanumeric; an underscore does not.
  EXPECT_TRUE(is_unicode_alnum(U'٣'));
  EXPECT_FALSE(is_unicode_alnum(U'_'));
  // An em space splits like ASCII white space, and the empty pieces left by repeated spaces are
  // dropped.
  EXPECT_EQ(split_whitespace("  a  b\u2003c "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Csv, QuotesOnlyWhereNeeded) {
  // A cell is quoted only when it holds a comma, quote, LF or CR. Inner quotes are doubled, an
  // empty cell stays bare, and the row ends with CRLF.
  EXPECT_EQ(csv_row({"a", "b,c", "d\"e", "f\ng", "h\ri", ""}), "a,\"b,c\",\"d\"\"e\",\"f\ng\",\"h\ri\",\r\n");
}

// A leading =, +, -, @, tab or CR gets an apostrophe in front. Quoting is applied afterwards when
// the cell needs it, so a CR cell is both prefixed and quoted. An = later in the cell, or a cell
// already starting with an apostrophe, is left as is.
TEST(Csv, CellsASpreadsheetWouldRunAsFormulasGetAQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"=HYPERLINK(\"http://evil.example\",\"x\")", "\"'=HYPERLINK(\"\"http://evil.example\"\",\"\"x\"\")\""},
      {"=1+2", "'=1+2"},
      {"+1-555-123-4567", "'+1-555-123-4567"},
      {"-2+3", "'-2+3"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tcmd", "'\tcmd"},
      {"\rcmd", "\"'\rcmd\""},  // CR still quotes the field
      {"a=b", "a=b"},
      {"EVD-000001_=x.txt", "EVD-000001_=x.txt"},
      {"/data/-x", "/data/-x"},
      {"'=kept", "'=kept"},
      {"", ""},
  };
  for (const auto& [cell, written] : cases) EXPECT_EQ(csv_row({cell}), written + "\r\n") << cell;
}

TEST(Base64, RoundTripAndLenientDecoding) {
  // Decoding skips characters outside the alphabet, such as newlines, spaces and '!'. A final
  // group without its padding is refused, and text after the padding is ignored.
  EXPECT_EQ(base64_encode("hello"), "aGVsbG8=");
  EXPECT_EQ(*base64_decode("aGVs\nbG8="), "hello");
  EXPECT_EQ(*base64_decode("aG!!Vs bG8="), "hello");
  EXPECT_FALSE(base64_decode("aGVsbG8").has_value());
  EXPECT_EQ(*base64_decode(""), "");
  EXPECT_EQ(*base64_decode("aGk=trailing"), "hi");
}

TEST(Time, Forms) {
  TimePoint whole = from_timespec(1767323045, 0);  // 2026-01-02T03:04:05Z
  // utc_timestamp always writes six fraction digits and Z; utc_iso drops a zero fraction and
  // writes +00:00.
  EXPECT_EQ(utc_timestamp(whole), "2026-01-02T03:04:05.000000Z");
  EXPECT_EQ(utc_iso(whole), "2026-01-02T03:04:05+00:00");
  // The second argument is nanoseconds: 120000 ns is 120 µs, shown as .000120.
  TimePoint frac = from_timespec(1767323045, 120000);
  EXPECT_EQ(utc_timestamp(frac), "2026-01-02T03:04:05.000120Z");
  EXPECT_EQ(utc_iso(frac), "2026-01-02T03:04:05.000120+00:00");
}

TEST(Uuid, Version4Form) {
  std::string u = uuid4();
  ASSERT_EQ(u.size(), 36u);
  // Position 14 holds the version digit, and position 19 the variant, which is one of 8, 9, a or b
  // in lower case.
  EXPECT_EQ(u[14], '4');
  EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
  std::string s = short_id();
  ASSERT_EQ(s.size(), 8u);
  // short_id gives eight upper-case hex digits.
  for (char c : s) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
}

TEST(Mime, CaseAndCompressionLookThrough) {
  // Extensions match without regard to case, and a compression suffix is looked through to the
  // extension before it.
  EXPECT_EQ(guess_mime_type("report.PDF"), guess_mime_type("report.pdf"));
  EXPECT_EQ(guess_mime_type("report.pdf").value_or(""), "application/pdf");
  EXPECT_EQ(guess_mime_type("a.tar.gz").value_or(""), "application/x-tar");
  EXPECT_FALSE(guess_mime_type("noext").has_value());
}

TEST(Fs, ExpandUserAndErrnoText) {
  // HOME is set so the expansion is predictable; only a leading ~ is expanded.
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(expand_user("~/x"), "/home/tester/x");
  EXPECT_EQ(expand_user("~"), "/home/tester");
  EXPECT_EQ(expand_user("a/~"), "a/~");
  // The text holds the errno number, the system message for it and the quoted path.
  EXPECT_EQ(errno_text(2, "/nope"), "[Errno 2] No such file or directory: '/nope'");
}
