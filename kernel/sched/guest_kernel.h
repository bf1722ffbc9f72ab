// The guest kernel: the host-code model of the console operating system's
// multitasking core. One M2Kernel record holds every kernel object the guest
// can name; one mutex guards it and one always-broadcast condition wakes every
// waiter after any change.
//
// Guest tasks are host threads, but only the holder of the kernel's run token
// executes guest code. The token changes hands only inside the kernel: at a
// kernel boundary (every selector call), in every blocking wait (the wait
// gives the token back and takes it again before returning) and when a task
// ends. The token always goes to the best ready task: highest priority first;
// equal priorities share by a 124,999-tick quantum.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "runtime/diagnostic_hooks.h"
#include "runtime/ppc_context.h"

using Item = uint32_t;
struct M2Kernel;

// ---------------------------------------------------------------------------
// Sizes, kinds, result codes
// ---------------------------------------------------------------------------
constexpr uint32_t M2K_MAX_TASKS = 12;
constexpr uint32_t M2K_MAX_PORTS = 64;
constexpr uint32_t M2K_MAX_MESSAGES = 1024;
constexpr uint32_t M2K_MAX_IOREQS = 128;
constexpr uint32_t M2K_MAX_SEMAPHORES = 32;
constexpr uint32_t M2K_SEMAPHORE_BASE = 0x7400;
constexpr uint32_t M2K_SEM_SLOTS = 12;  // shared holders and queued waiters

constexpr uint32_t M2K_KIND_PORT = 1;
constexpr uint32_t M2K_KIND_MSG_BANK0 = 2;
constexpr uint32_t M2K_KIND_IOREQ = 3;
constexpr uint32_t M2K_KIND_TASK = 4;
constexpr uint32_t M2K_KIND_MSG_BANK1 = 6;
constexpr uint32_t M2K_KIND_MSG_BANK2 = 12;
constexpr uint32_t M2K_KIND_MSG_BANK3 = 13;
constexpr uint32_t M2K_MESSAGE_KIND_SET = 0x3044;  // bits 2, 6, 12, 13

// Item generations wrap within the 20 bits a handle carries, skipping 0.
constexpr uint32_t M2K_GENERATION_MASK = 0xFFFFF;

// Guest timer ticks per second and the full quantum (15 ms).
constexpr uint64_t M2K_TICKS_PER_SECOND = 8333333;
constexpr uint64_t M2K_QUANTUM_TICKS = 124999;

constexpr int32_t M2K_ERR_DEAD = -1;
constexpr int32_t M2K_ERR_NONE_FREE = -2;
constexpr int32_t M2K_ERR_EMPTY = -3;
constexpr int32_t M2K_ERR_STATE = -4;
constexpr int32_t M2K_ERR_ARG = -5;
constexpr int32_t M2K_ERR_BAD_PRIORITY = static_cast<int32_t>(0xD57B9109u);
constexpr int32_t M2K_ERR_SEM_FLAGS = static_cast<int32_t>(0xD57B9110u);
constexpr int32_t M2K_ERR_SEM_NOT_HELD = static_cast<int32_t>(0xD57B9012u);
constexpr int32_t M2K_ERR_HOLDER_ENDED = static_cast<int32_t>(0xD57B9115u);

// Task states.
constexpr uint8_t M2K_TASK_STARTED = 0;
constexpr uint8_t M2K_TASK_RUNNING = 1;
constexpr uint8_t M2K_TASK_COMPLETED = 2;
constexpr uint8_t M2K_TASK_FAILED = 3;

// Message states.
constexpr uint8_t M2K_MSG_FREE = 0;
constexpr uint8_t M2K_MSG_QUEUED = 1;
constexpr uint8_t M2K_MSG_HELD = 2;
constexpr uint8_t M2K_MSG_REPLYING = 3;
constexpr uint8_t M2K_MSG_IDLE = 4;

