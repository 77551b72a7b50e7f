# Helpers shared by every folder's CMakeLists.txt.

# orvu_library(<name> [SUBDIRS d...] [DEPS lib...] [PRIVATE_DEPS lib...])
# Builds one static library from the .cpp files of the calling folder (and of the named
# sub-folders). Include paths are relative to the project root: #include "common/toolkit/Logger.h".
function(orvu_library name)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;DEPS;PRIVATE_DEPS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# orvu_test(<name> [NETNS] [CASES] DEPS lib...): one test executable from the .cpp files of the
# calling tests/ folder, registered with CTest: one entry per test suite, which runs the suite's
# cases in one process (cmake/OrvuSuites.cmake says why), or with CASES one entry per case (for
# cases that each start servers: they are long enough to be spread over the cores one by one).
# NETNS runs every entry inside scripts/netns-run (a private network namespace); an entry skips
# (77) where no namespace can be made. An executable without NETNS may still run some of its
# cases in the namespace through orvu_netns_cases(); those cases are then registered only there,
# not a second time as plain cases that skip.
function(orvu_test name)
  cmake_parse_arguments(ARG "NETNS;CASES" "" "DEPS;SUBDIRS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_NETNS AND ARG_CASES)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/netns-run)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
  elseif(ARG_NETNS)
    _orvu_discover_suites(${name} EMULATOR ${PROJECT_SOURCE_DIR}/scripts/netns-run TIMEOUT 600 SKIP_CODE 77)
  else()
    # Discovery waits for the end of the folder, where every orvu_netns_cases() call is known.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _orvu_discover_plain ${name})")
  endif()
endfunction()

function(_orvu_discover_plain name)
  get_property(netns_filters TARGET ${name} PROPERTY ORVU_NETNS_FILTERS)
  list(JOIN netns_filters ":" joined)
  _orvu_discover_suites(${name} TIMEOUT 300 EXCLUDE "${joined}")
endfunction()

# After each link, cmake/OrvuSuites.cmake writes the executable's per-suite entries into a file
# that CTest reads when it runs (as gtest_discover_tests does with its per-case file).
function(_orvu_discover_suites name)
  cmake_parse_arguments(ARG "" "EMULATOR;TIMEOUT;SKIP_CODE;EXCLUDE" "" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D NAME=${name} -D EXE=$<TARGET_FILE:${name}> -D OUT=${out} -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR}
            -D TIMEOUT=${ARG_TIMEOUT} "-D EMULATOR=${ARG_EMULATOR}" "-D SKIP_CODE=${ARG_SKIP_CODE}"
            "-D EXCLUDE=${ARG_EXCLUDE}" -P ${PROJECT_SOURCE_DIR}/cmake/OrvuSuites.cmake
    BYPRODUCTS ${out}
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS [==[${out}]==])\n"
    "  include([==[${out}]==])\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# orvu_netns_cases(<test name> <target> <gtest filter> [TIMEOUT s]): one CTest entry that runs the
# cases matching the filter (colon-separated patterns) of a plain test executable inside
# scripts/netns-run, in one process; the plain registration leaves them out.
function(orvu_netns_cases test target filter)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${test}
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/netns-run $<TARGET_FILE:${target}> --gtest_filter=${filter})
  set_tests_properties(${test} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${ARG_TIMEOUT})
  string(REPLACE ":" ";" patterns "${filter}")
  set_property(TARGET ${target} APPEND PROPERTY ORVU_NETNS_FILTERS ${patterns})
endfunction()
