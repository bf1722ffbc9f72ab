// The C library's buffered files over real raw files of a temporary
// game-data folder and card folder, through the real filesystem folio and
// the kernel's heap.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_state.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kCreateFH = 0x1743d8, kFopen = 0x1749b0, kFreopen = 0x174840, kFclose = 0x174208,
                   kFflush = 0x174538, kDebugWrite = 0x1744b8, kFgetc = 0x17478c, kUngetc = 0x176034,
                   kFeof = 0x1746dc, kFgets = 0x174628, kFputc = 0x174ad4, kFprintf = 0x174a38;
constexpr uint32_t kError = 0x181190;
constexpr uint32_t kKFreeMem = 3, kKVcprintf = 24, kKDebugPutStr = 118;
constexpr uint32_t kPath = 0x500000, kMode = 0x500100, kBuf = 0x500200;
constexpr uint32_t kEof = 0xffffffffu;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class StdioFiles : public ::testing::Test {
public:
    void SetUp() override {
        m2k_init(&kernel);
        ASSERT_EQ(m2_guest_kernel_bind(&kernel, bed.ctx()), 0);
        bed.kernel(kKDebugPutStr, [this](PPCContext* c) {
            debug.push_back(g().peek_string(c->r[3]));
            return 0u;
        });
    }
    void TearDown() override {
        m2_guest_kernel_unbind();
        m2k_destroy(&kernel);
    }
    TestGuest& g() { return bed.guest(); }

    uint32_t call(uint32_t fn, std::vector<uint32_t> args) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }
    uint32_t fopen(const std::string& path, const std::string& mode) {
        g().poke_string(kPath, path);
        g().poke_string(kMode, mode);
        return call(kFopen, {kPath, kMode});
    }
    uint32_t getc(uint32_t fh) { return call(kFgetc, {fh}); }
    uint32_t putc(uint32_t c, uint32_t fh) { return call(kFputc, {c, fh}); }

    TranslatedBed bed;
    GameFolders folders;
    M2Kernel kernel;
    std::vector<std::string> debug;
};

TEST_F(StdioFiles, FopenChoosesTheOpenModeFromTheModeString) {
    folders.write_data("in.txt", "abc");
    std::ofstream(folders.card() / "app.txt") << "hello";
    struct Case {
        const char* path;
        const char* mode;
        uint32_t open_mode;
    };
    for (const Case& c : std::vector<Case>{{"/in.txt", "r", 0},
                                           {"/in.txt", "rw", 0},
                                           {"/card/app.txt", "r+", 4},
                                           {"/card/new.txt", "w", 1},
                                           {"/card/plus.txt", "w+", 2},
                                           {"/card/app.txt", "a+", 1}}) {
        const uint32_t fh = fopen(c.path, c.mode);
        ASSERT_NE(fh, 0u) << c.mode;
        EXPECT_NE(g().peek32(fh), 0u);
        EXPECT_EQ(g().peek32(fh + 4), 2048u) << c.mode;
        EXPECT_EQ(g().peek8(fh + 12), 0x07) << c.mode;  // line-buffered, own buffer, open
        EXPECT_EQ(g().peek32(fh + 20), c.open_mode) << c.mode;
        EXPECT_EQ(g().peek_string(fh + 25), c.path);
        if (std::string(c.mode) == "a+") {
            EXPECT_EQ(putc('!', fh), 0u);
            EXPECT_EQ(call(kFclose, {fh}), 0u);
            EXPECT_EQ(slurp(folders.card() / "app.txt"), "hello!") << "appended at the end";
        } else {
            EXPECT_EQ(call(kFclose, {fh}), 0u);
        }
    }
    const int32_t live = m2_guest_heap_live_blocks();
    EXPECT_EQ(fopen("/in.txt", "x+"), 0u);
    EXPECT_EQ(g().peek32(kError), 0xE13E1102u);
    // A file the filesystem cannot open leaves its code (-1) in the error word.
    g().poke32(kError, 0);
    EXPECT_EQ(fopen("/missing.txt", "r"), 0u);
    EXPECT_EQ(g().peek32(kError), 0xffffffffu);
    EXPECT_EQ(m2_guest_heap_live_blocks(), live) << "a failed fopen keeps no handle";
    // No memory for the handle: 0, and no file is opened for it.
    bed.site(0x74400, [](PPCContext*) { return 0u; });
    bed.log_rows();
    bed.clear_log();
    EXPECT_EQ(fopen("/in.txt", "r"), 0u);
    EXPECT_TRUE(bed.calls_to(kFreopen).empty());
    bed.log_rows(false);
    bed.site(0x74400, {});

    // A long path keeps its first 79 characters and a 0.
    const uint32_t fh = call(kCreateFH, {1, 0, 64});
    ASSERT_NE(fh, 0u);
    g().poke_string(kPath, std::string(100, 'p'));
    g().poke8(fh + 104, 0xEE);
    g().poke8(fh + 105, 0xEE);
    EXPECT_EQ(call(kFreopen, {kPath, kMode, fh}), 0u);
    EXPECT_EQ(g().peek_string(fh + 25), std::string(79, 'p'));
    EXPECT_EQ(g().peek8(fh + 104), 0);
    EXPECT_EQ(g().peek8(fh + 105), 0xEE);
}

