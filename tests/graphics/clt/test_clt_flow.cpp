// The execute loop: register writes, the instruction register, the flow
// stack across lists, malformed lists and random word streams.
#include <gtest/gtest.h>

#include <random>

#include "test_clt_util.h"

namespace tessel::test {
namespace {

using namespace te;

constexpr uint32_t kBase = 0x100000;

TEST(CltFlow, EmptyListAdvancesEpoch) {
    GuestCltInterpreter in(nullptr);
    const uint64_t epoch = in.dest_epoch();
    CltExecResult r = in.execute(nullptr, 0, nullptr, kBase);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.stop_index, 0u);
    EXPECT_EQ(in.dest_epoch(), epoch + 1);
    // A null pointer with words is refused without executing anything.
    r = in.execute(nullptr, 4, nullptr, kBase);
    EXPECT_FALSE(r.ok);
}

TEST(CltFlow, WriteModesStoreOrAndNot) {
    GuestCltInterpreter in(nullptr);
    ListBuilder b;
    b.reg(0x100, {0xF0, 0x1234}).reg(0x100, {0x0F}, kWriteOr).reg(0x104, {0x0F}, kWriteAndNot);
    const CltExecResult r = run(in, b);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.register_writes, 4u);
    EXPECT_EQ(in.register_value(0x100), 0xFFu);
    EXPECT_EQ(in.register_value(0x104), 0x1230u);
    EXPECT_EQ(in.register_value(0x102), 0u);  // not a multiple of 4
    // 256 data words reach 0x10 + 255 * 4.
    ListBuilder big;
    big.word(0x10FF0400);
    for (uint32_t i = 0; i < 256; ++i) big.word(i + 1);
    EXPECT_TRUE(run(in, big).ok);
    EXPECT_EQ(in.register_value(0x400 + 255 * 4), 256u);
}

TEST(CltFlow, MalformedHeadersStopWithoutFurtherChanges) {
    struct Case {
        std::vector<uint32_t> bad;
        bool ok;
    };
    const Case cases[] = {
        {{0x10000002, 1}, false},            // address not a multiple of 4
        {{0x10000800 | 0x104, 1}, false},    // mode 01
        {{0x10FF0104, 1, 2}, false},         // 256 data words announced, too few present
        {{0x00000000}, false},               // kind 0
        {{0x30000000}, false},               // kind 3
        {{0xF0000000}, false},               // kind 15
        {{0x2000000F, 0, 0, 0, 0}, false},   // sixteen vertices announced, too few words
        {{0x40000000}, true},                // point instruction: stopped, not malformed
    };
    for (const auto& c : cases) {
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        ListBuilder b;
        b.reg1(0x100, 7);
        const size_t bad_index = b.size();
        for (uint32_t x : c.bad) b.word(x);
        b.reg1(0x104, 9);
        const TeVertexState before = in.vertex_state();
        const CltExecResult r = run(in, b);
        EXPECT_EQ(r.ok, c.ok) << std::hex << c.bad[0];
        EXPECT_EQ(r.stop_index, bad_index) << std::hex << c.bad[0];
        EXPECT_EQ(in.register_value(0x100), 7u);
        EXPECT_EQ(in.register_value(0x104), 0u) << "nothing after the bad header runs";
        EXPECT_EQ(in.vertex_state().count, before.count);
        EXPECT_EQ(in.vertex_id_counter(), 0u);
        EXPECT_EQ(be.count("clt_draw"), 0u);
        if (c.ok) {
            EXPECT_EQ(r.unsupported, 1u);
        }
    }
}