// Signal bits with fixed users.
constexpr uint32_t M2K_SIGNAL_IO_DEFAULT = 0x8;
constexpr uint32_t M2K_SIGNAL_CHILD_ENDED = 0x10;
constexpr uint32_t M2K_SIGNAL_FRAME_PERMIT = 0x20;
constexpr uint32_t M2K_TASK_RESERVED_SIGNALS = 0x800000FFu;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------
struct KernelPort {  // 44 bytes, stored byte for byte in save states
    uint32_t generation;
    uint8_t in_use;
    uint8_t pad0[3];
    uint32_t name_word;
    int32_t queue_head;
    int32_t queue_tail;
    uint32_t queued_count;
    int32_t last_reply_result;
    uint32_t signal_mask;
    Item owner;
    uint8_t signal_owned;
    uint8_t pad1[3];
    uint32_t user_word;
};
static_assert(sizeof(KernelPort) == 44);

struct KernelMessage {  // 48 bytes
    uint32_t generation;
    uint8_t state;
    uint8_t reply_flag;
    uint8_t pad0[2];
    int32_t port_index;
    Item creator;
    Item holder;
    uint32_t value1;
    uint32_t value2;
    Item reply_port;
    uint32_t data1;
    uint32_t data2;
    int32_t result;
    int32_t queue_link;
};
static_assert(sizeof(KernelMessage) == 48);

struct KernelIoRequest {  // 120 bytes
    uint32_t generation;
    uint8_t in_use;
    uint8_t state;
    uint8_t pad0[2];
    int32_t result;
    Item device;
    uint32_t command;
    uint32_t argument;
    uint64_t completion_sequence;
    uint32_t completion_signal;
    Item owner;
    Item reply_port;
    Item reply_message;
    uint32_t user_data;
    uint32_t metronome_signal;
    uint64_t metronome_period_us;
    uint64_t metronome_deadline;
    uint8_t one_shot;
    uint8_t pad1[7];
    uint64_t one_shot_delay_us;
    uint64_t one_shot_deadline;
    uint8_t vbl_timer;
    uint8_t vbl_repeat;
    uint16_t reserved;
    uint32_t vbl_target;
    uint32_t vbl_counter;
    uint32_t vbl_repeat_signal;
    uint64_t vbl_completion_count;
};
static_assert(sizeof(KernelIoRequest) == 120);

struct KernelSemaphore {  // 172 bytes
    uint8_t in_use;
    uint8_t shared_mode;
    uint8_t pad0[2];
    uint32_t owner;
    uint32_t owner_count;
    uint32_t holder_ids[M2K_SEM_SLOTS];
    uint32_t holder_counts[M2K_SEM_SLOTS];
    uint32_t waiter_ids[M2K_SEM_SLOTS];
    uint8_t waiter_shared[M2K_SEM_SLOTS];
    uint8_t waiter_count;
    uint8_t pad1[3];
};
static_assert(sizeof(KernelSemaphore) == 172);

using M2kEntry32 = int32_t (*)(M2Kernel*, uint32_t);
using M2kEntryPtr = int32_t (*)(M2Kernel*, void*);

struct KernelTaskSlot {
    uint32_t generation;
    uint8_t in_use;
    uint8_t state;
    uint8_t priority;
    uint8_t waiting_for_signals;
    uint32_t signal_wait_mask;
    uint64_t boundary_count;
    uint64_t quantum;
    uint64_t remaining_quantum;
    uint64_t launch_time;
    uint64_t ready_sequence;
    uint64_t quantum_deadline;
    uint8_t quantum_expired;
    uint8_t deadline_armed;
    uint8_t ready;
    uint8_t preempted;
    uint32_t allocated_signals;
    uint32_t pending_signals;
    uint8_t waiting_on_port;
    Item awaited_port;
    Item awaited_message;
    Item delivered_message;
    uint32_t entry_argument;
    M2kEntry32 entry32;
    M2kEntryPtr entry_ptr;
    void* entry_ptr_argument;
    Item creator;
    int32_t exit_status;
    Item exit_notify_port;
    uint32_t exit_notify_word;
    // Run-token bookkeeping (not part of any saved layout): what a blocked
    // task waits for, so that whoever ends the wait can mark it ready at once.
    Item awaited_task;    // join target
    Item awaited_ioreq;   // IO wait target
    Item watched_port;    // a wait for a port's queue that is not handed messages
    uint8_t has_thread;   // a host thread runs (or is about to run) this slot
};

struct TaskLaunchRecord {
    M2Kernel* kernel;
    uint32_t slot;
};

