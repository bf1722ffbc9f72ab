// Car save buffers for the replays: a copy of the car record whose word 0
// is the buffer's own copy of the car's object tree, laid out right after
// the record; a car's state is saved into or restored from it by one copy
// routine, the direction given by the argument order.
#include "game/physics/car.h"
#include "game/physics/objects.h"

namespace tessel::game::physics {
namespace {

constexpr uint32_t kLineSave = 209, kLineFreeSave = 215;
constexpr uint32_t kBufferSize = kTextBase + 0x3d584u;
constexpr uint32_t kInitBuffer = kTextBase + 0x3d5b0u;

// Whether copy_simobj_hierarchy can copy the tree from a over the one from
// b: the same objects, child order, connections and data-block sizes (b
// may have more nodes or children after a's).
bool copyable(PPCContext* ctx, uint32_t a, uint32_t b) {
    uint32_t q = rd32(ctx, b + obj::kFconList);
    for (uint32_t n = rd32(ctx, a + obj::kFconList); n != 0; n = rd32(ctx, n + fcon::kNext)) {
        if (q == 0 || rd32(ctx, n + fcon::kDataSize) != rd32(ctx, q + fcon::kDataSize)) return false;
        if (rd32(ctx, n + fcon::kData) != 0 && rd32(ctx, q + fcon::kData) == 0) return false;
        q = rd32(ctx, q + fcon::kNext);
    }
    uint32_t e = rd32(ctx, b + obj::kFirstChild);
    for (uint32_t c = rd32(ctx, a + obj::kFirstChild); c != 0; c = rd32(ctx, c + obj::kNextSibling)) {
        if (e == 0 || !copyable(ctx, c, e)) return false;
        e = rd32(ctx, e + obj::kNextSibling);
    }
    return true;
}

}  // namespace
}  // namespace tessel::game::physics

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::physics;

extern "C" {

// calculate_car_save_buffer_size(car): the record plus its tree's copy.
uint64_t FN_calculate_car_save_buffer_size__3d584(PPCContext* ctx) {
    const uint32_t car = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) { return routine(ctx, kHierarchySize, 0x3d594u, {rd32(ctx, car)}) + car::kSize; });
    return 0;
}

// create_car_save_buffer(car, &size or 0): a new, initialised buffer, or 0.
uint64_t FN_create_car_save_buffer__3d618(PPCContext* ctx) {
    const uint32_t car = ctx->r[3], size_out = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t size = routine(ctx, kBufferSize, 0x3d630u, {car});
        if (size_out != 0) wr32(ctx, size_out, size);
        const uint32_t buffer = routine(ctx, kMallocDebug, 0x3d650u, {size, kCarSource, kLineSave});
        if (buffer == 0) return 0;
        routine(ctx, kInitBuffer, 0x3d668u, {car, buffer});
        return buffer;
    });
    return 0;
}

// init_car_save_buffer(car, buffer): a zero record whose word 0 is an
// empty copy of the car's tree; returns the first byte after the tree.
uint64_t FN_init_car_save_buffer__3d5b0(PPCContext* ctx) {
    const uint32_t car = ctx->r[3], buffer = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) {
        kernel(ctx, kMemSet, 0x3d5c8u, {buffer, 0, car::kSize});
        wr32(ctx, buffer, buffer + car::kSize);
        return routine(ctx, kDuplicateHierarchy, 0x3d5e4u, {rd32(ctx, car), 0, buffer + car::kSize});
    });
    return 0;
}

// copy_car_state(from, to): the record and its tree's state; 1 copied. The
// trees' shapes are compared first: on a mismatch nothing is written and
// the result is 0, so a restore is never partial.
uint64_t FN_copy_car_state__3d6ac(PPCContext* ctx) {
    const uint32_t from = ctx->r[3], to = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t to_root = rd32(ctx, to), from_root = rd32(ctx, from);
        if (!copyable(ctx, from_root, to_root)) return 0;
        copy_guest_words(ctx, to, from, car::kSize);
        wr32(ctx, to, to_root);
        return routine(ctx, kCopyHierarchy, 0x3d6ecu, {from_root, to_root});
    });
    return 0;
}

// delete_car_save_buffer(buffer): returns the buffer to the heap.
uint64_t FN_delete_car_save_buffer__3d5ac(PPCContext* ctx) {
    const uint32_t buffer = ctx->r[3];
    if (buffer == 0) return 0;
    frame_enter(ctx, 16);
    routine(ctx, kFreeDebug, 0x3d5acu, {buffer, kCarSource, kLineFreeSave});
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_calculate_car_save_buffer_size__3d584), GAME_ROW(FN_create_car_save_buffer__3d618),
    GAME_ROW(FN_init_car_save_buffer__3d5b0),           GAME_ROW(FN_copy_car_state__3d6ac),
    GAME_ROW(FN_delete_car_save_buffer__3d5ac),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
