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
#include "devices/fs/raw_files.h"
#include "kernel/os/gk_handler_table.h"
#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_state.h"
#include "runtime/selector_path.h"
#include "support/guest_testbed.h"

namespace font_test {

using Bytes = std::vector<uint8_t>;

inline void put32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (24 - 8 * i));
}

// A synthetic font: codes first..first+codes-1, one cell per code, code i
// (from 0) 5 + i % 8 texels wide.
struct FontSpec {
    int32_t first = 65;
    uint32_t codes = 3;
    uint32_t cell_height = 8, row_length = 4;
    uint32_t ascent = 6, descent = 2, spacing = 1, leading = 2;
    uint16_t version = 4;
    uint32_t texel_format = 4;
};

constexpr uint32_t kCharTableOffset = 112;

inline Bytes font_file(const FontSpec& s) {
    const uint32_t codes = s.codes;
    const uint32_t texels = kCharTableOffset + 4 * codes;
    const uint32_t size = texels + codes * s.row_length * s.cell_height;
    Bytes b(size < 128 ? 128 : size, 0);
    put32(b, 0, 0x464F524D);
    put32(b, 4, uint32_t(b.size()) - 8);
    put32(b, 8, 0x464F4E54);
    put32(b, 12, 0x464F4E54);
    put32(b, 16, 100);
    b[20] = 0xA1;
    b[21] = 0xB2;
    b[22] = uint8_t(s.version >> 8);
    b[23] = uint8_t(s.version);
    put32(b, 32, s.texel_format);
    put32(b, 44, 0xC0C0C0C0);
    put32(b, 52, s.ascent);
    put32(b, 56, s.descent);
    put32(b, 60, s.spacing);
    put32(b, 64, s.leading);
    put32(b, 68, uint32_t(s.first));
    put32(b, 72, uint32_t(s.first) + codes - 1);
    put32(b, 80, 0xD0D0D0D0);
    put32(b, 84, s.cell_height);
    put32(b, 88, s.row_length);
    put32(b, 96, kCharTableOffset);
    put32(b, 104, texels);
    for (uint32_t i = 0; i < codes; ++i)
        put32(b, kCharTableOffset + 4 * i, ((i * s.row_length * s.cell_height) << 10) | (5 + i % 8));
    for (uint32_t i = texels; i < b.size(); ++i) b[i] = uint8_t(i);
    return b;
}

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
