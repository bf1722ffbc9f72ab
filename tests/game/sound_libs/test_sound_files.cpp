// Sound files through the real IFF folio, filesystem and file device:
// what a good AIFF or AIFF-C file yields, the refusals of malformed ones
// (the player unchanged, nothing left open), and ReadSoundFile's block
// reads with odd offsets and carries.
#include <cstring>
#include <random>

#include "support/sound_file_maker.h"
#include "tests/game/sound_libs/sound_libs_fixture.h"

namespace {
using namespace sound_libs_test;

namespace snd = tessel::testbed::sound;

constexpr uint32_t kOut = 0x3d0000;

class SoundFileTest : public SoundLibsTest {
protected:
    void SetUp() override {
        SoundLibsTest::SetUp();
        plant_file_image();
        inst = instrument();
    }
    uint32_t make_player(PPCContext* c, uint32_t size = 4608) {
        EXPECT_EQ(on(c, kSpCreatePlayer, {kOut, inst, 3, size, 0}), 0u);
        return rd32(c, kOut);
    }
    // Writes the file and adds it to the player; the result code.
    uint32_t add(PPCContext* c, uint32_t p, const std::string& file, const std::string& bytes) {
        bed.folders().write_data(file, bytes);
        return on(c, kSpAddSoundFile, {kOut + 4, p, name(file)});
    }
    std::vector<std::pair<std::string, uint32_t>> markers(uint32_t s) {
        std::vector<std::pair<std::string, uint32_t>> v;
        for (uint32_t m = rd32(ctx(), s + sound::kMarkers + 4); m != s + sound::kMarkers + 8; m = rd32(ctx(), m)) {
            std::string n;
            for (uint32_t a = rd32(ctx(), m + marker::kName); rd8(ctx(), a); ++a) n += static_cast<char>(rd8(ctx(), a));
            v.push_back({n, rd32(ctx(), m + marker::kPosition)});
        }
        return v;
    }
    bool no_sounds(uint32_t p) { return rd32(ctx(), p + 4) == p + 8; }
    uint32_t inst = 0;
};

using Marks = std::vector<std::pair<std::string, uint32_t>>;

TEST_F(SoundFileTest, GoodFilesYieldTheirGeometryDataOffsetAndMarkers) {
    struct Case {
        const char* what;
        snd::Aiff file;
        uint32_t width, channels, ratio, frames;
        Marks marks;
    };
    std::vector<Case> cases;
    {
        snd::Aiff f;
        f.channels = 2;
        f.data = snd::ramp16(40);  // 20 frames
        f.marks = std::vector<snd::Marker>{{1, 8, "loop"}, {2, 4, ""}, {3, 4, "Loop2"}};
        cases.push_back({"AIFF 16-bit stereo with markers", f, 2, 2, 1, 20,
                         {{"Begin", 0}, {"", 4}, {"Loop2", 4}, {"loop", 8}, {"End", 20}}});
    }
    {
        snd::Aiff f;
        f.form = "AIFC";
        f.compression = "ADP4";
        f.data = std::string(8, 'x');
        f.frames = 16;  // 8 bytes at ratio 4 hold 16 mono 16-bit frames
        f.ssnd_offset = 3;
        cases.push_back({"AIFC ending in 4, SSND offset 3", f, 2, 1, 4, 16, {{"Begin", 0}, {"End", 16}}});
    }
    {
        snd::Aiff f;
        f.form = "AIFC";
        f.compression = "NON0";
        f.bits = 8;
        cases.push_back({"AIFC ending in 0, 8-bit", f, 1, 1, 1, 16, {{"Begin", 0}, {"End", 16}}});
    }
    {
        snd::Aiff f;
        f.bits = 12;
        f.data += std::string(6, 'z');  // longer than COMM counts: accepted
        f.frames = 8;
        f.mark_raw = snd::be16(0);
        cases.push_back({"12-bit, extra data, MARK of count 0", f, 2, 1, 1, 8, {{"Begin", 0}, {"End", 8}}});
    }
    {
        snd::Aiff f;
        f.bits = 24;
        f.data = std::string(24, 'q');
        f.inst = snd::inst_payload(1, 1, 2, 0, 3, 3);
        f.marks = std::vector<snd::Marker>{{1, 2, "a"}, {2, 4, "b"}, {3, 6, "c"}};
        cases.push_back({"24-bit, INST sustain loop plays", f, 3, 1, 1, 8,
                         {{"Begin", 0}, {"SustainBegin", 2}, {"SustainEnd", 4}, {"c", 6}, {"End", 8}}});
    }
    {
        // Read right after a file with a sustain loop: no INST is no loop.
        snd::Aiff f;
        f.marks = std::vector<snd::Marker>{{1, 2, "a"}, {2, 4, "b"}};
        cases.push_back({"no INST after one with a loop: own names", f, 2, 1, 1, 8,
                         {{"Begin", 0}, {"a", 2}, {"b", 4}, {"End", 8}}});
    }
    {
        snd::Aiff f;
        f.inst = snd::inst_payload(0, 1, 2, 0, 3, 3);
        f.marks = std::vector<snd::Marker>{{1, 2, "a"}, {2, 4, "b"}};
        cases.push_back({"INST with play mode 0: own names", f, 2, 1, 1, 8, {{"Begin", 0}, {"a", 2}, {"b", 4}, {"End", 8}}});
    }
    // A block at address 0 holding a sustain loop's INST: a file without
    // INST must not take it for its own.
    const std::string stray = snd::inst_payload(1, 1, 2, 0, 3, 3);
    bed.guest().poke32(4, static_cast<uint32_t>(stray.size()));
    bed.guest().poke32(8, 0x100);
    bed.guest().poke_bytes(0x100, stray.data(), stray.size());
    on_task([&](PPCContext* c) {
        const uint32_t items = items_in_use();
        int i = 0;
        for (const Case& k : cases) {
            const uint32_t p = make_player(c);
            const std::string file = "music/good" + std::to_string(i++) + ".aiff";
            ASSERT_EQ(add(c, p, file, k.file.bytes()), 0u) << k.what;
            const uint32_t s = rd32(c, kOut + 4);
            EXPECT_EQ(rd32(c, p + 4), s) << k.what << ": in the player's list";
            EXPECT_EQ(rd8(c, s + sound::kFrameInfo + frame_info::kBytesPerSample), k.width) << k.what;
            EXPECT_EQ(rd8(c, s + sound::kFrameInfo + frame_info::kChannels), k.channels) << k.what;
            EXPECT_EQ(rd8(c, s + sound::kFrameInfo + frame_info::kRatio), k.ratio) << k.what;
            EXPECT_EQ(rd32(c, s + sound::kFrameCount), k.frames) << k.what;
            const std::string bytes = k.file.bytes();
            const std::string ssnd_head = "SSND";
            const uint32_t data_at = static_cast<uint32_t>(bytes.find(ssnd_head)) + 16 + k.file.ssnd_offset;
            EXPECT_EQ(rd32(c, s + sound::kDataOffset), data_at) << k.what;
            EXPECT_EQ(rd32(c, s + sound::kBlockSize), 2048u) << k.what;
            EXPECT_NE(rd32(c, s + sound::kFile), 0u);
            EXPECT_NE(rd32(c, s + sound::kIOReq), 0u);
            EXPECT_EQ(markers(s), k.marks) << k.what;
            EXPECT_EQ(rd8(c, p + player::kFrameInfo + frame_info::kChannels), k.channels) << "the player took the format";
            on(c, kSpDeletePlayer, {p});
        }
        EXPECT_EQ(items_in_use(), items) << "files and IO requests closed with their sounds";
    });
}

TEST_F(SoundFileTest, MalformedFilesAreRefusedAndLeaveNothing) {
    snd::Aiff good;
    good.marks = std::vector<snd::Marker>{{1, 4, "m"}};
    const std::string g = good.bytes();
    auto with = [&](auto edit) {
        snd::Aiff f = good;
        edit(f);
        return f.bytes();
    };
    struct Case {
        const char* what;
        std::string bytes;
        uint32_t code;
    } cases[] = {
        {"not IFF", std::string(64, 'n'), 0xD56D5105u},
        {"a FORM of another type", with([](snd::Aiff& f) { f.form = "8SVX"; }), kErrNoAiffForm},
        {"truncated in COMM", g.substr(0, 24), 0xD56D5102u},
        {"SSND shorter than the frames", with([](snd::Aiff& f) { f.frames = 9; }), kErrNotSoundFile},
        {"no SSND", with([](snd::Aiff& f) { f.ssnd = false; }), kErrNotSoundFile},
        {"frame count 0", with([](snd::Aiff& f) { f.frames = 0; }), kErrNotSoundFile},
        {"channels 0", with([](snd::Aiff& f) { f.channels = 0; f.frames = 8; }), kErrNotSoundFile},
        {"sample size 0", with([](snd::Aiff& f) { f.bits = 0; f.frames = 8; }), kErrNotSoundFile},
        {"SSND offset beyond its chunk", with([](snd::Aiff& f) { f.ssnd_offset_word = 100; }), kErrNotSoundFile},
        {"SSND offset that wraps past 32 bits", with([](snd::Aiff& f) { f.ssnd_offset_word = 0xfffffff8u; }), kErrNotSoundFile},
        {"SSND offset of all ones", with([](snd::Aiff& f) { f.ssnd_offset_word = 0xffffffffu; }), kErrNotSoundFile},
        {"MARK of one byte", with([](snd::Aiff& f) { f.mark_raw = std::string(1, '\0'); }), kErrNotSoundFile},
        {"MARK count beyond its data", with([](snd::Aiff& f) { f.mark_raw = snd::be16(3) + snd::be16(1) + snd::be32(0) + std::string("\x01m", 2); }),
         kErrNotSoundFile},
        {"marker name past the chunk", with([](snd::Aiff& f) { f.mark_raw = snd::be16(1) + snd::be16(1) + snd::be32(0) + std::string("\x09mm", 3) + std::string(1, '\0'); }),
         kErrNotSoundFile},
        {"marker beyond the frames", with([](snd::Aiff& f) { f.marks = std::vector<snd::Marker>{{1, 9, "far"}}; }), kErrBeyondEnd},
        {"two markers of one name", with([](snd::Aiff& f) { f.marks = std::vector<snd::Marker>{{1, 2, "x"}, {2, 3, "X"}}; }),
         kErrDuplicateName},
        {"COMM missing", "FORM" + snd::be32(4 + 8 + 8) + "AIFF" + snd::chunk("SSND", snd::be32(0) + snd::be32(0)), kErrNotSoundFile},
    };
    on_task([&](PPCContext* c) {
        const uint32_t p = make_player(c);
        const uint32_t items = items_in_use();
        bed.clear_log();
        int i = 0;
        for (const Case& k : cases) {
            bed.guest().poke32(kOut + 4, 0xdead);
            EXPECT_EQ(add(c, p, "bad/" + std::to_string(i++) + ".aiff", k.bytes), k.code) << k.what;
            EXPECT_EQ(rd32(c, kOut + 4), 0u) << k.what;
            EXPECT_TRUE(no_sounds(p)) << k.what;
            EXPECT_EQ(items_in_use(), items) << k.what << ": no file or IO request left";
            EXPECT_EQ(heap_balance(), 0) << k.what;
        }
        // More failures than the IFF folio has parsers: none was left open.
        EXPECT_EQ(add(c, p, "ok.aiff", g), 0u);
        EXPECT_EQ(on(c, kSpAddSoundFile, {0, p, name("ok.aiff")}), kErrNoResultWord);

        // A fixed-seed run of corrupted copies of a good file: a code or a
        // sound, never a crash, and nothing left behind.
        std::mt19937 rng(1234);
        const std::string base = with([](snd::Aiff& f) {
            f.inst = snd::inst_payload(1, 1, 1, 1, 1, 1);
            f.data = snd::ramp16(64);
        });
        for (int run = 0; run < 200; ++run) {
            std::string b = base;
            for (int k = 0; k < 4; ++k) b[rng() % b.size()] = static_cast<char>(rng());
            if (run % 5 == 0) b.resize(rng() % b.size());
            const uint32_t r = add(c, p, "fuzz.aiff", b);
            if (r == 0) on(c, kSpRemoveSound, {rd32(c, kOut + 4)});
            else EXPECT_TRUE(negative(r)) << run;
        }
        on(c, kSpRemoveSound, {rd32(c, p + 4)});
        EXPECT_EQ(items_in_use(), items);
        on(c, kSpDeletePlayer, {p});
    });
}

// A file without COMM is refused whatever the parse's frame held before:
// a sound's geometry comes from its COMM chunk alone.
TEST_F(SoundFileTest, AFileWithoutCommIsRefusedOverStaleGeometry) {
    const std::string bytes =
        "FORM" + snd::be32(4 + 8 + 24) + "AIFF" + snd::chunk("SSND", snd::be32(0) + snd::be32(0) + std::string(16, 'd'));
    on_task([&](PPCContext* c) {
        const uint32_t p = make_player(c);
        // A mono 16-bit COMM of four frames where ParseAIFF (called from
        // spAddSoundFile's frame) keeps its copy of the chunk.
        const uint32_t comm = c->r[1] - 32 - 400 + 16;
        bed.guest().poke16(comm, 1);
        bed.guest().poke32(comm + 2, 4);
        bed.guest().poke16(comm + 6, 16);
        EXPECT_EQ(add(c, p, "nocomm.aiff", bytes), kErrNotSoundFile);
        EXPECT_TRUE(no_sounds(p));
        on(c, kSpDeletePlayer, {p});
    });
}

// A file parsed but then not opened: the open's code, no IO request made
// on it, the player unchanged.
TEST_F(SoundFileTest, AFileThatCannotBeOpenedIsRefused) {
    snd::Aiff f;
    const uint32_t missing = name("missing.aiff");
    bed.before_selector(4, 0, [&](PPCContext* c) {
        if (c->pc == 0x6f72cu) c->r[3] = missing;
    });
    on_task([&](PPCContext* c) {
        const uint32_t p = make_player(c);
        const uint32_t items = items_in_use();
        bed.clear_log();
        const uint32_t r = add(c, p, "u.aiff", f.bytes());
        EXPECT_TRUE(negative(r)) << std::hex << r;
        EXPECT_EQ(rd32(c, kOut + 4), 0u);
        EXPECT_TRUE(no_sounds(p));
        EXPECT_TRUE(bed.selectors(1, 170).empty()) << "no IO request on a file not opened";
        EXPECT_EQ(items_in_use(), items);
        EXPECT_EQ(heap_balance(), 0);
        on(c, kSpDeletePlayer, {p});
    });
}

// An IO request the kernel refuses on the opened file fails the add with the
// kernel's code, asks nothing of the device, and closes the file again.
TEST_F(SoundFileTest, ARefusedIORequestFailsTheAddWithItsCode) {
    constexpr uint32_t kRefused = 0xD56D5007u;
    snd::Aiff f;
    bed.site(0x6f74cu, [](PPCContext*) { return kRefused; });
    on_task([&](PPCContext* c) {
        const uint32_t p = make_player(c);
        const uint32_t items = items_in_use();
        bed.clear_log();
        EXPECT_EQ(add(c, p, "io.aiff", f.bytes()), kRefused);
        EXPECT_EQ(rd32(c, kOut + 4), 0u);
        EXPECT_TRUE(no_sounds(p));
        EXPECT_EQ(bed.selectors(1, 170).size(), 1u) << "the refused request only";
        EXPECT_EQ(items_in_use(), items);
        EXPECT_EQ(heap_balance(), 0);
        on(c, kSpDeletePlayer, {p});
    });
}

// The IFF folio refused (no import of it for this task): its code at once,
// the file never scanned, no folio closed that was not opened.
TEST_F(SoundFileTest, AnIffFolioThatCannotBeOpenedRefusesTheFile) {
    constexpr uint32_t kOpenIFFFolio = tessel::game::kTextBase + 0x73e8cu, kCloseIFFFolio = tessel::game::kTextBase + 0x732c4u;
    constexpr uint32_t kNoImport = 0xfffffffeu;
    snd::Aiff f;
    // The parser's word in the caller's frame is cleared before the folio is
    // asked for; each refusal leaves a stale word there for the next call.
    std::vector<uint32_t> parser_words;
    bed.fake(kOpenIFFFolio, [&](PPCContext* c) {
        parser_words.push_back(bed.guest().peek32(c->r[1] + 12));
        bed.guest().poke32(c->r[1] + 12, 0x5a5a5a5a);
        c->r[3] = kNoImport;
    });
    bed.fake(kCloseIFFFolio);
    on_task([&](PPCContext* c) {
        const uint32_t p = make_player(c);
        const uint32_t items = items_in_use();
        bed.clear_log();
        bed.guest().poke32(kOut + 4, 0xdead);
        EXPECT_EQ(add(c, p, "good.aiff", f.bytes()), kNoImport);
        EXPECT_EQ(add(c, p, "good.aiff", f.bytes()), kNoImport);
        EXPECT_EQ(parser_words, (std::vector<uint32_t>{0, 0}));
        EXPECT_EQ(rd32(c, kOut + 4), 0u);
        EXPECT_TRUE(no_sounds(p));
        EXPECT_TRUE(bed.calls_to(kCloseIFFFolio).empty());
        EXPECT_EQ(items_in_use(), items);
        EXPECT_EQ(heap_balance(), 0);
        on(c, kSpDeletePlayer, {p});
    });
}

TEST_F(SoundFileTest, BuffersMustHoldAUnitAndTheBlocksItTouches) {
    snd::Aiff f;
    f.channels = 2;  // 4-byte units on 2,048-byte blocks: 512 + 2 x 2,048
    on_task([&](PPCContext* c) {
        const uint32_t items = items_in_use();
        const uint32_t small = make_player(c, 4607);
        EXPECT_EQ(add(c, small, "u4.aiff", f.bytes()), kErrBufferTooSmall);
        EXPECT_TRUE(no_sounds(small));
        const uint32_t fits = make_player(c, 4608);
        EXPECT_EQ(add(c, fits, "u4.aiff", f.bytes()), 0u);
        on(c, kSpDeletePlayer, {small});
        on(c, kSpDeletePlayer, {fits});
        EXPECT_EQ(items_in_use(), items);
    });
}

// A scan that loads the data: the SSND chunk's sample bytes (after its pad
// bytes) in a block stored on the form, freed with the parser; data the
// file lacks refuses the load and frees the block.
TEST_F(SoundFileTest, AScanWithTheLoadFlagStoresTheSampleDataUntilTheParserGoes) {
    constexpr uint32_t kScanAIFF = 0x16fc20;
    const uint32_t aiff = 0x41494646, ssnd = 0x53534e44, data = 0x64617461;
    snd::Aiff f;
    f.data = snd::ramp16(6, 0x1234, 0x0101);
    f.ssnd_offset = 2;
    on_task([&](PPCContext* c) {
        const int32_t heap = heap_balance();
        bed.folders().write_data("music/load.aiff", f.bytes());
        ASSERT_EQ(on(c, kScanAIFF, {kOut, name("music/load.aiff"), 1}), 0u);
        const uint32_t parser = rd32(c, kOut);
        const uint32_t info = os_call(c, 2, 17, 0, {parser, aiff, ssnd, data});
        ASSERT_NE(info, 0u) << "the data is stored on the form";
        const uint32_t block = rd32(c, rd32(c, info + 16));
        std::string got;
        for (uint32_t i = 0; i < 12; ++i) got += static_cast<char>(rd8(c, block + i));
        EXPECT_EQ(got, f.data);
        const size_t frees_before = bed.selectors(2, 16).size();
        os_call(c, 2, 1, 0, {parser});
        EXPECT_EQ(heap_balance(), heap) << "the data block goes with the parser";
        const auto infos_freed = bed.selectors(2, 16);
        EXPECT_TRUE(std::any_of(infos_freed.begin() + static_cast<std::ptrdiff_t>(frees_before), infos_freed.end(),
                                [&](const auto& r) { return r.pc == 0x70194u && r.r(3) == info; }))
            << "and the info that held it";

        // The SSND chunk claims more than the file holds.
        std::string cut = f.bytes();
        cut.resize(cut.size() - 4);
        bed.folders().write_data("music/cut.aiff", cut);
        EXPECT_EQ(on(c, kScanAIFF, {kOut, name("music/cut.aiff"), 1}), kErrNotSoundFile);
        EXPECT_EQ(rd32(c, kOut), 0u);
        EXPECT_EQ(heap_balance(), heap) << "the block and the parser freed";
    });
}

// The purge hook of a stored data chunk, called as the parser calls it:
// the data block and the info both freed, the result 0.
TEST_F(SoundFileTest, ThePurgeHookFreesTheDataBlockAndItsInfo) {
    constexpr uint32_t kPurgeDataChunk = 0x17016c, kData = 0x64617461;
    on_task([&](PPCContext* c) {
        const int32_t heap = heap_balance();
        const uint32_t info = os_call(c, 2, 15, 0, {0x41494646, 0x53534e44, kData, 4, kPurgeDataChunk});
        ASSERT_NE(info, 0u);
        const uint32_t block = os_call(c, 1, 2, 0, {64, 0x200});
        ASSERT_NE(block, 0u);
        wr32(c, rd32(c, info + 16), block);
        ASSERT_NE(heap_balance(), heap);
        const size_t infos_before = bed.selectors(2, 16).size();
        EXPECT_EQ(on(c, kPurgeDataChunk, {0, info}), 0u);
        EXPECT_EQ(heap_balance(), heap);
        const auto infos = bed.selectors(2, 16);
        ASSERT_EQ(infos.size(), infos_before + 1);
        EXPECT_EQ(infos.back().r(3), info);
    });
}

// The SSND offset word may point at the chunk's very end (no sample data
// left) but not one byte past it; a chunk past 32 bits has room for any.
TEST_F(SoundFileTest, TheSsndOffsetMayReachTheChunksEndButNotPassIt) {
    constexpr uint32_t kNode = 0x3d2000, kParser = 0x3d3000;
    uint32_t offset_word = 0;
    bed.site(0x6ffa8, [](PPCContext*) { return kNode; });
    bed.site(0x6ffc0, [&](PPCContext* c) {
        bed.guest().poke32(c->r[4], offset_word);
        bed.guest().poke32(c->r[4] + 4, 0);
        return 8u;
    });
    bed.site(0x70010, [](PPCContext*) { return 0u; });
    bed.site(0x70028, [](PPCContext* c) {
        c->r[4] = 48;
        return 0u;
    });
    bed.fake(kStoreSSNDInfo);
    const struct {
        uint32_t size_high, offset;
        uint32_t result;
    } cases[] = {{0, 32, 1}, {0, 33, kErrNotSoundFile}, {1, 33, 1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.size_high << " " << k.offset);
        bed.guest().poke32(kNode + 8, 0x53534e44);
        bed.guest().poke32(kNode + 16, k.size_high);
        bed.guest().poke32(kNode + 20, 40);
        bed.guest().poke32(kNode + 28, 40);
        offset_word = k.offset;
        bed.clear_log();
        EXPECT_EQ(bed.call(kHandleSSND, {kParser, 0}), k.result);
        EXPECT_EQ(bed.calls_to(kStoreSSNDInfo).size(), k.result == 1 ? 1u : 0u);
    }
}

// The IFF folio refuses to store what the SSND handler found (where the
// data lies; with the load flag, the data block too): the scan fails with
// the refusal, the refused info is freed right there and nothing stays.
TEST_F(SoundFileTest, ARefusedStoreFreesItsInfoAndFailsTheScan) {
    constexpr uint32_t kScanAIFF = 0x16fc20, kRefused = 0xD56D5001u;
    const struct {
        uint32_t store_site, free_site, load;
    } cases[] = {{0x6fe74, 0x6fe8c, 0}, {0x70130, 0x70148, 1}};
    snd::Aiff f;
    bed.folders().write_data("music/store.aiff", f.bytes());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.store_site);
        bed.site(k.store_site, [](PPCContext*) { return kRefused; });
        on_task([&](PPCContext* c) {
            const int32_t heap = heap_balance();
            bed.clear_log();
            EXPECT_EQ(on(c, kScanAIFF, {kOut, name("music/store.aiff"), k.load}), kRefused);
            EXPECT_EQ(rd32(c, kOut), 0u);
            const auto stores = bed.selectors(2, 18), frees = bed.selectors(2, 16);
            ASSERT_EQ(frees.size(), 1u);
            EXPECT_EQ(frees[0].pc, k.free_site);
            ASSERT_FALSE(stores.empty());
            EXPECT_EQ(frees[0].r(3), stores.back().r(4)) << "the refused info";
            EXPECT_EQ(heap_balance(), heap);
        });
        bed.site(k.store_site, nullptr);
    }
}

