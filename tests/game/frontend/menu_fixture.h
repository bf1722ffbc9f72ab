// A ButtonMenu with its choice-count, value and wrap-flag arrays planted in
// free guest memory, and doButtonMenu run on it with the callers' 30 and 10.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/translated_bed.h"

namespace menutest {

using namespace tessel::testbed;

constexpr uint32_t kDoButtonMenu = 0x12ee5c;
constexpr uint32_t kRepeat = 0x17da20, kMoved = 0x17d8b8, kValueChanged = 0x17d8c0;
constexpr uint32_t kMenu = 0x3e0000, kCounts = 0x3e0100, kValues = 0x3e0200, kWraps = 0x3e0300;
constexpr uint32_t kUp = 1, kDown = 2, kLeft = 4, kRight = 8;

struct MenuSpec {
    uint8_t n = 4;
    int8_t vertical = 1, horizontal = 0;
    uint8_t current = 0;
    uint32_t mask = 0xffffffffu;
    bool with_values = false;
    std::vector<uint8_t> counts = {}, values = {}, wraps = {};
};

class MenuBed : public ::testing::Test {
protected:
    tessel::testbed::TestGuest& g() { return bed.guest(); }

    void plant(const MenuSpec& m) {
        g().poke8(kMenu + 0, m.n);
        g().poke8(kMenu + 1, static_cast<uint8_t>(m.vertical));
        g().poke8(kMenu + 2, static_cast<uint8_t>(m.horizontal));
        g().poke8(kMenu + 3, m.current);
        g().poke32(kMenu + 4, m.with_values ? kCounts : 0);
        g().poke32(kMenu + 8, m.with_values ? kValues : 0);
        g().poke32(kMenu + 12, m.with_values ? kWraps : 0);
        g().poke32(kMenu + 28, m.mask);
        for (size_t i = 0; i < m.counts.size(); ++i) g().poke8(kCounts + i, m.counts[i]);
        for (size_t i = 0; i < m.values.size(); ++i) g().poke8(kValues + i, m.values[i]);
        for (size_t i = 0; i < m.wraps.size(); ++i) g().poke8(kWraps + i, m.wraps[i]);
    }

    // One frame with the held buttons; the repeat counter as a fresh press
    // finds it unless keep_repeat.
    void frame(uint32_t held, bool keep_repeat = true) {
        if (!keep_repeat) g().poke32(kRepeat, 30);
        auto* c = bed.ctx();
        c->r[3] = kMenu;
        c->r[4] = held;
        c->r[5] = 30;
        c->r[6] = 10;
        const RunResult r = bed.run(kDoButtonMenu);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }
    // A first frame of a press.
    void press(uint32_t held) { frame(held, false); }

    uint8_t current() { return g().peek8(kMenu + 3); }

    TranslatedBed bed;
};

}  // namespace menutest
