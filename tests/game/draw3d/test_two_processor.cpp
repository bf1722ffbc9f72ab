#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "runtime/guest_dispatch.h"
#include "support/isolated_scenario.h"
#include "tests/game/draw3d/draw3d_fixture.h"
#include "tests/graphics/clt/test_diag_child.h"

using namespace draw3dtest;

namespace {

constexpr uint32_t kInitMP = 0x15f93c, kEndMP = 0x15fc18;
constexpr uint32_t kCreateReq = 0x1737b8, kDeleteReq = 0x173bb4, kDispatch = 0x173c9c, kSlave = 0x150df4;
constexpr uint32_t kCurListStart = 0x11bc18;
constexpr uint32_t kReq = 0x7000;

class MercTwoProcessors : public Draw3dBed {
protected:
    void SetUp() override {
        Draw3dBed::SetUp();
        g().poke32(mc + 1548, 0);
        bed.fake(kCreateReq, [this](PPCContext* c) { c->r[3] = create_req; });
        bed.fake(kDeleteReq);
        bed.fake(kCurListStart, [](PPCContext* c) { c->r[3] = kList; });
        // A heap that remembers what is out, refusing allocation fail_alloc.
        bed.kernel(35, [this](PPCContext* c) {
            if (++allocs == fail_alloc) return 0u;
            const uint32_t a = next_free;
            flags.push_back(c->r[4]);
            masks.push_back(c->r[5]);
            states.push_back(c->r[6]);
            next_free += (c->r[3] + 63) / 64 * 64;
            live[a] = c->r[3];
            return a;
        });
        bed.kernel(3, [this](PPCContext* c) {
            auto it = live.find(c->r[3]);
            EXPECT_NE(it, live.end()) << std::hex << c->r[3];
            if (it != live.end()) {
                EXPECT_EQ(it->second, c->r[4]) << "freed with its size";
                live.erase(it);
            }
            return 0u;
        });
        bed.kernel(205, [this](PPCContext*) { return ++locks == fail_lock ? 0xffffffffu : 0u; });
        bed.kernel(206, [this](PPCContext*) {
            ++deleted_locks;
            return 0u;
        });
        bed.kernel(566, [](PPCContext*) { return 1u; });
        bed.kernel(129, [](PPCContext*) { return 0u; });
        // The second processor's function, run at once on its own registers.
        bed.fake(kDispatch, [this](PPCContext* c) {
            EXPECT_EQ(c->r[4], kSlave);
            // The second processor's stack: its top below a back-chain slot.
            EXPECT_EQ(c->r[6], g().peek32(mc + 1544) + 4088);
            EXPECT_EQ(c->r[7], 4096u);
            if (slave_later) {
                deferred = *c;  // run from inside the first processor's first pod
                c->r[3] = 0;
                return;
            }
            if (slave_runs) {
                PPCContext slave = *c;
                slave.r[1] = c->r[6];
                slave.r[3] = c->r[5];
                slave.lr = 0;
                recomp_lookup(kSlave)(&slave);
                g().poke32(c->r[8], slave.r[3]);
            }
            c->r[3] = 0;
        });
    }

    uint32_t init(uint32_t slots, uint32_t words) {
        bed.ctx()->r[3] = mc;
        bed.ctx()->r[4] = slots;
        bed.ctx()->r[5] = words;
        bed.ctx()->r[6] = 0;
        const RunResult r = bed.run(kInitMP);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }
    // Sets up a draw of 8 slots whose batches each hold one pod, the
    // GState's list starting at kList.
    uint32_t init_one_pod_batches() {
        g().poke32(mc + 1536, 10);
        const uint32_t rc = init(8, 20000);
        g().poke32(mc + 1592, 100);  // a batch of one pod
        g().poke32(kGs + 8, kList);
        return rc;
    }
    // Ends the two-processor draw; a set-up one deletes its IO request.
    void end() {
        const bool set_up = g().peek32(mc + 1548) != 0;
        const uint32_t req = g().peek32(mc + 1532);
        const size_t deleted = bed.calls_to(kDeleteReq).size();
        bed.ctx()->r[3] = mc;
        EXPECT_TRUE(bed.run(kEndMP).abi_kept);
        EXPECT_EQ(bed.ctx()->r[3], 0u);
        const auto deletes = bed.calls_to(kDeleteReq);
        ASSERT_EQ(deletes.size(), deleted + (set_up ? 1 : 0));
        if (set_up) {
            EXPECT_EQ(deletes.back().r(3), req);
        }
    }

