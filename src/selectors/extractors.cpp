// Pre-scans. Every match of a pre-scanned row consists only of characters from a small set
// (the digits and dots of an address, the hexadecimal digits of a hash, ...: the row's
// members). A match therefore lies inside one maximal run ("segment") of such characters,
// and since the patterns look at most one character beyond a match (\b), running the
// expression over a segment, with the character after it in view, finds exactly the matches
// a search over the whole text finds there. Segments that cannot hold a match (too short, no
// "@", no dot before a lower-case letter, a hexadecimal run of the wrong length) are skipped
// without running the expression at all. Non-ASCII characters are treated as possible
// members wherever the pattern uses the Unicode classes \d or \s.
#include "selectors/extractors.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

// The one-pass walk over runs works on SSE2 masks (every x86-64 processor has SSE2).
#if !defined(__SSE2__)
#error "the selectors pre-scan needs SSE2"
#endif
#include <emmintrin.h>

#include "base/unicode.hpp"
#include "selectors/ioc_patterns.hpp"
#include "selectors/text_util.hpp"

namespace quarn::selectors {

namespace {

constexpr std::size_t IOC_CONTEXT = 30;

using Segments = std::vector<SegmentIndex::Segment>;

// Runs `re` over one candidate segment [start, end).
void match_segment(const Regex& re, std::string_view text, std::size_t start, std::size_t end,
                   const std::function<bool(MatchSpan)>& emit) {
  // Keep the character after the segment in view for \b.
  std::size_t limit = end < text.size() ? forward_code_points(text, end, 1, text.size()) : text.size();
  re.for_each_match(text, start, limit, emit);
}

// Whether the character at `i` (the start of a non-ASCII sequence) belongs to a pre-scan that
// admits non-ASCII characters: only Unicode digits and spaces can be matched there by \d or
// \s. Sets `step` to the sequence's length. Binary files decode to long runs of U+FFFD,
// which are tested first.
bool wide_member(std::string_view text, std::size_t i, std::size_t& step) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  if (p[i] == 0xEF && i + 2 < text.size() && p[i + 1] == 0xBF && p[i + 2] == 0xBD) {
    step = 3;
    return false;
  }
  std::size_t k = i;
  const char32_t cp = base::next_code_point(text, k);
  step = k - i;
  return base::is_unicode_decimal(cp) || base::is_unicode_space(cp);
}

// The segments of `scan` inside the run [start, end) of its members as far as bytes tell.
// For a pre-scan that admits non-ASCII characters the run is split again at every non-ASCII
// character that is neither a digit nor a space.
void add_segments(const PreScan& scan, std::string_view text, std::size_t start, std::size_t end, Segments& out) {
  auto add = [&](std::size_t from, std::size_t to) {
    if (to - from >= scan.min_size && scan.may_match(text.substr(from, to - from)))
      out.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)});
  };
  if (!scan.non_ascii()) {
    add(start, end);
    return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t from = start;
  for (std::size_t i = start; i < end;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t step = 1;
    if (!wide_member(text, i, step)) {
      if (i > from) add(from, i);
      from = i + step;
    }
    i += step;
  }
  if (end > from) add(from, end);
}

