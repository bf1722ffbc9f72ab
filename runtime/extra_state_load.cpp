// The reader of the save-state extra block: every check first, then the
// restore in a fixed order, then the saved tasks are brought back to life.
//
// A block is refused (nothing changed) when any record is damaged, when the
// bound kernel already runs tasks, or when a saved task that was to run could
// not run again: a running task needs its saved registers and a proven park
// point of the continuation table.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "runtime/extra_state.h"
#include "audio/folio/audio_folio.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_dispatch.h"
#include "runtime/recomp_entry.h"

namespace {

using tessel::gk::HeapRecord;
using tessel::gk::kHeapBase;
using tessel::gk::kHeapEnd;
using tessel::gk::kHeapPageSize;

// These four command values pick the timer rules in check_timers: the first has its own metronome
// rules, and the other three are the commands a request marked as a VBL timer may carry.
constexpr uint32_t kTimerMetronomeUsec = 0x4000c;
constexpr uint32_t kTimerDelayVbl = 0x40005;
constexpr uint32_t kTimerDelayUntilVbl = 0x40006;
constexpr uint32_t kTimerMetronomeVbl = 0x40007;
// A semaphore owner with this value passes check_semaphores without naming a saved task. Holder
// and waiter ids get no such exception.
constexpr uint32_t kHostLocker = 0xffffffffu;
// This is an offset from the text base, not a guest address, so revive_tasks compares it with
// Plan::entry_offset. The task that matches is the one published through
// m2_guest_restore_main_task.
constexpr uint32_t kGameMainOffset = 0x1ef6c;

// Where a quiet check (the save's own) keeps its reason instead of printing
// it; null: refusals print.
thread_local std::string* t_refusal = nullptr;

// The result is false in both modes, so a check can end with "return refuse(...)". The text is cut
// at 255 characters. With t_refusal set it goes into that string and nothing is printed here.
__attribute__((format(printf, 1, 2))) bool refuse(const char* fmt, ...) {
    char text[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    if (t_refusal)
        *t_refusal = text;
    else
        std::fprintf(stderr, "[savestate] extra block refused: %s\n", text);
    return false;
}

// Any value other than the three named ones reads as FAILED. plan_tasks calls this for states up
// to RUNNING, after check_narrow_fields has limited the range.
const char* state_name(uint32_t state) {
    switch (state) {
    case M2K_TASK_STARTED: return "STARTED";
    case M2K_TASK_RUNNING: return "RUNNING";
    case M2K_TASK_COMPLETED: return "COMPLETED";
    default: return "FAILED";
    }
}

// What the restore does with a saved task.
enum class Revival : uint8_t { None, Plain, Continuation };

// Filled by the checks and used by the restore, so that the decisions made while nothing had
// changed are the ones carried out. The arrays are indexed by task slot. s points into the
// caller's copy of the fixed part, which must outlive the plan. Pass it by reference: a copy would
// free the same record table twice.
struct Plan {
    const GuestExtraState* s = nullptr;
    HeapRecord* records = nullptr;  // the new heap table (malloc), owned until installed
    uint32_t count = 0;
    bool kernel_area = false;  // the block was saved with a bound kernel
    Revival revival[M2K_MAX_TASKS] = {};
    GuestHostFunction host_function[M2K_MAX_TASKS] = {};
    uint32_t resume_function[M2K_MAX_TASKS] = {};
    uint32_t entry_offset[M2K_MAX_TASKS] = {};
    ~Plan() { std::free(records); }
};

// Takes an item handle apart: bits 0-3 are the kind, bits 4-11 the slot, and the bits from 12 up
// the generation. For example, 0x5034 is kind 4, slot 3, generation 5, and passes if saved slot 3
// is in use with generation 5 and its state is at most max_state. A handle below 4096 has
// generation 0 and is refused.
bool slot_live(const GuestExtraState& s, uint32_t item, uint32_t max_state) {
    if ((item & 0xF) != M2K_KIND_TASK || item < 4096) return false;
    const uint32_t slot = (item >> 4) & 0xFF;
    if (slot >= M2K_MAX_TASKS) return false;
    return s.slot_in_use[slot] == 1 && s.slot_generation[slot] == (item >> 12) && s.slot_state[slot] <= max_state;
}

// A saved live task: an item of kind 4 naming an in-use saved slot with its
// generation.
bool live_task(const GuestExtraState& s, uint32_t item) { return slot_live(s, item, 0xffffffffu); }

// Turns a guest entry address into an offset in its module's text, the form the continuation table
// uses. With a text base of 0x10000 and a size of 0x8000, entry 0x10120 gives 0x120, while 0x18000
// lies just past the text and comes back unchanged. An entry also comes back unchanged when the
// module has no registered image.
uint32_t text_offset(uint32_t module_slot, uint32_t entry) {
    const GuestImageDescriptor* img = tessel::registered_guest_image(module_slot);
    // The comparison with text_base comes before the subtraction, because an entry below the base
    // would wrap to a large unsigned number.
    if (img && img->text_size && entry >= img->text_base && entry - img->text_base < img->text_size)
        return entry - img->text_base;
    return entry;
}

// This has to pass before anything uses heap_record_count: validate sizes its allocation and its
// copy from that count, and the length test here is what ties the count to the bytes really
// present.
bool check_header(const GuestExtraState& s, uint64_t length) {
    if (s.magic != M2_EXTRA_STATE_MAGIC) return refuse("bad magic %#x", s.magic);
    if (s.version != M2_EXTRA_STATE_VERSION) return refuse("version %u, expected %u", s.version, M2_EXTRA_STATE_VERSION);
    if (s.fixed_size != M2_EXTRA_STATE_FIXED_SIZE) return refuse("fixed part of %u bytes", s.fixed_size);
    if (s.heap_high_water < kHeapBase || s.heap_high_water > kHeapEnd)
        return refuse("heap high-water mark %#x out of range", s.heap_high_water);
    // check_heap looks for the value 1 and restore_heap copies the map byte for byte, so other
    // values are refused here.
    for (uint32_t i = 0; i < tessel::gk::kHeapPages; ++i)
        if (s.heap_page_map[i] > 1) return refuse("heap page map byte %u is %u", i, s.heap_page_map[i]);
    // The product is computed in 64 bits so that a huge record count cannot wrap to a small
    // length. Two records, for example, need 145,592 + 48 = 145,640 bytes. The length must match
    // exactly, so trailing bytes are refused too.
    const uint64_t want = M2_EXTRA_STATE_FIXED_SIZE + uint64_t{M2_EXTRA_STATE_HEAP_RECORD_SIZE} * s.heap_record_count;
    if (length != want)
        return refuse("length %llu, expected %llu for %u heap records", static_cast<unsigned long long>(length),
                      static_cast<unsigned long long>(want), s.heap_record_count);
    return true;
}

// Walks the table once and requires the records in ascending order of block_start with no overlap.
// previous_end begins at kHeapBase, so the first comparison also refuses a block that starts below
// the heap.
bool check_heap(const GuestExtraState& s, const HeapRecord* records, uint32_t count) {
    uint64_t previous_end = kHeapBase;
    for (uint32_t i = 0; i < count; ++i) {
        const HeapRecord& r = records[i];
        if (r.block_start < previous_end) return refuse("heap record %u at %#x overlaps the one before", i, r.block_start);
        if (r.block_size == 0 || r.block_size % 8 != 0) return refuse("heap record %u size %#x", i, r.block_size);
        if (r.requested_size == 0) return refuse("heap record %u requests 0 bytes", i);
        if (r.address < r.block_start) return refuse("heap record %u address below its block", i);
        // The distance from the block's start to the address handed out. It must be 4 or 8 bytes
        // when the flags contain kMemTrackSize and 0 otherwise. The test above keeps this
        // subtraction from wrapping.
        const uint32_t prefix = r.address - r.block_start;
        if ((r.flags & tessel::gk::kMemTrackSize) ? (prefix != 4 && prefix != 8) : prefix != 0)
            return refuse("heap record %u address %#x does not fit its flags %#x", i, r.address, r.flags);
        if (r.flags > tessel::gk::kMemFlagsMax) return refuse("heap record %u flags %#x", i, r.flags);
        // The start is compared with kHeapEnd first, so that kHeapEnd - block_start cannot wrap.
        // This bound also keeps the page loop below within the heap's address range.
        if (r.block_start > kHeapEnd || r.block_size > kHeapEnd - r.block_start)
            return refuse("heap record %u runs past the end of guest memory", i);
        const uint64_t end = uint64_t{r.block_start} + r.block_size;
        // The prefix uses up part of the block. A block of 16 bytes with a prefix of 8 has 8 left,
        // so a request for 8 passes and one for 9 is refused. The size is at least 8 and the
        // prefix at most 8, so end is not below the address.
        if (end - r.address < r.requested_size) return refuse("heap record %u is smaller than its request", i);
        // The last page comes from end - 1, so a block that ends exactly on a page boundary does
        // not claim the next page. A 4,096-byte block at kHeapBase touches page 0 alone, while 16
        // bytes at kHeapBase + 0xFF8 touch pages 0 and 1.
        for (uint64_t page = (r.block_start - kHeapBase) / kHeapPageSize; page <= (end - 1 - kHeapBase) / kHeapPageSize;
             ++page)
            if (s.heap_page_map[page] != 1)
                return refuse("heap record %u covers page %#llx that is not claimed", i,
                              static_cast<unsigned long long>(kHeapBase + page * kHeapPageSize));
        // A nonzero reserved word must be the handle of a saved task, in whatever state. Zero
        // names no task and is accepted.
        if (r.reserved != 0 && !live_task(s, r.reserved))
            return refuse("heap record %u names %#x, not a saved task", i, r.reserved);
        previous_end = end;
    }
    // The mark may lie above the last block's end but not below it. With no records, previous_end
    // is still kHeapBase, which check_header has already tested.
    if (s.heap_high_water < previous_end) return refuse("heap high-water mark %#x below the last block", s.heap_high_water);
    return true;
}

// Flags and states that the restore narrows back to bytes.
bool check_narrow_fields(const GuestExtraState& s) {
    // Four flags, one per bit, are accepted; restore_guest_os spreads them over the buffered
    // messages.
    if (s.buffered_msg_flags > 0xF) return refuse("buffered-message flags %#x", s.buffered_msg_flags);
    for (uint32_t i = 0; i < GK_ITEM_RECORDS; ++i)
        if (s.item_in_use[i] > 1) return refuse("item record %u in-use word %u", i, s.item_in_use[i]);
    // The restore casts these 32-bit words to uint8_t. A word of 0x100 would turn into 0 there,
    // and an in-use record would come back free, so anything but 0 and 1 is refused instead of cut
    // down.
    for (uint32_t i = 0; i < GK_SMALL_MSG_SLOTS; ++i)
        if (s.small_msg_in_use[i] > 1) return refuse("small message %u in-use word %u", i, s.small_msg_in_use[i]);
    for (uint32_t k = 0; k < M2K_MAX_TASKS; ++k) {
        if (s.task_in_use[k] > 1) return refuse("task record %u in-use word %u", k, s.task_in_use[k]);
        // Saved registers belong to a guest task record, so a context without an in-use record is
        // refused.
        if (s.task_context_saved[k] > 1 || (s.task_context_saved[k] && !s.task_in_use[k]))
            return refuse("task record %u saved-context word %u", k, s.task_context_saved[k]);
        if (s.slot_in_use[k] > 1) return refuse("task slot %u in-use word %u", k, s.slot_in_use[k]);
        // An in-use slot is named by a handle: its generation fits the
        // handle's 20 bits and is never 0 (a task to restart is found by it).
        if (s.slot_in_use[k] && (s.slot_generation[k] == 0 || s.slot_generation[k] > M2K_GENERATION_MASK))
            return refuse("task slot %u generation %#x", k, s.slot_generation[k]);
        // State and priority are checked for free slots as well, because restore_kernel copies
        // them for the whole table without looking at in_use.
        if (s.slot_state[k] > M2K_TASK_FAILED) return refuse("task slot %u state %u", k, s.slot_state[k]);
        if (s.slot_priority[k] > 255) return refuse("task slot %u priority %u", k, s.slot_priority[k]);
    }
    for (uint32_t i = 0; i < M2K_MAX_PORTS; ++i)
        if (s.ports[i].in_use > 1) return refuse("port %u in-use byte %u", i, s.ports[i].in_use);
    for (uint32_t i = 0; i < M2K_MAX_MESSAGES; ++i)
        if (s.messages[i].state > M2K_MSG_IDLE) return refuse("message %u state %u", i, s.messages[i].state);
    for (uint32_t i = 0; i < M2K_MAX_IOREQS; ++i) {
        const KernelIoRequest& r = s.ioreqs[i];
        if (r.in_use > 1 || r.state > M2K_IO_DONE || r.one_shot > 1 || r.vbl_timer > 1)
            return refuse("IO request %u flags (in use %u, state %u)", i, r.in_use, r.state);
    }
    for (uint32_t i = 0; i < M2K_MAX_SEMAPHORES; ++i)
        if (s.semaphores[i].in_use > 1) return refuse("semaphore %u in-use byte %u", i, s.semaphores[i].in_use);
    return true;
}

// Checks that the timer fields of an in-use request fit its command and state. Requests that are
// not in use are skipped, although restore_kernel copies them along with the rest.
bool check_timers(const GuestExtraState& s) {
    for (uint32_t i = 0; i < M2K_MAX_IOREQS; ++i) {
        const KernelIoRequest& r = s.ioreqs[i];
        if (!r.in_use) continue;
        const bool in_flight = r.state == M2K_IO_IN_FLIGHT;
        const bool metronome_clear = r.metronome_signal == 0 && r.metronome_period_us == 0 && r.metronome_deadline == 0;
        // A metronome in flight may name a signal and an owner, but the signal must stay clear of
        // the reserved bits and a nonzero owner must be a saved task. Once it is no longer in
        // flight, its signal, period and deadline must all be zero.
        if (r.command == kTimerMetronomeUsec) {
            if (in_flight) {
                if (r.metronome_signal & M2K_TASK_RESERVED_SIGNALS)
                    return refuse("metronome request %u signal %#x uses reserved bits", i, r.metronome_signal);
                if (r.owner != 0 && !slot_live(s, r.owner, 3))
                    return refuse("metronome request %u owner %#x is not a saved task", i, r.owner);
            } else if (!metronome_clear) {
                return refuse("idle metronome request %u keeps its timer fields", i);
            }
        }
        // A one-shot timer must be in flight and must carry none of the metronome fields.
        if (r.one_shot && (!in_flight || !metronome_clear))
            return refuse("one-shot request %u is not a lone timer in flight", i);
        // A VBL timer excludes the other timer kinds: it must be in flight, not one-shot, and have
        // the metronome fields, reserved and vbl_completion_count at zero.
        if (r.vbl_timer) {
            if (!in_flight || r.reserved != 0 || r.vbl_completion_count != 0 || r.one_shot || !metronome_clear)
                return refuse("VBL timer request %u has foreign fields", i);
            if (r.vbl_repeat > 1 || (!r.vbl_repeat && r.vbl_repeat_signal != 0))
                return refuse("VBL timer request %u repeat %u signal %#x", i, r.vbl_repeat, r.vbl_repeat_signal);
            // The saved counter must be strictly below a nonzero target: 3 of 4 passes, 4 of 4 is
            // refused. A target of 0 skips this comparison.
            if (r.vbl_target != 0 && r.vbl_counter >= r.vbl_target)
                return refuse("VBL timer request %u counter %u reached its target %u", i, r.vbl_counter, r.vbl_target);
            if (r.command != kTimerDelayVbl && r.command != kTimerDelayUntilVbl && r.command != kTimerMetronomeVbl)
                return refuse("VBL timer request %u command %#x", i, r.command);
            if (r.vbl_repeat && (r.vbl_repeat_signal & M2K_TASK_RESERVED_SIGNALS))
                return refuse("VBL timer request %u signal %#x uses reserved bits", i, r.vbl_repeat_signal);
            if (r.owner != 0 && !slot_live(s, r.owner, 3))
                return refuse("VBL timer request %u owner %#x is not a saved task", i, r.owner);
        }
    }
    return true;
}

// Checks that owner, holders and waiters agree with each other and name saved tasks. These ids go
// back into the kernel unchanged, so a stale one would refer to a task that does not exist after
// the load.
bool check_semaphores(const GuestExtraState& s) {
    for (uint32_t i = 0; i < M2K_MAX_SEMAPHORES; ++i) {
        const KernelSemaphore& m = s.semaphores[i];
        if (!m.in_use) continue;
        // The bound on waiter_count must come before the waiter loop below, which uses it as the
        // limit for indexing waiter_ids and waiter_shared.
        if (m.shared_mode > 1 || m.waiter_count > M2K_SEM_SLOTS)
            return refuse("semaphore %u mode %u with %u waiters", i, m.shared_mode, m.waiter_count);
        // Owner and count must be both zero or both nonzero: an owner with count 0 and a count of
        // 2 without an owner are both refused.
        if ((m.owner == 0) != (m.owner_count == 0)) return refuse("semaphore %u owner and count disagree", i);
        if (m.owner == 0 && m.shared_mode) return refuse("semaphore %u shared without an owner", i);
        if (m.owner != 0 && m.owner != kHostLocker && !live_task(s, m.owner))
            return refuse("semaphore %u owner %#x is not a saved task", i, m.owner);
        // The whole holder table is scanned, since empty entries may lie between used ones. An
        // entry counts as empty when id and count are both zero, and a used one is accepted in
        // shared mode alone.
        for (uint32_t h = 0; h < M2K_SEM_SLOTS; ++h) {
            const uint32_t id = m.holder_ids[h], n = m.holder_counts[h];
            if ((id == 0) != (n == 0)) return refuse("semaphore %u holder %u id and count disagree", i, h);
            if (n == 0) continue;
            if (!m.shared_mode) return refuse("semaphore %u holder %u outside shared mode", i, h);
            if (!live_task(s, id)) return refuse("semaphore %u holder %#x is not a saved task", i, id);
        }
        // Waiters, unlike holders, are packed: the first waiter_count entries must all name saved
        // tasks, so a zero id among them is refused. Entries past the count are not looked at.
        for (uint32_t w = 0; w < m.waiter_count; ++w) {
            if (m.waiter_shared[w] > 1) return refuse("semaphore %u waiter %u shared flag %u", i, w, m.waiter_shared[w]);
            if (!live_task(s, m.waiter_ids[w])) return refuse("semaphore %u waiter %#x is not a saved task", i, m.waiter_ids[w]);
        }
    }
    return true;
}

bool any_nonzero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return true;
    return false;
}

// Decides how every saved task comes back; refuses the block when one that
// was to run cannot.
bool plan_tasks(Plan& plan, M2Kernel* k, bool into_fresh_kernel) {
    const GuestExtraState& s = *plan.s;
    // A load needs a kernel without tasks. The check made right after a save skips this, because
    // the kernel that was saved still has its tasks.
    if (k && !into_fresh_kernel) {
        if (m2k_lock(k) != 0) return refuse("the bound kernel is not live");
        bool busy = false;
        // A slot that is no longer in use but still has a thread counts as busy too.
        for (const KernelTaskSlot& t : k->tasks) busy = busy || t.in_use || t.has_thread;
        m2k_unlock(k);
        if (busy) return refuse("the bound kernel already has tasks");
    }
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i) {
        // Slots that are free or whose state is past RUNNING keep Revival::None. Their records are
        // restored, but no thread is started for them.
        if (!s.slot_in_use[i] || s.slot_state[i] > M2K_TASK_RUNNING) continue;
        const uint32_t state = s.slot_state[i];
        const uint32_t entry = s.task_guest_entry[i];
        if (!k) return refuse("task slot %u (%s) needs a kernel and none is bound", i, state_name(state));
        if (!s.task_in_use[i])
            return refuse("task slot %u (%s) has no guest task record to run", i, state_name(state));
        // An entry of 0 is not looked up and is refused like an unknown one.
        const GuestHostFunction fn = entry ? recomp_lookup(entry) : nullptr;
        if (!fn) return refuse("task slot %u entry %#x has no translated function", i, entry);
        plan.host_function[i] = fn;
        // The module comes from the live task record, since the block has no field for it;
        // restore_task_records leaves that member alone.
        const uint32_t module = g_gk.tasks[i].module_slot;
        plan.entry_offset[i] = text_offset(module, entry);
        // A task in state STARTED goes back in through its entry, so it needs neither saved
        // registers nor a row in the continuation table.
        if (state == M2K_TASK_STARTED) {
            plan.revival[i] = Revival::Plain;
            continue;
        }
        if (!s.task_context_saved[i]) {
            if (!t_refusal)
                std::fprintf(stderr,
                             "[savestate] task continuation omitted slot=%u entry=%#x state=RUNNING (no saved PPC "
                             "context)\n",
                             i, entry);
            return refuse("running task slot %u entry %#x cannot continue: no saved registers", i, entry);
        }
        // The row must match both the entry offset and the saved pc. The same entry parked at
        // another pc has no resume point here and makes the whole block refused.
        const GuestContinuation* row = m2_guest_continuation_find(plan.entry_offset[i], s.task_pc[i]);
        if (!row) {
            if (!t_refusal)
                std::fprintf(stderr,
                             "[savestate] task continuation omitted slot=%u entry=%#x pc=%#x state=RUNNING (no proven "
                             "park/resume target)\n",
                             i, entry, s.task_pc[i]);
            return refuse("running task slot %u entry %#x pc %#x is not at a continuation point", i, entry,
                          s.task_pc[i]);
        }
        // Looked up now, in the task's own module, so that a missing resume function refuses the
        // block before anything has been changed.
        if (!tessel::dispatch_lookup(module, row->resume_function))
            return refuse("task slot %u resume function %#x has no translated function", i, row->resume_function);
        plan.revival[i] = Revival::Continuation;
        plan.resume_function[i] = row->resume_function;
    }
    return true;
}

