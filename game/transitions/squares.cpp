// The two square effects: the screen is cut into 12 by 9 squares, and
// every square shows a growing part of the new picture through a one-bit
// mask texture that lives in the effect's guest frame (the triangle engine
// reads it by address). Each frame's list starts by loading the mask; the
// mask gains its next rows only after the lists sent before have run
// (GS_WaitIO), and before the frame's own list is sent, so every list sees
// exactly its frame's mask.
//
// Square 1: each square's band grows from one of its edges (a random
// direction per square) over 48 frames while the picture beneath slides
// one pixel a frame into place. Square 2: a centred window grows outward in
// 16 frames over the picture in place.
#include "game/gstate/gstate.h"
#include "game/transitions/transitions.h"

namespace tessel::game::transitions {
namespace {

constexpr uint32_t kColumns = 12, kRows = 9;
constexpr uint32_t kMask = 32;
constexpr uint32_t kSquareSide = 0x136820u, kMaskExtent = 0x136824u;

// Square 1.
constexpr uint32_t kBase1 = 0x32010u;
constexpr uint32_t kFrames1 = 48, kMask1Bytes = 288;  // 144 words of 16 bits, three a row
constexpr uint32_t kDirections = kMask + kMask1Bytes;
constexpr uint32_t kFrame1 = (kDirections + kColumns * kRows + 15) & ~15u;
// Square 2.
constexpr uint32_t kBase2 = 0x32f88u;
constexpr uint32_t kFrames2 = 16, kMask2Bytes = 128;  // 32 words of 32 bits, one a row
constexpr uint32_t kFrame2 = kMask + kMask2Bytes;

constexpr uint32_t kSetupExtraWords = 22;

// The mask's texture description after the common set-up words: its
// address and size, its extent in texels (less one) in each half.
void put_mask_setup(PPCContext* ctx, uint32_t gs, uint32_t mask, uint32_t bytes, uint32_t extent) {
    put(ctx, gs, {0x10006424u, mask,    0x10006428u, bytes,   0x1000642cu, extent,     0x1000800cu, 4u,
                  0x10006414u, 0u,      0x10006404u, 0x100u,  0x10006408u, 0x2000u,    0x1000643cu, 0x1200u,
                  0x10006430u, 0x3ff03ffu, 0x1000640cu, 0x4900u, 0x10005000u, 4u});
}

// One textured square: header and four (x, y, u, v) vertices.
void put_square(PPCContext* ctx, uint32_t gs, const float (&v)[4][4]) {
    put(ctx, gs, {kTexRectHeader});
    for (const auto& vertex : v)
        for (float f : vertex) put(ctx, gs, {bits_from_f32(f)});
}

// Clears the mask's bytes.
void clear_mask(PPCContext* ctx, uint32_t mask, uint32_t bytes) {
    for (uint32_t i = 0; i < bytes; i += 4) wr32(ctx, mask + i, 0);
}

// The start of a square effect after its mask is cleared: the pictures
// looked up, the set-up list with the mask's description sent.
void start_squares(PPCContext* ctx, Effect& e, uint32_t frame, uint32_t setup_words, uint32_t mask_bytes,
                   uint32_t extent) {
    const uint32_t mask = frame + kMask;
    effect_start(ctx, e, frame + kDestTable);
    begin_setup(ctx, e.base, e.gs, e.spare, e.pictures, setup_words, kSetupExtraWords);
    put_mask_setup(ctx, e.gs, mask, mask_bytes, extent);
    send_setup(ctx, e.base, e.gs);
}

// The frame's list starts with the mask's load.
void load_mask(PPCContext* ctx, const Effect& e) {
    room(ctx, e.base, e.gs, 2);
    put(ctx, e.gs, {kFlowHeader, kFlowLoadTexture});
}

}  // namespace
}  // namespace tessel::game::transitions

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::transitions;

