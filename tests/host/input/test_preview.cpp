#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "host/input/preview_driver.h"
#include "runtime/recomp_entry.h"

using namespace tessel;

namespace {

struct Tick {
    int result;
    uint32_t buttons;
    uint8_t sx, sy;
};

Tick tick(M2Driver& d, uint32_t seq, uint32_t state = 0, uint32_t sec = 0) {
    Tick t{0, 0xdead, 0x42, 0x42};
    t.result = m2_drv_tick(&d, seq, state, sec, &t.buttons, &t.sx, &t.sy);
    return t;
}

uint8_t g_byte = 1;
uint32_t g_addr = 0x1234;
uint8_t fake_read8(void*, uint32_t addr) { return addr == g_addr ? g_byte : 0xee; }

}  // namespace

TEST(PreviewDriver, PressHoldsForItsFramesThenReleases) {
    const M2DriverStep script[] = {
        {M2_DRV_WAIT_STATE, 1, 0, 0, 0, 0, 0x80, 0x80},
        {M2_DRV_PRESS, 0x1, 10, 5, 0, 0, 0x00, 0x10},
        {M2_DRV_WAIT_SEC, 7, 0, 0, 0, 0, 0x80, 0x80},
    };
    M2Driver d;
    m2_drv_init(&d, script, 3, nullptr, nullptr);
    testing::internal::CaptureStderr();

    // State already 1: the wait passes and the press starts in the same tick.
    Tick t = tick(d, 100, 1);
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.buttons, 0x1u);
    EXPECT_EQ(t.sx, 0x00);
    EXPECT_EQ(t.sy, 0x10);
    // The same sequence number again never finishes the press.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(tick(d, 100, 1).buttons, 0x1u);
    for (uint32_t s = 101; s < 110; ++s) EXPECT_EQ(tick(d, s).result, 1) << s;
    t = tick(d, 110);  // start + 10: released already
    EXPECT_EQ(t.result, 0);
    EXPECT_EQ(t.buttons, 0u);
    EXPECT_EQ(t.sx, 0x80);
    EXPECT_EQ(t.sy, 0x80);
    for (uint32_t s = 111; s < 115; ++s) EXPECT_EQ(tick(d, s).result, 0);
    EXPECT_EQ(d.index, 1u);
    EXPECT_EQ(tick(d, 115).result, 0);  // release window done; waiting for sec 7
    EXPECT_EQ(d.index, 2u);
    EXPECT_EQ(tick(d, 116, 0, 7).result, -1);  // script complete
    EXPECT_EQ(m2_drv_done(&d), 1);
    // Each step's end has its line, with the sequence number it came at.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[m2-drv] WAIT_STATE(1) satisfied at seq=100\n"
              "[m2-drv] PRESS(1) released at seq=110\n"
              "[m2-drv] PRESS(1) release window done at seq=115\n"
              "[m2-drv] WAIT_SEC(7) satisfied at seq=116\n"
              "[m2-drv] script complete\n");
    t = tick(d, 117);
    EXPECT_EQ(t.result, -1);
    EXPECT_EQ(t.buttons, 0xdeadu);  // outputs untouched
    m2_drv_init(nullptr, script, 3, nullptr, nullptr);  // no driver: nothing to set up
    EXPECT_EQ(m2_drv_tick(nullptr, 0, 0, 0, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(m2_drv_done(nullptr), 0);
}

// A press of no hold frames that a repeated sequence number reaches (the
// wait before it passing on the repeat) is still given one new frame.
TEST(PreviewDriver, PressReachedOnARepeatedTickIsHeldForTheNextFrame) {
    const M2DriverStep script[] = {
        {M2_DRV_WAIT_STATE, 1, 0, 0, 0, 0, 0x80, 0x80},
        {M2_DRV_PRESS, 0x4, 0, 2, 0, 0, 0x80, 0x80},
    };
    M2Driver d;
    m2_drv_init(&d, script, 2, nullptr, nullptr);
    EXPECT_EQ(tick(d, 100, 0).buttons, 0u);
    const Tick t = tick(d, 100, 1);
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.buttons, 0x4u);
    EXPECT_EQ(tick(d, 101).buttons, 0u) << "released on the next frame";
}

// A press that opens the script holds from the first sequence number seen,
// not from sequence 0.
TEST(PreviewDriver, APressThatOpensTheScriptHoldsFromTheFirstTick) {
    const M2DriverStep script[] = {{M2_DRV_PRESS, 0x2, 3, 1, 0x80, 0x80, 0x80, 0x80}};
    M2Driver d;
    m2_drv_init(&d, script, 1, nullptr, nullptr);
    for (uint32_t s = 100; s < 103; ++s) EXPECT_EQ(tick(d, s).buttons, 0x2u) << s;
    EXPECT_EQ(tick(d, 103).buttons, 0u);
}

