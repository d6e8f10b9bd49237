#pragma once
// PCRE2 (8-bit, UTF + UCP, JIT) behind a small move-only wrapper. Patterns written in
// Python's `re` dialect are translated first (translate_python_pattern) so that \w, \d, \s
// and \b keep Python 3's Unicode meaning. Matching assumes valid UTF-8 (the text is always
// decoded with replacement first) and follows Python's finditer rule for empty matches.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quarn::selectors {

struct MatchSpan {
  std::size_t start = 0;  // byte offsets into the text
  std::size_t end = 0;
};

// Python `re` syntax -> equivalent PCRE2 syntax (character classes spelled out where
// PCRE2's UCP sets differ from Python's; with `caseless`, the letters whose case-insensitive
// family differs between the two engines written as explicit sets).
std::string translate_python_pattern(std::string_view pattern, bool caseless = false);

// A case-insensitive pattern that matches `value` literally under Python's rule, or "" when
// PCRE2_LITERAL | PCRE2_CASELESS already matches exactly the same texts.
std::string caseless_literal_pattern(std::string_view value);

// Why a pattern in Python's `re` dialect does not compile: PCRE2's message and the offset,
// in characters of the pattern as written, where PCRE2 stopped.
struct PatternError {
  std::string message;
  std::size_t offset = 0;
};

// nullopt when `pattern` compiles as translate_python_pattern(pattern, caseless) with
// Regex::compile (Caseless when `caseless`), the way selectors are built; otherwise why not.
std::optional<PatternError> python_pattern_error(std::string_view pattern, bool caseless);

// PCRE2 gave up on a search, nearly always at one of its resource limits (match, depth or
// heap) where an expression backtracks too much on the text; the text cannot be searched to
// its end with this expression. The message is PCRE2's own ("match limit exceeded").
class RegexMatchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Regex {
 public:
  enum Flags : std::uint32_t { None = 0, Caseless = 1, Literal = 2 };

  // Compiles `pattern` (already in PCRE2 syntax unless Literal); nullopt when it is invalid.
  static std::optional<Regex> compile(std::string_view pattern, std::uint32_t flags = None);
  // Why `pattern` does not compile with `flags`; absent when it compiles.
  struct CompileError {
    std::string message;  // PCRE2's
    std::size_t offset;   // in `pattern`
  };
  static std::optional<CompileError> compile_error(std::string_view pattern, std::uint32_t flags = None);
  // Compiles or throws std::invalid_argument (the built-in tables).
  static Regex compile_or_throw(std::string_view pattern, std::uint32_t flags = None);

  // Every match in Python finditer order; `fn` returns false to stop early. The searches
  // throw RegexMatchError when PCRE2 gives up.
  void for_each_match(std::string_view text, const std::function<bool(MatchSpan)>& fn) const;
  // Same, starting the search at byte `from` (a code-point boundary) and ending at `limit`.
  void for_each_match(std::string_view text, std::size_t from, std::size_t limit,
                      const std::function<bool(MatchSpan)>& fn) const;
  // One match attempt at or after `from`; nullopt when there is none.
  std::optional<MatchSpan> search(std::string_view text, std::size_t from = 0) const;

  const std::string& pattern() const { return _pattern; }

 private:
  struct Code;
  std::shared_ptr<const Code> _code;  // immutable once compiled, so copies share it
  std::string _pattern;
};

}  // namespace quarn::selectors
