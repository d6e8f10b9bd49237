#include "selectors/ioc_patterns.hpp"

namespace quarn::selectors {

// Raw strings hold the patterns byte for byte as written in Python source, so "\'" inside the
// url class is a backslash and a quote (which `re` reads as a quote).
const std::array<IocPattern, 18> IOC_PATTERNS = {{
    {"ipv4",
     R"(\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\b)",
     "IPv4 Address", "ipv4-addr"},
    {"ipv6", R"(\b(?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4}\b)", "IPv6 Address", "ipv6-addr"},
    {"email", R"(\b[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}\b)", "Email Address", "email-addr"},
    {"domain",
     R"(\b(?:[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?\.)+(?:com|net|org|edu|gov|mil|int|info|biz|io|co|ca|uk|de|fr|au|ru|cn|jp|br|in|xyz|top|club|online|site|tech|space|fun|store|live|pro|me|tv|cc|ws|mobi|name|aero|jobs|museum|coop|travel|post|tel|asia|cat|xxx|onion)\b)",
     "Domain Name", "domain-name"},
    {"url", R"(https?://(?:[-\w.]|(?:%[\da-fA-F]{2}))+[/\w\-.~:/?#\[\]@!$&\'()*+,;=%]*)", "URL", "url"},
    {"md5_hash", R"(\b[a-fA-F0-9]{32}\b)", "MD5 Hash", "file:hashes.MD5"},
    {"sha1_hash", R"(\b[a-fA-F0-9]{40}\b)", "SHA-1 Hash", "file:hashes.SHA-1"},
    {"sha256_hash", R"(\b[a-fA-F0-9]{64}\b)", "SHA-256 Hash", "file:hashes.SHA-256"},
    {"cve", R"(\bCVE-\d{4}-\d{4,7}\b)", "CVE Identifier", "vulnerability"},
    {"mac_address", R"(\b(?:[0-9A-Fa-f]{2}[:-]){5}[0-9A-Fa-f]{2}\b)", "MAC Address", "mac-addr"},
    {"bitcoin_address", R"(\b[13][a-km-zA-HJ-NP-Z1-9]{25,34}\b)", "Bitcoin Address", "cryptocurrency-wallet"},
    {"registry_key", R"((?:HKEY_[A-Z_]+|HKLM|HKCU|HKU|HKCR|HKCC)\\[\w\\]+)", "Windows Registry Key",
     "windows-registry-key"},
    {"file_path_windows", R"([A-Za-z]:\\(?:[^\\\/:*?"<>|\r\n]+\\)*[^\\\/:*?"<>|\r\n]*)", "Windows File Path",
     "file:name"},
    {"mitre_attack", R"(\b[TS]\d{4}(?:\.\d{3})?\b)", "MITRE ATT&CK ID", "attack-pattern"},
    {"phone_number", R"((?:\+?1[-.\s]?)?\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4})", "Phone Number (North American)",
     "phone-number"},
    {"credit_card", R"(\b(?:4\d{3}|5[1-5]\d{2}|3[47]\d{2}|6(?:011|5\d{2}))[- ]?\d{4}[- ]?\d{4}[- ]?\d{4}\b)",
     "Credit Card Number", "pii"},
    {"google_analytics", R"(\bUA-\d{4,10}-\d{1,4}\b)", "Google Analytics Tracking Code", "tracking-code"},
    {"user_agent",
     R"(Mozilla/5\.0\s*\([^)]+\)\s*(?:AppleWebKit/[\d.]+\s*\([^)]+\)\s*Chrome/[\d.]+|Gecko/[\d.]+\s*Firefox/[\d.]+)[^\r\n]*)",
     "User Agent String", "user-agent"},
}};

const IocPattern* find_ioc_pattern(std::string_view type) {
  for (const auto& row : IOC_PATTERNS)
    if (row.type == type) return &row;
  return nullptr;
}

static std::vector<CompiledPattern> compile_all() {
  std::vector<CompiledPattern> out;
  out.reserve(IOC_PATTERNS.size());
  for (const auto& row : IOC_PATTERNS)
    out.push_back({std::string(row.type), Regex::compile_or_throw(translate_python_pattern(row.pattern))});
  return out;
}

const std::vector<CompiledPattern> COMPILED_PATTERNS = compile_all();

const std::set<std::string, std::less<>> EXCLUDED_IPS = {"0.0.0.0",     "10.0.0.0",    "127.0.0.1",
                                                         "172.16.0.0",  "192.168.0.0", "255.255.255.255"};

}  // namespace quarn::selectors
