/*
 * Turns guest module paths into items that carry a slot and its generation, and works out which
 * program the running code belongs to. Opens and task references are counted per slot; when both
 * are gone the generation moves on, so items handed out earlier stop matching. Imports are granted
 * only to the current module, found from the thread's slot, then the guest task's record, then the
 * boot slot. Module records change under gk_module_lock, while the boot slot is accessed
 * atomically. A separate small import model at the end keeps its own generation counter.
 */
#include "kernel/os/gk_modules.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "kernel/os/gk_os_binding.h"
#include "runtime/frame_pacing.h"
#include "runtime/recomp_hooks.h"

// Not recursive: current_item takes it, so gk_current_module_item and the import calls that use it
// must run without it held.
std::mutex gk_module_lock;
constinit thread_local uint32_t gk_tls_module_slot = tessel::gk::kModuleUnset;

namespace tessel::gk {

// Row order matters, because gk_ImportByName builds its item from the row index and not from the
// folio number. A mask of 0x3 admits slots 0 and 1, 0x2 only slot 1, 0x7 all three.
const GuestFolioImport g_imports[9] = {
    {"audio", 6, 0x3},    {"audiopatch", 5, 0x1},       {"graphics", 3, 0x7},
    {"iff", 2, 0x3},      {"filesystem", 4, 0x7},       {"gstate", 8, 0x2},
    {"font", 9, 0x2},     {"kernel", 1, 0x7},           {"mpegaudiodecoder", 7, 0x1},
};

GkModuleState& module_state() {
    static GkModuleState s{};
    return s;
}

namespace {

constexpr uint32_t kErrDead = 0xffffffffu;      // -1
constexpr uint32_t kErrNotFound = 0xfffffffeu;  // -2
constexpr uint32_t kErrBadArg = 0xfffffffdu;    // -3

struct ModuleName {
    const char* name;
    uint32_t slot;
};
constexpr ModuleName kModuleNames[] = {
    {"game", 0},       {"driving/game", 0},    {"driving/game.m2", 0},
    {"blastfield", 1}, {"../blastfield", 1},   {"blastfield/blastfield", 1},
    {"zolt_shell", 2}, {"ZuruzuZo", 2},        {"ZuruzuZo.m2", 2},
};

// Folds only ASCII A-Z, so the result does not depend on the locale. A name that is a prefix of
// the other fails where its NUL meets a letter.
bool same_name(const char* a, const char* b) {
    for (;; ++a, ++b) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
        if (x == 0) return true;
    }
}

// Generation of a slot, taking a stored 0 as 1. Caller holds the lock.
uint32_t generation_of(GkModuleRecord& m) {
    if (m.generation == 0) m.generation = 1;
    return m.generation;
}

// Caller holds the lock and has seen both counts at zero. The generation wraps from 0xfffff to 1,
// skipping 0, which generation_of would read as 1 anyway.
void retire(GkModuleRecord& m) {
    m.has_tasks = 0;
    uint32_t g = (generation_of(m) + 1) & 0xfffffu;
    m.generation = g ? g : 1;
}

uint32_t current_item_locked(uint32_t slot) {
    return module_item(slot, generation_of(module_state().modules[slot]));
}

uint32_t current_item(uint32_t slot) {
    std::lock_guard<std::mutex> lock(gk_module_lock);
    return current_item_locked(slot);
}

// Copies a guest name of at most 64 bytes; returns 0 or the error code.
int32_t copy_name(PPCContext* ctx, uint32_t address, char (&buf)[kModuleNameMax]) {
    // The length is dropped on success. A name of 63 characters still fits; 64 bytes without a NUL
    // give -3, and an unreadable byte gives -5.
    int32_t n = m2m_copy_guest_string(ctx, m2m_rd8_guest, address, buf, kModuleNameMax);
    return n < 0 ? n : 0;
}

// Shared checks and search of ImportByName and UnimportByName: the row
// index, or a negative error.
int32_t find_import(uint32_t module, uint32_t name_ea) {
    PPCContext* ctx = gk_os_bound_context();
    if (!ctx || module != gk_current_module_item()) return -1;
    char name[kModuleNameMax];
    if (int32_t e = copy_name(ctx, name_ea, name)) return e;
    // The slot is always below 3 here, so the mask shift stays in range. A folio that exists but
    // is closed to this slot answers -2, just like an unknown name: "gstate" has mask 0x2, so slot
    // 0 gets -2 and slot 1 gets row 5.
    const uint32_t slot = gk_current_module_slot();
    for (int32_t row = 0; row < 9; ++row)
        if ((g_imports[row].mask >> slot & 1u) && same_name(g_imports[row].name, name)) return row;
    return -2;
}

void set_boot(uint32_t slot, uint32_t item) {
    GkModuleState& s = module_state();
    uint32_t prev = __atomic_load_n(&s.boot_slot, __ATOMIC_ACQUIRE);
    // Only a change to slot 1 raises the frame sequence, and this happens before the new boot slot
    // is published. A failed exchange reloads cur, so the loop ends as soon as another thread has
    // stored an equal or higher value, and the word is never lowered.
    if (slot == 1 && prev != 1) {
        PPCContext* c = gk_os_service_context();
        if (!c) c = m2_guest_ctx_for_trace();
        uint32_t* seq = m2_shooter_frame_sequence_word();
        if (c && c->mem && seq) {
            const uint32_t frame = m2_guest_frame_number();
            uint32_t cur = __atomic_load_n(seq, __ATOMIC_ACQUIRE);
            while (cur < frame &&
                   !__atomic_compare_exchange_n(seq, &cur, frame, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            }
        }
    }
    __atomic_exchange_n(&s.boot_slot, slot, __ATOMIC_ACQ_REL);
    s.boot_item = item;
}

}  // namespace
}  // namespace tessel::gk

