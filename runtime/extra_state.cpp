// The save-state extra block: its size, the continuation table and the
// writer. The reader is in extra_state_load.cpp.
#include "runtime/extra_state.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "kernel/os/gk_state.h"

namespace {

using tessel::gk::HeapRecord;

// Running tasks of the game that can continue: the task entry, where it was
// parked and the translated function that carries a resume point there.
constexpr GuestContinuation kContinuations[] = {
    {0x1ef6c, 0x2fb88, 0x2fa4c},  // main, at the state driver's frame hook: StateDriver
    {0x28108, 0x28758, 0x28108},  // soundtrack_thread_func
    {0x1fe9c, 0x1ff90, 0x1fe9c},  // ebthread
    {0x692a0, 0x692f8, 0x692a0},  // DataStreamThread
    {0x1726c, 0x18d0c, 0x1726c},  // trackInit_2
    {0x1726c, 0x18ea4, 0x1726c},  // trackInit_2
    {0xb054, 0xb7c8, 0xb054},     // CarSimThread
};

// The table: the game's rows first, then the registered ones.
std::vector<GuestContinuation>& continuation_table() {
    // Built from the constant rows on first use and changeable afterwards. Only its construction
    // is synchronised, so rows must not be added or reset while another thread searches them.
    static std::vector<GuestContinuation> rows(std::begin(kContinuations), std::end(kContinuations));
    return rows;
}

// Turns an absolute deadline into the time remaining, never 0: deadline 500 at time 300 gives 200,
// while deadline 300 at time 500 is already past and gives 1.
uint64_t time_left(uint64_t deadline, uint64_t now) { return deadline > now ? deadline - now : 1; }

// Gathers the heap under its lock: high-water mark, page map and a copy of
// the records. False when the copy cannot be allocated.
bool snapshot_heap(GuestExtraState& s, std::unique_ptr<HeapRecord[]>& records, uint32_t& count) {
    // One hold covers the count, the page map and the records, so the count in the block fits the
    // records copied with it.
    std::lock_guard<std::mutex> lock(gk_heap_lock);
    const tessel::gk::GkHeapState& h = tessel::gk::heap_state();
    s.heap_high_water = h.high_water;
    s.heap_record_count = h.count;
    std::memcpy(s.heap_page_map, h.page_map, sizeof s.heap_page_map);
    count = h.count;
    // An empty heap is a success with no array; the writer skips the record copy when the count is
    // 0.
    if (count == 0) return true;
    records.reset(new (std::nothrow) HeapRecord[count]);
    if (!records) return false;
    std::memcpy(records.get(), h.records, sizeof(HeapRecord) * count);
    return true;
}

// Takes no lock, so the caller must first have made sure that no other task is running guest code.
void snapshot_guest_os(GuestExtraState& s) {
    s.small_msg_generation = g_gk.small_msg_generation;
    s.item_generation = g_gk.item_generation;
    s.te_write_pointer = g_gk.te_write_pointer;
    s.te_read_pointer = g_gk.te_read_pointer;
    s.dspp_frame_counter = g_gk.audio.dspp_frame_counter;
    s.mixer_graph_words[0] = g_gk.audio.half_rate_held_left;
    s.mixer_graph_words[1] = g_gk.audio.half_rate_held_right;
    uint32_t flags = 0;
    // Packs one flag per message into a word: messages 0 and 3 set give binary 1001, which is 9.
    // The shift limits this to 32 messages.
    for (uint32_t i = 0; i < GK_BUFFERED_MSGS; ++i)
        if (g_gk.buffered_msg_flags[i]) flags |= 1u << i;
    s.buffered_msg_flags = flags;

    for (uint32_t i = 0; i < GK_ITEM_RECORDS; ++i) {
        const GuestItemRecord& r = g_gk.items[i];
        s.item_in_use[i] = r.in_use ? 1 : 0;
        s.item_generation_of[i] = r.generation;
        s.item_content_type[i] = r.content_type;
        s.item_name_word[i] = r.name_word;
    }
    for (uint32_t i = 0; i < GK_SMALL_MSG_SLOTS; ++i) {
        s.small_msg_in_use[i] = g_gk.small_msgs[i].in_use ? 1 : 0;
        s.small_msg_generation_of[i] = g_gk.small_msgs[i].generation;
    }
    for (uint32_t k = 0; k < M2K_MAX_TASKS; ++k) {
        const GuestTaskRecord& rec = g_gk.tasks[k];
        s.task_in_use[k] = rec.in_use ? 1 : 0;
        s.task_guest_entry[k] = rec.guest_entry;
        // Use and entry are already recorded at this point. A task without an initialised context
        // keeps task_context_saved at 0 from the zeroed block, which tells it apart from one whose
        // registers were really saved.
        if (!rec.in_use || !rec.context_initialised) continue;
        const PPCContext& c = rec.context;
        s.task_context_saved[k] = 1;
        s.task_pc[k] = c.pc;
        std::memcpy(s.task_gpr[k], c.r, sizeof c.r);
        std::memcpy(s.task_fpr[k], c.f, sizeof c.f);
        // The order cr, lr, ctr, xer is part of the saved layout; a reader has to take the words
        // back in the same order.
        s.task_spr[k][0] = c.cr;
        s.task_spr[k][1] = c.lr;
        s.task_spr[k][2] = c.ctr;
        s.task_spr[k][3] = c.xer;
    }
}

// The slot of a task other than the caller that holds the run token, or -1.
int32_t foreign_token_holder_locked(M2Kernel* k) {
    // Needs the kernel mutex held. The token holder is a slot index, so the caller's index comes
    // from its position in the task array. A thread that is no kernel task has no slot, and to it
    // any holder is foreign.
    const int32_t holder = k->run_token_holder;
    if (holder < 0) return -1;
    const KernelTaskSlot* caller = m2k_caller_task_locked(k);
    if (caller && caller - k->tasks == holder) return -1;
    return holder;
}

void refuse_running(int32_t slot) {
    std::fprintf(stderr,
                 "[savestate] extra block save refused: guest task slot=%d is running guest code "
                 "(tasks must be parked)\n",
                 slot);
}

// Everything the kernel mutex guards, in one hold. False (nothing taken)
// when a task is running guest code.
bool snapshot_kernel(M2Kernel* k, GuestExtraState& s) {
    // When the lock fails, the kernel fields stay zero and the save still goes on, because true
    // here means only that nothing forbids it.
    if (m2k_lock(k) != 0) return true;  // a dead kernel has nothing to save
    // Tested again although the writer has already asked: the mutex was released in between, and a
    // task may have taken the token since. From here to the unlock the answer holds for the whole
    // copy.
    const int32_t running = foreign_token_holder_locked(k);
    if (running >= 0) {
        m2k_unlock(k);
        refuse_running(running);
        return false;
    }
    s.kernel_item_generation = k->item_generation;
    s.host_allocated_signals = k->host_allocated_signals;
    s.host_pending_signals = k->host_pending_signals;
    std::memcpy(s.ports, k->ports, sizeof s.ports);
    std::memcpy(s.messages, k->messages, sizeof s.messages);
    std::memcpy(s.ioreqs, k->ioreqs, sizeof s.ioreqs);
    // One clock reading serves all requests, so their deadlines keep their distances from each
    // other. Only the copy in the block is changed; the kernel's own requests keep absolute
    // deadlines.
    const uint64_t now = m2k_timer_now_ns(k);
    for (KernelIoRequest& r : s.ioreqs) {
        // Requests that are free or not in flight are saved with their deadline fields untouched.
        if (!r.in_use || r.state != M2K_IO_IN_FLIGHT) continue;
        if (r.one_shot) r.one_shot_deadline = time_left(r.one_shot_deadline, now);
        if (r.metronome_signal) r.metronome_deadline = time_left(r.metronome_deadline, now);
    }
    // Free slots are saved too, so each index in the block names the same slot as in the kernel,
    // along with its generation.
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i) {
        const KernelTaskSlot& t = k->tasks[i];
        s.slot_generation[i] = t.generation;
        s.slot_in_use[i] = t.in_use;
        s.slot_state[i] = t.state;
        s.slot_priority[i] = t.priority;
        s.slot_allocated_signals[i] = t.allocated_signals;
        s.slot_pending_signals[i] = t.pending_signals;
        s.slot_entry_argument[i] = t.entry_argument;
        s.slot_exit_status[i] = static_cast<uint32_t>(t.exit_status);
        s.slot_exit_notify_port[i] = t.exit_notify_port;
        s.slot_exit_notify_word[i] = t.exit_notify_word;
    }
    std::memcpy(s.semaphores, k->semaphores, sizeof s.semaphores);
    s.io_completion_sequence = k->io_completion_sequence;
    s.vbl_count = k->vbl_count;
    m2k_unlock(k);
    return true;
}