// No info to hold what the SSND handler found (or, with the load flag, the
// info's block or the data block itself): the scan fails with the handler's no-memory code, nothing
// is stored and nothing stays.
TEST_F(SoundFileTest, AnInfoThatCannotBeAllocatedFailsTheScan) {
    constexpr uint32_t kScanAIFF = 0x16fc20;
    const struct {
        uint32_t alloc_site, load, code;
    } cases[] = {{0x6fe38, 0, 0xE18BF006u}, {0x700ec, 1, 0xD56D5006u}, {0x6fee8, 1, 0xE18BF006u}};
    snd::Aiff f;
    bed.folders().write_data("music/alloc.aiff", f.bytes());
    for (const auto& k : cases) {
        SCOPED_TRACE(k.alloc_site);
        bed.site(k.alloc_site, [](PPCContext*) { return 0u; });
        on_task([&](PPCContext* c) {
            const int32_t heap = heap_balance();
            bed.clear_log();
            EXPECT_EQ(on(c, kScanAIFF, {kOut, name("music/alloc.aiff"), k.load}), k.code);
            EXPECT_EQ(rd32(c, kOut), 0u);
            for (const auto& st : bed.selectors(2, 18)) EXPECT_NE(st.r(4), 0u) << "no store of a null info";
            // The data block's allocation is the kernel's, answered at its call
            // site but still counted: nothing is freed for it.
            EXPECT_EQ(heap_balance(), heap + (k.alloc_site == 0x6fee8 ? 1 : 0));
        });
        bed.site(k.alloc_site, nullptr);
    }
}

