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
const char* const OTHER_TEXT = "a boundary is followed by other text on its line (the boundary occurs inside the content?)";

// After a delimiter that is not the closing one, the rest of its line may only be white
// space (transport padding). The reason for refusing the body, or "" when the line is fine.
std::string delimiter_line_error(std::string_view body, std::size_t start) {
  std::size_t eol = start;
  while (eol < body.size() && (body[eol] == ' ' || body[eol] == '\t')) ++eol;
  if (eol == body.size() || body.substr(start) == "-" || (body[eol] == '\r' && eol + 1 == body.size()))
    return CUT_SHORT;
  if (body[eol] != '\n' && body.substr(eol, 2) != "\r\n")
    return OTHER_TEXT;
  return "";
}

// Drops the line end that separates a part's content from the next delimiter.
std::string_view without_final_line_end(std::string_view content) {
  if (base::ends_with(content, "\r\n")) {
    content.remove_suffix(2);
  } else if (base::ends_with(content, "\n")) {
    content.remove_suffix(1);
  }
  return content;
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
  return {piece.substr(0, sep), without_final_line_end(piece.substr(sep + (sep == crlf ? 4 : 2))), ""};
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

// What a part's header block says of it. A part with a file name is a file; one with only
// a (non-empty) name is a form field; any other part is dropped.
struct PartHeader {
  std::optional<std::string> name;
  std::string filename;
  std::string content_type;
  bool is_file() const { return !filename.empty(); }
  bool is_field() const { return filename.empty() && name && !name->empty(); }
};

PartHeader parse_part_header(std::string_view header_block) {
  std::map<std::string, std::string> headers = part_headers(header_block);
  PartHeader part;
  if (auto it = headers.find("content-disposition"); it != headers.end()) {
    for (const std::string& raw_item : base::split(it->second, ";")) {
      std::string item = base::strip(raw_item);
      if (base::starts_with(item, "name=")) {
        part.name = strip_quotes(std::string_view(item).substr(5));
      } else if (base::starts_with(item, "filename=")) {
        part.filename = strip_quotes(std::string_view(item).substr(9));
      }
    }
  }
  auto ct = headers.find("content-type");
  part.content_type = ct != headers.end() ? ct->second : std::string("application/octet-stream");
  return part;
}

void add_part(MultipartResult& result, std::string_view header_block, std::string_view content) {
  PartHeader part = parse_part_header(header_block);
  if (part.is_file()) {
    result.files.push_back(MultipartFile{part.name, part.filename, content, part.content_type});
  } else if (part.is_field()) {
    result.fields[*part.name] = base::decode_utf8_replace(content);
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

namespace quarn::web {

MultipartStream::MultipartStream(std::string_view content_type, MultipartReceiver& receiver) : _receiver(receiver) {
  const std::string boundary = MultipartParser::boundary_of(content_type);
  if (boundary.empty()) {
    _fail("the Content-Type has no boundary parameter");
  } else {
    _delimiter = "--" + boundary;
  }
}

std::size_t MultipartStream::feed(std::string_view data, bool at_end) {
  _seen_bytes = _seen_bytes || !data.empty();
  std::size_t used = 0;
  while (_state != State::Done && _state != State::Failed) {
    const State before = _state;
    std::size_t n = _step(data.substr(used), at_end);
    if (n == NEED_MORE) break;
    used += n;
    if (n == 0 && _state == before) break;
  }
  // What follows the closing delimiter (the epilogue) and what follows a refusal is dropped.
  if (_state == State::Done || _state == State::Failed) return data.size();
  return used;
}

std::size_t MultipartStream::_step(std::string_view data, bool at_end) {
  switch (_state) {
    case State::Preamble: return _preamble(data, at_end);
    case State::AfterDelimiter: return _after_delimiter(data, at_end);
    case State::PartHeader: return _part_header(data, at_end);
    case State::Content: return _content(data, at_end);
    case State::Doomed: return _doomed(data, at_end);
    default: return NEED_MORE;
  }
}

std::size_t MultipartStream::_fail(std::string message) {
  _error = std::move(message);
  _state = State::Failed;
  return 0;
}

// Everything before the first delimiter is ignored; the last bytes are kept in case a
// delimiter begins there.
std::size_t MultipartStream::_preamble(std::string_view data, bool at_end) {
  std::size_t hit = find_from(data, _delimiter, 0);
  if (hit != std::string_view::npos) {
    _state = State::AfterDelimiter;
    return hit + _delimiter.size();
  }
  if (at_end) return _fail(_seen_bytes ? "the boundary does not occur in the body" : "the body is empty");
  const std::size_t keep = _delimiter.size() - 1;
  return data.size() > keep ? data.size() - keep : NEED_MORE;
}

// The closing "--", or blanks and a line end. The line stays in `data`: it begins the part's
// header block, as in parse().
std::size_t MultipartStream::_after_delimiter(std::string_view data, bool at_end) {
  if (data.size() < 2 && !at_end) return NEED_MORE;
  if (!_padding_overflow) {
    if (data.substr(0, 2) == "--") {
      _state = State::Done;
      return 2;
    }
    if (at_end && data == "-") return _fail(CUT_SHORT);
  }
  std::size_t i = 0;
  while (i < data.size() && (data[i] == ' ' || data[i] == '\t')) ++i;
  std::size_t line = 0;
  if (i == data.size() || (data[i] == '\r' && i + 1 == data.size())) {
    if (at_end) return _fail(CUT_SHORT);
    if (data.size() < hold_bytes()) return NEED_MORE;
    // Padding longer than any header: the part is refused once its line is seen to be fine.
    _padding_overflow = true;
    return i;
  }
  if (data[i] == '\n') {
    line = i + 1;
  } else if (data.substr(i, 2) == "\r\n") {
    line = i + 2;
  } else {
    return _fail(OTHER_TEXT);
  }
  if (_padding_overflow) {
    _state = State::Doomed;
    _doomed_error = fmt::format("a part's header is larger than {} bytes", MultipartParser::MAX_PART_HEADER_BYTES);
    return line;
  }
  _state = State::PartHeader;
  return 0;
}

// The part's header block, from just after its delimiter to the first blank line, judged as
// split_part() judges it.
std::size_t MultipartStream::_part_header(std::string_view data, bool at_end) {
  constexpr std::size_t MAX = MultipartParser::MAX_PART_HEADER_BYTES;
  std::string_view head = data.substr(0, std::min(data.size(), MAX + 4));
  const std::size_t crlf = find_from(head, "\r\n\r\n", 0);
  const std::size_t sep = std::min(crlf, find_from(head, "\n\n", 0));
  const std::size_t limit = sep != std::string_view::npos ? sep : head.size();
  const std::size_t hit = find_from(data.substr(0, std::min(data.size(), limit + _delimiter.size() - 1)), _delimiter, 0);
  if (hit != std::string_view::npos && hit < limit) return _fail(split_part(data.substr(0, hit)).error);
  if (sep != std::string_view::npos && sep <= MAX) {
    PartHeader part = parse_part_header(data.substr(0, sep));
    _part = part.is_file() ? Part::File : part.is_field() ? Part::Field : Part::Dropped;
    if (_part == Part::File) _receiver.begin_file(part.name, part.filename, part.content_type);
    if (_part == Part::Field) _field_name = *part.name, _field_value.clear();
    _state = State::Content;
    return sep + (sep == crlf ? 4 : 2);
  }
  if (sep != std::string_view::npos || data.size() >= MAX + 4 + _delimiter.size() - 1) {
    _state = State::Doomed;
    _doomed_error = fmt::format("a part's header is larger than {} bytes", MAX);
    return 0;
  }
  return at_end ? _fail(CUT_SHORT) : NEED_MORE;
}

// Content goes on as it comes, less the last bytes, which may be the line end and the start
// of the next delimiter.
std::size_t MultipartStream::_content(std::string_view data, bool at_end) {
  const std::size_t hit = find_from(data, _delimiter, 0);
  if (hit != std::string_view::npos) {
    _emit(without_final_line_end(data.substr(0, hit)));
    if (_state == State::Failed) return 0;
    _end_part();
    _state = State::AfterDelimiter;
    return hit + _delimiter.size();
  }
  if (at_end) return _fail(CUT_SHORT);
  const std::size_t keep = _delimiter.size() + 1;
  if (data.size() <= keep) return NEED_MORE;
  _emit(data.substr(0, data.size() - keep));
  return data.size() - keep;
}

// A part whose header is too large: refused when its delimiter shows the body was whole.
std::size_t MultipartStream::_doomed(std::string_view data, bool at_end) {
  if (find_from(data, _delimiter, 0) != std::string_view::npos) return _fail(_doomed_error);
  if (at_end) return _fail(CUT_SHORT);
  const std::size_t keep = _delimiter.size() - 1;
  return data.size() > keep ? data.size() - keep : NEED_MORE;
}

void MultipartStream::_emit(std::string_view content) {
  if (content.empty()) return;
  if (_part == Part::File) {
    _receiver.file_data(content);
  } else if (_part == Part::Field) {
    if (_field_value.size() + content.size() > MAX_FIELD_BYTES) {
      _fail(fmt::format("a form field is larger than {} bytes", MAX_FIELD_BYTES));
      return;
    }
    _field_value.append(content);
  }
}

void MultipartStream::_end_part() {
  if (_part == Part::File) _receiver.end_file();
  if (_part == Part::Field) _fields[_field_name] = base::decode_utf8_replace(_field_value);
  _part = Part::Dropped;
}

}  // namespace quarn::web
