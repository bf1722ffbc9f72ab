// Envelopes: configuration tags, the stages each segment is cut into (read
// back from the instrument's "Env.*" words), the sustain hold and release,
// the time scale, and the timer service stepping them on the audio clock.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "audio/folio/audio_item_state.h"
#include "tests/audio/folio/audio_cue_tasks.h"
#include "tests/audio/folio/audio_dsp_fixture.h"

namespace {

using audiot::AudioDspTest;
using audiot::DsppProgram;
using audiot::f32_bits;
namespace dasm = audiot::dasm;

constexpr uint32_t kPoints = 0x40000;
constexpr uint32_t kTags = 0x30000;

class EnvelopeTest : public AudioDspTest {
protected:
    void SetUp() override {
        AudioDspTest::SetUp();
        put_kernel();
        DsppProgram p;
        p.code = {dasm::kSleep};
        p.resources = {{"Env.request", DSPP_KIND_KNOB, 1}, {"Env.incr", DSPP_KIND_KNOB, 1},
                       {"Env.target", DSPP_KIND_DATA, 1}, {"Env.current", DSPP_KIND_DATA, 1},
                       {"Long.request", DSPP_KIND_DATA, 1}, {"Amp.request", DSPP_KIND_KNOB, 1},
                       {"Amp.incr", DSPP_KIND_KNOB, 1},     {"Amp.target", DSPP_KIND_DATA, 1},
                       {"Amp.current", DSPP_KIND_DATA, 1}};
        put_program("envelope.dsp", p);
    }

    // An envelope over (value, seconds) points with further creation tags.
    Item envelope(const std::vector<std::pair<float, float>>& points,
                  std::vector<std::pair<uint32_t, uint32_t>> tags = {}) {
        for (size_t i = 0; i < points.size(); ++i) {
            g_.poke_f32(kPoints + 8 * static_cast<uint32_t>(i), points[i].first);
            g_.poke_f32(kPoints + 8 * static_cast<uint32_t>(i) + 4, points[i].second);
        }
        tags.insert(tags.begin(), {{36, kPoints}, {24, static_cast<uint32_t>(points.size())}});
        tags.push_back({0, 0});
        poke_list(kList, tags);
        return gk_CreateItem(GK_CTYPE_ENVELOPE, kList);
    }
    Item attach(Item inst, Item env, const std::string& hook = "") {
        std::vector<std::pair<uint32_t, uint32_t>> list;
        if (!hook.empty()) list.push_back({12, guest_string(hook)});
        list.push_back({0, 0});
        poke_list(kList + 0x700, list);
        return gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, inst, 18, env, 0xFFFFFFFE, kList + 0x700, 0);
    }
    Item instrument(uint32_t divider = 1) {
        const Item t = make_template("envelope.dsp");
        poke_list(kList + 0x800, {{16, t}, {72, divider}, {0, 0}});
        return gk_CreateItem(GK_CTYPE_INSTRUMENT, kList + 0x800);
    }
    uint32_t start(Item inst, std::vector<std::pair<uint32_t, uint32_t>> tags = {}) {
        if (tags.empty()) return m2_guest_audio_start_instrument(ctx(), inst, 0);
        tags.push_back({0, 0});
        poke_list(kTags, tags);
        return m2_guest_audio_start_instrument(ctx(), inst, kTags);
    }
    uint16_t word(Item inst, const char* name) { return dspp_sim_peek_data(sim_of(inst), audiot::address_of(sim_of(inst), name)); }
    tessel::audio::EnvelopeTiming& timing(Item att) { return tessel::audio::item_state(*rec(att)).envelope_timing; }
    // The next point after each of n steps, ten ticks apart.
    std::vector<uint32_t> next_points(Item att, int n) {
        std::vector<uint32_t> seen;
        for (uint32_t now = 100; n-- > 0; now += 10) {
            EXPECT_EQ(gk_envelope_next_segment(rec(att), now), 0u);
            seen.push_back(timing(att).point_index);
        }
        return seen;
    }
    uint32_t configure(Item env, std::vector<std::pair<uint32_t, uint32_t>> tags, uint32_t list = kTags) {
        tags.push_back({0, 0});
        poke_list(kTags, tags);
        return gk_configure_envelope_item(ctx(), rec(env), nullptr, 0, list);
    }
};

TEST_F(EnvelopeTest, FirstStepJumpsThenSegmentsFollowTheClock) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.25f, 0.1f}, {0.5f, 0.1f}, {0.0f, 0.1f}}));
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(word(inst, "Env.target"), 8192) << "the start point";
    EXPECT_EQ(word(inst, "Env.current"), 8191) << "one step away, so the DSP sees a segment";
    EXPECT_EQ(word(inst, "Env.incr"), 32767) << "jump to the start point at once";
    EXPECT_EQ(word(inst, "Env.request"), 8192);
    EXPECT_EQ(timing(att).point_index, 1u);
    EXPECT_EQ(timing(att).armed, 1);
    EXPECT_EQ(timing(att).next_service, 1u) << "at least a tick later";

    // The first ticked pass of the fallback clock reaches audio time 3.
    m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_EQ(word(inst, "Env.incr"), 8) << "4,410 frames: (4,410 + 32,766) / 4,410";
    EXPECT_EQ(word(inst, "Env.request"), 16384) << "315 frames over is no new stage";
    EXPECT_EQ(timing(att).point_index, 2u);
    EXPECT_EQ(timing(att).next_service, 3u + 4095u / 184u);

    // Once past the last point the envelope ends and its attachment finishes.
    for (int i = 0; i < 20 && timing(att).phase != 0; ++i) m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_EQ(timing(att).phase, 0);
    EXPECT_EQ(word(inst, "Env.request"), 0);
    EXPECT_EQ(rec(att)->attach_audio_byte, 1);
    // A further step finds no point left: it ends quietly, not as a failure.
    EXPECT_EQ(gk_envelope_next_segment(rec(att), 50), 0u);
    EXPECT_EQ(timing(att).armed, 0);
    EXPECT_EQ(word(inst, "Env.request"), 0);
}

// A step that finds no point left ends the envelope with nothing scheduled,
// however it was armed before.
TEST_F(EnvelopeTest, AStepPastTheLastPointLeavesNothingScheduled) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.25f, 0.1f}}));
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(timing(att).point_index, 1u);
    ASSERT_EQ(timing(att).armed, 1);
    ASSERT_NE(timing(att).next_service, 0u);
    EXPECT_EQ(gk_envelope_next_segment(rec(att), 50), 0u);
    EXPECT_EQ(timing(att).phase, 0);
    EXPECT_EQ(timing(att).armed, 0);
    EXPECT_EQ(timing(att).next_service, 0u);
}