// A parser the IFF folio will not make fails the scan with its code; the
// clean-up is handed no parser, not a stale word.
TEST_F(SoundFileTest, AParserThatCannotBeMadeFailsTheScan) {
    constexpr uint32_t kScanAIFF = 0x16fc20, kRefused = 0xD56D5006u;
    snd::Aiff f;
    bed.folders().write_data("music/parser.aiff", f.bytes());
    bed.site(0x6fc60u, [](PPCContext*) { return kRefused; });
    on_task([&](PPCContext* c) {
        bed.clear_log();
        EXPECT_EQ(on(c, kScanAIFF, {kOut, name("music/parser.aiff"), 0}), kRefused);
        EXPECT_EQ(rd32(c, kOut), 0u);
        const auto deletes = bed.selectors(2, 1);
        ASSERT_EQ(deletes.size(), 1u);
        EXPECT_EQ(deletes[0].r(3), 0u);
    });
    bed.site(0x6fc60u, nullptr);
}

// A seek past the SSND chunk's pad bytes that the IFF folio refuses fails
// the scan with the refusal, with nothing stored and nothing left.
TEST_F(SoundFileTest, ARefusedSeekToTheSampleDataFailsTheScan) {
    constexpr uint32_t kScanAIFF = 0x16fc20, kRefused = 0xD56D5001u;
    snd::Aiff f;
    f.ssnd_offset = 2;
    bed.folders().write_data("music/seek.aiff", f.bytes());
    bed.site(0x70010u, [](PPCContext*) { return kRefused; });
    on_task([&](PPCContext* c) {
        const int32_t heap = heap_balance();
        bed.clear_log();
        EXPECT_EQ(on(c, kScanAIFF, {kOut, name("music/seek.aiff"), 0}), kRefused);
        EXPECT_EQ(rd32(c, kOut), 0u);
        EXPECT_TRUE(bed.selectors(2, 18).empty()) << "nothing stored";
        EXPECT_EQ(heap_balance(), heap);
    });
    bed.site(0x70010u, nullptr);
}

