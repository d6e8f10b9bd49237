#pragma once
// Traffic Light Protocol 2.0 levels, with the marking definitions the OASIS CTI technical
// committee publishes for STIX 2.1 (fixed ids, so that every platform recognises them).
#include <optional>
#include <string_view>

namespace quarn::selectors {

struct TlpLevel {
  std::string_view key;         // as given on the command line: "amber+strict"
  std::string_view label;       // "TLP:AMBER+STRICT"
  std::string_view marking_id;  // "marking-definition--939a9414-..."
};

// The level for a command-line key (clear, green, amber, amber+strict, red; any case), or nullopt.
std::optional<TlpLevel> find_tlp(std::string_view key);

// The extension that TLP 2.0 marking definitions use, and the identity that publishes them.
inline constexpr std::string_view TLP_EXTENSION_ID = "extension-definition--60a3c5c5-0d10-413e-aab3-9e08dde9e88d";
inline constexpr std::string_view TLP_CREATOR_ID = "identity--b3bca3c2-1f3d-4b54-b44f-dac42c3a8f01";
inline constexpr std::string_view TLP_CREATED = "2022-10-01T00:00:00.000Z";

}  // namespace quarn::selectors
