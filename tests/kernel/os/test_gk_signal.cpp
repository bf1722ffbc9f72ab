// Signals over guest memory: allocation of the user bits, sending, and
// WaitSignal by call site (unlisted sites never block, listed ones do, the
// soundtrack's one-bit wait, gstate VBL waiter registration) and the start-up
// gate of the MPEG streaming threads.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "devices/display/gstate_folio.h"

#include "runtime/guest_dispatch.h"
#include "runtime/guest_registry.h"
#include "tests/kernel/os/test_gk_msg_support.h"
#include "support/isolated_scenario.h"

namespace {

using gkmsg::GkMsgTest;
using gkmsg::lines_starting;
using gkmsg::OrderLog;

// How many times what stands in text.
size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(GkMsgTest, AllocSignalHandsOutBits8To30ThenFails) {
    for (uint32_t b = 8; b <= 30; ++b) EXPECT_EQ(gk_AllocSignal(0), 1u << b) << b;
    EXPECT_EQ(gk_AllocSignal(0), 0u);
    EXPECT_EQ(gk_AllocSignal(0x100), 0u) << "already taken";
    gk_FreeSignal(0x300);
    EXPECT_EQ(gk_AllocSignal(0), 0x100u);
    EXPECT_EQ(gk_AllocSignal(0x200), 0x200u);
    gk_FreeSignal(0x40000000u);
    EXPECT_EQ(gk_AllocSignal(0), 0x40000000u) << "the last user bit is freed too";
}

TEST_F(GkMsgTest, AllocSignalWithAMaskIsAllOrNothing) {
    struct Case {
        uint32_t mask, want;
    } cases[] = {{0x81, 0x80000000u}, {0x80000000u, 0x80000000u}, {0x200, 0x200}, {0x300, 0}, {0x100, 0x100},
                 {0xC00, 0xC00}, {0x40000000u, 0x40000000u}, {0x40000000u, 0}};  // bit 30, the last user bit
    for (const Case& c : cases) EXPECT_EQ(gk_AllocSignal(c.mask), c.want) << std::hex << c.mask;
    // A mask touching the reserved bits frees nothing, not even the user
    // bits it also names; without them the same bits are freed.
    for (const uint32_t touching : {0x81u, 0x101u, 0x80000100u, 0x40000080u}) {
        gk_FreeSignal(touching);
        EXPECT_EQ(gk_AllocSignal(0x100), 0u) << std::hex << touching;
        EXPECT_EQ(gk_AllocSignal(0x40000000u), 0u) << std::hex << touching;
    }
    gk_FreeSignal(0x40000100u);
    EXPECT_EQ(gk_AllocSignal(0x40000100u), 0x40000100u);
}

TEST_F(GkMsgTest, SendSignalChecksItsArguments) {
    EXPECT_EQ(gk_SendSignal(0, 0), 0xFFFFFFFBu);
    EXPECT_EQ(gk_SendSignal(0, 0x81), 0x80000000u);
    EXPECT_EQ(gk_SendSignal(0x12344, 0x100), 0xFFFFFFFFu) << "not a task";
    g_gk_selector_pc = 0x1234;
    EXPECT_EQ(gk_WaitSignal(0), 0xFFFFFFFBu);
    // Only an empty mask is refused as such: a wait for bit 0 with nothing
    // pending is an ordinary refused wait.
    EXPECT_EQ(gk_WaitSignal(1), 0xFFFFFFFFu);
}

// With the input provenance trace on, AllocSignal, FreeSignal and
// SendSignal print a line each, up to 64, 64 and 128 lines in the process.
TEST_F(GkMsgTest, SignalCallLinesStopAtTheirBudgets) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_STATE2_INPUT_PROV", "1", 1);
        g_gk_selector_pc = 0x4444;
        testing::internal::CaptureStderr();
        CHECK_THAT(c, gk_AllocSignal(0x100) == 0x100u);
        for (int i = 0; i < 64; ++i) gk_AllocSignal(0x80000000u);
        gk_FreeSignal(0x100);
        for (int i = 0; i < 64; ++i) gk_FreeSignal(0);
        CHECK_THAT(c, gk_SendSignal(0x12344, 0x100) == 0xFFFFFFFFu);
        for (int i = 0; i < 128; ++i) gk_SendSignal(0x12344, 0x100);
        const std::string err = testing::internal::GetCapturedStderr();
        auto count = [&](const std::string& what) { return occurrences(err, what); };
        CHECK_THAT(c, count("[gk-input] AllocSignal pc=0x4444 mask=0x100 -> 0x100\n") == 1u);
        CHECK_THAT(c, count("[gk-input] AllocSignal pc=0x4444 ") == 64u);
        CHECK_THAT(c, count("[gk-input] FreeSignal pc=0x4444 mask=0x100\n") == 1u);
        CHECK_THAT(c, count("[gk-input] FreeSignal pc=0x4444 ") == 64u);
        CHECK_THAT(c, count("[gk-input] SendSignal pc=0x4444 task=0x12344 mask=0x100 -> -1\n") == 128u);
    });
}

TEST_F(GkMsgTest, UnlistedSiteTakesWhatIsPendingAndOtherwiseFailsAtOnce) {
    std::atomic<uint32_t> first{0}, second{0};
    std::atomic<bool> go{false};
    const Item t = spawn([&] {
        g_gk_selector_pc = 0x1234;
        while (!go) m2k_task_note_kernel_boundary(k_);
        first = gk_WaitSignal(0x100);
        second = gk_WaitSignal(0x100);
    });
    ASSERT_EQ(gk_SendSignal(t, 0x100), 0u);
    go = true;
    ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }, 5000)) << "a wait at an unlisted site blocked";
    EXPECT_EQ(first.load(), 0x100u);
    EXPECT_EQ(second.load(), 0xFFFFFFFFu);
}

