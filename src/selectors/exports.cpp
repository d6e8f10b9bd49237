// Threat-intelligence exports of the indicators an engine holds: a STIX 2.1 bundle, a plain-text
// takedown request and a CSV listing. None of them changes the engine.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/csv_writer.hpp"
#include "base/product.hpp"
#include "base/time_util.hpp"
#include "base/unicode.hpp"
#include "base/uuid.hpp"
#include "selectors/ioc_patterns.hpp"
#include "selectors/selector_engine.hpp"

namespace quarn::selectors {

namespace {

// The body of a STIX pattern string literal: the grammar knows only the escapes \\ and \'.
std::string escape_stix_literal(std::string_view value) {
  // Only backslash and single quote are escaped: a'b becomes a\'b and a\b becomes a\\b.
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// Joins the file names of the origins that first_origins(limit) gives, with sep between them; an
// entry without origins gives an empty string.
std::string source_names(const IOCEntry& entry, std::size_t limit, std::string_view sep) {
  std::string out;
  bool first = true;
  for (const ScanOrigin* origin : entry.sources.first_origins(limit)) {
    if (!first) out += sep;
    first = false;
    out += origin->filename;
  }
  return out;
}

// Always quoted; a cell a spreadsheet would run as a formula gets a quote in front (see csv_writer).
std::string csv_quoted(std::string_view field) {
  // Neutralizing comes first; then each double quote is doubled and the whole field is wrapped, so
  // a"b becomes "a""b".
  return "\"" + base::replace_all(base::csv_neutralize(field), "\"", "\"\"") + "\"";
}

// The maker's host name, as the last line of the takedown request names it.
std::string maker_host() {
  std::string_view url = base::COMPANY_URL;
  if (const auto pos = url.find("://"); pos != std::string_view::npos) url.remove_prefix(pos + 3);
  if (const auto pos = url.find('/'); pos != std::string_view::npos) url = url.substr(0, pos);
  return std::string(url);
}

// The takedown request's text and its line layouts, handed to `out` line by line.
struct TakedownText {
  static constexpr std::string_view RULE = "============================================================";
  // The function is held by reference, so the caller's function must outlive this TakedownText.
  const std::function<void(std::string_view)>& out;

  // With no argument it writes an empty line; the newline goes to out as a separate piece.
  void line(std::string_view text = {}) {
    out(text);
    out("\n");
  }
  // Labels are padded to 16 columns, so "Date:" is followed by 11 spaces before its value.
  void field(std::string_view label, std::string_view value) { line(fmt::format("{:<16}{}", label, value)); }
  // A line of a listed indicator.
  void item(std::string_view label, std::string_view value) { line(fmt::format("  {:<10}{}", label, value)); }
  // Writes a title between two rules, then a blank line.
  void heading(std::string_view title) {
    line(RULE);
    line(title);
    line(RULE);
    line();
  }
};

void write_takedown_opening(TakedownText& t, const std::string& case_number, const std::string& organization,
                            const std::string& examiner, const std::string& agency,
                            const std::optional<TlpLevel>& tlp, const LeftOutCounts& left_out) {
  // The TLP label, when set, heads the request.
  if (tlp) {
    t.line(tlp->label);
    t.line();
  }
  t.line("TAKEDOWN REQUEST \u2014 MALICIOUS INFRASTRUCTURE");
  t.line(TakedownText::RULE);
  t.line();
  t.field("Reference:", "Case " + case_number);
  t.field("Organization:", organization);
  t.field("Prepared by:", examiner);
  t.field("Target Agency:", agency);
  // The date is the local time of writing, not a time taken from the evidence.
  t.field("Date:", base::local_strftime(base::now_us(), "%Y-%m-%d %H:%M"));
  t.field("Tool:", fmt::format("{} v{}", base::TOOL_FULL_NAME, base::VERSION));
  t.line();

  t.heading("SUMMARY");
  t.line("This takedown request identifies malicious infrastructure");
  t.line(fmt::format("discovered during the investigation of case {}.", case_number));
  t.line("The following indicators have been extracted from digital");
  t.line("evidence and are recommended for disruption action.");
  t.line();
  // The left-out line appears only when at least one indicator was excluded.
  if (left_out.total() > 0) {
    t.line(left_out.line());
    t.line();
  }
}

// The rows whose indicators the request lists, in the order of its listings.
std::vector<const Extractor*> takedown_rows() {
  std::vector<const Extractor*> rows;
  // Rows with a section of 0 have no listing; stable_sort keeps the EXTRACTORS order among rows
  // that share a section number.
  for (const Extractor& row : EXTRACTORS)
    if (row.takedown.section > 0) rows.push_back(&row);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Extractor* a, const Extractor* b) { return a->takedown.section < b->takedown.section; });
  return rows;
}

// One listing of the request: its indicators' type, and how many it has.
struct TakedownSection {
  // Points at the row's takedown settings.
  const TakedownListing* listing;
  std::string_view type;
  // Counts the kept indicators of this type, as the heading shows; the count can exceed what is
  // listed.
  std::size_t count = 0;
};

void write_takedown_item(TakedownText& t, const TakedownListing& listing, const IOCEntry& e) {
  // Built once: two spaces of indent followed by 56 box-drawing characters.
  static const std::string separator = [] {
    std::string line = "  ";
    for (int i = 0; i < 56; ++i) line += "\u2500";
    return line;
  }();
  // No value of at most max_length bytes has more code points than that.
  t.item(listing.label, e.value.size() > listing.max_length ? base::cut_code_points(e.value, listing.max_length)
                                                            : e.value);
  t.item("Found:", fmt::format("{} occurrence(s)", e.occurrence_count));
  // Sources are written only where the listing asks for them, with at most three file names.
  if (listing.sources) t.item("Sources:", source_names(e, 3, ", "));
  t.line(separator);
}

void write_takedown_closing(TakedownText& t, const std::string& agency) {
  t.heading("RECOMMENDED ACTIONS");
  t.line("1. Domain/URL Takedown:");
  t.line("   - Submit abuse reports to domain registrars");
  t.line("   - Request DNS sinkholing for active C2 domains");
  t.line("   - Report phishing URLs to Google Safe Browsing");
  t.line();
  t.line("2. IP Blocking:");
  t.line("   - Add malicious IPs to firewall blocklists");
  t.line("   - Submit to threat intelligence feeds");
  t.line("   - Report to hosting providers for abuse");
  t.line();
  t.line("3. Email Disruption:");
  t.line("   - Report phishing accounts to email providers");
  t.line("   - Block sender domains at mail gateway");
  t.line();
  t.line("4. Law Enforcement Action:");
  t.line("   - File preservation requests with hosting providers");
  // An empty agency falls back to a generic phrase.
  t.line("   - Submit evidence package to " + (agency.empty() ? std::string("appropriate agency") : agency));
  t.line();

  t.line(TakedownText::RULE);
  t.line("This template was auto-generated by QUARN.");
  // The last line names the maker and the host that maker_host gives.
  t.line(fmt::format("{} | {}", base::COMPANY, maker_host()));
  t.line(TakedownText::RULE);
}

// Marks an object with the bundle's TLP level (nothing without one).
void write_marking_refs(base::JsonStream& out, const std::optional<TlpLevel>& tlp) {
  // Without a TLP level, no object_marking_refs member is written at all.
  if (!tlp) return;
  out.key("object_marking_refs").begin_array();
  out.value(tlp->marking_id);
  out.end_array();
}

// The TLP 2.0 marking definition exactly as published for STIX 2.1.
void write_tlp_marking(base::JsonStream& out, const TlpLevel& tlp) {
  out.begin_object();
  out.key("id").value(tlp.marking_id);
  out.key("type").value("marking-definition");
  out.key("spec_version").value("2.1");
  out.key("created").value(TLP_CREATED);
  out.key("created_by_ref").value(TLP_CREATOR_ID);
  out.key("extensions").begin_object();
  // The TLP extension, keyed by its definition id, carries the level's key.
  out.key(TLP_EXTENSION_ID).begin_object();
  out.key("extension_type").value("property-extension");
  out.key("tlp_2_0").value(tlp.key);
  out.end_object();
  out.end_object();
  out.key("name").value(tlp.label);
  out.end_object();
}

// A refanged indicator as the evidence wrote it, and what to tie it to.
struct DefangedObservable {
  std::string_view ioc_type;
  std::string_view written;
  // The referenced strings must outlive the struct, which is built for a single call.
  const std::string& indicator_id;
  const std::string& identity_id;
  const std::string& now;
};

// The observable as written, marked defanged (the property STIX 2.1 keeps for cyber observables),
// and a relationship from the indicator to it. Addresses have none: their observables' values
// admit only the usual notation.
void write_defanged_observable(base::JsonStream& out, const DefangedObservable& d,
                               const std::optional<TlpLevel>& tlp) {
  // Maps indicator types to STIX observable types; any other type, addresses among them, returns
  // at once and writes nothing.
  static constexpr std::pair<std::string_view, std::string_view> TYPES[] = {
      {"domain", "domain-name"}, {"url", "url"}, {"email", "email-addr"}};
  const auto* kind = std::find_if(std::begin(TYPES), std::end(TYPES), [&](const auto& t) { return t.first == d.ioc_type; });
  if (kind == std::end(TYPES)) return;
  // Each call makes a new id, so the same written value seen in two entries gets two observables.
  const std::string observable_id = fmt::format("{}--{}", kind->second, base::uuid4());
  out.begin_object();
  out.key("type").value(kind->second);
  out.key("spec_version").value("2.1");
  out.key("id").value(observable_id);
  out.key("value").value(d.written);
  out.key("defanged").value(true);
  write_marking_refs(out, tlp);
  out.end_object();

  out.begin_object();
  out.key("type").value("relationship");
  out.key("spec_version").value("2.1");
  out.key("id").value("relationship--", base::uuid4(), "");
  out.key("created").value(d.now);
  out.key("modified").value(d.now);
  out.key("relationship_type").value("related-to");
  // The relationship points from the indicator to the observable written just above.
  out.key("source_ref").value(d.indicator_id);
  out.key("target_ref").value(observable_id);
  out.key("created_by_ref").value(d.identity_id);
  write_marking_refs(out, tlp);
  out.end_object();
}

}  // namespace

