#pragma once
#include <string>
#include <string_view>

namespace quarn::base {

// Text for HTML content and attribute values: "&", "<", ">" and the double quote become
// entities, in that order; the single quote and everything else stay as they are.
std::string html_escape(std::string_view text);

}  // namespace quarn::base
