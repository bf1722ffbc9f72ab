// Control-port words in guest memory, held press edges, and the staging of
// the guest's main arguments.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/isolated_scenario.h"
#include "diagnostics/diagnostic_hooks.h"
#include "kernel/os/gk_os_binding.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/frame_pacing.h"
#include "runtime/guest_input.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_entry.h"
#include "support/guest_testbed.h"

using tessel::testbed::TestGuest;

namespace {

constexpr uint32_t kPadA = 0x30020c, kPadA2 = 0x33310c, kPadB = 0x300310;

// Guest memory bound to the guest-OS services (the publication's target).
struct BoundGuest : ::testing::Test {
    TestGuest guest;
    int kernel_stand_in = 0;
    void SetUp() override {
        gk_os_bind(&kernel_stand_in, guest.ctx());
        m2_guest_input_reset_cport();
    }
    void TearDown() override {
        gk_os_unbind();
        m2_guest_input_reset_cport();
        unsetenv("M2_GUEST_ARGS");
    }
    // The staged argument strings, read back from guest memory.
    std::vector<std::string> staged() {
        std::vector<std::string> out;
        uint32_t ea = 0;
        const uint32_t argc = m2_guest_main_args_peek(&ea);
        for (uint32_t i = 0; i < argc && ea; ++i) out.push_back(guest.peek_string(guest.peek32(ea + 4 * i)));
        return out;
    }
};

using GuestInput = BoundGuest;
using GuestArgs = BoundGuest;

}  // namespace

TEST_F(GuestInput, PadWordsFollowTheButtonTables) {
    struct Case {
        uint32_t buttons, a, b;
    } cases[] = {
        {0x0001, 0x08000000, 0x40000000}, {0x0002, 0x04000000, 0x20000000}, {0x0004, 0x02000000, 0x10000000},
        {0x0008, 0x01000000, 0x00800000}, {0x0010, 0x00200000, 0x00200000}, {0x0020, 0x00400000, 0x00100000},
        {0x0040, 0x00800000, 0x80000000}, {0x0100, 0x40000000, 0x08000000}, {0x0200, 0x80000000, 0x04000000},
        {0x0400, 0x10000000, 0x01000000}, {0x0800, 0x20000000, 0x02000000}, {0x1000, 0x00100000, 0},
        {0x2000, 0x00080000, 0},          {0x4000, 0x00040000, 0},          {0x0900, 0x60000000, 0x0a000000},
        {0x8080, 0, 0},  // bits without a pad bit are ignored
    };
    for (const Case& k : cases) {
        for (uint32_t addr : {kPadA + 4, kPadA + 8, kPadA2 + 4, kPadA2 + 8, 0x30031cu, 0x300320u})
            guest.poke32(addr, 0xdeadbeef);
        m2_guest_input_set_cport(k.buttons, 0x10, 0xf0);
        EXPECT_EQ(guest.peek32(kPadA), k.a) << std::hex << k.buttons;
        EXPECT_EQ(guest.peek32(kPadA2), k.a) << std::hex << k.buttons;
        EXPECT_EQ(guest.peek32(kPadB), k.b) << std::hex << k.buttons;
        for (uint32_t addr : {kPadA + 4, kPadA + 8, kPadA2 + 4, kPadA2 + 8, 0x30031cu, 0x300320u})
            EXPECT_EQ(guest.peek32(addr), 0u) << std::hex << addr;
        EXPECT_EQ(guest.peek32(0x300314), 0x40u);  // word axes: x * 4
        EXPECT_EQ(guest.peek32(0x300318), 0x3c0u);
    }
}

TEST_F(GuestInput, PressAndReleaseWithinOneFrameIsHeldUntilConsumed) {
    m2_guest_input_set_cport_edges(0, 0x0001, 0x80, 0x80);  // a pressed and released already
    EXPECT_EQ(guest.peek32(kPadA), 0x08000000u);
    m2_guest_input_set_cport_edges(0, 0, 0x80, 0x80);  // the guest has not read yet
    EXPECT_EQ(guest.peek32(kPadA), 0x08000000u);
    EXPECT_EQ(g_cport_current_buttons, 0u);
    m2_guest_input_consume();  // the guest's unlock of its input semaphore
    EXPECT_EQ(guest.peek32(kPadA), 0u);
    EXPECT_EQ(g_cport_pending_pressed, 0u);
    m2_guest_input_set_cport_edges(0x0100, 0x0100, 0x80, 0x80);  // held up stays held
    m2_guest_input_consume();
    EXPECT_EQ(guest.peek32(kPadA), 0x40000000u);
    EXPECT_EQ(g_cport_edge_publish, 0u);
    // The release the guest's read lets out keeps the sticks of that publish.
    m2_guest_input_set_cport_edges(0, 0x0001, 0x21, 0xe0);
    m2_guest_input_consume();
    EXPECT_EQ(guest.peek32(kPadA), 0u);
    EXPECT_EQ(guest.peek32(0x300314), 0x84u);
    EXPECT_EQ(guest.peek32(0x300318), 0x380u);
}

