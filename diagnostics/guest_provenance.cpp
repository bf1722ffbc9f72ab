// The provenance tracker: fixed tables behind one leaf lock. Every recorded
// operation also reaches the trace as a guest event, handed over after the
// lock is released, so the trace's lock is never taken inside this one.
#include "diagnostics/guest_provenance.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "diagnostics/diagnostic_hooks.h"
#include "diagnostics/guest_tracepoints.h"
#include "base/env_switch.h"
#include "runtime/guest_registry.h"

namespace {

// Guards the state and the report counter below. It is not recursive: functions whose names end in
// _unlocked expect the caller to hold it, while parse_ranges takes it itself and must be called
// without it.
std::mutex s_prov_lock;
uint32_t s_prov_oob_reports = 0;
M2ProvenanceState s_prov_state{};

// Caps the work done under the lock: one operation records at most 4096 words, or 16 KiB, and what
// lies beyond gets no entry.
constexpr uint32_t kMaxWordsPerOperation = 4096;
constexpr uint32_t kMaxOobReports = 64;
// One past the last guest byte, in 64 bits so that an address plus an offset can be compared
// without wrapping.
constexpr uint64_t kGuestEnd = 0x10000000ull;

constexpr const char* kText = ".text (executable)";
constexpr const char* kData = ".data (initialized)";
constexpr const char* kBss = ".bss (uninitialized)";
constexpr const char* kLowMemory = "Low Memory (vectors/globals)";
constexpr const char* kExpanded = "Host-expanded (outside original M2 RAM)";
constexpr const char* kHeap = "Guest Heap (untracked carve)";
constexpr const char* kOutOfBounds = "Out-of-Bounds (>= 256MB)";
constexpr const char* kUnknown = "Unknown Memory Region";

// Cheap test made before the lock is taken. The recorders that change the tables repeat it under
// the lock, since tracking may be switched off while they wait.
bool armed() { return __atomic_load_n(&m2_provenance_active, __ATOMIC_RELAXED) != 0; }
// The memory accessors' combined switches follow every change.
void set_flag(uint8_t& flag, bool on) {
    __atomic_store_n(&flag, on ? 1 : 0, __ATOMIC_RELAXED);
    m2_memory_diagnostics_refresh();
}

// Last address of a block, inclusive and clamped to 32 bits: 0x1000 with length 4 gives 0x1003,
// 0xfffffffe with length 4 gives 0xffffffff. The length must not be 0, which is why callers turn
// away or replace empty sizes first.
uint32_t last_byte(uint32_t ea, uint64_t length) {
    const uint64_t last = uint64_t{ea} + length - 1;
    return last > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(last);
}

// Reads four bytes at any alignment as a big-endian word, so 12 34 56 78 gives 0x12345678. Bytes
// past the end of guest memory count as 0, as does null memory.
uint32_t be_word(const uint8_t* mem, uint32_t ea) {
    if (!mem) return 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < 4; ++i) {
        const uint64_t at = uint64_t{ea} + i;
        v = (v << 8) | (at < kGuestEnd ? mem[at] : 0u);
    }
    return v;
}

bool overlaps_ranges_unlocked(uint32_t ea, uint32_t last) {
    const M2ProvenanceState& s = s_prov_state;
    // No ranges means that everything is watched, so the first range added narrows tracking
    // instead of widening it.
    if (s.range_count == 0) return true;
    for (uint64_t i = 0; i < s.range_count; ++i)
        if (ea <= s.ranges[i].end && last >= s.ranges[i].start) return true;
    return false;
}

