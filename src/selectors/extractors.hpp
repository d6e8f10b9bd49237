#pragma once
// Runs the built-in extractors. Each extractor yields exactly the matches that Python's
// finditer gives for its pattern; cheap pre-scans skip stretches of text in which the
// pattern cannot match, so the regular expression only runs near candidates.
#include <functional>
#include <string>
#include <string_view>

#include "selectors/regex.hpp"

namespace quarn::selectors {

struct ExtractedMatch {
  MatchSpan span;          // byte offsets of the raw match
  std::string_view value;  // stripped match text
  std::string_view context;  // 30 characters either side, over the whole text, stripped
};

// Raw matches of COMPILED_PATTERNS[index] in finditer order.
void for_each_raw_match(std::size_t index, std::string_view text, const std::function<void(MatchSpan)>& fn);

// Accepted matches (after stripping, the excluded addresses and the hash neighbour rule); the
// views point into `text`.
void for_each_extractor_match(std::size_t index, std::string_view text,
                              const std::function<void(ExtractedMatch&)>& fn);

}  // namespace quarn::selectors
