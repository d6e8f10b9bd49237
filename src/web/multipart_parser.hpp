#pragma once
// Parser for "multipart/form-data" request bodies. It works on a byte view, so the body may
// be a memory-mapped file: file parts come back as views into that body, never as copies.
// It never fails; what it cannot read it skips.
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::web {

struct MultipartFile {
  std::optional<std::string> name;  // the part's form field name
  std::string filename;             // exactly as the part's Content-Disposition gives it
  std::string_view data;            // the part's content: a view into the parsed body
  std::string content_type;         // "application/octet-stream" when the part has none
};

struct MultipartResult {
  std::map<std::string, std::string> fields;
  std::vector<MultipartFile> files;
};

class MultipartParser {
 public:
  // Told, while the body is searched, that the bytes [begin, end) have been scanned, so a
  // mapped body can drop those pages from memory (they are read again if needed).
  using ScanProgress = std::function<void(std::size_t begin, std::size_t end)>;

  static MultipartResult parse(std::string_view body, std::string_view content_type,
                               const ScanProgress& scanned = {});

  // The boundary parameter of a Content-Type value, or "" when there is none.
  static std::string boundary_of(std::string_view content_type);
};

}  // namespace quarn::web
