// The display module on the translated-code bed: the graphics-state
// routines, the folio opener and the screen transition are fakes; the
// kernel's item, signal and CreateItemVA calls are scripted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

// Routines under test.
constexpr uint32_t kInit = 0x111a94, kTearDown = 0x111dc8, kSwapTrans = 0x111e78, kCopy = 0x111f98,
                   kSwap = 0x1123c8;
// Callees.
constexpr uint32_t kOpenFolio = 0x173e54, kCloseFolio = 0x17328c, kGsCreate = 0x11b444, kGsAllocLists = 0x11b830,
                   kGsAllocBitmaps = 0x11bd7c, kGsSetClearValues = 0x11b3a4, kGsSetDest = 0x11b668,
                   kGsSetZ = 0x11b730, kGsSetVidSignal = 0x11b330, kGsSetView = 0x11b5f0,
                   kGsFreeBitmaps = 0x11bf54, kGsDelete = 0x11cb58, kGsEndFrame = 0x11bb2c,
                   kGsSendLastList = 0x11c6c0, kGsBeginFrame = 0x11b358, kGsLowLatency = 0x11c804,
                   kGsWaitIO = 0x11bb94, kGsResetProfiling = 0x11cbc8, kGsReserve = 0x11b4fc, kDoTrans = 0x136430;
// Kernel ordinals.
constexpr uint32_t kKLookupItem = 34, kKCreateItemVA = 80, kKFreeSignal = 143, kKAllocSignal = 144,
                   kKDeleteItem = 164, kKPrintfSysErr = 311;
// Guest words.
constexpr uint32_t kReady = 0x17a870, kLowLatencySwap = 0x17cf08, kInTransition = 0x1778a8;

// Offsets in the record as the tests use them: +0 buffer count, +4 and +8 width and height, +16
// video signal, +20 view, +24 graphics state, +28 five item slots, +48 the Z byte, +52 five record
// pointers, +72 the current bitmap, +76 the view's signal. The slots hold the N display bitmaps
// first, then Z at index N and the saved frame at N + 1, so N = 3 with Z fills all five.
constexpr uint32_t kRec = 0x500004;  // the DisplayRecord at GameRecord +4
constexpr uint32_t kGState = 0x600000, kList = 0x610000;
// The release lists further down spell these in decimal: the view is 8193, the video signal 256
// and the view signal 512.
constexpr uint32_t kView = 0x2001, kVideoSig = 0x100, kViewSig = 0x200;
// 576 x 432 pixels at 2 bytes each is 497664 = 0x79800. Buffers lie 0x80000 apart, so the byte
// just past one frame belongs to no other buffer and can serve as a guard.
constexpr uint32_t kFrameBytes = 0x79800;

// Item number, kernel record and pixel buffer all derive from one bitmap index, so an assertion on
// any of them tells which bitmap was used: index 2 is item 0x1003, record 0x700200 and buffer
// 0x900000.
uint32_t item(uint32_t i) { return 0x1001 + i; }
uint32_t record_of(uint32_t i) { return 0x700000 + 0x100 * i; }
uint32_t buffer_of(uint32_t i) { return 0x800000 + 0x80000 * i; }

