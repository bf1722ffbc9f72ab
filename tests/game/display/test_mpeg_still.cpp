// MPEG stills: set-up, draw and teardown over a scripted kernel; the
// loaders over real files of a temporary game-data folder; and one still
// through the real kernel and MPEG video device to a fake decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "devices/display/graphics_folio.h"
#include "devices/display/mpeg_video_device.h"
#include "devices/fs/raw_files.h"
#include "kernel/os/gk_state.h"
#include "runtime/translated.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;
using tessel::negative;

// Guest addresses of the routines under test, run by address through call(). The two loaders
// differ in one argument: kLoadMemcall takes the allocator's address as a fourth, kLoad takes
// three and uses an address of its own.
constexpr uint32_t kInit = 0x1201e4, kDraw = 0x120590, kTeardown = 0x1209d0, kLoadMemcall = 0x120a7c,
                   kLoad = 0x120bfc, kFree = 0x120c24;
constexpr uint32_t kGsWaitIO = 0x11bb94, kCreateStackList = 0x173478, kAlloc = 0x123a40;
// Guest words shared by the routines. The load count, the device item and the five request items
// lie next to each other (0x17cdf8, 0x17cdfc, 0x17ce00 onwards), and all ones in the device word
// means nothing is open.
constexpr uint32_t kDevice = 0x17cdfc, kIoReqs = 0x17ce00, kLoadCount = 0x17cdf8;
constexpr uint32_t kKFreeMem = 3, kKDeleteDeviceStackList = 68, kKOpenDeviceStack = 69, kKCloseDeviceStack = 70,
                   kKWaitIO = 129, kKDoIO = 132, kKSendIO = 142, kKDeleteItem = 164, kKCreateIOReq = 170,
                   kKPrintfSysErr = 311;

// Marker values for the scripted kernel: the graphics state and bitmap numbers stand for no real
// object and are checked just for arriving unchanged.
constexpr uint32_t kGState = 0x600000, kBitmap = 0x1234, kData = 0x900000;
constexpr uint32_t kOpened = 0x40, kStackList = 0x450000;

// One SendIO, DoIO or WaitIO as the kernel saw it.
struct Io {
    // For a WaitIO only the ordinal and request are filled; the other numbers stay 0 and words
    // stays empty.
    uint32_t ordinal, request, command, options, buffer, length;
    std::vector<uint32_t> words;  // options block (6 words) or send buffer (first words)
};

// Fixture whose device and kernel calls answer from the result fields below. A test scripts a
// failure by setting a field, runs a guest routine, then reads what was sent from ios and from the
// bed's call log.
class MpsBed : public ::testing::Test {
public:
    void SetUp() override {
        // Set-up opens the device only while this word is negative, so it has to start as all ones
        // for the first kInit to do anything.
        g().poke32(kDevice, 0xffffffffu);
        g().poke_string(0x120c55, "%s\n");
        g().poke_string(0x120c92, "still too large\n");
        // Each failure's message, its own word at the address it prints.
        const std::pair<uint32_t, const char*> messages[] = {
            {0x120c59, "list"},      {0x120c71, "open"},      {0x120c81, "ioreq"},      {0x120c8d, "ctl"},
            {0x120cbc, "send"},      {0x120cc3, "wait"},      {0x120cca, "file open"}, {0x120cd6, "file info"},
            {0x120ce5, "file read"}, {0x120cf1, "file close"},
        };
        for (const auto& [at, text] : messages) g().poke_string(at, text);
        bed.fake(kGsWaitIO);
        // On success the list address goes to the word the caller passed in r3. The word at +4
        // leads to +0x10, the address OpenDeviceStack is later expected to receive, so the guest
        // must follow that link and not pass the list itself.
        bed.fake(kCreateStackList, [this](PPCContext* c) {
            if (!negative(list_result)) g().poke32(c->r[3], kStackList);
            g().poke32(kStackList + 4, kStackList + 0x10);
            c->r[3] = list_result;
        });
        // The handlers read the fields when called, not when registered, so changing a field
        // between two runs is enough to change the answer.
        bed.kernel(kKOpenDeviceStack, [this](PPCContext*) { return device_result; });
        bed.kernel(kKDeleteDeviceStackList, [](PPCContext*) { return 0u; });
        bed.kernel(kKCloseDeviceStack, [](PPCContext*) { return 0u; });
        bed.kernel(kKDeleteItem, [](PPCContext*) { return 0u; });
        // Requests are numbered 0x3001, 0x3002 and so on in the order of the calls. fail_ioreq is
        // the number of the call to refuse, counted from 1; its default 0 matches none because the
        // counter is raised before the comparison.
        bed.kernel(kKCreateIOReq, [this](PPCContext*) {
            ++ioreqs;
            return ioreqs == fail_ioreq ? 0xe0000005u : 0x3000u + ioreqs;
        });
        bed.kernel(kKDoIO, [this](PPCContext* c) { return note(kKDoIO, c, do_result); });
        bed.kernel(kKSendIO, [this](PPCContext* c) { return note(kKSendIO, c, send_result); });
        bed.kernel(kKWaitIO, [this](PPCContext* c) {
            ios.push_back({kKWaitIO, c->r[3], 0, 0, 0, 0, {}});
            return wait_result;
        });
    }