std::optional<LeftOut> SelectorEngine::_left_out(const IOCEntry& entry) const {
  // nullopt means the entry is kept; a value names why it is left out.
  return indicator_scope.classify(entry.ioc_type, entry.value);
}

std::optional<std::string> SelectorEngine::_build_stix_pattern(const IOCEntry& entry) const {
  const Extractor* row = find_extractor(entry.ioc_type);
  // Types without an extractor or a STIX path get no pattern, and so no indicator.
  if (row == nullptr || row->stix_path.empty()) return std::nullopt;
  // For a path P and the value a'b this gives [P = 'a\'b'].
  return fmt::format("[{} = '{}']", row->stix_path, escape_stix_literal(entry.value));
}

void SelectorEngine::write_stix_objects(base::JsonStream& out, const std::string& case_number,
                                        const std::string& case_name, const std::string& organization,
                                        const std::string& identity_id) const {
  // One timestamp is shared by every object of the run.
  const std::string now = base::utc_timestamp(base::now_us());
  // The identity comes first, so the indicators' created_by_ref names an object already in the
  // bundle.
  out.begin_object();
  out.key("type").value("identity");
  out.key("spec_version").value("2.1");
  out.key("id").value(identity_id);
  out.key("created").value(now);
  out.key("modified").value(now);
  // An empty organization falls back to the company constant.
  out.key("name").value(organization.empty() ? std::string(base::COMPANY) : organization);
  out.key("identity_class").value("organization");
  write_marking_refs(out, tlp);
  out.end_object();

  // One indicator per entry with a pattern, written member by member: a dense run has millions.
  const std::string reference = "Case: " + case_number;
  // The buffer is reused for each description, so it is not reallocated per entry.
  std::string text;
  for_each_ioc([&](const IOCEntry& entry) {
    std::optional<std::string> pattern = _build_stix_pattern(entry);
    // Entries without a pattern, or left out by scope, get no indicator.
    if (!pattern || _left_out(entry)) return;
    const std::string indicator_id = "indicator--" + base::uuid4();
    out.begin_object();
    out.key("type").value("indicator");
    out.key("spec_version").value("2.1");
    out.key("id").value(indicator_id);
    out.key("created").value(now);
    out.key("modified").value(now);
    out.key("name").value(entry.description, ": ", entry.value);
    text.clear();
    fmt::format_to(std::back_inserter(text),
                   "Extracted from case {} ({}). Found {} time(s) across {} evidence item(s).", case_number,
                   case_name, entry.occurrence_count, entry.distinct_evidence_ids());
    out.key("description").value(text);
    out.key("pattern").value(*pattern);
    out.key("pattern_type").value("stix");
    out.key("valid_from").value(base::utc_timestamp(entry.first_seen));
    out.key("created_by_ref").value(identity_id);
    out.key("labels").begin_array();
    out.value(entry.ioc_type);
    out.end_array();
    // Confidence is 50 plus 10 per occurrence, capped at 100: 3 occurrences give 80, and 5 or more
    // give 100.
    out.key("confidence").value(std::min<long long>(100, 50 + 10 * entry.occurrence_count));
    out.key("external_references").begin_array();
    out.begin_object();
    out.key("source_name").value("QUARN Evidence Package");
    out.key("description").value(reference);
    out.end_object();
    out.end_array();
    write_marking_refs(out, tlp);
    out.end_object();
    // The observable and its relationship follow as siblings in the objects array, after the
    // indicator is closed.
    if (const std::optional<std::string_view> written = defanged_form(entry.ioc_type, entry.value))
      write_defanged_observable(out, {entry.ioc_type, *written, indicator_id, identity_id, now}, tlp);
  });
}