// The order matters. The header proves the record count, then the table is copied, then the
// records are checked, and the tasks are planned last from fields already known to be in range.
bool validate(Plan& plan, const uint8_t* block, uint64_t length, M2Kernel* k, bool into_fresh_kernel) {
    const GuestExtraState& s = *plan.s;
    if (!check_header(s, length)) return false;
    plan.count = s.heap_record_count;
    if (plan.count) {
        // The copy is made with malloc because restore_heap hands this same table to the heap,
        // where tables are released with std::free. With no records the pointer stays null.
        plan.records = static_cast<HeapRecord*>(std::malloc(sizeof(HeapRecord) * size_t{plan.count}));
        if (!plan.records) return refuse("out of host memory for %u heap records", plan.count);
        std::memcpy(plan.records, block + M2_EXTRA_STATE_FIXED_SIZE, sizeof(HeapRecord) * size_t{plan.count});
    }
    // check_narrow_fields goes first because the other checks treat the in-use and mode words as
    // plain 0 or 1 flags.
    if (!check_narrow_fields(s) || !check_heap(s, plan.records, plan.count) || !check_timers(s) ||
        !check_semaphores(s))
        return false;
    // A kernel area is present when a kernel counter or any byte from ports up to, but not
    // including, time_base_offset_ticks is nonzero: 145,584 - 72,256 = 73,328 bytes. The time base
    // is left out, so a nonzero time base alone does not count as a kernel.
    plan.kernel_area = s.kernel_item_generation != 0 || s.host_allocated_signals != 0 ||
                       any_nonzero(s.ports, offsetof(GuestExtraState, time_base_offset_ticks) -
                                                offsetof(GuestExtraState, ports));
    return plan_tasks(plan, k, into_fresh_kernel);
}