TEST_F(StdioFiles, CharacterInputWithOnePushBack) {
    folders.write_data("ab.txt", "ab");
    const uint32_t fh = fopen("/ab.txt", "r");
    ASSERT_NE(fh, 0u);
    EXPECT_EQ(call(kFeof, {fh}), 0u);
    EXPECT_EQ(call(kUngetc, {'x', fh}), uint32_t('x'));
    EXPECT_EQ(call(kUngetc, {'y', fh}), kEof);
    EXPECT_EQ(getc(fh), uint32_t('x'));
    EXPECT_EQ(call(kUngetc, {kEof, fh}), kEof);
    g().poke32(kError, 7);
    EXPECT_EQ(getc(fh), uint32_t('a'));
    EXPECT_EQ(g().peek32(kError), 0u) << "a byte read clears the error word";
    EXPECT_EQ(getc(fh), uint32_t('b'));
    EXPECT_EQ(call(kFeof, {fh}), 1u);
    g().poke32(kError, 7);
    EXPECT_EQ(getc(fh), kEof);
    EXPECT_EQ(g().peek32(kError), 0u) << "the end is no error";
    // Reading and flushing a read-only file writes nothing.
    EXPECT_EQ(call(kFflush, {fh}), 0u);
    EXPECT_EQ(call(kFclose, {fh}), 0u);
    EXPECT_EQ(slurp(folders.data() / "ab.txt"), "ab");
}

TEST_F(StdioFiles, FcloseGivesBackTheBufferAndTheHandle) {
    folders.write_data("ab.txt", "ab");
    const int32_t live = m2_guest_heap_live_blocks();
    for (int round = 0; round < 2; ++round) {
        const uint32_t fh = fopen("/ab.txt", "r");
        ASSERT_NE(fh, 0u);
        EXPECT_EQ(getc(fh), uint32_t('a'));  // the read buffer is in use
        EXPECT_GT(m2_guest_heap_live_blocks(), live);
        EXPECT_EQ(call(kFclose, {fh}), 0u);
        EXPECT_EQ(m2_guest_heap_live_blocks(), live) << "round " << round;
    }
}

// closenodelete closes the file and marks the kept record closed, so a
// second call closes nothing and still answers 0.
TEST_F(StdioFiles, CloseNoDeleteClosesOnceAndKeepsTheRecord) {
    constexpr uint32_t kCloseNoDelete = 0x174160;
    folders.write_data("ab.txt", "ab");
    const uint32_t fh = fopen("/ab.txt", "r");
    ASSERT_NE(fh, 0u);
    ASSERT_NE(g().peek8(fh + 12) & 4u, 0u) << "open";
    EXPECT_EQ(call(kCloseNoDelete, {fh}), 0u);
    EXPECT_EQ(g().peek8(fh + 12) & 4u, 0u) << "marked closed";
    EXPECT_EQ(g().peek32(fh + 16), 0u) << "no raw file";
    EXPECT_EQ(call(kCloseNoDelete, {fh}), 0u);
    // A record marked to close its path asks the filesystem for that, from
    // its own site with the record's path, whatever the answer.
    g().poke8(fh + 12, g().peek8(fh + 12) | 0x20u);
    bed.selector(4, 10, [](PPCContext*) { return 0xE13E0000u; });
    bed.clear_log();
    EXPECT_EQ(call(kCloseNoDelete, {fh}), 0u);
    const auto closes = bed.selectors(4, 10);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].pc, 0x741d4u);
    EXPECT_EQ(closes[0].r(3), fh + 25);
    bed.selector(4, 10, nullptr);
    g().poke8(fh + 12, g().peek8(fh + 12) & ~0x20u);
    call(kFclose, {fh});
}