// Runs the display routines with their callees replaced. Each fake answers from a result field of
// the fixture, and the log of calls, the guest record and the captured arguments are what the
// tests compare. A test starts either from init(), which runs the real set-up, or from plant(),
// which writes a finished record by hand.
class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override {
        g().poke_string(0x1125c0, "display already set up\n");
        g().poke_string(0x1125f9, "bad buffer count\n");
        g().poke_string(0x112691, "display not set up\n");
        // The set-up's progress lines, one word each.
        g().poke_string(0x11263c, "<N>");
        g().poke_string(0x112654, "<B>");
        g().poke_string(0x112670, "<M>");
        g().poke_string(0x112676, "<V>");
        g().poke_f32(0x1125b4, 0.25f);  // the clear colour
        g().poke_f32(0x1125b8, 0.75f);  // the clear alpha
        g().poke_f32(0x1125bc, 1.5f);
        // The result fields are read when the fake is called, not when it is installed, so a test
        // can change one after SetUp and the next run sees it.
        bed.fake(kOpenFolio, [this](PPCContext* c) { c->r[3] = folio_result; });
        bed.fake(kCloseFolio);
        bed.fake(kGsCreate, [this](PPCContext* c) { c->r[3] = create_result; });
        bed.fake(kGsAllocLists, [this](PPCContext* c) { c->r[3] = lists_result; });
        // Makes r7 display bitmaps, plus two (Z and the saved frame) when the low byte of r8 is
        // set: 2 with Z gives items 0 to 3. The items must be stored before r3 is overwritten,
        // since r3 is both the array's address and the result. They are stored even when the
        // scripted result is a failure.
        bed.fake(kGsAllocBitmaps, [this](PPCContext* c) {
            const uint32_t made = c->r[7] + ((c->r[8] & 0xff) ? 2 : 0);
            for (uint32_t i = 0; i < made; ++i) g().poke32(c->r[3] + 4 * i, item(i));
            c->r[3] = bitmaps_result;
        });
        bed.fake(kGsSetView, [this](PPCContext* c) { c->r[3] = set_view_result; });
        // The end pointer is exclusive, so this captures the five float arguments f1 to f5.
        bed.fake(kGsSetClearValues, [this](PPCContext* c) { clear_values.assign(&c->f[1], &c->f[6]); });
        for (uint32_t a : {kGsSetDest, kGsSetZ, kGsSetVidSignal, kGsFreeBitmaps, kGsDelete,
                           kGsEndFrame, kGsSendLastList, kGsBeginFrame, kGsLowLatency, kGsWaitIO, kGsResetProfiling,
                           kGsReserve})
            bed.fake(a);
        // The flag is sampled while the transition runs, because the caller puts the old value
        // back before a test could look at it.
        bed.fake(kDoTrans, [this](PPCContext*) { in_transition_seen = g().peek32(kInTransition); });
        bed.kernel(kKLookupItem, [](PPCContext* c) { return record_of(c->r[3] - item(0)); });
        // The first signal handed out is the video's and any later one the view's. The counter
        // outlives a set-up, so a test that sets up again and cares which signal is which must
        // zero it first.
        bed.kernel(kKAllocSignal, [this](PPCContext*) { return signals++ == 0 ? kVideoSig : kViewSig; });
        bed.kernel(kKFreeSignal, [](PPCContext*) { return 0u; });
        bed.kernel(kKDeleteItem, [](PPCContext*) { return 0u; });
        // Captures r3 to r10 and eight words from sp + 8 at the moment of the call, as the
        // caller's stack frame is gone once the routine returns.
        bed.kernel(kKCreateItemVA, [this](PPCContext* c) {
            view_regs.assign(&c->r[3], &c->r[11]);
            view_stack.clear();
            for (uint32_t i = 0; i < 8; ++i) view_stack.push_back(g().peek32(c->r[1] + 8 + 4 * i));
            return view_result;
        });
        // Five records cover the largest set, three buffers plus Z and the saved frame. Word +60
        // is the buffer's size in bytes and word +76 its address.
        for (uint32_t i = 0; i < 5; ++i) {
            g().poke32(record_of(i) + 60, kFrameBytes);
            g().poke32(record_of(i) + 76, buffer_of(i));
        }
    }

    TestGuest& g() { return bed.guest(); }

    // Places the arguments from r3 upward, runs the routine to its return and hands back r3. Each
    // run also checks that the calling convention was kept, so a clobbered register that must be
    // preserved fails whichever test made the call.
    uint32_t call(uint32_t fn, std::vector<uint32_t> args) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }
    // The 640 and 480 passed here do not reach the record, which ends up with 576 x 432; the 7 is
    // stored at +12.
    uint32_t init(uint32_t n, uint32_t z) { return call(kInit, {kRec, 640, 480, 7, n, z}); }

    // A set-up display record without the set-up routine: N bitmaps (and
    // Z plus the saved frame), drawing into bitmap current.
    FakeGState plant(uint32_t n, uint32_t current) {
        g().poke32(kRec + 0, n);
        g().poke32(kRec + 4, 576);
        g().poke32(kRec + 8, 432);
        g().poke32(kRec + 24, kGState);
        // The n + 2 slots are filled whatever n is, so n may be at most 3: a sixth item would land
        // on the Z byte at +48 and a sixth record pointer on the current index at +72.
        for (uint32_t i = 0; i < n + 2; ++i) {
            g().poke32(kRec + 28 + 4 * i, item(i));
            g().poke32(kRec + 52 + 4 * i, record_of(i));
        }
        g().poke32(kRec + 48, 1);
        g().poke32(kRec + 72, current);
        // The returned view of the command list is how a test reads the words the guest wrote.
        // Planting again starts the count afresh for the next case.
        return FakeGState(g(), kGState, kList);
    }

    // The fakes and scripted releases in call order, by name.
    std::vector<std::string> releases() const {
        // Guest callees are told apart by address and system calls by folio and ordinal, but both
        // come from one log, so the order between the two kinds is kept. Numbers are printed in
        // decimal.
        std::vector<std::string> out;
        for (const CallRecord& r : bed.log()) {
            if (r.kind == CallRecord::Kind::Guest) {
                if (r.addr == kGsFreeBitmaps) out.push_back("FreeBitmaps " + std::to_string(r.r(4)));
                if (r.addr == kGsDelete) out.push_back("Delete");
                if (r.addr == kCloseFolio) out.push_back("CloseFolio");
            } else if (r.folio == 1 && r.ordinal == kKFreeSignal) {
                out.push_back("FreeSignal " + std::to_string(r.r(3)));
            } else if (r.folio == 1 && r.ordinal == kKDeleteItem) {
                out.push_back("DeleteItem " + std::to_string(r.r(3)));
            } else if (r.folio == 3 && r.ordinal == 5) {
                out.push_back("RemoveView " + std::to_string(r.r(3)));
            }
        }
        return out;
    }

    // The items LookupItem was asked for, in order.
    std::vector<uint32_t> looked_up() const {
        std::vector<uint32_t> out;
        for (const CallRecord& r : bed.selectors(1, kKLookupItem)) out.push_back(r.r(3));
        return out;
    }

    std::vector<uint32_t> dest_items() const {
        std::vector<uint32_t> out;
        for (const CallRecord& r : bed.calls_to(kGsSetDest)) out.push_back(r.r(4));
        return out;
    }

