// Packet buffers: a set of equal buffers that records short tagged packets
// one after another, moves on to the next buffer when one is full, folds
// an exact repeat of the last packet into its header's repeat count, and
// reads back packet by packet from the oldest buffer on.
//
// Every write stays inside its buffer: a packet that could not fit an empty
// buffer with its end mark (length + 16 above the size), or a negative
// length, is refused, and the writer clears and resets each buffer it
// enters, so a wrapped set never appends behind a previous pass's packets.
#include "game/camera/camera_fx.h"
#include "game/libs/libs.h"

namespace tessel::game::camera_fx {
namespace {

using namespace packets;

constexpr uint32_t kFrame = 48;
using libs::kAllocMem, libs::kFreeMem, libs::kMemMove, libs::kMemSet, libs::kPrintf;
using libs::kZeroFill;
constexpr uint32_t kMemcmp = kTextBase + 0x75800u;
constexpr uint32_t kRepeatOne = 0x1000u, kRepeatMask = 0xfff00fffu;
constexpr uint32_t kEndRoom = 16;  // header, end mark and the buffer's own two words

uint32_t buffer_at(PPCContext* ctx, uint32_t set, uint32_t index) {
    return rd32(ctx, rd32(ctx, set + kBuffers) + 4 * index);
}
uint32_t packet_length(uint32_t header) { return header >> 20; }

// An empty buffer: zeroed data, all room free, last at the data start.
void empty_buffer(PPCContext* ctx, uint32_t buffer, uint32_t size, uint32_t site) {
    kernel(ctx, kMemSet, site, {buffer, 0, size});
    wr32(ctx, buffer + kFree, size - 8);
    wr32(ctx, buffer + kLast, buffer + kData);
}

}  // namespace
}  // namespace tessel::game::camera_fx

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::camera_fx;
using namespace tessel::game::camera_fx::packets;

