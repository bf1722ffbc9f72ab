// Subscriber messages: the data-message queue, the answer to a message,
// the choice of template tag for every sample format, and the lazy template
// table (a failed load kept, never retried).
#include <gtest/gtest.h>

#include <vector>

#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

// These are entry addresses in the translated program, called through bed.call with the arguments
// in order, the first landing in r3.
constexpr uint32_t kAddTail = 0x162830, kGetNext = 0x162870, kReply = 0x1628a0, kGetTag = 0x1628e0,
                   kGetItem = 0x162af0, kLoadTemplates = 0x162b68;
// This marks a single call site rather than a routine's entry, so TemplateTable can script the one
// load call made here while the lookup around it runs for real.
constexpr uint32_t kLoadSite = 0x62b3c;
// Each code is four ASCII characters in one word, first character in the high byte: 0x53 0x51 0x44
// 0x32 spells SQD2.
constexpr uint32_t kSqd2 = 0x53514432, kSqs2 = 0x53515332, kCbd2 = 0x43424432, kAdp4 = 0x41445034, kNone = 0x4E4F4E45;
constexpr uint32_t kNoTag = 0xFFFFFFFF;

// The queue is two words, head at +0 and tail at +4, and messages chain through their word at +12.
// Appending answers 1 when the queue was empty and 0 otherwise.
TEST(DataMsgQueue, AppendsLinksAndRemovesInOrder) {
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    const uint32_t q = 0x400000, a = 0x401000, b = 0x401100;
    // Stale links: appending must overwrite them with 0, or a walk would run past the tail.
    g.poke32(a + 12, 0xdead);
    g.poke32(b + 12, 0xbeef);
    g.poke32(12, 0x401200);  // where a null message's link would be: an empty queue never reads it
    EXPECT_EQ(bed.call(kGetNext, {q}), 0u);
    EXPECT_EQ(g.peek32(q), 0u);
    EXPECT_EQ(bed.call(kAddTail, {q, a}), 1u);
    EXPECT_EQ(g.peek32(q), a);
    EXPECT_EQ(g.peek32(q + 4), a);
    EXPECT_EQ(g.peek32(a + 12), 0u);
    EXPECT_EQ(bed.call(kAddTail, {q, b}), 0u);
    EXPECT_EQ(g.peek32(a + 12), b);
    EXPECT_EQ(g.peek32(b + 12), 0u);
    EXPECT_EQ(g.peek32(q + 4), b);
    EXPECT_EQ(bed.call(kGetNext, {q}), a);
    EXPECT_EQ(g.peek32(q), b);
    EXPECT_EQ(g.peek32(q + 4), b);
    // Removing the last message has to clear the tail as well as the head, so no later append
    // links onto a message already handed out.
    EXPECT_EQ(bed.call(kGetNext, {q}), b);
    EXPECT_EQ(g.peek32(q), 0u);
    EXPECT_EQ(g.peek32(q + 4), 0u);
    EXPECT_EQ(bed.call(kGetNext, {q}), 0u);
}

// The item to answer comes from the message's word at +4. The kernel's own result, here a negative
// one, must reach the caller unchanged.
TEST(SubscriberReply, AnswersThroughTheMessageItemWithTheRecord) {
    TranslatedBed bed;
    bed.expect_plain_returns();
    bed.guest().poke32(0x400004, 0x2345);
    bed.kernel(147, [](PPCContext*) { return 0xFFFFFFF1u; });
    EXPECT_EQ(bed.call(kReply, {0x400000, 0xE146F119}), 0xFFFFFFF1u);
    const auto replies = bed.selectors(1, 147);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].r(3), 0x2345u);
    EXPECT_EQ(replies[0].r(4), 0xE146F119u);
    EXPECT_EQ(replies[0].r(5), 0x400000u);
    EXPECT_EQ(replies[0].r(6), 28u);
}

TEST(TemplateTag, EveryFormatHasItsTag) {
    // For the compressed formats 22050 Hz picks one tag and every other rate listed the second;
    // the sample width plays no part. Uncompressed tags are built bytewise: 0x01020201 is two
    // channels, 02 for 22050 Hz, 01 for 16 bits. At 8 bits 32000 Hz shares the 44100 Hz tag, but
    // at 16 bits it has none.
    struct Row {
        uint32_t channels, compression, bits, rate, tag;
    } rows[] = {
        {1, kSqd2, 16, 22050, 3},           {1, kSqd2, 8, 44100, 1},
        {1, kAdp4, 16, 22050, 5},           {1, kAdp4, 16, 32000, 4},
        {1, kSqs2, 8, 22050, 9},            {1, kSqs2, 16, 44100, 7},
        {1, kCbd2, 16, 22050, 13},          {1, kCbd2, 16, 11025, 11},
        {1, kNone, 8, 22050, 0x01010202},   {1, kNone, 8, 32000, 0x01010102},
        {1, kNone, 16, 22050, 0x01010201},  {1, kNone, 16, 44100, 0x01010101},
        {1, kNone, 16, 32000, kNoTag},      {2, kSqd2, 16, 22050, 2},
        {2, kSqd2, 16, 44100, 0},           {2, kSqs2, 16, 22050, 2},
        {2, kSqs2, 8, 32000, 0},            {2, kCbd2, 16, 22050, 12},
        {2, kCbd2, 16, 44100, 10},          {2, kNone, 8, 22050, 0x01020202},
        {2, kNone, 8, 44100, 0x01020102},   {2, kNone, 16, 22050, 0x01020201},
        {2, kNone, 16, 44100, 0x01020101},  {2, kNone, 16, 48000, kNoTag},
        {2, kAdp4, 8, 22050, kNoTag},       {2, kAdp4, 16, 44100, kNoTag},
        {3, kNone, 16, 44100, kNoTag},      {0, kSqd2, 16, 22050, kNoTag},
        {0xFFFFFFFF, kNone, 8, 22050, kNoTag},
    };
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    // The format description sits 36 bytes into the chunk. Every row rewrites all four words poked
    // below, so nothing carries over from the row before.
    const uint32_t chunk = 0x400000, d = chunk + 36;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.channels << " ch " << std::hex << r.compression << std::dec << " "
                                        << r.bits << " bits " << r.rate << " Hz");
        g.poke32(d + 4, r.bits);
        g.poke32(d + 8, r.rate);
        g.poke32(d + 12, r.channels);
        g.poke32(d + 16, r.compression);
        EXPECT_EQ(bed.call(kGetTag, {d}), r.tag);
    }
}

