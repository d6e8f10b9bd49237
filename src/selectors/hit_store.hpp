#pragma once
// The selector hits of an engine (or of a stand-alone selector), written out as they are
// found. A selector such as "a" has millions of hits in a large text; each is appended here as
// one packed record, with copies of its quoted window and its match, to a base::SpillFile, so
// what stays in memory is the file's buffer whatever the number of hits. The records are read
// back front to back, all of them or a stretch of them (one scan's), each handed out as a
// SelectorHit whose views are valid only during the call.
//
// A record is a fixed head (the hit's label and origin, which live in the RecordStore that
// holds this store and so outlive its file, the line number, the time, the sizes and where the
// match lies), then the window's bytes, then the match's own bytes when the match is not a
// stretch of the window.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <string>
#include <string_view>

#include "base/json_writer.hpp"
#include "base/spill_file.hpp"
#include "base/time_util.hpp"

namespace quarn::selectors {

struct ScanOrigin;
struct HitLabel;

// One match of a selector. Its label and origin live in a RecordStore; its views in the text
// while it is being recorded, in a HitStore's buffer while it is read back.
struct SelectorHit {
  const HitLabel* selector = nullptr;
  const ScanOrigin* origin = nullptr;
  std::size_t line_number = 0;
  std::string_view match;
  std::string_view window;  // the quoted stretch of the line, stripped
  base::TimePoint timestamp{};

  // The record's context: the window between "..." and "...".
  std::string context() const;
  base::Json to_dict() const;
  void write_json(base::JsonStream& out) const;
};

// A stretch of a HitStore, as offsets: the hits appended between two calls to end().
struct HitRange {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
};

class HitStore {
 public:
  HitStore() = default;
  HitStore(const HitStore&) = delete;
  HitStore& operator=(const HitStore&) = delete;

  // Where the file is made (the system's temporary folder by default) and how much is
  // gathered in memory before it is written out; both take effect only before the first hit.
  void set_directory(std::filesystem::path directory) { _directory = std::move(directory); }
  void set_piece(std::size_t bytes) { _piece = bytes; }

  // Appends `hit`, copying its window and match; its label and origin must outlive the store.
  // Throws std::runtime_error when the record cannot be written (a full disk).
  void append(const SelectorHit& hit);
  std::uint64_t end() const { return _file ? _file->size() : 0; }
  std::size_t size() const { return _count; }
  // Whether any of it went to the file.
  bool on_disk() const { return _file && _file->on_disk(); }

  using Visit = std::function<void(const SelectorHit&)>;
  void for_each(const Visit& fn) const { for_each(HitRange{0, end()}, fn); }
  void for_each(HitRange range, const Visit& fn) const;
  // The hits of `range` whose label `keep` accepts, until `fn` returns false.
  void for_each_of(HitRange range, const std::function<bool(const HitLabel*)>& keep,
                   const std::function<bool(const SelectorHit&)>& fn) const;

 private:
  std::filesystem::path _directory;
  std::size_t _piece = base::SpillFile::PIECE;
  std::optional<base::SpillFile> _file;  // made with the first hit
  std::size_t _count = 0;
};

}  // namespace quarn::selectors
