# Helpers that keep every subsystem's CMakeLists.txt to a few lines.

# vx_library(<name> SOURCES ... [DEPS ...]): static library vx_<name>, alias vx::<name>.
# Sources named *_posix.cpp or *_windows.cpp are kept only on their platform.
#
# With VX_UNITY, a library or test program is compiled as one file: its files
# share most of what they instantiate (JSON, GoogleTest's assertions, our own
# records and the standard library's containers), which is then compiled once
# instead of once per file, about a third of the CPU from scratch. An edit
# then recompiles the whole library, so the scripts that build a fresh clone
# turn it on and a build directory configured without it compiles file by
# file. A name private to one file (an anonymous namespace, `static`) must
# therefore not be used by another file of the same library for something
# else. vx_net is compiled file by file on Linux (see vx_library).
include(GoogleTest)

# Precompiled headers. Every file of our libraries parses much the same part
# of the standard library and fmt's interface, and every test file GoogleTest
# as well: each set is parsed once, into a header that each library (vx_pch)
# or test program (vx_test_pch) loads instead. Only headers that are not ours
# go in, so that they are rebuilt only when the compiler or a package changes.
# nlohmann/json is left out on purpose: loading it costs every file about a
# second, as much as it saves in the third of the files that decode JSON.
# vx_net has its own (Asio, Beast, OpenSSL). GCC only: clang refuses a
# precompiled header built with other macro definitions, and the targets'
# definitions differ (vx_net's Asio settings reach only its users).
# Test programs are compiled without optimisation: the optimiser is a third of
# what a test file costs to build, and the tests run in seconds either way. The
# code under test keeps the build type's own flags. vx_net's tests load that
# library's precompiled header and so keep its flags as well.
set(vx_test_options -O0)
set(vx_pch_headers <algorithm> <chrono> <cstdint> <expected> <functional> <memory>
  <optional> <string> <string_view> <utility> <vector> <fmt/core.h>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  add_library(vx_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_link_libraries(vx_pch PRIVATE vx_fmt_headers)
  target_precompile_headers(vx_pch PRIVATE ${vx_pch_headers})
  if(VX_BUILD_TESTS)
    add_library(vx_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
    target_link_libraries(vx_test_pch PRIVATE vx_fmt_headers GTest::gtest)
    target_precompile_headers(vx_test_pch PRIVATE ${vx_pch_headers} <gtest/gtest.h>)
    target_compile_options(vx_test_pch PRIVATE ${vx_test_options})
  endif()
endif()

function(vx_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  set(srcs)
  foreach(s IN LISTS A_SOURCES)
    if(WIN32 AND s MATCHES "_posix\\.cpp$")
      continue()
    endif()
    if(NOT WIN32 AND s MATCHES "_windows\\.cpp$")
      continue()
    endif()
    list(APPEND srcs ${s})
  endforeach()
  add_library(vx_${name} STATIC ${srcs})
  add_library(vx::${name} ALIAS vx_${name})
  target_include_directories(vx_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vx_${name} PUBLIC ${A_DEPS})
  if(TARGET vx_pch AND NOT name STREQUAL "net")
    target_precompile_headers(vx_${name} REUSE_FROM vx_pch)
  endif()
  # On Linux the network library stays file by file: compiled as one file it
  # makes every start of vx about 0.2 ms slower (measured with bench/startup).
  # The Windows build, whose start is not measured here, saves the minute.
  if(VX_UNITY AND (WIN32 OR NOT name STREQUAL "net"))
    set_target_properties(vx_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
endfunction()

# vx_tests(<name> SOURCES ... [DEPS ...]): GoogleTest executable vx_<name>_tests,
# one ctest entry per test case ("<name>.<Suite>.<Case>"), so `ctest -R` runs one.
function(vx_tests name)
  if(NOT VX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(vx_${name}_tests ${A_SOURCES})
  target_link_libraries(vx_${name}_tests PRIVATE ${A_DEPS} GTest::gtest_main)
  if(NOT name STREQUAL "net")
    target_compile_options(vx_${name}_tests PRIVATE ${vx_test_options})
  endif()
  if(TARGET vx_test_pch AND NOT name STREQUAL "net")
    target_precompile_headers(vx_${name}_tests REUSE_FROM vx_test_pch)
  endif()
  if(VX_UNITY)
    set_target_properties(vx_${name}_tests PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  gtest_discover_tests(vx_${name}_tests TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60)
endfunction()