// Names the region of an address: live allocations are tried first, then the sections of the
// registered game image, then fixed address bands. The result may point into the allocation table
// rather than at a constant. For the last four bands out stays cleared.
const char* classify_address_unlocked(uint32_t ea, M2ProvenanceAllocation* out) {
    const M2ProvenanceState& s = s_prov_state;
    if (out) *out = M2ProvenanceAllocation{};
    // Newest first: where allocations overlap, the latest live one names the address, so a block
    // recorded inside a default region hides that region's tag until it is freed.
    for (uint64_t i = s.allocation_count; i-- > 0;) {
        const M2ProvenanceAllocation& a = s.allocations[i];
        if (a.active && a.start <= ea && ea <= a.end) {
            if (out) *out = a;
            return a.tag;
        }
    }
    if (const GuestImageDescriptor* g = tessel::registered_guest_image(tessel::kModuleGame)) {
        const struct {
            uint32_t base, size;
            const char* name;
        } sections[] = {{g->text_base, g->text_size, kText}, {g->data_base, g->data_size, kData},
                        {g->bss_base, g->bss_size, kBss}};
        for (const auto& sec : sections) {
            // The end is computed in 64 bits so that a section reaching the top of the address
            // space does not wrap; an empty section matches nothing.
            if (sec.size != 0 && sec.base <= ea && uint64_t{ea} < uint64_t{sec.base} + sec.size) {
                if (out) {
                    out->start = sec.base;
                    out->end = last_byte(sec.base, sec.size);
                    out->size = sec.size;
                    out->active = true;
                    tessel::diagnostics::copy_text(out->tag, sec.name);
                }
                return sec.name;
            }
        }
    }
    if (ea < 0x4000u) {
        if (out) {
            out->start = 0;
            out->end = 0x3fff;
            out->size = 0x4000;
            out->active = true;
            tessel::diagnostics::copy_text(out->tag, kLowMemory);
        }
        return kLowMemory;
    }
    // Outside the image and all allocations, 0x400000 to 0x7ffffff is heap, 0x8000000 to 0xfffffff
    // expanded, anything higher out of bounds, and the remaining 0x4000 to 0x3fffff unknown.
    if (ea >= 0x8000000u && ea < 0x10000000u) return kExpanded;
    if (ea >= 0x400000u && ea < 0x8000000u) return kHeap;
    if (ea > 0xfffffffu) return kOutOfBounds;
    return kUnknown;
}

// Entries are keyed by word address, so callers clear the low two bits first. The search is linear
// and its cost grows with the entries in use. Entries are appended and not moved, so the pointer
// holds until the table is cleared.
M2ProvenanceEntry* find_unlocked(uint32_t word) {
    M2ProvenanceState& s = s_prov_state;
    for (uint64_t i = 0; i < s.entry_count; ++i)
        if (s.entries[i].ea == word) return &s.entries[i];
    return nullptr;
}

M2ProvenanceEntry* find_or_add_unlocked(uint32_t word) {
    if (M2ProvenanceEntry* e = find_unlocked(word)) return e;
    M2ProvenanceState& s = s_prov_state;
    // With a full table only words that already have an entry go on being updated. Callers must
    // cope with null.
    if (s.entry_count >= M2_PROV_MAX_ENTRIES) return nullptr;
    M2ProvenanceEntry& e = s.entries[s.entry_count++];
    e = M2ProvenanceEntry{};
    e.ea = word;
    tessel::diagnostics::copy_text(e.alloc_tag, classify_address_unlocked(word, nullptr));
    return &e;
}

void add_history_unlocked(uint32_t ea, uint32_t value, uint32_t pc, uint32_t lr, uint32_t frame, uint64_t width,
                          uint8_t op, uint32_t src_ea) {
    M2ProvenanceState& s = s_prov_state;
    // history_head is the slot written next. Once history_count reaches M2_PROV_HISTORY it stays
    // there, and each new record replaces the oldest. Widths above 255 are stored as 255, so a
    // long operation's length is not kept here.
    M2ProvenanceHistory& h = s.history[s.history_head];
    h = M2ProvenanceHistory{ea, value, pc, lr, frame, static_cast<uint8_t>(width > 255 ? 255 : width), op, src_ea};
    s.history_head = (s.history_head + 1) % M2_PROV_HISTORY;
    if (s.history_count < M2_PROV_HISTORY) ++s.history_count;
}

// Copies tag and region into the event, so it can be sent after unlocking even if the table slots
// they came from change.
M2GuestEvent make_event(uint32_t operation, uint32_t pc, uint32_t lr, uint32_t frame, uint32_t ea, uint32_t src_ea,
                        uint32_t size, uint32_t value, uint32_t width, const char* tag, const char* region) {
    M2GuestEvent ev{};
    ev.event_schema_version = 1;
    ev.operation = operation;
    ev.pc = pc;
    ev.lr = lr;
    ev.frame = frame;
    ev.ea = ea;
    ev.src_ea = src_ea;
    ev.size = size;
    ev.value = value;
    ev.width = width;
    tessel::diagnostics::copy_text(ev.tag, tag);
    tessel::diagnostics::copy_text(ev.region, region);
    return ev;
}

