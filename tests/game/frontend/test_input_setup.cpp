/*
 * Runs translated guest routines on a test bed and checks what they leave in guest memory, in the
 * call log and in the printed text. A test plants its inputs with pokes, replaces callees with
 * fakes that check their arguments and play back a result, starts the routine through run, then
 * compares. The fakes have to be in place before run, because the routine meets them when it calls
 * out. InputSetup plants the input record and device strings, and BlendInit builds on it to
 * compare blocks of command words.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

constexpr uint32_t kAssignInputs = 0x12f90c, kDestBlendInit = 0x12e870, kTextDestBlendInit = 0x12ebd4,
                   kPrintMemInfo = 0x12e72c, kSleepTime = 0x12e814;
constexpr uint32_t kGetCPortData = 0x10f9a8, kGsReserve = 0x11b4fc, kCreateTimer = 0x1739a0,
                   kWaitTime = 0x174050, kDeleteTimer = 0x173c28;
constexpr uint32_t kRecordPtr = 0x184cf4, kRecord = 0x182b48, kAutoType = 0x17cde8;
constexpr uint32_t kNoDevice = 0x3e0000, kInput = 0x3e0100, kArea = 0x300100;
// SetUp stores kRecord at kRecordPtr, so these derived addresses hold only while that pointer
// stays as planted.
constexpr uint32_t kDevice = kRecord + 93, kSecond = kRecord + 94, kType = kRecord + 8584;

class InputSetup : public ::testing::Test {
protected:
    void SetUp() override {
        g().poke32(kRecordPtr, kRecord);
        // The port read must receive this word as its first argument; its fake compares r3 with
        // kArea.
        g().poke32(kRecord + 104, kArea);
        // Each string names one outcome, so the printed text shows which branches ran and in what
        // order.
        g().poke_string(0x131e3e, "stick\n");
        g().poke_string(0x131e67, "stick+pad\n");
        g().poke_string(0x131e95, "pad\n");
    }
    TestGuest& g() { return bed.guest(); }

    // Arguments fill r3 upwards in order, which is where PowerPC code expects its integer
    // arguments, so at most eight fit. Each run also fails the test if the routine exits or does
    // not keep the calling convention.
    void run(uint32_t fn, std::vector<uint32_t> args) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    }

    TranslatedBed bed;
};

// A stick takes precedence: with one present the device byte becomes 7, and the second byte
// becomes 0 only if there is a pad too. A pad alone gives device 0. Counts of zero or below count
// as absent; then the record stays untouched and the no-device word is set to 1.
TEST_F(InputSetup, AssignInputsChoosesDeviceAndControllerType) {
    struct Case {
        const char* name;
        int32_t pads, sticks;
        uint32_t auto_type;
        uint8_t analog;
        uint8_t want_device, want_second;
        uint32_t want_type, want_no_device;
        size_t want_port_reads;
        const char* want_printed;
        // The default 0x33 differs from both device values, 7 and 0, so an untouched byte is
        // visible. The last case starts from 0 to show that a leftover pad value alone does not
        // trigger a port read.
        uint8_t device_before = 0x33;
    };
    // The port is read only for a pad without a stick while the auto type word is nonzero (5 works
    // like 1). The byte at offset 40 then selects type 3 if set and 2 if zero; otherwise the
    // planted type 4 survives.
    const Case cases[] = {
        {"pad and stick", 1, 1, 1, 1, 7, 0, 4, 0, 0, "stick\nstick+pad\n"},
        {"stick only", 0, 1, 1, 1, 7, 0x55, 4, 0, 0, "stick\n"},
        {"analog pad, auto type", 1, 0, 1, 1, 0, 0x55, 3, 0, 1, "pad\n"},
        {"digital pad, auto type", 2, 0, 5, 0, 0, 0x55, 2, 0, 1, "pad\n"},
        {"pad, type from the command line", 1, 0, 0, 1, 0, 0x55, 4, 0, 0, "pad\n"},
        {"no device", 0, 0, 1, 1, 0x33, 0x55, 4, 1, 0, ""},
        {"negative counts", -1, -1, 1, 1, 0x33, 0x55, 4, 1, 0, ""},
        {"no device over a pad's record", 0, 0, 1, 1, 0, 0x55, 4, 1, 0, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g().poke8(kDevice, c.device_before);
        g().poke8(kSecond, 0x55);
        g().poke32(kType, 4);
        g().poke32(kAutoType, c.auto_type);
        g().poke32(kNoDevice, 0);
        // A nonzero fill makes the clearing of the 44 bytes observable, and shows in the other
        // cases that the buffer was left alone.
        for (uint32_t i = 0; i < 44; ++i) g().poke8(kInput + i, 0xee);
        bool cleared = false;
        bed.fake(kGetCPortData, [&](PPCContext* x) {
            EXPECT_EQ(x->r[3], kArea);
            EXPECT_EQ(x->r[4], 0u);
            EXPECT_EQ(x->r[5], kInput);
            // Sampled inside the fake, since the next line dirties the buffer and a check after
            // the run would come too late.
            cleared = g().all_zero(kInput, 44);
            g().poke8(kInput + 40, c.analog);
        });
        bed.clear_log();
        bed.clear_printed();
        run(kAssignInputs, {static_cast<uint32_t>(c.pads), static_cast<uint32_t>(c.sticks), kNoDevice, kInput});
        EXPECT_EQ(g().peek8(kDevice), c.want_device);
        EXPECT_EQ(g().peek8(kSecond), c.want_second);
        EXPECT_EQ(g().peek32(kType), c.want_type);
        EXPECT_EQ(g().peek32(kNoDevice), c.want_no_device);
        EXPECT_EQ(bed.calls_to(kGetCPortData).size(), c.want_port_reads);
        if (c.want_port_reads) {
            EXPECT_TRUE(cleared);
        } else {
            EXPECT_EQ(g().peek8(kInput + 40), 0xee);
        }
        EXPECT_EQ(bed.printed(), c.want_printed);
    }
}

class BlendInit : public InputSetup {
protected:
    static constexpr uint32_t kGs = 0x3e1000, kList = 0x3e2000;
    std::vector<uint32_t> reserved;
};

// In this block of 34 words a header starting 0x1000 is followed by one value and one starting
// 0x1001 by two, as with 0x1001801c, 0x240, 0x1b0.
const std::vector<uint32_t> kDestBlendWords = {
    0x10000014, 0x20,       0x10008008, 0x0f,       0x1000800c, 0x02,     0x10008034, 0,          0x10008038,
    0x240,      0x1001801c, 0x240,      0x1b0,      0x1000803c, 0,        0x10008040, 0x03,       0x10008048,
    0,          0x10008054, 0xffffff,   0x10008058, 0x20,       0x1001805c, 0x404040, 0x404040,   0x10008078,
    0,          0x1000807c, 0x3f,       0x10008070, 0x10,       0x10008050, 0x05};
const std::vector<uint32_t> kTextDestBlendWords = {
    0x10000014, 0x20,       0x10008008, 0x6f, 0x1000800c, 0x01,     0x10008038, 0x240,      0x1001801c,
    0x240,      0x1b0,      0x1000803c, 0,    0x10008040, 0x07,     0x10008048, 0,          0x10008054,
    0xffffff,   0x10008058, 0x40,       0x10008064, 0x02, 0x10008070, 0x10};

TEST_F(BlendInit, BlocksAreReservedThenWrittenInOrder) {
    struct Case {
        uint32_t fn;
        const std::vector<uint32_t>* words;
    };
    for (const Case c : {Case{kDestBlendInit, &kDestBlendWords}, Case{kTextDestBlendInit, &kTextDestBlendWords}}) {
        SCOPED_TRACE(c.words->size());
        FakeGState gs(g(), kGs, kList);
        // A marker just past the block catches a routine that writes more words than it reserved.
        g().poke32(kList + 4 * c.words->size(), 0xabababab);
        bed.fake(kGsReserve, [&](PPCContext* x) {
            EXPECT_EQ(x->r[3], kGs);
            reserved.push_back(x->r[4]);
        });
        // The vector belongs to the fixture and would otherwise still hold the first block's
        // reservation in the second pass.
        reserved.clear();
        run(c.fn, {kGs});
        EXPECT_EQ(reserved, std::vector<uint32_t>{static_cast<uint32_t>(c.words->size())});
        EXPECT_EQ(gs.words(), *c.words);
        EXPECT_EQ(g().peek32(kGs + 8), kList + 4 * c.words->size());
        EXPECT_EQ(g().peek32(kList + 4 * c.words->size()), 0xababababu);
    }
}

// A full list is sent by the reservation, which moves the write pointer to
// a fresh list: the block lands there whole.
TEST_F(BlendInit, BlockFollowsTheListTheReservationLeaves) {
    FakeGState gs(g(), kGs, kList);
    constexpr uint32_t kFresh = 0x3e3000;
    bed.fake(kGsReserve, [&](PPCContext* x) { g().poke32(x->r[3] + 8, kFresh); });
    run(kTextDestBlendInit, {kGs});
    // The text block has 25 words, so the pointer ends 100 bytes on and the last word sits at
    // offset 96.
    EXPECT_EQ(g().peek32(kGs + 8), kFresh + 100);
    EXPECT_EQ(g().peek32(kFresh), 0x10000014u);
    EXPECT_EQ(g().peek32(kFresh + 96), 0x10u);
    EXPECT_TRUE(g().all_zero(kList, 100));
}

TEST_F(InputSetup, PrintMemInfoPrintsLabelAndSevenWords) {
    g().poke_string(0x131d5c, "%s\n");
    g().poke_string(0x131d60, "memory:\n");
    const uint32_t formats[] = {0x131d87, 0x131d9a, 0x131dad, 0x131dc0, 0x131ddf, 0x131df4, 0x131e09};
    // Each format gets its own letter, so a swapped format or word changes the output: the third
    // line must read c=102.
    for (int k = 0; k < 7; ++k) g().poke_string(formats[k], std::string(1, char('a' + k)) + "=%x\n");
    g().poke_string(0x3e0400, "LABEL");
    // The request asks for 28 bytes, which is the seven words filled in here.
    bed.kernel(16, [&](PPCContext* x) {
        EXPECT_EQ(x->r[4], 28u);
        EXPECT_EQ(x->r[5], 0u);
        for (uint32_t k = 0; k < 7; ++k) g().poke32(x->r[3] + 4 * k, 0x100 + k);
        return 0u;
    });
    run(kPrintMemInfo, {0x3e0400});
    EXPECT_EQ(bed.printed(), "LABEL\nmemory:\na=100\nb=101\nc=102\nd=103\ne=104\nf=105\ng=106\n");
    EXPECT_EQ(bed.selectors(1, 16).size(), 1u);
}

TEST_F(InputSetup, SleepTimeWaitsOnItsOwnTimerRequest) {
    bed.fake(kCreateTimer, [](PPCContext* x) { x->r[3] = 0x4321; });
    bed.fake(kWaitTime);
    bed.fake(kDeleteTimer);
    run(kSleepTime, {2, 500000});
    const auto waits = bed.calls_to(kWaitTime);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].r(3), 0x4321u);
    EXPECT_EQ(waits[0].r(4), 2u);
    EXPECT_EQ(waits[0].r(5), 500000u);
    const auto deletes = bed.calls_to(kDeleteTimer);
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].r(3), 0x4321u);
    // Three calls in total, with the create first and the delete last, leave the wait in between;
    // deleting earlier would invalidate the request being waited on.
    ASSERT_EQ(bed.log().size(), 3u);
    EXPECT_EQ(bed.log()[0].addr, kCreateTimer);
    EXPECT_EQ(bed.log()[2].addr, kDeleteTimer);
}

}  // namespace
