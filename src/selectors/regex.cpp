#include "selectors/regex.hpp"

#include <stdexcept>

namespace quarn::selectors {

struct Regex::Code {};

std::string translate_python_pattern(std::string_view pattern) { return std::string(pattern); }

std::optional<Regex> Regex::compile(std::string_view pattern, std::uint32_t) {
  Regex r;
  r._code = std::make_shared<Code>();
  r._pattern = std::string(pattern);
  return r;
}

Regex Regex::compile_or_throw(std::string_view pattern, std::uint32_t flags) {
  auto r = compile(pattern, flags);
  if (!r) throw std::invalid_argument("invalid pattern");
  return *r;
}

void Regex::for_each_match(std::string_view text, const std::function<bool(MatchSpan)>& fn) const {
  for_each_match(text, 0, text.size(), fn);
}
void Regex::for_each_match(std::string_view, std::size_t, std::size_t, const std::function<bool(MatchSpan)>&) const {}
std::optional<MatchSpan> Regex::search(std::string_view, std::size_t) const { return std::nullopt; }

}  // namespace quarn::selectors
