// The front end's five menu sounds and the raw sound files they come from.
// The graph: a stereo output instrument fed by two mono mixers, and five
// mono effects each playing one sample read whole from a raw sound file and
// wired into the same input of both mixers. A raw sound file is the
// sample's creation tag list (96 bytes) followed by the sample data; the
// loader reads it whole and the sample maker points the first tag at the
// data. The loader refuses a file that cannot hold its own header (shorter
// than the header, no ending tag pair in it, or a length tag beyond the
// data present) the way it refuses an unreadable one, and a tag list the
// folio refuses is reported.
#include "game/scene/scene.h"
#include "game/sound/sound.h"

namespace tessel::game::sound {
namespace {

constexpr uint32_t kUiMixerInputs = 5, kUiMixerPriority = 115, kUiEffectPriority = 104, kUiOutPriority = 120;
constexpr uint32_t kUiPaths[ui::kEffects] = {0x12cd2eu, 0x12cd4du, 0x12cd6cu, 0x12cd8cu, 0x12cdacu};
// Teardown order of the effects.
constexpr uint32_t kFreeOrder[ui::kEffects] = {4, 3, 2, 0, 1};

// Raw sound files.
constexpr uint32_t kHeaderSize = 96, kHeaderPairs = kHeaderSize / 8;
using libs::kTagLength;  // the sample's length in bytes
constexpr uint32_t kTagEnd = 0, kTagEndAlt = 0xffffffffu;
constexpr uint32_t kMsgOpen = 0x12cdccu, kMsgNoMemory = 0x12cdf2u, kMsgRead = 0x12ce23u, kMsgSample = 0x12ce4du;
using libs::fs, libs::kRawModeRead;
namespace raw_info = libs::raw_info;

// printf(format, a, b) then exit(status): the loader's end of the task.
void fail(PPCContext* ctx, uint32_t format, uint32_t a, uint32_t b, int32_t status, uint32_t site) {
    ctx->cr &= ~kCrFloatArgs;
    kernel(ctx, kPrintf, site, {format, a, b});
    kernel(ctx, kExit, site + 8, {static_cast<uint32_t>(status)});
}

// Whether the header of a file of size bytes at block holds its own tag
// list: an ending pair within the header, and a length no larger than the
// data after it.
bool header_fits(PPCContext* ctx, uint32_t block, uint32_t size) {
    if (size < kHeaderSize) return false;
    for (uint32_t i = 0; i < kHeaderPairs; ++i) {
        const uint32_t tag = rd32(ctx, block + 8 * i), value = rd32(ctx, block + 8 * i + 4);
        if (tag == kTagEnd || tag == kTagEndAlt) return true;
        if (tag == kTagLength && value > size - kHeaderSize) return false;
    }
    return false;
}

uint32_t load_file(PPCContext* ctx, uint32_t path, uint32_t allocator, uint32_t frame) {
    const uint32_t handle = frame + 8, info = frame + 16;
    if (static_cast<int32_t>(fs(ctx, kOpenRawFile, 0x2c6e8u, {handle, path, kRawModeRead})) < 0)
        fail(ctx, kMsgOpen, path, 0, 1, 0x2c6f8u);
    fs(ctx, kGetRawFileInfo, 0x2c710u, {rd32(ctx, handle), info, raw_info::kSize});
    const uint32_t size = rd32(ctx, info + raw_info::kBytes);
    const uint32_t block = routine(ctx, allocator, 0x2c728u, {size, 0});
    if (block == 0) {
        fs(ctx, kCloseRawFile, 0x2c738u, {rd32(ctx, handle)});
        fail(ctx, kMsgNoMemory, 0, 0, 1, 0x2c740u);
    }
    const int32_t got = static_cast<int32_t>(fs(ctx, kReadRawFile, 0x2c758u, {rd32(ctx, handle), block, size}));
    if (static_cast<int32_t>(size) > got || !header_fits(ctx, block, size)) {
        fs(ctx, kCloseRawFile, 0x2c768u, {rd32(ctx, handle)});
        fail(ctx, kMsgRead, block, size, 1, 0x2c770u);
    }
    fs(ctx, kCloseRawFile, 0x2c790u, {rd32(ctx, handle)});
    return block;
}

uint32_t buffer_to_sample(PPCContext* ctx, uint32_t block) {
    wr32(ctx, block + 4, block + kHeaderSize);
    const uint32_t item = routine(ctx, kCreateSample, 0x2c7d8u, {block});
    if (static_cast<int32_t>(item) < 0) fail(ctx, kMsgSample, 0, 0, -1, 0x2c7e8u);
    if (item == 0) {
        ctx->cr &= ~kCrFloatArgs;
        kernel(ctx, kPrintf, 0x2c800u, {kMsgSample});
    }
    return item;
}

void set_up(PPCContext* ctx, uint32_t u) {
    const uint32_t out = audio(ctx, kALoadInstrument, 0x2bffcu, {kOutTemplate, 0, kUiOutPriority});
    wr32(ctx, u + ui::kOutIns, out);
    report_if_negative(ctx, out, kMsgLoadOut, 0x2c00cu);
    report_if_negative(ctx, audio(ctx, kAStartInstrument, 0x2c028u, {rd32(ctx, u + ui::kOutIns), 0}), kMsgStart, 0x2c038u);
    for (uint32_t m : {ui::kMixLeft, ui::kMixRight})
        report_if_negative(ctx, block(ctx, kSndCreateMonoMixer, 0x2c060u, {u + m, kUiMixerInputs, 1, kUiMixerPriority},
                                      G(kFOne)),
                           kMsgUiMixer, 0x2c070u);
    link(ctx, rd32(ctx, u + ui::kMixLeft), kPortOut, 0, rd32(ctx, u + ui::kOutIns), kPortIn, 0, 0x2c0d0u);
    link(ctx, rd32(ctx, u + ui::kMixRight), kPortOut, 0, rd32(ctx, u + ui::kOutIns), kPortIn, 1, 0x2c110u);
    for (uint32_t k = 0; k < ui::kEffects; ++k) {
        const uint32_t e = u + ui::sfx(k);
        block(ctx, kSndInitMonoSfxSqs2, 0x2c160u, {e, kUiEffectPriority});
        const uint32_t file = routine(ctx, kZoltLoadFile, 0x2c180u, {kUiPaths[k], scene::kMsMyAlloc});
        wr32(ctx, e + sfx::kSample, routine(ctx, kZoltBufferToSample, 0x2c18cu, {file}));
        wr32(ctx, e + sfx::kAtt,
             routine(ctx, kCreateAttachment, 0x2c1a8u, {rd32(ctx, e + sfx::kIns), rd32(ctx, e + sfx::kSample), 0}));
        for (uint32_t m : {ui::kMixLeft, ui::kMixRight})
            link(ctx, rd32(ctx, e + sfx::kIns), kPortOut, 0, rd32(ctx, u + m), kPortIn, k, 0x2c1d0u);
    }
    wr32(ctx, u + ui::kReady, 1);
}

void tear_down(PPCContext* ctx, uint32_t u) {
    for (uint32_t k : kFreeOrder) block(ctx, kSndFreeMonoSfx, 0x2c640u, {u + ui::sfx(k)});
    for (uint32_t k : kFreeOrder) kernel(ctx, kDeleteItem, 0x2c670u, {rd32(ctx, u + ui::sfx(k) + sfx::kSample)});
    block(ctx, kSndDeleteMonoMixer, 0x2c688u, {u + ui::kMixLeft});
    block(ctx, kSndDeleteMonoMixer, 0x2c694u, {u + ui::kMixRight});
    audio(ctx, kAStopInstrument, 0x2c6a4u, {rd32(ctx, u + ui::kOutIns), 0});
    audio(ctx, kAUnloadInstrument, 0x2c6b0u, {rd32(ctx, u + ui::kOutIns)});
    wr32(ctx, u + ui::kReady, 0);
}

}  // namespace
}  // namespace tessel::game::sound

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound;

