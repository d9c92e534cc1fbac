# Writes OUT: the files named in LIST (paths inside FOLDER) as byte arrays and one table of
# windowshell::EmbeddedFile under PREFIX, answered by FUNCTION (declared in HEADER).
file(STRINGS "${LIST}" _files)
string(REGEX MATCH "^(.*)::([^:]+)$" _m "${FUNCTION}")
set(_ns "${CMAKE_MATCH_1}")
set(_fn "${CMAKE_MATCH_2}")
set(_arrays "")
set(_table "")
set(_i 0)
foreach(_f IN LISTS _files)
  if(_f STREQUAL "")
    continue()
  endif()
  file(READ "${FOLDER}/${_f}" _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
  string(REGEX REPLACE "(([^,]*,){24})" "\\1\n    " _bytes "${_bytes}")
  string(APPEND _arrays "constexpr char kFile${_i}[] = {\n    ${_bytes}'\\0'};\n")
  string(APPEND _table "    {\"${PREFIX}/${_f}\", std::string_view(kFile${_i}, ${_size})},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
file(WRITE "${OUT}.tmp" "// Made by the build from ${FOLDER}; not to be edited.
#include <string_view>

#include \"${HEADER}\"

namespace ${_ns} {
namespace {

${_arrays}
constexpr windowshell::EmbeddedFile kFiles[] = {
${_table}    {\"\", std::string_view()},
};

}  // namespace

std::span<const windowshell::EmbeddedFile> ${_fn}() {
  return std::span<const windowshell::EmbeddedFile>(kFiles, std::size(kFiles) - 1);
}

}  // namespace ${_ns}
")
file(RENAME "${OUT}.tmp" "${OUT}")
