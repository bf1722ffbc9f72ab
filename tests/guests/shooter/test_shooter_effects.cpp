// The shooter's sound effects on the real IFF and audio folios: the bank
// built from five AIFF files, the rotation over voices 1..7, voices named by
// the caller, the pan gains, and what is out of range.
#include <string>

#include "support/dspp_builder.h"
#include "support/isolated_scenario.h"
#include "tests/guests/shooter/shooter_sound_fixture.h"

using namespace tessel;
using namespace tessel::testbed;

extern "C" {
uint64_t FN_blastfield_CreateInstrument__120ec(PPCContext* ctx);
uint64_t FN_blastfield_CreateKnob__12130(PPCContext* ctx);
uint64_t FN_blastfield_CreateInstrumentVA__12124(PPCContext* ctx);
uint64_t FN_blastfield_CreateSampleVA__12170(PPCContext* ctx);
uint64_t FN_blastfield_CreateAttachmentVA__120a0(PPCContext* ctx);
}

namespace {

namespace dasm = tessel::testbed::dasm;

constexpr uint32_t kInit = 0x2cd248, kPlay = 0x2cd704, kPreassigned = 0x2cd81c;
constexpr uint32_t kVoiceSample = 0x2dc8d0, kVoiceInstrument = 0x2dc910, kEffectInfo = 0x2dc938,
                   kEffectSample = 0x2dc9b0, kNextVoice = 0x2dc9cc, kMixerGain = 0x2dc9d0,
                   kMixer = 0x2dc930;
constexpr uint32_t kNames = 0x3b0000, kNameTable = 0x3b0400;
constexpr float kPanBase = 1.25f;

class Effects : public shooter_sound::SoundBed {
protected:
    void SetUp() override {
        SoundBed::SetUp();
        plant_loader_image();
        TestGuest& g = guest();
        plant_effect_bank_image(kPanBase);
        for (uint32_t e = 0; e < 5; ++e) {
            shooter_sound::Aiff a;
            a.data = std::string(2 * (e + 2), static_cast<char>(e + 1));
            folders.write_data("fx" + std::to_string(e) + ".aiff", a.bytes());
            g.poke_string(kNames + 0x40 * e, "/fx" + std::to_string(e) + ".aiff");
            g.poke32(kNameTable + 4 * e, kNames + 0x40 * e);
        }
    }
    RunResult init(uint32_t count = 5) { return run(kInit, {count, kNameTable}); }
    // The voice whose sample the last play re-pointed.
    uint32_t last_voice() {
        const auto infos = bed.selectors(6, 46);
        if (infos.empty()) return 99;
        for (uint32_t v = 0; v < 8; ++v)
            if (guest().peek32(kVoiceSample + 4 * v) == infos.back().r(3)) return v;
        return 98;
    }
    float gain(uint32_t part) { return gk_live_item(guest().peek32(kMixerGain))->knob_values[part]; }
    // The set-up run to the end of the task it is to give (status -1): the
    // messages it printed.
    std::vector<CallRecord> init_until_exit() {
        bed.clear_log();
        const RunResult r = init();
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, -1);
        return bed.selectors(1, 309);
    }
};

TEST_F(Effects, InitLoadsTheFilesAndStartsTheBank) {
    // Each effect's info list (address, size, end) is built whole over
    // whatever lay there.
    for (uint32_t a = kEffectInfo; a < kEffectInfo + 24 * 5; a += 4) guest().poke32(a, 0xa5a5a5a5u);
    const RunResult r = init();
    ASSERT_FALSE(r.exited) << bed.printed();
    EXPECT_TRUE(bed.selectors(1, 309).empty()) << bed.printed();
    for (uint32_t e = 0; e < 5; ++e) {
        const GuestItemRecord* s = gk_live_item(guest().peek32(kEffectSample + 4 * e));
        ASSERT_NE(s, nullptr) << e;
        EXPECT_EQ(guest().peek32(kEffectInfo + 24 * e + 4), s->sample_address) << e;
        EXPECT_EQ(guest().peek32(kEffectInfo + 24 * e + 12), 2 * (e + 2)) << e;
        EXPECT_EQ(guest().peek32(kEffectInfo + 24 * e), 36u) << e;
        EXPECT_EQ(guest().peek32(kEffectInfo + 24 * e + 8), 35u) << e;
        EXPECT_EQ(guest().peek32(kEffectInfo + 24 * e + 16), 0u) << e;
    }
    for (uint32_t v = 0; v < 8; ++v) EXPECT_EQ(gk_live_item(guest().peek32(kVoiceInstrument + 4 * v))->voices_active, 1) << v;
    // The mixer, then the eight voices, each started with no tag list.
    const auto starts = bed.selectors(6, 69);
    ASSERT_EQ(starts.size(), 9u);
    EXPECT_EQ(starts[0].r(3), guest().peek32(kMixer));
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(starts[i].r(4), 0u) << i;
        if (i > 0) {
            EXPECT_EQ(starts[i].r(3), guest().peek32(kVoiceInstrument + 4 * (i - 1))) << i;
        }
    }
    EXPECT_EQ(guest().peek32(kNextVoice), 1u);
    // One sample made per voice, beside the five effects' own.
    size_t samples = 0;
    for (const CallRecord& c : bed.selectors(1, 119))
        if (c.r(3) == 1028) ++samples;
    EXPECT_EQ(samples, 5u + 8u);
    const GuestItemRecord* gain = gk_live_item(guest().peek32(kMixerGain));
    ASSERT_NE(gain, nullptr);
    EXPECT_EQ(gain->knob_instrument, guest().peek32(kMixer)) << "the bank's mixer is kept beside its gain knob";
}

