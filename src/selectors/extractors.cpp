// Pre-scans. Every match of the patterns below consists only of characters from a small
// set (the digits and dots of an address, the hexadecimal digits of a hash, ...). A match
// therefore lies inside one maximal run ("segment") of such characters, and since the
// patterns look at most one character beyond a match (\b), running the expression over a
// segment, with the character after it in view, finds exactly the matches a search over the
// whole text finds there. Segments that cannot hold a match (too short, no "@", no dot
// before a lower-case letter, a hexadecimal run of the wrong length) are skipped without
// running the expression at all. Non-ASCII characters are treated as possible members
// wherever the pattern uses the Unicode classes \d or \s.
#include "selectors/extractors.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/unicode.hpp"
#include "selectors/ioc_patterns.hpp"
#include "selectors/text_util.hpp"

namespace quarn::selectors {

namespace {

constexpr std::size_t IOC_CONTEXT = 30;

using ByteSet = std::array<bool, 256>;

ByteSet byte_set(std::string_view members, bool non_ascii) {
  ByteSet s{};
  for (unsigned char c : members) s[c] = true;
  if (non_ascii)
    for (int c = 0x80; c < 0x100; ++c) s[c] = true;
  return s;
}

const std::string_view HEX = "0123456789abcdefABCDEF";
const std::string_view DIGITS = "0123456789";
const std::string_view ALNUM = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Python's ASCII white space (\t \n \v \f \r, U+001C..U+001F, space).
const std::string_view SPACES = "\t\n\v\f\r\x1c\x1d\x1e\x1f ";

struct SegmentRule {
  ByteSet members;
  bool (*may_match)(std::string_view segment);
  std::size_t min_size;  // no shorter segment can pass may_match
};

std::size_t count_of(std::string_view s, char c) {
  std::size_t n = 0;
  for (char x : s) n += x == c;
  return n;
}
std::size_t count_digits(std::string_view s) {
  // \d is Unicode-aware, so other scripts' decimal digits count too (binary files decode to
  // long runs of U+FFFD, which must not pass for digits).
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      n += s[i] >= '0' && s[i] <= '9';
      ++i;
      continue;
    }
    n += base::is_unicode_decimal(base::next_code_point(s, i));
  }
  return n;
}

