// Guest tasks and threads over guest memory: task records, spawning a kernel
// task for a guest entry, command-line arguments in the record's argument
// page, the task body that runs the translated entry on the record's own
// context, the start-up gate of the game's MPEG streaming threads, and the
// exit guard behind the guest's Exit call.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "devices/fs/fs_cwd.h"
#include "devices/fs/fs_folio.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_hooks.h"

// Guards the start-up gate fields below. Changes are made under this lock and followed by a
// broadcast on the condition.
pthread_mutex_t gk_mpeg_startup_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gk_mpeg_startup_cond = PTHREAD_COND_INITIALIZER;
// Bit mask; the audio subscriber's task waits in gk_task_body until bits 0 and 1 are both set.
uint32_t gk_mpeg_startup_ready = 0;
// Set when the video subscriber is spawned and cleared when a new data stream is spawned or the
// gate is released.
uint8_t gk_mpeg_video_gate_armed = 0;
uint8_t gk_mpeg_video_startup_released = 0;
uint32_t gk_mpeg_startup_held = 0;
uint32_t gk_mpeg_startup_waiting = 0;
uint32_t gk_mpeg_startup_passed = 0;
uint32_t gk_mpeg_startup_first_waiting = 0;

namespace {

constexpr uint32_t kGuestLimit = 0x0FFFFFFF;
// Counts the terminator, so at most 1023 characters of a command line are used.
constexpr uint32_t kCmdlineMax = 1024;
constexpr uint32_t kMaxArgs = 64;
constexpr uint32_t kArgPageSize = 4096;
// Main entries of the three programs, as text offsets.
constexpr uint32_t kMainEntry[3] = {0x1EF6C, 0x2A0, 0};

// One innermost-first chain of exit-guard frames per thread.
struct ExitFrame {
    // Written by m2_guest_exit_unwind before it throws, and read by the guard after the catch.
    int32_t status;
    ExitFrame* prev;
};
// Points at frames that live on the host stack of m2_guest_exit_guard_run, so each must be
// unlinked before that call returns.
thread_local ExitFrame* g_exit_guard = nullptr;

// Thrown by Exit; caught only by the frame it names.
struct ExitUnwind {
    ExitFrame* target;
};

// The record of the guest task running on this thread.
thread_local GuestTaskRecord* t_record = nullptr;

// Serialises choosing and recycling task records.
std::mutex g_record_lock;

// A bounded copy of a guest string: its length, or -1 for an address that
// cannot be read. Longer strings are cut at capacity - 1 bytes.
int32_t copy_guest_string(uint32_t address, char* out, uint32_t capacity) {
    PPCContext* c = g_gk.context;
    if (!c || address == 0 || address > kGuestLimit || capacity == 0) return -1;
    uint32_t i = 0;
    // The i + 1 bound keeps a byte free for the terminator. A string that reaches the end of guest
    // memory is cut there and still counts as read.
    for (; i + 1 < capacity && address + i <= kGuestLimit; ++i) {
        const char ch = static_cast<char>(rd8(c, address + i));
        if (!ch) break;
        out[i] = ch;
    }
    out[i] = 0;
    return static_cast<int32_t>(i);
}

// Copies a working-directory path (at most 255 characters).
void copy_path(char (&dst)[256], const char* src) {
    const size_t n = strnlen(src, 255);
    std::memcpy(dst, src, n);
    dst[n] = 0;
}

// The text offset of an entry when it lies in the module's text, else the
// entry itself.
uint32_t entry_offset(uint32_t slot, uint32_t entry) {
    const GuestImageDescriptor* img = tessel::registered_guest_image(slot);
    // The subtraction is made only once entry >= text_base is known, since it is unsigned. With a
    // base of 0x20000 and a size of 0x1000, entry 0x20010 gives 0x10, while 0x30 is returned as it
    // is.
    if (img && img->text_size && entry >= img->text_base && entry - img->text_base < img->text_size)
        return entry - img->text_base;
    return entry;
}

uint32_t text_base(uint32_t slot) {
    const GuestImageDescriptor* img = tessel::registered_guest_image(slot);
    return img ? img->text_base : 0;
}

bool task_finished(M2Kernel* k, Item task) {
    uint32_t state = 0;
    // A task the kernel cannot report on counts as finished too, so its record can be recycled.
    return m2k_query_task(k, task, &state, nullptr) != 0 || state == M2K_TASK_COMPLETED ||
           state == M2K_TASK_FAILED;
}

// Only meaningful for a pointer into g_gk.tasks; gk_task_body checks the range before it calls
// this.
uint32_t record_index(const GuestTaskRecord* rec) { return static_cast<uint32_t>(rec - g_gk.tasks); }

// Carries the translated entry behind the generic call type, so the guard can pass it along
// without knowing about it.
struct TaskCall : GkGuestCall {
    RecompFn target;
};

int call_target(PPCContext* ctx, GkGuestCall* call) {
    // The cast relies on call being the base of a TaskCall, as gk_task_body builds it.
    static_cast<TaskCall*>(call)->target(ctx);
    return 0;
}

// Decoded creation tags of the task calls.
struct TaskTags {
    // Presence is kept apart from the value because an argument of 0 that was given still turns
    // off the staged main arguments.
    bool has_arg0 = false, has_arg1 = false, has_cmd = false, has_port = false;
    uint32_t arg0 = 0, arg1 = 0, cmd = 0, port = 0;
};

// Applies one tag; false for a tag the task calls refuse.
bool apply_tag(TaskTags& t, uint32_t tag, uint32_t value) {
    switch (tag) {
    // Tag 1 is accepted but its value is not used, and tags from 0x10000 up are passed over in the
    // same way.
    case 1: return true;
    case 14: t.has_arg0 = true; t.arg0 = value; return true;
    case 15: t.has_arg1 = true; t.arg1 = value; return true;
    case 16: t.has_cmd = true; t.cmd = value; return true;
    case 19: t.has_port = true; t.port = value; return true;
    default: return tag >= 0x10000;
    }
}

// As signed numbers these are -1 and -3.
constexpr uint32_t kBadModule = 0xFFFFFFFFu;
constexpr uint32_t kBadTag = 0xFFFFFFFDu;

uint32_t create_task_common(uint32_t module, uint32_t name, const TaskTags& tags) {
    uint32_t open_count = 0;
    const int32_t slot = gk_module_find_item(module, &open_count);
    // The module must be open and in one of the three slots, which also bounds the index into
    // kMainEntry.
    if (slot < 0 || slot >= 3 || open_count == 0) return kBadModule;
    if (name) {
        char buf[64];
        // The copy only tests that the name can be read; the text itself is not passed on.
        if (copy_guest_string(name, buf, sizeof(buf)) < 0) return kBadTag;
    }
    const uint32_t s = static_cast<uint32_t>(slot);
    const uint32_t entry = text_base(s) + kMainEntry[s];
    // The low four bits of an Item hold its kind, so this refuses an exit port that is some other
    // sort of item.
    if (tags.has_port && (tags.port & 0xF) != M2K_KIND_PORT) return kBadModule;
    // Any explicit argument or command line takes the place of the staged main arguments.
    const int use_staged = !(tags.has_arg0 || tags.has_arg1 || tags.has_cmd) ? 1 : 0;
    const Item task = gk_spawn_task(entry, 0, s, module, tags.arg0, tags.arg1, tags.has_cmd ? tags.cmd : 0,
                                    use_staged, tags.has_port ? tags.port : 0, "CreateTask");
    if (task && s < 2) m2_guest_publish_main_task(s, task, module);
    return task;
}

}  // namespace

