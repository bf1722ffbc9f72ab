/*
 * Runs the race task from start to end with stubbed sound calls and checks which samples reach
 * which slots, what is attached in what order, and that everything is released afterwards. The
 * stubs number their results by buffer index, so a logged value shows which buffer it came from.
 * The derived fixture's fakes append to shared vectors while run_task executes, and the tests
 * compare those vectors after it returns. A test that runs the task more than once must clear or
 * plant again whatever it reads.
 */
#include "session_fixture.h"

using namespace sessionbed;

namespace {

constexpr uint32_t kBufferToSample = 0x12c7c0, kCreateAttachment = 0x173394, kGetEngine = 0x131874;
constexpr uint32_t kDeleteItem = 164;
constexpr uint32_t kRec = rc::kGameRecord;

// Phase 6 and its teardown with stub makers: buffer k holds 0x1000 + k,
// its sample is 0x5000 + k, an attachment 0xa000 + the sample.
class RaceSounds : public RaceSession {
protected:
    void SetUp() override {
        RaceSession::SetUp();
        for (uint32_t k = 0; k < 18; ++k) g().poke32(0x181b20 + 4 * k, 0x1000 + k);
        bed.fake(kBufferToSample, [](PPCContext* c) { c->r[3] = c->r[3] - 0x1000 + 0x5000; });
        // Attachment results lie well apart from samples, for example 0xa000 + 0x500d = 0xf00d, so
        // one that turned up in the list of deleted samples would show.
        bed.fake(kCreateAttachment, [this](PPCContext* c) {
            attached.push_back(c->r[4]);
            tag_lists.push_back(c->r[5]);
            c->r[3] = 0xa000 + c->r[4];
        });
        bed.fake(kGetEngine, [this](PPCContext* c) { c->r[3] = engine; });
        // On PowerPC the link register holds the address after the 4-byte call, so subtracting 4
        // gives the call's own address.
        bed.fake(0x1290f0, [this](PPCContext* c) { dsp_info_sites.push_back(c->lr - 4); });
        bed.kernel(kDeleteItem, [](PPCContext*) { return 0u; });
        g().poke32(kRec + 8552, 0x700000 + 8552);  // the ambient instrument
    }

    // Filled in call order and not emptied by run_task.
    std::vector<uint32_t> attached, tag_lists, dsp_info_sites;
    uint32_t engine = 1;
};

}  // namespace

