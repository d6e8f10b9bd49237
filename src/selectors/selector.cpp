#include "selectors/selector.hpp"

#include <cstring>

#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "selectors/ioc_patterns.hpp"
#include "selectors/text_util.hpp"

namespace quarn::selectors {

namespace {

constexpr std::size_t SELECTOR_CONTEXT = 40;

std::optional<Regex> build_matcher(const std::string& value, bool is_regex) {
  if (is_regex) return Regex::compile(translate_python_pattern(value, true), Regex::Caseless);
  std::string escaped = caseless_literal_pattern(value);
  if (!escaped.empty()) return Regex::compile(escaped, Regex::Caseless);
  return Regex::compile(value, Regex::Caseless | Regex::Literal);
}

}  // namespace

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

std::vector<base::Json> Selector::search(std::string_view text, const std::string& evidence_id,
                                         const std::string& filename) {
  std::vector<base::Json> found;
  if (!_compiled) return found;

  auto record = [&](std::size_t line_no, std::size_t line_start, std::size_t line_end, MatchSpan m) {
    std::size_t ws = back_code_points(text, m.start, SELECTOR_CONTEXT, line_start);
    std::size_t we = forward_code_points(text, m.end, SELECTOR_CONTEXT, line_end);
    base::Json hit = base::Json::object();
    hit["selector_id"] = id;
    hit["selector_value"] = value;
    hit["evidence_id"] = evidence_id;
    hit["filename"] = filename;
    hit["line_number"] = line_no;
    hit["match"] = std::string(text.substr(m.start, m.end - m.start));
    hit["context"] = "..." + base::strip(text.substr(ws, we - ws)) + "...";
    hit["timestamp"] = base::utc_iso_now();
    found.push_back(hit);
    hits.push_back(std::move(hit));
    ++hit_count;
  };

  if (!is_regex) {
    // A literal cannot reach across a line break, so one pass over the whole text finds
    // exactly the per-line matches; line numbers follow the match positions.
    if (value.find('\n') != std::string::npos) return found;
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
      if (line_end == std::string_view::npos || line_end < m.start) {
        line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = text.size();
      }
      record(line_no, line_start, line_end, m);
      return true;
    });
    return found;
  }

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
  return found;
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
  for (const auto& h : hits) d["hits"].push_back(h);
  return d;
}

base::Json IOCSource::to_dict() const {
  base::Json d = base::Json::object();
  d["evidence_id"] = evidence_id;
  d["filename"] = filename;
  d["context"] = context;
  d["timestamp"] = base::utc_iso(timestamp);
  return d;
}

IOCEntry::IOCEntry(std::string value_, std::string ioc_type_, const std::string& source_evidence,
                   const std::string& source_file, std::string context)
    : value(std::move(value_)), ioc_type(std::move(ioc_type_)), first_seen(base::utc_iso_now()) {
  if (const IocPattern* row = find_ioc_pattern(ioc_type)) {
    stix_type = std::string(row->stix_type);
    description = std::string(row->description);
  } else {
    stix_type = "indicator";
    description = ioc_type;
  }
  if (!source_evidence.empty()) add_source(source_evidence, source_file, std::move(context));
}

void IOCEntry::add_source(const std::string& evidence_id, const std::string& filename, std::string context) {
  sources.push_back(IOCSource{evidence_id, filename, std::move(context), base::now_us()});
  ++occurrence_count;
}

base::Json IOCEntry::to_dict() const {
  base::Json d = base::Json::object();
  d["value"] = value;
  d["type"] = ioc_type;
  d["description"] = description;
  d["stix_type"] = stix_type;
  d["first_seen"] = first_seen;
  d["occurrence_count"] = occurrence_count;
  d["sources"] = base::Json::array();
  for (const auto& s : sources) d["sources"].push_back(s.to_dict());
  return d;
}

}  // namespace quarn::selectors