// Triangles gathered before a header that stops the list still reach the
// backend within the same run.
TEST(CltFlow, TrianglesBeforeAStoppingHeaderAreDrawn) {
    const std::vector<uint32_t> stops[] = {
        {0x00000000},           // kind 0
        {0x2000000F, 0, 0},     // sixteen vertices announced, too few words
        {0x40000000},           // point instruction
    };
    for (const auto& stop : stops) {
        RecordingBackend be;
        GuestCltInterpreter in(&be);
        ListBuilder b;
        b.vtx(kVtxNew, {{0, 0}, {10, 0}, {0, 10}});
        for (uint32_t x : stop) b.word(x);
        run(in, b);
        EXPECT_EQ(be.count("clt_draw"), 1u) << std::hex << stop[0];
    }
}

TEST(CltFlow, PauseAtEndVersusMiddle) {
    GuestCltInterpreter in(nullptr);
    ListBuilder end;
    end.reg1(0x100, 1).reg1(TEINSTRCNTL, 0x10);
    CltExecResult r = run(in, end);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.flow_pauses, 1u);
    EXPECT_EQ(r.flow_refusals, 0u);
    EXPECT_EQ(r.stop_index, end.size());

    ListBuilder mid;
    mid.reg1(TEINSTRCNTL, 0x10).reg1(0x104, 5);
    r = run(in, mid);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.flow_pauses, 0u);
    EXPECT_EQ(r.flow_refusals, 1u);
    EXPECT_EQ(r.unsupported, 1u);
    EXPECT_EQ(r.stop_index, 2u);
    EXPECT_EQ(in.register_value(0x104), 0u);
}

TEST(CltFlow, InstructionRegisterRequests) {
    for (uint32_t v : {0x03u, 0x40u, 0x11u, 0x08u}) {
        GuestCltInterpreter in(nullptr);
        ListBuilder b;
        b.reg(TEINSTRCNTL, {v, 0}).reg1(0x104, 5);  // the second data word is not applied
        const CltExecResult r = run(in, b);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.flow_refusals, 1u) << v;
        EXPECT_EQ(r.stop_index, 2u) << v;
        EXPECT_EQ(r.register_writes, 1u) << v;
    }
    GuestCltInterpreter in(nullptr);
    ListBuilder b;
    b.reg1(TEINSTRCNTL, 0x20).reg1(TEINSTRCNTL, 0x00).reg1(0x104, 5);
    const CltExecResult r = run(in, b);
    EXPECT_EQ(r.flow_refusals, 0u);
    EXPECT_EQ(in.register_value(0x104), 5u);
    // A texture load without the texture code fails and the list goes on.
    ListBuilder load;
    load.reg1(TEINSTRCNTL, 0x01).reg1(0x108, 6);
    const CltExecResult lr = run(in, load);
    EXPECT_EQ(lr.unsupported, 1u);
    EXPECT_EQ(in.register_value(0x108), 6u);
}

