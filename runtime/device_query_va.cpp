#include "runtime/device_query_va.h"

#include "runtime/translated.h"

namespace tessel {
namespace {

constexpr uint32_t kAllocMem = 2, kFreeMem = 3, kCreateDeviceList = 67, kVaArg = 267;

// The variadic frame: register save area at +8 (r3..r10) and +40 (f1..f8),
// the argument cursor at +104.
constexpr uint32_t kVaFrame = 152, kSaveArea = 8, kFloatSave = 40, kCursor = 104;

// The cursor with one integer register used (r3, the list pointer's
// address), no float register, the overflow arguments in the caller's
// parameter area and the registers in the save area.
void reset_cursor(PPCContext* ctx, uint32_t frame) {
    wr8(ctx, frame + kCursor, 1);
    wr8(ctx, frame + kCursor + 1, 0);
    wr32(ctx, frame + kCursor + 4, frame + kVaFrame + 8);
    wr32(ctx, frame + kCursor + 8, frame + kSaveArea);
}

// The next integer argument through the kernel's __va_arg; false when it
// gives no address.
bool next_arg(PPCContext* ctx, uint32_t frame, uint32_t& word, uint32_t site) {
    ctx->r[3] = frame + kCursor;
    ctx->r[4] = 1;
    const uint32_t at = selector_call(ctx, 1, kVaArg, site);
    if (at == 0) return false;
    word = rd32(ctx, at);
    return true;
}

bool operator_entry(uint32_t op) { return op == 6 || op == 7; }

}  // namespace

void device_stack_list_va(PPCContext* ctx, const DeviceQuerySites& s) {
    const uint32_t list_out = ctx->r[3];
    frame_enter(ctx, kVaFrame);
    const uint32_t frame = ctx->r[1];
    for (uint32_t i = 0; i < 8; ++i) wr32(ctx, frame + kSaveArea + 4 * i, ctx->r[3 + i]);
    if (ctx->cr & kCrFloatArgs)
        for (uint32_t i = 0; i < 8; ++i) wr_f32(ctx, frame + kFloatSave + 4 * i, ctx->f[1 + i]);
    reset_cursor(ctx, frame);

    // Counting pass. A missing argument or a negative count ends the query
    // as malformed before anything is allocated.
    uint64_t entries = 0;
    uint32_t result = 0;
    bool bad = false;
    for (;;) {
        uint32_t name = 0, op = 0, kind = 0, count = 0, value = 0;
        if (!next_arg(ctx, frame, name, s.count_args[0])) {
            bad = true;
            break;
        }
        if (name == 0) break;
        if (!next_arg(ctx, frame, op, s.count_args[1]) || !next_arg(ctx, frame, kind, s.count_args[2]) ||
            !next_arg(ctx, frame, count, s.count_args[3]) || static_cast<int32_t>(count) < 0) {
            bad = true;
            break;
        }
        if (operator_entry(op)) ++entries;
        for (uint32_t i = 0; i < count && !bad; ++i) {
            bad = (kind & 3u) == 0 || !next_arg(ctx, frame, value, s.count_args[4]);
            ++entries;
        }
        if (bad) break;
    }
    const uint64_t size = 16 * entries + 16;
    uint32_t array = 0;
    if (bad) {
        result = kDeviceQueryBad;
    } else if (size > RECOMP_GUEST_MEM) {
        result = kDeviceQueryNoMemory;
    } else {
        ctx->r[3] = static_cast<uint32_t>(size);
        ctx->r[4] = 0;
        array = selector_call(ctx, 1, kAllocMem, s.alloc);
        if (array == 0) result = kDeviceQueryNoMemory;
    }

    // Filling pass over the same arguments.
    if (array != 0) {
        reset_cursor(ctx, frame);
        uint32_t at = array;
        for (;;) {
            uint32_t name = 0, op = 0, kind = 0, count = 0, value = 0;
            if (!next_arg(ctx, frame, name, s.fill_args[0]) || name == 0) break;
            next_arg(ctx, frame, op, s.fill_args[1]);
            next_arg(ctx, frame, kind, s.fill_args[2]);
            next_arg(ctx, frame, count, s.fill_args[3]);
            if (operator_entry(op)) {
                wr32(ctx, at, name);
                wr32(ctx, at + 4, op);
                wr32(ctx, at + 12, 0);
                at += 16;
            }
            for (uint32_t i = 0; i < count; ++i) {
                next_arg(ctx, frame, value, s.fill_args[4]);
                wr32(ctx, at, name);
                wr32(ctx, at + 4, op);
                wr32(ctx, at + 12, kind);
                wr32(ctx, at + 8, value);
                at += 16;
            }
        }
        wr32(ctx, at, 0);
        ctx->r[3] = list_out;
        ctx->r[4] = array;
        result = selector_call(ctx, 1, kCreateDeviceList, s.create);
        ctx->r[3] = array;
        ctx->r[4] = static_cast<uint32_t>(size);
        selector_call(ctx, 1, kFreeMem, s.free);
    }
    ctx->r[3] = result;
    frame_leave(ctx, kVaFrame);
}

}  // namespace tessel
