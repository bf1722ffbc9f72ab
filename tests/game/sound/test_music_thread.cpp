// The music thread and its commands on the real kernel and audio folio, the
// sound player faked at its guest addresses and the command wait answered
// from a script of signals.
#include <algorithm>
#include <deque>
#include <functional>
#include <sstream>

#include "sound_fixture.h"
#include "support/isolated_scenario.h"

using namespace soundt;

namespace {

constexpr uint32_t kThreadFunc = 0x128108, kCreateThreadFn = 0x1289e8, kStartMusic = 0x128ad4,
                   kSetVolume = 0x128ca0, kStopMusic = 0x128d14, kShutdown = 0x128d50;
constexpr uint32_t kSpCreatePlayer = 0x16f0c0, kSpDeletePlayer = 0x16efd4, kSpAddSoundFile = 0x16f7e8,
                   kSpGetPlayerSignalMask = 0x16dcbc, kSpSetDefaultDecision = 0x16dcac, kSpBranchAtMarker = 0x16e8b8,
                   kSpStartReading = 0x16e854, kSpStartPlayingVA = 0x170238, kSpService = 0x16e5f4, kSpStop = 0x16e19c,
                   kSpFindMarkerName = 0x16e1d8;
constexpr uint32_t kCreateTimer = 0x1739a0;
constexpr uint32_t kThread = 0x17d6e8, kVolume = 0x17d6ec, kIndex = 0x17d6f0, kLevel = 0x17d6e4,
                   kThreshold1 = 0x17d77c, kThreshold2 = 0x17d780, kFixed = 0x17d724, kLevel1 = 0x17d6f4;
constexpr uint32_t kSigStart = 0x187738, kSigStop = 0x18773c, kSigVolume = 0x187740, kCreator = 0x187744,
                   kSigReady = 0x187748, kSigQuit = 0x18774c;
constexpr uint32_t kPlayer = 0x3e8000, kTimer = 0x7777, kPlayerMask = 0x40000000;
constexpr uint32_t kBegin = 0x16f29c, kEnd = 0x16f2a4;

using Step = std::function<uint32_t(PPCContext*)>;

class MusicThread : public SoundTest {
protected:
    void SetUp() override {
        SoundTest::SetUp();
        bed.guest().poke_string(kBegin, "begin");
        bed.guest().poke_string(kEnd, "end");
        bed.fake(kSpCreatePlayer, [](PPCContext* c) {
            wr32(c, c->r[3], kPlayer);
            c->r[3] = 0;
        });
        bed.fake(kSpAddSoundFile, [this](PPCContext* c) {
            files.push_back(bed.guest().peek_string(c->r[5]));
            wr32(c, c->r[3], 0x3e9000 + 0x100 * sounds++);
            c->r[3] = 0;
        });
        bed.fake(kSpGetPlayerSignalMask, [](PPCContext* c) { c->r[3] = kPlayerMask; });
        bed.fake(kCreateTimer, [this](PPCContext* c) { c->r[3] = timer; });
        for (uint32_t a : {kSpDeletePlayer, kSpSetDefaultDecision, kSpBranchAtMarker, kSpStartReading,
                           kSpStartPlayingVA, kSpService, kSpStop, kSpFindMarkerName})
            bed.fake(a);
        bed.kernel(142, [](PPCContext*) { return 0u; });  // SendIO of the fake timer request
        bed.site(0x28758, [this](PPCContext* c) -> uint32_t {
            waits.push_back(c->r[3]);
            if (script.empty()) return word(kSigQuit);
            Step s = script.front();
            script.pop_front();
            return s(c);
        });
    }
    // Script steps: the signal the wait returns.
    Step sig(uint32_t signal_word) {
        return [this, signal_word](PPCContext*) { return word(signal_word); };
    }
    Step tick() {
        return [](PPCContext* c) { return c->r[27]; };
    }
    // A start command as sndStartMusic leaves it: index and volume, then the signal.
    Step start(uint32_t index, float volume) {
        return [this, index, volume](PPCContext*) {
            bed.guest().poke32(kIndex, index);
            bed.guest().poke_f32(kVolume, volume);
            return word(kSigStart);
        };
    }
    RunResult run_thread() {
        // Distinct saved registers, so that each must come back from its own slot.
        for (uint32_t n = 24; n <= 31; ++n) bed.ctx()->r[n] = 0x24240000u + n;
        const RunResult r = bed.run(kThreadFunc);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        for (uint32_t n = 24; n <= 31; ++n) EXPECT_EQ(bed.ctx()->r[n], 0x24240000u + n) << "r" << n;
        EXPECT_FALSE(r.exited);
        return r;
    }
    float knob_value() { return bed.knob(bed.ctx()->r[29]); }
    std::vector<float> amplitudes() {
        std::vector<float> a;
        for (const CallRecord& r : bed.selectors(6, 70)) a.push_back(r.f1);
        return a;
    }
    std::vector<uint32_t> args(uint32_t fn, unsigned reg) {
        std::vector<uint32_t> v;
        for (const CallRecord& r : bed.calls_to(fn)) v.push_back(r.r(reg));
        return v;
    }