// A segment of 48,695.7734375 seconds or more fills the frame limit
// (2^31 - 1 frames at full rate, a half or an eighth of it at the divided
// rates); one float step shorter is counted in frames. The first stage
// takes 32,767 frames of either.
TEST_F(EnvelopeTest, TheLongestSegmentFillsTheFrameLimit) {
    const float longest = 48695.7734375f;
    struct Case {
        float seconds;
        int32_t left;
        uint32_t divider;
    } cases[] = {
        {longest, 0x7FFFFFFF - 32767, 1},
        {std::nextafter(longest, 0.0f), 2147483392 - 32767, 1},
        {2 * longest, 0x7FFFFFFF - 32767, 1},
        {longest, 0x3FFFFFFF - 32767, 2},
        {longest, 0x0FFFFFFF - 32767, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        SCOPED_TRACE(c.divider);
        const Item inst = instrument(c.divider);
        const Item att = attach(inst, envelope({{0.0f, c.seconds}, {1.0f, 0.0f}}));
        ASSERT_EQ(start(inst), 0u);
        ASSERT_EQ(gk_envelope_next_segment(rec(att), 10), 0u);
        EXPECT_EQ(word(inst, "Env.incr"), 1);
        EXPECT_EQ(timing(att).frames_left, c.left);
        gk_DeleteItem(inst);
    }
}

TEST_F(EnvelopeTest, LongSegmentsRunInStages) {
    struct Stage {
        uint16_t incr;
        uint32_t ticks;
        int32_t left;
    };
    struct Case {
        uint32_t divider;
        std::vector<Stage> stages;
    } cases[] = {
        {1, {{1, 178, 55433}, {1, 178, 22666}, {2, 89, 6283}, {6, 29, 822}, {40, 4, 0}}},
        // Half rate: 44,100 frames in instrument frames, each stage twice as long in output frames.
        {2, {{1, 356, 11333}, {3, 118, 411}, {80, 4, 0}}},
        // Eighth rate: 11,025 instrument frames.
        {8, {{3, 474, 103}, {319, 4, 0}}},
    };
    for (const Case& c : cases) {
        const Item inst = instrument(c.divider);
        const Item att = attach(inst, envelope({{0.0f, 2.0f}, {1.0f, 0.0f}}));
        ASSERT_EQ(start(inst), 0u);
        uint32_t now = 10;
        const double frames = 88200.0 / c.divider;
        for (const Stage& s : c.stages) {
            ASSERT_EQ(gk_envelope_next_segment(rec(att), now), 0u);
            EXPECT_EQ(word(inst, "Env.incr"), s.incr) << c.divider;
            EXPECT_EQ(timing(att).next_service - now, s.ticks) << c.divider;
            EXPECT_EQ(timing(att).frames_left, s.left) << c.divider;
            // Each stage's request lies on the straight way from 0 to the point.
            EXPECT_NEAR(word(inst, "Env.request"), std::min(32767.0, 32768.0 * (frames - s.left) / frames), 1.0)
                << c.divider << " with " << s.left << " frames left";
            now = timing(att).next_service;
        }
        EXPECT_EQ(word(inst, "Env.request"), 32767) << "the point is reached";
        EXPECT_EQ(timing(att).point_index, 2u);
        gk_DeleteItem(inst);
    }
}

// A segment at most 400 frames longer than one stage runs as one long
// stage; one frame more splits it.
TEST_F(EnvelopeTest, ASegmentUpTo400FramesOverAStageIsNotSplit) {
    const struct {
        uint32_t frames;
        int32_t left;
        uint32_t point;
        uint16_t request;  // the point, or the way to it one stage covers
    } cases[] = {{32767 + 400, 0, 2, 32767}, {32767 + 401, 401, 1, 32371}};  // 32,767 * 32,767 / 33,168
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        const float seconds = (static_cast<float>(c.frames) + 0.5f) / 44100.0f;
        ASSERT_EQ(static_cast<uint32_t>(seconds * 44100.0f), c.frames);
        const Item inst = instrument();
        const Item att = attach(inst, envelope({{0.0f, seconds}, {1.0f, 0.0f}}));
        ASSERT_EQ(start(inst), 0u);
        ASSERT_EQ(gk_envelope_next_segment(rec(att), 10), 0u);
        EXPECT_EQ(word(inst, "Env.incr"), 1);
        EXPECT_EQ(timing(att).frames_left, c.left);
        EXPECT_EQ(timing(att).point_index, c.point);
        EXPECT_EQ(word(inst, "Env.request"), c.request);
        gk_DeleteItem(inst);
    }
}

// Starting an instrument starts its envelope attachments except those
// whose creation flags hold bit 0; bit 1 alone does not hold one back.
TEST_F(EnvelopeTest, AttachmentsFlaggedToWaitAreNotStartedWithTheInstrument) {
    for (const uint32_t flags : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(flags);
        const Item inst = instrument();
        poke_list(kList + 0x700, {{40, flags}, {0, 0}});
        const Item att = gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, inst, 18, envelope({{0.25f, 0.1f}, {0.5f, 0.1f}}),
                                         0xFFFFFFFE, kList + 0x700, 0);
        ASSERT_NE(rec(att), nullptr);
        ASSERT_EQ(start(inst), 0u);
        EXPECT_EQ(timing(att).phase, (flags & 1) ? 0 : 1);
        EXPECT_EQ(word(inst, "Env.target"), (flags & 1) ? 0 : 8192);
        gk_DeleteItem(inst);
    }
}

// Stopping an instrument stops its own envelopes only.
TEST_F(EnvelopeTest, AStopLeavesAnotherInstrumentsEnvelopeRunning) {
    const Item first = instrument(), second = instrument();
    const Item mine = attach(first, envelope({{0.0f, 2.0f}, {1.0f, 0.0f}}));
    const Item other = attach(second, envelope({{0.0f, 2.0f}, {1.0f, 0.0f}}));
    ASSERT_EQ(start(first), 0u);
    ASSERT_EQ(start(second), 0u);
    const tessel::audio::EnvelopeTiming running = timing(other);
    ASSERT_NE(running.phase, 0);
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), first, 0), 0u);
    EXPECT_EQ(timing(mine).phase, 0);
    EXPECT_EQ(timing(other).phase, running.phase);
    EXPECT_EQ(timing(other).armed, running.armed);
    EXPECT_EQ(timing(other).next_service, running.next_service);
}

// A restart forgets the stages left of a long segment: the first segment
// starts afresh.
TEST_F(EnvelopeTest, ARestartForgetsTheStagesLeft) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.0f, 2.0f}, {1.0f, 0.0f}}));
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(gk_envelope_next_segment(rec(att), 10), 0u);
    ASSERT_EQ(timing(att).frames_left, 55433);
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), inst, 0), 0u);
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(timing(att).frames_left, 0);
    ASSERT_EQ(gk_envelope_next_segment(rec(att), 10), 0u);
    EXPECT_EQ(timing(att).frames_left, 55433);
}

// A segment is only stepped for an envelope attachment whose instrument and
// envelope are both live items; otherwise it is refused, nothing read.
TEST_F(EnvelopeTest, ASegmentNeedsALiveInstrumentAndEnvelope) {
    const Item inst = instrument();
    const Item env = envelope({{0.0f, 2.0f}, {1.0f, 0.0f}});
    const Item att = attach(inst, env);
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(gk_envelope_next_segment(nullptr, 10), GK_AUDIO_BAD_ITEM);
    rec(att)->attach_target = 0;
    EXPECT_EQ(gk_envelope_next_segment(rec(att), 10), GK_AUDIO_BAD_ITEM);
    rec(att)->attach_target = env;
    rec(att)->attach_instrument = 0;
    EXPECT_EQ(gk_envelope_next_segment(rec(att), 10), GK_AUDIO_BAD_ITEM);
    rec(att)->attach_instrument = inst;
    EXPECT_EQ(gk_envelope_next_segment(rec(att), 10), 0u);
    EXPECT_EQ(timing(att).frames_left, 55433);
}

