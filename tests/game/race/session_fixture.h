// The race session task against a scripted kernel: every callee faked, the
// car-simulation thread ending after one poll, a race of the player alone
// unless a test plants opponents.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/guest_dispatch.h"
#include "support/race_constants.h"
#include "support/translated_bed.h"

namespace sessionbed {

using namespace tessel::testbed;
namespace rc = tessel::testbed::race;


constexpr uint32_t kTrackInit2 = 0x11726c;
constexpr uint32_t kGameRecord = rc::kGameRecord;

// The entries repeated in kNames are faked by SetUp's loop and show in events(). kGetTrack and
// kGetOpponent get their own fakes with results there and never show by name.
constexpr uint32_t kGetTrack = 0x131718, kGetOpponent = 0x131ab4, kLoadArt = 0x13aa28, kUnloadArt = 0x13ab94,
                   kOpenAudio = 0x173de8, kSample = 0x173fa4, kStartMusic = 0x128ad4, kStopMusic = 0x128d14,
                   kMakeCones = 0x10ebe0, kEchoInit = 0x1126e8, kBuildAreas = 0x125c48, kGetCarPosition = 0x113f68,
                   kTransform = 0x13d220, kCamFixed = 0x109314, kCamInit = 0x109190, kSavePhantom = 0x127100,
                   kFreePhantom = 0x127424, kRepFree = 0x126b54, kEndWorld = 0x145564, kProfileClose = 0x11122c,
                   kFree = 0x174bd0, kFreeZone = 0x125ddc, kInitSimWorld = 0x10bcb8, kPunt = 0x14aaac;

// Kernel selector ordinals. bed.kernel() scripts a call by this number, and events() prints the
// same number in front of the "@".
constexpr uint32_t kLookupItem = 34, kWaitSignal = 166, kSendSignal = 165, kCreateThread = 555, kFindItem = 163,
                   kAllocSignal = 144, kFreeSignal = 143, kLock = 160, kUnlock = 161;

// kSelf is the item every find returns, and looking it up gives kNode. kCarSimThreadItem is what
// thread creation returns, and its lookups run down the poll count.
constexpr uint32_t kSelf = 0x4400, kNode = 0x3f0000, kCarSimThreadItem = 0x6600;
constexpr uint32_t kCarModel = 0x340000, kPodGroup = 0x340100, kBody = 0x340200, kMatrix = 0x340300;
constexpr uint32_t kConeModel = 0x350000, kArt2 = 0x350100, kArt3 = 0x350200;

struct Named {
    uint32_t addr;
    const char* name;
};
// One entry does two jobs: SetUp fakes the address and events() prints the name. A callee faked
// only by address still runs as a fake but leaves no event.
constexpr Named kNames[] = {
    {kLoadArt, "LoadArt"}, {kUnloadArt, "UnloadArt"}, {kOpenAudio, "OpenAudioFolio"}, {kSample, "SampleTime"},
    {kStartMusic, "StartMusic"}, {kStopMusic, "StopMusic"}, {kMakeCones, "Col_MakeCones"}, {kEchoInit, "Echo_Init"},
    {kBuildAreas, "MS_BuildAreas"}, {kGetCarPosition, "GetCarPosition"}, {kTransform, "transform"},
    {kCamFixed, "Cam_Set_Fixed"}, {kCamInit, "Cam_InitModule"}, {kSavePhantom, "repSavePhantom"},
    {kFreePhantom, "repFreePhantom"}, {kRepFree, "repFree"}, {kEndWorld, "end_simworld"},
    {kProfileClose, "ProfileClose"}, {kFree, "free"}, {kFreeZone, "mem_free_zone"}, {kInitSimWorld, "InitSimWorld"},
};

// SetUp plants guest memory and scripts the callees. A test can then adjust the fields or the
// memory before run_task(), and read the order of calls from events().
class RaceSession : public ::testing::Test {
protected:
    void SetUp() override {
        rc::plant_race_constants(g());
        rc::build_race(g(), 0);
        for (const Named& n : kNames) bed.fake(n.addr);
        // Comes after the loop, which has already given this address a plain fake with no result.
        bed.fake(kInitSimWorld, [](PPCContext* c) { c->r[3] = rc::kSimWorld; });
        // Phase 5's callees.
        for (uint32_t a : {0x121824u, 0x1250fcu, 0x1258f8u, 0x1253f8u, 0x12573cu, 0x1230f8u, 0x112a74u, 0x10c860u,
                           0x10ce14u, 0x11d240u, 0x127250u, 0x117180u, 0x125508u, 0x1237e0u, 0x10ee30u, 0x123a40u,
                           0x14c128u, 0x14c0c4u, 0x137054u, 0x106f1cu, 0x12d7f0u, 0x11e3f0u, 0x1317c4u})
            bed.fake(a);
        bed.fake(0x125508, [](PPCContext* c) { c->r[3] = kCarModel; });  // MS_buildcar
        // Phase 6's callees.
        for (uint32_t a : {0x12956cu, 0x12a36cu, 0x12c7c0u, 0x173394u, 0x1290f0u, 0x131874u}) bed.fake(a);
        // Phase 7's callees: every car gets the player's SimComm.
        bed.fake(0x10bf28, [](PPCContext* c) { c->r[3] = rc::simcomm(0); });
        for (uint32_t a : {0x116d10u, 0x172434u, 0x10e3e8u, 0x126ac4u, 0x1273a8u, 0x131818u, 0x131874u, 0x13192cu,
                           0x1318d0u, 0x131978u, 0x131ba0u, 0x145a5cu, 0x1490b8u})
            bed.fake(a);
        // Both fakes read the fields when called, so a test may set track or mode after SetUp, up
        // to run_task().
        bed.fake(kGetTrack, [this](PPCContext* c) { c->r[3] = track; });
        bed.fake(kGetOpponent, [this](PPCContext* c) { c->r[3] = mode; });
        g().poke8(kNode + 10, 100);
        g().poke32(kNode + 24, kSelf);
        bed.kernel(kFindItem, [](PPCContext*) { return kSelf; });
        // Looking up the task itself uses no poll. For other items the first lookup sees polls at
        // 0 and returns a node, and the second sees 1 and returns 0. The count is not reset
        // between runs within one test.
        bed.kernel(kLookupItem, [this](PPCContext* c) -> uint32_t {
            if (c->r[3] == kSelf) return kNode;
            return polls++ < 1 ? 0x3f1000u : 0u;  // the simulation thread ends after one poll
        });
        // Each allocation gets its own bit: 0x100, 0x200, 0x400 and so on. The 24th takes the top
        // bit, and a further one would shift out to 0.
        bed.kernel(kAllocSignal, [this](PPCContext*) { return 0x100u << signals++; });
        bed.kernel(kCreateThread, [](PPCContext*) { return kCarSimThreadItem; });
        // Returns the whole mask asked for, so a wait ends at once with every requested signal
        // set.
        bed.kernel(kWaitSignal, [](PPCContext* c) { return c->r[3]; });
        for (uint32_t o : {kSendSignal, kFreeSignal, kLock, kUnlock}) bed.kernel(o, [](PPCContext*) { return 0u; });

        // The same model the MS_buildcar fake returns. From it, offset 16 leads to the pod group,
        // and offset 16 there to the matrix.
        g().poke32(0x181af0, kCarModel);
        g().poke32(kCarModel + 16, kPodGroup);
        g().poke32(kPodGroup + 16, kMatrix);
        g().poke32(0x181b18, kConeModel);
        g().poke32(0x181b88, kArt2);
        g().poke32(0x181b8c, kArt3);
        g().poke32(kArt2, 5);
        g().poke32(kArt3, 0x40000000);
        g().poke32(rc::kTrackData + 96, 7);
        g().poke32(rc::kTrackData + 100, 0x360000);
        g().poke32(rc::kTrackData + 108, 0x361000);
        g().poke32(0x18758c, 0x362000);
        g().poke32(0x181b74, 0x4000);  // the front-end task
        g().poke32(0x181b68, 0x8000);  // its ready signal
        g().poke32(0x1778a0, 0x400);   // the simulation thread's stop signal
        for (uint32_t i = 0; i < 4; ++i) g().poke32(0x17bcec + 4 * i, 0xc0 + i);
        // Distinct values, 0xa000 at offset 104 up to 0xa052 at offset 432, so a value seen in a
        // call tells which slot it came from.
        for (uint32_t i = 0; i < 83; ++i) g().poke32(rc::simcomm(0) + 104 + 4 * i, 0xa000 + i);
        g().poke32(0x17bdd8, 0x1);
        g().poke32(0x17bddc, 0x2);
        g().poke32(0x1875c8, 0x3);
    }

