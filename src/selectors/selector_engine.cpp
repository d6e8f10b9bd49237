#include "selectors/selector_engine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fmt/format.h>

#include "base/fs_util.hpp"
#include "base/interrupt.hpp"
#include "base/ordered_work.hpp"
#include "base/unicode.hpp"
#include "base/work_meter.hpp"
#include "selectors/extractors.hpp"
#include "selectors/refang.hpp"
#include "selectors/text_util.hpp"

namespace quarn::selectors {

namespace {

constexpr std::size_t TOP_IOCS = 20;

// Reads a file and decodes it as scan_file does (replacement, line ends made "\n") into a
// HugeBuffer, as scanned files can be tens of megabytes; `length` receives the decoded
// length. The file is read in pieces and each is decoded as it comes, cut after its last line
// feed (where no character or line end can be split), so its raw bytes are never held whole.
// Throws on read errors.
base::HugeBuffer read_decoded(const std::string& path, std::size_t expected, std::size_t& length) {
  constexpr std::size_t PIECE = std::size_t{1} << 20;
  base::UniqueFd fd = base::open_read(path);
  // Room for the decoded form of the expected size (at most three bytes per byte); pages
  // never written are never mapped in.
  base::HugeBuffer out(3 * expected + base::BLOCK_SIZE);
  std::size_t used = 0;
  std::string raw;  // read and not yet decoded
  std::size_t got = 0;
  bool eof = false;
  while (!eof) {
    // What the size says is left, a piece at most; past it, a small probe finds the end.
    const std::size_t want = got < expected ? std::min(PIECE, expected - got) : base::BLOCK_SIZE;
    const std::size_t had = raw.size();
    raw.resize(had + want);
    const std::size_t r = base::read_some(fd.get(), raw.data() + had, want, path);
    raw.resize(had + r);
    got += r;
    eof = r == 0;
    std::size_t cut = raw.size();
    if (!eof) {
      // Only the new bytes can hold a line feed: what was carried over ends after the last one.
      const void* lf = ::memrchr(raw.data() + had, '\n', r);
      if (lf == nullptr) continue;  // a line longer than a piece: read on
      cut = static_cast<std::size_t>(static_cast<const char*>(lf) - raw.data()) + 1;
    }
    const std::string_view piece(raw.data(), cut);
    const std::size_t need = base::decoded_bound(piece);
    if (out.capacity() - used < need) {  // the file grew since its size was taken
      base::HugeBuffer bigger(std::max(out.capacity() * 2, used + need));
      std::memcpy(bigger.data(), out.data(), used);
      out = std::move(bigger);
    }
    used += base::decode_utf8_replace_newlines_into(piece, out.data() + used);
    raw.erase(0, cut);
  }
  length = used;
  return out;
}

// Splits selector-file text into lines at "\n", "\r\n" or a lone "\r" and adds the selector
// lines; a line no matcher can be built for is skipped with a warning in `warnings`.
void add_selector_lines(SelectorEngine& engine, std::string_view text, const std::string& selector_type,
                        const std::string& path, std::vector<std::string>& warnings) {
  std::size_t i = 0;
  std::size_t line_no = 0;
  while (i < text.size()) {
    ++line_no;
    std::size_t j = text.find_first_of("\r\n", i);
    std::size_t end = j == std::string_view::npos ? text.size() : j;
    std::string line = base::strip(text.substr(i, end - i));
    if (!line.empty() && line[0] != '#') {
      if (std::optional<std::string> why = selector_matcher_error(line, false)) {
        warnings.push_back(fmt::format("Selectors file {}, line {} skipped: it cannot be matched ({})", path,
                                       line_no, *why));
      } else {
        engine.add_selector(line, selector_type, false, "", "medium");
      }
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
    if (text[j] == '\r' && i < text.size() && text[i] == '\n') ++i;
  }
}

// Where a scan ran, for its error messages.
std::string scan_place(const std::string& evidence_id, const std::string& filename) {
  if (!evidence_id.empty()) return evidence_id;
  if (!filename.empty()) return filename;
  return "the scanned text";
}

// Every extractor's accepted matches over `text` through the one-pass pre-scan, extractor by
// extractor. An extractor PCRE2 gives up on (at one of its limits) keeps its matches so far
// and is listed in `stopped`; the others still run.
void extract_all(std::string_view text, StoppedExtractors& stopped,
                 const std::function<void(std::size_t, ExtractedMatch&)>& fn) {
  const SegmentIndex segments(text);
  for (std::size_t k = 0; k < EXTRACTORS.size(); ++k) {
    try {
      for_each_extractor_match(k, text, &segments, [&](ExtractedMatch& m) { fn(k, m); });
    } catch (const RegexMatchError& e) {
      stopped.emplace_back(k, e.what());
    }
    base::check_interrupt();
  }
}

void find_matches(std::string_view text, std::vector<PreparedScan::Match>& out, StoppedExtractors& stopped) {
  extract_all(text, stopped, [&](std::size_t k, ExtractedMatch& m) {
    // A value is a stretch of its context (an empty one is placed at its start).
    const std::size_t in_context = m.value.empty() ? 0 : static_cast<std::size_t>(m.value.data() - m.context.data());
    if (m.context.size() > UINT32_MAX) throw std::runtime_error("A match is too long to be recorded");
    out.push_back({static_cast<std::uint64_t>(m.context.data() - text.data()),
                   static_cast<std::uint32_t>(m.context.size()), static_cast<std::uint32_t>(in_context),
                   static_cast<std::uint32_t>(m.value.size()), static_cast<std::uint8_t>(k)});
  });
}

// A match over the refanged copy of a text: its value in the copy, its context in the text as
// written, and the value as written where it differs.
struct RefangedMatch {
  std::size_t extractor;
  std::string_view value;
  std::string_view context;
  std::string_view written;
};

void extract_refanged(std::string_view text, const RefangedText& refanged, StoppedExtractors& stopped,
                      const std::function<void(const RefangedMatch&)>& fn) {
  constexpr std::size_t IOC_CONTEXT = 30;  // as the extractors take it
  const std::string_view copy = refanged.text();
  extract_all(copy, stopped, [&](std::size_t k, ExtractedMatch& m) {
    const std::size_t start = refanged.original_start(m.span.start);
    const std::size_t end = refanged.original_end(m.span.end);
    const std::size_t ws = back_code_points(text, start, IOC_CONTEXT, 0);
    const std::size_t we = forward_code_points(text, end, IOC_CONTEXT, text.size());
    const std::size_t at = m.value.empty() ? m.span.start : static_cast<std::size_t>(m.value.data() - copy.data());
    const std::size_t written_from = refanged.original_start(at);
    std::string_view written = text.substr(written_from, refanged.original_end(at + m.value.size()) - written_from);
    if (written == m.value) written = {};
    fn({k, m.value, base::strip_view(text.substr(ws, we - ws)), written});
  });
}

void find_refanged_matches(PreparedScan& p) {
  const RefangedText refanged(p.text);
  if (!refanged.changed()) {
    find_matches(p.text, p.matches, p.stopped_extractors);
    return;
  }
  p.refanged = true;
  p.refanged_text = std::string(refanged.text());
  extract_refanged(p.text, refanged, p.stopped_extractors, [&](const RefangedMatch& m) {
    if (m.context.size() > UINT32_MAX || m.value.size() > UINT32_MAX) throw std::runtime_error("A match is too long to be recorded");
    p.matches.push_back({static_cast<std::uint64_t>(m.context.data() - p.text.data()),
                         static_cast<std::uint32_t>(m.context.size()), 0, 0, static_cast<std::uint8_t>(m.extractor)});
    p.written.push_back(
        {static_cast<std::uint64_t>(m.value.data() - refanged.text().data()), static_cast<std::uint32_t>(m.value.size()),
         m.written.empty() ? 0 : static_cast<std::uint64_t>(m.written.data() - p.text.data()),
         static_cast<std::uint32_t>(m.written.size())});
  });
}

}  // namespace

SelectorEngine::SelectorEngine()
    : _store(std::make_shared<RecordStore>()), _indicators(std::make_shared<IndicatorStore>()) {}

void SelectorEngine::set_spill_directory(const std::string& directory) {
  _store->set_spill_directory(directory);
  _spill_directory = directory;
  renew_indicators();
}

void SelectorEngine::set_store_limits(const StoreLimits& limits) {
  _store_limits = limits;
  renew_indicators();
}

void SelectorEngine::renew_indicators() {
  if (!_indicators->empty()) return;
  _indicators = std::make_shared<IndicatorStore>(_spill_directory, _store_limits);
  _indicators->set_workers(_scan_workers);
}

void SelectorEngine::for_first_hits(std::size_t n, const HitStore::Visit& fn) const {
  if (n == 0) return;
  _store->hits().for_each_of(
      HitRange{0, _hits_end}, [](const HitLabel*) { return true; },
      [&](const SelectorHit& hit) {
        fn(hit);
        return --n > 0;
      });
}

void SelectorEngine::add_hit(const SelectorHit& hit) {
  HitStore& hits = _store->hits();
  hits.append(hit);
  _hits_end = hits.end();
  ++_hit_count;
}

Selector& SelectorEngine::add_selector(const std::string& value, const std::string& selector_type, bool is_regex,
                                       const std::string& description, const std::string& priority) {
  selectors.emplace_back(value, selector_type, is_regex, description, priority);
  return selectors.back();
}

void SelectorEngine::add_selectors_from_list(const std::vector<std::string>& items, const std::string& selector_type) {
  for (const auto& item : items) add_selector(base::strip(item), selector_type, false, "", "medium");
}

std::vector<std::string> SelectorEngine::add_selectors_from_file(const std::string& filepath,
                                                                 const std::string& selector_type) {
  std::vector<std::string> warnings;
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
    } catch (const std::runtime_error& e) {
      complete = false;  // keep the lines read before the failure
      warnings.push_back(std::string(raw.empty() ? "Selectors file could not be read: "
                                                 : "Selectors file could only be read in part: ") +
                         e.what());
    }
  } catch (const Interrupted&) {
    throw;
  } catch (const std::runtime_error& e) {
    warnings.push_back(fmt::format("Selectors file could not be read: {}", e.what()));
    return warnings;
  }
  if (!complete) {
    std::size_t last = raw.find_last_of("\r\n");
    raw.resize(last == std::string::npos ? 0 : last);
  }
  add_selector_lines(*this, base::decode_utf8_replace(raw), selector_type, filepath, warnings);
  return warnings;
}

