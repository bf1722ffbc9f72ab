// Tracepoint captures and the trace records of captures and guest events.
#include "diagnostics/guest_tracepoints.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "diagnostics/trace.h"

extern "C" {
// A slot is an index shared by this table and g_tracepoint_hits, and it is also the id in the
// trace record. Only slots below g_m2_tracepoint_count are reachable through m2_tracepoint_hit.
M2TracepointSpec g_m2_tracepoint_specs[M2_TRACEPOINT_SLOTS];
uint32_t g_m2_tracepoint_count = 0;
}

namespace {

// Captures taken so far per slot. Atomic because threads reaching the same slot compete for its
// max_hits budget.
std::atomic<uint32_t> g_tracepoint_hits[M2_TRACEPOINT_SLOTS];

// Guest words are big-endian, so they are assembled byte by byte whatever the host order: 12 34 56
// 78 gives 0x12345678.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Resolves one window's address, then copies its bytes and, on request, the last-writer records of
// its words. Expects w to be zeroed: an early return leaves valid, bytes and provenance_count
// untouched, while the label, length and any resolved address remain for the trace to show.
void capture_window(const PPCContext* ctx, const M2TracepointWindowSpec& spec, M2TracepointWindow& w) {
    w.kind = spec.kind;
    w.base_register = spec.base_register;
    w.provenance = spec.provenance ? 1 : 0;
    w.offset = spec.offset;
    w.length = spec.length;
    tessel::diagnostics::copy_text(w.label, spec.label);
    bool addressed = false;
    if (spec.kind == 0) {
        // Marks a window that has no base register; the trace prints it as null. The offset is
        // recorded but not added to an absolute address.
        w.base_register = 0xFFFFFFFFu;
        w.ea = spec.address;
        addressed = true;
    } else if (spec.kind == 1 && spec.base_register <= 31) {
        w.base_value = ctx->r[spec.base_register];
        // Unsigned addition wraps, so an offset of -8 on a base of 0x1000 gives 0xFF8.
        w.ea = static_cast<uint32_t>(spec.offset) + w.base_value;
        addressed = true;
    }
    // Testing ea against the limit first keeps the subtraction from wrapping, and subtracting
    // avoids an overflow in ea + length. At ea 0x0FFFFFF0 there are 16 bytes left, so length 16
    // passes and 17 is refused.
    if (!addressed || !ctx->mem || w.length < 1 || w.length > M2_TRACEPOINT_WINDOW_BYTES || w.ea > 0x10000000u ||
        w.length > 0x10000000u - w.ea)
        return;
    std::memcpy(w.bytes, ctx->mem + w.ea, w.length);
    w.valid = 1;
    if (!w.provenance) return;
    for (uint32_t off = 0; off < w.length && w.provenance_count < M2_TRACEPOINT_PROVENANCE; off += 4) {
        M2ProvenanceEntry e;
        // A word without an entry takes no record, so records are packed and record k need not be
        // word k; its ea tells which word it describes.
        if (!m2_provenance_find_entry(w.ea + off, &e)) continue;
        M2TracepointProvenance& p = w.provenance_records[w.provenance_count++];
        p = M2TracepointProvenance{e.ea, e.writer_pc, e.caller_lr, e.frame_seq, e.write_count,
                                   e.src_ea, e.copy_pc, e.src_writer_pc, {}};
        tessel::diagnostics::copy_text(p.alloc_tag, e.alloc_tag);
    }
}

const char* operation_name(uint32_t op) {
    switch (op) {
        case M2_GUEST_EVENT_WRITE: return "write";
        case M2_GUEST_EVENT_READ: return "read";
        case M2_GUEST_EVENT_COPY: return "copy";
        case M2_GUEST_EVENT_ALLOC: return "alloc";
        case M2_GUEST_EVENT_FREE: return "free";
        case M2_GUEST_EVENT_OOB: return "oob";
        default: return "unknown";
    }
}

std::string quoted(const char* text) {
    std::string out(1, '"');
    out += tessel::trace::json_escape(text);
    out += '"';
    return out;
}

}  // namespace

extern "C" {

// Replaces the table from slot 0, dropping specs beyond M2_TRACEPOINT_SLOTS, and restarts the hit
// counts so that the new specs get their full max_hits.
void m2_tracepoint_install(const M2TracepointSpec* specs, uint32_t count) {
    if (count > M2_TRACEPOINT_SLOTS) count = M2_TRACEPOINT_SLOTS;
    for (uint32_t i = 0; i < count; ++i) g_m2_tracepoint_specs[i] = specs[i];
    g_m2_tracepoint_count = specs ? count : 0;
    tessel::diagnostics::reset_tracepoints();
}

}  // extern "C"

