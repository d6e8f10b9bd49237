#pragma once
// One member of a package ZIP read back as its plain bytes, whether it is stored plain or
// encrypted with WinZip AES: the stored bytes are authenticated and decrypted as they come,
// inflated, and handed on in pieces, never held whole. The end of the member is where its
// checks are made (the authentication code, the length, the CRC where the entry has one),
// so a caller that writes the pieces out must treat them as unconfirmed until the call
// returns.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/zip_aes.hpp"
#include "core/zip_reader.hpp"

namespace quarn::core {

// Streams the plain bytes of member `name` of `zip` to `sink`. An encrypted member needs
// `password`: without one, or with one that does not open it, core::WrongPassword is
// thrown before any byte is handed on. A member whose bytes fail a check throws
// std::runtime_error naming it.
void read_member(const ZipReader& zip, const std::string& name, std::optional<std::string_view> password,
                 const std::function<void(std::string_view)>& sink);

}  // namespace quarn::core
