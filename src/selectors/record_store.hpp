#pragma once
// Storage behind the hit and indicator records. A dense log yields hundreds of thousands of
// hits and occurrences; as separate heap strings and JSON trees they cost kilobytes each.
// Here the texts they quote are copied into large append-only blocks and the records hold
// views into them, and the evidence id and file name of a scan are kept once and shared by
// every record of that scan. The selectors' hits go out to a file as they are found
// (HitStore), referring to their origin and label here.
//
// Nothing is ever removed or moved, so views and pointers stay valid for the store's life.
// A store belongs to one engine (or one stand-alone selector or indicator) and is shared
// with copies of them; like the engine, it takes no locks.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/huge_buffer.hpp"
#include "selectors/hit_store.hpp"

namespace quarn::selectors {

// The evidence id and file name a scan was given.
struct ScanOrigin {
  std::string evidence_id;
  std::string filename;
  // Which distinct evidence id of the store this is, numbered as the ids first appear, so
  // that an indicator can count its evidence items as its occurrences come in.
  std::uint32_t evidence_ordinal = 0;
};

// The id and value a selector had when it produced a hit.
struct HitLabel {
  std::string id;
  std::string value;
};

class RecordStore {
 public:
  RecordStore() = default;
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // A stable copy of `text`.
  std::string_view keep(std::string_view text);
  // A stable copy of a + b + c, written straight into the store.
  std::string_view keep(std::string_view a, std::string_view b, std::string_view c);
  // The origin for this id and file name; consecutive requests for the same pair share one.
  const ScanOrigin* origin(std::string_view evidence_id, std::string_view filename);
  const HitLabel* label(std::string_view id, std::string_view value);
  // The selectors' hits, written out as they are found (see HitStore).
  HitStore& hits() { return _hits; }
  const HitStore& hits() const { return _hits; }
  // Where records too many to hold go (the system's temporary folder by default); also where
  // the hits' file is made.
  void set_spill_directory(std::filesystem::path directory) {
    _hits.set_directory(directory);
    _spill_directory = std::move(directory);
  }
  const std::filesystem::path& spill_directory() const { return _spill_directory; }

 private:
  char* reserve(std::size_t n);

  // Large blocks are on huge pages: a dense scan fills tens of megabytes here, and faulting
  // them in 4 KiB pages costs more than copying the texts.
  std::vector<base::HugeBuffer> _blocks;
  std::size_t _next_block = std::size_t{64} << 10;
  char* _free = nullptr;
  std::size_t _left = 0;
  std::deque<ScanOrigin> _origins;
  std::unordered_map<std::string, std::uint32_t> _evidence_ordinals;
  std::deque<HitLabel> _labels;
  HitStore _hits;
  std::filesystem::path _spill_directory;
};

}  // namespace quarn::selectors
