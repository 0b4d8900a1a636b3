# Helpers that keep every subsystem's CMakeLists.txt to a few lines.

# vx_library(<name> SOURCES ... [DEPS ...]): static library vx_<name>, alias vx::<name>.
# Sources named *_posix.cpp or *_windows.cpp are kept only on their platform.
include(GoogleTest)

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
  gtest_discover_tests(vx_${name}_tests TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60)
endfunction()