TEST_F(EnvelopeTest, HeldSustainPointWaitsForTheRelease) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.0f, 0.01f}, {0.5f, 0.01f}, {0.25f, 0.01f}}, {{31, 1}, {32, 1}}));
    ASSERT_EQ(start(inst), 0u);
    m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_EQ(word(inst, "Env.request"), 16384) << "point 1 reached";
    EXPECT_EQ(timing(att).point_index, 1u);
    EXPECT_EQ(timing(att).armed, 0) << "held, not scheduled";
    for (int i = 0; i < 10; ++i) m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_EQ(timing(att).armed, 0);
    EXPECT_EQ(word(inst, "Env.request"), 16384);

    ASSERT_EQ(m2_guest_audio_release_instrument(ctx(), inst, 0), 0u);
    EXPECT_EQ(timing(att).phase, 2);
    EXPECT_EQ(timing(att).armed, 1);
    EXPECT_EQ(word(inst, "Env.request"), 8192) << "on towards point 2";
    EXPECT_EQ(timing(att).point_index, 3u);
}

// The release entry wants an instrument: without one it is a bad item and
// releases nothing; given one whose held envelope has lost its envelope item
// it is a bad item too; given a sound one it releases the held envelope.
TEST_F(EnvelopeTest, TheReleaseOfAttachmentsNeedsAnInstrumentAndItsEnvelope) {
    const Item inst = instrument();
    const Item env = envelope({{0.0f, 0.01f}, {0.5f, 0.01f}, {0.25f, 0.01f}}, {{31, 1}, {32, 1}});
    const Item att = attach(inst, env);
    ASSERT_EQ(start(inst), 0u);
    m2_guest_audio_pump_timers_for_tick(1);
    ASSERT_EQ(timing(att).phase, 1);
    ASSERT_EQ(timing(att).point_index, 1u);

    int released = 0;
    EXPECT_EQ(gk_release_envelope_attachments(nullptr, 1, 2.0f, &released), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(released, 0);
    gk_stop_envelope_attachments(nullptr);
    EXPECT_EQ(timing(att).phase, 1);
    EXPECT_EQ(timing(att).point_index, 1u);
    EXPECT_EQ(word(inst, "Env.request"), 16384);

    rec(att)->attach_target = inst;  // no envelope
    EXPECT_EQ(gk_release_envelope_attachments(rec(inst), 0, 1.0f, &released), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(released, 0);
    EXPECT_EQ(timing(att).phase, 1);
    rec(att)->attach_target = env;

    EXPECT_EQ(gk_release_envelope_attachments(rec(inst), 0, 1.0f, &released), 0u);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(timing(att).phase, 2);
    EXPECT_EQ(timing(att).point_index, 3u);
    EXPECT_EQ(word(inst, "Env.request"), 8192);
}

// Started past its release loop, an envelope reaching a held sustain point
// waits at the loop's first point, the release time as the next segment's
// length; without a release loop, or with one ending at the point itself, it
// waits at the point.
TEST_F(EnvelopeTest, AHoldPastTheReleaseLoopWaitsAtItsFirstPoint) {
    const struct {
        uint32_t release_begin, release_end;
        uint32_t held_at;
        float duration;
    } cases[] = {{0xFFFFFFFFu, 0xFFFFFFFFu, 1, 0.004f}, {0, 0, 0, 0.002f}, {0, 1, 1, 0.004f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "release " << static_cast<int32_t>(c.release_begin) << ".."
                                        << static_cast<int32_t>(c.release_end));
        const Item inst = instrument();
        const Item att = attach(inst, envelope({{0.0f, 0.01f}, {0.5f, 0.01f}, {0.25f, 0.01f}},
                                               {{31, 1}, {32, 1}, {33, c.release_begin}, {34, c.release_end},
                                                {52, f32_bits(0.004f)}, {53, f32_bits(0.002f)}}));
        rec(att)->attach_start_frame = 1;
        ASSERT_EQ(start(inst), 0u);
        EXPECT_EQ(word(inst, "Env.request"), 16384) << "point 1 reached";
        EXPECT_EQ(timing(att).armed, 0) << "held";
        EXPECT_EQ(timing(att).point_index, c.held_at);
        EXPECT_EQ(timing(att).duration, c.duration);
        gk_DeleteItem(inst);
    }
}

// An envelope starts at its last point at the latest: one past it is out of
// range.
TEST_F(EnvelopeTest, AStartPointPastTheLastIsRefused) {
    for (uint32_t from : {2u, 3u}) {
        const Item inst = instrument();
        const Item att = attach(inst, envelope({{0.0f, 0.01f}, {0.5f, 0.01f}, {0.25f, 0.01f}}));
        rec(att)->attach_start_frame = from;
        EXPECT_EQ(start(inst), from == 2 ? 0u : GK_AUDIO_OUT_OF_RANGE) << from;
        gk_DeleteItem(inst);
    }
}

// A start refused by one envelope stops the envelopes it already started.
TEST_F(EnvelopeTest, ARefusedEnvelopeStopsTheOnesStartedBeforeIt) {
    const Item inst = instrument();
    const Item started = attach(inst, envelope({{0.0f, 0.01f}, {0.5f, 0.01f}, {0.25f, 0.01f}}));
    const Item refused = attach(inst, envelope({{0.0f, 0.01f}, {0.5f, 0.01f}}));
    ASSERT_LT(rec(started), rec(refused));
    rec(refused)->attach_start_frame = 2;
    EXPECT_EQ(start(inst), GK_AUDIO_OUT_OF_RANGE);
    EXPECT_EQ(timing(started).phase, 0);
    EXPECT_EQ(timing(started).armed, 0);
    EXPECT_EQ(timing(started).next_service, 0u);
    gk_DeleteItem(inst);
}

// Released, an envelope runs on from its held sustain point and, each time it
// passes the release loop's end, goes back to the loop's first point with the
// release time as the segment's length.
TEST_F(EnvelopeTest, ReleasedEnvelopeRepeatsItsReleaseLoop) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.0f, 0.01f}, {0.5f, 0.01f}, {0.25f, 0.01f}, {0.75f, 0.01f}, {0.125f, 0.01f}},
                                           {{31, 1}, {32, 1}, {33, 2}, {34, 3}, {53, f32_bits(0.002f)}}));
    ASSERT_EQ(start(inst), 0u);
    m2_guest_audio_pump_timers_for_tick(1);
    ASSERT_EQ(timing(att).point_index, 1u) << "held";
    ASSERT_EQ(m2_guest_audio_release_instrument(ctx(), inst, 0), 0u);
    ASSERT_EQ(timing(att).phase, 2);
    EXPECT_EQ(word(inst, "Env.request"), 8192) << "point 2";
    EXPECT_EQ(timing(att).point_index, 3u);
    const struct {
        uint16_t request;
        uint32_t next;
    } steps[] = {{24576, 2}, {8192, 3}, {24576, 2}, {8192, 3}};
    uint32_t now = 100;
    for (const auto& s : steps) {
        ASSERT_EQ(gk_envelope_next_segment(rec(att), now), 0u);
        EXPECT_EQ(word(inst, "Env.request"), s.request) << now;
        EXPECT_EQ(timing(att).point_index, s.next) << now;
        EXPECT_EQ(timing(att).phase, 2) << now;
        if (s.next == 2) {
            EXPECT_EQ(timing(att).duration, 0.002f) << "the release time";
        }
        now += 10;
    }
}