TEST_F(StdioFiles, FgetsReadsLinesAndEnds) {
    folders.write_data("three.txt", "one\ntwo\nthree\n");
    const uint32_t fh = fopen("/three.txt", "r");
    ASSERT_NE(fh, 0u);
    std::vector<std::string> lines;
    std::vector<uint32_t> results;
    for (int i = 0; i < 4; ++i) {
        results.push_back(call(kFgets, {kBuf, 80, fh}));
        lines.push_back(g().peek_string(kBuf));
    }
    // The call that reaches the end reports it, with its line in the buffer.
    EXPECT_EQ(results, (std::vector<uint32_t>{kBuf, kBuf, 0, 0}));
    EXPECT_EQ(lines, (std::vector<std::string>{"one\n", "two\n", "three\n", ""}));

    // A count of 1 reads one character and stores two bytes; a negative
    // count reads nothing.
    ASSERT_EQ(call(kFreopen, {kPath, kMode, fh}), fh);
    g().poke32(kBuf, 0xEEEEEEEEu);
    EXPECT_EQ(call(kFgets, {kBuf, 1, fh}), kBuf);
    EXPECT_EQ(g().peek_string(kBuf), "o");
    EXPECT_EQ(g().peek8(kBuf + 2), 0xEE);
    EXPECT_EQ(call(kFgets, {kBuf, 0xfffffffbu, fh}), kBuf);
    EXPECT_EQ(g().peek8(kBuf), 0);
    EXPECT_EQ(getc(fh), uint32_t('n'));
    call(kFclose, {fh});
}

TEST_F(StdioFiles, OutputIsBufferedUntilANewlineOrAFullBuffer) {
    const uint32_t fh = fopen("/card/out.txt", "w");
    ASSERT_NE(fh, 0u);
    EXPECT_EQ(putc('h', fh), 0u);
    EXPECT_EQ(slurp(folders.card() / "out.txt"), "");
    EXPECT_EQ(putc(10, fh), 0u);
    EXPECT_EQ(slurp(folders.card() / "out.txt"), "h\n");
    // The next line starts the buffer over: nothing of the first is sent again.
    for (char c : std::string("ok\n")) EXPECT_EQ(putc(uint32_t(c), fh), 0u);
    EXPECT_EQ(slurp(folders.card() / "out.txt"), "h\nok\n");
    // An explicit flush sends a partial line and answers 0.
    EXPECT_EQ(putc('x', fh), 0u);
    EXPECT_EQ(call(kFflush, {fh}), 0u);
    EXPECT_EQ(slurp(folders.card() / "out.txt"), "h\nok\nx");
    EXPECT_EQ(g().peek32(fh + 8), 0u);
    call(kFclose, {fh});

    // Fully buffered, 4 bytes: the fourth character flushes.
    const uint32_t full = call(kCreateFH, {0, 0, 4});
    g().poke_string(kPath, "/card/full.txt");
    g().poke_string(kMode, "w");
    ASSERT_EQ(call(kFreopen, {kPath, kMode, full}), full);
    for (char c : std::string("ab\nc")) {
        EXPECT_EQ(slurp(folders.card() / "full.txt"), "") << c;
        EXPECT_EQ(putc(uint32_t(c), full), 0u);
    }
    EXPECT_EQ(slurp(folders.card() / "full.txt"), "ab\nc");
    EXPECT_EQ(putc('d', full), 0u);
    EXPECT_EQ(call(kFclose, {full}), 0u);
    EXPECT_EQ(slurp(folders.card() / "full.txt"), "ab\ncd");

    // A handle found full (here by its pending count) is flushed before the
    // character goes in; a flush whose write fails gives EOF, the write's
    // code in the error word, and the character is not taken.
    const uint32_t failing = fopen("/card/failing.txt", "w");
    ASSERT_NE(failing, 0u);
    g().poke32(failing + 8, g().peek32(failing + 4));
    bed.site(0x745d4, [](PPCContext*) { return 0xE13E1105u; });
    g().poke32(kError, 0);
    EXPECT_EQ(putc('c', failing), 0xffffffffu);
    EXPECT_EQ(g().peek32(kError), 0xE13E1105u);
    EXPECT_EQ(g().peek32(failing + 8), 0u) << "nothing pending";
    bed.site(0x745d4, {});
    call(kFclose, {failing});

    // Reopening a handle closes its file first: what was pending goes there.
    const uint32_t moved = fopen("/card/first.txt", "w");
    ASSERT_NE(moved, 0u);
    EXPECT_EQ(putc('x', moved), 0u);
    g().poke_string(kPath, "/card/second.txt");
    ASSERT_EQ(call(kFreopen, {kPath, kMode, moved}), moved);
    EXPECT_EQ(slurp(folders.card() / "first.txt"), "x");
    EXPECT_EQ(putc('y', moved), 0u);
    EXPECT_EQ(call(kFclose, {moved}), 0u);
    EXPECT_EQ(slurp(folders.card() / "second.txt"), "y");
}

