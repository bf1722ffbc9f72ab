#include "support/stream_request_stub.h"

namespace tessel::testbed {
namespace {

// SendRequestToDSThread's kernel calls: the item looked up, the request
// sent, the answer waited for, the item looked up again for its result.
constexpr uint32_t kLookupSite = 0x66bd8, kSendSite = 0x66c18, kWaitSite = 0x66c30, kResultSite = 0x66c40;
// DataStream: its request port and validity word; a message record: its
// reply port and the result of its last answer.
constexpr uint32_t kStreamPort = 52, kStreamValidity = 276, kValid = 0x12345678;
constexpr uint32_t kMsgReplyPort = 36, kMsgResult = 40;

}  // namespace

StreamRequestStub::StreamRequestStub(TranslatedBed& bed, uint32_t ds, uint32_t record) {
    TestGuest& g = bed.guest();
    g.poke32(ds + kStreamPort, kRequestPort);
    g.poke32(ds + kStreamValidity, kValid);
    g.poke32(record + kMsgReplyPort, kReplyPort);
    bed.site(kLookupSite, [record](PPCContext*) { return record; });
    bed.site(kSendSite, [this, &g, record](PPCContext* c) {
        if (c->r[3] != kRequestPort) return 0xFFFFFFFFu;
        const uint32_t req = c->r[5];
        requests.push_back({g.peek32(req), c->r[4],
                            {g.peek32(req + 16), g.peek32(req + 20), g.peek32(req + 24), g.peek32(req + 28)}});
        g.poke32(record + kMsgResult, answer);
        return 0u;
    });
    bed.site(kWaitSite, [](PPCContext* c) { return c->r[4]; });
    bed.site(kResultSite, [record](PPCContext*) { return record; });
}

}  // namespace tessel::testbed
