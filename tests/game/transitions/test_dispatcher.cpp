// The transition dispatcher's type and random tables, and the contract
// every effect shares: the set-up list, the frame skeleton and the six
// failure messages.
#include <algorithm>

#include "game/transitions/transitions.h"
#include "transition_fixture.h"

namespace {
using namespace transtest;

class Dispatcher : public TransitionTest {
protected:
    Dispatcher() {
        for (uint32_t fn : {kWipe, kScroll, kStripes, kGrid, kSquare1, kSquare2, kRotate}) bed.fake(fn);
    }
    // The effect calls the dispatcher made.
    std::vector<CallRecord> effect_calls() const {
        std::vector<CallRecord> out;
        for (const auto& c : bed.log())
            if (c.kind == CallRecord::Kind::Guest && c.addr != kRand) out.push_back(c);
        return out;
    }
};

TEST_F(Dispatcher, TypeAndRandomTables) {
    struct Case {
        uint32_t type;
        uint32_t rand;  // type 2's draw
        uint32_t effect, r7;  // effect 0: none
    } const cases[] = {
        {17, 0, 0, 0},          {0xffffffff, 0, 0, 0},  {0, 0, 0, 0},        {1, 0, 0, 0},
        {3, 0, kWipe, 0},       {4, 0, kWipe, 1},       {6, 0, kWipe, 3},    {7, 0, kScroll, 0},
        {8, 0, kScroll, 1},     {10, 0, kScroll, 3},    {11, 0, kStripes, 11}, {12, 0, kGrid, 12},
        {13, 0, kSquare1, 13},  {14, 0, kSquare2, 14},  {15, 0, kRotate, 0}, {16, 0, kRotate, 1},
        {2, 27, kRotate, 1},    {2, 14 * 5 + 8, kStripes, 2}, {2, 0, kScroll, 0}, {2, 3, kScroll, 3},
        {2, 4, kWipe, 0},       {2, 7, kWipe, 3},       {2, 9, kGrid, 2},    {2, 10, kSquare1, 2},
        {2, 11, kSquare2, 2},   {2, 12, kRotate, 0},
        // Every other entry of both tables.
        {5, 0, kWipe, 2},       {9, 0, kScroll, 2},     {2, 1, kScroll, 1},  {2, 2, kScroll, 2},
        {2, 5, kWipe, 1},       {2, 6, kWipe, 2},
        {2, 0x80000005u, 0, 0},  // a negative remainder draws nothing
    };
    for (const Case& c : cases) {
        bed.clear_log();
        rand_values = {c.rand};
        rand_calls = 0;
        run(kDoTrans, c.type);
        EXPECT_EQ(rand_calls, c.type == 2 ? 1u : 0u) << c.type;
        const auto calls = effect_calls();
        if (c.effect == 0) {
            EXPECT_TRUE(calls.empty()) << c.type << " " << c.rand;
            // Nothing is called, not even a function that is absent: r3
            // is left as the draw (or the caller) left it.
            EXPECT_EQ(bed.ctx()->r[3], c.type == 2 ? c.rand : kGs) << c.type << " " << c.rand;
            continue;
        }
        ASSERT_EQ(calls.size(), 1u) << c.type;
        EXPECT_EQ(calls[0].addr, c.effect) << c.type << " " << c.rand;
        EXPECT_EQ(calls[0].r(7), c.r7) << c.type << " " << c.rand;
        EXPECT_EQ(calls[0].r(3), kGs);
        EXPECT_EQ(calls[0].r(4), kOldItem);
        EXPECT_EQ(calls[0].r(5), kNewItem);
        EXPECT_EQ(calls[0].r(6), kSpareItem);
    }
    EXPECT_TRUE(dests.empty());
}

using Contract = TransitionTest;

TEST_F(Contract, SetupListAndSkeleton) {
    run(kWipe, 1);
    ASSERT_EQ(lists.size(), 31u);
    EXPECT_EQ(body(lists[0]), setup_list());
    // The set-up goes to the spare; the frames alternate, ending on the old.
    ASSERT_EQ(dests.size(), 31u);
    EXPECT_EQ(dests[0], kSpareItem);
    for (size_t i = 0; i < 30; ++i) EXPECT_EQ(dests[i + 1], i % 2 == 0 ? kSpareItem : kOldItem) << i;
    EXPECT_EQ(begins, 29u);
    EXPECT_EQ(ends, 30u);
    // The order of one frame: begin, destination, send, end.
    std::vector<uint32_t> order;
    for (const auto& c : bed.log())
        if (c.kind == CallRecord::Kind::Guest) order.push_back(c.addr);
    const std::vector<uint32_t> head = {kSetDest, kSendList, kSetDest, kSendList, kEndFrame,
                                        kBeginFrame, kSetDest, kSendList, kEndFrame};
    ASSERT_GE(order.size(), head.size());
    EXPECT_EQ(std::vector<uint32_t>(order.begin(), order.begin() + head.size()), head);
    EXPECT_TRUE(bed.printed().empty());
}

// The set-up list has its fixed words however many a caller asks for:
// fewer are cut short, more are not made up.
TEST_F(Contract, TheSetupListStopsAtItsOwnWords) {
    namespace tr = tessel::game::transitions;
    const auto words = setup_list();
    for (uint32_t count : {10u, static_cast<uint32_t>(words.size()), static_cast<uint32_t>(words.size()) + 1}) {
        SCOPED_TRACE(count);
        g().poke32(kGs + 8, kList);
        for (uint32_t a = kList; a < kList + 4 * 64; a += 4) g().poke32(a, 0x5a5a5a5a);
        bed.sync();
        tr::begin_setup(bed.ctx(), 0x134cb8, kGs, kSpareItem, {kOldPixels, kNewPixels}, count);
        const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(words.size()));
        EXPECT_EQ(g().peek32(kGs + 8), kList + 4 * n);
        for (uint32_t i = 0; i < n; ++i) EXPECT_EQ(g().peek32(kList + 4 * i), words[i]) << i;
        EXPECT_EQ(g().peek32(kList + 4 * n), 0x5a5a5a5au);
    }
}

