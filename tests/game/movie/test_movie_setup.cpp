// The movie player's set-up and tear-down on the game's real memory zones,
// with the data-streaming calls and the subscribers standing in at their
// guest addresses (as the streaming library answers them), and the stream
// memory hooks.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/stream_maker.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;
namespace sm = tessel::testbed::stream;

// kInit and the buffer, header and memory routines run as translated code here. kPlay is faked
// throughout, and kReturnAll is faked in the VideoPlayer test.
constexpr uint32_t kVideoPlayer = 0x13c27c, kInit = 0x13cbe0, kPlay = 0x13c8d4, kReturnAll = 0x13c568,
                   kDSAlloc = 0x13b548, kDSAllocAligned = 0x13b58c, kDSFree = 0x13b5dc, kDSFreeAligned = 0x13b60c;
constexpr uint32_t kFindHeader = 0x16a7cc, kNewMsgPort = 0x16aad0, kNewDataStream = 0x168270,
                   kNewDataAcq = 0x16a4bc, kConnect = 0x166ee4, kWaitEnd = 0x166f30, kControl = 0x166e90,
                   kSetChannel = 0x166e38, kDisposeAcq = 0x16a5d0, kDisposeStream = 0x166fc4,
                   kMpegAudio = 0x160c38, kMpegVideo = 0x164cb0, kSAudio = 0x165708;
// These are guest words, not routines. The tests write the zone pointers directly, so each set-up
// can start from a known zone state without running the game's own zone initialisation.
constexpr uint32_t kZone2Next = 0x18770c, kZone1Next = 0x187710, kZone2Mark = 0x18771c, kCurrentZone = 0x187724,
                   kMinFree = 0x17d670, kSwitch = 0x180e30;
// Zone 2 hands out memory downwards from its top and zone 1 lies below it, so an allocation shows
// as kZone2Next falling from 0x900000 towards 0x600000.
constexpr uint32_t kZone2Top = 0x900000, kZone1Bottom = 0x600000;
// Scratch addresses for the arguments, all below zone 1's bottom, so that nothing the zones hand
// out can overlap them.
constexpr uint32_t kParams = 0x3f0000, kContextWord = 0x3f0100, kPath = 0x3f0200, kDisplay = 0x3f1000,
                   kWindow = 0x3f2000, kControls = 0x3f3000;
constexpr uint32_t kMpvd = sm::fourcc("MPVD"), kSnds = sm::fourcc("SNDS"), kMpau = sm::fourcc("MPAU");

struct Control {
    uint32_t type, code;
    // For the video subscriber's code 3 this holds the count, the address of the bitmap records,
    // and then the first word of four records. The tests therefore compare the bitmaps from index
    // 2 on.
    std::vector<uint32_t> block;  // the argument block's first words
};