public:
    // These members are public because the failure table takes pointers such as
    // &DisplayTest::folio_result inside a test body. That body belongs to a derived class, where
    // naming a protected member through the base that way does not compile.
    TranslatedBed bed;
    // The defaults script a set-up that succeeds: 0 means no error, except for create_result,
    // where 0 means no graphics state was made.
    uint32_t folio_result = 0, create_result = kGState, lists_result = 0, bitmaps_result = 0, set_view_result = 0;
    uint32_t view_result = kView;
    uint32_t signals = 0;
    uint32_t in_transition_seen = 0;
    std::vector<uint32_t> view_regs, view_stack;
    std::vector<float> clear_values;
};

// Two buffers with Z make four bitmaps: 0 and 1 for display, 2 for Z, 3 for the saved frame. The
// test follows them through the record, the clearing of their memory and the arguments of each
// callee.
TEST_F(DisplayTest, SetUpWithTwoBuffersAndZ) {
    // The first and last byte of each frame must be cleared and the byte after it left alone,
    // which pins the cleared length to exactly kFrameBytes.
    for (uint32_t i = 0; i < 4; ++i) {
        g().poke8(buffer_of(i), 0xAA);
        g().poke8(buffer_of(i) + kFrameBytes - 1, 0xAA);
        g().poke8(buffer_of(i) + kFrameBytes, 0xBB);
    }
    g().poke32(kRec + 68, 0xC0FFEE);  // the fifth record slot: no bitmap of this set-up
    g().poke32(kRec + 72, 1);         // a current buffer left in the record: drawing starts at the first
    // The Z argument counts as a byte: 0x301 has low byte 1, and 1 is what the record and the
    // bitmap allocator are expected to get, not 0x301.
    EXPECT_EQ(init(2, 0x301), kGState);
    EXPECT_EQ(bed.printed(), "<B><M><V><M>");
    EXPECT_EQ(g().peek32(kReady), 1u);
    EXPECT_EQ(g().peek32(kRec + 24), kGState);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g().peek32(kRec + 28 + 4 * i), item(i));
        EXPECT_EQ(g().peek32(kRec + 52 + 4 * i), record_of(i));
        EXPECT_EQ(g().peek8(buffer_of(i)), 0);
        EXPECT_EQ(g().peek8(buffer_of(i) + kFrameBytes - 1), 0);
        EXPECT_EQ(g().peek8(buffer_of(i) + kFrameBytes), 0xBB) << "past the buffer";
    }
    // The six words from +0 to +20 in order: count, width, height, the fourth argument, video
    // signal, view.
    const uint32_t fields[] = {2, 576, 432, 7, kVideoSig, kView};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(g().peek32(kRec + 4 * i), fields[i]) << i;
    EXPECT_EQ(g().peek32(kRec + 48), 1u);  // the Z byte
    EXPECT_EQ(looked_up(), (std::vector<uint32_t>{item(0), item(1), item(2), item(3)}));
    EXPECT_EQ(g().peek32(kRec + 68), 0xC0FFEEu);
    EXPECT_EQ(clear_values, (std::vector<float>{0.25f, 0.25f, 0.25f, 0.75f, 1.5f}));
    EXPECT_EQ(g().peek32(kRec + 72), 0u);
    EXPECT_EQ(g().peek32(kRec + 76), kViewSig);

    auto lists = bed.calls_to(kGsAllocLists);
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].r(4), 3u);
    EXPECT_EQ(lists[0].r(5), 40000u);
    // The bitmap set: its item slots, the frame size, one bitmap per buffer, N buffers and the Z flag.
    auto bitmaps = bed.calls_to(kGsAllocBitmaps);
    ASSERT_EQ(bitmaps.size(), 1u);
    const uint32_t bitmap_args[] = {kRec + 28, 576, 432, 1, 2, 1};
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(bitmaps[0].r(3 + i), bitmap_args[i]) << "r" << 3 + i;
    // Drawing starts in bitmap 0, and Z is the bitmap right after the display ones, index N = 2.
    EXPECT_EQ(dest_items(), std::vector<uint32_t>{item(0)});
    ASSERT_EQ(bed.calls_to(kGsSetZ).size(), 1u);
    EXPECT_EQ(bed.calls_to(kGsSetZ)[0].r(4), item(2));
    EXPECT_EQ(bed.calls_to(kGsSetVidSignal)[0].r(4), kVideoSig);

    // The view: the first seven words in r4..r10, the rest at sp + 8.
    const std::vector<uint32_t> regs = {0x202, 18, 576, 17, item(0), 10, 6, 21};
    // The argument list runs on from the registers to the stack without a gap: 21 sits in r10 and
    // the video signal that follows it is the first stack word. The closing 0 is the eighth.
    const std::vector<uint32_t> stack = {kVideoSig, 22, kViewSig, 13, 24, 14, 32, 0};
    EXPECT_EQ(view_regs, regs);
    EXPECT_EQ(view_stack, stack);
    ASSERT_EQ(bed.calls_to(kGsSetView).size(), 1u);
    EXPECT_EQ(bed.calls_to(kGsSetView)[0].r(4), kView);
    // The view is handed to folio 3 once, after all else has succeeded; the failure cases check
    // that this call is absent.
    const auto added = bed.selectors(3, 3);
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].r(3), kView);
    EXPECT_EQ(added[0].r(4), 0u);
    EXPECT_TRUE(releases().empty());

    // A second set-up is refused and leaves the first intact.
    bed.clear_log();
    // The ready word is still 1 from the first set-up. Asking for 3 buffers instead of 2 makes a
    // stray write to the count visible.
    EXPECT_EQ(init(3, 1), 0u);
    EXPECT_NE(bed.printed().find("display already set up"), std::string::npos);
    EXPECT_TRUE(bed.calls_to(kOpenFolio).empty());
    EXPECT_EQ(g().peek32(kRec + 0), 2u);
    EXPECT_EQ(g().peek32(kRec + 24), kGState);
}