TEST(CltFlow, RelativeBranchForwardAndLoopBack) {
    GuestCltInterpreter in(nullptr);
    // Data word k = 2 writes TEINSTRCNTL; +8 lands on word 4.
    ListBuilder fwd;
    fwd.reg(TEINSTRDATA, {8, 4}).word(0xFFFFFFFF).reg1(0x100, 0x55);
    CltExecResult r = run(in, fwd);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.flow_jumps, 1u);
    EXPECT_EQ(in.register_value(0x100), 0x55u);

    // -4 from data word 3 lands on the header at word 2: a loop.
    ListBuilder back;
    back.reg1(TEINSTRDATA, static_cast<uint32_t>(-4)).reg1(TEINSTRCNTL, 4).reg1(0x104, 1);
    r = run(in, back);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.flow_loops, 1u);
    EXPECT_EQ(r.flow_refusals, 0u);
    EXPECT_EQ(r.stop_index, 4u);
    EXPECT_EQ(in.register_value(0x104), 0u);

    // Back to the first word of a list at address 0: a loop, not a refusal.
    ListBuilder to_zero;
    to_zero.reg1(TEINSTRDATA, static_cast<uint32_t>(-12)).reg1(TEINSTRCNTL, 4).reg1(0x104, 1);
    r = run(in, to_zero, nullptr, 0);
    EXPECT_EQ(r.flow_loops, 1u);
    EXPECT_EQ(r.flow_refusals, 0u);
    EXPECT_EQ(in.register_value(0x104), 0u);

    // Jumping forward onto an already visited header is a loop too.
    ListBuilder v;
    v.reg(TEINSTRDATA, {kBase + 12, 2})   // 0..2, jump to word 3
        .reg(TEINSTRDATA, {kBase + 12, 2});  // 3..5, jump to word 3 again: visited
    r = run(in, v);
    EXPECT_EQ(r.flow_jumps, 1u);
    EXPECT_EQ(r.flow_loops, 1u);

    // Forward onto a data word of the branching instruction itself, never
    // read as a header: a jump. Word 1 then writes 0x104 from word 2, and
    // word 3 (the value 2) is no header.
    ListBuilder onto_data;
    onto_data.reg(0x0C, {0x10000104u, kBase + 4, 2});
    r = run(in, onto_data);
    EXPECT_EQ(r.flow_jumps, 1u);
    EXPECT_EQ(r.flow_loops, 0u);
    EXPECT_EQ(in.register_value(0x104), kBase + 4);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.stop_index, 3u);

    // Back onto words a forward jump skipped: run once, then a loop.
    ListBuilder skipped;
    skipped.reg(TEINSTRDATA, {kBase + 20, 2})  // 0..2, jump to word 5
        .reg1(0x108, 1)                           // 3..4, skipped at first
        .reg(TEINSTRDATA, {kBase + 12, 2});       // 5..7, jump back to word 3
    r = run(in, skipped);
    EXPECT_EQ(r.flow_jumps, 2u);
    EXPECT_EQ(r.flow_loops, 1u);
    EXPECT_EQ(in.register_value(0x108), 1u);

    // The same past the first 64 words: word 64, skipped, is not taken for
    // visited when the jump lands beyond it.
    ListBuilder far;
    far.reg(TEINSTRDATA, {kBase + 4 * 68, 2});  // 0..2, jump to word 68
    for (int i = 3; i < 64; ++i) far.word(0);   // never run
    far.reg1(0x10C, 1)                          // 64..65, skipped at first
        .reg1(0x110, 1)                         // 66..67
        .reg(TEINSTRDATA, {kBase + 4 * 64, 2});  // 68..70, jump back to word 64
    r = run(in, far);
    EXPECT_EQ(r.flow_jumps, 2u);
    EXPECT_EQ(r.flow_loops, 1u);
    EXPECT_EQ(in.register_value(0x10C), 1u);
}

// A branch lands on a word boundary only: a target with either low bit set,
// absolute (request 2) or relative (request 4), is refused and nothing after
// the branch runs; the aligned target beside it is a jump.
TEST(CltFlow, BranchToAnUnalignedTargetIsRefused) {
    for (const uint32_t request : {2u, 4u}) {
        for (const uint32_t low : {0u, 1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "request " << request << " low bits " << low);
            GuestCltInterpreter in(nullptr);
            // Data word k = 2 writes TEINSTRCNTL; word 4 is the header of the write.
            const uint32_t target = (request == 2 ? kBase + 16 : 8) + low;
            ListBuilder b;
            b.reg(TEINSTRDATA, {target, request}).word(0xFFFFFFFF).reg1(0x100, 0x55);
            const CltExecResult r = run(in, b);
            EXPECT_EQ(r.flow_jumps, low == 0 ? 1u : 0u);
            EXPECT_EQ(r.flow_refusals, low == 0 ? 0u : 1u);
            EXPECT_EQ(in.register_value(0x100), low == 0 ? 0x55u : 0u);
        }
    }
}

