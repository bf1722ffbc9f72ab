// The 2D layer on the translated-code test bed: the real kernel heap and
// debug allocator, a bump allocator standing in for the game's zone
// allocator, and a small graphics state whose reservations are logged.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/bump_allocator.h"
#include "support/translated_bed.h"

namespace twodtest {

using namespace tessel;
using namespace tessel::testbed;

// Routines of the 2D layer.
constexpr uint32_t kCopySnippet = 0x14ad10, kCopySnippetData = 0x14ad4c, kInitSnippet = 0x14ada8,
                   kFreeSnippet = 0x14adc0, kAllocSnippet = 0x14ae18, kAllocSnippetMemcall = 0x14ae88,
                   kTRAMLoadTexture = 0x14af10, kTRAMLoadPip = 0x14af64, kTELoadTexAttr = 0x14afb8,
                   kFreePip = 0x14b034, kFreeTexture = 0x14b100, kFreeAttributes = 0x14b224, kTEInit = 0x14b29c,
                   kCreatePipList = 0x14fc38, kPipListSize = 0x14fdbc, kMmdmaList = 0x14fdc4,
                   kTexLoadList = 0x1501b4, kCreateTxLoadList = 0x15087c, kTxLoadListSize = 0x1508d4;
// Callees outside it.
constexpr uint32_t kGsReserve = 0x11b4fc, kMsMyAlloc = 0x123a40;
// Kernel ordinals.
constexpr uint32_t kKMemMove = 31, kKAllocMemDebug = 57, kKFreeMemDebug = 59, kKPrintf = 309;

constexpr uint32_t kGs = 0x480000, kList = 0x481000;
constexpr uint32_t kListWords = 256;

class TwoDBed : public ::testing::Test {
protected:
    void SetUp() override {
        bed.fake(kMsMyAlloc, [this](PPCContext* c) { c->r[3] = allocate(c->r[3]); });
        // GS_Reserve: logs the request; past the list's nominal end the
        // list is "sent" and the words start again at its beginning.
        bed.fake(kGsReserve, [this](PPCContext* c) {
            reserves.push_back(c->r[4]);
            const uint32_t wp = g().peek32(c->r[3] + 8);
            if (wp + 4 * c->r[4] > kList + 4 * kListWords) {
                ++sends;
                g().poke32(c->r[3] + 8, kList);
            }
        });
        g().poke32(kGs + 8, kList);
    }

    TestGuest& g() { return bed.guest(); }

    // Zero-filled guest memory from the bump allocator; allocation number
    // fail_alloc (1-based) answers 0.
    uint32_t allocate(uint32_t size) { return heap.alloc(size); }

    // Runs fn with r3, r4, ... = args; returns r3.
    uint32_t call(uint32_t fn, std::vector<uint32_t> args) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        last = bed.run(fn);
        EXPECT_FALSE(last.exited);
        EXPECT_TRUE(last.abi_kept) << last.abi_diff;
        return bed.ctx()->r[3];
    }

    std::vector<uint32_t> words(uint32_t addr, uint32_t n) {
        std::vector<uint32_t> out;
        for (uint32_t i = 0; i < n; ++i) out.push_back(g().peek32(addr + 4 * i));
        return out;
    }

    // The words appended to the graphics state's list since the start.
    std::vector<uint32_t> appended() { return words(kList, (g().peek32(kGs + 8) - kList) / 4); }

    TranslatedBed bed;
    RunResult last;
    BumpAllocator heap{bed.guest(), 0x600000};
    uint32_t& allocs = heap.count;
    uint32_t& fail_alloc = heap.fail_at;
    std::vector<uint32_t>& alloc_sizes = heap.sizes;
    std::vector<uint32_t> reserves;
    uint32_t sends = 0;
};

}  // namespace twodtest