// A site is its exact address: the addresses one either side of every
// listed site are unlisted, so a wait there with nothing pending fails at
// once.
TEST_F(GkMsgTest, AddressesBesideAListedSiteDoNotBlock) {
    constexpr uint32_t kListed[] = {
        0xB7C8,  0x18D0C, 0x18EA4, 0x18ED4, 0x1C128, 0x1C59C, 0x28758, 0x28AA0, 0x2E704, 0x30F40, 0x3110C,
        0x3B6B4, 0x3C250, 0x3C39C, 0x3C5D8, 0x3C934, 0x60968, 0x60CE4, 0x60E0C, 0x63C3C, 0x63DF0, 0x63EB0,
        0x64BE0, 0x64D64, 0x657B8, 0x65898, 0x6703C, 0x6834C, 0x692F8, 0x6A3D8, 0x6A56C, 0x6A6B4, 0x705E0,
    };
    std::vector<uint32_t> beside;
    for (uint32_t pc : kListed) beside.insert(beside.end(), {pc - 1, pc + 1});
    std::vector<uint32_t> got(beside.size(), 0);
    std::atomic<size_t> done{0};
    const Item t = spawn([&] {
        for (size_t i = 0; i < beside.size(); ++i) {
            g_gk_selector_pc = beside[i];
            got[i] = gk_WaitSignal(0x100);
            done = i + 1;
        }
    });
    for (size_t i = 0; i < beside.size(); ++i) {
        ASSERT_TRUE(gkt::wait_until([&] { return done.load() > i || waiting_for_signals(t); }));
        if (done.load() <= i) {
            ADD_FAILURE() << "a wait blocked at " << std::hex << beside[i];
            gk_SendSignal(t, 0x100);  // lets it go on
            ASSERT_TRUE(gkt::wait_until([&] { return done.load() > i; }));
        }
    }
    ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }));
    for (size_t i = 0; i < beside.size(); ++i) EXPECT_EQ(got[i], 0xFFFFFFFFu) << std::hex << beside[i];
}

// A send raises every user bit of its mask, the first and the last alike;
// and a wait for a system bit at an unlisted site is refused at once too.
TEST_F(GkMsgTest, SendSignalRaisesEveryUserBitOfItsMask) {
    std::atomic<uint32_t> first{0}, second{0};
    std::atomic<bool> go{false};
    const Item t = spawn([&] {
        g_gk_selector_pc = 0x1234;
        while (!go) m2k_task_note_kernel_boundary(k_);
        first = gk_WaitSignal(0x7FFFFF00u);
        second = gk_WaitSignal(0x10);
    });
    ASSERT_EQ(gk_SendSignal(t, 0x40000100u), 0u);
    go = true;
    ASSERT_TRUE(gkt::wait_until([&] { return ended(t) || (second == 0 && first != 0 && waiting_for_signals(t)); }));
    if (!ended(t)) {
        ADD_FAILURE() << "the wait for a system bit at an unlisted site blocked";
        m2k_send_signal(k_, t, 4);  // lets it end
        ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }));
    }
    EXPECT_EQ(first.load(), 0x40000100u);
    EXPECT_EQ(second.load(), 0xFFFFFFFFu);
}

// Each listed site without a route of its own blocks until the signal is
// sent (the gstate, soundtrack, movie and stream sites have their own tests).
TEST_F(GkMsgTest, ListedSitesBlockUntilTheSignalIsSent) {
    constexpr uint32_t kSites[] = {0xB7C8,  0x18D0C, 0x18EA4, 0x18ED4, 0x28AA0, 0x2E704, 0x30F40,
                                   0x3110C, 0x3C5D8, 0x60968, 0x60CE4, 0x64D64, 0x657B8, 0x65898,
                                   0x6703C, 0x6834C, 0x6A56C, 0x6A6B4, 0x705E0};
    constexpr size_t kCount = sizeof kSites / sizeof kSites[0];
    std::atomic<uint32_t> got[kCount] = {};
    std::atomic<size_t> done{0};
    const Item t = spawn([&] {
        for (size_t i = 0; i < kCount; ++i) {
            g_gk_selector_pc = kSites[i];
            got[i] = gk_WaitSignal(0x300);
            done = i + 1;
        }
    });
    for (size_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(testing::Message() << std::hex << "site " << kSites[i]);
        ASSERT_TRUE(gkt::wait_until([&] { return done.load() > i || waiting_for_signals(t); }));
        if (done.load() > i) {
            ADD_FAILURE() << "the wait did not block: " << std::hex << got[i].load();
            continue;
        }
        EXPECT_EQ(gk_SendSignal(t, 0x200), 0u);
        ASSERT_TRUE(gkt::wait_until([&] { return done.load() > i; }));
        EXPECT_EQ(got[i].load(), 0x200u);
    }
    ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }));
}

// With the timer bridge and the track-init hold turned off, the track-init
// sites have no route of their own and block as listed sites (the settings
// are read once in a process, hence a process of its own).
TEST_F(GkMsgTest, TrackInitSitesBlockAsListedSitesWithoutTheTimerBridge) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_CARSIM_TIMER_BRIDGE", "0", 1);
        setenv("M2_CARSIM_HOLD_TRACK_INIT", "0", 1);
        constexpr uint32_t kSites[] = {0x18D0C, 0x18EA4};
        std::atomic<uint32_t> got[2] = {};
        std::atomic<size_t> done{0};
        const Item t = spawn([&] {
            for (size_t i = 0; i < 2; ++i) {
                g_gk_selector_pc = kSites[i];
                got[i] = gk_WaitSignal(0x300);
                done = i + 1;
            }
        });
        for (size_t i = 0; i < 2; ++i) {
            CHECK_THAT(c, gkt::wait_until([&] { return done.load() > i || waiting_for_signals(t); }));
            CHECK_THAT(c, done.load() == i);  // blocked, not answered at once
            gk_SendSignal(t, 0x200);
            CHECK_THAT(c, gkt::wait_until([&] { return done.load() > i; }));
            CHECK_THAT(c, got[i].load() == 0x200u);
        }
        CHECK_THAT(c, gkt::wait_until([&] { return ended(t); }));
    });
}

// With the car-simulation diagnostics off, as by default, no site is one
// they watch.
TEST_F(GkMsgTest, NoSiteIsWatchedWithoutTheCarSimDiagnostics) {
    for (const uint32_t pc : {0xB7C8u, 0x18D0Cu, 0x18EA4u, 0x18ECCu, 0x18ED4u, 0x3110Cu})
        EXPECT_EQ(gk_carsim_diag_site(pc), 0) << std::hex << pc;
}

