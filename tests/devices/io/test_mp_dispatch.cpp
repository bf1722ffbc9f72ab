#include <algorithm>
#include <vector>

#include "devices/io/mp_dispatch.h"
#include "runtime/translated.h"

#include "test_io_fixture.h"
#include "support/isolated_scenario.h"
#include "tests/devices/diag_env.h"

using namespace io_test;

namespace {

constexpr uint32_t kPacket = kSend;
constexpr uint32_t kResult = kRecv;
constexpr uint32_t kStackTop = 0x280000;

int g_runs = 0;
PPCContext* g_seen_active = nullptr;
PPCContext g_seen{};

// Enters and leaves a frame as every translated function does (its return
// address saved at 4(r1) of the frame it was given).
uint64_t fake_car_step(PPCContext* ctx) {
    ++g_runs;
    g_seen = *ctx;
    g_seen_active = m2_guest_kernel_get_active_context();
    if (ctx->r[1] >= 32) {  // a stack with room for a frame
        tessel::frame_enter(ctx, 32);
        tessel::frame_leave(ctx, 32);
    }
    ctx->r[3] = ctx->r[3] * 3 + 1;
    g_gk_selector_pc = 0x5150;  // as a kernel call inside the function would
    return 0;
}

class MpTest : public IoTest {
protected:
    void SetUp() override {
        IoTest::SetUp();
        prog_.add_text(0, 0x100000, 0x100000);
        prog_.add_function(0, M2_MP_DISPATCH_FUNCTION, fake_car_step);
        g_runs = 0;
        g_seen_active = nullptr;
        g_.ctx()->r[13] = 0x1234;
    }
    uint32_t send(uint32_t function, uint32_t stack_size, uint32_t send_length = 20, uint32_t pc = M2_MP_DISPATCH_PC) {
        g_.poke32(kPacket, function);
        g_.poke32(kPacket + 4, 14);
        g_.poke32(kPacket + 8, kStackTop);
        g_.poke32(kPacket + 12, stack_size);
        g_.poke32(kResult, 0xCAFE);
        io_ = make_request();
        g_gk_selector_pc = pc;
        const uint32_t r = gk_SendIO(io_, put_info({.command = M2_MP_CMD_DISPATCH, .send = kPacket,
                                                    .send_length = send_length, .recv = kResult, .recv_length = 4}));
        return r;
    }
    tessel::testbed::GuestProgram prog_;
    Item io_ = 0;
};

}  // namespace

TEST_F(MpTest, TheRecognisedFunctionRunsOnAFreshContext) {
    uint32_t r = 1;
    for (uint32_t k = 0; k < 8; k += 4) g_.poke32(kStackTop + k, 0xABCD0000u + k);  // what lies above the stack
    g_.poke32(kStackTop - 16, 0xDEADBEEFu);  // stale stack contents where the chain word goes
    const std::string err = stderr_of([&] { r = send(M2_MP_DISPATCH_FUNCTION, 0x4000); });
    EXPECT_EQ(r, 0u);
    ASSERT_EQ(g_runs, 1);
    EXPECT_EQ(g_.peek32(kResult), 14u * 3 + 1);
    EXPECT_EQ(g_gk_selector_pc, M2_MP_DISPATCH_PC) << "the caller's pc comes back";
    // A first frame inside the stack, its chain ended: nothing above the
    // stack's top is written.
    EXPECT_EQ(g_seen.r[1], kStackTop - 16);
    EXPECT_EQ(g_.peek32(kStackTop - 16), 0u);
    for (uint32_t k = 0; k < 8; k += 4) EXPECT_EQ(g_.peek32(kStackTop + k), 0xABCD0000u + k) << k;
    EXPECT_EQ(g_seen.r[3], 14u);
    EXPECT_EQ(g_seen.r[13], 0x1234u);
    EXPECT_EQ(g_seen.r[4], 0u);
    EXPECT_EQ(g_seen.mem, g_.mem());
    EXPECT_NE(g_seen_active, g_.ctx());  // its own context was the active one
    EXPECT_EQ(g_gk_selector_pc, M2_MP_DISPATCH_PC);  // restored
    EXPECT_EQ(state(io_), M2K_IO_DONE);
    EXPECT_EQ(g_gk.te_write_pointer, kPacket + 20);
    EXPECT_NE(err.find("[carsim-mpio] dispatch n="), std::string::npos);
    EXPECT_NE(err.find("fn=0x10a8d8 data=0xe stack=0x280000/16384 result=0x220000 value=0x2b\n"), std::string::npos);
}