    TestGuest& g() { return bed.guest(); }

    // Records a SendIO or DoIO: r3 holds the request and r4 points at the info block, from which
    // the command (+0), options (+8), buffer (+16) and length (+20) are read.
    uint32_t note(uint32_t ordinal, PPCContext* c, uint32_t result) {
        const uint32_t info = c->r[4];
        Io io{ordinal, c->r[3], g().peek32(info), g().peek32(info + 8), g().peek32(info + 16), g().peek32(info + 20), {}};
        // The options block takes precedence over the send buffer. A buffer is captured as 24
        // words whatever its length, so for a 4-byte send only words[0] belongs to it.
        if (io.options != 0)
            for (uint32_t i = 0; i < 6; ++i) io.words.push_back(g().peek32(io.options + 4 * i));
        else if (io.buffer != 0)
            for (uint32_t i = 0; i < 24; ++i) io.words.push_back(g().peek32(io.buffer + 4 * i));
        // The entry is added whatever the result, so a refused call still counts in ios.
        ios.push_back(io);
        return result;
    }

    // Runs a guest routine with its arguments from r3 upwards and returns its r3. The run must
    // come back without exiting and keep the calling convention. Argument registers that are not
    // given keep whatever they held before.
    uint32_t call(uint32_t fn, std::vector<uint32_t> args = {}) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }

    // The device word followed by the five requests, in one vector so that open and closed states
    // compare in one step.
    std::vector<uint32_t> six_words() {
        std::vector<uint32_t> w = {g().peek32(kDevice)};
        for (uint32_t k = 0; k < 5; ++k) w.push_back(g().peek32(kIoReqs + 4 * k));
        return w;
    }

    TranslatedBed bed;
    // The defaults describe a kernel where everything succeeds; a negative value is an error.
    uint32_t list_result = 0, device_result = kOpened, do_result = 0, send_result = 0, wait_result = 0;
    uint32_t ioreqs = 0, fail_ioreq = 0;
    std::vector<Io> ios;
};

// What six_words() gives when nothing is open: the device and all five requests as all ones.
const std::vector<uint32_t> kClosed(6, 0xffffffffu);

