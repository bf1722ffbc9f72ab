// The sound building blocks on the real audio folio: mono mixers, mono
// effects and state-variable filters, their reports and their results.
#include <gtest/gtest.h>

#include <cmath>

#include "kernel/os/gk_state.h"
#include "support/sound_bed.h"
#include "support/sound_constants.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;
namespace snd = tessel::testbed::sound;

namespace {

constexpr uint32_t kCreateMixer = 0x1291ac, kDeleteMixer = 0x1293b8, kInitSfx = 0x12a480, kInitSfxSqs2 = 0x12a594,
                   kFreeSfx = 0x12a85c, kInitFilter = 0x12a6a8, kFreeFilter = 0x12a8d8;
constexpr uint32_t kRec = 0x400000;

// The messages of the error lines, in printed order.
std::vector<uint32_t> reported(const SoundBed& bed) {
    std::vector<uint32_t> msgs;
    for (const CallRecord& r : bed.selectors(1, 309))
        if (r.r(3) == 0x12c9b3) msgs.push_back(r.r(4));
    return msgs;
}

}  // namespace

TEST(SoundBlocks, MixerBuildsStartedWithEveryGainAndItsAmplitude) {
    SoundBed bed;
    EXPECT_EQ(bed.call(kCreateMixer, {kRec, 3, 1, 0x177}, {0.25f}), 0u);
    EXPECT_EQ(bed.guest().peek32(kRec + 16), 0x03010001u);
    const uint32_t ins = bed.guest().peek32(kRec), tmpl = bed.guest().peek32(kRec + 4);
    const uint32_t amp = bed.guest().peek32(kRec + 8), gain = bed.guest().peek32(kRec + 12);
    for (uint32_t item : {ins, tmpl, amp, gain}) EXPECT_TRUE(SoundBed::live(item)) << std::hex << item;
    EXPECT_TRUE(SoundBed::started(ins));
    const auto starts = bed.selectors(6, 69);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].r(3), ins);
    EXPECT_EQ(starts[0].r(4), 0u) << "started with no tags";
    EXPECT_EQ(bed.knob(amp), 0.25f);
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(bed.knob(gain, k), snd::kOne) << k;
    EXPECT_TRUE(std::isnan(bed.knob(gain, 3)));
    // The instrument is made with the low byte of the priority as tag 39.
    const auto va = bed.selectors(1, 90);
    ASSERT_EQ(va.size(), 1u);
    EXPECT_EQ(va[0].r(4), 39u);
    EXPECT_EQ(va[0].r(5), 0x77u);
    EXPECT_EQ(va[0].r(6), 0u);  // and the tag list ends there
    EXPECT_TRUE(reported(bed).empty()) << bed.printed();

    EXPECT_EQ(bed.call(kDeleteMixer, {kRec}), 0u);
    for (uint32_t item : {ins, tmpl, amp, gain}) EXPECT_FALSE(SoundBed::live(item));
    EXPECT_EQ(bed.guest().peek32(kRec), ins);  // the record keeps the dead items
    EXPECT_TRUE(reported(bed).empty()) << bed.printed();
}