TEST(CltFlow, BranchOutOfLastWordIsExternal) {
    GuestCltInterpreter in(nullptr);
    CltMemorySnapshot snap;
    ListBuilder other;
    other.reg1(0x100, 0x77);
    add_range(snap, 0x200000, other.w);

    ListBuilder last;
    last.reg(TEINSTRDATA, {0x200000, 2});
    CltExecResult r = run(in, last, &snap);
    EXPECT_EQ(r.flow_external, 1u);
    EXPECT_EQ(r.flow_jumps, 0u);
    EXPECT_EQ(in.register_value(0x100), 0u);

    // From the middle, the other list runs and execution comes back.
    ListBuilder mid;
    mid.reg(TEINSTRDATA, {0x200000, 2}).reg1(0x104, 0x88);
    r = run(in, mid, &snap);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.flow_jumps, 1u);
    EXPECT_EQ(in.register_value(0x100), 0x77u);
    EXPECT_EQ(in.register_value(0x104), 0x88u);
    EXPECT_EQ(r.stop_index, mid.size());

    // Without a snapshot holding the target the branch is refused.
    GuestCltInterpreter in2(nullptr);
    r = run(in2, mid, nullptr);
    EXPECT_EQ(r.flow_refusals, 1u);
    EXPECT_EQ(in2.register_value(0x104), 0u);

    // The word just past a list is outside it: a branch there from the middle
    // enters the list that follows it in memory, then comes back.
    ListBuilder past;
    past.reg(TEINSTRDATA, {kBase + 20, 2}).reg1(0x10C, 0x99);
    ASSERT_EQ(past.size(), 5u);
    CltMemorySnapshot after;
    add_range(after, kBase + 20, other.w);
    GuestCltInterpreter in3(nullptr);
    r = run(in3, past, &after, kBase);
    EXPECT_EQ(r.flow_jumps, 1u);
    EXPECT_EQ(in3.register_value(0x100), 0x77u);
    EXPECT_EQ(in3.register_value(0x10C), 0x99u);
}

// A branch may enter the very last word the snapshot holds, a list of one
// word (here a point instruction, which stops it); a word past it is not
// there and the branch is refused.
TEST(CltFlow, BranchIntoTheSnapshotsLastWordEntersIt) {
    CltMemorySnapshot snap;
    add_range(snap, 0x200000, {0x10000100, 0x77, 0x40000000});
    const struct {
        uint32_t target, jumps, refusals;
    } cases[] = {{0x200008, 1, 0}, {0x20000C, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        GuestCltInterpreter in(nullptr);
        ListBuilder mid;
        mid.reg(TEINSTRDATA, {c.target, 2}).reg1(0x104, 0x88);
        const CltExecResult r = run(in, mid, &snap);
        EXPECT_EQ(r.flow_jumps, c.jumps);
        EXPECT_EQ(r.flow_refusals, c.refusals);
        EXPECT_EQ(r.unsupported, 1u);  // the point instruction or the refusal
        EXPECT_EQ(in.register_value(0x100), 0u);
        EXPECT_EQ(in.register_value(0x104), 0u);
    }
}

// A list based at address 0 has no known place in guest memory: a branch
// from its last word is followed like any other, never counted external.
TEST(CltFlow, ListAtAddressZeroFollowsABranchFromItsLastWord) {
    CltMemorySnapshot snap;
    ListBuilder other;
    other.reg1(0x100, 0x77);
    add_range(snap, 0x200000, other.w);
    ListBuilder last;
    last.reg(TEINSTRDATA, {0x200000, 2});
    struct Case {
        uint32_t base, external, jumps, value;
    } cases[] = {{0, 0, 1, 0x77}, {4, 1, 0, 0}};
    for (const Case& c : cases) {
        GuestCltInterpreter in(nullptr);
        const CltExecResult r = run(in, last, &snap, c.base);
        EXPECT_TRUE(r.ok) << c.base;
        EXPECT_EQ(r.flow_external, c.external) << c.base;
        EXPECT_EQ(r.flow_jumps, c.jumps) << c.base;
        EXPECT_EQ(in.register_value(0x100), c.value) << c.base;
    }
}

// Lists entered by branches share kept storage from list to list: a shorter
// list after a longer one ends at its own last word, not at the longer
// one's words left behind it.
TEST(CltFlow, BranchedListEndsAtItsOwnEndAfterALongerOne) {
    GuestCltInterpreter in(nullptr);
    ListBuilder mid;
    mid.reg(TEINSTRDATA, {0x200000, 2}).reg1(0x104, 0x88);
    CltMemorySnapshot long_snap;
    ListBuilder longer;
    longer.reg1(0x100, 0x11).reg1(0x108, 0x22).reg1(0x10C, 0x33);
    add_range(long_snap, 0x200000, longer.w);
    CltExecResult r = run(in, mid, &long_snap);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(in.register_value(0x10C), 0x33u);
    set_registers(in, {{0x108, 0}, {0x10C, 0}});
    CltMemorySnapshot short_snap;
    ListBuilder shorter;
    shorter.reg1(0x100, 0x44);
    add_range(short_snap, 0x200000, shorter.w);
    r = run(in, mid, &short_snap);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.stop_index, mid.size());
    EXPECT_EQ(in.register_value(0x100), 0x44u);
    EXPECT_EQ(in.register_value(0x108), 0u);
    EXPECT_EQ(in.register_value(0x10C), 0u);
    EXPECT_EQ(in.register_value(0x104), 0x88u);
}

