#include "web/http_util.hpp"

#include <openssl/crypto.h>

#include <ctime>
#include <fmt/format.h>

#include "base/unicode.hpp"

namespace quarn::web {

std::string stored_upload_name(std::string_view id, std::string_view filename) {
  std::string out(id);
  out.push_back('_');
  std::size_t i = 0;
  while (i < filename.size()) {
    std::size_t start = i;
    char32_t cp = base::next_code_point(filename, i);
    if (cp == U'_' || cp == U'.' || cp == U'-' || base::is_unicode_alnum(cp)) {
      out.append(filename.substr(start, i - start));
    } else {
      out.push_back('_');
    }
  }
  return out;
}

namespace {

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string media_type(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  return base::ascii_lower(trim_ows(content_type.substr(0, semi)));
}

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view item = trim_ows(header.substr(0, semi));
    header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_ows(item.substr(0, eq)) != name) continue;
    std::string_view v = trim_ows(item.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return std::nullopt;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::size_t eq = item.find('=');
    if (item.substr(0, eq) != name) continue;
    return std::string(eq == std::string_view::npos ? std::string_view{} : item.substr(eq + 1));
  }
  return std::nullopt;
}

std::string http_date(std::chrono::system_clock::time_point t) {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return "Thu, 01 Jan 1970 00:00:00 GMT";
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", DAYS[tm.tm_wday], tm.tm_mday, MONTHS[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool tokens_equal(std::string_view a, std::string_view b) {
  // The length of the expected token is public (it is fixed), so only the bytes are compared
  // in constant time.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quarn::web
