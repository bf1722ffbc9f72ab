# Reads the integrity build settings of a guest image: <prefix>_IMAGE_SIZE
# (decimal bytes) and <prefix>_IMAGE_SHA256 (64 hex digits). Sets in the
# caller's scope <prefix>_SIZE_C (a C++ u64 literal body), <prefix>_SHA_C
# (the digest as "0x..," bytes) and appends the names of settings left empty
# to <prefix>_UNSET.
function(tessel_image_integrity prefix)
  set(_unset ${${prefix}_UNSET})
  set(_size "0")
  if(${prefix}_IMAGE_SIZE STREQUAL "")
    list(APPEND _unset ${prefix}_IMAGE_SIZE)
  elseif(${prefix}_IMAGE_SIZE MATCHES "^[0-9]+$")
    set(_size "${${prefix}_IMAGE_SIZE}")
  else()
    message(FATAL_ERROR "${prefix}_IMAGE_SIZE must be a decimal byte count, not '${${prefix}_IMAGE_SIZE}'")
  endif()
  set(_sha "")
  if(${prefix}_IMAGE_SHA256 STREQUAL "")
    list(APPEND _unset ${prefix}_IMAGE_SHA256)
  else()
    string(LENGTH "${${prefix}_IMAGE_SHA256}" _len)
    if(NOT _len EQUAL 64 OR NOT ${prefix}_IMAGE_SHA256 MATCHES "^[0-9a-fA-F]+$")
      message(FATAL_ERROR "${prefix}_IMAGE_SHA256 must be 64 hex digits")
    endif()
    string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," _sha "${${prefix}_IMAGE_SHA256}")
  endif()
  set(${prefix}_SIZE_C "${_size}" PARENT_SCOPE)
  set(${prefix}_SHA_C "${_sha}" PARENT_SCOPE)
  set(${prefix}_UNSET "${_unset}" PARENT_SCOPE)
endfunction()
