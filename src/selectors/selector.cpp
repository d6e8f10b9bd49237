/*
 * Turns selector values into case-insensitive matchers, searches text for them and records each
 * hit in a RecordStore, then reads the hits back and writes them, their selectors and indicator
 * entries out as JSON. A Selector compiles its matcher once, at construction. search() makes or
 * reuses a store, and match_into() appends each hit with the label for the selector's current id
 * and value. for_each_hit() later picks out this selector's hits by those labels. IOCEntry either
 * keeps its own store for its origins and type name, or is built by an IndicatorStore and is then
 * read-only.
 */
#include "selectors/selector.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "selectors/ioc_patterns.hpp"
#include "selectors/text_util.hpp"

namespace quarn::selectors {

namespace {

// Up to this many code points of the line are quoted on each side of a match.
constexpr std::size_t SELECTOR_CONTEXT = 40;

// The pattern and flags a selector's matcher is compiled from.
std::pair<std::string, std::uint32_t> matcher_source(const std::string& value, bool is_regex) {
  // Regular expressions are translated with caseless set, so Python's case-insensitive letter
  // families hold.
  if (is_regex) return {translate_python_pattern(value, true), Regex::Caseless};
  // Non-empty only where PCRE2's literal caseless matching would disagree with Python's; the
  // escaped pattern then replaces the literal flag.
  std::string escaped = caseless_literal_pattern(value);
  if (!escaped.empty()) return {std::move(escaped), Regex::Caseless};
  return {value, Regex::Caseless | Regex::Literal};
}

// nullopt for an invalid value; search() then finds nothing.
std::optional<Regex> build_matcher(const std::string& value, bool is_regex) {
  const auto [pattern, flags] = matcher_source(value, is_regex);
  return Regex::compile(pattern, flags);
}

}  // namespace

std::optional<std::string> selector_value_error(std::string_view value, bool is_regex) {
  // A keyword is matched literally; only one PCRE2 cannot hold (too long) fails.
  if (!is_regex) return selector_matcher_error(std::string(value), false);
  // build_matcher compiles regular expressions caseless; the check must see the same pattern.
  std::optional<PatternError> err = python_pattern_error(value, true);
  // The offset counts characters of the value as written, not of its translation.
  if (!err) return std::nullopt;
  return "Invalid regular expression: " + err->message + " at offset " + std::to_string(err->offset);
}

// Uses the same matcher_source as the constructor, so it fails exactly where construction would
// leave _compiled empty.
std::optional<std::string> selector_matcher_error(const std::string& value, bool is_regex) {
  const auto [pattern, flags] = matcher_source(value, is_regex);
  const std::optional<Regex::CompileError> error = Regex::compile_error(pattern, flags);
  if (!error) return std::nullopt;
  // An offset in a rewritten pattern would point at the wrong character of the value.
  if (pattern != value) return error->message;
  // Reached only when the compiled pattern is the value itself, so the offset lands on the right
  // character.
  return error->message + " at offset " + std::to_string(error->offset);
}

// Each construction draws a fresh short id, and the matcher is compiled from value and is_regex as
// they are here.
Selector::Selector(std::string value_, std::string selector_type_, bool is_regex_, std::string description_,
                   std::string priority_)
    : id(base::short_id()),
      value(std::move(value_)),
      selector_type(std::move(selector_type_)),
      is_regex(is_regex_),
      description(std::move(description_)),
      priority(std::move(priority_)),
      created(base::utc_iso_now()),
      _compiled(build_matcher(value, is_regex)) {}

std::size_t Selector::search(std::string_view text, const std::string& evidence_id, const std::string& filename,
                             std::string* stopped) {
  // With no matcher no store is made and nothing is recorded.
  if (!_compiled) return 0;
  // Without use_store() a selector keeps its hits in a store of its own.
  if (!_store) _store = std::make_shared<RecordStore>();
  // hit_count goes up in match_into as each hit is appended, so the difference is this call's
  // hits, including those found before a stop.
  const int before = hit_count;
  try {
    match_into(text, evidence_id, filename);
  } catch (const RegexMatchError& e) {
    // The hits recorded before the stop stay in the store either way.
    if (stopped == nullptr) throw;
    *stopped = e.what();
  }
  return static_cast<std::size_t>(hit_count - before);
}

void Selector::use_store(std::shared_ptr<RecordStore> store) {
  // Same store: the labels still name the earlier hits. A new store: the old labels do not name
  // any of its hits.
  if (store == _store) return;
  _store = std::move(store);
  _labels.clear();
}

const HitLabel* Selector::current_label() {
  // A new label whenever id or value changed, so earlier hits keep the id and value they were
  // found under.
  if (_labels.empty() || _labels.back()->id != id || _labels.back()->value != value)
    _labels.push_back(_store->label(id, value));
  return _labels.back();
}

void Selector::for_each_hit(const std::function<void(const SelectorHit&)>& fn) const {
  if (!_store || hit_count <= 0) return;
  const HitStore& hits = _store->hits();
  // The store also holds the other selectors' hits. Copies share the labels, so of the hits
  // with them, this selector's own are the first hit_count.
  int left = hit_count;
  // Walks the whole store, keeping only hits with one of this selector's labels, and stops once
  // hit_count of them have been visited.
  hits.for_each_of(
      HitRange{0, hits.end()},
      [&](const HitLabel* label) { return std::find(_labels.begin(), _labels.end(), label) != _labels.end(); },
      [&](const SelectorHit& hit) {
        fn(hit);
        return --left > 0;
      });
}

void Selector::match_into(std::string_view text, const std::string& evidence_id, const std::string& filename) {
  // search() has set _store before calling this.
  RecordStore& store = *_store;
  HitStore& out = store.hits();
  const ScanOrigin* origin = nullptr;
  const HitLabel* label = nullptr;

  // Each hit is written out as it is found, with copies of its window and match.
  auto record = [&](std::size_t line_no, std::size_t line_start, std::size_t line_end, MatchSpan m) {
    // The origin and label are looked up on the first hit only, so a scan without hits adds
    // neither to the store.
    if (origin == nullptr) {
      origin = store.origin(evidence_id, filename);
      label = current_label();
    }
    // The window stays inside the match's own line: at most 40 code points back, but never before
    // line_start.
    std::size_t ws = back_code_points(text, m.start, SELECTOR_CONTEXT, line_start);
    std::size_t we = forward_code_points(text, m.end, SELECTOR_CONTEXT, line_end);
    SelectorHit hit;
    hit.selector = label;
    hit.origin = origin;
    hit.line_number = line_no;
    // Surrounding whitespace is trimmed from the window, so it can be shorter than the 80 code
    // points plus the match.
    hit.window = base::strip_view(text.substr(ws, we - ws));
    hit.match = text.substr(m.start, m.end - m.start);
    hit.timestamp = base::now_us();
    out.append(hit);
    ++hit_count;
  };

  if (!is_regex) {
    // A literal cannot reach across a line break, so one pass over the whole text finds
    // exactly the per-line matches; line numbers follow the match positions.
    if (value.find('\n') != std::string::npos) return;
    // counted_to is how far line feeds have been counted; line_end set to npos means the current
    // line's end is not yet known.
    std::size_t line_no = 1, line_start = 0, counted_to = 0;
    std::size_t line_end = std::string_view::npos;
    _compiled->for_each_match(text, [&](MatchSpan m) {
      while (true) {
        const void* nl = counted_to < m.start ? std::memchr(text.data() + counted_to, '\n', m.start - counted_to)
                                              : nullptr;
        if (nl == nullptr) break;
        std::size_t at = static_cast<const char*>(nl) - text.data();
        ++line_no;
        line_start = at + 1;
        counted_to = at + 1;
        line_end = std::string_view::npos;
      }
      counted_to = m.start;
      // A line's end is searched for once and reused for later matches on the same line.
      if (line_end == std::string_view::npos || line_end < m.start) {
        line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = text.size();
      }
      record(line_no, line_start, line_end, m);
      return true;
    });
    return;
  }

  // Each line is searched on its own, so anchors and lookarounds see only that line; spans are
  // shifted back by line_start. A text ending in "\n" also searches the empty line after it.
  std::size_t line_no = 1, line_start = 0;
  while (true) {
    std::size_t line_end = text.find('\n', line_start);
    bool last = line_end == std::string_view::npos;
    if (last) line_end = text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    _compiled->for_each_match(line, [&](MatchSpan m) {
      record(line_no, line_start, line_end, MatchSpan{m.start + line_start, m.end + line_start});
      return true;
    });
    if (last) break;
    line_start = line_end + 1;
    ++line_no;
  }
}

std::string SelectorHit::context() const {
  std::string out;
  // Six more bytes make room for the two "..." markers.
  out.reserve(window.size() + 6);
  out += "...";
  out += window;
  out += "...";
  return out;
}

base::Json SelectorHit::to_dict() const {
  // selector and origin are set for every hit by match_into, and are dereferenced without checks.
  return base::Json{
      {"selector_id", selector->id},
      {"selector_value", selector->value},
      {"evidence_id", origin->evidence_id},
      {"filename", origin->filename},
      {"line_number", line_number},
      {"match", match},
      {"context", context()},
      {"timestamp", base::utc_iso(timestamp)}
  };
}

void SelectorHit::write_json(base::JsonStream& out) const {
  out.begin_object();
  out.key("selector_id").value(selector->id);
  out.key("selector_value").value(selector->value);
  out.key("evidence_id").value(origin->evidence_id);
  out.key("filename").value(origin->filename);
  out.key("line_number").value(static_cast<long long>(line_number));
  out.key("match").value(match);
  // Writes the same text as context() without building the string.
  out.key("context").value("...", window, "...");
  out.key("timestamp").value(base::utc_iso(timestamp));
  out.end_object();
}

base::Json Selector::to_dict() const {
  base::Json d = base::Json::object();
  d["id"] = id;
  d["value"] = value;
  d["type"] = selector_type;
  d["is_regex"] = is_regex;
  d["description"] = description;
  d["priority"] = priority;
  d["created"] = created;
  d["hit_count"] = hit_count;
  d["hits"] = base::Json::array();
  for_each_hit([&](const SelectorHit& h) { d["hits"].push_back(h.to_dict()); });
  return d;
}

void Selector::write_json(base::JsonStream& out) const {
  out.begin_object();
  out.key("id").value(id);
  out.key("value").value(value);
  out.key("type").value(selector_type);
  out.key("is_regex").value(is_regex);
  out.key("description").value(description);
  out.key("priority").value(priority);
  out.key("created").value(created);
  out.key("hit_count").value(static_cast<long long>(hit_count));
  out.key("hits").begin_array();
  for_each_hit([&](const SelectorHit& h) { h.write_json(out); });
  out.end_array();
  out.end_object();
}

IOCEntry::IOCEntry(std::string value_, std::string ioc_type_, const std::string& source_evidence,
                   const std::string& source_file, std::string_view context)
    : value(std::move(value_)),
      ioc_type(std::move(ioc_type_)),
      first_seen(base::now_us()),
      _store(std::make_shared<RecordStore>()) {
  // Fills stix_type and description before any source is added.
  describe();
  if (!source_evidence.empty()) add_source(source_evidence, source_file, context);
}

// No _store is made, so add_source() throws for entries the IndicatorStore hands out.
IOCEntry::IOCEntry(FromStore, std::string value_, std::string_view kept_type) : value(std::move(value_)), ioc_type(kept_type) {
  if (const Extractor* row = find_extractor(ioc_type)) {
    stix_type = row->stix_type;
    description = row->description;
  } else {
    stix_type = "indicator";
    description = kept_type;
  }
}

void IOCEntry::describe() {
  if (const Extractor* row = find_extractor(ioc_type)) {
    stix_type = row->stix_type;
    description = row->description;
  } else {
    stix_type = "indicator";
    // An unknown type's name is kept in the store, so that description never views ioc_type, which
    // moves with the entry.
    description = _store->keep(ioc_type);
  }
}

void IOCEntry::add_source(const std::string& evidence_id, const std::string& filename, std::string_view context) {
  // Only stand-alone entries have a store of their own.
  if (!_store) throw std::logic_error("The occurrences of a stored indicator are read-only");
  sources.append(_store->origin(evidence_id, filename), context, base::now_us());
  ++occurrence_count;
}

std::size_t IOCEntry::distinct_evidence_ids() const {
  // Uses the store's own count when it gave one; otherwise counts the distinct ids over the
  // sources.
  if (_evidence_count) return *_evidence_count;
  std::set<std::string_view> ids;
  sources.for_each([&](const IOCSource& s) { ids.insert(s.evidence_id()); });
  return ids.size();
}

base::Json IOCEntry::to_dict() const { return to_dict(sources.size()); }

base::Json IOCEntry::to_dict(std::size_t max_sources) const {
  const std::size_t n = std::min(max_sources, sources.size());
  base::Json d = base::Json::object();
  d["value"] = value;
  d["type"] = ioc_type;
  d["description"] = description;
  d["stix_type"] = stix_type;
  d["first_seen"] = base::utc_iso(first_seen);
  // When truncated the count follows the sources shown: with 5 sources and max_sources 1, both the
  // count and the list hold 1.
  d["occurrence_count"] = n == sources.size() ? occurrence_count : static_cast<long long>(n);
  d["sources"] = base::Json::array();
  base::Json& list = d["sources"];
  sources.for_each([&](const IOCSource& s) { list.push_back(s.to_dict()); }, n);
  return d;
}

void IOCEntry::write_json(base::JsonStream& out) const {
  out.begin_object();
  out.key("value").value(value);
  out.key("type").value(ioc_type);
  out.key("description").value(description);
  out.key("stix_type").value(stix_type);
  out.key("first_seen").value(base::utc_iso(first_seen));
  // Unlike to_dict(max_sources), always the full count and every source.
  out.key("occurrence_count").value(static_cast<long long>(occurrence_count));
  out.key("sources").begin_array();
  sources.for_each([&](const IOCSource& s) { s.write_json(out); });
  out.end_array();
  out.end_object();
}

}  // namespace quarn::selectors
