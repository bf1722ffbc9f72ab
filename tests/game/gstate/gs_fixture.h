// A graphics-state record on the translated-code test bed: the game's
// allocators and the device opener are fakes, and the kernel's cache,
// IO-request, IO and item calls are scripted so each test can refuse one.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "diagnostics/diagnostic_hooks.h"
#include "runtime/diagnostic_hooks.h"
#include "support/bump_allocator.h"
#include "support/translated_bed.h"

namespace gstest {

using namespace tessel::testbed;

// Routines under test.
constexpr uint32_t kBusted = 0x11b15c, kFreeLists = 0x11b164, kSetList = 0x11b22c, kNextList = 0x11b258,
                   kWaitTEPass = 0x11b2e8, kSetVidSignal = 0x11b330, kGetVidSignal = 0x11b33c,
                   kUnBeginFrame = 0x11b344, kBeginFrame = 0x11b358, kClearFBZ = 0x11b36c,
                   kSetClearValues = 0x11b3a4, kInit = 0x11b3c0, kCreate = 0x11b444, kSetAbortVblank = 0x11b4c8,
                   kReserve = 0x11b4fc, kDispatchIO = 0x11b598, kSetView = 0x11b5f0, kSetDestBuffer = 0x11b668,
                   kSetDestBufferItem = 0x11b6f0, kCreatIoReq = 0x11b700, kSetZBuffer = 0x11b730,
                   kSetTESpeed = 0x11b7b8, kAllocLists = 0x11b830, kClone = 0x11b9c0, kSingleStep = 0x11baac,
                   kEndFrame = 0x11bb2c, kGetView = 0x11bb7c, kGetDestBuffer = 0x11bb84, kGetZBuffer = 0x11bb8c,
                   kWaitIO = 0x11bb94, kGetCmdListIndex = 0x11bc10, kGetCurListStart = 0x11bc18,
                   kGetCount = 0x11bfd0, kGsSendIO = 0x11bfd8, kSendList = 0x11c2a8, kSendLastList = 0x11c6c0,
                   kLowLatency = 0x11c804, kIsLowLatency = 0x11c950, kDelete = 0x11cb58;
// Callees outside the graphics state.
constexpr uint32_t kMemAllocAlign = 0x1260c4, kMemAlloc = 0x1260ec, kOpenTEDevice = 0x173ebc,
                   kDisableProfiling = 0x11c970;
constexpr uint32_t kDefaultClear = 0x11cc1c, kFmtReserve = 0x11cccf;
constexpr uint32_t kDevice = 0x4242;

// Kernel ordinals.
constexpr uint32_t kKFreeMem = 3, kKCheckIO = 4, kKExit = 8, kKAllocMemMasked = 35, kKGetCacheInfo = 38,
                   kKCloseDeviceStack = 70, kKWaitIO = 129, kKDoIO = 132, kKFlushDCacheAll = 136, kKSendIO = 142, kKCloseItem = 159,
                   kKOpenItem = 162, kKDeleteItem = 164, kKWaitSignal = 166, kKCreateIOReq = 170,
                   kKGetTEReadPointer = 558, kKSetTEWritePointer = 561;

// The IoInfo of one scripted IO call, read when the call was made.
struct IoCall {
    uint32_t ordinal, request, command, options, offset, buffer, length;
    std::vector<uint32_t> sent;  // the words of the send buffer (at most 64)
    std::vector<uint32_t> info;  // the nine IoInfo words
};

// The indirect calls that found no function while body ran, as (target,
// caller's LR) pairs: a hook word of 0 called anyway shows up here.
inline std::vector<uint32_t> g_unresolved_calls;
inline std::vector<uint32_t> unresolved_calls(const std::function<void()>& body) {
    g_unresolved_calls.clear();
    tessel::diag::TraceHooks t;
    t.indirect_target = [](uint32_t ctr, uint32_t, uint32_t pc, bool resolved) {
        if (!resolved) g_unresolved_calls.insert(g_unresolved_calls.end(), {ctr, pc});
    };
    tessel::diag::install_trace(t);
    body();
    tessel::diagnostics::install_hooks();
    return g_unresolved_calls;
}

class GsBed : public ::testing::Test {
protected:
    void SetUp() override {
        g().poke_f32(kDefaultClear, 0.25f);
        g().poke_string(kFmtReserve, "too many words %d\n");
        bed.fake(kMemAlloc, [this](PPCContext* c) { c->r[3] = allocate(c->r[3], 8); });
        bed.fake(kMemAllocAlign, [this](PPCContext* c) { c->r[3] = allocate(c->r[3], c->r[4]); });
        bed.fake(kOpenTEDevice, [](PPCContext* c) { c->r[3] = kDevice; });
        if (fake_disable_profiling) bed.fake(kDisableProfiling);
        bed.kernel(kKGetCacheInfo, [this](PPCContext* c) {
            g().poke32(c->r[3] + 16, 8192);
            g().poke32(c->r[3] + 20, 32);
            return 0u;
        });
        bed.kernel(kKCreateIOReq, [this](PPCContext*) {
            ++ioreqs_made;
            if (ioreqs_made == fail_ioreq) return 0xfffff001u;
            return 0x3000u + ioreqs_made;
        });
        bed.kernel(kKDeleteItem, [](PPCContext*) { return 0u; });
        bed.kernel(kKFreeMem, [](PPCContext*) { return 0u; });
        bed.kernel(kKCheckIO, [this](PPCContext*) { return check_io; });
        bed.kernel(kKWaitIO, [this](PPCContext*) { return wait_io; });
        bed.kernel(kKSendIO, [this](PPCContext* c) { return io_call(kKSendIO, c, send_result); });
        bed.kernel(kKDoIO, [this](PPCContext* c) { return io_call(kKDoIO, c, do_result); });
        bed.kernel(kKWaitSignal, [](PPCContext* c) { return c->r[3]; });
    }