    TestGuest& g() { return bed.guest(); }

    void run_task() {
        // r28 to r31 must survive a call under the PowerPC convention. Recognisable values,
        // 0x123451c to 0x123451f, make a lost one stand out in abi_diff.
        for (uint32_t r = 28; r < 32; ++r) bed.ctx()->r[r] = 0x1234500 + r;
        const RunResult r = bed.run(kTrackInit2);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }

    // Guest calls by name and the selector calls as "ordinal@pc".
    std::vector<std::string> events() const {
        std::vector<std::string> out;
        for (const CallRecord& c : bed.log()) {
            if (c.kind == CallRecord::Kind::Selector) {
                if (c.ordinal != 325 && c.ordinal != 33 && c.ordinal != 164)  // the sound deletes: their own test
                    out.push_back(std::to_string(c.ordinal) + "@" + std::to_string(c.pc));
                continue;
            }
            // Calls to addresses outside kNames are dropped, so the list shows relative order, not
            // every call made.
            for (const Named& n : kNames)
                if (n.addr == c.addr) out.push_back(n.name);
        }
        return out;
    }

    // Builds the string events() gives for a selector call. The pc prints in decimal: sel(166,
    // 0x11726c) is "166@1143404".
    static std::string sel(uint32_t ordinal, uint32_t pc) { return std::to_string(ordinal) + "@" + std::to_string(pc); }

    TranslatedBed bed;
    uint32_t track = 1, mode = 0;
    int polls = 0, signals = 0;
};


}  // namespace sessionbed
