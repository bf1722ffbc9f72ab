# The boot program image's integrity values belong to the user's copy of the
# image, so they are build settings: its size in bytes and its SHA-256. It
# has no fix-ups. Settings left empty are named in the boot's message, the
# boot program stays uninstalled and the default boot starts the game
# directly.
set(TESSEL_BOOT_IMAGE_SIZE "" CACHE STRING "Size in bytes of the boot program image ZuruzuZo.m2 (empty: not set)")
set(TESSEL_BOOT_IMAGE_SHA256 "" CACHE STRING "SHA-256 of the boot program image, 64 hex digits (empty: not set)")

include(${CMAKE_CURRENT_LIST_DIR}/image_settings.cmake)
set(TESSEL_BOOT_UNSET "")
tessel_image_integrity(TESSEL_BOOT)
set(_unset ${TESSEL_BOOT_UNSET})

if(_unset)
  list(JOIN _unset ", " _unset_text)
  set(_unset_text "\"${_unset_text}\"")
else()
  set(_unset_text "nullptr")
endif()

file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/guests/boot_image_settings.inc" @ONLY CONTENT
"// Generated from the build settings of the boot program image; do not edit.
#define TESSEL_BOOT_IMAGE_SIZE_VALUE ${TESSEL_BOOT_SIZE_C}ull
#define TESSEL_BOOT_IMAGE_SHA256_VALUE {${TESSEL_BOOT_SHA_C}}
#define TESSEL_BOOT_IMAGE_UNSET ${_unset_text}
")
