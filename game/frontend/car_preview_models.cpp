// Part models of the car preview: each of the five car set-up items with a
// model (body, engine, tires, gearbox, wing) has a read buffer made once
// per art load and holds the model file of one value at a time. Asking for
// another value reads that value's file into the buffer and binds its three
// sub-blocks: the model's pod group, the count of the part's detail
// elements and the elements themselves.
//
// A value without a file binds nothing: the slot keeps the model it had. A
// file the reader refuses empties the slot, since the read may already have
// overwritten the model in the buffer. Either way the value is remembered,
// so it is neither reported nor read again on the next frame.
#include "game/game.h"
#include "game/frontend/car_preview.h"
#include "game/scene/scene.h"
#include "game/shell/shell.h"

namespace tessel::game::ui {
namespace {

constexpr uint32_t kFrame = 32;
constexpr uint32_t kFmtNoPartFile = 0x13b06cu;

// Buffer bytes per slot and the file names by raw value (0 = none).
constexpr uint32_t kBufferBytes[kPartSlots] = {380000, 320000, 230000, 185000, 135000};
constexpr uint32_t kMaxValues = 5;
constexpr uint32_t kPartFiles[kPartSlots][kMaxValues] = {
    {0x13ac9cu, 0x13acc9u, 0x13acf6u, 0x13ad23u, 0},
    {0x13ad50u, 0x13ad82u, 0x13adb4u, 0x13ade6u, 0},
    {0x13ae18u, 0x13ae4fu, 0x13ae85u, 0x13aebau, 0},
    {0x13aef0u, 0x13af1fu, 0x13af4eu, 0, 0},
    {0x13af7du, 0x13afacu, 0x13afdcu, 0x13b00cu, 0x13b03cu},
};

uint32_t part_file(int32_t slot, int32_t value) {
    if (value < 0 || value >= static_cast<int32_t>(kMaxValues)) return 0;
    return kPartFiles[slot][value];
}

// Binds the slot's freshly read image: group, detail count, details.
void bind(PPCContext* ctx, uint32_t slot, uint32_t image) {
    const uint32_t group = game::routine(ctx, game::shell::kNextMemImagePointer, 0x36d10u, {image});
    const uint32_t count_block = game::routine(ctx, game::shell::kNextMemImagePointer, 0x36d20u, {image});
    const uint32_t details = game::routine(ctx, game::shell::kNextMemImagePointer, 0x36d30u, {image});
    wr32(ctx, kPartGroups + 4 * slot, group);
    wr32(ctx, kPartSpriteCounts + 4 * slot, count_block == 0 ? 0u : rd32(ctx, count_block));
    wr32(ctx, kPartSprites + 4 * slot, details);
    if (group != 0) game::routine(ctx, game::scene::kMsUpdateLoadedPodLodGroup, 0x36d58u, {group, 0});
}

// A refused file may have been read over the slot's model before the
// reader found it malformed: the slot then shows nothing.
void unbind(PPCContext* ctx, uint32_t slot) {
    wr32(ctx, kPartGroups + 4 * slot, 0);
    wr32(ctx, kPartSpriteCounts + 4 * slot, 0);
    wr32(ctx, kPartSprites + 4 * slot, 0);
}

}  // namespace
}  // namespace tessel::game::ui

using namespace tessel;
using namespace tessel::game::ui;

extern "C" {

// LoadConfigCar3DModel(r3 = car set-up item, r4 = its raw value).
uint64_t FN_LoadConfigCar3DModel__36c0c(PPCContext* ctx) {
    const int32_t slot = static_cast<int32_t>(ctx->r[3]);
    const uint32_t value = ctx->r[4];
    // Items 5 to 7 have no model (nor has any item outside the table).
    if (slot < 0 || slot >= static_cast<int32_t>(kPartSlots)) return 0;
    const uint32_t loaded = kPartLoaded + 4 * static_cast<uint32_t>(slot);
    if (value == rd32(ctx, loaded)) return 0;
    frame_enter(ctx, kFrame);
    wr32(ctx, loaded, value);
    const uint32_t image = rd32(ctx, kPartImages + 4 * static_cast<uint32_t>(slot));
    const uint32_t file = part_file(slot, static_cast<int32_t>(value));
    if (file == 0) {
        game::kernel(ctx, kPrintf, 0x36ce4u, {kFmtNoPartFile, value});
    } else if (!negative(game::routine(ctx, kReadInMemImagePrealloc, 0x36cccu, {image, file}))) {
        bind(ctx, static_cast<uint32_t>(slot), image);
    } else {
        unbind(ctx, static_cast<uint32_t>(slot));
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// LoadConfigCar3D(): the five slot buffers from the current zone, every
// slot empty.
uint64_t FN_LoadConfigCar3D__37468(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    for (uint32_t slot = 0; slot < kPartSlots; ++slot) {
        const uint32_t image = game::routine(ctx, kMemImageAllocReadBuffer, 0x37480u + 0x10u * slot,
                                             {kBufferBytes[slot]});
        wr32(ctx, kPartImages + 4 * slot, image);
    }
    for (uint32_t slot = 0; slot < kPartSlots; ++slot) wr32(ctx, kPartLoaded + 4 * slot, kPartNone);
    frame_leave(ctx, kFrame);
    return 0;
}

// UnloadConfigCar3D(): frees the five buffers and marks every slot empty,
// so nothing is bound again from a buffer whose zone has gone.
uint64_t FN_UnloadConfigCar3D__37504(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    for (uint32_t slot = 0; slot < kPartSlots; ++slot)
        game::routine(ctx, kFreeReadMemImage, 0x3751cu + 0x0cu * slot, {rd32(ctx, kPartImages + 4 * slot)});
    for (uint32_t slot = 0; slot < kPartSlots; ++slot) wr32(ctx, kPartLoaded + 4 * slot, kPartNone);
    frame_leave(ctx, kFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_LoadConfigCar3DModel__36c0c),
    GAME_ROW(FN_LoadConfigCar3D__37468),
    GAME_ROW(FN_UnloadConfigCar3D__37504),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
