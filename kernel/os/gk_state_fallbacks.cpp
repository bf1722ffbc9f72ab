// Link-time defaults for what the guest-OS state and the task layer use from
// neighbouring services (modules, heap, boot path, control ports, audio,
// graphics, MPEG, filesystem, event broker) and for the kernel handlers those
// services provide. Each is weak: the real definition replaces it wherever
// one is linked in. Handlers answer 0 (or do nothing).
#include <cstdint>
#include <mutex>

#include "kernel/os/gk_messages.h"
#include "kernel/os/gk_state.h"

// Module slot of the code running on this thread; 3 or more means unset.
// The module service defines the real one.
__attribute__((weak)) thread_local uint32_t gk_tls_module_slot = 0xFFFFFFFFu;

namespace {
std::recursive_mutex& audio_graph_lock() {
    static std::recursive_mutex m;
    return m;
}
std::mutex& audio_timer_lock() {
    static std::mutex m;
    return m;
}
}  // namespace

extern "C" {

__attribute__((weak)) uint32_t g_gk_main_argc = 0;
__attribute__((weak)) uint32_t g_gk_main_argv_ea = 0;

// ---- modules and heap ----------------------------------------------------------
__attribute__((weak)) void gk_os_bind(void*, PPCContext*) {}
__attribute__((weak)) void gk_os_unbind(void) {}
__attribute__((weak)) void gk_heap_reset(void) {}
__attribute__((weak)) void gk_modules_reset(void) { gk_tls_module_slot = 0xFFFFFFFFu; }
// Without the module table every module is open at generation 1.
__attribute__((weak)) uint32_t gk_module_task_retain(uint32_t slot) {
    return slot < 3 ? (1u << 12) | (slot << 4) | 8u : 0u;
}
__attribute__((weak)) void gk_module_task_release(uint32_t, uint32_t) {}
__attribute__((weak)) int32_t gk_module_find_item(uint32_t module_item, uint32_t* open_count) {
    for (uint32_t s = 0; s < 3; ++s) {
        if (module_item == ((1u << 12) | (s << 4) | 8u)) {
            if (open_count) *open_count = 1;
            return static_cast<int32_t>(s);
        }
    }
    return -1;
}
__attribute__((weak)) uint32_t gk_module_tls_get(void) { return gk_tls_module_slot; }
__attribute__((weak)) void gk_module_tls_set(uint32_t slot) { gk_tls_module_slot = slot; }

// ---- boot path and control ports -------------------------------------------------
__attribute__((weak)) void m2_guest_publish_main_task(uint32_t, Item, Item) {}

// ---- audio, graphics, MPEG, filesystem, event broker -------------------------------
__attribute__((weak)) void m2_audio_graph_lock(void) { audio_graph_lock().lock(); }
__attribute__((weak)) void m2_audio_graph_unlock(void) { audio_graph_lock().unlock(); }
__attribute__((weak)) void m2_audio_timer_lock(void) { audio_timer_lock().lock(); }
__attribute__((weak)) void m2_audio_timer_unlock(void) { audio_timer_lock().unlock(); }
__attribute__((weak)) void m2_audio_clock_reset(void) {}
__attribute__((weak)) void gk_audio_destroy_item_state(GuestItemRecord*) {}
__attribute__((weak)) void gk_audio_destroy_shared_space(void) {}
__attribute__((weak)) void gk_audio_patch_reset(void) {}
__attribute__((weak)) void m2_iff_reset_states(void) {}

// ---- kernel handlers of other services -------------------------------------------
__attribute__((weak)) uint32_t gk_ReallocMem(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
__attribute__((weak)) uint32_t gk_AllocMem(uint32_t, uint32_t) { return 0; }
__attribute__((weak)) uint32_t gk_AllocMemMasked(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
__attribute__((weak)) uint32_t gk_AllocMemDebug(uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
__attribute__((weak)) void gk_FreeMem(uint32_t, uint32_t) {}
__attribute__((weak)) uint32_t gk_memset(uint32_t, uint32_t, uint32_t) { return 0; }
__attribute__((weak)) uint32_t gk_memmove(uint32_t, uint32_t, uint32_t) { return 0; }
__attribute__((weak)) uint32_t gk_OpenModule(uint32_t, uint32_t, uint32_t) { return 0; }
__attribute__((weak)) uint32_t gk_CloseModule(uint32_t) { return 0; }
__attribute__((weak)) uint32_t gk_ImportByName(uint32_t, uint32_t) { return 0; }
__attribute__((weak)) uint32_t gk_FindCurrentModule(void) { return 0; }
__attribute__((weak)) uint32_t gk_strlen(uint32_t) { return 0; }
__attribute__((weak)) uint32_t gk_strcpy(uint32_t, uint32_t) { return 0; }
__attribute__((weak)) uint32_t gk_strcat(uint32_t, uint32_t) { return 0; }
__attribute__((weak)) float gk_utof(uint32_t) { return 0.0f; }
__attribute__((weak)) uint32_t gk_va_arg(uint32_t, uint32_t) { return 0; }
__attribute__((weak)) void gk_FreeMemDebug(uint32_t, uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) uint32_t gk_strncpy(uint32_t, uint32_t, uint32_t) { return 0; }
__attribute__((weak)) uint32_t gk_toupper(uint32_t) { return 0; }
__attribute__((weak)) uint32_t gk_FindNamedNode(uint32_t, uint32_t) { return 0; }
__attribute__((weak)) void gk_UniversalInsertNode(uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) uint32_t gk_FindTagArg(uint32_t, uint32_t) { return 0; }
__attribute__((weak)) void gk_GetMemInfo(uint32_t, uint32_t, uint32_t) {}
__attribute__((weak)) uint32_t gk_UnimportByName(uint32_t, uint32_t) { return 0; }
__attribute__((weak)) void gk_PrepList(uint32_t) {}
__attribute__((weak)) void gk_RemNode(uint32_t) {}
__attribute__((weak)) void gk_AddTail(uint32_t, uint32_t) {}
__attribute__((weak)) uint32_t gk_RemTail(uint32_t) { return 0; }
__attribute__((weak)) void gk_AddHead(uint32_t, uint32_t) {}
__attribute__((weak)) uint32_t gk_RemHead(uint32_t) { return 0; }
__attribute__((weak)) uint32_t gk_ReadHardwareRandomNumber(void) { return 0; }

}  // extern "C"