// A task other than the caller running guest code right now.
int32_t running_task(M2Kernel* k) {
    // A missing kernel or a failed lock counts as no task running. The answer can be out of date
    // as soon as the mutex is released.
    if (!k || m2k_lock(k) != 0) return -1;
    const int32_t running = foreign_token_holder_locked(k);
    m2k_unlock(k);
    return running;
}

}  // namespace

namespace tessel {

// Returns how many rows were added; a null array adds none. Rows already added by this call are
// searched as well, so a duplicate within the input is reported and skipped like one from an
// earlier call.
size_t register_continuation_rows(const GuestContinuation* rows, size_t count) {
    size_t added = 0;
    for (size_t i = 0; rows && i < count; ++i) {
        if (m2_guest_continuation_find(rows[i].entry, rows[i].park_pc)) {
            std::fprintf(stderr, "[savestate] continuation row entry=%#x pc=%#x already registered\n", rows[i].entry,
                         rows[i].park_pc);
            continue;
        }
        // Growing the table may move its rows, so pointers handed out earlier by the lookups below
        // must not be used after this.
        continuation_table().push_back(rows[i]);
        ++added;
    }
    return added;
}

void reset_continuation_rows() {
    continuation_table().assign(std::begin(kContinuations), std::end(kContinuations));
}

}  // namespace tessel

