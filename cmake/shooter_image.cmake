# The shooter image's integrity values belong to the user's copy of the
# image, so they are build settings: its size in bytes and its SHA-256. Its
# fix-ups are fixed by the image layout and live in the source. Settings
# left empty are named in the boot's message and the shooter stays
# uninstalled.
set(TESSEL_SHOOTER_IMAGE_SIZE "" CACHE STRING "Size in bytes of the shooter image blastfield/blastfield (empty: not set)")
set(TESSEL_SHOOTER_IMAGE_SHA256 "" CACHE STRING "SHA-256 of the shooter image, 64 hex digits (empty: not set)")

include(${CMAKE_CURRENT_LIST_DIR}/image_settings.cmake)
set(TESSEL_SHOOTER_UNSET "")
tessel_image_integrity(TESSEL_SHOOTER)
set(_unset ${TESSEL_SHOOTER_UNSET})
set(_size "${TESSEL_SHOOTER_SIZE_C}")
set(_sha "${TESSEL_SHOOTER_SHA_C}")

if(_unset)
  list(JOIN _unset ", " _unset_text)
  set(_unset_text "\"${_unset_text}\"")
else()
  set(_unset_text "nullptr")
endif()

file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/guests/shooter_image_settings.inc" @ONLY CONTENT
"// Generated from the build settings of the shooter image; do not edit.
#define TESSEL_SHOOTER_IMAGE_SIZE_VALUE ${_size}ull
#define TESSEL_SHOOTER_IMAGE_SHA256_VALUE {${_sha}}
#define TESSEL_SHOOTER_IMAGE_UNSET ${_unset_text}
")
target_include_directories(tessel_guests PRIVATE "${CMAKE_BINARY_DIR}/generated")