// With the car-simulation signal diagnostics on, the sites they watch print
// 128 wait lines in all, and every wait's own line stops after 20 (each
// budget is the process's, hence a process of its own).
TEST_F(GkMsgTest, WaitLinesStopAtTheirBudgets) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_CARSIM_SIGNAL_DIAG", "1", 1);
        testing::internal::CaptureStderr();
        std::atomic<uint32_t> served{0};
        const Item t = spawn([&] {
            const Item self = m2k_current_task_item(k_);
            for (int i = 0; i < 130; ++i) {
                g_gk_selector_pc = 0x1234;
                gk_SendSignal(self, 0x100);
                g_gk_selector_pc = 0x3110C;  // the state driver's wait
                if (gk_WaitSignal(0x100) == 0x100u) served.fetch_add(1);
            }
        });
        CHECK_THAT(c, gkt::wait_until([&] { return ended(t); }));
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, served.load() == 130u);
        auto count = [&](const std::string& what) { return occurrences(err, what); };
        CHECK_THAT(c, count("[carsim-signal] wait n=") == 128u);
        CHECK_THAT(c, count("[carsim-signal] wait n=127 pc=0x3110c") == 1u);
        CHECK_THAT(c, count("[carsim-signal] result=0x100 route=source-block") == 128u);
        CHECK_THAT(c, count("[gk] WaitSignal mask=0x100 ") == 20u);
    });
}

// The car-simulation wait lines show the wait, the guest words the
// simulation runs on and, at the simulation's own wait, its thread's
// registers and the words they point at; the track-init child's site stops
// printing after 16 lines in all.
TEST_F(GkMsgTest, CarSimWaitLinesShowTheWordsTheyName) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_CARSIM_SIGNAL_DIAG", "1", 1);
        const uint32_t words[][2] = {
            {0x186000, 0xA1}, {0x1778A0, 0xA2}, {0x17789C, 0xA3}, {0x1778DC, 0xA4}, {0x1778E0, 0xA5},
            {0x181BFC, 0xA6}, {0x186004, 0xA7}, {0x187538, 0xA8}, {0x140000, 0xB1}, {0x140010, 0xB2},
            {0x140020, 0xB3}, {0x140030, 0xB4}, {0x141000, 0xB5}, {0x141610, 0xB6}, {0x141608, 0xB7},
            {0x142000, 0xB8}, {0x144190, 0xB9}, {0x142068, 0xBA}, {0x140040, 0xBB}, {0x17D988, 0x143000},
            {0x143000, 0x11BC7722}, {0x17788C, 0xBD}, {0x17CDC4, 0xBE},
        };
        for (const auto& w : words) g_.poke32(w[0], w[1]);
        g_.poke8(0x141063, 0x5C);
        PPCContext* ctx = g_.ctx();
        ctx->r[15] = 0x140000;
        ctx->r[16] = 0x140010;
        ctx->r[17] = 0x140020;
        ctx->r[20] = 0x2020;
        ctx->r[22] = 0x140030;
        ctx->r[25] = 0x141000;
        ctx->r[29] = 0x142000;
        ctx->r[30] = 0x140040;
        k_->host_pending_signals = 0x4400;
        testing::internal::CaptureStderr();
        g_gk_selector_pc = 0xB7C8;
        const uint32_t got = gk_WaitSignal(0x400);
        // Each later wait finds its bit pending, so none of them blocks.
        auto wait_at = [&](uint32_t pc, uint32_t mask = 0x800) {
            g_gk_selector_pc = pc;
            k_->host_pending_signals |= mask;
            gk_WaitSignal(mask);
        };
        for (int i = 0; i < 14; ++i) wait_at(0x3110C);
        wait_at(0x18ED4, 0x10);  // the child's own wait: a plain block with no route line
        wait_at(0x18ED4);
        wait_at(0x3110C);
        wait_at(0x18D0C, 0x10);  // the track-init block site has a route of its own
        wait_at(0x18EA4, 0x10);  // and so has the trigger site while the track-init hold is on
        g_gk_selector_pc = 0x1234;  // not a watched site: no line
        gk_SendSignal(0, 0x100);
        g_gk_selector_pc = 0x18ECC;
        gk_SendSignal(0, 0x100);
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, got == 0x400u);
        const auto waits = lines_starting(err, "[carsim-signal] wait ");
        CHECK_THAT(c, waits.size() == 19u);
        CHECK_THAT(c, !waits.empty() &&
                          waits[0] == "[carsim-signal] wait n=0 pc=0xb7c8 task=0 mask=0x400 pending=0x4400 "
                                      "sig186000=0xa1 time_to_die=0xa2 carsim_sig=0xa3 sim_count=0xa4 sim_total=0xa5 "
                                      "task181bfc=0xa6 sync_target=0xa7 timer_cell=0xa8");
        CHECK_THAT(c, waits.size() == 19u && waits[15].rfind("[carsim-signal] wait n=15 pc=0x18ed4 ", 0) == 0 &&
                          waits[16].rfind("[carsim-signal] wait n=16 pc=0x3110c ", 0) == 0);
        const std::vector<std::string> regs = {
            "[carsim-signal] thread-regs r15=0x140000/0xb1 r16=0x140010/0xb2 r17=0x140020/0xb3 r20=0x2020 "
            "r22=0x140030/0xb4 r25=0x141000/0xb5 r29=0x142000/0xb8 r30=0x140040/0xbb model610=0xb6 model608=0xb7 "
            "model63=0x5c replay_global=0x143000 replay_ptr=0x11bc7722 replay_state=0x77 carsim_gate=0xbd "
            "trackinit_gate=0xbe model2190=0xb9 car68=0xba"};
        CHECK_THAT(c, lines_starting(err, "[carsim-signal] thread-regs ") == regs);
        const auto routes = lines_starting(err, "[carsim-signal] result=");
        CHECK_THAT(c, !routes.empty() && routes[0] == "[carsim-signal] result=0x400 route=source-block pending=0x4000");
        CHECK_THAT(c, routes.size() == 18u);
        CHECK_THAT(c, routes.size() == 18u &&
                          routes[16].rfind("[carsim-signal] result=0x10 route=track-init-block", 0) == 0);
        CHECK_THAT(c, !routes.empty() && routes.back().rfind("[carsim-signal] result=0x10 route=track-init-trigger", 0) == 0);
        const std::vector<std::string> sends = {
            "[carsim-signal] send n=19 pc=0x18ecc task=0 mask=0x100 rc=0 pending=0x4100"};
        CHECK_THAT(c, lines_starting(err, "[carsim-signal] send ") == sends);
    });
}

