/*
 * Checks which stamp forms parse_iso_utc accepts and refuses, and the whole-second text of
 * readable_utc. It also checks that stamps written by utc_timestamp and utc_iso parse back to the
 * same instant. Instants are compared as microsecond counts since the epoch, the unit of
 * TimePoint's ticks.
 */
#include "base/time_util.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace quarn::base;

namespace {

// Microseconds since the epoch of a parsed stamp, or -1 when it is refused.
long long micros_of(std::string_view text) {
  const auto t = parse_iso_utc(text);
  // A refused stamp maps to -1, which no accepted case expects.
  return t ? t->time_since_epoch().count() : -1;
}

}  // namespace

// Offsets are subtracted to reach UTC: 06:59:42+02:00 is 04:59:42Z, and 23:29:42-05:30 on the 15th
// plus 5 h 30 is 04:59:42 on the 16th. The 2028 leap day is accepted.
TEST(ParseIsoUtc, StampsOfEveryFormTheRecordsUse) {
  // 2026-12-16T04:59:42Z is 1797397182 seconds after the epoch.
  constexpr long long kSecond = 1797397182LL * 1000000;
  const struct {
    const char* text;
    long long micros;
  } cases[] = {
      {"2026-12-16T04:59:42.358282Z", kSecond + 358282},
      {"2026-12-16T04:59:42Z", kSecond},
      {"2026-12-16T04:59:42+00:00", kSecond},
      {"2026-12-16T04:59:42.358282+00:00", kSecond + 358282},
      {"2026-12-16T04:59:42.5Z", kSecond + 500000},
      {"2026-12-16T04:59:42.123456789Z", kSecond + 123456},  // beyond microseconds: cut
      {"2026-12-16T06:59:42+02:00", kSecond},
      {"2026-12-15T23:29:42-05:30", kSecond},
      {"1970-01-01T00:00:00Z", 0},
      {"2028-02-29T00:00:00Z", 1835395200LL * 1000000},  // leap day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(micros_of(c.text), c.micros);
  }
}

TEST(ParseIsoUtc, RefusesWhatNamesNoInstant) {
  // Each is refused for one of these: a missing or colon-less zone, a space for T, a dot with no
  // digits, or trailing text. Others fail on fields out of range, such as hour 24 or second 60, a
  // day the month lacks, a one-digit month or a signed year.
  for (const char* text :
       {"", "garbage", "2026-12-16", "2026-12-16T04:59:42",  // no zone: local or UTC?
        "2026-12-16 04:59:42Z", "2026-12-16T04:59:42.Z", "2026-12-16T04:59:42Zx", "2026-12-16T04:59:42+0200",
        "2026-12-16T04:59:42+24:00", "2026-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-12-32T00:00:00Z",
        "2026-12-16T24:00:00Z", "2026-12-16T04:60:00Z", "2026-12-16T04:59:60Z", "2026-1-16T04:59:42Z",
        "+026-12-16T04:59:42Z"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_iso_utc(text), std::nullopt);
  }
}

// The fraction is dropped, and an offset can move the date across a year: 22:30-05:00 on 31
// December is 03:30 UTC the next day.
TEST(ReadableUtc, SecondsCutAndTheZoneNamed) {
  const struct {
    const char* stamp;
    const char* readable;
  } cases[] = {
      {"2026-12-16T04:59:42.999999Z", "2026-12-16 04:59:42 UTC"},  // cut, never rounded up
      {"2026-12-31T22:30:00-05:00", "2027-01-01 03:30:00 UTC"},
      {"2026-01-01T00:00:00.000001+00:00", "2026-01-01 00:00:00 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    const auto t = parse_iso_utc(c.stamp);
    ASSERT_TRUE(t);
    EXPECT_EQ(readable_utc(*t), c.readable);
  }
}

TEST(ParseIsoUtc, ReadsBackWhatTheFormattersWrite) {
  // The values include zero, single microseconds and full six-digit fractions, so both formatters'
  // fraction handling is read back.
  for (long long us : {0LL, 1LL, 999999LL, 1797397182358282LL, 1797397182000000LL, 4102444799999999LL}) {
    const TimePoint t{std::chrono::microseconds(us)};
    EXPECT_EQ(parse_iso_utc(utc_timestamp(t)), t) << utc_timestamp(t);
    EXPECT_EQ(parse_iso_utc(utc_iso(t)), t) << utc_iso(t);
  }
}
