// Threat-intelligence exports of the indicators an engine holds: a STIX 2.1 bundle, a plain-text
// takedown request and a CSV listing. None of them changes the engine.
#include <fmt/format.h>

#include <algorithm>
#include <functional>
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
#include "selectors/selector_engine.hpp"

namespace quarn::selectors {

namespace {

struct PatternPrefix {
  std::string_view ioc_type;
  std::string_view prefix;
};

// Types missing here have no STIX pattern and stay out of the bundle.
constexpr PatternPrefix STIX_PATTERN_PREFIXES[] = {
    {"ipv4", "[ipv4-addr:value = '"},
    {"ipv6", "[ipv6-addr:value = '"},
    {"email", "[email-addr:value = '"},
    {"domain", "[domain-name:value = '"},
    {"url", "[url:value = '"},
    {"md5_hash", "[file:hashes.MD5 = '"},
    {"sha1_hash", "[file:hashes.'SHA-1' = '"},
    {"sha256_hash", "[file:hashes.'SHA-256' = '"},
    {"mac_address", "[mac-addr:value = '"},
    {"cve", "[vulnerability:name = '"},
};

// The body of a STIX pattern string literal: the grammar knows only the escapes \\ and \'.
std::string escape_stix_literal(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::string source_names(const IOCEntry& entry, std::size_t limit, std::string_view sep) {
  std::string out;
  bool first = true;
  entry.sources.for_each(
      [&](const IOCSource& s) {
        if (!first) out += sep;
        first = false;
        out += s.filename();
      },
      limit);
  return out;
}

std::vector<const IOCEntry*> entries_of_type(const InsertionOrderedMap<IOCEntry>& iocs, std::string_view type) {
  std::vector<const IOCEntry*> out;
  for (const auto& [key, entry] : iocs)
    if (entry.ioc_type == type) out.push_back(&entry);
  return out;
}

// Always quoted; a cell a spreadsheet would run as a formula gets a quote in front (see csv_writer).
std::string csv_quoted(std::string_view field) {
  return "\"" + base::replace_all(base::csv_neutralize(field), "\"", "\"\"") + "\"";
}

// The maker's host name, as the last line of the takedown request names it.
std::string maker_host() {
  std::string_view url = base::COMPANY_URL;
  if (const auto pos = url.find("://"); pos != std::string_view::npos) url.remove_prefix(pos + 3);
  if (const auto pos = url.find('/'); pos != std::string_view::npos) url = url.substr(0, pos);
  return std::string(url);
}

}  // namespace

std::optional<std::string> SelectorEngine::_build_stix_pattern(const IOCEntry& entry) const {
  for (const auto& p : STIX_PATTERN_PREFIXES)
    if (p.ioc_type == entry.ioc_type) return std::string(p.prefix) + escape_stix_literal(entry.value) + "']";
  return std::nullopt;
}

void SelectorEngine::for_each_stix_object(const std::string& case_number, const std::string& case_name,
                                          const std::string& organization, const std::string& identity_id,
                                          const std::function<void(base::Json&&)>& fn) const {
  const std::string now = base::utc_timestamp(base::now_us());

  base::Json identity = base::Json::object();
  identity["type"] = "identity";
  identity["spec_version"] = "2.1";
  identity["id"] = identity_id;
  identity["created"] = now;
  identity["modified"] = now;
  identity["name"] = organization.empty() ? std::string(base::COMPANY) : organization;
  identity["identity_class"] = "organization";
  fn(std::move(identity));

  for (const auto& [key, entry] : iocs) {
    std::optional<std::string> pattern = _build_stix_pattern(entry);
    if (!pattern) continue;

    base::Json reference = base::Json::object();
    reference["source_name"] = "QUARN Evidence Package";
    reference["description"] = "Case: " + case_number;

    base::Json indicator = base::Json::object();
    indicator["type"] = "indicator";
    indicator["spec_version"] = "2.1";
    indicator["id"] = "indicator--" + base::uuid4();
    indicator["created"] = now;
    indicator["modified"] = now;
    indicator["name"] = std::string(entry.description) + ": " + entry.value;
    indicator["description"] = fmt::format(
        "Extracted from case {} ({}). Found {} time(s) across {} evidence item(s).", case_number, case_name,
        entry.occurrence_count, entry.distinct_evidence_ids());
    indicator["pattern"] = std::move(*pattern);
    indicator["pattern_type"] = "stix";
    indicator["valid_from"] = base::utc_timestamp(entry.first_seen);
    indicator["created_by_ref"] = identity_id;
    indicator["labels"] = base::Json::array({entry.ioc_type});
    indicator["confidence"] = std::min(100, 50 + 10 * entry.occurrence_count);
    indicator["external_references"] = base::Json::array({std::move(reference)});
    fn(std::move(indicator));
  }
}

base::Json SelectorEngine::generate_stix_bundle(const std::string& case_number, const std::string& case_name,
                                                const std::string& organization) const {
  const std::string bundle_id = "bundle--" + base::uuid4();
  base::Json objects = base::Json::array();
  for_each_stix_object(case_number, case_name, organization, "identity--" + base::uuid4(),
                       [&](base::Json&& object) { objects.push_back(std::move(object)); });
  base::Json bundle = base::Json::object();
  bundle["type"] = "bundle";
  bundle["id"] = bundle_id;
  bundle["objects"] = std::move(objects);
  return bundle;
}

void SelectorEngine::write_stix_bundle(base::JsonStream& out, const std::string& case_number,
                                       const std::string& case_name, const std::string& organization) const {
  const std::string bundle_id = "bundle--" + base::uuid4();
  out.begin_object();
  out.key("type").value("bundle");
  out.key("id").value(bundle_id);
  out.key("objects").begin_array();
  for_each_stix_object(case_number, case_name, organization, "identity--" + base::uuid4(),
                       [&](base::Json&& object) { out.document(object); });
  out.end_array();
  out.end_object();
}

std::string SelectorEngine::generate_takedown_template(const std::string& case_number,
                                                       const std::string& organization,
                                                       const std::string& examiner,
                                                       const std::string& agency) const {
  const std::string rule(60, '=');
  std::string separator = "  ";
  for (int i = 0; i < 56; ++i) separator += "\u2500";

  std::string out;
  auto line = [&out](std::string_view text = {}) {
    out += text;
    out += '\n';
  };
  auto field = [&line](std::string_view label, std::string_view value) {
    line(fmt::format("{:<16}{}", label, value));
  };
  auto heading = [&](std::string_view title) {
    line(rule);
    line(title);
    line(rule);
    line();
  };

  line("TAKEDOWN REQUEST \u2014 MALICIOUS INFRASTRUCTURE");
  line(rule);
  line();
  field("Reference:", "Case " + case_number);
  field("Organization:", organization);
  field("Prepared by:", examiner);
  field("Target Agency:", agency);
  field("Date:", base::local_strftime(base::now_us(), "%Y-%m-%d %H:%M"));
  field("Tool:", fmt::format("{} v{}", base::TOOL_FULL_NAME, base::VERSION));
  line();

  heading("SUMMARY");
  line("This takedown request identifies malicious infrastructure");
  line(fmt::format("discovered during the investigation of case {}.", case_number));
  line("The following indicators have been extracted from digital");
  line("evidence and are recommended for disruption action.");
  line();

  const auto domains = entries_of_type(iocs, "domain");
  heading(fmt::format("MALICIOUS DOMAINS ({})", domains.size()));
  for (const IOCEntry* e : domains) {
    line("  Domain:   " + e->value);
    line(fmt::format("  Found:    {} occurrence(s)", e->occurrence_count));
    line("  Sources:  " + source_names(*e, 3, ", "));
    line(separator);
  }
  line();

  constexpr std::size_t MAX_URLS = 20;
  constexpr std::size_t MAX_URL_LENGTH = 80;
  const auto urls = entries_of_type(iocs, "url");
  heading(fmt::format("MALICIOUS URLs ({})", urls.size()));
  for (std::size_t i = 0; i < urls.size() && i < MAX_URLS; ++i) {
    line("  URL:      " + base::cut_code_points(urls[i]->value, MAX_URL_LENGTH));
    line(fmt::format("  Found:    {} occurrence(s)", urls[i]->occurrence_count));
    line(separator);
  }
  line();

  const auto ips = entries_of_type(iocs, "ipv4");
  heading(fmt::format("MALICIOUS IP ADDRESSES ({})", ips.size()));
  for (const IOCEntry* e : ips) {
    line("  IP:       " + e->value);
    line(fmt::format("  Found:    {} occurrence(s)", e->occurrence_count));
    line(separator);
  }
  line();

  const auto emails = entries_of_type(iocs, "email");
  heading(fmt::format("SUSPICIOUS EMAIL ADDRESSES ({})", emails.size()));
  for (const IOCEntry* e : emails) {
    line("  Email:    " + e->value);
    line(fmt::format("  Found:    {} occurrence(s)", e->occurrence_count));
    line(separator);
  }
  line();

  heading("RECOMMENDED ACTIONS");
  line("1. Domain/URL Takedown:");
  line("   - Submit abuse reports to domain registrars");
  line("   - Request DNS sinkholing for active C2 domains");
  line("   - Report phishing URLs to Google Safe Browsing");
  line();
  line("2. IP Blocking:");
  line("   - Add malicious IPs to firewall blocklists");
  line("   - Submit to threat intelligence feeds");
  line("   - Report to hosting providers for abuse");
  line();
  line("3. Email Disruption:");
  line("   - Report phishing accounts to email providers");
  line("   - Block sender domains at mail gateway");
  line();
  line("4. Law Enforcement Action:");
  line("   - File preservation requests with hosting providers");
  line("   - Submit evidence package to " + (agency.empty() ? std::string("appropriate agency") : agency));
  line();

  line(rule);
  line("This template was auto-generated by QUARN.");
  line(fmt::format("{} | {}", base::COMPANY, maker_host()));
  line(rule);
  return out;
}

std::string SelectorEngine::generate_csv_export() const {
  std::string out = "type,value,description,occurrences,first_seen,sources";
  for (const auto& [key, entry] : iocs) {
    out += '\n';
    out += fmt::format("{},{},{},{},{},{}", csv_quoted(entry.ioc_type), csv_quoted(entry.value),
                       csv_quoted(entry.description), entry.occurrence_count, csv_quoted(base::utc_iso(entry.first_seen)),
                       csv_quoted(source_names(entry, 5, "; ")));
  }
  return out;
}

}  // namespace quarn::selectors