TEST(SoundBlocks, MixerFailuresAreReportedInOrderAndTheFirstIsTheResult) {
    constexpr uint32_t kTmpl = 0x12cbf6, kKnob = 0x12ca12, kAmpSet = 0x12cc22, kStart = 0x12c9d5;
    struct Case {
        const char* name;
        uint32_t inputs, flags;
        std::vector<uint32_t> messages;
        std::vector<uint32_t> sites;  // the call site of each report
        uint32_t result_field;  // the record word whose error is the result
    };
    const Case cases[] = {
        // No inputs: the template is refused, the instrument creation then
        // gives 0 (not a live template), and every later step fails on it.
        {"zero inputs", 0, 1, {kTmpl, kKnob, kKnob, kAmpSet, kStart},
         {0x291f4, 0x29260, 0x292c4, 0x292f0, 0x29320}, 4},
        // Flags 0: no amplitude knob, so its creation and setting fail; the
        // mixer still starts.
        {"flags 0", 2, 0, {kKnob, kAmpSet}, {0x292c4, 0x292f0}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoundBed bed;
        const uint32_t result = bed.call(kCreateMixer, {kRec, c.inputs, c.flags, 100}, {0.5f});
        EXPECT_EQ(reported(bed), c.messages) << bed.printed();
        EXPECT_EQ(result, bed.guest().peek32(kRec + c.result_field));
        EXPECT_LT(static_cast<int32_t>(result), 0);
        // Each report is followed by the error code of its step.
        EXPECT_EQ(bed.selectors(1, 311).size(), c.messages.size());
        EXPECT_EQ(bed.selectors(1, 311)[0].r(3), result);
        std::vector<uint32_t> sites;
        for (const CallRecord& r : bed.selectors(1, 309)) sites.push_back(r.pc);
        EXPECT_EQ(sites, c.sites);
        if (c.inputs == 0) {
            EXPECT_EQ(bed.selectors(6, 70).size(), 1u) << "only the amplitude is set: no gain loop";
        }
        if (c.flags == 0) {
            EXPECT_TRUE(SoundBed::started(bed.guest().peek32(kRec)));
            EXPECT_EQ(bed.knob(bed.guest().peek32(kRec + 12), 1), snd::kOne);
        }
    }
}

// A refused mixer instrument is reported and is the result, though every
// later step fails on its error word too.
TEST(SoundBlocks, ARefusedMixerInstrumentIsReportedAndIsTheResult) {
    constexpr uint32_t kCreateInstrumentVA = 0x17376c, kCreateKnob = 0x173778;
    constexpr uint32_t kNoInstrument = 0xE1460101u, kNoKnob = 0xE1460202u;
    TranslatedBed bed;
    bed.selector(6, 8, [](PPCContext*) { return 0x7101u; });  // the mixer's template
    bed.fake(kCreateInstrumentVA, [](PPCContext* c) { c->r[3] = kNoInstrument; });
    bed.fake(kCreateKnob, [](PPCContext* c) { c->r[3] = kNoKnob; });
    const uint32_t result = bed.call(kCreateMixer, {kRec, 2, 1, 100}, {0.5f});
    EXPECT_EQ(result, kNoInstrument);
    EXPECT_EQ(bed.guest().peek32(kRec), kNoInstrument);
    std::vector<uint32_t> messages;
    for (const CallRecord& r : bed.selectors(1, 309))
        if (r.r(3) == 0x12c9b3) messages.push_back(r.r(4));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0], 0x12cc0au) << "the instrument's line first";
}

TEST(SoundBlocks, DeletingAMixerTwiceReportsEveryStepOfTheSecond) {
    SoundBed bed;
    bed.call(kCreateMixer, {kRec, 2, 1, 100}, {1.0f});
    bed.call(kDeleteMixer, {kRec});
    EXPECT_TRUE(reported(bed).empty());
    std::vector<uint8_t> before(20);
    for (uint32_t i = 0; i < 20; ++i) before[i] = bed.guest().peek8(kRec + i);
    bed.clear_log();
    EXPECT_EQ(bed.call(kDeleteMixer, {kRec}), 0u);
    EXPECT_EQ(reported(bed), (std::vector<uint32_t>{0x12cc2e, 0x12cc3d, 0x12cc3d, 0x12cc48, 0x12cc59}));
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(bed.guest().peek8(kRec + i), before[i]);
}

TEST(SoundBlocks, EffectLoadsSilentWithItsRateAndKeepsTheCallersWords) {
    for (uint32_t fn : {kInitSfx, kInitSfxSqs2}) {
        SoundBed bed;
        bed.guest().poke32(kRec + 4, 0xa7a7);    // att
        bed.guest().poke32(kRec + 8, 0x5a5a);    // sample
        bed.guest().poke32(kRec + 12, 0x1212);   // unused
        bed.guest().poke32(kRec + 24, 1);        // active
        EXPECT_EQ(bed.call(fn, {kRec, 104}), 0u);
        const uint32_t ins = bed.guest().peek32(kRec);
        ASSERT_TRUE(SoundBed::live(ins));
        EXPECT_FALSE(SoundBed::started(ins));
        EXPECT_STREQ(gk_live_item(gk_live_item(ins)->template_item)->name,
                     fn == kInitSfx ? "sampler_16_v1.dsp" : "sampler_sqs2_v1.dsp");
        EXPECT_EQ(bed.knob(bed.guest().peek32(kRec + 16)), snd::kRate);
        EXPECT_TRUE(SoundBed::live(bed.guest().peek32(kRec + 20)));
        EXPECT_TRUE(std::isnan(bed.knob(bed.guest().peek32(kRec + 20))));  // amplitude not set
        EXPECT_EQ(bed.guest().peek32(kRec + 24), 0u);
        EXPECT_EQ(bed.guest().peek32(kRec + 4), 0xa7a7u);
        EXPECT_EQ(bed.guest().peek32(kRec + 8), 0x5a5au);
        EXPECT_EQ(bed.guest().peek32(kRec + 12), 0x1212u);
        EXPECT_TRUE(reported(bed).empty()) << bed.printed();

        // Free: the sampler and its knobs go, every word but the sample's
        // (and the unused one) is cleared; a second free reports its unload.
        const uint32_t rate = bed.guest().peek32(kRec + 16);
        bed.guest().poke32(kRec + 24, 1);  // playing
        EXPECT_EQ(bed.call(kFreeSfx, {kRec}), 0u);
        EXPECT_FALSE(SoundBed::live(ins));
        EXPECT_FALSE(SoundBed::live(rate));
        for (uint32_t off : {0u, 4u, 16u, 20u, 24u}) EXPECT_EQ(bed.guest().peek32(kRec + off), 0u) << off;
        EXPECT_EQ(bed.guest().peek32(kRec + 8), 0x5a5au);
        EXPECT_TRUE(reported(bed).empty());
        EXPECT_EQ(bed.call(kFreeSfx, {kRec}), 0u);
        EXPECT_EQ(reported(bed), std::vector<uint32_t>{0x12cd00});
        for (uint32_t off : {0u, 4u, 16u, 20u, 24u}) EXPECT_EQ(bed.guest().peek32(kRec + off), 0u) << off;
    }
}