TEST_F(DisplayTest, BufferCountsOutsideOneToThreeMakeNothing) {
    // 0xffffffff is -1 when read as signed and huge when unsigned, so it must be refused under
    // either reading.
    for (uint32_t n : {0u, 4u, 0xffffffffu}) {
        bed.clear_log();
        bed.clear_printed();
        EXPECT_EQ(init(n, 1), 0u) << n;
        EXPECT_NE(bed.printed().find("bad buffer count"), std::string::npos) << n;
        EXPECT_TRUE(bed.calls_to(kOpenFolio).empty()) << n;
        EXPECT_EQ(g().peek32(kReady), 0u);
    }
    // One and three are the ends of the range; without Z only the N
    // bitmaps are looked up and the record slot after them stays as it was.
    for (uint32_t n : {1u, 3u}) {
        bed.clear_log();
        // Clearing the ready word by hand stands in for a tear-down; with it still set, the second
        // pass would be refused as already set up.
        g().poke32(kReady, 0);
        // A marker in the first slot past the N bitmaps: for n = 3 that is kRec + 64, where the Z
        // record would go.
        g().poke32(kRec + 52 + 4 * n, 0xC0FFEE);
        EXPECT_EQ(init(n, 0), kGState) << n;
        EXPECT_EQ(bed.calls_to(kGsAllocBitmaps).at(0).r(7), n);
        std::vector<uint32_t> items;
        for (uint32_t i = 0; i < n; ++i) items.push_back(item(i));
        EXPECT_EQ(looked_up(), items) << n;
        EXPECT_EQ(g().peek32(kRec + 52 + 4 * n), 0xC0FFEEu) << n;
        EXPECT_EQ(g().peek32(kRec + 48), 0u) << n;
        EXPECT_TRUE(bed.calls_to(kGsSetZ).empty()) << n;
    }
}