ScanResult SelectorEngine::scan_text(std::string_view input, const std::string& evidence_id,
                                     const std::string& filename) {
  // Matching runs without UTF checks, so text from outside is made valid first.
  std::vector<ScanResult> one;
  if (is_valid_utf8(input)) {
    one.push_back(scan_valid_text(input, evidence_id, filename));
  } else {
    one.push_back(scan_valid_text(base::decode_utf8_replace(input), evidence_id, filename));
  }
  settle(one);
  return std::move(one.front());
}

ScanResult SelectorEngine::scan_valid_text(std::string_view text, const std::string& evidence_id,
                                           const std::string& filename) {
  return take_in(text, filename, evidence_id, [&](const MatchSink& sink) {
    StoppedExtractors stopped;
    if (refang) {
      const RefangedText refanged(text);
      if (refanged.changed()) {
        extract_refanged(text, refanged, stopped,
                         [&](const RefangedMatch& m) { sink(m.extractor, m.value, m.context, m.written); });
        return stopped;
      }
    }
    extract_all(text, stopped, [&](std::size_t k, ExtractedMatch& m) { sink(k, m.value, m.context, {}); });
    return stopped;
  });
}

ScanResult SelectorEngine::take_in(std::string_view text, const std::string& filename,
                                   const std::string& evidence_id,
                                   const std::function<StoppedExtractors(const MatchSink&)>& matches) {
  ScanResult result;
  result.evidence_id = evidence_id;
  result.filename = filename;
  // The selectors write their hits to the engine's store as they find them, so the hits
  // outlive a selector that is removed.
  HitStore& hits = _store->hits();
  result.hits.begin = hits.end();
  for (auto& sel : selectors) {
    sel.use_store(_store);
    std::string stopped;
    result.hit_count += sel.search(text, evidence_id, filename, &stopped);
    if (!stopped.empty())
      result.errors.push_back(fmt::format("Selector '{}' stopped in {}: {}", sel.value,
                                          scan_place(evidence_id, filename), stopped));
  }
  result.hits.end = _hits_end = hits.end();
  _hit_count += result.hit_count;

  // Every sighting goes to the store with a copy of its context; the store tells whether its
  // indicator is new while it can.
  result.scan = _indicators->begin_scan(_store->origin(evidence_id, filename));
  result.first_ioc = _told_iocs;
  bool told = _indicators->knows_new();
  std::size_t current = EXTRACTORS.size();
  long long* stat = nullptr;
  const StoppedExtractors stopped =
      matches([&](std::size_t k, std::string_view value, std::string_view context, std::string_view written) {
        if (k != current) {
          current = k;
          stat = nullptr;
        }
        const std::string_view type = EXTRACTORS[k].type;
        if (stat == nullptr) stat = &extraction_stats.emplace(std::string(type), 0);
        ++*stat;
        if (!written.empty()) _defanged.try_emplace(std::string(type) + '\n' + std::string(value), written);
        switch (_indicators->add(type, value, context, base::now_us())) {
          case IndicatorStore::Sighting::New: ++result.ioc_count; break;
          case IndicatorStore::Sighting::Seen: break;
          case IndicatorStore::Sighting::Unknown: told = false; break;
        }
      });
  if (told) {
    _told_iocs += result.ioc_count;
  } else {
    result.iocs_known = false;
  }
  for (const auto& [k, message] : stopped)
    result.errors.push_back(fmt::format("Extractor '{}' stopped in {}: {}", EXTRACTORS[k].type,
                                        scan_place(evidence_id, filename), message));
  base::check_interrupt();
  return result;
}

