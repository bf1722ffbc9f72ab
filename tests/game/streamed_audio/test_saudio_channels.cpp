// SAudio channels on a scripted audio folio: channel and range checks, the
// pan law on the two level knobs, mute ownership, refused stereo pan, and
// the close that clears a record but keeps its buffer count.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kSetAmp = 0x161238, kSetPan = 0x161374, kGetAmp = 0x1614a0, kGetPan = 0x1614f0, kMute = 0x161524,
                   kUnMute = 0x161a40, kFlush = 0x16162c, kStop = 0x16178c, kClose = 0x161818, kStart = 0x162040,
                   kBegin = 0x161f08, kInternalStop = 0x1615bc;
constexpr uint32_t kStatus = 0x171134, kStartTags = 0x170898, kResume = 0x170384, kAbort = 0x170730, kPause = 0x170334,
                   kDeleteSpooler = 0x170b58, kSetClock = 0x1684bc, kGetUserData = 0x170f58;
constexpr uint32_t kCtx = 0x500000, kOut = 0x510000;
constexpr uint32_t kKnobA = 0x3001, kKnobB = 0x3002, kMixer = 0x2000;
// The call sites of SetKnobPart: amplitude A/B, pan A/B.
constexpr uint32_t kKnobSites[] = {0x61298, 0x612a8, 0x61428, 0x61438};

uint32_t chan(uint32_t n) { return kCtx + 24 + 68 * n; }

class SAudioChannels : public ::testing::Test {
public:
    void SetUp() override {
        g().poke_f32(0x162124, 1.0f);  // level scale: a knob gets the level itself
        for (uint32_t site : kKnobSites)
            bed.site(site, [this](PPCContext* c) {
                knobs[c->r[3]] = c->f[1];
                ++knob_sets;
                return 0u;
            });
        for (uint32_t n = 0; n < 8; ++n) g().poke32(chan(n) + 52, 0xFFFFFFFF);
        mono(0);
    }
    TestGuest& g() { return bed.guest(); }
    // Channel n running: mixer, level knobs, mono, centre pan.
    void mono(uint32_t n, uint32_t channels = 1) {
        const uint32_t r = chan(n);
        g().poke32(r + 0, 3);
        g().poke32(r + 28, kMixer);
        g().poke32(r + 32, channels);
        g().poke32(r + 40, kKnobA);
        g().poke32(r + 48, kKnobB);
        g().poke32(r + 64, 16384);
    }
    std::vector<uint8_t> snapshot() {
        std::vector<uint8_t> v;
        for (uint32_t i = 0; i < 616; ++i) v.push_back(g().peek8(kCtx + i));
        return v;
    }

    TranslatedBed bed;
    std::map<uint32_t, float> knobs;
    int knob_sets = 0;
};

