#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "devices/fs/fs_folio.h"
#include "game/libs/libs.h"
#include "game/shell/replay.h"
#include "replay_race.h"

using namespace replayrace;

namespace {

constexpr uint32_t kSave = 0x126f08, kRestore = 0x127004;

class ReplayFile : public ReplayRace {
protected:
    void SetUp() override {
        ReplayRace::SetUp();
        tessel::game::replay::reset_file_reports();  // each case sees its own failure lines
        g().poke_string(0x127550, "saving\n");
        g().poke_string(0x12756f, "/card/rpl");
        g().poke_string(0x12757a, "done\n");
        g().poke_string(0x127580, "restoring\n");
    }

    // A race of n opponents with 700 ticks recorded and three frames played.
    void race(uint32_t n) {
        set_opponents(n);
        init();
        record(0, 700);
        call(kRepStart, {kBlock, kInput, 1});
        for (int i = 0; i < 3; ++i) get();
    }

    // The buffers of node k: (address, length).
    std::vector<std::pair<uint32_t, uint32_t>> buffers(uint32_t k) {
        std::vector<std::pair<uint32_t, uint32_t>> b{{node_word(k, 0), node_word(k, 4)},
                                                     {node_word(k, 128), node_word(k, 132)},
                                                     {node_word(k, 176), node_word(k, 180)},
                                                     {node_word(k, 184), node_word(k, 188)}};
        for (uint32_t i = 0; i < opponents_; ++i) b.push_back({node_word(k, 8 + 4 * i), node_word(k, 68 + 4 * i)});
        return b;
    }
    // Every byte the file carries: the block (its unwritten bytes included,
    // which nothing changes) and the nodes' buffers.
    std::vector<uint8_t> block_bytes() {
        std::vector<uint8_t> bytes(g().mem() + kBlock, g().mem() + kBlock + 1556);
        for (uint32_t k = 0; k < 3; ++k)
            for (auto [addr, len] : buffers(k)) bytes.insert(bytes.end(), g().mem() + addr, g().mem() + addr + len);
        return bytes;
    }
    // Overwrites what the file restores: buffers, snapshot fields, control words.
    void scribble() {
        for (uint32_t k = 0; k < 3; ++k) {
            for (auto [addr, len] : buffers(k)) std::memset(g().mem() + addr, 0x5a, len);
            std::memset(g().mem() + kBlock + 512 * k + 136, 0x5a, 21);  // to the progress byte
            std::memset(g().mem() + kBlock + 512 * k + 160, 0x5a, 13);  // to the controls byte
            std::memset(g().mem() + kBlock + 512 * k + 192, 0x5a, 320);
        }
        for (uint32_t j = 0; j < 4; ++j) g().poke32(kBlock + 1536 + 4 * j, 0);
    }

    std::string file() {
        std::ifstream in(folders.card() / "rpl", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void put_file(const std::string& bytes) {
        std::ofstream(folders.card() / "rpl", std::ios::binary | std::ios::trunc) << bytes;
    }
    static void put_word(std::string& s, size_t at, uint32_t v) { be(v).copy(s.data() + at, 4); }

    // A raw file of the card opened through the filesystem folio: its item.
    uint32_t open_raw(const std::string& path, uint32_t mode) {
        constexpr uint32_t kItemOut = 0x3f2100;
        g().poke_string(kPath, path);
        g().poke32(kItemOut, 0);
        PPCContext* c = bed.ctx();
        c->r[3] = kItemOut, c->r[4] = kPath, c->r[5] = mode;
        EXPECT_EQ(recomp_call_fs_dispatch(c, tessel::game::libs::kOpenRawFile, 0x1234), 1u);
        EXPECT_EQ(c->r[3], 0u) << path;
        return g().peek32(kItemOut);
    }
    void close_raw(uint32_t item) {
        bed.ctx()->r[3] = item;
        recomp_call_fs_dispatch(bed.ctx(), tessel::game::libs::kCloseRawFile, 0x1234);
    }
    // Raw files the folio still holds open.
    static int open_raw_files() {
        int n = 0;
        for (const auto& s : tessel::g_raw_slots) n += s.in_use ? 1 : 0;
        return n;
    }
};

}  // namespace

TEST_F(ReplayFile, SaveThenRestoreGivesBackEveryByte) {
    race(2);
    call(kSave, {kBlock});
    EXPECT_EQ(bed.printed(), "saving\ndone\n");
    EXPECT_EQ(open_raw_files(), 0);
    // P + the opponents' sizes + the frame array + 624 (n + 1) + 366 per
    // node, and the five control words.
    const uint32_t cars = 40 + 48 + 56, fixed = 624 * 3 + 366;
    const std::string f = file();
    ASSERT_EQ(f.size(), 2 * (cars + 2400 + fixed) + (cars + fixed) + 20);
    const size_t node2 = 2 * (cars + 2400 + fixed);
    EXPECT_EQ(f.substr(node2 + cars, 4), be(0));  // node 2's frame array is empty
    EXPECT_EQ(f.substr(f.size() - 20), be(0) + be(1) + be(0) + be(3) + be(1));

    const std::vector<uint8_t> saved = block_bytes();
    scribble();
    ASSERT_NE(block_bytes(), saved);
    bed.clear_printed();
    bed.clear_log();
    call(kRestore, {kBlock});
    EXPECT_EQ(bed.printed(), "restoring\ndone\n");
    EXPECT_EQ(open_raw_files(), 0);
    // The file is read whole into a block of its size, given back after.
    const auto allocs = bed.selectors(1, 2), frees = bed.selectors(1, 3);
    ASSERT_FALSE(allocs.empty());
    EXPECT_EQ(allocs[0].r(3), f.size());
    EXPECT_EQ(allocs[0].r(4), 0u) << "a plain block: no fill or size flags";
    ASSERT_FALSE(frees.empty());
    EXPECT_EQ(frees.back().r(4), f.size());
    const auto reads = bed.selectors(4, 37);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].r(5), f.size());
    EXPECT_EQ(reads[0].pc, 0x27090u) << "read from its own call site";
    const std::vector<uint8_t> back = block_bytes();
    ASSERT_EQ(back.size(), saved.size());
    for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i], saved[i]) << "byte " << i;
    // Playback goes on from the restored position.
    EXPECT_EQ(get(), 1);
    EXPECT_EQ(g().peek32(kInput), buttons(3));
}

