/*
 * Tests the helpers that turn client-supplied names and header text into stored file names and
 * header values. Other checks cover stripping server folders out of error messages, reading media
 * types, cookies and query strings, formatting HTTP dates, comparing tokens and computing
 * packaging progress. Each test checks inputs against exact outputs, mostly from a table, so any
 * change in a rule shows up as a changed string.
 */
#include "web/http_util.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/unicode.hpp"
#include "web/packaging.hpp"

using namespace quarn::web;

// In these cases the prefix and "_" go in front, and each character that is not a letter, digit,
// ".", "-" or "_" becomes one "_". Unicode letters stay, while an emoji or an invalid byte becomes
// "_". Slashes and backslashes become "_" too, so "../../etc/passwd" stays a single name and ".."
// only ever follows the prefix.
TEST(StoredUploadName, Table) {
  struct Case {
    const char* filename;
    const char* stored;
  } cases[] = {
      {"my report (final).pdf", "WEB-000001_my_report__final_.pdf"},
      {"Übersicht données.txt", "WEB-000001_Übersicht_données.txt"},
      {"../../etc/passwd", "WEB-000001_.._.._etc_passwd"},
      {"..", "WEB-000001_.."},
      {"a\\b:c", "WEB-000001_a_b_c"},
      {"x\xff.bin", "WEB-000001_x_.bin"},   // an invalid byte is one character
      {"日本語_1-2.log", "WEB-000001_日本語_1-2.log"},
      {"\xF0\x9F\x98\x80.png", "WEB-000001__.png"},  // an emoji is neither letter nor digit
      {"", "WEB-000001_"},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_upload_name("WEB-000001", c.filename), c.stored) << c.filename;
}

// The cases expect a limit of 239 bytes: the 11-byte "WEB-000001_" plus at most 228 bytes of name.
TEST(StoredUploadName, LongNamesAreShortenedKeepingTheExtension) {
  // Two hundred of these make 400 bytes, far beyond what the stem can hold.
  const std::string e_acute = "\xc3\xa9";  // two bytes
  std::string many_e;
  for (int i = 0; i < 200; ++i) many_e += e_acute;
  struct Case {
    std::string filename;
    std::string expected_end;  // the stored name ends with this
    std::size_t expected_size;
  } cases[] = {
      // Fits as it is: 11 + 228 = 239 bytes.
      {std::string(228, 'a'), std::string(228, 'a'), 239},
      {std::string(246, 'a') + ".pdf", std::string(224, 'a') + ".pdf", 239},
      {std::string(1000, 'b') + ".tar.gz", std::string(225, 'b') + ".gz", 239},
      // The cut at byte 224 of the name falls inside a character and moves back before it.
      {"x" + many_e + ".txt", "x" + many_e.substr(0, 2 * 111) + ".txt", 11 + 223 + 4},
      // An "extension" too long to be one is cut with the rest.
      {"a." + std::string(300, 'x'), "a." + std::string(226, 'x'), 239},
      {std::string(300, '.'), std::string(228, '.'), 239},
  };
  for (const Case& c : cases) {
    // Over the limit, the last extension is kept and the rest is cut. For example, 246 "a" plus
    // ".pdf" keeps 224 "a", because 11 + 224 + 4 = 239. In the é case, "x" plus 223 bytes would
    // split a character, so the cut falls back to 222 bytes and the name is 238 bytes long.
    std::string stored = stored_upload_name("WEB-000001", c.filename);
    EXPECT_EQ(stored.size(), c.expected_size) << c.filename.size();
    EXPECT_LE(stored.size(), MAX_STORED_NAME_BYTES);
    EXPECT_EQ(stored.substr(0, 11), "WEB-000001_");
    EXPECT_TRUE(stored.ends_with(c.expected_end)) << stored;
    // decode_utf8_replace returns the same bytes only for valid UTF-8, so any difference means a
    // character was split.
    EXPECT_EQ(quarn::base::decode_utf8_replace(stored), stored) << "cut inside a character";
  }
  // Room is left for the packager's "EVD-NNNNNN_" in front.
  EXPECT_LE(11 + MAX_STORED_NAME_BYTES, 255u);
}

TEST(HeaderValues, ControlCharactersNeverReachAHeader) {
  EXPECT_EQ(header_value_safe("a\r\nX-Injected: yes"), "a__X-Injected: yes");
  // The length of 7 keeps the trailing NUL, which must also become "_". Tab, DEL and 0x01 are
  // replaced as well, one "_" per byte.
  EXPECT_EQ(header_value_safe(std::string("t\tb\x7f\x01z\0", 7)), "t_b__z_");
  EXPECT_EQ(header_value_safe("plain; value=\"ok\""), "plain; value=\"ok\"");
}

