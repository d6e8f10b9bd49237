/*
 * Splits a --source value into path and category, with the existence test passed in; the second
 * overload tests the real file system.
 */
#include "cli/source_entry.hpp"

#include <filesystem>
#include <system_error>

namespace quarn::cli {

SourceEntry split_source(std::string_view value, const std::function<bool(const std::string&)>& exists) {
  const std::string v(value);
  const std::size_t last = v.rfind(':');
  if (last == std::string::npos) return {v, "general"};
  // "C:\data:mail" that does not exist splits into "C:\data" and "mail"; "C:\data" has its drive
  // colon last, so it stays whole.
  const bool drive_path = v.size() > 2 && v[1] == ':' && (v[2] == '\\' || v[2] == '/');
  if (drive_path && (exists(v) || last == 1)) return {v, "general"};
  return {v.substr(0, last), v.substr(last + 1)};
}

SourceEntry split_source(std::string_view value) {
  return split_source(value, [](const std::string& p) {
    std::error_code ec;
    return std::filesystem::exists(p, ec);
  });
}

}  // namespace quarn::cli