// A plain publish is the whole pad state, and a reset (the guest OS binding
// or unbinding) clears it: either drops a press still waiting for the guest
// with the held buttons and sticks, and the guest's next read takes nothing.
TEST_F(GuestInput, APlainPublishOrAResetDropsAPendingPress) {
    const struct {
        const char* name;
        void (*act)();
        uint32_t buttons;  // the current state the edge paths build on
        uint8_t x, y;
    } rows[] = {
        {"plain publish", [] { m2_guest_input_set_cport(0x0100, 0x33, 0x44); }, 0x0100, 0x33, 0x44},
        {"reset", [] { m2_guest_input_reset_cport(); }, 0, 0x80, 0x80},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        m2_guest_input_set_cport_edges(0x0200, 0x0001, 0x21, 0x22);
        r.act();
        if (r.buttons) {
            EXPECT_EQ(guest.peek32(kPadA), 0x40000000u);
        }
        EXPECT_EQ(g_cport_current_buttons, r.buttons);
        EXPECT_EQ(g_cport_current_stick_x, r.x);
        EXPECT_EQ(g_cport_current_stick_y, r.y);
        EXPECT_EQ(g_cport_pending_pressed, 0u);
        EXPECT_EQ(m2_guest_input_consume(), 0u);
        m2_guest_input_set_cport_edges(0, 0, 0x80, 0x80);
        EXPECT_EQ(guest.peek32(kPadA), 0u);
    }
}

// Any controller type but 0 is the analog one; the flag is 1, not the type.
TEST(GuestControllerType, NonZeroTypesSetTheAnalogFlagToOne) {
    const struct {
        int32_t type;
        uint32_t analog;
    } rows[] = {{0, 0}, {1, 1}, {2, 1}, {-1, 1}, {0, 0}};
    for (const auto& r : rows) {
        g_guest_controller_analog = 7;
        m2_guest_set_controller_type(r.type);
        EXPECT_EQ(g_guest_controller_analog, r.analog) << r.type;
    }
}

// The main thread publishes presses while a guest task consumes them: every
// press is taken exactly once. Each of eight buttons is pressed again only
// after its previous press was taken, so a lost press stalls the producer
// (bounded) and a doubled one shows in the counts.
TEST_F(GuestInput, PressesPublishedWhileTheGuestConsumesAreTakenExactlyOnce) {
    constexpr uint32_t kPresses = 2000;
    std::array<std::atomic<uint32_t>, 8> published{}, taken{};
    std::atomic<bool> producing{true};
    std::thread guest_task([&] {
        while (producing.load()) {
            const uint32_t mask = m2_guest_input_consume();
            for (uint32_t b = 0; b < 8; ++b)
                if (mask & (1u << b)) taken[b].fetch_add(1);
        }
        const uint32_t mask = m2_guest_input_consume();
        for (uint32_t b = 0; b < 8; ++b)
            if (mask & (1u << b)) taken[b].fetch_add(1);
    });
    bool stalled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (uint32_t k = 0; k < kPresses && !stalled; ++k) {
        const uint32_t b = k % 8;
        while (taken[b].load() != published[b].load()) {
            if (std::chrono::steady_clock::now() > deadline) {
                stalled = true;
                break;
            }
            std::this_thread::yield();
        }
        published[b].fetch_add(1);
        m2_guest_input_set_cport_edges(0, 1u << b, 0x80, 0x80);  // a tap within one frame
    }
    producing = false;
    guest_task.join();
    EXPECT_FALSE(stalled) << "a press was lost";
    for (uint32_t b = 0; b < 8; ++b) EXPECT_EQ(taken[b].load(), published[b].load()) << "button " << b;
}

