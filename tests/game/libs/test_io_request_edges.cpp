// The create routines' device steps: what the request is made with, and
// what each failing step returns and releases.
#include <gtest/gtest.h>

#include <string>

#include "runtime/translated.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

// These are the guest addresses the routines are entered at. The call sites checked further down
// are written 0x100000 lower, so the site 0x73a18 lies inside the routine entered at 0x1739a0.
constexpr uint32_t kCreateTimer = 0x1739a0, kCreateMP = 0x1737b8, kQuery = 0x173478;
// The list and its node have different addresses, so a check can tell which of the two a call was
// given.
constexpr uint32_t kList = 0x520000, kNode = 0x520100, kDevice = 0x2000, kRequest = 0x5005;
// Kernel ordinals.
constexpr uint32_t kDeleteList = 68, kOpenStack = 69, kCloseStack = 70, kCreateIOReq = 170;

TEST(IoRequestSteps, EachFailingStepReturnsItsResultAndReleasesWhatItOpened) {
    // query, device and request are the scripted answers, want is the r3 expected back, and the
    // last three are call counts. A result with the top bit set counts as a refusal, while a
    // request of 0 does not: it is returned as it is and the device stack stays open.
    const struct {
        const char* what;
        uint32_t query, device, request;
        uint32_t want;
        size_t opens, creates, closes;
    } cases[] = {
        {"all steps succeed", 0, kDevice, kRequest, kRequest, 1, 1, 0},
        {"query refused", 0xFFFFFFF3u, kDevice, kRequest, 0xFFFFFFF3u, 0, 0, 0},
        {"device refused", 0, 0xFFFFFFF4u, kRequest, 0xFFFFFFF4u, 1, 0, 0},
        {"request refused", 0, kDevice, 0xFFFFFFF5u, 0xFFFFFFF5u, 1, 1, 1},
        {"request item 0", 0, kDevice, 0, 0, 1, 1, 0},
    };
    // Both routines must pass the same rows. Each row gets a new bed, so no logged call or script
    // carries over.
    for (uint32_t fn : {kCreateTimer, kCreateMP}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (fn == kCreateMP ? " (MP)" : " (timer)"));
            TranslatedBed bed;
            // r3 arrives as the address of the word that receives the list and leaves as the
            // result, so it is overwritten last. The list is written even when the query is
            // refused, yet that row expects no open and no delete.
            bed.fake(kQuery, [&](PPCContext* x) {
                wr32(x, x->r[3], kList);
                wr32(x, kList + 4, kNode);
                x->r[3] = c.query;
            });
            // The device calls leave other words in the argument registers:
            // the request must be made with its own.
            bed.kernel(kOpenStack, [&](PPCContext* x) {
                x->r[4] = 0xBAD4u;
                x->r[6] = 0xBAD6u;
                return c.device;
            });
            bed.kernel(kDeleteList, [](PPCContext* x) {
                x->r[4] = 0xBAD4u;
                x->r[6] = 0xBAD6u;
                return x->r[3];  // the list's own address left behind
            });
            bed.kernel(kCreateIOReq, [&](PPCContext*) { return c.request; });
            bed.kernel(kCloseStack, [](PPCContext*) { return 0u; });
            // For the MP routine a zero low byte in r3 selects the query with a single item.
            bed.ctx()->r[3] = 0;
            bed.run(fn);
            EXPECT_EQ(bed.ctx()->r[3], c.want);
            EXPECT_EQ(bed.selectors(1, kOpenStack).size(), c.opens);
            if (c.opens) {
                EXPECT_EQ(bed.selectors(1, kOpenStack)[0].r(3), kNode);
            }
            // The list goes whenever the query made one.
            EXPECT_EQ(bed.selectors(1, kDeleteList).size(), c.opens);
            const auto creates = bed.selectors(1, kCreateIOReq);
            // This stops the test on a wrong count, before the first entry is read.
            ASSERT_EQ(creates.size(), c.creates);
            if (!creates.empty()) {
                EXPECT_EQ(creates[0].pc, fn == kCreateMP ? 0x73838u : 0x73a18u) << "from its own call site";
                EXPECT_EQ(creates[0].r(3), 0u);
                EXPECT_EQ(creates[0].r(4), 0u);
                EXPECT_EQ(creates[0].r(5), kDevice);
                EXPECT_EQ(creates[0].r(6), 0u);
            }
            const auto closes = bed.selectors(1, kCloseStack);
            ASSERT_EQ(closes.size(), c.closes);
            if (!closes.empty()) {
                // The stack that was opened is closed, not the refused request value.
                EXPECT_EQ(closes[0].r(3), kDevice);
            }
        }
    }
}

}  // namespace

