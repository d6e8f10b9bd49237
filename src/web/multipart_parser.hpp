#pragma once
// Parser for "multipart/form-data" request bodies. It works on a byte view, so the body may
// be a memory-mapped file: file parts come back as views into that body, never as copies.
//
// A body is taken whole or not at all. Uploads become evidence, so a body that is not well
// formed (no boundary, a boundary that never appears, a part whose header has no end or is
// too large, a delimiter followed by other text, no closing delimiter) is refused with a
// message rather than read as far as it goes: a transfer cut short must never leave a
// shortened file that looks complete.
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
  // Why the body was refused, for the client; empty when it is well formed. A refused body
  // has no fields and no files.
  std::string error;
};

class MultipartParser {
 public:
  // Told, while the body is searched, that the bytes [begin, end) have been scanned, so a
  // mapped body can drop those pages from memory (they are read again if needed).
  using ScanProgress = std::function<void(std::size_t begin, std::size_t end)>;

  // Largest header block of one part (its Content-Disposition and Content-Type lines).
  static constexpr std::size_t MAX_PART_HEADER_BYTES = 16384;

  [[nodiscard]] static MultipartResult parse(std::string_view body, std::string_view content_type,
                               const ScanProgress& scanned = {});

  // The boundary parameter of a Content-Type value, or "" when there is none.
  static std::string boundary_of(std::string_view content_type);
};

}  // namespace quarn::web