// GetFileBlockSize: the device's block size from its status; a size of 0
// is a bad file, a failed status read its own error.
TEST_F(SoundFileTest, FileBlockSizeComesFromTheDeviceStatus) {
    constexpr uint32_t kGetFileBlockSize = 0x16f67c, kDoIOSite = 0x6f6d0, kIoFailed = 0xE18BF00Au;
    const struct {
        uint32_t block, io_result, want;
    } cases[] = {{0, 0, 0xE18BF001u}, {1, 0, 1}, {2048, 0, 2048}, {2048, kIoFailed, kIoFailed}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.block);
        bed.site(kDoIOSite, [&](PPCContext* c) {
            wr32(c, c->r[4] + 40 + 8, k.block);  // the status record follows the 40-byte IO info
            return k.io_result;
        });
        on_task([&](PPCContext* c) { EXPECT_EQ(on(c, kGetFileBlockSize, {0x1234}), k.want); });
    }
    bed.site(kDoIOSite, nullptr);
}

// ReadSoundFile on a file whose data starts at an even offset: block reads
// into the destination, the first valid byte at an even distance from it.
TEST_F(SoundFileTest, ReadSoundFileReadsWholeBlocksWithCarries) {
    snd::Aiff f;
    f.channels = 2;
    f.data.clear();
    for (uint32_t i = 0; i < 8192; ++i) f.data += static_cast<char>((i * 7 + 3) & 0xff);
    const std::string bytes = f.bytes();
    const uint32_t data_at = static_cast<uint32_t>(bytes.find("SSND")) + 16;
    constexpr uint32_t kDest = 0x700000, kCarry = 0x6ff000, kWords = 0x3d0400;
    struct Case {
        const char* what;
        uint32_t position, wanted, capacity, carry;
        uint32_t code, lead, whole, remainder;  // lead: first valid byte - destination
    };
    const uint32_t aligned = 2048 - data_at;  // a position on a block boundary
    const Case cases[] = {
        {"odd offset, no carry", 1, 10, 4608, 0, 0, (data_at + 1) % 2048 + 1, 8, 2},
        {"even offset", 2, 12, 4608, 0, 0, (data_at + 2) % 2048, 12, 0},
        {"carry of 2 on a block boundary", aligned, 10, 4608, 2, 0, 0, 12, 0},
        {"carry at an unaligned position", aligned + 2, 10, 4608, 2, kErrNoAction, 0, 0, 0},
        {"more than fits: what two blocks give", 0, 8000, 4608, 0, 0, data_at, (4096 - data_at) / 4 * 4, (4096 - data_at) % 4},
        {"no whole block fits", 0, 8, 2048, 1, kErrNoAction, 0, 0, 0},
        {"capacity under a block", aligned, 8, 2047, 0, kErrBufferTooSmall, 0, 0, 0},
    };
    on_task([&](PPCContext* c) {
        const uint32_t p = make_player(c);
        ASSERT_EQ(add(c, p, "read.aiff", bytes), 0u);
        const uint32_t s = rd32(c, kOut + 4);
        ASSERT_EQ(rd32(c, s + sound::kDataOffset), data_at);
        bed.guest().poke_bytes(kCarry, "XY", 2);
        for (const Case& k : cases) {
            wr32(c, p + player::kCarryAddr, kCarry);
            wr32(c, p + player::kCarryBytes, k.carry);
            for (uint32_t w = 0; w < 3; ++w) wr32(c, kWords + 4 * w, 0xdead);
            wr32(c, c->r[1] + 8, kWords + 8);  // the remainder word's address, as the caller's stack argument
            const uint32_t r = on(c, kReadSoundFile, {s, k.position, k.wanted, kDest, k.capacity, 0, kWords, kWords + 4});
            EXPECT_EQ(r, k.code) << k.what;
            if (k.code != 0) {
                EXPECT_EQ(rd32(c, kWords), 0xdeadu) << k.what << ": outputs untouched";
                continue;
            }
            const uint32_t first = rd32(c, kWords);
            EXPECT_EQ(first - kDest, k.lead) << k.what;
            EXPECT_EQ((first - kDest) % 2, 0u) << k.what;
            EXPECT_EQ(rd32(c, kWords + 4), k.whole) << k.what;
            EXPECT_EQ(rd32(c, kWords + 8), k.remainder) << k.what;
            uint32_t at = first;
            if (k.carry) {
                EXPECT_EQ(rd8(c, at), 'X');
                EXPECT_EQ(rd8(c, at + 1), 'Y');
                at += k.carry;
            }
            for (uint32_t i = 0; i + k.carry < k.whole + k.remainder; ++i)
                ASSERT_EQ(rd8(c, at + i), static_cast<uint8_t>(((k.position + i) * 7 + 3) & 0xff)) << k.what << " byte " << i;
        }
        on(c, kSpDeletePlayer, {p});
    });
}

