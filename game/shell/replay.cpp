// The replay recorder and player. Once per car-simulation tick the recorder
// stores the player's control input as one frame word; at the first tick of
// each 600-tick section it also stores a snapshot of the whole race (every
// car's state, the simulation mailboxes' outputs, the racers, the restart
// points, the tick counter, the random seed and the player's control
// state). Playback puts a section's snapshot back and feeds the recorded
// words into the player's input record, so the unchanged simulation
// recomputes the recorded race. Two recording nodes form a ring; node 2
// holds the live race taken when playback starts, and stopping puts it back.
#include <cstdio>

#include "game/scene/scene.h"
#include "game/shell/ctrl_input.h"
#include "game/shell/game_record.h"
#include "game/shell/replay.h"

namespace tessel::game::replay {

uint32_t opponent_count(PPCContext* ctx) {
    const int32_t n = static_cast<int32_t>(rd32(ctx, kNumOpponents));
    if (n < 0) return 0;
    return n > static_cast<int32_t>(kMaxOpponents) ? kMaxOpponents : static_cast<uint32_t>(n);
}

uint32_t frame_word(PPCContext* ctx, uint32_t record) {
    return rd32(ctx, record + ctrl::kCurrent) + rd8(ctx, record + ctrl::kAnalogX) * 256u +
           rd8(ctx, record + ctrl::kAnalogY);
}

}  // namespace tessel::game::replay

namespace {

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::replay;

constexpr uint32_t kFrame = 32;

using game::record::game_record;

uint32_t sim_comm(PPCContext* ctx, int32_t opponent) {
    return opponent < 0 ? rd32(ctx, kPlayerSimComm)
                        : rd32(ctx, kOpponentSimComm + 4u * static_cast<uint32_t>(opponent));
}
uint32_t sim_car(PPCContext* ctx, int32_t opponent) { return rd32(ctx, sim_comm(ctx, opponent) + kSimCommCar); }

void memmove_at(PPCContext* ctx, uint32_t dst, uint32_t src, uint32_t len, uint32_t site) {
    kernel(ctx, kMemMove, site, {dst, src, len});
}

// A replay that cannot be built for a race is reported once per race load;
// the line is capped in case a guest keeps trying.
uint32_t g_init_failures = 0;
constexpr uint32_t kInitFailureCap = 8;

void report_init_failure() {
    if (g_init_failures >= kInitFailureCap) return;
    ++g_init_failures;
    std::fprintf(stderr, "[replay] out of memory for the replay buffers: nothing is recorded this race%s\n",
                 g_init_failures == kInitFailureCap ? " (further reports suppressed)" : "");
}

// Every buffer allocRepNode stored is there.
bool node_complete(PPCContext* ctx, uint32_t node, bool with_frames) {
    if (rd32(ctx, node + kPlayerBuffer) == 0 || rd32(ctx, node + kSimCommCopies) == 0 ||
        rd32(ctx, node + kRacerCopies) == 0)
        return false;
    if (with_frames && rd32(ctx, node + kFrames) == 0) return false;
    const uint32_t n = opponent_count(ctx);
    for (uint32_t i = 0; i < n; ++i)
        if (rd32(ctx, node + kOpponentBuffers + 4 * i) == 0) return false;
    return true;
}

bool initialised(PPCContext* ctx, uint32_t block) { return rd32(ctx, block + kInitialised) != 0; }
int32_t playback_node(PPCContext* ctx, uint32_t block) {
    return static_cast<int32_t>(rd32(ctx, block + kPlayback));
}

// The node playback starts from: the oldest recorded section for mode 1.
// Any other mode would play node 2, which holds no frames, so it starts
// nothing (-1).
int32_t start_node(PPCContext* ctx, uint32_t block, uint32_t mode) {
    if (mode != 1) return -1;
    return static_cast<int32_t>(rd32(ctx, block + kOldest));
}

}  // namespace