// The race session's wait for the end of the race blocks with the
// track-init hold switched off too (the switch is read once per process,
// hence a process of its own).
TEST_F(GkMsgTest, RaceEndWaitBlocksWithTheTrackInitHoldOff) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_CARSIM_HOLD_TRACK_INIT", "0", 1);
        std::atomic<uint32_t> got{0};
        const Item t = spawn([&] {
            g_gk_selector_pc = 0x18EA4;
            got = gk_WaitSignal(0x400);
        });
        CHECK_THAT(c, gkt::wait_until([&] { return waiting_for_signals(t); }));
        CHECK_THAT(c, !ended(t));
        CHECK_THAT(c, gk_SendSignal(t, 0x400) == 0u);
        CHECK_THAT(c, gkt::wait_until([&] { return ended(t); }));
        CHECK_THAT(c, got.load() == 0x400u);
    });
}

TEST_F(GkMsgTest, SoundtrackWaitTakesOneBitAtATime) {
    std::atomic<uint32_t> got{0}, left{0};
    std::atomic<bool> go{false};
    Item t = 0;
    t = spawn([&] {
        while (!go) m2k_task_note_kernel_boundary(k_);
        g_gk_selector_pc = GK_SITE_SOUNDTRACK;
        got = gk_WaitSignal(0x300);
        uint32_t p = 0;
        m2k_task_signal_bits(k_, m2k_current_task_item(k_), &p);
        left = p;
    });
    ASSERT_EQ(gk_SendSignal(t, 0x300), 0u);
    go = true;
    ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }));
    EXPECT_EQ(got.load(), 0x100u);
    EXPECT_EQ(left.load() & 0x300, 0x200u);
}

// With their traces on, the stream waits print where they enter and wake
// and the soundtrack's wait what it took, each line with its own values.
TEST_F(GkMsgTest, StreamAndSoundtrackWaitTracesPrintEachPhase) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_MPEG_TRACE", "1", 1);
        setenv("M2_STATE2_INPUT_PROV", "1", 1);
        std::atomic<uint32_t> stream{0}, track{0};
        std::atomic<bool> go{false};
        testing::internal::CaptureStderr();
        const Item t = spawn([&] {
            while (!go) m2k_task_note_kernel_boundary(k_);
            g_gk_selector_pc = 0x3C250;
            stream = gk_WaitSignal(0x300);
            g_gk_selector_pc = GK_SITE_SOUNDTRACK;
            track = gk_WaitSignal(0x600);
        });
        CHECK_THAT(c, gk_SendSignal(t, 0x500) == 0u);
        go = true;
        CHECK_THAT(c, gkt::wait_until([&] { return ended(t); }));
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, stream.load() == 0x100u);
        CHECK_THAT(c, track.load() == 0x400u);
        char want[4][160];
        std::snprintf(want[0], sizeof want[0],
                      "[mpeg-signal] n=0 phase=enter pc=0x3c250 task=%#x mask=0x300 pending=0x500\n", t);
        std::snprintf(want[1], sizeof want[1],
                      "[mpeg-signal] n=1 phase=wake pc=0x3c250 task=%#x mask=0x300 pending=0x400 result=0x100\n", t);
        std::snprintf(want[2], sizeof want[2], "[gk-input] soundtrack wait enter task=%#x mask=0x600\n", t);
        std::snprintf(want[3], sizeof want[3], "[gk-input] soundtrack wait -> 0x400\n");
        for (const char* w : want) CHECK_THAT(c, err.find(w) != std::string::npos);
    });
}

// Every stream wait site, the two gated ones included, is traced as one; a
// blocking site of another kind is not.
TEST_F(GkMsgTest, EveryStreamWaitSiteIsTraced) {
    static constexpr uint32_t kStreamSites[] = {0x3B6B4, 0x3C250, 0x3C934, 0x60E0C, 0x63C3C,
                                                0x63DF0, 0x63EB0, 0x64BE0, 0x692F8, 0x6A3D8};
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_MPEG_TRACE", "1", 1);
        testing::internal::CaptureStderr();
        const Item t = spawn([this] {
            const Item self = m2k_current_task_item(k_);
            for (uint32_t pc : kStreamSites) {
                g_gk_selector_pc = 0x1234;
                gk_SendSignal(self, 0x100);
                g_gk_selector_pc = pc;
                gk_WaitSignal(0x100);
            }
            gk_SendSignal(self, 0x100);
            g_gk_selector_pc = 0xB7C8;
            gk_WaitSignal(0x100);
        });
        CHECK_THAT(c, gkt::wait_until([&] { return ended(t); }));
        const std::string err = testing::internal::GetCapturedStderr();
        for (uint32_t pc : kStreamSites) {
            char want[48];
            std::snprintf(want, sizeof want, "phase=enter pc=%#x ", pc);
            CHECK_THAT(c, err.find(want) != std::string::npos);
        }
        CHECK_THAT(c, err.find("phase=enter pc=0xb7c8") == std::string::npos);
    });
}