TEST_F(MpsBed, SetUpOpensTheDeviceOnceAndTeardownClosesIt) {
    // A guard: set-up or teardown loops running one request too far would overwrite it.
    g().poke32(kIoReqs + 20, 0x5eed);  // the word after the five requests
    // The stack below the caller holds garbage: the set-up block is cleared.
    for (uint32_t a = bed.ctx()->r[1] - 2048; a < bed.ctx()->r[1]; a += 4) g().poke32(a, 0x5a5a5a5a);
    EXPECT_EQ(call(kInit), 0u);
    // The kept requests start at 0x3002 because 0x3001 went to the temporary request that carries
    // the set-up block.
    EXPECT_EQ(six_words(), (std::vector<uint32_t>{kOpened, 0x3002, 0x3003, 0x3004, 0x3005, 0x3006}));
    EXPECT_EQ(g().peek32(kIoReqs + 20), 0x5eedu);
    const auto list = bed.calls_to(kCreateStackList);
    ASSERT_EQ(list.size(), 1u);
    // The address of the device name; the test through the real kernel puts "mpegvideo" there.
    EXPECT_EQ(list[0].r(4), 0x120c50u);
    // 0x70003 in this list is the same command that the DoIO below sends, so the device is looked
    // up by a command it must support.
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(list[0].r(5 + i), (std::vector<uint32_t>{0, 1, 1, 0x70003, 0}[i]));
    EXPECT_EQ(bed.selectors(1, kKOpenDeviceStack)[0].r(3), kStackList + 0x10);
    EXPECT_EQ(bed.selectors(1, kKDeleteDeviceStackList)[0].r(3), kStackList);

    // The still set-up block: 200 bytes, the tag list from +40.
    ASSERT_EQ(ios.size(), 1u);
    EXPECT_EQ(ios[0].ordinal, kKDoIO);
    EXPECT_EQ(ios[0].request, 0x3001u);
    EXPECT_EQ(ios[0].command, 0x70003u);
    EXPECT_EQ(ios[0].length, 200u);
    // Words 10 to 23 are bytes 40 to 95 of the block: six tag and value pairs, then zeros to end
    // the list. 576 by 432 is the picture size that the decoder of the last test receives.
    const std::vector<uint32_t> block(ios[0].words.begin() + 10, ios[0].words.begin() + 24);
    EXPECT_EQ(block, (std::vector<uint32_t>{15, 0, 13, 16, 11, 576, 12, 432, 24, 0, 19, 0, 0, 0}));
    // With garbage put on the stack beforehand, zeros in the first ten words show that the routine
    // cleared them itself.
    EXPECT_TRUE(std::all_of(ios[0].words.begin(), ios[0].words.begin() + 10, [](uint32_t w) { return w == 0; }));
    EXPECT_EQ(bed.selectors(1, kKDeleteItem)[0].r(3), 0x3001u);
    EXPECT_EQ(bed.selectors(1, kKDeleteItem)[0].pc, 0x20398u) << "deleted from its own call site";

    // A second set-up sends nothing.
    bed.clear_log();
    EXPECT_EQ(call(kInit), 0u);
    // The device word now holds an open device, so a repeated set-up must return 0 before any
    // kernel call. Only selector records are refused; the log can hold other kinds.
    for (const CallRecord& r : bed.log()) EXPECT_NE(r.kind, CallRecord::Kind::Selector) << r.ordinal;

    bed.clear_log();
    EXPECT_EQ(call(kTeardown), 0u);
    std::vector<uint32_t> deleted;
    for (const CallRecord& r : bed.selectors(1, kKDeleteItem)) deleted.push_back(r.r(3));
    // The order is fixed: the fifth request goes first, then the second to the fourth, and the
    // first one last.
    EXPECT_EQ(deleted, (std::vector<uint32_t>{0x3006, 0x3003, 0x3004, 0x3005, 0x3002}));
    ASSERT_EQ(bed.selectors(1, kKCloseDeviceStack).size(), 1u);
    EXPECT_EQ(bed.selectors(1, kKCloseDeviceStack)[0].r(3), kOpened);
    // Back to all ones, which is what lets a later set-up open the device again.
    EXPECT_EQ(six_words(), kClosed);
}