// Every fake answers with success by default and records what it was asked. A test changes one
// answer through a field or a new fake, then reads the context, the zone pointers and the recorded
// calls to see how far the set-up got and what the clean-up undid.
class MovieSetup : public ::testing::Test {
public:
    void SetUp() override {
        g().poke32(kZone1Next, kZone1Bottom);
        g().poke32(kZone2Next, kZone2Top);
        g().poke32(kZone2Mark, kZone2Top);
        g().poke32(kCurrentZone, 1);
        g().poke32(kMinFree, 0x7fffffff);
        g().poke_string(kPath, "/data/movie.str");
        // An empty header leaves the guest's buffer untouched, so the result alone then tells the
        // set-up what was found.
        bed.fake(kFindHeader, [this](PPCContext* c) {
            if (!header.empty()) g().poke_bytes(c->r[3], header.data(), header.size());
            c->r[3] = header_result;
        });
        // The count rises before it is used: the first port is item 0x1001 with signal 0x200, the
        // second 0x1002 with 0x400. Because no port has number 0, a zero_port or refused_port of 0
        // selects none.
        bed.fake(kNewMsgPort, [this](PPCContext* c) {
            ++ports;
            if (c->r[3] != 0) g().poke32(c->r[3], 0x100u << ports);
            c->r[3] = ports == zero_port ? 0 : ports == refused_port ? 0xE146F0CDu : 0x1000 + ports;
        });
        // The count runs on across set-ups in one test, so expected items have to be worked out
        // from its current value.
        bed.kernel(171, [this](PPCContext*) { return 0x2000u + ++messages; });
        bed.kernel(119, [](PPCContext* c) { return c->r[3] == 0x405 ? 0x3001u : 0u; });
        bed.site(0x3cd5c, [](PPCContext*) { return 0x80000u; });
        // Item 0 has no record, while any other item gets the same one.
        bed.kernel(34, [](PPCContext* c) { return c->r[3] != 0 ? 0x3e0000u : 0u; });
        // The wait answers with the mask it was given, so whatever is waited for has already
        // arrived and no wait can block the test.
        bed.kernel(166, [](PPCContext* c) { return c->r[3]; });
        bed.kernel(164, [this](PPCContext* c) {
            deleted.push_back(c->r[3]);
            return 0u;
        });
        // The stream's word is written even when the result is a failure. The clean-up can then
        // meet a stream without an acquisition, which the case with result 0xE146F114 relies on.
        bed.fake(kNewDataStream, [this](PPCContext* c) {
            g().poke32(c->r[3], 0x470000);
            c->r[3] = stream_result;
        });
        bed.fake(kNewDataAcq, [](PPCContext* c) { c->r[3] = 0x5555; });
        // The argument block is copied during the call, because the caller may reuse its memory
        // afterwards.
        bed.fake(kControl, [this](PPCContext* c) {
            Control k{c->r[6], c->r[7], {}};
            const uint32_t n = c->r[6] == kMpvd && c->r[7] == 3 ? 2 : 1;
            for (uint32_t i = 0; i < n; ++i) k.block.push_back(g().peek32(c->r[8] + 4 * i));
            // The second word is followed as a pointer to records 44 bytes apart. Four are read
            // whatever the count, so a word copied past the count would show.
            if (n == 2)
                for (uint32_t i = 0; i < 4; ++i) k.block.push_back(g().peek32(k.block[1] + 44 * i));
            controls.push_back(k);
            c->r[3] = 0;
        });
        // The recorded second value is the one the header's subscriber table pairs with the type.
        bed.fake(kMpegVideo, [this](PPCContext* c) {
            subscribers.push_back({kMpvd, c->r[4]});
            EXPECT_EQ(c->r[6], 0u) << "no buffer count of its own";
            c->r[3] = 0;
        });
        bed.fake(kSAudio, [this](PPCContext* c) {
            subscribers.push_back({kSnds, c->r[4]});
            c->r[3] = 0;
        });
        bed.fake(kMpegAudio, [this](PPCContext* c) {
            subscribers.push_back({kMpau, c->r[4]});
            EXPECT_EQ(c->r[6], 8u);
            c->r[3] = 0;
        });
        for (uint32_t f : {kConnect, kWaitEnd, kSetChannel, kDisposeAcq, kDisposeStream, kPlay}) bed.fake(f);
        // A display of three bitmaps (and the two extra ones), current 2.
        g().poke32(kDisplay + 0, 3);
        // The signal VideoPlayer is expected to wait for before anything else.
        g().poke32(kDisplay + 16, 0x40);
        for (uint32_t i = 0; i < 8; ++i) g().poke32(kDisplay + 28 + 4 * i, 0xb0 + i);
        g().poke32(kDisplay + 72, 2);
    }
    TestGuest& g() { return bed.guest(); }
    // Clearing the log first makes index 0 and the call counts belong to this set-up. The ports,
    // messages, deleted, controls and subscribers records are not cleared here; a test that runs
    // several set-ups resets those it checks.
    uint32_t init() {
        bed.clear_log();
        return bed.call(kInit, {kContextWord, kParams, kPath});
    }
    // The count comes first, the bitmaps from offset 4 and the event routine at 20. That leaves
    // room for four bitmaps: a fifth would be overwritten by the event word.
    void params(std::vector<uint32_t> bitmaps) {
        for (uint32_t i = 0; i < 8; ++i) g().poke32(kParams + 4 * i, 0);
        g().poke32(kParams, static_cast<uint32_t>(bitmaps.size()));
        for (size_t i = 0; i < bitmaps.size(); ++i) g().poke32(kParams + 4 + 4 * static_cast<uint32_t>(i), bitmaps[i]);
        g().poke32(kParams + 20, 0x13b63c);
    }

    TranslatedBed bed;
    sm::Bytes header;
    // 0xE146E916 is the result that makes the set-up fall back to the default header; another
    // failure is returned to the caller.
    uint32_t header_result = 0xE146E916, stream_result = 0x4444, ports = 0, messages = 0;
    uint32_t zero_port = 0;  // the port made this many-th is item 0
    uint32_t refused_port = 0;  // the port asked for this many-th is refused
    std::vector<uint32_t> deleted;
    std::vector<Control> controls;
    std::vector<std::pair<uint32_t, uint32_t>> subscribers;
};

