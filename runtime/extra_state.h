// The runtime's extra block of a save state: the guest state that lives in
// host memory rather than in guest memory. It carries the guest kernel's
// record (ports, messages, IO requests, task slots, semaphores, counters),
// the guest-OS state (items, small and buffered messages, task records with
// their register contexts), the heap's records and page map and the guest
// time base.
//
// Layout: one fixed part (GuestExtraState, 145,592 bytes) followed by N heap
// records of 24 bytes. Every number is in host (little-endian) byte order,
// the saved guest registers included; unused bytes are zero.
//
// A save is taken only while every guest task is parked (no task other than
// the caller holds the kernel's run token), so the records it copies form one
// consistent snapshot; a save at any other moment is refused. A load runs once
// on a fresh, bound kernel with no task, after guest memory was restored. It
// checks the whole block first and changes nothing when any check fails,
// including when a saved task could not be brought back to life.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/os/gk_heap.h"
#include "kernel/sched/guest_kernel.h"

constexpr uint32_t M2_EXTRA_STATE_MAGIC = 0x4D324558u;
constexpr uint32_t M2_EXTRA_STATE_VERSION = 23u;
constexpr uint32_t M2_EXTRA_STATE_FIXED_SIZE = 145592u;
constexpr uint32_t M2_EXTRA_STATE_HEAP_RECORD_SIZE = 24u;

// The fixed part of the block, field for field in block order.
struct GuestExtraState {
    uint32_t magic;
    uint32_t version;
    uint32_t fixed_size;
    uint32_t heap_high_water;
    uint32_t heap_record_count;
    uint8_t heap_page_map[tessel::gk::kHeapPages];  // one byte per 4 KB page, 0 or 1
    // Guest-OS words.
    uint32_t small_msg_generation;
    uint32_t item_generation;
    uint32_t te_write_pointer;
    uint32_t te_read_pointer;
    uint32_t dspp_frame_counter;
    uint32_t mixer_graph_words[2];  // the two audio words after the frame counter
    // Kernel counters.
    uint32_t kernel_item_generation;
    uint32_t host_allocated_signals;
    uint32_t host_pending_signals;  // written, not read back
    uint32_t buffered_msg_flags;    // bit i: buffered message i in use
    // Item records.
    uint32_t item_in_use[256];
    uint32_t item_generation_of[256];
    uint32_t item_content_type[256];
    uint32_t item_name_word[256];
    // Small-message slots.
    uint32_t small_msg_in_use[16];
    uint32_t small_msg_generation_of[16];
    // Guest task records and their register contexts.
    uint32_t task_in_use[M2K_MAX_TASKS];
    uint32_t task_guest_entry[M2K_MAX_TASKS];
    uint32_t task_pc[M2K_MAX_TASKS];
    uint32_t task_context_saved[M2K_MAX_TASKS];
    uint32_t task_gpr[M2K_MAX_TASKS][32];
    uint32_t task_fpr[M2K_MAX_TASKS][32];  // bit patterns of the single-precision registers
    uint32_t task_spr[M2K_MAX_TASKS][4];   // cr, lr, ctr, xer
    // Kernel records, byte for byte (IO deadlines as time left).
    KernelPort ports[M2K_MAX_PORTS];
    KernelMessage messages[M2K_MAX_MESSAGES];
    KernelIoRequest ioreqs[M2K_MAX_IOREQS];
    // Kernel task slots.
    uint32_t slot_generation[M2K_MAX_TASKS];
    uint32_t slot_in_use[M2K_MAX_TASKS];
    uint32_t slot_state[M2K_MAX_TASKS];
    uint32_t slot_priority[M2K_MAX_TASKS];
    uint32_t slot_allocated_signals[M2K_MAX_TASKS];
    uint32_t slot_pending_signals[M2K_MAX_TASKS];
    uint32_t slot_entry_argument[M2K_MAX_TASKS];
    uint32_t slot_exit_status[M2K_MAX_TASKS];
    uint32_t slot_exit_notify_port[M2K_MAX_TASKS];
    uint32_t slot_exit_notify_word[M2K_MAX_TASKS];
    KernelSemaphore semaphores[M2K_MAX_SEMAPHORES];
    uint64_t io_completion_sequence;
    uint64_t vbl_count;
    uint64_t time_base_offset_ticks;
};