    uint32_t sounds = 0, timer = kTimer;
    std::vector<std::string> files;  // the names spAddSoundFile was given
    std::deque<Step> script;
    std::vector<uint32_t> waits;
};

}  // namespace

TEST_F(MusicThread, SetsUpItsPlayerMusicAndSignalsAndShutsAllDown) {
    bed.guest().poke32(kCreator, 0);
    bed.guest().poke_f32(0x17d6c0, 1.5f);  // the marker spacings of soundtracks 0 and 1
    bed.guest().poke_f32(0x17d6c4, 2.5f);
    // Stale bytes where the thread's frame goes: the timer request's unused
    // words must be cleared, not left from them.
    for (uint32_t a = bed.ctx()->r[1] - 1024; a < bed.ctx()->r[1]; a += 4) bed.guest().poke32(a, 0xA5A5A5A5u);
    bed.log_rows();
    run_thread();
    bed.log_rows(false);
    // Instruments: the output at 110 and the sampler at 109, two links.
    const auto loads = bed.selectors(6, 27);
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].r(3), 0x12c9a6u);
    EXPECT_EQ(loads[0].r(5), 110u);
    EXPECT_EQ(loads[1].r(3), 0x12c9e5u);
    EXPECT_EQ(loads[1].r(5), 109u);
    const auto links = bed.selectors(6, 57);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[1].r(5), 1u);
    EXPECT_EQ(links[1].r(8), 1u);
    EXPECT_TRUE(reported(bed).empty()) << bed.printed();
    // The player: 3 buffers of 64 KB on the sampler.
    const auto players = bed.calls_to(kSpCreatePlayer);
    ASSERT_EQ(players.size(), 1u);
    const auto knobs = bed.selectors(1, 80);  // CreateKnob's item creation names the sampler
    ASSERT_EQ(knobs.size(), 1u);
    EXPECT_EQ(players[0].r(4), knobs[0].r(5));
    EXPECT_EQ(players[0].r(5), 3u);
    EXPECT_EQ(players[0].r(6), 0x10000u);
    // Eight fixed pieces into their slots, then soundtracks 2 and 3's
    // segments (0 and 1 go through addSoundFile, which adds them too).
    const auto adds = bed.calls_to(kSpAddSoundFile);
    ASSERT_EQ(adds.size(), 8u + 12u);
    for (uint32_t n = 1; n <= 8; ++n) {
        EXPECT_EQ(adds[n - 1].r(3), kFixed + 4 * n);
        EXPECT_EQ(files[n - 1], snd::kFixedPieceFiles[n - 1]);
    }
    EXPECT_EQ(files[8], "music/rock1.aif");
    EXPECT_EQ(adds[14].r(3), kLevel1 + 8);  // soundtrack 2's level-1 slot
    const auto spaced = bed.calls_to(0x128f88);  // addSoundFile: soundtracks 0 and 1 only
    ASSERT_EQ(spaced.size(), 6u);
    for (const CallRecord& a : spaced) EXPECT_EQ(a.r(3), kPlayer);
    for (size_t k = 0; k < spaced.size(); ++k) EXPECT_EQ(spaced[k].f1, k < 3 ? 1.5f : 2.5f) << "segment " << k;
    EXPECT_EQ(files[16], "music/jaz3.aif");
    EXPECT_EQ(files[19], "music/sy3.aif");
    // Loops: piece 1 and the twelve segments, each end to its own begin.
    const auto loops = bed.calls_to(kSpBranchAtMarker);
    ASSERT_EQ(loops.size(), 13u);
    EXPECT_EQ(loops[0].r(3), word(kFixed + 4));
    for (const CallRecord& l : loops) {
        EXPECT_EQ(l.r(3), l.r(5));
        EXPECT_EQ(l.r(4), kEnd);
        EXPECT_EQ(l.r(6), kBegin);
    }
    ASSERT_EQ(bed.calls_to(kSpSetDefaultDecision).size(), 1u);
    EXPECT_EQ(bed.calls_to(kSpSetDefaultDecision)[0].r(4), 0x12bcb0u);
    // Five distinct signals; the metronome sends the fifth every 50 ms.
    const uint32_t sigs[4] = {word(kSigStart), word(kSigStop), word(kSigVolume), word(kSigQuit)};
    const auto io = bed.selectors(1, 142);
    ASSERT_EQ(io.size(), 1u);
    EXPECT_EQ(io[0].r(3), kTimer);
    const uint32_t block = io[0].r(4);
    EXPECT_EQ(word(block), 0x4000cu);
    const uint32_t tick_mask = word(block + 8);
    EXPECT_EQ(word(word(block + 16)), 0u);
    EXPECT_EQ(word(word(block + 16) + 4), 50000u);
    EXPECT_EQ(word(block + 20), 8u);
    for (uint32_t w : {4u, 12u, 24u, 28u, 32u}) EXPECT_EQ(word(block + w), 0u) << "the request's word " << w;
    uint32_t all = tick_mask;
    for (uint32_t s : sigs) {
        EXPECT_NE(s, 0u);
        EXPECT_EQ(all & s, 0u);
        all |= s;
    }
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0], sigs[0] | sigs[1] | sigs[2] | sigs[3] | kPlayerMask);
    // Shutdown: the player, the instruments, the metronome and the signals go.
    EXPECT_NE(bed.printed().find("music thread ends"), std::string::npos);
    EXPECT_EQ(args(kSpDeletePlayer, 3), std::vector<uint32_t>{kPlayer});
    const auto unloads = bed.selectors(6, 17), stops = bed.selectors(6, 67);
    ASSERT_EQ(unloads.size(), 2u) << "the sampler, then the output";
    EXPECT_EQ(unloads[0].r(3), players[0].r(4));
    EXPECT_NE(unloads[1].r(3), unloads[0].r(3));
    EXPECT_GT(static_cast<int32_t>(unloads[1].r(3)), 0);
    ASSERT_EQ(stops.size(), 2u) << "each stopped before it is unloaded";
    EXPECT_EQ(stops[0].r(3), unloads[0].r(3));
    EXPECT_EQ(stops[1].r(3), unloads[1].r(3));
    EXPECT_EQ(SoundBed::live_audio_items(), 0u);
    ASSERT_EQ(bed.selectors(1, 141).size(), 1u);
    EXPECT_EQ(bed.selectors(1, 141)[0].r(3), kTimer);
    std::vector<uint32_t> freed;
    for (const CallRecord& r : bed.selectors(1, 143)) freed.push_back(r.r(3));
    EXPECT_EQ(freed, (std::vector<uint32_t>{sigs[0], sigs[1], sigs[2], sigs[3], tick_mask}));
}