// The host publishes port 0 from its thread while a guest task copies the
// pad and stick words out of the control-port area: each copy holds one
// publish whole (the stick words agree with the button word beside them),
// lands exactly on the n bytes asked for, and no word of it is half-written.
TEST_F(GuestInput, GuestCopiesHoldOnePublishWhole) {
    struct Publish {
        uint32_t buttons;
        uint8_t x, y;
    };
    constexpr Publish kStates[2] = {{0x7fff, 0x10, 0x20}, {0, 0xf0, 0xe0}};
    constexpr uint32_t kCopy = 0x200000, kPadCopy = 0x200100, kCopies = 2000;
    const uint32_t a0 = m2_cport_pad_word_a(kStates[0].buttons), b0 = m2_cport_pad_word_b(kStates[0].buttons);
    m2_guest_input_set_cport(kStates[1].buttons, kStates[1].x, kStates[1].y);
    guest.poke32(kCopy + 16, 0x5a5a5a5a);
    guest.poke32(kPadCopy + 12, 0x5a5a5a5a);
    std::atomic<bool> copying{true};
    std::thread host([&] {
        for (uint32_t k = 0; copying.load(); ++k) {
            const Publish& p = kStates[k % 2];
            m2_guest_input_set_cport(p.buttons, p.x, p.y);
        }
    });
    uint32_t torn = 0;
    for (uint32_t k = 0; k < kCopies; ++k) {
        m2_guest_input_copy(guest.ctx(), kCopy, kPadB, 16);
        m2_guest_input_copy(guest.ctx(), kPadCopy, kPadA, 12);
        const uint32_t b = guest.peek32(kCopy), x = guest.peek32(kCopy + 4), y = guest.peek32(kCopy + 8);
        const uint32_t a = guest.peek32(kPadCopy);
        const bool first = b == b0 && x == 0x10u * 4 && y == 0x20u * 4;
        const bool second = b == 0 && x == 0xf0u * 4 && y == 0xe0u * 4;
        if ((!first && !second) || guest.peek32(kCopy + 12) != 0 || (a != a0 && a != 0)) ++torn;
    }
    copying = false;
    host.join();
    EXPECT_EQ(torn, 0u) << "of " << kCopies << " copies";
    EXPECT_EQ(guest.peek32(kCopy + 16), 0x5a5a5a5au) << "the word after the copy";
    EXPECT_EQ(guest.peek32(kPadCopy + 12), 0x5a5a5a5au);
    EXPECT_EQ(guest.peek32(kPadCopy + 4), 0u);
    EXPECT_EQ(guest.peek32(kPadCopy + 8), 0u);
}

// A copy takes at most sixteen words, whatever it is asked for.
TEST_F(GuestInput, ACopyTakesAtMostSixteenWords) {
    constexpr uint32_t kFrom = 0x200000, kTo = 0x200200;
    for (uint32_t i = 0; i < 17; ++i) guest.poke32(kFrom + 4 * i, 0x1000 + i);
    m2_guest_input_copy(guest.ctx(), kTo, kFrom, 17 * 4);
    EXPECT_EQ(guest.peek32(kTo), 0x1000u);
    EXPECT_EQ(guest.peek32(kTo + 60), 0x100fu);
    EXPECT_EQ(guest.peek32(kTo + 64), 0u);
    // A count short of a whole word copies nothing of it.
    m2_guest_input_copy(guest.ctx(), kTo + 0x100, kFrom, 7);
    EXPECT_EQ(guest.peek32(kTo + 0x100), 0x1000u);
    EXPECT_EQ(guest.peek32(kTo + 0x104), 0u);
}