// A failed set-up releases what it made, newest first, and stays not set up.
TEST_F(DisplayTest, FailedSetUpReleasesWhatItMade) {
    // Each case makes one step fail by storing value through field, a pointer to one of the
    // fixture's result members.
    struct Case {
        const char* name;
        uint32_t DisplayTest::*field;
        uint32_t value;
        std::vector<std::string> expected;
        const char* progress;  // the progress lines printed before the failure
        uint32_t printed_error = 0;  // the code printed, when not the value itself
    };
    // The lists grow with the step that fails. A failed bitmap allocation frees no bitmaps, while
    // later failures free 4, that is two buffers, Z and the saved frame. 8193 is deleted only
    // where the view had been created, so not when creating it is what failed.
    const std::vector<Case> cases = {
        {"folio", &DisplayTest::folio_result, 0xe0000123u, {}, ""},
        {"no record", &DisplayTest::create_result, 0, {"CloseFolio"}, "<N>"},
        {"lists", &DisplayTest::lists_result, 0xd55ef206u, {"Delete", "CloseFolio"}, ""},
        {"bitmaps", &DisplayTest::bitmaps_result, 0xd55ef206u, {"Delete", "CloseFolio"}, "<B><M>"},
        {"view",
         &DisplayTest::view_result,
         0xe0000010u,
         {"FreeSignal 512", "FreeSignal 256", "FreeBitmaps 4", "Delete", "CloseFolio"},
         "<B><M><V><M>"},
        // The kernel's 0 for no item: a failure, printed as lack of memory.
        {"no view item",
         &DisplayTest::view_result,
         0,
         {"FreeSignal 512", "FreeSignal 256", "FreeBitmaps 4", "Delete", "CloseFolio"},
         "<B><M><V><M>",
         0xd55ef206u},
        {"set view",
         &DisplayTest::set_view_result,
         0xd1c53001u,
         {"DeleteItem 8193", "FreeSignal 512", "FreeSignal 256", "FreeBitmaps 4", "Delete", "CloseFolio"},
         "<B><M><V><M>"},
    };
    for (const Case& c : cases) {
        // The default is put back at the end of the pass, so that exactly one step fails in each
        // case.
        const uint32_t saved = this->*c.field;
        this->*c.field = c.value;
        // Without this the next pass would get 512 for both signals and the expected release order
        // could not match.
        signals = 0;
        bed.clear_log();
        bed.clear_printed();
        EXPECT_EQ(init(2, 1), 0u) << c.name;
        EXPECT_EQ(bed.printed(), c.progress) << c.name;
        EXPECT_EQ(releases(), c.expected) << c.name;
        EXPECT_EQ(g().peek32(kReady), 0u) << c.name;
        EXPECT_EQ(g().peek32(kRec + 24), 0u) << c.name;
        EXPECT_TRUE(bed.selectors(3, 3).empty()) << c.name;
        if (!c.expected.empty()) {
            // The link register tells which call closed the folio. Adding 0x100000 gives 0x111d9c,
            // which lies between kInit (0x111a94) and kTearDown (0x111dc8).
            EXPECT_EQ(bed.calls_to(kCloseFolio).at(0).lr, 0x11d9cu) << c.name;
        }
        // Each signal is released from its own call site: the view's, then the video's.
        for (const CallRecord& f : bed.selectors(1, kKFreeSignal))
            EXPECT_EQ(f.pc, f.r(3) == 512 ? 0x11d68u : 0x11d74u) << c.name << ": signal " << f.r(3);
        // An empty release list marks the case where the folio itself did not open; the set-up
        // must stop there, before it creates a graphics state.
        if (c.expected.empty()) {
            EXPECT_TRUE(bed.calls_to(kGsCreate).empty()) << c.name;
        }
        // Normally the failing result is the code printed. "no view item" fails with 0, so its
        // code comes from printed_error; "no record" has neither, and no code is checked.
        const uint32_t error = c.printed_error != 0 ? c.printed_error : c.value;
        if (error != 0) {
            const auto err = bed.selectors(1, kKPrintfSysErr);
            ASSERT_EQ(err.size(), 1u) << c.name;
            EXPECT_EQ(err[0].r(3), error) << c.name;
        }
        this->*c.field = saved;
    }
}