// A handle opened for reading never empties its buffer: once full it takes
// nothing more, and nothing lands past it.
TEST_F(StdioFiles, FullReadOnlyBufferRefusesTheNextCharacter) {
    folders.write_data("ro.txt", "x");
    const uint32_t fh = fopen("/ro.txt", "r");
    ASSERT_NE(fh, 0u);
    const uint32_t buffer = g().peek32(fh);
    const uint8_t after = g().peek8(buffer + 2048);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(putc('z', fh), 0u) << i;
    EXPECT_EQ(g().peek32(fh + 8), 2048u);
    EXPECT_EQ(putc('!', fh), kEof);
    EXPECT_EQ(g().peek32(fh + 8), 2048u);
    EXPECT_EQ(g().peek8(buffer + 2048), after);
    EXPECT_EQ(g().peek8(buffer + 2047), 'z');
    EXPECT_EQ(call(kFclose, {fh}), 0u);
}

TEST_F(StdioFiles, FixedHandlesAndFailedAppendsKeepNothingOpen) {
    folders.write_data("in.txt", "abc");
    const uint32_t fh = fopen("/in.txt", "r");
    ASSERT_NE(fh, 0u);
    g().poke8(fh + 12, g().peek8(fh + 12) | 0x40);
    bed.clear_log();
    EXPECT_EQ(call(kFclose, {fh}), kEof);
    EXPECT_EQ(g().peek32(kError), 0xE13E1102u);
    EXPECT_TRUE(bed.selectors(1, kKFreeMem).empty());
    EXPECT_TRUE(bed.selectors(4, 36).empty());
    // Nor can a fixed handle be opened on another file: its own stays open.
    g().poke32(kError, 0);
    g().poke_string(kPath, "/in.txt");
    g().poke_string(kMode, "r");
    EXPECT_EQ(call(kFreopen, {kPath, kMode, fh}), 0u);
    EXPECT_EQ(g().peek32(kError), 0xE13E1102u);
    EXPECT_TRUE(bed.selectors(4, 36).empty());
    EXPECT_TRUE(bed.selectors(4, 35).empty());
    EXPECT_NE(g().peek8(fh + 12) & 0x04, 0);
    g().poke8(fh + 12, g().peek8(fh + 12) & ~0x40);
    EXPECT_EQ(call(kFclose, {fh}), 0u);

    // The seek of an append refused: the raw file is closed again.
    bed.before_selector(4, 39, [](PPCContext* c) { c->r[3] = 0; });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fopen("/card/log.txt", "a"), 0u);
    EXPECT_EQ(g().peek32(kError), kEof);
    // On a handle that lives on, the refused append leaves it closed and
    // holding no raw-file slot.
    const uint32_t kept = call(kCreateFH, {0, 0, 16});
    ASSERT_NE(kept, 0u);
    g().poke_string(kPath, "/card/log.txt");
    g().poke_string(kMode, "a");
    EXPECT_EQ(call(kFreopen, {kPath, kMode, kept}), 0u);
    EXPECT_EQ(g().peek32(kept + 16), 0u);
    EXPECT_EQ(g().peek8(kept + 12) & 0x04, 0);
    std::vector<uint32_t> open;
    for (int i = 0; i < 8; ++i) open.push_back(fopen("/in.txt", "r"));
    for (uint32_t h : open) EXPECT_NE(h, 0u);
    EXPECT_EQ(fopen("/in.txt", "r"), 0u) << "eight raw files at most";
    for (uint32_t h : open) call(kFclose, {h});
}