// A subscriber context whose table copy has three entries: tags 7, 0x01010101
// (whose load fails) and 9.
class TemplateTable : public ::testing::Test {
public:
    // Table entries are 12 bytes: tag, loaded item, then the address passed to the load. The item
    // word stays 0 here, which means not loaded yet.
    void SetUp() override {
        bed.expect_plain_returns();
        g().poke32(kCtx + 576, kTable);
        const uint32_t tags[] = {7, 0x01010101, 9};
        for (uint32_t i = 0; i < 3; ++i) {
            g().poke32(kTable + 12 * i, tags[i]);
            g().poke32(kTable + 12 * i + 8, 0x420000 + 0x100 * i);
        }
        bed.site(kLoadSite, [this](PPCContext* c) {
            loads.push_back(c->r[3]);
            EXPECT_EQ(c->r[4], 0u);
            // The item encodes its source, so a mix-up shows: 0x420200 loads as 0x7200.
            return c->r[3] == 0x420100 ? 0xD52BF0A1u : 0x7000 + c->r[3] - 0x420000;
        });
    }
    TestGuest& g() { return bed.guest(); }
    static constexpr uint32_t kCtx = 0x400000, kTable = 0x410000;
    TranslatedBed bed;
    // Records every load attempt in order, which is how the tests tell a kept result from a
    // repeated load.
    std::vector<uint32_t> loads;
};

TEST_F(TemplateTable, LoadsOnFirstUseAndKeepsItemsAndFailures) {
    EXPECT_EQ(bed.call(kGetItem, {kCtx, 9, 3}), 0x7200u);
    EXPECT_EQ(bed.call(kGetItem, {kCtx, 9, 3}), 0x7200u);
    // Tag 9 is entry 2, so its item word is at 12 * 2 + 4 = 28.
    EXPECT_EQ(g().peek32(kTable + 28), 0x7200u);
    EXPECT_EQ(bed.call(kGetItem, {kCtx, 0x01010101, 3}), 0xD52BF0A1u);
    // The failure code fills the item word just as an item would, so the second request returns it
    // without another load.
    EXPECT_EQ(bed.call(kGetItem, {kCtx, 0x01010101, 3}), 0xD52BF0A1u);
    EXPECT_EQ(g().peek32(kTable + 16), 0xD52BF0A1u);
    EXPECT_EQ(loads, (std::vector<uint32_t>{0x420200, 0x420100}));
}

TEST_F(TemplateTable, AnUnknownTagOrAShortCountFindsNothing) {
    EXPECT_EQ(bed.call(kGetItem, {kCtx, 5, 3}), 0xE146F121u);
    // The third argument limits the search: with a count of 2, entry 2 holding tag 9 is out of
    // reach.
    EXPECT_EQ(bed.call(kGetItem, {kCtx, 9, 2}), 0xE146F121u);
    EXPECT_EQ(bed.call(kGetItem, {kCtx, 7, 0}), 0xE146F121u);
    EXPECT_TRUE(loads.empty());
}

TEST_F(TemplateTable, ListLoadsInOrderAndStopsAtTheFirstFailure) {
    const uint32_t list = 0x430000;
    g().poke32(list, 0);
    // A tag behind the terminator, which would show up in loads if the 0 did not end the list.
    g().poke32(list + 4, 9);
    EXPECT_EQ(bed.call(kLoadTemplates, {kCtx, list, 3}), 0u);  // a list that starts with 0 loads nothing
    EXPECT_TRUE(loads.empty());
    const uint32_t tags[] = {9, 0x01010101, 7, 0};
    for (uint32_t i = 0; i < 4; ++i) g().poke32(list + 4 * i, tags[i]);
    EXPECT_EQ(bed.call(kLoadTemplates, {kCtx, list, 3}), 0xD52BF0A1u);
    EXPECT_EQ(loads, (std::vector<uint32_t>{0x420200, 0x420100}));
    EXPECT_EQ(g().peek32(kTable + 4), 0u);  // tag 7 not attempted
    // The list is now 9, 7, 0. Tag 9 still has its item from the earlier pass, so only tag 7
    // causes a load.
    g().poke32(list + 4, 7);
    g().poke32(list + 8, 0);
    loads.clear();
    EXPECT_EQ(bed.call(kLoadTemplates, {kCtx, list, 3}), 0u);
    EXPECT_EQ(loads, (std::vector<uint32_t>{0x420000}));
}

}  // namespace
