// The HTML evidence report: one self-contained page built in memory from the generator's
// inputs. Every value taken from the evidence is escaped here; values that are shortened are
// cut by code points first and escaped afterwards, so no entity is ever split.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "assets/page_shell.hpp"
#include "assets/report_header.hpp"
#include "base/time_util.hpp"
#include "base/unicode.hpp"
#include "core/evidence_item.hpp"
#include "reports/record_text.hpp"
#include "reports/report_generator.hpp"
#include "selectors/selector_engine.hpp"
#include "tagging/tagging_engine.hpp"
#include "ui/console.hpp"

namespace quarn::reports {

using base::Json;

namespace {

// At most this many indicators are listed under Top Indicators; `_ioc_section` stops before the
// sixteenth entry.
constexpr std::size_t kTopIndicators = 15;
// At most this many selector hits are listed; `_selector_hits_section` passes it to
// `for_first_hits` as the row limit.
constexpr std::size_t kSelectorHitRows = 50;

// Every value taken from evidence, case fields or tool text passes through here before it reaches
// the page.
std::string esc(std::string_view text) {
  return _html_escape(text);
}

// The cut counts code points, not bytes, and happens before escaping. For example, 80 characters
// holding an `&` become 84 bytes or more once escaped, and no entity or multi-byte character is
// ever split.
std::string cut_esc(std::string_view text, std::size_t n) {
  return _html_escape(base::cut_code_points(text, n));
}

// A recorded time as people read it, with the exact stamp kept in the element for programs;
// text that is no stamp of a known zone is shown as it was recorded.
std::string time_html(std::string_view stamp) {
  // The stamp must parse as an ISO UTC time. Anything else, including an empty string, falls back
  // to the escaped raw text.
  const auto t = base::parse_iso_utc(stamp);
  if (!t) return esc(stamp);
  return fmt::format("<time datetime=\"{}\">{}</time>", esc(stamp), esc(base::readable_utc(*t)));
}

// Header names are written as they are, without escaping, so callers pass only fixed markup-ready
// literals.
std::string head_row(std::initializer_list<const char*> names) {
  std::string out = "<thead><tr>";
  for (const char* n : names) out += fmt::format("<th>{}</th>", n);
  out += "</tr></thead>\n";
  return out;
}

// Opens a section div that the caller must close. Each section builder appends its own closing
// `</div>`, and the legal notice ends with one for its section.
std::string section_open(std::string_view title_html) {
  return fmt::format("<div class=\"section\">\n<div class=\"section-header\">{}</div>\n", title_html);
}

// Reads a counter from a summary record. A non-object record, a missing key or a non-numeric value
// all count as 0, so callers can test `> 0` without checking the shape first.
long long count_of(const Json& record, const char* key) {
  if (!record.is_object()) return 0;
  auto it = record.find(key);
  if (it == record.end() || !it->is_number()) return 0;
  return it->get<long long>();
}

std::string stat_card(std::string_view number, std::string_view label) {
  return fmt::format(
      "<div class=\"stat-card\"><div class=\"stat-number\">{}</div><div "
      "class=\"stat-label\">{}</div></div>\n",
      number, label);
}

// One row of the category summary: the number of items and their summed file sizes for one
// category name.
struct CategoryGroup {
  std::string name;
  std::size_t count = 0;
  std::uint64_t bytes = 0;
};

// Groups keep the order in which each category first appears, and the map only remembers each
// name's slot in `groups`. For items in categories A, B, A, the result is A with count 2 and B
// with count 1.
std::vector<CategoryGroup> group_by_category(const std::vector<core::EvidenceItem>& items) {
  std::vector<CategoryGroup> groups;
  std::map<std::string, std::size_t> index;
  for (const auto& item : items) {
    // `emplace` leaves an existing entry alone, so `it` points at the slot already assigned to a
    // repeated category; only a new name appends a zeroed group.
    auto [it, added] = index.emplace(item.category, groups.size());
    if (added) groups.push_back({item.category, 0, 0});
    auto& g = groups[it->second];
    ++g.count;
    g.bytes += item.file_size;
  }
  return groups;
}

}  // namespace

// The inventory table is streamed to `sink` rather than returned, because its size grows with the
// evidence. The caller must call `begin_block` first for the separator.
void ReportGenerator::_inventory_section(const std::function<void(std::string_view)>& sink) const {
  std::string out = section_open("EVIDENCE INVENTORY");
  // The classes of this table and the custody table let the print stylesheet size their
  // columns; the screen theme ignores them.
  out += "<div style=\"overflow-x: auto;\">\n<table class=\"inventory\">\n";
  out += head_row({"ID", "Filename", "Category", "Size", "Type", "MD5", "SHA-256", "Integrity", "Tags"});
  out += "<tbody>\n";
  // An item counts as verified when any verification record with its id is; the ids are
  // gathered once rather than searched for every item.
  std::set<std::string_view> verified_ids;
  // The `string_view`s point into `_verification_results`, which this const method does not
  // change, so they stay valid for the whole loop.
  for (const VerificationRecord& r : _verification_results)
    if (r.verified) verified_ids.insert(r.evidence_id);
  for (const auto& item : _evidence_items) {
    std::string id_cell = fmt::format("<span class=\"hash-value\">{}</span>", esc(item.evidence_id));
    // The IMPORTANT badge is decided per item by the tagging engine, independent of its tags.
    if (_tagging_engine.is_important(item.evidence_id)) {
      id_cell += " <span class=\"badge badge-important\">IMPORTANT</span>";
    }
    // An empty digest shows "N/A" instead of an empty hash span.
    auto hash_cell = [](const std::string& digest) {
      return digest.empty() ? std::string("N/A")
                            : fmt::format("<span class=\"hash-value\">{}</span>", esc(digest));
    };
    // An item with no verification record at all is shown as FAILED, the same as one whose records
    // all failed.
    const bool verified = verified_ids.count(item.evidence_id) != 0;
    const std::string integrity = verified ? "<span class=\"badge badge-pass\">VERIFIED</span>"
                                           : "<span class=\"badge badge-fail\">FAILED</span>";
    std::vector<std::string> tags;
    // Items without a tag entry keep an empty list, and their Tags cell ends up empty.
    if (const auto* set = _tagging_engine.item_tags.find(item.evidence_id))
      tags.assign(set->begin(), set->end());
    // Byte order of UTF-8 text is code-point order.
    std::sort(tags.begin(), tags.end());
    std::vector<std::string> tag_badges;
    for (const auto& t : tags)
      tag_badges.push_back(fmt::format("<span class=\"badge badge-tag\">{}</span>", esc(t)));

    // Ids and sizes are short; kept on one line they stay readable in a narrow table.
    out += fmt::format(
        "<tr><td style=\"white-space: nowrap;\">{}</td><td>{}</td><td>{}</td>"
        "<td style=\"white-space: nowrap;\">{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td></tr>\n",
        id_cell, esc(item.original_filename), esc(item.category), esc(ui::format_size(item.file_size)),
        esc(item.mime_type), hash_cell(item.hashes.md5), hash_cell(item.hashes.sha256), integrity,
        base::join(tag_badges, " "));
    // `out` still holds the section opening before the first row, so that opening goes out
    // together with the first row.
    sink(out);  // row by row: a table of many items is never held whole
    out.clear();
  }
  // When there are no items, the opening, header and closing tags all go out in this single call.
  out += "</tbody>\n</table>\n</div>\n</div>";
  sink(out);
}

// Unlike the inventory, this table has one row per category, so it is built whole and returned.
std::string ReportGenerator::_category_section() const {
  std::string out = section_open("CATEGORY SUMMARY");
  out += "<table>\n";
  out += head_row({"Category", "File Count", "Total Size"});
  out += "<tbody>\n";
  // Rows follow first appearance in `_evidence_items`, not alphabetical order.
  for (const auto& g : group_by_category(_evidence_items)) {
    out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td></tr>\n", esc(g.name), g.count,
                       esc(ui::format_size(g.bytes)));
  }
  out += "</tbody>\n</table>\n</div>";
  return out;
}