TEST_F(ReplayFile, AFileThatDoesNotFitThisRaceIsRefused) {
    race(1);
    call(kSave, {kBlock});
    const std::string good = file();
    const uint32_t cars = 40 + 48;
    struct Case {
        const char* name;
        std::string bytes;
        const char* why = "";  // the reason the line gives, where it is the size's
    };
    std::string wide_frames = good, bad_position = good, bad_oldest = good, bad_recording = good;
    put_word(wide_frames, cars, 2404);                       // node 0's frame-array size word
    put_word(bad_position, good.size() - 12, 7);             // playback node 7
    put_word(bad_oldest, good.size() - 20, 2);               // the ring has two nodes: 0 and 1
    put_word(bad_recording, good.size() - 16, 2);
    // Node 0 holds 600 frames and node 1 the other 100: an index one past
    // the playback node's last recorded frame.
    std::string past_newer = good, past_full = good, snapshot_node = good;
    put_word(past_newer, good.size() - 12, 1);
    put_word(past_newer, good.size() - 8, 101);
    put_word(past_full, good.size() - 8, 601);
    // Playback in node 2, the snapshot, which has no frames: refused even at
    // index 0.
    put_word(snapshot_node, good.size() - 12, 2);
    put_word(snapshot_node, good.size() - 8, 0);
    // Node 0's frame count, behind its 600-frame array: one frame more than
    // a node holds.
    std::string long_node = good;
    put_word(long_node, cars + 4 + 2400, 601);
    std::vector<Case> cases = {
        {"playback index past the newer node's frames", past_newer},
        {"playback index past a full node", past_full},
        {"frame count past the node's array", long_node},
        {"truncated", good.substr(0, good.size() - 1), "shorter than this race's replay"},
        {"longer", good + "x", "longer than this race's replay"},
        {"oversized size word", wide_frames},
        {"playback node out of range", bad_position},
        {"playback in the snapshot node", snapshot_node},
        {"oldest node out of range", bad_oldest},
        {"recording node out of range", bad_recording},
    };
    // A race with another opponent count writes another layout.
    {
        call(kRepFree, {kBlock});
        g().poke32(kBlock + 1552, 0);
        race(2);
        call(kSave, {kBlock});
        cases.push_back({"another opponent count", file()});
        call(kRepFree, {kBlock});
        g().poke32(kBlock + 1552, 0);
        race(1);
    }
    const std::vector<uint8_t> before = block_bytes();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put_file(c.bytes);
        bed.clear_printed();
        testing::internal::CaptureStderr();
        call(kRestore, {kBlock});
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bed.printed(), "restoring\n");
        EXPECT_NE(err.find("[replay] replay file refused: " + std::string(c.why)), std::string::npos) << err;
        EXPECT_EQ(block_bytes(), before);
        EXPECT_EQ(open_raw_files(), 0);  // a refused file is closed too
    }
    // The index at the node's end is where playback stands when it has
    // reached the present: taken.
    std::string at_end = good;
    put_word(at_end, good.size() - 12, 1);
    put_word(at_end, good.size() - 8, 100);
    put_file(at_end);
    bed.clear_printed();
    call(kRestore, {kBlock});
    EXPECT_EQ(bed.printed(), "restoring\ndone\n");
    EXPECT_EQ(g().peek32(kBlock + 1544), 1u);
    EXPECT_EQ(g().peek32(kBlock + 1548), 100u);
    // A missing file too, and the scratch blocks went back to the heap.
    std::filesystem::remove(folders.card() / "rpl");
    testing::internal::CaptureStderr();
    call(kRestore, {kBlock});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot be opened"), std::string::npos);
    EXPECT_EQ(bed.selectors(1, 2).size(), bed.selectors(1, 3).size());
    // A file that fits but finds no memory to be read into.
    {
        put_file(good);
        const std::vector<uint8_t> kept = block_bytes();
        bed.site(0x27078, [](PPCContext*) { return 0u; });
        testing::internal::CaptureStderr();
        call(kRestore, {kBlock});
        const std::string err = testing::internal::GetCapturedStderr();
        bed.site(0x27078, nullptr);
        EXPECT_NE(err.find("[replay] replay file refused: no memory to read it"), std::string::npos) << err;
        EXPECT_EQ(block_bytes(), kept);
        EXPECT_EQ(open_raw_files(), 0);
    }
}

