# Run after a test executable is linked (cmake -P): lists its cases and writes one CTest entry per
# test suite, which runs every case of that suite in one process. Each process of a sanitizer
# build costs about half a CPU-second before and after its cases (loading, registering and at
# exit scanning its sanitizer globals), more than most cases themselves.
# An entry is named <executable>:<suite> (two executables may have suites of the same name).
# Input: NAME, EXE, OUT, WORKDIR, TIMEOUT (of one case), optional EMULATOR (prefix command),
# EXCLUDE (gtest patterns, colon-separated, whose cases run elsewhere) and SKIP_CODE.
set(filter_args)
set(negative)
if(EXCLUDE)
  set(negative "-${EXCLUDE}")
  set(filter_args "--gtest_filter=${negative}")
endif()
execute_process(COMMAND "${EXE}" --gtest_list_tests ${filter_args}
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 60)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Listing the cases of ${EXE} failed (${rc}): ${errors}")
endif()
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite)
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(count_${suite} 0)
  elseif(suite AND line MATCHES "^  [^ ]")
    math(EXPR count_${suite} "${count_${suite}} + 1")
  endif()
endforeach()
set(script "")
foreach(suite IN LISTS suites)
  if(count_${suite} EQUAL 0)
    continue()
  endif()
  # A case has its own bound; the suite's bound grows by a minute per further case.
  math(EXPR bound "${TIMEOUT} + 60 * (${count_${suite}} - 1)")
  string(APPEND script
    "add_test([=[${NAME}:${suite}]=] ${EMULATOR} [==[${EXE}]==] [==[--gtest_filter=${suite}.*${negative}]==])\n"
    "set_tests_properties([=[${NAME}:${suite}]=] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==] TIMEOUT ${bound}")
  if(SKIP_CODE)
    string(APPEND script " SKIP_RETURN_CODE ${SKIP_CODE}")
  endif()
  string(APPEND script ")\n")
endforeach()
file(WRITE "${OUT}" "${script}")