TEST_F(DisplayTest, TearDownReleasesEverything) {
    // Before any set-up the ready word is 0, so tear-down prints its message and releases nothing.
    call(kTearDown, {kRec});
    EXPECT_NE(bed.printed().find("display not set up"), std::string::npos);
    EXPECT_EQ(bed.selectors(1, 309).at(0).pc, 0x11df0u);
    EXPECT_TRUE(releases().empty());

    ASSERT_EQ(init(2, 1), kGState);
    bed.clear_log();
    call(kTearDown, {kRec});
    // The view is taken off the display before its item is deleted, and the signals it used are
    // freed after that. Here the video signal goes first, the reverse of the failed set-up's
    // order.
    const std::vector<std::string> expected = {"RemoveView 8193", "DeleteItem 8193", "FreeSignal 256",
                                               "FreeSignal 512",  "FreeBitmaps 4",   "Delete",
                                               "CloseFolio"};
    EXPECT_EQ(releases(), expected);
    EXPECT_EQ(bed.calls_to(kGsFreeBitmaps)[0].r(3), kRec + 28);
    EXPECT_EQ(bed.calls_to(kGsDelete)[0].r(3), kGState);
    EXPECT_EQ(bed.calls_to(kCloseFolio).at(0).lr, 0x11e5cu);
    EXPECT_EQ(g().peek32(kReady), 0u);

    // Without Z only the N display bitmaps are freed.
    ASSERT_EQ(init(3, 0), kGState);
    bed.clear_log();
    call(kTearDown, {kRec});
    EXPECT_EQ(bed.calls_to(kGsFreeBitmaps).at(0).r(4), 3u);
}

// Every swap ends with the two closing words, written last.
void expect_closing_words(const FakeGState& gs) {
    const auto w = gs.words();
    // The size is checked first because size() - 2 is unsigned and would wrap on a shorter list. A
    // failed ASSERT leaves this helper only, not the test that called it.
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[w.size() - 2], 0x10004000u);
    EXPECT_EQ(w[w.size() - 1], 0u);
}

TEST_F(DisplayTest, SwapsCycleTheDestination) {
    struct Case {
        uint32_t n;
        std::vector<uint32_t> dests;  // bitmap indices made the destination by three swaps
        size_t begin_frames;
    };
    // The next destination is (current + 1) mod n. From 0, three buffers give 1, 2, 0 and two give
    // 1, 0, 1; with one buffer there is nothing to switch to, so no destination is set.
    for (const Case& c : std::vector<Case>{{1, {}, 3}, {2, {1, 0, 1}, 3}, {3, {1, 2, 0}, 0}}) {
        bed.clear_log();
        const FakeGState gs = plant(c.n, 0);
        // 0x100 has a low byte of 0 and so asks for no saving, which is why the copy's words and
        // the early list send are absent.
        for (int i = 0; i < 3; ++i) call(kSwap, {kRec, 0x100});  // the save flag is a byte
        std::vector<uint32_t> expected;
        for (uint32_t d : c.dests) expected.push_back(item(d));
        EXPECT_EQ(dest_items(), expected) << c.n;
        EXPECT_EQ(bed.calls_to(kGsBeginFrame).size(), c.begin_frames) << c.n;
        EXPECT_EQ(bed.calls_to(kGsEndFrame).size(), c.n > 1 ? 3u : 0u) << c.n;
        EXPECT_TRUE(bed.calls_to(kGsSendLastList).empty()) << c.n;
        EXPECT_TRUE(bed.calls_to(kGsLowLatency).empty()) << c.n;
        // Two closing words for each of three swaps.
        EXPECT_EQ(gs.words().size(), 6u) << c.n;
        expect_closing_words(gs);
        EXPECT_EQ(g().peek32(kRec + 72), c.dests.empty() ? 0u : c.dests.back()) << c.n;
    }
}