// Replaces the live heap table with the one in the plan while holding the heap lock. The old table
// is freed here, which is why take_previous copies its contents beforehand.
void restore_heap(Plan& plan) {
    const GuestExtraState& s = *plan.s;
    std::lock_guard<std::mutex> lock(gk_heap_lock);
    tessel::gk::GkHeapState& h = tessel::gk::heap_state();
    std::free(h.records);
    h.records = plan.records;
    h.count = plan.count;
    h.capacity = plan.count;
    // The heap owns the table from here on; without this the plan's destructor would free it while
    // it is in use.
    plan.records = nullptr;
    std::memcpy(h.page_map, s.heap_page_map, sizeof h.page_map);
    h.high_water = s.heap_high_water;
    h.debug_blocks.clear();  // the saved records do not tell
}

// A live item whose slot the block frees or gives to an item of another
// kind: the host state it holds (DSPP instances, delay lines, host samples)
// is its own, so the restored record must not inherit it.
bool displaced(const GuestItemRecord& r, const GuestExtraState& s, uint32_t slot) {
    // Generation and name are not compared. A live item whose slot gets an item of the same
    // content type is not displaced, so it keeps the host state in its record.
    return r.in_use && (!s.item_in_use[slot] || s.item_content_type[slot] != r.content_type);
}

