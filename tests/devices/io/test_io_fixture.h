// A live kernel bound with a test guest memory, and helpers to lay out
// IoInfo blocks and read request records, for the device-layer tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "devices/io/device_contract.h"
#include "devices/io/io_requests.h"
#include "kernel/os/gk_state.h"
#include "runtime/selector_path.h"
#include "tests/support/guest_testbed.h"

namespace io_test {

constexpr uint32_t kInfo = 0x200000;    // IoInfo blocks
constexpr uint32_t kSend = 0x210000;    // send buffers
constexpr uint32_t kRecv = 0x220000;    // receive buffers

struct IoArgs {
    uint32_t command = 0;
    uint32_t options = 0;
    uint32_t offset = 0;
    uint32_t send = 0, send_length = 0;
    uint32_t recv = 0, recv_length = 0;
    uint32_t user = 0;
};

class IoTest : public ::testing::Test {
protected:
    void SetUp() override {
        k_ = new M2Kernel;
        m2k_init(k_);
        ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
        g_gk_selector_pc = 0;
    }

    void TearDown() override {
        g_gk_selector_pc = 0;
        m2_guest_kernel_unbind();
        m2k_destroy(k_);
        delete k_;
    }

    // A request on a device item (not an open file) with the default signal.
    Item make_request(uint32_t device = 0x1238) { return gk_CreateIOReq(0, 0, device, 0); }

    uint32_t put_info(const IoArgs& a, uint32_t at = kInfo) {
        const uint32_t w[9] = {a.command, 0, a.options, a.offset, a.send, a.send_length, a.recv, a.recv_length, a.user};
        for (uint32_t i = 0; i < 9; ++i) g_.poke32(at + 4 * i, w[i]);
        return at;
    }

    uint32_t mirror(Item io) const { return M2_IOREQ_MIRROR_BASE + ((io >> 4) & 0x7F) * M2_IOREQ_MIRROR_STRIDE; }
    uint32_t actual(Item io) const { return g_.peek32(mirror(io) + M2_IOREQ_MIRROR_ACTUAL); }
    uint32_t flags(Item io) const { return g_.peek32(mirror(io) + M2_IOREQ_MIRROR_FLAGS); }
    uint32_t error(Item io) const { return g_.peek32(mirror(io) + M2_IOREQ_MIRROR_ERROR); }

    uint32_t state(Item io, int32_t* result = nullptr) {
        uint32_t s = 99;
        int32_t r = 0;
        m2k_query_io(k_, io, &s, &r);
        if (result) *result = r;
        return s;
    }

    tessel::testbed::TestGuest g_;
    M2Kernel* k_ = nullptr;
};

inline uint32_t u(int32_t v) { return static_cast<uint32_t>(v); }

// Runs f with standard error captured and returns what it printed.
template <class F>
std::string stderr_of(F&& f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace io_test
