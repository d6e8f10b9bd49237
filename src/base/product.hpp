#pragma once
// The product's identity: the names and version every module prints or writes into its
// outputs (banners, reports, exports). Kept in base so that libraries below ui can name it.
#include <string_view>

namespace quarn::base {

inline constexpr std::string_view VERSION = "2.0.0";
inline constexpr std::string_view TOOL_NAME = "QUARN";
inline constexpr std::string_view TOOL_FULL_NAME = "QUARN Digital Evidence Packaging Tool";
inline constexpr std::string_view COMPANY = "Halvane Security Inc.";
inline constexpr std::string_view COMPANY_URL = "https://halvane.example";

}  // namespace quarn::base
