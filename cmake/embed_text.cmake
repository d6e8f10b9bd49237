# Turns text files into a generated C++ source with one std::string_view per file, so that
# the binary never reads them at run time. A line "  /* @palette ... */" in a file is
# replaced by the shared colour palette (src/assets/css/palette.css), which the report's
# theme and the web page both use.
#
#   cmake -DOUT=x.cpp -DHEADER=web/page_assets.hpp -DNAMESPACE=quarn::web::page_assets
#         -DPALETTE=palette.css -DFILES=dir/index.html=INDEX_HTML|dir/app.css=APP_CSS -P embed_text.cmake
file(READ "${PALETTE}" _palette)
string(REPLACE "|" ";" FILES "${FILES}")
set(_out "// Generated at build time from the files it names; do not edit.\n")
string(APPEND _out "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\nnamespace {\n")
set(_views "")
foreach(_pair IN LISTS FILES)
  string(REGEX REPLACE "=.*$" "" _file "${_pair}")
  string(REGEX REPLACE "^.*=" "" _name "${_pair}")
  file(READ "${_file}" _text)
  string(REGEX REPLACE "  /\\* @palette[^\n]*\\*/\n" "${_palette}" _text "${_text}")
  string(HEX "${_text}" _hex)
  string(LENGTH "${_hex}" _hexlen)
  math(EXPR _len "${_hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  # One initializer line per source line keeps the generated file readable.
  string(REPLACE "'\\x0a'," "'\\x0a',\n" _bytes "${_bytes}")
  string(APPEND _out "constexpr char k_${_name}[] = {\n${_bytes}'\\0'};\n")
  string(APPEND _views "const std::string_view ${_name}{k_${_name}, ${_len}};\n")
endforeach()
string(APPEND _out "}  // namespace\n\n${_views}\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${_out}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