// Records a host write (op write) or a copy over [ea, ea + length) word by
// word, up to kMaxWordsPerOperation words; the number recorded.
uint32_t record_memory_operation_unlocked(const uint8_t* mem, uint32_t ea, uint32_t length, bool copy, uint32_t src,
                                          uint32_t pc, uint32_t lr, uint32_t frame) {
    if (length == 0) return 0;
    const M2ProvenanceState& s = s_prov_state;
    const uint32_t last = last_byte(ea, length);
    // A watched part of the operation, both ends inclusive. Each range yields at most one, so
    // M2_PROV_MAX_RANGES of them suffice.
    struct Span {
        uint32_t a, b;
    };
    Span spans[M2_PROV_MAX_RANGES];
    uint32_t n = 0;
    if (s.range_count == 0) {
        spans[n++] = {ea, last};
    } else {
        for (uint64_t i = 0; i < s.range_count && n < M2_PROV_MAX_RANGES; ++i) {
            const M2ProvenanceRange& r = s.ranges[i];
            if (ea > r.end || last < r.start) continue;
            spans[n++] = {ea > r.start ? ea : r.start, last < r.end ? last : r.end};
        }
        if (n == 0) return 0;
        // Insertion sort keeps equal starts in range order.
        for (uint32_t i = 1; i < n; ++i)
            for (uint32_t j = i; j > 0 && spans[j].a < spans[j - 1].a; --j) std::swap(spans[j], spans[j - 1]);
        // Merges overlapping or touching spans in place: 0x100-0x10f and 0x110-0x11f become
        // 0x100-0x11f, so an overlap is walked once. This relies on the sort by start above. The
        // sum is made in 64 bits because b may be 0xffffffff, where adding 1 would wrap to 0.
        uint32_t m = 0;
        for (uint32_t i = 1; i < n; ++i) {
            if (uint64_t{spans[i].a} <= uint64_t{spans[m].b} + 1) {
                if (spans[i].b > spans[m].b) spans[m].b = spans[i].b;
            } else {
                spans[++m] = spans[i];
            }
        }
        n = m + 1;
    }
    uint32_t words = 0, first_value = 0, first_src = 0;
    for (uint32_t k = 0; k < n && words < kMaxWordsPerOperation; ++k) {
        const uint32_t from = spans[k].a & ~3u, to = spans[k].b & ~3u;
        // The counter is 64 bits wide: after the last word, 0xfffffffc, a 32-bit one would wrap to
        // 0 and go on from the bottom of memory.
        for (uint64_t w64 = from; w64 <= to && words < kMaxWordsPerOperation; w64 += 4) {
            const auto w = static_cast<uint32_t>(w64);
            // The bytes of this word that the operation covers. For ea 0x1002 and length 4, word
            // 0x1000 gets 0x1002 to 0x1003 and word 0x1004 gets 0x1004 to 0x1005, a count of 2
            // each; in a copy from 0x2000 their sources are 0x2000 and 0x2002.
            const uint32_t lo = ea > w ? ea : w;
            const uint32_t hi = last < w + 3u ? last : w + 3u;
            const uint32_t count = hi - lo + 1;
            uint32_t value = 0, src_addr = 0;
            const M2ProvenanceEntry* src_entry = nullptr;
            M2ProvenanceEntry* own = find_unlocked(w);
            if (copy) {
                src_addr = src + (lo - ea);
                src_entry = find_unlocked(src_addr & ~3u);
            }
            // Reads the whole aligned word, including neighbours of a partial write. Without
            // usable memory a copy takes the value known for its source; failing that, the word
            // keeps its last value, or 0 if it has none.
            if (mem && w < kGuestEnd) {
                value = be_word(mem, w);
            } else if (copy) {
                value = src_entry ? src_entry->value : own ? own->value : 0;
            } else {
                value = own ? own->value : 0;
            }
            // Copy out of the source entry before a new entry may be appended.
            const uint32_t swp = src_entry ? src_entry->writer_pc : 0, slr = src_entry ? src_entry->caller_lr : 0,
                           sfs = src_entry ? src_entry->frame_seq : 0;
            // The history gets one record for the whole operation, carrying the value and source
            // of the first word.
            if (words == 0) {
                first_value = value;
                first_src = src_addr;
            }
            ++words;
            M2ProvenanceEntry* e = own ? own : find_or_add_unlocked(w);
            // The word is already counted, so an operation that finds no room in the table still
            // reaches the history and makes its caller send an event.
            if (!e) continue;
            e->write_count += 1;
            e->value = value;
            e->writer_pc = pc;
            e->caller_lr = lr;
            e->frame_seq = frame;
            e->width = static_cast<uint8_t>(count);
            e->size = count;
            // Where a copied word came from and who had last written it there, 0 if the source has
            // no entry. A plain write clears these, or the entry would go on naming the source of
            // an earlier copy.
            e->src_ea = copy ? src_addr : 0;
            e->copy_pc = copy ? pc : 0;
            e->src_writer_pc = copy ? swp : 0;
            e->src_caller_lr = copy ? slr : 0;
            e->src_frame_seq = copy ? sfs : 0;
            tessel::diagnostics::copy_text(e->alloc_tag, classify_address_unlocked(w, nullptr));
        }
    }
    if (words != 0)
        add_history_unlocked(ea, first_value, pc, lr, frame, length, copy ? M2_PROV_OP_COPY : M2_PROV_OP_WRITE,
                             first_src);
    return words;
}