std::unique_ptr<PreparedScan> prepare_scan_file(const std::string& filepath, int max_size_mb, bool refang) {
  auto p = std::make_unique<PreparedScan>();
  try {
    p->filename = std::filesystem::path(filepath).filename().string();
    struct stat st {};
    if (::stat(filepath.c_str(), &st) != 0) throw std::runtime_error(base::errno_text(errno, filepath));
    const long long limit = static_cast<long long>(max_size_mb) * 1024 * 1024;
    if (static_cast<long long>(st.st_size) > limit) {
      p->skipped = true;
      p->reason = "File exceeds " + std::to_string(max_size_mb) + "MB scan limit";
      return p;
    }
    try {
      std::size_t length = 0;
      p->storage = read_decoded(filepath, static_cast<std::size_t>(st.st_size), length);
      p->text = std::string_view(p->storage.data(), length);
    } catch (const Interrupted&) {
      throw;
    } catch (const std::runtime_error&) {
      p->skipped = true;
      p->reason = "Could not read file as text";
      return p;
    }
    // The decoder's output is valid UTF-8.
    if (refang) {
      find_refanged_matches(*p);
    } else {
      find_matches(p->text, p->matches, p->stopped_extractors);
    }
  } catch (...) {
    p->error = std::current_exception();
  }
  return p;
}

