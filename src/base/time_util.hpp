#pragma once
#include <chrono>
#include <string>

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

}  // namespace quarn::base