// An allocation under the lock; fills the event's tag and region.
M2GuestEvent record_alloc_unlocked(uint32_t start, uint32_t size, uint32_t pc, const char* tag, uint32_t frame) {
    M2ProvenanceState& s = s_prov_state;
    // An empty block counts as one byte, so its end equals its start and last_byte gets a valid
    // length.
    if (size == 0) size = 1;
    const char* new_tag = "";
    if (s.allocation_count < M2_PROV_MAX_ALLOCATIONS) {
        M2ProvenanceAllocation& a = s.allocations[s.allocation_count++];
        a = M2ProvenanceAllocation{};
        a.start = start;
        a.end = last_byte(start, size);
        a.size = size;
        a.alloc_pc = pc;
        a.frame_seq = frame;
        // Taken after the count went up, so the first allocation is number 1 and, without a tag,
        // is called Alloc#1. Numbering starts again after a reset.
        a.id = static_cast<uint32_t>(s.allocation_count);
        if (tag) tessel::diagnostics::copy_text(a.tag, tag);
        else std::snprintf(a.tag, sizeof a.tag, "Alloc#%u", a.id);
        a.active = true;
        new_tag = a.tag;
    }
    // Reached with a full table too: the allocation then leaves a history record and an event with
    // an empty tag, but nothing that classification could find.
    add_history_unlocked(start, size, pc, 0, frame, 4, M2_PROV_OP_ALLOC, 0);
    return make_event(M2_GUEST_EVENT_ALLOC, pc, 0, frame, start, 0, size, size, 4, new_tag,
                      classify_address_unlocked(start, nullptr));
}

// The four default regions; events go out after the caller unlocks.
uint32_t register_default_allocations_unlocked(M2GuestEvent* events) {
    // events must have room for four records: three sections when a game image is registered, and
    // low memory.
    const M2ProvenanceState& s = s_prov_state;
    if (!armed() || !s.enabled || !s.log_allocs) return 0;
    uint32_t n = 0;
    if (const GuestImageDescriptor* g = tessel::registered_guest_image(tessel::kModuleGame)) {
        events[n++] = record_alloc_unlocked(g->text_base, g->text_size, 0, kText, 0);
        events[n++] = record_alloc_unlocked(g->data_base, g->data_size, 0, kData, 0);
        events[n++] = record_alloc_unlocked(g->bss_base, g->bss_size, 0, kBss, 0);
    }
    events[n++] = record_alloc_unlocked(0, 0x4000, 0, kLowMemory, 0);
    return n;
}

void emit(const M2GuestEvent& ev) { m2_guest_event_c(&ev); }

// On exactly when the decimal number at the start of the value is not 0.
bool number_switch(const char* name, bool current) {
    const char* v = tessel::env::raw(name);
    // An unset variable keeps the default. Only decimal is read: "0x1" stops after its 0 and means
    // off, as do an empty value and "yes", where no number is found.
    if (!v) return current;
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    return end != v && n != 0;
}

