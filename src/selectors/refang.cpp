/*
 * Builds a refanged copy of a text and maps offsets in the copy back to the original. The
 * constructor walks the original once, trying the bracketed forms at an opening bracket, "\." at a
 * backslash and the scheme forms at h or f; each form it finds goes through replace, which copies
 * the untouched stretch before it and records an Edit. Edits are appended in increasing order in
 * both texts, which the binary searches in original_start and original_end rely on. Nothing is
 * copied until a form is found, so an unchanged text is never duplicated.
 */
#include "selectors/refang.hpp"

#include <algorithm>

namespace quarn::selectors {

namespace {

struct Form {
  std::string_view written;  // lower case; matched in any case
  std::string_view refanged;
};

// Inside [], () or {}, with spaces allowed around; the longer of two forms with a common start first.
constexpr Form BRACKETED[] = {{"://", "://"}, {"//", "//"}, {":", ":"}, {".", "."}, {"dot", "."},
                              {"/", "/"},     {"at", "@"},  {"@", "@"}};
// A scheme, at the start of a word and followed by an optional "s" and ":" or a bracket.
constexpr Form SCHEMES[] = {{"hxxp", "http"}, {"h**p", "http"}, {"h__p", "http"},
                            {"hxtp", "http"}, {"htxp", "http"}, {"fxp", "ftp"}};

// Only ASCII capitals are folded, and `lower` must already be lower case; text shorter than
// `lower` never matches.
bool same_letters(std::string_view text, std::string_view lower) {
  if (text.size() < lower.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Skips at most two spaces, so "[  .  ]" is a form but three spaces on one side of the dot are
// not.
std::size_t skip_spaces(std::string_view s, std::size_t i) {
  for (int n = 0; n < 2 && i < s.size() && s[i] == ' '; ++n) ++i;
  return i;
}

// The length of a bracketed form at `i` (0 if none), and what it stands for.
std::size_t bracketed_at(std::string_view s, std::size_t i, std::string_view& with) {
  // Any opener but [ or ( is taken as {, since the constructor calls this only at those three.
  const char close = s[i] == '[' ? ']' : s[i] == '(' ? ')' : '}';
  const std::size_t inner = skip_spaces(s, i + 1);
  for (const Form& form : BRACKETED) {
    if (!same_letters(s.substr(inner), form.written)) continue;
    const std::size_t end = skip_spaces(s, inner + form.written.size());
    if (end < s.size() && s[end] == close) {
      with = form.refanged;
      // For s = "[ . ]" at i = 0: inner is 2, end is skip_spaces(s, 3) = 4, s[4] is ']', so the
      // length is 5.
      return end + 1 - i;
    }
  }
  return 0;
}

std::size_t scheme_at(std::string_view s, std::size_t i, std::string_view& with) {
  // A scheme cannot follow a word character, so "shxxp:" is left as written.
  if (i > 0 && is_word_char(s[i - 1])) return 0;
  for (const Form& form : SCHEMES) {
    if (!same_letters(s.substr(i), form.written)) continue;
    std::size_t next = i + form.written.size();
    // The s and the delimiter are only checked; the length returned covers the scheme letters
    // alone, so "hxxps:" becomes "https:" with "s:" copied as written.
    if (next < s.size() && (s[next] == 's' || s[next] == 'S')) ++next;
    if (next < s.size() && (s[next] == ':' || s[next] == '[' || s[next] == '(' || s[next] == '{')) {
      with = form.refanged;
      return form.written.size();
    }
  }
  return 0;
}

}  // namespace

RefangedText::RefangedText(std::string_view original) : _original(original) {
  const std::size_t n = original.size();
  for (std::size_t i = 0; i < n;) {
    const char c = original[i];
    std::string_view with;
    std::size_t length = 0;
    if (c == '[' || c == '(' || c == '{') {
      length = bracketed_at(original, i, with);
    } else if (c == '\\' && i + 1 < n && original[i + 1] == '.') {
      length = 2;
      with = ".";
    } else if (c == 'h' || c == 'H' || c == 'f' || c == 'F') {
      length = scheme_at(original, i, with);
    }
    if (length == 0) {
      ++i;
      continue;
    }
    std::size_t from = i;
    std::size_t to = i + length;
    // "evil [.] com" and "user [at] evil.com" close up when spaced on both sides.
    if ((with == "." || with == "@") && c != '\\' && from > _copied && original[from - 1] == ' ' && to < n &&
        original[to] == ' ') {
      // from > _copied keeps the widened edit from reaching into a space an earlier edit already
      // took; the "\." form is never widened.
      --from;
      ++to;
    }
    replace(from, to, with);
    i = to;
  }
  // Copies the tail after the last edit; with no edit, _text stays empty and text() returns the
  // original.
  if (changed()) _text.append(original.substr(_copied));
}

void RefangedText::replace(std::size_t original_from, std::size_t original_to, std::string_view with) {
  _text.append(_original.substr(_copied, original_from - _copied));
  const std::size_t from = _text.size();
  _text.append(with);
  // Edit offsets are taken in _text after the copied stretch and the replacement are appended, so
  // edits stay sorted.
  _edits.push_back({from, _text.size(), original_from, original_to});
  _copied = original_to;
}

std::size_t RefangedText::original_start(std::size_t at) const {
  // The last edit starting at or before `at`. Past it, offsets shift by the length difference;
  // inside an equal-length edit they map one to one; inside a resized one they go to its original
  // start. Example: "evil[.]com" gives "evil.com" with edit {4, 5, 4, 7}, and original_start(5) is
  // 7.
  auto it = std::upper_bound(_edits.begin(), _edits.end(), at, [](std::size_t a, const Edit& e) { return a < e.from; });
  if (it == _edits.begin()) return at;
  const Edit& e = *--it;
  if (at >= e.to) return e.original_to + (at - e.to);
  if (e.to - e.from == e.original_to - e.original_from) return e.original_from + (at - e.from);
  return e.original_from;
}

std::size_t RefangedText::original_end(std::size_t at) const {
  // An end at an edit's start belongs before the edit.
  auto it = std::lower_bound(_edits.begin(), _edits.end(), at, [](const Edit& e, std::size_t a) { return e.from < a; });
  if (it == _edits.begin()) return at;
  const Edit& e = *--it;
  if (at >= e.to) return e.original_to + (at - e.to);
  if (e.to - e.from == e.original_to - e.original_from) return e.original_from + (at - e.from);
  return e.original_to;
}

}  // namespace quarn::selectors
