// The 3D sound pool, the DSP report and the race sound graph on the real
// audio folio.
#include <algorithm>
#include <cmath>

#include "sound_fixture.h"

using namespace soundt;

namespace {

using RaceGraph = SoundTest;
using RaceGraphHeard = HeardTest;

bool has_link(const std::vector<SoundBed::Link>& links, uint32_t from, uint32_t from_part, uint32_t to,
              uint32_t to_part) {
    return std::any_of(links.begin(), links.end(), [&](const SoundBed::Link& l) {
        return l.from == from && l.from_part == from_part && l.to == to && l.to_part == to_part;
    });
}

}  // namespace

TEST_F(RaceGraph, PoolKeepsItsOtherEntriesWhenOneCreationFails) {
    sound3d.fail[1] = true;
    EXPECT_EQ(bed.call(kInit3DSounds), 0u);
    EXPECT_NE(word(kPool), 0u);
    EXPECT_EQ(word(kPool + 4), 0u);
    EXPECT_NE(word(kPool + 8), 0u);
    EXPECT_NE(word(kPool + 12), 0u);
    EXPECT_EQ(reported(bed), std::vector<uint32_t>{0x12cc6d});
    ASSERT_EQ(bed.selectors(1, 311).size(), 1u);
    EXPECT_EQ(bed.selectors(1, 311)[0].r(3), 0xe18bf006u);
    for (const CallRecord& r : bed.calls_to(kCreate3DSound)) {
        EXPECT_EQ(r.r(4), 1u);
        EXPECT_EQ(r.r(5), 0x6du);
        EXPECT_EQ(r.r(6), 0u);
    }
}

TEST_F(RaceGraph, DspReportPrintsDefinedFiguresWhenEveryQueryFails) {
    // Garbage below the stack, where the report's record lies.
    for (uint32_t a = kStackTop - 0x400; a < kStackTop; a += 4) bed.guest().poke32(a, 0x77777777);
    const uint32_t sp = bed.ctx()->r[1];
    bed.call(kPrintDSPInfo);
    // The 12-byte record at +8 of the report's 32-byte frame: the word after it is not its own.
    EXPECT_EQ(word(sp - 32 + 8 + 12), 0x77777777u);
    EXPECT_EQ(bed.printed().find("DSP resources\ncode 0\ndata 0\nticks 0\noutputs 0\n") != std::string::npos, true)
        << bed.printed();
    const auto errs = bed.selectors(1, 311);
    ASSERT_EQ(errs.size(), 4u);
    for (const CallRecord& e : errs) EXPECT_EQ(e.r(3), 0xd52bf010u);
    const auto queries = bed.selectors(6, 19);
    ASSERT_EQ(queries.size(), 4u);
    for (uint32_t t = 0; t < 4; ++t) EXPECT_EQ(queries[t].r(5), t);
}

// Each line prints its query's second word; a query that succeeds without
// filling the record prints 0, not the previous query's figure.
TEST_F(RaceGraph, DspReportPrintsEachQuerysFigure) {
    bed.selector(6, 19, [this](PPCContext* c) -> uint32_t {
        if (c->r[5] % 2 == 0)
            for (uint32_t w = 0; w < 3; ++w) bed.guest().poke32(c->r[3] + 4 * w, 100 * w + c->r[5]);
        return 0;
    });
    EXPECT_EQ(bed.call(kPrintDSPInfo), 0u);
    EXPECT_NE(bed.printed().find("DSP resources\ncode 100\ndata 0\nticks 102\noutputs 0\n"), std::string::npos)
        << bed.printed();
    EXPECT_TRUE(bed.selectors(1, 311).empty());
}