    uint32_t create_req = kReq;
    uint32_t next_free = 0x2000000, allocs = 0, fail_alloc = 0, locks = 0, fail_lock = 0, deleted_locks = 0;
    bool slave_runs = true;
    // The second processor starts while the first draws its first pod, so
    // each holds batches of the other's turn.
    bool slave_later = false;
    PPCContext deferred{};
    void run_deferred_slave() {
        if (deferred.r[4] != kSlave) return;
        PPCContext slave = deferred;
        deferred = PPCContext{};
        const uint32_t result_at = slave.r[8];
        slave.r[1] = slave.r[6];
        slave.r[3] = slave.r[5];
        slave.lr = 0;
        recomp_lookup(kSlave)(&slave);
        g().poke32(result_at, slave.r[3]);
    }
    uint32_t first_pod = 0;
    std::map<uint32_t, uint32_t> live;
    std::vector<uint32_t> flags;   // the memory type flags of each allocation
    std::vector<uint32_t> masks;   // the alignment mask of each allocation
    std::vector<uint32_t> states;  // the bits each wants under its mask

    // n pods of 100 vertices each: five to a batch under the limit of 500.
    std::vector<uint32_t> batch_pods(uint32_t n) {
        const uint32_t geo = b.geometry({0, 0, 5}, {1, 1, 1});
        g().poke16(geo + 32, 100);
        std::vector<uint32_t> pods;
        for (uint32_t i = 0; i < n; ++i) {
            auto s = plain(0x2000);
            s.geometry = geo;
            pods.push_back(b.pod(s));
        }
        return pods;
    }
    // Each pod drawn writes one word and counts one.
    void one_word_pods() {
        bed.fake(kDrawStub, [](PPCContext* c) {
            c->r[6] += 4;
            c->r[15] += 1;
        });
    }
    // The cache flushes of the line at addr, each of it whole (32 bytes).
    uint32_t line_flushes(uint32_t addr) {
        uint32_t n = 0;
        for (const auto& f : bed.selectors(1, 51))
            if (f.r(4) == addr) {
                ++n;
                EXPECT_EQ(f.r(5), 32u) << std::hex << addr;
            }
        return n;
    }
};

TEST_F(MercTwoProcessors, InitFailuresLeaveTheHeapAsBefore) {
    g().poke32(mc + 1536, 100);
    create_req = 0xfffffff0;
    EXPECT_EQ(init(4, 256), 0xfffffffcu);
    EXPECT_EQ(allocs, 0u);
    EXPECT_EQ(g().peek32(mc + 1548), 0u);
    create_req = kReq;
    // Eight allocations (queue, stack, context, vertices, two list blocks,
    // two batch arrays) and two locks; each can fail.
    for (uint32_t step = 1; step <= 10; ++step) {
        SCOPED_TRACE(step);
        allocs = locks = deleted_locks = 0;
        fail_alloc = step <= 8 ? step : 0;
        fail_lock = step > 8 ? step - 8 : 0;
        bed.clear_log();
        EXPECT_EQ(init(4, 256), 0xfffffffeu);
        EXPECT_TRUE(live.empty()) << live.size() << " blocks left";
        EXPECT_EQ(g().peek32(mc + 1548), 0u);
        EXPECT_EQ(deleted_locks, std::min(locks, 2u) - (fail_lock ? 1u : 0u)) << "only created locks are deleted";
        EXPECT_EQ(bed.calls_to(kDeleteReq).size(), 1u);
    }
    fail_alloc = fail_lock = 0;
    allocs = locks = 0;
    bed.clear_log();
    flags.clear();
    masks.clear();
    states.clear();
    // Words an earlier draw left in the context are set afresh.
    g().poke32(mc + 1568, 1);
    g().poke32(mc + 1600, 7);
    EXPECT_EQ(init(4, 256), 0u);
    EXPECT_EQ(live.size(), 8u);
    // The cache information asked for in full: a 28-byte record; every
    // block aligned to its line size.
    const auto info = bed.selectors(1, 38);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].r(4), 28u);
    const uint32_t line = g().peek32(info[0].r(3) + 20);
    EXPECT_EQ(masks, std::vector<uint32_t>(8, line - 1)) << line;
    EXPECT_EQ(states, std::vector<uint32_t>(8, 0u));
    // Only the second processor's stack asks for memory of its own type.
    EXPECT_EQ(flags, (std::vector<uint32_t>{0, 256, 0, 0, 0, 0, 0, 0}));
    const uint32_t second = g().peek32(mc + 1540);
    EXPECT_EQ(g().peek32(mc + 1532), kReq);
    EXPECT_EQ(g().peek32(mc + 1552), 4u);
    EXPECT_EQ(g().peek32(mc + 1564), 256u);
    EXPECT_EQ(g().peek32(mc + 1560), g().peek32(mc + 1556) + 1024);
    EXPECT_EQ(g().peek32(second + 1560), g().peek32(second + 1556) + 1024);
    EXPECT_NE(g().peek32(second + 1556), g().peek32(mc + 1556));
    EXPECT_EQ(g().peek32(mc + 1568), 0u);
    EXPECT_EQ(g().peek32(second + 1568), 0xffffffffu);
    EXPECT_EQ(g().peek32(mc + 1592), 500u);
    EXPECT_EQ(g().peek32(mc + 1600), 0u) << "no pods taken yet";
    EXPECT_EQ(g().peek32(second + 1600), 0u) << "no pods taken yet";
    EXPECT_EQ(g().peek32(second + 172), kGs) << "a copy of the first context";
    EXPECT_EQ(live.at(g().peek32(second + 156)), 100u * 52);
    // A second set-up is refused and changes nothing.
    EXPECT_EQ(init(4, 256), 0xffffffffu);
    EXPECT_EQ(live.size(), 8u);
    // The end deletes the queue's two locks, each by the id its word holds.
    const uint32_t queue = g().peek32(mc + 1548);
    g().poke32(queue + 0, 0x10c0);
    g().poke32(queue + 32, 0x10c1);
    const size_t deletes_before = bed.selectors(1, 206).size();
    end();
    EXPECT_TRUE(live.empty());
    const auto lock_deletes = bed.selectors(1, 206);
    ASSERT_EQ(lock_deletes.size(), deletes_before + 2);
    EXPECT_EQ(lock_deletes[deletes_before].r(3), 0x10c0u);
    EXPECT_EQ(lock_deletes[deletes_before + 1].r(3), 0x10c1u);
    EXPECT_EQ(g().peek32(mc + 1548), 0u);
    // M_EndMP on a single-processor context only stores 0.
    bed.clear_log();
    g().poke32(mc + 1548, 0);
    end();
    EXPECT_TRUE(bed.log().empty());
    // Request 0 is a valid request: the set-up goes on.
    create_req = 0;
    EXPECT_EQ(init(4, 256), 0u);
    EXPECT_EQ(live.size(), 8u);
    EXPECT_EQ(g().peek32(mc + 1532), 0u);
    end();
    EXPECT_TRUE(live.empty());
}

