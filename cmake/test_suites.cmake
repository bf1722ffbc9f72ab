# Registers a GoogleTest binary with CTest one test suite per entry: every
# suite runs as one process (`--gtest_filter=Suite.*`), so a run starts a few
# hundred processes rather than one per test (each start loads the whole host,
# FFmpeg and SDL3 with them). Suites named in SLOW run one process per test
# and are scheduled first, so the long runs (fixture processes) overlap the
# rest instead of ending the run alone.
#
#   tessel_add_test_suites(<target> [SLOW <suite>...])
#
# Every entry runs with SDL's offscreen video and dummy audio drivers.
#
# The list is read from the built binary after each link, as GoogleTest's own
# discovery does; CTest includes the file it writes.

function(tessel_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 _s "" "" "SLOW")
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(_list "${_dir}/${target}_suites.cmake")
  set(_include "${_dir}/${target}_suites_include.cmake")
  string(REPLACE ";" "|" _slow "${_s_SLOW}")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>" -D "TEST_TARGET=${target}"
            -D "TEST_LIST_FILE=${_list}" -D "TEST_SLOW=${_slow}"
            -D "TEST_WORKING_DIR=${_dir}" -P "${CMAKE_SOURCE_DIR}/cmake/test_suites_list.cmake"
    BYPRODUCTS "${_list}"
    VERBATIM)
  file(WRITE "${_include}"
       "if(EXISTS \"${_list}\")\n  include(\"${_list}\")\nelse()\n"
       "  add_test(${target}_NOT_BUILT \"${target}_NOT_BUILT\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