extern "C" {

// allocRepNode(node, capacity): the node's car save buffers, its copy
// buffers and, for a nonzero capacity, its frame-word array. Nothing is
// checked here; repInit looks at what was stored.
uint64_t FN_allocRepNode__261ec(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t node = ctx->r[3];
    const uint32_t capacity = ctx->r[4];
    const uint32_t n = opponent_count(ctx);
    wr32(ctx, node + kPlayerBuffer,
         routine(ctx, kCreateCarSaveBuffer, 0x26210u, {sim_car(ctx, -1), node + kPlayerBufferSize}));
    uint32_t size = (n + 1) * kSimCommCopyBytes;
    wr32(ctx, node + kSimCommCopiesSize, size);
    wr32(ctx, node + kSimCommCopies, routine(ctx, scene::kMsMyAlloc, 0x26238u, {size, 512}));
    size = (n + 1) * kRacerBytes;
    wr32(ctx, node + kRacerCopiesSize, size);
    wr32(ctx, node + kRacerCopies, routine(ctx, scene::kMsMyAlloc, 0x26260u, {size, 512}));
    for (uint32_t i = 0; i < n; ++i)
        wr32(ctx, node + kOpponentBuffers + 4 * i,
             routine(ctx, kCreateCarSaveBuffer, 0x26298u,
                     {sim_car(ctx, static_cast<int32_t>(i)), node + kOpponentSizes + 4 * i}));
    if (capacity != 0) {
        wr32(ctx, node + kFramesSize, capacity * 4);
        wr32(ctx, node + kFrames, routine(ctx, scene::kMsMyAlloc, 0x262c8u, {capacity * 4, 512}));
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// freeRepNode(node): the car save buffers go back (the zone memory goes
// with the zone). Each buffer word is cleared as its buffer goes, so the
// node holds no freed buffer: a second free passes 0, which frees nothing,
// and a later use finds the node incomplete.
uint64_t FN_freeRepNode__262ec(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t node = ctx->r[3];
    routine(ctx, kDeleteCarSaveBuffer, 0x26308u, {rd32(ctx, node + kPlayerBuffer)});
    wr32(ctx, node + kPlayerBuffer, 0);
    const uint32_t n = opponent_count(ctx);
    for (uint32_t i = 0; i < n; ++i) {
        routine(ctx, kDeleteCarSaveBuffer, 0x26330u, {rd32(ctx, node + kOpponentBuffers + 4 * i)});
        wr32(ctx, node + kOpponentBuffers + 4 * i, 0);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// saveCarAndInput(node, record, capacity): the section snapshot when the
// node holds no frames yet, then the record's frame word while there is
// room. With capacity 0 (node 2) every call takes a fresh snapshot.
uint64_t FN_saveCarAndInput__2636c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t node = ctx->r[3];
    const uint32_t rec = ctx->r[4];
    const uint32_t capacity = ctx->r[5];
    if (rd32(ctx, node + kFrameCount) == 0) {
        const uint32_t copies = rd32(ctx, node + kSimCommCopies);
        routine(ctx, kCopyCarState, 0x26398u, {sim_car(ctx, -1), rd32(ctx, node + kPlayerBuffer)});
        memmove_at(ctx, copies, sim_comm(ctx, -1) + kSimCommOutput, kSimCommCopyBytes, 0x263b4u);
        const uint32_t n = opponent_count(ctx);
        for (uint32_t i = 0; i < n; ++i) {
            const int32_t op = static_cast<int32_t>(i);
            routine(ctx, kCopyCarState, 0x263e0u, {sim_car(ctx, op), rd32(ctx, node + kOpponentBuffers + 4 * i)});
            memmove_at(ctx, copies + (i + 1) * kSimCommCopyBytes, sim_comm(ctx, op) + kSimCommOutput,
                       kSimCommCopyBytes, 0x26404u);
            memmove_at(ctx, node + kSnapOpponentRestarts + kRestartBytes * i,
                       kOpponentRestarts + kRestartBytes * i, kRestartBytes, 0x26424u);
        }
        memmove_at(ctx, rd32(ctx, node + kRacerCopies), kRacers, (n + 1) * kRacerBytes, 0x26458u);
        wr32(ctx, node + kSnapLast, rd32(ctx, rec + ctrl::kLast));
        wr32(ctx, node + kSnapBeforeLast, rd32(ctx, rec + ctrl::kBeforeLast));
        wr32(ctx, node + kSnapTicks, rd32(ctx, kSimTicks));
        wr32(ctx, node + kSnapSeed, routine(ctx, kGetseed2, 0x26484u, {}));
        wr8(ctx, node + kSnapProgress, rd8(ctx, game_record(ctx) + record::kRaceProgress));
        wr32(ctx, node + kSnapControls, rd32(ctx, kSimInputs + 12));
        wr32(ctx, node + kSnapControls + 4, rd32(ctx, kSimInputs + 16));
        wr32(ctx, node + kSnapControls + 8, rd32(ctx, kSimInputs + 8));
        wr8(ctx, node + kSnapControlsByte, rd8(ctx, kSimInputs + 24));
        memmove_at(ctx, node + kSnapPlayerRestart, kPlayerRestart, kRestartBytes, 0x26538u);
    }
    const uint32_t count = rd32(ctx, node + kFrameCount);
    const uint32_t frames = rd32(ctx, node + kFrames);
    if (count < capacity && frames != 0) {
        wr32(ctx, frames + 4 * count, frame_word(ctx, rec));
        wr32(ctx, node + kFrameCount, count + 1);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// restoreCar(node, record): the snapshot back into the race, in the
// snapshot's order; the random generator is reseeded, the skid marks laid
// after the snapshot's tick are dropped and the camera word is cleared.
uint64_t FN_restoreCar__2659c(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t node = ctx->r[3];
    const uint32_t rec = ctx->r[4];
    const uint32_t copies = rd32(ctx, node + kSimCommCopies);
    routine(ctx, kCopyCarState, 0x265c8u, {rd32(ctx, node + kPlayerBuffer), sim_car(ctx, -1)});
    memmove_at(ctx, sim_comm(ctx, -1) + kSimCommOutput, copies, kSimCommCopyBytes, 0x265e4u);
    const uint32_t n = opponent_count(ctx);
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t op = static_cast<int32_t>(i);
        routine(ctx, kCopyCarState, 0x26610u, {rd32(ctx, node + kOpponentBuffers + 4 * i), sim_car(ctx, op)});
        memmove_at(ctx, sim_comm(ctx, op) + kSimCommOutput, copies + (i + 1) * kSimCommCopyBytes,
                   kSimCommCopyBytes, 0x26634u);
        memmove_at(ctx, kOpponentRestarts + kRestartBytes * i, node + kSnapOpponentRestarts + kRestartBytes * i,
                   kRestartBytes, 0x26654u);
    }
    memmove_at(ctx, kRacers, rd32(ctx, node + kRacerCopies), (n + 1) * kRacerBytes, 0x26688u);
    wr32(ctx, rec + ctrl::kLast, rd32(ctx, node + kSnapLast));
    wr32(ctx, rec + ctrl::kBeforeLast, rd32(ctx, node + kSnapBeforeLast));
    wr32(ctx, kSimTicks, rd32(ctx, node + kSnapTicks));
    routine(ctx, kSrand2, 0x266b8u, {rd32(ctx, node + kSnapSeed)});
    wr8(ctx, game_record(ctx) + record::kRaceProgress, rd8(ctx, node + kSnapProgress));
    wr32(ctx, kSimInputs + 12, rd32(ctx, node + kSnapControls));
    wr32(ctx, kSimInputs + 16, rd32(ctx, node + kSnapControls + 4));
    wr32(ctx, kSimInputs + 8, rd32(ctx, node + kSnapControls + 8));
    wr8(ctx, kSimInputs + 24, rd8(ctx, node + kSnapControlsByte));
    routine(ctx, kSkidCullSkids, 0x26740u, {rd32(ctx, node + kSnapTicks)});
    wr32(ctx, scene::kCameraAreaWord, 0);  // the camera finds its area afresh
    memmove_at(ctx, kPlayerRestart, node + kSnapPlayerRestart, kRestartBytes, 0x26774u);
    frame_leave(ctx, kFrame);
    return 0;
}

// repInit(block): a cleared block with its three nodes. When a buffer could
// not be had the block stays uninitialised, so the race neither records
// nor plays back.
uint64_t FN_repInit__26ac4(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t block = ctx->r[3];
    if (!initialised(ctx, block)) {
        kernel(ctx, kMemSet, 0x26aecu, {block, 0, kBlockSize});
        routine(ctx, kAllocRepNode, 0x26afcu, {block, kSectionTicks});
        routine(ctx, kAllocRepNode, 0x26b0cu, {block + kNodeSize, kSectionTicks});
        routine(ctx, kAllocRepNode, 0x26b1cu, {block + 2 * kNodeSize, 0});
        wr32(ctx, block + kPlayback, 0xffffffffu);
        if (node_complete(ctx, block, true) && node_complete(ctx, block + kNodeSize, true) &&
            node_complete(ctx, block + 2 * kNodeSize, false))
            wr32(ctx, block + kInitialised, 1);
        else
            report_init_failure();
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// repFree(block)
uint64_t FN_repFree__26b54(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t block = ctx->r[3];
    if (initialised(ctx, block)) {
        for (uint32_t k = 0; k < 3; ++k) routine(ctx, kFreeRepNode, 0x26b7cu + 8 * k, {block + k * kNodeSize});
        wr32(ctx, block + kInitialised, 0);
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// repAddFrame(block, record, a, b): one tick into the recording node; a
// full node moves the ring on (pushing the oldest node along when the ring
// wraps onto it), and the new node's next tick takes a fresh snapshot.
uint64_t FN_repAddFrame__26bc4(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t block = ctx->r[3];
    const uint32_t rec = ctx->r[4];
    if (initialised(ctx, block)) {
        wr32(ctx, ctx->r[5], 0);
        wr32(ctx, ctx->r[6], 0);
        uint32_t recording = rd32(ctx, block + kRecording);
        routine(ctx, kSaveCarAndInput, 0x26c04u, {block + recording * kNodeSize, rec, kSectionTicks});
        if (static_cast<int32_t>(rd32(ctx, block + recording * kNodeSize + kFrameCount)) ==
            static_cast<int32_t>(kSectionTicks)) {
            recording = recording + 1 == 2 ? 0 : recording + 1;
            wr32(ctx, block + kRecording, recording);
            const uint32_t oldest = rd32(ctx, block + kOldest);
            if (recording == oldest) wr32(ctx, block + kOldest, oldest + 1 == 2 ? 0 : oldest + 1);
            wr32(ctx, block + recording * kNodeSize + kFrameCount, 0);
        }
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// repGetFrame(block, record, a, b): the next recorded tick into the record;
// r3 = 1 more follow, 0 the last one was delivered (or the node reached
// holds no section), -1 not playing.
uint64_t FN_repGetFrame__26c80(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t block = ctx->r[3];
    const uint32_t rec = ctx->r[4];
    const uint32_t word_a = ctx->r[5], word_b = ctx->r[6];
    uint32_t result = 0xffffffffu;
    const int32_t p = playback_node(ctx, block);
    if (initialised(ctx, block) && p >= 0 && p <= 2) {
        const uint32_t node = block + static_cast<uint32_t>(p) * kNodeSize;
        const uint32_t f = rd32(ctx, block + kFrameIndex);
        const uint32_t count = rd32(ctx, node + kFrameCount);
        const uint32_t capacity = rd32(ctx, node + kFramesSize) / 4;
        const uint32_t frames = rd32(ctx, node + kFrames);
        if (p == static_cast<int32_t>(kSnapshotNode) || count == 0 || f >= capacity || frames == 0) {
            // A recording node with no section yet (the ring moved on at
            // the very tick playback got there), or no frame to read:
            // nothing is restored or delivered.
            result = 0;
        } else {
            if (f == 0) routine(ctx, kRestoreCar, 0x26cd0u, {node, rec});
            const uint32_t w = rd32(ctx, frames + 4 * f);
            const uint32_t cur = w & 0xffff0000u;
            wr32(ctx, rec + ctrl::kCurrent, cur);
            if (f != 0) {
                wr32(ctx, rec + ctrl::kBeforeLast, rd32(ctx, rec + ctrl::kLast));
                wr32(ctx, rec + ctrl::kLast, cur);
            }
            const uint32_t last = rd32(ctx, rec + ctrl::kLast);
            const uint32_t before = rd32(ctx, rec + ctrl::kBeforeLast);
            wr32(ctx, rec + ctrl::kReleased, before & (last ^ before));
            wr32(ctx, rec + ctrl::kPressed, last & (last ^ before));
            wr8(ctx, rec + ctrl::kAnalogX, static_cast<uint8_t>(w >> 8));
            wr8(ctx, rec + ctrl::kAnalogY, static_cast<uint8_t>(w));
            wr8(ctx, rec + ctrl::kDevice, rd8(ctx, game_record(ctx) + record::kInputDevice));
            wr32(ctx, word_a, 0);
            wr32(ctx, word_b, 0);
            wr32(ctx, block + kFrameIndex, f + 1);
            if (count > f + 1) {
                result = 1;
            } else if (p == static_cast<int32_t>(rd32(ctx, block + kRecording))) {
                result = 0;  // the replay has reached the present
            } else {
                wr32(ctx, block + kPlayback, p + 1 == 2 ? 0 : static_cast<uint32_t>(p + 1));
                wr32(ctx, block + kFrameIndex, 0);
                result = 1;
            }
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// repStartPlayback(block, record, mode): the live race into node 2, then
// playback from the oldest section.
uint64_t FN_repStartPlayback__26e00(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t block = ctx->r[3];
    const uint32_t rec = ctx->r[4];
    const int32_t start = start_node(ctx, block, ctx->r[5]);
    if (initialised(ctx, block) && start >= 0) {
        wr32(ctx, block + kPlayback, static_cast<uint32_t>(start));
        wr32(ctx, block + kFrameIndex, 0);
        routine(ctx, kSaveCarAndInput, 0x26e3cu, {block + kSnapshotNode * kNodeSize, rec, 0});
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// repStopPlayback(block, record): playback off and the live race back.
uint64_t FN_repStopPlayback__26e58(PPCContext* ctx) {
    frame_enter(ctx, kFrame);
    const uint32_t block = ctx->r[3];
    if (initialised(ctx, block) && playback_node(ctx, block) >= 0) {
        wr32(ctx, block + kPlayback, 0xffffffffu);
        routine(ctx, kRestoreCar, 0x26e84u, {block + kSnapshotNode * kNodeSize, ctx->r[4]});
    }
    frame_leave(ctx, kFrame);
    return 0;
}

// repResetPlayback(block, record, mode): back to the oldest section's
// start; its snapshot is restored by the next repGetFrame.
uint64_t FN_repResetPlayback__26ea0(PPCContext* ctx) {
    const uint32_t block = ctx->r[3];
    const int32_t start = start_node(ctx, block, ctx->r[5]);
    if (initialised(ctx, block) && playback_node(ctx, block) >= 0 && start >= 0) {
        wr32(ctx, block + kPlayback, static_cast<uint32_t>(start));
        wr32(ctx, block + kFrameIndex, 0);
    }
    return 0;
}

// ReplayOn(block): r3 = 1 while playing.
uint64_t FN_ReplayOn__26ee0(PPCContext* ctx) {
    const uint32_t block = ctx->r[3];
    ctx->r[3] = initialised(ctx, block) && playback_node(ctx, block) >= 0 ? 1 : 0;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_allocRepNode__261ec),    GAME_ROW(FN_freeRepNode__262ec),     GAME_ROW(FN_saveCarAndInput__2636c),
    GAME_ROW(FN_restoreCar__2659c),      GAME_ROW(FN_repInit__26ac4),         GAME_ROW(FN_repFree__26b54),
    GAME_ROW(FN_repAddFrame__26bc4),     GAME_ROW(FN_repGetFrame__26c80),     GAME_ROW(FN_repStartPlayback__26e00),
    GAME_ROW(FN_repStopPlayback__26e58), GAME_ROW(FN_repResetPlayback__26ea0), GAME_ROW(FN_ReplayOn__26ee0),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