TEST_F(MpTest, OtherDispatchesAreRefused) {
    EXPECT_EQ(send(M2_MP_DISPATCH_FUNCTION, 0x4000, 20, 0x73D28), 0xD57B9010u);
    EXPECT_EQ(error(io_), 0xD57B9010u);
    EXPECT_EQ(send(0x10A8DC, 0x4000), 0xD57B9010u);
    EXPECT_EQ(send(M2_MP_DISPATCH_FUNCTION, 0x4000, 16), 0xD57B900Du);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(g_.peek32(kResult), 0xCAFEu);
}

// From the dispatch routine's own pc, a request with any other command,
// carrying a packet that names the function, does not run it.
TEST_F(MpTest, OnlyTheDispatchCommandRunsTheFunction) {
    g_.poke32(kPacket, M2_MP_DISPATCH_FUNCTION);
    g_.poke32(kPacket + 4, 14);
    g_.poke32(kPacket + 8, kStackTop);
    g_.poke32(kPacket + 12, 0x4000);
    for (const uint32_t command : {M2_CMD_WRITE, M2_CMD_STATUS, M2_MP_CMD_DISPATCH + 1}) {
        SCOPED_TRACE(command);
        g_.poke32(kResult, 0xCAFE);
        g_gk_selector_pc = M2_MP_DISPATCH_PC;
        stderr_of([&] {
            gk_SendIO(make_request(), put_info({.command = command, .send = kPacket, .send_length = 20,
                                                .recv = kResult, .recv_length = 4}));
        });
        EXPECT_EQ(g_runs, 0);
        EXPECT_EQ(g_.peek32(kResult), 0xCAFEu);
    }
}

TEST_F(MpTest, AnUnusableStackCompletesWithoutRunning) {
    EXPECT_EQ(send(M2_MP_DISPATCH_FUNCTION, 0), 0u);
    EXPECT_EQ(send(M2_MP_DISPATCH_FUNCTION, kStackTop + 1), 0u);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(g_.peek32(kResult), 0xCAFEu);
    EXPECT_EQ(state(io_), M2K_IO_DONE);
}

TEST_F(MpTest, DoIOOnlyClassifies) {
    g_.poke32(kPacket, M2_MP_DISPATCH_FUNCTION);
    g_.poke32(kPacket + 8, kStackTop);
    g_.poke32(kPacket + 12, 0x4000);
    const Item io = make_request();
    g_gk_selector_pc = M2_MP_DISPATCH_PC;
    EXPECT_EQ(gk_DoIO(io, put_info({.command = M2_MP_CMD_DISPATCH, .send = kPacket, .send_length = 20, .recv = kResult,
                                    .recv_length = 4})),
              0u);
    EXPECT_EQ(g_runs, 0);
    EXPECT_EQ(state(io), M2K_IO_DONE);
}