// A step of a kind the driver does not know ends the script, with a line
// while the driver's log is open and none once it is closed.
TEST(PreviewDriver, AnUnknownStepEndsTheScript) {
    const M2DriverStep script[] = {{99u, 0, 0, 0, 0, 0, 0x80, 0x80}};
    for (const bool quiet : {false, true}) {
        M2Driver d;
        m2_drv_init(&d, script, 1, nullptr, nullptr);
        if (quiet) d.log_level = d.log_limit;
        testing::internal::CaptureStderr();
        EXPECT_EQ(tick(d, 1).result, -1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("[m2-drv] unknown step kind 99"), quiet ? std::string::npos : 0u) << err;
        EXPECT_EQ(m2_drv_done(&d), 1);
    }
}

// Each attempt of a step-until holds its buttons from the tick it starts:
// the first, opening the script, and a retry after the release window.
TEST(PreviewDriver, EachStepUntilAttemptHoldsFromItsOwnTick) {
    const M2DriverStep script[] = {{M2_DRV_STEP_UNTIL, 0x200, 0x1234, 0, 2, 1, 0x80, 0x80}};
    M2Driver d;
    m2_drv_init(&d, script, 1, fake_read8, nullptr);
    g_addr = 0x1234;
    g_byte = 1;  // never the wanted 0
    const uint32_t want[] = {0x200, 0x200, 0, 0, 0x200, 0x200, 0};
    for (uint32_t i = 0; i < std::size(want); ++i) EXPECT_EQ(tick(d, 10 + i).buttons, want[i]) << 10 + i;
}

TEST(PreviewDriver, WaitFramesAndStepUntil) {
    const M2DriverStep script[] = {
        {M2_DRV_WAIT_FRAMES, 3, 0, 0, 0, 0, 0x80, 0x80},
        {M2_DRV_STEP_UNTIL, 0x200, 0x1234, 0x100, 2, 3, 0x30, 0xFF},
        {99, 0, 0, 0, 0, 0, 0, 0},
    };
    M2Driver d;
    m2_drv_init(&d, script, 3, fake_read8, nullptr);
    g_addr = 0x1234;
    g_byte = 1;
    EXPECT_EQ(tick(d, 10).result, 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tick(d, 10).result, 0);  // not new
    EXPECT_EQ(tick(d, 12).result, 0);
    // Frame 13: the wait ends and the first attempt starts pressing.
    Tick t = tick(d, 13);
    EXPECT_EQ(t.result, 1);
    EXPECT_EQ(t.buttons, 0x200u);
    EXPECT_EQ(t.sx, 0x30);
    EXPECT_EQ(t.sy, 0xFF);
    EXPECT_EQ(tick(d, 14).buttons, 0x200u);
    t = tick(d, 15);  // hold 2 over: releasing, both sticks centred
    EXPECT_EQ(t.buttons, 0u);
    EXPECT_EQ(t.sx, 0x80);
    EXPECT_EQ(t.sy, 0x80);
    EXPECT_EQ(tick(d, 17).buttons, 0u);
    EXPECT_EQ(tick(d, 18).buttons, 0u);  // release 3 over: back to testing
    EXPECT_EQ(tick(d, 19).buttons, 0x200u);  // byte still 1: second attempt
    g_byte = 0;  // low 8 bits of 0x100 are wanted
    tick(d, 21);
    tick(d, 24);
    // Reached: the next step has an unknown kind and ends the script.
    EXPECT_EQ(tick(d, 25).result, -1);
    EXPECT_EQ(m2_drv_done(&d), 1);

    // A last step found reached at once ends the script in that tick.
    m2_drv_init(&d, script + 1, 1, fake_read8, nullptr);
    const Tick end = tick(d, 30);
    EXPECT_EQ(end.result, -1);
    EXPECT_EQ(end.buttons, 0xdeadu);
    EXPECT_EQ(m2_drv_done(&d), 1);
}