TEST_F(RaceGraph, SetUpBuildsTheWholeGraphWithItsInputMap) {
    bed.call(kInit3DSounds);
    const uint32_t before = SoundBed::live_audio_items();
    const auto links_before = SoundBed::links().size();
    bed.call(kInitGameSnd, {kRaceSound});
    EXPECT_TRUE(reported(bed).empty()) << bed.printed();
    EXPECT_EQ(word(kRaceSound), 1u);
    // 8 mixers (besides the pool's four), 4 filters, 18 effects, 48 links.
    EXPECT_EQ(SoundBed::instruments_of("mixer"), 8u + 4u);
    EXPECT_EQ(SoundBed::instruments_of("svfilter.dsp"), 4u);
    EXPECT_EQ(SoundBed::instruments_of("sampler_sqs2_v1.dsp"), 18u);
    EXPECT_EQ(SoundBed::instruments_of("line_out.dsp"), 1u);
    const auto links = SoundBed::links();
    EXPECT_EQ(links.size() - links_before, 48u);

    const uint32_t out = word(kRaceSound + 4), mix_l = word(kRaceSound + 8), mix_r = word(kRaceSound + 28);
    const uint32_t fx_l = word(kRaceSound + 656), fx_r = word(kRaceSound + 676);
    EXPECT_TRUE(SoundBed::started(out));
    uint32_t out_starts = 0;
    for (const auto& st : bed.selectors(6, 69))
        if (st.r(3) == out) {
            ++out_starts;
            EXPECT_EQ(st.r(4), 0u) << "the output started with no tags";
        }
    EXPECT_EQ(out_starts, 1u);
    EXPECT_TRUE(has_link(links, mix_l, 0, out, 0));
    EXPECT_TRUE(has_link(links, mix_r, 0, out, 1));
    // The effects' inputs on both effects mixers: fx[6] on 3, fx[3] on 4.
    const uint32_t input_of[8] = {0, 1, 2, 4, 5, 6, 3, 7};
    for (uint32_t k = 0; k < 8; ++k) {
        EXPECT_TRUE(has_link(links, word(fx(k)), 0, fx_l, input_of[k])) << k;
        EXPECT_TRUE(has_link(links, word(fx(k)), 0, fx_r, input_of[k])) << k;
        EXPECT_FALSE(SoundBed::started(word(fx(k))));
        if (k < 3)
            EXPECT_EQ(bed.knob(word(fx(k) + 20)), snd::kFxAmp) << k;
        else
            EXPECT_TRUE(std::isnan(bed.knob(word(fx(k) + 20)))) << k;
    }
    // The chains: effects mixer -> pre filter -> filter (low-pass) -> master input 4.
    const uint32_t pre_l = word(kRaceSound + 624), flt_l = word(kRaceSound + 592), flt_r = word(kRaceSound + 608);
    EXPECT_TRUE(has_link(links, fx_l, 0, pre_l, 0));
    EXPECT_TRUE(has_link(links, pre_l, 0, flt_l, 0));
    EXPECT_TRUE(has_link(links, flt_l, 0, mix_l, 4));
    EXPECT_TRUE(has_link(links, flt_r, 0, mix_r, 4));
    for (const SoundBed::Link& l : links)
        if (l.from == flt_l) {
            EXPECT_EQ(l.from_port, "LowPass");
        }
    EXPECT_EQ(bed.knob(word(kRaceSound + 592 + 4)), snd::kZero);
    EXPECT_EQ(bed.knob(word(kRaceSound + 608 + 4)), snd::kZero);
    // Car voices: two effects into the voice mixer, into the pool's 3D
    // instrument, whose two outputs feed master input i.
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t c = car(i), mix = word(c), s3d_ins = word(c + 76);
        EXPECT_EQ(word(c + 20), word(kPool + 4 * i));
        EXPECT_EQ(s3d_ins, word(word(kPool + 4 * i) + 8));
        EXPECT_TRUE(has_link(links, word(c + 80), 0, mix, 0));
        EXPECT_TRUE(has_link(links, word(c + 108), 0, mix, 1));
        EXPECT_TRUE(has_link(links, mix, 0, s3d_ins, 0));
        EXPECT_TRUE(has_link(links, s3d_ins, 0, mix_l, i));
        EXPECT_TRUE(has_link(links, s3d_ins, 1, mix_r, i));
        EXPECT_EQ(bed.knob(word(c + 8)), snd::kCarMixAmp);
    }
    // Voice and race loop on master inputs 5 and 6, with their knobs.
    EXPECT_TRUE(has_link(links, word(kRaceSound + 936), 0, mix_l, 5));
    EXPECT_TRUE(has_link(links, word(kRaceSound + 964), 0, mix_r, 6));
    EXPECT_EQ(bed.knob(word(kRaceSound + 936 + 16)), snd::kVoiceRate);
    EXPECT_EQ(bed.knob(word(kRaceSound + 964 + 16)), snd::kRate);
    EXPECT_EQ(bed.knob(word(kRaceSound + 964 + 20)), snd::kZero);
    // Amplitudes: the masters at the game volume, the effects mixers fixed.
    EXPECT_FLOAT_EQ(bed.knob(word(kRaceSound + 16)), 70.0f / snd::kVolumeDivisor);
    EXPECT_FLOAT_EQ(bed.knob(word(kRaceSound + 36)), 70.0f / snd::kVolumeDivisor);
    EXPECT_EQ(bed.knob(word(kRaceSound + 664)), snd::kFxMixAmp);

    // A second set-up builds nothing.
    bed.clear_log();
    EXPECT_EQ(bed.call(kInitGameSnd, {kRaceSound}), 0u);
    EXPECT_TRUE(bed.selectors(6, 27).empty());
    EXPECT_TRUE(bed.selectors(6, 57).empty());

    // Teardown takes down every item of the set-up and leaves the pool; the
    // instruments it stops, the output last, are stopped with no tag list.
    bed.clear_log();
    bed.call(kTeardownGameSnd, {kRaceSound});
    const auto stops = bed.selectors(6, 67);
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.back().r(3), out);
    for (const CallRecord& stop : stops) EXPECT_EQ(stop.r(4), 0u) << std::hex << stop.pc;
    EXPECT_EQ(SoundBed::live_audio_items(), before);
    EXPECT_EQ(SoundBed::links().size(), links_before);
    EXPECT_EQ(word(kRaceSound), 1u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(SoundBed::live(word(word(kPool + 4 * i) + 8)));
    // A teardown of a record not ready does nothing.
    bed.guest().poke32(kRaceSound, 0);
    bed.clear_log();
    bed.call(kTeardownGameSnd, {kRaceSound});
    EXPECT_TRUE(bed.selectors(6, 17).empty());
    EXPECT_TRUE(bed.selectors(1, 164).empty());
}