// The runs of `scan` that contain its anchor byte with a byte of its `anchor_next` after it:
// for pre-scans whose every passing segment holds such a pair, looking for it is much faster
// than walking every run.
void anchored_segments(const PreScan& scan, std::string_view text, Segments& out) {
  const bool* in = scan.members.data();
  const bool* next = scan.anchor_next != nullptr ? scan.anchor_next->data() : nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t from = 0;
  while (from < n) {
    const void* hit = std::memchr(text.data() + from, scan.anchor, n - from);
    if (hit == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    if (next != nullptr && (at + 1 >= n || !next[p[at + 1]])) {
      from = at + 1;
      continue;
    }
    std::size_t start = at;
    while (start > 0 && in[p[start - 1]]) --start;
    std::size_t end = at + 1;
    while (end < n && in[p[end]]) ++end;
    add_segments(scan, text, start, end, out);
    from = end;
  }
}

// The walks over runs of members (every pre-scan without an anchor) in one pass. Each byte
// value's walks are looked up in a table; 64 bytes at a time, the table's bits become one
// mask per walk (a bit per byte), and runs of at least a walk's minimum length are found
// with shifts and ands over two masks at once instead of byte by byte.
struct Walk {
  std::size_t min_size;
  std::function<void(std::size_t, std::size_t)> run;  // a maximal run of members [start, end)
};

constexpr std::size_t MAX_WALKS = 8;  // bits in a table entry
constexpr std::size_t CHUNK = 64;     // words per chunk (4 KiB of text), plus one looked ahead
using WalkTable = std::array<std::uint8_t, 256>;
using Masks = std::array<std::array<std::uint64_t, CHUNK + 1>, MAX_WALKS>;

// Fills the masks of `count` walks for the words [first, first + slots) of the text (zero
// from `slots` on). `codes` takes the table's bits of the chunk's bytes, all written before
// any is read back as a vector (a vector load right after byte stores to the same place
// stalls).
void mask_chunk(const WalkTable& table, std::string_view text, std::size_t count, std::size_t first,
                std::size_t slots, std::uint8_t* codes, Masks& masks) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t from = first * 64;
  const std::size_t have = std::min(slots * 64, text.size() - from);
  for (std::size_t j = 0; j < have; ++j) codes[j] = table[p[from + j]];
  std::memset(codes + have, 0, slots * 64 - have);
  for (std::size_t w = 0; w < count; ++w) {
    const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(7 - w));
    for (std::size_t slot = 0; slot < slots; ++slot) {
      std::uint64_t bits = 0;
      for (std::size_t part = 0; part < 4; ++part) {
        const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(codes + slot * 64 + 16 * part));
        // Bit w of every byte moved to the byte's top bit, which movemask collects.
        bits |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_sll_epi16(x, shift))))
                << (16 * part);
      }
      masks[w][slot] = bits;
    }
    for (std::size_t slot = slots; slot <= CHUNK; ++slot) masks[w][slot] = 0;
  }
}

// Bit j: the `size` bits from bit j on of `low`, continued by `high`, are all set (1 <= size
// <= 64). The two masks are shifted as one 128-bit value; every shift is 1 to 32 places.
inline std::uint64_t run_starts(std::uint64_t low, std::uint64_t high, std::size_t size) {
  auto and_shifted = [&](std::size_t by) {
    low &= (low >> by) | (high << (64 - by));
    high &= high >> by;
  };
  std::size_t have = 1;
  while (have * 2 <= size) {
    and_shifted(have);
    have *= 2;
  }
  if (have < size) and_shifted(size - have);
  return low;
}

void walk_runs(const WalkTable& table, std::vector<Walk>& walks, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t words = (n + 63) / 64;
  const std::size_t count = walks.size();
  Masks masks{};
  std::array<std::size_t, MAX_WALKS> next{};  // per walk: where the next run may start
  alignas(16) std::uint8_t codes[(CHUNK + 1) * 64];
  auto member = [&](std::size_t w, std::size_t i) { return i < n && ((table[p[i]] >> w) & 1) != 0; };

  for (std::size_t first = 0; first < words; first += CHUNK) {
    const std::size_t in_chunk = std::min(CHUNK, words - first);
    // With the word after the chunk.
    mask_chunk(table, text, count, first, std::min(in_chunk + 1, words - first), codes, masks);
    for (std::size_t w = 0; w < count; ++w) {
      const std::size_t size = walks[w].min_size;  // 1 to 64
      const auto& m = masks[w];
      // The first non-member at or after `at`.
      auto end_from = [&](std::size_t at) {
        for (std::size_t k = at / 64 - first; k <= in_chunk && first + k < words; ++k) {
          const std::uint64_t gaps = ~m[k] & (k == at / 64 - first ? ~std::uint64_t{0} << (at % 64) : ~std::uint64_t{0});
          if (gaps != 0) return std::min(n, (first + k) * 64 + static_cast<std::size_t>(__builtin_ctzll(gaps)));
          at = (first + k + 1) * 64;
        }
        while (member(w, at)) ++at;  // a run reaching past the chunk
        return std::min(at, n);
      };
      for (std::size_t k = 0; k < in_chunk; ++k) {
        const std::size_t base = (first + k) * 64;
        if (next[w] >= base + 64) continue;
        // Bit j of `starts`: bytes base + j to base + j + size - 1 are all members.
        std::uint64_t starts = run_starts(m[k], m[k + 1], size);
        if (next[w] > base) starts &= ~std::uint64_t{0} << (next[w] - base);
        while (starts != 0) {
          // The lowest such position after the previous run starts a run: a member just
          // before it would start a longer run further left.
          const std::size_t start = base + static_cast<std::size_t>(__builtin_ctzll(starts));
          const std::size_t end = end_from(start + size);
          walks[w].run(start, end);
          next[w] = end + 1;
          if (next[w] >= base + 64) break;
          starts &= ~std::uint64_t{0} << (next[w] - base);
        }
      }
    }
  }
}

}  // namespace