std::string ReportGenerator::_limits_section() const {
  // An empty string tells the caller to leave the section out entirely. This happens when there is
  // no outcome or when both lists are empty.
  if (_outcome == nullptr || (_outcome->over_size.empty() && _outcome->not_scanned.empty())) return "";
  std::string out = section_open("COLLECTION LIMITS");
  // Each list gets its own heading and table. An empty list adds nothing, so the section may hold
  // just one table.
  auto table = [&](const std::string& title, const std::vector<LimitedFileRecord>& files) {
    if (files.empty()) return;
    // The title is built from `format_size` text and escaped here, so callers pass plain text.
    out += "<h3 style=\"color: var(--orange); font-weight: 400; margin: 0 0 12px 0;\">" + esc(title) + "</h3>\n";
    out += "<table>\n" + head_row({"ID", "Path", "Size", "Status"}) + "<tbody>\n";
    // The status is chosen by comparing the vector's address, not its contents. The lambda must
    // therefore be handed `_outcome->over_size` itself, not a copy, for the "not collected"
    // wording to appear.
    const std::string status = &files == &_outcome->over_size ? "not collected (over the size limit)"
                                                               : "not scanned (over the limit)";
    for (const LimitedFileRecord& f : files)
      out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n", esc(f.evidence_id), esc(f.path),
                         esc(ui::format_size(f.size)), esc(status));
    out += "</tbody>\n</table>\n";
  };
  // The heading states the limit that applied, formatted the same way as the file sizes in the
  // rows.
  table("Not collected: larger than " + ui::format_size(_outcome->max_file_size), _outcome->over_size);
  table("Not scanned for selectors and IOCs: larger than " + ui::format_size(_outcome->scan_limit),
        _outcome->not_scanned);
  return out + "</div>";
}