void tessel::diagnostics::reset_tracepoints() {
    for (auto& h : g_tracepoint_hits) h.store(0);
}

extern "C" {

void m2_tracepoint_hit(PPCContext* ctx, uint32_t slot, uint32_t pc) {
    if (slot < g_m2_tracepoint_count) m2_tracepoint_capture(ctx, &g_m2_tracepoint_specs[slot], slot, pc);
}

// Checks pc and condition, claims a hit number, fills the capture and hands it to the trace. Calls
// refused by pc or condition return before the counter is touched, so they use up no hits.
void m2_tracepoint_capture(PPCContext* ctx, const M2TracepointSpec* spec, uint32_t slot, uint32_t pc) {
    if (!ctx || !spec || slot >= M2_TRACEPOINT_SLOTS || spec->pc != pc) return;
    if (spec->condition == 1) {
        // Condition 1 captures only when the register is above 0x7FFFFFF: 0x07FFFFFF is skipped,
        // 0x08000000 is taken. Condition values other than 0 and 1 never capture.
        if (spec->condition_register > 31 || ctx->r[spec->condition_register] <= 0x7FFFFFFu) return;
    } else if (spec->condition != 0) {
        return;
    }
    std::atomic<uint32_t>& counter = g_tracepoint_hits[slot];
    uint32_t seen = counter.load();
    // A failed exchange reloads seen, so the limit is tested again before each retry and no two
    // threads get the same hit number. With max_hits 3, seen values 0, 1 and 2 become hits 1, 2
    // and 3, and the next call returns. A max_hits of 0 sets no limit, but counting stops at
    // 0xFFFFFFFF rather than wrapping to 0.
    for (;;) {
        if ((spec->max_hits != 0 && seen >= spec->max_hits) || seen == 0xFFFFFFFFu) return;
        if (counter.compare_exchange_weak(seen, seen + 1)) break;
    }
    static thread_local M2TracepointCapture c;  // 20 KB: kept off the guest thread's stack
    // The buffer still holds this thread's previous capture, and capture_window relies on zeroed
    // fields.
    c = M2TracepointCapture{};
    c.id = slot;
    c.pc = pc;
    c.hit = seen + 1;
    c.frame = ctx->mem ? be32(ctx->mem + 0x3F0000u) : 0;
    tessel::diagnostics::copy_text(c.name, spec->name);
    c.register_mask = spec->register_mask;
    // Bit i selects register i, so mask 0x9 keeps r0 and r3. The rest stay 0 and are left out of
    // the record.
    for (uint32_t i = 0; i < 32; ++i)
        if (spec->register_mask & (1u << i)) c.gpr[i] = ctx->r[i];
    c.lr_valid = spec->capture_lr ? 1 : 0;
    c.lr = ctx->lr;
    c.ctr_valid = spec->capture_ctr ? 1 : 0;
    c.ctr = ctx->ctr;
    c.cr_valid = spec->capture_cr ? 1 : 0;
    c.cr = ctx->cr;
    c.window_count = spec->window_count < M2_TRACEPOINT_WINDOWS ? spec->window_count : M2_TRACEPOINT_WINDOWS;
    for (uint32_t i = 0; i < c.window_count; ++i) capture_window(ctx, spec->windows[i], c.windows[i]);
    M2GuestEvent ev{};
    ev.event_schema_version = 1;
    ev.operation = M2_GUEST_EVENT_TRACEPOINT;
    ev.pc = pc;
    ev.frame = c.frame;
    ev.tracepoint_id = slot;
    // Points into the thread's reused buffer, so it is good only until the next capture on this
    // thread. The trace formats it into a string before returning.
    ev.capture = &c;
    m2_guest_event_c(&ev);
}

void m2_tracepoint_event_c(const M2TracepointCapture* capture) { tessel::trace::trace_guest_tracepoint(capture); }

void m2_guest_event_c(const M2GuestEvent* event) { tessel::trace::trace_guest_event(event); }

}  // extern "C"