// A handle without a file refuses everything, unless it is a debug stream,
// whose output goes to the kernel's debug channel.
TEST_F(StdioFiles, HandlesWithoutAFile) {
    std::vector<uint32_t> chars;
    bed.kernel(120, [&](PPCContext* c) {
        chars.push_back(c->r[3]);
        return 0u;
    });
    const uint32_t bare = call(kCreateFH, {2, 0, 0});  // unbuffered
    ASSERT_NE(bare, 0u);
    for (uint32_t fn : {kFgetc, kFeof, kFflush}) {
        g().poke32(kError, 0);
        EXPECT_EQ(call(fn, {bare}), kEof) << std::hex << fn;
        EXPECT_EQ(g().peek32(kError), 0xE13E1101u) << std::hex << fn;
    }
    EXPECT_EQ(putc('a', bare), kEof);

    g().poke8(bare + 12, 0x08);  // a debug stream
    EXPECT_EQ(call(kFeof, {bare}), 0u);
    EXPECT_EQ(putc('a', bare), 0u);
    EXPECT_EQ(chars, std::vector<uint32_t>{'a'});
    const uint32_t buffered = call(kCreateFH, {0, 0, 16});
    g().poke8(buffered + 12, g().peek8(buffered + 12) | 0x08);
    for (char c : std::string("hi")) putc(uint32_t(c), buffered);
    EXPECT_TRUE(debug.empty());
    EXPECT_EQ(call(kFflush, {buffered}), 0u);
    EXPECT_EQ(debug, std::vector<std::string>{"hi"});
    EXPECT_EQ(g().peek32(buffered + 8), 0u);
}

