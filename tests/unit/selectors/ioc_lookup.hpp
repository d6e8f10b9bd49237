#pragma once
// Looks indicators of an engine up by their "type:value" key, as the tests name them.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "selectors/selector_engine.hpp"

namespace quarn::selectors::testing {

inline std::optional<IOCEntry> find_key(const SelectorEngine& e, std::string_view key) {
  const std::size_t colon = key.find(':');
  return e.find_ioc(key.substr(0, colon), key.substr(colon + 1));
}

inline bool has_ioc(const SelectorEngine& e, std::string_view key) { return find_key(e, key).has_value(); }

// The entry under `key` (a failure and an empty entry when there is none).
inline IOCEntry ioc(const SelectorEngine& e, std::string_view key) {
  std::optional<IOCEntry> found = find_key(e, key);
  EXPECT_TRUE(found.has_value()) << key;
  return found ? *found : IOCEntry("", "");
}

// Every entry with its key, in the order first seen.
inline std::vector<std::pair<std::string, IOCEntry>> iocs_of(const SelectorEngine& e) {
  std::vector<std::pair<std::string, IOCEntry>> out;
  e.for_each_ioc([&](const IOCEntry& entry) { out.emplace_back(entry.ioc_type + ":" + entry.value, entry); });
  return out;
}

}  // namespace quarn::selectors::testing
