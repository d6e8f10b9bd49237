#pragma once
// Defanged indicators written back in their usual form. Threat reports and analysts' notes
// write indicators so that nobody clicks them: hxxp://evil[.]com, 1.2.3[.]4, user[at]evil.com.
// Refanging makes a copy of the text with those forms replaced (hxxp, h**p, hxtp, htxp, fxp and
// the bracketed ".", "dot", ":", "://", "/", "at" and "@" in [], () or {}, and "\."), and keeps
// the replacements, so that every offset in the copy maps back to the original: contexts then
// quote the evidence as it is written.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::selectors {

class RefangedText {
 public:
  explicit RefangedText(std::string_view original);

  std::string_view text() const { return changed() ? std::string_view(_text) : _original; }
  // Whether any form was replaced (if not, text() equals the original).
  bool changed() const { return !_edits.empty(); }
  // The original offsets of the start and the end of a stretch of text(): a stretch that
  // starts or ends inside a replaced form takes in the whole of it.
  std::size_t original_start(std::size_t at) const;
  std::size_t original_end(std::size_t at) const;

 private:
  // [from, to) of text() came from [original_from, original_to) of the original.
  struct Edit {
    std::size_t from, to, original_from, original_to;
  };
  void replace(std::size_t original_from, std::size_t original_to, std::string_view with);

  std::string _text;
  std::vector<Edit> _edits;
  std::size_t _copied = 0;  // how far the original has been copied or replaced
  std::string_view _original;
};

}  // namespace quarn::selectors
