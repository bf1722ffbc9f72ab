#include <algorithm>
#include <cstdio>
#include <map>

#include "tests/game/gstate/gs_fixture.h"

using namespace gstest;

namespace {

constexpr uint32_t kEnableProfiling = 0x11ca10, kThreadProc = 0x11b078, kResetProfiling = 0x11cbc8;
constexpr uint32_t kAllocBitmap = 0x11bc34, kAllocBitmaps = 0x11bd7c, kFreeBitmaps = 0x11bf54;
constexpr uint32_t kModifyGraphicsItemVA = 0x173ddc, kMemAllocAlignOffset = 0x125f98;

class GsProfiling : public GsBed {
protected:
    void SetUp() override {
        fake_disable_profiling = false;  // the real one is under test here
        GsBed::SetUp();
        bed.default_kernel(kKDeleteItem);
    }
    // FindItem answers this task, LookupItem its record, priority 100.
    void fake_task_lookup() {
        bed.kernel(163, [](PPCContext*) { return 0x2222u; });
        bed.kernel(34, [this](PPCContext*) {
            g().poke8(0x9100 + 10, 100);
            return 0x9100u;
        });
    }
    // The enable's messages and task planted once; then each enable with
    // these items from the kernel, the count at 7 beforehand.
    void plant_enable() {
        g().poke_string(0x11cdca, "profiling %x\n");
        g().poke_string(0x11cdf6, "no semaphore\n");
        g().poke_string(0x11ce3d, "no thread\n");
        fake_task_lookup();
    }
    uint32_t enable_with(uint32_t gs, uint32_t semaphore, uint32_t thread) {
        bed.clear_printed();
        bed.kernel(174, [semaphore](PPCContext*) { return semaphore; });
        bed.kernel(555, [thread](PPCContext*) { return thread; });
        g().poke32(gs + 112, 7);
        return call(kEnableProfiling, {gs, 0x11f100});
    }
};

TEST_F(GsProfiling, ThreadCountsCompletionsDownAndCallsTheHookAtZero) {
    const uint32_t gs = 0x60000;
    std::vector<int32_t> events;
    std::vector<uint32_t> counts_at_hook;
    bed.fake(0x11f100, [&](PPCContext* c) {
        events.push_back(static_cast<int32_t>(c->r[4]));
        counts_at_hook.push_back(g().peek32(gs + 112));
    });
    g().poke32(gs + 124, 0x11f100);
    g().poke32(gs + 108, 0x6001);
    g().poke32(gs + 112, 10);
    int messages = 0;
    bed.kernel(172, [](PPCContext*) { return 0x7001u; });  // CreateMsgPort
    bed.kernel(130, [&](PPCContext* c) {                    // WaitPort
        EXPECT_EQ(c->r[3], 0x7001u);
        // Message item 0 is a message like any other.
        ++messages;
        return messages == 1 ? 0u : messages <= 10 ? 0x8000u + messages : 0xfffff111u;
    });
    bed.kernel(160, [](PPCContext*) { return 0u; });
    bed.kernel(161, [](PPCContext*) { return 0u; });
    bed.kernel(311, [](PPCContext*) { return 0u; });
    g().poke_string(0x11cc67, "wait failed\n");
    const RunResult r = [&] {
        bed.ctx()->r[3] = gs;
        return bed.run(kThreadProc);
    }();
    EXPECT_TRUE(r.exited) << "a failed wait ends the program";
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(g().peek32(gs + 120), 0x7001u) << "the port is the lists' reply port";
    EXPECT_EQ((std::vector<int32_t>{-1}), events) << "only the tenth completion calls the hook";
    EXPECT_EQ((std::vector<uint32_t>{0}), counts_at_hook);
    EXPECT_EQ(g().peek32(gs + 112), 0u);
    EXPECT_EQ(bed.printed(), "wait failed\n");
    ASSERT_EQ(bed.selectors(1, 311).size(), 1u);
    EXPECT_EQ(bed.selectors(1, 311)[0].r(3), 0xfffff111u);
    // Each count is changed under the semaphore, locked and unlocked again.
    for (uint32_t ordinal : {160u, 161u}) {
        const auto calls = bed.selectors(1, ordinal);
        EXPECT_EQ(calls.size(), 10u) << ordinal;
        for (const CallRecord& c : calls) EXPECT_EQ(c.r(3), 0x6001u) << ordinal;
    }
}

TEST_F(GsProfiling, EnableTwiceDisablesFirstAndResetKeepsTheCountOnFailure) {
    const uint32_t gs = make_record(2, 100);
    g().poke_string(0x11cdca, "profiling %x\\n");
    bed.fake(kDisableProfiling);  // counted, not run
    uint32_t semaphores = 0, threads = 0;
    bed.kernel(174, [&](PPCContext* c) {
        EXPECT_EQ(c->r[4], 0x80u);
        return 0x6100u + ++semaphores;
    });
    fake_task_lookup();
    bed.kernel(555, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], kThreadProc);
        EXPECT_EQ(c->r[5], 150u);
        EXPECT_EQ(c->r[6], 10000u);
        EXPECT_EQ(g().peek32(c->r[7] + 4), gs) << "the record in the tag block's second word";
        EXPECT_EQ(g().peek32(c->r[7]), 0xA1A1A1A1u) << "the template's other words";
        EXPECT_EQ(g().peek32(c->r[7] + 8), 0xA5A5A5A5u);
        EXPECT_EQ(g().peek32(c->r[7] + 12), 0xA7A7A7A7u);
        EXPECT_NE(g().peek32(c->r[7] + 16), 0xA9A9A9A9u) << "the template is four words";
        return 0x6200u + ++threads;
    });
    for (uint32_t i = 0; i < 5; ++i) g().poke32(0x17c118 + 4 * i, 0xA1A1A1A1u + 0x02020202u * i);
    g().poke32(gs + 112, 7);
    EXPECT_EQ(call(kEnableProfiling, {gs, 0x11f100}), 0u);
    EXPECT_EQ(g().peek32(gs + 112), 0u) << "the count starts afresh";
    EXPECT_TRUE(bed.calls_to(kDisableProfiling).empty());
    EXPECT_EQ(call(kEnableProfiling, {gs, 0x11f100}), 0u);
    EXPECT_EQ(bed.calls_to(kDisableProfiling).size(), 1u);
    EXPECT_EQ(g().peek32(gs + 108), 0x6102u);
    EXPECT_EQ(g().peek32(gs + 116), 0x6202u);
    EXPECT_EQ(g().peek32(gs + 124), 0x11f100u);

    g().poke32(gs + 112, 4);
    wait_io = 0xfffff222u;
    EXPECT_EQ(call(kResetProfiling, {gs}), 0xfffff222u);
    EXPECT_EQ(g().peek32(gs + 112), 4u);
    // Any wait not failed, a positive one too, resets the count and gives 0.
    for (const uint32_t waited : {0u, 1u}) {
        g().poke32(gs + 112, 4);
        wait_io = waited;
        EXPECT_EQ(call(kResetProfiling, {gs}), 0u) << waited;
        EXPECT_EQ(g().peek32(gs + 112), 0u) << waited;
    }
}

