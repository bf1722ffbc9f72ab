/*
 * Runs the translated functions that record a player's input tick by tick, save it as a ghost file
 * and play it back as an opponent's input. The Ghost fixture keeps the card's files in a map
 * behind faked card calls, takes disc files from a host folder, and puts a sentinel after
 * allocated blocks to reveal overruns. Recording goes through kInitPhantom, kAddFrame for each
 * tick and kSavePhantom; playback goes through kRestorePhantom, then kGetFrame and kAdvance in
 * turn. Both sides share one file layout: a 56-byte header whose last word is the frame count,
 * then one 4-byte word per frame, up to 18,000 frames or 72,056 bytes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "diagnostics/diagnostic_hooks.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/guest_memory.h"
#include "shell_files_fixture.h"
#include "shell_call.h"

using namespace shellfiles;

// Declared here so that one test can route the faked address kReadCard to the real card reader.
extern "C" uint64_t FN_ReadMicroCardFile__1fdb4(PPCContext* ctx);

namespace {

constexpr uint32_t kSavePhantom = 0x127100, kRestorePhantom = 0x127250, kInitPhantom = 0x1273a8,
                   kFreePhantom = 0x127424, kAddFrame = 0x127450, kGetFrame = 0x1274b8, kAdvance = 0x127538;
constexpr uint32_t kMemAlloc = 0x1260ec, kFindCard = 0x11faa8, kFileExists = 0x11fb6c, kWriteCard = 0x11fce8,
                   kReadCard = 0x11fdb4;
// kPlaybackWord and kRecordWord hold the addresses of the loaded file and of the recorded frames.
// kNames is a table of card file names by track, kFrameWord the playback position and kCountWord
// the number of ticks recorded.
constexpr uint32_t kActive = 0x17d680, kPlaybackWord = 0x17d684, kRecordWord = 0x17d688, kNames = 0x17d68c,
                   kFrameWord = 0x18772c, kCountWord = 0x187730;
// kAddFrame is given the first input block and kGetFrame fills the second. The stick is in bytes
// 42 and 43 of a block.
constexpr uint32_t kRecord = 0x182b48, kInput = 0x1812b8, kOpponentInput = 0x1812e8;
constexpr uint32_t kSentinel = 0xabababab;

// Builds a file of exactly the given size whose header may claim another number of frames. The
// count sits at offset 52 and frame i is (i + 1) in the high half plus i in the low half, so frame
// 0 is 0x10000 and frame 2 is 0x30002.
std::string frames_file(uint32_t header_count, uint32_t bytes) {
    std::string f = be(0) + std::string(48, '\0') + be(header_count);
    for (uint32_t i = 0; f.size() < bytes; ++i) f += be(0x10000u * (i + 1) + (i & 0xffff));
    f.resize(bytes);
    return f;
}

class Ghost : public ShellFiles {
protected:
    void SetUp() override {
        ShellFiles::SetUp();
        g().poke32(0x184cf4, kRecord);
        g().poke_string(0x1275f1, "saved %s\n");
        g().poke_string(0x12760d, "/ghost");
        g().poke_string(0x12761a, "disc %s\n");
        // Names exist for tracks 0 to 3, which is why the tests use tracks 4 and 5 as tracks
        // without a card file.
        for (uint32_t t = 0; t < 4; ++t) {
            g().poke_string(0x3f4000 + 16 * t, "ghost" + std::to_string(t));
            g().poke32(kNames + 4 * t, 0x3f4000 + 16 * t);
        }
        g().poke32(kRecord + 88, 0x3f4100);  // the track's directory entry
        // The entry's first word points to the directory's path; with "/ghost" added it becomes
        // /t1/ghost, the file the tests write as t1/ghost in the data folder.
        g().poke32(0x3f4100, 0x3f4200);
        g().poke_string(0x3f4200, "/t1");
        bed.fake(kMemAlloc, [this](PPCContext* c) {
            c->r[3] = zone_alloc(c->r[3]);
            if (c->r[3] != 0) g().poke32(zone_next_, kSentinel);  // the word after the block
        });
        bed.fake(kFindCard, [this](PPCContext* c) {
            if (card_present) g().poke_string(c->r[3], "/card");
            c->r[3] = card_present ? 1 : 0;
        });
        bed.fake(kFileExists, [this](PPCContext* c) { c->r[3] = card.count(g().peek_string(c->r[4])) ? 1 : 0; });
        // r6 is the most bytes to copy, and 0 means the whole file. The data is copied even when
        // the read is set to fail, so a failed load must refuse frames that are already in the
        // buffer.
        bed.fake(kReadCard, [this](PPCContext* c) {
            const std::string& f = card.at(g().peek_string(c->r[4]));
            const size_t n = c->r[6] == 0 ? f.size() : std::min<size_t>(f.size(), c->r[6]);
            g().poke_bytes(c->r[5], f.data(), n);
            c->r[3] = card_read_fails ? 0xffffffffu : 1;
        });
        bed.fake(kWriteCard, [this](PPCContext* c) {
            // A failing write leaves the map as it was, so a test can tell from an empty map that
            // nothing was stored.
            if (!card_write_fails)
                card[g().peek_string(c->r[4])] = std::string(reinterpret_cast<char*>(g().mem() + c->r[5]), c->r[6]);
            c->r[3] = card_write_fails ? 0xffffffffu : 1;
        });
        // Getter i returns 100 + i, which makes the order of the values visible in the saved
        // header.
        for (uint32_t i = 0; i < 10; ++i) bed.fake(kGetters[i], [i](PPCContext* c) { c->r[3] = 100 + i; });
        read_hook.hooks().phantom_restore_read_step = [](PPCContext*) {};  // off
    }

    uint32_t call(uint32_t fn, std::vector<uint32_t> args = {}) { return shellcall::call_fn(bed, fn, args); }
    // Loads track t's ghost; r3.
    uint32_t restore(uint32_t track) {
        reset_zone();
        // Empties the log so that the calls counted after a load belong to that load.
        bed.clear_log();
        return call(kRestorePhantom, {track});
    }
    uint32_t buffer() { return g().peek32(kPlaybackWord); }
    // Whether playback delivers frame index (and then back to frame 0).
    bool plays(uint32_t index) {
        // Sets the position directly, so frame 17,999 can be tried without advancing to it. A
        // delivered frame overwrites the block at kOpponentInput.
        g().poke32(kFrameWord, index);
        const bool delivered = call(kGetFrame, {kOpponentInput}) != 0xffffffffu;
        g().poke32(kFrameWord, 0);
        return delivered;
    }
    // Exactly n frames play: frame n - 1 is delivered, frame n is not.
    void expect_frames(uint32_t n) {
        // For n = 0 there is no last frame, and n - 1 would wrap to 0xffffffff.
        if (n > 0) {
            EXPECT_TRUE(plays(n - 1)) << n;
        }
        EXPECT_FALSE(plays(n)) << n;
    }

    // In the order the save must call them, which is not address order: 0x131a64 comes before
    // 0x131a3c.
    static constexpr uint32_t kGetters[10] = {0x131818, 0x131874, 0x1318d0, 0x13192c, 0x131978,
                                              0x1319ec, 0x131a14, 0x131a64, 0x131a3c, 0x131ba0};
    ScopedHooks read_hook;
    bool card_present = true, card_read_fails = false, card_write_fails = false;
    std::map<std::string, std::string> card;
};

// The host's read-length fix, as the enhancement does it.
void capping_hook(PPCContext* c) {
    if (c->r[5] >= 72057) {
        c->r[5] = 72056;
        // The size word has to be lowered along with r5. Without the hook a file of 80,000 bytes
        // is read with length 72,056 while this word still says 80,000, and that load is expected
        // to fail.
        wr32(c, c->r[1] + 20, 72056);
    }
}

}  // namespace

TEST_F(Ghost, RecordingKeepsTheFirst18000Ticks) {
    EXPECT_EQ(call(kAddFrame, {kInput}), 0xffffffffu);  // no buffer yet
    ASSERT_EQ(call(kInitPhantom), 0u);
    const uint32_t rec = g().peek32(kRecordWord);
    EXPECT_EQ(call(kInitPhantom), 0xffffffffu);  // already on: the buffer stays
    EXPECT_EQ(g().peek32(kRecordWord), rec);
    for (uint32_t t = 0; t < 18000; ++t) {
        // A stored word keeps the input's high half and puts the two stick bytes in its low half,
        // byte 42 above byte 43. For tick 17,999 (0x464f) they are 0x4f and 7, so the word is
        // 0x464f4f07.
        g().poke32(kInput, t << 16);
        g().poke8(kInput + 42, static_cast<uint8_t>(t));
        g().poke8(kInput + 43, 7);
        ASSERT_EQ(call(kAddFrame, {kInput}), 0u) << t;
    }
    EXPECT_EQ(call(kAddFrame, {kInput}), 0xffffffffu);
    EXPECT_EQ(g().peek32(kCountWord), 18000u);
    EXPECT_EQ(g().peek32(rec + 4 * 17999), (17999u << 16) + (17999u & 0xff) * 256 + 7);
    // 18,000 words take 72,000 bytes, and the word behind them is unchanged, so the refused tick
    // was not written either.
    EXPECT_EQ(g().peek32(rec + 72000), kSentinel);
    EXPECT_EQ(call(kFreePhantom), 0u);
    // The second free is refused although kRecordWord still holds the old address, so that word
    // alone does not say whether recording is on.
    EXPECT_EQ(call(kFreePhantom), 0xffffffffu);
    EXPECT_EQ(g().peek32(kRecordWord), rec);
}

TEST_F(Ghost, PlaybackDeliversEachFrameThenStops) {
    card["ghost1"] = frames_file(3, 56 + 12);
    ASSERT_EQ(restore(1), 0u);
    EXPECT_TRUE(bed.selectors(4, 35).empty());  // the card's ghost, not the disc's
    // Gives the first frame an earlier state to be compared with. Going from 0x30000 to 0x10000
    // must give 0x20000 at offset 4, the bits that went away, and 0 at offset 8, the bits that are
    // new.
    g().poke32(kOpponentInput + 12, 0x00030000);
    const uint32_t words[3] = {0x10000, 0x20001, 0x30002};
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t old = g().peek32(kOpponentInput + 12);
        ASSERT_EQ(call(kGetFrame, {kOpponentInput}), words[i]);
        const uint32_t cur = words[i] & 0xffff0000;
        EXPECT_EQ(g().peek32(kOpponentInput + 0), cur);
        EXPECT_EQ(g().peek32(kOpponentInput + 12), cur);
        EXPECT_EQ(g().peek32(kOpponentInput + 16), old);
        EXPECT_EQ(g().peek32(kOpponentInput + 4), old & ~cur);
        EXPECT_EQ(g().peek32(kOpponentInput + 8), cur & ~old);
        EXPECT_EQ(g().peek8(kOpponentInput + 43), i);
        call(kAdvance);
    }
    // Covers the block up to and including the stick bytes. Past the last frame, neither asking
    // again nor advancing may change it.
    std::vector<uint8_t> before(g().mem() + kOpponentInput, g().mem() + kOpponentInput + 44);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(call(kGetFrame, {kOpponentInput}), 0xffffffffu);
        call(kAdvance);
    }
    EXPECT_EQ(std::vector<uint8_t>(g().mem() + kOpponentInput, g().mem() + kOpponentInput + 44), before);

    // A second load from the card starts again at frame 0; a header that
    // claims 30,000 frames plays the 18,000 the buffer holds.
    card["ghost1"] = frames_file(30000, 72056);
    ASSERT_EQ(restore(1), 0u);
    EXPECT_EQ(g().peek32(kFrameWord), 0u);
    g().poke32(kFrameWord, 17999);
    // 0xEE differs from both expected stick bytes, 0x46 and 0x4f, so they must really be written.
    g().poke8(kOpponentInput + 42, 0xEE);
    g().poke8(kOpponentInput + 43, 0xEE);
    EXPECT_EQ(call(kGetFrame, {kOpponentInput}), 0x10000u * 18000 + 17999);
    // The word's low half is the stick: x in its high byte, y in its low.
    EXPECT_EQ(g().peek8(kOpponentInput + 42), 17999u >> 8);
    EXPECT_EQ(g().peek8(kOpponentInput + 43), 17999u & 0xff);
    g().poke32(kFrameWord, 18000);
    EXPECT_EQ(call(kGetFrame, {kOpponentInput}), 0xffffffffu);
}

// Without a loaded ghost nothing is read, whatever lies at address 0.
TEST_F(Ghost, NoGhostDeliversNoFrame) {
    g().poke32(kPlaybackWord, 0);
    g().poke32(52, 5);  // what a header's frame count would be
    // The first frame would be at offset 56. With the count above, address 0 looks like a ghost of
    // five frames, so the refusal has to come from the zero pointer itself.
    g().poke32(56, 0x10002);
    g().poke32(kFrameWord, 0);
    std::vector<uint8_t> before(g().mem() + kOpponentInput, g().mem() + kOpponentInput + 44);
    EXPECT_EQ(call(kGetFrame, {kOpponentInput}), 0xffffffffu);
    EXPECT_EQ(std::vector<uint8_t>(g().mem() + kOpponentInput, g().mem() + kOpponentInput + 44), before);
}

TEST_F(Ghost, ReadsStayInsideTheBuffer) {
    struct Case {
        const char* name;
        bool on_card;
        uint32_t file_bytes;
        bool hook_on;
        uint32_t result, frames;
    };
    const Case cases[] = {
        {"disc, largest ghost", false, 72056, false, 0, 18000},
        {"disc, shorter ghost", false, 56 + 400, false, 0, 100},
        {"disc, longer, hook on", false, 80000, true, 0, 18000},
        {"disc, longer, hook off", false, 80000, false, 0xffffffffu, 0},
        {"card, longer", true, 80000, false, 0, 18000},
    };
    uint32_t read_length = 0, size_word = 0, read_handle = 0;
    // Looks at the registers just before the disc read, selector 4:37, when the hook has already
    // run and the length has been limited.
    bed.before_selector(4, 37, [&](PPCContext* ctx) {
        read_handle = ctx->r[3];
        read_length = ctx->r[5];
        size_word = rd32(ctx, ctx->r[1] + 20);
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        card.clear();
        // The header claims what the file holds: 456 bytes make 100 frames, and 80,000 bytes make
        // 19,986, more than the buffer can take.
        const std::string file = frames_file((c.file_bytes - 56) / 4, c.file_bytes);
        if (c.on_card)
            card["ghost2"] = file;
        else
            folders.write_data("t1/ghost", file);
        // The hook is handed the read's own arguments: handle, buffer, size.
        static uint32_t hook_args[3];
        static bool capping;
        // Static variables can be used by a lambda without a capture, but they keep their values
        // from one case to the next, so they are set again for each.
        hook_args[0] = hook_args[1] = hook_args[2] = 0;
        capping = c.hook_on;
        read_hook.hooks().phantom_restore_read_step = [](PPCContext* x) {
            for (uint32_t i = 0; i < 3; ++i) hook_args[i] = x->r[3 + i];
            if (capping) capping_hook(x);
        };
        read_handle = 0;
        EXPECT_EQ(restore(2), c.result);
        // 56 + 4 * 18,000 = 72,056 bytes belong to the buffer; the sentinel starts right behind
        // them and must survive the longer files too.
        EXPECT_EQ(g().peek32(buffer() + 72056), kSentinel);
        expect_frames(c.frames);
        if (c.on_card) {
            ASSERT_EQ(bed.calls_to(kReadCard).size(), 1u);
            // The card reader is told the limit in r6, so this path needs no hook to stay within
            // the buffer.
            EXPECT_EQ(bed.calls_to(kReadCard)[0].r(6), 72056u);
        } else {
            EXPECT_EQ(bed.printed().find("disc /t1/ghost\n") != std::string::npos, true) << bed.printed();
            // The RawFileInfo's byte count is the word the hook lowers.
            EXPECT_EQ(read_length, std::min(c.file_bytes, 72056u));
            EXPECT_EQ(size_word, c.hook_on ? read_length : c.file_bytes);
            EXPECT_NE(read_handle, 0u);
            EXPECT_EQ(hook_args[0], read_handle);
            EXPECT_EQ(hook_args[1], buffer());
            // The hook sees the file's full size, for example 80,000, before the length is limited
            // for the read.
            EXPECT_EQ(hook_args[2], c.file_bytes);
            EXPECT_EQ(bed.selectors(4, 36).size(), 1u);  // closed either way
            // Removed so that a later case cannot find this file on the disc.
            std::filesystem::remove(folders.data() / "t1/ghost");
        }
        bed.clear_printed();
    }
}

// A ghost file shorter than its header's frame count plays only the frames
// it holds (100 here, against a claimed 18,000), from the card through the
// real card reader and from the disc.
TEST_F(Ghost, ShortFilePlaysOnlyTheFramesItHolds) {
    const std::string file = frames_file(18000, 56 + 400);
    plant_card_texts();
    bed.fake(kReadCard, [](PPCContext* c) { FN_ReadMicroCardFile__1fdb4(c); });
    std::filesystem::create_directories(folders.card());
    std::ofstream(folders.card() / "ghost2", std::ios::binary) << file;
    // kFileExists is still faked and looks in the map, while the real reader opens the file in the
    // folder, so the ghost must be in both places.
    card["ghost2"] = file;
    EXPECT_EQ(restore(2), 0u);
    expect_frames(100);

    // With the map empty the card no longer reports the file, and the load goes on to the disc.
    card.clear();
    folders.write_data("t1/ghost", file);
    EXPECT_EQ(restore(2), 0u);
    expect_frames(100);
}

TEST_F(Ghost, FailedLoadsLeaveNoFrames) {
    // The card's read fails: no frames, no fall-back to the disc.
    card["ghost0"] = frames_file(10, 96);
    card_read_fails = true;
    EXPECT_EQ(restore(0), 0xffffffffu);
    expect_frames(0);
    EXPECT_TRUE(bed.selectors(4, 35).empty());

    // No disc file either: the open fails.
    card.clear();
    EXPECT_EQ(restore(0), 0xffffffffu);
    expect_frames(0);

    // A track without a card name skips the card for the disc's ghost.
    folders.write_data("t1/ghost", frames_file(4, 72));
    // The card's file has 10 frames and the disc's 4, so the number that plays tells which one was
    // loaded.
    card["ghost0"] = frames_file(10, 96);
    card_read_fails = false;
    EXPECT_EQ(restore(5), 0u);
    EXPECT_TRUE(bed.calls_to(kFindCard).empty());
    expect_frames(4);
}

// The disc path buffer holds 127 characters and the terminator: a track
// directory one character longer names no disc file, and nothing is opened.
TEST_F(Ghost, ADiscPathMustFitItsBuffer) {
    // Adding "/ghost" makes 121 + 6 = 127 characters, which just fits with the terminator; 122 + 6
    // = 128 leaves no room for it. Both loads fail, so the printed line and the number of opens
    // tell the two apart.
    for (const uint32_t dir_len : {121u, 122u}) {
        SCOPED_TRACE(dir_len);
        const std::string dir = "/" + std::string(dir_len - 1, 'd');
        g().poke_string(0x3f4200, dir);
        bed.clear_printed();
        EXPECT_EQ(restore(2), 0xffffffffu);  // no such file either way
        const bool tried = dir_len == 121;
        EXPECT_EQ(bed.printed().find("disc " + dir + "/ghost\n") != std::string::npos, tried) << bed.printed();
        EXPECT_EQ(bed.selectors(4, 35).size(), tried ? 1u : 0u);
    }
}

TEST_F(Ghost, SaveStoresHeaderAndFrames) {
    g().poke32(0x182ad4, 1);           // start slot
    g().poke8(kRecord + 93, 7);        // input device
    g().poke32(kRecord + 8584, 3);     // option word
    EXPECT_EQ(call(kSavePhantom, {0}), 0xffffffffu);  // nothing recorded yet
    ASSERT_EQ(call(kInitPhantom), 0u);
    for (uint32_t t = 0; t < 3; ++t) {
        g().poke32(kInput, (t + 1) << 16);
        call(kAddFrame, {kInput});
    }
    ASSERT_EQ(call(kSavePhantom, {3}), 0u);
    EXPECT_EQ(g().peek32(zone_next_), kSentinel) << "the frames stay inside the file's block";
    EXPECT_EQ(bed.printed(), "saved ghost3\n");
    std::string want = be(1);
    for (uint32_t i = 0; i < 10; ++i) want += be(100 + i);
    // After the start slot and the ten getters' values come the input device, widened from a byte
    // to a word, the option word and the frame count. That makes 14 words or 56 bytes, with the
    // count at offset 52, where playback looks for it.
    want += be(7) + be(3) + be(3) + be(0x10000) + be(0x20000) + be(0x30000);
    EXPECT_EQ(card["ghost3"], want);

    bed.clear_printed();
    struct Case {
        const char* name;
        uint32_t track;
        bool present, write_fails, no_memory;
    };
    const Case refused[] = {{"track 4", 4, true, false, false},
                            {"no card", 0, false, false, false},
                            {"write fails", 0, true, true, false},
                            {"no memory for the file", 0, true, false, true}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        card.clear();
        card_present = c.present;
        card_write_fails = c.write_fails;
        // This replaces the fixture's allocator for the rest of the test, so the case must stay
        // last.
        if (c.no_memory) bed.fake(kMemAlloc, [](PPCContext* x) { x->r[3] = 0; });
        EXPECT_EQ(call(kSavePhantom, {c.track}), 0xffffffffu);
        EXPECT_TRUE(card.empty());
        EXPECT_EQ(bed.printed(), "");
    }
}

// Indirect calls that found no function, as (target, lr) pairs.
std::vector<uint32_t> g_unresolved;

TEST_F(Ghost, SaveAsksEachSetupGetterOnceInOrder) {
    ASSERT_EQ(call(kInitPhantom), 0u);
    g().poke32(kInput, 0x10000);
    call(kAddFrame, {kInput});
    bed.log_rows();
    bed.clear_log();
    g_unresolved.clear();
    tessel::diag::TraceHooks t;
    t.indirect_target = [](uint32_t ctr, uint32_t, uint32_t pc, bool resolved) {
        if (!resolved) g_unresolved.insert(g_unresolved.end(), {ctr, pc});
    };
    tessel::diag::install_trace(t);
    const uint32_t r = call(kSavePhantom, {0});
    // Installs the hooks anew before r is checked, because a failed ASSERT_EQ leaves the test at
    // once and the trace would stay in place.
    tessel::diagnostics::install_hooks();
    ASSERT_EQ(r, 0u);
    // The guest calls made after the buffer is allocated and before the
    // frames are copied in: the ten getters, nothing else.
    std::vector<uint32_t> callees;
    for (const auto& rec : bed.log()) {
        // lr is counted from 0x100000 like the pc values, so the bounds lie 0x64 and 0xec bytes
        // into kSavePhantom at 0x127100. They leave out the calls made before and after the
        // getters.
        if (rec.kind == tessel::testbed::CallRecord::Kind::Guest && rec.lr > 0x27164 && rec.lr < 0x271ec)
            callees.push_back(rec.addr);
    }
    EXPECT_EQ(callees, std::vector<uint32_t>(std::begin(kGetters), std::end(kGetters)));
    EXPECT_EQ(g_unresolved, std::vector<uint32_t>{});
    EXPECT_EQ(bed.printed(), "saved ghost0\n");
    EXPECT_EQ(card["ghost0"].size(), 56u + 4u);
}
