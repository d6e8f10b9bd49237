/*
 * Tests the indicator-scope rules of the selectors library. parse_ip and special_purpose_range map
 * an address to a named range. is_reserved_name flags reserved domain names, and
 * IndicatorScope::classify combines both with a public-resolver check (switched by
 * default_allow_list) and an AllowList to give a LeftOut reason, or nullopt to keep the indicator.
 * LeftOutCounts turns counted reasons into one summary line, and find_tlp looks up marking levels.
 * The last test scans text with a SelectorEngine and checks that the takedown text and STIX bundle
 * drop left-out indicators while the CSV export keeps them.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "selectors/indicator_scope.hpp"
#include "selectors/selector_engine.hpp"
#include "selectors/tlp.hpp"

namespace quarn::selectors {
namespace {

// Returns the range name, "" when special_purpose_range finds none, and "unparsed" when parsing
// fails. An unparseable address therefore fails both the EXPECT_TRUE and the comparison, and is
// never mistaken for a routable address, which also maps to "".
std::string range_of(std::string_view address) {
  const std::optional<IpAddress> ip = parse_ip(address);
  EXPECT_TRUE(ip) << address;
  if (!ip) return "unparsed";
  return std::string(special_purpose_range(*ip).value_or(""));
}

// The first and last address of every range, one inside, and the neighbours just outside
// ("" for a globally routable address).
TEST(IndicatorScope, Ipv4RangeEdges) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0.0.0.0", "this network"}, {"0.1.2.3", "this network"}, {"0.255.255.255", "this network"}, {"1.0.0.0", ""},
      {"9.255.255.255", ""}, {"10.0.0.0", "private-use"}, {"10.0.4.17", "private-use"},
      {"10.255.255.255", "private-use"}, {"11.0.0.0", ""},
      {"100.63.255.255", ""}, {"100.64.0.0", "shared address space"}, {"100.100.7.7", "shared address space"},
      {"100.127.255.255", "shared address space"}, {"100.128.0.0", ""},
      {"126.255.255.255", ""}, {"127.0.0.0", "loopback"}, {"127.0.0.2", "loopback"},
      {"127.255.255.255", "loopback"}, {"128.0.0.0", ""},
      {"169.253.255.255", ""}, {"169.254.0.0", "link-local"}, {"169.254.169.254", "link-local"},
      {"169.254.255.255", "link-local"}, {"169.255.0.0", ""},
      {"172.15.255.255", ""}, {"172.16.0.0", "private-use"}, {"172.20.1.1", "private-use"},
      {"172.31.255.255", "private-use"}, {"172.32.0.0", ""},
      {"191.255.255.255", ""}, {"192.0.0.0", "IETF protocol assignments"},
      {"192.0.0.9", "IETF protocol assignments"}, {"192.0.0.255", "IETF protocol assignments"}, {"192.0.1.0", ""},
      {"192.0.1.255", ""}, {"192.0.2.0", "documentation"}, {"192.0.2.77", "documentation"},
      {"192.0.2.255", "documentation"}, {"192.0.3.0", ""},
      {"192.31.195.255", ""}, {"192.31.196.0", "AS112"}, {"192.31.196.1", "AS112"}, {"192.31.196.255", "AS112"},
      {"192.31.197.0", ""},
      {"192.52.192.255", ""}, {"192.52.193.0", "AMT"}, {"192.52.193.8", "AMT"}, {"192.52.193.255", "AMT"},
      {"192.52.194.0", ""},
      {"192.88.98.255", ""}, {"192.88.99.0", "6to4 relay anycast"}, {"192.88.99.1", "6to4 relay anycast"},
      {"192.88.99.255", "6to4 relay anycast"}, {"192.88.100.0", ""},
      {"192.167.255.255", ""}, {"192.168.0.0", "private-use"}, {"192.168.1.10", "private-use"},
      {"192.168.255.255", "private-use"}, {"192.169.0.0", ""},
      {"192.175.47.255", ""}, {"192.175.48.0", "AS112 direct delegation"}, {"192.175.48.6", "AS112 direct delegation"},
      {"192.175.48.255", "AS112 direct delegation"}, {"192.175.49.0", ""},
      {"198.17.255.255", ""}, {"198.18.0.0", "benchmarking"}, {"198.18.200.1", "benchmarking"},
      {"198.19.255.255", "benchmarking"}, {"198.20.0.0", ""},
      {"198.51.99.255", ""}, {"198.51.100.0", "documentation"}, {"198.51.100.7", "documentation"},
      {"198.51.100.255", "documentation"}, {"198.51.101.0", ""},
      {"203.0.112.255", ""}, {"203.0.113.0", "documentation"}, {"203.0.113.9", "documentation"},
      {"203.0.113.255", "documentation"}, {"203.0.114.0", ""},
      {"223.255.255.255", ""}, {"224.0.0.0", "multicast"}, {"232.1.2.3", "multicast"},
      {"239.255.255.255", "multicast"}, {"240.0.0.0", "reserved"}, {"250.1.1.1", "reserved"},
      {"255.255.255.254", "reserved"}, {"255.255.255.255", "limited broadcast"},
      // Leading zeros are decimal, as the extractor finds them.
      {"010.000.004.017", "private-use"}, {"1.2.3.4", ""}, {"8.8.8.8", ""}, {"185.220.101.7", ""},
  };
  // Streaming the address names the failing case, since one loop checks them all.
  for (const auto& [address, range] : cases) EXPECT_EQ(range_of(address), range) << address;
}

TEST(IndicatorScope, Ipv6RangeEdges) {
  // Compressed, full-width and dotted-quad-suffix forms must all parse to the same ranges.
  // Boundaries are checked from both sides, e.g. 2001:1ff:ffff:… is still "IETF protocol
  // assignments" while 2001:200:: is "", and 3fff:fff:ffff:… is "documentation" while 3fff:1000::
  // is "".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"::", "unspecified"}, {"::1", "loopback"}, {"::2", "reserved"},
      {"::ffff:0.0.0.0", "IPv4-mapped"}, {"0000:0000:0000:0000:0000:ffff:0a00:0411", "IPv4-mapped"},
      {"::ffff:255.255.255.255", "IPv4-mapped"},
      {"64:ff9b::", "IPv4-IPv6 translation"}, {"64:ff9b::ffff:ffff", "IPv4-IPv6 translation"},
      {"64:ff9b:1::", "IPv4-IPv6 translation"}, {"64:ff9b:1:ffff:ffff:ffff:ffff:ffff", "IPv4-IPv6 translation"},
      {"100::", "discard-only"}, {"100::ffff:ffff:ffff:ffff", "discard-only"},
      {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"}, {"2000::", ""},
      {"2001::", "IETF protocol assignments"}, {"2001:2::1", "IETF protocol assignments"},
      {"2001:1ff:ffff:ffff:ffff:ffff:ffff:ffff", "IETF protocol assignments"}, {"2001:200::", ""},
      {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", ""}, {"2001:db8::", "documentation"},
      {"2001:0db8:85a3:0000:0000:8a2e:0370:7334", "documentation"},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "documentation"}, {"2001:db9::", ""},
      {"2001:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""}, {"2002::", "6to4"},
      {"2002:c000:0204::1", "6to4"}, {"2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "6to4"}, {"2003::", ""},
      {"3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""}, {"3fff::", "documentation"},
      {"3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", "documentation"}, {"3fff:1000::", ""},
      {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""}, {"4000::", "reserved"},
      {"5f00::", "segment routing"}, {"5f00:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "segment routing"},
      {"fbff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "reserved"}, {"fc00::", "unique-local"},
      {"fd12:3456:789a::1", "unique-local"}, {"fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "unique-local"},
      {"fe80::", "link-local"}, {"fe80::1ff:fe23:4567:890a", "link-local"},
      {"febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "link-local"}, {"fec0::", "site-local"},
      {"feff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "site-local"}, {"ff00::", "multicast"}, {"ff02::1", "multicast"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "multicast"},
      {"2606:4700:4700::1111", ""}, {"2a0b:4340:85a3:0000:0000:8a2e:0370:7334", ""},
  };
  for (const auto& [address, range] : cases) EXPECT_EQ(range_of(address), range) << address;
}

TEST(IndicatorScope, AddressesThatAreNoAddresses) {
  // Each text breaks one rule: empty input, too few or too many groups, an octet above 255 or with
  // four digits, a sign, an empty group, a non-hex digit, or trailing whitespace.
  for (const char* text : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1.2.3.4 ", "1..2.3", "1.2.3.-4", "1:2:3",
                           "1:2:3:4:5:6:7:8:9", "gggg::1", "1.2.3.1234"})
    EXPECT_FALSE(parse_ip(text)) << text;
}

TEST(IndicatorScope, ReservedNames) {
  // Names match whole labels from the right, ignoring case and a trailing dot. "examples.com" and
  // "notexample.com" are not reserved, and neither is "example.com.evil.net", whose last labels
  // are evil.net. Bare "arpa" is not reserved though "router.home.arpa" is, while single-label
  // "example" and "localhost" are.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"example.com", true},     {"www.example.com", true}, {"EXAMPLE.COM.", true},   {"a.b.example.org", true},
      {"example.net", true},     {"example", true},         {"foo.test", true},       {"x.invalid", true},
      {"localhost", true},       {"printer.local", true},   {"db.corp.internal", true}, {"router.home.arpa", true},
      {"examples.com", false},   {"notexample.com", false}, {"example.com.evil.net", false}, {"example.co", false},
      {"test.com", false},       {"internal.com", false},   {"local.net", false},     {"evil.com", false},
      {"arpa", false},           {"home.arpa.evil.com", false},
  };
  for (const auto& [name, reserved] : cases) EXPECT_EQ(is_reserved_name(name), reserved) << name;
}

// What each type of indicator is judged by, and the verdict with the default scope.
TEST(IndicatorScope, ClassifiesByTheHostOfEachType) {
  // A default scope has default_allow_list on, which the public-resolver verdicts here depend on.
  const IndicatorScope scope;
  using Case = std::tuple<std::string, std::string, std::optional<LeftOut>>;
  const std::vector<Case> cases = {
      {"ipv4", "10.0.4.17", LeftOut::SpecialPurpose},
      {"ipv4", "8.8.8.8", LeftOut::PublicResolver},
      {"ipv4", "208.67.220.220", LeftOut::PublicResolver},
      {"ipv4", "8.8.8.9", std::nullopt},
      {"ipv6", "2001:4860:4860:0000:0000:0000:0000:8888", LeftOut::PublicResolver},
      {"ipv6", "fe80:0000:0000:0000:0202:b3ff:fe1e:8329", LeftOut::SpecialPurpose},
      {"domain", "www.example.com", LeftOut::SpecialPurpose},
      {"domain", "evil.com", std::nullopt},
      {"email", "alice@example.com", LeftOut::SpecialPurpose},
      {"email", "bob@mail.Local", LeftOut::SpecialPurpose},
      {"email", "carol@evil.com", std::nullopt},
      {"url", "http://10.0.4.17/admin", LeftOut::SpecialPurpose},
      {"url", "http://[2001:db8::1]:8080/x", LeftOut::SpecialPurpose},
      {"url", "https://user@www.example.com:443/a?b", LeftOut::SpecialPurpose},
      {"url", "https://1.1.1.1/dns-query", LeftOut::PublicResolver},
      {"url", "https://evil.com/?next=http://10.0.0.1", std::nullopt},
      {"md5_hash", "d41d8cd98f00b204e9800998ecf8427e", std::nullopt},
      {"phone_number", "555-123-4567", std::nullopt},
  };
  for (const auto& [type, value, why] : cases) EXPECT_EQ(scope.classify(type, value), why) << type << " " << value;

  // Turning default_allow_list off drops only the PublicResolver verdict; a special-purpose
  // address is still left out.
  IndicatorScope no_default;
  no_default.default_allow_list = false;
  EXPECT_EQ(no_default.classify("ipv4", "8.8.8.8"), std::nullopt);
  EXPECT_EQ(no_default.classify("ipv4", "10.0.4.17"), LeftOut::SpecialPurpose);
}

TEST(AllowList, ParsesEachFormAndReportsTheRest) {
  AllowList list;
  // add_text trims surrounding whitespace, drops '#' comments and a trailing "\r", folds case,
  // strips a trailing dot, accepts a "*." prefix, and reduces a URL to its host. It returns one
  // message per rejected line.
  const std::vector<std::string> problems = list.add_text(
      "# the victim's own infrastructure\n"
      "85.10.20.30\n"
      "  85.11.0.0/16   # office range\n"
      "2a01:4f8::/32\r\n"
      "Victim-Corp.com.\n"
      "*.victim.net\n"
      "JDoe@Gmail.com\n"
      "\n"
      "not an entry\n"
      "300.1.1.1/8\n"
      "10.0.0.0/33\n"
      "85.1.1.1/\n"
      "evil..com\n"
      "https://portal.partner.org/login\n");
  // Line numbers are 1-based and count comment and blank lines: "not an entry" is the ninth line
  // of the text. A /33 prefix, an octet of 300, an empty prefix and an empty label are each
  // rejected.
  EXPECT_EQ(problems, (std::vector<std::string>{
                          "line 9: 'not an entry' is not an address, range, domain or e-mail address",
                          "line 10: '300.1.1.1/8' is not an address, range, domain or e-mail address",
                          "line 11: '10.0.0.0/33' is not an address, range, domain or e-mail address",
                          "line 12: '85.1.1.1/' is not an address, range, domain or e-mail address",
                          "line 13: 'evil..com' is not an address, range, domain or e-mail address",
                      }));
  // Seven entries: the fourteen lines minus the comment, the blank line and the five rejected
  // ones.
  EXPECT_EQ(list.size(), 7u);

  using Case = std::tuple<std::string, std::string, bool>;
  const std::vector<Case> cases = {
      {"ipv4", "85.10.20.30", true},    {"ipv4", "85.10.20.31", false},   {"ipv4", "85.11.0.0", true},
      {"ipv4", "85.11.255.255", true},  {"ipv4", "85.12.0.0", false},     {"ipv4", "85.10.255.255", false},
      {"ipv6", "2a01:04f8:0000:0000:0000:0000:0000:0001", true},
      {"ipv6", "2a01:04f8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"ipv6", "2a01:04f9:0000:0000:0000:0000:0000:0000", false},
      {"domain", "victim-corp.com", true}, {"domain", "MAIL.Victim-Corp.COM", true},
      {"domain", "notvictim-corp.com", false}, {"domain", "victim-corp.com.evil.net", false},
      {"domain", "a.b.victim.net", true},  {"domain", "victim.net", true},  {"domain", "gmail.com", false},
      {"domain", "partner.org", false},    {"domain", "portal.partner.org", true},
      {"email", "jdoe@gmail.com", true},   {"email", "JDOE@GMAIL.COM", true}, {"email", "other@gmail.com", false},
      {"email", "ceo@victim-corp.com", true}, {"email", "ceo@victim-corp.co", false},
      {"url", "https://intranet.victim-corp.com/x", true}, {"url", "http://85.11.3.4:8080/", true},
      {"url", "http://evil.com/victim-corp.com", false},
      {"md5_hash", "85.10.20.30", false},
  };
  for (const auto& [type, value, covered] : cases) EXPECT_EQ(list.covers(type, value), covered) << type << " " << value;

  // On the allow-list, an indicator is left out for that reason.
  IndicatorScope scope;
  // The list is assigned into the scope, and classify then reports AllowList for a covered
  // indicator.
  scope.allow_list = list;
  EXPECT_EQ(scope.classify("domain", "mail.victim-corp.com"), LeftOut::AllowList);
  EXPECT_EQ(scope.classify("domain", "evil.com"), std::nullopt);
}

TEST(AllowList, AnEmptyListCoversNothing) {
  AllowList list;
  // Comment, blank and whitespace-only lines add nothing and report no problem.
  EXPECT_TRUE(list.add_text("# nothing yet\n\n   \n").empty());
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.covers("ipv4", "85.10.20.30"));
  // A zero-length prefix covers every IPv4 address, but the next check shows it covers no IPv6
  // address.
  EXPECT_TRUE(list.add("0.0.0.0/0"));
  EXPECT_TRUE(list.covers("ipv4", "85.10.20.30"));
  EXPECT_FALSE(list.covers("ipv6", "2a01:04f8:0000:0000:0000:0000:0000:0001"));
}

TEST(LeftOutCounts, OneLineNamingEveryReasonThatOccurs) {
  // With nothing counted, line() is empty rather than a "0 indicator(s)" sentence.
  LeftOutCounts counts;
  EXPECT_EQ(counts.line(), "");
  counts.count(LeftOut::SpecialPurpose);
  EXPECT_EQ(counts.line(),
            "Left out: 1 indicator(s) no agency can act on (1 special-purpose address(es) or reserved name(s)); "
            "ioc_report.json lists every indicator found.");
  counts.count(LeftOut::AllowList);
  counts.count(LeftOut::AllowList);
  counts.count(LeftOut::PublicResolver);
  // The total 4 is 1+1+2. Reasons are listed in a fixed order, special-purpose then resolver then
  // allow-list, not the order they were counted. Reasons never counted are left out of the
  // parentheses.
  EXPECT_EQ(counts.line(),
            "Left out: 4 indicator(s) no agency can act on (1 special-purpose address(es) or reserved name(s), "
            "1 public resolver(s), 2 on the allow-list); ioc_report.json lists every indicator found.");
}

TEST(Tlp, PublishedMarkingIdsByLevel) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"clear", "TLP:CLEAR", "marking-definition--94868c89-83c2-464b-929b-a1a8aa3c8487"},
      {"GREEN", "TLP:GREEN", "marking-definition--bab4a63c-aed9-4cf5-a766-dfca5abac2bb"},
      {"amber", "TLP:AMBER", "marking-definition--55d920b0-5e8b-4f79-9ee9-91f868d9b421"},
      {"amber+strict", "TLP:AMBER+STRICT", "marking-definition--939a9414-2ddd-4d32-a0cd-375ea402b003"},
      {"red", "TLP:RED", "marking-definition--e828b379-4e03-4974-9ac4-e53a884c97c1"},
  };
  // find_tlp ignores the key's case ("clear", "GREEN") and gives the label and marking id of each
  // level.
  for (const auto& [key, label, id] : cases) {
    const std::optional<TlpLevel> level = find_tlp(key);
    ASSERT_TRUE(level) << key;
    EXPECT_EQ(level->label, label);
    EXPECT_EQ(level->marking_id, id);
  }
  // Unknown names, a hyphen in place of '+', and the "tlp:" prefixed form all return nullopt.
  for (const char* key : {"", "white", "amber-strict", "tlp:red"}) EXPECT_FALSE(find_tlp(key)) << key;
}

// The sample situation: the victim's hosts, a resolver, a documentation domain and the victim's
// mailbox are not accused; the takedown says how many were left out, the CSV keeps them all.
TEST(IndicatorScope, TakedownAndBundleLeaveOutWhatTheCsvKeeps) {
  SelectorEngine engine;
  // Adding the domain makes any mailbox under it, like the first e-mail in the text, an allow-list
  // verdict.
  engine.indicator_scope.allow_list.add("victim-corp.com");
  engine.scan_text("login from 10.0.4.17 and 10.0.4.21, dns 8.8.8.8, page www.example.com\n"
                   "mail jdoe@victim-corp.com to boss@evil-domain.com, beacon 185.220.101.7 and evil-domain.com\n",
                   "EVD-000001", "auth.log");
  const std::string takedown = engine.generate_takedown_template("C-1", "Org", "Ex", "Agency");
  // None of the left-out values may appear anywhere in the takedown text, not just in its lists.
  for (const char* absent : {"10.0.4.17", "10.0.4.21", "8.8.8.8", "www.example.com", "jdoe@victim-corp.com"})
    EXPECT_EQ(takedown.find(absent), std::string::npos) << absent;
  // Kept indicators appear on lines with a fixed two-space indent and a padded type label.
  for (const char* present : {"  IP:       185.220.101.7\n", "  Domain:   evil-domain.com\n",
                              "  Email:    boss@evil-domain.com\n"})
    EXPECT_NE(takedown.find(present), std::string::npos) << present;
  // The summary line must sit between the closing recommendation sentence and the 60-'='
  // separator. Its counts of 3, 1 and 2 come from the scan above, and the domain header counts
  // only evil-domain.com.
  EXPECT_NE(takedown.find("evidence and are recommended for disruption action.\n\n"
                          "Left out: 6 indicator(s) no agency can act on (3 special-purpose address(es) or "
                          "reserved name(s), 1 public resolver(s), 2 on the allow-list); ioc_report.json lists "
                          "every indicator found.\n\n" + std::string(60, '=') + "\nMALICIOUS DOMAINS (1)\n"),
            std::string::npos)
      << takedown;

  std::vector<std::string> values;
  const base::Json bundle = engine.generate_stix_bundle();
  // Only objects whose type is "indicator" are collected, in bundle order, so the expected list
  // also fixes that order.
  for (const auto& o : bundle["objects"])
    if (o["type"] == "indicator") values.push_back(o["name"].get<std::string>());
  EXPECT_EQ(values, (std::vector<std::string>{"IPv4 Address: 185.220.101.7", "Email Address: boss@evil-domain.com",
                                              "Domain Name: evil-domain.com"}));
  const std::string csv = engine.generate_csv_export();
  // The CSV export still holds every indicator found, the left-out ones included.
  for (const char* kept : {"10.0.4.17", "10.0.4.21", "8.8.8.8", "www.example.com", "jdoe@victim-corp.com"})
    EXPECT_NE(csv.find(kept), std::string::npos) << kept;
}

}  // namespace
}  // namespace quarn::selectors