TEST_F(RaceSounds, SlotsAttachmentsAndTeardown) {
    // Stop before the teardown to see the block as set up.
    uint32_t seen_7724 = 0, seen_8432 = 0, seen_8460 = 0, seen_7860 = 0, seen_7996 = 0, seen_8132 = 0;
    // The teardown zeroes this part of the record, so the words are copied inside a fake that is
    // called while they are still set; read after run_task they would all be 0.
    bed.fake(0x12a36c, [&](PPCContext*) {
        seen_7724 = g().peek32(kRec + 7724);
        seen_7860 = g().peek32(kRec + 7860);
        seen_7996 = g().peek32(kRec + 7996);
        seen_8132 = g().peek32(kRec + 8132);
        seen_8432 = g().peek32(kRec + 8432);
        seen_8460 = g().peek32(kRec + 8460);
    });
    // The race's voice-over marks, left set by an earlier race.
    for (uint32_t k = 0; k < 3; ++k) g().poke32(0x181e68 + 4 * k, 1);
    run_task();
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(g().peek32(0x181e68 + 4 * k), 0u) << k;
    // The four slots lie 136 bytes apart in the engine order 0, 2, 1, 3, not in numeric order.
    EXPECT_EQ(seen_7724, 0x5000u + 15) << "engine 0 first";
    EXPECT_EQ(seen_7860, 0x5000u + 9) << "engine 2 first";
    EXPECT_EQ(seen_7996, 0x5000u + 13) << "engine 1 first";
    EXPECT_EQ(seen_8132, 0x5000u + 11) << "engine 3 first";
    EXPECT_EQ(seen_8432, 0x5000u + 13);
    EXPECT_EQ(seen_8460, 0x5000u + 14);
    // Engine 1's pair (13, 14) comes first, then buffers 0 to 5, then the first sample of each
    // engine in slot order, then 17. Sample 0x500d appears twice because engine 1 is also the
    // player's choice.
    const std::vector<uint32_t> order = {0x500d, 0x500e, 0x5000, 0x5001, 0x5002, 0x5003, 0x5004, 0x5005,
                                         0x500f, 0x5009, 0x500d, 0x500b, 0x5011};
    EXPECT_EQ(attached, order);
    EXPECT_EQ(tag_lists, std::vector<uint32_t>(order.size(), 0)) << "every attachment made with no tags";
    const auto init = bed.calls_to(0x12956c);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].r(3), kRec + 7588) << "the sound module starts on the record's sound block";
    EXPECT_EQ(dsp_info_sites, std::vector<uint32_t>{0x182a0u}) << "the DSP's use is reported once the sounds are set up";
    const auto start = bed.selectors(6, 69);
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].r(3), 0x700000u + 8552);
    EXPECT_EQ(start[0].r(4), 0u) << "the ambient loop starts with no tags";
    EXPECT_EQ(start[0].pc, 0x18240u);
    EXPECT_EQ(g().peek32(0x181e58), 0x5006u);
    EXPECT_EQ(g().peek32(0x181e5c), 0x5007u);
    EXPECT_EQ(g().peek32(0x181e60), 0x5008u);
    // The three loop samples, from buffers 6 to 8 and no further.
    std::vector<uint32_t> loops;
    // The unsigned subtraction tests both ends at once: a return address of 0x1825c wraps to
    // 0xfffffffc and is left out, while 0x18260 and 0x18264 pass.
    for (const auto& c : bed.calls_to(kBufferToSample))
        if ((c.lr & 0xFFFFFu) - 0x18260u <= 4u) loops.push_back(c.r(3));
    EXPECT_EQ(loops, (std::vector<uint32_t>{0x1006, 0x1007, 0x1008}));

    std::vector<uint32_t> deleted;
    for (const auto& d : bed.selectors(1, kDeleteItem)) deleted.push_back(d.r(3));
    // All 18 samples appear once each, so 0x500d is deleted once although it was attached twice.
    const std::vector<uint32_t> want = {0x5000, 0x5001, 0x5002, 0x5003, 0x5004, 0x5005, 0x500f, 0x5010, 0x5009,
                                        0x500a, 0x500b, 0x500c, 0x500d, 0x500e, 0x5006, 0x5007, 0x5008, 0x5011};
    EXPECT_EQ(deleted, want);
    // Covers offsets 7588 to 8579, which takes in the slots checked above and the ambient
    // instrument's word at 8552.
    EXPECT_TRUE(g().all_zero(kRec + 7588, 992));
}

// Each engine choice puts its own two samples into the player's engine pair.
TEST_F(RaceSounds, EachEngineTakesItsPair) {
    // Indexed by engine; the buffers do not rise with the index, as engine 2 takes 9 and 10,
    // giving samples 0x5009 and 0x500a.
    const uint32_t pairs[4][2] = {{15, 16}, {13, 14}, {9, 10}, {11, 12}};
    for (uint32_t e = 0; e < 4; ++e) {
        SCOPED_TRACE(e);
        engine = e;
        // Without this, attached[0] and attached[1] would still be the first engine's pair on
        // later passes.
        attached.clear();
        polls = signals = 0;
        run_task();
        ASSERT_GE(attached.size(), 2u);
        EXPECT_EQ(attached[0], 0x5000u + pairs[e][0]);
        EXPECT_EQ(attached[1], 0x5000u + pairs[e][1]);
    }
}

// An engine outside 0..3 leaves the engine pair as the sound module left it.
TEST_F(RaceSounds, EngineOutsideTheRange) {
    for (uint32_t e : {4u, 7u}) {
        SCOPED_TRACE(e);
        engine = e;
        attached.clear();
        polls = signals = 0;
        // Planted on each pass because the teardown clears both words. The values match no stub
        // sample, so seeing them attached proves the pair is read from the record and was not
        // overwritten.
        g().poke32(kRec + 8432, 0x4321);
        g().poke32(kRec + 8460, 0x8765);
        run_task();
        ASSERT_GE(attached.size(), 2u);
        EXPECT_EQ(attached[0], 0x4321u);
        EXPECT_EQ(attached[1], 0x8765u);
    }
}