// The stream waits' trace stops after 64 lines in all, be the 65th an
// entry or a wake (each case a process of its own: the count is the
// process's).
TEST_F(GkMsgTest, StreamWaitTraceStopsAfter64Lines) {
    // Self-signalled stream waits of a task of its own.
    auto waits = [this](int count) {
        return spawn([this, count] {
            const Item self = m2k_current_task_item(k_);
            for (int i = 0; i < count; ++i) {
                g_gk_selector_pc = 0x1234;
                gk_SendSignal(self, 0x100);
                g_gk_selector_pc = 0x3C250;
                gk_WaitSignal(0x100);
            }
        });
    };
    // Lines 0 to 63 from 32 waits; the 33rd wait's entry is line 64.
    RUN_ISOLATED([&](boot_test::Checks& c) {
        setenv("M2_MPEG_TRACE", "1", 1);
        testing::internal::CaptureStderr();
        const Item t = waits(33);
        CHECK_THAT(c, gkt::wait_until([&] { return ended(t); }));
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, err.find("[mpeg-signal] n=63 phase=wake") != std::string::npos);
        CHECK_THAT(c, err.find("[mpeg-signal] n=64 ") == std::string::npos);
    });
    // A waiter's entry is line 0; another task's 32nd wake is line 64.
    RUN_ISOLATED([&](boot_test::Checks& c) {
        setenv("M2_MPEG_TRACE", "1", 1);
        testing::internal::CaptureStderr();
        const Item waiter = spawn([] {
            g_gk_selector_pc = 0x3C250;
            gk_WaitSignal(0x200);
        });
        CHECK_THAT(c, gkt::wait_until([&] { return waiting_for_signals(waiter); }));
        const Item t = waits(32);
        CHECK_THAT(c, gkt::wait_until([&] { return ended(t); }));
        CHECK_THAT(c, gk_SendSignal(waiter, 0x200) == 0u);
        CHECK_THAT(c, gkt::wait_until([&] { return ended(waiter); }));
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, err.find("[mpeg-signal] n=63 phase=enter") != std::string::npos);
        CHECK_THAT(c, err.find("[mpeg-signal] n=64 ") == std::string::npos);
        CHECK_THAT(c, err.find("[mpeg-signal] n=65 ") == std::string::npos);
    });
}

// The soundtrack wait's trace prints its first 64 entries and 64 results.
TEST_F(GkMsgTest, SoundtrackWaitTraceStopsAfter64Lines) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_STATE2_INPUT_PROV", "1", 1);
        testing::internal::CaptureStderr();
        const Item t = spawn([this] {
            const Item self = m2k_current_task_item(k_);
            for (int i = 0; i < 65; ++i) {
                g_gk_selector_pc = 0x1234;
                gk_SendSignal(self, 0x100);
                g_gk_selector_pc = GK_SITE_SOUNDTRACK;
                gk_WaitSignal(0x100);
            }
        });
        CHECK_THAT(c, gkt::wait_until([&] { return ended(t); }));
        const std::string err = testing::internal::GetCapturedStderr();
        auto count = [&](const std::string& text) {
            size_t n = 0;
            for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
            return n;
        };
        CHECK_THAT(c, count("[gk-input] soundtrack wait enter task=") == 64);
        CHECK_THAT(c, count("[gk-input] soundtrack wait -> 0x100\n") == 64);
    });
}

TEST_F(GkMsgTest, GstateListSendWaitsShareOneWaiterEntryPerTask) {
    std::atomic<uint32_t> got1{0}, got2{0};
    const Item t = spawn([&] {
        g_gk_selector_pc = GK_SITE_GSTATE_SEND_IO;
        got1 = gk_WaitSignal(0x100);
        got2 = gk_WaitSignal(0x200);
    });
    ASSERT_TRUE(gkt::wait_until([&] { return waiting_for_signals(t); }));
    EXPECT_EQ(gk_SendSignal(t, 0x100), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return got1.load() == 0x100u && waiting_for_signals(t); }));
    uint32_t entries = 0, mask = 0;
    {
        std::lock_guard<std::mutex> lock(gk_gstate_vbl_lock);
        for (const tessel::GkGstateVblWaiter& w : gk_gstate_vbl_waiters) {
            if (w.task == 0) continue;
            ++entries;
            if (w.task == t) mask = w.mask;
        }
    }
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(mask, 0x300u);
    EXPECT_EQ(gk_SendSignal(t, 0x200), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }));
    EXPECT_EQ(got2.load(), 0x200u);
}

// A task that waits again at once after each VBL delivery keeps its new
// registration: every round is served by a later VBL, none is lost.
TEST_F(GkMsgTest, GstateVblWaitsRepeatedAtOnceAreNeverLost) {
    constexpr uint32_t kRounds = 2000;
    std::atomic<uint32_t> served{0};
    const Item t = spawn([&] {
        g_gk_selector_pc = GK_SITE_GSTATE_SEND_LIST;
        for (uint32_t i = 0; i < kRounds; ++i) {
            if (gk_WaitSignal(0x100) != 0x100u) break;
            served.fetch_add(1);
        }
    });
    // VBLs go on until the task has had every round. The bound only guards
    // against a wait that is never served, so it counts from the last round
    // served: a loaded machine serves the rounds slowly, never loses one.
    const auto bound = std::chrono::milliseconds(tessel::testbed::kHangBoundMs);
    auto end = std::chrono::steady_clock::now() + bound;
    uint32_t last = 0;
    while (!ended(t) && std::chrono::steady_clock::now() < end) {
        EXPECT_EQ(m2_guest_signal_gstate_vbl(), 0);
        std::this_thread::yield();
        if (const uint32_t now_served = served.load(); now_served != last) {
            last = now_served;
            end = std::chrono::steady_clock::now() + bound;
        }
    }
    ASSERT_TRUE(ended(t)) << "the wait after round " << served.load() << " was never served";
    EXPECT_EQ(served.load(), kRounds);
}

// The movie player's start (0x3C39C) waits for the display's signal, the
// graphics state's video signal that only VBLs send: the task is entered as
// a gstate VBL waiter, so the next VBL wakes it (else the movie never starts).
TEST_F(GkMsgTest, MovieStartIsWokenByTheNextVbl) {
    std::atomic<uint32_t> got{0};
    const Item t = spawn([&] {
        g_gk_selector_pc = 0x3C39C;
        got = gk_WaitSignal(0x100);
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(tessel::testbed::kHangBoundMs);
    while (!ended(t) && std::chrono::steady_clock::now() < end) {
        EXPECT_EQ(m2_guest_signal_gstate_vbl(), 0);
        std::this_thread::yield();
    }
    ASSERT_TRUE(ended(t)) << "the movie's start wait was never served";
    EXPECT_EQ(got.load(), 0x100u);
}

TEST_F(GkMsgTest, MetronomeOfTheTaskMakesAnUnlistedWaitBlock) {
    std::atomic<uint32_t> got{0};
    const Item t = spawn([&] {
        const Item req = m2k_create_ioreq(k_);
        m2k_arm_metronome(k_, req, 0, 0, 0x100, 20000);  // every 20 ms
        g_gk_selector_pc = 0x1234;
        got = gk_WaitSignal(0x100);
        m2k_abort_io(k_, req);
        m2k_delete_ioreq(k_, req);
    });
    ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }));
    EXPECT_EQ(got.load(), 0x100u) << "the wait lasted until the metronome fired";
}