TEST_F(DisplayTest, SavingSwapCopiesIntoTheSavedFrameAndSendsFirst) {
    // Bitmap 1 has just been drawn. It is copied into the saved frame, item 3 = N + 1, and drawing
    // then moves on to (1 + 1) mod 2 = 0.
    const FakeGState gs = plant(2, 1);
    g().poke32(kLowLatencySwap, 1);
    call(kSwap, {kRec, 1});
    std::vector<uint32_t> order;
    // The copy routine is real guest code running inside the swap, so its own entry is left out;
    // its effects still show as the reserve call and the words written.
    for (const CallRecord& r : bed.log())
        if (r.kind == CallRecord::Kind::Guest && r.addr != kCopy) order.push_back(r.addr);
    // The saved frame has to be the destination while the copy is written, and the list is sent
    // before the destination changes to the next buffer.
    const std::vector<uint32_t> expected = {kGsEndFrame,     kGsSetDest, kGsReserve,   kGsSendLastList,
                                            kGsSetDest,      kGsBeginFrame, kGsLowLatency};
    EXPECT_EQ(order, expected);
    EXPECT_EQ(dest_items(), (std::vector<uint32_t>{item(3), item(0)}));
    EXPECT_EQ(bed.calls_to(kGsReserve)[0].r(4), 38u);
    const auto ll = bed.calls_to(kGsLowLatency);
    EXPECT_EQ(ll[0].r(3), kGState);
    EXPECT_EQ(ll[0].r(4), 1u);
    EXPECT_EQ(ll[0].r(5), 8192u);
    const auto w = gs.words();
    // 38 words from the copy plus the two closing ones.
    ASSERT_EQ(w.size(), 40u);
    EXPECT_EQ(w[13], 0x10008068u);
    EXPECT_EQ(w[14], 0x00ffffffu);                        // level 255
    EXPECT_EQ(w[20], buffer_of(1));                       // the finished frame is the source
    expect_closing_words(gs);
}

TEST_F(DisplayTest, CopyFrameBufferWritesTheBlendedQuad) {
    const FakeGState gs = plant(2, 0);
    // Level 0x180 keeps its low byte 0x80, which is repeated in three bytes as 0x00808080. The 3
    // picks the source bitmap, whose buffer address appears in the list.
    call(kCopy, {kRec, 3, 0x180});  // the level is a byte
    const uint32_t c = 0x3fc00000u;   // 1.5f
    // The last float words are four x, y corners: 0x44100000 is 576.0 and 0x43d80000 is 432.0, so
    // the quad runs from (1.5, 1.5) to (576, 432). The list holds 38 words, the same number the
    // routine reserves.
    const std::vector<uint32_t> expected = {
        0x10018080u, 0xC0D12E3Fu, 0xE1D0302Fu, 0x10000014u, 0x20, 0x10008008u, 0x6F, 0x1000800Cu, 0,
        0x10008030u, 0,           0x1000803Cu, 0,           0x10008068u, 0x00808080u, 0x1000806Cu, 0x00808080u,
        0x10008070u, 0xD0,        0x10008034u, buffer_of(3), 0x10008038u, 576,  0x10008064u, 0x20,
        0x10006408u, 0,           0x20080003u, c,           c,           0x44100000u, c,           c,
        0x43d80000u, 0x44100000u, 0x43d80000u, 0x10000014u, 0x20};
    EXPECT_EQ(gs.words(), expected);
    ASSERT_EQ(bed.calls_to(kGsReserve).size(), 1u);
    EXPECT_EQ(bed.calls_to(kGsReserve)[0].r(4), 38u);
}