TEST(CltFlow, NinthFrameRefused) {
    GuestCltInterpreter in(nullptr);
    CltMemorySnapshot snap;
    // Lists 1..8 at 0x200000 + 0x100 * i; each marks a register and enters the next.
    for (uint32_t i = 1; i <= 8; ++i) {
        ListBuilder l;
        l.reg1(0x200 + 4 * i, i).reg(TEINSTRDATA, {0x200000 + 0x100 * (i + 1), 2}).reg1(0x100, 0);
        add_range(snap, 0x200000 + 0x100 * i, l.w);
    }
    ListBuilder top;
    top.reg(TEINSTRDATA, {0x200100, 2}).reg1(0x100, 0);
    const CltExecResult r = run(in, top, &snap);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.flow_jumps, 7u);      // eight frames
    EXPECT_EQ(r.flow_refusals, 1u);   // the ninth is refused
    EXPECT_EQ(in.register_value(0x200 + 4 * 7), 7u);
    EXPECT_EQ(in.register_value(0x200 + 4 * 8), 0u);
}

TEST(CltFlow, SixtyFifthCrossListBranchRefused) {
    GuestCltInterpreter in(nullptr);
    CltMemorySnapshot snap;
    // B jumps straight back to the start of A, which jumps to B again.
    ListBuilder b;
    b.reg(0x108, {1}, kWriteOr).reg(TEINSTRDATA, {kBase, 2}).reg1(0x100, 0);
    add_range(snap, 0x200000, b.w);
    ListBuilder a;
    a.reg(TEINSTRDATA, {0x200000, 2}).reg1(0x104, 0x99);
    const CltExecResult r = run(in, a, &snap, kBase);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.flow_jumps, 64u);
    EXPECT_EQ(r.flow_refusals, 1u);
    EXPECT_EQ(in.register_value(0x104), 0u);
}

// Forward branches inside lists, summed over every list the run enters, stop
// at four per word of the first list plus 1024: a five-word list entering a
// list of hops to the next instruction may take 1044 hops, not 1045.
TEST(CltFlow, InListBranchesStopAtTheirBudget) {
    ListBuilder top;
    top.reg(TEINSTRDATA, {0x200000, 2}).reg1(0x104, 0x88);
    ASSERT_EQ(top.size(), 5u);
    for (const uint32_t hops : {1044u, 1045u}) {
        SCOPED_TRACE(hops);
        ListBuilder hopping;
        for (uint32_t i = 0; i < hops; ++i) hopping.reg(TEINSTRDATA, {4, 4});
        hopping.reg1(0x100, 0x55);
        CltMemorySnapshot snap;
        add_range(snap, 0x200000, hopping.w);
        GuestCltInterpreter in(nullptr);
        const CltExecResult r = run(in, top, &snap);
        const bool within = hops == 1044;
        EXPECT_EQ(r.flow_refusals, within ? 0u : 1u);
        EXPECT_EQ(r.flow_jumps, within ? hops + 1 : hops);
        EXPECT_EQ(in.register_value(0x100), within ? 0x55u : 0u);
    }
}

