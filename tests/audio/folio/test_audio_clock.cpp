// The audio clock: the fallback clock of the timer service, clock items and
// their rates, cues armed by guest tasks and signalled by the service, and
// the time calls that run without the graph lock.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "audio/folio/audio_clock.h"
#include "runtime/guest_memory.h"
#include "tests/audio/folio/audio_cue_tasks.h"
#include "support/hang_wait.h"

namespace {

using audiot::f32_bits;

class ClockTest : public audiot::CueTasks<audiot::AudioFolioTest> {
protected:
    static constexpr uint32_t kOut = 0x31000;

    void passes(uint32_t n, uint32_t ticked = 1) {
        for (uint32_t i = 0; i < n; ++i) m2_guest_audio_pump_timers_for_tick(ticked);
    }
    uint32_t read_clock(Item clock) {
        g_.poke32(kOut, 0xDEADBEEF);
        const uint32_t rc = m2_guest_audio_read_audio_clock(ctx(), clock, kOut);
        EXPECT_EQ(rc, 0u);
        return g_.peek32(kOut);
    }
    // A task that arms a cue of its own for target on the audio time and
    // waits for its signal.
    struct Sleeper {
        Item task = 0;
        std::atomic<Item> cue{0};
        std::atomic<uint32_t> rc{0xFFFF}, mask{0};
    };
    void sleeper(Sleeper& s, uint32_t target, Item clock = 0) {
        s.task = spawn([this, &s, target, clock] {
            const Item cue = gk_CreateItem(GK_CTYPE_CUE, 0);
            const uint32_t mask = gk_live_item(cue) ? gk_live_item(cue)->cue_signal : 0;
            s.rc = m2_guest_audio_signal_at_audio_time(ctx(), clock, cue, target);
            s.cue = cue;
            s.mask = mask;
            if (mask) m2k_wait_signal(k_, mask);
        });
        gkt::wait_until([&] { return s.mask.load() != 0; }, 5000);
    }
};

TEST_F(ClockTest, FallbackClockRunsASixtiethOfASecondPerTickedPass) {
    EXPECT_EQ(m2_guest_audio_get_audio_time(ctx()), 0u);
    passes(5, 0);
    EXPECT_EQ(m2_guest_audio_get_audio_time(ctx()), 0u) << "unticked passes leave the fallback off";
    passes(60);
    EXPECT_EQ(m2_guest_audio_get_audio_time(ctx()), 239u) << "44,100 frames / 184";
    EXPECT_EQ(m2_guest_audio_get_audio_frame_count(ctx()), 44100u);
    passes(1, 0);
    EXPECT_EQ(m2_guest_audio_get_audio_frame_count(ctx()), 44100u);
    m2_guest_audio_pump_timers();
    EXPECT_EQ(m2_guest_audio_get_audio_frame_count(ctx()), 44835u) << "the plain pass is a ticked one";

    // The first mixed frames replace the fallback for good.
    store.mixed = 1840;
    EXPECT_EQ(m2_guest_audio_get_audio_time(ctx()), 10u);
    store.clock_frames = 1900;
    EXPECT_EQ(m2_guest_audio_get_audio_frame_count(ctx()), 1900u) << "the output's wall clock first";
}

TEST_F(ClockTest, ClockItemsCountTheirOwnTicks) {
    const Item clock = gk_CreateItem(GK_CTYPE_CLOCK, 0);
    ASSERT_NE(clock, 0u);
    struct Rate {
        float rate;
        uint32_t rc, frames_per_tick;
    } rates[] = {{240.0f, 0, 184},
                 {441.0f, 0, 100},
                 {88201.0f, GK_AUDIO_OUT_OF_RANGE, 100},
                 {0.0f, GK_AUDIO_OUT_OF_RANGE, 100},
                 {-10.0f, GK_AUDIO_OUT_OF_RANGE, 100},
                 {1.3458f, GK_AUDIO_OUT_OF_RANGE, 100},  // 32,769 frames per tick
                 {1.346f, 0, 32764},
                 {1.34587f, 0, 32767},  // the most frames per tick
                 {44100.0f / 32768.0f, GK_AUDIO_OUT_OF_RANGE, 32767},  // exactly 32,768 frames per tick
                 {88200.0f, 0, 1},      // half a frame rounds up to the fewest
                 {240.0f, 0, 184}};
    for (const Rate& r : rates) {
        EXPECT_EQ(m2_guest_audio_set_audio_clock_rate(ctx(), clock, r.rate), r.rc) << r.rate;
        EXPECT_EQ(rec(clock)->clock_frames_per_tick, r.frames_per_tick) << r.rate;
    }
    EXPECT_EQ(m2_guest_audio_set_audio_clock_rate(ctx(), 0x1238, 240.0f), GK_AUDIO_BAD_ITEM);

    store.mixed = 1000;  // 5 ticks, 80 frames over
    EXPECT_EQ(read_clock(clock), 5u);
    store.mixed = 500;  // backwards: the ticks stay, the remainder goes
    EXPECT_EQ(read_clock(clock), 5u);
    store.mixed = 604;  // 104 new frames: no tick unless the old 80 were kept
    EXPECT_EQ(read_clock(clock), 5u);
    EXPECT_EQ(read_clock(clock), 5u) << "a second read at the same count keeps the 104";
    store.mixed = 684;
    EXPECT_EQ(read_clock(clock), 6u);
    EXPECT_EQ(read_clock(0), 684u / 184u) << "clock 0 is the audio time";

    // A rate change counts the frames so far at the old rate first.
    store.mixed = 684 + 184;
    ASSERT_EQ(m2_guest_audio_set_audio_clock_rate(ctx(), clock, 4410.0f), 0u);  // 10 frames per tick
    store.mixed += 100;
    EXPECT_EQ(read_clock(clock), 7u + 10u);

    for (uint32_t bad : {0u, 0x0FFFFFFDu, 0x10000000u})
        EXPECT_EQ(m2_guest_audio_read_audio_clock(ctx(), clock, bad), GK_AUDIO_BAD_OUTPUT) << bad;
    for (uint32_t good : {1u, 0x0FFFFFFCu}) {
        g_.poke32(good, 0xDEADBEEFu);
        EXPECT_EQ(m2_guest_audio_read_audio_clock(ctx(), 0, good), 0u) << good;
        EXPECT_EQ(g_.peek32(good), store.mixed / 184u) << good;
    }
    EXPECT_EQ(m2_guest_audio_read_audio_clock(ctx(), 0x1238, kOut), GK_AUDIO_BAD_ITEM);
}

TEST_F(ClockTest, CuesAreArmedOnlyOnceAndOnlyByTheirOwner) {
    Owner* o = cue_owner();
    ASSERT_NE(o, nullptr);
    const Item cue = o->cue;
    EXPECT_EQ(m2_guest_audio_get_cue_signal(ctx(), cue), o->mask.load());
    EXPECT_EQ(m2_guest_audio_get_cue_signal(ctx(), 0x1238), 0u);
    // The test thread is not the owning task.
    EXPECT_EQ(m2_guest_audio_signal_at_audio_time(ctx(), 0, cue, 5), GK_AUDIO_NOT_OWNER);
    EXPECT_EQ(m2_guest_audio_abort_timer_cue(ctx(), cue), GK_AUDIO_NOT_OWNER);

    std::atomic<uint32_t> first{1}, second{1}, aborted{1}, rearmed{1}, dead_clock{1};
    std::atomic<bool> done{false};
    spawn([&] {
        const Item mine = gk_CreateItem(GK_CTYPE_CUE, 0);
        first = m2_guest_audio_signal_at_audio_time(ctx(), 0, mine, 100);
        second = m2_guest_audio_signal_at_audio_time(ctx(), 0, mine, 100);
        aborted = m2_guest_audio_abort_timer_cue(ctx(), mine);
        rearmed = m2_guest_audio_signal_at_audio_time(ctx(), 0, mine, 100);
        dead_clock = m2_guest_audio_signal_at_audio_time(ctx(), 0x1238, mine, 100);
        done = true;
    });
    ASSERT_TRUE(gkt::wait_until([&] { return done.load(); }, 5000));
    EXPECT_EQ(first.load(), 0u);
    EXPECT_EQ(second.load(), GK_AUDIO_BUSY);
    EXPECT_EQ(aborted.load(), 0u);
    EXPECT_EQ(rearmed.load(), 0u);
    EXPECT_EQ(dead_clock.load(), GK_AUDIO_BAD_ITEM);
}

TEST_F(ClockTest, DueCuesSignalOnTheNextPass) {
    passes(60);  // audio time 239 on the fallback clock
    struct Case {
        uint32_t target;
        bool due;
    } cases[] = {{200, true}, {239, true}, {240, false}, {239u + 0x80000001u, true}, {239u + 0x7FFFFFFFu, false}};
    for (const Case& c : cases) {
        Sleeper s;
        sleeper(s, c.target);
        ASSERT_NE(s.mask.load(), 0u);
        ASSERT_EQ(s.rc.load(), 0u);
        passes(1, 0);
        if (c.due) {
            EXPECT_TRUE(gkt::wait_until([&] { return ended(s.task); }, 5000)) << c.target;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_FALSE(ended(s.task)) << c.target;
            m2k_send_signal(k_, s.task, static_cast<uint32_t>(__builtin_ctz(s.mask.load())));
            EXPECT_TRUE(gkt::wait_until([&] { return ended(s.task); }, 5000));
        }
    }
}

// A cue signal of no bits sends nothing to its task; a bit is sent as itself.
TEST_F(ClockTest, ACueSignalOfNoBitsSendsNothing) {
    Owner* owner = cue_owner();
    ASSERT_NE(owner, nullptr);
    uint32_t before = 0, after = 0;
    ASSERT_EQ(m2k_task_signal_bits(k_, owner->task, &before), 0);
    tessel::audio::send_cue_signal(owner->task, 0);
    ASSERT_EQ(m2k_task_signal_bits(k_, owner->task, &after), 0);
    EXPECT_EQ(after, before);
    EXPECT_FALSE(signalled(*owner));
    tessel::audio::send_cue_signal(owner->task, owner->mask);
    ASSERT_EQ(m2k_task_signal_bits(k_, owner->task, &after), 0);
    EXPECT_EQ(after, before | owner->mask);
}

// Only a live cue fires: a free record, or a live record of another kind,
// that still carries a cue's armed words (as a state load that rewrites only
// the in-use and type words leaves them) signals no one. The same words on a
// live cue do fire.
TEST_F(ClockTest, OnlyALiveCueFires) {
    Owner* owner = cue_owner();
    ASSERT_NE(owner, nullptr);
    const GuestItemRecord* cue = gk_live_item(owner->cue);
    ASSERT_NE(cue, nullptr);
    GuestItemRecord* spare = nullptr;
    for (GuestItemRecord& r : g_gk.items)
        if (!r.in_use) spare = &r;
    ASSERT_NE(spare, nullptr);
    const struct {
        uint8_t in_use;
        uint32_t type;
        bool fires;
    } cases[] = {{0, GK_CTYPE_CUE, false}, {1, GK_CTYPE_CLOCK, false}, {1, GK_CTYPE_CUE, true}};
    for (const auto& c : cases) {
        spare->cue_owner = cue->cue_owner;
        spare->cue_signal = cue->cue_signal;
        spare->cue_armed_word = 50;
        spare->cue_armed = 1;
        spare->content_type = c.type;
        spare->in_use = c.in_use;
        gk_audio_handle_timer_signal(100, 0);
        const bool fired = signalled(*owner);
        const uint8_t still_armed = spare->cue_armed;
        const uint32_t still_word = spare->cue_armed_word;
        const uint32_t generation = spare->generation;
        std::memset(static_cast<void*>(spare), 0, sizeof *spare);
        spare->generation = generation;
        EXPECT_EQ(fired, c.fires) << c.type << " in use " << int(c.in_use);
        EXPECT_EQ(still_armed, c.fires ? 0 : 1) << c.type;
        EXPECT_EQ(still_word, c.fires ? 0u : 50u) << "a fired cue forgets its time";
    }
}

// A cue armed on a clock item is due by that clock's ticks, not by the
// audio time: at 100 frames per tick, 44,100 fallback frames are 441 ticks
// (the audio time is 239).
TEST_F(ClockTest, CuesOnAClockItemAreDueByItsTicks) {
    const Item clock = gk_CreateItem(GK_CTYPE_CLOCK, 0);
    ASSERT_EQ(m2_guest_audio_set_audio_clock_rate(ctx(), clock, 441.0f), 0u);
    passes(60);
    struct Case {
        uint32_t target;
        bool due;
    } cases[] = {{300, true}, {441, true}, {442, false}};
    for (const Case& c : cases) {
        Sleeper s;
        sleeper(s, c.target, clock);
        ASSERT_NE(s.mask.load(), 0u);
        ASSERT_EQ(s.rc.load(), 0u);
        passes(1, 0);
        // A cue that is not signalled is woken by hand, so no task outlives
        // the case.
        // The service disarms a cue when it signals it.
        bool signalled = false;
        m2_guest_audio_graph_lock();
        {
            tessel::audio::TimerLock lock;
            const GuestItemRecord* r = rec(s.cue.load());  // gone once the woken task has ended
            signalled = !r || !r->cue_armed;
        }
        m2_guest_audio_graph_unlock();
        EXPECT_EQ(signalled, c.due) << c.target;
        if (!signalled) m2k_send_signal(k_, s.task, static_cast<uint32_t>(__builtin_ctz(s.mask.load())));
        EXPECT_TRUE(gkt::wait_until([&] { return ended(s.task); }, 5000));
    }
    EXPECT_EQ(read_clock(clock), 441u);
}

// Mixed frames, seen by a reader or by the service, turn the fallback clock
// off: when the count falls back to 0 the time reads 0 until a ticked pass
// starts the fallback again from the last count.
TEST_F(ClockTest, MixedFramesTurnTheFallbackClockOff) {
    passes(60);
    store.mixed = 1840;
    EXPECT_EQ(m2_guest_audio_get_audio_time(ctx()), 10u);
    store.mixed = 0;
    EXPECT_EQ(m2_guest_audio_get_audio_time(ctx()), 0u);
    EXPECT_EQ(m2_guest_audio_get_audio_frame_count(ctx()), 0u);
    passes(1);
    EXPECT_EQ(m2_guest_audio_get_audio_frame_count(ctx()), 1840u + 735u) << "restarted from the last count";

    store.mixed = 3680;
    EXPECT_EQ(read_clock(0), 20u);
    store.mixed = 0;
    EXPECT_EQ(read_clock(0), 0u);

    passes(1);
    store.mixed = 5520;
    passes(1, 0);
    store.mixed = 0;
    EXPECT_EQ(m2_guest_audio_get_audio_time(ctx()), 0u) << "the service's pass turned it off";
    EXPECT_EQ(m2_guest_audio_get_audio_frame_count(ctx()), 0u);
}

// The guest's call (clock in r3, cue in r4, time in r5) sleeps until the
// service signals the cue at that time, then answers 0 in r3. The registers
// around the arguments hold no item and a time already past, so an argument
// read from a neighbour returns at once.
TEST_F(ClockTest, SleepUntilAudioTimeBlocksUntilTheServiceSignals) {
    std::atomic<uint32_t> rc{0xFFFF}, mask{0};
    std::atomic<bool> asleep{false};
    const Item task = spawn([&] {
        const Item cue = gk_CreateItem(GK_CTYPE_CUE, 0);
        mask = gk_live_item(cue) ? gk_live_item(cue)->cue_signal : 0;
        PPCContext c = *ctx();
        c.r[2] = 0x7777;
        c.r[3] = 0;
        c.r[4] = cue;
        c.r[5] = 239;
        c.r[6] = c.r[7] = 0;
        asleep = true;
        m2_audio_dispatch_c(&c, 24, 0x1c030);
        rc = c.r[3];
    });
    ASSERT_TRUE(gkt::wait_until([&] {
        // Items are made under the graph lock and cue fields written under
        // the timer lock (which nests inside it): read them under both.
        m2_guest_audio_graph_lock();
        bool armed = false;
        {
            tessel::audio::TimerLock lock;
            for (const GuestItemRecord& r : g_gk.items)
                armed = armed || (r.in_use && r.content_type == GK_CTYPE_CUE && r.cue_armed);
        }
        m2_guest_audio_graph_unlock();
        return armed || rc.load() != 0xFFFF;
    }));
    passes(59);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ended(task)) << "238 ticks: still asleep";
    EXPECT_EQ(rc.load(), 0xFFFFu);
    passes(1);
    const bool woke = gkt::wait_until([&] { return ended(task); }, 5000);
    if (!woke && mask.load()) m2k_send_signal(k_, task, static_cast<uint32_t>(__builtin_ctz(mask.load())));
    EXPECT_TRUE(woke);
    EXPECT_EQ(rc.load(), 0u);
    EXPECT_TRUE(asleep.load());

