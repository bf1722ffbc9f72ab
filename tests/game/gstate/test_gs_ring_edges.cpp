// GS_SendIO on an armed ring without waiting: a start the engine takes
// counts as one more send (what GS_GetSendCount reports) and leaves the ring
// running; a start the device refuses returns its result and counts
// nothing.
#include "tests/game/gstate/gs_fixture.h"

using namespace gstest;

namespace {

class GsRingStart : public GsBed {};

TEST_F(GsRingStart, ATakenStartCountsOneSendARefusedOneNone) {
    const struct {
        const char* what;
        uint32_t send_result;
        uint32_t want_result, want_count, want_flags;
    } cases[] = {
        {"taken", 0, 0, 8, 0x50},
        {"refused", 0xFFFFFFF2u, 0xFFFFFFF2u, 7, 0x30},
    };
    g().poke_string(0x11cd60, "send failed\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t gs = make_record(3, 4000);
        g().poke32(gs + 100, 7);     // sends so far
        g().poke32(gs + 104, 0x30);  // low latency, start pending
        check_io = 1;
        send_result = c.send_result;
        EXPECT_EQ(call(kGsSendIO, {gs, 0, 64}), c.want_result);
        ASSERT_EQ(io_calls.size(), 1u);
        EXPECT_EQ(io_calls[0].command, 0xd0003u) << "execute the list";
        EXPECT_EQ(io_calls[0].buffer, g().peek32(g().peek32(gs + 32) + 8 * g().peek32(gs + 28) + 4));
        EXPECT_EQ(io_calls[0].length, 64u);
        EXPECT_EQ(g().peek32(gs + 104) & 0x70u, c.want_flags);
        EXPECT_EQ(call(kGetCount, {gs}), c.want_count);
        EXPECT_EQ(bed.printed(), c.send_result ? "send failed\n" : "");
        bed.clear_printed();
    }
}

}  // namespace