extern "C" {

// sndInitUISound(UISound): builds the menu sounds' graph once.
uint64_t FN_sndInitUISound__2bfdc(PPCContext* ctx) {
    const uint32_t u = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (rd32(ctx, u + ui::kReady) == 0) set_up(ctx, u);
        return 0;
    });
    return 0;
}

// sndTeardownUISound(UISound): takes the graph down and deletes the samples;
// the file images stay with the memory zone they came from.
uint64_t FN_sndTeardownUISound__2c618(PPCContext* ctx) {
    const uint32_t u = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (rd32(ctx, u + ui::kReady) != 0) tear_down(ctx, u);
        return 0;
    });
    return 0;
}

// zoltsound_loadfile(path, allocator): the whole file in one block of the
// allocator's; ends the task (status 1) when it cannot be read.
uint64_t FN_zoltsound_loadfile__2c6cc(PPCContext* ctx) {
    const uint32_t path = ctx->r[3], allocator = ctx->r[4];
    in_frame(ctx, 64, [&](uint32_t frame) { return load_file(ctx, path, allocator, frame); });
    return 0;
}

// zoltsound_buffertosample(block): the sample item the file image describes.
uint64_t FN_zoltsound_buffertosample__2c7c0(PPCContext* ctx) {
    const uint32_t image = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) { return buffer_to_sample(ctx, image); });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_sndInitUISound__2bfdc),
    GAME_ROW(FN_sndTeardownUISound__2c618),
    GAME_ROW(FN_zoltsound_loadfile__2c6cc),
    GAME_ROW(FN_zoltsound_buffertosample__2c7c0),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
