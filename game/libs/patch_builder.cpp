// The audio patch command builder: commands collected in 904-byte blocks
// of 31 commands each, the 32nd slot of a full block continuing the list in
// the next one, the list always terminated by a command of kind 0, and the
// first failure to get a block kept as a sticky error. The six command
// routines start from the image's 28-byte templates and set their arguments.
#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game {
namespace {

using libs::kAllocMem, libs::kFreeMem, libs::kPrepList, libs::kAddTail;
using libs::kZeroFill;
// The top bit is set, so this reads as a negative int32, and the sign tests on results and on the
// stored error catch it.
constexpr uint32_t kNoMemory = 0xD52E9006u;
// Kind of the command that continues a list: the word after it holds the address of the next
// block's first slot.
constexpr uint32_t kContinue = 0xFFFFFFFEu;

constexpr uint32_t kBuilderSize = 28, kBlockSize = 904;
// An 8-byte list node and 32 slots of 28 bytes make up the 904-byte block. Only 31 slots take
// commands, so there is always room for a terminator or a continuation.
constexpr uint32_t kCmdWords = 7, kCmdSize = 28, kSlotsUsed = 31;
// Builder words.
constexpr uint32_t kHead = 4, kEndMarker = 8, kCurrent = 16, kCount = 20, kError = 24;
// Block layout: the kernel list node, then the slots.
constexpr uint32_t kSlots = 8, kContinuationSlot = 8 + 28 * 31;

constexpr uint32_t kAddBlock = kTextBase + 0x73018u;
constexpr uint32_t kAddCmd = kTextBase + 0x73094u;

// The zero fill matters for the builder: its error word is not set on creation, and a leftover
// negative value there would make every add fail.
uint32_t alloc_zeroed(PPCContext* ctx, uint32_t size, uint32_t site) {
    ctx->r[3] = size;
    ctx->r[4] = kZeroFill;
    return selector_call(ctx, 1, kAllocMem, site);
}

// The size has to match the one used for the allocation, kBlockSize for a block and kBuilderSize
// for the builder.
void free_block(PPCContext* ctx, uint32_t at, uint32_t size, uint32_t site) {
    ctx->r[3] = at;
    ctx->r[4] = size;
    selector_call(ctx, 1, kFreeMem, site);
}

// One command routine: the template copied into the frame, the argument
// words set, the command added.
struct CommandArgs {
    // Six at most: a command is seven words, and word 0, its kind, comes from the template.
    uint32_t words[6];
    uint32_t count;
};

// Words beyond args.count keep the template's values. The command is built at r1 + 8 and needs 28
// bytes, so frame_size must cover at least 36. The result of the add stays in r3 for the caller.
void add_from_template(PPCContext* ctx, uint32_t template_at, const CommandArgs& args, uint32_t frame_size,
                       uint32_t site) {
    const uint32_t builder = ctx->r[3];
    frame_enter(ctx, frame_size);
    const uint32_t cmd = ctx->r[1] + 8;
    for (uint32_t i = 0; i < kCmdWords; ++i) wr32(ctx, cmd + 4 * i, rd32(ctx, template_at + 4 * i));
    for (uint32_t i = 0; i < args.count; ++i) wr32(ctx, cmd + 4 * (1 + i), args.words[i]);
    ctx->r[3] = builder;
    ctx->r[4] = cmd;
    game::call(ctx, kAddCmd, site);
    frame_leave(ctx, frame_size);
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// Returns 0 or a negative code in r3. The word at out is cleared first and receives the builder
// only once its first block exists, so after a failure it holds 0.
uint64_t FN_CreatePatchCmdBuilder__7318c(PPCContext* ctx) {
    const uint32_t out = ctx->r[3];
    frame_enter(ctx, 32);
    wr32(ctx, out, 0);
    const uint32_t builder = alloc_zeroed(ctx, kBuilderSize, 0x731a8u);
    uint32_t result = 0;
    if (builder == 0) {
        ctx->r[3] = 0;
        game::call(ctx, game::libs::kDeletePatchCmdBuilder, 0x731bcu);
        result = kNoMemory;
    } else {
        ctx->r[3] = builder;
        // The list header must be ready before a block is appended, and before a delete, whose
        // walk ends at the header's end marker.
        selector_call(ctx, 1, kPrepList, 0x731d0u);
        ctx->r[3] = builder;
        game::call(ctx, kAddBlock, 0x731dcu);
        result = ctx->r[3];
        if (static_cast<int32_t>(result) < 0) {
            ctx->r[3] = builder;
            game::call(ctx, game::libs::kDeletePatchCmdBuilder, 0x731ecu);
        } else {
            wr32(ctx, out, builder);
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, 32);
    return 0;
}

// The current block and count change only after the allocation succeeds, so a failure leaves the
// builder on its old block with its list intact.
uint64_t FN_AddPatchCmdBlock__73018(PPCContext* ctx) {
    const uint32_t builder = ctx->r[3];
    frame_enter(ctx, 32);
    const uint32_t block = alloc_zeroed(ctx, kBlockSize, 0x73034u);
    if (block == 0) {
        ctx->r[3] = kNoMemory;
    } else {
        // Kind 0 in the first slot terminates the list even before a command is added.
        wr32(ctx, block + kSlots, 0);
        ctx->r[3] = builder;
        ctx->r[4] = block;
        selector_call(ctx, 1, kAddTail, 0x73058u);
        wr32(ctx, builder + kCurrent, block);
        wr32(ctx, builder + kCount, 0);
        ctx->r[3] = 0;
    }
    frame_leave(ctx, 32);
    return 0;
}

uint64_t FN_AddPatchCmdToBuilder__73094(PPCContext* ctx) {
    const uint32_t builder = ctx->r[3], cmd = ctx->r[4];
    const uint32_t error = rd32(ctx, builder + kError);
    // Nothing is added after a failure; the recorded code is returned again. This exit comes
    // before frame_enter and so needs no frame_leave.
    if (static_cast<int32_t>(error) < 0) {
        ctx->r[3] = error;
        return 0;
    }
    frame_enter(ctx, 32);
    int32_t n = static_cast<int32_t>(rd32(ctx, builder + kCount));
    if (n >= static_cast<int32_t>(kSlotsUsed)) {
        // Taken before the call, because adding a block replaces kCurrent. With 31 commands
        // stored, this is offset 8 + 28 * 31 = 876 of the full block.
        const uint32_t continuation = rd32(ctx, builder + kCurrent) + kContinuationSlot;
        ctx->r[3] = builder;
        game::call(ctx, kAddBlock, 0x730ecu);
        const uint32_t r = ctx->r[3];
        if (static_cast<int32_t>(r) < 0) {
            // The full block still ends in the kind 0 written after its 31st command, since the
            // continuation has not been stored yet.
            wr32(ctx, builder + kError, r);
            frame_leave(ctx, 32);
            return 0;
        }
        wr32(ctx, continuation, kContinue);
        wr32(ctx, continuation + 4, rd32(ctx, builder + kCurrent) + kSlots);
        n = 0;
    }
    // kCurrent is read again because a new block may have replaced it; n is then 0 and the command
    // lands in that block's first slot.
    const uint32_t slot = rd32(ctx, builder + kCurrent) + kSlots + kCmdSize * static_cast<uint32_t>(n);
    for (uint32_t i = 0; i < kCmdWords; ++i) wr32(ctx, slot + 4 * i, rd32(ctx, cmd + 4 * i));
    // Moves the terminator behind the new command. For the last usable slot, n = 30, it falls in
    // the 32nd slot, which is still inside the block.
    wr32(ctx, slot + kCmdSize, 0);
    wr32(ctx, builder + kCount, static_cast<uint32_t>(n + 1));
    ctx->r[3] = 0;
    frame_leave(ctx, 32);
    return 0;
}

uint64_t FN_AddTemplateToPatch__72f1c(PPCContext* ctx) {
    add_from_template(ctx, 0x1810D0u, {{ctx->r[4], ctx->r[5]}, 2}, 48, 0x72f50u);
    return 0;
}

uint64_t FN_ConnectPatchPorts__732f4(PPCContext* ctx) {
    // The six registers are copied into the argument words before the helper reuses r3 and r4;
    // together they replace everything in the template except the kind.
    const uint32_t* r = ctx->r;
    add_from_template(ctx, 0x1810F0u, {{r[4], r[5], r[6], r[7], r[8], r[9]}, 6}, 64, 0x73350u);
    return 0;
}

uint64_t FN_DefinePatchKnob__73aec(PPCContext* ctx) {
    // The float argument goes into word 4 as its bit pattern, not converted to an integer.
    add_from_template(ctx, 0x181110u, {{ctx->r[4], ctx->r[5], ctx->r[6], bits_from_f32(ctx->f[1])}, 4}, 56,
                      0x73b30u);
    return 0;
}

uint64_t FN_DefinePatchPort__73b50(PPCContext* ctx) {
    add_from_template(ctx, 0x181130u, {{ctx->r[4], ctx->r[5], ctx->r[6], ctx->r[7]}, 4}, 56, 0x73b94u);
    return 0;
}

uint64_t FN_ExposePatchPort__73d3c(PPCContext* ctx) {
    add_from_template(ctx, 0x181150u, {{ctx->r[4], ctx->r[5], ctx->r[6]}, 3}, 56, 0x73d7cu);
    return 0;
}

uint64_t FN_SetPatchConstant__73fec(PPCContext* ctx) {
    add_from_template(ctx, 0x181170u, {{ctx->r[4], ctx->r[5], ctx->r[6], bits_from_f32(ctx->f[1])}, 4}, 56,
                      0x74030u);
    return 0;
}

// The sticky error; a builder of 0 reads nothing and answers 0.
uint64_t FN_GetPatchCmdBuilderError__73010(PPCContext* ctx) {
    const uint32_t builder = ctx->r[3];
    ctx->r[3] = builder ? rd32(ctx, builder + kError) : 0;
    return 0;
}

// The first command, or 0 once an error is recorded (or for a builder of 0).
uint64_t FN_GetPatchCmdList__72ff0(PPCContext* ctx) {
    const uint32_t builder = ctx->r[3];
    if (builder == 0 || static_cast<int32_t>(rd32(ctx, builder + kError)) < 0) {
        ctx->r[3] = 0;
        return 0;
    }
    // Skips the list node at the start of the first block. Continuation commands lead from there
    // through the later blocks.
    ctx->r[3] = rd32(ctx, builder + kHead) + kSlots;
    return 0;
}

// Frees every block, each link read before its block goes, then the builder.
uint64_t FN_DeletePatchCmdBuilder__72f78(PPCContext* ctx) {
    const uint32_t builder = ctx->r[3];
    if (builder == 0) return 0;
    frame_enter(ctx, 32);
    uint32_t block = rd32(ctx, builder + kHead);
    // The last block links to the end marker's address inside the builder. If the first block
    // could not be allocated, the head already equals it and only the builder is freed.
    while (block != builder + kEndMarker) {
        const uint32_t next = rd32(ctx, block);
        free_block(ctx, block, kBlockSize, 0x72fb4u);
        block = next;
    }
    free_block(ctx, builder, kBuilderSize, 0x72fd0u);
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_CreatePatchCmdBuilder__7318c),   GAME_ROW(FN_AddPatchCmdBlock__73018),
    GAME_ROW(FN_AddPatchCmdToBuilder__73094),    GAME_ROW(FN_AddTemplateToPatch__72f1c),
    GAME_ROW(FN_ConnectPatchPorts__732f4),       GAME_ROW(FN_DefinePatchKnob__73aec),
    GAME_ROW(FN_DefinePatchPort__73b50),         GAME_ROW(FN_ExposePatchPort__73d3c),
    GAME_ROW(FN_SetPatchConstant__73fec),        GAME_ROW(FN_GetPatchCmdBuilderError__73010),
    GAME_ROW(FN_GetPatchCmdList__72ff0),         GAME_ROW(FN_DeletePatchCmdBuilder__72f78),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