TEST_F(MusicThread, StartPlaysFromTheBeginMarkerAtItsVolume) {
    script = {start(1, 0.5f), start(9, 0.5f)};
    run_thread();
    // Each start stops the player first; index 9 starts nothing.
    EXPECT_EQ(bed.calls_to(kSpStop).size(), 2u + 1u);  // two starts and the shutdown
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(bed.calls_to(kSpStop)[i].lr, 0x287a4u) << "a start's stop call " << i;
    EXPECT_EQ(args(kSpStartReading, 3), std::vector<uint32_t>{word(kFixed + 4)});
    EXPECT_EQ(args(kSpStartReading, 4), std::vector<uint32_t>{kBegin});
    const auto plays = bed.calls_to(kSpStartPlayingVA);
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].r(3), kPlayer);
    EXPECT_EQ(plays[0].r(4), 78u);
    EXPECT_EQ(plays[0].r(5), bits_from_f32(0.5f));
    EXPECT_EQ(plays[0].r(6), 0u);
}

// Each refused player step prints its own error line, and the thread goes on.
TEST_F(MusicThread, ARefusedPlayerStepReportsItsOwnMessage) {
    constexpr uint32_t kRefused = 0xE0000001u;
    uint32_t refuse = 0;
    bed.fake(kSpCreatePlayer, [&](PPCContext* c) {
        wr32(c, c->r[3], kPlayer);
        c->r[3] = refuse == kSpCreatePlayer ? kRefused : 0;
    });
    bed.fake(kSpAddSoundFile, [&](PPCContext* c) {
        wr32(c, c->r[3], 0x3e9000 + 0x100 * sounds++);
        c->r[3] = refuse == kSpAddSoundFile ? kRefused : 0;
    });
    for (const uint32_t fn : {kSpBranchAtMarker, kSpStop, kSpStartReading, kSpStartPlayingVA})
        bed.fake(fn, [&refuse, fn](PPCContext* c) { c->r[3] = refuse == fn ? kRefused : 0; });
    const struct {
        uint32_t fn, message;
    } cases[] = {{kSpCreatePlayer, 0x12ca41}, {kSpAddSoundFile, 0x12ca50}, {kSpBranchAtMarker, 0x12ca5f},
                 {kSpStop, 0x12cac9},         {kSpStartReading, 0x12cad0}, {kSpStartPlayingVA, 0x12cadf}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message);
        refuse = k.fn;
        sounds = 0;
        bed.clear_log();
        script = {start(1, 0.5f)};
        run_thread();
        const std::vector<uint32_t> msgs = reported(bed);
        EXPECT_NE(std::find(msgs.begin(), msgs.end(), k.message), msgs.end());
        for (const uint32_t m : msgs) EXPECT_EQ(m, k.message) << "no other step's line";
    }
}