// A release loop of the first point alone: released, each step gives point 0
// again with the release time as the segment's length.
TEST_F(EnvelopeTest, ReleaseLoopOfTheFirstPointAloneRepeatsIt) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.25f, 0.01f}, {0.5f, 0.01f}, {0.75f, 0.01f}},
                                           {{33, 0}, {34, 0}, {53, f32_bits(0.002f)}}));
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(m2_guest_audio_release_instrument(ctx(), inst, 0), 0u);
    ASSERT_EQ(timing(att).phase, 2);
    uint32_t now = 100;
    for (int step = 0; step < 3; ++step) {
        ASSERT_EQ(gk_envelope_next_segment(rec(att), now), 0u);
        EXPECT_EQ(word(inst, "Env.request"), 8192) << step;
        EXPECT_EQ(timing(att).point_index, 0u) << step;
        EXPECT_EQ(timing(att).duration, 0.002f) << step;
        now += 10;
    }
}

// Before the release an envelope with both loops goes round its sustain
// loop; the release loop lying after it is not entered.
TEST_F(EnvelopeTest, SustainLoopBeforeTheReleaseLoopRepeats) {
    const Item inst = instrument();
    const Item att =
        attach(inst, envelope({{0.0f, 0.01f}, {0.5f, 0.01f}, {0.25f, 0.01f}, {0.75f, 0.01f}, {0.125f, 0.01f}},
                              {{31, 1}, {32, 2}, {33, 3}, {34, 4}, {53, f32_bits(0.002f)}}));
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(next_points(att, 6), (std::vector<uint32_t>{2, 1, 2, 1, 2, 1})) << "the next point after each step";
    EXPECT_EQ(timing(att).phase, 1);
}

// A release loop ahead of the sustain loop bends the attack back to its
// first point before the sustain loop is reached.
TEST_F(EnvelopeTest, AReleaseLoopBeforeTheSustainLoopBendsTheAttack) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.0f, 0.01f}, {0.5f, 0.01f}, {0.25f, 0.01f}, {0.75f, 0.01f},
                                            {0.125f, 0.01f}, {0.5f, 0.01f}},
                                           {{31, 3}, {32, 5}, {33, 1}, {34, 2}, {53, f32_bits(0.002f)}}));
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(next_points(att, 5), (std::vector<uint32_t>{2, 1, 2, 1, 2})) << "the next point after each step";
    EXPECT_EQ(timing(att).phase, 1);
}

// Without a sustain loop, the attack plays the release loop's last point
// before it is bent back to the loop's first point.
TEST_F(EnvelopeTest, WithoutASustainLoopTheAttackPlaysTheReleaseLoopsLastPoint) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.0f, 0.01f}, {0.5f, 0.01f}, {0.25f, 0.01f}, {0.75f, 0.01f}},
                                           {{33, 0}, {34, 2}, {53, f32_bits(0.002f)}}));
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(timing(att).point_index, 1u);
    EXPECT_EQ(next_points(att, 4), (std::vector<uint32_t>{2, 0, 1, 2})) << "the next point after each step";
    EXPECT_EQ(timing(att).phase, 1);
    ASSERT_EQ(gk_envelope_next_segment(rec(att), 200), 0u);
    EXPECT_EQ(word(inst, "Env.request"), 8192) << "point 2 played";
    EXPECT_EQ(timing(att).point_index, 0u);
    EXPECT_EQ(timing(att).duration, 0.002f) << "the release time";
}

// Started past its sustain loop, an envelope whose release loop of the first
// point alone lies before that loop is bent back to point 0 with the
// release time, not to the sustain loop's first point.
TEST_F(EnvelopeTest, AStartPastTheSustainLoopBendsToAFirstPointReleaseLoop) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.0f, 0.01f}, {0.5f, 0.01f}, {0.25f, 0.01f}, {0.75f, 0.01f},
                                            {0.125f, 0.01f}},
                                           {{31, 1}, {32, 2}, {33, 0}, {34, 0}, {52, f32_bits(0.004f)},
                                            {53, f32_bits(0.002f)}}));
    rec(att)->attach_start_frame = 3;
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(word(inst, "Env.request"), 24576) << "point 3 reached";
    EXPECT_EQ(timing(att).point_index, 0u);
    EXPECT_EQ(timing(att).duration, 0.002f) << "the release time";
    ASSERT_EQ(gk_envelope_next_segment(rec(att), 100), 0u);
    EXPECT_EQ(word(inst, "Env.request"), 0) << "on to point 0";
}

// Released just after the sustain loop has sent it back to its first point,
// an envelope whose release jump is that point leaves the loop at once: the
// next step heads past it rather than round the loop again.
TEST_F(EnvelopeTest, ReleaseJumpAtTheLoopsFirstPointLeavesTheLoop) {
    const Item inst = instrument();
    const Item att =
        attach(inst, envelope({{0.25f, 0.01f}, {0.5f, 0.01f}, {0.75f, 0.01f}}, {{31, 0}, {32, 1}, {58, 0}}));
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(gk_envelope_next_segment(rec(att), 5), 0u);
    ASSERT_EQ(timing(att).point_index, 0u) << "bent back by the sustain loop";
    ASSERT_EQ(timing(att).armed, 1);
    ASSERT_EQ(m2_guest_audio_release_instrument(ctx(), inst, 0), 0u);
    EXPECT_EQ(timing(att).phase, 2);
    EXPECT_EQ(timing(att).point_index, 2u);
    ASSERT_EQ(gk_envelope_next_segment(rec(att), 50), 0u);
    EXPECT_EQ(word(inst, "Env.request"), 24576) << "on to point 2";
}

TEST_F(EnvelopeTest, ReleaseMidSegment) {
    // Released on the way from point 0 to point 1 (index 2): with no
    // release jump, or one behind the index, the segment carries on as
    // scheduled; a jump at the index leaves at once for the point after it.
    struct Case {
        uint32_t jump;
        bool carries_on;
    } cases[] = {{0xFFFFFFFFu, true}, {1, true}, {2, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int32_t>(c.jump));
        const Item inst = instrument();
        const Item att =
            attach(inst, envelope({{0.25f, 0.1f}, {0.5f, 0.1f}, {0.75f, 0.05f}, {0.0f, 0.1f}}, {{58, c.jump}}));
        ASSERT_EQ(start(inst), 0u);
        m2_guest_audio_pump_timers_for_tick(1);
        ASSERT_EQ(timing(att).point_index, 2u);
        const tessel::audio::EnvelopeTiming before = timing(att);
        ASSERT_EQ(m2_guest_audio_release_instrument(ctx(), inst, 0), 0u);
        EXPECT_EQ(timing(att).phase, 2);
        EXPECT_EQ(timing(att).armed, 1);
        if (c.carries_on) {
            EXPECT_EQ(timing(att).point_index, 2u);
            EXPECT_EQ(timing(att).next_service, before.next_service);
            EXPECT_EQ(timing(att).frames_left, before.frames_left);
            EXPECT_EQ(word(inst, "Env.request"), 16384);
        } else {
            EXPECT_EQ(timing(att).point_index, 4u) << "point 3 reached in one stage";
            EXPECT_EQ(word(inst, "Env.request"), 0);
            EXPECT_NE(timing(att).next_service, before.next_service);
        }
        gk_DeleteItem(inst);
    }
}

