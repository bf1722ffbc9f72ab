// Opening files by UTF-8 name from plain C-linkage code.
#pragma once

#include <cstdio>

extern "C" {

// Newly allocated, zero-terminated UTF-16 form of a text (free it with free()),
// or null for a null text or a failed allocation. Valid UTF-8 is converted
// strictly; any other text is read in the system's narrow code page instead
// (on POSIX systems: each byte as the code point of the same value).
char16_t* utf8_to_wide(const char* text);

// Opens a file named by a UTF-8 path with a stdio mode; null when either
// argument is null, a conversion fails or the open fails.
std::FILE* m2_fopen_utf8(const char* utf8_path, const char* mode);

}  // extern "C"