TEST(CltFlow, DestinationWrites) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    const uint64_t e0 = in.dest_epoch();
    ListBuilder b;
    b.reg1(DBDESTBASEADDR, 0).reg1(DBDESTBASEADDR, 0x300000);
    const CltExecResult r = run(in, b);
    EXPECT_EQ(r.dest_changes, 2u);
    EXPECT_EQ(r.last_dest, 0x300000u);
    EXPECT_EQ(in.dest_epoch(), e0 + 2);  // one for the list, one for the non-zero write
    const auto sel = be.named("clt_target_select");
    ASSERT_EQ(sel.size(), 2u);
    EXPECT_EQ(sel[1]->ints[0], 0x300000);

    // A backend whose slots leave the target select at its default is not
    // asked to select; the interpreter still follows the destination.
    RecordingBackend plain;
    plain.overridden_slots &= ~(uint64_t{1} << static_cast<unsigned>(BackendSlot::clt_target_select));
    GuestCltInterpreter quiet(&plain);
    ListBuilder q;
    q.reg1(DBDESTBASEADDR, 0x123400);
    const CltExecResult rq = run(quiet, q);
    EXPECT_EQ(rq.last_dest, 0x123400u);
    EXPECT_EQ(quiet.register_value(DBDESTBASEADDR), 0x123400u);
    EXPECT_TRUE(plain.named("clt_target_select").empty());
}

// Random word streams: the loop must end, never crash and never read past
// the list or its snapshot.
TEST(CltFlow, RandomWordStreamsAreSafe) {
    std::mt19937 rng(20240611);
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    CltMemorySnapshot snap;
    for (uint32_t i = 0; i < 4; ++i) {
        std::vector<uint32_t> w(1 + rng() % 64);
        for (auto& x : w) x = rng();
        add_range(snap, 0x200000 + 0x1000 * i, w);
    }
    const uint32_t kinds[] = {0x10000000, 0x20000000, 0x40000000, 0x30000000};
    const uint32_t hot[] = {TEINSTRDATA, TEINSTRCNTL, DBUSERCONTROL, DBDESTBASEADDR, TXTLDCNTL, TXTEXPTYPE,
                            DBMULTACNTL, DBXWINCLIP, TXTADDRCNTL, TXTTABCNTL, DBDISCARDCONTROL};
    for (int iter = 0; iter < 4000; ++iter) {
        std::vector<uint32_t> w(rng() % 200);
        for (size_t i = 0; i < w.size(); ++i) {
            const uint32_t pick = rng() % 8;
            if (pick == 0) {
                w[i] = kinds[rng() % 4] | (rng() & 0x001F0000) | (rng() & 0x7);
            } else if (pick == 1) {
                w[i] = 0x10000000 | ((rng() % 3) << 16) | hot[rng() % 11];
            } else if (pick == 2) {
                w[i] = (rng() % 3 == 0) ? (0x200000 + 0x1000 * (rng() % 4) + 4 * (rng() % 8)) : (rng() % 0x40);
            } else if (pick == 3) {
                w[i] = 0x20000000 | (rng() & 0x001F0000) | (rng() % 6);
            } else {
                w[i] = rng();
            }
        }
        // Exact-size heap copy so that any over-read leaves the allocation.
        std::unique_ptr<uint32_t[]> copy(new uint32_t[w.size()]);
        std::copy(w.begin(), w.end(), copy.get());
        const CltExecResult r = in.execute(copy.get(), w.size(), &snap, 0x100000 + 4 * (iter % 3));
        ASSERT_LE(r.stop_index, std::max<uint64_t>(w.size(), 0x4000));
        if (iter % 500 == 0) be.clear();
    }
}