// A release jump out of a long segment run in stages drops the stages left:
// the jump's segment runs on its own time.
TEST_F(EnvelopeTest, AReleaseJumpOutOfAStagedSegmentDropsItsStages) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.25f, 2.0f}, {0.5f, 0.1f}, {0.75f, 0.1f}}, {{58, 1}}));
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(gk_envelope_next_segment(rec(att), 10), 0u);
    ASSERT_EQ(timing(att).point_index, 1u);
    ASSERT_GT(timing(att).frames_left, 0) << "the first segment runs in stages";
    ASSERT_EQ(m2_guest_audio_release_instrument(ctx(), inst, 0), 0u);
    EXPECT_EQ(timing(att).point_index, 3u) << "point 2 reached in one stage";
    EXPECT_EQ(word(inst, "Env.request"), 24576);
    EXPECT_EQ(word(inst, "Env.incr"), 8) << "over point 1's 0.1 s, 4,410 frames";
    EXPECT_EQ(timing(att).frames_left, 0);
}

// With the bound context holding no guest memory there are no points to read.
TEST_F(EnvelopeTest, ASegmentWithoutGuestMemoryIsABadAddress) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.25f, 0.1f}, {0.5f, 0.1f}}));
    ASSERT_EQ(start(inst), 0u);
    auto* const mem = g_gk.context->mem;
    g_gk.context->mem = nullptr;
    const uint32_t rc = gk_envelope_next_segment(rec(att), 10);
    g_gk.context->mem = mem;
    EXPECT_EQ(rc, GK_AUDIO_BAD_ADDRESS);
}

TEST_F(EnvelopeTest, ADueSegmentEnablesAndDispatchesTheDsppTimer) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.25f, 0.1f}, {0.5f, 0.1f}}));
    ASSERT_EQ(start(inst), 0u);
    DsppSim* sim = sim_of(inst);
    ASSERT_EQ(dspp_sim_dma_main_interrupt_enable(sim) & 0x100u, 0u);
    // Nothing due: the pass leaves the timer alone.
    timing(att).next_service = 1000;
    m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_EQ(dspp_sim_dma_main_interrupt_enable(sim) & 0x100u, 0u);
    EXPECT_EQ(timing(att).point_index, 1u);
    // Due: the timer interrupt is raised, enabled and dispatched at once.
    timing(att).next_service = 0;
    m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_NE(dspp_sim_dma_main_interrupt_enable(sim) & 0x100u, 0u);
    EXPECT_EQ(dspp_sim_dma_main_interrupt(sim) & 0x100u, 0u) << "taken by the dispatch";
    EXPECT_EQ(timing(att).point_index, 2u) << "the segment was stepped";
    gk_DeleteItem(inst);
}

TEST_F(EnvelopeTest, TimeScaleAndItsIgnoreFlag) {
    struct Case {
        uint32_t flags, cleared;  // set by tag 40, then cleared by tag 41
        uint16_t incr;
        float scale, release_scale;  // the start's, then a release's with its own scale of 3
    } cases[] = {{0, 0, 4, 2.0f, 3.0f}, {1, 0, 8, 1.0f, 1.0f}, {3, 1, 4, 2.0f, 3.0f}};  // 8,820 or 4,410 frames
    for (const Case& c : cases) {
        const Item inst = instrument();
        const Item att = attach(inst, envelope({{0.0f, 0.1f}, {0.5f, 0.1f}}, {{40, c.flags}, {41, c.cleared}}));
        ASSERT_EQ(start(inst, {{61, f32_bits(2.0f)}}), 0u);
        EXPECT_EQ(timing(att).time_scale, c.scale);
        ASSERT_EQ(gk_envelope_next_segment(rec(att), 5), 0u);
        EXPECT_EQ(word(inst, "Env.incr"), c.incr) << c.flags;
        ASSERT_EQ(timing(att).phase, 1u);
        ASSERT_EQ(m2_guest_audio_release_instrument(ctx(), inst, 0), 0u);
        EXPECT_EQ(timing(att).phase, 2u);
        EXPECT_EQ(timing(att).time_scale, c.scale) << "a release without a scale keeps the start's";
        ASSERT_EQ(start(inst, {{61, f32_bits(2.0f)}}), 0u);
        poke_list(kTags, {{61, f32_bits(3.0f)}, {0, 0}});
        ASSERT_EQ(m2_guest_audio_release_instrument(ctx(), inst, kTags), 0u);
        EXPECT_EQ(timing(att).phase, 2u);
        EXPECT_EQ(timing(att).time_scale, c.release_scale) << c.flags;
        gk_DeleteItem(inst);
    }
}

// A segment of a few frames fits in one stage: the step is the rounded-up
// share of the full range, so one frame jumps and two take two halves. A
// negative time counts as no frames: a jump.
TEST_F(EnvelopeTest, ShortSegmentsStepInOneStage) {
    const struct {
        float seconds;  // 1, 2 or 3 frames
        uint16_t incr;
    } cases[] = {{0.00003f, 32767}, {0.00005f, 16384}, {0.00007f, 10923}, {-0.1f, 32767}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const Item inst = instrument();
        const Item att = attach(inst, envelope({{0.0f, c.seconds}, {0.5f, 0.1f}}));
        ASSERT_EQ(start(inst), 0u);
        ASSERT_EQ(gk_envelope_next_segment(rec(att), 5), 0u);
        EXPECT_EQ(word(inst, "Env.incr"), c.incr);
        EXPECT_EQ(word(inst, "Env.request"), 16384);
        gk_DeleteItem(inst);
    }
}

// Releasing one instrument releases only its own envelopes: another
// instrument's running envelope keeps its phase, point and words.
TEST_F(EnvelopeTest, ReleaseLeavesOtherInstrumentsEnvelopes) {
    const Item a = instrument(), b = instrument();
    const Item att_a = attach(a, envelope({{0.25f, 0.1f}, {0.5f, 0.1f}, {0.0f, 0.1f}}));
    const Item att_b = attach(b, envelope({{0.25f, 0.1f}, {0.5f, 0.1f}, {0.0f, 0.1f}}, {{58, 1}}));
    ASSERT_EQ(start(a), 0u);
    ASSERT_EQ(start(b), 0u);
    ASSERT_EQ(timing(att_b).phase, 1);
    const tessel::audio::EnvelopeTiming before = timing(att_b);
    const uint16_t request = word(b, "Env.request"), incr = word(b, "Env.incr");
    ASSERT_EQ(m2_guest_audio_release_instrument(ctx(), a, 0), 0u);
    EXPECT_EQ(timing(att_a).phase, 2);
    EXPECT_EQ(timing(att_b).phase, 1);
    EXPECT_EQ(timing(att_b).point_index, before.point_index);
    EXPECT_EQ(timing(att_b).next_service, before.next_service);
    EXPECT_EQ(word(b, "Env.request"), request);
    EXPECT_EQ(word(b, "Env.incr"), incr);
}

