#pragma once
#include <string>

namespace quarn::base {

// A random version-4 UUID in canonical lower-case text form, from OpenSSL's random source.
std::string uuid4();
// The first eight characters of a fresh uuid4(), upper-cased.
std::string short_id();
// `n` random bytes as lower-case hexadecimal text.
std::string random_hex(std::size_t n);

}  // namespace quarn::base
