// The filesystem folio's selectors, its slot tables and the pool reset
// (see fs_folio.h).
#include "devices/fs/fs_folio.h"

#include <cstdlib>
#include <cstring>

#include "devices/fs/fs_cwd.h"
#include "devices/fs/raw_files.h"
#include "devices/io/device_diag.h"
#include "base/env_switch.h"
#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"

namespace tessel {

GuestFileSlot g_file_slots[kFsFileSlots] = {};
uint32_t g_file_gen = 0;
GuestRawSlot g_raw_slots[kFsRawSlots] = {};
uint32_t g_raw_gen = 0;
GuestDirSlot g_dir_slots[kFsDirSlots] = {};
uint32_t g_dir_gen = 0;
std::mutex g_fs_pool_lock;

// The mask keeps the value within the 20 bits above an item's slot and kind, so the later shift by
// 12 loses nothing. 0xfffff is followed by 1.
uint32_t fs_next_generation(uint32_t& counter) {
    counter = (counter + 1) & 0xfffffu;
    if (counter == 0) counter = 1;
    return counter;
}

// The mask 0xe0f demands kind 11 and zeros in bits 9 to 11, which leaves five slot bits, so the
// index stays within 32 entries. Comparing the whole item then refuses an earlier use of the slot:
// 0x101b names slot 1 but fails once that slot holds 0x201b.
int fs_file_slot_of(uint32_t item) {
    if (item == 0 || (item & 0xe0fu) != 11u) return -1;
    const int slot = static_cast<int>((item >> 4) & 0x1fu);
    const GuestFileSlot& s = g_file_slots[slot];
    return s.in_use && s.item == item ? slot : -1;
}

// Only the unused slot bits are tested up front. The kind needs no test of its own, because the
// stored item carries kind 10 and the whole item must match.
int fs_raw_slot_of(uint32_t item) {
    if (item == 0 || (item & 0xf80u) != 0) return -1;
    const int slot = static_cast<int>((item >> 4) & 0x7u);
    const GuestRawSlot& s = g_raw_slots[slot];
    return s.in_use && s.item == item ? slot : -1;
}

// Item 0 needs no separate test: an item stored by open_directory has kind bits 9, so it cannot
// equal 0.
int fs_dir_slot_of(uint32_t item) {
    if ((item & 0xf80u) != 0) return -1;
    const int slot = static_cast<int>((item >> 4) & 0x7u);
    const GuestDirSlot& s = g_dir_slots[slot];
    return s.in_use && s.item == item ? slot : -1;
}

namespace {

// Exclusive end of the guest addresses that the calls below accept for buffers and records.
constexpr uint32_t kGuestEnd = 0x10000000u;
// Counts the terminator, so a path may have at most 63 characters.
constexpr uint32_t kPathBytes = 64;
constexpr uint32_t kDirEntryType = 0x201u;
constexpr uint32_t kDirEntryNameMax = 47;
constexpr uint32_t kInfoBytes = 40;
constexpr uint32_t kBlockBytes = 2048;

const char* const kCapTail = "cap reached \xe2\x80\x94 further entries suppressed\n";

// A diagnostic line kind with a line budget; the line after the last one
// allowed is the closing line.
struct CappedLines {
    const char* tag;
    uint32_t cap;
    // Runs up to cap + 1. With a cap of 32, calls 1 to 32 return true, call 33 prints the closing
    // line, and later calls print nothing.
    uint32_t printed = 0;

