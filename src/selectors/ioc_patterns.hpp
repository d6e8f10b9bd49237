#pragma once
// The built-in indicator extractors, one row per indicator type: its name and description,
// the expression that finds it, the pre-scan that narrows a text down before the expression
// runs, the filter its matches pass, and how the exports write it. Whatever differs between
// types is in its row; extractors.cpp and the exports only read the rows.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "selectors/regex.hpp"

namespace quarn::selectors {

using ByteSet = std::array<bool, 256>;

// Where a row's expression can match (see extractors.cpp): only inside a maximal run of
// `members` (a "segment") that passes `may_match`.
struct PreScan {
  // Every byte a match can hold; every non-ASCII byte where the pattern's \d or \s can match
  // one there.
  ByteSet members;
  std::size_t min_size;  // no shorter segment passes may_match
  bool (*may_match)(std::string_view segment);
  // A byte every passing segment holds, followed by a member of `*anchor_next` (by any byte
  // when null): the segments are then looked for around it instead of walking every run.
  char anchor = 0;
  const ByteSet* anchor_next = nullptr;

  bool non_ascii() const { return members[0x80]; }
};

// How a takedown request lists a type's indicators; section 0 leaves them out.
struct TakedownListing {
  int section = 0;           // the listing's place among the request's listings, from 1
  std::string_view heading{};  // before the count
  std::string_view label{};    // before each value
  std::size_t max_entries = SIZE_MAX;
  std::size_t max_length = SIZE_MAX;  // code points of a value shown
  bool sources = false;               // a line naming up to three source files
};

struct Extractor {
  std::string_view type;         // key, e.g. "ipv4"
  std::string_view pattern;      // Python `re` syntax, exactly as stored
  std::string_view description;  // display text
  std::string_view stix_type;
  std::string_view stix_path{};  // the object path the STIX pattern compares; empty: not in the bundle
  std::optional<PreScan> prescan{};  // absent: the expression runs over the whole text
  // Whether a match (its span in `text`, its stripped value) is kept; null keeps every one.
  bool (*accept)(std::string_view text, MatchSpan match, std::string_view value) = nullptr;
  TakedownListing takedown{};

  // `pattern` compiled (case-sensitive), once for the process. Only for rows of EXTRACTORS.
  const Regex& regex() const;
};

// In the order the extractors run, which is the order their indicators are first recorded in.
extern const std::span<const Extractor> EXTRACTORS;

// The row for `type`, or nullptr.
const Extractor* find_extractor(std::string_view type);

// The addresses the ipv4 row never reports.
extern const std::set<std::string, std::less<>> EXCLUDED_IPS;

}  // namespace quarn::selectors