// A number at p (base prefixes as C), or false when no digit starts there.
bool read_number(const char*& p, uint32_t& out) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 0);
    // Larger numbers are clamped, not cut to their low 32 bits. p moves only on success, so a
    // failed read leaves the caller's position alone.
    out = v > 0xffffffffull ? 0xffffffffu : static_cast<uint32_t>(v);
    p = end;
    return true;
}

// The caller must have checked that a range slot is free. Ends are inclusive, and an end at or
// below start leaves a one-byte range. Adding a range also switches tracking on.
void add_range_unlocked(uint32_t start, uint32_t end, const char* label) {
    M2ProvenanceState& s = s_prov_state;
    M2ProvenanceRange& r = s.ranges[s.range_count++];
    r.start = start;
    r.end = end > start ? end : start;
    tessel::diagnostics::copy_text(r.label, label);
    s.enabled = true;
    set_flag(m2_provenance_active, true);
}

void parse_ranges(const char* text) {
    std::lock_guard<std::mutex> g(s_prov_lock);
    M2ProvenanceState& s = s_prov_state;
    const char* p = text;
    // "0x1000-0x1fff,0x2000" gives 0x1000 to 0x1fff and then the single word 0x2000 to 0x2003.
    // Parsing stops at the first text that is no number or when the slots run out, and the ranges
    // read so far stay.
    while (s.range_count < M2_PROV_MAX_RANGES) {
        while (*p && (std::isspace(static_cast<unsigned char>(*p)) || *p == ',' || *p == ';')) ++p;
        if (!*p) break;
        uint32_t start = 0;
        if (!read_number(p, start)) break;
        uint32_t end = 0;
        if (*p == ':' || *p == '-') {
            ++p;
            while (*p && (std::isspace(static_cast<unsigned char>(*p)) || *p == ',')) ++p;
            if (!read_number(p, end)) end = 0;
        } else {
            end = last_byte(start, 4);
        }
        char label[32];
        std::snprintf(label, sizeof label, "range_%llu", static_cast<unsigned long long>(s.range_count));
        add_range_unlocked(start, end, label);
    }
}

}  // namespace

extern "C" {

static void prov_init(void) {
    // Switched off first, so that recorders turn back at their first check while the state is
    // rebuilt; those already waiting look again under the lock.
    set_flag(m2_provenance_active, false);
    std::unique_lock<std::mutex> lock(s_prov_lock);
    M2ProvenanceState& s = s_prov_state;
    s = M2ProvenanceState{};
    s_prov_oob_reports = 0;
    tessel::diagnostics::copy_text(s.output_path, "provenance.json");
    // Defaults first, then the environment: each number_switch call passes the present value, so
    // an unset variable changes nothing. log_oob has no variable here.
    s.log_writes = s.log_copies = s.log_allocs = s.log_oob = true;
    const char* out = tessel::env::raw("M2_PROVENANCE_OUT");
    if (out && *out) tessel::diagnostics::copy_text(s.output_path, out);
    s.log_writes = number_switch("M2_PROVENANCE_WRITES", s.log_writes);
    s.log_reads = number_switch("M2_PROVENANCE_READS", s.log_reads);
    s.log_copies = number_switch("M2_PROVENANCE_COPIES", s.log_copies);
    s.log_allocs = number_switch("M2_PROVENANCE_ALLOCS", s.log_allocs);
    const char* value = tessel::env::raw("M2_PROVENANCE");
    // "0" leaves tracking off, as every switch of the system reads; "0x0"
    // watches the word at 0.
    if (!value || !*value || std::strcmp(value, "0") == 0) {
        s.enabled = false;
        set_flag(m2_provenance_reads_active, false);
        return;
    }
    s.enabled = true;
    set_flag(m2_provenance_active, true);
    set_flag(m2_provenance_reads_active, s.log_reads);
    // parse_ranges takes the lock itself, so it must be released here. The values 1, all and ALL
    // add no range, which leaves every address watched.
    lock.unlock();
    if (std::strcmp(value, "1") != 0 && std::strcmp(value, "all") != 0 && std::strcmp(value, "ALL") != 0)
        parse_ranges(value);
    M2GuestEvent events[4];
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> g(s_prov_lock);
        if (s.log_allocs) n = register_default_allocations_unlocked(events);
    }
    for (uint32_t i = 0; i < n; ++i) emit(events[i]);
}