using namespace tessel::gk;

extern "C" {

void gk_modules_reset(void) {
    m2m_init();
    {
        std::lock_guard<std::mutex> lock(gk_module_lock);
        for (auto& m : module_state().modules) m = GkModuleRecord{1, 0, 0, 0};
    }
    gk_tls_module_slot = kModuleUnset;
    __atomic_store_n(&module_state().boot_slot, 0u, __ATOMIC_RELEASE);
    module_state().boot_item = 0;
}

// Type is only range-checked and logged. Repeated opens return the same item while the generation
// lasts, each adding one to open_count: slot 1 at generation 1 gives 0x1018.
uint32_t gk_OpenModule(uint32_t path, uint32_t type, uint32_t reserved) {
    PPCContext* ctx = gk_os_bound_context();
    if (!ctx) return kErrDead;
    if (type > 1 || reserved != 0) return kErrBadArg;
    char name[kModuleNameMax];
    if (int32_t e = copy_name(ctx, path, name)) return static_cast<uint32_t>(e);
    uint32_t slot = kModuleUnset;
    for (const auto& n : kModuleNames)
        if (same_name(n.name, name)) slot = n.slot;
    if (slot == kModuleUnset) return kErrNotFound;
    uint32_t item;
    {
        std::lock_guard<std::mutex> lock(gk_module_lock);
        GkModuleRecord& m = module_state().modules[slot];
        ++m.open_count;
        m.has_tasks = 1;
        item = current_item_locked(slot);
    }
    std::fprintf(stderr, "[m2k] OpenModule path=%s type=%u item=%#x\n", name, type, item);
    return item;
}

uint32_t gk_CloseModule(uint32_t item) {
    {
        std::lock_guard<std::mutex> lock(gk_module_lock);
        GkModuleRecord* m = nullptr;
        // Matching on the current item makes a stale one fail with -1, as does a slot with no
        // opens left, so open_count cannot wrap below zero.
        for (uint32_t s = 0; s < kModuleSlots; ++s)
            if (current_item_locked(s) == item) m = &module_state().modules[s];
        if (!m || m->open_count == 0) return kErrDead;
        // With tasks still running the item stays valid, and the last gk_module_task_release
        // retires the slot instead. After slot 1 retires from generation 1, the next open returns
        // 0x2018.
        if (--m->open_count == 0 && m->task_refs == 0) retire(*m);
    }
    std::fprintf(stderr, "[m2k] CloseModule item=%#x\n", item);
    return 0;
}

uint32_t gk_FindCurrentModule(void) { return gk_os_bound_context() ? gk_current_module_item() : 0; }

uint32_t gk_ImportByName(uint32_t module, uint32_t name) {
    int32_t row = find_import(module, name);
    if (row < 0) return static_cast<uint32_t>(row);
    // Row 0 gives 0x1016 and row 2 gives 0x1036. Nothing is recorded, so importing again returns
    // the same item and gk_UnimportByName only repeats the checks.
    return static_cast<uint32_t>(row + 1) << 4 | 0x1006u;
}

uint32_t gk_UnimportByName(uint32_t module, uint32_t name) {
    int32_t row = find_import(module, name);
    return row < 0 ? static_cast<uint32_t>(row) : 0;
}

uint32_t gk_module_task_retain(uint32_t slot) {
    if (slot >= kModuleSlots) return 0;
    std::lock_guard<std::mutex> lock(gk_module_lock);
    GkModuleRecord& m = module_state().modules[slot];
    ++m.task_refs;
    m.has_tasks = 1;
    return current_item_locked(slot);
}

void gk_module_task_release(uint32_t slot, uint32_t item) {
    if (slot >= kModuleSlots) return;
    std::lock_guard<std::mutex> lock(gk_module_lock);
    // A release that carries an older generation's item is ignored, so it cannot take a reference
    // from tasks counted since.
    if (current_item_locked(slot) != item) return;
    GkModuleRecord& m = module_state().modules[slot];
    if (m.task_refs > 0) --m.task_refs;
    if (m.open_count == 0 && m.task_refs == 0) retire(m);
}

int32_t gk_module_find_item(uint32_t module_item, uint32_t* open_count) {
    std::lock_guard<std::mutex> lock(gk_module_lock);
    for (uint32_t slot = 0; slot < kModuleSlots; ++slot) {
        if (current_item_locked(slot) != module_item) continue;
        if (open_count) *open_count = module_state().modules[slot].open_count;
        return static_cast<int32_t>(slot);
    }
    return -1;
}

uint32_t gk_module_tls_get(void) { return gk_tls_module_slot; }

void gk_module_tls_set(uint32_t slot) { gk_tls_module_slot = slot; }

// The thread's own slot wins over the task's record, and the boot slot is the fallback. The result
// is always a valid index into modules[].
uint32_t gk_current_module_slot(void) {
    if (gk_tls_module_slot < kModuleSlots) return gk_tls_module_slot;
    if (gk_os_bound_context()) {
        uint32_t slot = kModuleUnset, item = 0;
        if (gk_task_current_module(&slot, &item) && slot < kModuleSlots) return slot;
    }
    uint32_t boot = __atomic_load_n(&module_state().boot_slot, __ATOMIC_ACQUIRE);
    return boot < kModuleSlots ? boot : 0;
}

uint32_t gk_current_module_item(void) {
    const uint32_t slot = gk_current_module_slot();
    uint32_t task_slot = kModuleUnset, task_item = 0;
    // The task's recorded item counts only if its slot is the one chosen, since a slot set on the
    // thread may name another module.
    if (gk_task_current_module(&task_slot, &task_item) && task_slot == slot && task_item != 0) return task_item;
    const uint32_t current = current_item(slot);
    const GkModuleState& s = module_state();
    if (slot == __atomic_load_n(&s.boot_slot, __ATOMIC_ACQUIRE) && s.boot_item == current) return s.boot_item;
    return current;
}

void m2_guest_set_boot_module(uint32_t slot, uint32_t item) {
    if (slot >= kModuleSlots) return;
    set_boot(slot, item);
    gk_tls_module_slot = slot;
}

// Unlike m2_guest_set_boot_module, leaves the calling thread's own module slot as it was.
void m2_guest_set_boot_module_host(uint32_t slot, uint32_t item) {
    if (slot >= kModuleSlots) return;
    set_boot(slot, item);
}

uint32_t m2_guest_shooter_active(void) {
    return __atomic_load_n(&module_state().boot_slot, __ATOMIC_ACQUIRE) == 1 ? 1 : 0;
}

// Module slot 0 holds the game's image (slot 1 the shooter's, 2 the boot program's).
constexpr uint32_t kGameSlot = 0;

uint32_t m2_guest_game_active(void) {
    const GkModuleState& s = module_state();
    // The item test is needed because gk_modules_reset leaves the boot slot at 0, which is also
    // the game's slot.
    return __atomic_load_n(&s.boot_slot, __ATOMIC_ACQUIRE) == kGameSlot && s.boot_item != 0 ? 1 : 0;
}

int32_t m2m_rd8_guest(PPCContext* ctx, uint32_t address) {
    if (!ctx || !ctx->mem || address > 0x0fffffffu) return -5;
    return ctx->mem[address];
}

// Returns the length without the NUL. On an unreadable byte the buffer becomes an empty string; on
// overlong input it keeps the first capacity - 1 bytes, terminated, and the result is -3.
int32_t m2m_copy_guest_string(PPCContext* ctx, M2mByteReader reader, uint32_t address, char* buffer,
                              uint32_t capacity) {
    if (!buffer || capacity == 0 || !reader) return -3;
    for (uint32_t i = 0; i < capacity; ++i) {
        // An address that wraps past 2^32 is as unreadable as one past the end.
        int32_t b = address + i < address ? -5 : reader(ctx, address + i);
        if (b < 0) {
            buffer[0] = 0;
            return -5;
        }
        buffer[i] = static_cast<char>(b);
        if (b == 0) return static_cast<int32_t>(i);
    }
    buffer[capacity - 1] = 0;
    return -3;
}

void m2m_init(void) {
    GkModuleState& s = module_state();
    s.loader_generation = 0;
    s.loader_current_module = 0;
    std::memset(s.loader_imports, 0, sizeof s.loader_imports);
}

uint32_t m2m_find_current_module(void) {
    GkModuleState& s = module_state();
    // The item is made once and kept until m2m_init. From a cleared state it is 0x1001.
    if (s.loader_current_module == 0) s.loader_current_module = (++s.loader_generation & 0xfffffu) << 12 | 1u;
    return s.loader_current_module;
}

int32_t m2m_import_by_name(uint32_t module, const char* name) {
    GkModuleState& s = module_state();
    // m2m_find_current_module must have run first, since a module of 0 is refused.
    if (!name || module == 0 || module != s.loader_current_module || !same_name(name, "audio")) return -2;
    int32_t slot = -1;
    // An existing import of folio 6 is reused, so a repeated call returns the same item. The first
    // import after item 0x1001 takes generation 2 in slot 0 and returns 0x2002.
    for (int32_t i = 0; i < 8 && slot < 0; ++i)
        if (s.loader_imports[i].in_use && s.loader_imports[i].folio == 6) slot = i;
    for (int32_t i = 0; i < 8 && slot < 0; ++i) {
        if (!s.loader_imports[i].in_use) {
            s.loader_imports[i] = GkImportSlot{1, ++s.loader_generation & 0xfffffu, 6};
            slot = i;
        }
    }
    if (slot < 0) return -4;
    return static_cast<int32_t>(s.loader_imports[slot].generation << 12 | static_cast<uint32_t>(slot) << 4 | 2u);
}

uint32_t m2m_import_folio(uint32_t item) {
    if ((item & 0xfu) != 2) return 0;
    uint32_t slot = item >> 4 & 0xffu;
    // The slot field can hold up to 255, so it is bounded before indexing the eight entries. Item
    // 0x2002 decodes to slot 0, generation 2.
    if (slot >= 8) return 0;
    const GkImportSlot& e = module_state().loader_imports[slot];
    if (!e.in_use || e.generation != item >> 12) return 0;
    return e.folio;
}
}