base::Json SelectorEngine::generate_stix_bundle(const std::string& case_number, const std::string& case_name,
                                                const std::string& organization) const {
  std::string text;
  // Streams into a string and then parses it whole, so the text and the tree are both held in
  // memory; write_stix_bundle avoids that.
  base::JsonStream out([&](std::string_view piece) { text += piece; }, base::JsonChars::Utf8);
  write_stix_bundle(out, case_number, case_name, organization);
  out.finish();
  return base::Json::parse(text);
}

void SelectorEngine::write_stix_bundle(base::JsonStream& out, const std::string& case_number,
                                       const std::string& case_name, const std::string& organization) const {
  // Ids are fresh on every call, so two bundles from one engine share none.
  const std::string bundle_id = "bundle--" + base::uuid4();
  out.begin_object();
  out.key("type").value("bundle");
  out.key("id").value(bundle_id);
  out.key("objects").begin_array();
  // The marking definition is written before the objects that refer to it.
  if (tlp) write_tlp_marking(out, *tlp);
  write_stix_objects(out, case_number, case_name, organization, "identity--" + base::uuid4());
  out.end_array();
  out.end_object();
}

void SelectorEngine::write_takedown_template(const std::function<void(std::string_view)>& out,
                                             const std::string& case_number, const std::string& organization,
                                             const std::string& examiner, const std::string& agency) const {
  // The opening tells what was left out and each heading its listing's size, so the
  // indicators are counted first; each listing then reads its own type's from the store (a
  // listing can name every domain of a run, too many to gather aside in memory).
  std::vector<TakedownSection> sections;
  // One section per takedown row, in listing order, with each count starting at 0.
  for (const Extractor* row : takedown_rows()) sections.push_back({&row->takedown, row->type, 0});
  LeftOutCounts left_out;
  for_each_ioc([&](const IOCEntry& e) {
    if (const std::optional<LeftOut> why = _left_out(e)) {
      // Left-out entries are only counted, for the opening's line.
      left_out.count(*why);
      return;
    }
    // An entry counts in every section of its type.
    for (TakedownSection& section : sections)
      if (section.type == e.ioc_type) ++section.count;
  });
  TakedownText request{out};
  write_takedown_opening(request, case_number, organization, examiner, agency, tlp, left_out);
  for (const TakedownSection& section : sections) {
    request.heading(fmt::format("{} ({})", section.listing->heading, section.count));
    std::size_t listed = 0;
    // A max_entries of 0 writes the heading and its count with no items.
    if (section.listing->max_entries > 0)
      _indicators->for_each_of_type(section.type, [&](const IOCEntry& e) {
        // Returning true continues the walk; a left-out entry is skipped without using up the
        // limit.
        if (_left_out(e)) return true;
        write_takedown_item(request, *section.listing, e);
        // Stops once max_entries items are listed: with a limit of 2, the second item returns
        // false.
        return ++listed < section.listing->max_entries;
      });
    request.line();
  }
  write_takedown_closing(request, agency);
}