TEST_F(MusicThread, RaceSoundtrackStartsAtLevelOneOfTheChosenSoundtrack) {
    bed.guest().poke32(kLevel, 3);
    bed.guest().poke8(kOptions + 5, 1);  // soundtrack choice 3
    script = {start(0, 0.5f)};
    run_thread();
    EXPECT_EQ(args(kSpStartReading, 3), std::vector<uint32_t>{word(kLevel1 + 12)});
    EXPECT_EQ(word(kLevel), 1u);
    // A choice outside the soundtracks starts nothing.
    bed.guest().poke8(kOptions + 5, 9);
    bed.clear_log();
    script = {start(0, 0.5f)};
    run_thread();
    EXPECT_TRUE(bed.calls_to(kSpStartReading).empty());
    // So does the first choice past the last of the four soundtracks.
    bed.fake(0x131b44, [](PPCContext* c) { c->r[3] = 4; });  // UiGetSoundTrack
    bed.clear_log();
    script = {start(0, 0.5f)};
    run_thread();
    EXPECT_TRUE(bed.calls_to(kSpStartReading).empty());
}

// A start with nothing to play says why, with the index or the choice;
// index 8, the last fixed piece, plays. Its own process: music reports are
// capped per process.
TEST_F(MusicThread, AStartWithNothingToPlaySaysWhy) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        bed.guest().poke8(kOptions + 5, 9);
        script = {start(9, 0.5f), start(8, 0.5f), start(0, 0.5f)};
        ::testing::internal::CaptureStderr();
        run_thread();
        std::istringstream lines(::testing::internal::GetCapturedStderr());
        std::string err, line;
        while (std::getline(lines, line))
            if (line.find("nothing starts") != std::string::npos) err += line + "\n";
        const std::string want = "[music] music index beyond the fixed pieces: nothing starts (9)\n"
                                 "[music] soundtrack choice outside the soundtracks: nothing starts (-1)\n";
        CHECK_THAT(c, err == want);
        CHECK_THAT(c, args(kSpStartReading, 3) == std::vector<uint32_t>{word(kFixed + 32)});
        if (err != want) std::fprintf(stderr, "got:\n%s", err.c_str());
    });
}