// A failed set-up returns its error with nothing left made, so the next
// set-up starts again.
TEST_F(MpsBed, FailedSetUpIsUndone) {
    // One failing step for each row. The member pointer names the scripted field to change, so one
    // loop serves list, open, request and control failures alike.
    struct Case {
        const char* name;
        uint32_t MpsBed::*field;
        uint32_t value;
        uint32_t error;
        // Whether the failure comes after the device was opened, in which case exactly one close
        // is expected.
        bool opened;
        std::set<uint32_t> made;  // requests that must be deleted
        const char* printed;
    };
    // The "third request" row refuses the fourth CreateIOReq call: the first made the control
    // request 0x3001, the next two made 0x3002 and 0x3003, and those three must all be deleted.
    // The "control request" row refuses the very first call, so nothing needs deleting.
    const std::vector<Case> cases = {
        {"list", &MpsBed::list_result, 0xe0000001u, 0xe0000001u, false, {}, "list\n"},
        {"open", &MpsBed::device_result, 0xe0000002u, 0xe0000002u, false, {}, "open\n"},
        {"control request", &MpsBed::fail_ioreq, 1, 0xe0000005u, true, {}, "ioreq\n"},
        {"control", &MpsBed::do_result, 0xe0000003u, 0xe0000003u, true, {0x3001}, "ctl\n"},
        {"third request", &MpsBed::fail_ioreq, 4, 0xe0000005u, true, {0x3001, 0x3002, 0x3003}, "ioreq\n"},
    };
    for (const Case& c : cases) {
        const uint32_t saved = this->*c.field;
        this->*c.field = c.value;
        // Restarts the numbering, so that fail_ioreq and the 0x3001-based expectations hold for
        // every row.
        ioreqs = 0;
        bed.clear_log();
        bed.clear_printed();
        EXPECT_EQ(call(kInit), c.error) << c.name;
        EXPECT_EQ(bed.printed(), c.printed) << c.name;
        EXPECT_EQ(six_words(), kClosed) << c.name;
        std::set<uint32_t> deleted;
        // Deletes of negative items are left out, since the undo may also pass slots that were not
        // filled. The set ignores order.
        for (const CallRecord& r : bed.selectors(1, kKDeleteItem))
            if (!negative(r.r(3))) deleted.insert(r.r(3));
        EXPECT_EQ(deleted, c.made) << c.name;
        EXPECT_EQ(bed.selectors(1, kKCloseDeviceStack).size(), c.opened ? 1u : 0u) << c.name;
        const auto err = bed.selectors(1, kKPrintfSysErr);
        // Exactly one system error report for each failure, carrying the same code that the
        // routine returns.
        ASSERT_EQ(err.size(), 1u) << c.name;
        EXPECT_EQ(err[0].r(3), c.error) << c.name;
        this->*c.field = saved;
    }
    ioreqs = 0;
    // With the fields restored, a set-up after five failures succeeds, so none of them left the
    // device word looking open.
    EXPECT_EQ(call(kInit), 0u);
    EXPECT_EQ(g().peek32(kDevice), kOpened);
}

TEST_F(MpsBed, DrawSendsTheStillInPiecesAndEndsThePicture) {
    ASSERT_EQ(call(kInit), 0u);
    struct Case {
        uint32_t size;
        std::vector<uint32_t> pieces;
    };
    // A piece holds at most 0xFC00 bytes and a still at most three pieces, 0x2F400 bytes. The
    // sizes sit on both sides of each boundary: 0x1F801 gives two full pieces and one of a single
    // byte, while 0x1F800 must not add an empty third piece.
    const std::vector<Case> cases = {
        {0xFC00, {0xFC00}},
        {0xFC01, {0xFC00, 1}},
        {0x1F800, {0xFC00, 0xFC00}},
        {0x1F801, {0xFC00, 0xFC00, 1}},
        {0x2F400, {0xFC00, 0xFC00, 0xFC00}},
    };
    for (const Case& c : cases) {
        ios.clear();
        bed.clear_log();
        EXPECT_EQ(call(kDraw, {kGState, kBitmap, kData, c.size}), 0u) << c.size;
        ASSERT_EQ(bed.calls_to(kGsWaitIO).size(), 1u);
        EXPECT_EQ(bed.calls_to(kGsWaitIO)[0].r(3), kGState);
        // The three extra entries are the read before the pieces, and the end of the picture and
        // the wait after them.
        ASSERT_EQ(ios.size(), c.pieces.size() + 3) << c.size;
        // The read names the bitmap through a word.
        EXPECT_EQ(ios[0].request, 0x3002u);
        EXPECT_EQ(ios[0].command, 0x70005u);
        EXPECT_EQ(ios[0].length, 4u);
        EXPECT_EQ(ios[0].words[0], kBitmap);
        uint32_t at = kData;
        for (size_t k = 0; k < c.pieces.size(); ++k) {
            const Io& w = ios[1 + k];
            // The first request carries the read, so the pieces take the second, third and fourth.
            // This is why three pieces are the limit.
            EXPECT_EQ(w.request, 0x3003u + k) << c.size;
            EXPECT_EQ(w.command, 0x70004u);
            EXPECT_EQ(w.options, 0u);
            // Each piece starts where the last one stopped: the still is sent straight from the
            // caller's memory.
            EXPECT_EQ(w.buffer, at) << c.size << " piece " << k;
            EXPECT_EQ(w.length, c.pieces[k]) << c.size << " piece " << k;
            at += c.pieces[k];
        }
        // The end of the picture on the fifth request, then the wait.
        const Io& end = ios[ios.size() - 2];
        EXPECT_EQ(end.ordinal, kKSendIO);
        EXPECT_EQ(end.request, 0x3006u);
        EXPECT_EQ(end.command, 0x70004u);
        EXPECT_EQ(end.buffer, 0u);
        EXPECT_EQ(end.length, 0u);
        // This send has an options block and no data, so words holds the options. The flag in the
        // first word is what sets it apart from an ordinary piece.
        EXPECT_EQ(end.words, (std::vector<uint32_t>{0x20000000u, 0, 0, 0, 0, 0}));
        EXPECT_EQ(ios.back().ordinal, kKWaitIO);
        // The wait is on the read, the request that names the bitmap, and not on the last write.
        EXPECT_EQ(ios.back().request, 0x3002u);
    }
    // One byte over the limit, and a size that would be -1 if compared as signed and so slip under
    // it. Both must be refused before anything is sent.
    for (uint32_t size : {0x2F401u, 0xffffffffu}) {
        ios.clear();
        EXPECT_EQ(call(kDraw, {kGState, kBitmap, kData, size}), 0xffffffffu) << size;
        EXPECT_TRUE(ios.empty()) << size;
    }
    EXPECT_NE(bed.printed().find("still too large"), std::string::npos);
}

