// The small C library the kernel folio offers the guest: string, memory and
// conversion services working directly on guest memory. Every length is
// clipped at the end of guest memory (0x10000000).
#pragma once

#include <cstdint>

extern "C" {
uint32_t gk_strlen(uint32_t s);
int32_t gk_strcmp(uint32_t a, uint32_t b);
uint32_t gk_strcpy(uint32_t dst, uint32_t src);
uint32_t gk_strncpy(uint32_t dst, uint32_t src, uint32_t count);
uint32_t gk_strcat(uint32_t dst, uint32_t src);
uint32_t gk_memset(uint32_t dst, uint32_t value, uint32_t count);
uint32_t gk_memmove(uint32_t dst, uint32_t src, uint32_t count);
uint32_t gk_toupper(uint32_t c);
float gk_itof(int32_t v);
float gk_utof(uint32_t v);
// Address of the next argument of a guest va_list (type 1: a 32-bit word),
// or 0.
uint32_t gk_va_arg(uint32_t va_list, uint32_t type);
}
