# Helpers shared by every folder's CMakeLists.txt.

# Unity builds: most of a file's compile time goes to the inline functions and templates of the
# headers it includes, which every file of a target emits again; a batch of files compiled as one
# emits them once. cmake/unity_batches.py forms the batches (it keeps files that give one
# file-local name to different things apart) and names the members relative to the project root,
# so the compiler cache hits from any clone. ORVU_UNITY=OFF compiles file by file (so does a
# machine without python3). A clash the script cannot see is a compile error ("redefinition of
# ..."): name the pair in cmake/unity-apart.txt (scripts/unity-apart lists them from a build log).
# Flags for the test and benchmark executables' own files only (the libraries and the server
# keep the build type's): scripts/test compiles them unoptimised, which halves their compile
# time, while the code under test keeps its optimisation.
set(ORVU_TEST_CXX_FLAGS "" CACHE STRING "Extra compile flags of the test executables' own files")
# A command line of its own: "-O0 -fno-sanitize=..." is two flags, not one with a blank inside.
separate_arguments(ORVU_TEST_CXX_OPTIONS UNIX_COMMAND "${ORVU_TEST_CXX_FLAGS}")
option(ORVU_UNITY "Compile the files of each library and test executable in batches" ON)
set(ORVU_UNITY_BATCH 8 CACHE STRING "Files per unity batch")
if(ORVU_UNITY)
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(NOT Python3_Interpreter_FOUND)
    message(STATUS "python3 not found: unity builds off")
    set(ORVU_UNITY OFF)
  endif()
endif()

# _orvu_unity(<target> <out-var> src...): the batch files for the sources (or the sources
# themselves when unity builds are off).
function(_orvu_unity target out)
  list(LENGTH ARGN n)
  if(NOT ORVU_UNITY OR n LESS 2)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  execute_process(COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/unity_batches.py
                          ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR}/unity ${target} ${ORVU_UNITY_BATCH}
                          ${PROJECT_SOURCE_DIR}/cmake/unity-apart.txt ${ARGN}
                  OUTPUT_VARIABLE files OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cmake/unity_batches.py failed for ${target}")
  endif()
  # The batches depend on the members' file-local names, read at configure time: after an edit
  # that gives a file a name another member of its batch has, run cmake again to regroup (a
  # configure run on every edit would cost more than the rare clash).
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/cmake/unity_batches.py ${PROJECT_SOURCE_DIR}/cmake/unity-apart.txt)
  # Within a batch every member counts as a header to g++, whose types in anonymous namespaces
  # then draw a warning (not a fault) wherever a test fixture derives from them.
  set(batches ${files})
  list(FILTER batches INCLUDE REGEX "/unity/${target}_[0-9]+\\.cpp$")
  set_source_files_properties(${batches} PROPERTIES COMPILE_OPTIONS $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  set(members ${ARGN})
  list(REMOVE_ITEM members ${files})
  # A member's own properties do not reach its batch: at the end of the folder, refuse the build
  # if one was set instead of compiling the file without them.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _orvu_unity_check ${target} \"${members}\")")
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(_orvu_unity_check target members)
  foreach(src ${members})
    foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${src} ${prop})
      if(value)
        message(FATAL_ERROR "${src} has its own ${prop} but is compiled in a unity batch of ${target}, "
                            "without them: give it a line \"// unity: alone (why)\"")
      endif()
    endforeach()
  endforeach()
endfunction()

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
  _orvu_unity(${name} srcs ${srcs})
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# orvu_test(<name> [NETNS] [CASES] DEPS lib... [EXCLUDE file...] [CASES_FILTER expr]): one test executable from the
# .cpp files of the calling tests/ folder (but the excluded ones), registered with CTest: one entry per test suite, which runs the suite's
# cases in one process (cmake/OrvuSuites.cmake says why), or with CASES one entry per case (for
# cases that each start servers: they are long enough to be spread over the cores one by one).
# NETNS runs every entry inside scripts/netns-run (a private network namespace); an entry skips
# (77) where no namespace can be made. An executable without NETNS may still run some of its
# cases in the namespace through orvu_netns_cases(); those cases are then registered only there,
# not a second time as plain cases that skip. CASES_FILTER (a gtest filter) limits the cases
# registered one by one (the others are registered by the caller).
function(orvu_test name)
  cmake_parse_arguments(ARG "NETNS;CASES" "CASES_FILTER" "DEPS;SUBDIRS;EXCLUDE" ${ARGN})
  set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(sub ${ARG_SUBDIRS})
    list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${sub}/*.cpp)
  endforeach()
  file(GLOB srcs CONFIGURE_DEPENDS ${globs})
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  _orvu_unity(${name} srcs ${srcs})
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  if(ORVU_TEST_CXX_OPTIONS)
    target_compile_options(${name} PRIVATE ${ORVU_TEST_CXX_OPTIONS})
  endif()
  if(ARG_NETNS AND ARG_CASES)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/netns-run)
    set(filter)
    if(ARG_CASES_FILTER)
      set(filter TEST_FILTER ${ARG_CASES_FILTER})
    endif()
    # Each case an entry that starts servers: started before the quick unit entries (COST), which
    # then fill the gaps at the end of a run instead of a long case ending it alone.
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 ${filter} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE 77 COST 100)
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
