/*
 * Connection-free string work for the web server: uploaded file names are rewritten per code point
 * and cut to a byte limit, and download names get an ASCII quoted form beside a percent-encoded
 * UTF-8 form. Error texts have the session folder's paths cut to their last component before they
 * reach the browser. Header values, cookies and query strings are split with string_view slices
 * and no decoding, and the Date header and the token comparison complete the set.
 */
#include "web/http_util.hpp"

#include <openssl/crypto.h>

#include <ctime>
#include <fmt/format.h>

#include "base/unicode.hpp"

namespace quarn::web {

namespace {

// A longer "extension" is more likely part of the name than a type, and is cut with it.
constexpr std::size_t MAX_KEPT_EXTENSION_BYTES = 32;

// These are RFC 5987's attr-char marks; every other byte is percent-encoded.
bool is_attr_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Bytes that may continue a stored path inside a message; every byte of 0x80 and above counts, so
// a multibyte UTF-8 character never ends a path.
bool is_stored_name_char(char c) {
  return static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '/';
}

}  // namespace

std::string stored_upload_name(std::string_view id, std::string_view filename) {
  std::string name;
  std::size_t i = 0;
  while (i < filename.size()) {
    std::size_t start = i;
    char32_t cp = base::next_code_point(filename, i);
    if (cp == U'_' || cp == U'.' || cp == U'-' || base::is_unicode_alnum(cp)) {
      // The code point's own bytes are copied rather than encoded again.
      name.append(filename.substr(start, i - start));
    } else {
      name.push_back('_');
    }
  }
  std::string out(id);
  out.push_back('_');
  // E.g. id "ab12" and "my report.pdf" give "ab12_my_report.pdf" when it fits.
  if (out.size() + name.size() <= MAX_STORED_NAME_BYTES) return out + name;

  // `room` is what is left after the id and "_"; 0 when the id alone fills the limit.
  const std::size_t room = MAX_STORED_NAME_BYTES > out.size() ? MAX_STORED_NAME_BYTES - out.size() : 0;
  std::string_view ext;
  std::size_t dot = name.rfind('.');
  // The extension is kept only when the dot is not the first byte (".bashrc" is all stem), it is
  // at most 32 bytes, and it is shorter than `room`, so the stem keeps at least one byte. E.g.
  // room 230 and a 300-byte name ending ".pdf" give 226 stem bytes plus ".pdf".
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= MAX_KEPT_EXTENSION_BYTES && name.size() - dot < room)
    ext = std::string_view(name).substr(dot);
  // `name` is valid UTF-8 (invalid bytes became "_"), so backing off continuation bytes
  // lands on a character boundary.
  out.append(base::utf8_prefix(name, room - ext.size()));
  out.append(ext);
  return out;
}

std::string header_value_safe(std::string_view value) { return base::controls_as_underscores(value); }

std::string content_disposition_attachment(std::string_view name) {
  const std::string text = base::decode_utf8_replace(name);
  std::string fallback;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp = base::next_code_point(text, i);
    // Judged per code point, so a two-byte character becomes a single "_": "résumé.pdf" gives
    // "r_sum_.pdf".
    bool unsafe = cp < 0x20 || cp == 0x7F || cp >= 0x80 || cp == U'"' || cp == U'\\' || cp == U'/';
    fallback.push_back(unsafe ? '_' : static_cast<char>(cp));
  }
  std::string extended;
  // Encoded per UTF-8 byte: "résumé.pdf" gives "r%C3%A9sum%C3%A9.pdf".
  for (unsigned char c : text) {
    if (is_attr_char(c)) {
      extended.push_back(static_cast<char>(c));
    } else {
      extended += fmt::format("%{:02X}", c);
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + extended;
}

std::string without_server_paths(std::string_view message, std::string_view folder) {
  while (!folder.empty() && folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) return std::string(message);
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = message.find(folder, pos);
    if (hit == std::string_view::npos) break;
    std::size_t end = hit + folder.size();
    // With folder "/srv/s", text "/srv/s2/x" has "2" after the match; it is copied unchanged and
    // the search goes on past it.
    if (end < message.size() && message[end] != '/' && is_stored_name_char(message[end])) {
      // Another folder whose name merely begins the same way.
      out.append(message.substr(pos, end - pos));
      pos = end;
      continue;
    }
    while (end < message.size() && is_stored_name_char(message[end])) ++end;
    std::string_view inside = message.substr(hit + folder.size(), end - hit - folder.size());
    while (!inside.empty() && inside.back() == '/') inside.remove_suffix(1);
    out.append(message.substr(pos, hit - pos));
    std::size_t slash = inside.rfind('/');
    if (inside.empty() || slash == std::string_view::npos) {
      out.append("the session folder");
    } else {
      out.append(inside.substr(slash + 1));
    }
    pos = end;
  }
  out.append(message.substr(pos));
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
  // E.g. " Multipart/Form-Data ; boundary=x" gives "multipart/form-data"; with no ";" the whole
  // value is used.
  return base::ascii_lower(trim_ows(content_type.substr(0, semi)));
}

// The first item whose trimmed name matches exactly (case counts) wins; items without "=" are
// skipped, and one pair of surrounding quotes is dropped from the value.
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

// Names are compared untrimmed and case-sensitively; the first match wins, and a bare "token"
// without "=" yields an empty string.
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
  // gmtime_r fails only for a time it cannot represent; the epoch's date is sent then.
  if (::gmtime_r(&secs, &tm) == nullptr) return "Thu, 01 Jan 1970 00:00:00 GMT";
  // Names come from the tables, not strftime, so the result is English whatever the locale.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", DAYS[tm.tm_wday], tm.tm_mday, MONTHS[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool tokens_equal(std::string_view a, std::string_view b) {
  // The length of the expected token is public (it is fixed), so only the bytes are compared
  // in constant time.
  if (a.size() != b.size()) return false;
  // CRYPTO_memcmp takes time that depends on the length alone, not on where the bytes differ.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quarn::web
