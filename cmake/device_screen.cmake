# The device screen, compiled into orvelan_web: web/device-screen is built with npm into
# ${CMAKE_BINARY_DIR}/device-screen, and cmake/embed_tree.cmake turns that tree into a C++ source.
#
# `npm ci` runs only when the lockfile is newer than what node_modules holds, so a build whose web
# sources have not changed needs neither the network nor npm at all. ORVELAN_DEVICE_SCREEN_DIR
# names a tree built elsewhere and skips npm entirely.
set(ORVELAN_DEVICE_SCREEN_DIR "" CACHE PATH "A prebuilt device screen tree to embed instead of building web/device-screen")

set(_ds_src ${CMAKE_SOURCE_DIR}/web/device-screen)
set(_ds_generated ${CMAKE_BINARY_DIR}/generated/device_screen_files.cpp)
set(_ds_embed_script ${CMAKE_SOURCE_DIR}/cmake/embed_tree.cmake)

if(ORVELAN_DEVICE_SCREEN_DIR)
  set(_ds_tree ${ORVELAN_DEVICE_SCREEN_DIR})
  file(GLOB_RECURSE _ds_tree_files CONFIGURE_DEPENDS ${_ds_tree}/*)
  set(_ds_tree_depends ${_ds_tree_files})
else()
  find_program(ORVELAN_NPM npm)
  if(NOT ORVELAN_NPM)
    message(FATAL_ERROR "npm is needed to build the device screen (web/device-screen); install nodejs and npm "
                        "as the README says, or set ORVELAN_DEVICE_SCREEN_DIR to a prebuilt tree")
  endif()
  set(_ds_tree ${CMAKE_BINARY_DIR}/device-screen)

  # The project's own files: every top-level file and everything below its top-level directories,
  # except what npm, the build and the browser tests write there.
  file(GLOB _ds_top CONFIGURE_DEPENDS LIST_DIRECTORIES true ${_ds_src}/*)
  set(_ds_inputs "")
  foreach(_p IN LISTS _ds_top)
    get_filename_component(_n ${_p} NAME)
    if(_n MATCHES "^(node_modules|dist|test-results|playwright-report|coverage|tests|browser-tests)$")
      continue()
    endif()
    if(IS_DIRECTORY ${_p})
      file(GLOB_RECURSE _sub CONFIGURE_DEPENDS ${_p}/*)
      list(APPEND _ds_inputs ${_sub})
    else()
      list(APPEND _ds_inputs ${_p})
    endif()
  endforeach()

  set(_ds_ci_stamp ${CMAKE_BINARY_DIR}/device-screen-npm-ci.stamp)
  add_custom_command(
    OUTPUT ${_ds_ci_stamp}
    COMMAND ${CMAKE_COMMAND} -DNPM=${ORVELAN_NPM} -DPROJECT_DIR=${_ds_src} -DSTAMP=${_ds_ci_stamp}
            -P ${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake
    DEPENDS ${_ds_src}/package-lock.json ${_ds_src}/package.json ${CMAKE_SOURCE_DIR}/cmake/npm_ci.cmake
    COMMENT "Installing the device screen's packages (npm ci, only when the lockfile changed)"
    VERBATIM)

  set(_ds_build_stamp ${CMAKE_BINARY_DIR}/device-screen.stamp)
  add_custom_command(
    OUTPUT ${_ds_build_stamp}
    COMMAND ${ORVELAN_NPM} run build -- --outDir ${_ds_tree} --emptyOutDir
    COMMAND ${CMAKE_COMMAND} -E touch ${_ds_build_stamp}
    DEPENDS ${_ds_ci_stamp} ${_ds_inputs}
    WORKING_DIRECTORY ${_ds_src}
    COMMENT "Building the device screen"
    VERBATIM)
  set(_ds_tree_depends ${_ds_build_stamp})
endif()

add_custom_command(
  OUTPUT ${_ds_generated}
  COMMAND ${CMAKE_COMMAND} -DDIR=${_ds_tree} -DOUT=${_ds_generated} -P ${_ds_embed_script}
  DEPENDS ${_ds_tree_depends} ${_ds_embed_script}
  COMMENT "Embedding the device screen"
  VERBATIM)
set_source_files_properties(${_ds_generated} PROPERTIES GENERATED ON SKIP_PRECOMPILE_HEADERS ON)
target_sources(orvelan_web PRIVATE ${_ds_generated})

if(ORVELAN_BUILD_TESTS AND NOT ORVELAN_DEVICE_SCREEN_DIR)
  enable_testing()
  add_test(NAME device_screen_unit COMMAND ${ORVELAN_NPM} test WORKING_DIRECTORY ${_ds_src})
  set_tests_properties(device_screen_unit PROPERTIES LABELS web TIMEOUT 300)
endif()
