/*
 * Classifies indicators (addresses, domains, e-mail addresses, URLs) that should be left out of a
 * report. A host is pulled from each indicator's value, parsed as an IPv4 or IPv6 address or
 * treated as a name, then tested in a fixed order: special-purpose ranges and reserved names, the
 * built-in public-resolver list when enabled, then the user's allow-list. The allow-list keeps
 * address entries as byte keys of their network, one set per prefix length, names and e-mail
 * addresses as lower-case strings; lookups try every recorded length or every dot-suffix. Counts
 * of left-out indicators are summed and turned into one summary line.
 */
#include "selectors/indicator_scope.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <fmt/format.h>

#include "base/unicode.hpp"

namespace quarn::selectors {

namespace {

// A network prefix: the first `length` bits of `prefix` are compared, the rest of the array is
// ignored.
struct Range {
  std::array<std::uint8_t, 16> prefix;
  unsigned length;
  std::string_view name;
};

// The IANA IPv4 special-purpose registry, multicast and the reserved block; the most specific
// range first where ranges nest.
const Range V4_RANGES[] = {
    {{0}, 8, "this network"},
    {{10}, 8, "private-use"},
    {{100, 64}, 10, "shared address space"},
    {{127}, 8, "loopback"},
    {{169, 254}, 16, "link-local"},
    {{172, 16}, 12, "private-use"},
    {{192, 0, 0}, 24, "IETF protocol assignments"},
    {{192, 0, 2}, 24, "documentation"},
    {{192, 31, 196}, 24, "AS112"},
    {{192, 52, 193}, 24, "AMT"},
    {{192, 88, 99}, 24, "6to4 relay anycast"},
    {{192, 168}, 16, "private-use"},
    {{192, 175, 48}, 24, "AS112 direct delegation"},
    {{198, 18}, 15, "benchmarking"},
    {{198, 51, 100}, 24, "documentation"},
    {{203, 0, 113}, 24, "documentation"},
    {{224}, 4, "multicast"},
    {{255, 255, 255, 255}, 32, "limited broadcast"},
    {{240}, 4, "reserved"},
};

// The IANA IPv6 special-purpose registry, with unique-local, link-local, site-local and
// multicast space.
const Range V6_RANGES[] = {
    {{0}, 128, "unspecified"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128, "loopback"},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96, "IPv4-mapped"},
    {{0, 0x64, 0xff, 0x9b}, 96, "IPv4-IPv6 translation"},
    {{0, 0x64, 0xff, 0x9b, 0, 1}, 48, "IPv4-IPv6 translation"},
    {{0x01, 0x00}, 64, "discard-only"},
    {{0x20, 0x01, 0x0d, 0xb8}, 32, "documentation"},
    {{0x20, 0x01}, 23, "IETF protocol assignments"},
    {{0x20, 0x02}, 16, "6to4"},
    {{0x3f, 0xff}, 20, "documentation"},
    {{0x5f, 0x00}, 16, "segment routing"},
    {{0xfc}, 7, "unique-local"},
    {{0xfe, 0x80}, 10, "link-local"},
    {{0xfe, 0xc0}, 10, "site-local"},
    {{0xff}, 8, "multicast"},
};

constexpr std::string_view RESERVED_TOP_LEVEL[] = {"example", "test", "invalid", "localhost", "local", "internal"};
constexpr std::string_view RESERVED_SECOND_LEVEL[] = {"example.com", "example.net", "example.org", "home.arpa"};

constexpr std::string_view PUBLIC_RESOLVERS[] = {
    "8.8.8.8",         "8.8.4.4",         "2001:4860:4860::8888", "2001:4860:4860::8844",
    "1.1.1.1",         "1.0.0.1",         "2606:4700:4700::1111", "2606:4700:4700::1001",
    "9.9.9.9",         "149.112.112.112", "2620:fe::fe",          "2620:fe::9",
    "208.67.222.222",  "208.67.220.220",  "2620:119:35::35",      "2620:119:53::53",
};

// Compares whole bytes, then the leftover high bits. Example: length 10 against fe80: byte 0 must
// be 0xfe, and with rest 2 the mask is 0xc0, so fec0:: gives 0xc0 against 0x80 and fails, while
// fe9f:: passes.
bool in_prefix(const std::array<std::uint8_t, 16>& bytes, const std::array<std::uint8_t, 16>& prefix,
               unsigned length) {
  const unsigned whole = length / 8;
  if (std::memcmp(bytes.data(), prefix.data(), whole) != 0) return false;
  const unsigned rest = length % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (bytes[whole] & mask) == (prefix[whole] & mask);
}

// The network of `ip` at `length` bits, as a set key.
std::string network_key(const IpAddress& ip, unsigned length) {
  std::array<std::uint8_t, 16> b = ip.bytes;
  for (unsigned bit = length; bit < 128; ++bit) b[bit / 8] = static_cast<std::uint8_t>(b[bit / 8] & ~(0x80u >> (bit % 8)));
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::optional<IpAddress> parse_v4(std::string_view text) {
  IpAddress ip;
  ip.v4 = true;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    unsigned value = 0;
    std::size_t digits = 0;
    // At most three digits per part, so "1234.0.0.0" leaves a digit where a dot is required and
    // fails; "010" is read as 10.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || value > 255) return std::nullopt;
    ip.bytes[static_cast<std::size_t>(part)] = static_cast<std::uint8_t>(value);
  }
  // Anything after the fourth part, such as a port or a fifth part, makes the text no address.
  if (i != text.size()) return std::nullopt;
  return ip;
}

// Lower-case only (callers lower the name first), up to 63 characters, underscores allowed, no
// hyphen at either end.
bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A lower-case host name of valid labels.
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (std::size_t start = 0;;) {
    const std::size_t dot = name.find('.', start);
    // With no dot left, the substring runs to the end of the name. An empty label ("a..b", or a
    // trailing dot) fails, so callers drop a final dot first.
    if (!is_label(name.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Only one trailing dot is dropped: "Example.COM." gives "example.com".
std::string lower_name(std::string_view name) {
  std::string out = base::ascii_lower(name);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace

std::optional<IpAddress> parse_ip(std::string_view text) {
  // Any colon means IPv6; otherwise only dotted IPv4 is tried.
  if (text.find(':') == std::string_view::npos) return parse_v4(text);
  if (text.size() > 45) return std::nullopt;
  // inet_pton needs a null-terminated string; 45 characters is the longest textual IPv6 form.
  const std::string held(text);
  IpAddress ip;
  if (::inet_pton(AF_INET6, held.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

std::optional<std::string_view> special_purpose_range(const IpAddress& ip) {
  for (const Range& r : ip.v4 ? std::span<const Range>(V4_RANGES) : std::span<const Range>(V6_RANGES))
    if (in_prefix(ip.bytes, r.prefix, r.length)) return r.name;
  // Only 2000::/3 is allocated as global unicast; the rest of the IPv6 space is reserved.
  if (!ip.v4 && !in_prefix(ip.bytes, {0x20}, 3)) return "reserved";
  return std::nullopt;
}

bool is_reserved_name(std::string_view name) {
  const std::string lower = lower_name(name);
  const std::string_view n = lower;
  auto under = [&](std::string_view suffix) {
    // A suffix matches only on a label boundary: "a.test" and "test" are reserved, "contest" is
    // not.
    return n == suffix || (n.size() > suffix.size() && n.ends_with(suffix) && n[n.size() - suffix.size() - 1] == '.');
  };
  return std::any_of(std::begin(RESERVED_TOP_LEVEL), std::end(RESERVED_TOP_LEVEL), under) ||
         std::any_of(std::begin(RESERVED_SECOND_LEVEL), std::end(RESERVED_SECOND_LEVEL), under);
}

std::string_view indicator_host(std::string_view type, std::string_view value) {
  if (type == "ipv4" || type == "ipv6" || type == "domain") return value;
  if (type == "email") {
    const std::size_t at = value.rfind('@');
    return at == std::string_view::npos ? std::string_view{} : value.substr(at + 1);
  }
  if (type != "url") return {};
  const std::size_t scheme = value.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view host = value.substr(scheme + 3);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    return close == std::string_view::npos ? std::string_view{} : host.substr(1, close - 1);
  }
  return host.substr(0, host.find(':'));
}

bool AllowList::add(std::string_view raw) {
  std::string entry = lower_name(base::strip(raw));
  if (const std::size_t scheme = entry.find("://"); scheme != std::string::npos)
    entry = lower_name(indicator_host("url", entry));
  // "*.example.org" and ".example.org" are stored as example.org, which covers_name already
  // applies to every subdomain.
  if (entry.starts_with("*.")) entry.erase(0, 2);
  if (entry.starts_with('.')) entry.erase(0, 1);
  if (entry.empty()) return false;
  std::string_view address = entry;
  std::optional<unsigned> length;
  if (const std::size_t slash = entry.find('/'); slash != std::string::npos) {
    const std::string_view bits = address.substr(slash + 1);
    address = address.substr(0, slash);
    if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    length = static_cast<unsigned>(std::stoul(std::string(bits)));
  }
  if (const std::optional<IpAddress> ip = parse_ip(address)) {
    const unsigned full = ip->v4 ? 32 : 128;
    const unsigned bits = length.value_or(full);
    if (bits > full) return false;
    (ip->v4 ? std::span<std::unordered_set<std::string>>(_v4) : std::span<std::unordered_set<std::string>>(_v6))[bits]
        .insert(network_key(*ip, bits));
    (ip->v4 ? _v4_lengths : _v6_lengths).insert(bits);
  } else if (length) {
    // A prefix length on something that is not an address is rejected.
    return false;
  } else if (const std::size_t at = entry.rfind('@'); at != std::string::npos) {
    // The last "@" splits the entry; it needs a non-empty local part and a valid host name after
    // it.
    if (at == 0 || !is_host_name(std::string_view(entry).substr(at + 1))) return false;
    _emails.insert(entry);
  } else if (is_host_name(entry)) {
    _names.insert(entry);
  } else {
    return false;
  }
  // Counts every accepted entry, repeated ones included; covers() uses zero to return at once.
  ++_size;
  return true;
}

std::vector<std::string> AllowList::add_text(std::string_view text) {
  std::vector<std::string> problems;
  std::size_t line_no = 0;
  // The `<=` also handles a last line without a newline; text ending in "\n" yields an empty last
  // line, which is skipped. Entries that fail are reported by 1-based line number while the rest
  // are still added.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    ++line_no;
    std::string_view line = text.substr(start, end - start);
    // Everything from "#" on is a comment, including a "#" inside an entry.
    line = line.substr(0, line.find('#'));
    const std::string entry = base::strip(line);
    if (!entry.empty() && !add(entry))
      problems.push_back(fmt::format("line {}: '{}' is not an address, range, domain or e-mail address", line_no,
                                     entry));
    start = end + 1;
  }
  return problems;
}

bool AllowList::covers_ip(const IpAddress& ip) const {
  const auto& lengths = ip.v4 ? _v4_lengths : _v6_lengths;
  const auto& sets = ip.v4 ? std::span<const std::unordered_set<std::string>>(_v4)
                           : std::span<const std::unordered_set<std::string>>(_v6);
  for (auto it = lengths.rbegin(); it != lengths.rend(); ++it)
    if (sets[*it].count(network_key(ip, *it)) > 0) return true;
  return false;
}

bool AllowList::covers_name(std::string_view name) const {
  for (std::size_t from = 0; from < name.size();) {
    // Tries the name and each suffix after a dot: "a.b.example.org" tries itself, "b.example.org",
    // "example.org" and "org".
    if (_names.count(std::string(name.substr(from))) > 0) return true;
    const std::size_t dot = name.find('.', from);
    if (dot == std::string_view::npos) break;
    from = dot + 1;
  }
  return false;
}

bool AllowList::covers(std::string_view type, std::string_view value) const {
  if (_size == 0) return false;
  const std::string_view host = indicator_host(type, value);
  if (host.empty()) return false;
  // An e-mail address is first matched whole, lower-cased; failing that, its host is checked like
  // any other.
  if (type == "email" && _emails.count(base::ascii_lower(value)) > 0) return true;
  if (const std::optional<IpAddress> ip = parse_ip(host)) return covers_ip(*ip);
  return !_names.empty() && covers_name(lower_name(host));
}

const AllowList& AllowList::public_resolvers() {
  // Built once, on the first call, from the fixed resolver addresses.
  static const AllowList list = [] {
    AllowList l;
    for (std::string_view address : PUBLIC_RESOLVERS) l.add(address);
    return l;
  }();
  return list;
}

std::optional<LeftOut> IndicatorScope::classify(std::string_view type, std::string_view value) const {
  const std::string_view host = indicator_host(type, value);
  if (host.empty()) return std::nullopt;
  // A special-purpose address or reserved name is reported before either allow-list is consulted,
  // so it is counted as special-purpose even when listed.
  if (const std::optional<IpAddress> ip = parse_ip(host)) {
    if (special_purpose_range(*ip)) return LeftOut::SpecialPurpose;
  } else if (is_reserved_name(host)) {
    return LeftOut::SpecialPurpose;
  }
  // The built-in resolver list applies only when default_allow_list is set, and ahead of the
  // user's list.
  if (default_allow_list && AllowList::public_resolvers().covers(type, value)) return LeftOut::PublicResolver;
  if (allow_list.covers(type, value)) return LeftOut::AllowList;
  return std::nullopt;
}

void LeftOutCounts::count(LeftOut why) {
  switch (why) {
    case LeftOut::SpecialPurpose: ++special_purpose; break;
    case LeftOut::PublicResolver: ++public_resolver; break;
    case LeftOut::AllowList: ++allow_list; break;
  }
}

// Returns an empty string when nothing was left out; otherwise one sentence listing only the
// reasons with a non-zero count.
std::string LeftOutCounts::line() const {
  if (total() == 0) return {};
  std::vector<std::string> parts;
  if (special_purpose > 0)
    parts.push_back(fmt::format("{} special-purpose address(es) or reserved name(s)", special_purpose));
  if (public_resolver > 0) parts.push_back(fmt::format("{} public resolver(s)", public_resolver));
  if (allow_list > 0) parts.push_back(fmt::format("{} on the allow-list", allow_list));
  return fmt::format("Left out: {} indicator(s) no agency can act on ({}); ioc_report.json lists every indicator found.",
                     total(), fmt::join(parts, ", "));
}

}  // namespace quarn::selectors