extern "C" {

// ---- spawning ----------------------------------------------------------------

Item gk_spawn_task(uint32_t entry, uint32_t priority, uint32_t module_slot, Item module_item, uint32_t arg0,
                   uint32_t arg1, uint32_t cmdline, int use_staged, Item exit_port, const char* label) {
    // Work goes from what is easily undone to what is not: resolve the entry, choose a record,
    // build the arguments, retain the module, reset the gate, fill the record, create the task.
    // The failures after the retain must give the module reference back.
    label = label ? label : "";
    if (!gk_bound() || entry == 0) return 0;
    M2Kernel* k = g_gk.kernel;
    uint32_t slot = module_slot;
    // May change slot to the module that really holds the entry; the rest of the function uses
    // slot, not module_slot.
    const RecompFn fn = gk_resolve_entry(entry, module_slot, &slot);
    if (!fn) {
        std::fprintf(stderr, "[m2k] %s fail: unresolved entry=%#x preferred-module=%u\n", label, entry, module_slot);
        return 0;
    }

    // Held until the function returns. The chosen record is not marked in use until much later, so
    // another spawn could otherwise pick the same one.
    std::lock_guard<std::mutex> guard(g_record_lock);
    int32_t index = -1;
    for (uint32_t i = 0; i < M2K_MAX_TASKS; ++i) {
        GuestTaskRecord& r = g_gk.tasks[i];
        if (!r.in_use) { index = static_cast<int32_t>(i); break; }
        // Finished tasks keep their record until a spawn needs it or gk_task_record_release is
        // called. The task is deleted first because the memset wipes its item number.
        if (r.task_item && task_finished(k, r.task_item)) {
            m2k_delete_task(k, r.task_item);
            std::memset(&r, 0, sizeof(r));
            index = static_cast<int32_t>(i);
            break;
        }
    }
    if (index < 0) {
        std::fprintf(stderr, "[m2k] %s fail: no task slot\n", label);
        return 0;
    }
    const uint32_t r = static_cast<uint32_t>(index);

    if (cmdline) {
        // Needs the record index, since the strings go into that record's own argument page. It
        // overwrites arg0 and arg1.
        if (!gk_task_cmdline_args(r, cmdline, &arg0, &arg1)) {
            std::fprintf(stderr, "[m2k] %s fail: invalid CREATETASK_TAG_CMDSTR\n", label);
            return 0;
        }
    } else if (use_staged && g_gk_main_argv_ea) {
        arg0 = g_gk_main_argc;
        arg1 = g_gk_main_argv_ea;
        // Staged arguments serve one spawn only; clearing the address keeps the next one from
        // taking them again.
        g_gk_main_argv_ea = 0;
    }

    // The task holds a reference on its module from here until its body ends.
    if (slot >= 3) {
        std::fprintf(stderr, "[m2k] %s fail: stale module Item %#x\n", label, module_item);
        return 0;
    }
    const Item held = gk_module_task_retain(slot);
    // A caller that names a module must get that same item back, otherwise the slot now holds
    // another module. A module_item of 0 skips the comparison.
    if (held == 0 || (module_item && module_item != held)) {
        if (held) gk_module_task_release(slot, held);
        std::fprintf(stderr, "[m2k] %s fail: stale module Item %#x\n", label, module_item);
        return 0;
    }

    // The gate is set up before the task exists, so the new thread cannot run ahead of the reset.
    if (slot == tessel::kModuleGame) {
        const uint32_t off = entry_offset(slot, entry);
        if (off == GK_ENTRY_DATA_STREAM || off == GK_ENTRY_VIDEO_SUBSCRIBER) {
            pthread_mutex_lock(&gk_mpeg_startup_lock);
            // Starting the data stream begins a new round and clears the whole gate state;
            // starting the video subscriber only arms the gate and leaves the ready bits alone.
            if (off == GK_ENTRY_DATA_STREAM) {
                gk_mpeg_video_gate_armed = 0;
                gk_mpeg_startup_ready = 0;
                gk_mpeg_startup_passed = 0;
                gk_mpeg_startup_first_waiting = 0;
                gk_mpeg_startup_waiting = 0;
                gk_mpeg_startup_held = 0;
            } else {
                gk_mpeg_video_gate_armed = 1;
            }
            gk_mpeg_video_startup_released = 0;
            // Wakes the waiters so that they test the changed state again.
            pthread_cond_broadcast(&gk_mpeg_startup_cond);
            pthread_mutex_unlock(&gk_mpeg_startup_lock);
        }
    }

    GuestTaskRecord& rec = g_gk.tasks[r];
    // Also zeroes resume_function, so the body takes the fresh-start path.
    std::memset(&rec, 0, sizeof(rec));
    rec.in_use = 1;
    rec.host_function = fn;
    rec.guest_entry = entry;
    rec.module_slot = slot;
    rec.module_item = held;
    rec.context_initialised = 0;
    rec.first_argument = arg0;
    rec.second_argument = arg1;
    const Item creator = m2k_current_task_item(k);
    // Bits 4 to 11 of an Item are its slot, and path entry slot + 1 belongs to it: creator 0x50 is
    // slot 5 and uses entry 6. Without a creator entry 0 is used. The path is saved in the record
    // and gk_task_body copies it to the new task's own entry.
    const uint32_t cwd = creator ? 1 + ((creator >> 4) & 0xFF) : 0;
    if (cwd < static_cast<uint32_t>(tessel::kCwdEntries)) {
        copy_path(rec.working_directory, tessel::g_cwd_paths[cwd]);
    }

    // Only the low byte counts, so 0x100 is treated as 0 and takes the creator's priority, or 200
    // if there is none.
    uint8_t pri = static_cast<uint8_t>(priority & 0xFF);
    if (pri == 0) {
        uint8_t creator_pri = 0;
        pri = (creator && m2k_task_priority(k, creator, &creator_pri) == 0 && creator_pri) ? creator_pri : 200;
    }

    // The fields the body reads must be filled in before this call, because it receives rec as its
    // argument.
    const Item task = m2k_create_task_ex_notify_priority(k, gk_task_body, &rec, pri, exit_port, 0);
    if (!task) {
        // Undoes the two things still held: the module reference and the record.
        gk_module_task_release(slot, held);
        std::memset(&rec, 0, sizeof(rec));
        std::fprintf(stderr, "[m2k] %s fail: task creation returned NONE\n", label);
        return 0;
    }
    rec.task_item = task;
    std::printf("[m2k] %s task created slot=%u image=%u entry=%#x\n", label, (task >> 4) & 0xFF, slot, entry);
    return task;
}

// Returns 1 when the page has been filled and 0 when the command line is refused. The outputs are
// written only on success.
int32_t gk_task_cmdline_args(uint32_t record, uint32_t cmdline, uint32_t* out_argc, uint32_t* out_argv) {
    if (!gk_bound() || cmdline == 0 || record >= M2K_MAX_TASKS) return 0;
    char text[kCmdlineMax];
    const int32_t n = copy_guest_string(cmdline, text, sizeof(text));
    if (n < 0) return 0;
    const uint32_t page = gk_task_arg_page(record);
    // The pointer table follows the string and its terminator, rounded to eight bytes: n = 7 puts
    // it at page + 8, n = 8 at page + 16.
    const uint32_t argv = page + ((static_cast<uint32_t>(n) + 8) & ~7u);
    // Room is checked for the largest table, 64 pointers and the closing null, before the real
    // count is known.
    if (argv + 4 * (kMaxArgs + 1) > page + kArgPageSize) return 0;
    PPCContext* c = g_gk.context;

    // Split a local copy, then lay the split string and the pointers out in
    // the page (so a refused string leaves the page untouched).
    uint32_t ptrs[kMaxArgs];
    uint32_t argc = 0;
    uint32_t i = 0;
    const uint32_t len = static_cast<uint32_t>(n);
    // For run "a b" c the pointers are page + 0, page + 5 and page + 10. Quotes group words and
    // are not part of the argument. With n = 11 the table then starts at page + 16.
    while (i < len) {
        while (i < len && text[i] == ' ') ++i;
        if (i >= len) break;
        const bool quoted = text[i] == '"';
        const uint32_t start = quoted ? i + 1 : i;
        const char delim = quoted ? '"' : ' ';
        uint32_t end = start;
        while (end < len && text[end] != delim) ++end;
        // A 65th argument refuses the whole command line instead of dropping the rest.
        if (argc == kMaxArgs) return 0;
        // The address already refers to the guest page, where the text will lie at the same
        // offsets as in the local copy.
        ptrs[argc++] = page + start;
        text[end] = 0;  // the closing delimiter, or the terminator itself
        i = end + 1;
    }
    // Runs to len inclusive so that the final terminator is copied too.
    for (uint32_t j = 0; j <= len; ++j) wr8(c, page + j, static_cast<uint8_t>(text[j]));
    for (uint32_t j = 0; j < argc; ++j) wr32(c, argv + 4 * j, ptrs[j]);
    // The null pointer after the last argument closes argv, as C programs expect.
    wr32(c, argv + 4 * argc, 0);
    gk_record_guest_host_write(page, kArgPageSize, g_gk_selector_pc);
    if (out_argc) *out_argc = argc;
    if (out_argv) *out_argv = argv;
    return 1;
}

// ---- thread and task calls ---------------------------------------------------

uint32_t gk_CreateThread(uint32_t entry, uint32_t name, uint32_t priority, uint32_t stack, uint32_t tags) {
    if (gk_state2_input_diag_enabled())
        std::fprintf(stderr, "[gk-input] CreateThread pc=%#x code=%#x name=%#x pri=%#x stack=%#x tags=%#x\n",
                     g_gk_selector_pc, entry, name, priority, stack, tags);
    // The name, stack and tags go no further than the log line. No arguments are given here, so
    // staged main arguments are used if there are any.
    return gk_spawn_task(entry, priority, gk_current_module_slot(), 0, 0, 0, 0, 1, 0, "CreateThread");
}

uint32_t gk_CreateThreadVA(uint32_t entry, uint32_t, uint32_t priority, uint32_t stack, uint32_t tag1,
                           uint32_t value1, uint32_t tag2, uint32_t value2) {
    std::printf("[m2k] CreateThreadVA attempt code=%#x pri=%u stack=%#x tags=%u:%#x %u:%#x\n", entry, priority, stack,
                tag1, value1, tag2, value2);
    if (!gk_bound()) {
        std::printf("[m2k] CreateThreadVA fail: not bound\n");
        return 0;
    }
    const uint32_t current = gk_current_module_slot();
    uint32_t slot = current;
    // Resolving here finds the slot of the module that owns the entry, and that slot is handed to
    // gk_spawn_task as the preferred one.
    if (entry == 0 || !gk_resolve_entry(entry, current, &slot)) {
        std::printf("[m2k] CreateThreadVA fail: unknown entry %#x module=%u\n", entry, current);
        return 0;
    }
    uint32_t arg0 = 0, arg1 = 0;
    const uint32_t pairs[2][2] = {{tag1, value1}, {tag2, value2}};
    // Tags other than 14 and 15 are ignored without an error, and when both pairs carry the same
    // tag the second wins.
    for (const auto& p : pairs) {
        if (p[0] == 14) arg0 = p[1];
        if (p[0] == 15) arg1 = p[1];
    }
    return gk_spawn_task(entry, priority, slot, 0, arg0, arg1, 0, 0, 0, "CreateThreadVA");
}

// Takes at most two pairs. A tag of 0 ends the list, so the arguments after it are not looked at,
// and a non-zero third tag is refused.
uint32_t gk_CreateTaskVA(uint32_t module, uint32_t name, uint32_t tag1, uint32_t value1, uint32_t tag2,
                         uint32_t value2, uint32_t tag3, uint32_t) {
    TaskTags tags;
    if (tag1 != 0) {
        if (!apply_tag(tags, tag1, value1)) return kBadTag;
        if (tag2 != 0) {
            if (!apply_tag(tags, tag2, value2)) return kBadTag;
            if (tag3 != 0) return kBadTag;
        }
    }
    return create_task_common(module, name, tags);
}

uint32_t gk_CreateTask(uint32_t module, uint32_t name, uint32_t list) {
    TaskTags tags;
    if (list != 0) {
        if (!gk_bound()) return kBadTag;
        PPCContext* c = g_gk.context;
        for (uint32_t i = 0;; ++i) {
            const uint32_t at = list + 8 * i;
            // The first test catches an address that wrapped past 32 bits; the second leaves room
            // for a full pair below the end of guest memory.
            if (at < list || at > 0xFFFFFF8u) return kBadTag;
            const uint32_t tag = rd32(c, at);
            if (tag == 0) break;
            // Tested after the end tag, so 31 pairs followed by a terminator are accepted and a
            // 32nd pair is refused.
            if (i == 31) return kBadTag;
            if (!apply_tag(tags, tag, rd32(c, at + 4))) return kBadTag;
        }
    }
    return create_task_common(module, name, tags);
}

uint32_t gk_IsMasterCPU(void) { return 1; }

int32_t gk_task_current_module(uint32_t* slot, uint32_t* module_item) {
    const GuestTaskRecord* rec = t_record;
    // On a thread that runs no guest task the outputs are left as they were.
    if (!rec) return 0;
    if (slot) *slot = rec->module_slot;
    if (module_item) *module_item = rec->module_item;
    return 1;
}

void gk_task_record_release(Item task) {
    M2Kernel* k = g_gk.kernel;
    if (!k || !task) return;
    // The same lock as in gk_spawn_task, so a record is not wiped while a spawn is choosing or
    // filling one.
    std::lock_guard<std::mutex> guard(g_record_lock);
    for (GuestTaskRecord& rec : g_gk.tasks) {
        if (rec.in_use && rec.task_item == task) {
            m2k_delete_task(k, task);
            std::memset(&rec, 0, sizeof(rec));
            return;
        }
    }
}

uint32_t gk_task_record_entries(GkTaskEntry* out, uint32_t capacity) {
    if (!out) return 0;
    // The entries are copied under the lock, and the list is cut at capacity without any sign to
    // the caller.
    std::lock_guard<std::mutex> guard(g_record_lock);
    uint32_t n = 0;
    for (const GuestTaskRecord& rec : g_gk.tasks) {
        if (n == capacity) break;
        if (rec.in_use) out[n++] = GkTaskEntry{rec.task_item, rec.guest_entry};
    }
    return n;
}

int32_t gk_current_task_record(void) { return t_record ? static_cast<int32_t>(record_index(t_record)) : -1; }

// ---- the task body -------------------------------------------------------------

int32_t gk_task_body(M2Kernel* k, void* p) {
    auto* rec = static_cast<GuestTaskRecord*>(p);
    if (!gk_bound() || !rec || !rec->host_function || rec->module_slot >= 3) return -1;
    // The index chosen from this pointer selects the guest stack, so a pointer outside the table
    // is refused before it is used.
    if (rec < g_gk.tasks || rec >= g_gk.tasks + M2K_MAX_TASKS) return -1;
    const uint32_t r = record_index(rec);
    // Kept so that both ways out below can put the thread's module back.
    const uint32_t saved_module = gk_module_tls_get();
    gk_module_tls_set(rec->module_slot);
    t_record = rec;
    const uint32_t offset = entry_offset(rec->module_slot, rec->guest_entry);
    PPCContext* ctx = &rec->context;

    RecompFn fn = rec->host_function;
    // A record with a resume address keeps its saved registers and continues there; otherwise the
    // context is built from nothing.
    if (rec->resume_function) {
        fn = tessel::dispatch_lookup(rec->module_slot, rec->resume_function);
        if (!fn) {
            // The body ends early here, so it undoes its thread state and drops the module
            // reference taken by gk_spawn_task.
            t_record = nullptr;
            gk_module_tls_set(saved_module);
            if (rec->module_item) gk_module_task_release(rec->module_slot, rec->module_item);
            return -1;
        }
        std::printf("[guest] task slot=%u resuming entry=%#x at pc=%#x\n", r, rec->guest_entry, ctx->pc);
        // The saved context holds a host pointer, which is replaced by the one now in use before
        // the guest code runs.
        ctx->mem = g_gk.context->mem;
        m2_guest_resume_begin(ctx, rec->resume_function);
    } else {
        const Item self = m2k_current_task_item(k);
        // The same slot + 1 rule as in gk_spawn_task, now for the task's own item, with the copy
        // going from the record to the table.
        const uint32_t cwd = 1 + ((self >> 4) & 0xFF);
        if (self && cwd < static_cast<uint32_t>(tessel::kCwdEntries)) {
            copy_path(tessel::g_cwd_paths[cwd], rec->working_directory);
        }
        std::printf("[guest] task slot=%u entry=%p starting (arg=%#x)\n", r, reinterpret_cast<void*>(fn),
                    rec->first_argument);
        // Must come before the assignments below, which it would otherwise erase.
        std::memset(ctx, 0, sizeof(*ctx));
        rec->context_initialised = 1;
        ctx->mem = g_gk.context->mem;
        // r1 is the stack pointer and r3 and r4 are the first two arguments in the PowerPC calling
        // convention.
        ctx->r[1] = gk_task_stack_top(r);
        ctx->r[3] = rec->first_argument;
        ctx->r[4] = rec->second_argument;
    }

    const bool game = rec->module_slot == tessel::kModuleGame;
    if (game && offset == GK_ENTRY_AUDIO_SUBSCRIBER) {
        // The audio subscriber starts only once both stream threads have
        // reached their waits. The wait gives the run token back.
        m2k_host_wait_begin(k);
        pthread_mutex_lock(&gk_mpeg_startup_lock);
        while ((gk_mpeg_startup_ready & 3u) != 3u) m2_diagnostic_cond_wait(&gk_mpeg_startup_cond, &gk_mpeg_startup_lock);
        // The lock is dropped before the host wait is ended, so the gate is not held across that
        // call.
        pthread_mutex_unlock(&gk_mpeg_startup_lock);
        m2k_host_wait_end(k);
    }

    TaskCall call;
    call.fn = call_target;
    call.target = fn;
    int32_t exit_status = 0;
    // Gives 1 when the guest left through Exit and 0 when its entry returned normally.
    const int exited = m2_guest_exit_guard_run(gk_guest_call_run, ctx, &call, &exit_status);

    if (game && offset == GK_ENTRY_VIDEO_SUBSCRIBER) {
        pthread_mutex_lock(&gk_mpeg_startup_lock);
        // If the video subscriber ends with the gate still armed, it is released here; otherwise a
        // thread waiting for that release would have nothing to wake it.
        if (gk_mpeg_video_gate_armed && !gk_mpeg_video_startup_released) {
            gk_mpeg_video_startup_released = 1;
            gk_mpeg_video_gate_armed = 0;
            gk_mpeg_startup_held = 0;
            pthread_cond_broadcast(&gk_mpeg_startup_cond);
        }
        pthread_mutex_unlock(&gk_mpeg_startup_lock);
    }

    if (exited) {
        // Puts the exit status where a normal return leaves its result, so both endings take their
        // status from r3.
        ctx->r[3] = static_cast<uint32_t>(exit_status);
        std::printf("[guest] task slot=%u exit#8 status=%d\n", r, exit_status);
    } else {
        std::printf("[guest] task slot=%u completed r3=%#x\n", r, ctx->r[3]);
    }
    const int32_t status = static_cast<int32_t>(ctx->r[3]);
    // Raw files left open (every fatal exit of a loader leaves one) would
    // otherwise hold their slots for the rest of the run.
    m2_fs_release_task(m2k_current_task_item(k));
    // Runs while this is still the current task, since the call finds the items to reclaim through
    // it. A failure is logged and does not change the status.
    const int32_t rc = m2k_reclaim_current_task_items(k);
    if (rc < 0) std::fprintf(stderr, "[guest] task slot=%u item reclaim rc=%d\n", r, rc);
    t_record = nullptr;
    gk_module_tls_set(saved_module);
    // Balances the retain in gk_spawn_task, and comes only after the guest code and the item
    // clean-up are done.
    if (rec->module_item) gk_module_task_release(rec->module_slot, rec->module_item);
    return status;
}

// ---- the exit guard ------------------------------------------------------------

int m2_guest_exit_guard_run(GkGuardFn fn, PPCContext* ctx, GkGuestCall* call, int32_t* out_status) {
    if (!fn) return 0;
    // Links a new innermost frame, so guards can nest and an exit goes to the nearest one.
    ExitFrame frame{0, g_exit_guard};
    g_exit_guard = &frame;
    // Saved before the call because an exception skips the code that would normally restore it.
    RecompTailFrame* const tail = g_recomp_tail_frame;
    int result = 0;
    try {
        fn(ctx, call);
    } catch (const ExitUnwind& u) {
        // An exit meant for an outer guard passes through: this level restores its own state and
        // throws it on.
        if (u.target != &frame) {
            g_recomp_tail_frame = tail;
            g_exit_guard = frame.prev;
            throw;
        }
        result = 1;
    }
    // An unwind leaves the frames of abandoned tail-call trampolines behind.
    g_recomp_tail_frame = tail;
    g_exit_guard = frame.prev;
    // The status is 0 after a normal return, so callers need the result to tell that from Exit
    // with 0.
    if (out_status) *out_status = frame.status;
    return result;
}

// Returns only when this thread has no guard, with 0; otherwise it throws and the caller's
// remaining code does not run.
int m2_guest_exit_unwind(int32_t status) {
    ExitFrame* frame = g_exit_guard;
    if (!frame) return 0;
    frame->status = status;
    throw ExitUnwind{frame};
}

void gk_Exit(uint32_t status) {
    // With a guard present this does not come back, so the lines below only record an exit made
    // outside a guarded call.
    if (g_exit_guard) m2_guest_exit_unwind(static_cast<int32_t>(status));
    g_gk.exit_pending = 1;
    g_gk.exit_status = status;
    std::fprintf(stderr, "[m2k] exit#8 status=%d with no active task guard; request recorded, host process retained\n",
                 static_cast<int32_t>(status));
}

int m2_guest_exit_pending(int32_t* out_status) {
    if (!g_gk.exit_pending) return 0;
    // Reading leaves the request in place; m2_guest_exit_pending_clear removes it.
    if (out_status) *out_status = static_cast<int32_t>(g_gk.exit_status);
    return 1;
}

void m2_guest_exit_pending_clear(void) {
    g_gk.exit_pending = 0;
    g_gk.exit_status = 0;
}

}  // extern "C"
