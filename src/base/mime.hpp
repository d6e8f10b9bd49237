#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quarn::base {

// Media type from a file name's extension, as Python's mimetypes.guess_type does: the
// platform's table (/etc/mime.types) over a small built-in one, case-insensitive, with a
// trailing compression extension (.gz, .bz2, .xz, .Z, .br) looked through (x.tar.gz -> .tar).
std::optional<std::string> guess_mime_type(std::string_view filename);

}  // namespace quarn::base
