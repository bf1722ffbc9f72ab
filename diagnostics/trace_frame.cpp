// frame_complete records: the finished frame with a fixed set of named guest
// values read at that moment, and a checksum of the field table.
#include <string>

#include "diagnostics/trace.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_hooks.h"

namespace tessel::trace {
namespace {

constexpr SnapshotField kFields[] = {
    {"primary_state", 0x1877D8u, 4, "BSS"},
    {"secondary_state", 0x1877DCu, 4, "BSS"},
    {"byte_state", 0x17D94Bu, 1, "DATA"},
    {"frame_counter", 0x3F0000u, 4, "frame_carve"},
    {"frame_state", 0x3F0004u, 4, "frame_carve"},
    {"frame_pc", 0x3F0008u, 4, "frame_carve"},
    {"frame_snap0", 0x3F0010u, 4, "frame_carve"},
    {"frame_snap1", 0x3F0014u, 4, "frame_carve"},
    {"frame_snap2", 0x3F0018u, 4, "frame_carve"},
    {"frame_snap3", 0x3F001Cu, 4, "frame_carve"},
};
constexpr uint64_t kFieldCount = sizeof kFields / sizeof kFields[0];

// The value of one row through the boot context; false when unreadable.
// The bytes are read as they lie, not through the guest's instrumented
// readers: a snapshot is no guest read, so provenance and the access traces
// never see it and a trace leaves the guest's history unchanged.
bool read_field(const SnapshotField& f, uint32_t& value) {
    value = 0;
    const PPCContext* ctx = m2_guest_ctx_for_trace();
    if (!ctx || !ctx->mem) return false;
    if (uint64_t{f.guest_ea} + f.size > RECOMP_GUEST_MEM) return false;
    if (f.size != 1 && f.size != 2 && f.size != 4) return false;
    value = m2mem::load_be(ctx->mem + f.guest_ea, f.size);
    return true;
}

}  // namespace

const SnapshotField* default_snapshot_fields(uint64_t* count) {
    if (count) *count = kFieldCount;
    return kFields;
}

std::string snapshot_collect_json(const SnapshotField* fields, uint64_t count) {
    if (!fields || count == 0) return std::string();
    std::string out = "\"fields\":[";
    uint32_t checksum = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const SnapshotField& f = fields[i];
        uint32_t value = 0;
        const bool ok = read_field(f, value);
        if (i) out += ",";
        out += "{\"name\":\"" + json_escape(f.name ? f.name : "") + "\",\"guest_ea\":" + std::to_string(f.guest_ea) +
               ",\"size\":" + std::to_string(f.size) + ",\"source\":\"" + json_escape(f.source ? f.source : "") +
               "\",\"value\":" + std::to_string(value) + ",\"ok\":" + (ok ? "true" : "false") + "}";
        checksum ^= f.guest_ea * 31u + f.size;
    }
    out += "],\"checksum\":" + std::to_string(checksum);
    return out;
}

void trace_frame_complete(uint32_t seq, uint32_t pc, uint32_t state, const uint32_t* snapshot, uint32_t count,
                          uint32_t guest_frame) {
    if (!trace_kind_enabled(EventKind::frame_complete)) return;
    std::string payload =
        "{\"seq\":" + std::to_string(seq) + ",\"pc\":" + std::to_string(pc) + ",\"state\":" + std::to_string(state);
    if (snapshot && count != 0) {
        payload += ",\"snapshot\":[";
        for (uint32_t i = 0; i < count; ++i) {
            if (i) payload += ",";
            payload += std::to_string(snapshot[i]);
        }
        payload += "]";
    }
    const std::string fields = snapshot_collect_json(kFields, kFieldCount);
    if (!fields.empty()) payload += "," + fields;
    payload += "}";
    trace_emit(EventKind::frame_complete, pc, 0, guest_frame, payload);
}

void frame_complete_hook(uint32_t seq, uint32_t pc, uint32_t state) {
    trace_frame_complete(seq, pc, state, nullptr, 0, seq);
}

}  // namespace tessel::trace
