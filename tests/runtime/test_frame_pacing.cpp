// The frame hook's mailbox, state lines and visited masks, the frame query,
// and the shooter's hook.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/perf.h"
#include "support/isolated_scenario.h"
#include "runtime/frame_pacing.h"
#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_os_binding.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_memory.h"
#include "runtime/diagnostic_hooks.h"
#include "diagnostics/diagnostic_hooks.h"
#include "runtime/recomp_entry.h"
#include "support/guest_testbed.h"

using tessel::testbed::TestGuest;

namespace {

constexpr uint32_t kSite = 0x2fb88;

void set_state(PPCContext* ctx, uint32_t primary, uint32_t secondary, uint32_t tertiary, uint8_t cursor) {
    wr32(ctx, 0x1877d8, primary);
    wr32(ctx, 0x1877dc, secondary);
    wr32(ctx, 0x1877e0, tertiary);
    wr8(ctx, 0x17d94b, cursor);
}

}  // namespace

// Each tick reports the completed frame to the trace: the new frame number,
// the tick's site and the state word.
TEST(FramePacing, EachTickReportsItsFrameToTheTrace) {
    static std::vector<uint32_t> seen;
    seen.clear();
    m2_guest_frame_pacing_set(0);
    PPCContext* ctx = m2_recomp_context();
    ASSERT_TRUE(ctx && ctx->mem);
    tessel::diag::TraceHooks t;
    t.frame_complete = [](uint32_t frame, uint32_t site, uint32_t primary) {
        seen.insert(seen.end(), {frame, site, primary});
    };
    tessel::diag::install_trace(t);
    const uint32_t start = rd32(ctx, M2_FRAME_MAILBOX);
    set_state(ctx, 6, 0, 0, 0);
    testing::internal::CaptureStderr();
    m2_guest_frame_tick(ctx, kSite);
    testing::internal::GetCapturedStderr();
    tessel::diagnostics::install_hooks();
    EXPECT_EQ(seen, (std::vector<uint32_t>{start + 1, kSite, 6}));
}

// Pacing is off and no kernel is bound here: the hook never parks, the
// counter advances once per pass and the completed frame stays 0.
TEST(FramePacing, MailboxSnapshotAndQuery) {
    m2_guest_frame_pacing_set(0);
    PPCContext* ctx = m2_recomp_context();
    ASSERT_TRUE(ctx && ctx->mem);
    const uint32_t start = rd32(ctx, M2_FRAME_MAILBOX);
    set_state(ctx, 3, 17, 9, 5);
    ctx->r[27] = 77;
    wr32(ctx, M2_FRAME_MAILBOX + 0x0c, 0);
    m2_guest_frame_tick(ctx, kSite);
    m2_guest_frame_tick(ctx, kSite + 4);

    uint32_t frame = 0, pc = 0, primary = 0;
    uint32_t snap[6] = {1, 1, 1, 1, 0xaa, 0xaa};
    ASSERT_EQ(m2_guest_frame_query(&frame, &pc, &primary, snap, 6), 0);
    EXPECT_EQ(frame, start + 2);
    EXPECT_EQ(m2_guest_frame_number(), start + 2) << "the counter's copy for lock-free readers";
    EXPECT_EQ(pc, kSite + 4);
    EXPECT_EQ(primary, 3u);
    EXPECT_EQ(snap[0], 17u);
    EXPECT_EQ(snap[1], 9u);
    EXPECT_EQ(snap[2], 5u);
    EXPECT_EQ(snap[3], 77u);
    EXPECT_EQ(snap[4], 0xaau);  // n = 6 fills four words only
    EXPECT_EQ(rd32(ctx, M2_FRAME_MAILBOX + 0x0c), 0u);
    EXPECT_EQ(m2_guest_frame_pacing_completed(), 0u);
    EXPECT_EQ(m2_guest_frame_park_count(), 0u);

    uint32_t two[4] = {0xbb, 0xbb, 0xbb, 0xbb};
    ASSERT_EQ(m2_guest_frame_query(nullptr, nullptr, nullptr, two, 2), 0);
    EXPECT_EQ(two[1], 9u);
    EXPECT_EQ(two[2], 0xbbu);
    EXPECT_EQ(m2_guest_frame_query(nullptr, nullptr, nullptr, nullptr, 4), 0);

    // Visited masks: states below 32 set their bit; 40 is published but sets none.
    EXPECT_NE(m2_guest_visited_primary_mask() & (1u << 3), 0u);
    EXPECT_NE(m2_guest_visited_secondary_mask() & (1u << 17), 0u);
    const uint32_t before = m2_guest_visited_primary_mask();
    set_state(ctx, 40, 17, 9, 5);
    m2_guest_frame_tick(ctx, kSite);
    ASSERT_EQ(m2_guest_frame_query(nullptr, nullptr, &primary, nullptr, 0), 0);
    EXPECT_EQ(primary, 40u);
    EXPECT_EQ(m2_guest_visited_primary_mask(), before);

    // State words the game has written but no tick has published yet are
    // neither answered nor counted as visited.
    set_state(ctx, 29, 30, 9, 5);
    ASSERT_EQ(m2_guest_frame_query(nullptr, nullptr, &primary, two, 1), 0);
    EXPECT_EQ(primary, 40u);
    EXPECT_EQ(two[0], 17u);
    EXPECT_EQ(m2_guest_visited_primary_mask() & (1u << 29), 0u);
    EXPECT_EQ(m2_guest_visited_secondary_mask() & (1u << 30), 0u);

    // Without guest memory the hook does nothing.
    PPCContext bare{};
    m2_guest_frame_tick(&bare, kSite);
    m2_guest_frame_tick(nullptr, kSite);

    // Nor does the query answer from a context whose memory is gone.
    uint8_t* const mem = ctx->mem;
    ctx->mem = nullptr;
    frame = pc = primary = 0x5a5a;
    const int32_t gone = m2_guest_frame_query(&frame, &pc, &primary, nullptr, 0);
    ctx->mem = mem;
    EXPECT_EQ(gone, -1);
    EXPECT_EQ(frame, 0x5a5au);
    EXPECT_EQ(pc, 0x5a5au);
    EXPECT_EQ(primary, 0x5a5au);
}