// The slots whose live item the block displaces.
std::vector<uint32_t> displaced_slots(const GuestExtraState& s) {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < GK_ITEM_RECORDS; ++i)
        if (displaced(g_gk.items[i], s, i)) out.push_back(i);
    return out;
}

// Once the restore stands: each displaced item's host state is released as
// deleting it would, in its own slot (the audio folio keys its state by
// slot) from its record as it was before the load, and the restored record
// goes back.
void release_displaced(const std::vector<uint32_t>& slots, const GkState& before) {
    if (slots.empty()) return;
    // Held over the whole loop, during which slots briefly contain their old records again.
    tessel::audio::GraphLock lock;
    for (uint32_t slot : slots) {
        GuestItemRecord& r = g_gk.items[slot];
        // The destroy call needs the old record in its original slot, so the restored one is set
        // aside and put back afterwards. Whatever the call writes into the old record is dropped
        // with it.
        const GuestItemRecord restored = r;
        r = before.items[slot];
        gk_audio_destroy_item_state(&r);
        r = restored;
    }
    gk_mix_graph_rev.fetch_add(1);
}

void restore_guest_os(const GuestExtraState& s) {
    g_gk.small_msg_generation = s.small_msg_generation;
    g_gk.item_generation = s.item_generation;
    g_gk.te_write_pointer = s.te_write_pointer;
    g_gk.te_read_pointer = s.te_read_pointer;
    g_gk.audio.dspp_frame_counter = s.dspp_frame_counter;
    g_gk.audio.half_rate_held_left = s.mixer_graph_words[0];
    g_gk.audio.half_rate_held_right = s.mixer_graph_words[1];
    // Bit i belongs to message i: a saved value of 5 (binary 0101) marks messages 0 and 2 as in
    // use.
    for (uint32_t i = 0; i < GK_BUFFERED_MSGS; ++i) g_gk.buffered_msg_flags[i] = (s.buffered_msg_flags >> i) & 1u;

    for (uint32_t i = 0; i < GK_ITEM_RECORDS; ++i) {
        GuestItemRecord& r = g_gk.items[i];
        // A displaced record is cleared before the saved fields go in. For the others the
        // assignments below replace just the saved fields, and the rest of the record stays.
        if (displaced(r, s, i)) r = GuestItemRecord{};
        r.in_use = static_cast<uint8_t>(s.item_in_use[i]);
        r.generation = s.item_generation_of[i];
        r.content_type = s.item_content_type[i];
        r.name_word = s.item_name_word[i];
        r.tag_count = 0;
    }
    gk_mix_graph_rev.fetch_add(1);  // the audio folio rebuilds its graph
    for (uint32_t i = 0; i < GK_SMALL_MSG_SLOTS; ++i) {
        g_gk.small_msgs[i].in_use = static_cast<uint8_t>(s.small_msg_in_use[i]);
        g_gk.small_msgs[i].generation = s.small_msg_generation_of[i];
    }
}

