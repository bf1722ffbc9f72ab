// Modules and imports. The three programs are always resident, so a module
// is one of three fixed slots (0 the game, 1 the 2D shooter, 2 the boot
// program); opening a module maps a path to its slot and hands out an item
// tied to the slot's current generation. The slots also tell host services
// which program the running code belongs to (the current module).
//
// Also here: the bounded copy of guest strings that most kernel services use.
#pragma once

#include <cstdint>
#include <mutex>

#include "runtime/ppc_context.h"

namespace tessel::gk {

constexpr uint32_t kModuleSlots = 3;
constexpr uint32_t kModuleUnset = 0xffffffffu;
constexpr uint32_t kModuleNameMax = 64;  // bytes including the NUL

struct GkModuleRecord {
    uint32_t generation;   // 1..0xFFFFF; a stored 0 counts as 1
    uint32_t open_count;   // OpenModule +1, CloseModule -1
    uint32_t task_refs;    // task creation +1, task end -1
    uint8_t has_tasks;     // set by open and task creation, cleared on retire
};

// A folio the programs may import by name, and the module slots allowed to.
struct GuestFolioImport {
    const char* name;
    uint32_t folio;
    uint32_t mask;  // bit s: slot s may import it
};
extern const GuestFolioImport g_imports[9];

// The small import model kept beside the module table (no live caller).
struct GkImportSlot {
    uint8_t in_use;
    uint32_t generation;
    uint32_t folio;
};

// Module state of the guest OS. modules[] is guarded by gk_module_lock; the
// boot slot is atomic, the boot item a plain word written after it.
struct GkModuleState {
    GkModuleRecord modules[kModuleSlots];
    uint32_t boot_slot;  // accessed atomically
    uint32_t boot_item;
    uint32_t loader_generation;  // import model counter
    uint32_t loader_current_module;
    GkImportSlot loader_imports[8];
};
GkModuleState& module_state();

// The module item of a slot for a generation.
constexpr uint32_t module_item(uint32_t slot, uint32_t generation) { return generation << 12 | slot << 4 | 8u; }

}  // namespace tessel::gk

extern std::mutex gk_module_lock;
// Module slot of the code running on this thread; 3 or more means unset.
// constinit: see the thread-locals of runtime/guest_dispatch.h.
extern constinit thread_local uint32_t gk_tls_module_slot;

extern "C" {
typedef int32_t (*M2mByteReader)(PPCContext* ctx, uint32_t address);

// Clears the three slots (generation 1), unsets this thread's module slot,
// clears the boot module and the import model.
void gk_modules_reset(void);

// Kernel folio entry points; errors are negative 32-bit values.
uint32_t gk_OpenModule(uint32_t path, uint32_t type, uint32_t reserved);
uint32_t gk_CloseModule(uint32_t module_item);
uint32_t gk_FindCurrentModule(void);
uint32_t gk_ImportByName(uint32_t module_item, uint32_t name);
uint32_t gk_UnimportByName(uint32_t module_item, uint32_t name);

// Task references: a task created in a module takes one (returning the
// slot's current item, 0 for a bad slot); its end drops it again.
uint32_t gk_module_task_retain(uint32_t slot);
void gk_module_task_release(uint32_t slot, uint32_t module_item);

uint32_t gk_current_module_slot(void);
uint32_t gk_current_module_item(void);
void m2_guest_set_boot_module(uint32_t slot, uint32_t module_item);
void m2_guest_set_boot_module_host(uint32_t slot, uint32_t module_item);
uint32_t m2_guest_shooter_active(void);
// 1 when the module booted last is the game's (its slot set with an item).
uint32_t m2_guest_game_active(void);

// Guest string copy.
int32_t m2m_rd8_guest(PPCContext* ctx, uint32_t address);
int32_t m2m_copy_guest_string(PPCContext* ctx, M2mByteReader reader, uint32_t address, char* buffer,
                              uint32_t capacity);

// Import model.
void m2m_init(void);
uint32_t m2m_find_current_module(void);
int32_t m2m_import_by_name(uint32_t module_item, const char* name);
uint32_t m2m_import_folio(uint32_t item);

// Services of the task layer used here (weak defaults in gk_os_fallbacks.cpp).
// The module slot and item kept in the calling guest task's record; returns
// 0 when the caller is no guest task.
int32_t gk_task_current_module(uint32_t* slot, uint32_t* module_item);
// The 2D shooter's frame sequence word (raised when the shooter boots).
uint32_t* m2_shooter_frame_sequence_word(void);
}
