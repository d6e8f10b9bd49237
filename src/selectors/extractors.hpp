#pragma once
// Runs the built-in extractors. Each extractor yields exactly the matches that Python's
// finditer gives for its pattern; cheap pre-scans skip stretches of text in which the
// pattern cannot match, so the regular expression only runs near candidates.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "selectors/regex.hpp"

namespace quarn::selectors {

struct ExtractedMatch {
  MatchSpan span;          // byte offsets of the raw match
  std::string_view value;  // stripped match text
  std::string_view context;  // 30 characters either side, over the whole text, stripped
};

// The candidate segments of every pre-scanned row of EXTRACTORS over a text: one pass finds
// the long runs of every pre-scan without an anchor at once, and those with one look for
// their anchor characters ("." before a lower-case letter, "@"). Valid for that text only.
class SegmentIndex {
 public:
  explicit SegmentIndex(std::string_view text);
  struct Segment {
    std::uint32_t start;
    std::uint32_t end;
  };
  bool built() const { return _built; }
  const std::vector<Segment>& of(std::size_t index) const { return _segments[index]; }

 private:
  std::vector<std::vector<Segment>> _segments;  // indexed like EXTRACTORS
  bool _built = false;
};

// Raw matches of EXTRACTORS[index] in finditer order.
void for_each_raw_match(std::size_t index, std::string_view text, const std::function<void(MatchSpan)>& fn);
// The same with the segments of `segments` (built over `text`), or its own pass when null.
void for_each_raw_match(std::size_t index, std::string_view text, const SegmentIndex* segments,
                        const std::function<void(MatchSpan)>& fn);

// Accepted matches (stripped, and passed by the row's filter); the views point into `text`.
void for_each_extractor_match(std::size_t index, std::string_view text,
                              const std::function<void(ExtractedMatch&)>& fn);
void for_each_extractor_match(std::size_t index, std::string_view text, const SegmentIndex* segments,
                              const std::function<void(ExtractedMatch&)>& fn);

}  // namespace quarn::selectors
