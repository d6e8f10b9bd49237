#include "selectors/record_store.hpp"

#include <algorithm>
#include <cstring>

namespace quarn::selectors {

namespace {
constexpr std::size_t BLOCK = std::size_t{1} << 20;
}

char* RecordStore::reserve(std::size_t n) {
  if (n > _left) {
    // A text larger than a block gets a block of its own; the current block stays in use.
    if (n > BLOCK / 4) {
      _blocks.push_back(std::make_unique_for_overwrite<char[]>(n));
      return _blocks.back().get();
    }
    _blocks.push_back(std::make_unique_for_overwrite<char[]>(BLOCK));
    _free = _blocks.back().get();
    _left = BLOCK;
  }
  char* at = _free;
  _free += n;
  _left -= n;
  return at;
}

std::string_view RecordStore::keep(std::string_view text) {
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
  _origins.push_back(ScanOrigin{std::string(evidence_id), std::string(filename)});
  return &_origins.back();
}

const HitLabel* RecordStore::label(std::string_view id, std::string_view value) {
  if (!_labels.empty() && _labels.back().id == id && _labels.back().value == value) return &_labels.back();
  _labels.push_back(HitLabel{std::string(id), std::string(value)});
  return &_labels.back();
}

}  // namespace quarn::selectors
