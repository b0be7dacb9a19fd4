cmake_minimum_required(VERSION 3.25)
# Writes a C++ source that compiles every file under DIR into the program (one .incbin each, so
# the compiler never parses the bytes) with a table of {relative path, bytes}.
#   cmake -DDIR=<tree> -DOUT=<file.cpp> -P embed_tree.cmake
if(NOT DIR OR NOT OUT)
  message(FATAL_ERROR "embed_tree.cmake needs DIR and OUT")
endif()
if(NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "device screen tree not found: ${DIR}")
endif()
file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
list(SORT _files)
if(NOT "index.html" IN_LIST _files)
  message(WARNING "device screen tree ${DIR} has no index.html")
endif()

# A C string literal's content: backslashes and quotes escaped.
function(_c_escape out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(_asm "")
set(_decls "")
set(_table "")
set(_i 0)
foreach(rel IN LISTS _files)
  set(abs "${DIR}/${rel}")
  file(SIZE "${abs}" _size)
  file(SHA256 "${abs}" _hash)
  _c_escape(_abs_c "${abs}")
  # In the asm string the path is itself a quoted string inside a C literal: escape twice.
  _c_escape(_abs_cc "${_abs_c}")
  _c_escape(_rel_c "${rel}")
  set(sym "orvelan_device_screen_${_i}")
  string(APPEND _asm "    \".balign 16\\n\"\n    \"${sym}:\\n\"\n    \".incbin \\\"${_abs_cc}\\\"\\n\"\n")
  string(APPEND _decls "extern \"C\" __attribute__((visibility(\"hidden\"))) const char ${sym}[];  // sha256 ${_hash}\n")
  string(APPEND _table "    {\"${_rel_c}\", std::string_view(${sym}, ${_size})},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
if(_i EQUAL 0)
  set(_table "    {\"\", std::string_view()},\n")
endif()

set(_src "// Generated at build time from ${DIR}; do not edit.
#include \"web/embedded_files.hpp\"

__asm__(
    \".pushsection .rodata.orvelan_device_screen,\\\"a\\\"\\n\"
${_asm}    \".popsection\\n\");

${_decls}
namespace orvelan::web::detail {
const EmbeddedFile kDeviceScreenFiles[] = {
${_table}};
const std::size_t kDeviceScreenFileCount = ${_i};
}  // namespace orvelan::web::detail
")
file(WRITE "${OUT}.tmp" "${_src}")
file(RENAME "${OUT}.tmp" "${OUT}")
