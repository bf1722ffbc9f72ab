// The sound player's reader: it keeps the spooler's free buffers filled with
// the current sound's data, each read cut at the next marker that needs an
// action so the action runs exactly when reading reaches it; a short piece
// before a marker is topped up in the same buffer from wherever the action
// left the reader. Also the service call and the marker controls.
#include "game/sound_libs/sound_libs.h"
#include "game/libs/libs.h"

namespace tessel::game::sound_libs {
namespace {

using libs::kMemMove;
constexpr uint32_t kShortPiece = 512;  // buffers below this are topped up

bool reading(PPCContext* ctx, uint32_t p) { return (rd8(ctx, p + player::kReaderFlags) & player::kReaderActive) != 0; }

uint32_t spooler_of(PPCContext* ctx, uint32_t p) { return rd32(ctx, p + player::kSpooler); }

uint32_t find_marker(PPCContext* ctx, uint32_t s, uint32_t name, uint32_t site) {
    return routine(ctx, kSpFindMarkerName, site, {s, name});
}

}  // namespace
}  // namespace tessel::game::sound_libs

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound_libs;

extern "C" {

// ReadSoundData(player, destination, capacity, word, &first, &whole): reads
// up to the next active marker and runs its action when reached.
uint64_t FN_ReadSoundData__6e2e4(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], dest = ctx->r[4], capacity = ctx->r[5], word = ctx->r[6];
    const uint32_t first_at = ctx->r[7], whole_at = ctx->r[8];
    in_frame(ctx, 48, [&](uint32_t frame) -> uint32_t {
        const uint32_t m = routine(ctx, kFindNextActiveMarker, 0x6e314u, {p});
        if (m == 0) return kErrNoAction;
        const uint32_t w = rd8(ctx, p + player::kFrameInfo + frame_info::kBytesPerSample);
        const uint32_t c = rd8(ctx, p + player::kFrameInfo + frame_info::kChannels);
        const uint32_t q = rd8(ctx, p + player::kFrameInfo + frame_info::kRatio);
        const uint32_t pos = rd32(ctx, p + player::kReadFrame), s = rd32(ctx, p + player::kReadSound);
        const uint32_t at = divu(pos * w * c, q) + rd32(ctx, p + player::kCarryBytes);
        const uint32_t wanted = divu(rd32(ctx, m + marker::kPosition) * w * c, q) - at;
        const uint32_t remainder = frame + 16;
        wr32(ctx, remainder, 0);
        wr32(ctx, frame + 8, remainder);  // the read operation's stack argument
        const uint32_t read = rd32(ctx, rd32(ctx, s + sound::kClass) + sound_class::kReadFunc);
        const uint32_t r = routine(ctx, read, 0x6e388u, {s, at, wanted, dest, capacity, word, first_at, whole_at});
        if (negative(r)) return r;
        const uint32_t whole = rd32(ctx, whole_at);
        const uint32_t now = pos + divu(whole * q, w * c);
        wr32(ctx, p + player::kReadFrame, now);
        wr32(ctx, p + player::kCarryAddr, rd32(ctx, first_at) + whole);
        wr32(ctx, p + player::kCarryBytes, rd32(ctx, remainder));
        if (now == rd32(ctx, m + marker::kPosition)) {
            const uint32_t a = routine(ctx, kPerformMarkerAction, 0x6e3fcu, {p, m});
            if (negative(a)) return a;
        }
        return 0;
    });
    return 0;
}

// FillSpoolerBuffer(player, buffer): one or two reads into the buffer's
// memory, handed to the spooler from the first valid byte.
uint64_t FN_FillSpoolerBuffer__6e428(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], buffer = ctx->r[4];
    in_frame(ctx, 48, [&](uint32_t frame) -> uint32_t {
        const uint32_t first = frame + 8, whole = frame + 12, first2 = frame + 16, whole2 = frame + 20;
        const uint32_t sp = spooler_of(ctx, p);
        const uint32_t seq = routine(ctx, kSsplGetSequenceNum, 0x6e450u, {sp, buffer});
        const uint32_t memory = rd32(ctx, rd32(ctx, p + player::kBufferAddrs) + 4 * seq);
        const uint32_t size = rd32(ctx, p + player::kBufferSize);
        uint32_t r = routine(ctx, kReadSoundData, 0x6e478u, {p, memory, size, 1, first, whole});
        if (negative(r)) return r;
        uint32_t address = rd32(ctx, first), count = rd32(ctx, whole);
        if (count < kShortPiece && reading(ctx, p)) {
            kernel(ctx, kMemMove, 0x6e4a8u, {memory, address, count});
            r = routine(ctx, kReadSoundData, 0x6e4c4u, {p, memory + count, size - count, 0, first2, whole2});
            if (negative(r)) return r;
            address = rd32(ctx, first2) - count;
            kernel(ctx, kMemMove, 0x6e4ecu, {address, memory, count});
            count += rd32(ctx, whole2);
        }
        return routine(ctx, kSsplSetBufferAddressLength, 0x6e530u, {sp, buffer, address, count});
    });
    return 0;
}

// FillSpooler(player): every free buffer filled and sent while the reader
// is active; a failed fill hands its buffer back.
uint64_t FN_FillSpooler__6e550(PPCContext* ctx) {
    const uint32_t p = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t sp = spooler_of(ctx, p);
        while (reading(ctx, p)) {
            const uint32_t buffer = routine(ctx, kSsplRequestBuffer, 0x6e578u, {sp});
            if (buffer == 0) return 0;
            uint32_t r = routine(ctx, kFillSpoolerBuffer, 0x6e590u, {p, buffer});
            if (negative(r)) {
                routine(ctx, kSsplUnrequestBuffer, 0x6e5a8u, {sp, buffer});
                return r;
            }
            r = routine(ctx, kSsplSendBuffer, 0x6e5c0u, {sp, buffer});
            if (negative(r)) return r;
        }
        return 0;
    });
    return 0;
}