// At a watched site that no list names, the metronome's wait prints its
// route as the timer's.
TEST_F(GkMsgTest, AMetronomeWaitAtAWatchedSitePrintsTheTimerRoute) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_CARSIM_SIGNAL_DIAG", "1", 1);
        testing::internal::CaptureStderr();
        std::atomic<uint32_t> got{0};
        const Item t = spawn([&] {
            const Item req = m2k_create_ioreq(k_);
            m2k_arm_metronome(k_, req, 0, 0, 0x100, 20000);
            g_gk_selector_pc = 0x18ECC;  // the track-init diagnostics' site
            got = gk_WaitSignal(0x100);
            m2k_abort_io(k_, req);
            m2k_delete_ioreq(k_, req);
        });
        CHECK_THAT(c, gkt::wait_until([&] { return ended(t); }));
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, got.load() == 0x100u);
        CHECK_THAT(c, occurrences(err, "[carsim-signal] result=0x100 route=timer ") == 1u);
    });
}

// A cue of the waiting task that signals a bit of the mask makes a wait at
// an unlisted site block until the signal comes; a cue of another task, or
// one that signals another bit, does not.
TEST_F(GkMsgTest, OwnCueOnTheMaskMakesAnUnlistedWaitBlock) {
    const struct {
        bool own;
        uint32_t cue_signal;
        bool blocks;
    } cases[] = {{true, 0x100, true}, {false, 0x100, false}, {true, 0x200, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cue_signal);
        const Item cue = gk_mint_item("cue", GK_CTYPE_CUE, 0, 0, 0);
        ASSERT_NE(cue, 0u);
        std::atomic<uint32_t> got{0};
        std::atomic<bool> go{false};
        const Item t = spawn([&] {
            while (!go) m2k_task_note_kernel_boundary(k_);
            g_gk_selector_pc = 0x1234;
            got = gk_WaitSignal(0x100);
        });
        GuestItemRecord* r = gk_live_item(cue);
        r->cue_owner = c.own ? t : t + 0x1000;
        r->cue_signal = c.cue_signal;
        go = true;
        if (c.blocks) {
            ASSERT_TRUE(gkt::wait_until([&] { return waiting_for_signals(t); }));
            EXPECT_FALSE(ended(t));
            EXPECT_EQ(gk_SendSignal(t, 0x100), 0u);
        }
        ASSERT_TRUE(gkt::wait_until([&] { return ended(t); }));
        EXPECT_EQ(got.load(), c.blocks ? 0x100u : 0xFFFFFFFFu);
        r->in_use = 0;
    }
}

// ---- the MPEG start-up gate, with the game's streaming threads ----------------

constexpr uint32_t kText = 0x100000;
OrderLog* g_log = nullptr;
M2Kernel* g_k = nullptr;

uint64_t data_stream_fn(PPCContext*) {
    g_gk_selector_pc = GK_SITE_DATA_STREAM_WAIT;
    g_log->add("ds-wait1");
    gk_WaitSignal(0x100);
    g_log->add("ds-pass1");
    g_gk_selector_pc = GK_SITE_DATA_STREAM_WAIT;
    gk_WaitSignal(0x100);
    g_log->add("ds-pass2");
    return 0;
}

uint64_t data_acq_fn(PPCContext*) {
    g_gk_selector_pc = 0x6A56C;  // held back by the test until it signals
    gk_WaitSignal(0x400);
    g_gk_selector_pc = GK_SITE_DATA_ACQ_WAIT;
    g_log->add("da-wait1");
    gk_WaitSignal(0x100);
    g_log->add("da-pass1");
    return 0;
}

// Set by a test whose video subscriber ends before its initialisation.
bool g_video_leaves_early = false;

uint64_t video_fn(PPCContext*) {
    if (g_video_leaves_early) {
        g_gk_selector_pc = 0x64BE0;
        gk_WaitSignal(0x1000);
        return 0;
    }
    g_gk_selector_pc = 0x64BE0;
    gk_WaitSignal(0x100);
    g_log->add("video-init");
    g_gk_selector_pc = GK_SITE_VIDEO_INIT_SIGNAL;
    gk_SendSignal(0, 0x800);
    // Lives on until told: its signal alone opens the gate.
    g_gk_selector_pc = 0x30F40;
    gk_WaitSignal(0x200);
    g_log->add("video-end");
    return 0;
}

uint64_t audio_fn(PPCContext*) {
    g_log->add("audio-start");
    return 0;
}

uint32_t gate_held() {
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    const uint32_t held = gk_mpeg_startup_held;
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
    return held;
}

class MpegGateTest : public GkMsgTest {
protected:
    void SetUp() override {
        GkMsgTest::SetUp();
        g_log = &log_;
        g_k = k_;
        prog_.add_text(tessel::kModuleGame, kText, 0x80000);
        prog_.add_function(tessel::kModuleGame, kText + GK_ENTRY_DATA_STREAM, data_stream_fn);
        prog_.add_function(tessel::kModuleGame, kText + 0x6A300, data_acq_fn);
        prog_.add_function(tessel::kModuleGame, kText + GK_ENTRY_VIDEO_SUBSCRIBER, video_fn);
        prog_.add_function(tessel::kModuleGame, kText + GK_ENTRY_AUDIO_SUBSCRIBER, audio_fn);
    }
    void TearDown() override {
        GkMsgTest::TearDown();
        g_log = nullptr;
        g_video_leaves_early = false;
    }
    Item thread(uint32_t offset) { return track(gk_CreateThread(kText + offset, 0, 100, 0, 0)); }

    OrderLog log_;
    tessel::testbed::GuestProgram prog_;
};