namespace tessel::trace {

// Builds the JSON payload of one capture. The hit was already counted by m2_tracepoint_capture, so
// a disabled tracepoint kind still uses up max_hits.
void trace_guest_tracepoint(const M2TracepointCapture* c) {
    if (!c || !trace_kind_enabled(EventKind::tracepoint)) return;
    std::string p = "{\"event_schema_version\":1,\"id\":" + std::to_string(c->id) + ",\"name\":" + quoted(c->name) +
                    ",\"pc\":" + std::to_string(c->pc) + ",\"hit\":" + std::to_string(c->hit) + ",\"registers\":{";
    bool first = true;
    // The comma state is shared by the general registers and lr, ctr and cr, since any of them may
    // be the first one present.
    auto member = [&](const std::string& key, uint32_t v) {
        if (!first) p += ",";
        first = false;
        p += '"';
        p += key;
        p += "\":";
        p += std::to_string(v);
    };
    for (uint32_t i = 0; i < 32; ++i)
        if (c->register_mask & (1u << i)) {
            std::string key(1, 'r');
            key += std::to_string(i);
            member(key, c->gpr[i]);
        }
    if (c->lr_valid) member("lr", c->lr);
    if (c->ctr_valid) member("ctr", c->ctr);
    if (c->cr_valid) member("cr", c->cr);
    p += "},\"memory\":[";
    // Counts and lengths are clamped again here because a capture can also arrive directly through
    // m2_tracepoint_event_c.
    const uint32_t windows = c->window_count < M2_TRACEPOINT_WINDOWS ? c->window_count : M2_TRACEPOINT_WINDOWS;
    static const char* hex = "0123456789abcdef";
    for (uint32_t i = 0; i < windows; ++i) {
        const M2TracepointWindow& w = c->windows[i];
        if (i) p += ",";
        p += "{\"label\":" + quoted(w.label) + ",\"kind\":" + std::to_string(w.kind) + ",\"ea\":" +
             std::to_string(w.ea) + ",\"base_register\":" +
             (w.base_register == 0xFFFFFFFFu ? std::string("null") : std::to_string(w.base_register)) +
             ",\"base_value\":" + std::to_string(w.base_value) + ",\"offset\":" + std::to_string(w.offset) +
             ",\"length\":" + std::to_string(w.length) + ",\"valid\":" + (w.valid ? "true" : "false") +
             ",\"bytes\":\"";
        // Bytes are printed even when valid is false; for a window refused by capture_window they
        // are zeros, not guest data.
        const uint32_t n = w.length < M2_TRACEPOINT_WINDOW_BYTES ? w.length : M2_TRACEPOINT_WINDOW_BYTES;
        for (uint32_t b = 0; b < n; ++b) {
            p += hex[w.bytes[b] >> 4];
            p += hex[w.bytes[b] & 15];
        }
        p += "\",\"words\":[";
        // Only whole words are listed: with 10 bytes, the words at 0 and 4 appear and the last two
        // bytes show only in "bytes".
        for (uint32_t b = 0; b + 4 <= n; b += 4) {
            if (b) p += ",";
            p += std::to_string(be32(w.bytes + b));
        }
        p += "]";
        // The member is absent when provenance was not requested, and an empty array when it was
        // but no record was found.
        if (w.provenance) {
            p += ",\"provenance\":[";
            const uint32_t m =
                w.provenance_count < M2_TRACEPOINT_PROVENANCE ? w.provenance_count : M2_TRACEPOINT_PROVENANCE;
            for (uint32_t k = 0; k < m; ++k) {
                const M2TracepointProvenance& r = w.provenance_records[k];
                if (k) p += ",";
                p += "{\"ea\":" + std::to_string(r.ea) + ",\"writer_pc\":" + std::to_string(r.writer_pc) +
                     ",\"caller_lr\":" + std::to_string(r.caller_lr) + ",\"frame_seq\":" + std::to_string(r.frame_seq) +
                     ",\"write_count\":" + std::to_string(r.write_count) + ",\"src_ea\":" + std::to_string(r.src_ea) +
                     ",\"copy_pc\":" + std::to_string(r.copy_pc) + ",\"src_writer_pc\":" +
                     std::to_string(r.src_writer_pc) + ",\"alloc_tag\":" + quoted(r.alloc_tag) + "}";
            }
            p += "]";
        }
        p += "}";
    }
    p += "]}";
    trace_emit(EventKind::tracepoint, c->pc, c->task, c->frame, p);
}

void trace_guest_event(const M2GuestEvent* e) {
    if (!e) return;
    // Routed before the provenance check because captures have their own event kind and must not
    // depend on that one being enabled.
    if (e->operation == M2_GUEST_EVENT_TRACEPOINT) {
        trace_guest_tracepoint(e->capture);
        return;
    }
    if (!trace_kind_enabled(EventKind::provenance)) return;
    const std::string p = "{\"event_schema_version\":" + std::to_string(e->event_schema_version) +
                          ",\"operation\":\"" + operation_name(e->operation) + "\",\"ea\":" + std::to_string(e->ea) +
                          ",\"size\":" + std::to_string(e->size) + ",\"width\":" + std::to_string(e->width) +
                          ",\"value\":" + std::to_string(e->value) + ",\"src_ea\":" + std::to_string(e->src_ea) +
                          ",\"lr\":" + std::to_string(e->lr) + ",\"tag\":" + quoted(e->tag) +
                          ",\"region\":" + quoted(e->region) + "}";
    trace_emit(EventKind::provenance, e->pc, 0, e->frame, p);
}

}  // namespace tessel::trace
