// Shared set-up of the graphics-device tests: a live kernel bound as the
// guest OS over a test guest memory, helpers that make bitmap and view items,
// IO requests, and a call into the graphics folio the way the router does.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <initializer_list>
#include <memory>
#include <thread>
#include <vector>

#include "devices/io/device_diag.h"
#include "devices/display/graphics_folio.h"
#include "devices/display/te_ring.h"
#include "kernel/os/gk_state.h"
#include "runtime/recomp_hooks.h"
#include "support/guest_testbed.h"
#include "support/hang_wait.h"

namespace gfx_test {

template <class Pred>
bool wait_for(Pred pred, int timeout_ms = 5000) {
    return tessel::testbed::wait_bounded(pred, timeout_ms, std::chrono::microseconds(200));
}

// Runs `call` on a thread of its own and waits for it within the bound.
// Only for a scenario's child process: a call that never returns is left
// blocked there and ends with the child, so the test fails instead of hanging.
template <class Call>
bool returns_within_bound(Call call, int timeout_ms = 5000) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread([call, done] {
        call();
        done->store(true);
    }).detach();
    return wait_for([&] { return done->load(); }, timeout_ms);
}

class GfxDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        k_ = new M2Kernel;
        m2k_init(k_);
        ASSERT_EQ(m2_guest_kernel_bind(k_, g_.ctx()), 0);
        tessel::devdiag::reload();
        tessel::te::ring_reload_switches();
        g_gk_selector_pc = 0;  // a trace names the caller's pc: none unless a test sets one
    }
    void TearDown() override {
        g_gk_selector_pc = 0;
        m2_guest_kernel_unbind();
        m2k_destroy(k_);
        delete k_;
    }

    // A bitmap configured from tag pairs (buffer set through tag 17).
    Item bitmap(std::initializer_list<uint32_t> tags) {
        const Item it = gk_mint_item("bitmap", GK_CTYPE_BITMAP, 0, 0, 0);
        std::vector<uint32_t> t(tags);
        EXPECT_TRUE(gk_configure_bitmap_item(gk_live_item(it), t.data(), uint32_t(t.size() / 2)));
        return it;
    }
    // A 16-bit displayable bitmap of w x h at buffer.
    Item display_bitmap(uint32_t w, uint32_t h, uint32_t buffer) {
        return bitmap({10, w, 11, h, 12, 1, 1024, 1, 1025, 1, 17, buffer});
    }
    // A view as the kernel's creation stores it.
    Item view(uint32_t type, int32_t dx, int32_t dy, uint32_t sw, uint32_t sh, uint32_t sx = 0, uint32_t sy = 0) {
        const Item it = gk_mint_item("view", GK_CTYPE_VIEW, 0, 0, 0);
        GuestItemRecord* r = gk_live_item(it);
        const uint32_t f = type == 5 ? 2 : 1;
        const uint32_t words[13] = {uint32_t(dx), uint32_t(dy), sw, sh * f, sw, sh, sx, sy, type | 0x10000000u, 0, 0, 0, 0};
        for (int i = 0; i < 13; ++i) r->view_words[i] = words[i];
        return it;
    }
    // Calls a graphics-folio ordinal; returns r3.
    uint32_t call(uint32_t ordinal, uint32_t r3, uint32_t r4 = 0) {
        PPCContext* c = g_.ctx();
        c->r[3] = r3;
        c->r[4] = r4;
        EXPECT_EQ(recomp_call_graphics_dispatch_impl(c, ordinal, 0x1000), 1u);
        return c->r[3];
    }
    // Writes a tag list at addr.
    uint32_t tags_at(uint32_t addr, std::initializer_list<uint32_t> words) {
        uint32_t a = addr;
        for (uint32_t w : words) {
            g_.poke32(a, w);
            a += 4;
        }
        return addr;
    }
    Item ioreq() {
        const M2kTag tags[] = {{2, 0x1238}, {12, 8}};
        return m2k_create_ioreq_va(k_, tags, 2);
    }
    uint32_t io_state(Item io, int32_t* result = nullptr) {
        uint32_t s = 99;
        int32_t r = 0;
        m2k_query_io(k_, io, &s, &r);
        if (result) *result = r;
        return s;
    }

    tessel::testbed::TestGuest g_;
    M2Kernel* k_ = nullptr;
};

}  // namespace gfx_test
