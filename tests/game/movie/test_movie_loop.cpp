// The movie's playback loop on a scripted kernel: the wake-ups, the ports'
// messages and the cue are played in order, the event routine and the
// data-stream requests stand in at their guest addresses.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kPlay = 0x13c8d4, kReturnAll = 0x13c568, kEvent = 0x13b63c;
constexpr uint32_t kPreroll = 0x166cb0, kStart = 0x166cfc, kStop = 0x166d48, kWaitEnd = 0x166f30;
constexpr uint32_t kCtx = 0x400000, kMsgRecs = 0x410000, kFrames = 0x420000, kTaskRec = 0x430000;
constexpr uint32_t kStatusSig = 0x100, kFrameSig = 0x200, kCueSig = 0x400, kUserSig = 0x800;
constexpr uint32_t kStatusPort = 0x31, kFramePort = 0x32, kEosMsg = 0x2002, kCue = 0x3001;

class MovieLoop : public ::testing::Test {
public:
    void SetUp() override {
        const struct {
            uint32_t at, value;
        } fields[] = {{292, 0x470000}, {308, 0x2001}, {300, kStatusPort}, {304, kStatusSig}, {312, kEosMsg},
                      {352, kFramePort}, {356, kFrameSig}, {364, kCue}, {368, kCueSig},
                      {40, kStatusSig | kFrameSig | kCueSig}, {36, kUserSig}, {32, kEvent},
                      {388, 0xFFFFFFFF}, {392, 0xFFFFFFFF}, {396, 0xFFFFFFFF}, {400, 0}};
        for (const auto& f : fields) g().poke32(kCtx + f.at, f.value);
        bed.kernel(166, [this](PPCContext* c) -> uint32_t {
            if (c->pc != 0x3c934) return c->r[3];
            if (wakes.empty()) {
                ADD_FAILURE() << "the loop waited once more";
                g().poke32(kCtx + 36, 0);
                event_results.push_back(99);
                return kUserSig;
            }
            const uint32_t w = wakes.front().first;
            for (uint32_t m : wakes.front().second) queued[m >> 16].push_back(m & 0xffff);
            wakes.pop_front();
            return w;
        });
        bed.kernel(146, [this](PPCContext* c) -> uint32_t {
            auto& q = queued[c->r[3]];
            if (q.empty()) return 0;
            const uint32_t m = q.front();
            q.pop_front();
            return m;
        });
        bed.kernel(34, [](PPCContext* c) -> uint32_t {
            if (c->r[3] == 0x7001) return kTaskRec;
            return kMsgRecs + 0x40 * (c->r[3] & 0xff);
        });
        bed.kernel(163, [](PPCContext*) { return 0x7001u; });
        bed.kernel(147, [this](PPCContext* c) {
            order.push_back("reply " + std::to_string(c->r[3] & 0xff));
            // A frame goes back with no result, data or size.
            EXPECT_EQ(c->r[4], 0u);
            EXPECT_EQ(c->r[5], 0u);
            EXPECT_EQ(c->r[6], 0u);
            return 0u;
        });
        bed.site(0x3c690, [this](PPCContext* c) {
            armed.push_back(c->r[5]);
            EXPECT_EQ(c->r[3], 0u);
            EXPECT_EQ(c->r[4], kCue);
            return 0u;
        });
        bed.site(0x3c594, [this](PPCContext* c) {
            order.push_back("abort cue");
            EXPECT_EQ(c->r[3], kCue);
            return 0u;
        });
        bed.fake(kEvent, [this](PPCContext* c) {
            flags.push_back(g().peek32(c->r[3] + 8));
            order.push_back("event");
            shown.push_back(g().peek32(c->r[3] + 16));
            c->r[3] = event_results.empty() ? 0 : event_results.front();
            if (!event_results.empty()) event_results.pop_front();
        });
        for (uint32_t f : {kPreroll, kStart, kStop, kWaitEnd}) bed.fake(f);
        // Frame messages 0x5000 + i carry frame record i: bitmap 0xb0 + i,
        // its message item, presentation time 100 (i + 1).
        for (uint32_t i = 0; i < 8; ++i) {
            const uint32_t item = 0x5000 + i, rec = kFrames + 0x40 * i;
            g().poke32(kMsgRecs + 0x40 * (item & 0xff) + 44, rec);
            g().poke32(rec, 0xb0 + i);
            g().poke32(rec + 20, item);
            g().poke32(rec + 24, 100 * (i + 1));
        }
    }
    TestGuest& g() { return bed.guest(); }
    static uint32_t frame_msg(uint32_t i) { return (kFramePort << 16) | (0x5000 + i); }