// The stream of words the engine executes from the lists: jumps into a
// batch are followed until its jump back.
std::vector<uint32_t> executed(TestGuest& g, const std::vector<std::vector<uint32_t>>& lists) {
    std::vector<uint32_t> out;
    for (const auto& words : lists)
        for (size_t i = 0; i < words.size(); ++i) {
            if (words[i] == 0x10010010 && i + 2 < words.size() && words[i + 2] == 2) {
                for (uint32_t a = words[i + 1];; a += 4) {
                    if (g.peek32(a) == 0x10010010 && g.peek32(a + 8) == 2) break;
                    out.push_back(g.peek32(a));
                }
                i += 2;
                continue;
            }
            out.push_back(words[i]);
        }
    return out;
}

// Twenty pods drawn by two processors give the words of one processor, in
// the same order, with or without an overflow on either side.
TEST_F(MercTwoProcessors, SameWordsAsOneProcessor) {
    constexpr uint32_t kPodWords = 300;
    bed.fake(kDrawStub, [this](PPCContext* c) {
        run_deferred_slave();
        const uint32_t index = (c->r[10] - first_pod) / 36;
        for (uint32_t i = 0; i < kPodWords; ++i) {
            c->r[6] += 4;
            g().poke32(c->r[6], 0xd0000000u | index << 12 | i);
        }
        c->r[15] += 1;
        if (c->r[6] >= c->r[7]) recomp_lookup(0x15fd88)(c);
    });
    // Thirty pods overflow the GState's list as well: once the mode has
    // ended, the rest's overflow sends the list as one processor does.
    for (const uint32_t n : {20u, 30u}) {
        SCOPED_TRACE(n);
        const std::vector<uint32_t> pods = batch_pods(n);
        first_pod = pods[0];
        uint32_t jumps = 0;
        auto run = [&] {
            sent.clear();
            g().poke32(kGs + 8, kList);
            const uint32_t count = draw(pods);
            std::vector<std::vector<uint32_t>> lists = sent;
            lists.push_back(pending());
            EXPECT_EQ(count, n);
            jumps = 0;
            for (const auto& l : lists)
                for (size_t i = 0; i + 2 < l.size(); ++i)
                    if (l[i] == 0x10010010 && l[i + 2] == 2) {
                        ++jumps;
                        EXPECT_EQ(l[i + 1] % 4, 0u) << "a batch starts on a word";
                    }
            return executed(g(), lists);
        };
        const std::vector<uint32_t> one = run();
        EXPECT_EQ(jumps, 0u);
        ASSERT_EQ(one.size(), n * (kPodWords + 2));
        struct Case {
            const char* what;
            bool slave;
            uint32_t buffer_words;
        };
        for (const Case& c : {Case{"second processor draws", true, 20000}, Case{"first processor draws", false, 20000},
                              Case{"both draw, linked in queue order", true, 20000},
                              Case{"overflow on the second", true, 2500}, Case{"overflow on the first", false, 2500}}) {
            SCOPED_TRACE(c.what);
            slave_runs = c.slave;
            slave_later = std::string(c.what).find("both") == 0;
            g().poke32(mc + 1536, 10);
            ASSERT_EQ(init(16, c.buffer_words), 0u);
            for (uint32_t i = 0; i < 3; ++i) g().poke_f32(mc + 224 + 4 * i, 5.0f + static_cast<float>(i));  // the eye
            EXPECT_EQ(run(), one);
            // The second context culls and draws with the first's world to
            // projection matrix, copied word for word.
            const uint32_t second = g().peek32(mc + 1540);
            for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(g().peek32(second + 108 + 4 * i), g().peek32(mc + 108 + 4 * i)) << i;
            // And with its eye position, depth range, fog, source, depth buffer and screen size.
            for (const uint32_t off : {224u, 228u, 232u, 92u, 96u, 1492u, 1496u, 1500u, 100u, 104u})
                EXPECT_EQ(g().peek32(second + off), g().peek32(mc + off)) << off;
            // Batches of five pods; an overflow links the batches drawn so far
            // (the second one partly) and draws the rest directly.
            EXPECT_EQ(jumps, c.buffer_words < 20000 ? 2u : n / 5);
            if (c.buffer_words < 20000) {
                EXPECT_EQ(g().peek32(mc + 1548), 0u) << "the overflow ended the mode";
                // The rest was drawn into the GState's list, up to its end less the reserve.
                EXPECT_EQ(g().peek32(mc + 168), g().peek32(kGs + 4) - 4 * g().peek32(mc + 176));
                EXPECT_TRUE(live.empty()) << "and released its blocks";
            } else {
                end();
            }
        }
    }
}

