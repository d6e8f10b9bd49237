#include "web/http_util.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "web/packaging.hpp"

using namespace quarn::web;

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

TEST(HeaderValues, MediaTypeCookieQuery) {
  EXPECT_EQ(media_type(" Application/JSON ; charset=utf-8"), "application/json");
  EXPECT_EQ(media_type(""), "");
  EXPECT_EQ(cookie_value("a=1; quarn_token_8080=abc ;b=2", "quarn_token_8080"), "abc");
  EXPECT_EQ(cookie_value("quarn_token_80801=abc", "quarn_token_8080"), std::nullopt);
  EXPECT_EQ(cookie_value("x=\"q\"", "x"), "q");
  EXPECT_EQ(query_value("a=1&token=ff&token=00", "token"), "ff");
  EXPECT_EQ(query_value("tokens=1", "token"), std::nullopt);
  EXPECT_EQ(query_value("token", "token"), "");
}

TEST(HeaderValues, HttpDate) {
  using namespace std::chrono;
  EXPECT_EQ(http_date(system_clock::time_point(seconds(1797313306))), "Tue, 15 Dec 2026 05:41:46 GMT");
  EXPECT_EQ(http_date(system_clock::time_point(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
}

TEST(Tokens, Equality) {
  EXPECT_TRUE(tokens_equal("abcd", "abcd"));
  EXPECT_FALSE(tokens_equal("abcd", "abce"));
  EXPECT_FALSE(tokens_equal("abcd", "abc"));
  EXPECT_FALSE(tokens_equal("", "a"));
}

TEST(PackagingProgress, AfterEachEvidenceEntry) {
  // Two uploads and no captures: 40 then 65; two uploads and two captures: 27 then 40.
  EXPECT_EQ(evidence_progress(1, 2), 40);
  EXPECT_EQ(evidence_progress(2, 2), 65);
  EXPECT_EQ(evidence_progress(1, 4), 27);
  EXPECT_EQ(evidence_progress(2, 4), 40);
  EXPECT_EQ(evidence_progress(1, 3), 31);  // 16.66... is cut, not rounded
  EXPECT_EQ(evidence_progress(3, 3), 65);
  EXPECT_EQ(evidence_progress(1, 0), 65);  // the total counts as at least one
}