// The dispatch's own bounds, below the request checks of the router: each
// bound on the packet, the result word and the stack admits its last usable
// value and refuses the next one.
TEST_F(MpTest, EachBoundAdmitsItsLastValue) {
    struct Case {
        const char* what;
        uint32_t packet, result, stack_top, stack_size, recv_length;
        bool runs;
    };
    const Case cases[] = {
        {"packet ends at the memory's end", 0x0FFFFFEC, kResult, kStackTop, 0x4000, 4, true},
        {"packet one byte past", 0x0FFFFFED, kResult, kStackTop, 0x4000, 4, false},
        {"packet at 0", 0, kResult, kStackTop, 0x4000, 4, false},
        {"packet at 1", 1, kResult, kStackTop, 0x4000, 4, true},
        {"result is the last word", kPacket, 0x0FFFFFFC, kStackTop, 0x4000, 4, true},
        {"result past the end", kPacket, 0x0FFFFFFD, kStackTop, 0x4000, 4, false},
        {"result at 0", kPacket, 0, kStackTop, 0x4000, 4, false},
        {"result at 1", kPacket, 1, kStackTop, 0x4000, 4, true},
        {"result of 8 bytes", kPacket, kResult, kStackTop, 0x4000, 8, false},
        {"result of 3 bytes", kPacket, kResult, kStackTop, 0x4000, 3, false},
        {"stack as large as its top", kPacket, kResult, kStackTop, kStackTop, 4, true},
        {"stack of one byte", kPacket, kResult, kStackTop, 1, 4, true},
        {"stack of no bytes", kPacket, kResult, kStackTop, 0, 4, false},
        {"stack top at the first frame", kPacket, kResult, 16, 16, 4, true},
        {"stack top below the first frame", kPacket, kResult, 15, 15, 4, false},
        {"stack top at the memory's end", kPacket, kResult, 0x10000000, 0x4000, 4, true},
        {"stack top past the memory's end", kPacket, kResult, 0x10000004, 0x4000, 4, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        g_runs = 0;
        g_.poke32(k.packet, M2_MP_DISPATCH_FUNCTION);
        g_.poke32(k.packet + 4, 5);
        g_.poke32(k.packet + 8, k.stack_top);
        g_.poke32(k.packet + 12, k.stack_size);
        if (k.result <= 0x0FFFFFFC) g_.poke32(k.result, 0xCAFE);
        stderr_of([&] {
            gk_mp_dispatch(make_request(), put_info({.command = M2_MP_CMD_DISPATCH, .send = k.packet, .send_length = 20,
                                                     .recv = k.result, .recv_length = k.recv_length}));
        });
        EXPECT_EQ(g_runs, k.runs ? 1 : 0);
        if (k.result <= 0x0FFFFFFC) {
            EXPECT_EQ(g_.peek32(k.result), k.runs ? 16u : 0xCAFEu);
        }
        if (k.runs) {
            EXPECT_EQ(g_seen.r[1], k.stack_top - 16);
        }
    }
    // The request block itself may end at the memory's end.
    g_runs = 0;
    g_.poke32(kPacket + 8, kStackTop);
    g_.poke32(kPacket + 12, 0x4000);
    stderr_of([&] {
        gk_mp_dispatch(make_request(), put_info({.command = M2_MP_CMD_DISPATCH, .send = kPacket, .send_length = 20,
                                                 .recv = kResult, .recv_length = 4},
                                                0x0FFFFFDC));
    });
    EXPECT_EQ(g_runs, 1);
    // A request block at 1 is still one; at 0 there is none, whatever the
    // words there hold.
    const IoArgs args{.command = M2_MP_CMD_DISPATCH, .send = kPacket, .send_length = 20, .recv = kResult,
                      .recv_length = 4};
    const auto runs_at = [&](uint32_t info) {
        g_runs = 0;
        g_.poke32(kResult, 0xCAFE);
        stderr_of([&] { gk_mp_dispatch(make_request(), put_info(args, info)); });
        return g_runs;
    };
    EXPECT_EQ(runs_at(1), 1);
    EXPECT_EQ(g_.peek32(kResult), 16u);
    EXPECT_EQ(runs_at(0), 0);
    EXPECT_EQ(g_.peek32(kResult), 0xCAFEu);
}

// The bridge switch: unset or any value but an empty one or one starting
// with '0' leaves the dispatch on; off, the dispatch request is refused as
// one the host does not serve and the function does not run. The switch is
// read once per process, so each value gets one.
TEST_F(MpTest, TheBridgeSwitchTurnsTheDispatchOff) {
    struct Case {
        const char* value;
        bool on;
    };
    for (const Case k : {Case{"0", false}, Case{"", false}, Case{"1", true}, Case{"yes", true}}) {
        SCOPED_TRACE(k.value);
        RUN_ISOLATED([&](boot_test::Checks& c) {
            setenv("M2_CARSIM_MPIO_BRIDGE", k.value, 1);
            uint32_t r = 1;
            stderr_of([&] { r = send(M2_MP_DISPATCH_FUNCTION, 0x4000); });
            CHECK_THAT(c, r == (k.on ? 0u : 0xD57B9010u));
            CHECK_THAT(c, g_runs == (k.on ? 1 : 0));
            CHECK_THAT(c, g_.peek32(kResult) == (k.on ? 14u * 3 + 1 : 0xCAFEu));
        });
    }
}

// Under M2_CARSIM_MPIO_DIAG each dispatch request prints its words and
// payload and the bridge check its target; the request lines and the
// dispatch lines each stop after 32.
TEST_F(MpTest, DiagnosticLinesOfTheDispatchCapAt32) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_CARSIM_MPIO_DIAG", "1", 1);
        g_.poke32(kPacket + 16, 0x77);
        const std::string first = stderr_of([&] { send(M2_MP_DISPATCH_FUNCTION, 0x4000); });
        char want[600];
        std::snprintf(want, sizeof want,
                      "[carsim-mpio] n=1 io=%#x info=0x200000 cmd=%#x send=0x210000/20 recv=0x220000/4 bridge=1 "
                      "payload=(0x10a8d8,0xe,0x280000,0x4000,0x77)\n"
                      "[carsim-mpio] bridge-check fn=0x10a8d8/%p data=0xe stack=0x280000/16384 result=0x220000/4\n"
                      "[carsim-mpio] dispatch n=1 fn=0x10a8d8 data=0xe stack=0x280000/16384 result=0x220000 "
                      "value=0x2b\n",
                      io_, M2_MP_CMD_DISPATCH, reinterpret_cast<void*>(&fake_car_step));
        CHECK_THAT(c, first == want);
        std::string rest;
        for (int i = 2; i <= 32; ++i) rest = stderr_of([&] { send(M2_MP_DISPATCH_FUNCTION, 0x4000); });
        std::snprintf(want, sizeof want,
                      "[carsim-mpio] n=32 io=%#x info=0x200000 cmd=%#x send=0x210000/20 recv=0x220000/4 bridge=1 "
                      "payload=(0x10a8d8,0xe,0x280000,0x4000,0x77)\n"
                      "[carsim-mpio] bridge-check fn=0x10a8d8/%p data=0xe stack=0x280000/16384 result=0x220000/4\n"
                      "[carsim-mpio] dispatch n=32 fn=0x10a8d8 data=0xe stack=0x280000/16384 result=0x220000 "
                      "value=0x2b\n",
                      io_, M2_MP_CMD_DISPATCH, reinterpret_cast<void*>(&fake_car_step));
        CHECK_THAT(c, rest == want);
        CHECK_THAT(c, stderr_of([&] { send(M2_MP_DISPATCH_FUNCTION, 0x4000); }).empty());
        CHECK_THAT(c, g_runs == 33);
    });
}