// A batch ends with the queue: six pods of 100 vertices under a batch limit
// of 500 are one batch of five and one of the last pod alone, whose walk
// stops at the queue's end.
TEST_F(MercTwoProcessors, TheLastBatchEndsWithTheQueue) {
    RUN_GUARDED([this](boot_test::Checks& c) {
        one_word_pods();
        const std::vector<uint32_t> pods = batch_pods(6);
        g().poke32(mc + 1536, 10);
        CHECK_THAT(c, init(2, 20000) == 0u);
        g().poke32(kGs + 8, kList);
        CHECK_THAT(c, draw(pods) == 6u);
        end();
    });
}

// The wait for the second processor's share failing after the dispatch
// is reported with its status and ends the game with -1, before any batch
// is linked. In a child process: the exit leaves the draw's state behind.
TEST_F(MercTwoProcessors, AFailedWaitForTheSecondShareExits) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        one_word_pods();
        const std::vector<uint32_t> pods = batch_pods(6);
        g().poke32(mc + 1536, 10);
        CHECK_THAT(c, init(2, 20000) == 0u);
        constexpr uint32_t kFailed = 0xE1170005u;
        uint32_t waits = 0;
        bed.kernel(129, [&](PPCContext*) { return ++waits == 2 ? kFailed : 0u; });
        bed.kernel(309, [](PPCContext*) { return 0u; });
        bed.kernel(311, [](PPCContext*) { return 0u; });
        g().poke32(kGs + 8, kList);
        b.link(pods);
        bed.clear_log();
        bed.ctx()->r[3] = pods[0];
        bed.ctx()->r[4] = mc;
        const RunResult r = bed.run(kDraw);
        CHECK_THAT(c, r.exited);
        CHECK_THAT(c, r.status == -1);
        CHECK_THAT(c, waits == 2u);
        const auto prints = bed.selectors(1, 309), errors = bed.selectors(1, 311);
        CHECK_THAT(c, prints.size() == 1u && prints[0].pc == 0x50fc0u && prints[0].r(3) == 0x151344u);
        CHECK_THAT(c, errors.size() == 1u && errors[0].pc == 0x50fc8u && errors[0].r(3) == kFailed);
        const auto exits = bed.selectors(1, 8);
        CHECK_THAT(c, exits.size() == 1u && exits[0].pc == 0x50fd0u && exits[0].r(3) == 0xffffffffu);
        CHECK_THAT(c, g().peek32(kGs + 8) == kList);
    });
}

