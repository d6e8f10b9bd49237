#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::base {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

TimePoint now_us();
TimePoint from_timespec(long long seconds, long long nanoseconds);

// YYYY-MM-DDTHH:MM:SS.ffffffZ, always six fractional digits.
std::string utc_timestamp(TimePoint t);
// YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00, the fraction left out when the microseconds are zero.
std::string utc_iso(TimePoint t);
std::string utc_iso_now();
// strftime over local time (names, ids, README and takedown dates).
std::string local_strftime(TimePoint t, const char* format);
std::string utc_strftime(TimePoint t, const char* format);
// The local time zone's abbreviation as the platform gives it (such as UTC, EST).
std::string local_zone_name(TimePoint t);

// The instant an ISO 8601 stamp of the forms above names ("YYYY-MM-DDTHH:MM:SS", an optional
// fraction of any length, then "Z" or an offset "+HH:MM"/"-HH:MM"); absent for anything else,
// including a stamp without a zone or a date or time out of range. The fraction is kept to the
// microsecond.
std::optional<TimePoint> parse_iso_utc(std::string_view text);
// "YYYY-MM-DD HH:MM:SS UTC": the form people read in reports, seconds cut (not rounded) so the
// shown second is the one the event happened in.
std::string readable_utc(TimePoint t);

}  // namespace quarn::base
