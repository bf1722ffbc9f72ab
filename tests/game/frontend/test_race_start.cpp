#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

constexpr uint32_t kActivateSecretTrack = 0x12e578, kSetConfigCarPointer = 0x12e588, kStartLoader1 = 0x12e604,
                   kStartLoader2 = 0x12e65c, kTearDown = 0x12e6d8, kUiGetTrack = 0x131718;
constexpr uint32_t kRaceConfig = 0x17d96f, kRacePointer = 0x17d988, kCarConfig = 0x17da08, kTrackChoices = 0x17d968;
constexpr uint32_t kReadySignal = 0x181b68, kLoader1 = 0x181b6c, kLoader2 = 0x181b70, kParentTask = 0x181b74,
                   kEndSignal = 0x181b78;
constexpr uint32_t kFindItem = 163, kLookupItem = 34, kAllocSignal = 144, kCreateThread = 555, kSendSignal = 165,
                   kWaitSignal = 166;
constexpr uint32_t kTask = 0x2100, kTaskRecord = 0x600000, kThread = 0x3300;

class RaceStart : public ::testing::Test {
protected:
    void SetUp() override {
        g().poke32(kRacePointer, kRaceConfig);
        g().poke8(kTaskRecord + 10, 100);
        // UI_GetTrack as the game's: 0-4, 5 counts as 0, anything else -1.
        bed.fake(kUiGetTrack, [this](PPCContext* c) {
            const int8_t t = static_cast<int8_t>(g().peek8(kRaceConfig));
            c->r[3] = t >= 0 && t <= 4 ? static_cast<uint32_t>(t) : t == 5 ? 0u : 0xffffffffu;
        });
        bed.kernel(kFindItem, [](PPCContext*) { return kTask; });
        bed.kernel(kAllocSignal, [](PPCContext*) { return 0x400u; });
        bed.kernel(kCreateThread, [this](PPCContext*) { return kThread + threads++; });
        bed.kernel(kLookupItem, [this](PPCContext* c) -> uint32_t {
            if (c->r[3] == kTask) return kTaskRecord;
            return alive-- > 0 ? 0x610000u : 0u;
        });
        bed.kernel(kSendSignal, [](PPCContext*) { return 0u; });
        bed.kernel(kWaitSignal, [](PPCContext* c) { return c->r[3]; });
    }

    TestGuest& g() { return bed.guest(); }

    void run(uint32_t fn) {
        const RunResult r = bed.run(fn);
        ASSERT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }

    std::vector<uint32_t> kernel_ordinals() const {
        std::vector<uint32_t> out;
        for (const CallRecord& r : bed.log())
            if (r.kind == CallRecord::Kind::Selector) out.push_back(r.ordinal);
        return out;
    }

    TranslatedBed bed;
    uint32_t threads = 0;
    int alive = 0;  // lookups of the loader that still find it
};

}  // namespace

TEST_F(RaceStart, CarConfigPointsIntoTheSelectedBank) {
    struct Case {
        uint8_t bank, track;
        uint32_t config;
    } const cases[] = {
        {1, 2, 0x17d9d8}, {0, 5, 0x17d9a0}, {0, 4, 0x17d9c0}, {0xff, 0, 0x17d9c8}, {0, 1, 0x17d9a8},
    };
    for (const Case& k : cases) {
        g().poke8(kRaceConfig, k.track);
        g().poke8(kRaceConfig + 6, k.bank);
        run(kSetConfigCarPointer);
        EXPECT_EQ(g().peek32(kCarConfig), k.config) << int(k.bank) << "/" << int(k.track);
    }
}

// A track byte UI_GetTrack answers -1 for points the car configuration
// nowhere: the pointer keeps what it held.
TEST_F(RaceStart, CarConfigKeptForATrackOutsideTheTables) {
    g().poke32(kCarConfig, 0x17d9b0);
    for (uint8_t track : {6, 0x80}) {
        g().poke8(kRaceConfig, track);
        g().poke8(kRaceConfig + 6, 0);
        run(kSetConfigCarPointer);
        EXPECT_EQ(g().peek32(kCarConfig), 0x17d9b0u) << int(track);
    }
}