// Updates the entry of the word that holds ea, with value and width as the caller gives them. The
// main switch, log_writes and the ranges can each turn the write away; a full table only leaves
// the event's tag empty.
static void prov_record_write(uint32_t ea, uint32_t value, uint8_t width, uint32_t pc, uint32_t lr, uint32_t frame) {
    if (!armed() || width == 0) return;
    M2GuestEvent ev;
    {
        std::lock_guard<std::mutex> g(s_prov_lock);
        const M2ProvenanceState& s = s_prov_state;
        if (!armed() || !s.log_writes) return;
        if (!overlaps_ranges_unlocked(ea, last_byte(ea, width))) return;
        M2ProvenanceEntry* e = find_or_add_unlocked(ea & ~3u);
        const char* region = classify_address_unlocked(ea, nullptr);
        if (e) {
            e->write_count += 1;
            e->value = value;
            e->writer_pc = pc;
            e->caller_lr = lr;
            e->frame_seq = frame;
            e->width = width;
            e->size = width;
            e->src_ea = e->copy_pc = e->src_writer_pc = e->src_caller_lr = e->src_frame_seq = 0;
            tessel::diagnostics::copy_text(e->alloc_tag, region);
        }
        add_history_unlocked(ea, value, pc, lr, frame, width, M2_PROV_OP_WRITE, 0);
        ev = make_event(M2_GUEST_EVENT_WRITE, pc, lr, frame, ea, 0, width, value, width, e ? e->alloc_tag : "",
                        region);
    }
    emit(ev);
}

// A read leaves the entries alone and goes to the history and the trace. Its tag comes from the
// entry of an earlier write or copy, and is empty when there was none. Reads need a second switch
// besides the main one.
static void prov_record_read(uint32_t ea, uint32_t value, uint8_t width, uint32_t pc, uint32_t lr, uint32_t frame) {
    if (!armed() || !__atomic_load_n(&m2_provenance_reads_active, __ATOMIC_RELAXED) || width == 0) return;
    M2GuestEvent ev;
    {
        std::lock_guard<std::mutex> g(s_prov_lock);
        if (!armed() || !m2_provenance_reads_active) return;
        if (!overlaps_ranges_unlocked(ea, last_byte(ea, width))) return;
        const M2ProvenanceEntry* e = find_unlocked(ea & ~3u);
        add_history_unlocked(ea, value, pc, lr, frame, width, M2_PROV_OP_READ, 0);
        ev = make_event(M2_GUEST_EVENT_READ, pc, lr, frame, ea, 0, width, value, width, e ? e->alloc_tag : "",
                        classify_address_unlocked(ea, nullptr));
    }
    emit(ev);
}

static void prov_record_host_write(uint8_t* mem, uint32_t ea, uint32_t length, uint32_t pc, uint32_t lr,
                                     uint32_t frame) {
    if (!armed() || length == 0) return;
    M2GuestEvent ev;
    {
        std::lock_guard<std::mutex> g(s_prov_lock);
        if (!armed() || !s_prov_state.log_writes) return;
        // 0 means that no byte fell in a watched range, so nothing is reported. Otherwise one
        // event stands for the whole operation: size holds the full length, width at most 255, and
        // value the four bytes from ea on.
        if (record_memory_operation_unlocked(mem, ea, length, false, 0, pc, lr, frame) == 0) return;
        ev = make_event(M2_GUEST_EVENT_WRITE, pc, lr, frame, ea, 0, length, be_word(mem, ea),
                        length > 255 ? 255 : length, "", classify_address_unlocked(ea, nullptr));
    }
    emit(ev);
}

namespace {
// Shared by both copy entry points. The destination decides whether a copy is watched; the source
// is only looked up for its value and last writer. With null memory the event's value is 0.
void record_copy(uint8_t* mem, uint32_t dst, uint32_t src, uint32_t length, uint32_t pc, uint32_t lr,
                 uint32_t frame) {
    if (!armed() || length == 0) return;
    M2GuestEvent ev;
    {
        std::lock_guard<std::mutex> g(s_prov_lock);
        if (!armed() || !s_prov_state.log_copies) return;
        if (record_memory_operation_unlocked(mem, dst, length, true, src, pc, lr, frame) == 0) return;
        ev = make_event(M2_GUEST_EVENT_COPY, pc, lr, frame, dst, src, length, mem ? be_word(mem, dst) : 0,
                        length > 255 ? 255 : length, "", classify_address_unlocked(dst, nullptr));
    }
    emit(ev);
}
}  // namespace

