// Triangle-engine ring pointers and their diagnostics. Both kernel calls run
// on guest task threads, one at a time; the pointer words take no lock.
#include "devices/display/te_ring.h"
#include "devices/display/te_device.h"

#include <cstdio>
#include <cstdlib>

#include "devices/io/device_diag.h"
#include "devices/io/device_contract.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "base/env_switch.h"
#include "base/fnv_hash.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"

using namespace tessel::te;

namespace {


// Keeps the write and read pointers in g_gk and turns a write-pointer advance into a graphics
// submission when the current GState allows it. A release goes through gk_SetTEWritePointer: an
// optional producer line, then submit_from_write_pointer, then the pointers themselves.
// g_submitted carries the position reached from one release to the next. Switches are read from
// the environment on first use and cached in g_sw, g_ct bounds the diagnostic output, and
// ring_reload_switches resets all of this.
uint32_t from_env(const char* name, uint32_t def) {
    const char* v = std::getenv(name);
    if (!v || !*v) return def;
    return static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
}

struct RingSwitches {
    bool read = false;
    bool submit = true;
    bool ring_log = false;
    bool draw_from_read = false;
    uint32_t draw_from = 0;
    bool audit = false;
    uint32_t audit_from = 0;
    uint32_t audit_max = 128;
    bool publication = false;
    uint32_t publication_from = 0;
    bool producer = false;
    uint32_t producer_from = 0;
    uint32_t producer_max = 96;
    bool poll_count = false;
};

// The line counts go back to zero only in ring_reload_switches, so a cap once reached lasts until
// then.
struct RingCounters {
    uint32_t ring_lines = 0;
    bool ring_cap_noted = false;
    uint32_t sequence = 0;
    uint32_t audit_lines = 0;
    bool audit_cap_noted = false;
    uint32_t publication_lines = 0;
    uint32_t producer_lines = 0;
    bool producer_cap_noted = false;
    // Means that no frame has been polled yet; the first poll then starts a count without printing
    // one.
    uint32_t poll_frame = 0xFFFFFFFFu;
    unsigned long long polls = 0;
    uint32_t poll_lines = 0;
    uint32_t satisfy_lines = 0;
};

RingSwitches g_sw;
RingCounters g_ct;

// How far the ring starting at `start` has gone to the bridge: every word
// from start to `end` was submitted once, by the device or by a release.
struct RingSubmitted {
    uint32_t start = 0;
    uint32_t end = 0;
};
RingSubmitted g_submitted;

const RingSwitches& sw() {
    if (g_sw.read) return g_sw;
    RingSwitches s;
    s.read = true;
    // Unset leaves submission on without log lines. An empty value or one starting with 0 turns
    // submission off, so 0x1 also means off; a value such as 1 keeps it on and adds the [te-ring]
    // lines.
    if (const char* v = std::getenv("M2_TE_RING_SUBMIT")) {
        if (!*v || v[0] == '0') {
            s.submit = false;
        } else {
            s.ring_log = true;
        }
    }
    s.audit = tessel::env::flag("M2_TE_RING_AUDIT");
    s.audit_from = from_env("M2_TE_RING_AUDIT_FROM", 0);
    s.audit_max = static_cast<uint32_t>(tessel::env::budget("M2_TE_RING_AUDIT_MAX", 512, 128));
    if (const char* v = std::getenv("M2_TE_PUBLICATION_TRACE_FROM"); v && *v) {
        s.publication = true;
        s.publication_from = static_cast<uint32_t>(std::strtoul(v, nullptr, 0));
    }
    s.producer = tessel::env::flag("M2_LIVERY_PRODUCER_DIAG");
    s.producer_from = from_env("M2_LIVERY_PRODUCER_DIAG_FROM", 0);
    s.producer_max = static_cast<uint32_t>(tessel::env::budget("M2_LIVERY_PRODUCER_DIAG_MAX", 256, 96));
    s.poll_count = std::getenv("M2_TE_POLL_COUNT") != nullptr;
    g_sw = s;
    return g_sw;
}

uint32_t checksum(PPCContext* c, uint32_t start, uint32_t length) {
    uint32_t h = tessel::kFnv32Basis;
    for (uint32_t i = 0; i < length; ++i) h = tessel::fnv1a32_mix(h, rd8(c, start + i));
    return h;
}

// The list named by a GState's current index, checked as a submission would
// be with `end` as its end: start, length and index; false when unusable.
struct ListView {
    uint32_t index = 0xFFFFFFFFu;
    uint32_t start = 0;
    bool table_ok = false;
};

// Takes the index from s + 28 and the table address from s + 32. Entries are 8 bytes with the
// start in the second word, so index 2 reads t + 20. The last entry ends at t + 128, which the
// upper bound on t keeps within 0x10000000. When table_ok stays false the start is not usable.
ListView current_list(PPCContext* c, uint32_t s) {
    ListView out;
    const uint32_t i = rd32(c, s + 28);
    const uint32_t t = rd32(c, s + 32);
    if (i >= 16 || t < 0x100 || t > 0xFFFFF80u) return out;
    out.index = i;
    out.start = rd32(c, t + 8 * i + 4);
    out.table_ok = true;
    return out;
}

// Accepts a non-empty span of whole words. start < end is tested before the subtraction so that n
// cannot wrap, and the final sum is done in 64 bits for the same reason.
bool span_ok(uint32_t start, uint32_t end) {
    if (start <= 0xFF || start >= end) return false;
    const uint32_t n = end - start;
    return (n % 4) == 0 && n <= kMaxRingList && uint64_t(start) + n <= M2_DEVICE_MEMORY_LIMIT;
}

// Shows the GState and list as they stand before the release submits anything or moves a pointer.
// Addresses out of range are printed as 0, so a line can appear even without a usable list.
void producer_line(PPCContext* c, uint32_t w, uint32_t frame, uint32_t pc) {
    const RingSwitches& s = sw();
    if (!s.producer || frame < s.producer_from) return;
    uint32_t g = rd32(c, kGameRecordPointer), st = 0, method = 0, flags = 0, list_ptr = 0, start = 0;
    ListView lv;
    if (g >= 0x100 && g <= 0xFFFFFC0u) {
        st = rd32(c, g);
        if (st >= 0x100 && st <= 0xFFFFF80u) {
            method = rd32(c, st);
            flags = rd32(c, st + 104);
            list_ptr = rd32(c, st + 8);
            lv = current_list(c, st);
            start = lv.start;
        } else {
            st = 0;
        }
    } else {
        g = 0;
    }
    const bool valid = lv.table_ok && span_ok(start, w);
    int marks[5] = {0, 0, 0, 0, 0};
    if (valid) {
        static const uint32_t pairs[5][2] = {{0x10006424, 0x0097299C},
                                             {0x10006428, 0x00003F00},
                                             {0x10006424, 0x00972768},
                                             {0x10006414, 0x00046000},
                                             {0x10006404, 0x00000200}};
        // Steps by one word but compares two, so a pair is found at any word position; a + 8 <= w
        // keeps the second word inside the list.
        for (uint32_t a = start; a + 8 <= w; a += 4) {
            const uint32_t x = rd32(c, a), y = rd32(c, a + 4);
            for (int k = 0; k < 5; ++k)
                if (x == pairs[k][0] && y == pairs[k][1]) marks[k] = 1;
        }
    }
    const int marker = marks[0] | marks[1] | marks[2] | marks[3] | marks[4];
    // The first 24 lines may describe any list; after that only lists holding one of the five
    // pairs use up the rest of producer_max.
    if (g_ct.producer_lines >= 24 && !marker) return;
    if (g_ct.producer_lines >= s.producer_max) {
        if (!g_ct.producer_cap_noted) {
            g_ct.producer_cap_noted = true;
            std::fprintf(stderr, "[livery-producer] cap reached at %u entries; further entries suppressed\n",
                         g_ct.producer_lines);
        }
        return;
    }
    ++g_ct.producer_lines;
    std::fprintf(stderr,
                 "[livery-producer] frame=%u pc=%#x write=%#x dev=%#x gstate=%#x method=%#x flags=%#x list_ptr=%#x "
                 "which=%u list_start=%#x len=%u valid=%d marker=%d mmdma_src=%d mmdma_count=%d pip_src=%d "
                 "pip_dest=%d pip_load=%d\n",
                 frame, pc, w, g, st, method, flags, list_ptr, lv.index, start, w - start, valid ? 1 : 0, marker,
                 marks[0], marks[1], marks[2], marks[3], marks[4]);
}

void after_submission(PPCContext* c, uint32_t w, uint32_t frame, uint32_t start, uint32_t n, uint32_t index,
                      uint32_t flags) {
    const RingSwitches& s = sw();
    // Counted even when nothing is printed, so gaps in seq stand for submissions without an audit
    // line.
    const uint32_t seq = ++g_ct.sequence;
    if (s.audit && frame >= s.audit_from) {
        if (g_ct.audit_lines < s.audit_max) {
            ++g_ct.audit_lines;
            std::fprintf(stderr,
                         "[te-ring-producer] seq=%u frame=%u mark=%#x addr=%#x len=%u checksum=%08x which=%u flags=%#x\n",
                         seq, frame, w, start, n, checksum(c, start, n), index, flags);
        } else if (!g_ct.audit_cap_noted) {
            g_ct.audit_cap_noted = true;
            std::fprintf(stderr, "[te-ring-producer] cap reached at %u entries; further entries suppressed\n",
                         g_ct.audit_lines);
        }
    }
    if (s.ring_log) {
        // Read on first need instead of in sw(), and stored through g_sw because s is a const
        // reference to that same object.
        if (!g_sw.draw_from_read) {
            g_sw.draw_from_read = true;
            g_sw.draw_from = from_env("M2_DRAW_DIAG_FROM", 0);
        }
        if (frame >= g_sw.draw_from) {
            if (g_ct.ring_lines < 8) {
                ++g_ct.ring_lines;
                std::fprintf(stderr, "[te-ring] n=%u frame=%u buf=%#x len=%u which=%u flags=%#x\n", g_ct.ring_lines,
                             frame, start, n, index, flags);
            } else if (!g_ct.ring_cap_noted) {
                g_ct.ring_cap_noted = true;
                std::fprintf(stderr, "[te-ring] cap reached \xe2\x80\x94 further entries suppressed\n");
            }
        }
    }
}

// Follows the game record to its GState and submits the words between the last position handed
// over and the append pointer. A failed check just returns, and the caller still moves the
// pointers.
void submit_from_write_pointer(uint32_t w) {
    PPCContext* c = g_gk.context;
    const uint32_t pc = g_gk_selector_pc;
    const uint32_t g = rd32(c, kGameRecordPointer);
    if (g < 0x100 || g > 0xFFFFFC0u) return;
    const uint32_t s = rd32(c, g);
    if (s < 0x100 || s > 0xFFFFF80u) return;
    const uint32_t method = rd32(c, s);
    const uint32_t flags = rd32(c, s + 104);
    const uint32_t a = rd32(c, s + 8);
    const uint32_t frame = rd32(c, kFrameWord);
    // Logged ahead of the method, flag and append checks, so releases that are then turned down
    // show up as well.
    if (sw().publication && frame >= sw().publication_from && g_ct.publication_lines < 64) {
        ++g_ct.publication_lines;
        PPCContext* active = m2_guest_kernel_get_active_context();
        std::fprintf(stderr,
                     "[te-publication] frame=%u pc=%#x mark=%#x gstate=%#x r31=%#x append=%#x method=%#x flags=%#x\n",
                     frame, pc, w, s, active ? active->r[31] : c->r[31], a, method, flags);
        if (g_ct.publication_lines == 64)
            std::fprintf(stderr, "[te-publication] cap reached at frame %u \xe2\x80\x94 further entries suppressed\n",
                         frame);
    }
    // Bit 4 of the flags must be set and bit 5 clear: 0x10 passes, 0x00 and 0x30 do not.
    if (method == kNextListRoutine || (flags & 0x30) != 0x10) return;
    // At this call site the append pointer may stand one word past w: with w = 0x2000, both 0x2000
    // and 0x2004 are accepted. Elsewhere it must equal w.
    const bool one_word_site = pc == kSendListSite && w <= 0xFFFFFFCu;
    if (one_word_site ? (a != w + 4 && a != w) : a != w) return;
    const ListView lv = current_list(c, s);
    if (!lv.table_ok || !span_ok(lv.start, a)) return;
    // Words of this ring already submitted (by its start through the device,
    // or by an earlier release) are not handed over a second time.
    const bool resumed = g_submitted.start == lv.start && g_submitted.end > lv.start && g_submitted.end <= a;
    // With start 0x1000 and 0x1040 already reached, an append pointer of 0x1060 hands over 0x20
    // bytes from 0x1040. An append pointer of 0x1020 lies behind that mark, so the span is taken
    // from 0x1000 again.
    const uint32_t from = resumed ? g_submitted.end : lv.start;
    // At the wrap the writer starts again at the ring's start.
    g_submitted = {lv.start, one_word_site ? lv.start : a};
    if (from == a) return;
    const uint32_t n = a - from;
    m2_guest_graphics_submit_c(0, 0xD0003, 0, from, n, c->mem + from, c->mem, M2_DEVICE_MEMORY_LIMIT);
    after_submission(c, w, frame, from, n, lv.index, flags);
}

}  // namespace

