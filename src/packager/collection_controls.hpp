#pragma once
// What the examiner asked to leave out of a collection: files whose path below a folder
// source matches a glob, and files over a size; and how large a file the scan still reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::packager {

// The scan's limit when none is given: 50 MiB, a size a text scan reads in well under a second.
constexpr std::uint64_t DEFAULT_SCAN_LIMIT = std::uint64_t{50} << 20;

struct CollectionControls {
  // Shell globs (fnmatch) matched against a path relative to the folder source, with "/"
  // between its parts: "*" and "?" match "/" too, so "*.tmp" leaves out such files at every
  // depth and "cache" or "*/cache" a folder with all it holds.
  std::vector<std::string> exclude;
  // Larger files are recorded as skipped, with their size, instead of being collected.
  std::optional<std::uint64_t> max_file_size;
  // Larger copies are not scanned for selectors and indicators.
  std::uint64_t scan_limit = DEFAULT_SCAN_LIMIT;

  // Whether a path relative to its folder source ("logs/a.log") is left out.
  bool excluded(std::string_view relative_path) const;
  bool over_size(std::uint64_t size) const { return max_file_size && size > *max_file_size; }
};

}  // namespace quarn::packager
