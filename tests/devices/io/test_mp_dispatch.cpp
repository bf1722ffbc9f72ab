#include "devices/io/mp_dispatch.h"
#include "runtime/translated.h"

#include "test_io_fixture.h"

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
    tessel::frame_enter(ctx, 32);
    tessel::frame_leave(ctx, 32);
    ctx->r[3] = ctx->r[3] * 3 + 1;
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
    const std::string err = stderr_of([&] { r = send(M2_MP_DISPATCH_FUNCTION, 0x4000); });
    EXPECT_EQ(r, 0u);
    ASSERT_EQ(g_runs, 1);
    EXPECT_EQ(g_.peek32(kResult), 14u * 3 + 1);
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