namespace tessel::te {

// Replaces the ring remembered before, since only one start is kept.
void ring_note_list(uint32_t start, uint32_t bytes) { g_submitted = {start, start + bytes}; }

void ring_reload_switches() {
    // g_sw has to be cleared first, because sw() returns the cached values while read is true.
    g_sw = RingSwitches{};
    g_ct = RingCounters{};
    g_submitted = RingSubmitted{};
    sw();
}

}  // namespace tessel::te

extern "C" {

// The pointers move last, and they move even when submission is off or the kernel is not bound.
// The read pointer is only raised: after 0x3000, a release at 0x1000 stores the new write pointer
// and leaves the read pointer at 0x3000.
void gk_SetTEWritePointer(uint32_t w) {
    if (gk_bound()) producer_line(g_gk.context, w, rd32(g_gk.context, kFrameWord), g_gk_selector_pc);
    if (sw().submit && gk_bound()) submit_from_write_pointer(w);
    g_gk.te_write_pointer = w;
    if (w > g_gk.te_read_pointer) g_gk.te_read_pointer = w;
}

uint32_t gk_GetTEReadPointer(void) {
    if (sw().poll_count && gk_bound()) {
        const uint32_t frame = rd32(g_gk.context, kFrameWord);
        if (frame != g_ct.poll_frame) {
            // A frame's count is printed by the first poll of a different frame, and only above
            // 100 polls: 250 polls in frame 7 are reported when frame 8 first polls.
            if (g_ct.poll_frame != 0xFFFFFFFFu && g_ct.polls > 100 && g_ct.poll_lines < 32) {
                ++g_ct.poll_lines;
                std::fprintf(stderr, "[te-poll] frame=%u polls=%llu\n", g_ct.poll_frame, g_ct.polls);
            }
            g_ct.poll_frame = frame;
            g_ct.polls = 1;
        } else {
            ++g_ct.polls;
        }
    }
    return g_gk.te_read_pointer;
}

void m2_guest_te_satisfy_list(PPCContext* ctx, uint32_t list) {
    if (!ctx || !ctx->mem || list < 0x100 || list > 0xFFFFFF8u) return;
    // An end word of 0x80123450 gives the target 0x123450. A target at or below the read pointer
    // changes nothing.
    const uint32_t target = rd32(ctx, list + 4) & 0x3FFFFFFFu;
    const uint32_t before = g_gk.te_read_pointer;
    if (g_ct.satisfy_lines < 8) {
        ++g_ct.satisfy_lines;
        std::fprintf(stderr, "[te-satisfy] n=%u frame=%u list=%#x target=%#x te=%#x\n", g_ct.satisfy_lines,
                     rd32(ctx, kFrameWord), list, target, before);
    }
    if (target > g_gk.te_read_pointer) g_gk.te_read_pointer = target;
}

void m2_guest_te_pointers(uint32_t* read, uint32_t* write) {
    if (read) *read = g_gk.te_read_pointer;
    if (write) *write = g_gk.te_write_pointer;
}

}  // extern "C"