    // A refusal reaches r3 too: r4 names no cue.
    PPCContext c = *ctx();
    c.r[3] = 0;
    c.r[4] = 0x7777;
    c.r[5] = 1;
    ASSERT_EQ(m2_audio_dispatch_c(&c, 24, 0x1c034), 1u);
    EXPECT_EQ(c.r[3], GK_AUDIO_BAD_ITEM);
}

TEST_F(ClockTest, TimeCallsAnswerWhileAnotherThreadHoldsTheGraphLock) {
    passes(60);
    std::promise<void> locked, release;
    std::thread holder([&] {
        m2_guest_audio_graph_lock();
        locked.set_value();
        release.get_future().wait();
        m2_guest_audio_graph_unlock();
    });
    locked.get_future().wait();
    auto call = std::async(std::launch::async, [&] {
        PPCContext c = *ctx();
        m2_audio_dispatch_c(&c, 35, 0x1000);
        const uint32_t time = c.r[3];
        m2_audio_dispatch_c(&c, 37, 0x1000);
        return std::make_pair(time, c.r[3]);
    });
    const bool answered = call.wait_for(std::chrono::milliseconds(tessel::testbed::kHangBoundMs)) == std::future_status::ready;
    release.set_value();
    holder.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(call.get(), std::make_pair(239u, 44100u));
}

