// The music thread with its real sound player and spooler on the real
// kernel, audio folio and IFF folio, the mixer on its diagnostic clock:
// fixed piece 1, a synthetic AIFF file, plays from its begin marker and
// loops gap-free, and quit leaves nothing of the thread behind.
#include <cmath>

#include "support/sound_constants.h"
#include "support/sound_file_maker.h"
#include "tests/game/sound_libs/sound_libs_fixture.h"

namespace {
using namespace sound_libs_test;

namespace snd = tessel::testbed::sound;

constexpr uint32_t kCreateThreadFn = 0x1289e8, kStartMusic = 0x128ad4, kShutdown = 0x128d50;
constexpr uint32_t kThread = 0x17d6e8, kFixed = 0x17d724;
constexpr uint32_t kSamplerName = 0x12c9e5;
constexpr uint32_t kOptionsPtr = 0x17d930, kOptions = 0x3f8000;
constexpr uint32_t kFrames = 3001;  // the piece: loop points fall inside mixer ticks

// Frame i of the piece: a different wave on each side, loud at frame 0.
int16_t piece(uint32_t i, int side) {
    const double a = side == 0 ? 12000.0 : 7000.0, f = side == 0 ? 0.013 : 0.031;
    return static_cast<int16_t>(std::lround(a * std::cos(f * i) + (side == 0 ? 0.0 : 900.0 * (i % 7))));
}

class MusicPlayback : public SoundLibsTest {
protected:
    void SetUp() override {
        SoundLibsTest::SetUp();
        plant_file_image();
        bed.guest().poke32(kOptionsPtr, kOptions);
        bed.guest().poke8(kOptions + 6, 10);  // music at full volume: 1.0
        // The stereo sampler the image names: the folio's fixed-rate 16-bit
        // one, which the host plays sample for sample (the image's own
        // variable-rate one runs a DSP program the disc supplies).
        bed.guest().poke_string(kSamplerName, "sampler_16_f2.dsp");
        snd::Aiff f;
        f.channels = 2;
        f.data.clear();
        for (uint32_t i = 0; i < kFrames; ++i)
            for (int side = 0; side < 2; ++side) f.data += snd::be16(static_cast<uint16_t>(piece(i, side)));
        bed.folders().write_data(snd::kFixedPieceFiles[0], f.bytes());
    }
};

TEST_F(MusicPlayback, PieceOneLoopsWithoutAGapAndQuitLeavesNothing) {
    const tessel::testbed::KernelUse before = bed.use();
    // The game's main task: creates the thread, starts piece 1, then waits
    // for the test before it quits the music.
    Script& main = start_task([&](PPCContext* c) {
        on(c, kCreateThreadFn);
        on(c, kStartMusic, {1});
        checkpoint(c, 1);
        on(c, kShutdown);
        checkpoint(c, 2);
    });
    ASSERT_TRUE(reached(main, 1));
    const uint32_t thread = rd32(ctx(), kThread);
    ASSERT_GT(static_cast<int32_t>(thread), 0);
    ASSERT_NE(rd32(ctx(), kFixed + 4), 0u) << "piece 1 was added";
    ASSERT_TRUE(bed.quiet());

    // Each tick: mix, let the folio signal finished buffers, then let the
    // thread refill before the next tick (its buffers hold one pass of the
    // piece each, so three passes are in flight).
    std::vector<int16_t> out;
    for (int t = 0; t < 20; ++t) {
        const std::vector<int16_t> tick = play(1);
        out.insert(out.end(), tick.begin(), tick.end());
        ASSERT_TRUE(bed.quiet()) << "tick " << t;
    }
    size_t start = 0;
    while (start + 1 < out.size() && out[start] == 0 && out[start + 1] == 0) start += 2;
    ASSERT_LT(start + 1, out.size()) << "the music stayed silent";
    EXPECT_EQ(out[start], piece(0, 0)) << "from the begin marker, at volume 1";
    const uint32_t heard = static_cast<uint32_t>((out.size() - start) / 2);
    ASSERT_GT(heard, 4 * kFrames) << "four passes and more";
    for (uint32_t f = 0; f < heard; ++f)
        for (int side = 0; side < 2; ++side)
            ASSERT_NEAR(out[start + 2 * f + side], piece(f % kFrames, side), 1)
                << "frame " << f << " (pass " << f / kFrames << ") side " << side;

    // Quit: the thread ends and takes its player, instruments, signals and
    // metronome with it.
    resume(main);
    ASSERT_TRUE(reached(main, 2));
    ASSERT_TRUE(wait_for([&] { return ended(thread); })) << "the music thread still runs";
    resume(main);
    ASSERT_TRUE(wait_for([&] { return main.done.load(); }));
    ASSERT_TRUE(bed.settle());
    EXPECT_EQ(bed.use(), before);
    EXPECT_EQ(tessel::testbed::SoundBed::live_audio_items(), 0u);
    EXPECT_EQ(rd32(ctx(), kThread), 0u);
}

}  // namespace
