# Generates the simple case-folding table (C and S entries of CaseFolding.txt) as a C++ include.
# Run as: cmake -DINPUT=<CaseFolding.txt> -DOUTPUT=<file.inc> -P casefold_table.cmake
if(NOT EXISTS "${INPUT}")
  message(FATAL_ERROR "case folding data not found: ${INPUT} (Debian package unicode-data)")
endif()

file(STRINGS "${INPUT}" _lines REGEX "^[0-9A-F]+; [CS]; [0-9A-F]+;")
set(_body "")
set(_count 0)
set(_previous -1)
foreach(_line IN LISTS _lines)
  if(NOT _line MATCHES "^([0-9A-F]+); [CS]; ([0-9A-F]+);")
    message(FATAL_ERROR "unexpected case folding line: ${_line}")
  endif()
  set(_from "${CMAKE_MATCH_1}")
  set(_to "${CMAKE_MATCH_2}")
  math(EXPR _value "0x${_from}")
  if(NOT _value GREATER _previous)
    message(FATAL_ERROR "case folding data is not sorted at ${_from}")
  endif()
  set(_previous ${_value})
  string(APPEND _body "    {0x${_from}, 0x${_to}},\n")
  math(EXPR _count "${_count} + 1")
endforeach()
if(_count LESS 1000)
  message(FATAL_ERROR "case folding data looks truncated (${_count} entries)")
endif()

file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by casefold_table.cmake. Do not edit.\n"
  "// Simple case folding (status C and S), sorted by code point.\n"
  "static constexpr CaseFoldEntry kCaseFold[] = {\n${_body}};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