TEST_F(DisplayTest, TransitionSwapHandsOverBothScreens) {
    struct Case {
        uint32_t n, current, previous;
        size_t begin_frames;
    };
    // A count of 0 in the record does not trap: the remainder is the guest's.
    for (const Case& c : std::vector<Case>{{2, 0, 1, 1}, {3, 0, 2, 2}, {3, 2, 1, 2}, {0, 1, 0, 1}}) {
        bed.clear_log();
        const FakeGState gs = plant(c.n, c.current);
        // An odd value shows that the flag is saved and restored: it must read 1 during the
        // transition and 0x77 afterwards, not 0.
        g().poke32(kInTransition, 0x77);
        g().poke32(kLowLatencySwap, 1);
        call(kSwapTrans, {kRec, 9});
        EXPECT_EQ(in_transition_seen, 1u);
        EXPECT_EQ(g().peek32(kInTransition), 0x77u);
        const auto t = bed.calls_to(kDoTrans);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].r(3), kGState);
        EXPECT_EQ(t[0].r(4), item(c.previous)) << c.n << c.current;
        EXPECT_EQ(t[0].r(5), item(c.current));
        EXPECT_EQ(t[0].r(6), item(c.n + 1));
        EXPECT_EQ(t[0].r(7), 9u);
        // Drawing returns to the same bitmap and the current index does not advance, unlike in a
        // plain swap.
        EXPECT_EQ(dest_items(), std::vector<uint32_t>{item(c.current)});
        EXPECT_EQ(g().peek32(kRec + 72), c.current);
        EXPECT_EQ(bed.calls_to(kGsBeginFrame).size(), c.begin_frames);
        EXPECT_EQ(bed.calls_to(kGsWaitIO).size(), 1u);
        EXPECT_EQ(bed.calls_to(kGsResetProfiling).size(), 1u);
        EXPECT_EQ(bed.calls_to(kGsLowLatency).size(), 1u);
        EXPECT_EQ(gs.words().size(), 2u);
        expect_closing_words(gs);
    }
}

}  // namespace

// A screenshot writes the bitmap being drawn into, whole, to
// "screenshot.N" with the next number; a file that cannot be opened is not
// written, and either failure prints its message.
TEST_F(DisplayTest, ScreenshotWritesTheDrawnBitmapToTheNextNumberedFile) {
    constexpr uint32_t kScreenshot = 0x1124e8, kCount = 0x17a874, kHandle = 0x4321;
    // Addresses of the two messages. The print call is scripted to record its r3, so a message is
    // recognised by address and its text need not be planted.
    constexpr uint32_t kOpenFailed = 0x1126b9, kWriteFailed = 0x1126cf;
    constexpr int32_t kFails = -1;
    g().poke_string(0x1126ab, "screenshot.%d");
    struct Case {
        int32_t open, write;
        std::vector<uint32_t> messages;
    } const cases[] = {{0, 0, {}}, {kFails, 0, {kOpenFailed}}, {0, kFails, {kWriteFailed}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.open << " " << c.write);
        bed.clear_log();
        // Bitmap 2 of three is current, so its buffer is the one that must reach the file.
        plant(3, 2);
        g().poke32(kCount, 7);
        std::string opened;
        // Scripted anew in each pass because the lambda holds references to this pass's case and
        // name. The handle is stored even when the open fails, so only the returned status can
        // keep the routine from writing.
        bed.selector(4, 35, [&](PPCContext* x) {
            opened = g().peek_string(x->r[4]);
            EXPECT_EQ(x->r[5], 2u);
            g().poke32(x->r[3], kHandle);
            return static_cast<uint32_t>(c.open);
        });
        bed.selector(4, 38, [&](PPCContext*) { return static_cast<uint32_t>(c.write); });
        bed.selector(4, 36, [](PPCContext*) { return 0u; });
        bed.selector(1, 309, [](PPCContext*) { return 0u; });
        call(kScreenshot, {kRec});
        EXPECT_EQ(opened, "screenshot.7");
        ASSERT_EQ(bed.selectors(1, 324).size(), 1u);
        EXPECT_EQ(bed.selectors(1, 324)[0].pc, 0x12520u) << "the name is made at the image's own site";
        // The number moves on in all three cases, even when no file was opened.
        EXPECT_EQ(g().peek32(kCount), 8u);
        const auto writes = bed.selectors(4, 38), closes = bed.selectors(4, 36);
        // A failed open leads to neither a write nor a close. A failed write is still followed by
        // the close, so the handle is given back.
        ASSERT_EQ(writes.size(), c.open == 0 ? 1u : 0u);
        ASSERT_EQ(closes.size(), writes.size());
        if (!writes.empty()) {
            EXPECT_EQ(writes[0].r(3), kHandle);
            EXPECT_EQ(writes[0].r(4), buffer_of(2));
            EXPECT_EQ(writes[0].r(5), kFrameBytes);
            EXPECT_EQ(closes[0].r(3), kHandle);
        }
        std::vector<uint32_t> messages;
        for (const CallRecord& r : bed.selectors(1, 309)) messages.push_back(r.r(3));
        EXPECT_EQ(messages, c.messages);
    }
}