extern "C" {

// dosquare1trans(r3 GState, r4 old, r5 new, r6 spare; r7 not read).
uint64_t FN_dosquare1trans__32010(PPCContext* ctx) {
    Effect e = effect_args(ctx, kBase1);
    frame_enter(ctx, kFrame1);
    const uint32_t frame = ctx->r[1], mask = frame + kMask, directions = frame + kDirections;
    clear_mask(ctx, mask, kMask1Bytes);
    // One direction per square, column by column, before anything else.
    for (uint32_t c = 0; c < kColumns; ++c)
        for (uint32_t r = 0; r < kRows; ++r) {
            const int32_t d = static_cast<int32_t>(routine(ctx, kRand, kBase1 + 0x40, {})) % 4;
            wr8(ctx, directions + kRows * c + r, static_cast<uint8_t>(d));
        }
    start_squares(ctx, e, frame, kSetupCopyWords, kMask1Bytes, 0x002f002fu);
    const uint32_t n = e.pictures.new_pixels;
    run_frames(ctx, e.base, e.gs, e.dest_table, kFrames1, [&](uint32_t k) {
        const float s = G(kSquareSide), z = G(kEdgeLT);
        const uint32_t shift = kFrames1 - k;
        load_mask(ctx, e);
        for (uint32_t c = 0; c < kColumns; ++c)
            for (uint32_t r = 0; r < kRows; ++r) {
                // The directions are 0..3; a stray value reads as its low bits.
                const uint32_t d = rd8(ctx, directions + kRows * c + r) & 3u;
                const int32_t ci = static_cast<int32_t>(c), ri = static_cast<int32_t>(r);
                const float x0 = s * guest_itof(ctx, ci, kBase1 + 0x3a0);
                const float y0 = s * guest_itof(ctx, ri, kBase1 + 0x3b4);
                const float y1 = s * guest_itof(ctx, ri + 1, kBase1 + 0x3c8);
                const float x1 = s * guest_itof(ctx, ci + 1, kBase1 + 0x3dc);
                uint32_t source = n;
                switch (d) {
                case 0: source -= shift * kRowBytes; break;
                case 1: source += shift * kPixelBytes; break;
                case 2: source += shift * kRowBytes; break;
                default: source -= shift * kPixelBytes; break;
                }
                // Mask row 0 lies along the edge the band grows from.
                const float uv[4][4][2] = {{{z, z}, {z, s}, {s, z}, {s, s}},
                                           {{z, s}, {s, s}, {z, z}, {s, z}},
                                           {{s, s}, {s, z}, {z, s}, {z, z}},
                                           {{s, z}, {z, z}, {s, s}, {z, s}}};
                const float v[4][4] = {{x0, y0, uv[d][0][0], uv[d][0][1]},
                                       {x0, y1, uv[d][1][0], uv[d][1][1]},
                                       {x1, y0, uv[d][2][0], uv[d][2][1]},
                                       {x1, y1, uv[d][3][0], uv[d][3][1]}};
                room(ctx, e.base, e.gs, 21);
                put(ctx, e.gs, {kRegSourceBase, source});
                put_square(ctx, e.gs, v);
                put(ctx, e.gs, {kFlowHeader, kFlowSync});
            }
        routine(ctx, gs::kGsWaitIO, kBase1 + 0x5c0, {e.gs});
        for (uint32_t w = 0; w < 3; ++w) wr16(ctx, mask + 2 * (3 * k + w), 0xffffu);
    });
    frame_leave(ctx, kFrame1);
    return 0;
}

// dosquare2trans(r3 GState, r4 old, r5 new, r6 spare; r7 not read).
uint64_t FN_dosquare2trans__32f88(PPCContext* ctx) {
    Effect e = effect_args(ctx, kBase2);
    frame_enter(ctx, kFrame2);
    const uint32_t frame = ctx->r[1], mask = frame + kMask;
    clear_mask(ctx, mask, kMask2Bytes);
    start_squares(ctx, e, frame, kSetupWords, kMask2Bytes, 0x001f001fu);
    run_frames(ctx, e.base, e.gs, e.dest_table, kFrames2, [&](uint32_t k) {
        const float s = G(kSquareSide), t = G(kMaskExtent), z = G(kEdgeLT);
        load_mask(ctx, e);
        for (uint32_t c = 0; c < kColumns; ++c) {
            const int32_t ci = static_cast<int32_t>(c);
            const float x0 = s * guest_itof(ctx, ci, kBase2 + 0x3a4), x1 = s * guest_itof(ctx, ci + 1, kBase2 + 0x3b8);
            for (uint32_t r = 0; r < kRows; ++r) {
                const int32_t ri = static_cast<int32_t>(r);
                const float y0 = s * guest_itof(ctx, ri, kBase2 + 0x3dc);
                const float y1 = s * guest_itof(ctx, ri + 1, kBase2 + 0x3f0);
                const float v[4][4] = {{x0, y0, z, z}, {x0, y1, z, t}, {x1, y0, t, z}, {x1, y1, t, t}};
                room(ctx, e.base, e.gs, 17);
                put_square(ctx, e.gs, v);
            }
        }
        routine(ctx, gs::kGsWaitIO, kBase2 + 0x5c0, {e.gs});
        // Rows 15 - k .. 16 + k: 2k + 2 set bits centred in the word.
        const uint32_t row = static_cast<uint32_t>(((uint64_t{1} << (2 * k + 2)) - 1) << (15 - k));
        for (uint32_t w = 15 - k; w <= 16 + k; ++w) wr32(ctx, mask + 4 * w, row);
    });
    frame_leave(ctx, kFrame2);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRowsOfUnit[] = {GAME_ROW(FN_dosquare1trans__32010), GAME_ROW(FN_dosquare2trans__32f88)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRowsOfUnit, std::size(kRowsOfUnit));
}  // namespace
