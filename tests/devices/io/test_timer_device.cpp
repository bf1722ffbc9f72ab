#include "devices/io/timer_device.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/diagnostic_hooks.h"
#include "support/hang_wait.h"
#include "support/isolated_scenario.h"
#include "tests/devices/diag_env.h"
#include "test_io_fixture.h"

using namespace io_test;

namespace {

class TimerTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        saved_offset_ = gk_time_base_offset_ticks;
    }
    void TearDown() override {
        gk_time_base_offset_ticks = saved_offset_;
        IoTest::TearDown();
    }
    void put_time(int32_t seconds, int32_t micros) {
        g_.poke32(kSend, static_cast<uint32_t>(seconds));
        g_.poke32(kSend + 4, static_cast<uint32_t>(micros));
    }
    uint64_t saved_offset_ = 0;
};

}  // namespace

TEST(TimerConversions, TicksAndMicroseconds) {
    EXPECT_EQ(tessel::timer::timeval_to_ticks(0, 1), 8);
    EXPECT_EQ(tessel::timer::ticks_to_us_round_up(8), 1u);
    EXPECT_EQ(tessel::timer::ticks_to_us_round_up(8333333), 1000000u);
    EXPECT_EQ(tessel::timer::ticks_to_us_round_up(8333334), 1000001u);
    EXPECT_EQ(tessel::timer::timeval_to_ticks(2, 500000), 2 * 8333333 + 4166666);
}

TEST_F(TimerTest, VblDelayCompletesAtTheRequestedVblWithItsCount) {
    ASSERT_EQ(m2_guest_timer_vbl_tick(), 0u);  // VBL n = 1
    const uint64_t n = m2k_vblank_count(k_);
    const Item io = make_request();
    ASSERT_EQ(gk_SendIO(io, put_info({.command = M2_TIMERCMD_DELAY_VBL, .offset = 2})), 0u);
    EXPECT_EQ(state(io), M2K_IO_IN_FLIGHT);
    ASSERT_EQ(m2_guest_timer_vbl_tick(), 0u);
    EXPECT_EQ(state(io), M2K_IO_IN_FLIGHT);
    EXPECT_EQ(flags(io), 0u);
    ASSERT_EQ(m2_guest_timer_vbl_tick(), 0u);
    EXPECT_EQ(m2k_vblank_count(k_), n + 2);
    EXPECT_EQ(state(io), M2K_IO_DONE);
    EXPECT_EQ(actual(io), 2u);
    EXPECT_EQ(flags(io), 1u);
    EXPECT_EQ(error(io), 0u);
}

// A synchronous VBL delay returns when its VBL comes and publishes the VBLs
// it waited as the request's actual count.
TEST_F(TimerTest, SynchronousVblDelayPublishesItsCount) {
    const Item io = make_request();
    const uint32_t info = put_info({.command = M2_TIMERCMD_DELAY_VBL, .offset = 3});
    struct Call {
        std::atomic<bool> done{false};
        std::atomic<uint32_t> rc{0xDEAD};
    };
    const auto call = std::make_shared<Call>();
    std::thread guest([call, io, info] {
        call->rc = gk_DoIO(io, info);
        call->done = true;
    });
    // VBLs before the request is armed do not count towards it.
    const bool returned = tessel::testbed::wait_bounded([&] {
        m2_guest_timer_vbl_tick();
        return call->done.load();
    });
    if (!returned) {
        guest.detach();
        FAIL() << "the synchronous delay never returned";
    }
    guest.join();
    EXPECT_EQ(call->rc.load(), 0u);
    EXPECT_EQ(state(io), M2K_IO_DONE);
    EXPECT_EQ(actual(io), 3u);
    EXPECT_EQ(flags(io), 1u);
}

