#pragma once
// Shape checks for generated ids and times, shared by the unit tests.
#include <string>

namespace quarn::testing {

// '9' stands for a decimal digit, 'F' for an upper-case hexadecimal digit; anything else for itself.
inline bool like(const std::string& s, const std::string& form) {
  if (s.size() != form.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i], f = form[i];
    if (f == '9' ? !(c >= '0' && c <= '9') : f == 'F' ? !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) : c != f)
      return false;
  }
  return true;
}

}  // namespace quarn::testing
