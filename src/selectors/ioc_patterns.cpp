#include "selectors/ioc_patterns.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "base/unicode.hpp"
#include "selectors/text_util.hpp"

namespace quarn::selectors {

const std::set<std::string, std::less<>> EXCLUDED_IPS = {"0.0.0.0",     "10.0.0.0",    "127.0.0.1",
                                                         "172.16.0.0",  "192.168.0.0", "255.255.255.255"};

namespace {

constexpr ByteSet bytes(std::initializer_list<std::string_view> parts, bool non_ascii = false) {
  ByteSet s{};
  for (std::string_view part : parts)
    for (char c : part) s[static_cast<unsigned char>(c)] = true;
  if (non_ascii)
    for (std::size_t c = 0x80; c < 0x100; ++c) s[c] = true;
  return s;
}

constexpr std::string_view HEX = "0123456789abcdefABCDEF";
constexpr std::string_view DIGITS = "0123456789";
constexpr std::string_view ALNUM = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view LOWER_LETTERS = "abcdefghijklmnopqrstuvwxyz";
// Python's ASCII white space (\t \n \v \f \r, U+001C..U+001F, space).
constexpr std::string_view SPACES = "\t\n\v\f\r\x1c\x1d\x1e\x1f ";
constexpr ByteSet LOWER = bytes({LOWER_LETTERS});

// ---- Pre-scan tests: whether a segment can hold a match at all.

std::size_t count_of(std::string_view s, char c) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), c)); }

std::size_t count_digits(std::string_view s) {
  // \d is Unicode-aware, so other scripts' decimal digits count too (binary files decode to
  // long runs of U+FFFD, which must not pass for digits).
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      n += s[i] >= '0' && s[i] <= '9';
      ++i;
      continue;
    }
    n += base::is_unicode_decimal(base::next_code_point(s, i));
  }
  return n;
}

bool ipv4_may(std::string_view s) { return s.size() >= 7 && count_of(s, '.') >= 3; }
bool ipv6_may(std::string_view s) { return s.size() >= 15 && count_of(s, ':') >= 7; }
bool mac_may(std::string_view s) { return s.size() >= 17 && count_of(s, ':') + count_of(s, '-') >= 5; }
bool email_may(std::string_view s) {
  // Some "@" after the first character with a dot after it.
  std::size_t dot = s.rfind('.');
  if (dot == std::string_view::npos || dot < 2) return false;
  return s.substr(1, dot - 1).find('@') != std::string_view::npos;
}
bool domain_may(std::string_view s);
// A hash match is a whole hexadecimal run: \b on both sides and every hex digit is \w.
template <std::size_t N>
bool length_is(std::string_view s) {
  return s.size() == N;
}
// Likewise a bitcoin address is a whole run of its alphabet.
bool bitcoin_may(std::string_view s) { return s.size() >= 26 && s.size() <= 35 && (s[0] == '1' || s[0] == '3'); }
bool phone_may(std::string_view s) { return count_digits(s) >= 10; }
bool card_may(std::string_view s) { return count_digits(s) >= 16; }

// ---- Filters on matches.

bool not_excluded_address(std::string_view, MatchSpan, std::string_view value) {
  return EXCLUDED_IPS.count(value) == 0;
}

bool alnum_at(std::string_view text, std::size_t pos) {
  const auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  static const Regex alnum_class = Regex::compile_or_throw(R"([\p{L}\p{N}])");
  auto m = alnum_class.search(text.substr(0, forward_code_points(text, pos, 1, text.size())), pos);
  return m && m->start == pos;
}

// No letter or number of any script touches the match (\b only keeps word characters away).
bool no_alnum_neighbour(std::string_view text, MatchSpan m, std::string_view) {
  if (m.start > 0 && alnum_at(text, back_code_points(text, m.start, 1, 0))) return false;
  return m.end >= text.size() || !alnum_at(text, m.end);
}

// ---- The rows. Raw strings hold the patterns byte for byte as written in Python source, so
// "\'" inside the url class is a backslash and a quote (which `re` reads as a quote).