TEST_F(MusicThread, StopFadesOnTicksAndEndsInAStop) {
    script = {start(2, 0.5f), sig(kSigStop)};
    for (int i = 0; i < 9; ++i) script.push_back(tick());
    script.push_back(sig(kSigVolume));
    run_thread();
    // The knob receives the volume from before each step of 0.5 / 8.
    std::vector<float> expected;
    float v = 0.5f;
    for (int i = 0; i < 8; ++i) {
        expected.push_back(v);
        v -= 0.5f / snd::kHysteresis;
    }
    std::vector<float> amps = amplitudes();
    ASSERT_EQ(amps.size(), 9u);  // eight ticks, the ninth ignored, then the volume command
    amps.pop_back();
    EXPECT_EQ(amps, expected);
    EXPECT_EQ(bed.guest().peek_f32(kVolume), v);
    EXPECT_LE(v, 0.0f);
    // The fade's end stops the player and takes the tick from the wait mask.
    EXPECT_EQ(bed.calls_to(kSpStop).size(), 1u + 1u + 1u);
    const uint32_t tick_mask = bed.selectors(1, 142)[0].r(4) ? word(bed.selectors(1, 142)[0].r(4) + 8) : 0;
    EXPECT_EQ(waits[2] & tick_mask, tick_mask);
    EXPECT_EQ(waits[11] & tick_mask, 0u);
}

TEST_F(MusicThread, StartDuringAFadePlaysAtTheNewVolumeAndTicksAreIgnored) {
    script = {start(2, 0.5f), sig(kSigStop), tick(), tick(), start(3, 0.3f), tick(), tick()};
    run_thread();
    EXPECT_EQ(amplitudes(), (std::vector<float>{0.5f, 0.5f - 0.0625f}));
    const auto plays = bed.calls_to(kSpStartPlayingVA);
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(plays[1].r(5), bits_from_f32(0.3f));
    EXPECT_EQ(bed.guest().peek_f32(kVolume), 0.3f);
}

TEST_F(MusicThread, WithoutAMetronomeAStopStopsAtOnce) {
    timer = 0xd57b9001u;
    script = {start(2, 0.5f), sig(kSigStop)};
    run_thread();
    EXPECT_NE(bed.printed().find("no metronome"), std::string::npos);
    EXPECT_TRUE(bed.selectors(1, 142).empty());
    EXPECT_EQ(bed.calls_to(kSpStop).size(), 3u);  // start, stop, shutdown
    EXPECT_TRUE(amplitudes().empty());
    EXPECT_EQ(waits[2] & ~waits[0], 0u) << "no tick added";
    EXPECT_TRUE(bed.selectors(1, 141).empty());
}

// Item 0 is a metronome like any other: a stop fades on its ticks, and
// shutdown aborts its request and deletes it.
TEST_F(MusicThread, AMetronomeOfItemZeroPacesAFadeAndIsDeletedAtShutdown) {
    timer = 0;
    script = {start(2, 0.5f), sig(kSigStop), tick()};
    run_thread();
    EXPECT_EQ(amplitudes(), std::vector<float>{0.5f});
    const auto aborted = bed.selectors(1, 141);
    ASSERT_EQ(aborted.size(), 1u);
    EXPECT_EQ(aborted[0].r(3), 0u);
    std::vector<uint32_t> deleted;
    for (const CallRecord& r : bed.selectors(1, 164)) deleted.push_back(r.r(3));
    EXPECT_EQ(std::count(deleted.begin(), deleted.end(), 0u), 1) << "the timer's item deleted once";
}