TEST_F(RaceGraph, AMissingPoolEntryFailsOnlyItsVoicesThreeLinks) {
    sound3d.fail[2] = true;
    bed.call(kInit3DSounds);
    bed.clear_log();
    bed.call(kInitGameSnd, {kRaceSound});
    EXPECT_EQ(reported(bed), (std::vector<uint32_t>{0x12cc90, kMsgConnect, kMsgConnect, kMsgConnect}));
    EXPECT_EQ(word(car(2) + 20), 0u);
    EXPECT_LT(static_cast<int32_t>(word(car(2) + 76)), 0);
    const auto links = SoundBed::links();
    for (uint32_t i : {0u, 1u, 3u}) EXPECT_TRUE(has_link(links, word(car(i) + 76), 1, word(kRaceSound + 28), i));
}

TEST_F(RaceGraph, UnknownOutputTemplateFailsItsStartAndTwoLinksOnly) {
    bed.guest().poke_string(0x12c9a6, "nothing.dsp");
    build_race();
    EXPECT_EQ(reported(bed), (std::vector<uint32_t>{0x12c9b7, 0x12c9d5, kMsgConnect, kMsgConnect}));
    EXPECT_EQ(SoundBed::instruments_of("sampler_sqs2_v1.dsp"), 18u);
    EXPECT_EQ(word(kRaceSound), 1u);
}

TEST_F(RaceGraphHeard, RaceLoopIsHeardAtAGameVolumeAboveZeroAndSilentAtZero) {
    for (int8_t volume : {int8_t{7}, int8_t{0}}) {
        SCOPED_TRACE(static_cast<int>(volume));
        set_game_volume(volume);
        bed.guest().poke32(kRaceSound, 0);
        build_race();
        const uint32_t loop = word(kRaceSound + 964);
        const uint32_t sample = bed.square_sample(0x3c0000, 4000);
        ASSERT_NE(sample, 0u);
        // The race session attaches the sample and starts the loop; the
        // race update gives it its amplitude.
        const uint32_t att = bed.call(0x173394, {loop, sample, 0});
        ASSERT_GT(static_cast<int32_t>(att), 0);
        in_guest(
            [](PPCContext* c) -> uint64_t {
                const uint32_t ins = c->r[3], amp = c->r[4];
                c->f[1] = 1.0f;
                os_call(c, 6, 70, 0x117c00, {amp, 0});
                os_call(c, 6, 69, 0x117c10, {ins, 0});
                return 0;
            },
            {loop, word(kRaceSound + 964 + 20)});
        EXPECT_TRUE(SoundBed::started(loop));
        const int peak = SoundBed::peak(bed.mix_ticks(3));
        if (volume > 0)
            EXPECT_EQ(peak, 8400);  // the square's 12000 at the game volume 0.7
        else
            EXPECT_EQ(peak, 0);
        bed.call(kTeardownGameSnd, {kRaceSound});
        bed.mix_ticks(2);  // what the ring still held
    }
}
