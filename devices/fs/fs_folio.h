// The guest's filesystem folio (folio 4): files, raw files, directory
// listings and current directories, reached through the selector path.
//
// The folio keeps its own tables that map the 32-bit items it gives to the
// guest onto host handles of the raw-file layer (devices/raw_files.h). These
// items are not entries of the kernel's item table; only this folio and the
// file device accept them.
//
// Items: (generation << 12) | (slot << 4) | kind, with kind 11 for a file
// (OpenFile, slots 0..31), 10 for a raw file (OpenRawFile, slots 0..7) and
// 9 for a directory listing or a current directory (slots 0..7). A
// generation is a 20-bit counter that skips 0, so a closed item is refused
// after its slot is reused.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "runtime/ppc_context.h"

namespace tessel {

constexpr int kFsFileSlots = 32;
constexpr int kFsRawSlots = 8;
constexpr int kFsDirSlots = 8;

struct GuestFileSlot {
    bool in_use;
    uint32_t item;
    uint32_t host;  // host file handle
};

struct GuestRawSlot {
    uint8_t in_use;
    uint8_t writable;
    uint32_t item;
    uint32_t host;  // host file handle
    uint32_t size;  // size at open; file information asks the raw layer afresh
    uint32_t owner; // task item of the opening task, 0 outside any task
};

struct GuestDirSlot {
    bool in_use;
    uint32_t item;
    uint32_t host;  // host directory handle
};

extern GuestFileSlot g_file_slots[kFsFileSlots];
extern uint32_t g_file_gen;
extern GuestRawSlot g_raw_slots[kFsRawSlots];
extern uint32_t g_raw_gen;
extern GuestDirSlot g_dir_slots[kFsDirSlots];
extern uint32_t g_dir_gen;

// Guards g_file_slots and g_raw_slots where they change. Taken before the
// raw layer's g_raw_pool_mutex, never after it.
extern std::mutex g_fs_pool_lock;

// The next generation of a counter: 20 bits, never 0.
uint32_t fs_next_generation(uint32_t& counter);

// Slot of an accepted item, or -1.
int fs_file_slot_of(uint32_t item);
int fs_raw_slot_of(uint32_t item);
int fs_dir_slot_of(uint32_t item);

}  // namespace tessel

extern "C" {

// The folio dispatcher: arguments in r3..r5, result in r3. 1 when the
// ordinal is served, 0 otherwise (null context, ordinal above 40 or one the
// folio does not serve). pc is the guest call site.
uint32_t recomp_call_fs_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc);

// ChangeDirectory on a guest path address: the current-directory item,
// -1 (bad, missing or too long path), -2 (no item left) or -4 (a file).
int32_t gk_ChangeDirectory(uint32_t path_address);

// For the file device: the host file handle behind an accepted file item
// (an item from OpenFile that is still open), else 0.
uint32_t m2_fs_file_host_handle(uint32_t item);

// Guest-OS pool reset: closes the host file of every open file item and the
// host listing of every open directory item, and clears the file,
// directory-listing and current-directory tables, their generations and
// every task's current directory. Raw files stay open.
void m2_fs_reset_slots(void);

// Task exit: closes the raw files the ending task opened and frees their
// slots (their items are refused afterwards). Raw files of other tasks and
// of host threads stay open. A task item of 0 releases nothing.
void m2_fs_release_task(uint32_t task);

// Host-native entries (registered in the host-native selector table for the
// census and diagnostics; guest calls never reach them).
uint32_t m2_OpenFile(const char* path);
int32_t m2_CloseFile(uint32_t handle);
int32_t m2_CreateAlias(const char* alias, const char* target);
void* m2_OpenDirPath(const char* path);
int32_t m2_ReadDir(void* dir_slot, void* entry);
int32_t m2_CloseDir(void* dir_slot);
int32_t m2_SeekRawFile(uint32_t handle, int32_t offset, int32_t whence);
int32_t m2_GetRawFileInfo(FILE* stream, int32_t tag);
void m2_ClearRawFileError(FILE* stream);
int32_t m2_SetRawFileAttrs(uint32_t handle, uint32_t attrs);
int32_t m2_SetFileAttrs(uint32_t handle, uint32_t attrs);
int32_t m2_SetRawFileSize(uint32_t handle, uint32_t size);

}  // extern "C"