TEST_F(MpsBed, DeviceErrorsEndTheDraw) {
    ASSERT_EQ(call(kInit), 0u);
    // Every SendIO now fails, so the draw stops at its first one, the read.
    send_result = 0xd57b9017u;
    ios.clear();
    bed.clear_printed();
    EXPECT_EQ(call(kDraw, {kGState, kBitmap, kData, 0x100}), 0xd57b9017u);
    EXPECT_EQ(ios.size(), 1u) << "the read was refused: nothing more is sent";
    EXPECT_EQ(bed.printed(), "send\n");
    send_result = 0;
    wait_result = 0xfffffffbu;
    bed.clear_printed();
    EXPECT_EQ(call(kDraw, {kGState, kBitmap, kData, 0x100}), 0xfffffffbu);
    EXPECT_EQ(bed.printed(), "wait\n");
    // The log was not cleared between the two draws, so entry 0 is the refused send and entry 1
    // the failed wait.
    const auto err = bed.selectors(1, kKPrintfSysErr);
    ASSERT_EQ(err.size(), 2u);
    EXPECT_EQ(err[1].r(3), 0xfffffffbu);

    // The picture's end refused: the draw ends there, waiting for nothing.
    wait_result = 0;
    // The count is taken before note() adds the call, so size 2 means the third send. With a
    // 0x100-byte still that is the end of the picture, after the read and one piece.
    bed.kernel(kKSendIO, [this](PPCContext* c) { return note(kKSendIO, c, ios.size() == 2 ? 0xd57b9018u : 0u); });
    ios.clear();
    bed.clear_printed();
    bed.clear_log();
    EXPECT_EQ(call(kDraw, {kGState, kBitmap, kData, 0x100}), 0xd57b9018u);
    EXPECT_EQ(ios.size(), 3u) << "the read, one piece, the end";
    EXPECT_EQ(bed.printed(), "send\n");
    EXPECT_TRUE(bed.selectors(1, kKWaitIO).empty());
    ASSERT_EQ(bed.selectors(1, kKPrintfSysErr).size(), 1u);
    EXPECT_EQ(bed.selectors(1, kKPrintfSysErr)[0].r(3), 0xd57b9018u);
}

TEST_F(MpsBed, FreeReleasesByTrackedSize) {
    // Address 0 must return without reaching FreeMem.
    call(kFree, {0});
    EXPECT_TRUE(bed.selectors(1, kKFreeMem).empty());
    call(kFree, {kData});
    const auto freed = bed.selectors(1, kKFreeMem);
    ASSERT_EQ(freed.size(), 1u);
    EXPECT_EQ(freed[0].r(3), kData);
    // A size of all ones asks the kernel to use the size it tracked for the block, as the caller
    // passes none.
    EXPECT_EQ(freed[0].r(4), 0xffffffffu);
}

// ---- loaders over real files ---------------------------------------------------------

int open_raw_files() {
    int n = 0;
    for (const auto& s : tessel::g_raw) n += s.handle != 0;
    return n;
}