// The state-driver task ticks while a host thread asks for the frame and
// the visited states: every answer is one tick's words. The frame that
// lock-free readers take (provenance files its records under it) only moves
// forward.
TEST(FramePacing, QueryWhileTheStateDriverTicks) {
    m2_guest_frame_pacing_set(0);
    PPCContext* ctx = m2_recomp_context();
    const uint32_t start = rd32(ctx, M2_FRAME_MAILBOX);
    m2_guest_frame_number_reload(ctx);  // other tests ticked other guest memory
    constexpr uint32_t kTicks = 400;
    std::atomic<bool> ticking{true};
    testing::internal::CaptureStderr();
    std::thread driver([&] {
        for (uint32_t i = 1; i <= kTicks; ++i) {
            set_state(ctx, 3, 17, i, 5);
            m2_guest_frame_tick(ctx, kSite);
        }
        ticking = false;
    });
    uint32_t answers = 0, torn = 0, last_copy = m2mem::frame_of(ctx), backwards = 0;
    while (ticking.load()) {
        const uint32_t copy = m2mem::frame_of(ctx);
        if (copy < last_copy || copy - start > kTicks) ++backwards;
        last_copy = copy;
        uint32_t frame = 0, primary = 0, snap[2] = {0, 0};
        if (m2_guest_frame_query(&frame, nullptr, &primary, snap, 2) != 0 || frame - start > kTicks) {
            ++torn;
            continue;
        }
        // Tick i publishes frame start + i with the tertiary word i.
        if (frame != start && (primary != 3 || snap[0] != 17 || snap[1] != frame - start)) ++torn;
        // Tick 1 marks state 3 visited before tick 2 publishes its frame
        // (the test may be the process's first to tick, so not before).
        if (frame - start >= 2 && (m2_guest_visited_primary_mask() & (1u << 3)) == 0) ++torn;
        ++answers;
    }
    driver.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(torn, 0u) << "of " << answers << " answers";
    EXPECT_EQ(backwards, 0u);
    EXPECT_EQ(m2mem::frame_of(ctx), start + kTicks);
    uint32_t frame = 0, snap[2] = {0, 0};
    ASSERT_EQ(m2_guest_frame_query(&frame, nullptr, nullptr, snap, 2), 0);
    EXPECT_EQ(frame, start + kTicks);
    EXPECT_EQ(snap[1], kTicks);
}