ScanResult SelectorEngine::scan_prepared(PreparedScan& prepared, const std::string& evidence_id) {
  std::vector<ScanResult> one;
  one.push_back(take_prepared(prepared, evidence_id));
  settle(one);
  return std::move(one.front());
}

void SelectorEngine::settle(std::vector<ScanResult>& results) const {
  std::size_t at = 0;  // the indicators first seen before the scan in hand
  std::uint32_t counted_to = 0;
  for (ScanResult& r : results) {
    if (r.iocs_known) continue;
    for (; counted_to < r.scan; ++counted_to) at += _indicators->new_in_scan(counted_to);
    r.first_ioc = at;
    r.ioc_count = _indicators->new_in_scan(r.scan);
    r.iocs_known = true;
  }
}

ScanResult SelectorEngine::take_prepared(PreparedScan& prepared, const std::string& evidence_id) {
  if (prepared.error) std::rethrow_exception(prepared.error);
  if (prepared.skipped) {
    ScanResult r;
    r.evidence_id = evidence_id;
    r.filename = prepared.filename;
    r.skipped = true;
    r.reason = prepared.reason;
    return r;
  }
  return take_in(prepared.text, prepared.filename, evidence_id, [&](const MatchSink& sink) {
    std::size_t k = EXTRACTORS.size();
    const std::string_view copy = prepared.refanged_text;
    for (std::size_t i = 0; i < prepared.matches.size(); ++i) {
      const PreparedScan::Match& m = prepared.matches[i];
      if (m.extractor != k) {
        base::check_interrupt();
        k = m.extractor;
      }
      const std::string_view context = prepared.text.substr(m.context, m.context_size);
      if (!prepared.refanged) {
        sink(k, context.substr(m.value, m.value_size), context, {});
        continue;
      }
      const PreparedScan::Written& w = prepared.written[i];
      sink(k, copy.substr(w.value, w.value_size), context, prepared.text.substr(w.written, w.written_size));
    }
    return prepared.stopped_extractors;
  });
}

