cmake_minimum_required(VERSION 3.25)
# Runs `npm ci` in PROJECT_DIR unless node_modules already holds what the lockfile names (npm
# records it in node_modules/.package-lock.json), then touches STAMP.
#   cmake -DNPM=<npm> -DPROJECT_DIR=<dir> -DSTAMP=<file> -P npm_ci.cmake
set(_lock ${PROJECT_DIR}/package-lock.json)
set(_installed ${PROJECT_DIR}/node_modules/.package-lock.json)
if(EXISTS ${_installed} AND NOT ${_lock} IS_NEWER_THAN ${_installed})
  message(STATUS "device screen packages are up to date")
else()
  execute_process(COMMAND ${NPM} ci --no-audit --no-fund WORKING_DIRECTORY ${PROJECT_DIR} RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${PROJECT_DIR} (${_rc})")
  endif()
endif()
file(TOUCH ${STAMP})