TEST_F(TimerTest, DelayUntilAPassedVblCompletesAtOnce) {
    for (int i = 0; i < 5; ++i) m2_guest_timer_vbl_tick();
    const Item past = make_request();
    EXPECT_EQ(gk_SendIO(past, put_info({.command = M2_TIMERCMD_DELAYUNTIL_VBL, .offset = 3})), 0u);
    EXPECT_EQ(state(past), M2K_IO_DONE);
    EXPECT_EQ(gk_CheckIO(past), 1u);
    // Done at once is published as done, with no VBLs waited.
    EXPECT_EQ(flags(past), 1u);
    EXPECT_EQ(actual(past), 0u);
    EXPECT_EQ(error(past), 0u);
    const Item now = make_request();
    EXPECT_EQ(gk_SendIO(now, put_info({.command = M2_TIMERCMD_DELAYUNTIL_VBL, .offset = 5})), 0u);
    EXPECT_EQ(state(now), M2K_IO_DONE);
    EXPECT_EQ(flags(now), 1u);

    // One VBL ahead is not due yet: it waits for exactly the next VBL.
    const Item one = make_request();
    EXPECT_EQ(gk_SendIO(one, put_info({.command = M2_TIMERCMD_DELAYUNTIL_VBL, .offset = 6})), 0u);
    EXPECT_EQ(state(one), M2K_IO_IN_FLIGHT);
    m2_guest_timer_vbl_tick();
    EXPECT_EQ(state(one), M2K_IO_DONE);
    EXPECT_EQ(actual(one), 1u);

    const Item next = make_request();
    EXPECT_EQ(gk_SendIO(next, put_info({.command = M2_TIMERCMD_DELAYUNTIL_VBL, .offset = 8})), 0u);
    m2_guest_timer_vbl_tick();
    EXPECT_EQ(state(next), M2K_IO_IN_FLIGHT);
    m2_guest_timer_vbl_tick();
    EXPECT_EQ(state(next), M2K_IO_DONE);
    EXPECT_EQ(actual(next), 2u);
}

// A passed VBL on a request still in flight is refused by the kernel and
// publishes nothing over the pending request.
TEST_F(TimerTest, DelayUntilAPassedVblOnARequestInFlightIsRefused) {
    for (int i = 0; i < 5; ++i) m2_guest_timer_vbl_tick();
    const Item io = make_request();
    ASSERT_EQ(gk_SendIO(io, put_info({.command = M2_TIMERCMD_DELAY_VBL, .offset = 4})), 0u);
    ASSERT_EQ(state(io), M2K_IO_IN_FLIGHT);
    EXPECT_LT(int32_t(gk_SendIO(io, put_info({.command = M2_TIMERCMD_DELAYUNTIL_VBL, .offset = 3}))), 0);
    EXPECT_EQ(state(io), M2K_IO_IN_FLIGHT);
    EXPECT_EQ(flags(io), 0u);
    for (int i = 0; i < 4; ++i) m2_guest_timer_vbl_tick();
    EXPECT_EQ(state(io), M2K_IO_DONE);
    EXPECT_EQ(actual(io), 4u);
}

TEST_F(TimerTest, VblCountIsReadAsTwoWords) {
    for (int i = 0; i < 3; ++i) m2_guest_timer_vbl_tick();
    const Item io = make_request();
    EXPECT_EQ(gk_SendIO(io, put_info({.command = M2_TIMERCMD_GETTIME_VBL, .recv = kRecv, .recv_length = 8})), 0u);
    EXPECT_EQ(g_.peek32(kRecv), 0u);
    EXPECT_EQ(g_.peek32(kRecv + 4), 3u);
    EXPECT_EQ(actual(io), 8u);
    // With provenance armed the two words are filed as one 8-byte host write.
    {
        const devices_test::ProvenanceScope scope(devices_test::host_write_hooks());
        g_gk_active_cpu = g_.ctx();
        m2_provenance_active = 1;
        EXPECT_EQ(gk_SendIO(make_request(), put_info({.command = M2_TIMERCMD_GETTIME_VBL, .recv = kRecv, .recv_length = 8})),
                  0u);
        m2_provenance_active = 0;
        const devices_test::HostWrite* filed = devices_test::host_write_at(kRecv);
        ASSERT_NE(filed, nullptr);
        EXPECT_EQ(filed->length, 8u);
    }
    const Item bad = make_request();
    EXPECT_EQ(gk_SendIO(bad, put_info({.command = M2_TIMERCMD_GETTIME_VBL, .recv = kRecv, .recv_length = 4})),
              0xD57B900Du);
}