static void prov_record_copy_from_guest(uint8_t* mem, uint32_t dst, uint32_t src, uint32_t length, uint32_t pc,
                                          uint32_t lr, uint32_t frame) {
    record_copy(mem, dst, src, length, pc, lr, frame);
}

// For callers that pass no memory: values are carried over from the source's entries instead of
// being read.
void m2_provenance_record_copy(uint32_t dst, uint32_t src, uint32_t length, uint32_t pc, uint32_t lr, uint32_t frame) {
    record_copy(nullptr, dst, src, length, pc, lr, frame);
}

// Allocations are not filtered by the watched ranges, so blocks outside them can be named too.
static void prov_record_alloc(uint32_t start, uint32_t size, uint32_t pc, const char* tag, uint32_t frame) {
    if (!armed()) return;
    M2GuestEvent ev;
    {
        std::lock_guard<std::mutex> g(s_prov_lock);
        if (!armed() || !s_prov_state.enabled || !s_prov_state.log_allocs) return;
        ev = record_alloc_unlocked(start, size, pc, tag, frame);
    }
    emit(ev);
}

void m2_provenance_record_free(uint32_t start, uint32_t size, uint32_t pc, uint32_t frame) {
    if (!armed()) return;
    M2GuestEvent ev;
    {
        std::lock_guard<std::mutex> g(s_prov_lock);
        M2ProvenanceState& s = s_prov_state;
        if (!armed() || !s.enabled || !s.log_allocs) return;
        // Ends the first live allocation with exactly this start; size plays no part in the match.
        // The slot is not given back, so the table fills by allocations made, not by those still
        // live, until a reset. A free without a match is still logged.
        for (uint64_t i = 0; i < s.allocation_count; ++i) {
            if (s.allocations[i].active && s.allocations[i].start == start) {
                s.allocations[i].active = false;
                break;
            }
        }
        add_history_unlocked(start, 0, pc, 0, frame, 4, M2_PROV_OP_FREE, 0);
        // Classified after the block was ended, so the region no longer comes from that block's
        // tag.
        ev = make_event(M2_GUEST_EVENT_FREE, pc, 0, frame, start, 0, size, 0, 4, "",
                        classify_address_unlocked(start, nullptr));
    }
    emit(ev);
}

static void prov_report_oob(uint32_t ea, uint8_t width, uint32_t pc, uint32_t lr) {
    if (!armed()) return;
    M2ProvenanceEntry entry{};
    bool has_entry = false;
    char region[64];
    {
        std::lock_guard<std::mutex> g(s_prov_lock);
        // After 64 reports further ones are dropped, with neither event nor message, until init or
        // a reset sets the counter back.
        if (!s_prov_state.log_oob || s_prov_oob_reports >= kMaxOobReports) return;
        ++s_prov_oob_reports;
        tessel::diagnostics::copy_text(region, classify_address_unlocked(ea, nullptr));
        // Copied so that the event and the messages can be made after unlocking. The event's frame
        // is that of the last recorded write, as the caller passes none.
        if (const M2ProvenanceEntry* e = find_unlocked(ea & ~3u)) {
            entry = *e;
            has_entry = true;
        }
    }
    emit(make_event(M2_GUEST_EVENT_OOB, pc, lr, has_entry ? entry.frame_seq : 0, ea, 0, width,
                    has_entry ? entry.value : 0, width, "", region));
    std::fprintf(stderr, "[prov-oob] FAULT pc=%#x lr=%#x ea=%#x (width=%u) region='%s'\n", pc, lr, ea,
                 unsigned{width}, region);
    if (has_entry) {
        float f;
        // Shows the same 32 bits as a float: 0x3f800000 prints as 1.000000.
        std::memcpy(&f, &entry.value, 4);
        std::fprintf(stderr, "[prov-oob]   entry ea=%#x latest_val=%#010x (f32=%f) writer_pc=%#x lr=%#x writes=%u\n",
                     entry.ea, entry.value, static_cast<double>(f), entry.writer_pc, entry.caller_lr,
                     entry.write_count);
        if (entry.src_ea != 0)
            std::fprintf(stderr, "[prov-oob]   copied from src_ea=%#x copy_pc=%#x src_writer_pc=%#x\n", entry.src_ea,
                         entry.copy_pc, entry.src_writer_pc);
    }
}