// The clock, timing and attachment lines are switched once per process: a
// fresh child sets the switches and checks its own standard error.
void clock_lines_child(PPCContext* ctx, Item attachment, Item envelope_attachment, const std::string& log) {
    setenv("M2_AUDIO_CLOCK_DIAG", "1", 1);
    setenv("M2_FRAME_TIMING", "", 1);
    setenv("M2_AUDIO_START_DIAG", "1", 1);
    if (!std::freopen(log.c_str(), "w", stderr)) std::exit(2);
    ctx->lr = 0x1234;
    wr32(ctx, 0x3F0000, 77);  // the guest's frame mailbox
    for (int i = 0; i < 2; ++i) m2_guest_audio_pump_timers_for_tick(1);
    m2_guest_audio_get_audio_time(ctx);
    m2_guest_audio_get_audio_frame_count(ctx);
    m2_guest_audio_start_attachment(ctx, attachment, 0);
    const uint32_t envelope_rc = m2_guest_audio_start_attachment(ctx, envelope_attachment, 0);
    for (int i = 0; i < 70; ++i) m2_guest_audio_get_audio_time(ctx);
    for (int i = 0; i < 70; ++i) gk_log_audio_attachment_start(ctx, 0, 0);  // 62 more lines, then none
    std::fflush(stderr);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    char attach_line[200];
    std::snprintf(attach_line, sizeof attach_line,
                  "[audio-attachment] n=0 att=%#x type=1 master=%#x slave=%#x sample_type=1028 placeholder=1 sid=0 "
                  "addr=0 bytes=0 tags=0 caller=0x1234 rc=0\n",
                  attachment, gk_live_item(attachment)->attach_instrument, gk_live_item(attachment)->attach_target);
    // An envelope's line has no sample fields.
    char envelope_line[200];
    std::snprintf(envelope_line, sizeof envelope_line,
                  "[audio-attachment] n=1 att=%#x type=2 master=%#x slave=%#x sample_type=%u placeholder=0 sid=0 "
                  "addr=0 bytes=0 tags=0 caller=0x1234 rc=%d\n",
                  envelope_attachment, gk_live_item(envelope_attachment)->attach_instrument,
                  gk_live_item(envelope_attachment)->attach_target, GK_CTYPE_ENVELOPE, static_cast<int32_t>(envelope_rc));
    const bool ok =
        text.find("[audio-clock] source=pump n=0 rendered_frames=735 audio_time=3 guest_frame=77\n") != std::string::npos &&
        text.find("[audio-clock] source=pump n=1 rendered_frames=1470 audio_time=7 guest_frame=77\n") != std::string::npos &&
        text.find("[audio-clock] source=audio_time n=0 rendered_frames=1470 audio_time=7 guest_frame=77\n") !=
            std::string::npos &&
        text.find("[audio-clock] source=frame_count n=1 rendered_frames=1470 audio_time=7 ") != std::string::npos &&
        count("source=audio_time") + count("source=frame_count") == 64 && count("[audio-attachment] ") == 64 &&
        text.find("[audio-timing] n=1 mpeg_ms=") != std::string::npos && text.find(" rendered=0\n") != std::string::npos &&
        text.find(attach_line) != std::string::npos && text.find(envelope_line) != std::string::npos &&
        // No attachment at all: every field of it 0.
        text.find("[audio-attachment] n=2 att=0 type=0 master=0 slave=0 sample_type=0 placeholder=0 sid=0 addr=0 "
                  "bytes=0 tags=0 caller=0x1234 rc=0\n") != std::string::npos;
    if (ok) std::remove(log.c_str());
    std::exit(ok ? 0 : 1);
}