TEST_F(TimerTest, SetTimeThenGetTime) {
    put_time(100, 250000);
    g_.poke32(kRecv + 4, 0xFFFFFFFFu);
    const Item set = make_request();
    ASSERT_EQ(gk_SendIO(set, put_info({.command = M2_TIMERCMD_SETTIME_USEC, .send = kSend, .send_length = 8})), 0u);
    EXPECT_EQ(flags(set), 1u);
    EXPECT_EQ(actual(set), 0u) << "setting the time reads, it returns nothing";
    const Item get = make_request();
    ASSERT_EQ(gk_SendIO(get, put_info({.command = M2_TIMERCMD_GETTIME_USEC, .recv = kRecv, .recv_length = 8})), 0u);
    EXPECT_EQ(g_.peek32(kRecv), 100u);
    EXPECT_GE(g_.peek32(kRecv + 4), 250000u);
    EXPECT_LT(g_.peek32(kRecv + 4), 500000u);  // a few microseconds on, not a quarter of a second
    EXPECT_EQ(actual(get), 8u);
    EXPECT_EQ(flags(get), 1u);
}

TEST_F(TimerTest, MicrosecondDelays) {
    // A synchronous delay of 1 us returns once the kernel completes it.
    put_time(0, 1);
    const Item io = make_request();
    EXPECT_EQ(gk_DoIO(io, put_info({.command = M2_TIMERCMD_DELAY_USEC, .send = kSend, .send_length = 8})), 0u);
    EXPECT_EQ(state(io), M2K_IO_DONE);
    EXPECT_EQ(flags(io), 1u);
    EXPECT_EQ(actual(io), 0u) << "a delay transfers nothing";

    // A time already passed arms a delay of 0: due at the next query.
    put_time(0, 0);
    const Item until = make_request();
    EXPECT_EQ(gk_SendIO(until, put_info({.command = M2_TIMERCMD_DELAYUNTIL_USEC, .send = kSend, .send_length = 8})), 0u);
    EXPECT_EQ(gk_CheckIO(until), 1u);

    // A long delay stays in flight.
    put_time(60, 0);
    const Item pending = make_request();
    EXPECT_EQ(gk_SendIO(pending, put_info({.command = M2_TIMERCMD_DELAY_USEC, .send = kSend, .send_length = 8})), 0u);
    EXPECT_EQ(gk_CheckIO(pending), 0u);
    EXPECT_EQ(gk_AbortIO(pending), u(-1));
}

// A time still ahead keeps the request in flight until it comes.
TEST_F(TimerTest, DelayUntilATimeAheadStaysInFlight) {
    put_time(1000000, 0);
    const Item until = make_request();
    EXPECT_EQ(gk_SendIO(until, put_info({.command = M2_TIMERCMD_DELAYUNTIL_USEC, .send = kSend, .send_length = 8})), 0u);
    EXPECT_EQ(gk_CheckIO(until), 0u);
    EXPECT_EQ(gk_AbortIO(until), u(-1));
}