// Drawn batches past 4096 unlinked bytes are linked while the draw goes
// on, oldest first, as long as more than 4128 bytes stay unlinked: the
// GState's list grows before the last pod is drawn.
TEST_F(MercTwoProcessors, LongBatchesAreLinkedWhileTheDrawGoesOn) {
    std::vector<uint32_t> list_ends;
    bed.fake(kDrawStub, [&](PPCContext* c) {
        list_ends.push_back(g().peek32(kGs + 8));
        c->r[6] += 4 * 1100;
        c->r[15] += 1;
    });
    const std::vector<uint32_t> pods = batch_pods(8);
    ASSERT_EQ(init_one_pod_batches(), 0u);
    EXPECT_EQ(draw(pods), 8u);
    ASSERT_EQ(list_ends.size(), 8u);
    EXPECT_EQ(list_ends.front(), kList);
    EXPECT_GT(list_ends.back(), kList) << "a batch linked before the last pod";
    // Every batch linked by the end: neither context counts unlinked bytes.
    EXPECT_EQ(g().peek32(mc + 1588), 0u);
    EXPECT_EQ(g().peek32(g().peek32(mc + 1540) + 1588), 0u);
    end();
}

// A batch is linked once exactly 4128 bytes would stay unlinked after it:
// one-pod batches whose pod draws 4108 bytes count 4128 each, and the
// first is linked (its 12-byte jump in the GState's list) while the third
// waits; four bytes less, not before the fourth.
TEST_F(MercTwoProcessors, ABatchIsLinkedWhenExactlyTheFloorStaysUnlinked) {
    for (const auto& [bytes, grown] : {std::pair{4108u, std::vector<uint32_t>{0, 0, 12, 24}},
                                       {4104u, std::vector<uint32_t>{0, 0, 0, 12}}}) {
        SCOPED_TRACE(bytes);
        std::vector<uint32_t> list_ends;
        bed.fake(kDrawStub, [&, bytes = bytes](PPCContext* c) {
            list_ends.push_back(g().peek32(kGs + 8) - kList);
            c->r[6] += bytes;
            c->r[15] += 1;
        });
        const std::vector<uint32_t> pods = batch_pods(4);
        ASSERT_EQ(init_one_pod_batches(), 0u);
        EXPECT_EQ(draw(pods), 4u);
        EXPECT_EQ(list_ends, grown);
        end();
    }
}

// More batches than a context has entries: each context takes batches
// while it has entries and writes none past its array; with two entries
// each the four batches are drawn as by one processor, with one each two
// batches are drawn and the rest of the queue is left.
TEST_F(MercTwoProcessors, BatchesStopAtTheEntryArrays) {
    one_word_pods();
    const std::vector<uint32_t> pods = batch_pods(20);
    g().poke32(mc + 1536, 10);
    for (auto [slots, drawn_pods] : {std::pair{2u, 20u}, {1u, 10u}}) {
        SCOPED_TRACE(slots);
        ASSERT_EQ(init(slots, 20000), 0u);
        const uint32_t arrays[2] = {g().peek32(mc + 1572), g().peek32(g().peek32(mc + 1540) + 1572)};
        GuestSnapshot first(g(), {arrays[0], arrays[0] + 64}), second(g(), {arrays[1], arrays[1] + 64});
        g().poke32(kGs + 8, kList);
        EXPECT_EQ(draw(pods), drawn_pods);
        EXPECT_EQ(first.changed_outside({{arrays[0], arrays[0] + 12 * slots}}), "");
        EXPECT_EQ(second.changed_outside({{arrays[1], arrays[1] + 12 * slots}}), "");
        // Pods taken: each context took half the batches drawn, and 1 more
        // for the call that found its entries all taken.
        const uint32_t taken = drawn_pods / 2 + 1;
        EXPECT_EQ(g().peek32(mc + 1600), taken);
        EXPECT_EQ(g().peek32(g().peek32(mc + 1540) + 1600), taken);
        end();
    }
}