// Task record k pairs with kernel task slot k.
void restore_task_records(const GuestExtraState& s) {
    for (uint32_t k = 0; k < M2K_MAX_TASKS; ++k) {
        GuestTaskRecord& rec = g_gk.tasks[k];
        rec.in_use = static_cast<uint8_t>(s.task_in_use[k]);
        // Resume function, host function and context flag are cleared first, so nothing from an
        // earlier use of the record survives when the block has no value for it.
        rec.context_initialised = 0;
        rec.resume_function = 0;
        rec.host_function = nullptr;
        rec.guest_entry = s.task_guest_entry[k];
        // Host function pointers are not part of the block, so the pointer is looked up again from
        // the guest entry.
        if (rec.guest_entry) rec.host_function = recomp_lookup(rec.guest_entry);
        // Rebuilds the handle that slot_live takes apart: generation 5 in slot 3 gives 0x5000 |
        // 0x30 | 4 = 0x5034. revive_tasks passes this value to the kernel to name the task.
        rec.task_item = (s.slot_in_use[k] && s.slot_generation[k] != 0)
                            ? (s.slot_generation[k] << 12) | (k << 4) | M2K_KIND_TASK
                            : 0;
        if (!s.task_context_saved[k]) continue;
        PPCContext& c = rec.context;
        std::memcpy(c.r, s.task_gpr[k], sizeof c.r);
        std::memcpy(c.f, s.task_fpr[k], sizeof c.f);
        c.cr = s.task_spr[k][0];
        c.lr = s.task_spr[k][1];
        c.ctr = s.task_spr[k][2];
        c.xer = s.task_spr[k][3];
        c.pc = s.task_pc[k];
        // A host pointer that the block cannot carry; it is taken from the current guest context,
        // or is null when there is none.
        c.mem = g_gk.context ? g_gk.context->mem : nullptr;
        rec.context_initialised = 1;
    }
}