constexpr Extractor ROWS[] = {
    {.type = "ipv4",
     .pattern = R"(\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\b)",
     .description = "IPv4 Address",
     .stix_type = "ipv4-addr",
     .stix_path = "ipv4-addr:value",
     .prescan = PreScan{bytes({DIGITS, "."}), 7, ipv4_may},
     .accept = not_excluded_address,
     .takedown = {3, "MALICIOUS IP ADDRESSES", "IP:"}},
    {.type = "ipv6",
     .pattern = R"(\b(?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}\b)",
     .description = "IPv6 Address",
     .stix_type = "ipv6-addr",
     .stix_path = "ipv6-addr:value",
     .prescan = PreScan{bytes({HEX, ":"}), 15, ipv6_may}},
    {.type = "email",
     .pattern = R"(\b[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}\b)",
     .description = "Email Address",
     .stix_type = "email-addr",
     .stix_path = "email-addr:value",
     .prescan = PreScan{bytes({ALNUM, "._%+-@"}), 4, email_may, '@'},
     .takedown = {4, "SUSPICIOUS EMAIL ADDRESSES", "Email:"}},
    {.type = "domain",
     .pattern =
         R"(\b(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+(?:com|net|org|edu|gov|mil|int|info|biz|io|co|ca|uk|de|fr|au|ru|cn|jp|br|in|xyz|top|club|online|site|tech|space|fun|store|live|pro|me|tv|cc|ws|mobi|name|aero|jobs|museum|coop|travel|post|tel|asia|cat|xxx|onion)\b)",
     .description = "Domain Name",
     .stix_type = "domain-name",
     .stix_path = "domain-name:value",
     // Every match holds a dot before the first letter of its top-level name.
     .prescan = PreScan{bytes({ALNUM, ".-"}), 2, domain_may, '.', &LOWER},
     .takedown = {1, "MALICIOUS DOMAINS", "Domain:", SIZE_MAX, SIZE_MAX, true}},
    {.type = "url",
     .pattern = R"(https?://(?:[-\w.]|(?:%[\da-fA-F]{2}))+[/\w\-.~:/?#\[\]@!$&\'()*+,;=%]*)",
     .description = "URL",
     .stix_type = "url",
     .stix_path = "url:value",
     .takedown = {2, "MALICIOUS URLs", "URL:", 20, 80}},
    {.type = "md5_hash",
     .pattern = R"(\b[a-fA-F0-9]{32}\b)",
     .description = "MD5 Hash",
     .stix_type = "file:hashes.MD5",
     .stix_path = "file:hashes.MD5",
     .prescan = PreScan{bytes({HEX}), 32, length_is<32>},
     .accept = no_alnum_neighbour},
    {.type = "sha1_hash",
     .pattern = R"(\b[a-fA-F0-9]{40}\b)",
     .description = "SHA-1 Hash",
     .stix_type = "file:hashes.SHA-1",
     .stix_path = "file:hashes.'SHA-1'",
     .prescan = PreScan{bytes({HEX}), 40, length_is<40>},
     .accept = no_alnum_neighbour},
    {.type = "sha256_hash",
     .pattern = R"(\b[a-fA-F0-9]{64}\b)",
     .description = "SHA-256 Hash",
     .stix_type = "file:hashes.SHA-256",
     .stix_path = "file:hashes.'SHA-256'",
     .prescan = PreScan{bytes({HEX}), 64, length_is<64>},
     .accept = no_alnum_neighbour},
    {.type = "cve",
     .pattern = R"(\bCVE-\d{4}-\d{4,7}\b)",
     .description = "CVE Identifier",
     .stix_type = "vulnerability",
     .stix_path = "vulnerability:name"},
    {.type = "mac_address",
     .pattern = R"(\b(?:[0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}\b)",
     .description = "MAC Address",
     .stix_type = "mac-addr",
     .stix_path = "mac-addr:value",
     .prescan = PreScan{bytes({HEX, ":-"}), 17, mac_may}},
    {.type = "bitcoin_address",
     .pattern = R"(\b[13][a-km-zA-HJ-NP-Z1-9]{25,34}\b)",
     .description = "Bitcoin Address",
     .stix_type = "cryptocurrency-wallet",
     .prescan = PreScan{bytes({"123456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ"}), 26, bitcoin_may}},
    {.type = "registry_key",
     .pattern = R"((?:HKEY_[A-Z_]+|HKLM|HKCU|HKU|HKCR|HKCC)\\[\w\\]+)",
     .description = "Windows Registry Key",
     .stix_type = "windows-registry-key"},
    {.type = "file_path_windows",
     .pattern = R"([A-Za-z]:\\(?:[^\\\/:*?"<>|\r\n]+\\)*[^\\\/:*?"<>|\r\n]*)",
     .description = "Windows File Path",
     .stix_type = "file:name"},
    {.type = "mitre_attack",
     .pattern = R"(\b[TS]\d{4}(?:\.\d{3})?\b)",
     .description = "MITRE ATT&CK ID",
     .stix_type = "attack-pattern"},
    {.type = "phone_number",
     .pattern = R"((?:\+?1[-.\s]?)?\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4})",
     .description = "Phone Number (North American)",
     .stix_type = "phone-number",
     .prescan = PreScan{bytes({DIGITS, SPACES, "+-.()"}, true), 10, phone_may}},
    {.type = "credit_card",
     .pattern = R"(\b(?:4\d{3}|5[1-5]\d{2}|3[47]\d{2}|6(?:011|5\d{2}))[- ]?\d{4}[- ]?\d{4}[- ]?\d{4}\b)",
     .description = "Credit Card Number",
     .stix_type = "pii",
     .prescan = PreScan{bytes({DIGITS, " -"}, true), 16, card_may}},
    {.type = "google_analytics",
     .pattern = R"(\bUA-\d{4,10}-\d{1,4}\b)",
     .description = "Google Analytics Tracking Code",
     .stix_type = "tracking-code"},
    {.type = "user_agent",
     .pattern =
         R"(Mozilla/5\.0\s*\([^)]+\)\s*(?:AppleWebKit/[\d.]+\s*\([^)]+\)\s*Chrome/[\d.]+|Gecko/[\d.]+\s*Firefox/[\d.]+)[^\r\n]*)",
     .description = "User Agent String",
     .stix_type = "user-agent"},
};
static_assert(std::size(ROWS) <= 256, "a prepared scan keeps an extractor's index in one byte");

