#include "selectors/regex.hpp"

#include <stdexcept>
#include <vector>

#include "base/unicode.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace quarn::selectors {

namespace {

// Python 3's `\s` for str patterns (str.isspace()). PCRE2's UCP `\s` leaves out U+001C..U+001F
// and adds U+180E, so the set is spelled out. (`\w`, `\d` and `\b` agree between the two.)
constexpr std::string_view PY_SPACE_SET =
    R"(\x{9}-\x{d}\x{1c}-\x{20}\x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}-\x{2029}\x{202f}\x{205f}\x{3000})";

// Python's case-insensitive matching treats I, i, U+0130 and U+0131 as one family (simple
// lower-casing maps U+0130 to i, and `re` adds i/U+0131 as equivalents); PCRE2's simple case
// folding pairs only I and i. The members each of them matches under Python's rule:
std::string_view i_family(char32_t cp, bool in_class) {
  switch (cp) {
    case U'i':
    case U'I':
      return in_class ? R"(iI\x{130}\x{131})" : R"([iI\x{130}\x{131}])";
    case 0x130:
      return in_class ? R"(\x{130}iI)" : R"([\x{130}iI])";
    case 0x131:
      return in_class ? R"(\x{131}iI\x{130})" : R"([\x{131}iI\x{130}])";
    default:
      return {};
  }
}

char32_t peek_code_point(std::string_view s, std::size_t i, std::size_t& len) {
  std::size_t pos = i;
  char32_t cp = base::next_code_point(s, pos);
  len = pos - i;
  return cp;
}

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
struct CompileContextDeleter {
  void operator()(pcre2_compile_context* c) const { pcre2_compile_context_free(c); }
};
struct MatchContextDeleter {
  void operator()(pcre2_match_context* c) const { pcre2_match_context_free(c); }
};
struct JitStackDeleter {
  void operator()(pcre2_jit_stack* s) const { pcre2_jit_stack_free(s); }
};

using MatchDataPtr = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// One JIT stack and match context per thread: the default 32 KiB machine stack is too small
// for patterns that backtrack through long repeated groups.
struct ThreadMatchState {
  std::unique_ptr<pcre2_jit_stack, JitStackDeleter> stack;
  std::unique_ptr<pcre2_match_context, MatchContextDeleter> context;
  ThreadMatchState() {
    stack.reset(pcre2_jit_stack_create(64 * 1024, 64 * 1024 * 1024, nullptr));
    context.reset(pcre2_match_context_create(nullptr));
    if (!stack || !context) throw std::runtime_error("pcre2: out of memory creating the match context");
    pcre2_jit_stack_assign(context.get(), nullptr, stack.get());
  }
};

pcre2_match_context* thread_match_context() {
  thread_local ThreadMatchState state;
  return state.context.get();
}

// Only the whole-match span is ever read, so one pair of offsets serves every pattern.
pcre2_match_data* thread_match_data() {
  thread_local MatchDataPtr md(pcre2_match_data_create(1, nullptr));
  if (!md) throw std::runtime_error("pcre2: out of memory creating match data");
  return md.get();
}

std::size_t next_cp_boundary(std::string_view text, std::size_t pos) {
  ++pos;
  while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

}  // namespace

struct Regex::Code {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  bool jit = false;
};

namespace {

// The escape at p[i] ("\\" and the character after it) in PCRE2 syntax, appended to `out`;
// leaves `i` on the escape's last character.
void translate_escape(std::string_view p, std::size_t& i, bool in_class, std::string& out) {
  const char n = p[++i];
  if (n == 's') {
    if (in_class) {
      out += PY_SPACE_SET;
    } else {
      out += '[';
      out += PY_SPACE_SET;
      out += ']';
    }
  } else if (n == 'S' && !in_class) {
    out += "[^";
    out += PY_SPACE_SET;
    out += ']';
  } else if (n == 'Z' && !in_class) {
    out += "\\z";
  } else if ((n == 'u' || n == 'U') && i + 1 < p.size()) {
    // Python's \uXXXX and \UXXXXXXXX.
    std::size_t len = n == 'u' ? 4 : 8;
    std::string_view hex = p.substr(i + 1, len);
    if (hex.size() == len && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
      out += "\\x{";
      out += hex;
      out += '}';
      i += len;
    } else {
      out += '\\';
      out += n;
    }
  } else {
    out += '\\';
    out += n;
  }
}

}  // namespace

std::string translate_python_pattern(std::string_view p, bool caseless) {
  std::string out;
  out.reserve(p.size() + 16);
  bool in_class = false;
  bool class_start = false;  // just after "[" or "[^": a "]" here is literal
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      class_start = false;
      translate_escape(p, i, in_class, out);
      continue;
    }
    if (caseless) {
      std::size_t len = 0;
      char32_t cp = peek_code_point(p, i, len);
      std::string_view family = i_family(cp, in_class);
      // Range ends inside a class stay as written.
      bool range_end = in_class && ((i + len < p.size() && p[i + len] == '-') || (!out.empty() && out.back() == '-'));
      if (!family.empty() && !range_end) {
        out += family;
        class_start = false;
        i += len - 1;
        continue;
      }
    }
    if (in_class) {
      if (c == ']' && !class_start) in_class = false;
      class_start = class_start && c == '^' && out.back() == '[';
      out += c;
      continue;
    }
    if (c == '[') {
      in_class = true;
      class_start = true;
      out += c;
      continue;
    }
    if (c == '{' && i + 1 < p.size() && p[i + 1] == ',') {
      // Python reads "{,n}" as "{0,n}".
      std::size_t j = i + 2;
      while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
      if (j < p.size() && p[j] == '}') {
        out += "{0";
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string caseless_literal_pattern(std::string_view value) {
  std::string out;
  bool family_seen = false;
  for (std::size_t i = 0; i < value.size();) {
    std::size_t len = 0;
    char32_t cp = peek_code_point(value, i, len);
    std::string_view family = i_family(cp, false);
    if (!family.empty()) {
      out += family;
      family_seen = true;
    } else if (cp < 0x80 && !((cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z'))) {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out += value.substr(i, len);
    }
    i += len;
  }
  return family_seen ? out : std::string();
}

namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  if (pcre2_get_error_message(code, buf, sizeof buf) < 0) return "PCRE2 error " + std::to_string(code);
  return reinterpret_cast<const char*>(buf);
}

// pcre2_compile with the options every Regex uses; null with the error code and offset set
// when the pattern does not compile.
pcre2_code* compile_raw(std::string_view pattern, std::uint32_t flags, int& errorcode,
                        PCRE2_SIZE& erroroffset) {
  std::unique_ptr<pcre2_compile_context, CompileContextDeleter> cctx(pcre2_compile_context_create(nullptr));
  if (!cctx) throw std::runtime_error("pcre2: out of memory creating the compile context");
  if (pcre2_set_newline(cctx.get(), PCRE2_NEWLINE_LF) != 0) throw std::runtime_error("pcre2_set_newline failed");
  // The pattern itself is UTF-checked: an invalid one is simply not compiled.
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (flags & Regex::Caseless) options |= PCRE2_CASELESS;
  // PCRE2_LITERAL refuses PCRE2_UCP; in UTF mode caseless matching uses Unicode case folding anyway.
  if (flags & Regex::Literal) options = (options & ~PCRE2_UCP) | PCRE2_LITERAL;
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &errorcode,
                       &erroroffset, cctx.get());
}

}  // namespace

std::optional<Regex::CompileError> Regex::compile_error(std::string_view pattern, std::uint32_t flags) {
  int errorcode = 0;
  PCRE2_SIZE erroroffset = 0;
  pcre2_code* raw = compile_raw(pattern, flags, errorcode, erroroffset);
  if (raw != nullptr) {
    pcre2_code_free(raw);
    return std::nullopt;
  }
  return CompileError{pcre2_message(errorcode), erroroffset};
}

std::optional<Regex> Regex::compile(std::string_view pattern, std::uint32_t flags) {
  int errorcode = 0;
  PCRE2_SIZE erroroffset = 0;
  pcre2_code* raw = compile_raw(pattern, flags, errorcode, erroroffset);
  if (raw == nullptr) return std::nullopt;
  auto code = std::make_shared<Code>();
  code->code.reset(raw);
  code->jit = pcre2_jit_compile(raw, PCRE2_JIT_COMPLETE) == 0;
  Regex r;
  r._code = std::move(code);
  r._pattern = std::string(pattern);
  return r;
}

Regex Regex::compile_or_throw(std::string_view pattern, std::uint32_t flags) {
  auto r = compile(pattern, flags);
  if (!r) throw std::invalid_argument("invalid regular expression: " + std::string(pattern));
  return std::move(*r);
}

namespace {

// One pcre2_match call; returns the match, nullopt for no match, throws on engine errors that
// cannot be retried.
std::optional<MatchSpan> match_once(const pcre2_code* code, bool jit, std::string_view text, std::size_t limit,
                                    std::size_t from, std::uint32_t options, pcre2_match_data* md) {
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), limit, from, options | PCRE2_NO_UTF_CHECK,
                       md, thread_match_context());
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT && jit) {
    // Fall back to the interpreter, which keeps its backtracking state on the heap.
    rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), limit, from,
                     options | PCRE2_NO_UTF_CHECK | PCRE2_NO_JIT, md, nullptr);
  }
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) throw RegexMatchError(pcre2_message(rc));  // rc == 0: the ovector had no room for groups
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  return MatchSpan{ov[0], ov[1]};
}

}  // namespace