// The game record's link to the broker's area is set at the game's frame
// tick, on its own task; the host's publish never touches the record (the
// game clears and fills it on that task).
TEST_F(GuestInput, CentralRecordLinkAtTheFrameTickAndUnboundPublish) {
    m2_guest_frame_pacing_set(0);
    const auto tick = [&] {
        testing::internal::CaptureStderr();
        m2_guest_frame_tick(guest.ctx(), 0x2fb88);
        testing::internal::GetCapturedStderr();
    };
    struct Case {
        uint32_t link, expect;
    } cases[] = {{0x1234, 0x300100}, {0x300140, 0x300100}, {0xffff, 0x300100}, {0x10000, 0x10000}, {0x20000, 0x20000}};
    for (const Case& k : cases) {
        guest.poke32(0x184cf4, 0x500000);
        guest.poke32(0x500000 + 104, k.link);
        m2_guest_input_set_cport(0, 0x80, 0x80);
        EXPECT_EQ(guest.peek32(0x500000 + 104), k.link) << "the publish left it";
        tick();
        EXPECT_EQ(guest.peek32(0x500000 + 104), k.expect);
    }
    // No record yet: low guest memory is left alone.
    guest.poke32(0x184cf4, 0);
    guest.poke32(0x68, 0);
    m2_guest_input_link_record(guest.ctx());
    EXPECT_EQ(guest.peek32(0x68), 0u);
    // No context, or one without guest memory: nothing to link.
    m2_guest_input_link_record(nullptr);
    PPCContext bare{};
    m2_guest_input_link_record(&bare);
    // A record at 1 is still a record.
    guest.poke32(0x184cf4, 1);
    guest.poke32(1 + 104, 0);
    m2_guest_input_link_record(guest.ctx());
    EXPECT_EQ(guest.peek32(1 + 104), 0x300100u);
    guest.poke32(1 + 104, 0);
    // A record whose link word is guest memory's last word is linked; one a
    // byte further, whose link word would run past it, is left alone.
    guest.poke32(0x184cf4, RECOMP_GUEST_MEM - 108);
    m2_guest_input_link_record(guest.ctx());
    EXPECT_EQ(guest.peek32(RECOMP_GUEST_MEM - 4), 0x300100u);
    guest.poke32(RECOMP_GUEST_MEM - 4, 0);
    guest.poke32(0x184cf4, RECOMP_GUEST_MEM - 107);
    m2_guest_input_link_record(guest.ctx());
    EXPECT_NE(m2_oob_shadow_read(RECOMP_GUEST_MEM - 3), 0x300100u) << "no write past guest memory";
    EXPECT_EQ(guest.peek32(RECOMP_GUEST_MEM - 4), 0u);
    // A record pointer whose link word would lie past guest memory is left alone.
    guest.poke32(0x184cf4, 0x0ffffff0);
    tick();
    m2_guest_input_set_cport(1, 0x80, 0x80);
    EXPECT_EQ(guest.peek32(kPadA), 0x08000000u);

    gk_os_unbind();
    guest.poke32(kPadA, 0);
    m2_guest_input_set_cport(0x0001, 0x80, 0x80);
    m2_guest_input_set_cport_edges(0x0001, 0x0001, 0x80, 0x80);
    EXPECT_EQ(guest.peek32(kPadA), 0u);
    EXPECT_EQ(m2_diagnostic_input_submit(1, 0x80, 0x80, 1), 0u);  // no diagnostic session either
}

// A paused diagnostic session injects a submission: a plain press completes
// at the guest's first unlock; a press-and-release is taken at the first,
// which publishes the release, and completes only at the second.
namespace {
std::atomic<uint32_t> g_session_paused{1};
}  // namespace