TEST_F(Effects, RotationPreassignedVoicesAndGains) {
    ASSERT_FALSE(init().exited) << bed.printed();
    std::vector<uint32_t> voices;
    for (int i = 0; i < 8; ++i) {
        run(kPlay, {2}, 0.0f);
        voices.push_back(last_voice());
        if (i == 2) {
            run(kPreassigned, {1, 0}, 0.5f);
            EXPECT_EQ(last_voice(), 0u);
        }
    }
    EXPECT_EQ(voices, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 1}));
    EXPECT_EQ(guest().peek32(kNextVoice), 2u);

    // Pan 0: left only, at C; pan C: right only.
    run(kPlay, {4}, 0.0f);
    EXPECT_EQ(gain(2), kPanBase);
    EXPECT_EQ(gain(10), 0.0f);
    run(kPlay, {4}, kPanBase);
    EXPECT_EQ(gain(3), 0.0f);
    EXPECT_EQ(gain(11), kPanBase);
    const GuestItemRecord* voice = gk_live_item(guest().peek32(kVoiceSample + 12));
    const GuestItemRecord* effect = gk_live_item(guest().peek32(kEffectSample + 16));
    EXPECT_EQ(voice->sample_address, effect->sample_address) << "re-pointed at effect 4";
    EXPECT_EQ(voice->sample_size, effect->sample_size);

    // Effects past 4 and voices past 7 are ignored.
    bed.clear_log();
    run(kPlay, {5}, 0.0f);
    run(kPreassigned, {0, 8}, 0.0f);
    EXPECT_TRUE(bed.selectors(6, 46).empty());
    EXPECT_EQ(guest().peek32(kNextVoice), 4u);
}

// A mixer or voice instrument that will not start ends the task with the
// message for it (the voice's number with the voice's).
TEST_F(Effects, AnInstrumentThatWillNotStartEndsTheTask) {
    int starts = 0, refused = 0;
    bed.before_selector(6, 69, [&](PPCContext* c) {
        if (++starts == refused) c->r[3] = 0x7ffffff0u;
    });
    const struct {
        int refused;
        uint32_t message, voice;
    } cases[] = {{1, 0x2cda5e, 0}, {4, 0x2cda82, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refused);
        starts = 0;
        refused = c.refused;
        const auto prints = init_until_exit();
        ASSERT_FALSE(prints.empty());
        EXPECT_EQ(prints.back().r(3), c.message);
        if (c.message == 0x2cda82) {
            EXPECT_EQ(prints.back().r(4), c.voice);
        }
    }
}

// An effect whose sample's figures the folio refuses ends the task with
// that message, before any further effect is loaded.
TEST_F(Effects, RefusedSampleFiguresEndTheTask) {
    bed.selector(6, 28, [](PPCContext*) { return 0xfffffff0u; });
    const auto prints = init_until_exit();
    ASSERT_EQ(prints.size(), 1u) << bed.printed();
    EXPECT_EQ(prints[0].r(3), 0x2cd914u);
    EXPECT_EQ(prints[0].pc, 0xd2f4u);
    EXPECT_EQ(bed.selectors(6, 28).size(), 1u);
}