TEST(PreviewDriver, ScriptsAndTail) {
    EXPECT_EQ(preview_hold_script().size(), 5u);
    EXPECT_EQ(preview_advance_script().size(), 11u);
    auto track = preview_track_script(3);
    ASSERT_EQ(track.size(), 15u);
    EXPECT_EQ(track[9].kind, M2_DRV_PRESS);
    EXPECT_EQ(track[9].a, 0x800u);
    EXPECT_EQ(track[14].kind, M2_DRV_WAIT_STATE);
    EXPECT_EQ(track[14].a, 3u);

    struct Case {
        const char* pulses;
        size_t steps;
    } cases[] = {{"9", 11}, {"2x", 11}, {"0", 11}, {"1", 13}, {"2", 14}, {"0x8", 20}};
    for (const auto& c : cases) {
        setenv("M2_PREVIEW_MODE", "advance", 1);
        setenv("M2_PREVIEW_TRACK_PULSES", c.pulses, 1);
        PreviewDriver p;
        ASSERT_TRUE(p.start());
        EXPECT_EQ(p.driver.count, c.steps) << c.pulses;
    }
    unsetenv("M2_PREVIEW_TRACK_PULSES");

    setenv("M2_PREVIEW_MODE", "", 1);
    PreviewDriver off;
    EXPECT_FALSE(off.start());
    EXPECT_FALSE(off.frame_input(true, 1, 1, 0).has_value());
    off.settings.tail = true;  // not started: silent whatever its tail holds
    off.settings.tail_buttons = 0x4;
    EXPECT_FALSE(off.frame_input(true, 2, 1, 0).has_value());

    // advance_drive without tail variables: after the script, no buttons, x 0x80, y 255.
    setenv("M2_PREVIEW_MODE", "advance_drive", 1);
    PreviewDriver p;
    ASSERT_TRUE(p.start());
    EXPECT_TRUE(p.settings.tail);
    static const M2DriverStep one[] = {{M2_DRV_WAIT_STATE, 5, 0, 0, 0, 0, 0x80, 0x80}};
    m2_drv_init(&p.driver, one, 1, nullptr, nullptr);
    auto in = p.frame_input(true, 1, 0, 0);
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->buttons, 0u);  // waiting: neutral input
    EXPECT_EQ(in->stick_y, 0x80);
    for (uint32_t s = 2; s < 5; ++s) {
        in = p.frame_input(true, s, 5, 0);
        ASSERT_TRUE(in.has_value());
        EXPECT_EQ(in->buttons, 0u);
        EXPECT_EQ(in->stick_x, 0x80);
        EXPECT_EQ(in->stick_y, 255);
    }

    // Hold mode with no tail: after the script the player's input stays.
    setenv("M2_PREVIEW_MODE", "hold", 1);
    setenv("M2_TAIL_STICK_X", "0x1ff", 1);
    PreviewDriver h;
    ASSERT_TRUE(h.start());
    EXPECT_EQ(h.driver.count, 5u);
    EXPECT_TRUE(h.settings.tail);
    EXPECT_EQ(h.settings.tail_stick_x, 0xff);
    unsetenv("M2_TAIL_STICK_X");
    PreviewDriver h2;
    ASSERT_TRUE(h2.start());
    EXPECT_FALSE(h2.settings.tail);
    m2_drv_init(&h2.driver, one, 1, nullptr, nullptr);
    EXPECT_FALSE(h2.frame_input(true, 1, 5, 0).has_value());
    unsetenv("M2_PREVIEW_MODE");
}

TEST(PreviewDriver, HoldScriptButtonsPerTick) {
    struct Row {
        uint32_t seq, state, sec;
        uint8_t byte;  // the guest byte the script watches
        int result;
        uint32_t buttons;
        uint8_t sx, sy;
    } rows[] = {
        {0, 0, 0, 1, 0, 0, 0x80, 0x80},       // waiting for state 1
        {1, 1, 0, 1, 1, 0x200, 0x80, 0xFF},   // state 1: the byte is not 0, press down
        {6, 1, 0, 1, 1, 0x200, 0x80, 0xFF},   // still held (hold 6)
        {7, 1, 0, 1, 0, 0, 0x80, 0x80},       // released
        {26, 1, 0, 0, 0, 0, 0x80, 0x80},      // release window (20) not over
        {27, 1, 0, 0, 0, 0, 0x80, 0x80},      // window over: test again next tick
        {28, 1, 0, 0, 1, 0x1, 0x00, 0x00},    // byte is 0: on to PRESS A with sticks 0, 0
        {37, 1, 0, 0, 1, 0x1, 0x00, 0x00},
        {38, 1, 0, 0, 0, 0, 0x80, 0x80},      // hold 10 over
        {57, 2, 25, 0, 0, 0, 0x80, 0x80},     // release window (20) not over
        {58, 2, 25, 0, 0, 0, 0x80, 0x80},     // over, and sec 25 already: waiting 40 frames
        {97, 2, 25, 0, 0, 0, 0x80, 0x80},
        {98, 2, 25, 0, -1, 0, 0, 0},          // script complete
    };
    M2Driver d;
    m2_drv_init(&d, preview_hold_script().data(), 5, fake_read8, nullptr);
    g_addr = 0x17D94B;
    for (const auto& r : rows) {
        g_byte = r.byte;
        Tick t = tick(d, r.seq, r.state, r.sec);
        EXPECT_EQ(t.result, r.result) << "seq " << r.seq;
        if (r.result < 0) continue;
        EXPECT_EQ(t.buttons, r.buttons) << "seq " << r.seq;
        EXPECT_EQ(t.sx, r.sx) << "seq " << r.seq;
        EXPECT_EQ(t.sy, r.sy) << "seq " << r.seq;
    }
}