TEST_F(StdioFiles, DebugWriteSendsChunksOfEighty) {
    std::string text;
    for (int i = 0; i < 200; ++i) text += char('A' + i % 26);
    g().poke_bytes(kBuf, text.data(), text.size());
    // Counts around the chunk size: a string of 80 at most, the rest in the next.
    const struct {
        uint32_t count;
        std::vector<uint32_t> chunks;
    } cases[] = {{0, {}},          {1, {1}},          {79, {79}},          {80, {80}},
                 {81, {80, 1}},    {159, {80, 79}},   {160, {80, 80}},     {200, {80, 80, 40}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        debug.clear();
        call(kDebugWrite, {kBuf, c.count});
        std::vector<std::string> want;
        uint32_t at = 0;
        for (uint32_t n : c.chunks) {
            want.push_back(text.substr(at, n));
            at += n;
        }
        EXPECT_EQ(debug, want);
    }
}

// Buffering modes 0 to 2 make a handle; any higher one is refused with
// nothing left allocated.
TEST_F(StdioFiles, CreateFHRefusesUnknownBufferingModes) {
    const int32_t live = m2_guest_heap_live_blocks();
    for (uint32_t mode : {3u, 4u, 0xffu}) {
        EXPECT_EQ(call(kCreateFH, {mode, 0, 16}), 0u) << mode;
        EXPECT_EQ(m2_guest_heap_live_blocks(), live) << mode;
    }
    // No memory for the record: no handle.
    bed.kernel(2, [](PPCContext*) { return 0u; });  // AllocMem
    EXPECT_EQ(call(kCreateFH, {0, 0, 16}), 0u);
    bed.default_kernel(2);
    const struct {
        uint32_t mode;
        uint32_t flags;
        uint32_t buffer_size;
    } made[] = {{0, 0x02, 16}, {1, 0x03, 16}, {2, 0x00, 0}};
    for (const auto& m : made) {
        const uint32_t fh = call(kCreateFH, {m.mode, 0, 16});
        ASSERT_NE(fh, 0u) << m.mode;
        EXPECT_EQ(g().peek8(fh + 12), m.flags) << m.mode;
        EXPECT_EQ(g().peek32(fh) != 0, m.buffer_size != 0) << m.mode;
        call(kFclose, {fh});
    }
}

// SetFHBuffering on a live handle: 1 for each mode it takes (with the
// caller's buffer or one of its own), 0 for one it refuses, which keeps
// the handle as it was.
TEST_F(StdioFiles, SetFHBufferingAnswersOneForEachModeItTakes) {
    constexpr uint32_t kSetFHBuffering = 0x1742dc;
    const uint32_t fh = call(kCreateFH, {2, 0, 0});
    ASSERT_NE(fh, 0u);
    const int32_t live = m2_guest_heap_live_blocks();
    const struct {
        uint32_t mode, buffer, size;
        uint32_t want, flags;
        bool own_buffer;  // the buffer word is a fresh one, not the caller's
    } cases[] = {
        {0, kBuf, 32, 1, 0x00, false}, {1, kBuf, 32, 1, 0x01, false}, {1, 0, 32, 1, 0x03, true},
        {0, kBuf, 16, 1, 0x00, false}, {3, 0, 32, 0, 0x00, false}, {2, kBuf, 32, 1, 0x00, false},
        {0, kBuf, 32, 1, 0x00, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const uint32_t buffer_before = g().peek32(fh), size_before = g().peek32(fh + 4);
        const uint32_t flags_before = g().peek8(fh + 12);
        EXPECT_EQ(call(kSetFHBuffering, {fh, c.mode, c.buffer, c.size}), c.want);
        if (c.want == 0) {
            EXPECT_EQ(g().peek32(fh), buffer_before);
            EXPECT_EQ(g().peek32(fh + 4), size_before);
            EXPECT_EQ(g().peek8(fh + 12), flags_before);
        } else if (c.mode == 2) {
            EXPECT_EQ(g().peek32(fh), 0u);
        } else {
            EXPECT_EQ(g().peek8(fh + 12) & 0x03, c.flags);
            EXPECT_EQ(g().peek32(fh + 4), c.size);
            if (c.own_buffer) {
                EXPECT_NE(g().peek32(fh), 0u);
                EXPECT_NE(g().peek32(fh), kBuf);
            } else {
                EXPECT_EQ(g().peek32(fh), kBuf);
            }
        }
    }
    EXPECT_EQ(m2_guest_heap_live_blocks(), live) << "an own buffer replaced is freed";
    // An own buffer is plain memory of the asked size.
    bed.clear_log();
    ASSERT_EQ(call(kSetFHBuffering, {fh, 1, 0, 48}), 1u);
    const auto allocs = bed.selectors(1, 2);
    ASSERT_EQ(allocs.size(), 1u);
    EXPECT_EQ(allocs[0].r(3), 48u);
    EXPECT_EQ(allocs[0].r(4), 0u);
    // No memory for an own buffer: refused, the handle as it was.
    const uint32_t buffer_before = g().peek32(fh);
    bed.site(0x74324, [](PPCContext*) { return 0u; });
    EXPECT_EQ(call(kSetFHBuffering, {fh, 0, 0, 64}), 0u);
    EXPECT_EQ(g().peek32(fh), buffer_before);
    EXPECT_EQ(g().peek32(fh + 4), 48u);
    EXPECT_EQ(g().peek8(fh + 12) & 0x03, 0x03);
    call(kFclose, {fh});
}

// Freeing a handle's buffer frees only a buffer there is: an own-buffer
// flag over an empty buffer word frees nothing.
TEST_F(StdioFiles, FreeFHBufferFreesOnlyAnOwnedBufferThatIsThere) {
    constexpr uint32_t kFreeFHBuffer = 0x174288;
    const uint32_t fh = call(kCreateFH, {2, 0, 0});
    ASSERT_NE(fh, 0u);
    const uint8_t flags = g().peek8(fh + 12);
    g().poke32(fh, 0);
    g().poke32(fh + 4, 32);
    g().poke8(fh + 12, static_cast<uint8_t>(flags | 0x02));
    bed.clear_log();
    EXPECT_EQ(call(kFreeFHBuffer, {fh}), 0u);
    EXPECT_TRUE(bed.selectors(1, kKFreeMem).empty());
    EXPECT_EQ(g().peek32(fh), 0u);
    g().poke8(fh + 12, flags);
    call(kFclose, {fh});
}

// A raw write the filesystem refuses: the flush and an unbuffered fputc
// both answer -1 and leave the filesystem's code in the error word; a
// write that lands answers 0.
TEST_F(StdioFiles, RefusedRawWritesReportTheFilesystemsCode) {
    const uint32_t fh = call(kCreateFH, {2, 0, 0});
    ASSERT_NE(fh, 0u);
    g().poke_string(kPath, "/card/raw.txt");
    g().poke_string(kMode, "w");
    ASSERT_EQ(call(kFreopen, {kPath, kMode, fh}), fh);
    g().poke32(kError, 0);
    EXPECT_EQ(putc('a', fh), 0u);
    EXPECT_EQ(putc('b', fh), 0u);
    EXPECT_EQ(slurp(folders.card() / "raw.txt"), "ab");
    EXPECT_EQ(g().peek32(kError), 0u);

    bed.before_selector(4, 38, [](PPCContext* c) { c->r[3] = 0x7777; });  // no such raw file
    EXPECT_EQ(putc('c', fh), kEof);
    const uint32_t code = g().peek32(kError);
    EXPECT_NE(code & 0x80000000u, 0u) << std::hex << code;
    EXPECT_EQ(slurp(folders.card() / "raw.txt"), "ab");

    const uint32_t buffered = fopen("/card/buf.txt", "w");
    ASSERT_NE(buffered, 0u);
    EXPECT_EQ(putc('x', buffered), 0u);
    g().poke32(kError, 0);
    EXPECT_EQ(call(kFflush, {buffered}), kEof);
    EXPECT_EQ(g().peek32(kError), code);
    EXPECT_EQ(g().peek32(buffered + 8), 0u) << "the pending bytes are dropped";
    // With nothing pending nothing is written: the refusing filesystem is
    // not asked and the flush answers 0.
    g().poke32(kError, 0);
    bed.clear_log();
    EXPECT_EQ(call(kFflush, {buffered}), 0u);
    EXPECT_EQ(g().peek32(kError), 0u);
    EXPECT_TRUE(bed.selectors(4, 38).empty());
    call(kFclose, {buffered});
    call(kFclose, {fh});
}

// feof on an open handle whose raw file the filesystem does not know: -1,
// with the filesystem's code in the error word.
// A handle whose open mode lies outside 1..6 writes nothing on a flush and
// answers 0; its pending bytes stay.
TEST_F(StdioFiles, AFlushOfAnUnknownModeWritesNothing) {
    const uint32_t fh = fopen("/card/buf.txt", "w");
    ASSERT_NE(fh, 0u);
    EXPECT_EQ(putc('x', fh), 0u);
    const uint32_t mode = g().peek32(fh + 20);
    for (const uint32_t odd : {0u, 7u}) {
        SCOPED_TRACE(odd);
        g().poke32(fh + 20, odd);
        bed.clear_log();
        EXPECT_EQ(call(kFflush, {fh}), 0u);
        EXPECT_TRUE(bed.selectors(4, 38).empty());
        EXPECT_EQ(g().peek32(fh + 8), 1u);
    }
    g().poke32(fh + 20, mode);
    call(kFclose, {fh});
}

TEST_F(StdioFiles, FeofOnAnUnknownRawFileReportsTheFilesystemsCode) {
    folders.write_data("in.txt", "abc");
    const uint32_t fh = fopen("/in.txt", "r");
    ASSERT_NE(fh, 0u);
    const uint32_t raw = g().peek32(fh + 16);
    g().poke32(fh + 16, 0x7777);
    g().poke32(kError, 0);
    EXPECT_EQ(call(kFeof, {fh}), kEof);
    const uint32_t code = g().peek32(kError);
    EXPECT_NE(code & 0x80000000u, 0u) << std::hex << code;
    g().poke32(fh + 16, raw);
    EXPECT_EQ(call(kFeof, {fh}), 0u);
    EXPECT_EQ(g().peek32(kError), 0u);
    EXPECT_EQ(call(kFclose, {fh}), 0u);
}

// fprintf hands vcprintf the format, fputc, the handle and an argument
// record over its saved registers and the caller's stack words.
TEST_F(StdioFiles, FprintfBuildsTheArgumentRecord) {
    std::vector<uint32_t> seen;
    bed.kernel(kKVcprintf, [&](PPCContext* c) {
        const uint32_t rec = c->r[6];
        seen = {c->r[3], c->r[4], c->r[5], g().peek8(rec), g().peek8(rec + 1), g().peek32(rec + 4),
                g().peek32(g().peek32(rec + 8) + 8), g().peek32(g().peek32(rec + 8) + 28)};
        return 42u;
    });
    for (uint32_t i = 0; i < 8; ++i) bed.ctx()->r[3 + i] = 0x100 + i;
    bed.ctx()->r[3] = 0x600000;
    bed.ctx()->r[4] = 0x600100;
    const uint32_t sp = bed.ctx()->r[1];
    const RunResult r = bed.run(kFprintf);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[3], 42u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x600100, 0x174ad4, 0x600000, 2, 0, sp + 8, 0x102, 0x107}));
}

}  // namespace
