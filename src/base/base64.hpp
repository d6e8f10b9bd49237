#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quarn::base {

std::string base64_encode(std::string_view bytes);
// Characters outside the Base64 alphabet are skipped (as binascii does without strict mode);
// wrong padding gives nullopt.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quarn::base
