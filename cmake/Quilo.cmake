# quilo_library(<name> [DEPS targets...] [TEST_DEPS targets...] [FUZZ_DEPS targets...]
#               [SOURCES extra...] [TEST_PROCESSORS n])
#
# One directory is one library `quilo_<name>`: every .cpp beside the CMakeLists.txt that is not a
# test becomes part of it, and every *_test.cpp goes into one test binary `quilo_<name>_test`,
# registered with CTest. Sources in a testing/ subdirectory form `quilo_<name>_testing`, the fakes
# this library offers to the tests of others. TEST_PROCESSORS is how many of CTest's job slots
# each of its tests takes (end-to-end tests that run a whole system), so that a parallel run does
# not start more of them than the machine can carry. With QUILO_FUZZ, every <stem>_fuzz.cpp
# becomes a libFuzzer program `quilo_<stem>_fuzz` (see quilo_fuzz_target).
function(quilo_library name)
  cmake_parse_arguments(Q "" "TEST_PROCESSORS" "DEPS;TEST_DEPS;FUZZ_DEPS;SOURCES" ${ARGN})
  if(NOT Q_TEST_PROCESSORS)
    set(Q_TEST_PROCESSORS 1)
  endif()
  file(GLOB _all CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  set(_lib)
  set(_tests)
  set(_fuzzers)
  foreach(_f IN LISTS _all)
    if(_f MATCHES "_test\\.cpp$")
      list(APPEND _tests "${_f}")
    elseif(_f MATCHES "_fuzz\\.cpp$")
      list(APPEND _fuzzers "${_f}")
    else()
      list(APPEND _lib "${_f}")
    endif()
  endforeach()
  list(APPEND _lib ${Q_SOURCES})
  if(_lib)
    add_library(quilo_${name} STATIC ${_lib})
    target_include_directories(quilo_${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(quilo_${name} PUBLIC ${Q_DEPS} Threads::Threads)
  else()
    add_library(quilo_${name} INTERFACE)
    target_include_directories(quilo_${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(quilo_${name} INTERFACE ${Q_DEPS} Threads::Threads)
  endif()

  set(_testing_dir "${CMAKE_CURRENT_SOURCE_DIR}/testing")
  if(EXISTS "${_testing_dir}")
    file(GLOB _fakes CONFIGURE_DEPENDS "${_testing_dir}/*.cpp")
    list(FILTER _fakes EXCLUDE REGEX "_test\\.cpp$")
    if(_fakes)
      add_library(quilo_${name}_testing STATIC ${_fakes})
      target_link_libraries(quilo_${name}_testing PUBLIC quilo_${name} GTest::gmock)
    else()
      add_library(quilo_${name}_testing INTERFACE)
      target_link_libraries(quilo_${name}_testing INTERFACE quilo_${name})
    endif()
  endif()

  if(_tests)
    add_executable(quilo_${name}_test ${_tests})
    target_link_libraries(quilo_${name}_test PRIVATE quilo_${name} ${Q_TEST_DEPS}
                          GTest::gtest_main GTest::gmock)
    # The list is read when CTest starts the test; on a loaded machine a sanitizer build may need
    # far longer than the default 5 s just to start and print it.
    gtest_discover_tests(quilo_${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                         PROPERTIES LABELS ${name} PROCESSORS ${Q_TEST_PROCESSORS})
  endif()

  foreach(_f IN LISTS _fuzzers)
    quilo_fuzz_target("${_f}" DEPS quilo_${name} ${Q_FUZZ_DEPS})
  endforeach()
endfunction()

# quilo_fuzz_target(<source> DEPS targets...): with QUILO_FUZZ, the libFuzzer program
# `quilo_<stem>_fuzz` for <dir>/<stem>_fuzz.cpp. Its seeds are the files in
# <dir>/fuzz/corpus/<stem>/ and its dictionary, if any, is <dir>/fuzz/<stem>.dict; the program
# and both paths go into the build folder's fuzz-targets.tsv that scripts/fuzz reads.
function(quilo_fuzz_target source)
  if(NOT QUILO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "DEPS" ${ARGN})
  get_filename_component(_dir "${source}" DIRECTORY)
  get_filename_component(_file "${source}" NAME)
  string(REGEX REPLACE "_fuzz\\.cpp$" "" _stem "${_file}")
  set(_target quilo_${_stem}_fuzz)
  add_executable(${_target} "${source}")
  target_link_libraries(${_target} PRIVATE ${Q_DEPS})
  target_link_options(${_target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(quilo_fuzz ${_target})
  set(_corpus "${_dir}/fuzz/corpus/${_stem}")
  if(NOT IS_DIRECTORY "${_corpus}")
    message(FATAL_ERROR "${_target}: no seed folder ${_corpus}")
  endif()
  set(_dict "${_dir}/fuzz/${_stem}.dict")
  if(NOT EXISTS "${_dict}")
    set(_dict "")
  endif()
  set_property(GLOBAL APPEND PROPERTY QUILO_FUZZ_LINES
               "${_stem}\t$<TARGET_FILE:${_target}>\t${_corpus}\t${_dict}")
endfunction()

# quilo_benchmark(<name> SOURCES ... DEPS ...): a Google Benchmark program in bench/.
function(quilo_benchmark name)
  if(NOT QUILO_BENCH)
    return()
  endif()
  cmake_parse_arguments(Q "" "" "DEPS;SOURCES" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${Q_SOURCES})
  target_link_libraries(bench_${name} PRIVATE ${Q_DEPS} benchmark::benchmark)
endfunction()

# quilo_program(<name> OUTPUT <file name> SOURCES ... DEPS ...)
function(quilo_program name)
  cmake_parse_arguments(Q "" "OUTPUT" "DEPS;SOURCES" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_DEPS})
  if(Q_OUTPUT)
    set_target_properties(${name} PROPERTIES OUTPUT_NAME "${Q_OUTPUT}")
  endif()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# quilo_next_release_program(<target>): the program linked a second time as the build's next
# release, `<target>_next` in <build>/next/bin under the same file name: the same sources and
# libraries, and the next release's identity (quilo_releaseinfo_next), whose object comes before
# every library on the link line, so the identity object of quilo_releaseinfo is never drawn
# from its archive. Only the identity differs between the two programs.
function(quilo_next_release_program target)
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_libs ${target} LINK_LIBRARIES)
  get_target_property(_dir ${target} SOURCE_DIR)
  get_target_property(_name ${target} OUTPUT_NAME)
  set(_paths)
  foreach(_s IN LISTS _sources)
    if(NOT IS_ABSOLUTE "${_s}")
      set(_s "${_dir}/${_s}")
    endif()
    list(APPEND _paths "${_s}")
  endforeach()
  add_executable(${target}_next ${_paths} $<TARGET_OBJECTS:quilo_releaseinfo_next>)
  target_link_libraries(${target}_next PRIVATE ${_libs})
  if(_name)
    set_target_properties(${target}_next PROPERTIES OUTPUT_NAME "${_name}")
  endif()
  set_target_properties(${target}_next PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                        ${CMAKE_BINARY_DIR}/next/bin)
endfunction()

# Sets out to value as a C++ string literal of hex escapes, one literal per byte, so that any
# text (quotes, backslashes, line breaks) reaches a generated header unchanged and cannot break
# the compile.
function(quilo_bytes_literal value out)
  string(HEX "${value}" _hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\"\\\\x\\1\" " _bytes "${_hex}")
  set(${out} "\"\" ${_bytes}" PARENT_SCOPE)
endfunction()

# quilo_wrapped_test(<target> WRAPPER <script> SOURCES ... DEPS ... [LABEL name])
#
# A gtest program whose every test runs through WRAPPER (WRAPPER program args...), for tests that
# need a service of their own beside them (a session bus with a keyring daemon, say). The wrapper
# must run the program as it is when asked for the list of tests.
function(quilo_wrapped_test target)
  cmake_parse_arguments(Q "" "WRAPPER;LABEL" "DEPS;SOURCES" ${ARGN})
  add_executable(${target} ${Q_SOURCES})
  target_link_libraries(${target} PRIVATE ${Q_DEPS} GTest::gtest_main GTest::gmock)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${Q_WRAPPER}")
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                       PROPERTIES LABELS "${Q_LABEL}")
endfunction()