TEST_F(GuestInput, DiagnosticSubmissionsAreTakenAndCompletedAtUnlocks) {
    struct GateRestored {
        ~GateRestored() { tessel::diagnostics::install_hooks(); }
    } restore;
    tessel::diag::GateHooks gate;
    gate.enabled = [] { return 1u; };
    gate.is_paused = [] { return g_session_paused.load(); };
    tessel::diag::install_gate(gate);
    M2DiagnosticInput& d = g_diagnostic_input;
    // A session that is not paused takes no submission.
    g_session_paused = 0;
    EXPECT_EQ(m2_diagnostic_input_submit(0x0001, 0x80, 0x80, 0), 0u);
    EXPECT_EQ(d.state, 0u);
    EXPECT_EQ(guest.peek32(kPadA), 0u);
    g_session_paused = 1;

    const uint64_t press = m2_diagnostic_input_submit(0x0001, 0x12, 0x34, 0);
    ASSERT_NE(press, 0u);
    EXPECT_EQ(guest.peek32(kPadA), 0x08000000u);
    EXPECT_EQ(g_cport_current_stick_x, 0x12u) << "the submission's stick is the current one";
    EXPECT_EQ(g_cport_current_stick_y, 0x34u);
    // Published again (as each unlock does), the submission keeps its stick.
    m2_diagnostic_input_publish();
    EXPECT_EQ(guest.peek32(kPadB + 4), 0x12u * 4);
    EXPECT_EQ(guest.peek32(kPadB + 8), 0x34u * 4);
    EXPECT_EQ(m2_diagnostic_input_submit(0x0002, 0x80, 0x80, 0), 0u) << "one submission at a time";
    EXPECT_EQ(m2_guest_input_consume(), 0x0001u) << "the submission is a press the game takes once";
    EXPECT_EQ(d.taken, press);
    EXPECT_EQ(d.completed, press);
    EXPECT_EQ(d.state, 0u);
    EXPECT_EQ(guest.peek32(kPadA), 0x08000000u) << "a plain press stays held";

    const uint64_t tap = m2_diagnostic_input_submit(0x0100, 0x10, 0x20, 1);
    ASSERT_EQ(tap, press + 1);
    EXPECT_EQ(guest.peek32(kPadA), 0x40000000u);
    EXPECT_EQ(m2_guest_input_consume(), 0x0100u) << "only the newly held button is a press";
    EXPECT_EQ(d.taken, tap);
    EXPECT_EQ(d.completed, press);
    EXPECT_EQ(d.state, 2u);
    EXPECT_EQ(guest.peek32(kPadA), 0u) << "the release is published at the first unlock";
    EXPECT_EQ(d.buttons, 0u);
    m2_diagnostic_input_publish();
    EXPECT_EQ(guest.peek32(kPadA), 0u) << "a publish while the release waits keeps the pad let go";
    EXPECT_EQ(guest.peek32(kPadB + 4), 0x80u * 4) << "and the stick centred";
    EXPECT_EQ(guest.peek32(kPadB + 8), 0x80u * 4);
    m2_guest_input_consume();
    EXPECT_EQ(d.completed, tap);
    EXPECT_EQ(d.state, 0u);

    // A cancelled submission is dropped whole: nothing held, the pad let go.
    ASSERT_EQ(m2_diagnostic_input_submit(0x0004, 0x12, 0x34, 0), tap + 1);
    EXPECT_NE(guest.peek32(kPadA), 0u);
    m2_diagnostic_input_cancel();
    EXPECT_EQ(g_cport_current_buttons, 0u);
    EXPECT_EQ(g_cport_current_stick_x, 0x80u);
    EXPECT_EQ(g_cport_current_stick_y, 0x80u);
    EXPECT_EQ(guest.peek32(kPadB + 4), 0x80u * 4) << "the stick published centred";
    EXPECT_EQ(guest.peek32(kPadB + 8), 0x80u * 4);
    EXPECT_EQ(d.state, 0u);
    EXPECT_EQ(d.buttons, 0u);
    EXPECT_EQ(d.completed, tap);
    EXPECT_EQ(guest.peek32(kPadA), 0u);
    EXPECT_EQ(m2_guest_input_consume(), 0u) << "no press of it is left to take";

    // A host publish after a submission (and its republish at an unlock)
    // takes the host's buttons as current and drops the held press, as any
    // plain publish does.
    ASSERT_EQ(m2_diagnostic_input_submit(0x0010, 0x12, 0x34, 0), tap + 2);
    m2_diagnostic_input_publish();
    EXPECT_EQ(g_cport_edge_publish, 0u);
    m2_guest_input_set_cport(0x0020, 0x40, 0x50);
    EXPECT_EQ(g_cport_current_buttons, 0x0020u);
    EXPECT_EQ(g_cport_pending_pressed, 0u);
    m2_diagnostic_input_cancel();

    // With no submission waiting an unlock's publish leaves the host's pad.
    m2_guest_input_set_cport(0x0020, 0x40, 0x50);
    m2_diagnostic_input_publish();
    EXPECT_EQ(g_cport_current_buttons, 0x0020u);
    EXPECT_EQ(guest.peek32(kPadB + 4), 0x40u * 4);
    EXPECT_EQ(guest.peek32(kPadB + 8), 0x50u * 4);
    m2_guest_input_reset_cport();
}

