# quilo_embed_files(<target> FOLDER <dir> PREFIX <name> HEADER <header> FUNCTION <qualified name>)
#
# A static library <target> with one function that answers the files below FOLDER as a table of
# windowshell::EmbeddedFile (path, bytes), each path being PREFIX/<path inside FOLDER>, sorted.
# The table is made again whenever a file is added, removed or changed. HEADER is the header
# that declares FUNCTION (for example "app/shell/frontend_files.h" and
# "quilo::shell::FrontendFiles").
function(quilo_embed_files target)
  cmake_parse_arguments(Q "" "FOLDER;PREFIX;HEADER;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE "${Q_FOLDER}"
       "${Q_FOLDER}/*")
  list(FILTER _files EXCLUDE REGEX "(^|/)(node_modules|CMakeLists\\.txt$)")
  list(SORT _files)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp")
  set(_list "${CMAKE_CURRENT_BINARY_DIR}/${target}.files")
  string(REPLACE ";" "\n" _text "${_files}")
  file(WRITE "${_list}.new" "${_text}\n")
  file(COPY_FILE "${_list}.new" "${_list}" ONLY_IF_DIFFERENT)
  set(_deps)
  foreach(_f IN LISTS _files)
    list(APPEND _deps "${Q_FOLDER}/${_f}")
  endforeach()
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${Q_FOLDER} -DLIST=${_list} -DPREFIX=${Q_PREFIX}
            -DHEADER=${Q_HEADER} -DFUNCTION=${Q_FUNCTION} -DOUT=${_out}
            -P "${CMAKE_SOURCE_DIR}/cmake/EmbedFilesScript.cmake"
    DEPENDS ${_deps} "${_list}" "${CMAKE_SOURCE_DIR}/cmake/EmbedFilesScript.cmake"
    COMMENT "Embedding ${Q_FOLDER}"
    VERBATIM)
  add_library(${target} STATIC "${_out}")
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC quilo_windowshell)
endfunction()