TEST_F(MusicThread, PlayerSignalsGoToTheServiceAndVolumeToTheKnob) {
    script = {[](PPCContext*) { return kPlayerMask; }, [this](PPCContext*) {
                  bed.guest().poke_f32(kVolume, 0.25f);
                  return word(kSigVolume);
              }};
    run_thread();
    ASSERT_EQ(bed.calls_to(kSpService).size(), 1u);
    EXPECT_EQ(bed.calls_to(kSpService)[0].r(4), kPlayerMask);
    EXPECT_EQ(amplitudes(), std::vector<float>{0.25f});
    // The knob the volume went to is deleted at the shutdown.
    const uint32_t knob = bed.selectors(6, 70).at(0).r(3);
    std::vector<uint32_t> deleted;
    for (const CallRecord& r : bed.selectors(1, 164)) deleted.push_back(r.r(3));
    EXPECT_EQ(std::count(deleted.begin(), deleted.end(), knob), 1) << "the volume knob";
}

TEST_F(MusicThread, CreatorWaitsForTheThreadOrSkipsTheWaitWhenCreationFails) {
    const uint32_t kNode = 0x3ee000;
    bed.guest().poke8(kNode + 10, 50);
    bed.kernel(163, [](PPCContext*) { return 0x4242u; });     // FindItem: this task
    bed.kernel(34, [=](PPCContext*) { return kNode; });       // LookupItem: its node
    bed.kernel(144, [](PPCContext*) { return 0x00200000u; });  // AllocSignal: the ready signal
    bed.guest().poke_string(0x12cb13, "creating\n");
    bed.guest().poke_string(0x12cb59, "ready\n");
    for (uint32_t result : {0x5151u, 0xd57b9006u}) {
        SCOPED_TRACE(result);
        bed.kernel(555, [=](PPCContext*) { return result; });  // CreateThread
        bed.site(0x28aa0, [](PPCContext* c) -> uint32_t { return c->r[3]; });
        bed.clear_log();
        bed.clear_printed();
        bed.guest().poke32(kSigReady, 0);
        EXPECT_EQ(bed.call(kCreateThreadFn), 0u);
        EXPECT_EQ(word(kSigReady), 0x00200000u);
        const auto created = bed.selectors(1, 555);
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0].r(3), 0x128108u);
        EXPECT_EQ(created[0].r(5), 60u);
        EXPECT_EQ(created[0].r(6), 2048u);
        EXPECT_EQ(word(kCreator), 0x4242u);
        const bool ok = result == 0x5151u;
        EXPECT_EQ(word(kThread), ok ? result : 0u);
        const auto waits = bed.selectors(1, 166);
        ASSERT_EQ(waits.size(), ok ? 1u : 0u);
        if (ok) {
            EXPECT_EQ(waits[0].r(3), 0x00200000u);
        }
        EXPECT_EQ(bed.printed().find("no thread") != std::string::npos, !ok);
        EXPECT_EQ(bed.printed().find("creating\n") != std::string::npos, true);
        EXPECT_EQ(bed.printed().find("ready\n") != std::string::npos, ok) << "ready once the thread says so";
        ASSERT_EQ(bed.selectors(1, 143).size(), 1u);
        EXPECT_EQ(bed.selectors(1, 143)[0].r(3), 0x00200000u);
    }
}