struct M2Kernel {
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // monotonic clock; always broadcast
    uint8_t live;
    uint32_t host_allocated_signals;
    uint32_t host_pending_signals;
    KernelPort ports[M2K_MAX_PORTS];
    KernelMessage messages[M2K_MAX_MESSAGES];
    KernelIoRequest ioreqs[M2K_MAX_IOREQS];
    KernelTaskSlot tasks[M2K_MAX_TASKS];
    TaskLaunchRecord launch[M2K_MAX_TASKS];
    KernelSemaphore semaphores[M2K_MAX_SEMAPHORES];
    uint64_t io_completion_sequence;
    uint64_t vbl_count;
    uint32_t item_generation;
    uint64_t fresh_ready_sequence;
    uint64_t preempted_ready_sequence;
    // Run token: the slot whose thread may execute guest code, -1 for none.
    int32_t run_token_holder;
    uint64_t run_token_handoffs;  // times the token was taken by a task
    // A task blocked in a kernel wait sleeps on its own condition, so that a
    // change wakes only the tasks it concerns (m2k_wake_task_locked); host
    // threads and tasks waiting for the run token sleep on `cond`.
    pthread_cond_t task_cond[M2K_MAX_TASKS];
    // Launch gate: while set, new task threads wait before they run anything;
    // a slot whose bit is in `launch_abandon` leaves without running its entry
    // or ending its task (a restore that has to be undone).
    uint8_t launch_hold;
    uint32_t launch_abandon;
    // Thread starts left before one is made to fail; negative: never (fault
    // injection for the restore tests).
    int32_t failing_thread_start;
    // Set when the host ends the guest's tasks at quit (m2k_end_tasks): every
    // blocking wait of a task ends, and the task leaves through `leave` (the
    // exit guard's unwind, as the kernel's Exit does) with the run token.
    uint8_t ending;
    void (*leave)(void);
    // Threads asleep in a kernel wait (m2k_block_locked). The kernel's end
    // wakes them and keeps its lock and conditions until the last one has
    // woken, so none re-takes a lock that is already gone.
    uint32_t sleepers;
    // Callers between m2k_lock's first look at `live` and the lock's answer
    // (atomic): the kernel's end waits for them before it tears the lock down.
    uint32_t entering;
};

// A guest task's record in the guest-OS state: the translated entry it runs
// and its own register context.
using GuestHostFunction = uint64_t (*)(PPCContext*);
struct GuestTaskRecord {
    uint8_t in_use;
    GuestHostFunction host_function;
    uint32_t resume_function;
    uint32_t first_argument;
    uint32_t second_argument;
    Item task_item;
    PPCContext context;
    uint32_t context_initialised;
    uint32_t guest_entry;
    uint32_t module_slot;
    char working_directory[256];
    Item module_item;
};

// Quantum snapshot of one task (m2k_task_quantum_state).
struct M2kQuantumState {
    uint64_t quantum;
    uint64_t remaining_quantum;
    uint64_t ready_sequence;
    uint8_t quantum_expired;
    uint8_t ready;
    uint8_t preempted;
    uint8_t deadline_armed;
};

// Target of a scheduling handoff: slot -1 means none.
struct M2kHandoff {
    int32_t slot;
    uint32_t generation;
    uint64_t boundary_count;
};