    // True when the line may be printed; prints the closing line once.
    bool take() {
        if (printed < cap) {
            ++printed;
            return true;
        }
        if (printed == cap) {
            ++printed;
            std::fprintf(stderr, "%s %s", tag, kCapTail);
        }
        return false;
    }
};

bool audio_diag() {
    static const bool on = env::flag("M2_AUDIO_START_DIAG");
    return on;
}
bool mpeg_trace() { return devdiag::switches().mpeg_trace; }
bool light_trace() {
    static const bool on = env::is_set("M2_LIGHT_HOST_WRITE_TRACE");
    return on;
}

// Each outcome of an open has its own budget, so many successful opens cannot use up the lines for
// failures.
CappedLines g_open_fail_lines{"[audio-file]", 32};
CappedLines g_open_noslot_lines{"[audio-file]", 32};
CappedLines g_open_ok_lines{"[audio-file]", 32};
CappedLines g_mpeg_raw_lines{"[mpeg-raw]", 64};
uint32_t g_mpeg_raw_serial = 0;
bool g_light_dumped = false;

PPCContext* bound_ctx() { return gk_bound() ? g_gk.context : nullptr; }

// Copies a guest string into buf (cap bytes); false when it cannot be read
// or has no terminator within the buffer.
bool copy_path(PPCContext* ctx, uint32_t address, char* buf, uint32_t cap) {
    return m2m_copy_guest_string(ctx, m2m_rd8_guest, address, buf, cap) >= 0;
}

uint32_t selector_pc() { return g_gk_selector_pc; }

// Puts a signed result into register form: -1 becomes 0xffffffff.
uint32_t rc(int32_t v) { return static_cast<uint32_t>(v); }

// ---- files -------------------------------------------------------------------

int32_t open_file(PPCContext* ctx, uint32_t path_address) {
    char path[kPathBytes];
    if (!copy_path(ctx, path_address, path, sizeof path)) return -1;
    const uint32_t host = m2_host_raw_open(path);
    if (host == 0) {
        // The switch is tested first, so nothing is taken from the line budget while the
        // diagnostic is off.
        if (audio_diag() && g_open_fail_lines.take())
            std::fprintf(stderr, "[audio-file] open path='%s' host=0 rc=%d\n", path, -1);
        return -1;
    }
    std::unique_lock<std::mutex> lock(g_fs_pool_lock);
    int slot = -1;
    for (int i = 0; i < kFsFileSlots; ++i)
        if (!g_file_slots[i].in_use) {
            slot = i;
            break;
        }
    if (slot < 0) {
        lock.unlock();
        m2_host_raw_close(host);
        if (audio_diag() && g_open_noslot_lines.take())
            std::fprintf(stderr, "[audio-file] open path='%s' host=%#x rc=%d reason=no-slot\n", path, host, -2);
        return -2;
    }
    GuestFileSlot& s = g_file_slots[slot];
    s.in_use = true;
    s.host = host;
    // Generation 1 in slot 2 gives 0x102b.
    s.item = (fs_next_generation(g_file_gen) << 12) | (static_cast<uint32_t>(slot) << 4) | 11u;
    // Copied while the lock is held, since another thread may close the item and reuse the slot
    // once it is released.
    const uint32_t item = s.item;
    lock.unlock();
    if (audio_diag() && g_open_ok_lines.take())
        std::fprintf(stderr, "[audio-file] open path='%s' host=%#x item=%#x slot=%u rc=0\n", path, host, item,
                     static_cast<unsigned>(slot));
    return static_cast<int32_t>(item);
}

// Clearing the slot also clears its item, so a second close of the same item finds no match and
// returns -1 without touching the host handle again.
int32_t close_file(uint32_t item) {
    std::lock_guard<std::mutex> lock(g_fs_pool_lock);
    const int slot = fs_file_slot_of(item);
    if (slot < 0) return -1;
    m2_host_raw_close(g_file_slots[slot].host);
    g_file_slots[slot] = GuestFileSlot{};
    return 0;
}

// ---- directory listings -----------------------------------------------------------

uint32_t open_directory(PPCContext* ctx, uint32_t path_address) {
    char path[kPathBytes];
    if (!copy_path(ctx, path_address, path, sizeof path)) return 0;
    const uint32_t host = m2_host_dir_open(path);
    if (host == 0) return 0;
    for (int i = 0; i < kFsDirSlots; ++i) {
        GuestDirSlot& s = g_dir_slots[i];
        if (s.in_use) continue;
        s.in_use = true;
        s.host = host;
        s.item = (fs_next_generation(g_dir_gen) << 12) | (static_cast<uint32_t>(i) << 4) | 9u;
        return s.item;
    }
    // No slot was free, so no item will ever refer to this host listing and it must be closed
    // here.
    m2_host_dir_close(host);
    return 0;
}

// Fills one record per call: the type word at offset 0, 32 zero bytes at 4 and the name at 36. The
// end of the listing gives -1, the same as a refused item.
int32_t read_directory(uint32_t item, uint32_t record) {
    const int slot = fs_dir_slot_of(item);
    if (slot < 0) return -1;
    char name[kPathBytes];
    if (m2_host_dir_next(g_dir_slots[slot].host, name, sizeof name) < 1) return -1;
    PPCContext* ctx = bound_ctx();
    // The largest record is 36 + 48 = 84 bytes, and 0xfffffac is kGuestEnd - 84, the last address
    // at which it fits.
    if (record > 0xfffffacu || !ctx) return -1;
    wr32(ctx, record, kDirEntryType);
    std::memset(ctx->mem + record + 4, 0, 32);
    // Bytes stored directly through ctx->mem are reported with their range after each store; keep
    // the two together when the layout changes.
    gk_record_guest_host_write(record + 4, 32, selector_pc());
    size_t n = strnlen(name, sizeof name);
    // The buffer can hold 63 characters but the record takes 47. A longer name is cut, which
    // leaves room for the terminator at offset 83 at the latest.
    if (n > kDirEntryNameMax) n = kDirEntryNameMax;
    std::memcpy(ctx->mem + record + 36, name, n);
    ctx->mem[record + 36 + n] = 0;
    gk_record_guest_host_write(record + 36, static_cast<uint32_t>(n + 1), selector_pc());
    return 0;
}

int32_t close_directory(uint32_t item) {
    const int slot = fs_dir_slot_of(item);
    if (slot < 0) return -1;
    m2_host_dir_close(g_dir_slots[slot].host);
    g_dir_slots[slot] = GuestDirSlot{};
    return 0;
}

// ---- raw files -------------------------------------------------------------------

int32_t open_raw_file(PPCContext* ctx, uint32_t item_address, uint32_t path_address, uint32_t mode) {
    // 0xffffffc is the last address at which the 4-byte item fits below kGuestEnd.
    if (item_address < 1 || item_address > 0xffffffcu || mode > 6) return -1;
    char path[kPathBytes];
    if (!copy_path(ctx, path_address, path, sizeof path)) return -1;

    int slot = -1;
    {
        std::lock_guard<std::mutex> lock(g_fs_pool_lock);
        for (int i = 0; i < kFsRawSlots; ++i)
            if (!g_raw_slots[i].in_use) {
                slot = i;
                // The slot is taken while its item and owner are still 0. Until the item is set,
                // fs_raw_slot_of cannot match it and m2_fs_release_task passes it by.
                g_raw_slots[i].in_use = 1;
                break;
            }
    }
    if (slot < 0) return -1;

    const uint32_t host = mode == 0 ? m2_host_raw_open(path) : m2_host_raw_open_mode(path, mode);
    std::lock_guard<std::mutex> lock(g_fs_pool_lock);
    GuestRawSlot& s = g_raw_slots[slot];
    if (host == 0) {
        // Gives the reserved slot back; otherwise each failed open would use up one of the eight.
        s = GuestRawSlot{};
        return -1;
    }
    s.host = host;
    s.size = m2_host_raw_size(host);
    // Modes 0 and 3 remain read-only, and write_raw_file refuses their items.
    s.writable = (mode == 1 || mode == 2 || mode == 4 || mode == 5 || mode == 6) ? 1 : 0;
    s.item = (fs_next_generation(g_raw_gen) << 12) | (static_cast<uint32_t>(slot) << 4) | 10u;
    M2Kernel* k = m2_guest_kernel_context();
    // m2_fs_release_task compares this with the ending task. An owner of 0 belongs to no task, so
    // such a file stays open until close_raw_file is called.
    s.owner = k ? m2k_current_task_item(k) : 0u;
    wr32(g_gk.context, item_address, s.item);
    return 0;
}

int32_t close_raw_file(uint32_t item) {
    if (item == 0) return -1;
    std::lock_guard<std::mutex> lock(g_fs_pool_lock);
    const int slot = fs_raw_slot_of(item);
    if (slot < 0) return -1;
    m2_host_raw_close(g_raw_slots[slot].host);
    g_raw_slots[slot] = GuestRawSlot{};
    return 0;
}

void prov_fread_line(uint32_t buffer, int32_t got) {
    if (!env::yes("M2_PROV_FREAD_TRACE")) return;
    // Falls back to the folio's bound context when no context is active; both may be null, which
    // the print below allows for.
    PPCContext* cpu = m2_guest_kernel_get_active_context();
    if (!cpu) cpu = g_gk.context;
    std::fprintf(stderr, "[prov-fread] buf=%#x n=%d active=%d bound=%d cpu=%p mem=%p\n", buffer, got,
                 m2_provenance_armed() ? 1 : 0, gk_bound(), static_cast<void*>(cpu),
                 cpu ? static_cast<void*>(cpu->mem) : nullptr);
}

// One dump per process of the light-image object and its two lists, after
// a large read that reaches the object.
void light_image_dump(uint32_t buffer, uint32_t n) {
    if (g_light_dumped || !light_trace() || n < 4096) return;
    // Leaves unless the read overlaps 0x93ab00 to 0x93ab3f. A read of 0x1000 bytes at 0x939b00
    // ends just before the object and is skipped. The sum is taken in 64 bits so that it cannot
    // wrap.
    if (buffer > 0x93ab3fu || static_cast<uint64_t>(buffer) + n < 0x93ab01u) return;
    PPCContext* ctx = bound_ctx();
    if (!ctx) return;
    // Set only once a context is at hand, so a call without one does not use up the single dump.
    g_light_dumped = true;
    std::fprintf(stderr, "[recomp] light-image object");
    for (uint32_t off = 0; off < 0x40; off += 4) std::fprintf(stderr, " +%02x=%#x", off, rd32(ctx, 0x93ab00u + off));
    std::fprintf(stderr, "\n[recomp] light-image list18");
    for (uint32_t i = 0; i < 64; ++i) std::fprintf(stderr, " %04x", rd16(ctx, 0x93ab30u + 2 * i));
    std::fprintf(stderr, "\n[recomp] light-image list24");
    for (uint32_t i = 0; i < 128; ++i) std::fprintf(stderr, " %04x", rd16(ctx, 0x93afb0u + 2 * i));
    std::fprintf(stderr, "\n");
}

// Returns the raw layer's count unchanged. A count of 0 succeeds before a context is needed, but a
// refused item or a buffer outside guest memory is still an error.
int32_t read_raw_file(uint32_t item, uint32_t buffer, uint32_t count, uint32_t pc) {
    const int slot = fs_raw_slot_of(item);
    if (slot < 0 || buffer > 0xfffffffu) return -1;
    if (count == 0) return 0;
    PPCContext* ctx = bound_ctx();
    if (!ctx) return -1;
    // A read that would run past guest memory is shortened: 64 bytes at 0xffffff0 become 16.
    // write_raw_file refuses such a range instead.
    const uint32_t n = count < kGuestEnd - buffer ? count : kGuestEnd - buffer;
    m2_trace_light_host_write("raw-read-before", buffer, n);
    const int32_t got = m2_host_raw_read(g_raw_slots[slot].host, ctx->mem + buffer, n);
    m2_trace_light_host_write("raw-read-after", buffer, n);
    // Only bytes that really arrived are traced and recorded, so an end of file or an error
    // reports no guest write.
    if (got >= 1 && static_cast<uint32_t>(got) <= n) {
        if (mpeg_trace() && g_mpeg_raw_lines.take()) {
            // With fewer than 4 bytes read, the word would include old memory, so 0 is shown.
            const uint32_t first = got >= 4 ? rd32(ctx, buffer) : 0u;
            std::fprintf(stderr, "[mpeg-raw] n=%u buf=%#x got=%d first=%#x\n", ++g_mpeg_raw_serial, buffer, got,
                         first);
        }
        prov_fread_line(buffer, got);
        // The caller's own call site is preferred; 0 means it is not known.
        gk_record_guest_host_write(buffer, static_cast<uint32_t>(got), pc ? pc : selector_pc());
    }
    light_image_dump(buffer, n);
    return got;
}

int32_t write_raw_file(uint32_t item, uint32_t buffer, uint32_t count) {
    const int slot = fs_raw_slot_of(item);
    if (slot < 0 || !g_raw_slots[slot].writable) return -1;
    if (count == 0) return 0;
    // The address is checked first so that the subtraction cannot wrap. Comparing buffer + count
    // with the end could overflow in 32 bits.
    if (buffer > 0xfffffffu || count > kGuestEnd - buffer) return -1;
    PPCContext* ctx = bound_ctx();
    if (!ctx) return -1;
    return m2_host_raw_write(g_raw_slots[slot].host, ctx->mem + buffer, count);
}

int32_t seek_raw_file(uint32_t item, int32_t offset, uint32_t whence) {
    const int slot = fs_raw_slot_of(item);
    if (slot < 0 || whence > 2) return -1;
    return m2_host_raw_seek(g_raw_slots[slot].host, offset, static_cast<int32_t>(whence));
}

int32_t raw_file_info(uint32_t item, uint32_t record, uint32_t record_size) {
    const int slot = fs_raw_slot_of(item);
    if (slot < 0) return -1;
    // Without a place for the record, the call only tests whether the item is open.
    if (record == 0 || record_size == 0) return 0;
    if (record >= kGuestEnd) return -1;
    PPCContext* ctx = bound_ctx();
    if (!ctx) return -1;
    // At most 40 bytes are cleared, fewer for a smaller record or one near the end of guest
    // memory.
    uint32_t n = record_size < kInfoBytes ? record_size : kInfoBytes;
    if (n > kGuestEnd - record) n = kGuestEnd - record;
    std::memset(ctx->mem + record, 0, n);
    gk_record_guest_host_write(record, n, selector_pc());

    // The size as it is now: writes past the end grow the file.
    const GuestRawSlot& s = g_raw_slots[slot];
    const uint32_t size = m2_host_raw_size(s.host);
    // Rounds up: 2048 bytes are 1 block, 2049 are 2 and an empty file has 0. The sum is 64-bit
    // because a size near 4 GiB would wrap.
    const uint32_t blocks = static_cast<uint32_t>((static_cast<uint64_t>(size) + kBlockBytes - 1) / kBlockBytes);
    // The position lets a reader tell its end: it equals the size there.
    const int32_t at = m2_host_raw_seek(s.host, 0, 1);
    const uint32_t position = at < 0 ? 0u : static_cast<uint32_t>(at);
    const uint32_t fields[6] = {s.item, 0u, size, blocks, kBlockBytes, position};
    // Only whole fields are stored. With n = 10 the item and the zero word fit, and bytes 8 and 9
    // stay zero. A full record ends with 16 zero bytes after the position.
    for (uint32_t i = 0; i < 6; ++i)
        if ((i + 1) * 4 <= n) wr32(ctx, record + i * 4, fields[i]);
    return 0;
}

int32_t create_alias(PPCContext* ctx, uint32_t address) {
    char text[kPathBytes];
    return copy_path(ctx, address, text, sizeof text) ? 0 : -1;
}

// Serves one ordinal: true with r3 set, false when the ordinal is not served.
bool serve(PPCContext* ctx, uint32_t ordinal, uint32_t pc) {
    const uint32_t r3 = ctx->r[3], r4 = ctx->r[4], r5 = ctx->r[5];
    // Unserved ordinals are turned away before the kernel check, so they leave r3 untouched
    // whether or not a kernel is bound.
    switch (ordinal) {
        case 0: case 1: case 7: case 10: case 32: case 33: case 34:
        case 35: case 36: case 37: case 38: case 39: case 40:
            break;
        default:
            return false;
    }
    if (!gk_bound()) {
        // Uses each selector's own failure value: 0 for the directory open, -1 for the others.
        ctx->r[3] = ordinal == 32 ? 0u : rc(-1);
        return true;
    }
    uint32_t result = 0;
    switch (ordinal) {
        case 0: result = rc(open_file(ctx, r3)); break;
        case 1: result = rc(close_file(r3)); break;
        case 7: result = rc(gk_ChangeDirectory(r3)); break;
        case 10: result = rc(create_alias(ctx, r3)); break;
        case 32: result = open_directory(ctx, r3); break;
        case 33: result = rc(read_directory(r3, r4)); break;
        case 34: result = rc(close_directory(r3)); break;
        case 35: result = rc(open_raw_file(ctx, r3, r4, r5)); break;
        case 36: result = rc(close_raw_file(r3)); break;
        case 37: result = rc(read_raw_file(r3, r4, r5, pc)); break;
        case 38: result = rc(write_raw_file(r3, r4, r5)); break;
        case 39: result = rc(seek_raw_file(r3, static_cast<int32_t>(r4), r5)); break;
        case 40: result = rc(raw_file_info(r3, r4, r5)); break;
        default: break;
    }
    ctx->r[3] = result;
    return true;
}

}  // namespace
}  // namespace tessel

