/*
 * Checks parse_byte_size against a table of texts. A bare number counts as bytes, and a unit
 * letter with or without B or iB multiplies by a power of 1024. Case and surrounding spaces are
 * ignored, and fractions stay exact before being cut to whole bytes. Signed, exponential, unknown
 * or over-64-bit text yields no value.
 */
#include "base/byte_size.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using quarn::base::parse_byte_size;

TEST(ByteSize, UnitsArePowersOf1024InEverySpelling) {
  // Worked values: "1.5G" is 1.5 × 2^30 = 3 × 2^29, and "16777216T" is 2^24 × 2^40 = 2^64, one
  // past UINT64_MAX, so it is refused.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},
      {"4096", 4096},
      {"10B", 10},
      {"1k", 1024},
      {"1KB", 1024},
      {"1KiB", 1024},
      {"50M", 50ull << 20},
      {"50 MB", 50ull << 20},
      {" 50mib ", 50ull << 20},
      {"1.5G", 3ull << 29},
      {".5K", 512},
      {"2.T", 2ull << 40},
      {"1.0009765625K", 1025},  // exact fractions stay exact
      {"1.9B", 1},              // rounded down to whole bytes
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past the largest size
      {"16777216T", std::nullopt},
      {"", std::nullopt},
      {"M", std::nullopt},
      {".", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"1e6", std::nullopt},
      {"10 MBs", std::nullopt},
      {"1PB", std::nullopt},
      {"1.2.3", std::nullopt},
      {"5 0", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(parse_byte_size(text), bytes) << "'" << text << "'";
}
