#pragma once
// Small pieces of the web server's request handling that need no connection: names of
// stored files, header value parsing, the Date header and the token comparison.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::web {

// The name of an upload's stored copy: the id, "_", and the browser's file name with every
// character that is not a letter, digit or "_" (any script), nor "." or "-", replaced by "_".
std::string stored_upload_name(std::string_view id, std::string_view filename);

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