// A race whose replay would pass 2 GiB is never read, even from a file of
// that very size: the line names the file as longer.
TEST_F(ReplayFile, AReplayPastTwoGigabytesIsNotRead) {
    race(1);
    call(kSave, {kBlock});
    const uint32_t size = static_cast<uint32_t>(file().size());
    const uint32_t old_len = node_word(0, 4);
    g().poke32(kBlock + 4, 0x80000000u);  // node 0's player buffer size
    const uint32_t want = size - old_len + 0x80000000u;
    bed.site(0x27060, [&](PPCContext* c) {
        wr32(c, c->r[4] + tessel::game::libs::raw_info::kBytes, want);
        return 0u;
    });
    bed.clear_log();
    testing::internal::CaptureStderr();
    call(kRestore, {kBlock});
    const std::string err = testing::internal::GetCapturedStderr();
    bed.site(0x27060, nullptr);
    g().poke32(kBlock + 4, old_len);
    EXPECT_NE(err.find("[replay] replay file refused: longer than this race's replay\n"), std::string::npos) << err;
    EXPECT_TRUE(bed.selectors(1, 2).empty()) << "no block for the read";
    EXPECT_TRUE(bed.selectors(4, 37).empty());
    EXPECT_EQ(open_raw_files(), 0);
}

TEST_F(ReplayFile, AFailedSaveDoesNotReportCompletion) {
    race(1);
    g().poke_string(0x12756f, "/card/bad*name");  // the card refuses the name
    testing::internal::CaptureStderr();
    call(kSave, {kBlock});
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[replay] replay file not saved"), std::string::npos);
    EXPECT_EQ(bed.printed(), "saving\n");
    // A player pressing the button again and again gets a capped report.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 20; ++i) call(kSave, {kBlock});
    const std::string more = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = more.find("[replay] replay file"); at != std::string::npos;
         at = more.find("[replay] replay file", at + 1))
        ++lines;
    EXPECT_EQ(lines, 15u) << more;  // sixteen with the first one
    const size_t notice = more.find("(further reports suppressed)");
    ASSERT_NE(notice, std::string::npos);
    EXPECT_EQ(notice, more.rfind("(further reports suppressed)")) << "on the last line only";
    EXPECT_EQ(more.find("[replay] replay file", notice), std::string::npos) << more;

    // An uninitialised block is neither written nor read.
    g().poke_string(0x12756f, "/card/rpl");
    call(kRepFree, {kBlock});
    bed.clear_printed();
    call(kSave, {kBlock});
    call(kRestore, {kBlock});
    EXPECT_EQ(bed.printed(), "");
    EXPECT_FALSE(std::filesystem::exists(folders.card() / "rpl"));
}

