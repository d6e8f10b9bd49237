/*
 * Checks the selector engine's three exports: STIX patterns and bundles, the plain-text takedown
 * request, and the CSV table. Most tests build indicator records with make_entry and insert them
 * through add_ioc, so expectations do not depend on the extractors; one test feeds text through
 * scan_text instead. The assertions pin exact output: pattern escaping, bundle key order, id and
 * time formats, the confidence formula, every takedown line with its truncation limits, and CSV
 * quoting. The last test writes a bundle to a temporary file and runs an external Python validator
 * against STIX 2.1 JSON schemas found through QUARN_SHARED_DIR or relative to the fixtures
 * directory.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "base/process.hpp"
#include "base/unicode.hpp"
#include "selectors/ioc_patterns.hpp"
#include "selectors/selector_engine.hpp"
#include "ioc_lookup.hpp"

namespace quarn::selectors {
namespace {

using base::Json;
namespace fs = std::filesystem;

using Sources = std::vector<std::pair<std::string, std::string>>;  // evidence id, file name

// An indicator record built field by field, independent of the scanner.
IOCEntry make_entry(const std::string& type, const std::string& value, const Sources& sources = {{"EVD-000001", "a.log"}},
                    const std::string& first_seen = "2026-03-04T05:06:07.123456+00:00") {
  // The constructor takes the value first and the type second, the reverse of this helper's
  // parameter order.
  IOCEntry e(value, type);
  // "YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00"
  std::tm tm{};
  // strptime reads only up to the seconds; the fraction and the offset are handled below or
  // ignored. EXPECT_NE lets a malformed timestamp fail the test while still returning an entry.
  EXPECT_NE(strptime(first_seen.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr);
  long long micros = 0;
  // Character 19 is the first one after "YYYY-MM-DDTHH:MM:SS", so a fraction is read only when a
  // dot sits there. For ".000010" the six digits give 10 microseconds; without a dot micros stays
  // 0.
  if (first_seen.size() > 20 && first_seen[19] == '.') micros = std::stoll(first_seen.substr(20, 6));
  // timegm treats the parsed fields as UTC, so the "+00:00" suffix is assumed rather than read.
  // The microseconds are scaled to nanoseconds for from_timespec.
  e.first_seen = base::from_timespec(timegm(&tm), micros * 1000);
  // Each pair adds one source, duplicates included, and the tests treat the number of sources as
  // the occurrence count. Five pairs over two ids read as 5 occurrences across 2 evidence items;
  // an empty list gives 0 occurrences.
  for (const auto& [evidence_id, filename] : sources) e.add_source(evidence_id, filename, "ctx");
  return e;
}

void add(SelectorEngine& engine, const IOCEntry& e) { engine.add_ioc(e); }

// A text ending in a line feed splits into a final empty element. The takedown expectations rely
// on that element; the CSV test checks that it is absent.
std::vector<std::string> lines_of(const std::string& text) { return base::split(text, "\n"); }

// The key-order assertions rely on items() yielding keys in the order the object holds them.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

// One entry of every type that has a STIX pattern, values as the extractors find them.
const std::vector<std::pair<std::string, std::string>> EXPORTABLE = {
    {"ipv4", "185.220.101.7"},
    {"ipv6", "2a0b:4340:85a3:0000:0000:8a2e:0370:7334"},
    {"email", "attacker@evil-domain.com"},
    {"domain", "evil-domain.com"},
    {"url", "http://evil-domain.com/it's/here?a=1&b=2"},
    {"md5_hash", "d41d8cd98f00b204e9800998ecf8427e"},
    {"sha1_hash", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha256_hash", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"mac_address", "00:1A:2B:3C:4D:5E"},
    {"cve", "CVE-2021-44228"},
};

// These types have extractors but no STIX pattern, so _build_stix_pattern returns nothing for them
// and the bundle leaves them out.
const std::vector<std::pair<std::string, std::string>> NOT_EXPORTABLE = {
    {"bitcoin_address", "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa"},
    {"registry_key", "HKLM\\Software\\Run"},
    {"file_path_windows", "C:\\Users\\x\\evil.exe"},
    {"mitre_attack", "T1059.001"},
    {"phone_number", "555-123-4567"},
    {"credit_card", "4111 1111 1111 1111"},
    {"google_analytics", "UA-1234567-1"},
    {"user_agent", "Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/115.0"},
};

TEST(StixPattern, EveryTypeWithItsPrefixAndTheRestWithout) {
  SelectorEngine engine;
  // Compared with EXPORTABLE index by index, so both lists must keep the same order. The hash
  // names containing a hyphen are quoted inside the object path and MD5 is not; the URL's
  // apostrophe becomes \'.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ipv4", "[ipv4-addr:value = '185.220.101.7']"},
      {"ipv6", "[ipv6-addr:value = '2a0b:4340:85a3:0000:0000:8a2e:0370:7334']"},
      {"email", "[email-addr:value = 'attacker@evil-domain.com']"},
      {"domain", "[domain-name:value = 'evil-domain.com']"},
      {"url", "[url:value = 'http://evil-domain.com/it\\'s/here?a=1&b=2']"},
      {"md5_hash", "[file:hashes.MD5 = 'd41d8cd98f00b204e9800998ecf8427e']"},
      {"sha1_hash", "[file:hashes.'SHA-1' = 'da39a3ee5e6b4b0d3255bfef95601890afd80709']"},
      {"sha256_hash",
       "[file:hashes.'SHA-256' = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855']"},
      {"mac_address", "[mac-addr:value = '00:1A:2B:3C:4D:5E']"},
      {"cve", "[vulnerability:name = 'CVE-2021-44228']"},
  };
  for (std::size_t i = 0; i < EXPORTABLE.size(); ++i) {
    const auto pattern = engine._build_stix_pattern(make_entry(EXPORTABLE[i].first, EXPORTABLE[i].second));
    ASSERT_TRUE(pattern.has_value()) << EXPORTABLE[i].first;
    EXPECT_EQ(*pattern, expected[i].second) << EXPORTABLE[i].first;
  }
  // Unpatterned and unknown types yield an empty optional rather than an error.
  for (const auto& [type, value] : NOT_EXPORTABLE)
    EXPECT_FALSE(engine._build_stix_pattern(make_entry(type, value)).has_value()) << type;
  EXPECT_FALSE(engine._build_stix_pattern(make_entry("unknown_type", "x")).has_value());
}

TEST(StixPattern, QuotesAndBackslashesCannotLeaveTheLiteral) {
  SelectorEngine engine;
  struct Case {
    std::string value, pattern;
  };
  // Escaping doubles each backslash and puts a backslash before each single quote. Trace for the
  // value a, backslash, quote, b: a, then \\, then \', then b. A trailing backslash doubles, so
  // the closing quote stays unescaped, and "'] OR [" stays inside one literal.
  const std::vector<Case> cases = {
      {"http://x.com/a'b", R"([url:value = 'http://x.com/a\'b'])"},
      {"http://x.com/'] OR [file:name = 'x", R"([url:value = 'http://x.com/\'] OR [file:name = \'x'])"},
      {"http://x.com/\\", R"([url:value = 'http://x.com/\\'])"},   // a trailing backslash cannot escape the quote
      {"a\\'b", R"([url:value = 'a\\\'b'])"},
      {"''", R"([url:value = '\'\''])"},
  };
  // The whole literal must read as one string token of the patterning grammar.
  const std::regex one_literal(R"(\[url:value = '(?:[^'\\]|\\['\\])*'\])");
  // Exact equality pins the escaping, and the regex confirms the result still parses as a single
  // quoted token.
  for (const auto& c : cases) {
    const auto pattern = engine._build_stix_pattern(make_entry("url", c.value));
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(*pattern, c.pattern) << c.value;
    EXPECT_TRUE(std::regex_match(*pattern, one_literal)) << *pattern;
  }
}

TEST(StixBundle, ShapeIdsAndTimes) {
  SelectorEngine engine;
  // With no fraction in first_seen, valid_from is expected to print six zero digits.
  add(engine, make_entry("ipv4", "1.2.3.4", {{"EVD-000001", "a.log"}}, "2026-03-04T05:06:07+00:00"));
  // A phone number has no pattern, so it adds nothing to the objects.
  add(engine, make_entry("phone_number", "555-123-4567"));
  // Five sources over two distinct evidence ids, and a first_seen of 10 microseconds that
  // valid_from must keep.
  add(engine, make_entry("domain", "evil.com",
                         {{"EVD-000001", "a.log"}, {"EVD-000001", "a.log"}, {"EVD-000001", "a.log"},
                          {"EVD-000002", "b.log"}, {"EVD-000002", "b.log"}},
                         "2026-03-04T05:06:07.000010+00:00"));
  // The arguments are case id, case name, and the organization named by the identity object.
  const Json bundle = engine.generate_stix_bundle("2026-IR-001", "Phish", "Acme Corp");

  // The bundle has exactly these three keys in this order and no spec_version of its own.
  EXPECT_EQ(keys(bundle), (std::vector<std::string>{"type", "id", "objects"}));
  EXPECT_EQ(bundle["type"], "bundle");
  const Json& objects = bundle["objects"];
  // The identity comes first, then one indicator per patterned entry in insertion order.
  ASSERT_EQ(objects.size(), 3u);  // identity, ipv4, domain; the phone number has no pattern

  // Requires version digit 4 and a variant digit of 8, 9, a or b.
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Exactly six fractional digits and a trailing Z.
  const std::regex stix_time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  std::set<std::string> ids;
  // Every id must carry its type and "--" before a version-4 UUID. The shared set makes a repeat
  // anywhere in the bundle (bundle, identity or indicator) fail.
  auto check_id = [&](const Json& id, const std::string& type) {
    const std::string s = id.get<std::string>();
    ASSERT_TRUE(base::starts_with(s, type + "--")) << s;
    EXPECT_TRUE(std::regex_match(s.substr(type.size() + 2), uuid4)) << s;
    EXPECT_TRUE(ids.insert(s).second) << "duplicate id " << s;
  };
  check_id(bundle["id"], "bundle");

  const Json& identity = objects[0];
  EXPECT_EQ(keys(identity), (std::vector<std::string>{"type", "spec_version", "id", "created", "modified", "name",
                                                      "identity_class"}));
  check_id(identity["id"], "identity");
  EXPECT_EQ(identity["name"], "Acme Corp");
  EXPECT_EQ(identity["identity_class"], "organization");
  // The identity's creation time serves as the reference; the loop below requires every object's
  // created and modified to equal it, so one timestamp is taken per bundle.
  const std::string now = identity["created"];
  EXPECT_TRUE(std::regex_match(now, stix_time)) << now;

  const Json& ip = objects[1];
  EXPECT_EQ(keys(ip), (std::vector<std::string>{"type", "spec_version", "id", "created", "modified", "name",
                                                "description", "pattern", "pattern_type", "valid_from",
                                                "created_by_ref", "labels", "confidence", "external_references"}));
  // The name is the type's label, a colon, and the value.
  EXPECT_EQ(ip["name"], "IPv4 Address: 1.2.3.4");
  EXPECT_EQ(ip["description"], "Extracted from case 2026-IR-001 (Phish). Found 1 time(s) across 1 evidence item(s).");
  EXPECT_EQ(ip["pattern"], "[ipv4-addr:value = '1.2.3.4']");
  EXPECT_EQ(ip["pattern_type"], "stix");
  EXPECT_EQ(ip["valid_from"], "2026-03-04T05:06:07.000000Z");
  EXPECT_EQ(ip["labels"], Json::parse(R"(["ipv4"])"));
  // One occurrence gives 50 + 10 × 1 = 60.
  EXPECT_EQ(ip["confidence"], 60);
  EXPECT_EQ(ip["external_references"],
            Json::parse(R"([{"source_name": "QUARN Evidence Package", "description": "Case: 2026-IR-001"}])"));

  const Json& domain = objects[2];
  EXPECT_EQ(domain["description"],
            "Extracted from case 2026-IR-001 (Phish). Found 5 time(s) across 2 evidence item(s).");
  // Five occurrences give 50 + 50 = 100, the cap.
  EXPECT_EQ(domain["confidence"], 100);
  EXPECT_EQ(domain["valid_from"], "2026-03-04T05:06:07.000010Z");

  for (const Json& o : objects) {
    EXPECT_EQ(o["spec_version"], "2.1");
    EXPECT_EQ(o["created"], now);
    EXPECT_EQ(o["modified"], now);
    if (o["type"] == "indicator") {
      check_id(o["id"], "indicator");
      // Each indicator points back to the identity object's id.
      EXPECT_EQ(o["created_by_ref"], identity["id"]);
    }
  }
}

TEST(StixBundle, EvidenceItemsAreTheDistinctIdsOfTheOccurrencesWhateverTheScanOrder) {
  // The count is kept as occurrences come in; an id that comes back after a later one (a
  // file scanned again) must still be counted once. Each case is a series of scans, each
  // with its evidence id and how often the indicator occurs in it.
  using Scans = std::vector<std::pair<std::string, int>>;
  // Trace of the fifth case: the first EVD-2 scan finds nothing, then EVD-1, EVD-2 and EVD-3 each
  // add matches, so the expected set is those three ids and the description says "across 3
  // evidence item(s)".
  const std::vector<Scans> cases = {
      {{"EVD-1", 1}},
      {{"EVD-1", 3}, {"EVD-1", 2}},
      {{"EVD-1", 1}, {"EVD-2", 0}, {"EVD-3", 2}},
      {{"EVD-1", 1}, {"EVD-2", 1}, {"EVD-1", 1}},
      {{"EVD-2", 0}, {"EVD-1", 1}, {"EVD-2", 2}, {"EVD-1", 1}, {"EVD-3", 1}},
      {{"EVD-1", 1}, {"", 2}, {"EVD-1", 1}},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SelectorEngine engine;
    std::set<std::string> ids;
    for (const auto& [id, times] : cases[c]) {
      // The leading line keeps the text non-empty, so a scan with zero occurrences still runs and
      // matches nothing.
      std::string text = "nothing here\n";
      for (int i = 0; i < times; ++i) text += "seen 185.220.101.9 again\n";
      engine.scan_text(text, id, id + ".log");
      // The first occurrence is only recorded for a scan with an id (an entry made without one
      // starts empty); every later one is, with whatever id its scan has.
      if (times > 0 && (!id.empty() || engine.ioc_count() > 0)) ids.insert(id);
    }
    // The entry is looked up by its "type:value" key.
    const std::optional<IOCEntry> entry = testing::find_key(engine, "ipv4:185.220.101.9");
    ASSERT_TRUE(entry) << c;
    std::set<std::string> recorded;
    const Json record = entry->to_dict();
    for (const Json& source : record["sources"]) recorded.insert(source["evidence_id"].get<std::string>());
    EXPECT_EQ(recorded, ids) << c;
    // The engine's distinct count must agree with the ids listed in the entry's own record.
    EXPECT_EQ(entry->distinct_evidence_ids(), recorded.size()) << c;
    // Index 1 is the only indicator, because the identity always sits at index 0.
    const std::string description = engine.generate_stix_bundle("C", "N", "O")["objects"][1]["description"];
    EXPECT_TRUE(base::ends_with(description, "across " + std::to_string(recorded.size()) + " evidence item(s)."))
        << c << ": " << description;
  }
}

TEST(StixBundle, ConfidenceGrowsTenPerOccurrenceUpToOneHundred) {
  // Confidence is 50 + 10 per occurrence, capped at 100: 4 gives 90, while 5 and 12 both give 100.
  const std::vector<std::pair<int, int>> cases = {{0, 50}, {1, 60}, {2, 70}, {4, 90}, {5, 100}, {12, 100}};
  for (const auto& [occurrences, confidence] : cases) {
    SelectorEngine engine;
    // Builds a list of n identical sources, so occurrences equals n.
    add(engine, make_entry("ipv4", "1.2.3.4", Sources(occurrences, {"EVD-000001", "a.log"})));
    EXPECT_EQ(engine.generate_stix_bundle()["objects"][1]["confidence"], confidence) << occurrences;
  }
}

TEST(StixBundle, DefaultsForEmptyArgumentsAndOnlyUnpatternedIndicators) {
  SelectorEngine engine;
  add(engine, make_entry("phone_number", "555-123-4567"));
  add(engine, make_entry("credit_card", "4111 1111 1111 1111"));
  // With only a case id, the organization falls back to a fixed default name and the case name is
  // empty.
  Json bundle = engine.generate_stix_bundle("2026-IR-002");
  // Both entries lack patterns, so the bundle holds only the identity.
  ASSERT_EQ(bundle["objects"].size(), 1u);
  EXPECT_EQ(bundle["objects"][0]["name"], "Halvane Security Inc.");

  add(engine, make_entry("cve", "CVE-2021-44228"));
  bundle = engine.generate_stix_bundle("2026-IR-002");
  ASSERT_EQ(bundle["objects"].size(), 2u);
  // An empty case name still leaves its parentheses in the description.
  EXPECT_TRUE(base::starts_with(bundle["objects"][1]["description"].get<std::string>(),
                                "Extracted from case 2026-IR-002 (). "));
}

// Every line of the takedown request for a small engine, with the date line matched by form.
TEST(Takedown, WholeTextForASmallEngine) {
  SelectorEngine engine;
  // Four occurrences, but the Sources line below lists only three file names, and only domain
  // entries get a Sources line at all.
  add(engine, make_entry("domain", "evil.com",
                         {{"EVD-000001", "mail.eml"}, {"EVD-000001", "mail.eml"}, {"EVD-000001", "mail.eml"},
                          {"EVD-000001", "mail.eml"}}));
  add(engine, make_entry("ipv4", "185.220.101.7"));
  add(engine, make_entry("ipv6", "2a0b:4340:85a3:0000:0000:8a2e:0370:7334"));
  add(engine, make_entry("url", "http://evil.com/login"));
  // The arguments are case, organization, preparer and agency; an empty agency leaves its header
  // value blank and makes action 4 read "appropriate agency".
  const std::string text = engine.generate_takedown_template("2026-IR-001", "Acme Corp", "Jane Smith", "");

  const std::string rule(60, '=');
  std::string sep = "  ";
  // Two spaces and 56 box-drawing characters, each several bytes in UTF-8.
  for (int i = 0; i < 56; ++i) sep += "\u2500";
  // Sections appear as domains, URLs, IPs and emails. The IPv6 entry is absent from the IP
  // section, and an empty section is followed only by a blank line.
  const std::vector<std::string> expected = {
      "TAKEDOWN REQUEST \u2014 MALICIOUS INFRASTRUCTURE",
      rule,
      "",
      "Reference:      Case 2026-IR-001",
      "Organization:   Acme Corp",
      "Prepared by:    Jane Smith",
      "Target Agency:  ",
      "DATE",
      "Tool:           QUARN Digital Evidence Packaging Tool v2.0.0",
      "",
      rule, "SUMMARY", rule, "",
      "This takedown request identifies malicious infrastructure",
      "discovered during the investigation of case 2026-IR-001.",
      "The following indicators have been extracted from digital",
      "evidence and are recommended for disruption action.",
      "",
      rule, "MALICIOUS DOMAINS (1)", rule, "",
      "  Domain:   evil.com",
      "  Found:    4 occurrence(s)",
      "  Sources:  mail.eml, mail.eml, mail.eml",
      sep,
      "",
      rule, "MALICIOUS URLs (1)", rule, "",
      "  URL:      http://evil.com/login",
      "  Found:    1 occurrence(s)",
      sep,
      "",
      rule, "MALICIOUS IP ADDRESSES (1)", rule, "",
      "  IP:       185.220.101.7",
      "  Found:    1 occurrence(s)",
      sep,
      "",
      rule, "SUSPICIOUS EMAIL ADDRESSES (0)", rule, "",
      "",
      rule, "RECOMMENDED ACTIONS", rule, "",
      "1. Domain/URL Takedown:",
      "   - Submit abuse reports to domain registrars",
      "   - Request DNS sinkholing for active C2 domains",
      "   - Report phishing URLs to Google Safe Browsing",
      "",
      "2. IP Blocking:",
      "   - Add malicious IPs to firewall blocklists",
      "   - Submit to threat intelligence feeds",
      "   - Report to hosting providers for abuse",
      "",
      "3. Email Disruption:",
      "   - Report phishing accounts to email providers",
      "   - Block sender domains at mail gateway",
      "",
      "4. Law Enforcement Action:",
      "   - File preservation requests with hosting providers",
      "   - Submit evidence package to appropriate agency",
      "",
      rule,
      "This template was auto-generated by QUARN.",
      "Halvane Security Inc. | halvane.example",
      rule,
      "",  // the last line ends with a line feed too
  };
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), expected.size()) << text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The date line holds the generation time, so it is matched by shape only.
    if (expected[i] == "DATE")
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(R"(Date:           \d{4}-\d\d-\d\d \d\d:\d\d)"))) << lines[i];
    else
      EXPECT_EQ(lines[i], expected[i]) << "line " << i + 1;
  }
}

TEST(Takedown, AgencyAndUrlLimits) {
  SelectorEngine engine;
  // The 16-character prefix plus 104 letters makes 120 characters.
  const std::string long_url = "http://evil.com/" + std::string(104, 'a');  // 120 characters
  ASSERT_EQ(long_url.size(), 120u);
  add(engine, make_entry("url", long_url));
  // The URLs are added after the long one, so the display order is the long URL, then 1 through
  // 24.
  for (int i = 1; i < 25; ++i) add(engine, make_entry("url", "http://evil.com/" + std::to_string(i)));
  add(engine, make_entry("email", "a@evil.com"));

  const std::string text = engine.generate_takedown_template("C-1", "Org", "Ex", "FBI");
  const auto lines = lines_of(text);
  int url_lines = 0;
  for (const auto& l : lines) url_lines += base::starts_with(l, "  URL:      ") ? 1 : 0;
  // At most 20 URLs are listed even though the header counts all 25.
  EXPECT_EQ(url_lines, 20);
  EXPECT_NE(text.find("MALICIOUS URLs (25)\n"), std::string::npos);
  // A displayed URL is cut to its first 80 characters, and the full value never appears.
  EXPECT_NE(text.find("\n  URL:      " + long_url.substr(0, 80) + "\n"), std::string::npos);
  EXPECT_EQ(text.find(long_url), std::string::npos);
  EXPECT_NE(text.find("\n  URL:      http://evil.com/19\n"), std::string::npos);
  // The 20th loop URL is the 21st overall, so it is past the listing limit.
  EXPECT_EQ(text.find("http://evil.com/20\n"), std::string::npos);  // the 21st URL
  EXPECT_NE(text.find("\nTarget Agency:  FBI\n"), std::string::npos);
  // The agency argument replaces the generic wording in action 4.
  EXPECT_NE(text.find("\n   - Submit evidence package to FBI\n"), std::string::npos);
  EXPECT_NE(text.find("SUSPICIOUS EMAIL ADDRESSES (1)\n" + std::string(60, '=') + "\n\n  Email:    a@evil.com\n"),
            std::string::npos);

  // The long URL stays whole in the bundle and the CSV.
  EXPECT_EQ(engine.generate_stix_bundle()["objects"][1]["pattern"], "[url:value = '" + long_url + "']");
  EXPECT_NE(engine.generate_csv_export().find(",\"" + long_url + "\","), std::string::npos);
}

TEST(Takedown, UrlsAreCutByCharactersNotBytes) {
  SelectorEngine engine;
  // The prefix is 14 characters and the 60 letters bring it to 74, so an 80-character cut keeps 6
  // of the 8 two-byte é characters; a byte cut would end mid-character.
  const std::string url = "http://xn.com/" + std::string(60, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9";
  add(engine, make_entry("url", url));
  const std::string text = engine.generate_takedown_template();
  EXPECT_NE(text.find("  URL:      http://xn.com/" + std::string(60, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\n"),
            std::string::npos);
}

TEST(CsvExport, QuotingSourcesAndLineEnds) {
  SelectorEngine engine;
  // An empty engine yields the header with no line feed.
  EXPECT_EQ(engine.generate_csv_export(), "type,value,description,occurrences,first_seen,sources");

  Sources seven;
  for (int i = 1; i <= 7; ++i) seven.emplace_back("EVD-00000" + std::to_string(i), "f" + std::to_string(i) + ".log");
  // Seven occurrences, but only the first five file names are joined with "; ".
  add(engine, make_entry("ipv4", "1.2.3.4", seven, "2026-03-04T05:06:07+00:00"));
  // Embedded double quotes are doubled both in the value and in the file name.
  add(engine, make_entry("user_agent", "Mozilla/5.0 (X11; Linux) Gecko/1 Firefox/2\" 200", {{"EVD-000001", "a \"q\".log"}}));
  add(engine, make_entry("mitre_attack", "T1059", {}));
  const std::string csv = engine.generate_csv_export();
  EXPECT_NE(csv.back(), '\n');
  const auto lines = lines_of(csv);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "type,value,description,occurrences,first_seen,sources");
  EXPECT_EQ(lines[1],
            R"("ipv4","1.2.3.4","IPv4 Address",7,"2026-03-04T05:06:07+00:00","f1.log; f2.log; f3.log; f4.log; f5.log")");
  EXPECT_EQ(lines[2],
            R"("user_agent","Mozilla/5.0 (X11; Linux) Gecko/1 Firefox/2"" 200","User Agent String",1,)"
            R"("2026-03-04T05:06:07.123456+00:00","a ""q"".log")");
  EXPECT_EQ(lines[3], R"("mitre_attack","T1059","MITRE ATT&CK ID",0,"2026-03-04T05:06:07.123456+00:00","")");
}

fs::path shared_dir() {
  // A set, non-empty environment variable wins; otherwise the path is resolved relative to the
  // compile-time fixtures directory.
  if (const char* env = std::getenv("QUARN_SHARED_DIR"); env && *env) return env;
  return fs::path(QUARN_FIXTURES) / ".." / ".." / ".." / "shared";
}

// A bundle holding every exportable type is checked against the official STIX 2.1 JSON schemas
// by the Python validator that the end-to-end STIX test also uses.
TEST(StixBundle, ValidatesAgainstTheStixSchemas) {
  const fs::path schemas = shared_dir() / "stix2-json-schemas" / "schemas";
  ASSERT_TRUE(fs::is_directory(schemas)) << schemas;
  const fs::path validator = fs::path(QUARN_FIXTURES) / ".." / "e2e" / "test_stix.py";
  ASSERT_TRUE(fs::is_regular_file(validator)) << validator;

  SelectorEngine engine;
  for (const auto& [type, value] : EXPORTABLE) add(engine, make_entry(type, value));
  for (const auto& [type, value] : NOT_EXPORTABLE) add(engine, make_entry(type, value));
  // An extra URL containing a backslash and a quote checks that the escaped pattern is also
  // accepted by the schema-side validator.
  add(engine, make_entry("url", "http://evil-domain.com/a\\b'c", {}, "2026-03-04T05:06:07+00:00"));
  // A case name with double quotes and an empty organization exercise JSON escaping and the
  // default organization name.
  const Json bundle = engine.generate_stix_bundle("2026-IR-001", "Schema \"check\"", "");
  // The identity, ten exportable entries and the extra URL; the unexportable entries add nothing.
  ASSERT_EQ(bundle["objects"].size(), 1 + EXPORTABLE.size() + 1);

  // The process id keeps concurrent runs from sharing a file.
  const fs::path file = fs::temp_directory_path() / ("quarn-stix-" + std::to_string(::getpid()) + ".json");
  {
    std::ofstream out(file, std::ios::binary);
    // The stream closes at the end of this block, so the file is complete before the validator
    // reads it.
    out << base::json_dump_indented(bundle, base::JsonChars::Ascii);
  }
  base::ProcessOutput output;
  base::SpawnOptions options;
  options.stdout_mode = base::Stdio::Pipe;
  options.stderr_mode = base::Stdio::Pipe;
  auto proc = base::Process::spawn({"python3", validator.string(), "--validate", file.string(), schemas.string()},
                                   options);
  // Waits up to 60 seconds; an empty result means the validator did not finish in time.
  const auto status = proc.communicate(std::chrono::seconds(60), output);
  // The file is removed before the assertions, since a failing ASSERT returns early.
  fs::remove(file);
  ASSERT_TRUE(status.has_value()) << "validator timed out";
  EXPECT_EQ(*status, 0) << output.out << output.err;
}

}  // namespace
}  // namespace quarn::selectors