bool ipv4_may(std::string_view s) { return s.size() >= 7 && count_of(s, '.') >= 3; }
bool ipv6_may(std::string_view s) { return s.size() >= 15 && count_of(s, ':') >= 7; }
bool mac_may(std::string_view s) { return s.size() >= 17 && count_of(s, ':') + count_of(s, '-') >= 5; }
bool email_may(std::string_view s) {
  // Some "@" after the first character with a dot after it.
  std::size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot < 2) return false;
  return s.substr(1, dot - 1).find('@') != std::string_view::npos;
}
// Whether `label` is one of the pattern's top-level names.
bool is_top_level_name(std::string_view label) {
  // By first letter, taken from the pattern's last group "(?:com|net|...)"; every name is
  // lower case.
  static const std::array<std::vector<std::string_view>, 26> names = [] {
    std::array<std::vector<std::string_view>, 26> by_letter;
    const std::string_view pattern = find_ioc_pattern("domain")->pattern;
    const std::size_t open = pattern.rfind("(?:") + 3;
    std::string_view group = pattern.substr(open, pattern.find(')', open) - open);
    while (!group.empty()) {
      const std::size_t bar = group.find('|');
      const std::string_view name = group.substr(0, bar);
      by_letter[static_cast<std::size_t>(name[0] - 'a')].push_back(name);
      group = bar == std::string_view::npos ? std::string_view{} : group.substr(bar + 1);
    }
    return by_letter;
  }();
  if (label.empty() || label[0] < 'a' || label[0] > 'z') return false;
  for (std::string_view name : names[static_cast<std::size_t>(label[0] - 'a')])
    if (name == label) return true;
  return false;
}
bool domain_may(std::string_view s) {
  // A match ends with a dot and a listed top-level name followed by \b. Inside a segment the
  // only characters that are not word characters are "." and "-", so the name must be a
  // whole label: everything after a dot up to the next "." or "-" or the segment's end.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '.' || s[i + 1] < 'a' || s[i + 1] > 'z') continue;
    std::size_t end = i + 1;
    while (end < s.size() && s[end] != '.' && s[end] != '-') ++end;
    if (is_top_level_name(s.substr(i + 1, end - i - 1))) return true;
  }
  return false;
}
// A hash match is a whole hexadecimal run: \b on both sides and every hex digit is \w.
bool md5_may(std::string_view s) { return s.size() == 32; }
bool sha1_may(std::string_view s) { return s.size() == 40; }
bool sha256_may(std::string_view s) { return s.size() == 64; }
// Likewise a bitcoin address is a whole run of its alphabet.
bool bitcoin_may(std::string_view s) { return s.size() >= 26 && s.size() <= 35 && (s[0] == '1' || s[0] == '3'); }
bool phone_may(std::string_view s) { return count_digits(s) >= 10; }
bool card_may(std::string_view s) { return count_digits(s) >= 16; }

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// Indexed like IOC_PATTERNS; nullptr where the expression runs over the whole text.
const std::array<const SegmentRule*, 18>& segment_rules() {
  static const SegmentRule ipv4{byte_set(concat({DIGITS, "."}), false), ipv4_may, 7};
  static const SegmentRule ipv6{byte_set(concat({HEX, ":"}), false), ipv6_may, 15};
  static const SegmentRule email{byte_set(concat({ALNUM, "._%+-@"}), false), email_may, 4};
  static const SegmentRule domain{byte_set(concat({ALNUM, ".-"}), false), domain_may, 2};
  static const SegmentRule md5{byte_set(HEX, false), md5_may, 32};
  static const SegmentRule sha1{byte_set(HEX, false), sha1_may, 40};
  static const SegmentRule sha256{byte_set(HEX, false), sha256_may, 64};
  static const SegmentRule mac{byte_set(concat({HEX, ":-"}), false), mac_may, 17};
  static const SegmentRule bitcoin{
      byte_set("123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ", false), bitcoin_may, 26};
  static const SegmentRule phone{byte_set(concat({DIGITS, SPACES, "+-.()"}), true), phone_may, 10};
  static const SegmentRule card{byte_set(concat({DIGITS, " -"}), true), card_may, 16};
  static const std::array<const SegmentRule*, 18> rules = [] {
    std::array<const SegmentRule*, 18> r{};
    auto set = [&](std::string_view type, const SegmentRule* rule) {
      for (std::size_t i = 0; i < IOC_PATTERNS.size(); ++i)
        if (IOC_PATTERNS[i].type == type) r[i] = rule;
    };
    set("ipv4", &ipv4);
    set("ipv6", &ipv6);
    set("email", &email);
    set("domain", &domain);
    set("md5_hash", &md5);
    set("sha1_hash", &sha1);
    set("sha256_hash", &sha256);
    set("mac_address", &mac);
    set("bitcoin_address", &bitcoin);
    set("phone_number", &phone);
    set("credit_card", &card);
    return r;
  }();
  return rules;
}

const Regex& alnum_class() {
  static const Regex re = Regex::compile_or_throw(R"([\p{L}\p{N}])");
  return re;
}

bool alnum_at(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  auto m = alnum_class().search(text.substr(0, forward_code_points(text, pos, 1, text.size())), pos);
  return m && m->start == pos;
}

bool is_hash(std::string_view type) {
  return type == "md5_hash" || type == "sha1_hash" || type == "sha256_hash";
}

}  // namespace

namespace {

// Runs the expression of COMPILED_PATTERNS[index] over one candidate segment [start, end).
void match_segment(const Regex& re, std::string_view text, std::size_t start, std::size_t end,
                   const std::function<bool(MatchSpan)>& emit) {
  // Keep the character after the segment in view for \b.
  std::size_t limit = end < text.size() ? forward_code_points(text, end, 1, text.size()) : text.size();
  re.for_each_match(text, start, limit, emit);
}

}  // namespace