// Adds a real kernel and real files to the fixture, while the allocator and FreeMem stay scripted.
// A test can then choose which buffer the loader gets and see what it gives back.
class MpsLoad : public MpsBed {
public:
    // The filesystem folio serves only a bound guest kernel.
    void TearDown() override {
        // Unbound before it is destroyed, because the binding refers to the kernel held in this
        // fixture.
        m2_guest_kernel_unbind();
        m2k_destroy(&kernel);
    }
    void SetUp() override {
        MpsBed::SetUp();
        m2k_init(&kernel);
        ASSERT_EQ(m2_guest_kernel_bind(&kernel, bed.ctx()), 0);
        // The buffers come from the fake allocator and not from the kernel, so a free is recorded
        // and answered, not carried out.
        bed.kernel(kKFreeMem, [](PPCContext*) { return 0u; });
        bed.fake(kAlloc, [this](PPCContext* c) {
            alloc_args.push_back({c->r[3], c->r[4]});
            c->r[3] = alloc_result;
        });
        // Bytes 1 to 100: the first and last differ from each other and from zeroed memory, so a
        // load that stops early shows.
        std::string bytes(100, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i + 1);
        folders.write_data("stills/a.mpg", bytes);
        folders.write_data("stills/empty.mpg", "");
        g().poke_string(kName, "/stills/a.mpg");
        // The count before any load. A successful load returns the next number, so the first gives
        // 6; a failed one must leave 5.
        g().poke32(kLoadCount, 5);
    }
    uint32_t load(uint32_t name = kName) { return call(kLoadMemcall, {name, kP, kL, kAlloc}); }

    // The loader is given kP and kL as addresses: it stores the buffer's address in the first and
    // the file's length in the second. On entry they describe a buffer to reuse, or 0 at kP to
    // have one allocated.
    static constexpr uint32_t kName = 0x400000, kP = 0x400100, kL = 0x400104, kBuf = 0xA00000;
    GameFolders folders;
    M2Kernel kernel;
    uint32_t alloc_result = kBuf;
    std::vector<std::pair<uint32_t, uint32_t>> alloc_args;
};

TEST_F(MpsLoad, LoadsWholeFilesWithConsecutiveSerials) {
    EXPECT_EQ(load(), 6u);
    ASSERT_EQ(alloc_args.size(), 1u);
    EXPECT_EQ(alloc_args[0], (std::pair<uint32_t, uint32_t>{100, 0x200}));
    EXPECT_EQ(g().peek32(kP), kBuf);
    EXPECT_EQ(g().peek32(kL), 100u);
    EXPECT_EQ(g().peek8(kBuf), 1);
    EXPECT_EQ(g().peek8(kBuf + 99), 100);
    EXPECT_EQ(open_raw_files(), 0);

    // The buffer at the data word is reused when the file fits it.
    g().poke8(kBuf, 0);
    EXPECT_EQ(load(), 7u);
    EXPECT_EQ(alloc_args.size(), 1u);
    EXPECT_EQ(g().peek8(kBuf), 1);
    EXPECT_EQ(open_raw_files(), 0);
}