// The metronome bridge takes an argument block from address 1 up to its
// last usable place only; elsewhere nothing is armed.
TEST_F(TimerTest, MetronomeBridgeRefusesArgumentBlocksOutsideMemory) {
    put_time(0, 16666);
    for (const uint32_t info : {0u, 0x0FFFFFE0u}) {
        SCOPED_TRACE(info);
        g_.poke32(info + 8, 0x100);    // signal mask
        g_.poke32(info + 16, kSend);   // the period
        const Item io = make_request();
        EXPECT_EQ(gk_timer_metronome_bridge(io, info), M2K_ERR_ARG);
        EXPECT_NE(state(io), M2K_IO_IN_FLIGHT);
    }
    const Item ok = make_request();
    EXPECT_EQ(gk_timer_metronome_bridge(ok, put_info({.options = 0x100, .send = kSend, .send_length = 8})), 0);
    EXPECT_EQ(state(ok), M2K_IO_IN_FLIGHT);
    EXPECT_EQ(gk_AbortIO(ok), u(-1));
}

TEST_F(TimerTest, NegativeDelaysAreRefused) {
    for (const auto& t : {std::pair{0, -1}, std::pair{-1, 0}}) {
        put_time(t.first, t.second);
        const Item io = make_request();
        EXPECT_EQ(gk_SendIO(io, put_info({.command = M2_TIMERCMD_DELAY_USEC, .send = kSend, .send_length = 8})),
                  0xD57B900Du);
        EXPECT_EQ(state(io), M2K_IO_DONE);
        EXPECT_EQ(error(io), 0xD57B900Du);
    }
}

TEST_F(TimerTest, MetronomeArguments) {
    put_time(0, 1000001);
    const Item io = make_request();
    EXPECT_EQ(gk_SendIO(io, put_info({.command = M2_TIMERCMD_METRONOME_USEC, .options = 0x100, .send = kSend,
                                      .send_length = 8})),
              0xD57B900Du);
    EXPECT_EQ(error(io), 0xD57B900Du);

    put_time(0, 16666);
    const Item ok = make_request();
    EXPECT_EQ(gk_SendIO(ok, put_info({.command = M2_TIMERCMD_METRONOME_USEC, .options = 0x100, .send = kSend,
                                      .send_length = 8})),
              0u);
    EXPECT_EQ(state(ok), M2K_IO_IN_FLIGHT);
    EXPECT_EQ(k_->ioreqs[(ok >> 4) & 0x7F].metronome_period_us, 16666u);
    EXPECT_EQ(k_->ioreqs[(ok >> 4) & 0x7F].metronome_signal, 0x100u);

    const Item vbl = make_request();
    EXPECT_EQ(gk_SendIO(vbl, put_info({.command = M2_TIMERCMD_METRONOME_VBL, .options = 0x80000100, .offset = 1})),
              0xD57B900Du);
}

TEST_F(TimerTest, VblMetronomeKeepsRunning) {
    const Item io = make_request();
    ASSERT_EQ(gk_SendIO(io, put_info({.command = M2_TIMERCMD_METRONOME_VBL, .options = 0x200, .offset = 2})), 0u);
    for (int i = 0; i < 5; ++i) m2_guest_timer_vbl_tick();
    EXPECT_EQ(state(io), M2K_IO_IN_FLIGHT);
    EXPECT_NE(k_->host_pending_signals & 0x200u, 0u);
}

// Under M2_CARSIM_SIGNAL_DIAG each metronome armed in microseconds prints
// one line with its mask, interval words and whole period; a million
// microseconds is still a valid second word.
TEST_F(TimerTest, MetronomeArmLineUnderItsSwitch) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_CARSIM_SIGNAL_DIAG", "y", 1);
        put_time(1, 1000000);
        const Item io = make_request();
        uint32_t r = 1;
        const std::string out = stderr_of([&] {
            r = gk_SendIO(io, put_info({.command = M2_TIMERCMD_METRONOME_USEC, .options = 0x100, .send = kSend,
                                        .send_length = 8}));
        });
        CHECK_THAT(c, r == 0u);
        CHECK_THAT(c, k_->ioreqs[(io >> 4) & 0x7F].metronome_period_us == 2000000u);
        char want[160];
        std::snprintf(want, sizeof want,
                      "[carsim-signal] timer-arm task=%#x io=%#x mask=0x100 interval_ea=0x210000 delay_usec=2000000\n",
                      m2k_current_task_item(k_), io);
        CHECK_THAT(c, out.find(want) != std::string::npos);
    });
}