// The names the domain row's pattern ends with, "(?:com|net|...)\b", by first letter (every
// name is lower case).
const std::array<std::vector<std::string_view>, 26>& top_level_names() {
  static const std::array<std::vector<std::string_view>, 26> by_letter = [] {
    std::array<std::vector<std::string_view>, 26> out;
    const auto* row = std::find_if(std::begin(ROWS), std::end(ROWS),
                                   [](const Extractor& e) { return e.prescan && e.prescan->may_match == domain_may; });
    const std::size_t open = row->pattern.rfind("(?:") + 3;
    std::string_view group = row->pattern.substr(open, row->pattern.find(')', open) - open);
    while (!group.empty()) {
      const std::size_t bar = group.find('|');
      const std::string_view name = group.substr(0, bar);
      out[static_cast<std::size_t>(name[0] - 'a')].push_back(name);
      group = bar == std::string_view::npos ? std::string_view{} : group.substr(bar + 1);
    }
    return out;
  }();
  return by_letter;
}

bool is_top_level_name(std::string_view label) {
  if (label.empty() || label[0] < 'a' || label[0] > 'z') return false;
  for (std::string_view name : top_level_names()[static_cast<std::size_t>(label[0] - 'a')])
    if (name == label) return true;
  return false;
}

bool domain_may(std::string_view s) {
  // A match ends with a dot and a listed top-level name followed by \b. Inside a segment the
  // only characters that are not word characters are "." and "-", so the name must be a
  // whole label: everything after a dot up to the next "." or "-" or the segment's end.
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != '.' || s[i + 1] < 'a' || s[i + 1] > 'z') continue;
    std::size_t end = i + 1;
    while (end < s.size() && s[end] != '.' && s[end] != '-') ++end;
    if (is_top_level_name(s.substr(i + 1, end - i - 1))) return true;
  }
  return false;
}

}  // namespace

constinit const std::span<const Extractor> EXTRACTORS{ROWS};

const Extractor* find_extractor(std::string_view type) {
  for (const auto& row : EXTRACTORS)
    if (row.type == type) return &row;
  return nullptr;
}

const Regex& Extractor::regex() const {
  static const std::vector<Regex> compiled = [] {
    std::vector<Regex> out;
    out.reserve(EXTRACTORS.size());
    for (const Extractor& row : EXTRACTORS) out.push_back(Regex::compile_or_throw(translate_python_pattern(row.pattern)));
    return out;
  }();
  const Extractor* first = EXTRACTORS.data();
  if (std::less<>{}(this, first) || !std::less<>{}(this, first + EXTRACTORS.size()))
    throw std::logic_error("an extractor row outside the table");
  return compiled[static_cast<std::size_t>(this - first)];
}

}  // namespace quarn::selectors