TEST(SoundBlocks, EffectWhoseSamplerCannotLoadReportsEachStepAndGivesTheLoadError) {
    SoundBed bed;
    const uint32_t result = bed.call(kInitSfxSqs2, {kRec, 201});  // priority above 200
    EXPECT_EQ(reported(bed), (std::vector<uint32_t>{0x12c9f9, 0x12ca12, 0x12ca12}));
    EXPECT_LT(static_cast<int32_t>(result), 0);
    EXPECT_EQ(result, bed.guest().peek32(kRec));
}

TEST(SoundBlocks, FilterRunsWithItsKnobsAtUnitAndFreesEvenAfterAFailedInit) {
    SoundBed bed;
    EXPECT_EQ(bed.call(kInitFilter, {kRec}), 0u);
    const uint32_t ins = bed.guest().peek32(kRec);
    EXPECT_TRUE(SoundBed::started(ins));
    ASSERT_EQ(bed.selectors(6, 69).size(), 1u);
    EXPECT_EQ(bed.selectors(6, 69)[0].r(4), 0u) << "started without tags";
    for (uint32_t off : {4u, 8u, 12u}) EXPECT_EQ(bed.knob(bed.guest().peek32(kRec + off)), snd::kOne) << off;
    EXPECT_STREQ(gk_live_item(bed.guest().peek32(kRec + 8))->name, "Resonance");
    EXPECT_EQ(bed.call(kFreeFilter, {kRec}), 0u);
    EXPECT_FALSE(SoundBed::live(ins));
    EXPECT_TRUE(bed.guest().all_zero(kRec, 16));
    EXPECT_TRUE(reported(bed).empty()) << bed.printed();

    // A record holding the error codes of a failed init.
    for (uint32_t off = 0; off < 16; off += 4) bed.guest().poke32(kRec + off, 0xd52bf105u);
    EXPECT_EQ(bed.call(kFreeFilter, {kRec}), 0u);
    EXPECT_EQ(reported(bed), (std::vector<uint32_t>{0x12cc3d, 0x12cc3d, 0x12cc3d, 0x12cc48}));
    EXPECT_TRUE(bed.guest().all_zero(kRec, 16));
}

// A filter whose template cannot load: every later step fails on the error
// word and is reported, the load's error first, and the init gives it.
TEST(SoundBlocks, FilterWhoseTemplateCannotLoadReportsEveryStepAndGivesTheLoadError) {
    SoundBed bed;
    bed.guest().poke_string(0x12ccdf, "no_such_filter.dsp");
    const uint32_t result = bed.call(kInitFilter, {kRec});
    EXPECT_LT(static_cast<int32_t>(result), 0);
    EXPECT_EQ(result, bed.guest().peek32(kRec));
    EXPECT_EQ(reported(bed), (std::vector<uint32_t>{0x12c9f9, 0x12ca12, 0x12ca12, 0x12ca12, 0x12c9d5}));
    // Each knob's report comes from its own step.
    std::vector<uint32_t> sites;
    for (const CallRecord& r : bed.selectors(1, 309)) sites.push_back(r.pc);
    EXPECT_EQ(sites, (std::vector<uint32_t>{0x2a6dc, 0x2a70c, 0x2a74c, 0x2a78c, 0x2a83c}));
}