using namespace tessel;

extern "C" uint32_t recomp_call_fs_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc) {
    bool served = false;
    if (ctx && ordinal <= 40) {
        // The previous active context is put back after the call, so a dispatch made inside
        // another one does not leave the outer one with the wrong context.
        PPCContext* prev = m2_guest_kernel_get_active_context();
        m2_guest_kernel_set_active_context(ctx);
        served = serve(ctx, ordinal, pc);
        m2_guest_kernel_set_active_context(prev);
    }
    // Refused calls are noted too, with 0. Ordinals 41 to 1023 reach the note without being tried.
    if (ordinal <= 1023) m2_selector_note(4, ordinal, served ? 1u : 0u);
    return served ? 1u : 0u;
}

extern "C" int32_t gk_ChangeDirectory(uint32_t path_address) {
    PPCContext* ctx = g_gk.context;
    if (!gk_bound()) return -1;
    // Sized like the current-directory tables, so this path may be longer than the 63 characters
    // the folio's other calls take.
    char path[kCwdPathBytes];
    if (m2m_copy_guest_string(ctx, m2m_rd8_guest, path_address, path, sizeof path) < 0) return -1;
    return fs_change_directory(path);
}

extern "C" uint32_t m2_fs_file_host_handle(uint32_t item) {
    const int slot = fs_file_slot_of(item);
    return slot < 0 ? 0u : g_file_slots[slot].host;
}

