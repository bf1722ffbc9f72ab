// Phase 6 of the race session task and its teardown step: the race sound
// block at GameRecord +7588. The game-sound module makes the instruments;
// this phase turns the track image's raw sound buffers into samples, picks
// the player engine's pair, attaches samples to the instruments, starts the
// ambient one, keeps three samples for the race loop and reports the DSP's
// use. The teardown stops the block, deletes every sample it made (the
// ambient one included) and zeroes the block.
#include "game/frontend/settings.h"
#include "game/libs/libs.h"
#include "game/race/session_phases.h"
#include "game/sound/sound.h"

namespace tessel::game::racing::session {
namespace {

using namespace os;

using libs::kAStartInstrument;

constexpr uint32_t kBlock = 7588, kBlockSize = 992;
constexpr uint32_t buffer(uint32_t k) { return 0x181b20u + 4 * k; }

// The engine samples: word, sound buffer, in the order they are made.
struct EngineSample {
    uint32_t word, buffer;
};
constexpr EngineSample kEngineSamples[8] = {{0x181e3cu, 15}, {0x181e40u, 16}, {0x181e2cu, 9},  {0x181e30u, 10},
                                            {0x181e44u, 13}, {0x181e48u, 14}, {0x181e34u, 11}, {0x181e38u, 12}};
// The player engine's pair by engine choice.
constexpr uint32_t kPlayerPair[4][2] = {
    {0x181e3cu, 0x181e40u}, {0x181e44u, 0x181e48u}, {0x181e2cu, 0x181e30u}, {0x181e34u, 0x181e38u}};
constexpr uint32_t kEngineSlotA = 8424, kEngineSlotB = 8452;
// Slots whose sample is made from a buffer, in attachment order.
struct BufferSlot {
    uint32_t slot, buffer;
};
constexpr BufferSlot kBufferSlots[6] = {{8284, 0}, {8312, 1}, {8340, 2}, {8396, 3}, {8368, 4}, {8480, 5}};
// The four engine slots and the first sample each plays.
constexpr uint32_t kEngineSlots[4][2] = {
    {7716, 0x181e3cu}, {7852, 0x181e2cu}, {7988, 0x181e44u}, {8124, 0x181e34u}};
constexpr uint32_t kAmbientSlot = 8552, kAmbientBuffer = 17;
constexpr uint32_t kLoopSamples[3] = {0x181e58u, 0x181e5cu, 0x181e60u};  // buffers 6, 7, 8
constexpr uint32_t kLoopMarks[3] = {0x181e68u, 0x181e6cu, 0x181e70u};

uint32_t make_sample(PPCContext* ctx, uint32_t k, uint32_t site) {
    return routine(ctx, game::sound::kZoltBufferToSample, site, {rd32(ctx, buffer(k))});
}

// The slot's attachment of its own sample.
void attach(PPCContext* ctx, uint32_t slot, uint32_t site) {
    wr32(ctx, slot + 4, routine(ctx, game::libs::kCreateAttachment, site, {rd32(ctx, slot), rd32(ctx, slot + 8), 0}));
}

}  // namespace

void set_up_sounds(PPCContext* ctx) {
    const uint32_t rec = game_record(ctx);
    routine(ctx, game::sound::kSndInitGameSnd, 0x18080u, {rec + kBlock});
    for (const EngineSample& e : kEngineSamples) wr32(ctx, e.word, make_sample(ctx, e.buffer, 0x18090u));
    const uint32_t engine = routine(ctx, game::settings::kUiGetEngine, 0x18100u, {});
    if (engine < 4) {
        wr32(ctx, rec + kEngineSlotA + 8, rd32(ctx, kPlayerPair[engine][0]));
        wr32(ctx, rec + kEngineSlotB + 8, rd32(ctx, kPlayerPair[engine][1]));
    }
    attach(ctx, rec + kEngineSlotA, 0x18180u);
    attach(ctx, rec + kEngineSlotB, 0x18190u);
    for (const BufferSlot& s : kBufferSlots) {
        wr32(ctx, rec + s.slot + 8, make_sample(ctx, s.buffer, 0x181a0u));
        attach(ctx, rec + s.slot, 0x181b0u);
    }
    for (const auto& [slot, sample] : kEngineSlots) {
        wr32(ctx, rec + slot + 8, rd32(ctx, sample));
        attach(ctx, rec + slot, 0x18200u);
    }
    wr32(ctx, rec + kAmbientSlot + 8, make_sample(ctx, kAmbientBuffer, 0x18220u));
    attach(ctx, rec + kAmbientSlot, 0x18230u);
    audio(ctx, kAStartInstrument, 0x18240u, {rd32(ctx, rec + kAmbientSlot), 0});
    for (uint32_t i = 0; i < 3; ++i) wr32(ctx, kLoopSamples[i], make_sample(ctx, 6 + i, 0x18260u));
    for (uint32_t mark : kLoopMarks) wr32(ctx, mark, 0);
    call(ctx, game::sound::kSndPrintDSPInfo, 0x182a0u);
}

void tear_down_sounds(PPCContext* ctx) {
    const uint32_t rec = game_record(ctx);
    routine(ctx, game::sound::kSndTeardownGameSnd, 0x18f60u, {rec + kBlock});
    auto remove = [&](uint32_t item) { kernel(ctx, kDeleteItem, 0x18f80u, {item}); };
    for (uint32_t slot : {8284u, 8312u, 8340u, 8396u, 8368u, 8480u}) remove(rd32(ctx, rec + slot + 8));
    for (uint32_t word : {0x181e3cu, 0x181e40u, 0x181e2cu, 0x181e30u, 0x181e34u, 0x181e38u, 0x181e44u, 0x181e48u})
        remove(rd32(ctx, word));
    for (uint32_t word : kLoopSamples) remove(rd32(ctx, word));
    remove(rd32(ctx, rec + kAmbientSlot + 8));  // the ambient sample, made here too
    kernel(ctx, kMemSet, 0x19090u, {rec + kBlock, 0, kBlockSize});
}

}  // namespace tessel::game::racing::session
