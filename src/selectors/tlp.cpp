/*
 * Looks up a Traffic Light Protocol level by its command-line key, ignoring ASCII case, in a fixed
 * table of five levels.
 */
#include "selectors/tlp.hpp"

#include "base/unicode.hpp"

namespace quarn::selectors {

namespace {

// Keys are stored in lower case so that find_tlp can compare them with the lowered input.
constexpr TlpLevel LEVELS[] = {
    {"clear", "TLP:CLEAR", "marking-definition--94868c89-83c2-464b-929b-a1a8aa3c8487"},
    {"green", "TLP:GREEN", "marking-definition--bab4a63c-aed9-4cf5-a766-dfca5abac2bb"},
    {"amber", "TLP:AMBER", "marking-definition--55d920b0-5e8b-4f79-9ee9-91f868d9b421"},
    {"amber+strict", "TLP:AMBER+STRICT", "marking-definition--939a9414-2ddd-4d32-a0cd-375ea402b003"},
    {"red", "TLP:RED", "marking-definition--e828b379-4e03-4974-9ac4-e53a884c97c1"},
};

}  // namespace

// Returns a copy of the entry; its views point at string literals and stay valid.
std::optional<TlpLevel> find_tlp(std::string_view key) {
  const std::string lower = base::ascii_lower(key);
  for (const TlpLevel& level : LEVELS)
    if (level.key == lower) return level;
  return std::nullopt;
}

}  // namespace quarn::selectors