// Only a switch starting with y, Y or 1 turns the line on.
TEST_F(TimerTest, MetronomeArmLineOnlyForAYesSwitch) {
    for (const char* value : {"0", "n"}) {
        SCOPED_TRACE(value);
        RUN_ISOLATED([this, value](boot_test::Checks& c) {
            setenv("M2_CARSIM_SIGNAL_DIAG", value, 1);
            put_time(1, 0);
            const Item io = make_request();
            uint32_t r = 1;
            const std::string out = stderr_of([&] {
                r = gk_SendIO(io, put_info({.command = M2_TIMERCMD_METRONOME_USEC, .options = 0x100, .send = kSend,
                                            .send_length = 8}));
            });
            CHECK_THAT(c, r == 0u);
            CHECK_THAT(c, out.find("[carsim-signal]") == std::string::npos);
        });
    }
}

// With provenance armed, the time a request reads is filed as one host write
// of its two words.
TEST_F(TimerTest, TheTimeReadIsFiledAsAHostWriteOfTwoWords) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        tessel::diag::install_provenance(devices_test::host_write_hooks());
        const auto& seen = devices_test::g_host_writes;
        m2_provenance_active = 1;
        const Item get = make_request();
        const uint32_t r =
            gk_SendIO(get, put_info({.command = M2_TIMERCMD_GETTIME_USEC, .recv = kRecv, .recv_length = 8}));
        m2_provenance_active = 0;
        CHECK_THAT(c, r == 0u);
        CHECK_THAT(c, seen.size() == 1u);
        if (seen.size() != 1u) return;
        CHECK_THAT(c, seen[0].ea == kRecv && seen[0].length == 8u);
    });
}

TEST(TimerUnbound, VblTickNeedsABoundKernel) { EXPECT_EQ(m2_guest_timer_vbl_tick(), 0xFFFFFFFFu); }

// A bound kernel that has ended takes no VBL either.
TEST_F(TimerTest, VblTickOnAnEndedKernelFails) {
    __atomic_store_n(&k_->live, 0, __ATOMIC_SEQ_CST);
    const uint32_t r = m2_guest_timer_vbl_tick();
    __atomic_store_n(&k_->live, 1, __ATOMIC_SEQ_CST);
    EXPECT_EQ(r, 0xFFFFFFFFu);
    EXPECT_EQ(m2_guest_timer_vbl_tick(), 0u);
}