TEST_F(RaceStart, LoadersStartAroundTheCallersPriority) {
    run(kStartLoader1);
    run(kStartLoader2);
    const auto created = bed.selectors(1, kCreateThread);
    ASSERT_EQ(created.size(), 2u);
    EXPECT_EQ(created[0].r(3), 0x1166dcu);
    EXPECT_EQ(created[0].r(4), 0x131d44u);
    EXPECT_EQ(created[0].r(5), 110u);
    EXPECT_EQ(created[0].r(6), 8192u);
    EXPECT_EQ(created[0].r(7), 0u);
    EXPECT_EQ(created[1].r(3), 0x11726cu);
    EXPECT_EQ(created[1].r(4), 0x131d50u);
    EXPECT_EQ(created[1].r(5), 346u);  // the kernel keeps 90: ten below the caller
    EXPECT_EQ(created[1].r(5) & 0xff, 90u);
    EXPECT_EQ(created[1].r(6), 8192u);
    EXPECT_EQ(created[1].r(7), 0u);
    EXPECT_EQ(g().peek32(kLoader1), kThread);
    EXPECT_EQ(g().peek32(kLoader2), kThread + 1);
    EXPECT_EQ(g().peek32(kParentTask), kTask);
    EXPECT_EQ(g().peek32(kReadySignal), 0x400u);
    EXPECT_EQ(bed.selectors(1, kAllocSignal).at(0).r(3), 0u) << "any free signal, no bit named";
    // Each task lookup asks for the task item type with no tags: the caller itself.
    ASSERT_EQ(bed.selectors(1, kFindItem).size(), 3u);
    for (const CallRecord& f : bed.selectors(1, kFindItem)) {
        EXPECT_EQ(f.r(3), 0x105u) << std::hex << f.pc;
        EXPECT_EQ(f.r(4), 0u) << std::hex << f.pc;
    }
    // The handshake words are written before the thread that reads them exists.
    EXPECT_EQ(kernel_ordinals(), (std::vector<uint32_t>{kFindItem, kLookupItem, kCreateThread, kFindItem,
                                                        kAllocSignal, kFindItem, kLookupItem, kCreateThread}));
    EXPECT_EQ(bed.selectors(1, kLookupItem)[1].r(3), kTask);
}

// The teardown signals the second loader and then waits a VBL at a time
// until its item is gone: at least one VBL even when it already is.
TEST_F(RaceStart, TearDownWaitsAtLeastOneVbl) {
    for (int still_there : {0, 2}) {
        bed.clear_log();
        alive = still_there;
        g().poke32(kLoader2, 0x3301);
        g().poke32(kEndSignal, 0x800);
        run(kTearDown);
        std::vector<uint32_t> want{kSendSignal};
        for (int i = 0; i <= still_there; ++i) {
            want.push_back(kWaitSignal);
            want.push_back(kLookupItem);
        }
        EXPECT_EQ(kernel_ordinals(), want);
        const auto send = bed.selectors(1, kSendSignal).at(0);
        EXPECT_EQ(send.r(3), 0x3301u);
        EXPECT_EQ(send.r(4), 0x800u);
        for (const CallRecord& w : bed.selectors(1, kWaitSignal)) {
            EXPECT_EQ(w.r(3), 0x10u);
            EXPECT_EQ(w.pc, 0x2e704u);
        }
        EXPECT_EQ(bed.selectors(1, kLookupItem).back().r(3), 0x3301u);
    }
}

// The secret-track switch stores 6 into the track item's choice count and
// touches nothing but r11 and r12.
TEST_F(RaceStart, SecretTrackSwitchTouchesOnlyItsByte) {
    g().poke8(kTrackChoices - 1, 0xaa);
    g().poke8(kTrackChoices + 1, 0xbb);
    for (uint8_t before : {5, 6}) {
        g().poke8(kTrackChoices, before);
        PPCContext* c = bed.ctx();
        for (unsigned r = 0; r < 32; ++r) c->r[r] = r == 1 ? c->r[1] : 0x1000 + r;
        const PPCContext saved = *c;
        run(kActivateSecretTrack);
        EXPECT_EQ(g().peek8(kTrackChoices), 6u);
        // r11 and r12 as the guest leaves them: the choices word's high half
        // and the new count.
        EXPECT_EQ(c->r[11], 0x180000u);
        EXPECT_EQ(c->r[12], 6u);
        for (unsigned r = 0; r < 32; ++r) {
            if (r == 11 || r == 12) continue;
            EXPECT_EQ(c->r[r], saved.r[r]) << "r" << r;
        }
    }
    EXPECT_EQ(g().peek8(kTrackChoices - 1), 0xaau);
    EXPECT_EQ(g().peek8(kTrackChoices + 1), 0xbbu);
    EXPECT_TRUE(bed.log().empty());
}

// Every kernel call of the loader starts and the teardown comes from its
// own site, and the track lookup returns to its own.
TEST_F(RaceStart, EachCallComesFromItsOwnSite) {
    const auto sites = [this] { return bed.call_sites([](const CallRecord&) { return false; }); };
    using V = std::vector<uint32_t>;
    run(kStartLoader1);
    EXPECT_EQ(sites(), (V{0x2e618, 0x2e620, 0x2e644}));
    bed.clear_log();
    run(kStartLoader2);
    EXPECT_EQ(sites(), (V{0x2e670, 0x2e680, 0x2e690, 0x2e698, 0x2e6bc}));
    bed.clear_log();
    alive = 1;
    run(kTearDown);
    EXPECT_EQ(sites(), (V{0x2e6f4, 0x2e704, 0x2e710, 0x2e704, 0x2e710}));
    bed.clear_log();
    run(kSetConfigCarPointer);
    ASSERT_EQ(bed.calls_to(kUiGetTrack).size(), 1u);
    EXPECT_EQ(bed.calls_to(kUiGetTrack)[0].lr, 0x2e5a8u);
}