TEST_F(MovieSetup, AFileWithoutAStreamHeaderPlaysWithTheDefaults) {
    params({0xb2, 0xb0, 0xb1});
    g().poke32(kParams + 16, 0xb3);       // a bitmap word past the count
    g().poke32(kParams + 24, 0x1234);     // the user's value
    g().poke32(kParams + 28, 0x300000u);  // and signals
    ASSERT_EQ(init(), 0u);
    const uint32_t c = g().peek32(kContextWord);
    ASSERT_NE(c, 0u);
    EXPECT_LT(c, kZone2Top) << "from zone 2";
    // The context was the first thing taken and the pointer has only moved down since, so it lies
    // at or above the pointer.
    EXPECT_GE(c, g().peek32(kZone2Next));
    EXPECT_EQ(g().peek32(c), c);
    EXPECT_EQ(g().peek32(c + 4), 0x1234u);
    EXPECT_EQ(g().peek32(c + 32), 0x13b63cu);
    EXPECT_EQ(g().peek32(c + 36), 0x300000u);
    EXPECT_EQ(g().peek32(c + 388), 0xFFFFFFFFu);
    EXPECT_EQ(g().peek32(c + 392), 0xFFFFFFFFu);
    EXPECT_EQ(g().peek32(c + 396), 0xFFFFFFFFu);
    EXPECT_EQ(g().peek32(c + 400), 0u);
    // The header as the defaults give it, with six buffers.
    sm::Bytes expected = sm::default_stream_header(32768);
    sm::put32(expected, 0, 0);  // no chunk type or size of its own
    sm::put32(expected, 4, 0);
    sm::put32(expected, 28, 6);
    for (uint32_t at = 0; at < 244; at += 4) EXPECT_EQ(g().peek32(c + 44 + at), sm::get32(expected, at)) << at;
    // Six 32-aligned buffers of 32,768 bytes after the nodes, in one block.
    const uint32_t list = g().peek32(c + 288);
    // Each node holds the next node at offset 0 and its buffer at 8. The bound of 8 ends the walk
    // if the list is circular, and the count of six below then fails instead of the test hanging.
    uint32_t node = list, count = 0, previous = 0;
    while (node != 0 && count < 8) {
        const uint32_t buffer = g().peek32(node + 8);
        EXPECT_EQ(buffer % 32, 0u);
        if (previous != 0) {
            // 32768 is already a multiple of 32, so no padding separates the buffers.
            EXPECT_EQ(buffer, previous + 32768);
        }
        previous = buffer;
        node = g().peek32(node);
        ++count;
    }
    EXPECT_EQ(count, 6u);
    // Six nodes of 16 bytes take 96 bytes, itself a multiple of 32, so the first buffer follows
    // them directly.
    EXPECT_EQ(g().peek32(list + 8), list + 96);
    const auto streams = bed.calls_to(kNewDataStream);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].r(3), c + 292);
    EXPECT_EQ(streams[0].r(4), list);
    EXPECT_EQ(streams[0].r(5), 32768u);
    EXPECT_EQ(streams[0].r(6), uint32_t(-10));
    EXPECT_EQ(streams[0].r(7), 200u);
    EXPECT_EQ(bed.calls_to(kNewDataAcq)[0].r(4), uint32_t(-9));
    EXPECT_EQ(g().peek32(c + 296), 0x5555u);
    EXPECT_EQ(bed.calls_to(kConnect)[0].r(6), 0x5555u);
    EXPECT_EQ(bed.calls_to(kWaitEnd)[0].r(3), g().peek32(c + 312));
    EXPECT_EQ(bed.calls_to(kWaitEnd)[0].r(4), c + 320);
    // The request and end-of-stream messages: nameless, priority 0, replying to the status port.
    const auto messages_made = bed.selectors(1, 171);
    ASSERT_EQ(messages_made.size(), 2u);
    for (const CallRecord& m : messages_made) {
        EXPECT_EQ(m.r(3), 0u);
        EXPECT_EQ(m.r(4), 0u);
        EXPECT_EQ(m.r(5), g().peek32(c + 300));
    }
    // The cue: an item of its type with no tags.
    const auto cues = bed.selectors(1, 119);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_EQ(cues[0].r(3), 0x405u);
    EXPECT_EQ(cues[0].r(4), 0u);
    EXPECT_EQ(subscribers, (std::vector<std::pair<uint32_t, uint32_t>>{{kMpvd, uint32_t(-2)}, {kSnds, 10}}));
    ASSERT_EQ(controls.size(), 4u);
    EXPECT_EQ(controls[0].type, kMpvd);
    EXPECT_EQ(controls[0].code, 1u);
    EXPECT_EQ(controls[0].block, (std::vector<uint32_t>{g().peek32(c + 352)}));
    EXPECT_EQ(controls[1].code, 3u);
    EXPECT_EQ(controls[1].block[0], 3u);
    // Three bitmaps were counted, so the fourth record stays 0 although the parameters held 0xb3
    // there.
    EXPECT_EQ(std::vector<uint32_t>(controls[1].block.begin() + 2, controls[1].block.end()),
              (std::vector<uint32_t>{0xb2, 0xb0, 0xb1, 0}));
    EXPECT_EQ(controls[2].type, kSnds);
    EXPECT_EQ(controls[2].code, 0u);
    // The word is an address inside the context's own header copy, 52 bytes into it, so the
    // context must outlive this call.
    EXPECT_EQ(controls[2].block, (std::vector<uint32_t>{c + 44 + 52}));
    EXPECT_EQ(controls[3].code, 3u);
    EXPECT_EQ(controls[3].block, (std::vector<uint32_t>{0}));
    EXPECT_TRUE(bed.calls_to(kSetChannel).empty()) << "channel bit 0 is not acted on";
    // The loop's wait mask joins the status port's, the frame port's and the cue's signals. With
    // these fakes it is 0x200 | 0x400 | 0x80000 = 0x80600.
    EXPECT_EQ(g().peek32(c + 40), g().peek32(c + 304) | g().peek32(c + 356) | 0x80000u);
    // The equality above would also hold with the status signal missing from both sides, so it is
    // checked separately.
    EXPECT_NE(g().peek32(c + 304), 0u);
}

