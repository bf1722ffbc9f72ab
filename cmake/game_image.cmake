# The game image's integrity values and fix-ups belong to the user's copy of
# the image, so they are build settings: its size in bytes, its SHA-256, and
# a text file of fix-up rows, one per line:
#
#     text 0x7144 0x1071f8
#     data 0x0 0x17654c
#
# (section, offset into the section, word value; hex with 0x or decimal; '#'
# starts a comment). The rows are turned into a header here and checked by
# the compiler against the image's layout. Settings left empty are named in
# the boot's message instead.
set(TESSEL_GAME_IMAGE_SIZE "" CACHE STRING "Size in bytes of the game image driving/game (empty: not set)")
set(TESSEL_GAME_IMAGE_SHA256 "" CACHE STRING "SHA-256 of the game image, 64 hex digits (empty: not set)")
set(TESSEL_GAME_FIXUPS "" CACHE FILEPATH "File of the game image's fix-up rows (empty: not set)")

include(${CMAKE_CURRENT_LIST_DIR}/image_settings.cmake)
set(TESSEL_GAME_UNSET "")
tessel_image_integrity(TESSEL_GAME)
set(_unset ${TESSEL_GAME_UNSET})
set(_size "${TESSEL_GAME_SIZE_C}")
set(_sha "${TESSEL_GAME_SHA_C}")

set(_text_rows "")
set(_data_rows "")
set(_text_count 0)
set(_data_count 0)
if(TESSEL_GAME_FIXUPS STREQUAL "")
  list(APPEND _unset TESSEL_GAME_FIXUPS)
else()
  if(NOT EXISTS "${TESSEL_GAME_FIXUPS}")
    message(FATAL_ERROR "TESSEL_GAME_FIXUPS: no file '${TESSEL_GAME_FIXUPS}'")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TESSEL_GAME_FIXUPS}")
  file(STRINGS "${TESSEL_GAME_FIXUPS}" _lines)
  set(_n 0)
  foreach(_line IN LISTS _lines)
    math(EXPR _n "${_n} + 1")
    string(REGEX REPLACE "#.*$" "" _line "${_line}")
    string(STRIP "${_line}" _line)
    if(_line STREQUAL "")
      continue()
    endif()
    set(_num "(0x[0-9a-fA-F]+|[0-9]+)")
    if(NOT _line MATCHES "^(text|data)[ \t]+${_num}[ \t]+${_num}$")
      message(FATAL_ERROR "${TESSEL_GAME_FIXUPS}:${_n}: expected 'text|data OFFSET VALUE', found '${_line}'")
    endif()
    if(CMAKE_MATCH_1 STREQUAL "text")
      string(APPEND _text_rows "{${CMAKE_MATCH_2}u, ${CMAKE_MATCH_3}u}, ")
      math(EXPR _text_count "${_text_count} + 1")
    else()
      string(APPEND _data_rows "{${CMAKE_MATCH_2}u, ${CMAKE_MATCH_3}u}, ")
      math(EXPR _data_count "${_data_count} + 1")
    endif()
  endforeach()
endif()

if(_unset)
  list(JOIN _unset ", " _unset_text)
  set(_unset_text "\"${_unset_text}\"")
else()
  set(_unset_text "nullptr")
endif()

file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/game/game_image_settings.inc" @ONLY CONTENT
"// Generated from the build settings of the game image; do not edit.
#define TESSEL_GAME_IMAGE_SIZE_VALUE ${_size}ull
#define TESSEL_GAME_IMAGE_SHA256_VALUE {${_sha}}
#define TESSEL_GAME_IMAGE_UNSET ${_unset_text}
#define TESSEL_GAME_TEXT_FIXUP_COUNT ${_text_count}u
#define TESSEL_GAME_TEXT_FIXUP_ROWS ${_text_rows}
#define TESSEL_GAME_DATA_FIXUP_COUNT ${_data_count}u
#define TESSEL_GAME_DATA_FIXUP_ROWS ${_data_rows}
")
target_include_directories(tessel_game PRIVATE "${CMAKE_BINARY_DIR}/generated")
