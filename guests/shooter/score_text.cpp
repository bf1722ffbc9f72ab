// The score line (score, lives, high score) drawn through the font folio.
// Two text states share one layout; each frame rebuilds the one not drawn
// in the previous frame, so a state is never rebuilt while the engine may
// still read the list it was linked into.
#include "guests/shooter/badguys.h"

namespace tessel::shooter {
namespace {

using namespace badguys;

constexpr uint32_t kFont = 0x2dee00u, kLayout = 0x2dee08u, kText = 0x2dee50u;
constexpr uint32_t kStates = 0x2d2488u, kIndex = 0x2d2490u;
constexpr uint32_t kScore = 0x2d2460u, kLives = 0x2d240cu, kHighScore = 0x2dc8c8u;
constexpr uint32_t kFontName = 0x2cfdc0u, kFirstText = 0x2cfdcfu, kFormat = 0x2cfdd1u;
constexpr uint32_t kTextX = 0x2cfda8u, kTextY = 0x2cfdacu, kScale = 0x2cfdb0u, kClipLow = 0x2cfdb4u,
                   kClipRight = 0x2cfdb8u, kClipBottom = 0x2cfdbcu;
constexpr uint32_t kFindAndOpenNamedItem = 0x121a4u;
constexpr uint32_t kFontType = 0x601u, kLayoutSize = 68;
constexpr uint32_t kCreateTextState = 0, kDeleteTextState = 1, kDrawText = 2;
constexpr uint32_t kOrdStrlen = 312;
constexpr uint32_t kDrawTextWords = 5;

void create_state(PPCContext* ctx, uint32_t word, uint32_t site) {
    os_call(ctx, 9, kCreateTextState, site, {word, rd32(ctx, kFont), kLayout, 1});
}

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;
using namespace tessel::shooter::badguys;

extern "C" {

uint64_t FN_blastfield_inittextstuff__0fb78(PPCContext* ctx) {
    frame_enter(ctx, 32);
    call_r(ctx, kFindAndOpenNamedItem, 0x0fb94u, {kFontType, kFontName});
    wr32(ctx, kFont, ctx->r[3]);
    wr32(ctx, kLayout, kLayoutSize);
    wr_f32(ctx, kLayout + 4, G(kTextX));
    wr_f32(ctx, kLayout + 8, G(kTextY));
    wr32(ctx, kLayout + 12, 0xe00000u);
    wr32(ctx, kLayout + 16, 0);
    wr_f32(ctx, kLayout + 20, G(kScale));
    wr_f32(ctx, kLayout + 24, G(kScale));
    wr_f32(ctx, kLayout + 44, G(kClipLow));
    wr_f32(ctx, kLayout + 48, G(kClipLow));
    wr_f32(ctx, kLayout + 52, G(kClipRight));
    wr_f32(ctx, kLayout + 56, G(kClipBottom));
    wr32(ctx, kLayout + 60, kFirstText);
    wr32(ctx, kLayout + 64, 1);
    create_state(ctx, kStates, 0x0fc70u);
    create_state(ctx, kStates + 4, 0x0fc90u);
    frame_leave(ctx, 32);
    return 0;
}

// r3 = GState.
uint64_t FN_blastfield_drawscoretext__0fcac(PPCContext* ctx) {
    frame_enter(ctx, 32);
    wr32(ctx, ctx->r[1] + 8, ctx->r[3]);
    // Only 0 and 1 name a state: any other value of the word counts as its
    // low bit.
    const uint32_t index = (1u - rd32(ctx, kIndex)) & 1u;
    wr32(ctx, kIndex, index);
    os_call(ctx, 1, kOrdSprintf, 0x0fcf0u, {kText, kFormat, rd32(ctx, kScore), rd32(ctx, kLives), rd32(ctx, kHighScore)});
    wr32(ctx, kLayout + 60, kText);
    wr32(ctx, kLayout + 64, os_call(ctx, 1, kOrdStrlen, 0x0fd08u, {kText}));
    const uint32_t word = kStates + 4 * rd32(ctx, kIndex);
    os_call(ctx, 9, kDeleteTextState, 0x0fd30u, {rd32(ctx, word)});
    create_state(ctx, word, 0x0fd60u);
    const uint32_t gs = rd32(ctx, ctx->r[1] + 8);
    ensure_room(ctx, gs, kDrawTextWords, 0x0fd80u);
    os_call(ctx, 9, kDrawText, 0x0fda0u, {gs, rd32(ctx, word)});
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_inittextstuff__0fb78),
    SHOOTER_ROW(FN_blastfield_drawscoretext__0fcac),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