    TranslatedBed bed;
    std::deque<std::pair<uint32_t, std::vector<uint32_t>>> wakes;  // mask, messages (port << 16 | item)
    std::map<uint32_t, std::deque<uint32_t>> queued;
    std::deque<uint32_t> event_results;
    std::vector<uint32_t> flags, armed, shown;
    std::vector<std::string> order;
};

TEST_F(MovieLoop, FramesAreShownInArrivalOrderOnTheirCues) {
    wakes = {
        {kFrameSig, {frame_msg(0), frame_msg(1)}},  // two frames in one pass
        {kCueSig, {}},                              // frame 0 shown, frame 1 scheduled
        {kCueSig, {}},                              // frame 1 shown, nothing next
        {kFrameSig, {frame_msg(2)}},                // scheduled at once
        {kUserSig, {}},                             // a user signal only
    };
    event_results = {0, 0, 0, 0, 1};
    g().poke32(kTaskRec + 44, kCueSig);  // frame 2's cue already raised when the movie stops
    EXPECT_EQ(bed.call(kPlay, {kCtx}), 1u);
    EXPECT_EQ(flags, (std::vector<uint32_t>{4, 6, 2, 4, kUserSig}));
    EXPECT_EQ(armed, (std::vector<uint32_t>{100, 200, 300}));
    EXPECT_EQ(shown, (std::vector<uint32_t>{0, 0xb0, 0xb1, 0xb1, 0xb1}));
    // Frame 0 goes back once its successor is on screen, after the event
    // routine; the stop cancels frame 2's cue and takes its signal.
    EXPECT_EQ(order, (std::vector<std::string>{"event", "event", "event", "reply 0", "event", "event", "abort cue"}));
    const auto waits = bed.selectors(1, 166);
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.back().pc, 0x3c5d8u);
    EXPECT_EQ(waits.back().r(3), kCueSig);
    EXPECT_EQ(g().peek32(kCtx + 396), 0xFFFFFFFFu);
    EXPECT_EQ(g().peek32(kCtx + 372), 0u);
    EXPECT_EQ(g().peek32(kCtx + 376), kFrames + 0x40);
    EXPECT_EQ(g().peek32(kCtx + 380), kFrames + 0x80) << "a waiting frame stays in its slot";
    EXPECT_EQ(g().peek32(kCtx + 20), kFrames + 0x40) << "frame 1 on display";
    EXPECT_EQ(g().peek32(kCtx + 400), 3u);
    EXPECT_EQ(bed.calls_to(kPreroll)[0].r(6), 1u);
    EXPECT_EQ(bed.calls_to(kStop)[0].r(6), 1u);
    // The clean-up's call gives back the frame on display only.
    order.clear();
    bed.call(kReturnAll, {kCtx, 0x101});
    EXPECT_EQ(order, (std::vector<std::string>{"reply 1"}));
    EXPECT_EQ(g().peek32(kCtx + 376), 0u);
    EXPECT_EQ(g().peek32(kCtx + 380), kFrames + 0x80);
}