SegmentIndex::SegmentIndex(std::string_view text) : _segments(EXTRACTORS.size()) {
  if (text.size() >= UINT32_MAX) return;  // offsets are kept in 32 bits; such texts take the per-pattern passes
  // Pre-scans with the same members (the hashes') share one walk, each keeping the runs of
  // its own length; the walk looks for runs as long as the shortest of them needs.
  struct Group {
    const ByteSet* members;
    std::size_t min_size;
    std::vector<std::size_t> rows;
  };
  std::vector<Group> groups;
  for (std::size_t index = 0; index < EXTRACTORS.size(); ++index) {
    const std::optional<PreScan>& scan = EXTRACTORS[index].prescan;
    if (!scan) continue;
    if (scan->anchor != 0) {
      anchored_segments(*scan, text, _segments[index]);
      continue;
    }
    auto same = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return *g.members == scan->members; });
    if (same == groups.end()) {
      groups.push_back({&scan->members, scan->min_size, {index}});
    } else {
      same->min_size = std::min(same->min_size, scan->min_size);
      same->rows.push_back(index);
    }
  }
  if (groups.size() > MAX_WALKS) throw std::logic_error("more pre-scan walks than bits in the table");
  WalkTable table{};
  std::vector<Walk> walks;
  for (const Group& group : groups) {
    for (std::size_t c = 0; c < 256; ++c)
      if ((*group.members)[c]) table[c] |= static_cast<std::uint8_t>(1u << walks.size());
    auto run = [this, text, rows = group.rows](std::size_t start, std::size_t end) {
      for (std::size_t index : rows) add_segments(*EXTRACTORS[index].prescan, text, start, end, _segments[index]);
    };
    // Runs of 64 or more are looked for when a pre-scan needs longer ones; add_segments
    // checks the length itself.
    walks.push_back({std::clamp<std::size_t>(group.min_size, 1, 64), std::move(run)});
  }
  walk_runs(table, walks, text);
  _built = true;
}

void for_each_raw_match(std::size_t index, std::string_view text, const SegmentIndex* segments,
                        const std::function<void(MatchSpan)>& fn) {
  const Extractor& row = EXTRACTORS[index];
  const Regex& re = row.regex();
  auto emit = [&](MatchSpan m) {
    fn(m);
    return true;
  };
  if (!row.prescan) {
    re.for_each_match(text, emit);
    return;
  }
  if (segments != nullptr && segments->built()) {
    for (const auto& seg : segments->of(index)) match_segment(re, text, seg.start, seg.end, emit);
    return;
  }
  const bool* in = row.prescan->members.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && !in[p[i]]) ++i;
    if (i == n) break;
    std::size_t start = i;
    while (i < n && in[p[i]]) ++i;
    if (!row.prescan->may_match(text.substr(start, i - start))) continue;
    match_segment(re, text, start, i, emit);
  }
}

void for_each_raw_match(std::size_t index, std::string_view text, const std::function<void(MatchSpan)>& fn) {
  for_each_raw_match(index, text, nullptr, fn);
}

void for_each_extractor_match(std::size_t index, std::string_view text,
                              const std::function<void(ExtractedMatch&)>& fn) {
  for_each_extractor_match(index, text, nullptr, fn);
}

void for_each_extractor_match(std::size_t index, std::string_view text, const SegmentIndex* segments,
                              const std::function<void(ExtractedMatch&)>& fn) {
  const auto accept = EXTRACTORS[index].accept;
  ExtractedMatch em;
  for_each_raw_match(index, text, segments, [&](MatchSpan m) {
    std::string_view raw = text.substr(m.start, m.end - m.start);
    std::string_view value = base::strip_view(raw);
    if (accept != nullptr && !accept(text, m, value)) return;
    std::size_t ws = back_code_points(text, m.start, IOC_CONTEXT, 0);
    std::size_t we = forward_code_points(text, m.end, IOC_CONTEXT, text.size());
    em.span = m;
    em.value = value;
    em.context = base::strip_view(text.substr(ws, we - ws));
    fn(em);
  });
}

}  // namespace quarn::selectors