// Receives the counts-only summary built in `write_html_report`. Only its `ioc_breakdown` object
// is read here.
std::string ReportGenerator::_ioc_section(const Json& summary) const {
  std::string out = section_open("IOC SUMMARY");
  out +=
      "<h3 style=\"color: var(--orange); font-weight: 400; margin: 0 0 12px 0;\">Extraction Breakdown</h3>\n";
  out += "<table>\n";
  out += head_row({"IOC Type", "Count"});
  out += "<tbody>\n";
  std::vector<std::pair<std::string, std::string>> breakdown;
  // A missing or non-object breakdown leaves the first table with a header and no rows.
  if (auto it = summary.find("ioc_breakdown"); it != summary.end() && it->is_object()) {
    // `json_text` turns each count into text, so non-numeric values still render.
    for (const auto& [type, count] : it->items()) breakdown.emplace_back(type, json_text(count));
  }
  // Sorting by type name gives a stable order regardless of the object's own key order. The names
  // are unique object keys, so the second member never decides the order.
  std::sort(breakdown.begin(), breakdown.end());
  for (const auto& [type, count] : breakdown) {
    out += fmt::format("<tr><td><span class=\"badge badge-ioc\">{}</span></td><td>{}</td></tr>\n", esc(type),
                       esc(count));
  }
  out += "</tbody>\n</table>\n";
  out += "<h3 style=\"color: var(--orange); font-weight: 400; margin: 20px 0 12px 0;\">Top Indicators</h3>\n";
  out += "<table>\n";
  out += head_row({"Type", "Value", "Occurrences", "Sources"});
  out += "<tbody>\n";
  std::size_t shown = 0;
  // Rows follow the order `top_iocs` returns. The counter is tested before each row: after 15 rows
  // it equals `kTopIndicators` and the loop ends.
  for (const selectors::IOCEntry& ioc : _selector_engine.top_iocs()) {
    if (shown++ == kTopIndicators) break;
    out += fmt::format(
        "<tr><td><span class=\"badge badge-ioc\">{}</span></td><td><span "
        "class=\"hash-value\">{}</span></td>"
        "<td>{}</td><td>{}</td></tr>\n",
        esc(ioc.ioc_type), cut_esc(ioc.value, 80) + _defanged_mark(ioc), ioc.occurrence_count, ioc.sources.size());
  }
  out += "</tbody>\n</table>\n</div>";
  return out;
}

