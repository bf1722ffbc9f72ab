// Tracepoints: compiled-in requests to record chosen registers and guest
// memory windows (with the provenance of their words) into the trace when
// translated code passes a given pc; and the hand-over of guest-memory
// events to the trace. The shipped table is empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "diagnostics/guest_provenance.h"
#include "runtime/ppc_context.h"

constexpr uint32_t M2_TRACEPOINT_SLOTS = 64;
constexpr uint32_t M2_TRACEPOINT_WINDOWS = 16;
constexpr uint32_t M2_TRACEPOINT_WINDOW_BYTES = 256;
constexpr uint32_t M2_TRACEPOINT_PROVENANCE = 8;

struct M2TracepointWindowSpec {
    uint32_t address;  // kind 0
    int32_t offset;    // kind 1: added to the base register
    uint32_t length;   // 1 to 256
    uint8_t kind;      // 0 absolute, 1 base register plus offset
    uint8_t base_register;
    uint8_t provenance;
    char label[32];
};

struct M2TracepointSpec {
    char name[64];
    uint32_t pc;
    uint32_t max_hits;  // 0: no limit
    uint32_t register_mask;
    uint8_t capture_lr;
    uint8_t capture_ctr;
    uint8_t capture_cr;
    uint8_t condition;  // 0 always; 1 while the condition register is above 0x7FFFFFF; else never
    uint8_t condition_register;
    uint32_t window_count;
    M2TracepointWindowSpec windows[M2_TRACEPOINT_WINDOWS];
};

struct M2TracepointProvenance {
    uint32_t ea, writer_pc, caller_lr, frame_seq, write_count, src_ea, copy_pc, src_writer_pc;
    char alloc_tag[32];
};

struct M2TracepointWindow {
    uint32_t ea;
    uint32_t base_value;
    int32_t offset;
    uint32_t length;
    uint32_t valid;
    uint32_t kind;
    uint32_t base_register;  // 0xFFFFFFFF: none
    uint32_t provenance;
    char label[32];
    uint8_t bytes[M2_TRACEPOINT_WINDOW_BYTES];
    uint32_t provenance_count;
    M2TracepointProvenance provenance_records[M2_TRACEPOINT_PROVENANCE];
};

struct M2TracepointCapture {
    uint32_t id;
    uint32_t pc;
    uint32_t hit;
    uint32_t frame;
    uint32_t task;
    char name[64];
    uint32_t register_mask;
    uint32_t gpr[32];
    uint32_t lr_valid, lr;
    uint32_t ctr_valid, ctr;
    uint32_t cr_valid, cr;
    uint32_t window_count;
    M2TracepointWindow windows[M2_TRACEPOINT_WINDOWS];
};

extern "C" {
extern M2TracepointSpec g_m2_tracepoint_specs[M2_TRACEPOINT_SLOTS];
extern uint32_t g_m2_tracepoint_count;

// Installs a table of count rules (at most 64) and resets the hit
// counters; count 0 empties it.
void m2_tracepoint_install(const M2TracepointSpec* specs, uint32_t count);
void m2_tracepoint_hit(PPCContext* ctx, uint32_t slot, uint32_t pc);
void m2_tracepoint_capture(PPCContext* ctx, const M2TracepointSpec* spec, uint32_t slot, uint32_t pc);
void m2_tracepoint_event_c(const M2TracepointCapture* capture);
void m2_guest_event_c(const M2GuestEvent* event);
}

namespace tessel::trace {
void trace_guest_tracepoint(const M2TracepointCapture* capture);
void trace_guest_event(const M2GuestEvent* event);
}  // namespace tessel::trace

namespace tessel::diagnostics {

// Copies a C string into a fixed text field, cut to fit and always ended; a
// null string leaves the field empty.
template <size_t N>
void copy_text(char (&dst)[N], const char* src) {
    std::snprintf(dst, N, "%s", src ? src : "");
}

// Clears every tracepoint's hit count.
void reset_tracepoints();
}  // namespace tessel::diagnostics