// spService(player, signals): finished buffers freed, refilled, status.
uint64_t FN_spService__6e5f4(PPCContext* ctx) {
    const uint32_t p = ctx->r[3], signals = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        uint32_t r = routine(ctx, kSsplProcessSignals, 0x6e614u, {spooler_of(ctx, p), signals, 0});
        if (negative(r)) return r;
        r = routine(ctx, kFillSpooler, 0x6e628u, {p});
        if (negative(r)) return r;
        return routine(ctx, kSpGetPlayerStatus, 0x6e638u, {p});
    });
    return 0;
}

// ValidateFromMarker(marker or 0): a marker at which something can happen.
uint64_t FN_ValidateFromMarker__6e658(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    ctx->r[3] = m == 0 ? kErrNoMarker : rd32(ctx, m + marker::kPosition) == 0 ? kErrSpecialMarker : 0;
    return 0;
}

// ValidateToMarker(marker or 0).
uint64_t FN_ValidateToMarker__6e7b0(PPCContext* ctx) {
    ctx->r[3] = ctx->r[3] == 0 ? kErrNoMarker : 0;
    return 0;
}

// spStopAtMarker(sound, name): reading stops at the marker.
uint64_t FN_spStopAtMarker__6e68c(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], name = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t m = find_marker(ctx, s, name, 0x6e6a4u);
        const uint32_t r = routine(ctx, kValidateFromMarker, 0x6e6b0u, {m});
        if (r != 0) return r;
        routine(ctx, kSetMarkerBranch, 0x6e6ccu, {m, 0});
        return 0;
    });
    return 0;
}

// spContinueAtMarker(sound, name): the marker does nothing when reached.
uint64_t FN_spContinueAtMarker__6e6ec(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], name = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t m = find_marker(ctx, s, name, 0x6e704u);
        const uint32_t r = routine(ctx, kValidateFromMarker, 0x6e710u, {m});
        if (r != 0) return r;
        routine(ctx, kSetMarkerBranch, 0x6e72cu, {m, m});
        return 0;
    });
    return 0;
}

// spSetMarkerDecisionFunction(sound, name, function, data).
uint64_t FN_spSetMarkerDecisionFunction__6e748(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], name = ctx->r[4], fn = ctx->r[5], data = ctx->r[6];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t m = find_marker(ctx, s, name, 0x6e768u);
        const uint32_t r = routine(ctx, kValidateFromMarker, 0x6e774u, {m});
        if (r != 0) return r;
        wr32(ctx, m + marker::kDecisionFunc, fn);
        wr32(ctx, m + marker::kDecisionData, data);
        return 0;
    });
    return 0;
}

// spSetBranchAction(action, sound, name): from inside a decision function,
// the pending action becomes a branch to the marker.
uint64_t FN_spSetBranchAction__6e7cc(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], s = ctx->r[4], name = ctx->r[5];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t m = find_marker(ctx, s, name, 0x6e7ecu);
        if (rd32(ctx, a + action::kPlayer) != rd32(ctx, s + sound::kPlayer)) return kErrBadArgument;
        const uint32_t r = routine(ctx, kValidateToMarker, 0x6e814u, {m});
        if (r != 0) return r;
        routine(ctx, kSetBranchAction, 0x6e82cu, {a, m});
        return 0;
    });
    return 0;
}

// spStartReading(sound, name): the reader placed on the marker and every
// free buffer filled.
uint64_t FN_spStartReading__6e854(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], name = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t p = rd32(ctx, s + sound::kPlayer);
        const uint32_t m = find_marker(ctx, s, name, 0x6e870u);
        const uint32_t r = routine(ctx, kValidateToMarker, 0x6e87cu, {m});
        if (r != 0) return r;
        routine(ctx, kSetReaderStatus, 0x6e894u, {p, m});
        return routine(ctx, kFillSpooler, 0x6e8a0u, {p});
    });
    return 0;
}

// spBranchAtMarker(from sound, from name, to sound, to name).
uint64_t FN_spBranchAtMarker__6e8b8(PPCContext* ctx) {
    const uint32_t fs = ctx->r[3], fname = ctx->r[4], ts = ctx->r[5], tname = ctx->r[6];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        const uint32_t from = find_marker(ctx, fs, fname, 0x6e8e0u);
        const uint32_t to = find_marker(ctx, ts, tname, 0x6e8f0u);
        if (rd32(ctx, fs + sound::kPlayer) != rd32(ctx, ts + sound::kPlayer)) return kErrBadArgument;
        uint32_t r = routine(ctx, kValidateFromMarker, 0x6e918u, {from});
        if (r != 0) return r;
        r = routine(ctx, kValidateToMarker, 0x6e930u, {to});
        if (r != 0) return r;
        routine(ctx, kSetMarkerBranch, 0x6e950u, {from, to});
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_ReadSoundData__6e2e4),       GAME_ROW(FN_FillSpoolerBuffer__6e428),
    GAME_ROW(FN_FillSpooler__6e550),         GAME_ROW(FN_spService__6e5f4),
    GAME_ROW(FN_ValidateFromMarker__6e658),  GAME_ROW(FN_spStopAtMarker__6e68c),
    GAME_ROW(FN_spContinueAtMarker__6e6ec),  GAME_ROW(FN_spSetMarkerDecisionFunction__6e748),
    GAME_ROW(FN_ValidateToMarker__6e7b0),    GAME_ROW(FN_spSetBranchAction__6e7cc),
    GAME_ROW(FN_spStartReading__6e854),      GAME_ROW(FN_spBranchAtMarker__6e8b8),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