// After a refanged indicator's value: a badge saying how the evidence wrote it.
std::string ReportGenerator::_defanged_mark(const selectors::IOCEntry& ioc) const {
  // A value the evidence never wrote in defanged form gets no badge at all.
  const std::optional<std::string_view> written = _selector_engine.defanged_form(ioc.ioc_type, ioc.value);
  if (!written) return {};
  // The defanged spelling goes into the `title` attribute, cut to 80 code points and escaped like
  // the visible value.
  return fmt::format(" <span class=\"badge badge-defanged\" style=\"border: 1px solid var(--orange);\" title=\"written in the "
      "evidence as {}\">defanged</span>",
                     cut_esc(*written, 80));
}

namespace {

// The TLP label at the top of the report, in the colours TLP 2.0 prescribes (on black).
std::string tlp_banner(const selectors::TlpLevel& tlp) {
  // Only the keys `red`, `green` and `clear` have their own colour. Any other key, including an
  // unexpected one, takes the last colour.
  const std::string_view colour = tlp.key == "red"     ? "#FF2B2B"
                                  : tlp.key == "green" ? "#33FF00"
                                  : tlp.key == "clear" ? "#FFFFFF"
                                                       : "#FFC000";
  return fmt::format(
      "<div class=\"tlp-label\" style=\"text-align: center; margin-bottom: 12px;\"><span style=\"background: #000; "
      "color: {}; font-weight: 700; padding: 4px 20px; letter-spacing: 2px;\">{}</span></div>",
      colour, esc(tlp.label));
}

}  // namespace

// Only shown when `hit_count` is above zero. The engine decides which hits count as the first
// `kSelectorHitRows`.
std::string ReportGenerator::_selector_hits_section() const {
  std::string out = section_open("SELECTOR HITS");
  out += "<div style=\"overflow-x: auto;\">\n<table>\n";
  out += head_row({"Selector", "Evidence", "File", "Line", "Context"});
  out += "<tbody>\n";
  // The callback dereferences `selector` and `origin` on every hit, so each hit is expected to
  // carry both.
  _selector_engine.for_first_hits(kSelectorHitRows, [&](const selectors::SelectorHit& h) {
    out += fmt::format(
        "<tr><td><span class=\"badge badge-selector\">{}</span></td><td style=\"white-space: "
        "nowrap;\">{}</td>"
        "<td>{}</td><td>{}</td><td><span class=\"filepath\">{}</span></td></tr>\n",
        cut_esc(h.selector->value, 40), esc(h.origin->evidence_id), esc(h.origin->filename), h.line_number,
        cut_esc(h.context(), 80));
  });
  out += "</tbody>\n</table>\n</div>\n</div>";
  return out;
}

// Also reached when there are important items or active tags but no notes. In that case it prints
// the "No notes recorded." line instead of a table.
std::string ReportGenerator::_tags_notes_section() const {
  std::string out = section_open("TAGS &amp; NOTES");
  if (!_tagging_engine.notes.empty()) {
    out += "<table>\n";
    out += head_row({"Evidence", "Type", "Content", "Author", "Created"});
    out += "<tbody>\n";
    for (const auto& note : _tagging_engine.notes) {
      // Each note is read through its dictionary form, so a missing field shows as whatever
      // `member_text` yields for it.
      const Json d = note.to_dict();
      std::string evidence = member_text(d, "evidence_id");
      // A note with no evidence id belongs to the case as a whole and is labelled so.
      if (evidence.empty()) evidence = "Case-level";
      out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n", esc(evidence),
                         esc(member_text(d, "note_type")), esc(member_text(d, "content")),
                         esc(member_text(d, "author")), time_html(member_text(d, "created")));
    }
    out += "</tbody>\n</table>\n";
  } else {
    out += "<p style=\"color: var(--text-dim);\">No notes recorded.</p>\n";
  }
  out += "</div>";
  return out;
}