TEST_F(SAudioChannels, ChannelEightIsRefusedWithNothingChangedAndSevenAccepted) {
    struct Op {
        const char* name;
        uint32_t fn, arg;
    } ops[] = {{"set pan", kSetPan, 100}, {"get amplitude", kGetAmp, kOut}, {"get pan", kGetPan, kOut},
               {"mute", kMute, 1},        {"unmute", kUnMute, 1},          {"flush", kFlush, 0},
               {"stop", kStop, 1},        {"close", kClose, 0},            {"start", kStart, 1},
               {"begin", kBegin, 0}};
    const auto before = snapshot();
    for (const Op& op : ops) {
        EXPECT_EQ(bed.call(op.fn, {kCtx, 8, op.arg}), 0xE146F119u) << op.name;
        EXPECT_EQ(bed.call(op.fn, {kCtx, 0xFFFFFFFF, op.arg}), 0xE146F119u) << op.name;
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(bed.call(kMute, {kCtx, 7, 1}), 0u);
    EXPECT_EQ(g().peek8(chan(7) + 60), 1u);
    EXPECT_EQ(g().peek8(chan(7) + 61), 1u);
}

TEST_F(SAudioChannels, AmplitudeAndPanRanges) {
    EXPECT_EQ(bed.call(kSetAmp, {kCtx, 0, 32768}), 0xE146F122u);
    EXPECT_EQ(bed.call(kSetAmp, {kCtx, 0, 0xFFFFFFFF}), 0xE146F122u);
    EXPECT_EQ(bed.call(kSetPan, {kCtx, 0, 32768}), 0xE146F123u);
    EXPECT_EQ(bed.call(kSetPan, {kCtx, 0, 0xFFFFFFFF}), 0xE146F123u);
    EXPECT_EQ(knob_sets, 0);
    EXPECT_EQ(bed.call(kSetAmp, {kCtx, 0, 32767}), 0u);
    EXPECT_EQ(bed.call(kSetPan, {kCtx, 0, 32767}), 0u);
    EXPECT_EQ(g().peek32(chan(0) + 52), 32767u);
    EXPECT_EQ(g().peek32(chan(0) + 64), 32767u);
}

TEST_F(SAudioChannels, MonoPanLaw) {
    ASSERT_EQ(bed.call(kSetAmp, {kCtx, 0, 32767}), 0u);
    const uint32_t rows[][3] = {{0, 32767, 0}, {8192, 32767, 16383}, {16384, 32767, 32767}, {32767, 1, 32767}};
    for (const auto& row : rows) {
        knobs.clear();
        EXPECT_EQ(bed.call(kSetPan, {kCtx, 0, row[0]}), 0u);
        EXPECT_EQ(knobs[kKnobA], float(row[1])) << row[0];
        EXPECT_EQ(knobs[kKnobB], float(row[2])) << row[0];
    }
    // Stereo: one level, the amplitude, and a pan is refused while running.
    mono(1, 2);
    g().poke32(chan(1) + 64, 1234);
    knobs.clear();
    EXPECT_EQ(bed.call(kSetAmp, {kCtx, 1, 20000}), 0u);
    EXPECT_EQ(knobs.size(), 1u);
    EXPECT_EQ(knobs[kKnobA], 20000.0f);
    EXPECT_EQ(bed.call(kSetPan, {kCtx, 1, 100}), 0xE146F128u);
    EXPECT_EQ(bed.call(kGetPan, {kCtx, 1, kOut}), 0u);
    EXPECT_EQ(g().peek32(kOut), 1234u);
    bed.call(kMute, {kCtx, 1, 0});
    EXPECT_EQ(bed.call(kSetPan, {kCtx, 1, 100}), 0u);
    EXPECT_EQ(g().peek32(chan(1) + 64), 100u);
}

TEST_F(SAudioChannels, MutedAmplitudeIsKeptAndRestored) {
    bed.call(kSetAmp, {kCtx, 0, 5000});
    EXPECT_EQ(bed.call(kMute, {kCtx, 0, 0}), 0u);
    EXPECT_EQ(knobs[kKnobA], 0.0f);
    EXPECT_EQ(knobs[kKnobB], 0.0f);
    EXPECT_EQ(bed.call(kMute, {kCtx, 0, 0}), 0u);  // twice: the first amplitude stays
    knob_sets = 0;
    EXPECT_EQ(bed.call(kSetAmp, {kCtx, 0, 1000}), 0u);
    EXPECT_EQ(knob_sets, 0);
    EXPECT_EQ(bed.call(kGetAmp, {kCtx, 0, kOut}), 0u);
    EXPECT_EQ(g().peek32(kOut), 1000u);
    EXPECT_EQ(bed.call(kUnMute, {kCtx, 0, 0}), 0u);
    EXPECT_EQ(knobs[kKnobA], 1000.0f);
    EXPECT_EQ(knobs[kKnobB], 1000.0f);
    EXPECT_EQ(g().peek8(chan(0) + 60), 0u);
}

TEST_F(SAudioChannels, AClientMuteSurvivesTheStartOfPlayback) {
    bed.fake(kStatus, [](PPCContext* c) { c->r[3] = 1; });  // buffers queued, not started
    bed.fake(kStartTags);
    bed.fake(kSetClock);
    bed.fake(kGetUserData);
    bed.call(kSetAmp, {kCtx, 0, 3000});
    EXPECT_EQ(bed.call(kMute, {kCtx, 0, 1}), 0u);
    EXPECT_EQ(bed.call(kBegin, {kCtx, 0}), 0u);
    EXPECT_EQ(bed.calls_to(kStartTags).size(), 1u);
    EXPECT_EQ(g().peek8(chan(0) + 60), 1u);  // still muted
    EXPECT_EQ(knobs[kKnobA], 0.0f);
    EXPECT_EQ(bed.call(kUnMute, {kCtx, 0, 1}), 0u);
    EXPECT_EQ(g().peek8(chan(0) + 60), 0u);
    EXPECT_EQ(knobs[kKnobA], 3000.0f);
    // A client unmute does nothing to a mute the layer made.
    bed.call(kMute, {kCtx, 0, 0});
    EXPECT_EQ(bed.call(kUnMute, {kCtx, 0, 1}), 0u);
    EXPECT_EQ(g().peek8(chan(0) + 60), 1u);
}

// A stop without a flush pauses the spooler under the layer's own mute, so
// the resume of playback lifts it and the amplitude comes back.
TEST_F(SAudioChannels, AStopWithoutFlushPausesAndTheResumeUnmutes) {
    const uint32_t sp = 0x520000;
    g().poke32(chan(0) + 4, sp);
    bed.fake(kPause);
    bed.fake(kResume);
    bed.fake(kStatus, [](PPCContext* c) { c->r[3] = 4; });  // paused
    bed.call(kSetAmp, {kCtx, 0, 3000});
    EXPECT_EQ(bed.call(kStop, {kCtx, 0, 0}), 0u);
    ASSERT_EQ(bed.calls_to(kPause).size(), 1u);
    EXPECT_EQ(bed.calls_to(kPause)[0].r(3), sp);
    EXPECT_EQ(g().peek8(chan(0) + 60), 1u);
    EXPECT_EQ(g().peek8(chan(0) + 61), 0u) << "the layer's mute";
    EXPECT_EQ(knobs[kKnobA], 0.0f);
    EXPECT_EQ(g().peek32(chan(0)) & 2u, 0u) << "no longer active";

    g().poke32(chan(0), 3);
    EXPECT_EQ(bed.call(kBegin, {kCtx, 0}), 0u);
    ASSERT_EQ(bed.calls_to(kResume).size(), 1u);
    EXPECT_EQ(g().peek8(chan(0) + 60), 0u);
    EXPECT_EQ(knobs[kKnobA], 3000.0f);
}

// A start makes the channel active and begins playback; only a sound
// stream ('SNDS') has waiting messages to queue first.
TEST_F(SAudioChannels, StartQueuesWaitingDataOfSoundStreamsOnly) {
    constexpr uint32_t kQueueWaiting = 0x162384;
    bed.fake(kQueueWaiting);
    bed.fake(kBegin);
    for (const uint32_t type : {0x534E4453u, 0x4D504155u}) {  // 'SNDS', 'MPAU'
        bed.clear_log();
        g().poke32(kCtx + 572, type);
        g().poke32(chan(0), 1);  // enabled, not active
        g().poke32(chan(0) + 4, 0x520000);
        EXPECT_EQ(bed.call(kStart, {kCtx, 0, 0}), 0u);
        EXPECT_EQ(g().peek32(chan(0)) & 3u, 3u);
        EXPECT_EQ(bed.calls_to(kQueueWaiting).size(), type == 0x534E4453u ? 1u : 0u) << std::hex << type;
        EXPECT_EQ(bed.calls_to(kBegin).size(), 1u);
    }
}

TEST_F(SAudioChannels, CloseDeletesTheItemsClearsTheRecordAndKeepsTheBufferCount) {
    const uint32_t r = chan(0), sp = 0x520000;
    g().poke32(r + 4, sp);
    g().poke32(r + 8, 6);
    g().poke32(r + 12, 0x4000);
    g().poke32(r + 36, 0x4001);
    g().poke32(r + 44, 0x4002);
    g().poke32(sp + 36, 0x300);
    g().poke32(kCtx + 12, 0x700);
    bed.fake(kAbort);
    bed.fake(kDeleteSpooler);
    std::vector<uint32_t> deleted;
    bed.kernel(164, [&](PPCContext* c) {
        deleted.push_back(c->r[3]);
        return c->r[3] == 0x4001 ? 0xFFFFFFF0u : 0u;  // one step fails; the rest still runs
    });
    bed.site(0x61900, [](PPCContext*) { return 0u; });
    for (uint32_t site : {0x61914u, 0x61980u}) bed.site(site, [](PPCContext*) { return 0u; });
    for (uint32_t site : {0x618a4u, 0x6192cu, 0x61998u}) bed.site(site, [](PPCContext*) { return 0u; });
    EXPECT_EQ(bed.call(kClose, {kCtx, 0}), 0xFFFFFFF0u);
    EXPECT_EQ(deleted, (std::vector<uint32_t>{0x4000, 0x4001, 0x4002, kMixer}));
    EXPECT_EQ(bed.calls_to(kDeleteSpooler).size(), 1u);
    EXPECT_EQ(g().peek32(kCtx + 12), 0x400u);
    for (uint32_t off = 0; off < 68; off += 4) {
        const uint32_t want = off == 52 ? 0xFFFFFFFF : off == 8 ? 6 : 0;
        EXPECT_EQ(g().peek32(r + off), want) << off;
    }
}

}  // namespace