TEST(GuestInputStick, ByteFormWhenWordAxesAreOff) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_SECRET_CPORT_WORD_AXES", "No", 1);
        TestGuest guest;
        int k = 0;
        gk_os_bind(&k, guest.ctx());
        guest.poke32(0x300318, 0x11111111);
        guest.poke32(0x30031c, 0x22222222);
        m2_guest_input_set_cport(0, 0x12, 0x34);
        CHECK_THAT(c, guest.peek8(0x300314) == 0x12);
        CHECK_THAT(c, guest.peek8(0x300315) == 0x34);
        CHECK_THAT(c, guest.peek32(0x300318) == 0x11111111u);
        CHECK_THAT(c, guest.peek32(0x30031c) == 0x22222222u);
        // The switch was read once: clearing it later keeps the byte form.
        unsetenv("M2_SECRET_CPORT_WORD_AXES");
        m2_guest_input_set_cport(0, 0x56, 0x78);
        CHECK_THAT(c, guest.peek8(0x300314) == 0x56);
        CHECK_THAT(c, guest.peek8(0x300315) == 0x78);
        CHECK_THAT(c, guest.peek32(0x300318) == 0x11111111u);
        gk_os_unbind();
    });
}

// The word-axes switch is off for a value starting 0, N or n, on otherwise
// (and when unset); it is read once, so each value gets a fresh process.
TEST(GuestInputStick, WordAxesSwitchValues) {
    const struct {
        const char* value;  // null: unset
        bool words;
    } rows[] = {{"0", false}, {"n", false}, {"N", false}, {"no", false}, {"1", true},
                {"yes", true}, {"", true},    {"o", true},   {"m", true},  {nullptr, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(unset)");
        RUN_ISOLATED([&r](boot_test::Checks& c) {
            if (r.value)
                setenv("M2_SECRET_CPORT_WORD_AXES", r.value, 1);
            else
                unsetenv("M2_SECRET_CPORT_WORD_AXES");
            TestGuest guest;
            int k = 0;
            gk_os_bind(&k, guest.ctx());
            m2_guest_input_set_cport(0, 0x12, 0x34);
            if (r.words) {
                CHECK_THAT(c, guest.peek32(0x300314) == 0x48u);
                CHECK_THAT(c, guest.peek32(0x300318) == 0xd0u);
            } else {
                CHECK_THAT(c, guest.peek8(0x300314) == 0x12);
                CHECK_THAT(c, guest.peek8(0x300315) == 0x34);
            }
            gk_os_unbind();
        });
    }
}

TEST_F(GuestArgs, GuestArgsSwitchIsSplitBehindTheProgramName) {
    std::string forty;
    for (int i = 0; i < 40; ++i) forty.append("w").append(std::to_string(i)).append(" ");
    std::string long_value(2000, 'x');
    long_value[1021] = ' ';  // "x..x" (1021), blank, then one character within the 1,023 kept
    struct Case {
        const char* value;  // null: unset
        std::vector<std::string> args;
        int32_t initial;
    } cases[] = {
        {"  a\tb  ", {"zolt", "a", "b"}, 1},
        {"\t-x  --y=1 z", {"zolt", "-x", "--y=1", "z"}, 1},
        {" \t  ", {}, 1},
        {"", {}, 1},
        {nullptr, {}, 1},
        {"a b", {}, 0},  // the shooter stages nothing
    };
    for (const Case& k : cases) {
        if (k.value)
            setenv("M2_GUEST_ARGS", k.value, 1);
        else
            unsetenv("M2_GUEST_ARGS");
        m2_stage_game_args(k.initial);
        EXPECT_EQ(staged(), k.args) << (k.value ? k.value : "(unset)");
        uint32_t ea = 1;
        m2_guest_main_args_peek(&ea);
        EXPECT_EQ(ea, k.args.empty() ? 0u : 0x1c0000u);
    }

    setenv("M2_GUEST_ARGS", forty.c_str(), 1);
    m2_stage_game_args(1);
    std::vector<std::string> args = staged();
    ASSERT_EQ(args.size(), 32u);
    EXPECT_EQ(args[0], "zolt");
    EXPECT_EQ(args[31], "w30");

    setenv("M2_GUEST_ARGS", long_value.c_str(), 1);
    m2_stage_game_args(1);
    args = staged();
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1], std::string(1021, 'x'));
    EXPECT_EQ(args[2], "x");  // cut at 1,023 characters
}