// Streams the custody log the same way as the inventory: section opening with the first entry, one
// `sink` call per entry, and the closing tags alone at the end.
void ReportGenerator::_coc_section(const std::function<void(std::string_view)>& sink) const {
  std::string out = section_open("CHAIN OF CUSTODY");
  out += "<div style=\"overflow-x: auto;\">\n<table class=\"custody\">\n";
  out += head_row({"Entry ID", "Timestamp", "Action", "Handler", "Description", "Evidence"});
  out += "<tbody>\n";
  for (const auto& entry : _chain_of_custody) {
    // The entry's timestamp goes through `time_html`, so an unparseable stamp still appears
    // verbatim.
    const Json d = entry.to_dict();
    out += fmt::format(
        "<tr><td style=\"white-space: nowrap;\"><span class=\"hash-value\">{}</span></td>"
        "<td style=\"color: var(--text-dim); font-size: 0.85em;\">{}</td>"
        "<td><span class=\"badge badge-selector\">{}</span></td><td>{}</td><td>{}</td>"
        "<td><span class=\"hash-value\">{}</span></td></tr>\n",
        esc(member_text(d, "entry_id")), time_html(member_text(d, "timestamp")),
        esc(member_text(d, "action")), esc(member_text(d, "handler")), esc(member_text(d, "description")),
        esc(member_text(d, "evidence_ids")));
    sink(out);  // row by row: a table of many items is never held whole
    out.clear();
  }
  out += "</tbody>\n</table>\n</div>\n</div>";
  sink(out);
}

namespace {

// The final `</div>` closes the section div opened by `section_open` at the call site. The three
// notice divs before it close themselves.
constexpr std::string_view LEGAL_NOTICE =
    "<div class=\"legal-notice\">\n<strong>Canada Evidence Act (R.S.C., 1985, c. C-5)</strong><br>\n"
    "<p>This evidence package has been prepared in compliance with Sections 31.1-31.8 of the Canada "
    "Evidence Act "
    "regarding the authentication and integrity of electronic documents. All evidence items have been "
    "cryptographically hashed using both MD5 (for legacy system compatibility) and SHA-256 (primary "
    "integrity "
    "algorithm) at the time of collection and verified after packaging.</p>\n</div>\n"
    "<div class=\"legal-notice\">\n<strong>Standards &amp; Best Practices</strong><br>\n"
    "<p>This package conforms to NIST IR 8387 (Digital Evidence Preservation), ISO/IEC 27037 (Guidelines "
    "for "
    "Digital Evidence Handling), and SWGDE (Scientific Working Group on Digital Evidence) best "
    "practices.</p>\n"
    "</div>\n"
    "<div class=\"legal-notice\">\n<strong>Hash Algorithms</strong><br>\n"
    "<p><strong>SHA-256</strong> is used as the primary integrity verification algorithm. "
    "<strong>MD5</strong> is "
    "included for backward compatibility with legacy forensic systems and databases.</p>\n</div>\n</div>";

// `colour` is a CSS variable name used inside `var()` for both border and text, while `background`
// is a literal value. `body` is inserted as markup, so callers escape their own text.
std::string banner(std::string_view colour, std::string_view background, const std::string& body) {
  return fmt::format(
      "<div style=\"text-align: center; padding: 16px; margin: 16px 0; border-radius: 6px; font-size: "
      "1.1em; font-weight: 400; letter-spacing: 2px; background: {}; border: 2px solid var({}); color: "
      "var({});\">{}</div>",
      background, colour, colour, body);
}

// Each failure under its banner, in the order the run met them.
std::string listing(const std::vector<std::string>& lines) {
  std::string out = "<ul style=\"text-align: left; letter-spacing: normal; font-size: 0.8em; margin: 10px 0 0 0;\">";
  for (const std::string& l : lines) out += "<li>" + esc(l) + "</li>";
  return out + "</ul>";
}

}  // namespace

