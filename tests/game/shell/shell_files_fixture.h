// The translated-code bed with a bound kernel and the filesystem folio over
// temporary data and card folders, a zone allocator standing in for
// MS_MyAlloc, and helpers to build big-endian file contents.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/os/gk_state.h"
#include "support/translated_bed.h"

namespace shellfiles {

using namespace tessel::testbed;

constexpr uint32_t kMsMyAlloc = 0x123a40;
// The stand-in zone: zero-filled blocks, 8-byte aligned, refused past its end.
constexpr uint32_t kZoneBase = 0x2000000, kZoneSize = 0x200000;
constexpr uint32_t kPath = 0x3f2000;  // where tests put path strings

inline std::string be(uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
}
inline std::string words(const std::vector<uint32_t>& ws) {
    std::string s;
    for (uint32_t w : ws) s += be(w);
    return s;
}

class ShellFiles : public ::testing::Test {
protected:
    void SetUp() override {
        kernel_ = new M2Kernel;
        m2k_init(kernel_);
        ASSERT_EQ(m2_guest_kernel_bind(kernel_, bed.ctx()), 0);
        bed.fake(kMsMyAlloc, [this](PPCContext* c) { c->r[3] = zone_alloc(c->r[3]); });
    }
    void TearDown() override {
        // Files a task left open when it exited are closed while the
        // filesystem still knows them.
        reset_filesystem_state();
        m2_guest_kernel_unbind();
        m2k_destroy(kernel_);
        delete kernel_;
    }

    TestGuest& g() { return bed.guest(); }

    uint32_t zone_alloc(uint32_t size) {
        const uint32_t at = (zone_next_ + 7) & ~7u;
        if (size > kZoneBase + kZoneSize - at) return 0;
        zone_next_ = at + size;
        return at;
    }
    // Empties the stand-in zone (its bytes back to zero).
    void reset_zone() {
        std::memset(g().mem() + kZoneBase, 0, kZoneSize);
        zone_next_ = kZoneBase;
    }

    // The card helpers' texts: the root listed, the entry skipped, the card
    // and file path formats (each filling its room exactly), the failure lines.
    void plant_card_texts() {
        g().poke_string(0x12005c, "/");
        g().poke_string(0x12005e, "rom");
        g().poke_string(0x120065, "/%s");
        g().poke_string(0x120069, "%s/%s");
        g().poke_string(0x12006f, "wopen %s\n");
        g().poke_string(0x1200c0, "wfail\n");
        g().poke_string(0x1200d7, "ropen %s\n");
        g().poke_string(0x120128, "rfail\n");
    }

    uint32_t path(const std::string& p) {
        g().poke_string(kPath, p);
        return kPath;
    }

    TranslatedBed bed;
    GameFolders folders;
    M2Kernel* kernel_ = nullptr;
    uint32_t zone_next_ = kZoneBase;
};

}  // namespace shellfiles
