#include "selectors/scan_contexts.hpp"

#include <algorithm>

namespace quarn::selectors {

namespace {

constexpr std::uint64_t ALL = ~std::uint64_t{0};

bool holds(std::string_view outer, std::string_view inner) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

}  // namespace

ScanContexts::ScanContexts(RecordStore& store, std::string_view text)
    : _store(store), _text(text), _shared(text.size() < UINT32_MAX) {}

ScanContexts::~ScanContexts() {
  if (_copied) return;
  // Left early (an interrupt): without runs, kept() gives each noted hit copies of its own.
  try {
    _runs.clear();
    point_hits_at_copies();
  } catch (...) {
    // Out of memory: the hits lose their quotes rather than keep views of a text that is gone.
    for (SelectorHit* hit : _hits)
      if (in_text(hit->window)) hit->window = hit->match = {};
  }
}

void ScanContexts::point_hits_at_copies() {
  for (SelectorHit* hit : _hits) {
    const std::string_view window = hit->window;
    if (!in_text(window)) continue;  // already a copy
    const std::string_view copy = kept(window);
    if (holds(window, hit->match))
      hit->match = copy.substr(static_cast<std::size_t>(hit->match.data() - window.data()), hit->match.size());
    hit->window = copy;
  }
}

void ScanContexts::note(std::string_view window) {
  if (!_shared || window.empty() || !in_text(window)) return;
  if (_covered.empty()) _covered.assign((_text.size() + 63) / 64, 0);
  const std::size_t start = static_cast<std::size_t>(window.data() - _text.data());
  const std::size_t last = start + window.size() - 1;
  const std::size_t first_word = start / 64;
  const std::size_t last_word = last / 64;
  const std::uint64_t head = ALL << (start % 64);
  const std::uint64_t tail = ALL >> (63 - last % 64);
  if (first_word == last_word) {
    _covered[first_word] |= head & tail;
    return;
  }
  _covered[first_word] |= head;
  for (std::size_t w = first_word + 1; w < last_word; ++w) _covered[w] = ALL;
  _covered[last_word] |= tail;
}

void ScanContexts::note_hit(SelectorHit& hit) {
  note(hit.window);
  _hits.push_back(&hit);
}

void ScanContexts::copy() {
  const std::size_t words = _covered.size();
  std::size_t w = 0;
  std::uint64_t bits = words > 0 ? _covered[0] : 0;
  while (true) {
    // The next covered byte starts a run ...
    while (bits == 0 && ++w < words) bits = _covered[w];
    if (w >= words) break;
    const std::size_t start = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
    // ... which ends before the next byte not covered.
    std::uint64_t gaps = ~_covered[w] & (ALL << (start % 64));
    while (gaps == 0 && ++w < words) gaps = ~_covered[w];
    const std::size_t end = w >= words ? _text.size() : w * 64 + static_cast<std::size_t>(__builtin_ctzll(gaps));
    _runs.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), nullptr});
    if (w >= words) break;
    bits = _covered[w] & (ALL << (end % 64));
  }
  std::vector<std::uint64_t>().swap(_covered);  // gone before the copies take its place
  for (Run& run : _runs) run.copy = _store.keep(_text.substr(run.start, run.end - run.start)).data();

  point_hits_at_copies();
  _copied = true;
  std::vector<SelectorHit*>().swap(_hits);
}

std::string_view ScanContexts::kept(std::string_view window) {
  if (window.empty()) return {};
  if (!_shared || !in_text(window)) return _store.keep(window);
  const std::size_t start = static_cast<std::size_t>(window.data() - _text.data());
  auto holds_start = [&](std::size_t i) { return i < _runs.size() && _runs[i].start <= start && start < _runs[i].end; };
  // Look-ups mostly come in text order: the previous run or the next one.
  if (!holds_start(_last)) {
    if (holds_start(_last + 1)) {
      ++_last;
    } else {
      auto after = std::upper_bound(_runs.begin(), _runs.end(), start,
                                    [](std::size_t s, const Run& r) { return s < r.start; });
      _last = after == _runs.begin() ? 0 : static_cast<std::size_t>(after - _runs.begin()) - 1;
    }
  }
  if (!holds_start(_last) || start + window.size() > _runs[_last].end) return _store.keep(window);  // not noted
  return {_runs[_last].copy + (start - _runs[_last].start), window.size()};
}

}  // namespace quarn::selectors