namespace {

using Segments = std::vector<SegmentIndex::Segment>;

// Whether the character at `i` (the start of a non-ASCII sequence) belongs to a rule that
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

// Calls run(start, end) for every maximal run of `in` members at least `min_size` bytes long,
// in order. A run that long holds the byte at every multiple of min_size it spans, so the scan
// looks at one byte in min_size where members are sparse and reads each byte at most twice
// elsewhere.
template <class Run>
void long_runs(const bool* in, std::size_t min_size, std::string_view text, Run&& run) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t span = min_size == 0 ? 1 : min_size;
  // Invariant: i is 0 or follows a non-member, and p[i, known) are members.
  std::size_t i = 0;
  std::size_t known = 0;
  while (n - i >= span) {
    const std::size_t probe = i + span - 1;
    if (!in[p[probe]]) {
      i = known = probe + 1;
      continue;
    }
    std::size_t j = probe;
    const std::size_t low = known > i ? known : i;
    while (j > low && in[p[j - 1]]) --j;
    if (j > low) {  // p[j - 1] ends an earlier, shorter run
      i = j;
      known = probe + 1;
      continue;
    }
    std::size_t end = probe + 1;
    while (end < n && in[p[end]]) ++end;
    run(i, end);
    i = known = end + 1 < n ? end + 1 : n;
  }
}