// Bad files and refusals: the error, the file closed, nothing past the
// buffer, no serial used.
TEST_F(MpsLoad, BadFilesAreRefusedWithTheFileClosed) {
    // One bad file or refusal for each row. The buffer is freed only where the loader allocated
    // it: in the row with a 16-byte buffer the memory is the caller's, so no free is expected
    // although the read fails.
    struct Case {
        const char* name;
        const char* file;
        uint32_t reused_capacity;  // 0: the loader allocates
        uint32_t alloc_result;
        bool freed;
        const char* printed;
    };
    const std::vector<Case> cases = {
        {"empty", "/stills/empty.mpg", 0, kBuf, false, "file info\n"},
        {"no memory", "/stills/a.mpg", 0, 0, false, "file info\n"},
        {"longer than the buffer", "/stills/a.mpg", 16, kBuf, false, "file read\n"},
        {"read refused", "/stills/a.mpg", 0, 0x10000000u, true, "file read\n"},  // a buffer outside guest memory
    };
    for (const Case& c : cases) {
        bed.clear_log();
        bed.clear_printed();
        g().poke_string(kName, c.file);
        g().poke32(kP, c.reused_capacity ? kBuf : 0);
        g().poke32(kL, c.reused_capacity);
        // The first byte after the 16-byte buffer. A loader that read all 100 bytes would
        // overwrite it.
        g().poke8(kBuf + 16, 0xEE);
        alloc_result = c.alloc_result;
        EXPECT_EQ(load(), 0xffffffffu) << c.name;
        EXPECT_EQ(bed.printed(), c.printed) << c.name;
        EXPECT_EQ(open_raw_files(), 0) << c.name;
        EXPECT_EQ(g().peek32(kLoadCount), 5u) << c.name;
        // Both words must come out of a failure as they went in, so the caller keeps its own
        // buffer, or none.
        EXPECT_EQ(g().peek32(kL), c.reused_capacity) << c.name;
        EXPECT_EQ(g().peek32(kP), c.reused_capacity ? kBuf : 0u) << c.name;
        if (c.reused_capacity) {
            EXPECT_EQ(g().peek8(kBuf + 16), 0xEE) << c.name;
        }
        const auto freed = bed.selectors(1, kKFreeMem);
        ASSERT_EQ(freed.size(), c.freed ? 1u : 0u) << c.name;
        if (c.freed) {
            EXPECT_EQ(freed[0].r(3), c.alloc_result);
        }
    }

    // A file that cannot be opened gives the open's error.
    g().poke32(kP, 0);
    g().poke_string(kName, "/stills/missing.mpg");
    bed.clear_printed();
    EXPECT_TRUE(negative(load()));
    EXPECT_EQ(bed.printed(), "file open\n");
    EXPECT_EQ(open_raw_files(), 0);

    // The wrapper's allocation address has no routine: it always fails.
    g().poke_string(kName, "/stills/a.mpg");
    EXPECT_EQ(call(kLoad, {kName, kP, kL}), 0xffffffffu);
    EXPECT_EQ(open_raw_files(), 0);
    EXPECT_EQ(g().peek32(kP), 0u);

    // A file whose size cannot be had gives that call's error, with the
    // file closed and no buffer taken.
    alloc_result = kBuf;
    alloc_args.clear();
    bed.clear_printed();
    // Answers just the kernel call made from this guest address; calls from other places still
    // reach the real filesystem. Passing nullptr takes the answer off again.
    bed.site(0x20ae0, [](PPCContext*) { return 0xe0000005u; });
    EXPECT_EQ(load(), 0xe0000005u);
    bed.site(0x20ae0, nullptr);
    EXPECT_EQ(bed.printed(), "file info\n");
    EXPECT_EQ(open_raw_files(), 0);
    // The size is asked for before the allocator is called, so a failure here leaves nothing to
    // free.
    EXPECT_TRUE(alloc_args.empty());
    EXPECT_EQ(g().peek32(kP), 0u);

    // A close the filesystem refuses gives its error, and no serial; the
    // answered close leaves the file open, closed here by hand.
    alloc_result = kBuf;
    g().poke_string(kName, "/stills/a.mpg");
    g().poke32(kP, 0);
    bed.clear_printed();
    bed.site(0x20ba8, [](PPCContext*) { return 0xe0000009u; });
    EXPECT_EQ(load(), 0xe0000009u);
    bed.site(0x20ba8, nullptr);
    EXPECT_EQ(bed.printed(), "file close\n");
    EXPECT_EQ(g().peek32(kLoadCount), 5u);
    for (const auto& slot : tessel::g_raw)
        if (slot.handle != 0) m2_host_raw_close(slot.handle);
    EXPECT_EQ(open_raw_files(), 0);

    // A read that gives other than the file's size (short or long) is
    // refused: the file closed, the fresh buffer freed, no length, no serial.
    for (const uint32_t got : {0u, 50u, 99u, 101u}) {
        SCOPED_TRACE(got);
        alloc_result = kBuf;
        // A zero data word makes the loader allocate, which is why a free is expected in each
        // round. Without it, a buffer would be reused.
        g().poke32(kP, 0);
        g().poke32(kL, 0);
        bed.clear_log();
        bed.clear_printed();
        bed.site(0x20b68, [got](PPCContext*) { return got; });
        EXPECT_EQ(load(), 0xffffffffu);
        bed.site(0x20b68, nullptr);
        EXPECT_EQ(bed.printed(), "file read\n");
        EXPECT_EQ(open_raw_files(), 0);
        EXPECT_EQ(g().peek32(kLoadCount), 5u);
        EXPECT_EQ(g().peek32(kL), 0u);
        EXPECT_EQ(g().peek32(kP), 0u);
        const auto freed = bed.selectors(1, kKFreeMem);
        ASSERT_EQ(freed.size(), 1u);
        EXPECT_EQ(freed[0].r(3), kBuf);
    }
    // The same load with the whole file read takes the next serial.
    EXPECT_EQ(load(), 6u);
    EXPECT_EQ(g().peek32(kL), 100u);
}