// A write that comes back short, of a node's row or of a control word,
// ends the save there: no write follows, the file is closed and the save
// reports the failure instead of completion. A read that comes back short
// refuses the file and leaves the block as it was.
TEST_F(ReplayFile, AShortWriteOrReadFailsTheFile) {
    // The write (ordinal 38) or read (37) numbered short_at comes back one
    // byte short (0: none).
    size_t short_at = 0, seen = 0;
    for (const uint32_t ordinal : {38u, 37u})
        bed.before_selector(4, ordinal, [&](PPCContext* c) {
            if (++seen == short_at) c->r[5] -= 1;
        });
    race(1);
    bed.clear_log();
    call(kSave, {kBlock});
    const size_t writes = bed.selectors(4, 38).size();
    ASSERT_GT(writes, 5u);
    // Runs fn with the call numbered at short; its stderr.
    auto run_short = [&](uint32_t fn, size_t at) {
        short_at = at;
        seen = 0;
        bed.clear_log();
        bed.clear_printed();
        testing::internal::CaptureStderr();
        call(fn, {kBlock});
        return testing::internal::GetCapturedStderr();
    };
    for (const size_t fail_at : {size_t{2}, writes - 4}) {
        SCOPED_TRACE(fail_at);
        tessel::game::replay::reset_file_reports();
        const std::string err = run_short(kSave, fail_at);
        EXPECT_NE(err.find("[replay] replay file not saved: a write failed\n"), std::string::npos) << err;
        EXPECT_EQ(bed.printed(), "saving\n");
        EXPECT_EQ(bed.selectors(4, 38).size(), fail_at);
        EXPECT_EQ(open_raw_files(), 0);
    }

    short_at = 0;
    call(kSave, {kBlock});
    const std::vector<uint8_t> kept = block_bytes();
    const std::string err = run_short(kRestore, 1);
    EXPECT_NE(err.find("[replay] replay file refused: it could not be read whole\n"), std::string::npos) << err;
    EXPECT_EQ(bed.printed(), "restoring\n");
    EXPECT_EQ(block_bytes(), kept);
    EXPECT_EQ(bed.selectors(1, 2).size(), bed.selectors(1, 3).size());
    EXPECT_EQ(open_raw_files(), 0);
}

// The node writer and reader on their own: what one writes the other reads
// back into the live buffers; a size word unlike the live one stops the read
// there, before the array behind it.
TEST_F(ReplayFile, NodeImageReadsBackAndStopsAtAForeignSizeWord) {
    using tessel::game::replay::kReadRepNode;
    using tessel::game::replay::kWriteRepNode;
    race(1);
    const uint32_t node = kBlock + 512;  // node 1: its frames, a snapshot
    // Node k's bytes: its 512 block bytes and its buffers.
    auto node_bytes = [&](uint32_t k) {
        std::vector<uint8_t> b(g().mem() + kBlock + 512 * k, g().mem() + kBlock + 512 * (k + 1));
        for (auto [addr, len] : buffers(k)) b.insert(b.end(), g().mem() + addr, g().mem() + addr + len);
        return b;
    };
    auto put_node_file = [&](const std::string& bytes) {
        std::ofstream(folders.card() / "node", std::ios::binary | std::ios::trunc) << bytes;
    };
    auto read_node = [&] {
        const uint32_t item = open_raw("/card/node", tessel::game::libs::kRawModeRead);
        const uint32_t r = call(kReadRepNode, {item, node});
        close_raw(item);
        return r;
    };
    uint32_t item = open_raw("/card/node", tessel::game::libs::kRawModeReplace);
    EXPECT_EQ(call(kWriteRepNode, {item, node}), 0u);
    close_raw(item);
    std::ifstream in(folders.card() / "node", std::ios::binary);
    const std::string image(std::istreambuf_iterator<char>(in), {});
    const std::vector<uint8_t> saved = node_bytes(1);
    scribble();
    const std::vector<uint8_t> other0 = node_bytes(0), other2 = node_bytes(2);

    EXPECT_EQ(read_node(), 0u);
    EXPECT_EQ(node_bytes(1), saved);
    EXPECT_EQ(node_bytes(0), other0);
    EXPECT_EQ(node_bytes(2), other2);

    // The frame-array size word of the image one larger: -1, and nothing of
    // the array or after it was read.
    scribble();
    std::string wide = image;
    put_word(wide, 40 + 48, node_word(1, 132) + 4);
    put_node_file(wide);
    EXPECT_EQ(read_node(), 0xffffffffu);
    const uint32_t frames = node_word(1, 128), frames_len = node_word(1, 132);
    ASSERT_GT(frames_len, 0u);
    for (uint32_t i = 0; i < frames_len; ++i) ASSERT_EQ(g().mem()[frames + i], 0x5a) << "frame byte " << i;
    EXPECT_EQ(g().peek8(node + 136), 0x5au);  // the frame count behind it

    // A file cut short: -1.
    put_node_file(image.substr(0, image.size() - 1));
    EXPECT_EQ(read_node(), 0xffffffffu);
    EXPECT_EQ(open_raw_files(), 0);

    // A row written short: -1, and no row after it is written.
    size_t seen = 0;
    bed.before_selector(4, 38, [&](PPCContext* c) {
        if (++seen == 2) c->r[5] -= 1;
    });
    bed.clear_log();
    item = open_raw("/card/node", tessel::game::libs::kRawModeReplace);
    EXPECT_EQ(call(kWriteRepNode, {item, node}), 0xffffffffu);
    close_raw(item);
    EXPECT_EQ(bed.selectors(4, 38).size(), 2u);
}
