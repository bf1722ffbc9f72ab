// The game's main and its option parser. main brings the game up in a fixed
// order (memory zones, the game record, options, display, audio folio,
// music thread, 3D sounds, memory-card thread, MPEG stills, model system)
// and then runs the state driver, which never returns. Parse_Args reads the
// option words of the argument vector into the game record and a few
// option globals of the image's initialised data.
#include "game/display/display.h"
#include "game/game.h"
#include "game/libs/libs.h"
#include "game/race/race_records.h"
#include "game/shell/game_record.h"
#include "game/shell/shell.h"
#include "game/sound/sound.h"

namespace tessel::game {
namespace {

namespace rec = record;

// Option globals (initialised data: their defaults are the image's).
constexpr uint32_t kOptionIFlag = 0x17cdd8u;
constexpr uint32_t kNumFrameBuffers = 0x17cde4u;

// Texts of the image.
constexpr uint32_t kFmtUsage = 0x11f3a9u;
constexpr uint32_t kFmtDisplayFailed = 0x11f3edu;
constexpr uint32_t kFmtBadOption = 0x11f353u;
constexpr uint32_t kFmtOptionM = 0x11f21fu;
constexpr uint32_t kFmtOpponents = 0x11f247u;
constexpr uint32_t kFmtLaps = 0x11f259u;
constexpr uint32_t kFmtOptionT = 0x11f269u;
constexpr uint32_t kFmtOptionZ = 0x11f275u;
constexpr uint32_t kFmtControlType[4] = {0x11f28du, 0x11f2bfu, 0x11f2f1u, 0x11f322u};

// Functions main calls.
constexpr uint32_t kMemInit = kTextBase + 0x25cb4u;
constexpr uint32_t kParseArgs = kTextBase + 0x1e7b8u;
constexpr uint32_t kCreateSoundtrackThread = kTextBase + 0x289e8u;
constexpr uint32_t kInitMicroCardStuff = kTextBase + 0x2000cu;
constexpr uint32_t kMsGlobalInit = kTextBase + 0x24d48u;
constexpr uint32_t kStateDriver = kTextBase + 0x2fa4cu;
constexpr uint32_t kAtoi = kTextBase + 0x74138u;

constexpr uint32_t kZoneBytes = 6000000u;

// Kernel ordinals.
using libs::kExit, libs::kMemSet, libs::kStrcpy;

constexpr uint32_t kMainFrame = 32;
// Parse_Args keeps the value text of options O and P in a 12-byte buffer
// of its frame.
constexpr uint32_t kParseFrame = 48;
constexpr uint32_t kValueBuffer = 8;
constexpr uint32_t kValueBufferSize = 12;

using libs::print;

// Width, height and display type of a display mode (record +97).
struct DisplayShape {
    uint32_t width, height, type;
};
DisplayShape display_shape(uint8_t mode) {
    switch (mode) {
        case 0: return {320, 240, 1};
        case 2: return {640, 240, 5};
        case 3: return {320, 480, 2};
        default: return {640, 480, 6};  // 1, 4, 5 and anything above 3
    }
}

// The code options W and X store for their third character (either case);
// 0 for a character without one, which leaves the word unchanged.
uint32_t wx_code(uint8_t c) {
    switch (c >= 'a' && c <= 'z' ? c - 32 : c) {
        case 'T': return 0x1;
        case 'U': return 0x2;
        case 'S': return 0x4;
        case 'R': return 0x8;
        case 'C': return 0x10;
        case 'E': return 0x20;
        case 'J': return 0x40;
        default: return 0;
    }
}

// Options O and P: the value text copied into the frame's buffer and
// converted with atoi, limited to 0..limit, stored and printed. A value
// longer than the buffer holds is cut to its first 11 characters, so
// nothing past the buffer is written.
struct NumericSites {
    uint32_t copy, atoi, print;
};
void numeric_option(PPCContext* ctx, uint32_t text, uint32_t global, int32_t limit, uint32_t format,
                    NumericSites sites) {
    const uint32_t buffer = ctx->r[1] + kValueBuffer;
    uint32_t len = 0;
    while (len < kValueBufferSize && rd8(ctx, text + len) != 0) ++len;
    if (len < kValueBufferSize) {
        ctx->r[3] = buffer;
        ctx->r[4] = text;
        selector_call(ctx, 1, kStrcpy, sites.copy);
    } else {
        for (uint32_t i = 0; i + 1 < kValueBufferSize; ++i) wr8(ctx, buffer + i, rd8(ctx, text + i));
        wr8(ctx, buffer + kValueBufferSize - 1, 0);
    }
    ctx->r[3] = buffer;
    call(ctx, kAtoi, sites.atoi);
    int32_t v = static_cast<int32_t>(ctx->r[3]);
    if (v > limit) v = limit;
    if (v < 0) v = 0;
    wr32(ctx, global, static_cast<uint32_t>(v));
    print(ctx, format, sites.print, {static_cast<uint32_t>(v)});
}

// One option word whose letter is arg[1]. Returns false for '?', which
// ends the parse with the usage text.
bool apply_option(PPCContext* ctx, uint32_t record, uint32_t arg) {
    const uint8_t letter = rd8(ctx, arg + 1);
    const uint32_t value = arg + 2;
    switch (letter) {
        case '1':
        case '2':
        case '3':
        case '4': {
            const uint32_t n = letter - '0';
            wr32(ctx, record + rec::kControlType, n);
            wr32(ctx, shell::kAutoControlType, 0);
            print(ctx, kFmtControlType[n - 1], 0x1e8a0u + 0x20u * (n - 1));
            return true;
        }
        case '?': return false;
        case 'A':
        case 's': wr8(ctx, record + rec::kDisplayMode, 5); return true;
        case 'C':
        case 'c': wr8(ctx, record + rec::kOptionC, 1); return true;
        case 'D':
        case 'd':
            wr8(ctx, record + rec::kDebugDisplay, 1);
            wr8(ctx, record + rec::kOptionF, 1);
            return true;
        case 'F':
        case 'f': wr8(ctx, record + rec::kOptionF, 1); return true;
        case 'I':
        case 'i': wr32(ctx, kOptionIFlag, 1); return true;
        case 'L':
        case 'l': wr8(ctx, record + rec::kDisplayMode, 0); return true;
        case 'M':
        case 'm':
            print(ctx, kFmtOptionM, 0x1e9c4u);
            wr8(ctx, record + rec::kOptionM, 1);
            return true;
        case 'N':
        case 'n': wr8(ctx, record + rec::kDisplayMode, 4); return true;
        case 'O':
        case 'o':
            numeric_option(ctx, value, racing::kOpponentCountSetting, 15, kFmtOpponents, {0x1ea18u, 0x1ea20u, 0x1ea5cu});
            return true;
        case 'P':
        case 'p':
            numeric_option(ctx, value, racing::kNumLaps, 100, kFmtLaps, {0x1ea84u, 0x1ea8cu, 0x1eac8u});
            return true;
        case 'R': wr8(ctx, record + rec::kDisplayMode, 2); return true;
        case 'r': wr8(ctx, record + rec::kDisplayMode, 3); return true;
        case 'T':
        case 't':
            wr32(ctx, record + rec::kOptionText, value);
            print(ctx, kFmtOptionT, 0x1eb0cu, {value});
            return true;
        case 'U':
        case 'u': wr32(ctx, record + rec::kOptionU, 0xffffffffu); return true;
        case 'V':
        case 'v': {
            wr8(ctx, record + rec::kViewMode, 1);
            const uint8_t c = rd8(ctx, value);
            if (c == 'g') wr8(ctx, record + rec::kViewMode, 2);
            if (c == 't') wr8(ctx, record + rec::kViewMode, 3);
            return true;
        }
        case 'W':
        case 'w':
        case 'X':
        case 'x': {
            // Plain stores: a later W or X replaces an earlier one.
            const uint32_t code = wx_code(rd8(ctx, value));
            if (code) wr32(ctx, record + rec::kOptionWX, code | ((letter | 0x20) == 'w' ? 0x4000u : 0x8000u));
            return true;
        }
        case 'Y':
        case 'y': wr32(ctx, record + rec::kOptionY, 1); return true;
        case 'Z':
        case 'z':
            print(ctx, kFmtOptionZ, 0x1ecf0u);
            wr32(ctx, kNumFrameBuffers, 3);
            return true;
        default:
            // Letters outside '1'..'z' and letters without an action alike.
            print(ctx, kFmtBadOption, static_cast<uint32_t>(letter - '1') > 73u ? 0x1e84cu : 0x1ed10u, {arg});
            return true;
    }
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// Parse_Args(argc, argv): the defaults, then every option word in order;
// r3 = -1 when the usage text is wanted (a '?' word or option), else 0.
uint64_t FN_Parse_Args__1e7b8(PPCContext* ctx) {
    frame_enter(ctx, kParseFrame);
    const int32_t argc = static_cast<int32_t>(ctx->r[3]);
    const uint32_t argv = ctx->r[4];
    const uint32_t record = rd32(ctx, record::kPointer);
    wr32(ctx, record + record::kOptionWX, 0);
    wr8(ctx, record + record::kOptionC, 0);
    wr32(ctx, record + record::kOptionText, 0);
    wr32(ctx, record + record::kControlType, 2);
    wr32(ctx, record + record::kOptionY, 0);
    uint32_t result = 0;
    for (int32_t i = 1; i < argc; ++i) {
        const uint32_t arg = rd32(ctx, argv + 4u * static_cast<uint32_t>(i));
        const uint8_t first = rd8(ctx, arg);
        if (first == '?') {
            result = 0xffffffffu;
            break;
        }
        if (first != '-' && first != '/' && first != '\\') continue;
        if (!apply_option(ctx, record, arg)) {
            result = 0xffffffffu;
            break;
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kParseFrame);
    return 0;
}

// main(argc, argv): r3 = -1 when the audio folio cannot be opened;
// otherwise the state driver runs for the rest of the game.
uint64_t FN_main__1ef6c(PPCContext* ctx) {
    frame_enter(ctx, kMainFrame);
    const uint32_t argc = ctx->r[3];
    const uint32_t argv = ctx->r[4];

    ctx->r[3] = kZoneBytes;
    call(ctx, kMemInit, 0x1ef80u);

    const uint32_t rec = record::kAddress;
    wr32(ctx, record::kPointer, rec);
    ctx->r[3] = rec;
    ctx->r[4] = 0;
    ctx->r[5] = record::kSize;
    selector_call(ctx, 1, kMemSet, 0x1ef9cu);
    wr8(ctx, rec + record::kDisplayMode, 1);

    ctx->r[3] = argc;
    ctx->r[4] = argv;
    call(ctx, kParseArgs, 0x1efb4u);
    if (ctx->r[3] != 0) {
        print(ctx, kFmtUsage, 0x1efc8u);
        ctx->r[3] = 0;
        selector_call(ctx, 1, kExit, 0x1efd0u);
    }

    const DisplayShape shape = display_shape(rd8(ctx, rec + record::kDisplayMode));
    ctx->r[3] = rec + record::kDisplay;
    ctx->r[4] = shape.width;
    ctx->r[5] = shape.height;
    ctx->r[6] = shape.type;
    ctx->r[7] = rd32(ctx, kNumFrameBuffers);
    ctx->r[8] = 1;
    call(ctx, display::kInitDisplay, 0x1f05cu);
    wr32(ctx, rec + record::kGState, ctx->r[3]);
    if (rd32(ctx, rec + record::kGState) == 0) {
        print(ctx, kFmtDisplayFailed, 0x1f074u);
        ctx->r[3] = 0xffffffffu;
        selector_call(ctx, 1, kExit, 0x1f07cu);
    }

    call(ctx, game::libs::kOpenAudioFolio, 0x1f084u);
    if (static_cast<int32_t>(ctx->r[3]) < 0) {
        // Nothing set up so far is released: the game cannot run without sound.
        ctx->r[3] = 0xffffffffu;
        frame_leave(ctx, kMainFrame);
        return 0;
    }

    call(ctx, kCreateSoundtrackThread, 0x1f09cu);
    call(ctx, game::sound::kSndInit3DSounds, 0x1f0a0u);
    call(ctx, kInitMicroCardStuff, 0x1f0a4u);
    call(ctx, display::kMpsInit, 0x1f0a8u);
    call(ctx, kMsGlobalInit, 0x1f0acu);
    call(ctx, kStateDriver, 0x1f0b0u);
    frame_leave(ctx, kMainFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_Parse_Args__1e7b8),
    GAME_ROW(FN_main__1ef6c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