void restore_kernel(M2Kernel* k, const GuestExtraState& s) {
    if (m2k_lock(k) != 0) return;
    std::memcpy(k->ports, s.ports, sizeof k->ports);
    std::memcpy(k->messages, s.messages, sizeof k->messages);
    std::memcpy(k->ioreqs, s.ioreqs, sizeof k->ioreqs);
    std::memcpy(k->semaphores, s.semaphores, sizeof k->semaphores);
    // The slots are filled field by field instead of copied whole, because a live slot also has
    // host-side members, such as has_thread, that the block does not carry.
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i) {
        KernelTaskSlot& t = k->tasks[i];
        t.generation = s.slot_generation[i];
        t.in_use = static_cast<uint8_t>(s.slot_in_use[i]);
        t.state = static_cast<uint8_t>(s.slot_state[i]);
        t.priority = static_cast<uint8_t>(s.slot_priority[i]);
        t.allocated_signals = s.slot_allocated_signals[i];
        t.pending_signals = s.slot_pending_signals[i];
        t.entry_argument = s.slot_entry_argument[i];
        t.exit_status = static_cast<int32_t>(s.slot_exit_status[i]);
        t.exit_notify_port = s.slot_exit_notify_port[i];
        t.exit_notify_word = s.slot_exit_notify_word[i];
        if (t.in_use) {
            // Quanta are not saved: a restored task starts with a full one,
            // as a new task does (a zero quantum would hand the processor
            // to an equal-priority peer at every kernel call).
            t.quantum = M2K_QUANTUM_TICKS;
            t.remaining_quantum = M2K_QUANTUM_TICKS;
        }
    }
    k->io_completion_sequence = s.io_completion_sequence;
    k->vbl_count = s.vbl_count;
    // Saved deadlines are stored as time left, so they must be turned back into deadlines on this
    // host. That can happen only after the requests have been copied in, and it is done under the
    // same lock.
    m2k_rebase_timer_deadlines_locked(k);
    k->item_generation = s.kernel_item_generation;
    k->host_allocated_signals = s.host_allocated_signals;
    m2k_unlock(k);
}