TEST(FramePacing, StateChangeLines) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        PPCContext* ctx = m2_recomp_context();
        set_state(ctx, 2, 6, 0, 0);
        testing::internal::CaptureStderr();
        m2_guest_frame_tick(ctx, kSite);
        std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, err.find("[guest_secondary_change] secondary 4294967295 -> 6 (primary=2, frame=1)") !=
                          std::string::npos);
        CHECK_THAT(c, err.find("[guest_state_change]") == std::string::npos);
        CHECK_THAT(c, err.find("[guest] frame_tick seq=1 pc=0x2fb88 state=2") != std::string::npos);

        set_state(ctx, 3, 6, 0, 0);
        testing::internal::CaptureStderr();
        m2_guest_frame_tick(ctx, kSite);
        err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, err.find("[guest_state_change] primary 2 -> 3, secondary=6 (frame=2) bss_at_tick=0x3") !=
                          std::string::npos);
        CHECK_THAT(c, err.find("[guest_secondary_change]") == std::string::npos);

        // Front-end state 1 reports button edges from the game's stack frame.
        ctx->r[1] = 0x190000;
        wr32(ctx, 0x190000 + 28, 0x40);
        wr32(ctx, 0x190000 + 36, 0x8);
        set_state(ctx, 1, 6, 0, 4);
        testing::internal::CaptureStderr();
        m2_guest_frame_tick(ctx, kSite);
        err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, err.find("[guest_input] frame=3 btn_edge=0x00000008 btn_down=0x00000040 cursor=4") !=
                          std::string::npos);
        CHECK_THAT(c, err.find("[guest_state_change] primary 3 -> 1, secondary=6 (frame=3)") != std::string::npos);

        // A state kept from one frame to the next is no change.
        testing::internal::CaptureStderr();
        m2_guest_frame_tick(ctx, kSite);
        err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, err.find("[guest_state_change]") == std::string::npos);
    });
}

TEST(FramePacing, ShooterHookNeedsTheShooterAndItsSite) {
    PPCContext* ctx = m2_recomp_context();
    m2_guest_frame_pacing_set(0);
    const uint32_t seq = *m2_shooter_frame_sequence_word();
    m2_guest_shooter_frame_tick(ctx, 1499);  // wrong site
    m2_guest_shooter_frame_tick(ctx, 1500);  // the shooter is not the booted module
    EXPECT_EQ(*m2_shooter_frame_sequence_word(), seq);
    EXPECT_EQ(m2_guest_frame_pacing_completed(), 0u);
}

// With pacing on and a kernel bound, a tick from a thread that is no guest
// task (the host's own) does not park: the frame goes on at once and is not
// counted as a park or as a completed frame.
TEST(FramePacing, ATickOutsideAGuestTaskNeverParks) {
    RUN_GUARDED([](boot_test::Checks& c) {
        TestGuest guest;
        M2Kernel kernel;
        m2k_init(&kernel);
        CHECK_THAT(c, m2_guest_kernel_bind(&kernel, guest.ctx()) == 0);
        g_guest_kernel_binding = &kernel;
        m2_guest_frame_pacing_set(1);
        guest.poke32(M2_FRAME_MAILBOX, 7);
        m2_guest_frame_tick(guest.ctx(), kSite);
        CHECK_THAT(c, m2_guest_frame_park_count() == 0);
        CHECK_THAT(c, m2_guest_frame_pacing_completed() == 0);
        CHECK_THAT(c, guest.peek32(M2_FRAME_MAILBOX) == 8);
    });
}

TEST(FramePacing, CurrentFrameReadsTheBoundGuest) {
    PPCContext* ctx = m2_recomp_context();
    wr32(ctx, M2_FRAME_MAILBOX, 41);
    EXPECT_EQ(m2_guest_current_frame_c(), 0u);  // nothing bound
    int k = 0;
    gk_os_bind(&k, ctx);
    EXPECT_EQ(m2_guest_current_frame_c(), 41u);
    gk_os_unbind();
}