TEST_F(MovieSetup, HeaderChannelsAndFailures) {
    params({0xb0});
    // Mask 0x80000007 has bits 0, 1, 2 and 31 set, and bit 0 is skipped, which leaves channels 1,
    // 2 and 31. A size of 0x10000000 is 256 MB against 3 MB between the zone pointers. For the
    // size of 2047 it is the fake stream call that refuses, so that case tests how its status is
    // passed on.
    struct Case {
        const char* name;
        uint32_t version, buffer_size, mask;
        std::vector<std::pair<uint32_t, uint32_t>> table;  // 16 entries at most
        uint32_t stream_result, result;
        std::vector<uint32_t> channels;
    } cases[] = {
        {"channels 1, 2 and 31", 2, 32768, 0x80000007, {{kSnds, 3}}, 0x4444, 0, {1, 2, 31}},
        {"version 1", 1, 32768, 1, {{kSnds, 3}}, 0x4444, 0xE146F117, {}},
        {"an unknown type after a subscriber", 2, 32768, 1, {{kMpau, 1}, {0x41424344, 2}}, 0x4444, 0xE146F10D, {}},
        {"no subscriber", 2, 32768, 1, {}, 0x4444, 0, {}},
        {"no zero entry: sixteen subscribers", 2, 32768, 0, std::vector<std::pair<uint32_t, uint32_t>>(16, {kMpau, 0}),
         0x4444, 0, {}},
        {"buffers too large to total", 2, 0xFFFFFFF0, 1, {{kSnds, 3}}, 0x4444, 0xE146F006, {}},
        {"buffers larger than the zone", 2, 0x10000000, 1, {{kSnds, 3}}, 0x4444, 0xE146F006, {}},
        {"buffers too small for the stream", 2, 2047, 1, {{kSnds, 3}}, 0xE146F114, 0xE146F114, {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        header = sm::default_stream_header(k.buffer_size);
        sm::put32(header, 20, k.version);
        sm::put32(header, 48, k.mask);
        // An entry of zero ends the subscriber table, so the defaults are wiped first. The table
        // runs from 116 to 244, 16 entries of 8 bytes; a full one has no ending entry and must
        // stop by count.
        for (uint32_t at = 116; at < 244; at += 4) sm::put32(header, at, 0);
        for (size_t i = 0; i < k.table.size(); ++i) {
            sm::put32(header, 116 + 8 * i, k.table[i].first);
            sm::put32(header, 120 + 8 * i, k.table[i].second);
        }
        header_result = 0;
        stream_result = k.stream_result;
        subscribers.clear();
        deleted.clear();
        controls.clear();
        // A successful set-up keeps its memory, so the zone is put back by hand for the next case.
        g().poke32(kZone2Next, kZone2Top);
        // A value that is neither 0 nor a context shows that a failed set-up really writes 0 here.
        g().poke32(kContextWord, 0xdead);
        EXPECT_EQ(init(), k.result);
        std::vector<uint32_t> channels;
        for (const auto& call : bed.calls_to(kSetChannel)) {
            EXPECT_EQ(call.r(6), kSnds);
            EXPECT_EQ(call.r(8), 1u);
            EXPECT_EQ(call.r(9), 1u);
            channels.push_back(call.r(7));
        }
        EXPECT_EQ(channels, k.channels);
        if (k.result == 0) {
            EXPECT_NE(g().peek32(kContextWord), 0u);
            EXPECT_EQ(subscribers.size(), k.table.size());
            continue;
        }
        EXPECT_EQ(g().peek32(kContextWord), 0u);
        // A buffer total that wrapped or exceeded the zone could have pushed the pointer outside
        // these bounds.
        EXPECT_LE(g().peek32(kZone2Next), kZone2Top);
        EXPECT_GE(g().peek32(kZone2Next), kZone1Bottom) << "nothing below zone 1's end";
        // The clean-up deletes its five items in order, made or not.
        ASSERT_EQ(deleted.size(), 5u);
        if (k.result == 0xE146F006) {
            EXPECT_TRUE(bed.calls_to(kDisposeStream).empty()) << "no stream was made";
        }
        if (k.result == 0xE146F114) {
            // The stream's word is set but no acquisition was made: none to disconnect.
            EXPECT_EQ(bed.calls_to(kDisposeStream).size(), 1u);
            EXPECT_TRUE(bed.calls_to(kConnect).empty());
            EXPECT_TRUE(bed.calls_to(kDisposeAcq).empty());
        }
        if (k.result == 0xE146F10D) {
            // The table is walked in order: the known first entry is made before the unknown
            // second one fails, so the clean-up runs with a subscriber already there.
            EXPECT_EQ(subscribers, (std::vector<std::pair<uint32_t, uint32_t>>{{kMpau, 1}}));
            EXPECT_EQ(bed.calls_to(kDisposeAcq).size(), 1u);
            EXPECT_EQ(bed.calls_to(kDisposeStream).size(), 1u);
            // The acquisition is disconnected (connected to none) before it goes.
            const auto connects = bed.calls_to(kConnect);
            // The first connect is the set-up's own, the second the clean-up's.
            ASSERT_EQ(connects.size(), 2u);
            EXPECT_EQ(connects[1].r(5), 0x470000u);
            EXPECT_EQ(connects[1].r(6), 0u);
            // Request and end-of-stream messages, status port, frame port, cue.
            EXPECT_EQ(deleted, (std::vector<uint32_t>{0x2000 + messages - 1, 0x2000 + messages, 0x1000 + ports - 1,
                                                      0x1000 + ports, 0x3001}));
        }
    }
}

// A port or the acquisition is refused only by a negative item: item 0 is
// one like any.
TEST_F(MovieSetup, OnlyANegativeItemIsARefusal) {
    params({0xb0});
    for (const uint32_t n : {1u, 2u}) {
        SCOPED_TRACE(n);
        // zero_port is matched against this count, so it has to start again for each set-up.
        ports = 0;
        zero_port = n;
        g().poke32(kZone2Next, kZone2Top);
        EXPECT_EQ(init(), 0u);
        EXPECT_EQ(bed.calls_to(kNewDataStream).size(), 1u);
    }
    // A refused port (the status port, or the frame port) fails the set-up
    // with its status.
    zero_port = 0;
    // The refusal 0xE146F0CD has its top bit set and is negative as a signed word, which is what
    // tells it from an item.
    for (const uint32_t n : {1u, 2u}) {
        SCOPED_TRACE(n);
        ports = 0;
        refused_port = n;
        bed.clear_log();
        g().poke32(kZone2Next, kZone2Top);
        EXPECT_EQ(init(), 0xE146F0CDu);
        EXPECT_TRUE(bed.calls_to(kNewDataStream).empty());
    }
    refused_port = 0;
    // An acquisition of item 0 is no failure: the stream connects to it.
    bed.fake(kNewDataAcq, [](PPCContext* c) { c->r[3] = 0; });
    bed.clear_log();
    g().poke32(kZone2Next, kZone2Top);
    EXPECT_EQ(init(), 0u);
    // The clean-up's disconnect also passes 0 as the acquisition. A single connect shows that this
    // one came from the set-up and that no clean-up followed.
    ASSERT_EQ(bed.calls_to(kConnect).size(), 1u);
    EXPECT_EQ(bed.calls_to(kConnect)[0].r(6), 0u);
    // Nor is a stream whose request port is item 0: its acquisition follows.
    stream_result = 0;
    bed.clear_log();
    g().poke32(kZone2Next, kZone2Top);
    EXPECT_EQ(init(), 0u);
    EXPECT_EQ(bed.calls_to(kNewDataAcq).size(), 1u);
    EXPECT_EQ(bed.calls_to(kConnect).size(), 1u);
}

// A cue item or cue signal refused fails the set-up with its status before
// the frame port or the stream is made.
TEST_F(MovieSetup, ARefusedCueOrCueSignalFailsTheSetUp) {
    constexpr uint32_t kRefused = 0xE146F0CEu;
    params({0xb0});
    for (const bool signal : {false, true}) {
        SCOPED_TRACE(signal ? "cue signal" : "cue item");
        if (signal) {
            bed.site(0x3cd5c, [](PPCContext*) { return kRefused; });
        } else {
            bed.kernel(119, [](PPCContext*) { return kRefused; });
        }
        ports = 0;
        g().poke32(kZone2Next, kZone2Top);
        g().poke32(kContextWord, 0xdead);
        EXPECT_EQ(init(), kRefused);
        EXPECT_EQ(g().peek32(kContextWord), 0u);
        // The cue and its signal come between the two ports, so a refusal of either leaves the
        // count at one.
        EXPECT_EQ(ports, 1u) << "only the status port was made";
        EXPECT_TRUE(bed.calls_to(kNewDataStream).empty());
        // Both answers are put back, so the second pass is refused the signal alone.
        bed.kernel(119, [](PPCContext* c) { return c->r[3] == 0x405 ? 0x3001u : 0u; });
        bed.site(0x3cd5c, [](PPCContext*) { return 0x80000u; });
    }
}

// A stream that cannot connect, or whose end cannot be waited for, fails
// the set-up with that status before any subscriber is made.
TEST_F(MovieSetup, AStreamThatCannotConnectOrAwaitItsEndMakesNoSubscriber) {
    params({0xb0});
    for (const uint32_t step : {kConnect, kWaitEnd}) {
        SCOPED_TRACE(step);
        bed.fake(step, [](PPCContext* c) { c->r[3] = 0xE146F0ABu; });
        subscribers.clear();
        deleted.clear();
        g().poke32(kZone2Next, kZone2Top);
        g().poke32(kContextWord, 0xdead);
        EXPECT_EQ(init(), 0xE146F0ABu);
        EXPECT_TRUE(subscribers.empty());
        EXPECT_EQ(g().peek32(kContextWord), 0u);
        EXPECT_EQ(deleted.size(), 5u) << "the clean-up ran";
        // The plain fake returns, so that the next pass fails at its own step and not at this one.
        bed.fake(step);
    }
}

// The default header replaces the whole header: nothing of what the
// words held before stays.
TEST_F(MovieSetup, TheDefaultHeaderOverwritesEveryWord) {
    constexpr uint32_t kUseDefault = 0x13c498, kClean = 0x3f4000, kDirty = 0x3f5000, kHeaderSize = 244;
    // The loop runs one word past the header, to 244 inclusive; that last word is the guard
    // checked at the end.
    for (uint32_t at = 0; at <= kHeaderSize; at += 4) g().poke32(kDirty + at, 0xABABABAB);
    bed.call(kUseDefault, {kClean});
    bed.call(kUseDefault, {kDirty});
    // A word the routine skipped would keep 0xABABABAB in the dirty copy and differ from the clean
    // one.
    for (uint32_t at = 0; at < kHeaderSize; at += 4) EXPECT_EQ(g().peek32(kDirty + at), g().peek32(kClean + at)) << at;
    EXPECT_EQ(g().peek32(kDirty + kHeaderSize), 0xABABABABu) << "nothing beyond the header";
}

// The event routine's word is needed: 0 fails the set-up before the
// header is read; any other word, even 1, is kept in the context.
TEST_F(MovieSetup, AZeroEventRoutineFailsTheSetUpAndAnyOtherIsKept) {
    params({0xb0});
    for (const uint32_t event : {0u, 1u}) {
        SCOPED_TRACE(event);
        // This replaces the event word that params wrote; the rest of the parameters stay good, so
        // the result depends on this word alone.
        g().poke32(kParams + 20, event);
        g().poke32(kZone2Next, kZone2Top);
        g().poke32(kContextWord, 0xdead);
        deleted.clear();
        const uint32_t r = init();
        const uint32_t c = g().peek32(kContextWord);
        if (event == 0) {
            EXPECT_EQ(r, 0xE146F009u);
            EXPECT_EQ(c, 0u);
            EXPECT_TRUE(bed.calls_to(kFindHeader).empty());
            EXPECT_EQ(deleted.size(), 5u) << "the clean-up ran";
        } else {
            EXPECT_EQ(r, 0u);
            ASSERT_NE(c, 0u);
            EXPECT_EQ(g().peek32(c + 32), event);
            EXPECT_EQ(bed.calls_to(kFindHeader).size(), 1u);
        }
    }
}

TEST_F(MovieSetup, AHeaderReadFailureOtherThanNoHeaderIsReturnedBeforeAnythingIsMade) {
    params({0xb0});
    header = sm::default_stream_header(32768);  // a good header, but the read reports a failure
    header_result = 0xE146F003;
    EXPECT_EQ(init(), 0xE146F003u);
    // The header is read before any port or message is made, so the counts stay at zero.
    EXPECT_EQ(ports, 0u);
    EXPECT_EQ(messages, 0u);
    EXPECT_TRUE(subscribers.empty());
}

TEST_F(MovieSetup, VideoPlayerRunsOneMovieFromZoneTwoAndEmptiesIt) {
    struct Case {
        const char* name;
        uint32_t count, current, window, header_result;
        // The expected count, then four record words. Full screen starts at the current bitmap and
        // wraps: 3 bitmaps at 2 give 0xb2, 0xb0, 0xb1. A window uses index 3 + 1, so 0xb4 twice.
        // Six at 1 stop after four, 0xb1 to 0xb4.
        std::vector<uint32_t> bitmaps;
        bool plays;
    } cases[] = {
        {"full screen, 3 bitmaps at 2", 3, 2, 0, 0xE146E916, {3, 0xb2, 0xb0, 0xb1, 0}, true},
        {"a window: bitmap N + 1 twice", 3, 2, kWindow, 0xE146E916, {2, 0xb4, 0xb4, 0, 0}, true},
        {"six display bitmaps keep to four", 6, 1, 0, 0xE146E916, {4, 0xb1, 0xb2, 0xb3, 0xb4}, true},
        {"a missing file", 3, 2, 0, 0xFFFFFFFF, {}, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        g().poke32(kDisplay, k.count);
        g().poke32(kDisplay + 72, k.current);
        header_result = k.header_result;
        controls.clear();
        // The old value differs from both 0 and the window, so the player has to write the word
        // even for a full-screen movie.
        g().poke32(0x18aa7c, 0xdead);
        bed.fake(kReturnAll);
        uint32_t switch_at_play = 0, window_at_play = 0xdead;
        // The switch and the window are cleared again before VideoPlayer returns, so they can be
        // seen only from inside the play call. The fake refers to this pass's locals and is
        // therefore installed anew each time.
        bed.fake(kPlay, [&](PPCContext* c) {
            switch_at_play = g().peek32(kSwitch);
            window_at_play = g().peek32(0x18aa7c);
            c->r[3] = 0;
        });
        bed.clear_log();
        testing::internal::CaptureStderr();
        bed.call(kVideoPlayer, {kDisplay, kPath, k.window, 80, kControls});
        const std::string lines = testing::internal::GetCapturedStderr();
        // A movie that played to its end says nothing; one never set up says why.
        EXPECT_EQ(lines.find("[movie]") != std::string::npos, !k.plays) << lines;
        EXPECT_EQ(bed.calls_to(kPlay).size(), k.plays ? 1u : 0u);
        if (k.plays) {
            EXPECT_EQ(switch_at_play, 1u) << "stream memory from the zone while the movie plays";
            EXPECT_EQ(window_at_play, k.window) << "the movie's window published while it plays";
            ASSERT_GE(controls.size(), 2u);
            EXPECT_EQ(controls[1].block[0], k.bitmaps[0]);
            EXPECT_EQ(std::vector<uint32_t>(controls[1].block.begin() + 2, controls[1].block.end()),
                      std::vector<uint32_t>(k.bitmaps.begin() + 1, k.bitmaps.end()));
            // The context is read after the tear-down: giving the zone back moves its pointer but
            // leaves the bytes in place.
            EXPECT_EQ(g().peek32(bed.calls_to(kPlay)[0].r(3) + 32), 0x13b63cu)
                << "the event routine's word stays";
            const auto returned = bed.calls_to(kReturnAll);
            ASSERT_EQ(returned.size(), 1u) << "the tear-down gives the frames back once";
            EXPECT_EQ(returned[0].r(3), bed.calls_to(kPlay)[0].r(3));
            EXPECT_EQ(returned[0].r(4), 1u);
        }
        const auto waits = bed.selectors(1, 166);
        ASSERT_FALSE(waits.empty());
        EXPECT_EQ(waits[0].r(3), 0x40u) << "started on a display signal";
        // These last checks hold for the missing file too, so a movie that could not be set up
        // must leave the same state behind as one that played.
        EXPECT_EQ(g().peek32(kZone2Next), kZone2Top) << "zone 2 back at its mark";
        EXPECT_EQ(g().peek32(kCurrentZone), 2u);
        EXPECT_EQ(g().peek32(kSwitch), 0u);
        EXPECT_EQ(g().peek32(0x18aa7c), 0u) << "no movie window left published";
        EXPECT_EQ(g().peek32(0x18aa80), kDisplay);
        EXPECT_EQ(g().peek32(0x18aa84), 80u);
        EXPECT_EQ(g().peek32(0x18aa88), kControls);
    }
}

// A buffer list has at least two nodes: fewer allocate nothing and give 0;
// two are linked, each pointing at its 32-byte aligned buffer after the
// nodes.
TEST(MovieBufferList, NeedsTwoNodesAndLinksThemToTheirBuffers) {
    TranslatedBed bed;
    constexpr uint32_t kCreate = 0x13c3e4, kAllocAlign = 0x1260c4, kBlock = 0x700000;
    std::vector<uint32_t> sizes;
    bed.fake(kAllocAlign, [&](PPCContext* c) {
        sizes.push_back(c->r[3]);
        c->r[3] = kBlock;
    });
    // The count is compared as a signed number, so -1 counts as too few and not as a huge list.
    for (int32_t count : {-1, 0, 1}) EXPECT_EQ(bed.call(kCreate, {static_cast<uint32_t>(count), 100}), 0u) << count;
    EXPECT_TRUE(sizes.empty());
    ASSERT_EQ(bed.call(kCreate, {2, 100}), kBlock);
    // Two nodes of 16 bytes make 32, and each size of 100 is rounded up to 128, 288 bytes in all.
    EXPECT_EQ(sizes, std::vector<uint32_t>{32 + 2 * 128});
    EXPECT_EQ(bed.guest().peek32(kBlock), kBlock + 16);
    EXPECT_EQ(bed.guest().peek32(kBlock + 8), kBlock + 32);
    // The last node's link is 0, which ends the list.
    EXPECT_EQ(bed.guest().peek32(kBlock + 16), 0u);
    EXPECT_EQ(bed.guest().peek32(kBlock + 24), kBlock + 32 + 128);
}

// The block's total is asked for up to the last size that fits in 32 bits;
// one that comes to 2^32 exactly (three nodes of 0x55555540 bytes after a
// 64-byte head) is refused before any allocation.
TEST(MovieBufferList, ATotalPast32BitsIsRefusedBeforeAllocating) {
    TranslatedBed bed;
    constexpr uint32_t kCreate = 0x13c3e4, kAllocAlign = 0x1260c4;
    std::vector<uint32_t> sizes;
    bed.fake(kAllocAlign, [&](PPCContext* c) {
        sizes.push_back(c->r[3]);
        c->r[3] = 0;
    });
    // The allocator gives 0 here as well, so the result cannot tell a request from a refusal; the
    // recorded size does. Three nodes take 48 bytes, rounded to 64, and the total is 0xFFFFFFA0.
    EXPECT_EQ(bed.call(kCreate, {3, 0x55555520}), 0u);
    EXPECT_EQ(sizes, std::vector<uint32_t>{64 + 3 * 0x55555520u});
    sizes.clear();
    // 0x55555521 rounds up to 0x55555540, three of which plus 64 come to 2^32. Rounding 0xFFFFFFFF
    // up to a multiple of 32 already passes 32 bits by itself.
    for (uint32_t size : {0x55555521u, 0x55555540u, 0xFFFFFFFFu}) {
        EXPECT_EQ(bed.call(kCreate, {3, size}), 0u) << size;
        EXPECT_TRUE(sizes.empty()) << size;
    }
}

// A zone that cannot give the block gives 0 and writes no node anywhere,
// not even at the null address.
TEST(MovieBufferList, NoBlockWritesNoNodes) {
    TranslatedBed bed;
    constexpr uint32_t kCreate = 0x13c3e4, kAllocAlign = 0x1260c4;
    bed.fake(kAllocAlign, [](PPCContext* c) { c->r[3] = 0; });
    // Six nodes would cover the first 96 bytes if they were linked from address 0. Each word's
    // pattern includes its address, so a misplaced copy would show as well.
    for (uint32_t at = 0; at < 6 * 16; at += 4) bed.guest().poke32(at, 0x5A5A0000u + at);
    EXPECT_EQ(bed.call(kCreate, {6, 32768}), 0u);
    EXPECT_EQ(bed.calls_to(kAllocAlign).size(), 1u);
    for (uint32_t at = 0; at < 6 * 16; at += 4) EXPECT_EQ(bed.guest().peek32(at), 0x5A5A0000u + at) << at;
}

TEST_F(MovieSetup, StreamMemoryComesFromTheZoneWhileTheSwitchIsSet) {
    g().poke32(kCurrentZone, 2);
    g().poke32(kSwitch, 1);
    const uint32_t a = bed.call(kDSAlloc, {100, 0x100});
    EXPECT_EQ(a % 8, 0u);
    // The request of 100 is rounded up to 104, a multiple of 8, and taken from the zone's top.
    EXPECT_GE(a, kZone2Top - 104);
    const uint32_t b = bed.call(kDSAllocAligned, {100, 0x300, 32});
    EXPECT_EQ(b % 32, 0u);
    EXPECT_LT(b, a);
    // The frees below must leave this pointer alone: while the switch is set they do nothing, and
    // the memory comes back when the whole zone is reset.
    const uint32_t mark = g().peek32(kZone2Next);
    bed.clear_log();
    EXPECT_EQ(bed.call(kDSFree, {a, 100}), a) << "r3 as it came";
    EXPECT_EQ(bed.call(kDSFreeAligned, {b, 100}), b);
    EXPECT_EQ(g().peek32(kZone2Next), mark);
    // Ordinals 3 and 2 are the kernel's free and allocate, which the same routines use once the
    // switch is off.
    EXPECT_TRUE(bed.selectors(1, 3).empty());
    EXPECT_TRUE(bed.selectors(1, 2).empty());

    g().poke32(kSwitch, 0);
    // For the two frees, size holds the address and flags the size. The aligned allocation passes
    // the kernel its alignment less one, so 32 becomes 31 and 1 becomes 0, and sizes go through
    // unrounded.
    struct Case {
        uint32_t fn, size, flags, align, ordinal;
        std::vector<uint32_t> args;
    } cases[] = {
        {kDSAlloc, 100, 0x100, 0, 2, {100, 0x100}},
        {kDSAllocAligned, 100, 0x100, 32, 35, {100, 0x100, 31, 0}},
        {kDSAllocAligned, 100, 0, 1, 35, {100, 0, 0, 0}},
        {kDSFree, 0x500000, 64, 0, 3, {0x500000, 64}},
        {kDSFreeAligned, 0x500000, 0xFFFFFFFF, 0, 3, {0x500000, 0xFFFFFFFF}},
    };
    for (const auto& k : cases) {
        bed.clear_log();
        bed.kernel(k.ordinal, [](PPCContext*) { return 0x520000u; });
        bed.call(k.fn, {k.size, k.flags, k.align});
        const auto calls = bed.selectors(1, k.ordinal);
        ASSERT_EQ(calls.size(), 1u) << k.ordinal;
        for (size_t i = 0; i < k.args.size(); ++i) EXPECT_EQ(calls[0].r(3 + uint32_t(i)), k.args[i]) << i;
        // The default answer is restored so that one case's fake cannot serve the next.
        bed.default_kernel(k.ordinal);
    }
    // With the switch off, none of these calls may take from the zone or give back to it.
    EXPECT_EQ(g().peek32(kZone2Next), mark);
}

}  // namespace
