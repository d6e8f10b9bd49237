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

// Told of each file part as MultipartStream finds it: its header, then its content in
// pieces as they arrive, then its end. Form fields are kept by the stream itself.
class MultipartReceiver {
 public:
  virtual ~MultipartReceiver() = default;
  virtual void begin_file(const std::optional<std::string>& name, const std::string& filename,
                          const std::string& content_type) = 0;
  virtual void file_data(std::string_view bytes) = 0;
  virtual void end_file() = 0;
};

// The same reading of a multipart body as MultipartParser::parse, taken as the bytes
// arrive, so that an upload is written to its file (and hashed) straight from the receive
// buffer and the body is never held or read back whole. It takes and refuses exactly the
// bodies parse() takes and refuses, with the same messages; a refusal may come after some
// file parts were handed on, so the receiver must keep them provisional until finished()
// says the body was well formed.
//
// The caller keeps the bytes feed() did not take and offers them again in front of the
// next ones; it must be able to hold at least hold_bytes() of them.
class MultipartStream {
 public:
  // Largest form field (a part without a file name) kept in memory.
  static constexpr std::size_t MAX_FIELD_BYTES = std::size_t{1} << 20;

  MultipartStream(std::string_view content_type, MultipartReceiver& receiver);

  // Takes bytes from the front of `data` and returns how many; `at_end` says that `data`
  // ends the body (then everything is taken and the outcome is settled).
  std::size_t feed(std::string_view data, bool at_end = false);

  std::size_t hold_bytes() const { return MultipartParser::MAX_PART_HEADER_BYTES + 4 + _delimiter.size() + 2; }
  // The body was read to its closing delimiter and is well formed.
  bool finished() const { return _state == State::Done; }
  // Why the body was refused, or "" while it has not been.
  const std::string& error() const { return _error; }
  const std::map<std::string, std::string>& fields() const { return _fields; }

 private:
  enum class State { Preamble, AfterDelimiter, PartHeader, Content, Doomed, Done, Failed };
  static constexpr std::size_t NEED_MORE = static_cast<std::size_t>(-1);

  std::size_t _step(std::string_view data, bool at_end);
  std::size_t _preamble(std::string_view data, bool at_end);
  std::size_t _after_delimiter(std::string_view data, bool at_end);
  std::size_t _part_header(std::string_view data, bool at_end);
  std::size_t _content(std::string_view data, bool at_end);
  std::size_t _doomed(std::string_view data, bool at_end);
  void _emit(std::string_view content);
  void _end_part();
  std::size_t _fail(std::string message);

  MultipartReceiver& _receiver;
  std::string _delimiter;
  State _state = State::Preamble;
  std::string _error;
  std::map<std::string, std::string> _fields;
  bool _seen_bytes = false;
  // Blanks after a delimiter were more than a part header may hold.
  bool _padding_overflow = false;
  std::string _doomed_error;
  // The part being read: a file, a field (whose content gathers in _field_value), or neither.
  enum class Part { File, Field, Dropped } _part = Part::Dropped;
  std::string _field_name;
  std::string _field_value;
};

}  // namespace quarn::web