// A property chunk is copied into the caller's buffer up to its size, the
// rest of a larger buffer cleared, and its size answered; an absent or
// empty chunk answers 0 and leaves the buffer as it was.
TEST_F(SoundLibsTest, APropertyChunkFillsTheBufferUpToItsSize) {
    constexpr uint32_t kBlock = 0x3c0000, kProp = 0x3c0100, kBuffer = 0x3c0200, kParser = 0x7801;
    const uint32_t type = 0x41494646, id = 0x494e5354;  // "AIFF", "INST"
    for (uint32_t i = 0; i < 16; ++i) bed.guest().poke8(kProp + i, static_cast<uint8_t>(0x11 * (i + 1)));
    bed.guest().poke32(kBlock + 8, kProp);
    bool present = true;
    bed.selector(2, 10, [&](PPCContext* c) {
        EXPECT_EQ(c->r[3], kParser);
        EXPECT_EQ(c->r[4], type);
        EXPECT_EQ(c->r[5], id);
        return present ? kBlock : 0u;
    });
    struct Case {
        bool present;
        uint32_t chunk, answer;
    } const cases[] = {{false, 4, 0}, {true, 0, 0}, {true, 1, 1}, {true, 8, 8}, {true, 12, 12}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.present << " " << k.chunk);
        present = k.present;
        bed.guest().poke32(kBlock + 4, k.chunk);
        for (uint32_t i = 0; i < 12; ++i) bed.guest().poke8(kBuffer + i, 0xee);
        EXPECT_EQ(on(ctx(), kGetPropChunk, {kParser, type, id, kBuffer, 8}), k.answer);
        for (uint32_t i = 0; i < 12; ++i) {
            const uint32_t want = i >= 8 || k.answer == 0 ? 0xee : i < k.chunk ? 0x11 * (i + 1) : 0;
            EXPECT_EQ(bed.guest().peek8(kBuffer + i), want) << i;
        }
    }
}

