/*
 * Each hit is packed into a fixed 48-byte head followed by the window's bytes and, only when the
 * match is not a stretch of the window, the match's own bytes, and appended to a spill file made
 * by the first append. Reading walks the same layout from a range's begin offset: each head's
 * sizes give its body's length, so the next record is always found, and records refused by the
 * label filter are skipped without being taken.
 */
#include "selectors/hit_store.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace quarn::selectors {

namespace {

// The match lies outside the window (the window is stripped, a match of spaces need not be in
// it): its bytes follow the window's.
constexpr std::uint32_t MATCH_APART = std::numeric_limits<std::uint32_t>::max();

struct Head {
  const HitLabel* label;
  const ScanOrigin* origin;
  std::uint64_t line_number;
  std::int64_t timestamp_us;
  std::uint32_t window_size;
  std::uint32_t match_size;
  std::uint32_t match_at;  // the match's offset in the window, or MATCH_APART
  std::uint32_t unused;    // fills the padding, so no byte written out is left unset
};
static_assert(sizeof(Head) == 48);

// Sizes equal to MATCH_APART or more are refused, so an offset into the window, never larger than
// the window's size, can never be mistaken for MATCH_APART.
std::uint32_t checked_size(std::size_t n) {
  if (n >= MATCH_APART) throw std::runtime_error("A selector hit is too long to be recorded");
  return static_cast<std::uint32_t>(n);
}

// The bytes after the head: a 40-byte window with a 5-byte match inside it gives 40; with the
// match apart, 45.
std::size_t body_size(const Head& h) {
  return std::size_t{h.window_size} + (h.match_at == MATCH_APART ? std::size_t{h.match_size} : 0);
}

}  // namespace

void HitStore::append(const SelectorHit& hit) {
  Head head{hit.selector,
            hit.origin,
            hit.line_number,
            hit.timestamp.time_since_epoch().count(),
            checked_size(hit.window.size()),
            checked_size(hit.match.size()),
            MATCH_APART,
            0};
  const char* w = hit.window.data();
  // The match counts as inside when its bytes lie within the window's span. An empty match gets
  // offset 0 and stores no bytes.
  if (hit.match.empty() || (hit.match.data() >= w && hit.match.data() + hit.match.size() <= w + hit.window.size()))
    head.match_at = hit.match.empty() ? 0 : static_cast<std::uint32_t>(hit.match.data() - w);
  if (!_file) _file.emplace(_directory, "the selector hits", _piece);
  // The size passed must equal what the callback writes: head, window, then the match only when it
  // is apart, the same sum body_size gives when reading.
  _file->append_with(sizeof head + body_size(head), [&](char* to) {
    std::memcpy(to, &head, sizeof head);
    to += sizeof head;
    if (!hit.window.empty()) std::memcpy(to, hit.window.data(), hit.window.size());
    if (head.match_at == MATCH_APART) std::memcpy(to + hit.window.size(), hit.match.data(), hit.match.size());
  });
  ++_count;
}

void HitStore::for_each(HitRange range, const Visit& fn) const {
  for_each_of(range, [](const HitLabel*) { return true; }, [&](const SelectorHit& hit) {
    fn(hit);
    return true;
  });
}

void HitStore::for_each_of(HitRange range, const std::function<bool(const HitLabel*)>& keep,
                           const std::function<bool(const SelectorHit&)>& fn) const {
  if (!_file || range.begin >= range.end) return;
  base::SpillReader reader(*_file, range.begin, range.end);
  while (!reader.done()) {
    // Copied into a local head because a string_view's bytes carry no alignment for Head.
    Head head{};
    std::memcpy(&head, reader.take(sizeof head).data(), sizeof head);
    const std::size_t n = body_size(head);
    if (!keep(head.label)) {
      reader.skip(n);
      continue;
    }
    const std::string_view body = reader.take(n);
    SelectorHit hit;
    hit.selector = head.label;
    hit.origin = head.origin;
    hit.line_number = static_cast<std::size_t>(head.line_number);
    hit.timestamp = base::TimePoint(std::chrono::microseconds(head.timestamp_us));
    hit.window = body.substr(0, head.window_size);
    // Views into the body, so they stay valid only until the reader moves on, which is why the hit
    // is usable only during the call.
    hit.match = head.match_at == MATCH_APART ? body.substr(head.window_size, head.match_size)
                                             : hit.window.substr(head.match_at, head.match_size);
    // A false return from fn stops the walk after this record.
    if (!fn(hit)) return;
  }
}

}  // namespace quarn::selectors
