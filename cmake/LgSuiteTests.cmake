# Run after a test program is linked (cmake -P): lists its GoogleTest cases and writes one CTest
# test per test suite, named <program>.<suite>, that runs the suite's cases in one process.
# Starting a sanitized test program costs a fifth of a second (the libraries it loads, the
# sanitizers' start and leak check), more than most test cases take; one process per suite
# keeps the cases of a suite together, as running the program by hand does.
#
# The suites named in CASE_PROCESS_SUITES (comma-separated) test what a program does once in its
# life (a global made at start, a folder looked up once): each of their cases keeps a CTest test
# and a process of its own, named <program>.<suite>.<case>.
#
# Inputs: TEST_EXECUTABLE, TEST_PROGRAM (the program's name), TEST_WORKING_DIRECTORY,
# CTEST_FILE (written), TEST_LIST (the variable that receives the test names, for the labels
# script of the program), CASE_PROCESS_SUITES (may be empty).
cmake_minimum_required(VERSION 3.25)

foreach(input TEST_EXECUTABLE TEST_PROGRAM TEST_WORKING_DIRECTORY CTEST_FILE TEST_LIST)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "LgSuiteTests.cmake: ${input} is not set")
  endif()
endforeach()

execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_WORKING_DIRECTORY}"
                TIMEOUT 60
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE "${CTEST_FILE}")
  message(FATAL_ERROR "Listing the tests of ${TEST_EXECUTABLE} failed (${result}):\n${listing}\n${errors}")
endif()

# The listing: a suite line "Suite." (a typed suite adds "  # TypeParam = ..."), then its cases
# indented by two spaces. Other lines (gtest_main's greeting) are neither.
string(REPLACE "," ";" case_process_suites "${CASE_PROCESS_SUITES}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites)
set(suite "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(runnable_${suite} FALSE)
    list(APPEND suites "${suite}")
  elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
    list(APPEND cases_${suite} "${CMAKE_MATCH_1}")
    # A case only --gtest_also_run_disabled_tests would run does not make its suite runnable.
    if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      set(runnable_${suite} TRUE)
    endif()
  endif()
endforeach()

set(script "")
set(names)
# A run whose every case skipped itself is reported skipped (the test program prints the line
# only when nothing failed); one that can run no case at all is disabled.
function(add_run name filter disabled)
  string(APPEND script
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIRECTORY}]==]"
    " SKIP_REGULAR_EXPRESSION [==[\\[ LG-SKIPPED \\] every test case skipped]==]")
  if(disabled)
    string(APPEND script " DISABLED TRUE")
  endif()
  string(APPEND script ")\n")
  set(script "${script}" PARENT_SCOPE)
  list(APPEND names "${name}")
  set(names "${names}" PARENT_SCOPE)
endfunction()

foreach(suite IN LISTS case_process_suites)
  if(NOT suite IN_LIST suites)
    message(FATAL_ERROR "${TEST_PROGRAM} has no test suite ${suite} to run a case at a time")
  endif()
endforeach()
foreach(suite IN LISTS suites)
  if(suite IN_LIST case_process_suites)
    foreach(case IN LISTS cases_${suite})
      set(disabled FALSE)
      if(case MATCHES "^DISABLED_" OR suite MATCHES "(^|/)DISABLED_")
        set(disabled TRUE)
      endif()
      add_run("${TEST_PROGRAM}.${suite}.${case}" "${suite}.${case}" ${disabled})
    endforeach()
  else()
    set(disabled TRUE)
    if(runnable_${suite})
      set(disabled FALSE)
    endif()
    add_run("${TEST_PROGRAM}.${suite}" "${suite}.*" ${disabled})
  endif()
endforeach()
string(APPEND script "set(${TEST_LIST} [==[${names}]==])\n")
file(WRITE "${CTEST_FILE}" "${script}")