// What a restore changes, taken before it starts, so that a restore whose
// tasks cannot all be started is undone whole.
struct Previous {
    GkState gk;
    // A copy of the contents, not of the pointer, since restore_heap frees the live table.
    std::vector<HeapRecord> records;
    uint32_t heap_capacity = 0, heap_high_water = 0;
    uint8_t page_map[tessel::gk::kHeapPages];
    decltype(gk_time_base_offset_ticks) time_base = 0;
    // The kernel members from here down are filled under the kernel lock. Without a bound kernel
    // they stay unset, and put_back then returns before reading them.
    KernelPort ports[M2K_MAX_PORTS];
    KernelMessage messages[M2K_MAX_MESSAGES];
    KernelIoRequest ioreqs[M2K_MAX_IOREQS];
    KernelTaskSlot tasks[M2K_MAX_TASKS];
    KernelSemaphore semaphores[M2K_MAX_SEMAPHORES];
    uint64_t io_completion_sequence = 0, vbl_count = 0;
    uint32_t item_generation = 0, host_allocated_signals = 0;
};
// take_previous and put_back copy GkState with memcpy, which is valid only for a trivially
// copyable type.
static_assert(std::is_trivially_copyable_v<GkState>);

// Must run before the first change of a load. Guest-OS state, time base and heap are taken even
// when no kernel is bound.
void take_previous(Previous& p, M2Kernel* k) {
    std::memcpy(static_cast<void*>(&p.gk), &g_gk, sizeof g_gk);
    p.time_base = gk_time_base_offset_ticks;
    {
        std::lock_guard<std::mutex> lock(gk_heap_lock);
        const tessel::gk::GkHeapState& h = tessel::gk::heap_state();
        p.records.assign(h.records, h.records + h.count);
        p.heap_capacity = h.capacity;
        p.heap_high_water = h.high_water;
        std::memcpy(p.page_map, h.page_map, sizeof p.page_map);
    }
    if (!k || m2k_lock(k) != 0) return;
    std::memcpy(static_cast<void*>(p.ports), k->ports, sizeof p.ports);
    std::memcpy(static_cast<void*>(p.messages), k->messages, sizeof p.messages);
    std::memcpy(static_cast<void*>(p.ioreqs), k->ioreqs, sizeof p.ioreqs);
    std::memcpy(static_cast<void*>(p.tasks), k->tasks, sizeof p.tasks);
    std::memcpy(static_cast<void*>(p.semaphores), k->semaphores, sizeof p.semaphores);
    p.io_completion_sequence = k->io_completion_sequence;
    p.vbl_count = k->vbl_count;
    p.item_generation = k->item_generation;
    p.host_allocated_signals = k->host_allocated_signals;
    m2k_unlock(k);
}

// The reverse of take_previous. It overwrites whole task slots and guest task records, so it may
// run only once the threads started by revive_tasks have left.
void put_back(const Previous& p, M2Kernel* k) {
    std::memcpy(static_cast<void*>(&g_gk), &p.gk, sizeof g_gk);
    gk_time_base_offset_ticks = p.time_base;
    // The item records have changed again, so the audio graph has to be rebuilt from them.
    gk_mix_graph_rev.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(gk_heap_lock);
        tessel::gk::GkHeapState& h = tessel::gk::heap_state();
        std::free(h.records);
        h.records = nullptr;
        if (p.heap_capacity) {
            // The table gets its former capacity, not just room for its records: with 3 records
            // and a capacity of 64, 64 are allocated and 3 copied. If the allocation fails, count
            // and capacity both become 0, so they still agree with the null table.
            h.records = static_cast<HeapRecord*>(std::malloc(sizeof(HeapRecord) * size_t{p.heap_capacity}));
            if (h.records && !p.records.empty())
                std::memcpy(h.records, p.records.data(), sizeof(HeapRecord) * p.records.size());
        }
        h.count = h.records ? static_cast<uint32_t>(p.records.size()) : 0;
        h.capacity = h.records ? p.heap_capacity : 0;
        h.high_water = p.heap_high_water;
        std::memcpy(h.page_map, p.page_map, sizeof h.page_map);
    }
    if (!k || m2k_lock(k) != 0) return;
    std::memcpy(static_cast<void*>(k->ports), p.ports, sizeof p.ports);
    std::memcpy(static_cast<void*>(k->messages), p.messages, sizeof p.messages);
    std::memcpy(static_cast<void*>(k->ioreqs), p.ioreqs, sizeof p.ioreqs);
    std::memcpy(static_cast<void*>(k->tasks), p.tasks, sizeof p.tasks);
    std::memcpy(static_cast<void*>(k->semaphores), p.semaphores, sizeof p.semaphores);
    k->io_completion_sequence = p.io_completion_sequence;
    k->vbl_count = p.vbl_count;
    k->item_generation = p.item_generation;
    k->host_allocated_signals = p.host_allocated_signals;
    m2k_unlock(k);
}

// Starts the planned tasks behind the kernel's launch gate; the number that
// could not be started. The game's main task is published only when all
// started, and the gate opens only then.
uint32_t revive_tasks(M2Kernel* k, const Plan& plan) {
    // Needs restore_task_records and restore_kernel to have run, since it starts tasks by the
    // handles and slots they wrote. The caller must have closed the launch gate first.
    const GuestExtraState& s = *plan.s;
    uint32_t failed = 0;
    Item main_item = 0;
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i) {
        if (plan.revival[i] == Revival::None) continue;
        GuestTaskRecord& rec = g_gk.tasks[i];
        const Item item = rec.task_item;
        const bool continuation = plan.revival[i] == Revival::Continuation;
        int32_t rc;
        if (continuation) {
            // Set before the call, because the new thread is given this record as its argument.
            rec.resume_function = plan.resume_function[i];
            rc = m2k_rehydrate_task_ex_continuation(k, item, gk_task_body, &rec);
        } else {
            rc = m2k_rehydrate_task_ex(k, item, gk_task_body, &rec);
        }
        if (rc != 0) {
            // M2K_ERR_STATE gets no line of its own here, but it still counts as a failure.
            if (rc != M2K_ERR_STATE)
                std::fprintf(stderr, "[savestate] task rehydrate failed slot=%u entry=%#x pc=%#x rc=%d\n", i,
                             rec.guest_entry, s.task_pc[i], rc);
            if (continuation) rec.resume_function = 0;
            ++failed;
            // The loop goes on after a failure, so the returned number covers all the tasks that
            // could not be started.
            continue;
        }
        if (continuation)
            std::printf("[savestate] task continuation rehydrated slot=%u entry=%#x pc=%#x function=%#x item=%#x\n", i,
                        rec.guest_entry, s.task_pc[i], plan.resume_function[i], item);
        else
            std::printf("[savestate] task rehydrated slot=%u entry=%#x item=%#x\n", i, rec.guest_entry, item);
        if (plan.entry_offset[i] == kGameMainOffset) main_item = item;
    }
    if (failed == 0 && main_item) m2_guest_restore_main_task(main_item);
    return failed;
}

