# Writes a C++ source holding the bytes of the vendor logo PNG; the base64 text is
# computed from them at compile time (see embedded_base64.hpp).
#   cmake -DINPUT=halvane_logo.png -DOUTPUT=halvane_logo_data.cpp -P embed_logo.cmake
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _bytes "${_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _list "${_hex}")
# Break the initialiser into lines of 32 bytes so compilers and editors stay comfortable.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" _list "${_list}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from halvane_logo.png at build time; do not edit.
#include \"assets/embedded_base64.hpp\"
#include \"assets/logos.hpp\"

namespace {
constexpr unsigned char kLogoPng[${_bytes}] = {
${_list}
};
constexpr auto kLogoBase64 = quarn::assets::detail::base64_array(kLogoPng);
}  // namespace

namespace quarn::assets {
const std::string_view HALVANE_LOGO_BASE64{kLogoBase64.data(), kLogoBase64.size()};
}  // namespace quarn::assets
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