// The tick's trace lines: every frame up to 120 and then every 60th for the
// full line, the first eight and then every 60th for the short one.
// Front-end state 1 adds the button line while the game's frame lies in
// guest memory. States from 32 up are published but mark nothing visited.
TEST(FramePacing, TraceLinesThinOutAndButtonLinesStayInMemory) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        PPCContext* ctx = m2_recomp_context();
        set_state(ctx, 2, 6, 9, 4);
        ctx->r[27] = 5;
        ctx->r[1] = 0x190000;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 181; ++i) m2_guest_frame_tick(ctx, kSite);
        const std::string err = testing::internal::GetCapturedStderr();
        const auto trace = [](uint32_t frame) {
            return "[guest_trace] frame=" + std::to_string(frame) +
                   " pc=0x2fb88 state=2 secondary=6 tertiary=9 byte=4 r27=5 r1=0x190000\n";
        };
        const auto tick = [](uint32_t seq) {
            return "[guest] frame_tick seq=" + std::to_string(seq) + " pc=0x2fb88 state=2\n";
        };
        for (uint32_t f : {1u, 120u, 180u}) CHECK_THAT(c, err.find(trace(f)) != std::string::npos);
        for (uint32_t f : {121u, 179u, 181u}) CHECK_THAT(c, err.find(trace(f)) == std::string::npos);
        for (uint32_t f : {1u, 8u, 60u, 120u, 180u}) CHECK_THAT(c, err.find(tick(f)) != std::string::npos);
        for (uint32_t f : {9u, 59u, 61u, 181u}) CHECK_THAT(c, err.find(tick(f)) == std::string::npos);

        const struct {
            uint32_t primary, r1, edges;
            bool printed;
        } rows[] = {
            {1, RECOMP_GUEST_MEM - 40, 0x8, true},  // the edge word is guest memory's last
            {1, RECOMP_GUEST_MEM - 39, 0x8, false},
            {1, 0x190000, 0, false},
            {2, 0x190000, 0x8, false},
        };
        for (const auto& r : rows) {
            ctx->r[1] = r.r1;
            wr32(ctx, r.r1 + 28, 0x40);
            if (r.r1 + 40 <= RECOMP_GUEST_MEM) wr32(ctx, r.r1 + 36, r.edges);
            set_state(ctx, r.primary, 6, 9, 4);
            const uint32_t frame = rd32(ctx, M2_FRAME_MAILBOX) + 1;
            testing::internal::CaptureStderr();
            m2_guest_frame_tick(ctx, kSite);
            const std::string out = testing::internal::GetCapturedStderr();
            const std::string line = "[guest_input] frame=" + std::to_string(frame) +
                                     " btn_edge=0x00000008 btn_down=0x00000040 cursor=4\n";
            CHECK_THAT(c, (out.find(line) != std::string::npos) == r.printed);
            CHECK_THAT(c, r.printed || out.find("[guest_input]") == std::string::npos);
            CHECK_THAT(c, out.find("OOB guest access") == std::string::npos);
        }

        const uint32_t prim = m2_guest_visited_primary_mask(), sec = m2_guest_visited_secondary_mask();
        CHECK_THAT(c, prim == ((1u << 1) | (1u << 2)));
        CHECK_THAT(c, sec == (1u << 6));
        set_state(ctx, 32, 32, 0, 0);
        m2_guest_frame_tick(ctx, kSite);
        CHECK_THAT(c, m2_guest_visited_primary_mask() == prim);
        CHECK_THAT(c, m2_guest_visited_secondary_mask() == sec);
        set_state(ctx, 31, 31, 0, 0);
        m2_guest_frame_tick(ctx, kSite);
        CHECK_THAT(c, m2_guest_visited_primary_mask() == (prim | 1u << 31));
        CHECK_THAT(c, m2_guest_visited_secondary_mask() == (sec | 1u << 31));
    });
}

// With the shooter booted its hook numbers the frames: the query answers its
// sequence and site, once a guest is bound, and no state words. Each frame
// it counts is a diagnostic checkpoint at its site.
namespace {
std::atomic<uint32_t> g_shooter_checkpoints{0};
}  // namespace

