// The runtime's front door: the boot register context and guest memory, the
// kernel installation with its registry of kernel-folio handlers, the boot of
// the chosen guest program (boot program, game or 2D shooter), the main task
// the host paces, the VBL entry points and the runtime shutdown.
//
// Boot, restore, the VBL entries, the queries and shutdown run on the main
// thread; m2_guest_publish_main_task runs on the guest thread that creates
// the application task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/boot_services.h"
#include "kernel/sched/guest_kernel.h"
#include "runtime/ppc_context.h"

// Guest scratch used by the boot: the module path (also the first task's
// name) and the boot program's task tag list.
constexpr uint32_t M2_BOOT_SCRATCH_PATH = 0x3f3000u;
constexpr uint32_t M2_BOOT_SCRATCH_TAGS = 0x3f3020u;
// Text offsets of the guest main entries.
constexpr uint32_t M2_GAME_MAIN_OFFSET = 0x1ef6cu;
constexpr uint32_t M2_SHOOTER_MAIN_OFFSET = 0x2a0u;
// Kernel ordinals registered at installation.
constexpr size_t M2_KERNEL_ORDINAL_COUNT = 98;

extern "C" {
// The one kernel record, and a pointer to it while the kernel is installed.
extern M2Kernel g_guest_kernel_ctx;
extern M2Kernel* g_guest_kernel_binding;
// Task item of the guest main task (0 when none) and its publication count.
extern uint32_t g_main_thread;
extern uint32_t g_main_publish_seq;

// ---- Context and memory ------------------------------------------------------
// The boot context; created on first use with its zero-filled guest memory,
// which is then prepared by guest_mem_init. Never freed.
PPCContext* m2_recomp_context(void);
// The boot context, or null before it exists; never allocates.
PPCContext* m2_guest_ctx_for_trace(void);

// ---- Kernel installation ---------------------------------------------------
void guest_kernel_install(void);
int32_t m2_kernel_dispatch_register(uint32_t ordinal, M2KernelHandler handler);
int32_t m2_recomp_kernel_ordinal_registered(uint32_t ordinal);

// ---- Boot --------------------------------------------------------------------
// 0 when the first task was created (for the boot program: and the
// application task published); 2 on a boot failure; in the synchronous
// fallback, the guest main's exit status or returned r3.
uint32_t m2_game_entry(void);
// 0 clears the staged main arguments; 1 stages M2_GUEST_ARGS behind "zolt".
void m2_stage_game_args(int32_t initial_count);
int32_t m2_sync_main_call(void);

// ---- Save-state restore --------------------------------------------------------
// 0 when the runtime is ready for a restore; -1 when refused (a main task
// exists); 2 when the game image could not be installed.
int32_t m2_guest_prepare_restore(void);
void m2_guest_restore_main_task(uint32_t task_item);

// ---- Main task -----------------------------------------------------------------
void m2_guest_publish_main_task(uint32_t module_slot, uint32_t task_item, uint32_t module_item);
int32_t m2_guest_main_query(int32_t* state, int32_t* status);
int32_t m2_guest_live_task_count(void);

// ---- VBL entry points ----------------------------------------------------------
// One VBL: timer tick, the main task's VBL signal and the graphics state's
// VBL waiters, then (paced) a frame permit.
uint32_t m2_guest_signal_vbl(void);
// The same VBL without the permit.
uint32_t m2_guest_signal_vbl_only(void);
// 1 when the guest waits for the next VBL (a gstate VBL waiter, or the main
// task blocked in a signal wait for the VBL signal): what it does before that
// VBL is done.
uint32_t m2_guest_waits_for_vbl(void);
// 1 when no guest task runs guest code or waits for the run token: every
// task waits for something (a signal, a message, IO, the VBL, its frame
// permit), so what the host gives the guest next meets it at the same point
// of its work on any machine. 1 too with no kernel bound.
uint32_t m2_guest_tasks_idle(void);
// The frame permit alone (nothing when pacing is off).
uint32_t m2_guest_grant_frame_permit(void);

// ---- Shutdown ------------------------------------------------------------------
// Ends every guest task at quit through the kernel's exit path: each task's
// blocking wait returns and the task leaves through its exit guard as the
// kernel's Exit does, its end reclaiming what it owned; waits up to
// bound_ms for all of them. Prints what the guest holds before and after;
// returns the number of tasks still running (0 when all ended).
int32_t m2_guest_end_tasks(uint32_t bound_ms);
void m2_recomp_shutdown(void);
}
