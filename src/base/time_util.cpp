/*
 * Converts between microsecond time points and text. split gives a floored second and its
 * microseconds. The date and time part of a second comes from gmtime_r through a per-thread cache,
 * and the public formatters add a fraction and a zone to it. strftime output uses localtime_r or
 * gmtime_r and a 256-byte buffer. parse_iso_utc reads the stamps the formatters write, checks each
 * field's range and moves any zone offset to UTC.
 */
#include "base/time_util.hpp"

#include <ctime>
#include <fmt/format.h>
#include <stdexcept>

namespace quarn::base {

TimePoint now_us() { return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now()); }

TimePoint from_timespec(long long seconds, long long nanoseconds) {
  // Nanoseconds are cut toward zero to whole microseconds: 1999 ns gives 1 µs.
  return TimePoint(std::chrono::microseconds(seconds * 1000000LL + nanoseconds / 1000));
}

namespace {
struct Split {
  std::time_t secs;
  long long micros;
};
Split split(TimePoint t) {
  long long us = t.time_since_epoch().count();
  // Division truncates toward zero, so a negative remainder is moved into range: -1 µs gives s =
  // 0, r = -1, then s = -1, r = 999999.
  long long s = us / 1000000, r = us % 1000000;
  if (r < 0) r += 1000000, s -= 1;
  return {static_cast<std::time_t>(s), r};
}
std::tm utc_tm(std::time_t s) {
  std::tm tm{};
  if (!gmtime_r(&s, &tm)) throw std::runtime_error("gmtime_r failed");
  return tm;
}
std::tm local_tm(std::time_t s) {
  std::tm tm{};
  if (!localtime_r(&s, &tm)) throw std::runtime_error("localtime_r failed");
  return tm;
}
std::string ymdhms(const std::tm& tm) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
std::string do_strftime(const std::tm& tm, const char* format) {
  char buf[256];
  // strftime returns 0 when the output does not fit in the buffer, and the result is then empty.
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}
}  // namespace

namespace {
// Reports format one time per recorded occurrence, and occurrences come in bursts within the
// same second, so the date and time part of the last second is kept per thread.
const std::string& utc_seconds(std::time_t s) {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  // The emptiness test is needed because the starting mark -1 is itself a real second; without it,
  // a first call for that second would return empty text.
  if (s != cached_second || cached_text.empty()) {
    cached_text = ymdhms(utc_tm(s));
    cached_second = s;
  }
  // The reference holds only until this thread's next call for another second, so callers copy it
  // at once.
  return cached_text;
}

void append_micros(std::string& out, long long us) {
  char digits[7] = {'.', '0', '0', '0', '0', '0', '0'};
  // Fills from the last digit back so leading zeros stay: 5000 µs gives ".005000".
  for (int i = 6; i >= 1; --i, us /= 10) digits[i] = static_cast<char>('0' + us % 10);
  out.append(digits, 7);
}
}  // namespace

std::string utc_timestamp(TimePoint t) {
  auto [s, us] = split(t);
  std::string out = utc_seconds(s);
  append_micros(out, us);
  out += 'Z';
  return out;
}

std::string utc_iso(TimePoint t) {
  auto [s, us] = split(t);
  std::string out = utc_seconds(s);
  if (us != 0) append_micros(out, us);
  out += "+00:00";
  return out;
}

std::string utc_iso_now() { return utc_iso(now_us()); }

std::string local_strftime(TimePoint t, const char* format) { return do_strftime(local_tm(split(t).secs), format); }
std::string utc_strftime(TimePoint t, const char* format) { return do_strftime(utc_tm(split(t).secs), format); }
std::string local_zone_name(TimePoint t) { return do_strftime(local_tm(split(t).secs), "%Z"); }

}  // namespace quarn::base

namespace quarn::base {

namespace {
// Reads exactly `width` decimal digits at `pos`, advancing it; absent when any is no digit.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t width) {
  if (text.size() - pos < width) return std::nullopt;
  int value = 0;
  for (std::size_t end = pos + width; pos < end; ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// The zone after the time: "Z" gives 0, "+HH:MM" or "-HH:MM" its signed minutes.
std::optional<int> zone_minutes(std::string_view text, std::size_t& pos) {
  if (expect(text, pos, 'Z')) return 0;
  if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return std::nullopt;
  const int sign = text[pos++] == '-' ? -1 : 1;
  const auto hh = digits(text, pos, 2);
  if (!hh || !expect(text, pos, ':')) return std::nullopt;
  const auto mm = digits(text, pos, 2);
  // "+05:30" gives 330 and "-01:00" gives -60.
  if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
  return sign * (*hh * 60 + *mm);
}
}  // namespace

std::optional<TimePoint> parse_iso_utc(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  const auto y = digits(text, pos, 4);
  if (!y || !expect(text, pos, '-')) return std::nullopt;
  const auto mo = digits(text, pos, 2);
  if (!mo || !expect(text, pos, '-')) return std::nullopt;
  const auto d = digits(text, pos, 2);
  if (!d || !expect(text, pos, 'T')) return std::nullopt;
  const auto h = digits(text, pos, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  const auto mi = digits(text, pos, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  const auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;
  long long micros = 0;
  if (expect(text, pos, '.')) {
    const std::size_t first = pos;
    // Digit weights start at 100000 µs and drop tenfold. From the seventh digit on the weight is
    // 0, so ".1234567" gives 123456 µs, cut rather than rounded.
    for (long long scale = 100000; pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
         ++pos, scale /= 10)
      micros += (text[pos] - '0') * scale;
    if (pos == first) return std::nullopt;
  }
  const auto zone = zone_minutes(text, pos);
  const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Trailing text after the zone fails pos != text.size(). year_month_day::ok refuses days past a
  // month's end, and a second of 60 is refused.
  if (!zone || pos != text.size() || !date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
  const auto local = sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s} + microseconds{micros};
  // The offset is how far local time is ahead of UTC, so it is subtracted: 10:00 with "+02:00" is
  // 08:00 UTC.
  return TimePoint(local - minutes{*zone});
}

std::string readable_utc(TimePoint t) {
  std::string out = utc_seconds(split(t).secs);
  // Position 10 holds the 'T' of a four-digit-year stamp, and the seconds text has no fraction, so
  // the time is already cut to the second.
  out[10] = ' ';
  return out + " UTC";
}

}  // namespace quarn::base