// ---- through the real kernel and MPEG video device -----------------------------------

struct StillDecoder {
    std::vector<std::vector<uint8_t>> stills;
    int feeds = 0;
};
// The decoder callbacks are lambdas without captures, so they reach the test's record through this
// pointer.
StillDecoder* g_decoder = nullptr;

TEST(MpsDevice, StillReachesTheDecoderWholeAndLandsInTheBitmap) {
    TranslatedBed bed;
    M2Kernel kernel;
    m2k_init(&kernel);
    ASSERT_EQ(m2_guest_kernel_bind(&kernel, bed.ctx()), 0);
    StillDecoder decoder;
    g_decoder = &decoder;
    tessel::mpeg::DecoderOps ops{};
    ops.feed = [](const void*, uint32_t, uint32_t, uint32_t, uint32_t) {
        ++g_decoder->feeds;
        return int32_t(0);
    };
    ops.decode_still = [](const void* bits, uint32_t length, void* dst, uint32_t size, int32_t w, int32_t h) {
        const auto* b = static_cast<const uint8_t*>(bits);
        g_decoder->stills.emplace_back(b, b + length);
        // Writes the first 16 bytes to the bitmap only for a 576 by 432 picture, so the pixel
        // check at the end also proves that the size from the set-up block got through.
        if (w == 576 && h == 432 && size >= 16) std::memcpy(dst, b, 16);
        return int32_t(0);
    };
    // The callbacks and the device's buffers are global. The buffers are reset before and after
    // the test so that nothing carries over between tests.
    tessel::mpeg::set_decoder_ops(&ops);
    m2_mpeg_reset_buffers();

    TestGuest& g = bed.guest();
    bed.fake(kGsWaitIO);
    g.poke32(kDevice, 0xffffffffu);
    g.poke_string(0x120c50, "mpegvideo");
    const uint32_t pixels = 0x800000;
    const Item bitmap = gk_mint_item("bitmap", GK_CTYPE_BITMAP, 0, 0, 0);
    // Six tag and value pairs. The bitmap has the same 576 by 432 size as the set-up block, and
    // the last pair gives the address of its pixels.
    const uint32_t tags[] = {10, 576, 11, 432, 12, 1, 1024, 1, 1025, 1, 17, pixels};
    ASSERT_TRUE(gk_configure_bitmap_item(gk_live_item(bitmap), tags, 6));
    // Two full pieces and one byte, so the still must be put together again across both
    // boundaries.
    const uint32_t size = 0x1F801;
    for (uint32_t i = 0; i < size; ++i) g.poke8(kData + i, static_cast<uint8_t>(i * 7 + 3));

    auto run = [&](uint32_t fn, std::vector<uint32_t> args) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        return bed.ctx()->r[3];
    };
    EXPECT_EQ(run(kInit, {}), 0u) << bed.printed();
    // The real kernel picks the item number, so the check is only that it is not negative.
    EXPECT_FALSE(static_cast<int32_t>(g.peek32(kDevice)) < 0);
    EXPECT_EQ(run(kDraw, {kGState, static_cast<uint32_t>(bitmap), kData, size}), 0u) << bed.printed();
    // Three writes must arrive as one still: the pieces are gathered until the end of the picture.
    ASSERT_EQ(decoder.stills.size(), 1u);
    EXPECT_EQ(decoder.stills[0].size(), size);
    // This byte is the whole third piece. Its index 0x1F800 is a multiple of 256, so index * 7 + 3
    // comes to 3 in a byte.
    EXPECT_EQ(decoder.stills[0].back(), static_cast<uint8_t>((size - 1) * 7 + 3));
    EXPECT_EQ(decoder.feeds, 0);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(g.peek8(pixels + i), static_cast<uint8_t>(i * 7 + 3)) << i;
    EXPECT_EQ(run(kTeardown, {}), 0u);

    // The callbacks are removed before g_decoder is cleared, because they use it without checking
    // for null.
    tessel::mpeg::set_decoder_ops(nullptr);
    m2_mpeg_reset_buffers();
    g_decoder = nullptr;
    m2_guest_kernel_unbind();
    m2k_destroy(&kernel);
}

}  // namespace