extern "C" void m2_fs_release_task(uint32_t task) {
    // Files opened outside any task have owner 0; without this test, a task of 0 would close them
    // all.
    if (task == 0) return;
    std::lock_guard<std::mutex> lock(g_fs_pool_lock);
    for (GuestRawSlot& s : g_raw_slots)
        if (s.in_use && s.owner == task) {
            m2_host_raw_close(s.host);
            s = GuestRawSlot{};
        }
}

extern "C" void m2_fs_reset_slots(void) {
    {
        std::lock_guard<std::mutex> lock(g_fs_pool_lock);
        for (GuestFileSlot& s : g_file_slots)
            if (s.in_use) m2_host_raw_close(s.host);
        std::memset(g_file_slots, 0, sizeof g_file_slots);
        // The first file item after a reset has generation 1 again.
        g_file_gen = 0;
    }
    // The host listings behind the cleared directory items are closed too:
    // nothing could close them afterwards, and the host directory table has
    // only eight slots.
    for (GuestDirSlot& s : g_dir_slots)
        if (s.in_use) m2_host_dir_close(s.host);
    std::memset(g_dir_slots, 0, sizeof g_dir_slots);
    g_dir_gen = 0;
    // These slots hold a path and an item but no host handle, so clearing them is enough.
    std::memset(g_cwd_slots, 0, sizeof g_cwd_slots);
    g_cwd_gen = 0;
    std::memset(g_cwd_paths, 0, sizeof g_cwd_paths);
}
