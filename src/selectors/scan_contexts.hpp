#pragma once
// The quoted windows of the selector hits of one scan, copied once. Neighbouring hits quote
// overlapping stretches of the text, so a copy per window holds the same bytes several times
// over. Instead a scan first notes every hit while its window is still a view of its text;
// copy() then copies the union of the noted windows into the store once, and points each hit
// at its part of that copy.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "selectors/record_store.hpp"

namespace quarn::selectors {

class ScanContexts {
 public:
  ScanContexts(RecordStore& store, std::string_view text);
  // A scan left before copy() still leaves its noted hits pointing at copies.
  ~ScanContexts();
  ScanContexts(const ScanContexts&) = delete;
  ScanContexts& operator=(const ScanContexts&) = delete;

  // A hit whose window and match are views into the text; copy() points them at the copy.
  void note_hit(SelectorHit& hit);
  // Copies the noted windows. Nothing may be noted afterwards.
  void copy();

 private:
  struct Run {
    std::uint32_t start;
    std::uint32_t end;
    const char* copy;
  };
  // A window (a view into the text) that kept() will be asked for.
  void note(std::string_view window);
  // The stable copy of a noted window, after copy(); a window of a text too long for 32-bit
  // offsets, or one not noted, is copied on its own. Look-ups in text order are the fastest.
  std::string_view kept(std::string_view window);
  // Points every noted hit still quoting the text at kept() copies.
  void point_hits_at_copies();
  bool in_text(std::string_view window) const {
    return window.data() >= _text.data() && window.data() + window.size() <= _text.data() + _text.size();
  }

  RecordStore& _store;
  std::string_view _text;
  bool _shared;
  std::vector<std::uint64_t> _covered;  // one bit per byte of the text, once a hit is noted
  std::vector<Run> _runs;               // the copied stretches, in text order
  std::size_t _last = 0;                // the run the previous look-up found
  std::vector<SelectorHit*> _hits;
  bool _copied = false;
};

}  // namespace quarn::selectors
