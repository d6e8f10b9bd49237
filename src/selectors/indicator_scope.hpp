#pragma once
// Which indicators a takedown request and a STIX bundle may name. An address in a private,
// loopback, documentation or other special-purpose range, a name under a reserved top-level
// name (RFC 2606, 6761, 6762), a well-known public resolver, or anything on the examiner's
// allow-list (the victim's own infrastructure) cannot be taken down, and naming it would
// discredit the rest of a request. The indicator reports still list every one of them: they
// record what the evidence holds. Indicators are classified while those two documents are
// written, never per sighting.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quarn::selectors {

// Why an indicator is left out of the documents that accuse.
enum class LeftOut : std::uint8_t { SpecialPurpose, PublicResolver, AllowList };

// An address as 16 bytes: IPv4 in the first four, with `v4` set.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  bool v4 = false;
};

// Dotted IPv4 (four decimal parts of 0..255, leading zeros read as decimal) or IPv6 text.
std::optional<IpAddress> parse_ip(std::string_view text);

// The registry name of the special-purpose range holding `ip` ("private-use", "documentation",
// ...), or nullopt for a globally routable unicast address.
std::optional<std::string_view> special_purpose_range(const IpAddress& ip);
// Whether a domain name (any case, a final dot allowed) lies under a reserved name: the
// top-level names example, test, invalid, localhost, local and internal, the second-level
// example.com, example.net and example.org, and home.arpa.
bool is_reserved_name(std::string_view name);

// The host of an indicator of this type, as the scope looks at it: the address itself, the
// domain, an e-mail address's domain, a URL's host; empty for the types it never leaves out.
std::string_view indicator_host(std::string_view type, std::string_view value);

// The examiner's allow-list: addresses, CIDR ranges, domains (each covering its subdomains, and
// the e-mail addresses and URLs under them) and e-mail addresses, one a line, "#" comments.
class AllowList {
 public:
  // Adds the entries of a list's text. Returns a message for each line that is none of the
  // four forms ("line 3: 'x y' is not an address, range, domain or e-mail address").
  std::vector<std::string> add_text(std::string_view text);
  // Adds one entry; false when it is none of the forms.
  bool add(std::string_view entry);
  bool empty() const { return _size == 0; }
  std::size_t size() const { return _size; }
  // Whether an indicator of this type and value is covered.
  bool covers(std::string_view type, std::string_view value) const;

  // The built-in public DNS resolvers (8.8.8.8, 1.1.1.1, 9.9.9.9, ... and their IPv6 forms).
  static const AllowList& public_resolvers();

 private:
  bool covers_ip(const IpAddress& ip) const;
  bool covers_name(std::string_view lower_name) const;
  // Networks by prefix length: the address with the bits past the prefix cleared, as text of
  // 16 bytes (IPv4 and IPv6 kept apart by the set they are in).
  std::array<std::unordered_set<std::string>, 33> _v4;
  std::array<std::unordered_set<std::string>, 129> _v6;
  std::set<unsigned> _v4_lengths;  // the lengths in use, longest tried first
  std::set<unsigned> _v6_lengths;
  std::unordered_set<std::string> _names;   // lower case, no final dot
  std::unordered_set<std::string> _emails;  // lower case
  std::size_t _size = 0;
};

// What the documents that accuse leave out: special-purpose addresses and reserved names
// always, the public resolvers unless turned off, and the examiner's allow-list.
struct IndicatorScope {
  AllowList allow_list;
  bool default_allow_list = true;

  // Why this indicator is left out, or nullopt when it can be named.
  std::optional<LeftOut> classify(std::string_view type, std::string_view value) const;
};

// How many indicators were left out, by reason.
struct LeftOutCounts {
  std::size_t special_purpose = 0;
  std::size_t public_resolver = 0;
  std::size_t allow_list = 0;

  void count(LeftOut why);
  std::size_t total() const { return special_purpose + public_resolver + allow_list; }
  // The takedown request's line after its summary ("Left out: 3 indicator(s) ..."); empty when
  // nothing was left out.
  std::string line() const;
};

}  // namespace quarn::selectors