TEST_F(MpegGateTest, StreamingThreadsAreHeldWhileTheVideoSubscriberStartsUp) {
    const Item ds = thread(GK_ENTRY_DATA_STREAM);  // resets the gate
    const Item video = thread(GK_ENTRY_VIDEO_SUBSCRIBER);  // arms it
    const Item da = thread(0x6A300);
    const Item audio = thread(GK_ENTRY_AUDIO_SUBSCRIBER);
    ASSERT_TRUE(ds && video && da && audio);

    // The data-stream thread passes its first gate freely and waits for its
    // signal; the audio subscriber does not start before both streaming
    // threads have reached their waits.
    ASSERT_TRUE(gkt::wait_until([&] { return waiting_for_signals(ds) && waiting_for_signals(da); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(log_.has("audio-start"));
    EXPECT_EQ(gk_SendSignal(da, 0x400), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return log_.has("audio-start"); }));
    EXPECT_LT(log_.index("da-wait1"), log_.index("audio-start"));

    // Its second wait is held while the video subscriber is starting up,
    // even with its signal already pending.
    EXPECT_EQ(gk_SendSignal(ds, 0x100), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return log_.has("ds-pass1"); }));
    ASSERT_TRUE(gkt::wait_until([&] { return (gate_held() & 1u) != 0; }));
    EXPECT_EQ(gk_SendSignal(ds, 0x100), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(log_.has("ds-pass2"));

    // The video subscriber's initialisation signal opens the gate.
    EXPECT_EQ(gk_SendSignal(video, 0x100), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return log_.has("ds-pass2"); }));
    EXPECT_LT(log_.index("video-init"), log_.index("ds-pass2"));
    EXPECT_FALSE(log_.has("video-end"));
    EXPECT_EQ(gk_SendSignal(video, 0x200), 0u);
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    EXPECT_EQ(gk_mpeg_video_startup_released, 1u);
    EXPECT_EQ(gk_mpeg_video_gate_armed, 0u);
    pthread_mutex_unlock(&gk_mpeg_startup_lock);

    // The acquisition thread's first wait still ends on its own signal.
    EXPECT_EQ(gk_SendSignal(da, 0x100), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return log_.has("da-pass1"); }));
}

// Asking for a data-stream thread starts the gate over, every word of it;
// asking for a video subscriber arms it and leaves the rest. Both happen
// before the thread starts, so a thread that cannot start shows them alone.
TEST_F(MpegGateTest, AskingForTheStreamingThreadsSetsTheGateBeforeTheyStart) {
    const auto set_all = [] {
        pthread_mutex_lock(&gk_mpeg_startup_lock);
        gk_mpeg_video_gate_armed = 1;
        gk_mpeg_startup_ready = 3;
        gk_mpeg_startup_passed = gk_mpeg_startup_first_waiting = gk_mpeg_startup_waiting = 1;
        gk_mpeg_startup_held = 1;
        gk_mpeg_video_startup_released = 1;
        pthread_mutex_unlock(&gk_mpeg_startup_lock);
    };
    testing::internal::CaptureStderr();
    set_all();
    m2k_fail_thread_start_after(k_, 0);
    EXPECT_EQ(thread(GK_ENTRY_DATA_STREAM), 0u);
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    EXPECT_EQ(gk_mpeg_video_gate_armed, 0u);
    EXPECT_EQ(gk_mpeg_startup_ready, 0u);
    EXPECT_EQ(gk_mpeg_startup_passed | gk_mpeg_startup_first_waiting | gk_mpeg_startup_waiting, 0u);
    EXPECT_EQ(gk_mpeg_startup_held, 0u);
    EXPECT_EQ(gk_mpeg_video_startup_released, 0u);
    pthread_mutex_unlock(&gk_mpeg_startup_lock);

    set_all();
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    gk_mpeg_video_gate_armed = 0;
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
    m2k_fail_thread_start_after(k_, 0);
    EXPECT_EQ(thread(GK_ENTRY_VIDEO_SUBSCRIBER), 0u);
    m2k_fail_thread_start_after(k_, -1);
    testing::internal::GetCapturedStderr();
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    EXPECT_EQ(gk_mpeg_video_gate_armed, 1u);
    EXPECT_EQ(gk_mpeg_video_startup_released, 0u);
    EXPECT_EQ(gk_mpeg_startup_ready, 3u);
    EXPECT_EQ(gk_mpeg_startup_held, 1u);
    gk_mpeg_video_gate_armed = 0;
    gk_mpeg_startup_ready = 0;
    gk_mpeg_startup_passed = gk_mpeg_startup_first_waiting = gk_mpeg_startup_waiting = 0;
    gk_mpeg_startup_held = 0;
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
}

// True once another thread sleeps on the gate's lock (the lock word shows
// a waiter).
bool gate_lock_has_a_waiter() {
    return __atomic_load_n(&gk_mpeg_startup_lock.__data.__lock, __ATOMIC_ACQUIRE) > 1;
}

// A streaming thread enters and leaves its gated wait under the gate's lock:
// held by another, it waits for the lock on the way in and on the way out.
TEST_F(MpegGateTest, GatedWaitsTakeTheGatesLockOnTheWayInAndOut) {
    const Item da = thread(0x6A300);
    ASSERT_NE(da, 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return waiting_for_signals(da); }));  // its ungated first wait
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    EXPECT_EQ(gk_SendSignal(da, 0x500), 0u);  // ends that wait, and the gated one once entered
    const bool waited_in = gkt::wait_until(gate_lock_has_a_waiter);
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
    EXPECT_TRUE(waited_in) << "entering the gate";
    ASSERT_TRUE(gkt::wait_until([&] { return log_.has("da-wait1"); }));

    const Item ds = thread(GK_ENTRY_DATA_STREAM);
    ASSERT_TRUE(gkt::wait_until([&] { return waiting_for_signals(ds); }));
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    EXPECT_EQ(gk_SendSignal(ds, 0x100), 0u);
    const bool waited_out = gkt::wait_until(gate_lock_has_a_waiter);
    const bool passed_early = log_.has("ds-pass1");
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
    EXPECT_TRUE(waited_out) << "leaving the gate";
    EXPECT_FALSE(passed_early);
    ASSERT_TRUE(gkt::wait_until([&] { return log_.has("ds-pass1") && waiting_for_signals(ds); }));
    EXPECT_EQ(gk_SendSignal(ds, 0x100), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return ended(ds) && ended(da); }));
}

