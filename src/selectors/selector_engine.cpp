#include "selectors/selector_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/unicode.hpp"
#include "selectors/extractors.hpp"
#include "selectors/text_util.hpp"

namespace quarn::selectors {

namespace {

constexpr std::size_t TOP_IOCS = 20;

// Reads up to `expected` bytes (more if the file grew); throws on read errors.
std::string read_whole(const std::string& path, std::size_t expected) {
  base::UniqueFd fd = base::open_read(path);
  std::string out;
  out.resize(expected);
  std::size_t have = 0;
  while (true) {
    if (have == out.size()) out.resize(out.size() + base::BLOCK_SIZE);
    std::size_t want = std::min(out.size() - have, std::size_t{1} << 24);
    std::size_t r = base::read_some(fd.get(), out.data() + have, want, path);
    if (r == 0) break;
    have += r;
  }
  out.resize(have);
  return out;
}

// Splits selector-file text into lines at "\n", "\r\n" or a lone "\r" and adds the selector lines.
void add_selector_lines(SelectorEngine& engine, std::string_view text, const std::string& selector_type) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find_first_of("\r\n", i);
    std::size_t end = j == std::string_view::npos ? text.size() : j;
    std::string line = base::strip(text.substr(i, end - i));
    if (!line.empty() && line[0] != '#') engine.add_selector(line, selector_type, false, "", "medium");
    if (j == std::string_view::npos) break;
    i = j + 1;
    if (text[j] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
}

base::Json empty_result(const std::string& evidence_id, const std::string& filename) {
  base::Json r = base::Json::object();
  r["selector_hits"] = base::Json::array();
  r["iocs_extracted"] = base::Json::array();
  r["evidence_id"] = evidence_id;
  r["filename"] = filename;
  return r;
}

}  // namespace

Selector& SelectorEngine::add_selector(const std::string& value, const std::string& selector_type, bool is_regex,
                                       const std::string& description, const std::string& priority) {
  selectors.emplace_back(value, selector_type, is_regex, description, priority);
  return selectors.back();
}

void SelectorEngine::add_selectors_from_list(const std::vector<std::string>& items, const std::string& selector_type) {
  for (const auto& item : items) add_selector(base::strip(item), selector_type, false, "", "medium");
}

void SelectorEngine::add_selectors_from_file(const std::string& filepath, const std::string& selector_type) {
  std::string raw;
  bool complete = true;
  try {
    base::UniqueFd fd = base::open_read(filepath);
    char buf[base::BLOCK_SIZE];
    try {
      while (true) {
        std::size_t r = base::read_some(fd.get(), buf, sizeof buf, filepath);
        if (r == 0) break;
        raw.append(buf, r);
      }
    } catch (const Interrupted&) {
      throw;
    } catch (const std::runtime_error&) {
      complete = false;  // keep the lines read before the failure
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const std::runtime_error&) {
    return;
  }
  if (!complete) {
    std::size_t last = raw.find_last_of("\r\n");
    raw.resize(last == std::string::npos ? 0 : last);
  }
  add_selector_lines(*this, base::decode_utf8_replace(raw), selector_type);
}

base::Json SelectorEngine::scan_text(std::string_view input, const std::string& evidence_id,
                                     const std::string& filename) {
  // Matching runs without UTF checks, so text from outside is made valid first.
  std::string repaired;
  std::string_view text = input;
  if (!is_valid_utf8(input)) {
    repaired = base::decode_utf8_replace(input);
    text = repaired;
  }
  base::Json result = empty_result(evidence_id, filename);
  base::Json& selector_hits = result["selector_hits"];
  for (auto& sel : selectors) {
    for (auto& hit : sel.search(text, evidence_id, filename)) {
      selector_hits.push_back(hit);
      all_hits.push_back(std::move(hit));
    }
  }

  base::Json& extracted = result["iocs_extracted"];
  std::string key;
  for (std::size_t k = 0; k < COMPILED_PATTERNS.size(); ++k) {
    const std::string& type = COMPILED_PATTERNS[k].type;
    long long* stat = nullptr;
    for_each_extractor_match(k, text, [&](ExtractedMatch& m) {
      key.assign(type);
      key += ':';
      key += m.value;
      if (IOCEntry* entry = iocs.find(key)) {
        entry->add_source(evidence_id, filename, std::move(m.context));
      } else {
        IOCEntry& created = iocs.emplace(key, IOCEntry(std::string(m.value), type, evidence_id, filename, std::move(m.context)));
        extracted.push_back(created.to_dict());
      }
      if (stat == nullptr) stat = &extraction_stats.emplace(type, 0);
      ++*stat;
    });
    base::check_interrupt();
  }
  return result;
}

base::Json SelectorEngine::scan_file(const std::string& filepath, const std::string& evidence_id, int max_size_mb) {
  std::string filename = std::filesystem::path(filepath).filename().string();
  struct stat st {};
  if (::stat(filepath.c_str(), &st) != 0) throw std::runtime_error(base::errno_text(errno, filepath));
  long long limit = static_cast<long long>(max_size_mb) * 1024 * 1024;
  if (static_cast<long long>(st.st_size) > limit) {
    base::Json r = empty_result(evidence_id, filename);
    r["skipped"] = true;
    r["reason"] = "File exceeds " + std::to_string(max_size_mb) + "MB scan limit";
    return r;
  }
  std::string text;
  try {
    std::string raw = read_whole(filepath, static_cast<std::size_t>(st.st_size));
    text = base::decode_utf8_replace_newlines(raw);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::runtime_error&) {
    base::Json r = empty_result(evidence_id, filename);
    r["skipped"] = true;
    r["reason"] = "Could not read file as text";
    return r;
  }
  return scan_text(text, evidence_id, filename);
}

base::Json SelectorEngine::get_ioc_summary() const {
  base::Json s = base::Json::object();
  s["total_unique_iocs"] = iocs.size();
  s["total_selector_hits"] = all_hits.size();
  base::Json breakdown = base::Json::object();
  for (const auto& [type, count] : extraction_stats) breakdown[type] = count;
  s["ioc_breakdown"] = breakdown;
  std::vector<const IOCEntry*> order;
  order.reserve(iocs.size());
  for (const auto& item : iocs) order.push_back(&item.second);
  std::stable_sort(order.begin(), order.end(),
                   [](const IOCEntry* a, const IOCEntry* b) { return a->occurrence_count > b->occurrence_count; });
  base::Json top = base::Json::array();
  for (std::size_t i = 0; i < order.size() && i < TOP_IOCS; ++i) top.push_back(order[i]->to_dict());
  s["top_iocs"] = top;
  base::Json with_hits = base::Json::array();
  for (const auto& sel : selectors)
    if (sel.hit_count > 0) with_hits.push_back(sel.to_dict());
  s["selectors_with_hits"] = with_hits;
  return s;
}

base::Json SelectorEngine::get_all_iocs() const {
  base::Json out = base::Json::array();
  for (const auto& item : iocs) out.push_back(item.second.to_dict());
  return out;
}

base::Json SelectorEngine::get_iocs_by_type(const std::string& ioc_type) const {
  base::Json out = base::Json::array();
  for (const auto& item : iocs)
    if (item.second.ioc_type == ioc_type) out.push_back(item.second.to_dict());
  return out;
}

}  // namespace quarn::selectors