// Each failing graphics-state call prints its own message, by the place
// that failed, and the effect runs all its frames.
TEST_F(Contract, FailureMessages) {
    using F = std::function<uint32_t(size_t)>;
    const F fail = [](size_t) { return 0x80000001u; };
    struct Case {
        const char* text;
        size_t count;
        std::function<void(Contract&)> set;
    } const cases[] = {
        {transition_image::kSetupDestText, 1, [](Contract& t) { t.set_dest_result = [](size_t n) { return n == 0 ? 0xffffffffu : 0u; }; }},
        {transition_image::kSetupSendText, 1, [](Contract& t) { t.send_result = [](size_t n) { return n == 0 ? 0xffffffffu : 0u; }; }},
        {transition_image::kBeginFrameText, 29, [fail](Contract& t) { t.begin_result = fail; }},
        {transition_image::kFrameDestText, 30, [](Contract& t) { t.set_dest_result = [](size_t n) { return n > 0 ? 0xffffffffu : 0u; }; }},
        {transition_image::kFrameSendText, 30, [](Contract& t) { t.send_result = [](size_t n) { return n > 0 ? 0xffffffffu : 0u; }; }},
        {transition_image::kEndFrameText, 30, [fail](Contract& t) { t.end_result = fail; }},
    };
    for (const Case& c : cases) {
        set_dest_result = send_result = begin_result = end_result = nullptr;
        lists.clear();
        dests.clear();
        begins = ends = 0;
        bed.clear_printed();
        c.set(*this);
        run(kScroll, 0);
        EXPECT_EQ(printed_count(c.text), c.count) << c.text;
        EXPECT_EQ(bed.printed().size(), c.count * std::string(c.text).size()) << c.text;
        EXPECT_EQ(lists.size(), 31u) << c.text;
    }
}

}  // namespace