// A context whose entries are all taken gets no batch from LockGetPod: the
// result is 0, the out word gets no entry (0, not the address past the
// array), and nothing after the array changes. The queue keeps its pods.
TEST_F(MercTwoProcessors, AFullEntryArrayHandsOutNoEntry) {
    constexpr uint32_t kLockGetPod = 0x1509fc, kOut = 0x7100;
    const uint32_t geo = b.geometry({0, 0, 5}, {1, 1, 1});
    g().poke16(geo + 32, 500);  // one pod to a batch
    std::vector<uint32_t> pods;
    for (int i = 0; i < 3; ++i) {
        auto s = plain(0x2000);
        s.geometry = geo;
        pods.push_back(b.pod(s));
    }
    b.link(pods);
    g().poke32(mc + 1536, 10);
    ASSERT_EQ(init(2, 2000), 0u);
    const uint32_t array = g().peek32(mc + 1572), past = array + 2 * 12, queue = g().peek32(mc + 1548);
    g().poke32(mc + 1580, array);
    g().poke32(queue + 8, pods[0]);
    g().poke32(past, 0x5a5a5a5a);
    // Words left in the entries by an earlier frame: a batch handed out is
    // open (its end word 0) and keeps its start word for the caller.
    for (uint32_t i = 0; i < 2; ++i) {
        g().poke32(array + 12 * i, 0x33333333);
        g().poke32(array + 12 * i + 4, 0x11111111 + i);
        g().poke32(array + 12 * i + 8, 0x22222222);
    }
    auto take = [&] {
        bed.ctx()->r[3] = mc;
        bed.ctx()->r[4] = kOut;
        const RunResult r = bed.run(kLockGetPod);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    };
    bed.clear_log();
    EXPECT_EQ(take(), pods[0]);
    // The queue's first 32 bytes are flushed after the lock and again before its release.
    const uint32_t queue_flushes = line_flushes(queue);
    EXPECT_EQ(queue_flushes, 2u);
    EXPECT_EQ(g().peek32(kOut), array);
    EXPECT_EQ(g().peek16(array + 2), 0u);
    EXPECT_EQ(g().peek32(array + 4), 0x11111111u);
    EXPECT_EQ(g().peek32(array + 8), 0u);
    EXPECT_EQ(g().peek32(array + 12), 0x33333333u) << "the next entry not yet taken";
    EXPECT_EQ(take(), pods[1]);
    EXPECT_EQ(g().peek32(kOut), array + 12);
    EXPECT_EQ(g().peek32(array + 16), 0x11111112u);
    EXPECT_EQ(g().peek32(array + 20), 0u);
    GuestSnapshot before(g(), {array, past + 64});
    EXPECT_EQ(take(), 0u);
    EXPECT_EQ(g().peek32(kOut), 0u);
    EXPECT_EQ(g().peek32(past), 0x5a5a5a5au);
    EXPECT_EQ(before.changed_outside({}), "");
    EXPECT_EQ(g().peek32(queue + 8), pods[2]);
    end();
}