// Three frames shown one after another: each one before the shown frame goes
// back once, from its own slot, and the clean-up gives back only the last.
TEST_F(MovieLoop, EachFrameBeforeTheShownOneGoesBackOnceFromItsSlot) {
    wakes = {
        {kFrameSig, {frame_msg(0), frame_msg(1)}},
        {kCueSig, {}},                // frame 0 shown
        {kCueSig, {}},                // frame 1 shown: frame 0 back
        {kFrameSig, {frame_msg(2)}},  // scheduled at once
        {kCueSig, {}},                // frame 2 shown: frame 1 back
        {kUserSig, {}},
    };
    event_results = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ(bed.call(kPlay, {kCtx}), 1u);
    std::vector<std::string> replies;
    for (const auto& o : order)
        if (o.rfind("reply", 0) == 0) replies.push_back(o);
    EXPECT_EQ(replies, (std::vector<std::string>{"reply 0", "reply 1"}));
    EXPECT_EQ(g().peek32(kCtx + 372), 0u);
    EXPECT_EQ(g().peek32(kCtx + 376), 0u);
    EXPECT_EQ(g().peek32(kCtx + 380), kFrames + 0x80);
    EXPECT_EQ(g().peek32(kCtx + 388), 0xFFFFFFFFu) << "no frame waits to go back";
    order.clear();
    bed.call(kReturnAll, {kCtx, 0x101});
    EXPECT_EQ(order, (std::vector<std::string>{"reply 2"}));
}

TEST_F(MovieLoop, TheEndOfStreamReplyIsNotedAndArmedAgain) {
    g().poke32(kMsgRecs + 0x40 * (kEosMsg & 0xff) + 40, 0xE146E11C);
    wakes = {{kStatusSig, {(kStatusPort << 16) | kEosMsg}},
             {kStatusSig | kUserSig, {(kStatusPort << 16) | 0x2001}}};
    event_results = {0, 2};
    EXPECT_EQ(bed.call(kPlay, {kCtx}), 2u);
    EXPECT_EQ(flags, (std::vector<uint32_t>{1, kUserSig})) << "another message at the status port is passed over";
    EXPECT_EQ(g().peek32(kCtx + 12), 0xE146E11Cu);
    const auto rearmed = bed.calls_to(kWaitEnd);
    ASSERT_EQ(rearmed.size(), 1u);
    EXPECT_EQ(rearmed[0].r(3), kEosMsg);
    EXPECT_EQ(rearmed[0].r(4), kCtx + 320);
    EXPECT_EQ(rearmed[0].r(5), 0x470000u);
    // Another message at the status port, or none, answers 0.
    constexpr uint32_t kHandleStatus = 0x13c858;
    queued[kStatusPort] = {0x2001};
    EXPECT_EQ(bed.call(kHandleStatus, {kCtx}), 0u);
    EXPECT_EQ(bed.call(kHandleStatus, {kCtx}), 0u);
    EXPECT_EQ(bed.calls_to(kWaitEnd).size(), 1u);
}

// A stream that ran out ends in the pass that leaves no frame to show: the
// frames delivered before the end are shown first, each on its cue.
TEST_F(MovieLoop, TheEndWaitsUntilTheDeliveredFramesAreShown) {
    wakes = {
        {kFrameSig, {frame_msg(0), frame_msg(1)}},      // frame 0 scheduled, frame 1 waits
        {kStatusSig, {(kStatusPort << 16) | kEosMsg}},  // the end (status 0): not yet told
        {kCueSig, {}},                                  // frame 0 shown, frame 1 scheduled
        {kCueSig, {}},                                  // frame 1 shown, nothing left: the end
    };
    event_results = {0, 0, 1};
    EXPECT_EQ(bed.call(kPlay, {kCtx}), 1u);
    EXPECT_EQ(flags, (std::vector<uint32_t>{4, 6, 3}));
    EXPECT_EQ(shown, (std::vector<uint32_t>{0, 0xb0, 0xb1}));
    EXPECT_EQ(g().peek32(kCtx + 12), 0u);
    EXPECT_EQ(bed.calls_to(kWaitEnd).size(), 1u) << "armed again when it arrived";
}