// A list entered from another that branches back into it starts its
// forward-branch tracking afresh: a branch past words the entered list had
// reached is a jump, not a loop.
TEST(CltFlow, BranchBackIntoTheCallerTracksAfresh) {
    GuestCltInterpreter in(nullptr);
    CltMemorySnapshot snap;
    ListBuilder b;
    for (int i = 0; i < 6; ++i) b.reg1(0x10C, 1);
    b.reg(TEINSTRDATA, {kBase + 12, 2});  // back to word 3 of the caller
    add_range(snap, 0x200000, b.w);
    ListBuilder a;
    a.reg(TEINSTRDATA, {0x200000, 2})  // 0..2: enter b
        .reg(TEINSTRDATA, {12, 4})     // 3..5: +12 from word 5 lands on word 8
        .reg1(0x104, 0x99)             // 6..7: skipped
        .reg1(0x108, 0x77);            // 8..9
    const CltExecResult r = run(in, a, &snap, kBase);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.flow_loops, 0u);
    EXPECT_EQ(r.flow_jumps, 3u);
    EXPECT_EQ(in.register_value(0x10C), 1u);
    EXPECT_EQ(in.register_value(0x104), 0u);
    EXPECT_EQ(in.register_value(0x108), 0x77u);
}

// An in-list jump in one list leaves no trace in the next one the flow moves
// into, entered by a branch or returned to: that list tracks every word it
// runs, so a branch back onto a data word it ran is a loop, not a jump that
// reads the data word as a header.
TEST(CltFlow, ListMovedIntoAfterAnInListJumpTracksEveryWord) {
    ListBuilder callee_loops;
    callee_loops.reg1(0x100, 0x10000108u)               // 0..1: the data word reads as a write of 0x108
        .reg(TEINSTRDATA, {static_cast<uint32_t>(-12), 4});  // 2..4: -12 from word 4 lands on word 1
    ListBuilder callee_jumps;
    callee_jumps.reg(TEINSTRDATA, {0x20000C, 2})  // 0..2: in-list jump to word 3
        .reg1(0x10C, 1);                           // 3..4
    ListBuilder entering;
    entering.reg(TEINSTRDATA, {kBase + 12, 2})  // 0..2: in-list jump to word 3
        .reg(TEINSTRDATA, {0x200000, 2})         // 3..5: enter the other list
        .reg1(0x104, 0x88);                      // 6..7
    ListBuilder returning;
    returning.reg(TEINSTRDATA, {0x200000, 2})            // 0..2: enter the other list
        .reg(TEINSTRDATA, {static_cast<uint32_t>(-16), 4})  // 3..5: -16 from word 5 lands on word 1
        .reg1(0x104, 0x88);                                 // 6..7
    const struct {
        const char* name;
        const ListBuilder& caller;
        const ListBuilder& callee;
        uint32_t jumps;
    } cases[] = {{"entering", entering, callee_loops, 2}, {"returning", returning, callee_jumps, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GuestCltInterpreter in(nullptr);
        CltMemorySnapshot snap;
        add_range(snap, 0x200000, c.callee.w);
        const CltExecResult r = run(in, c.caller, &snap, kBase);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.flow_loops, 1u);
        EXPECT_EQ(r.flow_jumps, c.jumps);
        EXPECT_EQ(r.flow_refusals, 0u);
        EXPECT_EQ(in.register_value(0x108), 0u);
        EXPECT_EQ(in.register_value(0x104), 0u);
    }
}

}  // namespace
}  // namespace tessel::test