// The segments of `rule` inside the run [start, end) of its members as far as bytes tell.
// For a rule that admits non-ASCII characters the run is split again at every non-ASCII
// character that is neither a digit nor a space.
void add_segments(const SegmentRule& rule, bool wide, std::string_view text, std::size_t start, std::size_t end,
                  Segments& out) {
  auto add = [&](std::size_t from, std::size_t to) {
    if (to - from >= rule.min_size && rule.may_match(text.substr(from, to - from)))
      out.push_back({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to)});
  };
  if (!wide) {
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

// The runs of `rule` that contain the byte `anchor` with a byte of `next` after it (any byte
// when `next` is null): for rules whose every passing segment holds such a pair, looking for
// it is much faster than walking every run.
void anchored_segments(const SegmentRule& rule, char anchor, const bool* next, std::string_view text,
                       Segments& out) {
  const bool* in = rule.members.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t from = 0;
  while (from < n) {
    const void* hit = std::memchr(text.data() + from, anchor, n - from);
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
    add_segments(rule, false, text, start, end, out);
    from = end;
  }
}

#if defined(__SSE2__)

// The walks over runs of members (every pre-scanned rule but the anchored two) in one pass.
// Each byte value's walks are looked up in a table; 64 bytes at a time, the table's bits
// become one mask per walk (a bit per byte), and runs of at least a walk's minimum length
// are found with shifts and ands over two masks at once instead of byte by byte.
struct Walk {
  std::size_t min_size;
  std::function<void(std::size_t, std::size_t)> run;  // a maximal run of members [start, end)
};

void walk_runs(const std::array<std::uint8_t, 256>& table, std::vector<Walk>& walks, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t words = (n + 63) / 64;
  constexpr std::size_t CHUNK = 64;  // words per chunk (4 KiB of text), plus one looked ahead
  const std::size_t count = walks.size();
  std::array<std::array<std::uint64_t, CHUNK + 1>, 8> masks{};
  std::array<std::size_t, 8> next{};  // per walk: where the next run may start
  // The table's bits of a chunk's bytes, all written before any is read back as a vector (a
  // vector load right after byte stores to the same place stalls).
  alignas(16) std::uint8_t codes[(CHUNK + 1) * 64];

  auto mask_chunk = [&](std::size_t first, std::size_t slots) {
    const std::size_t from = first * 64;
    const std::size_t have = std::min(slots * 64, n - from);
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
  };
  auto member = [&](std::size_t w, std::size_t i) { return i < n && ((table[p[i]] >> w) & 1) != 0; };

  for (std::size_t first = 0; first < words; first += CHUNK) {
    const std::size_t in_chunk = std::min(CHUNK, words - first);
    mask_chunk(first, std::min(in_chunk + 1, words - first));  // with the word after the chunk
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
        // The two masks are shifted as one 128-bit value; every shift is 1 to 32 places.
        std::uint64_t starts = m[k];
        std::uint64_t high = m[k + 1];
        auto and_shifted = [&](std::size_t by) {
          starts &= (starts >> by) | (high << (64 - by));
          high &= high >> by;
        };
        std::size_t have = 1;
        while (have * 2 <= size) {
          and_shifted(have);
          have *= 2;
        }
        if (have < size) and_shifted(size - have);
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

#endif

}  // namespace

SegmentIndex::SegmentIndex(std::string_view text) {
  if (text.size() >= UINT32_MAX) return;  // offsets are kept in 32 bits; such texts take the per-pattern passes
  const auto& rules = segment_rules();
  static const ByteSet lower = byte_set("abcdefghijklmnopqrstuvwxyz", false);
  // The three hash rules share their members; one walk serves them all, each keeping the runs
  // of its own length.
  std::size_t hash_rules[3];
  std::size_t hashes = 0;
#if defined(__SSE2__)
  std::array<std::uint8_t, 256> table{};
  std::vector<Walk> walks;
  auto add_walk = [&](const ByteSet& members, std::size_t min_size, std::function<void(std::size_t, std::size_t)> run) {
    if (walks.size() == 8) throw std::logic_error("more pre-scan walks than bits in the table");
    for (int c = 0; c < 256; ++c)
      if (members[static_cast<std::size_t>(c)]) table[static_cast<std::size_t>(c)] |= 1u << walks.size();
    // Runs of 64 or more are looked for when a rule needs longer ones; add_segments checks the
    // length itself.
    walks.push_back({std::clamp<std::size_t>(min_size, 1, 64), std::move(run)});
  };
#endif
  for (std::size_t index = 0; index < rules.size(); ++index) {
    const SegmentRule* rule = rules[index];
    if (rule == nullptr) continue;
    const std::string& type = COMPILED_PATTERNS[index].type;
    Segments& out = _segments[index];
    if (type == "domain") {
      anchored_segments(*rule, '.', lower.data(), text, out);
    } else if (type == "email") {
      anchored_segments(*rule, '@', nullptr, text, out);
    } else if (is_hash(type)) {
      hash_rules[hashes++] = index;
    } else {
      const bool wide = rule->members[0x80];
      auto run = [this, rule, wide, text, index](std::size_t start, std::size_t end) {
        add_segments(*rule, wide, text, start, end, _segments[index]);
      };
#if defined(__SSE2__)
      add_walk(rule->members, rule->min_size, run);
#else
      long_runs(rule->members.data(), rule->min_size, text, run);
#endif
    }
  }
  if (hashes > 0) {
    std::size_t shortest = rules[hash_rules[0]]->min_size;
    for (std::size_t k = 1; k < hashes; ++k) shortest = std::min(shortest, rules[hash_rules[k]]->min_size);
    auto run = [&, text](std::size_t start, std::size_t end) {
      for (std::size_t k = 0; k < hashes; ++k)
        add_segments(*rules[hash_rules[k]], false, text, start, end, _segments[hash_rules[k]]);
    };
#if defined(__SSE2__)
    add_walk(rules[hash_rules[0]]->members, shortest, run);
#else
    long_runs(rules[hash_rules[0]]->members.data(), shortest, text, run);
#endif
  }
#if defined(__SSE2__)
  walk_runs(table, walks, text);
#endif
  _built = true;
}

void for_each_raw_match(std::size_t index, std::string_view text, const SegmentIndex* segments,
                        const std::function<void(MatchSpan)>& fn) {
  const Regex& re = COMPILED_PATTERNS[index].regex;
  auto emit = [&](MatchSpan m) {
    fn(m);
    return true;
  };
  const SegmentRule* rule = segment_rules()[index];
  if (rule == nullptr) {
    re.for_each_match(text, emit);
    return;
  }
  if (segments != nullptr && segments->built()) {
    for (const auto& seg : segments->of(index)) match_segment(re, text, seg.start, seg.end, emit);
    return;
  }
  const bool* in = rule->members.data();
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    while (i < n && !in[p[i]]) ++i;
    if (i == n) break;
    std::size_t start = i;
    while (i < n && in[p[i]]) ++i;
    if (!rule->may_match(text.substr(start, i - start))) continue;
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
  const std::string& type = COMPILED_PATTERNS[index].type;
  const bool ipv4 = type == "ipv4";
  const bool hash = is_hash(type);
  ExtractedMatch em;
  for_each_raw_match(index, text, segments, [&](MatchSpan m) {
    std::string_view raw = text.substr(m.start, m.end - m.start);
    std::string_view value = base::strip_view(raw);
    if (ipv4 && EXCLUDED_IPS.count(value) != 0) return;
    if (hash) {
      if (m.start > 0 && alnum_at(text, back_code_points(text, m.start, 1, 0))) return;
      if (m.end < text.size() && alnum_at(text, m.end)) return;
    }
    std::size_t ws = back_code_points(text, m.start, IOC_CONTEXT, 0);
    std::size_t we = forward_code_points(text, m.end, IOC_CONTEXT, text.size());
    em.span = m;
    em.value = value;
    em.context = base::strip_view(text.substr(ws, we - ws));
    fn(em);
  });
}

}  // namespace quarn::selectors