// The frame port is read only on a wake that carries the frame signal,
// and only while the status pass left no error: a failed status pass ends
// the loop with its code, the waiting frames left at the port.
TEST_F(MovieLoop, FramesWaitForTheirSignalAndAStatusErrorEndsTheLoop) {
    constexpr uint32_t kHandleStatus = 0x13c858, kStatusError = 0xE146F10Au;
    struct Case {
        const char* name;
        uint32_t wake;
        uint32_t status;  // HandleStreamStatus's result
        std::deque<uint32_t> results;
        uint32_t want;
        size_t left;  // frame messages still at the port
    } cases[] = {
        {"status error with the frame signal", kStatusSig | kFrameSig, kStatusError, {}, kStatusError, 2},
        {"user signal only", kUserSig, 0, {3}, 3, 2},
        {"status signal only", kStatusSig | kUserSig, 0, {4}, 4, 2},
        {"frame signal", kFrameSig | kUserSig, 0, {5}, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bed.fake(kHandleStatus, [status = c.status](PPCContext* ctx) { ctx->r[3] = status; });
        queued.clear();
        flags.clear();
        wakes = {{c.wake, {frame_msg(0), frame_msg(1)}}};
        event_results = c.results;
        EXPECT_EQ(bed.call(kPlay, {kCtx}), c.want);
        EXPECT_EQ(queued[kFramePort].size(), c.left);
        EXPECT_TRUE(wakes.empty());
    }
}

TEST_F(MovieLoop, AFailedStartSkipsTheLoopButStopsTheStream) {
    bed.fake(kStart, [](PPCContext* c) { c->r[3] = 0xE146F103; });
    EXPECT_EQ(bed.call(kPlay, {kCtx}), 0xE146F103u);
    EXPECT_TRUE(flags.empty());
    EXPECT_EQ(bed.calls_to(kStop).size(), 1u);
    EXPECT_TRUE(armed.empty());
}

// The operations on a running stream that no game code calls: a seek is
// the data stream's go-marker; a pause stops the stream and reads ahead
// again, keeping the header's buffer count in reserve; a resume starts it.
// Pause and resume give 0 for any result that is not an error.
TEST_F(MovieLoop, SeekPauseAndResumeAskTheDataStream) {
    constexpr uint32_t kSeek = 0x13ca3c, kPause = 0x13ca7c, kResume = 0x13caec, kGoMarker = 0x166d94;
    constexpr uint32_t kReq = 0x2001, kStream = 0x470000;
    g().poke32(kCtx + 44 + 28, 6);
    g().poke32(kCtx + 44 + 32, 0x0a0b0c0d);
    bed.fake(kGoMarker, [](PPCContext* c) { c->r[3] = 0x55; });
    EXPECT_EQ(bed.call(kSeek, {kCtx, 3, 0x207}), 0x55u);
    const auto go = bed.calls_to(kGoMarker);
    ASSERT_EQ(go.size(), 1u);
    EXPECT_EQ(std::vector<uint32_t>(go[0].regs, go[0].regs + 5),
              (std::vector<uint32_t>{kReq, 0, kStream, 3, 0x207}));

    struct Case {
        uint32_t stop, preroll, result, prerolls;
    } cases[] = {{0, 5, 0, 1}, {0, 0xE146F103, 0xE146F103, 1}, {0xE146F009, 0, 0xE146F009, 0}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.result);
        bed.clear_log();
        bed.fake(kStop, [&](PPCContext* c) { c->r[3] = k.stop; });
        bed.fake(kPreroll, [&](PPCContext* c) { c->r[3] = k.preroll; });
        EXPECT_EQ(bed.call(kPause, {kCtx}), k.result);
        const auto stop = bed.calls_to(kStop);
        ASSERT_EQ(stop.size(), 1u);
        EXPECT_EQ(std::vector<uint32_t>(stop[0].regs, stop[0].regs + 4), (std::vector<uint32_t>{kReq, 0, kStream, 0}));
        const auto pre = bed.calls_to(kPreroll);
        ASSERT_EQ(pre.size(), k.prerolls);
        if (k.prerolls) {
            EXPECT_EQ(std::vector<uint32_t>(pre[0].regs, pre[0].regs + 4), (std::vector<uint32_t>{kReq, 0, kStream, 6}));
        }
    }
    for (const uint32_t start : {3u, 0xE146F103u}) {
        bed.clear_log();
        bed.fake(kStart, [&](PPCContext* c) { c->r[3] = start; });
        EXPECT_EQ(bed.call(kResume, {kCtx}), start == 3 ? 0u : start);
        const auto calls = bed.calls_to(kStart);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(std::vector<uint32_t>(calls[0].regs, calls[0].regs + 4), (std::vector<uint32_t>{kReq, 0, kStream, 0}));
    }
}

}  // namespace