extern "C" {

// Buf_ResetBuffers(r3 set): every buffer emptied, the writer at buffer 0.
// r3 = 1, or -1 for a null set.
uint64_t FN_Buf_ResetBuffers__074d4(PPCContext* ctx) {
    const uint32_t set = ctx->r[3];
    if (set == 0) {
        ctx->r[3] = 0xffffffffu;
        return 0;
    }
    frame_enter(ctx, kFrame);
    wr8(ctx, set + kWrite, 0);
    wr8(ctx, set + kOldest, 0);
    const uint32_t size = rd32(ctx, set + kSize), count = rd8(ctx, set + kCount);
    for (uint32_t i = 0; i < count; ++i) empty_buffer(ctx, buffer_at(ctx, set, i), size, 0x07504u);
    frame_leave(ctx, kFrame);
    ctx->r[3] = 1;
    return 0;
}

// Buf_FreeBuffers(r3 set): the buffers, their table and the set freed.
// r3 = 1, or -1 for a null set.
uint64_t FN_Buf_FreeBuffers__07440(PPCContext* ctx) {
    const uint32_t set = ctx->r[3];
    if (set == 0) {
        ctx->r[3] = 0xffffffffu;
        return 0;
    }
    frame_enter(ctx, kFrame);
    const uint32_t size = rd32(ctx, set + kSize), count = rd8(ctx, set + kCount);
    for (uint32_t i = 0; i < count; ++i) kernel(ctx, kFreeMem, 0x0747cu, {buffer_at(ctx, set, i), size});
    kernel(ctx, kFreeMem, 0x074a0u, {rd32(ctx, set + kBuffers), count * 4});
    kernel(ctx, kFreeMem, 0x074b0u, {set, kSetBytes});
    frame_leave(ctx, kFrame);
    ctx->r[3] = 1;
    return 0;
}

// Buf_AllocBuffers(r3 count, low 8 bits; r4 bytes per buffer): r3 = a new,
// empty set, or 0 with nothing left allocated.
uint64_t FN_Buf_AllocBuffers__07530(PPCContext* ctx) {
    const uint32_t count = ctx->r[3] & 0xffu, size = ctx->r[4];
    in_frame(ctx, kFrame, [&](uint32_t) -> uint32_t {
        const uint32_t set = kernel(ctx, kAllocMem, 0x07558u, {kSetBytes, kZeroFill});
        if (set == 0) return 0;
        const uint32_t table = kernel(ctx, kAllocMem, 0x07570u, {count * 4, kZeroFill});
        wr32(ctx, set + kBuffers, table);
        if (table == 0) {
            kernel(ctx, kFreeMem, 0x07588u, {set, kSetBytes});
            return 0;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t buffer = kernel(ctx, kAllocMem, 0x075acu, {size, kZeroFill});
            wr32(ctx, table + 4 * i, buffer);
            if (buffer != 0) continue;
            for (uint32_t j = i; j-- > 0;) kernel(ctx, kFreeMem, 0x075d0u, {rd32(ctx, table + 4 * j), size});
            kernel(ctx, kFreeMem, 0x075e4u, {table, count * 4});
            kernel(ctx, kFreeMem, 0x075f0u, {set, kSetBytes});
            return 0;
        }
        wr32(ctx, set + kSize, size);
        wr8(ctx, set + kCount, static_cast<uint8_t>(count));
        routine(ctx, kBufResetBuffers, 0x07624u, {set});
        return set;
    });
    return 0;
}

// Buf_WritePacket(r3 set, r4 data, r5 length, r6 tag): r3 = 1 when the
// packet was stored or folded into the last one's repeats; -1 for a null
// set or a length that no buffer can hold.
uint64_t FN_Buf_WritePacket__07644(PPCContext* ctx) {
    const uint32_t set = ctx->r[3], data = ctx->r[4], tag = ctx->r[6];
    const int32_t length = static_cast<int32_t>(ctx->r[5]);
    if (set == 0 || length < 0 || static_cast<uint32_t>(length) > kMaxLength ||
        static_cast<uint64_t>(length) + kEndRoom > rd32(ctx, set + kSize)) {
        ctx->r[3] = 0xffffffffu;
        return 0;
    }
    const uint32_t len = static_cast<uint32_t>(length);
    in_frame(ctx, kFrame, [&](uint32_t) -> uint32_t {
        uint32_t buffer = buffer_at(ctx, set, rd8(ctx, set + kWrite));
        const uint32_t last = rd32(ctx, buffer + kLast);
        const uint32_t prev = rd32(ctx, last);
        const uint32_t header = (len << 20) + (tag & 0xfffu);
        uint32_t at = last;
        if (!(last == buffer + kData && prev == 0)) {
            if (header == (prev & kRepeatMask) && ((prev >> 12) & 0xffu) < kMaxRepeats &&
                routine(ctx, kMemcmp, 0x076ecu, {data, last + 4, len}) == 0) {
                wr32(ctx, last, prev + kRepeatOne);
                return 1;
            }
            if (rd32(ctx, buffer + kFree) < len + 8) {
                uint32_t next = rd8(ctx, set + kWrite) + 1u;
                if (next >= rd8(ctx, set + kCount)) next = 0;
                wr8(ctx, set + kWrite, static_cast<uint8_t>(next));
                buffer = buffer_at(ctx, set, next);
                empty_buffer(ctx, buffer, rd32(ctx, set + kSize), 0x07760u);
                at = rd32(ctx, buffer + kLast);
            } else {
                at = last + 4 + packet_length(prev);
                wr32(ctx, buffer + kLast, at);
            }
        }
        wr32(ctx, at, header);
        kernel(ctx, kMemMove, 0x077c8u, {at + 4, data, len});
        wr32(ctx, buffer + kFree, rd32(ctx, buffer + kFree) - (len + 4));
        return 1;
    });
    return 0;
}

// Buf_ReadPacket(r3 set, r4 cursor): r3 = the next packet's header, the
// cursor moved past it, or 0 at the end of the buffer being written.
uint64_t FN_Buf_ReadPacket__07808(PPCContext* ctx) {
    const uint32_t set = ctx->r[3], cursor = ctx->r[4];
    if (set == 0) {
        ctx->r[3] = 0;
        return 0;
    }
    uint32_t p = rd32(ctx, cursor + kCursorNext);
    while (packet_length(rd32(ctx, p)) == 0) {
        const uint32_t index = rd8(ctx, cursor + kCursorIndex);
        if (index == rd8(ctx, set + kWrite)) {
            ctx->r[3] = 0;
            return 0;
        }
        const uint32_t next = index + 1u >= rd8(ctx, set + kCount) ? 0u : index + 1u;
        wr8(ctx, cursor + kCursorIndex, static_cast<uint8_t>(next));
        p = buffer_at(ctx, set, next) + kData;
        wr32(ctx, cursor + kCursorNext, p);
    }
    wr32(ctx, cursor + kCursorNext, p + 4 + packet_length(rd32(ctx, p)));
    ctx->r[3] = p;
    return 0;
}

// Buf_PrintBuffers(r3 set): one line (length, repeats, tag) per packet from
// the oldest buffer on; r3 = 1.
uint64_t FN_Buf_PrintBuffers__078b4(PPCContext* ctx) {
    const uint32_t set = ctx->r[3];
    in_frame(ctx, kFrame, [&](uint32_t frame) -> uint32_t {
        if (set == 0) return 1;
        const uint32_t cursor = frame + 8;
        const uint32_t oldest = rd8(ctx, set + kOldest);
        wr8(ctx, cursor + kCursorIndex, static_cast<uint8_t>(oldest));
        wr32(ctx, cursor + kCursorNext, buffer_at(ctx, set, oldest) + kData);
        for (;;) {
            const uint32_t p = routine(ctx, kBufReadPacket, 0x07904u, {set, cursor});
            if (p == 0) break;
            const uint32_t h = rd32(ctx, p);
            kernel(ctx, kPrintf, 0x0793cu, {kPrintFormat, h >> 20, (h >> 12) & 0xffu, h & 0xfffu});
        }
        return 1;
    });
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_Buf_ResetBuffers__074d4), GAME_ROW(FN_Buf_FreeBuffers__07440),
    GAME_ROW(FN_Buf_AllocBuffers__07530), GAME_ROW(FN_Buf_WritePacket__07644),
    GAME_ROW(FN_Buf_ReadPacket__07808),   GAME_ROW(FN_Buf_PrintBuffers__078b4),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