TEST(FramePacing, ShooterFramesAnswerTheQuery) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        tessel::diag::GateHooks gate;
        gate.checkpoint = [](uint32_t pc) {
            if (pc == M2_SHOOTER_FRAME_SITE) ++g_shooter_checkpoints;
        };
        tessel::diag::install_gate(gate);
        PPCContext* ctx = m2_recomp_context();
        m2_guest_frame_pacing_set(1);
        CHECK_THAT(c, m2_guest_frame_pacing_enabled() == 1u);
        m2_guest_frame_pacing_set(0);
        CHECK_THAT(c, m2_guest_frame_pacing_enabled() == 0u);
        m2_guest_set_boot_module(1, 0x1018);
        uint32_t frame = 77, pc = 77, primary = 77, snap[4] = {7, 7, 7, 7};
        CHECK_THAT(c, m2_guest_frame_query(&frame, &pc, &primary, snap, 4) == -1);  // no guest bound
        CHECK_THAT(c, frame == 77u);
        int k = 0;
        gk_os_bind(&k, ctx);
        wr32(ctx, M2_FRAME_MAILBOX, 41);
        const auto frames_begun = [] {
            return tessel::perf::counter_value(tessel::perf::Counter::guest_frames_started);
        };
        const uint64_t begun = frames_begun();
        m2_guest_shooter_frame_tick(ctx, M2_SHOOTER_FRAME_SITE);
        m2_guest_shooter_frame_tick(ctx, M2_SHOOTER_FRAME_SITE);
        m2_guest_shooter_frame_tick(ctx, M2_SHOOTER_FRAME_SITE + 4);  // not the shooter's site
        CHECK_THAT(c, frames_begun() - begun == 2u);  // each counted frame begins the next
        CHECK_THAT(c, m2_guest_frame_query(&frame, &pc, &primary, snap, 3) == 0);
        CHECK_THAT(c, frame == 2u);
        CHECK_THAT(c, pc == M2_SHOOTER_FRAME_SITE);
        CHECK_THAT(c, primary == 0u);
        CHECK_THAT(c, snap[0] == 0u && snap[2] == 0u && snap[3] == 7u);
        CHECK_THAT(c, m2_guest_current_frame_c() == 2u);
        CHECK_THAT(c, m2_guest_frame_pacing_completed() == 1u);
        CHECK_THAT(c, g_shooter_checkpoints.load() == 2u);

        // The hook counts a shooter frame only on a thread of the shooter's
        // module while the shooter is the booted one: either alone is no frame.
        m2_guest_set_boot_module(0, 0x1018);
        m2_guest_set_boot_module_host(1, 0x1018);  // booted, but this thread is the game's
        m2_guest_shooter_frame_tick(ctx, M2_SHOOTER_FRAME_SITE);
        m2_guest_set_boot_module(1, 0x1018);
        m2_guest_set_boot_module_host(0, 0x1018);  // this thread is the shooter's, the game is booted
        m2_guest_shooter_frame_tick(ctx, M2_SHOOTER_FRAME_SITE);
        CHECK_THAT(c, *m2_shooter_frame_sequence_word() == 2u);
        CHECK_THAT(c, frames_begun() - begun == 2u);

        // Switching the pacing starts the shooter's frames and site over.
        m2_guest_set_boot_module_host(1, 0x1018);
        m2_guest_frame_pacing_set(0);
        CHECK_THAT(c, m2_guest_frame_query(&frame, &pc, nullptr, nullptr, 0) == 0);
        CHECK_THAT(c, frame == 0u);
        CHECK_THAT(c, pc == 0u);
        gk_os_unbind();
    });
}

// The lock-free copy of the frame word follows a reload from guest memory.
TEST(FramePacing, FrameNumberReloadsFromTheMailbox) {
    TestGuest g;
    g.poke32(M2_FRAME_MAILBOX, 0x1234);
    m2_guest_frame_number_reload(g.ctx());
    EXPECT_EQ(m2_guest_frame_number(), 0x1234u);
    m2_guest_frame_number_reload(nullptr);
    PPCContext bare{};
    m2_guest_frame_number_reload(&bare);
    EXPECT_EQ(m2_guest_frame_number(), 0x1234u);
    m2_guest_frame_number_reload(m2_recomp_context());
}