namespace {

// Every kernel call of the request routines comes from its own site, on
// each path a create or a delete can take, and the device query returns
// to its own.
TEST(IoRequestSteps, EachKernelCallComesFromItsOwnSite) {
    constexpr uint32_t kDeleteTimer = 0x173c28, kDeleteMP = 0x173bb4, kDispatch = 0x173c9c, kWaitTime = 0x174050,
                       kSample = 0x173fa4, kRecord = 0x530000, kRecordDevice = 0x531000;
    TranslatedBed bed;
    bool empty = false;
    uint32_t request = kRequest;
    bed.fake(kQuery, [&](PPCContext* x) {
        wr32(x, x->r[3], kList);
        // An empty list is one whose first link points back into the list itself, at kList + 8,
        // not one with a null link.
        wr32(x, kList + 4, empty ? kList + 8 : kNode);
        x->r[3] = 0;
    });
    bed.kernel(kOpenStack, [](PPCContext*) { return kDevice; });
    bed.kernel(kDeleteList, [](PPCContext*) { return 0u; });
    bed.kernel(kCreateIOReq, [&](PPCContext*) { return request; });
    bed.kernel(kCloseStack, [](PPCContext*) { return 0u; });
    bed.kernel(29, [](PPCContext*) { return kRecord; });  // CheckItem
    bed.kernel(164, [](PPCContext*) { return 0u; });      // DeleteItem
    bed.kernel(142, [](PPCContext*) { return 0u; });      // SendIO
    bed.kernel(132, [](PPCContext*) { return 0u; });      // DoIO
    bed.kernel(21, [](PPCContext*) { return 0u; });       // SampleSystemTimeTT
    bed.kernel(27, [](PPCContext*) { return 0u; });       // ConvertTimerTicksToTimeVal
    // The delete routines get from the item to its device stack through these two words: offset 36
    // of the checked record, then offset 24 of what it points to.
    bed.guest().poke32(kRecord + 36, kRecordDevice);
    bed.guest().poke32(kRecordDevice + 24, kDevice);
    // The log is cleared first, so the result holds the sites of this run alone, in call order. r3
    // is 0x5005 for every routine, and its nonzero low byte makes the MP create take its two-item
    // query.
    const auto sites = [&bed](uint32_t fn) {
        bed.clear_log();
        bed.ctx()->r[3] = kRequest;
        bed.run(fn);
        return bed.call_sites([](const CallRecord&) { return true; });
    };
    using V = std::vector<uint32_t>;
    EXPECT_EQ(sites(kCreateTimer), (V{0x739f4, 0x73a08, 0x73a10, 0x73a18}));
    EXPECT_EQ(sites(kCreateMP), (V{0x73814, 0x73828, 0x73830, 0x73838}));
    // The fake reads this variable at call time, so changing it here is enough. The refusal adds
    // one site at the end, the close.
    request = 0xFFFFFFF5u;
    EXPECT_EQ(sites(kCreateTimer), (V{0x739f4, 0x73a08, 0x73a10, 0x73a18, 0x73a20}));
    EXPECT_EQ(sites(kCreateMP), (V{0x73814, 0x73828, 0x73830, 0x73838, 0x73840}));
    // With no node the run ends after the query and a delete of the list, made from a site of its
    // own: 0x73a00 appears in neither of the longer timer paths. The request is still scripted as
    // refused, but it is never asked for.
    empty = true;
    EXPECT_EQ(sites(kCreateTimer), (V{0x739f4, 0x73a00}));
    EXPECT_EQ(sites(kCreateMP), (V{0x73814, 0x73820}));
    EXPECT_EQ(sites(kDeleteTimer), (V{0x73c40, 0x73c48, 0x73c50}));
    EXPECT_EQ(sites(kDeleteMP), (V{0x73bcc, 0x73bd4, 0x73bdc}));
    // The order is that of the calls, not of the addresses: 0x73cd8 runs before 0x73ccc, and
    // SendIO at 0x73d24 comes last.
    EXPECT_EQ(sites(kDispatch), (V{0x73cd8, 0x73ccc, 0x73d24}));
    EXPECT_EQ(sites(kWaitTime), (V{0x74074, 0x740b0}));
    EXPECT_EQ(sites(kSample), (V{0x73fc0, 0x73fcc}));
}

}  // namespace