// A bank part the folio refuses ends the task from that part's own branch
// with its message (a voice's with the voice's number); the parts before it
// are the folio's own. The five effect loads make samples first.
TEST_F(Effects, ARefusedBankPartEndsTheTaskFromItsBranch) {
    const struct {
        const char* what;
        uint32_t glue;
        RecompFn real;
        int refused;
        uint32_t message, site, voice;
    } cases[] = {
        {"mixer", 0x2d20ec, FN_blastfield_CreateInstrument__120ec, 1, 0x2cd965, 0xd360, 0},
        {"gain knob", 0x2d2130, FN_blastfield_CreateKnob__12130, 1, 0x2cd993, 0xd390, 0},
        {"voice instrument", 0x2d2124, FN_blastfield_CreateInstrumentVA__12124, 3, 0x2cd9d6, 0xd3f0, 2},
        {"voice sample", 0x2d2170, FN_blastfield_CreateSampleVA__12170, 5 + 3, 0x2cda26, 0xd480, 2},
        {"attachment", 0x2d20a0, FN_blastfield_CreateAttachmentVA__120a0, 3, 0x2cda40, 0xd4c4, 2},
    };
    uint32_t refusing = 0;
    int calls = 0, refused = 0;
    for (const auto& c : cases)
        bed.fake(c.glue, [&, glue = c.glue, real = c.real](PPCContext* ctx) {
            if (glue == refusing && ++calls == refused)
                ctx->r[3] = 0xfffffff0u;
            else
                real(ctx);
        });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refusing = c.glue;
        calls = 0;
        refused = c.refused;
        const auto prints = init_until_exit();
        ASSERT_EQ(prints.size(), 1u) << bed.printed();
        EXPECT_EQ(prints[0].r(3), c.message);
        EXPECT_EQ(prints[0].pc, c.site);
        if (c.voice) {
            EXPECT_EQ(prints[0].r(4), c.voice);
        }
    }
    // A connection the folio refuses (its mixer named wrong) for voice 2.
    refusing = 0;
    int connections = 0;
    bed.before_selector(6, 57, [&](PPCContext* ctx) {
        if (++connections == 3) ctx->r[6] = 0x7ffffff0u;
    });
    const auto prints = init_until_exit();
    ASSERT_EQ(prints.size(), 1u) << bed.printed();
    EXPECT_EQ(prints[0].r(3), 0x2cda01u);
    EXPECT_EQ(prints[0].r(4), 2u);
    EXPECT_EQ(prints[0].pc, 0xd43cu);
}

// A mixer template or voice template the folio refuses ends the task with
// its own message from its own branch, before any instrument is made of it.
TEST_F(Effects, ARefusedTemplateEndsTheTask) {
    const struct {
        const char* what;
        uint32_t call_site, message, site;
    } cases[] = {
        // The voice template first: the mixer's refusal, once set, comes earlier.
        {"voice template", 0xd3a8, 0x2cd9bc, 0xd3bc},
        {"mixer template", 0xd320, 0x2cd947, 0xd334},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        bed.site(c.call_site, [](PPCContext*) { return 0xfffffff0u; });
        const auto prints = init_until_exit();
        ASSERT_EQ(prints.size(), 1u) << bed.printed();
        EXPECT_EQ(prints[0].r(3), c.message);
        EXPECT_EQ(prints[0].pc, c.site);
        EXPECT_TRUE(bed.selectors(6, 69).empty()) << "nothing started";
    }
}

TEST_F(Effects, AMissingFileEndsTheTask) {
    guest().poke_string(kNames + 0x40 * 3, "/missing.aiff");
    const RunResult r = init();
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(bed.selectors(1, 309).empty());
}

// Calls out of range are told once for the whole run, with the first call's
// effect and voice; voice 7 and effect 4 are in range and play silently.
TEST_F(Effects, OutOfRangeCallsAreToldOnce) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        CHECK_THAT(c, !init().exited);
        bed.clear_log();
        testing::internal::CaptureStderr();
        run(kPreassigned, {4, 7}, 0.0f);
        run(kPreassigned, {0, 8}, 0.0f);
        run(kPlay, {5}, 0.0f);
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, err.find("[shooter-sound] effect 0 on voice 8 is out of range; ignored\n") != std::string::npos);
        CHECK_THAT(c, err.find("[shooter-sound]") == err.rfind("[shooter-sound]"));
        CHECK_THAT(c, bed.selectors(6, 46).size() == 1u);
    });
}

}  // namespace