// A thread held at the closed gate gives the gate's lock up for the kernel
// lock it needs on its way out, and takes the gate's lock again before it
// goes on: while another holds the gate's lock, it waits for it.
TEST_F(MpegGateTest, AHeldThreadRetakesTheGatesLockOnItsWayOut) {
    const Item ds = thread(GK_ENTRY_DATA_STREAM);
    ASSERT_TRUE(gkt::wait_until([&] { return waiting_for_signals(ds); }));
    EXPECT_EQ(gk_SendSignal(ds, 0x100), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return log_.has("ds-pass1") && waiting_for_signals(ds); }));
    const Item video = thread(GK_ENTRY_VIDEO_SUBSCRIBER);  // arms the gate
    ASSERT_NE(video, 0u);
    EXPECT_EQ(gk_SendSignal(ds, 0x100), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return (gate_held() & 1u) != 0; }));

    ASSERT_EQ(m2k_lock(k_), 0);
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    gk_mpeg_video_startup_released = 1;
    gk_mpeg_video_gate_armed = 0;
    pthread_cond_broadcast(&gk_mpeg_startup_cond);
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
    const bool at_kernel_lock =
        gkt::wait_until([&] { return __atomic_load_n(&k_->mutex.__data.__lock, __ATOMIC_ACQUIRE) > 1; });
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    m2k_unlock(k_);
    const bool waited = gkt::wait_until([&] { return gate_lock_has_a_waiter() || log_.has("ds-pass2"); });
    const bool passed_early = log_.has("ds-pass2");
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
    EXPECT_TRUE(at_kernel_lock);
    EXPECT_TRUE(waited);
    EXPECT_FALSE(passed_early) << "went on without the gate's lock";
    ASSERT_TRUE(gkt::wait_until([&] { return log_.has("ds-pass2"); }));
    EXPECT_EQ(gk_SendSignal(video, 0x100), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return log_.has("video-init"); }));
    EXPECT_EQ(gk_SendSignal(video, 0x200), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return ended(ds) && ended(video); }));
}

// A streaming thread already inside a later wait when the video subscriber
// starts up is held after its wait ends, until the gate is released.
TEST_F(MpegGateTest, ALaterWaitThatEndsWhileTheGateIsClosedIsHeldAfterIt) {
    const Item ds = thread(GK_ENTRY_DATA_STREAM);
    ASSERT_TRUE(gkt::wait_until([&] { return waiting_for_signals(ds); }));
    EXPECT_EQ(gk_SendSignal(ds, 0x100), 0u);  // first wait: passes freely
    ASSERT_TRUE(gkt::wait_until([&] { return log_.has("ds-pass1") && waiting_for_signals(ds); }));

    const Item video = thread(GK_ENTRY_VIDEO_SUBSCRIBER);  // arms the gate
    ASSERT_NE(video, 0u);
    EXPECT_EQ(gk_SendSignal(ds, 0x100), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return (gate_held() & 1u) != 0; })) << "not held after its wait";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(log_.has("ds-pass2"));

    EXPECT_EQ(gk_SendSignal(video, 0x100), 0u);  // initialisation signal releases
    ASSERT_TRUE(gkt::wait_until([&] { return log_.has("ds-pass2"); }));
    EXPECT_LT(log_.index("video-init"), log_.index("ds-pass2"));
    EXPECT_EQ(gate_held(), 0u);
    EXPECT_EQ(gk_SendSignal(video, 0x200), 0u);
}

// A video subscriber that ends before its initialisation signal releases the
// gate as it ends: the held streaming thread goes on.
TEST_F(MpegGateTest, AVideoSubscriberEndingEarlyReleasesTheHeldThreads) {
    g_video_leaves_early = true;
    const Item ds = thread(GK_ENTRY_DATA_STREAM);
    ASSERT_TRUE(gkt::wait_until([&] { return waiting_for_signals(ds); }));
    EXPECT_EQ(gk_SendSignal(ds, 0x100), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return log_.has("ds-pass1") && waiting_for_signals(ds); }));
    const Item video = thread(GK_ENTRY_VIDEO_SUBSCRIBER);  // arms the gate
    ASSERT_NE(video, 0u);
    EXPECT_EQ(gk_SendSignal(ds, 0x100), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return (gate_held() & 1u) != 0; }));
    EXPECT_FALSE(log_.has("ds-pass2"));

    EXPECT_EQ(gk_SendSignal(video, 0x1000), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return ended(video); }));
    const bool passed = gkt::wait_until([&] { return log_.has("ds-pass2"); });
    EXPECT_TRUE(passed);
    EXPECT_FALSE(log_.has("video-init"));
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    EXPECT_EQ(gk_mpeg_video_startup_released, 1u);
    EXPECT_EQ(gk_mpeg_video_gate_armed, 0u);
    EXPECT_EQ(gk_mpeg_startup_held, 0u);
    if (!passed) pthread_cond_broadcast(&gk_mpeg_startup_cond);  // lets a still-held thread end
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
}

// A video subscriber whose gate was started over while it ran (a new data
// stream asked for) leaves the fresh gate as it is when it ends.
TEST_F(MpegGateTest, AVideoSubscriberEndingAfterTheGateStartedOverLeavesIt) {
    g_video_leaves_early = true;
    const Item video = thread(GK_ENTRY_VIDEO_SUBSCRIBER);  // arms the gate
    ASSERT_NE(video, 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return waiting_for_signals(video); }));
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    gk_mpeg_video_gate_armed = 0;  // as asking for a data-stream thread leaves it
    gk_mpeg_video_startup_released = 0;
    gk_mpeg_startup_held = 1;
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
    EXPECT_EQ(gk_SendSignal(video, 0x1000), 0u);
    ASSERT_TRUE(gkt::wait_until([&] { return ended(video); }));
    pthread_mutex_lock(&gk_mpeg_startup_lock);
    EXPECT_EQ(gk_mpeg_video_startup_released, 0u);
    EXPECT_EQ(gk_mpeg_video_gate_armed, 0u);
    EXPECT_EQ(gk_mpeg_startup_held, 1u);
    gk_mpeg_startup_held = 0;
    pthread_mutex_unlock(&gk_mpeg_startup_lock);
}

}  // namespace