std::string SelectorEngine::generate_takedown_template(const std::string& case_number,
                                                       const std::string& organization,
                                                       const std::string& examiner,
                                                       const std::string& agency) const {
  std::string text;
  // Collects the whole request in memory, whereas write_takedown_template streams it.
  write_takedown_template([&](std::string_view piece) { text += piece; }, case_number, organization, examiner, agency);
  return text;
}

void SelectorEngine::write_csv_export(const std::function<void(std::string_view)>& out) const {
  // The header has no newline and each row begins with one, so the output never ends with a
  // newline.
  out("type,value,description,occurrences,first_seen,sources");
  std::string row;
  // Every entry is written, including those the STIX and takedown exports leave out.
  for_each_ioc([&](const IOCEntry& entry) {
    row.clear();
    row += '\n';
    // Every text field is quoted, while occurrences stays a bare number; sources lists at most
    // five file names joined by "; ".
    fmt::format_to(std::back_inserter(row), "{},{},{},{},{},{}", csv_quoted(entry.ioc_type), csv_quoted(entry.value),
                   csv_quoted(entry.description), entry.occurrence_count,
                   csv_quoted(base::utc_iso(entry.first_seen)), csv_quoted(source_names(entry, 5, "; ")));
    out(row);
  });
}

std::string SelectorEngine::generate_csv_export() const {
  std::string text;
  write_csv_export([&](std::string_view piece) { text += piece; });
  return text;
}

}  // namespace quarn::selectors