// Only a switch starting with y, Y or 1 turns the request and bridge-check
// lines on.
TEST_F(MpTest, DiagnosticLinesOnlyForAYesSwitch) {
    for (const auto& [value, on] : {std::pair{"y", true}, std::pair{"Y", true}, std::pair{"0", false},
                                    std::pair{"n", false}}) {
        SCOPED_TRACE(value);
        RUN_ISOLATED([this, value, on](boot_test::Checks& c) {
            setenv("M2_CARSIM_MPIO_DIAG", value, 1);
            const std::string out = stderr_of([&] { send(M2_MP_DISPATCH_FUNCTION, 0x4000); });
            CHECK_THAT(c, (out.find("[carsim-mpio] n=1 ") != std::string::npos) == on);
            CHECK_THAT(c, (out.find("[carsim-mpio] bridge-check ") != std::string::npos) == on);
            CHECK_THAT(c, g_runs == 1);
        });
    }
}

// The function is named only by a caller at the dispatch site whose packet's
// 20 bytes lie in memory and begin with the recognised function.
TEST_F(MpTest, TheTargetIsNamedOnlyFromAWholePacket) {
    for (uint32_t i = 0; i < 4; ++i) g_.poke8(0x0FFFFFED + i, (M2_MP_DISPATCH_FUNCTION >> (24 - 8 * i)) & 0xFF);
    g_.poke32(kPacket, M2_MP_DISPATCH_FUNCTION);
    EXPECT_EQ(gk_mp_dispatch_target_named(M2_MP_DISPATCH_PC, kPacket), 1);
    EXPECT_EQ(gk_mp_dispatch_target_named(M2_MP_DISPATCH_PC + 4, kPacket), 0);
    EXPECT_EQ(gk_mp_dispatch_target_named(M2_MP_DISPATCH_PC, 0), 0);
    EXPECT_EQ(gk_mp_dispatch_target_named(M2_MP_DISPATCH_PC, 0x0FFFFFED), 0) << "its last bytes past memory";
    // The last whole packet of memory and the first address above zero name
    // it too.
    g_.poke32(0x0FFFFFEC, M2_MP_DISPATCH_FUNCTION);
    EXPECT_EQ(gk_mp_dispatch_target_named(M2_MP_DISPATCH_PC, 0x0FFFFFEC), 1);
    for (uint32_t i = 0; i < 4; ++i) g_.poke8(1 + i, (M2_MP_DISPATCH_FUNCTION >> (24 - 8 * i)) & 0xFF);
    EXPECT_EQ(gk_mp_dispatch_target_named(M2_MP_DISPATCH_PC, 1), 1);
}