// Copies the fixed part and checks the whole block against the kernel;
// false (with its line) when anything is wrong. Nothing is changed.
bool checked_block(const void* block, uint64_t length, std::unique_ptr<GuestExtraState>& fixed, Plan& plan,
                   bool into_fresh_kernel = false) {
    if (!block) return refuse("no block"), false;
    if (length < M2_EXTRA_STATE_FIXED_SIZE)
        return refuse("length %llu is below the fixed part", static_cast<unsigned long long>(length)), false;
    // The fixed part is copied into an allocation of its own, so the caller's buffer needs no
    // particular alignment and the structure of about 142 KB stays off the stack.
    fixed.reset(new (std::nothrow) GuestExtraState);
    if (!fixed) return refuse("out of host memory"), false;
    const auto* bytes = static_cast<const uint8_t*>(block);
    std::memcpy(fixed.get(), bytes, M2_EXTRA_STATE_FIXED_SIZE);
    plan.s = fixed.get();
    return validate(plan, bytes, length, m2_guest_kernel_context(), into_fresh_kernel);
}

}  // namespace

extern "C" {

int32_t m2_guest_extra_state_check(const void* block, uint64_t length) {
    // Declared before the plan so that it is destroyed after it; the plan points into this copy.
    // The plan's destructor frees the record table, as nothing takes it over in a mere check.
    std::unique_ptr<GuestExtraState> fixed;
    Plan plan;
    return checked_block(block, length, fixed, plan) ? 0 : -1;
}

int32_t m2_guest_extra_state_check_saved(const void* block, uint64_t length, char* reason, uint64_t reason_size) {
    std::string why;
    std::unique_ptr<GuestExtraState> fixed;
    Plan plan;
    // Redirects the refusals of this thread into the local string for the length of the check. It
    // must be null again before the function returns, because the string ends with it.
    t_refusal = &why;
    const bool ok = checked_block(block, length, fixed, plan, true);
    t_refusal = nullptr;
    // On success the reason becomes an empty string. A longer reason is cut to reason_size,
    // including its closing zero.
    if (reason && reason_size) std::snprintf(reason, static_cast<size_t>(reason_size), "%s", ok ? "" : why.c_str());
    return ok ? 0 : -1;
}

int32_t m2_guest_extra_state_load(const void* block, uint64_t length) {
    return m2_guest_extra_state_load_rebuilding(block, length, nullptr);
}

int32_t m2_guest_extra_state_load_rebuilding(const void* block, uint64_t length, void (*rebuild)(void)) {
    std::unique_ptr<GuestExtraState> fixed;
    Plan plan;
    if (!checked_block(block, length, fixed, plan)) return -1;
    M2Kernel* k = m2_guest_kernel_context();

    const GuestExtraState& s = *fixed;
    // Allocated before the first change, so running out of memory here still leaves everything as
    // it was.
    std::unique_ptr<Previous> previous(new (std::nothrow) Previous);
    if (!previous) return refuse("out of host memory"), -1;
    take_previous(*previous, k);
    gk_time_base_offset_ticks = s.time_base_offset_ticks;
    // Must be worked out before restore_guest_os, which overwrites the live item records that the
    // comparison needs.
    const std::vector<uint32_t> gone = displaced_slots(s);
    restore_heap(plan);
    restore_guest_os(s);
    restore_task_records(s);
    const bool kernel = k && plan.kernel_area;
    if (kernel) restore_kernel(k, s);
    if (rebuild) rebuild();
    // Without a kernel area no slot was in use, so there is no task to start. The restore is
    // already final, and the displaced items can be released.
    if (!kernel) {
        release_displaced(gone, previous->gk);
        return 0;
    }
    // The gate is closed before the first thread is started, so no saved task runs until all of
    // them exist and the old audio state has been released.
    m2k_hold_launches(k, 1);
    const uint32_t failed = revive_tasks(k, plan);
    if (failed == 0) {
        release_displaced(gone, previous->gk);  // before the revived tasks go on
        m2k_hold_launches(k, 0);
        return 0;
    }
    // Undo: the threads already started leave at the gate without running,
    // then everything the restore changed goes back.
    if (m2k_abandon_held_launches(k, 2000) != 0) {
        release_displaced(gone, previous->gk);
        std::fprintf(stderr, "[savestate] started tasks did not leave in time; state left as restored\n");
    } else {
        put_back(*previous, k);
    }
    std::fprintf(stderr, "[savestate] extra block load failed: %u saved task(s) could not be started\n", failed);
    return -1;
}

}  // extern "C"
