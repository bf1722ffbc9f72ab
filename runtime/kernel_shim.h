// Host-native stand-ins for kernel-folio calls: plain host functions over
// host pointers and integers, registered in the host-native folio table.
// Guest code never reaches them; the registry's reports count them as owned
// and the exit self-test calls the printf entry once.
#pragma once

#include <cstdint>

// A host list as the list shims treat it: a header node whose `next` is the
// first node (`head`, `head_pred` always null) overlapping nothing, followed
// by the end marker node (`tail_node` always null, `tail` the last node).
// Empty: head points at the end marker, tail at the list itself.
struct M2HostNode {
    M2HostNode* next;
    M2HostNode* prev;
};
struct M2HostList {
    M2HostNode head_marker;  // .next = head, .prev = head_pred (null)
    M2HostNode tail_marker;  // .next = tail_node (null), .prev = tail
    uint32_t count;
};

// Fixed non-null handle answered for anything asked for.
constexpr uint32_t M2_SHIM_HANDLE = 0x4B524E31u;
// Longest text (terminator included) the string shims read or write.
constexpr uint32_t M2_SHIM_TEXT_CAP = 4096;

extern "C" {
void* m2_AllocMem(uint32_t ignored, uint32_t size);
void m2_FreeMem(void* p);
void m2_kernel_exit(int status);
void m2_SampleSystemTimeTT(uint64_t* out);
void m2_ConvertTimerTicksToTimeVal(const uint64_t* ticks, uint64_t* out);
void* m2_memmove(void* dst, const void* src, uint32_t count);
void* m2_memset(void* dst, int value, uint32_t count);
uint32_t m2_LookupItem(uint32_t ignored, uint64_t item);
void* m2_AllocMemMasked(uint32_t ignored1, uint32_t ignored2, uint32_t size);
void m2_PrepList(M2HostList* list);
void m2_RemNode(M2HostNode* node);
void m2_AddTail(M2HostList* list, M2HostNode* node);
M2HostNode* m2_RemTail(M2HostList* list);
void m2_AddHead(M2HostList* list, M2HostNode* node);
M2HostNode* m2_RemHead(M2HostList* list);
void m2_FlushDCacheAll(void);
void m2_FreeSignal(int signal);
int32_t m2_AllocSignal(uint32_t wanted);
void m2_LockSemaphore(uint32_t any);
void m2_UnlockSemaphore(uint32_t any);
uint32_t m2_FindItem(uint32_t ignored, uint64_t key);
int32_t m2_DeleteItem(uint32_t any);
int32_t m2_SendSignal(uint32_t ignored, uint32_t signals);
uint32_t m2_WaitSignal(uint32_t signals);
int m2_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void m2_PrintError(const char* who, const char* what, const char* whom, int error);
void m2_PrintfSysErr(int error);
uint32_t m2_strlen(const char* text);
char* m2_strcpy(char* dst, const char* src);
char* m2_strcat(char* dst, const char* src);
int m2_strcmp(const char* a, const char* b);
int m2_sprintf(char* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
float m2___itof(int32_t value);
float m2___utof(uint32_t value);
}

namespace tessel {
void kernel_shim_register();
}  // namespace tessel