// With a base note and a notes-per-doubling count, each such count of notes
// above the base halves the envelope's times (below, doubles them); the
// start's time scale applies on top unless flag 1 ignores it. Without a
// pitch, or with a count of zero, only the time scale is left.
TEST_F(EnvelopeTest, PitchScalesTheTimesAroundTheBaseNote) {
    const struct {
        std::vector<std::pair<uint32_t, uint32_t>> start_tags;
        uint32_t doubling, flags;
        float scale;
        uint32_t base = 60;
    } cases[] = {
        {{{14, 72}}, 12, 0, 1.0f}, {{{14, 72}}, 12, 1, 0.5f}, {{{14, 48}}, 12, 0, 4.0f},
        {{{14, 60}}, 12, 0, 2.0f}, {{{14, 66}}, 0xFFFFFFFAu, 1, 2.0f}, {{{14, 0}}, 30, 1, 4.0f},
        {{}, 12, 0, 2.0f},         {{}, 12, 1, 1.0f},          {{{14, 72}}, 0, 0, 2.0f},
        // The highest base note there is.
        {{{14, 127}}, 12, 1, 1.0f, 127}, {{{14, 115}}, 12, 1, 2.0f, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.start_tags.size() << ' ' << c.doubling << ' ' << c.flags << ' ' << c.base);
        const Item inst = instrument();
        const Item att =
            attach(inst, envelope({{0.0f, 0.1f}, {0.5f, 0.1f}}, {{25, c.base}, {50, c.doubling}, {40, c.flags}}));
        ASSERT_NE(rec(att), nullptr);
        auto tags = c.start_tags;
        tags.push_back({61, f32_bits(2.0f)});
        ASSERT_EQ(start(inst, tags), 0u);
        EXPECT_EQ(timing(att).time_scale, c.scale);
        gk_DeleteItem(inst);
    }
}

