#include "web/multipart_parser.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "base/unicode.hpp"

namespace quarn::web {
namespace {

// Scanning moves forward in windows of this size so a caller can release what lies behind.
constexpr std::size_t SCAN_WINDOW = std::size_t{8} << 20;

std::string strip_quotes(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && s[b] == '"') ++b;
  while (e > b && s[e - 1] == '"') --e;
  return std::string(s.substr(b, e - b));
}

// Header bytes are read as Latin-1, the way HTTP header values reach the handler.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) base::append_utf8(out, static_cast<char32_t>(c));
  return out;
}

std::size_t find_from(std::string_view hay, std::string_view needle, std::size_t from) {
  if (from > hay.size() || needle.size() > hay.size() - from) return std::string_view::npos;
  const void* p = ::memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
  return p ? static_cast<std::size_t>(static_cast<const char*>(p) - hay.data()) : std::string_view::npos;
}

// Search over a possibly huge body, window by window, reporting each scanned window.
std::size_t find_scanning(std::string_view body, std::string_view needle, std::size_t from,
                          const MultipartParser::ScanProgress& scanned) {
  while (from < body.size()) {
    std::size_t len = std::min(body.size() - from, SCAN_WINDOW + needle.size() - 1);
    std::size_t hit = find_from(body.substr(0, from + len), needle, from);
    if (hit != std::string_view::npos) return hit;
    if (from + len >= body.size()) break;
    if (scanned) scanned(from, from + SCAN_WINDOW);
    from += SCAN_WINDOW;
  }
  return std::string_view::npos;
}

}  // namespace

std::string MultipartParser::boundary_of(std::string_view content_type) {
  for (const std::string& raw : base::split(latin1_to_utf8(content_type), ";")) {
    std::string piece = base::strip(raw);
    if (base::starts_with(piece, "boundary=")) return strip_quotes(std::string_view(piece).substr(9));
  }
  return "";
}

namespace {

MultipartResult refused(std::string message) {
  MultipartResult r;
  r.error = std::move(message);
  return r;
}

const char* const CUT_SHORT = "the body ends before its closing boundary (the transfer was cut short)";

// After a delimiter that is not the closing one, the rest of its line may only be white
// space (transport padding). The reason for refusing the body, or "" when the line is fine.
std::string delimiter_line_error(std::string_view body, std::size_t start) {
  std::size_t eol = start;
  while (eol < body.size() && (body[eol] == ' ' || body[eol] == '\t')) ++eol;
  if (eol == body.size() || body.substr(start) == "-" || (body[eol] == '\r' && eol + 1 == body.size()))
    return CUT_SHORT;
  if (body[eol] != '\n' && body.substr(eol, 2) != "\r\n")
    return "a boundary is followed by other text on its line (the boundary occurs inside the content?)";
  return "";
}

struct PartPieces {
  std::string_view header_block;
  std::string_view content;
  std::string error;
};

// The header block ends at the first blank line, written CRLF CRLF or LF LF; it is looked
// for in the first MAX_PART_HEADER_BYTES only. The content loses the line end before the
// next delimiter.
PartPieces split_part(std::string_view piece) {
  constexpr std::size_t MAX = MultipartParser::MAX_PART_HEADER_BYTES;
  std::string_view head = piece.substr(0, std::min(piece.size(), MAX + 4));
  std::size_t crlf = find_from(head, "\r\n\r\n", 0);
  std::size_t lf = find_from(head, "\n\n", 0);
  std::size_t sep = std::min(crlf, lf);
  if (sep == std::string_view::npos || sep > MAX) {
    if (piece.size() > MAX) return {{}, {}, fmt::format("a part's header is larger than {} bytes", MAX)};
    return {{}, {}, "a part's header does not end with a blank line"};
  }
  std::string_view content = piece.substr(sep + (sep == crlf ? 4 : 2));
  if (base::ends_with(content, "\r\n")) {
    content.remove_suffix(2);
  } else if (base::ends_with(content, "\n")) {
    content.remove_suffix(1);
  }
  return {piece.substr(0, sep), content, ""};
}

// Header names lower-cased, values trimmed; a line without ":" is skipped.
std::map<std::string, std::string> part_headers(std::string_view header_block) {
  std::map<std::string, std::string> headers;
  for (const std::string& raw_line : base::split(base::decode_utf8_replace(header_block), "\n")) {
    std::string line = base::strip(raw_line);
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    headers[base::unicode_lower(base::strip(std::string_view(line).substr(0, colon)))] =
        base::strip(std::string_view(line).substr(colon + 1));
  }
  return headers;
}

// A part with a file name is a file; one with only a (non-empty) name is a form field.
void add_part(MultipartResult& result, std::string_view header_block, std::string_view content) {
  std::map<std::string, std::string> headers = part_headers(header_block);
  std::optional<std::string> name;
  std::string filename;
  if (auto it = headers.find("content-disposition"); it != headers.end()) {
    for (const std::string& raw_item : base::split(it->second, ";")) {
      std::string item = base::strip(raw_item);
      if (base::starts_with(item, "name=")) {
        name = strip_quotes(std::string_view(item).substr(5));
      } else if (base::starts_with(item, "filename=")) {
        filename = strip_quotes(std::string_view(item).substr(9));
      }
    }
  }
  if (!filename.empty()) {
    auto ct = headers.find("content-type");
    result.files.push_back(MultipartFile{
        name, filename, content, ct != headers.end() ? ct->second : std::string("application/octet-stream")});
  } else if (name && !name->empty()) {
    result.fields[*name] = base::decode_utf8_replace(content);
  }
}

}  // namespace

MultipartResult MultipartParser::parse(std::string_view body, std::string_view content_type,
                                       const ScanProgress& scanned) {
  const std::string boundary = boundary_of(content_type);
  if (boundary.empty()) return refused("the Content-Type has no boundary parameter");
  const std::string delim = "--" + boundary;
  std::size_t first = find_scanning(body, delim, 0, scanned);
  if (first == std::string_view::npos)
    return refused(body.empty() ? "the body is empty" : "the boundary does not occur in the body");

  MultipartResult result;
  for (std::size_t start = first + delim.size();;) {
    if (body.substr(start, 2) == "--") return result;  // closing delimiter: the rest is epilogue
    if (std::string error = delimiter_line_error(body, start); !error.empty()) return refused(error);
    std::size_t next = find_scanning(body, delim, start, scanned);
    if (next == std::string_view::npos) return refused(CUT_SHORT);
    PartPieces part = split_part(body.substr(start, next - start));
    if (!part.error.empty()) return refused(part.error);
    add_part(result, part.header_block, part.content);
    start = next + delim.size();
  }
}

}  // namespace quarn::web
