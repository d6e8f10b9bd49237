#pragma once
// Small pieces of the web server's request handling that need no connection: names of
// stored files, header value parsing, the Date header and the token comparison.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::web {

// The name of an upload's stored copy: the id, "_", and the browser's file name with every
// character that is not a letter, digit or "_" (any script), nor "." or "-", replaced by "_".
// A name longer than MAX_STORED_NAME_BYTES is shortened: the stem is cut on a character
// boundary and the extension (when it is short) is kept.
std::string stored_upload_name(std::string_view id, std::string_view filename);

// File names hold at most 255 bytes; packaging later puts "EVD-NNNNNN_" (and more digits
// past a million items) in front of the stored name, so 16 bytes are left for that.
inline constexpr std::size_t MAX_STORED_NAME_BYTES = 255 - 16;

// A header value with every control character (CR and LF among them) replaced by "_", so
// nothing taken from session data can end a header line or start another.
std::string header_value_safe(std::string_view value);

// Content-Disposition for a download: `attachment; filename="<fallback>";
// filename*=UTF-8''<name>`. The quoted fallback is ASCII, with control characters, '"',
// backslash, '/' and every non-ASCII character replaced by "_"; the extended form carries the
// real name, percent-encoded (RFC 5987 attr-chars stay as they are).
std::string content_disposition_attachment(std::string_view name);

// `message` with every path inside `folder` shortened to its last component, and `folder`
// itself named "the session folder": error texts are shown to the browser, which has no
// business with the server's own paths.
std::string without_server_paths(std::string_view message, std::string_view folder);

// The media type of a Content-Type value: the part before ";", trimmed, lower-cased.
std::string media_type(std::string_view content_type);

// The value of cookie `name` in a Cookie header, if present.
std::optional<std::string> cookie_value(std::string_view cookie_header, std::string_view name);

// The value of query parameter `name` (percent-decoding not needed for hex tokens: none is done).
std::optional<std::string> query_value(std::string_view query, std::string_view name);

// An IMF-fixdate for the Date header ("Tue, 15 Dec 2026 05:41:46 GMT").
std::string http_date(std::chrono::system_clock::time_point t);

// Equality in time independent of where the texts differ.
bool tokens_equal(std::string_view a, std::string_view b);

}  // namespace quarn::web
