/*
 * Carves stable copies of texts out of growing blocks and hands out shared origins and labels.
 * reserve bumps a pointer through the current block and opens a new block when the request does
 * not fit; both keep overloads copy into what it returns. origin and label reuse only the entry
 * they appended last, so a pair shared with an earlier, non-consecutive request gets a new entry;
 * the deques keep every earlier pointer valid as entries are added.
 */
#include "selectors/record_store.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>


namespace quarn::selectors {

namespace {

// The size that shared blocks stop doubling at: 8 MiB.
constexpr std::size_t LARGEST_BLOCK = std::size_t{8} << 20;

}  // namespace

char* RecordStore::reserve(std::size_t n) {
  // When a shared block runs short, its unused tail is given up for good; nothing goes back to
  // fill it.
  if (n > _left) {
    // Blocks grow from small (an engine that sees a few indicators stays small) to
    // LARGEST_BLOCK. A text larger than a quarter block gets a block of its own, and the
    // current block stays in use.
    if (n > _next_block / 4) {
      // For example, with _next_block at 64 KiB, a 20 KiB text gets an exact 20 KiB block, while
      // _free and _left still point into the earlier block.
      return _blocks.emplace_back(n).data();
    }
    _free = _blocks.emplace_back(_next_block).data();
    _left = _next_block;
    _next_block = std::min(_next_block * 2, LARGEST_BLOCK);
  }
  char* at = _free;
  _free += n;
  _left -= n;
  return at;
}

std::string_view RecordStore::keep(std::string_view text) {
  // Empty text takes no space and comes back as an empty view.
  if (text.empty()) return {};
  char* at = reserve(text.size());
  std::memcpy(at, text.data(), text.size());
  return {at, text.size()};
}

std::string_view RecordStore::keep(std::string_view a, std::string_view b, std::string_view c) {
  const std::size_t n = a.size() + b.size() + c.size();
  if (n == 0) return {};
  char* at = reserve(n);
  std::memcpy(at, a.data(), a.size());
  std::memcpy(at + a.size(), b.data(), b.size());
  std::memcpy(at + a.size() + b.size(), c.data(), c.size());
  return {at, n};
}

const ScanOrigin* RecordStore::origin(std::string_view evidence_id, std::string_view filename) {
  if (!_origins.empty() && _origins.back().evidence_id == evidence_id && _origins.back().filename == filename)
    return &_origins.back();
  // try_emplace leaves an existing id's ordinal as it is, so a repeated id keeps the number it
  // first got; a new id is numbered by the count of ids before it.
  const auto ordinal = _evidence_ordinals.try_emplace(std::string(evidence_id), _evidence_ordinals.size()).first;
  _origins.push_back(ScanOrigin{std::string(evidence_id), std::string(filename), ordinal->second});
  return &_origins.back();
}

const HitLabel* RecordStore::label(std::string_view id, std::string_view value) {
  if (!_labels.empty() && _labels.back().id == id && _labels.back().value == value) return &_labels.back();
  _labels.push_back(HitLabel{std::string(id), std::string(value)});
  return &_labels.back();
}

}  // namespace quarn::selectors