void Regex::for_each_match(std::string_view text, const std::function<bool(MatchSpan)>& fn) const {
  for_each_match(text, 0, text.size(), fn);
}

void Regex::for_each_match(std::string_view text, std::size_t from, std::size_t limit,
                           const std::function<bool(MatchSpan)>& fn) const {
  if (!_code) return;
  const pcre2_code* code = _code->code.get();
  pcre2_match_data* md = thread_match_data();
  std::string_view subject = text.substr(0, limit);
  std::size_t pos = from;
  bool after_empty = false;
  while (pos <= subject.size()) {
    std::optional<MatchSpan> m;
    if (after_empty) {
      // Python: after an empty match the next one may not be empty at the same position.
      m = match_once(code, _code->jit, subject, subject.size(), pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED,
                     md);
      if (!m) {
        if (pos >= subject.size()) break;
        pos = next_cp_boundary(subject, pos);
        after_empty = false;
        continue;
      }
    } else {
      m = match_once(code, _code->jit, subject, subject.size(), pos, 0, md);
      if (!m) break;
    }
    if (!fn(*m)) return;
    after_empty = m->end == m->start;
    pos = m->end;
  }
}

std::optional<MatchSpan> Regex::search(std::string_view text, std::size_t from) const {
  if (!_code) return std::nullopt;
  return match_once(_code->code.get(), _code->jit, text, text.size(), from, 0, thread_match_data());
}

std::optional<PatternError> python_pattern_error(std::string_view pattern, bool caseless) {
  const std::uint32_t flags = caseless ? Regex::Caseless : Regex::None;
  const std::string translated = translate_python_pattern(pattern, caseless);
  const std::optional<Regex::CompileError> error = Regex::compile_error(translated, flags);
  if (!error) return std::nullopt;
  PatternError err;
  err.message = error->message;
  const PCRE2_SIZE erroroffset = error->offset;

  // The offset is into the translation, which spells some escapes out at length. The
  // translation runs left to right, so the shortest prefix of `pattern` whose translation
  // reaches that far is where the user's pattern went wrong.
  std::vector<std::size_t> ends;  // byte end of each code point of `pattern`
  for (std::size_t i = 0; i < pattern.size();) {
    base::next_code_point(pattern, i);
    ends.push_back(i);
  }
  std::size_t lo = 0, hi = ends.size();  // answer: a count of code points in [lo, hi]
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    std::size_t bytes = mid == 0 ? 0 : ends[mid - 1];
    if (translate_python_pattern(pattern.substr(0, bytes), caseless).size() >= erroroffset) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  err.offset = lo;
  return err;
}

}  // namespace quarn::selectors
