#pragma once
// The built-in indicator extractors and the addresses that are never reported.
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "selectors/regex.hpp"

namespace quarn::selectors {

struct IocPattern {
  std::string_view type;         // key, e.g. "ipv4"
  std::string_view pattern;      // Python `re` syntax, exactly as stored
  std::string_view description;  // display text
  std::string_view stix_type;
};

extern const std::array<IocPattern, 18> IOC_PATTERNS;

// The row for `type`, or nullptr.
const IocPattern* find_ioc_pattern(std::string_view type);

struct CompiledPattern {
  std::string type;
  Regex regex;
};

// The eighteen patterns compiled once at start-up, in table order (case-sensitive).
extern const std::vector<CompiledPattern> COMPILED_PATTERNS;

extern const std::set<std::string, std::less<>> EXCLUDED_IPS;

}  // namespace quarn::selectors