// The advance script is the hold script, then the presses that leave the
// title for the track; the track script keeps its first nine steps, pulses
// right and confirms.
TEST(PreviewDriver, AdvanceAndTrackScriptsStepByStep) {
    struct Step {
        uint32_t kind, a, b, c;
        uint8_t sx, sy;
    };
    auto same = [](const std::vector<M2DriverStep>& got, size_t from, const std::vector<Step>& want) {
        ASSERT_EQ(got.size(), from + want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            const M2DriverStep& g = got[from + i];
            const Step& w = want[i];
            EXPECT_EQ(g.kind, w.kind) << "step " << from + i;
            EXPECT_EQ(g.a, w.a) << "step " << from + i;
            EXPECT_EQ(g.b, w.b) << "step " << from + i;
            EXPECT_EQ(g.c, w.c) << "step " << from + i;
            EXPECT_EQ(g.stick_x, w.sx) << "step " << from + i;
            EXPECT_EQ(g.stick_y, w.sy) << "step " << from + i;
        }
    };
    const auto& hold = preview_hold_script();
    const auto& adv = preview_advance_script();
    ASSERT_GE(adv.size(), hold.size());
    for (size_t i = 0; i < hold.size(); ++i) {
        EXPECT_EQ(adv[i].kind, hold[i].kind) << i;
        EXPECT_EQ(adv[i].a, hold[i].a) << i;
        EXPECT_EQ(adv[i].b, hold[i].b) << i;
        EXPECT_EQ(adv[i].c, hold[i].c) << i;
    }
    const std::vector<Step> advance_tail = {
        {M2_DRV_PRESS, 0x1, 6, 20, 0, 0},   {M2_DRV_PRESS, 0x1, 6, 20, 0, 0},
        {M2_DRV_WAIT_SEC, 26, 0, 0, 0x80, 0x80}, {M2_DRV_WAIT_FRAMES, 30, 0, 0, 0x80, 0x80},
        {M2_DRV_PRESS, 0x1, 6, 20, 0, 0},   {M2_DRV_WAIT_STATE, 3, 0, 0, 0x80, 0x80},
    };
    same(adv, hold.size(), advance_tail);

    const auto track = preview_track_script(2);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(track[i].a, adv[i].a) << i;
    same(track, 9,
         {{M2_DRV_PRESS, 0x800, 4, 12, 0xFF, 0x80},
          {M2_DRV_PRESS, 0x800, 4, 12, 0xFF, 0x80},
          {M2_DRV_WAIT_FRAMES, 6, 0, 0, 0x80, 0x80},
          {M2_DRV_PRESS, 0x1, 6, 20, 0, 0},
          {M2_DRV_WAIT_STATE, 3, 0, 0, 0x80, 0x80}});
}

// An empty script (or none) is finished at its first tick, running no step
// and leaving the outputs untouched.
TEST(PreviewDriver, AScriptWithoutStepsIsDoneAtOnce) {
    static const M2DriverStep one[] = {{M2_DRV_WAIT_STATE, 5, 0, 0, 0, 0, 0x80, 0x80}};
    for (const M2DriverStep* steps : {one, static_cast<const M2DriverStep*>(nullptr)}) {
        M2Driver d;
        m2_drv_init(&d, steps, steps ? 0 : 1, nullptr, nullptr);
        testing::internal::CaptureStderr();
        const Tick t = tick(d, 1, 5);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no step is run";
        EXPECT_EQ(t.result, -1);
        EXPECT_EQ(t.buttons, 0xdeadu);
        EXPECT_EQ(m2_drv_done(&d), 1);
    }
}

