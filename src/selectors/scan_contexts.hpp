#pragma once
// The quoted windows of one scan, copied once. Neighbouring matches quote overlapping
// stretches of the text (a line of a dense log is quoted for each of its indicators and
// selector hits), so a copy per window holds the same bytes several times over. Instead a
// scan first notes every window it will quote while they are still views of its text; copy()
// then copies the union of the noted windows into the store once, and kept() gives each
// window as a view of that copy. For a dense log that is about half the bytes.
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

  // Whether windows are shared at all: texts too long for 32-bit offsets copy each window on
  // its own.
  bool shared() const { return _shared; }
  // A window (a view into the text) that kept() will be asked for.
  void note(std::string_view window);
  // A hit whose window and match are views into the text; copy() points them at the copy.
  void note_hit(SelectorHit& hit);
  // Copies the noted windows. Nothing may be noted afterwards.
  void copy();
  // The stable copy of a noted window, after copy(). Look-ups in text order are the fastest.
  std::string_view kept(std::string_view window);

 private:
  struct Run {
    std::uint32_t start;
    std::uint32_t end;
    const char* copy;
  };
  // Points every noted hit still quoting the text at kept() copies.
  void point_hits_at_copies();
  bool in_text(std::string_view window) const {
    return window.data() >= _text.data() && window.data() + window.size() <= _text.data() + _text.size();
  }

  RecordStore& _store;
  std::string_view _text;
  bool _shared;
  std::vector<std::uint64_t> _covered;  // one bit per byte of the text
  std::vector<Run> _runs;               // the copied stretches, in text order
  std::size_t _last = 0;                // the run the previous look-up found
  std::vector<SelectorHit*> _hits;
  bool _copied = false;
};

}  // namespace quarn::selectors
