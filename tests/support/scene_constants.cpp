/*
 * Fills a test's guest memory with the constants, tables, snippets and strings that the scene and
 * model routines read. plant() pokes each item at its fixed address through the TestGuest it is
 * given and keeps no state of its own. No two items overlap, so the writes may go in any order,
 * but the routines that read them must run afterwards. Several regions touch, so a table that
 * grows runs into its neighbour.
 */
#include "support/scene_constants.h"

namespace tessel::testbed::scene_image {

namespace {

// A matrix is twelve floats: nine of rotation, then three of translation. Ones at words 0, 4 and 8
// make the diagonal; the zeros are written too, so nothing the memory held before shows through.
void identity(TestGuest& g, uint32_t at) {
    for (uint32_t k = 0; k < 12; ++k) g.poke_f32(at + 4 * k, (k == 0 || k == 4 || k == 8) ? 1.0f : 0.0f);
}

}  // namespace

void plant(TestGuest& g) {
    g.poke_f32(kZero, 0.0f);
    g.poke_f32(kOne, 1.0f);
    g.poke_f32(kFrustumLeft, -1.0f);
    g.poke_f32(kFrustumDepth, 2.0f);
    g.poke_f32(kMainWidth, kMainWidthValue);
    g.poke_f32(kMainHeight, kMainHeightValue);
    g.poke_f32(kMirrorWidth, kMirrorWidthValue);
    g.poke_f32(kMirrorHeight, kMirrorHeightValue);
    g.poke_f32(kMainNear, 1.5f);
    g.poke_f32(kMirrorNear, 2.5f);
    g.poke_f32(kMerc92, 3.0f);
    g.poke_f32(kMerc96, 0.5f);
    g.poke_f32(kMercLights, 0.25f);
    g.poke_f32(kTransparency, kTransparencyValue);

    g.poke_f32(kBillboardBias, 1.0f);
    g.poke_f32(kReplayNear, kReplayNearValue);
    g.poke_f32(kReplayFar, kReplayFarValue);
    g.poke_f32(kMirrorNear2, kMirrorNearValue);
    g.poke_f32(kMainNear2, kMainNearValue);
    g.poke_f32(kMainFar, kMainFarValue);
    g.poke_f32(kCentreFactor, 0.5f);
    g.poke_f32(kFineOffset1, 0.125f);
    g.poke_f32(kFineOffset2, 0.0625f);
    g.poke_f32(kSwapThreshold, 0.5f);
    g.poke_f32(kTireBias, 0.0f);
    g.poke_f32(kSparkRange, 1.0f);
    g.poke_f32(kSideThreshold, 180.0f);
    // Entry k lies at 4 k and entry 0 is a zero word, so kind 3's head, 0x1876b0, sits at
    // kKindDrawLists + 12.
    for (uint32_t k = 0; k < 10; ++k) g.poke32(kKindDrawLists + 4 * k, kKindHeads[k]);
    for (uint32_t k = 0; k < 6; ++k) g.poke32(kBodyPodMasks + 4 * k, kBodyPodMaskValues[k]);
    // A snippet record is 8 bytes: the address of its words, then two halfwords that both hold the
    // word count here. The two frame snippets below are laid out the same way.
    g.poke32(kClearSnippet, kClearSnippetWords);
    g.poke16(kClearSnippet + 4, 3);
    g.poke16(kClearSnippet + 6, 3);
    for (uint32_t k = 0; k < 3; ++k) g.poke32(kClearSnippetWords + 4 * k, kClearSnippetContent[k]);
    g.poke_f32(kWidthSplit, 2147483648.0f);
    g.poke_f32(kLeastDepth, 1.0f);
    g.poke_f32(kRefFactor, 0.5f);
    g.poke_f32(kQuadDistance, 10000.0f);
    g.poke_f32(kTrack3Height, 50.0f);
    g.poke_f32(kQuadEdge, 0.25f);
    g.poke_f32(kQuadW, 1.0f);

    g.poke_f32(kSkidHalfWidth, kSkidHalfWidthValue);
    g.poke_f32(kSkidTexHeight, 64.0f);
    g.poke_f32(kSkidTexWidth, 32.0f);
    for (uint32_t t = 0; t < 4; ++t)
        for (uint32_t c = 0; c < 3; ++c)
            g.poke_f32(kSkidColours + 12 * t + 4 * c, 0.1f * static_cast<float>(c + 1) * static_cast<float>(t + 1));

    g.poke_f32(kRadarRight, 100.0f);
    g.poke_f32(kRadarBottom, 80.0f);
    g.poke_f32(kRadarScale, 2.0f);
    g.poke_f32(kRadarCentre, 40.0f);
    g.poke_f32(kUnsignedSplit, 2147483648.0f);
    g.poke32(kRadarFrameSnippet, kRadarFrameWords);
    g.poke16(kRadarFrameSnippet + 4, kRadarFrameCount);
    g.poke16(kRadarFrameSnippet + 6, kRadarFrameCount);
    for (uint32_t i = 0; i < kRadarFrameCount; ++i) g.poke32(kRadarFrameWords + 4 * i, frame_word(i));
    g.poke32(kMirrorFrameSnippet, kMirrorFrameWords);
    g.poke16(kMirrorFrameSnippet + 4, kMirrorFrameCount);
    g.poke16(kMirrorFrameSnippet + 6, kMirrorFrameCount);
    // The 0x100 keeps these words apart from the radar's: 0xf0000100 to 0xf000017c against
    // 0xf0000000 to 0xf0000003. The 125 words end at 0x17d3a0, exactly where kMirrorFrameSnippet
    // begins.
    for (uint32_t i = 0; i < kMirrorFrameCount; ++i) g.poke32(kMirrorFrameWords + 4 * i, frame_word(0x100 + i));

    g.poke_f32(kSpotDiagonal, 0.5f);
    g.poke_f32(kSwingLimit, 0.8f);
    g.poke_f32(kShowroomMerc96, 6.0f);
    g.poke_f32(kEyeTop, 30.0f);
    g.poke_f32(kEyeStep, 4.0f);
    g.poke_f32(kEyeBottom, 10.0f);
    g.poke_f32(kSpinLow, 0.0f);
    g.poke_f32(kSpinStep, 1.0f);
    g.poke_f32(kSpinHigh, 5.0f);
    g.poke_f32(kEyeZ, -50.0f);
    g.poke_f32(kTurnPeriod, 360.0f);
    g.poke_f32(kTurnFactor, 3.25f);
    const float swing[8] = {0.0f, 0.1f, 0.2f, -0.1f, 0.4f, 0.3f, -0.5f, 0.2f};
    for (uint32_t i = 0; i < 8; ++i) g.poke_f32(kLightSwing + 4 * i, swing[i]);
    g.poke_f32(kShowroomTarget, 0.0f);
    g.poke_f32(kShowroomTarget + 4, 5.0f);
    g.poke_f32(kShowroomTarget + 8, 0.0f);
    g.poke_f32(kEyeHeight, 20.0f);
    g.poke_f32(kSpinSpeed, 2.0f);
    g.poke_string(kFmtCarFile, "car%d.img");
    g.poke_string(kFmtTireFile, "tire%d.img");
    g.poke_string(kFmtNoReadFile, "cannot read raw file\n");
    g.poke_string(kFmtNoWriteFile, "cannot write raw file\n");

    identity(g, kMatrixTemplate);
    identity(g, kReferenceMatrix);
    g.poke32(kLightTable, kLightTableWord0);
    // Starts at 1 because kLightRoutines[0] is 0 and would overwrite the value just put in word 0.
    for (uint32_t code = 1; code <= 6; ++code) g.poke32(kLightTable + 4 * code, kLightRoutines[code]);
    g.poke_f32(kFixedNormal + 0, 0.0f);
    g.poke_f32(kFixedNormal + 4, 1.0f);
    g.poke_f32(kFixedNormal + 8, 0.0f);

    g.poke_string(kFmtNoBitmap, "no mirror bitmap\n");
    g.poke_string(kFmtTextureMissing, "texture not in set\n");
    // Up to 13 characters and a terminating zero fit here before kFmtUnknownType begins, 14 bytes
    // on.
    g.poke_string(kFmtType9, "type 9\n");
    g.poke_string(kFmtUnknownType, "type %d?\n");
}

}  // namespace tessel::testbed::scene_image