TEST_F(GuestArgs, StagingLayoutAndLimits) {
    std::vector<std::string> strings;
    for (int i = 0; i < 70; ++i) strings.push_back("arg" + std::to_string(i));
    std::vector<const char*> argv;
    for (const auto& s : strings) argv.push_back(s.c_str());
    argv[3] = nullptr;  // a null entry is the empty string
    guest.poke32(0x1c3ffc, 0xffffffff);
    m2_guest_set_main_args(70, argv.data());
    EXPECT_EQ(g_gk_main_argc, 64u);
    EXPECT_EQ(guest.peek32(0x1c3ffc), 0u);  // the whole area was cleared
    EXPECT_EQ(guest.peek32(0x1c0000), 0x1c0100u);
    EXPECT_EQ(guest.peek_string(0x1c0100), "arg0");
    EXPECT_EQ(guest.peek32(0x1c0004), 0x1c0108u);  // 5 bytes rounded up to 8
    EXPECT_EQ(guest.peek_string(guest.peek32(0x1c000c)), "");
    for (uint32_t i = 0; i < 64; ++i) EXPECT_EQ(guest.peek32(0x1c0000 + 4 * i) % 4, 0u);

    // An argument that does not fit ends the staging before it.
    std::string huge(20000, 'h');
    const char* three[] = {"first", huge.c_str(), "third"};
    testing::internal::CaptureStdout();
    m2_guest_set_main_args(3, three);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[recomp] guest main args staged: argc=1 argv_ea=0x1c0000\n");
    EXPECT_EQ(g_gk_main_argc, 1u);
    EXPECT_EQ(guest.peek32(0x1c0004), 0u);

    // An argument whose NUL is the area's last byte fits; one byte more does not.
    const std::string fits(0x1c4000 - 0x1c0100 - 1, 'f'), over(0x1c4000 - 0x1c0100, 'o');
    for (const std::string* s : {&fits, &over}) {
        const char* one[] = {s->c_str()};
        testing::internal::CaptureStdout();
        m2_guest_set_main_args(1, one);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_gk_main_argc, s == &fits ? 1u : 0u) << s->size();
    }
    EXPECT_EQ(guest.peek8(0x1c3ffe), 0u);
    m2_guest_set_main_args(3, three);

    // The first task that asks takes them; the count stays.
    m2_guest_main_args_consume();
    uint32_t ea = 7;
    EXPECT_EQ(m2_guest_main_args_peek(&ea), 1u);
    EXPECT_EQ(ea, 0u);

    m2_guest_set_main_args(0, nullptr);
    EXPECT_EQ(g_gk_main_argc, 0u);
    gk_os_unbind();
    testing::internal::CaptureStdout();
    m2_guest_set_main_args(3, three);  // nothing bound: nothing staged
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_gk_main_argc, 0u);
}

// The input probe prints a publication only while the front end's last
// published state is the one it watches (state 3, sub-states 17 and 18),
// numbered, and stops at its cap.
TEST(GuestInputProbe, LinesOnlyInTheWatchedStatesUpToTheirCap) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_SECRET_INPUT_PROBE", "1", 1);
        TestGuest guest;
        int k = 0;
        gk_os_bind(&k, guest.ctx());
        PPCContext* mailbox = m2_recomp_context();
        const auto publish_in = [&](uint32_t state, uint32_t sub) {
            wr32(mailbox, M2_FRAME_MAILBOX, 77);
            wr32(mailbox, M2_FRAME_MAILBOX + 4, state);
            wr32(mailbox, M2_FRAME_MAILBOX + 0x10, sub);
            testing::internal::CaptureStderr();
            m2_guest_input_set_cport(0x0900, 0x10, 0xf0);
            return testing::internal::GetCapturedStderr();
        };
        // Without the switch the watched state prints nothing.
        unsetenv("M2_SECRET_INPUT_PROBE");
        CHECK_THAT(c, publish_in(3, 17).empty());
        setenv("M2_SECRET_INPUT_PROBE", "1", 1);
        const std::string first = publish_in(3, 17);
        CHECK_THAT(c, first == "[gk-input] set_cport n=1 frame=77 buttons=0x900 stick=(16,240) raw=0x60000000 "
                               "axes=(0x40,0x3c0,0)\n");
        CHECK_THAT(c, publish_in(3, 18).find("[gk-input] set_cport n=2 ") == 0);
        for (const auto& [state, sub] : {std::pair{3u, 16u}, {3u, 19u}, {2u, 17u}, {4u, 18u}})
            CHECK_THAT(c, publish_in(state, sub).empty());
        std::string rest;
        for (int i = 0; i < 40; ++i) rest += publish_in(3, 17);
        CHECK_THAT(c, rest.find("n=32 ") != std::string::npos);
        CHECK_THAT(c, rest.find("n=33 ") == std::string::npos);
        gk_os_unbind();
    });
}
