#include <gtest/gtest.h>

#include "host/vbl_pacer.h"

using tessel::timing::VblPacer;

// On-time calls step the deadline 333, 333, 334 (ns past 16,683,000) and the
// three-tick cycle repeats, so three ticks take exactly 50,050,000 ns.
TEST(VblPacer, CadenceTable) {
    VblPacer p;
    const uint64_t t0 = 1'000'000'000;
    ASSERT_TRUE(p.due(t0));
    EXPECT_EQ(p.next, t0 + 16'683'333);
    EXPECT_EQ(p.phase, 20'000u);

    const uint64_t steps[] = {16'683'333, 16'683'334, 16'683'333, 16'683'333, 16'683'334, 16'683'333, 16'683'333,
                              16'683'334};
    for (uint64_t step : steps) {
        uint64_t before = p.next;
        ASSERT_TRUE(p.due(before));  // exactly at the deadline is due
        EXPECT_EQ(p.next - before, step);
        EXPECT_TRUE(p.phase == 0 || p.phase == 20'000 || p.phase == 40'000);
    }
    // 1 + 8 ticks from t0: three whole cycles are exact.
    VblPacer q;
    q.due(0);
    for (int i = 0; i < 3; ++i) q.due(q.next);
    EXPECT_EQ(q.next, 16'683'333u + 50'050'000u);
}

TEST(VblPacer, EarlyCallChangesNothing) {
    VblPacer p;
    p.due(500);
    VblPacer before = p;
    EXPECT_FALSE(p.due(p.next - 1));
    EXPECT_EQ(p.next, before.next);
    EXPECT_EQ(p.phase, before.phase);
}

// Lagging less than a period keeps the rhythm; a whole period or more
// re-anchors to now + 16,683,333 with phase 20,000.
TEST(VblPacer, LagAndReanchor) {
    struct Case {
        uint64_t lag_ns;
        bool reanchor;
    } cases[] = {{10'000'000, false}, {20'000'000, true}, {600'000'000, true}, {16'683'334, true}, {16'683'333, false}};
    for (const auto& c : cases) {
        VblPacer p;
        p.due(0);
        p.due(p.next);  // phase now 40,000
        const uint64_t deadline = p.next;
        const uint64_t now = deadline + c.lag_ns;
        ASSERT_TRUE(p.due(now)) << c.lag_ns;
        if (c.reanchor) {
            EXPECT_EQ(p.next, now + 16'683'333) << c.lag_ns;
            EXPECT_EQ(p.phase, 20'000u) << c.lag_ns;
        } else {
            EXPECT_EQ(p.next, deadline + 16'683'334) << c.lag_ns;
            EXPECT_EQ(p.phase, 0u) << c.lag_ns;
        }
        EXPECT_FALSE(p.due(now)) << "one VBL per call, no backlog";
    }
}

TEST(VblPacer, AdvanceStepsWithoutCheck) {
    VblPacer p;
    p.due(0);
    p.advance();
    p.advance();
    EXPECT_EQ(p.next, 16'683'333u * 3 + 1);
    EXPECT_EQ(p.phase, 0u);
}