// The handlers' own bounds, below the router's request checks: a time pair
// may be the last two words of guest memory, one byte further is refused,
// and so is a buffer or request block at 0.
TEST_F(TimerTest, TimePairsUpToTheLastWordsOfMemory) {
    constexpr uint32_t kLast = 0x0FFFFFF8;
    const auto handle = [&](uint32_t command, uint32_t send, uint32_t recv, uint32_t info = kInfo) {
        put_info({.command = command, .send = send, .send_length = 8, .recv = recv, .recv_length = 8});
        const Item io = make_request();
        if (command == M2_TIMERCMD_DELAY_USEC) return gk_handle_timer_delayed(io, info, command, 0);
        if (command == M2_TIMERCMD_GETTIME_VBL) return gk_handle_timer_vbl(io, info, command, 0);
        return gk_handle_timer_immediate(io, info, command);
    };
    g_.poke32(kLast, 100);
    g_.poke32(kLast + 4, 0);
    EXPECT_EQ(handle(M2_TIMERCMD_SETTIME_USEC, kLast, 0), 0);
    g_.poke32(kLast, 0);
    EXPECT_EQ(handle(M2_TIMERCMD_GETTIME_USEC, 0, kLast), 0);
    EXPECT_EQ(g_.peek32(kLast), 100u) << "the time set from the last words";
    g_.poke32(kLast, 0xFFFFFFFFu);
    g_.poke32(kLast + 4, 0xFFFFFFFFu);
    EXPECT_EQ(handle(M2_TIMERCMD_GETTIME_VBL, 0, kLast), 0);
    EXPECT_EQ(g_.peek32(kLast), uint32_t(m2k_vblank_count(k_) >> 32)) << "the VBL count in the last words";
    EXPECT_EQ(g_.peek32(kLast + 4), uint32_t(m2k_vblank_count(k_)));
    EXPECT_EQ(handle(M2_TIMERCMD_DELAY_USEC, kLast, 0) == M2K_ERR_ARG, false);
    for (const uint32_t bad : {kLast + 1, 0u}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(handle(M2_TIMERCMD_SETTIME_USEC, bad, 0), M2K_ERR_ARG);
        EXPECT_EQ(handle(M2_TIMERCMD_GETTIME_USEC, 0, bad), M2K_ERR_ARG);
        EXPECT_EQ(handle(M2_TIMERCMD_GETTIME_VBL, 0, bad), M2K_ERR_ARG);
        EXPECT_EQ(handle(M2_TIMERCMD_DELAY_USEC, bad, 0), M2K_ERR_ARG);
    }
    // A request block may take the last 36 bytes of guest memory, not one more.
    constexpr uint32_t kLastInfo = 0x10000000u - 36;
    put_info({.command = M2_TIMERCMD_GETTIME_USEC, .recv = kRecv, .recv_length = 8}, kLastInfo);
    EXPECT_EQ(gk_handle_timer_immediate(make_request(), kLastInfo, M2_TIMERCMD_GETTIME_USEC), 0);
    EXPECT_EQ(gk_handle_timer_immediate(make_request(), kLastInfo + 1, M2_TIMERCMD_GETTIME_USEC), M2K_ERR_ARG);
    // The lowest address a request block may have is 1.
    g_.poke32(kRecv, 0xFFFFFFFFu);
    put_info({.command = M2_TIMERCMD_GETTIME_USEC, .recv = kRecv, .recv_length = 8}, 1);
    EXPECT_EQ(gk_handle_timer_immediate(make_request(), 1, M2_TIMERCMD_GETTIME_USEC), 0);
    EXPECT_NE(g_.peek32(kRecv), 0xFFFFFFFFu) << "the time is written";
    // A usable request block laid out at 0 is still refused for its address.
    put_time(0, 0);
    put_info({.command = M2_TIMERCMD_GETTIME_USEC, .send = kSend, .send_length = 8, .recv = kRecv, .recv_length = 8},
             0);
    EXPECT_EQ(gk_handle_timer_immediate(make_request(), 0, M2_TIMERCMD_GETTIME_USEC), M2K_ERR_ARG);
    EXPECT_EQ(gk_handle_timer_delayed(make_request(), 0, M2_TIMERCMD_DELAY_USEC, 0), M2K_ERR_ARG);
    put_info({.command = M2_TIMERCMD_GETTIME_VBL, .send = kSend, .send_length = 8, .recv = kRecv, .recv_length = 8},
             0);
    EXPECT_EQ(gk_handle_timer_vbl(make_request(), 0, M2_TIMERCMD_GETTIME_VBL, 1), M2K_ERR_ARG);
}

// The metronome bridge is on unless its switch is set empty or to 0; the
// switch is read once a process, so each case runs in its own.
TEST(TimerSwitch, TheMetronomeBridgeIsOnUnlessSwitchedOff) {
    const struct {
        const char* value;  // null: unset
        int on;
    } cases[] = {{nullptr, 1}, {"1", 1}, {"0", 0}, {"", 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.value ? k.value : "(unset)");
        RUN_ISOLATED([&k](boot_test::Checks& c) {
            if (k.value)
                setenv("M2_CARSIM_TIMER_BRIDGE", k.value, 1);
            else
                unsetenv("M2_CARSIM_TIMER_BRIDGE");
            CHECK_THAT(c, gk_timer_metronome_bridge_enabled() == k.on);
        });
    }
}