    TestGuest& g() { return bed.guest(); }

    // Zero-filled guest memory from the bump allocator; allocation number
    // fail_alloc (1-based) answers 0.
    uint32_t allocate(uint32_t size, uint32_t align) { return heap.alloc(size, align); }

    uint32_t io_call(uint32_t ordinal, PPCContext* c, uint32_t result) {
        const uint32_t info = c->r[4];
        IoCall call{ordinal,       c->r[3],           g().peek32(info), g().peek32(info + 8), g().peek32(info + 12),
                    g().peek32(info + 16), g().peek32(info + 20), {}, {}};
        for (uint32_t i = 0; i < call.length / 4 && i < 64; ++i) call.sent.push_back(g().peek32(call.buffer + 4 * i));
        for (uint32_t i = 0; i < 9; ++i) call.info.push_back(g().peek32(info + 4 * i));
        io_calls.push_back(call);
        return result;
    }

    // Runs fn with the arguments in r3, r4, ...; returns r3.
    uint32_t call(uint32_t fn, std::vector<uint32_t> args) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        last = bed.run(fn);
        if (!last.exited) {
            EXPECT_TRUE(last.abi_kept) << last.abi_diff;
        }
        return bed.ctx()->r[3];
    }

    // A created record with `count` lists of `words` words.
    uint32_t make_record(uint32_t count, uint32_t words) {
        const uint32_t gs = call(kCreate, {});
        EXPECT_NE(gs, 0u);
        EXPECT_EQ(call(kAllocLists, {gs, count, words}), 0u);
        io_calls.clear();
        bed.clear_log();
        return gs;
    }

    // Writes n words at the write pointer.
    void write_words(uint32_t gs, uint32_t n) {
        uint32_t wp = g().peek32(gs + 8);
        for (uint32_t i = 0; i < n; ++i, wp += 4) g().poke32(wp, 0xA0000000u + i);
        g().poke32(gs + 8, wp);
    }

    TranslatedBed bed;
    bool fake_disable_profiling = true;
    RunResult last;
    BumpAllocator heap{bed.guest(), 0x800000, 1};
    uint32_t& allocs = heap.count;
    uint32_t& fail_alloc = heap.fail_at;
    std::vector<uint32_t>& alloc_sizes = heap.sizes;
    uint32_t ioreqs_made = 0, fail_ioreq = 0;
    uint32_t check_io = 1, wait_io = 0, send_result = 0, do_result = 0;
    std::vector<IoCall> io_calls;
};

}  // namespace gstest