// The verdict banners under the classification mark: passed or integrity failures, then the
// incomplete package with its failures or, without them, the errors.
std::vector<std::string> ReportGenerator::_verdict_banners() const {
  // Produces at most two banners: first the pass or integrity-failure one, then the
  // incomplete-package or errors one.
  std::vector<std::string> blocks;
  const bool all_verified = _integrity_verified();
  const auto& failed = _failed_items();
  // A mismatch is any verification record that failed. Without one, a run that did not fully
  // verify gets no red integrity banner, only the incomplete-package banner below.
  const bool any_mismatch = std::any_of(_verification_results.begin(), _verification_results.end(),
                                        [](const VerificationRecord& r) { return !r.verified; });
  if (all_verified && failed.empty()) {
    blocks.push_back(banner("--green", "rgba(34,197,94,0.1)", "ALL INTEGRITY CHECKS PASSED"));
  } else if (any_mismatch) {
    blocks.push_back(banner("--red", "rgba(239,68,68,0.1)", "INTEGRITY FAILURES DETECTED"));
  }
  // The failures the run recorded or, without them, the items that have no verified copy.
  std::size_t unverified = failed.size();
  // Failures the run recorded take precedence. The item-by-item count is only done when none were
  // recorded and verification was not complete. For example, with three items and verified records
  // for two, `unverified` becomes 1.
  if (unverified == 0 && !all_verified) {
    std::set<std::string> verified;
    for (const VerificationRecord& r : _verification_results)
      if (r.verified) verified.insert(r.evidence_id);
    // Adding the bool counts each item with no verified record once; several failed records for
    // one item still add only 1.
    for (const auto& item : _evidence_items) unverified += verified.count(item.evidence_id) == 0;
  }
  if (unverified > 0) {
    std::vector<std::string> lines;
    for (const FailedItemRecord& f : failed) lines.push_back(f.describe());
    // The count names how many items fail, but the list only appears when recorded failures exist.
    // An item-by-item count produces a banner with no list.
    blocks.push_back(banner("--red", "rgba(239,68,68,0.1)",
                            fmt::format("PACKAGE INCOMPLETE - {} ITEM(S) NOT PACKAGED OR NOT VERIFIED", unverified) +
                                (lines.empty() ? std::string() : listing(lines))));
  } else if (!_errors.empty()) {
    blocks.push_back(banner("--yellow", "rgba(234,179,8,0.1)",
                            fmt::format("{} ERROR(S) ENCOUNTERED DURING PACKAGING", _errors.size()) +
                                listing(_errors)));
  }
  return blocks;
}

// `categories` is passed in rather than computed so the caller decides how categories are grouped.
// The IOC and hit counts come from the counts-only summary through `count_of`.
std::string ReportGenerator::_stat_grid(std::size_t categories, const Json& summary) const {
  std::uint64_t total = 0;
  for (const auto& item : _evidence_items) total += item.file_size;
  std::string grid = "<div class=\"stat-grid\">\n";
  grid += stat_card(std::to_string(_evidence_items.size()), "Evidence Items");
  // Sizes are summed in 64 bits before formatting, the same way as in the category groups.
  grid += stat_card(esc(ui::format_size(total)), "Total Data Size");
  grid += stat_card(std::to_string(categories), "Categories");
  grid += stat_card(std::to_string(_chain_of_custody.size()), "CoC Entries");
  grid += stat_card(std::to_string(count_of(summary, "total_unique_iocs")), "IOCs Extracted");
  grid += stat_card(std::to_string(count_of(summary, "total_selector_hits")), "Selector Hits");
  return grid + "</div>";
}

