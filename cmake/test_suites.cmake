# Registers a GoogleTest binary with CTest one test suite per entry: every
# suite runs as one process (`--gtest_filter=Suite.*`), so a run starts a few
# hundred processes rather than one per test (each start loads the whole host,
# FFmpeg and SDL3 with them). Suites named in SLOW run one process per test
# and are scheduled first, so the long runs (fixture processes) overlap the
# rest instead of ending the run alone.
#
# COSTS pairs an entry ("Suite" or "Suite.Test") with the seconds it takes:
# CTest starts the costliest entries first (a fresh build has no timings of
# its own), so the longest runs do not end the run alone. An entry of a
# SLOW suite that is not named costs 1, any other entry 0.
#
# AFTER pairs a reader ("Suite" or "Suite.Test") with the entry that makes
# a shared fixture run it reads (support/fixture_run.h): the reader starts
# once the maker has ended, so no reader holds a slot waiting for the run's
# lock. The maker costs its own seconds plus its dearest reader's, so it
# starts as early as that reader would.
#
#   tessel_add_test_suites(<target> [SLOW <suite>...] [COSTS <entry> <seconds>...]
#                          [AFTER <reader> <maker>...])
#
# Every entry runs with SDL's offscreen video and dummy audio drivers.
#
# The list is read from the built binary after each link, as GoogleTest's own
# discovery does; CTest includes the file it writes.

function(tessel_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 _s "" "" "SLOW;COSTS;AFTER")
  set(_dir "${CMAKE_CURRENT_BINARY_DIR}")
  set(_list "${_dir}/${target}_suites.cmake")
  set(_include "${_dir}/${target}_suites_include.cmake")
  string(REPLACE ";" "|" _slow "${_s_SLOW}")
  string(REPLACE ";" "|" _costs "${_s_COSTS}")
  string(REPLACE ";" "|" _after "${_s_AFTER}")
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>" -D "TEST_TARGET=${target}"
            -D "TEST_LIST_FILE=${_list}" -D "TEST_SLOW=${_slow}"
            -D "TEST_COSTS=${_costs}" -D "TEST_AFTER=${_after}"
            -D "TEST_WORKING_DIR=${_dir}" -P "${CMAKE_SOURCE_DIR}/cmake/test_suites_list.cmake"
    BYPRODUCTS "${_list}"
    VERBATIM)
  file(WRITE "${_include}"
       "if(EXISTS \"${_list}\")\n  include(\"${_list}\")\nelse()\n"
       "  add_test(${target}_NOT_BUILT \"${target}_NOT_BUILT\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
