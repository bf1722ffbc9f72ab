# Script mode, after a test binary is linked: lists its tests and writes the
# CTest entries (see test_suites.cmake). Inputs: TEST_EXECUTABLE, TEST_TARGET,
# TEST_LIST_FILE, TEST_SLOW ("|"-separated suite names), TEST_WORKING_DIR.

cmake_minimum_required(VERSION 3.25)

set(ENV{SDL_VIDEO_DRIVER} offscreen)
set(ENV{SDL_AUDIO_DRIVER} dummy)
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                WORKING_DIRECTORY "${TEST_WORKING_DIR}"
                OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _rc TIMEOUT 60)
if(NOT _rc EQUAL 0)
  file(REMOVE "${TEST_LIST_FILE}")
  message(FATAL_ERROR "[tests] listing the tests of ${TEST_TARGET} failed (${_rc}):\n${_out}\n${_err}")
endif()
set(_props "ENVIRONMENT [==[SDL_VIDEO_DRIVER=offscreen;SDL_AUDIO_DRIVER=dummy]==]")
string(REPLACE "|" ";" _slow "${TEST_SLOW}")

# Every suite and, for the slow ones, every test that is not disabled.
string(REPLACE ";" "\\;" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
set(_suites "")
set(_suite "")
set(_text "")
foreach(_line IN LISTS _lines)
  string(REGEX REPLACE " *#.*$" "" _line "${_line}")
  if(_line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    set(_suite "${CMAKE_MATCH_1}")
    if(NOT _suite MATCHES "(^|/)DISABLED_")
      list(APPEND _suites "${_suite}")
    endif()
  elseif(_line MATCHES "^  ([A-Za-z0-9_/]+)$" AND _suite)
    set(_test "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "/.*$" "" _base "${_suite}")
    string(REGEX REPLACE "^.*/" "" _bare "${_suite}")
    if(_bare IN_LIST _slow AND NOT _test MATCHES "^DISABLED_" AND NOT _suite MATCHES "(^|/)DISABLED_")
      set(_name "${_suite}.${_test}")
      string(APPEND _text "add_test([==[${_name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_name}]==])\n"
                          "set_tests_properties([==[${_name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] COST 1000 ${_props})\n")
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES _suites)
foreach(_suite IN LISTS _suites)
  string(REGEX REPLACE "^.*/" "" _bare "${_suite}")
  if(NOT _bare IN_LIST _slow)
    string(APPEND _text "add_test([==[${_suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_suite}.*]==])\n"
                        "set_tests_properties([==[${_suite}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==] ${_props})\n")
  endif()
endforeach()
file(WRITE "${TEST_LIST_FILE}" "${_text}")