// Each tail variable alone turns the tail on with its own value; the
// buttons are taken whole, the sticks as their low byte.
TEST(PreviewDriver, EachTailVariableTurnsTheTailOn) {
    struct Case {
        const char* name;
        const char* value;
        uint32_t buttons;
        uint8_t x, y;
    } cases[] = {
        {"M2_TAIL_BUTTONS", "0x10030", 0x10030, 0x80, 0x80},
        {"M2_TAIL_STICK_Y", "0x107", 0, 0x80, 0x07},
    };
    setenv("M2_PREVIEW_MODE", "hold", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setenv(c.name, c.value, 1);
        PreviewDriver p;
        ASSERT_TRUE(p.start());
        unsetenv(c.name);
        EXPECT_TRUE(p.settings.tail);
        EXPECT_EQ(p.settings.tail_buttons, c.buttons);
        EXPECT_EQ(p.settings.tail_stick_x, c.x);
        EXPECT_EQ(p.settings.tail_stick_y, c.y);
    }
    unsetenv("M2_PREVIEW_MODE");
}

// The driver's reads come from the guest's memory, up to its last byte;
// an address past it reads 0.
TEST(PreviewDriver, ReadsTheGuestsBytes) {
    PPCContext* ctx = m2_recomp_context();
    ASSERT_TRUE(ctx && ctx->mem);
    constexpr uint32_t kLast = 0x0fffffff;
    const uint8_t kept = ctx->mem[kLast];
    ctx->mem[kLast] = 0x5c;
    EXPECT_EQ(preview_read8(nullptr, kLast), 0x5c);
    EXPECT_EQ(preview_read8(nullptr, kLast + 1), 0);
    ctx->mem[kLast] = kept;
}

// Addresses far past the guest's memory, and any address while the context
// has no memory, read 0 without touching host memory.
TEST(PreviewDriver, ReadsZeroFarPastTheGuestOrWithoutItsMemory) {
    PPCContext* ctx = m2_recomp_context();
    ASSERT_TRUE(ctx && ctx->mem);
    for (uint32_t addr : {0x10001000u, 0x80000000u, 0xffffffffu}) {
        SCOPED_TRACE(addr);
        EXPECT_EQ(preview_read8(nullptr, addr), 0);
    }
    uint8_t* const mem = ctx->mem;
    const uint8_t kept = mem[0x100];
    mem[0x100] = 0xa7;
    ctx->mem = nullptr;
    const uint8_t bare = preview_read8(nullptr, 0x100);
    ctx->mem = mem;
    mem[0x100] = kept;
    EXPECT_EQ(bare, 0);
}

// Each frame hands out what the script holds: its own buttons and sticks
// while a press is down, neutral input once released, and only after the
// last step the tail (or nothing, without one).
TEST(PreviewDriver, FrameInputFollowsTheScriptBeforeTheTail) {
    static const M2DriverStep script[] = {{M2_DRV_PRESS, 0x30, 2, 1, 0, 0, 0x10, 0x20}};
    struct Want {
        bool has;
        uint32_t buttons;
        uint8_t sx, sy;
    };
    struct Case {
        const char* tail_buttons;  // nullptr: no tail
        Want after;
    } cases[] = {{"0x4", {true, 0x4, 0x80, 0x80}}, {nullptr, {false, 0, 0, 0}}};
    setenv("M2_PREVIEW_MODE", "hold", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail_buttons ? c.tail_buttons : "no tail");
        if (c.tail_buttons) setenv("M2_TAIL_BUTTONS", c.tail_buttons, 1);
        PreviewDriver p;
        ASSERT_TRUE(p.start());
        unsetenv("M2_TAIL_BUTTONS");
        m2_drv_init(&p.driver, script, 1, nullptr, nullptr);
        const Want frames[] = {
            {true, 0x30, 0x10, 0x20},  // pressed on the first frame
            {true, 0x30, 0x10, 0x20},  // held for 2
            {true, 0, 0x80, 0x80},     // released: neutral, not the tail
            c.after,                   // script done
        };
        for (uint32_t i = 0; i < 4; ++i) {
            const auto in = p.frame_input(true, i + 1, 0, 0);
            ASSERT_EQ(in.has_value(), frames[i].has) << "frame " << i;
            if (!in) continue;
            EXPECT_EQ(in->buttons, frames[i].buttons) << "frame " << i;
            EXPECT_EQ(in->stick_x, frames[i].sx) << "frame " << i;
            EXPECT_EQ(in->stick_y, frames[i].sy) << "frame " << i;
        }
    }
    unsetenv("M2_PREVIEW_MODE");
}