static_assert(sizeof(GuestExtraState) == M2_EXTRA_STATE_FIXED_SIZE);
static_assert(offsetof(GuestExtraState, heap_page_map) == 20);
static_assert(offsetof(GuestExtraState, small_msg_generation) == 64532);
static_assert(offsetof(GuestExtraState, item_generation) == 64536);
static_assert(offsetof(GuestExtraState, te_write_pointer) == 64540);
static_assert(offsetof(GuestExtraState, te_read_pointer) == 64544);
static_assert(offsetof(GuestExtraState, dspp_frame_counter) == 64548);
static_assert(offsetof(GuestExtraState, mixer_graph_words) == 64552);
static_assert(offsetof(GuestExtraState, kernel_item_generation) == 64560);
static_assert(offsetof(GuestExtraState, host_allocated_signals) == 64564);
static_assert(offsetof(GuestExtraState, host_pending_signals) == 64568);
static_assert(offsetof(GuestExtraState, buffered_msg_flags) == 64572);
static_assert(offsetof(GuestExtraState, item_in_use) == 64576);
static_assert(offsetof(GuestExtraState, item_generation_of) == 65600);
static_assert(offsetof(GuestExtraState, item_content_type) == 66624);
static_assert(offsetof(GuestExtraState, item_name_word) == 67648);
static_assert(offsetof(GuestExtraState, small_msg_in_use) == 68672);
static_assert(offsetof(GuestExtraState, small_msg_generation_of) == 68736);
static_assert(offsetof(GuestExtraState, task_in_use) == 68800);
static_assert(offsetof(GuestExtraState, task_guest_entry) == 68848);
static_assert(offsetof(GuestExtraState, task_pc) == 68896);
static_assert(offsetof(GuestExtraState, task_context_saved) == 68944);
static_assert(offsetof(GuestExtraState, task_gpr) == 68992);
static_assert(offsetof(GuestExtraState, task_fpr) == 70528);
static_assert(offsetof(GuestExtraState, task_spr) == 72064);
static_assert(offsetof(GuestExtraState, ports) == 72256);
static_assert(offsetof(GuestExtraState, messages) == 75072);
static_assert(offsetof(GuestExtraState, ioreqs) == 124224);
static_assert(offsetof(GuestExtraState, slot_generation) == 139584);
static_assert(offsetof(GuestExtraState, slot_in_use) == 139632);
static_assert(offsetof(GuestExtraState, slot_state) == 139680);
static_assert(offsetof(GuestExtraState, slot_priority) == 139728);
static_assert(offsetof(GuestExtraState, slot_allocated_signals) == 139776);
static_assert(offsetof(GuestExtraState, slot_pending_signals) == 139824);
static_assert(offsetof(GuestExtraState, slot_entry_argument) == 139872);
static_assert(offsetof(GuestExtraState, slot_exit_status) == 139920);
static_assert(offsetof(GuestExtraState, slot_exit_notify_port) == 139968);
static_assert(offsetof(GuestExtraState, slot_exit_notify_word) == 140016);
static_assert(offsetof(GuestExtraState, semaphores) == 140064);
static_assert(offsetof(GuestExtraState, io_completion_sequence) == 145568);
static_assert(offsetof(GuestExtraState, vbl_count) == 145576);
static_assert(offsetof(GuestExtraState, time_base_offset_ticks) == 145584);

// One row of the table of running tasks that can continue after a load: a
// task whose entry (a text offset of the game) was parked at park_pc goes on
// in the translated function resume_function, which carries a resume point
// there.
struct GuestContinuation {
    uint32_t entry;
    uint32_t park_pc;
    uint32_t resume_function;
};

namespace tessel {
// Adds rows to the table, as dispatch rows are added: the game's own rows
// are always present, a row whose (entry, park_pc) is already present is
// refused with a message (the first registration wins). Registration happens
// before any guest code runs. Returns the number of rows added.
size_t register_continuation_rows(const GuestContinuation* rows, size_t count);
// Removes every registered row (the game's own rows stay).
void reset_continuation_rows();
}  // namespace tessel

extern "C" {
// The rows, and the row of (entry, pc) or null.
const GuestContinuation* m2_guest_continuations(size_t* count);
const GuestContinuation* m2_guest_continuation_find(uint32_t entry_offset, uint32_t pc);
// 145,592 + 24 x N, with N the heap's record count (read under the heap lock).
uint64_t m2_guest_extra_state_size(void);
// Writes the block: 0 with *out_size set, -1 (nothing written) for a null
// buffer or size pointer, a capacity too small for the block, or a guest task
// that is running guest code.
int32_t m2_guest_extra_state_save(void* out, uint64_t capacity, uint64_t* out_size);
// Checks a block as the load does and changes nothing: 0 when a load would
// be accepted, -1 when it would be refused.
int32_t m2_guest_extra_state_check(const void* block, uint64_t length);
// The check a save makes of the block it has just taken: whether a load into
// a fresh kernel would accept it (the tasks of the live kernel that saved it
// do not count against it). Prints nothing; 0, or -1 with the reason (which
// task and pc cannot continue, for one) in reason.
int32_t m2_guest_extra_state_check_saved(const void* block, uint64_t length, char* reason, uint64_t reason_size);
// Restores a block: 0 when everything was restored and every saved task that
// was to run runs again; -1 when the block is refused (nothing changed) or,
// after the restore, a task thread could not be started.
int32_t m2_guest_extra_state_load(const void* block, uint64_t length);
// The same, with a step that runs once the records are restored and before
// any saved task runs again: host-side state that the block does not carry
// (the devices' records) is rebuilt there from the restored state.
int32_t m2_guest_extra_state_load_rebuilding(const void* block, uint64_t length, void (*rebuild)(void));
}