TEST_F(ClockTest, ClockTimingAndAttachmentLines) {
    const Item inst = make_instrument(make_template("sampler_16_f1.dsp"));
    const Item placeholder = make_sample({{22, 1}});
    poke_list(kList + 0x700, {{0, 0}});
    const Item a = gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, inst, 18, placeholder, 0xFFFFFFFE, kList + 0x700, 0);
    ASSERT_NE(a, 0u);
    g_.poke32(kList + 0x900, 0x3F000000u);  // one point: 0.5 for 0.5 seconds
    g_.poke32(kList + 0x904, 0x3F000000u);
    poke_list(kList + 0x600, {{36, kList + 0x900}, {24, 1}, {0, 0}});
    const Item env = gk_CreateItem(GK_CTYPE_ENVELOPE, kList + 0x600);
    const Item e = gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, inst, 18, env, 0xFFFFFFFE, kList + 0x700, 0);
    ASSERT_NE(e, 0u);
    const std::string log = "audio_clock_lines_" + std::to_string(getpid()) + ".txt";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(clock_lines_child(ctx(), a, e, log), ::testing::ExitedWithCode(0), "");
}

// Without a bound guest (no context, or a context without memory) the clock
// line still prints, with the guest frame as 0; a pass before the fallback
// clock has ticked stands at frame 0.
void clock_without_guest_child(const std::string& log) {
    setenv("M2_AUDIO_CLOCK_DIAG", "1", 1);
    if (!std::freopen(log.c_str(), "w", stderr)) std::exit(2);
    PPCContext* const bound = g_gk.context;
    g_gk.context = nullptr;
    tessel::audio::fallback_clock_pass(0, false);  // before the fallback starts: frame 0
    tessel::audio::fallback_clock_pass(0, true);
    PPCContext bare = *bound;
    bare.mem = nullptr;
    g_gk.context = &bare;
    tessel::audio::fallback_clock_pass(0, true);
    g_gk.context = bound;
    std::fflush(stderr);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool ok =
        text.find("[audio-clock] source=pump n=0 rendered_frames=0 audio_time=0 guest_frame=0\n") != std::string::npos &&
        text.find("[audio-clock] source=pump n=1 rendered_frames=735 audio_time=3 guest_frame=0\n") != std::string::npos &&
        text.find("[audio-clock] source=pump n=2 rendered_frames=1470 audio_time=7 guest_frame=0\n") != std::string::npos;
    if (ok) std::remove(log.c_str());
    std::exit(ok ? 0 : 1);
}

TEST_F(ClockTest, ClockLineWithoutGuestMemoryReportsFrameZero) {
    wr32(ctx(), 0x3F0000, 77);
    const std::string log = "audio_clock_unbound_" + std::to_string(getpid()) + ".txt";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(clock_without_guest_child(log), ::testing::ExitedWithCode(0), "");
}

}  // namespace
