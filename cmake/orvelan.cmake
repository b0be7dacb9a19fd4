# Build helpers: one static library per source folder, one test program per test folder, and one
# precompiled header shared by all of them.
#
# The precompiled header (cmake/pch.hpp) is compiled once, by orvelan_core, and reused by every
# other target. Reuse needs the same compile flags and definitions everywhere: they are set
# globally in the top-level CMakeLists.txt, and every target links orvelan_core, whose public
# usage requirements (include paths, the definitions of Boost and fmt) are the ones the header
# was compiled with. CMake adds -Winvalid-pch, so a silent fallback to the plain header shows as a
# warning (an error under ORVELAN_WERROR).
set(ORVELAN_PCH_OWNER orvelan_core)

function(orvelan_use_pch target)
  if(target STREQUAL ORVELAN_PCH_OWNER)
    target_precompile_headers(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)
  else()
    target_precompile_headers(${target} REUSE_FROM ${ORVELAN_PCH_OWNER})
  endif()
endfunction()

# orvelan_subsystem(NAME [DEPENDS...]): a static library orvelan_NAME from src/NAME/*.cpp. The
# first one must be core (it owns the precompiled header); a new folder needs one line.
function(orvelan_subsystem name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT _srcs)
    set(_srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(orvelan_${name} STATIC ${_srcs})
  foreach(dep IN LISTS ARGN)
    target_link_libraries(orvelan_${name} PUBLIC orvelan_${dep})
  endforeach()
  orvelan_use_pch(orvelan_${name})
endfunction()

# orvelan_test_suite(NAME [RUNS_AGENT] [LIBS...]): one test program NAME_tests from
# tests/NAME/*_test.cpp, linked with the libraries it tests and the test doubles, labelled NAME
# for `ctest -L`. RUNS_AGENT: the tests start the built orvelan-agent binary, so the suite waits
# for it and gets its path in ORVELAN_AGENT_BINARY; other suites do not wait for the binary.
function(orvelan_test_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 _s "RUNS_AGENT" "" "")
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name}_tests ${_srcs})
  target_link_libraries(${name}_tests PRIVATE ${_s_UNPARSED_ARGUMENTS} orvelan_test_doubles
    GTest::gtest GTest::gmock GTest::gtest_main)
  orvelan_use_pch(${name}_tests)
  set(_props TIMEOUT 300 LABELS ${name})
  if(_s_RUNS_AGENT)
    add_dependencies(${name}_tests orvelan-agent)
    list(APPEND _props ENVIRONMENT "ORVELAN_AGENT_BINARY=$<TARGET_FILE:orvelan-agent>")
  endif()
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES ${_props})
endfunction()