// In low-latency mode the engine is handed each linked batch: once its
// read pointer is seen inside this frame's list (from the frame's start to
// the jump being written), every link moves its write pointer to just past
// the jump back into the GState's list. A read pointer short of the frame
// leaves the pointer alone, and the end of the draw gives up waiting.
// Each batch entry keeps, as its end, the address past its jump back.
TEST_F(MercTwoProcessors, LowLatencyHandsTheEngineEachLinkedBatch) {
    constexpr uint32_t kGsFlags = 104, kLowLatency = 0x10, kGsSendIO = 0x11bfd8;
    constexpr uint32_t kGetReadPointer = 558, kSetWritePointer = 561;
    one_word_pods();
    bed.fake(kGsSendIO);
    bed.unlogged(1, kGetReadPointer);
    g().poke32(kGs + kGsFlags, kLowLatency);
    const std::vector<uint32_t> pods = batch_pods(20);
    g().poke32(mc + 1536, 10);
    // The engine's read pointer: at the frame's list from the first read,
    // never, or only from the wait at the end (after the four links).
    const struct {
        uint32_t from_read;  // before it, just below the list
        bool handed;
        uint32_t reads;
    } cases[] = {{1, true, 1}, {0xffffffffu, false, 4 + 100000}, {5, false, 5}};
    for (const auto& k : cases) {
        const bool handed = k.handed;
        SCOPED_TRACE(testing::Message() << "from read " << k.from_read);
        uint32_t reads = 0;
        bed.kernel(kGetReadPointer, [&k, &reads](PPCContext*) {
            ++reads;
            return reads >= k.from_read ? kList : kList - 4;
        });
        bed.clear_log();
        ASSERT_EQ(init(4, 20000), 0u);
        const uint32_t queue = g().peek32(mc + 1548), second = g().peek32(mc + 1540);
        g().poke32(kGs + 8, kList + 8);  // two words of the frame before the batches
        testing::internal::CaptureStderr();
        EXPECT_EQ(draw(pods), 20u);
        // Only a wait that gives up says so.
        const auto lines =
            tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[merc] the engine never reached");
        EXPECT_EQ(lines, k.reads > 100000 ? std::vector<std::string>{"[merc] the engine never reached this frame's list; going on"}
                                          : std::vector<std::string>{});
        EXPECT_EQ(g().peek32(queue + 40), handed ? 2u : 1u) << "the engine state";
        // The frame's words before the batches go to the engine first.
        const auto sends = bed.calls_to(kGsSendIO);
        ASSERT_FALSE(sends.empty());
        EXPECT_EQ(sends[0].r(3), kGs);
        EXPECT_EQ(sends[0].r(4), 0u);
        EXPECT_EQ(sends[0].r(5), 8u);
        std::vector<uint32_t> pointers;
        for (const auto& call : bed.selectors(1, kSetWritePointer)) pointers.push_back(call.r(3));
        // The four jumps into the batches, in the GState's list.
        std::vector<uint32_t> past_jumps;
        for (uint32_t a = kList; a < g().peek32(kGs + 8); a += 4)
            if (g().peek32(a) == 0x10010010 && g().peek32(a + 8) == 2) past_jumps.push_back(a + 12);
        ASSERT_EQ(past_jumps.size(), 4u);
        EXPECT_EQ(pointers, handed ? past_jumps : std::vector<uint32_t>{});
        // Each link flushes the GState's list pointer, its cache line whole.
        const uint32_t pointer_flushes = line_flushes(kGs + 8);
        EXPECT_GE(pointer_flushes, 4u);
        // Each jump in is flushed once written.
        for (uint32_t past : past_jumps) {
            const auto flushes = bed.selectors(1, 51);
            EXPECT_TRUE(std::any_of(flushes.begin(), flushes.end(),
                                    [past](const auto& f) { return f.r(4) == past - 12 && f.r(5) == 12; }))
                << std::hex << past;
        }
        // Handed, one read at the first link; never handed, one at each of
        // the four links and then 100000 in the wait at the end, which gives
        // up; reached only then, one read in the wait.
        EXPECT_EQ(reads, k.reads);
        // Every entry ends past a jump back to the word after its jump in.
        std::vector<uint32_t> backs;
        for (uint32_t c : {mc, second})
            for (uint32_t e = g().peek32(c + 1572); e != g().peek32(c + 1580); e += 12) {
                const uint32_t end = g().peek32(e + 8);
                EXPECT_EQ(g().peek32(end - 12), 0x10010010u) << std::hex << e;
                EXPECT_EQ(g().peek32(end - 4), 2u) << std::hex << e;
                backs.push_back(g().peek32(end - 8));
            }
        std::sort(backs.begin(), backs.end());
        EXPECT_EQ(backs, past_jumps);
        end();
    }
}

// Without low latency the engine's pointers are left alone, also by the
// links made while the batches are still being drawn (a batch of five pods
// of 300 words passes the link threshold).
TEST_F(MercTwoProcessors, WithoutLowLatencyNoLinkTouchesTheEngine) {
    constexpr uint32_t kGetReadPointer = 558, kSetWritePointer = 561;
    bed.fake(kDrawStub, [](PPCContext* c) {
        c->r[6] += 4 * 300;
        c->r[15] += 1;
    });
    uint32_t reads = 0;
    bed.kernel(kGetReadPointer, [&reads](PPCContext*) {
        ++reads;
        return kList;  // inside the frame: a low-latency link would hand it over
    });
    const std::vector<uint32_t> pods = batch_pods(20);
    g().poke32(mc + 1536, 10);
    ASSERT_EQ(init(8, 20000), 0u);
    const uint32_t queue = g().peek32(mc + 1548);
    g().poke32(kGs + 8, kList);
    EXPECT_EQ(draw(pods), 20u);
    EXPECT_EQ(reads, 0u);
    EXPECT_TRUE(bed.selectors(1, kSetWritePointer).empty());
    EXPECT_EQ(g().peek32(queue + 40), 1u) << "the engine state";
    EXPECT_EQ(g().peek32(queue + 44), kList) << "the frame's list start";
    // Each of the four links flushes the queue's link words, a cache line
    // whole, after taking the link lock and again before releasing it.
    const uint32_t link_flushes = line_flushes(queue + 32);
    EXPECT_GE(link_flushes, 8u);
    end();
}

