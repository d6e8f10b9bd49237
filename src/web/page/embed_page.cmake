# Embeds the browser page (index.html, app.css, app.js) into the binary.
#
# Included from src/web/CMakeLists.txt, it adds a build step that turns the three
# files into a generated source with one byte array per file, so the server never
# reads the page from disk at run time. Run with `cmake -P` (by that build step),
# it writes the generated source.

if(CMAKE_SCRIPT_MODE_FILE)
  set(_out "// Generated from src/web/page/ at build time; do not edit.\n")
  string(APPEND _out "#include \"web/page_assets.hpp\"\n\nnamespace quarn::web::page_assets {\nnamespace {\n")
  foreach(_pair "index.html;INDEX_HTML" "app.css;APP_CSS" "app.js;APP_JS")
    list(GET _pair 0 _file)
    list(GET _pair 1 _name)
    file(READ "${PAGE_DIR}/${_file}" _hex HEX)
    string(LENGTH "${_hex}" _hexlen)
    math(EXPR _len "${_hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
    # One initializer line per source line keeps the generated file readable.
    string(REPLACE "'\\x0a'," "'\\x0a',\n" _bytes "${_bytes}")
    string(APPEND _out "constexpr char k_${_name}[] = {\n${_bytes}'\\0'};\n")
    set(_len_${_name} ${_len})
  endforeach()
  string(APPEND _out "}  // namespace\n\n")
  foreach(_name INDEX_HTML APP_CSS APP_JS)
    string(APPEND _out "const std::string_view ${_name}{k_${_name}, ${_len_${_name}}};\n")
  endforeach()
  string(APPEND _out "\n}  // namespace quarn::web::page_assets\n")
  file(WRITE "${OUT}.tmp" "${_out}")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

set(_page_dir ${CMAKE_CURRENT_LIST_DIR})
set(_page_out ${CMAKE_CURRENT_BINARY_DIR}/page_assets.cpp)
add_custom_command(
  OUTPUT ${_page_out}
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${_page_dir} -DOUT=${_page_out} -P ${_page_dir}/embed_page.cmake
  DEPENDS ${_page_dir}/index.html ${_page_dir}/app.css ${_page_dir}/app.js ${_page_dir}/embed_page.cmake
  COMMENT "Embedding the browser page"
  VERBATIM)
target_sources(quarn_web PRIVATE ${_page_out})