// Any one of the hook, semaphore and thread words left set makes an enable
// disable the old profiling first; none set, no disable.
TEST_F(GsProfiling, EnableDisablesFirstWhenAnyProfilingWordIsSet) {
    plant_enable();
    bed.fake(kDisableProfiling);  // counted, not run
    for (const uint32_t word : {124u, 108u, 116u, 0u}) {
        SCOPED_TRACE(word);
        const uint32_t gs = make_record(2, 100);
        if (word != 0) g().poke32(gs + word, 0x6a01);
        bed.clear_log();
        EXPECT_EQ(enable_with(gs, 0x6101, 0x6201), 0u);
        const auto disables = bed.calls_to(kDisableProfiling);
        ASSERT_EQ(disables.size(), word != 0 ? 1u : 0u);
        if (word != 0) {
            EXPECT_EQ(disables[0].r(3), gs);
        }
    }
}

// The semaphore's and the thread's items are checked by their sign: an
// item of 0 is no failure.
TEST_F(GsProfiling, EnableTakesASemaphoreOrThreadItemOfZero) {
    plant_enable();
    const struct {
        const char* what;
        uint32_t semaphore, thread;
    } cases[] = {{"semaphore", 0, 0x6201u}, {"thread", 0x6101u, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t gs = make_record(2, 100);
        EXPECT_EQ(enable_with(gs, c.semaphore, c.thread), 0u);
        EXPECT_EQ(g().peek32(gs + 108), c.semaphore);
        EXPECT_EQ(g().peek32(gs + 116), c.thread);
        EXPECT_EQ(g().peek32(gs + 112), 0u) << "the count starts afresh";
        EXPECT_EQ(bed.printed(), "profiling 11f100\n");
    }
}

// A refused semaphore or thread: its message, -1, the refusal kept in its
// word, and the count as it was.
TEST_F(GsProfiling, EnableReportsARefusedSemaphoreOrThread) {
    plant_enable();
    const struct {
        const char* what;
        uint32_t semaphore, thread;
        uint32_t threads_made;
        std::vector<uint32_t> sites;  // every kernel call's site, in order
    } cases[] = {{"semaphore", 0xfffff501u, 0x6201u, 0, {0x1ca4c, 0x1ca94, 0x1caa8}},
                 {"thread", 0x6101u, 0xfffff502u, 1, {0x1ca4c, 0x1ca94, 0x1cac0, 0x1cac8, 0x1caf4, 0x1cb0c}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t gs = make_record(2, 100);
        bed.clear_log();
        EXPECT_EQ(enable_with(gs, c.semaphore, c.thread), 0xFFFFFFFFu);
        std::vector<uint32_t> sites;
        for (const CallRecord& r : bed.log())
            if (r.kind == CallRecord::Kind::Selector) sites.push_back(r.pc);
        EXPECT_EQ(sites, c.sites) << "each call from its own site";
        EXPECT_EQ(bed.selectors(1, 555).size(), c.threads_made);
        EXPECT_EQ(g().peek32(gs + 108), c.semaphore);
        if (c.threads_made) {
            EXPECT_EQ(g().peek32(gs + 116), c.thread);
        }
        EXPECT_EQ(g().peek32(gs + 112), 7u);
        char want[64];
        std::snprintf(want, sizeof want, "profiling 11f100\nno %s\n", c.what);
        EXPECT_EQ(bed.printed(), want);
    }
}

// The completion thread without a port: its message and the program ends.
TEST_F(GsProfiling, ThreadWithoutAPortEndsTheProgram) {
    const uint32_t gs = 0x60000;
    g().poke_string(0x11cc20, "no port\n");
    bed.kernel(172, [](PPCContext*) { return 0xFFFFFFFFu; });  // the least negative refusal
    bed.ctx()->r[3] = gs;
    const RunResult r = bed.run(kThreadProc);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(g().peek32(gs + 120), 0xFFFFFFFFu);
    EXPECT_EQ(bed.printed(), "no port\n");
    EXPECT_TRUE(bed.selectors(1, 130).empty()) << "never waits";
}

// A completion thread started without its record (r3 = 0) counts for the
// record the last enable named.
TEST_F(GsProfiling, AThreadStartedWithoutItsRecordTakesTheEnabledOne) {
    plant_enable();
    g().poke_string(0x11cc20, "no port\n");
    const uint32_t gs = make_record(2, 100);
    ASSERT_EQ(enable_with(gs, 0x6101, 0x6201), 0u);
    bed.kernel(172, [](PPCContext*) { return 0xFFFFFFFFu; });
    bed.ctx()->r[3] = 0;
    const RunResult r = bed.run(kThreadProc);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(g().peek32(gs + 120), 0xFFFFFFFFu) << "the port word of the enabled record";
}

// Port item 0 is a port like any other: the thread waits on it.
TEST_F(GsProfiling, ThreadTakesAPortItemOfZero) {
    const uint32_t gs = 0x60000;
    g().poke_string(0x11cc20, "no port\n");
    bed.kernel(172, [](PPCContext*) { return 0u; });
    bed.kernel(130, [](PPCContext*) { return 0xfffff111u; });  // then the wait fails
    bed.kernel(311, [](PPCContext*) { return 0u; });
    bed.ctx()->r[3] = gs;
    const RunResult r = bed.run(kThreadProc);
    EXPECT_TRUE(r.exited);
    ASSERT_EQ(bed.selectors(1, 130).size(), 1u);
    EXPECT_EQ(bed.selectors(1, 130)[0].r(3), 0u);
    EXPECT_EQ(bed.printed().find("no port"), std::string::npos);
}

TEST_F(GsProfiling, DisableStopsAtTheFirstFailedDeletion) {
    const uint32_t gs = 0x60000;
    std::map<uint32_t, uint32_t> answers{{0x6101, 0}, {0x6201, 0}};
    bed.kernel(kKDeleteItem, [&](PPCContext* c) { return answers[c->r[3]]; });
    // Never profiled: only the four words are zeroed.
    EXPECT_EQ(call(0x11c970, {gs}), 0u);
    EXPECT_TRUE(bed.selectors(1, kKDeleteItem).empty());

    g().poke32(gs + 124, 0x11f100);
    g().poke32(gs + 108, 0x6101);
    g().poke32(gs + 116, 0x6201);
    g().poke32(gs + 112, 3);
    answers[0x6101] = 0xfffff333u;
    EXPECT_EQ(call(0x11c970, {gs}), 0xfffff333u);
    EXPECT_EQ(g().peek32(gs + 124), 0u);
    EXPECT_EQ(g().peek32(gs + 108), 0x6101u);
    EXPECT_EQ(g().peek32(gs + 116), 0x6201u);
    // The semaphore goes, the thread's deletion fails: its word and the
    // count stay.
    answers[0x6101] = 0;
    answers[0x6201] = 0xfffff444u;
    EXPECT_EQ(call(0x11c970, {gs}), 0xfffff444u);
    EXPECT_EQ(g().peek32(gs + 108), 0u);
    EXPECT_EQ(g().peek32(gs + 116), 0x6201u);
    EXPECT_EQ(g().peek32(gs + 112), 3u);
    ASSERT_EQ(bed.selectors(1, kKDeleteItem).size(), 3u);
    EXPECT_EQ(bed.selectors(1, kKDeleteItem)[2].r(3), 0x6201u);
    answers[0x6201] = 0;
    EXPECT_EQ(call(0x11c970, {gs}), 0u);
    EXPECT_EQ(g().peek32(gs + 108), 0u);
    EXPECT_EQ(g().peek32(gs + 116), 0u);
    EXPECT_EQ(g().peek32(gs + 112), 0u);
    // A deletion answering a positive value has succeeded too: both words
    // and the count go, and the disable answers 0, not the deletion's value.
    g().poke32(gs + 108, 0x6101);
    g().poke32(gs + 116, 0x6201);
    g().poke32(gs + 112, 3);
    answers[0x6101] = 1;
    answers[0x6201] = 0x7fffffffu;
    EXPECT_EQ(call(0x11c970, {gs}), 0u);
    EXPECT_EQ(g().peek32(gs + 108), 0u);
    EXPECT_EQ(g().peek32(gs + 116), 0u);
    EXPECT_EQ(g().peek32(gs + 112), 0u);
}

// A fake graphics folio: CreateItemVA records its tag list and answers the
// next item; LookupItem gives a record with a 600-byte, 16-aligned buffer.
class GsBitmaps : public GsBed {
protected:
    void SetUp() override {
        GsBed::SetUp();
        bed.kernel(80, [this](PPCContext* c) {
            std::vector<uint32_t> tags;
            for (uint32_t i = 0;; ++i) {
                const uint32_t w = i < 7 ? c->r[4 + i] : g().peek32(c->r[1] + 8 + 4 * (i - 7));
                tags.push_back(w);
                if (i % 2 == 0 && w == 0) break;
            }
            tag_lists.push_back(tags);
            if (++created == fail_create) return fail_result;
            const uint32_t item = 0x5000u + created;
            live[item] = 0x9000u + 0x100u * created;
            g().poke32(live[item] + 60, 600);
            g().poke32(live[item] + 68, 15);
            return item;
        });
        bed.kernel(34, [this](PPCContext* c) { return live.count(c->r[3]) ? live[c->r[3]] : 0u; });
        bed.kernel(kKDeleteItem, [this](PPCContext* c) {
            deleted.push_back(c->r[3]);
            live.erase(c->r[3]);
            return delete_result.count(c->r[3]) ? delete_result[c->r[3]] : 0u;
        });
        bed.fake(kMemAllocAlignOffset, [this](PPCContext* c) {
            EXPECT_EQ(c->r[4], 0xfffu);
            c->r[3] = allocate(c->r[3], 4096);
        });
        bed.fake(kModifyGraphicsItemVA, [this](PPCContext* c) {
            EXPECT_EQ(c->r[4], 17u);
            EXPECT_EQ(c->r[6], 0u);
            if (++modified == fail_modify) {
                c->r[3] = 0xfffff555u;
                return;
            }
            if (live.count(c->r[3])) g().poke32(live[c->r[3]] + 76, c->r[5]);
            c->r[3] = modify_answers_zero ? 0 : c->r[3];
        });
    }
    std::vector<std::vector<uint32_t>> tag_lists;
    std::map<uint32_t, uint32_t> live, delete_result;
    std::vector<uint32_t> deleted;
    uint32_t created = 0, fail_create = 0, modified = 0, fail_modify = 0;
    bool modify_answers_zero = false;  // a success that names no item
    uint32_t fail_result = 0xfffff444u;  // the refused creation's answer
};

TEST_F(GsBitmaps, AllocBitmapTagsAndAlignment) {
    const uint32_t item = call(kAllocBitmap, {576, 432, 3, 0x5099});
    EXPECT_EQ(item, 0x5001u);
    ASSERT_EQ(tag_lists.size(), 1u);
    EXPECT_EQ(tag_lists[0], (std::vector<uint32_t>{10, 576, 11, 432, 12, 3, 1024, 0, 1025, 1, 1026, 0, 1280, 1, 1281,
                                                   0x5099, 0}));
    const uint32_t buffer = g().peek32(live[item] + 76);
    EXPECT_NE(buffer, 0u);
    EXPECT_EQ(buffer % 4096, 0u);

    fail_alloc = allocs + 1;
    EXPECT_EQ(call(kAllocBitmap, {8, 8, 1, 0}), 0xd55ef206u);
    EXPECT_EQ(deleted, (std::vector<uint32_t>{0x5002}));

    // The buffer not taken: it goes back, and so does the item.
    fail_modify = modified + 1;
    deleted.clear();
    bed.clear_log();
    EXPECT_EQ(call(kAllocBitmap, {8, 8, 1, 0}), 0xfffff555u);
    EXPECT_EQ(deleted, (std::vector<uint32_t>{0x5003}));
    EXPECT_EQ(bed.selectors(1, kKFreeMem).size(), 1u);
}

TEST_F(GsBitmaps, SetsWithZBufferAndTheirRollbacks) {
    const uint32_t array = 0x70000;
    EXPECT_EQ(call(kAllocBitmaps, {array, 8, 8, 1, 0, 1}), 23u);
    EXPECT_EQ(created, 0u);

    ASSERT_EQ(call(kAllocBitmaps, {array, 8, 8, 1, 2, 1}), 0u);
    const uint32_t z = g().peek32(array + 8), shared = g().peek32(array + 12);
    EXPECT_EQ(tag_lists[2][15], g().peek32(array)) << "the Z buffer's partner is the first bitmap";
    EXPECT_EQ(tag_lists[3], (std::vector<uint32_t>{10, 8, 11, 8, 12, 1, 1024, 1, 1025, 1, 0}));
    EXPECT_EQ(g().peek32(live[shared] + 76), g().peek32(live[z] + 76));

    // An attach answering 0 has not failed: the shared item is kept.
    created = 0;
    live.clear();
    deleted.clear();
    modify_answers_zero = true;
    ASSERT_EQ(call(kAllocBitmaps, {array, 8, 8, 1, 2, 1}), 0u);
    EXPECT_EQ(g().peek32(array + 12), 0x5004u);
    EXPECT_TRUE(deleted.empty());
    modify_answers_zero = false;

    // r8 = 0x100: no Z buffer.
    created = 0;
    live.clear();
    g().poke32(array + 8, 0xabcd);
    ASSERT_EQ(call(kAllocBitmaps, {array, 8, 8, 1, 2, 0x100}), 0u);
    EXPECT_EQ(g().peek32(array + 8), 0xabcdu);

    // The third colour bitmap fails: the second, then the first, go.
    created = 0;
    live.clear();
    deleted.clear();
    fail_create = 3;
    EXPECT_EQ(call(kAllocBitmaps, {array, 8, 8, 1, 3, 0}), 0xfffff444u);
    EXPECT_EQ(g().peek32(array + 8), 0xfffff444u);
    EXPECT_EQ(deleted, (std::vector<uint32_t>{0x5002, 0x5001}));

    // The shared bitmap's attachment fails: nothing is left made.
    created = 0;
    modified = 0;
    live.clear();
    deleted.clear();
    fail_create = 0;
    fail_modify = 4;
    EXPECT_EQ(call(kAllocBitmaps, {array, 8, 8, 1, 2, 1}), 0xfffff555u);
    EXPECT_TRUE(live.empty()) << live.size() << " items left";
}

// The kernel answers 0 when it makes no bitmap item: that is a failure, a
// negative code to the caller, with no item looked up or deleted and the
// set rolled back as for any other refusal.
TEST_F(GsBitmaps, NoItemFromTheKernelIsAFailure) {
    const uint32_t array = 0x70000;
    fail_result = 0;
    fail_create = 1;
    EXPECT_EQ(call(kAllocBitmap, {8, 8, 1, 0}), 0xd55ef206u);
    EXPECT_TRUE(bed.selectors(1, 34).empty()) << "no item to look up";
    EXPECT_TRUE(deleted.empty());
    EXPECT_EQ(allocs, 0u);

    // The second colour bitmap, the Z buffer, then the bitmap sharing the
    // Z buffer.
    for (const uint32_t n : {2u, 3u, 4u}) {
        SCOPED_TRACE(n);
        created = 0;
        live.clear();
        deleted.clear();
        fail_create = n;
        bed.clear_log();
        EXPECT_EQ(call(kAllocBitmaps, {array, 8, 8, 1, 2, 1}), 0xd55ef206u);
        EXPECT_TRUE(live.empty()) << live.size() << " items left";
        // Each released bitmap's buffer goes back with it.
        const auto frees = bed.selectors(1, kKFreeMem);
        EXPECT_EQ(frees.size(), deleted.size());
        for (const CallRecord& f : frees) EXPECT_EQ(f.r(4), 600u);
        EXPECT_EQ(std::count(deleted.begin(), deleted.end(), 0u), 0) << "item 0 deleted";
    }
}

// Only a negative answer is a refusal: a Z buffer numbered 0 is kept, and
// the colour bitmap sharing its memory is made and stored after it.
TEST_F(GsBitmaps, AZBufferItemOfZeroIsNoFailure) {
    const uint32_t array = 0x70000;
    uint32_t made = 0;
    bed.fake(kAllocBitmap, [&made](PPCContext* c) { c->r[3] = ++made <= 2 ? 0x6000u + made : 0u; });
    live[0] = 0x9800;
    g().poke32(0x9800 + 76, 0xabc000);
    ASSERT_EQ(call(kAllocBitmaps, {array, 8, 8, 1, 2, 1}), 0u);
    EXPECT_EQ(g().peek32(array), 0x6001u);
    EXPECT_EQ(g().peek32(array + 4), 0x6002u);
    EXPECT_EQ(g().peek32(array + 8), 0u);
    EXPECT_EQ(g().peek32(array + 12), 0x5001u);
    EXPECT_EQ(g().peek32(live[0x5001] + 76), 0xabc000u);
    EXPECT_TRUE(deleted.empty());
}

TEST_F(GsBitmaps, FreeBitmapsKeepsTheLowestResult) {
    const uint32_t array = 0x70000;
    ASSERT_EQ(call(kAllocBitmaps, {array, 8, 8, 1, 3, 0}), 0u);
    // The lowest result comes first, a smaller failure last.
    delete_result[0x5001] = 0xffffff00u;
    delete_result[0x5003] = 0xfffffff0u;
    live[0x5999] = 0x9f00;  // a live item just past the count stays
    g().poke32(array + 12, 0x5999);
    deleted.clear();
    EXPECT_EQ(call(kFreeBitmaps, {array, 3}), 0xffffff00u);
    EXPECT_EQ(deleted, (std::vector<uint32_t>{0x5001, 0x5002, 0x5003}));
    deleted.clear();
    EXPECT_EQ(call(kFreeBitmaps, {array, 3}), 0u) << "deleted items are skipped";
    EXPECT_TRUE(deleted.empty());
    EXPECT_EQ(call(kFreeBitmaps, {array, 0}), 0u) << "no items, nothing failed";
    EXPECT_TRUE(deleted.empty());
}

}  // namespace

namespace {

// The call-site words of profiling: the thread's every kernel call and the
// hook's return address, the enable's good path and its disable first, the
// disable's two deletions and the reset's wait.
TEST_F(GsProfiling, EachCallLeavesItsOwnSite) {
    const auto sites = [this] { return bed.call_sites([](const CallRecord&) { return false; }); };
    using V = std::vector<uint32_t>;
    const uint32_t gs = 0x60000;
    g().poke32(gs + 124, 0x11f100);
    g().poke32(gs + 108, 0x6001);
    g().poke32(gs + 112, 1);
    bed.fake(0x11f100);
    int messages = 0;
    bed.kernel(172, [](PPCContext*) { return 0x7001u; });
    bed.kernel(130, [&](PPCContext*) { return ++messages == 1 ? 0x8001u : 0xfffff111u; });
    bed.kernel(160, [](PPCContext*) { return 0u; });
    bed.kernel(161, [](PPCContext*) { return 0u; });
    bed.kernel(311, [](PPCContext*) { return 0u; });
    bed.ctx()->r[3] = gs;
    EXPECT_TRUE(bed.run(kThreadProc).exited);
    EXPECT_EQ(sites(), (V{0x1b09c, 0x1b0d0, 0x1b110, 0x1b128, 0x1b0d0, 0x1b0e8, 0x1b0f0, 0x1b0f8}));
    ASSERT_EQ(bed.calls_to(0x11f100).size(), 1u);
    EXPECT_EQ(bed.calls_to(0x11f100)[0].lr, 0x1b14cu);
    // Without a port: the message and the exit from their own sites.
    bed.kernel(172, [](PPCContext*) { return 0xfffff001u; });
    bed.clear_log();
    bed.ctx()->r[3] = gs;
    EXPECT_TRUE(bed.run(kThreadProc).exited);
    EXPECT_EQ(sites(), (V{0x1b09c, 0x1b0b4, 0x1b0bc}));

    // A good enable over a record still profiled: the disable first, from
    // its own site, then each kernel call from its own.
    plant_enable();
    const uint32_t rec = make_record(2, 100);
    g().poke32(rec + 124, 0x11f200);
    bed.log_rows();
    bed.clear_log();
    EXPECT_EQ(enable_with(rec, 0x6101, 0x6201), 0u);
    ASSERT_EQ(bed.calls_to(kDisableProfiling).size(), 1u);
    EXPECT_EQ(bed.calls_to(kDisableProfiling)[0].lr, 0x1ca7cu);
    EXPECT_EQ(sites(), (V{0x1ca4c, 0x1ca94, 0x1cac0, 0x1cac8, 0x1caf4}));
    bed.kernel(kKDeleteItem, [](PPCContext*) { return 0u; });
    bed.clear_log();
    EXPECT_EQ(call(kDisableProfiling, {rec}), 0u);
    EXPECT_EQ(sites(), (V{0x1c99c, 0x1c9c8}));
    bed.clear_log();
    call(kResetProfiling, {rec});
    ASSERT_EQ(bed.calls_to(kWaitIO).size(), 1u);
    EXPECT_EQ(bed.calls_to(kWaitIO)[0].lr, 0x1cbe8u);
}

}  // namespace
