# orvelan_subsystem(NAME [DEPENDS...]): a static library from src/NAME/*.cpp.
function(orvelan_subsystem name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT _srcs)
    set(_srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(orvelan_${name} STATIC ${_srcs})
  foreach(dep IN LISTS ARGN)
    target_link_libraries(orvelan_${name} PUBLIC orvelan_${dep})
  endforeach()
  target_precompile_headers(orvelan_${name} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)
endfunction()

# orvelan_test_suite(NAME LIBS...): one test executable from tests/NAME/*_test.cpp.
function(orvelan_test_suite name)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name}_tests ${_srcs})
  target_link_libraries(${name}_tests PRIVATE ${ARGN} orvelan_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name}_tests PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch.hpp)
  set(_env "ORVELAN_AGENT_BINARY=$<TARGET_FILE:orvelan-agent>;ORVELAN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "-ProcessLifetime*"
    PROPERTIES TIMEOUT 300 ENVIRONMENT "${_env}")
  # Suites named ProcessLifetime* start the agent's detached tasks, which by design run until the
  # process ends and so are still alive when the test ends: no leak check for them.
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 TEST_FILTER "ProcessLifetime*"
    PROPERTIES TIMEOUT 300 ENVIRONMENT "${_env};ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endfunction()
