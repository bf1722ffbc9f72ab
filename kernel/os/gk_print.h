// Formatted output for the guest: printf and vcprintf (to the host's
// standard output) and Sprintf (into guest memory).
//
// Guest format strings never reach the host formatter as given: each
// directive is parsed, and only a directive rebuilt from whitelisted flags,
// clamped width and precision and one length modifier that matches the
// argument actually passed is handed to snprintf, into a bounded buffer.
// "%n" is printed, never written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel::gk {
constexpr uint32_t kFormatMax = 256;       // format copy, including the NUL
constexpr uint32_t kPrintOutMax = 1023;    // output characters
constexpr uint32_t kDirectiveMax = 255;    // one converted directive
constexpr uint32_t kSprintfDirectiveMax = 62;
constexpr uint32_t kPrintStringMax = 256;  // one %s string, including the NUL
constexpr int kFieldClamp = 200;           // largest width or precision passed on
}  // namespace tessel::gk

extern "C" {
// Where printf and vcprintf send their text: the host's standard output, or
// the sink while one is set (null restores standard output).
typedef void (*GkPrintSink)(const char* text, size_t length);
void gk_print_set_sink(GkPrintSink sink);

int32_t gk_printf(uint32_t format, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                  uint32_t a7);
int32_t gk_vcprintf(uint32_t format, uint32_t unused1, uint32_t unused2, uint32_t va_list);
int32_t gk_sprintf(uint32_t dst, uint32_t format, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                   uint32_t a6);
}
