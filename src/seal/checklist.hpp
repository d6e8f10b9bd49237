#pragma once
// The member checklist every package carries at its top level: "checksums.sha256" in the
// form `sha256sum -c` reads (hash, two spaces, path relative to the package folder), one
// line per member except itself, sorted by path. A recipient who unzips the package checks
// each member with stock tools; `quarn verify --deep` checks the same lines inside the ZIP.
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::seal {

inline constexpr std::string_view CHECKLIST_NAME = "checksums.sha256";

// One line in sha256sum's form. A path holding a backslash or a line break is written as
// sha256sum writes it: the line starts with "\" and those characters are escaped.
std::string checklist_line(const std::string& sha256, const std::string& relative_path);

// Writes the checklist of every regular file under `package_dir` (its own file left out).
// `known` holds the SHA-256 of members already hashed (the evidence copies, checked against
// their sources), keyed by relative path with "/" separators; the rest are hashed here, on
// `workers` threads (0 chooses from the cores). Returns the number of lines written.
std::size_t write_checklist(const std::filesystem::path& package_dir,
                            const std::map<std::string, std::string>& known = {}, unsigned workers = 0);

struct Checklist {
  std::map<std::string, std::string> entries;  // relative path -> lower-case SHA-256
  std::vector<std::string> malformed;          // lines that are no checklist line
  std::vector<std::string> duplicates;         // paths listed more than once
};

// Reads checklist text (the form written above; CR LF line ends accepted).
Checklist parse_checklist(std::string_view text);

}  // namespace quarn::seal
