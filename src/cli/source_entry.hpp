#pragma once
// Turning a --source value ("path:category") into a source entry.
#include <functional>
#include <string>
#include <string_view>

namespace quarn::cli {

struct SourceEntry {
  std::string path;
  std::string category;
};

// Splits at the last ":" (category after it, possibly empty); a value without ":" is a path
// of category "general". Windows drive paths ("C:\..." or "C:/...") keep their drive colon:
// the whole value is the path when it names an existing file or folder (`exists`) or when
// the drive's colon is its only one.
SourceEntry split_source(std::string_view value, const std::function<bool(const std::string&)>& exists);
// Same, testing existence on the file system relative to the working directory.
SourceEntry split_source(std::string_view value);

}  // namespace quarn::cli