// A count-prefixed name becomes a C string cut to the destination's size
// less the terminator; the bytes after it stay as they were.
TEST_F(SoundLibsTest, ACountedNameBecomesACStringThatFitsItsSize) {
    constexpr uint32_t kDecode = 0x16fa74, kSrc = 0x3c0000, kDest = 0x3c0100;
    const char letters[] = "abcdefghij";
    struct Case {
        uint32_t count, size;
        const char* want;
    } const cases[] = {{10, 4, "abc"}, {4, 4, "abc"}, {3, 4, "abc"}, {2, 4, "ab"}, {0, 4, ""}, {10, 11, "abcdefghij"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.count << " into " << k.size);
        bed.guest().poke8(kSrc, static_cast<uint8_t>(k.count));
        for (uint32_t i = 0; i < 10; ++i) bed.guest().poke8(kSrc + 1 + i, static_cast<uint8_t>(letters[i]));
        for (uint32_t i = 0; i < 16; ++i) bed.guest().poke8(kDest + i, 0xee);
        EXPECT_EQ(on(ctx(), kDecode, {kDest, kSrc, k.size}), kDest);
        const uint32_t n = static_cast<uint32_t>(std::strlen(k.want));
        for (uint32_t i = 0; i < 16; ++i) {
            const uint32_t want = i < n ? static_cast<uint8_t>(k.want[i]) : i == n ? 0 : 0xee;
            EXPECT_EQ(bed.guest().peek8(kDest + i), want) << i;
        }
    }
}

// A file sound's delete takes its IO request and its file, and answers 0.
TEST_F(SoundLibsTest, DeletingASoundFileTakesItsRequestAndItsFile) {
    constexpr uint32_t kSound = 0x3c0000, kRequest = 0x7701, kFileItem = 0x7702;
    bed.guest().poke32(kSound + 48, kFileItem);
    bed.guest().poke32(kSound + 52, kRequest);
    std::vector<uint32_t> deleted, closed;
    bed.kernel(164, [&](PPCContext* c) {
        deleted.push_back(c->r[3]);
        return 0u;
    });
    bed.selector(4, 1, [&](PPCContext* c) {
        closed.push_back(c->r[3]);
        return 0u;
    });
    EXPECT_EQ(on(ctx(), kDeleteSoundFile, {kSound}), 0u);
    EXPECT_EQ(deleted, std::vector<uint32_t>{kRequest});
    EXPECT_EQ(closed, std::vector<uint32_t>{kFileItem});
}

}  // namespace
