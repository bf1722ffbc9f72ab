// Shared set-up of the font and gstate folio tests: a guest bound as the
// guest OS, a disc volume over a temporary folder, synthetic font files, and
// kernel handler slots swapped for small fakes where the real handler is not
// part of these tests.
#pragma once

#include <memory>

#include "kernel/sched/guest_kernel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "devices/fs/filesystem_shim.h"
#include "devices/fonts/font_folio.h"
#include "support/font_maker.h"
#include "devices/fs/raw_files.h"
#include "kernel/os/gk_handler_table.h"
#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_state.h"
#include "runtime/selector_path.h"
#include "support/guest_testbed.h"

namespace font_test {

// Swaps one kernel handler slot for the length of a test.
class HandlerSwap {
public:
    HandlerSwap(uint32_t slot, KernelHandler fn) : slot_(slot) {
        auto* t = const_cast<KernelHandlerTable*>(m2_guest_kernel_handlers());
        saved_ = t->slots[slot];
        t->slots[slot] = fn;
    }
    ~HandlerSwap() { const_cast<KernelHandlerTable*>(m2_guest_kernel_handlers())->slots[slot_] = saved_; }
    HandlerSwap(const HandlerSwap&) = delete;
    HandlerSwap& operator=(const HandlerSwap&) = delete;

private:
    uint32_t slot_;
    KernelHandler saved_;
};

// CreateItem for fonts: a plain item record of the content type.
inline uint32_t fake_create_item(uint32_t content_type, uint32_t) {
    return gk_mint_item("font", content_type, 0, 0, 0);
}

class FontTest : public ::testing::Test {
protected:
    static constexpr uint32_t kTagsAddr = 0x10000;
    static constexpr uint32_t kNameAddr = 0x10100;

    tessel::testbed::TestGuest guest;
    tessel::testbed::TempDir root;
    tessel::FilesystemShim shim;
    std::unique_ptr<M2Kernel> kernel = std::make_unique<M2Kernel>();
    HandlerSwap create_item{11, reinterpret_cast<KernelHandler>(&fake_create_item)};

    void SetUp() override {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        shim.init(root.path());
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        m2k_init(kernel.get());
        ASSERT_EQ(m2_guest_kernel_bind(kernel.get(), ctx()), 0);
        gk_heap_reset();
        m2_guest_kernel_set_active_context(ctx());
        baseline_blocks = m2_guest_heap_live_blocks();
    }

    void TearDown() override {
        for (auto& s : tessel::g_font_slots)
            if (s.used) m2_font_release_item(s.item);
        for (auto& s : tessel::g_raw)
            if (s.handle) m2_host_raw_close(s.handle);
        m2_guest_kernel_set_active_context(nullptr);
        m2_guest_kernel_unbind();
        m2k_destroy(kernel.get());
        gk_heap_reset();
        shim.shutdown();
    }

    PPCContext* ctx() { return guest.ctx(); }

    void write_font(const std::string& name, const Bytes& bytes) {
        root.write_file("System.m2/Fonts/" + name + ".font", bytes);
    }

    // FindAndOpenItem(0x601, {1, name}, {0, 0}).
    uint32_t open(const std::string& name) {
        guest.poke_string(kNameAddr, name);
        guest.poke32(kTagsAddr, 1);
        guest.poke32(kTagsAddr + 4, kNameAddr);
        guest.poke32(kTagsAddr + 8, 0);
        guest.poke32(kTagsAddr + 12, 0);
        ::testing::internal::CaptureStderr();
        const uint32_t r = m2_font_find_and_open_item(0x601, kTagsAddr);
        ::testing::internal::GetCapturedStderr();
        return r;
    }

    int32_t live_blocks() { return m2_guest_heap_live_blocks() - baseline_blocks; }

    int32_t baseline_blocks = 0;
};

}  // namespace font_test