// A request's payload shows the words its send length holds, zeros after.
TEST_F(MpTest, TheRequestLineShowsOnlyTheSentWords) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_CARSIM_MPIO_DIAG", "1", 1);
        const uint32_t words[5] = {M2_MP_DISPATCH_FUNCTION, 14, kStackTop, 0x4000, 0x77};
        for (uint32_t i = 0; i < 5; ++i) g_.poke32(kPacket + 4 * i, words[i]);
        g_gk_selector_pc = M2_MP_DISPATCH_PC;
        io_ = make_request();
        const std::string out = stderr_of([&] {
            gk_SendIO(io_, put_info({.send = kPacket, .send_length = 12, .recv = kResult, .recv_length = 4}));
        });
        char want[300];
        std::snprintf(want, sizeof want,
                      "[carsim-mpio] n=1 io=%#x info=0x200000 cmd=0 send=0x210000/12 recv=0x220000/4 bridge=1 "
                      "payload=(0x10a8d8,0xe,0x280000,0,0)\n",
                      io_);
        CHECK_THAT(c, out == want);
        CHECK_THAT(c, g_runs == 0);
        // One word sent is shown alone; fewer bytes than a word show none.
        const Item four = make_request(), three = make_request();
        const std::string more = stderr_of([&] {
            gk_SendIO(four, put_info({.send = kPacket, .send_length = 4, .recv = kResult, .recv_length = 4}));
            gk_SendIO(three, put_info({.send = kPacket, .send_length = 3, .recv = kResult, .recv_length = 4}));
        });
        std::snprintf(want, sizeof want,
                      "[carsim-mpio] n=2 io=%#x info=0x200000 cmd=0 send=0x210000/4 recv=0x220000/4 bridge=1 "
                      "payload=(0x10a8d8,0,0,0,0)\n"
                      "[carsim-mpio] n=3 io=%#x info=0x200000 cmd=0 send=0x210000/3 recv=0x220000/4 bridge=1\n",
                      four, three);
        CHECK_THAT(c, more == want);
        // The last word of guest memory is shown too (a read that high may
        // print its own line beside it).
        g_.poke32(0x0FFFFFFC, 0xABCD);
        const Item last = make_request();
        const std::string end = stderr_of([&] {
            gk_SendIO(last, put_info({.send = 0x0FFFFFFC, .send_length = 4, .recv = kResult, .recv_length = 4}));
        });
        CHECK_THAT(c, end.find("[carsim-mpio] n=4 ") == 0);
        CHECK_THAT(c, end.find(" payload=(0xabcd,0,0,0,0)\n") != std::string::npos);
        // No send buffer shows no payload, whatever length it claims.
        g_.poke32(0, 0x1234);
        const Item none = make_request();
        const std::string unsent = stderr_of([&] {
            gk_SendIO(none, put_info({.send = 0, .send_length = 20, .recv = kResult, .recv_length = 4}));
        });
        std::snprintf(want, sizeof want,
                      "[carsim-mpio] n=5 io=%#x info=0x200000 cmd=0 send=0/20 recv=0x220000/4 bridge=1\n", none);
        CHECK_THAT(c, unsent == want);
    });
}

// With provenance armed, the result word the host stores is filed as a host
// write of four bytes under the pc of the request's caller.
TEST_F(MpTest, TheResultWordIsFiledUnderTheCallersPc) {
    struct Write {
        uint32_t ea, length, pc, value;
    };
    static std::vector<Write> writes;
    writes.clear();
    tessel::diag::ProvenanceHooks hooks;
    hooks.record_host_write = [](uint8_t* mem, uint32_t ea, uint32_t length, uint32_t pc, uint32_t, uint32_t) {
        const uint8_t* b = mem + ea;
        writes.push_back({ea, length, pc, length == 4 ? uint32_t{b[0]} << 24 | b[1] << 16 | b[2] << 8 | b[3] : 0});
    };
    const devices_test::ProvenanceScope scope(hooks);
    g_gk_active_cpu = g_.ctx();
    m2_provenance_active = 1;
    const std::string err = stderr_of([&] { EXPECT_EQ(send(M2_MP_DISPATCH_FUNCTION, 0x4000), 0u); });
    m2_provenance_active = 0;
    ASSERT_EQ(g_runs, 1);
    const auto result = std::find_if(writes.begin(), writes.end(), [](const Write& w) { return w.ea == kResult; });
    ASSERT_NE(result, writes.end());
    EXPECT_EQ(result->length, 4u);
    EXPECT_EQ(result->pc, M2_MP_DISPATCH_PC);
    EXPECT_EQ(result->value, 14u * 3 + 1);
}
