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

# orvu_test(<name> [NETNS] DEPS lib...): one test executable from the .cpp files of the calling
# tests/ folder, registered with CTest. NETNS runs every case inside scripts/netns-run (a
# private network namespace); a case skips (77) where no namespace can be made. An executable
# without NETNS may still run some of its cases in the namespace through orvu_netns_cases();
# those cases are then registered only there, not a second time as plain cases that skip.
function(orvu_test name)
  cmake_parse_arguments(ARG "NETNS" "" "DEPS;SUBDIRS" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ARG_NETNS)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/netns-run)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77)
  else()
    # Discovery waits for the end of the folder, where every orvu_netns_cases() call is known.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _orvu_discover_plain ${name})")
  endif()
endfunction()

function(_orvu_discover_plain name)
  get_property(netns_filters TARGET ${name} PROPERTY ORVU_NETNS_FILTERS)
  set(filter_args)
  if(netns_filters)
    list(JOIN netns_filters ":" joined)
    set(filter_args TEST_FILTER "-${joined}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${filter_args} PROPERTIES TIMEOUT 300)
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
