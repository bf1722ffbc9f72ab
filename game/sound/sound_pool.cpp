// The four 3D sounds made once at program start (entry i of the pool serves
// car voice i of every race), and the report of the audio DSP resources
// printed once per race. The report clears its record before each query
// and follows a refused query with the folio's code, so it never prints
// what an earlier call left in its stack frame.
#include "game/sound/sound.h"

namespace tessel::game::sound {
namespace {

constexpr uint32_t kFeatureTag = 1, kFeatures = 0x6d;
constexpr uint32_t kHeading = 0x12cba0u;
constexpr uint32_t kLineFormats[4] = {0x12cbb7u, 0x12cbc7u, 0x12cbd6u, 0x12cbe5u};
constexpr uint32_t kRecordSize = 12;

}  // namespace
}  // namespace tessel::game::sound

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound;

extern "C" {

uint64_t FN_sndInit3DSounds__294e0(PPCContext* ctx) {
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        for (uint32_t i = 0; i < 4; ++i) {
            ctx->cr &= ~kCrFloatArgs;
            const uint32_t r =
                routine(ctx, kCreate3DSoundVA, 0x29500u, {kSound3DPool + 4 * i, kFeatureTag, kFeatures, 0});
            report_if_negative(ctx, r, kMsg3DSound, 0x29518u);
        }
        return 0;
    });
    return 0;
}

uint64_t FN_sndPrintDSPInfo__290f0(PPCContext* ctx) {
    in_frame(ctx, 32, [&](uint32_t frame) -> uint32_t {
        const uint32_t record = frame + 8;
        ctx->cr &= ~kCrFloatArgs;
        kernel(ctx, kPrintf, 0x29104u, {kHeading});
        for (uint32_t t = 0; t < 4; ++t) {
            for (uint32_t w = 0; w < kRecordSize; w += 4) wr32(ctx, record + w, 0);
            const uint32_t r = audio(ctx, kAGetAudioResourceInfo, 0x29118u, {record, kRecordSize, t});
            if (static_cast<int32_t>(r) < 0) kernel(ctx, kPrintfSysErr, 0x29120u, {r});
            ctx->cr &= ~kCrFloatArgs;
            kernel(ctx, kPrintf, 0x29130u, {kLineFormats[t], rd32(ctx, record + 4)});
        }
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {GAME_ROW(FN_sndInit3DSounds__294e0), GAME_ROW(FN_sndPrintDSPInfo__290f0)};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