extern "C" {

// ---- record, lock, diagnostics --------------------------------------------
void m2k_init(M2Kernel* k);
void m2k_destroy(M2Kernel* k);
int32_t m2k_lock(M2Kernel* k);  // 0 with the mutex held; caller unlocks
void m2k_unlock(M2Kernel* k);
int m2_kernel_lock_diag_enabled(void);
void m2_guest_kernel_lock_diag_dump(void);

// ---- time ------------------------------------------------------------------
uint64_t m2k_now_ns(void);
uint64_t m2k_ticks_to_ns(uint64_t ticks);
uint64_t m2k_ns_to_ticks(uint64_t ns);

// ---- caller identity -------------------------------------------------------
M2Kernel* m2k_current_context(void);        // g_current_context
KernelTaskSlot* m2k_current_task_slot(void);  // g_current_task
void m2k_set_current_task(M2Kernel* k, KernelTaskSlot* t);  // the task thread only
// The caller's slot when it is a task of this kernel, else null (mutex held).
KernelTaskSlot* m2k_caller_task_locked(M2Kernel* k);
Item m2k_task_item_locked(M2Kernel* k, uint32_t slot);
Item m2k_caller_item_locked(M2Kernel* k);  // 0 for threads that are not tasks
uint32_t m2k_next_generation_locked(M2Kernel* k);

// ---- item checks (mutex held); -1 when dead or foreign ---------------------
int32_t m2k_task_slot_locked(M2Kernel* k, Item task);
int32_t m2k_port_slot_locked(M2Kernel* k, Item port);
int32_t m2k_message_index_locked(M2Kernel* k, Item msg);
int32_t m2k_ioreq_slot_locked(M2Kernel* k, Item req);
Item m2k_message_item_locked(M2Kernel* k, uint32_t index);
int m2k_item_is_message_kind(Item item);
int m2k_task_terminal(const KernelTaskSlot* t);

// ---- scheduling (mutex held) -----------------------------------------------
int32_t m2k_ready_head_locked(M2Kernel* k, int32_t exclude_slot);
void m2k_task_launch_locked(M2Kernel* k, uint32_t slot, uint64_t now);
void m2k_task_land_ready_locked(M2Kernel* k, uint32_t slot, uint64_t now);
M2kHandoff m2k_ready_handoff_locked(M2Kernel* k, int32_t target_slot);
void m2k_wait_ready_handoff_locked(M2Kernel* k, M2kHandoff target);
// Marks a task whose wait has just been satisfied ready (fresh stamp), so that
// the run token passes to it in priority order even before its thread wakes.
void m2k_wake_task_locked(M2Kernel* k, int32_t slot);
// A change that may end blocking waits. Each task sleeps on its own condition,
// so whoever makes the change must wake the tasks whose wait it ends; this
// list and m2k_wait_ends_locked are the one place that knows which wait each
// change ends.
enum M2kWaitEnd : uint32_t {
    M2K_WAIT_END_PORT_GONE,     // item: the freed port (waits on it end with -1)
    M2K_WAIT_END_PORT_QUEUED,   // item: the port a message was queued on
    M2K_WAIT_END_MESSAGE_GONE,  // item: the freed message
    M2K_WAIT_END_TASK_ENDED,    // item: the ended task (its joiners)
    M2K_WAIT_END_IO_DONE,       // item: the completed or deleted IO request
    M2K_WAIT_END_SIGNALS,       // item: the task the mask was raised in
};
// Whether the change ends the blocking wait of the task in `slot`.
int m2k_wait_ends_locked(M2Kernel* k, uint32_t slot, M2kWaitEnd what, Item item, uint32_t mask);
// Marks ready every task whose wait the change ends.
void m2k_wake_waiters_locked(M2Kernel* k, M2kWaitEnd what, Item item, uint32_t mask);
// Blocking-wait protocol: before waiting a task hands back its quantum and
// the run token; when its condition holds it takes the token again.
void m2k_wait_prepare_locked(M2Kernel* k, KernelTaskSlot* caller);
int m2k_cond_wait_locked(M2Kernel* k, uint64_t deadline_ns);  // 0 none; 1 timed out
// One pass of a blocking wait: a task sleeps on its own condition (woken by
// m2k_wake_task_locked or m2k_broadcast_all_locked), a host thread on `cond`.
int m2k_block_locked(M2Kernel* k, KernelTaskSlot* caller, uint64_t deadline_ns);
// Wakes every waiter, tasks included: for changes that may end any wait.
void m2k_broadcast_all_locked(M2Kernel* k);
void m2k_run_token_acquire_locked(M2Kernel* k, KernelTaskSlot* caller);
int m2k_holds_run_token_locked(M2Kernel* k, const KernelTaskSlot* caller);
void m2k_broadcast_locked(M2Kernel* k);

// ---- scheduling (public) ---------------------------------------------------
void m2k_task_note_kernel_boundary(M2Kernel* k);
int32_t m2k_task_quantum_state(M2Kernel* k, Item task, M2kQuantumState* out);
// Host waits a guest task can block in (outside the kernel) give the run
// token back for their duration.
void m2k_host_wait_begin(M2Kernel* k);
void m2k_host_wait_end(M2Kernel* k);
// The same for the calling thread's own kernel (no-op on host threads).
void m2k_blocking_wait_begin(void);
void m2k_blocking_wait_end(void);
uint64_t m2k_run_token_handoffs(M2Kernel* k);
// Kernel boundaries the tasks have crossed, all counted together: a measure
// of the guest's progress (any change means a task ran on).
uint64_t m2k_boundaries_crossed(M2Kernel* k);
// The host holds the run token while it hands the guest a batch of
// wake-ups (a VBL's timer tick, VBL signal and waiters; an audio tick's
// cues): the tasks they wake become ready in the batch's order and the
// first of them runs only once the batch is done, so which task runs first
// never depends on how far another got while the host was still waking the
// rest. Taken once no task holds the token, waiting at most bound_ns for
// that; 1 when held, 0 when not (the batch then runs unheld).
int32_t m2k_host_hold_begin(M2Kernel* k, uint64_t bound_ns);
void m2k_host_hold_end(M2Kernel* k);

// ---- signals ---------------------------------------------------------------
int32_t m2k_alloc_signal(M2Kernel* k, int32_t bit);
void m2k_free_signal(M2Kernel* k, uint32_t bit);
void m2k_free_signal_for_task(M2Kernel* k, Item task, uint32_t bit);
int32_t m2k_send_signal(M2Kernel* k, Item task, uint32_t bit);
int32_t m2k_poll_signal(M2Kernel* k, uint32_t mask);
int32_t m2k_wait_signal(M2Kernel* k, uint32_t mask);
int32_t m2k_wait_signal_one(M2Kernel* k, uint32_t mask);
int32_t m2k_task_signal_bits(M2Kernel* k, Item task, uint32_t* out_pending);
uint32_t m2k_signal_allocated_mask(M2Kernel* k);
// Raises a mask in the host pending bits and every live task (mutex held),
// waking the signal waits it ends.
void m2k_raise_host_signal_locked(M2Kernel* k, uint32_t mask);

// ---- semaphores --------------------------------------------------------------
int32_t m2k_create_semaphore(M2Kernel* k);
int32_t m2k_lock_semaphore(M2Kernel* k, uint32_t handle, uint32_t flags);
int32_t m2k_unlock_semaphore(M2Kernel* k, uint32_t handle);
// Releases every hold and wait of an ended task (mutex held, no handoffs).
void m2k_semaphores_release_task_locked(M2Kernel* k, Item task);

// ---- messages: the shared bodies task end relies on (mutex held) -----------
int32_t m2k_queue_link_encode(uint32_t index);
int32_t m2k_queue_link_decode(int32_t link);  // index, or -1 end, -2 corrupt
int32_t m2k_append_to_port_locked(M2Kernel* k, uint32_t port_slot, uint32_t index);
int32_t m2k_unlink_queued_message_locked(M2Kernel* k, uint32_t index);
int m2k_deliver_to_waiter_locked(M2Kernel* k, uint32_t port_slot, uint32_t index, M2kHandoff* handoff);
void m2k_wake_port_owner_locked(M2Kernel* k, uint32_t port_slot, M2kHandoff* handoff);
void m2k_free_message_locked(M2Kernel* k, uint32_t index);
// Sends a finished reply (reply flag set) to its reply port: direct delivery
// or queueing. 0, or -4 for a damaged queue (the message is left as it is).
int32_t m2k_route_reply_locked(M2Kernel* k, uint32_t index, uint32_t port_slot, M2kHandoff* handoff);

// ---- message ports -----------------------------------------------------------
struct M2kTag {  // {tag, value} of a creation tag array; tag 0 ends the array
    uint32_t tag;
    uint32_t value;
};
Item m2k_create_msgport(M2Kernel* k);
Item m2k_create_msgport_va(M2Kernel* k, const M2kTag* tags, uint32_t count);
int32_t m2k_delete_msgport(M2Kernel* k, Item port);
int32_t m2k_msgport_info(M2Kernel* k, Item port, uint32_t* out_signal_mask, uint32_t* out_user_word);
int32_t m2k_wait_port(M2Kernel* k, Item port);
// Frees an empty port and wakes every task waiting on it (mutex held; the
// caller settles the port's signal bit first).
void m2k_release_port_locked(M2Kernel* k, uint32_t slot);

// ---- messages ------------------------------------------------------------------
using M2kReplyCallback = void (*)(void* context, int32_t result);
Item m2k_create_msg_limited(M2Kernel* k, Item reply_port);
Item m2k_create_msg(M2Kernel* k, Item reply_port);
Item m2k_create_msg_pool(M2Kernel* k, Item reply_port);
int32_t m2k_delete_msg(M2Kernel* k, Item msg);
int32_t m2k_send_msg(M2Kernel* k, Item port, uint32_t value1, uint32_t value2);
int32_t m2k_send_msg_item(M2Kernel* k, Item port, Item msg, uint32_t data1, uint32_t data2);
int32_t m2k_get_msg(M2Kernel* k, Item port, Item* out_msg, uint32_t* out_value1, uint32_t* out_value2);
int32_t m2k_wait_port_common(M2Kernel* k, Item port, Item wanted, Item* out_msg);
int32_t m2k_wait_port_any(M2Kernel* k, Item port, Item* out_msg);
int32_t m2k_wait_port_msg(M2Kernel* k, Item port, Item msg);
int32_t m2k_reply_msg(M2Kernel* k, Item msg, int32_t result);
int32_t m2k_reply_msg_with_result(M2Kernel* k, Item msg, int32_t result, M2kReplyCallback callback,
                                  void* callback_context);
int32_t m2k_message_info(M2Kernel* k, Item msg, Item* out_reply_port, uint32_t* out_data1, uint32_t* out_data2,
                         int32_t* out_result);
// Fills a free message (lowest index) as a new idle message; -1 when none is
// free, else its index (mutex held).
int32_t m2k_new_message_locked(M2Kernel* k, Item reply_port);
// Takes the wanted message (or the head for -1) off a port's queue: 0 with
// its index in *out_index; -3 empty or not queued there; -4 damaged queue.
int32_t m2k_take_message_locked(M2Kernel* k, uint32_t port_slot, int32_t wanted, uint32_t* out_index);
// Raises a signal mask in a task (a live one) or, for any other owner, in the
// host pending bits and every live task; wakes the waiters it satisfies.
void m2k_raise_signal_locked(M2Kernel* k, Item owner, uint32_t mask);

// ---- IO requests, timers, VBL -------------------------------------------------
// Request states.
constexpr uint8_t M2K_IO_IDLE = 0;
constexpr uint8_t M2K_IO_IN_FLIGHT = 1;
constexpr uint8_t M2K_IO_DONE = 2;
Item m2k_create_ioreq_va(M2Kernel* k, const M2kTag* tags, uint32_t count);
Item m2k_create_ioreq(M2Kernel* k);
int32_t m2k_ioreq_device(M2Kernel* k, Item req, Item* out_device);
int32_t m2k_ioreq_reply_port(M2Kernel* k, Item req, Item* out_port);
int32_t m2k_ioreq_set_user_data(M2Kernel* k, Item req, uint32_t value);
int32_t m2k_delete_ioreq(M2Kernel* k, Item req);
int32_t m2k_send_io(M2Kernel* k, Item req, uint32_t command, uint32_t argument);
int32_t m2k_do_io(M2Kernel* k, Item req, uint32_t command, uint32_t argument);
int32_t m2k_arm_io(M2Kernel* k, Item req, uint32_t command, uint32_t argument);
int32_t m2k_arm_timer(M2Kernel* k, Item req, uint32_t command, uint32_t argument, uint64_t delay_us);
int32_t m2k_arm_metronome(M2Kernel* k, Item req, uint32_t command, uint32_t argument, uint32_t signal_mask,
                          uint64_t period_us);
int32_t m2k_arm_vbl_timer(M2Kernel* k, Item req, uint32_t command, uint32_t argument, uint32_t vbl_count,
                          uint32_t signal_mask, uint32_t repeat);
int32_t m2k_complete_io(M2Kernel* k, Item req, int32_t result);
int32_t m2k_abort_io(M2Kernel* k, Item req);
int32_t m2k_wait_io(M2Kernel* k, Item req);
int32_t m2k_query_io(M2Kernel* k, Item req, uint32_t* out_state, int32_t* out_result);
uint32_t m2k_signal_vbl(M2Kernel* k);
// The same, calling `publish` with each VBL request the VBL completes and its
// count, with the mutex held, before the request reads as done: a waiter on
// another thread then finds whatever `publish` wrote.
typedef void (*M2kVblPublish)(Item req, uint32_t actual);
uint32_t m2k_signal_vbl_publishing(M2Kernel* k, M2kVblPublish publish);
uint64_t m2k_vblank_count(M2Kernel* k);
uint32_t m2k_vbl_completions_at(M2Kernel* k, uint64_t vbl_count, Item* out_items, uint32_t* out_actual,
                                uint32_t capacity);
int32_t m2k_ioreq_vbl_actual(M2Kernel* k, Item req, uint32_t* out_count);
int32_t m2k_metronome_for_wait(M2Kernel* k, Item task, uint32_t wait_mask, uint32_t* out_signal_mask,
                               uint64_t* out_period_us);
void m2k_rebase_timer_deadlines(M2Kernel* k);
// The same with the mutex already held by the caller.
void m2k_rebase_timer_deadlines_locked(M2Kernel* k);
// The timers' clock. On the wall clock (the host's monotonic clock) by
// default; on the frame clock, time is the kernel's VBL count in frames of
// 1/60 s and moves only when a VBL is counted, so every timed request
// completes at the same VBL on any machine however long the host takes for
// a frame: runs paced by frames set it before the guest starts. Timed waits
// then sleep until the VBL that is due wakes them, not until a wall-clock
// deadline. The guest clock (SampleSystemTime, the timer device) follows.
void m2k_set_frame_clock(int on);
int m2k_frame_clock(void);
// Nanoseconds on the timers' clock: the frame clock's VBL time, or m2k_now_ns.
uint64_t m2k_timer_now_ns(const M2Kernel* k);
// The deadline a timed wait sleeps to: none (0) on the frame clock.
uint64_t m2k_timer_block_deadline(uint64_t deadline);
// Microseconds to nanoseconds and now + delay, both saturating.
uint64_t m2k_us_to_ns(uint64_t us);
uint64_t m2k_deadline_after_us(uint64_t now, uint64_t us);

// ---- IO and timer services used by waits and reclaim (mutex held) ----------
void m2k_io_complete_locked(M2Kernel* k, uint32_t slot, int32_t result);
uint64_t m2k_service_one_shot_timers_locked(M2Kernel* k, uint64_t now);
uint64_t m2k_service_metronomes_locked(M2Kernel* k, Item owner, uint32_t mask, uint64_t now);
// Every task's metronomes: each one due raises its signal in its owner.
void m2k_service_all_metronomes_locked(M2Kernel* k, uint64_t now);
int32_t m2k_delete_ioreq_locked(M2Kernel* k, uint32_t slot);

// ---- guest time, cache, random numbers and debug output ------------------------
// Added to every sampled guest time; replaced when a save state is restored.
extern uint64_t gk_time_base_offset_ticks;
// The timers' clock in timer ticks: the host's monotonic clock, or the
// bound kernel's frame clock while the frame clock is on.
uint64_t m2k_clock_ticks(void);
// The guest clock in timer ticks (the timers' clock plus the base offset).
uint64_t m2k_guest_time_ticks(void);
// Ticks to {seconds, microseconds}.
void m2k_ticks_to_timeval(uint64_t ticks, uint32_t* out_seconds, uint32_t* out_micros);
// The bodies of the kernel-folio calls below on an explicit context.
void m2k_time_sample(PPCContext* ctx, uint32_t ticks_ea);
void m2k_time_sub(PPCContext* ctx, uint32_t first_ea, uint32_t second_ea, uint32_t result_ea);
void m2k_time_convert(PPCContext* ctx, uint32_t ticks_ea, uint32_t timeval_ea);
void m2k_cache_info(PPCContext* ctx, uint32_t info_ea, uint32_t size);
void m2k_debug_put_str(PPCContext* ctx, uint32_t s);
void m2k_clib_print_error(PPCContext* ctx, uint32_t who, uint32_t what, uint32_t whom, uint32_t err);
// Kernel-folio calls (arguments are the guest's r3, r4, ...). They act on the
// bound guest-OS state and do nothing while none is bound, except the random
// number.
uint32_t gk_SampleSystemTimeTT(uint32_t ticks_ea);
uint32_t gk_SubTimerTicks(uint32_t first_ea, uint32_t second_ea, uint32_t result_ea);
uint32_t gk_ConvertTimerTicksToTimeVal(uint32_t ticks_ea, uint32_t timeval_ea);
uint32_t gk_GetCacheInfo(uint32_t info_ea, uint32_t size);
uint32_t gk_FlushDCache(uint32_t start, uint32_t size);
uint32_t gk_WriteBackDCache(uint32_t start, uint32_t size);
uint32_t gk_FlushDCacheAll(void);
uint32_t gk_ReadHardwareRandomNumber(void);
uint32_t gk_DebugPutStr(uint32_t s);
uint32_t gk_DebugPutChar(uint32_t c);
uint32_t gk_PrintfSysErr(uint32_t err);
uint32_t gk_clib_PrintError(uint32_t who, uint32_t what, uint32_t whom, uint32_t err);
// The bound kernel of the guest-OS state (null while unbound).
M2Kernel* m2_guest_kernel_context(void);

// ---- ending the guest at quit -------------------------------------------------
// Asks every task to end: its blocking wait (signals, a port, a message, IO,
// a join) returns, it takes the run token in its turn and calls `leave`,
// which does not return to it; its end then reclaims what it owned as any
// task's end does. Tasks that are not waiting end at their next such wait.
void m2k_end_tasks(M2Kernel* k, void (*leave)(void));
// Called by a wait as it returns (mutex not held): leaves the calling task
// when its kernel is ending its tasks.
void m2k_leave_if_ending(M2Kernel* k);

// ---- tasks -------------------------------------------------------------------
Item m2k_create_task(M2Kernel* k, M2kEntry32 entry, uint32_t arg);
Item m2k_create_task_ex(M2Kernel* k, M2kEntryPtr entry, void* arg);
Item m2k_create_task_ex_priority(M2Kernel* k, M2kEntryPtr entry, void* arg, uint8_t priority);
Item m2k_create_task_ex_notify_priority(M2Kernel* k, M2kEntryPtr entry, void* arg, uint8_t priority,
                                        Item exit_port, uint32_t exit_word);
Item m2k_current_task_item(M2Kernel* k);
int32_t m2k_task_priority(M2Kernel* k, Item task, uint8_t* out);
int32_t m2k_set_task_priority(M2Kernel* k, Item task, uint32_t priority, int32_t force, uint8_t* out_old);
int32_t m2k_query_task(M2Kernel* k, Item task, uint32_t* out_state, uint32_t* out_status);
int32_t m2k_join_task(M2Kernel* k, Item task);
int32_t m2k_delete_task(M2Kernel* k, Item task);
int32_t m2k_reclaim_current_task_items(M2Kernel* k);
int32_t m2k_rehydrate_task_ex(M2Kernel* k, Item task, M2kEntryPtr entry, void* arg);
int32_t m2k_rehydrate_task_ex_continuation(M2Kernel* k, Item task, M2kEntryPtr entry, void* arg);
// Closes (1) or opens (0) the launch gate; opening lets the held threads run.
void m2k_hold_launches(M2Kernel* k, int32_t hold);
// Sends every thread held at the gate away without running it and opens the
// gate; 0 when all have left within timeout_ms, -1 otherwise.
int32_t m2k_abandon_held_launches(M2Kernel* k, uint32_t timeout_ms);
// Makes the thread start after the next `starts` ones fail (-1: none fail).
void m2k_fail_thread_start_after(M2Kernel* k, int32_t starts);

}  // extern "C"

// ---- small rules shared by the kernel's files --------------------------------
// First occurrence of a tag within the given count, stopping at a tag 0.
inline bool m2k_find_tag(const M2kTag* tags, uint32_t count, uint32_t tag, uint32_t* out) {
    if (!tags) return false;
    for (uint32_t i = 0; i < count && tags[i].tag != 0; ++i) {
        if (tags[i].tag == tag) {
            *out = tags[i].value;
            return true;
        }
    }
    return false;
}

// a + b for deadlines in nanoseconds, held at UINT64_MAX (never) on overflow.
inline uint64_t m2k_saturating_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// The handle of the IO request in `slot` at its current generation.
inline Item m2k_ioreq_item(const M2Kernel* k, uint32_t slot) {
    return (k->ioreqs[slot].generation << 12) | (slot << 4) | M2K_KIND_IOREQ;
}