extern "C" {

// The pointer and count describe the table as it is now and hold until rows are registered or
// reset.
const GuestContinuation* m2_guest_continuations(size_t* count) {
    if (count) *count = continuation_table().size();
    return continuation_table().data();
}

// Both values are needed as the key: entry 0x1726c occurs twice, and only pc 0x18ea4 rather than
// 0x18d0c selects the second of those rows. Null means the task cannot be continued from there.
const GuestContinuation* m2_guest_continuation_find(uint32_t entry_offset, uint32_t pc) {
    for (const GuestContinuation& c : continuation_table())
        if (c.entry == entry_offset && c.park_pc == pc) return &c;
    return nullptr;
}

// Holds only for the moment of the call, since the heap may gain records before the save. The
// writer therefore computes the size again from its own snapshot.
uint64_t m2_guest_extra_state_size(void) {
    std::lock_guard<std::mutex> lock(gk_heap_lock);
    return M2_EXTRA_STATE_FIXED_SIZE + uint64_t{M2_EXTRA_STATE_HEAP_RECORD_SIZE} * tessel::gk::heap_state().count;
}

// Returns 0, or -1 after printing the reason. The output buffer and out_size are written only once
// every check and snapshot has succeeded, so a refused save leaves both unchanged.
int32_t m2_guest_extra_state_save(void* out, uint64_t capacity, uint64_t* out_size) {
    if (!out || !out_size) {
        std::fprintf(stderr, "[savestate] extra block save refused: no output buffer\n");
        return -1;
    }
    if (capacity < M2_EXTRA_STATE_FIXED_SIZE) {
        std::fprintf(stderr, "[savestate] extra block save refused: capacity %llu is below %u bytes\n",
                     static_cast<unsigned long long>(capacity), M2_EXTRA_STATE_FIXED_SIZE);
        return -1;
    }
    M2Kernel* k = m2_guest_kernel_context();
    // Items, task records and guest-OS words are read without a lock: they
    // are consistent only while no task runs guest code.
    const int32_t running = running_task(k);
    if (running >= 0) {
        refuse_running(running);
        return -1;
    }

    // The empty braces zero the whole block. The snapshots rely on this, as they skip fields of
    // unused tasks, and of the kernel when there is none.
    std::unique_ptr<GuestExtraState> s(new (std::nothrow) GuestExtraState{});
    if (!s) {
        std::fprintf(stderr, "[savestate] extra block save failed: out of host memory\n");
        return -1;
    }
    s->magic = M2_EXTRA_STATE_MAGIC;
    s->version = M2_EXTRA_STATE_VERSION;
    s->fixed_size = M2_EXTRA_STATE_FIXED_SIZE;

    std::unique_ptr<HeapRecord[]> records;
    uint32_t count = 0;
    if (!snapshot_heap(*s, records, count)) {
        std::fprintf(stderr, "[savestate] extra block save failed: out of host memory\n");
        return -1;
    }
    // Uses the count taken with the records, so the size matches what is copied even if the heap
    // has changed since. The product is formed in 64 bits to keep a large count from wrapping.
    const uint64_t size = M2_EXTRA_STATE_FIXED_SIZE + uint64_t{M2_EXTRA_STATE_HEAP_RECORD_SIZE} * count;
    if (capacity < size) {
        std::fprintf(stderr, "[savestate] extra block save refused: capacity %llu cannot hold %llu bytes\n",
                     static_cast<unsigned long long>(capacity), static_cast<unsigned long long>(size));
        return -1;
    }

    snapshot_guest_os(*s);
    if (k && !snapshot_kernel(k, *s)) return -1;
    s->time_base_offset_ticks = gk_time_base_offset_ticks;

    auto* bytes = static_cast<uint8_t*>(out);
    // The fixed part comes first and the heap records follow without a gap, so record n starts n
    // record sizes after it. This needs HeapRecord to be exactly as large as
    // M2_EXTRA_STATE_HEAP_RECORD_SIZE, which the size above was computed with.
    std::memcpy(bytes, s.get(), M2_EXTRA_STATE_FIXED_SIZE);
    if (count) std::memcpy(bytes + M2_EXTRA_STATE_FIXED_SIZE, records.get(), sizeof(HeapRecord) * count);
    *out_size = size;
    return 0;
}

}  // extern "C"