TEST_F(EnvelopeTest, ConfigurationTags) {
    const Item env = envelope({{0.0f, 0.1f}, {0.5f, 0.1f}, {1.0f, 0.0f}});
    ASSERT_NE(env, 0u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> tags;
        uint32_t rc;
    } cases[] = {
        {{{75, 6}}, GK_AUDIO_BAD_OUTPUT},
        {{{75, 5}}, 0},
        {{{50, 200}}, GK_AUDIO_BAD_VALUE},
        {{{50, 0xFFFFFF80u}}, 0},
        {{{50, 0xFFFFFF7Fu}}, GK_AUDIO_BAD_VALUE},
        {{{58, 2}}, GK_AUDIO_BAD_VALUE},  // the release jump must be below count - 1
        {{{58, 1}}, 0},
        {{{58, 0xFFFFFFFEu}}, GK_AUDIO_OUT_OF_RANGE},
        {{{24, 0}}, GK_AUDIO_BAD_VALUE},
        {{{31, 2}, {32, 1}}, GK_AUDIO_BAD_VALUE},
        {{{33, 0}, {34, 3}}, GK_AUDIO_BAD_VALUE},
        {{{25, 128}}, GK_AUDIO_BAD_VALUE},
        {{{40, 4}}, GK_AUDIO_BAD_VALUE},
        {{{41, 4}}, GK_AUDIO_BAD_VALUE},
        {{{41, 3}}, 0},
        {{{52, f32_bits(nan)}}, GK_AUDIO_BAD_VALUE},
        {{{99, 0}}, GK_AUDIO_BAD_TAG},
        // The name and tag 64 are taken and change nothing; their neighbours are refused.
        {{{1, 0x1234u}}, 0},
        {{{64, 7}}, 0},
        {{{2, 0}}, GK_AUDIO_BAD_TAG},
        {{{63, 0}}, GK_AUDIO_BAD_TAG},
        {{{65, 0}}, GK_AUDIO_BAD_TAG},
        {{{0xFFFFFFFEu, 0}}, GK_AUDIO_BAD_ADDRESS},
        // Two continuations are followed, a third is refused.
        {{{0xFFFFFFFEu, kTags + 8}, {0xFFFFFFFEu, kTags + 16}, {50, 0}}, 0},
        {{{0xFFFFFFFEu, kTags + 8}, {0xFFFFFFFEu, kTags + 16}, {0xFFFFFFFEu, kTags + 24}}, GK_AUDIO_BAD_TAG},
        // Points reaching past the end of guest memory.
        {{{36, 0x0FFFFFF0u}}, GK_AUDIO_BAD_ADDRESS},
        {{{36, 0x0FFFFFE8u}}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(configure(env, c.tags), c.rc) << c.tags.front().first << "=" << c.tags.front().second;
        configure(env, {{36, kPoints}, {50, 0}, {58, 0xFFFFFFFFu}});
    }
    EXPECT_EQ(tessel::audio::item_state(*rec(env)).envelope.count, 3u) << "refusals change nothing";
    // A list is read for at most 64 pairs, skipped pairs and the terminator counted.
    std::vector<std::pair<uint32_t, uint32_t>> skips(63, {0xFFFFFFFFu, 0});
    EXPECT_EQ(configure(env, skips), 0u) << "63 skipped pairs, then the terminator";
    skips.push_back({0xFFFFFFFFu, 0});
    EXPECT_EQ(configure(env, skips), GK_AUDIO_BAD_TAG) << "64 skipped pairs, the terminator past the limit";
    // At most 0x2000000 points, here without a points address to reach past.
    EXPECT_EQ(configure(env, {{36, 0}, {24, 0x2000000u}}), 0u);
    EXPECT_EQ(configure(env, {{24, 0x2000001u}}), GK_AUDIO_BAD_VALUE);
    ASSERT_EQ(configure(env, {{24, 3}, {36, kPoints}}), 0u);
    EXPECT_EQ(gk_configure_envelope_item(ctx(), rec(env), nullptr, 0, 0), GK_AUDIO_BAD_VALUE) << "no tags at all";
    EXPECT_EQ(gk_configure_envelope_item(ctx(), rec(env), nullptr, 0, 0x0FFFFFFCu), GK_AUDIO_BAD_ADDRESS);
    g_.poke32(0x0FFFFFF8u, 0);
    g_.poke32(0x0FFFFFFCu, 0);
    EXPECT_EQ(gk_configure_envelope_item(ctx(), rec(env), nullptr, 0, 0x0FFFFFF8u), 0u) << "a last pair at the top";
    EXPECT_EQ(gk_configure_envelope_item(ctx(), rec(env), nullptr, 0, 0x0FFFFFF9u), GK_AUDIO_BAD_ADDRESS);
    const M2kTag pairs[] = {{0xFFFFFFFFu, 7}, {75, 9}};
    EXPECT_EQ(gk_configure_envelope_item(ctx(), rec(env), pairs, 2, 0), GK_AUDIO_BAD_OUTPUT) << "register pairs first";
    EXPECT_EQ(gk_configure_envelope_item(ctx(), rec(env), pairs, 0, 0), GK_AUDIO_BAD_VALUE) << "no pair counted";
    const M2kTag one[] = {{50, 5}};
    g_.poke32(0, 75);  // a list of no address is not read, whatever guest word 0 holds
    g_.poke32(4, 9);
    EXPECT_EQ(gk_configure_envelope_item(ctx(), rec(env), one, 1, 0), 0u) << "a single pair and no list";
    g_.poke32(0, 0);
    g_.poke32(4, 0);
    EXPECT_EQ(tessel::audio::item_state(*rec(env)).envelope.notes_per_doubling, 5);
    // Register pairs that end, continue or skip a list are passed over, each
    // of them, and the pairs after them still apply.
    for (const uint32_t skipped : {0u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        const M2kTag two[] = {{skipped, 1}, {50, 6}};
        EXPECT_EQ(gk_configure_envelope_item(ctx(), rec(env), two, 2, 0), 0u) << std::hex << skipped;
        EXPECT_EQ(tessel::audio::item_state(*rec(env)).envelope.notes_per_doubling, 6) << std::hex << skipped;
        ASSERT_EQ(gk_configure_envelope_item(ctx(), rec(env), one, 1, 0), 0u);
    }

    // Creation deletes a refused envelope.
    EXPECT_EQ(envelope({{0.0f, 0.1f}}, {{75, 6}}), GK_AUDIO_BAD_OUTPUT);
    // Only an envelope item is configured.
    const M2kTag count_tag[] = {{24, 2}};
    EXPECT_EQ(gk_configure_envelope_item(ctx(), nullptr, count_tag, 1, 0), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(gk_configure_envelope_item(ctx(), rec(instrument()), count_tag, 1, 0), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(tessel::audio::item_state(*rec(env)).envelope.count, 3u);
}

TEST_F(EnvelopeTest, ResourceNamesFromTheHook) {
    struct Case {
        std::string hook;
        uint32_t rc;
    } cases[] = {{std::string(60, 'h'), GK_AUDIO_BAD_PORT},  // the composed name is too long
                 {"Missing", GK_AUDIO_BAD_PORT},
                 {"Long", GK_AUDIO_BAD_TYPE}};  // "Long.request" is a data word, not a knob
    const Item env = envelope({{0.0f, 0.1f}, {0.5f, 0.1f}});
    for (const Case& c : cases) {
        const Item inst = instrument();
        attach(inst, env, c.hook);
        EXPECT_EQ(start(inst), c.rc) << c.hook;
        EXPECT_EQ(rec(inst)->voices_active, 0) << "a failed envelope fails the start";
        gk_DeleteItem(inst);
    }

    // A hook naming a complete set drives that set's words; "Env.*" stays untouched.
    const Item inst = instrument();
    attach(inst, envelope({{0.25f, 0.1f}, {0.5f, 0.1f}}), "Amp");
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(word(inst, "Amp.target"), 8192);
    EXPECT_EQ(word(inst, "Amp.current"), 8191);
    EXPECT_EQ(word(inst, "Amp.incr"), 32767);
    for (const char* name : {"Env.request", "Env.incr", "Env.target", "Env.current"})
        EXPECT_EQ(word(inst, name), 0) << name;

    // An instrument made from a template gets the template's attachment with its hook.
    const Item t = make_template("envelope.dsp");
    ASSERT_NE(rec(attach(t, envelope({{0.25f, 0.1f}, {0.5f, 0.1f}}), "Amp")), nullptr);
    poke_list(kList + 0x800, {{16, t}, {0, 0}});
    const Item made = gk_CreateItem(GK_CTYPE_INSTRUMENT, kList + 0x800);
    ASSERT_NE(rec(made), nullptr);
    ASSERT_EQ(start(made), 0u);
    EXPECT_EQ(word(made, "Amp.target"), 8192);
    EXPECT_EQ(word(made, "Env.target"), 0);
}

// The start point's word and the current word one step from it, read as
// signed or unsigned by the signal type.
// The "Env.*" words are found only for a live envelope attachment: records
// that are not one get no addresses, even on an instrument exporting them.
TEST_F(EnvelopeTest, ResourceAddressesOnlyForAnEnvelopeAttachment) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.25f, 0.1f}, {0.5f, 0.1f}}));
    ASSERT_EQ(start(inst), 0u);
    uint32_t w[4] = {};
    ASSERT_EQ(gk_envelope_resource_addresses(rec(att), &w[0], &w[1], &w[2], &w[3]), 0u);
    EXPECT_EQ(w[0], audiot::address_of(sim_of(inst), "Env.request"));
    EXPECT_EQ(w[3], audiot::address_of(sim_of(inst), "Env.current"));

    GuestItemRecord sample_kind = *rec(att), unused = *rec(att), other_type = *rec(att);
    sample_kind.attach_target_kind = 1;
    unused.in_use = 0;
    other_type.content_type = GK_CTYPE_ENVELOPE;
    const GuestItemRecord* refused[] = {&sample_kind, &unused, &other_type, nullptr};
    for (const GuestItemRecord* r : refused) {
        uint32_t got[4] = {7, 7, 7, 7};
        EXPECT_EQ(gk_envelope_resource_addresses(r, &got[0], &got[1], &got[2], &got[3]), GK_AUDIO_BAD_ITEM);
        EXPECT_EQ(got[0], 7u) << "no address written";
    }
    // Nor is such a record started or stepped.
    GuestItemRecord* a = rec(att);
    a->attach_target_kind = 1;
    EXPECT_EQ(gk_start_envelope_attachment(a, -1, 1.0f, 0), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(gk_envelope_next_segment(a, 0), GK_AUDIO_BAD_ITEM);
    a->attach_target_kind = 2;
    EXPECT_EQ(gk_start_envelope_attachment(nullptr, -1, 1.0f, 0), GK_AUDIO_BAD_ITEM);
}

// An envelope attachment is started only while it joins a live envelope to
// an instrument with an instance.
TEST_F(EnvelopeTest, StartingAnEnvelopeNeedsItsEnvelopeAndAnInstance) {
    const Item inst = instrument();
    const Item env = envelope({{0.25f, 0.1f}, {0.5f, 0.1f}});
    GuestItemRecord* a = rec(attach(inst, env));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(rec(inst)->dspp_handle, nullptr);
    EXPECT_EQ(gk_start_envelope_attachment(a, -1, 1.0f, 0), GK_AUDIO_UNSUPPORTED) << "no instance";
    ASSERT_EQ(start(inst), 0u);
    const struct {
        Item instrument, target;
    } cases[] = {{0, env}, {env, env}, {inst, 0}, {inst, inst}};
    for (const auto& c : cases) {
        a->attach_instrument = c.instrument;
        a->attach_target = c.target;
        EXPECT_EQ(gk_start_envelope_attachment(a, -1, 1.0f, 0), GK_AUDIO_UNSUPPORTED) << c.instrument << " " << c.target;
    }
    a->attach_instrument = inst;
    a->attach_target = env;
}