ScanResult SelectorEngine::scan_file(const std::string& filepath, const std::string& evidence_id, int max_size_mb) {
  return scan_prepared(*prepare_scan_file(filepath, max_size_mb, refang), evidence_id);
}

void SelectorEngine::scan_files(const std::vector<ScanRequest>& requests,
                                const std::function<void(std::size_t, const ScanResult&)>& on_result,
                                int max_size_mb) {
  // Workers claim files in request order, at most one per worker ahead of the engine and,
  // beyond the next file to take in, only while what the claimed files can hold stays within
  // a budget, so memory stays near what a couple of files need, and large files are prepared
  // side by side. While what is claimed stays small, up to SMALL_WINDOW files go ahead, so
  // that with many small files no worker waits while the engine takes one in. Idle workers
  // are woken once a worker's share of the window, or half the small-file window, is free
  // again; the engine, once the next SMALL_WINDOW / 2 files it may get are ready.
  constexpr std::uint64_t BYTE_BUDGET = 48u << 20;
  constexpr std::size_t SMALL_WINDOW = 16;
  constexpr std::uint64_t SMALL_BUDGET = 1u << 20;
  const unsigned workers = base::choose_workers(_scan_workers, 4);
  const std::uint64_t limit = static_cast<std::uint64_t>(std::max(max_size_mb, 0)) * 1024 * 1024;

  // What preparing each file can hold: its decoded text, up to three times its size when
  // it is not text (every stray byte becomes a three-byte U+FFFD).
  std::vector<std::uint64_t> sizes(requests.size(), 0);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    std::optional<std::uint64_t> size = requests[i].size;
    struct stat st {};
    if (!size && ::stat(requests[i].filepath.c_str(), &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
    if (size && *size <= limit) sizes[i] = 3 * *size;
  }
  std::vector<std::pair<std::size_t, ScanResult>> held;
  base::OrderedPlan plan;
  plan.workers = workers;
  plan.reaches = {{workers, BYTE_BUDGET, workers - 1}, {SMALL_WINDOW, SMALL_BUDGET, SMALL_WINDOW / 2}};
  plan.batch = SMALL_WINDOW / 2;
  plan.costs = sizes;
  base::ordered_work<std::unique_ptr<PreparedScan>>(
      plan, requests.size(),
      [&](std::size_t i) {
        base::set_work_item(std::filesystem::path(requests[i].filepath).filename().string());
        std::unique_ptr<PreparedScan> prepared = prepare_scan_file(requests[i].filepath, max_size_mb, refang);
        base::count_work(requests[i].size.value_or(0));
        return prepared;
      },
      [&](std::size_t i, std::unique_ptr<PreparedScan> p) {
        ScanResult result = take_prepared(*p, requests[i].evidence_id);
        p.reset();
        // Once one result waits for its counts, the later ones wait with it, to keep their order.
        if (result.iocs_known && held.empty()) {
          on_result(i, result);
        } else {
          held.emplace_back(i, std::move(result));
        }
      });
  if (held.empty()) return;
  std::vector<ScanResult> results;
  for (auto& [i, r] : held) results.push_back(std::move(r));
  settle(results);
  for (std::size_t k = 0; k < held.size(); ++k) on_result(held[k].first, results[k]);
}

base::Json ScanResult::to_dict(const SelectorEngine& engine) const {
  base::Json r = base::Json::object();
  r["selector_hits"] = base::Json::array();
  engine.for_each_hit(hits, [&](const SelectorHit& h) { r["selector_hits"].push_back(h.to_dict()); });
  r["iocs_extracted"] = base::Json::array();
  // The form each indicator had when this scan found it: its first occurrence only (none
  // when the scan had no evidence id).
  std::size_t left = ioc_count;
  if (left > 0)
    engine.indicators().for_each(
        [&](const IOCEntry& entry) {
          r["iocs_extracted"].push_back(entry.to_dict(evidence_id.empty() ? 0 : 1));
          return --left > 0;
        },
        first_ioc);
  r["evidence_id"] = evidence_id;
  r["filename"] = filename;
  if (skipped) {
    r["skipped"] = true;
    r["reason"] = reason;
  }
  if (!errors.empty()) r["errors"] = errors;
  return r;
}

std::optional<std::string_view> SelectorEngine::defanged_form(std::string_view type, std::string_view value) const {
  if (_defanged.empty()) return std::nullopt;
  const auto it = _defanged.find(std::string(type) + '\n' + std::string(value));
  if (it == _defanged.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::vector<IOCEntry> SelectorEngine::top_iocs() const { return _indicators->top(TOP_IOCS); }

void SelectorEngine::for_each_ioc(const std::function<void(const IOCEntry&)>& fn, std::size_t first) const {
  _indicators->for_each(
      [&](const IOCEntry& e) {
        fn(e);
        return true;
      },
      first);
}

std::optional<IOCEntry> SelectorEngine::find_ioc(std::string_view type, std::string_view value) const {
  std::optional<IOCEntry> found;
  _indicators->for_each([&](const IOCEntry& e) {
    if (e.ioc_type == type && e.value == value) found = e;
    return !found;
  });
  return found;
}

void SelectorEngine::add_ioc(const IOCEntry& entry) {
  // The entry's first sighting carries its first_seen time; its occurrences follow.
  const ScanOrigin* none = _store->origin("", "");
  _indicators->begin_scan(none);
  const IndicatorStore::Sighting first = _indicators->add(entry.ioc_type, entry.value, "", entry.first_seen, true);
  if (first == IndicatorStore::Sighting::New) ++_told_iocs;
  const ScanOrigin* previous = nullptr;
  entry.sources.for_each([&](const IOCSource& s) {
    if (s.origin != previous) _indicators->begin_scan(_store->origin(s.evidence_id(), s.filename()));
    previous = s.origin;
    _indicators->add(entry.ioc_type, entry.value, s.context, s.timestamp);
  });
}

base::Json SelectorEngine::get_ioc_summary() const {
  base::Json s = base::Json::object();
  s["total_unique_iocs"] = ioc_count();
  s["total_selector_hits"] = hit_count();
  base::Json breakdown = base::Json::object();
  for (const auto& [type, count] : extraction_stats) breakdown[type] = count;
  s["ioc_breakdown"] = breakdown;
  base::Json top = base::Json::array();
  for (const IOCEntry& e : top_iocs()) top.push_back(e.to_dict());
  s["top_iocs"] = top;
  base::Json with_hits = base::Json::array();
  for (const auto& sel : selectors)
    if (sel.hit_count > 0) with_hits.push_back(sel.to_dict());
  s["selectors_with_hits"] = with_hits;
  return s;
}

void SelectorEngine::write_ioc_summary(base::JsonStream& out) const {
  out.begin_object();
  out.key("total_unique_iocs").value(static_cast<long long>(ioc_count()));
  out.key("total_selector_hits").value(static_cast<long long>(hit_count()));
  out.key("ioc_breakdown").begin_object();
  for (const auto& [type, count] : extraction_stats) out.key(type).value(count);
  out.end_object();
  out.key("top_iocs").begin_array();
  for (const IOCEntry& e : top_iocs()) e.write_json(out);
  out.end_array();
  out.key("selectors_with_hits").begin_array();
  for (const auto& sel : selectors)
    if (sel.hit_count > 0) sel.write_json(out);
  out.end_array();
  out.end_object();
}

base::Json SelectorEngine::get_all_iocs() const {
  base::Json out = base::Json::array();
  for_each_ioc([&](const IOCEntry& e) { out.push_back(e.to_dict()); });
  return out;
}

base::Json SelectorEngine::get_iocs_by_type(const std::string& ioc_type) const {
  base::Json out = base::Json::array();
  for_each_ioc([&](const IOCEntry& e) {
    if (e.ioc_type == ioc_type) out.push_back(e.to_dict());
  });
  return out;
}

}  // namespace quarn::selectors