// A draw that ends without an overflow leaves no draw running: a later
// overflow of the context in the two-processor mode ends the mode (its
// blocks and request go) instead of linking the finished draw's batches
// again, and drawing goes on in the GState's list.
TEST_F(MercTwoProcessors, AnOverflowAfterAFinishedDrawEndsTheMode) {
    one_word_pods();
    bed.kernel(105, [](PPCContext*) { return 1u; });  // the master processor
    const std::vector<uint32_t> pods = batch_pods(10);
    g().poke32(mc + 1536, 10);
    ASSERT_EQ(init(4, 20000), 0u);
    g().poke32(kGs + 8, kList);
    EXPECT_EQ(draw(pods), 10u);
    const std::vector<uint32_t> list = pending();
    ASSERT_FALSE(live.empty());
    bed.clear_log();
    bed.ctx()->r[3] = mc;
    EXPECT_TRUE(bed.run(kClistManager).abi_kept);
    const auto deletes = bed.calls_to(kDeleteReq);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].r(3), kReq);
    EXPECT_TRUE(live.empty()) << "the mode's blocks released";
    EXPECT_EQ(g().peek32(mc + 1548), 0u);
    EXPECT_EQ(pending(), list) << "no batch linked again";
    EXPECT_EQ(g().peek32(mc + 164), g().peek32(kGs + 8));
    EXPECT_EQ(g().peek32(mc + 168), g().peek32(kGs + 4) - 4 * g().peek32(mc + 176));
}

// Every spin lock released while taking and linking batches was obtained
// first: obtains and releases pair up, lock by lock.
TEST_F(MercTwoProcessors, EveryLockReleasedWasObtainedFirst) {
    one_word_pods();
    const std::vector<uint32_t> pods = batch_pods(20);
    g().poke32(mc + 1536, 10);
    ASSERT_EQ(init(4, 20000), 0u);
    g().poke32(kGs + 8, kList);
    bed.clear_log();
    EXPECT_EQ(draw(pods), 20u);
    std::map<uint32_t, int> held;
    uint32_t releases = 0;
    for (const CallRecord& c : bed.log()) {
        if (c.kind != CallRecord::Kind::Selector || c.folio != 1) continue;
        if (c.ordinal == 566) ++held[c.r(3)];
        if (c.ordinal == 567) {
            EXPECT_GT(held[c.r(3)], 0) << std::hex << c.r(3);
            --held[c.r(3)];
            ++releases;
        }
    }
    EXPECT_GE(releases, 8u);  // four batches taken and four linked
    for (const auto& [lock, n] : held) EXPECT_EQ(n, 0) << std::hex << lock;
    end();
}

// GetLock asks the kernel until it grants the lock; a lock refused 100000
// times over is reported once and treated as held. The lines are counted
// per process, so the calls run in a fresh one, guarded against a spin
// without end.
TEST_F(MercTwoProcessors, GetLockAsksUntilGrantedThenGivesUp) {
    RUN_GUARDED([this](boot_test::Checks& c) {
        constexpr uint32_t kGetLock = 0x150990, kLock = 0x1234;
        uint32_t asks = 0, refusals = 3;
        bool other_lock = false;
        bed.kernel(566, [&](PPCContext* k) {
            other_lock |= k->r[3] != kLock;
            return ++asks > refusals ? 1u : 0u;
        });
        bed.unlogged(1, 566);
        testing::internal::CaptureStderr();
        bed.call(kGetLock, {kLock});
        CHECK_THAT(c, asks == 4u);
        asks = 0;
        refusals = ~0u;
        bed.call(kGetLock, {kLock});
        CHECK_THAT(c, asks == 100001u);
        CHECK_THAT(c, !other_lock);
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[merc]");
        CHECK_THAT(c, lines == std::vector<std::string>{"[merc] spin lock 0x1234 never granted; going on without it"});
    });
}

// The second processor's function: r3 = what its dequeue drew, and the data
// cache written back after it.
TEST_F(MercTwoProcessors, SlaveFunctionFlushesTheCacheAfterItsShare) {
    constexpr uint32_t kDequeue = 0x150ae8;
    bed.fake(kDequeue, [](PPCContext* c) { c->r[3] = 7; });
    bed.clear_log();
    EXPECT_EQ(bed.call(kSlave, {mc}), 7u);
    std::vector<uint32_t> order;
    for (const CallRecord& r : bed.log())
        order.push_back(r.kind == CallRecord::Kind::Selector ? r.ordinal : r.addr);
    EXPECT_EQ(order, (std::vector<uint32_t>{kDequeue, 136}));
    ASSERT_EQ(bed.calls_to(kDequeue).size(), 1u);
    EXPECT_EQ(bed.calls_to(kDequeue)[0].r(3), mc);
}

}  // namespace