// A hook name too long for "<hook>.request" is a bad port even when the
// name cut to 63 characters would match a resource: here resource 0's
// name runs without an end through its other fields into resource 1's.
TEST_F(EnvelopeTest, AHookTooLongForItsResourceNamesIsABadPort) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.25f, 0.1f}, {0.5f, 0.1f}}));
    ASSERT_EQ(start(inst), 0u);
    auto* t = const_cast<DsppTemplate*>(dspp_sim_resources(sim_of(inst)));
    ASSERT_GE(t->resource_count, 2u);
    const DsppResource kept[2] = {t->resources[0], t->resources[1]};
    auto* bytes = reinterpret_cast<unsigned char*>(&t->resources[0]);
    const size_t span = sizeof(DsppResource) + 7;  // resource 1's name ends at its byte 7
    ASSERT_GE(span, 63u);
    for (size_t i = 0; i < span; ++i) bytes[i] = static_cast<unsigned char>('a' + i % 26);
    bytes[span] = 0;
    GuestItemRecord* r = rec(att);
    r->hook_present = 1;
    std::memcpy(r->hook_name, bytes, 63);
    r->hook_name[63] = 'z';
    uint32_t got[4] = {7, 7, 7, 7};
    EXPECT_EQ(gk_envelope_resource_addresses(r, &got[0], &got[1], &got[2], &got[3]), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(got[0], 7u) << "no address written";
    t->resources[0] = kept[0];
    t->resources[1] = kept[1];
}

TEST_F(EnvelopeTest, StartWordsFollowTheSignalType) {
    struct Case {
        uint32_t type;
        float value;
        uint16_t target, current;
        uint32_t divider = 1;
    } cases[] = {{0, 3.0517578e-5f, 1, 0},      // one step up: current 0
                 {0, 0.0f, 0, 1},               // zero steps up
                 {0, -0.5f, 0xC000, 0xC001},    // signed: one step towards zero from below
                 {1, 1.5f, 0xC000, 0xBFFF},     // unsigned: one step down
                 {4, 44100.0f, 0x8000, 0x7FFF},  // unsigned frequency
                 {2, 22050.0f, 0x7FFF, 0x7FFE},
                 {2, 5512.5f, 0x2000, 0x1FFF, 0},  // a record without a divider: the full rate
                 {2, 5512.5f, 0x4000, 0x3FFF, 2}};
    for (const Case& c : cases) {
        const Item inst = instrument(c.divider ? c.divider : 1);
        rec(inst)->rate_divider = c.divider;
        attach(inst, envelope({{c.value, 0.1f}, {0.0f, 0.1f}}, {{75, c.type}}));
        ASSERT_EQ(start(inst), 0u) << c.type;
        EXPECT_EQ(word(inst, "Env.target"), c.target) << c.type << " " << c.value;
        EXPECT_EQ(word(inst, "Env.current"), c.current) << c.type << " " << c.value;
        gk_DeleteItem(inst);
    }
}

// Points that end at the last word of guest memory are read, the last one
// included.
TEST_F(EnvelopeTest, PointsEndingAtTheTopOfGuestMemory) {
    constexpr uint32_t kTop = 0x0FFFFFF0u;
    g_.poke_f32(kTop, 0.25f);
    g_.poke_f32(kTop + 4, 0.0f);
    g_.poke_f32(kTop + 8, -0.5f);
    g_.poke_f32(kTop + 12, 0.0f);
    const Item inst = instrument();
    poke_list(kList, {{36, kTop}, {24, 2}, {0, 0}});
    const Item env = gk_CreateItem(GK_CTYPE_ENVELOPE, kList);
    ASSERT_NE(rec(env), nullptr);
    const Item att = attach(inst, env);
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(word(inst, "Env.target"), 0x2000);
    m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_EQ(word(inst, "Env.request"), 0xC000) << "the point at the last eight bytes";
    EXPECT_EQ(rec(att)->attach_audio_byte, 0) << "not finished by a failed step";
}

// A stopped envelope attachment is finished and takes no further steps.
TEST_F(EnvelopeTest, StoppedEnvelopeTakesNoFurtherSteps) {
    const Item inst = instrument();
    const Item att = attach(inst, envelope({{0.25f, 0.1f}, {0.5f, 0.1f}, {0.0f, 0.1f}}));
    ASSERT_EQ(start(inst), 0u);
    ASSERT_EQ(m2_guest_audio_stop_attachment(ctx(), att, 0), 0u);
    EXPECT_EQ(rec(att)->attach_audio_byte, 1);
    const uint16_t incr = word(inst, "Env.incr"), request = word(inst, "Env.request");
    for (int i = 0; i < 10; ++i) m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_EQ(word(inst, "Env.incr"), incr);
    EXPECT_EQ(word(inst, "Env.request"), request);
    EXPECT_EQ(timing(att).point_index, 1u) << "no step was taken";
    // Nor does releasing its instrument take it into the release.
    ASSERT_EQ(m2_guest_audio_release_instrument(ctx(), inst, 0), 0u);
    for (int i = 0; i < 10; ++i) m2_guest_audio_pump_timers_for_tick(1);
    EXPECT_EQ(timing(att).phase, 0);
    EXPECT_EQ(timing(att).point_index, 1u);
    EXPECT_EQ(word(inst, "Env.incr"), incr);
    EXPECT_EQ(word(inst, "Env.request"), request);
    EXPECT_EQ(rec(att)->attach_audio_byte, 1) << "still finished";
}

class EnvelopeCueTest : public audiot::CueTasks<EnvelopeTest> {};

// An envelope whose points are withdrawn while it runs cannot take its next
// step: the timer service says so and finishes the attachment, signalling
// its monitor cue, whether the step came from the clock or from a release.
TEST_F(EnvelopeCueTest, FailedStepFinishesTheAttachmentAndSignalsItsCue) {
    for (const bool by_release : {false, true}) {
        Owner* owner = cue_owner();
        ASSERT_NE(owner, nullptr);
        const Item inst = instrument();
        const Item env = envelope({{0.0f, 0.01f}, {0.5f, 0.01f}, {0.25f, 0.01f}}, {{31, 1}, {32, 1}});
        const Item att = attach(inst, env);
        ASSERT_EQ(m2_guest_audio_monitor_attachment(ctx(), att, owner->cue, -2), 0u);
        ASSERT_EQ(start(inst), 0u);
        if (by_release) {
            m2_guest_audio_pump_timers_for_tick(1);
            ASSERT_EQ(timing(att).armed, 0) << "held at the sustain point";
        }
        ASSERT_EQ(configure(env, {{36, 0}}), 0u) << "no points any more";
        if (by_release) {
            EXPECT_EQ(m2_guest_audio_release_instrument(ctx(), inst, 0), GK_AUDIO_BAD_ADDRESS);
        }
        ::testing::internal::CaptureStderr();
        m2_guest_audio_pump_timers_for_tick(1);
        const std::string err = ::testing::internal::GetCapturedStderr();
        char line[96];
        std::snprintf(line, sizeof line, "[audio] envelope attachment %#x: step failed (%#x), attachment finished\n", att,
                      GK_AUDIO_BAD_ADDRESS);
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_EQ(timing(att).phase, 0) << by_release;
        EXPECT_EQ(timing(att).armed, 0) << by_release;
        EXPECT_EQ(rec(att)->attach_audio_byte, 1) << by_release;
        EXPECT_TRUE(gkt::wait_until([&] { return signalled(*owner); }, 2000)) << by_release;
        gk_DeleteItem(inst);
    }
}

}  // namespace