// filename= holds a quoted fallback in which quotes, backslashes, slashes, control bytes and each
// non-ASCII character become "_", while ";", ":" and "%" stay. filename*= holds the UTF-8 bytes,
// percent-encoded.
TEST(HeaderValues, ContentDispositionAttachment) {
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"QUARN_C-1_20260314_153012.zip",
       "attachment; filename=\"QUARN_C-1_20260314_153012.zip\"; filename*=UTF-8''QUARN_C-1_20260314_153012.zip"},
      {"QUARN_CR\r\nX-Injected:_yes_1.zip",
       "attachment; filename=\"QUARN_CR__X-Injected:_yes_1.zip\"; "
       "filename*=UTF-8''QUARN_CR%0D%0AX-Injected%3A_yes_1.zip"},
      {"a\"b\\c/d;e.zip", "attachment; filename=\"a_b_c_d;e.zip\"; filename*=UTF-8''a%22b%5Cc%2Fd%3Be.zip"},
      // One "_" per character, not per byte.
      {"Fall_\xc3\x9c" "berpr\xc3\xbc" "fung_\xe8\xa8\xbc.zip",
       "attachment; filename=\"Fall__berpr_fung__.zip\"; "
       "filename*=UTF-8''Fall_%C3%9Cberpr%C3%BCfung_%E8%A8%BC.zip"},
      {"100% sure.zip", "attachment; filename=\"100% sure.zip\"; filename*=UTF-8''100%25%20sure.zip"},
      {"\x7f\t.zip", "attachment; filename=\"__.zip\"; filename*=UTF-8''%7F%09.zip"},
  };
  for (const Case& c : cases) {
    std::string v = content_disposition_attachment(c.name);
    EXPECT_EQ(v, c.expected);
    // Every byte of the result must be printable ASCII, from 0x20 to 0x7e, whatever name came in.
    for (unsigned char ch : v) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.expected;
  }
}

// In these cases a path under the session folder is cut to its last part, and the folder alone
// becomes "the session folder". A trailing "/" is dropped, so "uploads/" becomes "uploads". A path
// that only shares a prefix, such as "ab123", is left as it is, as is a path elsewhere.
TEST(ServerPaths, CutToTheirNames) {
  const std::string dir = "/tmp/quarn_web_ab12";
  struct Case {
    std::string message, expected;
  } cases[] = {
      {"[Errno 36] File name too long: '/tmp/quarn_web_ab12/uploads/WEB-000001_x.pdf'",
       "[Errno 36] File name too long: 'WEB-000001_x.pdf'"},
      {"[Errno 2] No such file or directory: '/tmp/quarn_web_ab12'",
       "[Errno 2] No such file or directory: 'the session folder'"},
      {"cannot map /tmp/quarn_web_ab12/incoming/0f.body: gone", "cannot map 0f.body: gone"},
      {"two: /tmp/quarn_web_ab12/captures/SCR-1.png and /tmp/quarn_web_ab12/uploads/",
       "two: SCR-1.png and uploads"},
      {"elsewhere: '/tmp/quarn_web_ab123/x' and '/home/u/out'", "elsewhere: '/tmp/quarn_web_ab123/x' and '/home/u/out'"},
      {"no paths at all", "no paths at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(without_server_paths(c.message, dir), c.expected) << c.message;
  // A folder given with a trailing slash still matches.
  EXPECT_EQ(without_server_paths("x /tmp/quarn_web_ab12/y", dir + "/"), "x y");
  // An empty folder changes nothing, rather than matching every path.
  EXPECT_EQ(without_server_paths("unchanged", ""), "unchanged");
}

TEST(HeaderValues, MediaTypeCookieQuery) {
  // The type is trimmed and lower-cased, and its parameters are dropped.
  EXPECT_EQ(media_type(" Application/JSON ; charset=utf-8"), "application/json");
  EXPECT_EQ(media_type(""), "");
  EXPECT_EQ(cookie_value("a=1; quarn_token_8080=abc ;b=2", "quarn_token_8080"), "abc");
  // A cookie must match the whole name; a longer name that starts the same is not a match.
  EXPECT_EQ(cookie_value("quarn_token_80801=abc", "quarn_token_8080"), std::nullopt);
  EXPECT_EQ(cookie_value("x=\"q\"", "x"), "q");
  // The first value wins; a key with no "=" gives an empty string, not nullopt.
  EXPECT_EQ(query_value("a=1&token=ff&token=00", "token"), "ff");
  EXPECT_EQ(query_value("tokens=1", "token"), std::nullopt);
  EXPECT_EQ(query_value("token", "token"), "");
}

TEST(HeaderValues, HttpDate) {
  using namespace std::chrono;
  EXPECT_EQ(http_date(system_clock::time_point(seconds(1797313306))), "Tue, 15 Dec 2026 05:41:46 GMT");
  // Time zero gives the epoch in the fixed GMT form.
  EXPECT_EQ(http_date(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(Tokens, Equality) {
  EXPECT_TRUE(tokens_equal("abcd", "abcd"));
  EXPECT_FALSE(tokens_equal("abcd", "abce"));
  // Strings of different lengths are never equal, even when one is a prefix of the other.
  EXPECT_FALSE(tokens_equal("abcd", "abc"));
  EXPECT_FALSE(tokens_equal("", "a"));
}

TEST(PackagingProgress, AfterEachEvidenceEntry) {
  // Two uploads and no captures: 40 then 65; two uploads and two captures: 27 then 40.
  EXPECT_EQ(evidence_progress(1, 2), 40);
  // The expected values fit 15 + 50 × done / total, cut to an integer. For example, 1 of 4 gives
  // 15 + 12.5, which is 27.
  EXPECT_EQ(evidence_progress(2, 2), 65);
  EXPECT_EQ(evidence_progress(1, 4), 27);
  EXPECT_EQ(evidence_progress(2, 4), 40);
  EXPECT_EQ(evidence_progress(1, 3), 31);  // 16.66... is cut, not rounded
  EXPECT_EQ(evidence_progress(3, 3), 65);
  EXPECT_EQ(evidence_progress(1, 0), 65);  // the total counts as at least one
}