// Writes the page piece by piece to `out`, whose pieces concatenate to the full document. The
// shell's start and end wrap everything, and the header is written before any block.
void ReportGenerator::write_html_report(const std::function<void(std::string_view)>& out) const {
  const auto shell = assets::get_html_page_shell(
      "QUARN Evidence Report - " + _case("case_number"), _offline,
      assets::print_marks_css(_case("classification"), "Case " + _case("case_number")));
  const std::string generated = base::readable_utc(base::now_us());
  const std::string header = assets::generate_report_header_html(
      _case("case_number"), _case("case_name"), _case("organization"), _case("examiner"), _case("agency"),
      generated, _client_logo_path, true);
  // The counts of the indicator summary, without its record lists (which hold every hit).
  Json summary = Json::object();
  summary["total_unique_iocs"] = _selector_engine.ioc_count();
  summary["total_selector_hits"] = _selector_engine.hit_count();
  summary["ioc_breakdown"] = Json::object();
  for (const auto& [type, count] : _selector_engine.extraction_stats) summary["ioc_breakdown"][type] = count;
  const Json tag_summary = _tagging_engine.get_summary();

  // The page goes out block by block (the inventory and custody tables grow with the items).
  out(shell.start);
  out(header);
  bool first_block = true;
  // Puts a newline between blocks but not before the first one. The streamed sections call this
  // directly because they write to `out` themselves.
  auto begin_block = [&] {
    if (!first_block) out("\n");
    first_block = false;
  };
  auto emit = [&](const std::string& block) {
    begin_block();
    out(block);
  };
  // The TLP label appears only when the selector engine carries a level.
  if (_selector_engine.tlp) emit(tlp_banner(*_selector_engine.tlp));
  emit(fmt::format(
      "<div style=\"text-align: center; margin-bottom: 20px;\"><span class=\"badge\" style=\"background: "
      "rgba(239,68,68,0.2); color: var(--red); border: 1px solid var(--red); font-size: 0.9em; padding: 4px "
      "20px; "
      "letter-spacing: 3px; font-weight: 400;\">{}</span></div>",
      esc(_case("classification"))));
  // The encryption line is skipped when the case field is empty.
  if (const std::string mode = _case("package_encryption"); !mode.empty())
    emit(fmt::format("<div style=\"text-align: center; margin-bottom: 20px;\">Package encryption: {}</div>", esc(mode)));
  for (const std::string& block : _verdict_banners()) emit(block);
  // Groups are computed here only for their count, so this matches the rows of the category
  // summary.
  emit(_stat_grid(group_by_category(_evidence_items).size(), summary));
  begin_block();
  _inventory_section(out);
  emit(_category_section());
  if (const std::string limits = _limits_section(); !limits.empty()) emit(limits);
  // Each optional section is left out when its counter is zero, using the same summary values
  // shown on the stat cards.
  if (count_of(summary, "total_unique_iocs") > 0) emit(_ioc_section(summary));
  if (_selector_engine.hit_count() > 0) emit(_selector_hits_section());
  // Any one of the three tagging counts is enough to show the section, even when there are no
  // notes.
  if (count_of(tag_summary, "total_notes") > 0 || count_of(tag_summary, "important_items") > 0 ||
      count_of(tag_summary, "active_tags") > 0) {
    emit(_tags_notes_section());
  }
  begin_block();
  _coc_section(out);
  emit(section_open("LEGAL COMPLIANCE NOTICE") + std::string(LEGAL_NOTICE));
  emit(
      fmt::format("<div class=\"report-footer\">\n<p>{} v{} | {}</p>\n<p>Report generated: "
                  "{}</p>\n<p>Package: {}</p>\n</div>",
                  esc(ui::TOOL_FULL_NAME), esc(ui::VERSION), esc(ui::COMPANY), esc(generated),
                  esc(_case("package_id"))));

  // Ends the last block's line before the shell's closing markup.
  out("\n");
  out(shell.end);
}

// Collects the streamed pieces in order into one string, for callers that need the page whole
// rather than streamed.
std::string ReportGenerator::build_html_report() const {
  std::string page;
  write_html_report([&](std::string_view piece) { page += piece; });
  return page;
}

}  // namespace quarn::reports
