// The posting side of a car's mailbox: a command is posted only while none
// is pending, its block first and the command word last, so the world's
// server sees both together; the output block is copied out under its busy
// word.
#include "game/carsim/world.h"
#include "game/physics/objects.h"

namespace tessel::game::carsim {
namespace {


// Posts command with an optional block of size bytes copied to offset at
// (block 0: none); 1 posted, 0 refused.
uint32_t post(PPCContext* ctx, uint32_t m, uint32_t command, uint32_t block, uint32_t at, uint32_t size) {
    if (rd32(ctx, m + comm::kCommand) != kCmdNone) return 0;
    if (block != 0) copy_guest_words(ctx, m + at, block, size);
    if (command != kCmdNone) wr32(ctx, m + comm::kCommand, command);
    return 1;
}

}  // namespace
}  // namespace tessel::game::carsim

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;

extern "C" {

uint64_t FN_sim_cmd_init__4904c(PPCContext* ctx) {
    ctx->r[3] = post(ctx, ctx->r[3], kCmdInit, ctx->r[4], comm::kSetup, setup::kSize);
    return 0;
}

uint64_t FN_sim_cmd_halt__49094(PPCContext* ctx) {
    ctx->r[3] = post(ctx, ctx->r[3], kCmdHalt, 0, 0, 0);
    return 0;
}

// sim_cmd_go(mailbox, input or 0): without a block the previous inputs stay.
uint64_t FN_sim_cmd_go__490b8(PPCContext* ctx) {
    ctx->r[3] = post(ctx, ctx->r[3], kCmdGo, ctx->r[4], comm::kInput, input::kSize);
    return 0;
}

// sim_input_setup(mailbox, input): new inputs for the next GO, no command.
uint64_t FN_sim_input_setup__49108(PPCContext* ctx) {
    ctx->r[3] = post(ctx, ctx->r[3], kCmdNone, ctx->r[4], comm::kInput, input::kSize);
    return 0;
}

uint64_t FN_sim_cmd_end__49148(PPCContext* ctx) {
    ctx->r[3] = post(ctx, ctx->r[3], kCmdEnd, 0, 0, 0);
    return 0;
}

// wait_sim_cmd_done(mailbox): polls until the command is served; each pass
// is a kernel boundary, so the simulation task can run meanwhile.
uint64_t FN_wait_sim_cmd_done__4916c(PPCContext* ctx) {
    while (rd32(ctx, ctx->r[3] + comm::kCommand) != kCmdNone) m2_guest_kernel_note_boundary();
    return 0;
}

uint64_t FN_test_sim_cmd_done__4917c(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[3] + comm::kCommand) == kCmdNone ? 1u : 0u;
    return 0;
}

// get_simoutput(mailbox, dst): the 332-byte output block, copied with its
// busy word held at 1 (so the copy delivers 1 there).
uint64_t FN_get_simoutput__49194(PPCContext* ctx) {
    const uint32_t out = ctx->r[3] + comm::kOutput;
    wr32(ctx, out + output::kBusy, 1);
    copy_guest_words(ctx, ctx->r[4], out, output::kSize);
    wr32(ctx, out + output::kBusy, 0);
    return 0;
}

// fake_multitask(world): one tick stepped from the calling task.
uint64_t FN_fake_multitask__491d4(PPCContext* ctx) {
    frame_enter(ctx, 16);
    call(ctx, kDoSimworld, 0x491e4u);
    frame_leave(ctx, 16);
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_sim_cmd_init__4904c),      GAME_ROW(FN_sim_cmd_halt__49094),    GAME_ROW(FN_sim_cmd_go__490b8),
    GAME_ROW(FN_sim_input_setup__49108),   GAME_ROW(FN_sim_cmd_end__49148),     GAME_ROW(FN_wait_sim_cmd_done__4916c),
    GAME_ROW(FN_test_sim_cmd_done__4917c), GAME_ROW(FN_get_simoutput__49194),   GAME_ROW(FN_fake_multitask__491d4),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