// May be called while tracking is off, and then turns it on. False, with nothing changed, once all
// slots are taken. A null label is replaced by one made from the start address, such as
// range_0x1000.
bool m2_provenance_add_watched_range(uint32_t start, uint32_t end, const char* label) {
    std::lock_guard<std::mutex> g(s_prov_lock);
    if (s_prov_state.range_count >= M2_PROV_MAX_RANGES) return false;
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "range_%#x", start);
    add_range_unlocked(start, end, label ? label : fallback);
    return true;
}

// False whenever tracking is off, even inside a range. The width test must come before last_byte,
// which cannot take 0.
bool m2_provenance_is_watched(uint32_t ea, uint8_t width) {
    std::lock_guard<std::mutex> g(s_prov_lock);
    return armed() && width != 0 && overlaps_ranges_unlocked(ea, last_byte(ea, width));
}

const char* m2_provenance_classify_address(uint32_t ea, M2ProvenanceAllocation* out) {
    std::lock_guard<std::mutex> g(s_prov_lock);
    return classify_address_unlocked(ea, out);
}

// Any address in a word finds its entry: 0x1003 is looked up as 0x1000. out may be null to ask
// only whether one exists, and is left untouched when none does.
bool m2_provenance_find_entry(uint32_t ea, M2ProvenanceEntry* out) {
    std::lock_guard<std::mutex> g(s_prov_lock);
    const M2ProvenanceEntry* e = find_unlocked(ea & ~3u);
    if (e && out) *out = *e;
    return e != nullptr;
}

// Forgets what was recorded but keeps the switches and the output path. The ranges go too, so
// tracking that is on covers all memory afterwards. Clearing the counts is enough, as slots are
// overwritten when reused. The default regions are then recorded afresh, so the history may not be
// empty on return.
void m2_provenance_reset(void) {
    M2GuestEvent events[4];
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> g(s_prov_lock);
        M2ProvenanceState& s = s_prov_state;
        s.range_count = 0;
        s.entry_count = 0;
        s.allocation_count = 0;
        s.history_head = 0;
        s.history_count = 0;
        s_prov_oob_reports = 0;
        n = register_default_allocations_unlocked(events);
    }
    for (uint32_t i = 0; i < n; ++i) emit(events[i]);
}

static void prov_flush(void) {
    std::string path;
    {
        std::lock_guard<std::mutex> g(s_prov_lock);
        if (!s_prov_state.enabled || !s_prov_state.output_path[0]) return;
        // Copied out so that the lock is free while the report is made; copy_state has to take it.
        path = s_prov_state.output_path;
    }
    m2_provenance_dump_json(path.c_str());
}

// Calls the flush before clearing the switches. The tables and enabled stay as they are until a
// later init.
static void prov_shutdown(void) {
    m2_provenance_flush();
    set_flag(m2_provenance_active, false);
    set_flag(m2_provenance_reads_active, false);
}

}  // extern "C"

namespace tessel::provenance {
// A copy of the whole state taken under the lock, for the report.
void copy_state(M2ProvenanceState& out) {
    std::lock_guard<std::mutex> g(s_prov_lock);
    out = s_prov_state;
}
}  // namespace tessel::provenance

namespace tessel::diagnostics {

// The prov_ functions are static, so this table is the runtime's way to them, and a new one stays
// unreached until it is listed here.
void install_provenance_hooks() {
    diag::ProvenanceHooks h;
    h.init = prov_init;
    h.record_write = prov_record_write;
    h.record_read = prov_record_read;
    h.record_host_write = prov_record_host_write;
    h.record_copy_from_guest = prov_record_copy_from_guest;
    h.record_alloc = prov_record_alloc;
    h.report_oob = prov_report_oob;
    h.flush = prov_flush;
    h.shutdown = prov_shutdown;
    h.tracepoint_reset = reset_tracepoints;
    diag::install_provenance(h);
}

}  // namespace tessel::diagnostics
