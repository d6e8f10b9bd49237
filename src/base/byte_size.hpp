#pragma once
// Sizes as people type them on a command line or in a profile: "4096", "512K", "50M",
// "1.5G", "2TiB". Units are powers of 1024 whichever spelling is used (K, KB, KiB), the
// same units the console prints sizes in.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarn::base {

// The number of bytes `text` names, or nothing when it is no size (empty, negative, an
// unknown unit, more than 2^64 - 1 bytes). Case is ignored; white space around the number
// and between it and the unit is allowed. Fractions are rounded down to whole bytes.
std::optional<std::uint64_t> parse_byte_size(std::string_view text);

}  // namespace quarn::base