TEST_F(MusicThread, CommandsStoreTheirWordsThenSignalTheThread) {
    std::vector<std::pair<uint32_t, uint32_t>> sent;
    bed.kernel(165, [&](PPCContext* c) {
        sent.push_back({c->r[3], c->r[4]});
        return 0u;
    });
    // Before creation: nothing.
    bed.guest().poke32(kThread, 0);
    EXPECT_EQ(bed.call(kStartMusic, {1}), 0u);
    EXPECT_EQ(bed.call(kSetVolume, {}, {0.5f}), 0u);
    EXPECT_EQ(bed.call(kStopMusic), 0u);
    bed.call(kShutdown);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(word(kIndex), 0u);

    bed.guest().poke32(kThread, 0x5151);
    for (uint32_t w : {kSigStart, kSigStop, kSigVolume, kSigQuit}) bed.guest().poke32(w, w & 0xff0);
    // Thresholds by track (race configuration byte 0).
    const uint32_t kConfigPtr = 0x17d988, kConfig = 0x3ef000;
    bed.guest().poke32(kConfigPtr, kConfig);
    const float t1[6] = {80, 10, 10, 40, 60, 80}, t2[6] = {90, 100, 30, 50, 70, 90};
    for (uint8_t t = 0; t < 6; ++t) {
        bed.guest().poke8(kConfig, t);
        bed.call(kStartMusic, {1});
        EXPECT_EQ(bed.guest().peek_f32(kThreshold1), t1[t]) << int(t);
        EXPECT_EQ(bed.guest().peek_f32(kThreshold2), t2[t]) << int(t);
    }
    for (uint8_t t : {6, 9}) {  // any other track: unchanged
        bed.guest().poke8(kConfig, t);
        bed.call(kStartMusic, {1});
        EXPECT_EQ(bed.guest().peek_f32(kThreshold1), 80.0f) << int(t);
        EXPECT_EQ(bed.guest().peek_f32(kThreshold2), 90.0f) << int(t);
    }
    EXPECT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[0], (std::pair<uint32_t, uint32_t>{0x5151, word(kSigStart)}));
    EXPECT_EQ(bed.guest().peek_f32(kVolume), 0.5f);  // option 5 of 10

    // Music option 0: the race soundtrack sends nothing; a piece plays at
    // the floor.
    set_music_volume(0);
    sent.clear();
    EXPECT_EQ(bed.call(kStartMusic, {0}), 0u);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(word(kIndex), 0u);
    for (const uint32_t piece : {1u, 8u}) {
        bed.guest().poke_f32(kVolume, 0.5f);
        bed.call(kStartMusic, {piece});
        EXPECT_EQ(bed.guest().peek_f32(kVolume), snd::kPieceFloor) << piece;
    }
    ASSERT_EQ(sent.size(), 2u);

    // Volume: a piece's 0 becomes its own floor; stop; shutdown forgets the thread.
    bed.call(kSetVolume, {}, {0.0f});
    EXPECT_EQ(bed.guest().peek_f32(kVolume), snd::kVolumeFloor);
    bed.guest().poke32(kIndex, 0);
    bed.call(kSetVolume, {}, {0.0f});
    EXPECT_EQ(bed.guest().peek_f32(kVolume), 0.0f);
    EXPECT_EQ(bed.call(kStopMusic), 0u);
    EXPECT_EQ(bed.call(kShutdown), 0u);
    EXPECT_EQ(word(kThread), 0u);
    EXPECT_EQ(bed.call(kShutdown), 0u);
    const std::vector<uint32_t> signals = {word(kSigStart), word(kSigStart), word(kSigVolume), word(kSigVolume),
                                           word(kSigStop),  word(kSigQuit)};
    ASSERT_EQ(sent.size(), signals.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].second, signals[i]) << i;
}

TEST_F(MusicThread, RestoredThreadContinuesAtItsCommandWait) {
    // A first run that stops at its wait: its registers and frame as a save
    // state would hold them.
    PPCContext saved{};
    script = {[&](PPCContext* c) {
        saved = *c;
        return word(kSigQuit);
    }};
    run_thread();
    const uint32_t wait_mask = waits[0];
    // The restored thread: no set-up, no ready signal, straight to the wait
    // with the wait mask it had.
    bed.clear_log();
    waits.clear();
    saved.pc = 0x28758;
    m2_guest_resume_begin(&saved, 0x28108);
    script = {start(1, 0.5f)};
    const RunResult r = bed.run_on(saved, kThreadFunc);
    EXPECT_FALSE(r.exited);
    EXPECT_TRUE(bed.selectors(6, 27).empty());
    EXPECT_TRUE(bed.calls_to(kSpCreatePlayer).empty());
    EXPECT_TRUE(bed.selectors(1, 165).empty());
    ASSERT_GE(waits.size(), 1u);
    EXPECT_EQ(waits[0], wait_mask);
    EXPECT_EQ(args(kSpStartReading, 3), std::vector<uint32_t>{word(kFixed + 4)});
}
