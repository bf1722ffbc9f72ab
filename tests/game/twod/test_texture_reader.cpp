// The UTF texture file reader on synthetic files in a temporary game-data
// folder: framing, markers, chunk steps, failures, and a fixed-seed fuzz
// that must never exit, leak the buffer or write outside its blocks.
#include <algorithm>
#include <array>
#include <functional>
#include <random>
#include <string>

#include "utf_files.h"
#include "game/scene/scene.h"
#include "support/isolated_scenario.h"
#include "tests/graphics/clt/test_diag_child.h"

namespace {
using namespace twodtest;

constexpr uint32_t kLoadTexture = 0x14f948, kTexLoad = 0x14f7bc, kUseLists = 0x14f83c;
constexpr uint32_t kTex = 0x700000, kName = 0x700100;
constexpr uint32_t kPending = 0x18b128;
constexpr uint32_t kFmtNoFile = 0x14fb95, kFmtNoHeaderChunk = 0x14faab, kFmtLevelCounts = 0x14fae6,
                   kFmtRectCount = 0x14fa45, kFmtNoLoadRecord = 0x14fa27, kFmtNotForm = 0x14f9dc;
constexpr uint32_t kGuard = 16;  // guard bytes behind every block
constexpr uint8_t kGuardByte = 0xA5;

class Reader : public FileBed {
protected:
    void SetUp() override {
        FileBed::SetUp();
        g().poke_string(kName, "/data/tex/t.utf");
        for (uint32_t f : {kFmtNoFile, kFmtNoHeaderChunk, kFmtLevelCounts, kFmtRectCount, kFmtNoLoadRecord,
                           kFmtNotForm})
            g().poke_string(f, "msg" + std::to_string(f) + "\n");
        // The debug allocator: blocks with guard bytes behind them.
        bed.kernel(kKAllocMemDebug, [this](PPCContext* c) {
            if (c->r[3] == 0) return 0u;
            const uint32_t a = guarded.alloc(c->r[3]);
            buffers.push_back(a);
            return a;
        });
        bed.kernel(kKFreeMemDebug, [this](PPCContext* c) {
            freed.push_back(c->r[3]);
            freed_lines.push_back(c->r[6]);
            return 0u;
        });
        bed.fake(tessel::game::scene::kMsMyAlloc, [this](PPCContext* c) {
            ++allocs;
            alloc_sizes.push_back(c->r[3]);
            c->r[3] = guarded.alloc(c->r[3]);
        });
    }

    bool guards_intact() { return guarded.guards_intact(); }

    uint32_t load(const std::string& bytes) {
        folders.write_data("tex/t.utf", bytes);
        return load_again();
    }
    uint32_t load_again() {
        freed.clear();
        freed_lines.clear();
        buffers.clear();
        bed.clear_printed();
        const uint32_t r = call(kLoadTexture, {kTex, kName, tessel::game::scene::kMsMyAlloc});
        // Every file buffer is released exactly once, and nothing else is.
        for (uint32_t b : buffers) EXPECT_EQ(std::count(freed.begin(), freed.end(), b), 1) << "buffer kept or freed twice";
        EXPECT_EQ(freed.size(), buffers.size());
        return r;
    }
    bool printed(uint32_t fmt) { return bed.printed().find("msg" + std::to_string(fmt)) != std::string::npos; }

    // The half-words of a load record from its first level to its y, each
    // against its own value.
    void expect_rect_fields(uint32_t rec, const std::array<uint32_t, 8>& want) {
        const char* names[] = {"first level", "level count", "U mode", "V mode", "width", "height", "x", "y"};
        for (uint32_t i = 0; i < want.size(); ++i) EXPECT_EQ(g().peek16(rec + 4 + 2 * i), want[i]) << names[i];
    }

    uint32_t header() { return g().peek32(kTex + 24); }
    uint32_t load_record() { return g().peek32(kTex + 16); }

    // Zero-filled memory with guard bytes in front of and behind every block.
    BumpAllocator guarded{g(), 0x800000, 8, kGuard, kGuardByte};
    std::vector<uint32_t> buffers, freed, freed_lines;
};

TEST_F(Reader, OddChunkAndLevelBlock) {
    ASSERT_EQ(load(form(m2tx(4, 2, 2) + m2td({32, 8}))), 0u);
    const uint32_t h = header();
    ASSERT_NE(h, 0u);
    EXPECT_EQ(words(h, 6), (std::vector<uint32_t>{0xF1A6, 4, 2, 2, 16, 0x1605}));
    const uint32_t lods = g().peek32(h + 24);
    EXPECT_EQ(g().peek32(h + 28), 0u);
    EXPECT_EQ(words(lods, 4), (std::vector<uint32_t>{32, lods + 16, 8, lods + 48}));
    EXPECT_EQ(g().peek8(lods + 16 + 5), 5u);
    EXPECT_EQ(g().peek8(lods + 48 + 7), 16u + 7u);
    // The default load record, and its MMDMA list.
    const uint32_t rec = load_record();
    EXPECT_EQ(g().peek32(rec), h);
    EXPECT_EQ(g().peek16(rec + 6), 2u);
    EXPECT_EQ(g().peek16(rec + 12), 4u);
    EXPECT_EQ(g().peek32(rec + 24), 40u);
    EXPECT_EQ(g().peek16(rec + 32), 24u);
    EXPECT_EQ(g().peek8(kPending), 1u);
    EXPECT_TRUE(guards_intact());
}

TEST_F(Reader, FramingVariants) {
    struct Case {
        const char* name;
        std::string file;
        uint32_t result;
        std::function<void()> check;
    };
    const std::string tx = m2tx(4, 2, 2), td = m2td({32, 8});
    const Case cases[] = {
        {"form of 4 bytes", form(""), 0,
         [this] {
             EXPECT_EQ(header(), 0u);
             EXPECT_EQ(allocs, 0u);
         }},
        {"markers on form and chunk", form(tx + m2td({32, 8}, 0xFFFF, true), true), 0,
         [this] { EXPECT_EQ(g().peek32(g().peek32(header() + 24) + 8), 8u); }},
        {"unknown and repeated chunks", form(chunk("JUNK", "xyz") + m2tx(9, 9, 1) + tx + td), 0,
         [this] { EXPECT_EQ(g().peek32(header() + 4), 4u); }},
        {"level counts differ", form(tx + m2td({32, 8}, 3)), 0,
         [this] {
             EXPECT_TRUE(printed(kFmtLevelCounts));
             EXPECT_EQ(g().peek32(header() + 12), 2u);
         }},
        {"texels without header", form(td), 0xFFFFFFFF,
         [this] { EXPECT_TRUE(printed(kFmtNoHeaderChunk)); }},
        {"header without texels", form(tx), 0,
         [this] {
             EXPECT_EQ(header(), 0u);
             EXPECT_EQ(load_record(), 0u);
         }},
        {"compression without load record", form(m2ci()), 0xFFFFFFFF,
         [this] { EXPECT_TRUE(printed(kFmtNoLoadRecord)); }},
        {"not a form", "CAT " + be32(4) + "TXTR", 0xFFFFFFFF, [this] { EXPECT_TRUE(printed(kFmtNotForm)); }},
        {"form size 0", "FORM" + be32(0) + "TXTR", 0xFFFFFFFF, nullptr},
        {"the form word alone", "FORM", 0xFFFFFFFF, [this] { EXPECT_FALSE(printed(kFmtNotForm)); }},
        {"form past the file", "FORM" + be32(40) + "TXTR" + tx, 0xFFFFFFFF, nullptr},
        {"chunk past the form", "FORM" + be32(16) + "TXTR" + "M2TX" + be32(200) + "abcd", 0xFFFFFFFF, nullptr},
        {"partial chunk header", form(tx + "M2T"), 0xFFFFFFFF, nullptr},
        {"short header chunk", form(chunk("M2TX", std::string(14, '\0')) + td), 0xFFFFFFFF, nullptr},
        {"level table past its chunk", form(tx + chunk("M2TD", be16(2) + be16(0) + be32(12))), 0xFFFFFFFF, nullptr},
        {"level offsets descending", form(tx + chunk("M2TD", be16(2) + be16(0) + be32(12) + be32(11) + "abcd")),
         0xFFFFFFFF, nullptr},
        {"zero levels", form(m2tx(4, 2, 0) + td), 0xFFFFFFFF, nullptr},
        {"first level offset not behind the table",
         form(tx + chunk("M2TD", be16(2) + be16(0) + be32(16) + be32(16) + "abcdefgh")), 0xFFFFFFFF, nullptr},
        {"last level ends at the chunk's end", form(tx + chunk("M2TD", be16(2) + be16(0) + be32(12) + be32(16) + "abcd")),
         0, [this] { EXPECT_EQ(words(g().peek32(header() + 24), 4)[2], 0u) << "an empty last level"; }},
        {"levels all empty: the table fills the chunk",
         form(tx + chunk("M2TD", be16(2) + be16(0) + be32(12) + be32(12))), 0,
         [this] {
             const auto lods = words(g().peek32(header() + 24), 4);
             EXPECT_EQ(lods[0], 0u);
             EXPECT_EQ(lods[2], 0u);
         }},
        {"truncated file", form(tx + td).substr(0, 30), 0xFFFFFFFF, nullptr},
        {"palette chunk a byte short of its two words", form(tx + td + chunk("M2PI", std::string(7, '\0'))), 0xFFFFFFFF,
         [this] { EXPECT_EQ(g().peek32(kTex + 20), 0u); }},
        {"palette chunk of no entries", form(tx + td + chunk("M2PI", be32(5) + be32(0))), 0,
         [this] {
             const uint32_t pip = g().peek32(kTex + 20);
             ASSERT_NE(pip, 0u);
             EXPECT_EQ(g().peek16(pip + 4), 5u);  // the first entry's number
             EXPECT_EQ(g().peek16(pip + 6), 0u);  // no entries
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t i = 0; i < 28; ++i) g().poke8(kTex + i, 0);
        allocs = 0;
        EXPECT_EQ(load(c.file), c.result);
        if (c.check) c.check();
        EXPECT_TRUE(guards_intact());
    }
}

TEST_F(Reader, TexelsAndRectangleMakeOneRefilledRecord) {
    ASSERT_EQ(load(form(m2tx(4, 2, 2) + m2td({32, 8}) + m2lr(1, 0, 2, 3, 2))), 0u);
    int records = 0;
    for (uint32_t s : alloc_sizes) records += s == 44;
    EXPECT_EQ(records, 1);
    const uint32_t rec = load_record();
    EXPECT_EQ(g().peek32(rec + 24), 0x4000u);
    EXPECT_EQ(g().peek16(rec + 8), 1u);   // U mode from the rectangle
    EXPECT_EQ(g().peek16(rec + 12), 3u);  // its width
    EXPECT_EQ(g().peek16(rec + 32), 33u);  // one texel-load list
    // A reload refills the record, the texture header it names included.
    g().poke32(rec, 0xdead0000u);
    ASSERT_EQ(load_again(), 0u);
    EXPECT_EQ(load_record(), rec);
    EXPECT_EQ(g().peek32(rec), header());
    int lists = 0;
    for (uint32_t s : alloc_sizes) lists += s == 4 * 33;
    EXPECT_EQ(lists, 1);

    // A count of 0 is accepted with its rectangle; 2 is refused.
    for (uint32_t i = 0; i < 28; ++i) g().poke8(kTex + i, 0);
    EXPECT_EQ(load(form(m2tx(4, 2, 2) + m2td({32, 8}) + m2lr(0, 0, 1, 4, 2))), 0u);
    EXPECT_EQ(g().peek16(load_record() + 6), 1u);
    EXPECT_EQ(load(form(m2lr(2, 0, 1, 4, 2))), 0xFFFFFFFFu);
    EXPECT_TRUE(printed(kFmtRectCount));
    // A refused step ends the file's steps: the compression chunk after it
    // does not turn the load into a success.
    EXPECT_EQ(load(form(m2tx(4, 2, 2) + m2td({32, 8}) + m2lr(2, 0, 1, 4, 2) + m2ci())), 0xFFFFFFFFu);
}

// Every field of the rectangle chunk lands in its own half-word of the load
// record: distinct values, so a field read from its neighbour shows.
TEST_F(Reader, RectangleFieldsEachLandInTheLoadRecord) {
    const std::string lr = chunk("M2LR", be32(1) + be16(2) + be16(3) + be16(1) + be16(1) + be16(5) + be16(6) +
                                             be16(7) + be16(8));
    ASSERT_EQ(load(form(m2tx(4, 2, 2) + m2td({32, 8}) + lr)), 0u);
    const uint32_t rec = load_record();
    ASSERT_NE(rec, 0u);
    EXPECT_EQ(g().peek32(rec), header());
    expect_rect_fields(rec, {1, 1, 2, 3, 7, 8, 5, 6});
    EXPECT_TRUE(guards_intact());

    // A reload over the kept record sets its TRAM address and size afresh.
    g().poke32(rec + 20, 0xDEADBEEF);
    g().poke32(rec + 24, 0xDEADBEEF);
    ASSERT_EQ(load_again(), 0u);
    ASSERT_EQ(load_record(), rec);
    EXPECT_EQ(g().peek32(rec + 20), 0u) << "TRAM address";
    EXPECT_EQ(g().peek32(rec + 24), 0x4000u) << "TRAM size";
}

// Only a step that made or refilled the load record, or its compression,
// rebuilds its list: a reload of attributes alone leaves the list's words
// as they are, one of a compression chunk alone builds it afresh.
TEST_F(Reader, AttributesAloneLeaveTheLoadListAlone) {
    ASSERT_EQ(load(form(m2tx(4, 2, 2) + m2td({32, 8}))), 0u);
    const uint32_t rec = load_record(), list = g().peek32(rec + 28);
    ASSERT_NE(list, 0u);
    g().poke32(list, 0x5EED5EED);
    EXPECT_EQ(load(form(chunk("M2DB", be32(0)))), 0u);
    EXPECT_EQ(g().peek32(list), 0x5EED5EEDu);
    EXPECT_EQ(g().peek8(kPending), 0u);

    // The rebuild gives the old list back beside the file's buffer.
    folders.write_data("tex/t.utf", form(m2ci()));
    freed.clear();
    EXPECT_EQ(call(kLoadTexture, {kTex, kName, tessel::game::scene::kMsMyAlloc}), 0u);
    EXPECT_EQ(g().peek8(kPending), 1u);
    EXPECT_EQ(std::count(freed.begin(), freed.end(), list), 1);
    const uint32_t rebuilt = g().peek32(rec + 28);
    ASSERT_NE(rebuilt, 0u);
    EXPECT_NE(g().peek32(rebuilt), 0x5EED5EEDu);
}

TEST_F(Reader, SecondLoadReusesTheRecords) {
    const std::string file = form(m2tx(4, 2, 2) + m2td({32, 8}) + m2pi(3, {1, 2}) + m2ci());
    ASSERT_EQ(load(file), 0u);
    const uint32_t h = header(), lods = g().peek32(h + 24), pip = g().peek32(kTex + 20);
    const uint32_t comp = g().peek32(h + 28);
    EXPECT_EQ(g().peek16(pip + 4), 3u);
    EXPECT_EQ(g().peek16(pip + 6), 2u);
    EXPECT_EQ(g().peek32(g().peek32(pip) + 4), 2u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(g().peek16(comp + 2 * i), i + 1) << "source type " << i;
        EXPECT_EQ(g().peek32(comp + 8 + 4 * i), i + 5) << "constant " << i;
    }
    EXPECT_EQ(g().peek16(load_record() + 32), 39u);  // compressed: texel loads
    EXPECT_EQ(g().peek8(kPending), 1u);

    ASSERT_EQ(load_again(), 0u);
    EXPECT_EQ(header(), h);
    EXPECT_EQ(g().peek32(kTex + 20), pip);
    EXPECT_NE(g().peek32(h + 24), lods);
    EXPECT_TRUE(guards_intact());

    // A reload without a compression chunk leaves the kept header
    // uncompressed.
    ASSERT_EQ(load(form(m2tx(4, 2, 2) + m2td({32, 8}))), 0u);
    EXPECT_EQ(header(), h);
    EXPECT_EQ(g().peek32(h + 28), 0u) << "compression record";
}

// A palette chunk of 8 + 4k + r bytes holds k whole entries: only those are
// copied, so the r bytes after them never land past the palette block.
TEST_F(Reader, PaletteOfPartialEntryCopiesWholeEntriesOnly) {
    for (uint32_t r = 1; r <= 3; ++r) {
        SCOPED_TRACE(r);
        const std::string palette =
            tessel::utf_maker::chunk("M2PI", tessel::utf_maker::be32(3) + tessel::utf_maker::be32(0) + tessel::utf_maker::be32(0x11223344) +
                                         tessel::utf_maker::be32(0x55667788) + std::string(r, '\x7e'));
        ASSERT_EQ(load(form(m2tx(4, 2, 2) + m2td({32, 8}) + m2ci() + palette)), 0u);
        const uint32_t pip = g().peek32(kTex + 20);
        EXPECT_EQ(g().peek16(pip + 4), 3u);
        EXPECT_EQ(g().peek16(pip + 6), 2u);
        EXPECT_EQ(g().peek32(g().peek32(pip)), 0x11223344u);
        EXPECT_EQ(g().peek32(g().peek32(pip) + 4), 0x55667788u);
        EXPECT_TRUE(guards_intact()) << "bytes written past the palette block";
    }
}

// The file reader releases a buffer whose parse failed itself (the debug
// allocator is told its own line); a parsed buffer is released by the
// loader once the chunks are processed.
TEST_F(Reader, EachBufferIsReleasedWhereItsLoadEnded) {
    EXPECT_EQ(load("CAT " + be32(4) + "TXTR"), 0xFFFFFFFFu);
    EXPECT_EQ(freed_lines, std::vector<uint32_t>{475});
    EXPECT_EQ(load(form(m2tx(4, 2, 2) + m2td({32, 8}))), 0u);
    EXPECT_EQ(freed_lines, std::vector<uint32_t>{547});
}

// A read that comes up short, or fails, leaves the reader with a partial
// buffer: it releases the buffer itself (its own line) and parses nothing,
// so neither loader keeps it, not even tex_load, which keeps a parsed one.
TEST_F(Reader, ShortOrFailedReadReleasesTheBufferAtOnce) {
    g().poke_string(0x14fc12, "short read\n");
    const std::string file = form(m2tx(4, 2, 2) + m2td({32, 8}));
    folders.write_data("tex/t.utf", file);
    for (const uint32_t got : {static_cast<uint32_t>(file.size() - 1), 0xFFFFFFF0u}) {
        SCOPED_TRACE(got);
        bed.selector(4, tessel::game::libs::kReadRawFile, [got](PPCContext*) { return got; });
        for (uint32_t i = 0; i < 28; ++i) g().poke8(kTex + i, 0);
        bed.clear_log();
        EXPECT_EQ(load_again(), 0xFFFFFFFFu);
        EXPECT_EQ(freed_lines, std::vector<uint32_t>{475});
        EXPECT_EQ(bed.selectors(4, tessel::game::libs::kCloseRawFile).size(), 1u) << "the file closed";
        EXPECT_NE(bed.printed().find("short read"), std::string::npos);
        EXPECT_EQ(header(), 0u);

        freed.clear();
        buffers.clear();
        EXPECT_EQ(call(kTexLoad, {kTex, kName}), 0xFFFFFFFFu);
        ASSERT_EQ(buffers.size(), 1u);
        EXPECT_EQ(freed, buffers);
    }
}

// The default load record comes from the caller's allocator, which need
// not clear it: every field is written.
TEST_F(Reader, DefaultLoadRecordOverwritesADirtyBlock) {
    bed.fake(tessel::game::scene::kMsMyAlloc, [this](PPCContext* c) {
        const uint32_t a = guarded.alloc(c->r[3]);
        for (uint32_t i = 0; i < c->r[3]; ++i) g().poke8(a + i, 0xEE);
        c->r[3] = a;
    });
    ASSERT_EQ(load(form(m2tx(4, 2, 2) + m2td({32, 8}))), 0u);
    const uint32_t rec = load_record();
    EXPECT_EQ(g().peek32(rec), header());
    expect_rect_fields(rec, {0, 2, 0, 0, 4, 2, 0, 0});
    EXPECT_EQ(g().peek32(rec + 20), 0u) << "TRAM address";
    EXPECT_TRUE(guards_intact());
    // A compressed texture takes the texel-load list, which leaves the TRAM
    // size as the new record got it.
    for (uint32_t i = 0; i < 28; ++i) g().poke8(kTex + i, 0);
    ASSERT_EQ(load(form(m2tx(4, 2, 2) + m2td({32, 8}) + m2ci())), 0u);
    ASSERT_NE(load_record(), rec);
    EXPECT_EQ(g().peek32(load_record() + 20), 0u) << "TRAM address";
    EXPECT_EQ(g().peek32(load_record() + 24), 0u) << "TRAM size";
    // A record made by the rectangle step of a file refused after it keeps
    // both of its snippets empty.
    for (uint32_t i = 0; i < 28; ++i) g().poke8(kTex + i, 0);
    ASSERT_EQ(load(form(m2tx(4, 2, 2) + m2lr(1, 0, 2, 3, 2) + chunk("M2CI", std::string(23, '\0')))), 0xFFFFFFFFu);
    ASSERT_NE(load_record(), 0u);
    EXPECT_EQ(words(load_record() + 28, 4), (std::vector<uint32_t>{0, 0, 0, 0}));
}

// An empty file read in whole is no short read: its parse refuses it.
// Each refused chunk layout is named by its own line, with where it
// stopped. The lines are counted per process, so the files load in a fresh
// one.
TEST_F(Reader, RefusedChunkLayoutsSayWhy) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        testing::internal::CaptureStderr();
        load(form("M2TX" + be32(0xFFFFFFFE) + "abcd"));
        load("FORM" + be32(16) + "TXTR" + "M2TX" + be32(200) + "abcd");
        load(form(m2tx(4, 2, 2) + "M2T"));
        // A form of more bytes than the file holds; a header one byte short.
        load("FORM" + be32(20) + "TXTR");
        // Files that end at or before the form's size word, plain or large.
        load("FORM");
        load("FORM" + be32(4));
        load("FORM" + be32(0xFFFFFFFE) + "abcd");
        load("FORM" + be32(0xFFFFFFFE) + "abcd" + be32(2));
        load(form(chunk("M2TX", std::string(14, '\0')) + m2td({32, 8})));
        // A large-size chunk header that ends exactly at the form's end is
        // a chunk of 0 bytes.
        CHECK_THAT(c, load(form(m2tx(4, 2, 2) + m2td({32, 8}) + "JUNK" + be32(0xFFFFFFFE) + be32(0) + be32(0))) == 0u);
        // A rectangle with no texture header before it makes a load record
        // naming none: the compression chunk is refused.
        for (uint32_t i = 0; i < 28; ++i) g().poke8(kTex + i, 0);
        CHECK_THAT(c, load(form(m2lr(1, 0, 2, 3, 2) + m2ci())) == 0xFFFFFFFFu);
        // A rectangle or compression chunk one byte short of its fields.
        CHECK_THAT(c, load(form(m2tx(4, 2, 2) + chunk("M2LR", std::string(19, '\0')))) == 0xFFFFFFFFu);
        CHECK_THAT(c, load(form(m2tx(4, 2, 2) + m2lr(1, 0, 2, 3, 2) + chunk("M2CI", std::string(23, '\0')))) ==
                          0xFFFFFFFFu);
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[twod]");
        const std::vector<std::string> want = {
            "[twod] texture file refused: large chunk size at 0 leaves the form",
            "[twod] texture file refused: chunk 4d325458 of 200 bytes leaves the form",
            "[twod] texture file refused: chunk header at 23 leaves the form",
            "[twod] texture file refused: form size 20 does not fit a file of 12 bytes",
            "[twod] texture file refused: no form size",
            "[twod] texture file refused: form size 4 does not fit a file of 8 bytes",
            "[twod] texture file refused: no large form size",
            "[twod] texture file refused: form size 2 does not fit a file of 16 bytes",
            "[twod] texture file refused: M2TX of 14 bytes",
            "[twod] texture file refused: M2CI for a load record without header",
            "[twod] texture file refused: M2LR of 19 bytes",
            "[twod] texture file refused: M2CI of 23 bytes"};
        CHECK_THAT(c, lines == want);
    });
}

// The refusal lines stop at the cap, the last one saying so; a refusal
// past it is silent. The count is per process, so this runs in a fresh one.
TEST_F(Reader, RefusalLinesStopAtTheCap) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        testing::internal::CaptureStderr();
        for (int i = 0; i < 33; ++i) load(form("M2TX" + be32(0xFFFFFFFE) + "abcd"));
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[twod]");
        CHECK_THAT(c, lines.size() == 32u);
        CHECK_THAT(c, !lines.empty() && lines.back() ==
                                            "[twod] texture file refused: large chunk size at 0 leaves the form"
                                            " (further refusals suppressed)");
        CHECK_THAT(c, lines.size() == 32u &&
                          lines[30] == "[twod] texture file refused: large chunk size at 0 leaves the form");
    });
}

// The chunk index of a parse holds only this file's chunks: addresses and
// sizes left in it from an earlier file are cleared first, for chunks the
// file lacks and for a file that is refused.
TEST_F(Reader, ParseClearsTheIndexOfAnEarlierFile) {
    constexpr uint32_t kParse = 0x14ec28, kIndex = 0x720000, kBuf = 0x721000;
    namespace ch = tessel::game::twod::chunks;
    const std::string good = form(m2td({32, 8}) + m2tx(4, 2, 2)), bad = "MROF" + be32(4) + "TXTR";
    for (const bool ok : {true, false}) {
        const std::string& file = ok ? good : bad;
        for (uint32_t o = 4; o < 64; o += 4) g().poke32(kIndex + o, 0xdead0000u + o);
        g().poke_bytes(kBuf, file.data(), file.size());
        g().poke32(kIndex + ch::kBuffer, kBuf);
        g().poke32(kIndex + ch::kFileSize, static_cast<uint32_t>(file.size()));
        EXPECT_EQ(call(kParse, {kIndex}), ok ? 0u : 0xFFFFFFFFu);
        for (uint32_t o : {ch::kM2TX, ch::kM2PI, ch::kM2TD, ch::kM2TA, ch::kM2DB, ch::kM2CI, ch::kM2LR}) {
            uint32_t at = 0, size = 0;
            if (ok && o == ch::kM2TD) at = kBuf + 20, size = 52;
            if (ok && o == ch::kM2TX) at = kBuf + 80, size = 15;
            EXPECT_EQ(g().peek32(kIndex + o), at) << "address at +" << o << (ok ? "" : ", refused");
            EXPECT_EQ(g().peek32(kIndex + ch::kSizes + o), size) << "size at +" << o << (ok ? "" : ", refused");
        }
    }
}

TEST_F(Reader, AnEmptyFileIsParsedNotCalledShort) {
    bed.kernel(kKAllocMemDebug, [this](PPCContext*) {
        const uint32_t a = guarded.alloc(4);
        buffers.push_back(a);
        return a;
    });
    g().poke_string(0x14fc12, "short read\n");
    EXPECT_EQ(load(""), 0xFFFFFFFFu);
    EXPECT_EQ(buffers.size(), 1u);
    EXPECT_EQ(bed.printed().find("short read"), std::string::npos) << bed.printed();
}

// The allocations of a full load refused in turn: the load
// fails with the message of the block it could not have, allocates nothing
// more, writes nothing outside its blocks and releases the file buffer;
// without a file buffer nothing is parsed.
TEST_F(Reader, EachRefusedAllocationFailsTheLoadWithItsMessage) {
    const uint32_t kNoHeader = 0x14fac2, kNoLevels = 0x14fb16, kNoLoad = 0x14fa7b, kNoPip = 0x14fb46,
                   kNoPalette = 0x14fb73, kNoBuffer = 0x14fbc7;
    for (uint32_t f : {kNoHeader, kNoLevels, kNoLoad, kNoPip, kNoPalette, kNoBuffer})
        g().poke_string(f, "msg" + std::to_string(f) + "\n");
    const std::string file = form(m2tx(4, 2, 1) + m2td({32}) + m2ci() + m2pi(0, {7, 8}));
    uint32_t refuse_at = 0;
    bed.fake(tessel::game::scene::kMsMyAlloc, [&](PPCContext* c) {
        ++allocs;
        alloc_sizes.push_back(c->r[3]);
        c->r[3] = allocs == refuse_at ? 0 : guarded.alloc(c->r[3]);
    });
    // The header, the level block, the load record, the pip record, the
    // palette and, after the palette's list, the compression record (refused
    // without a message), in that order.
    const struct {
        uint32_t at, size, message;
    } steps[] = {{1, 32, kNoHeader}, {2, 40, kNoLevels}, {3, 44, kNoLoad},
                 {4, 16, kNoPip},    {5, 8, kNoPalette}, {7, 24, 0}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        for (uint32_t i = 0; i < 28; ++i) g().poke8(kTex + i, 0);
        allocs = 0;
        alloc_sizes.clear();
        refuse_at = step.at;
        EXPECT_EQ(load(file), 0xFFFFFFFFu);
        ASSERT_EQ(alloc_sizes.size(), step.at) << "nothing allocated after the refusal";
        EXPECT_EQ(alloc_sizes.back(), step.size);
        EXPECT_EQ(bed.printed(), step.message ? "msg" + std::to_string(step.message) + "\n" : "");
        EXPECT_TRUE(guards_intact());
    }

    refuse_at = 0;
    bed.kernel(kKAllocMemDebug, [](PPCContext*) { return 0u; });
    allocs = 0;
    bed.clear_log();
    EXPECT_EQ(load(file), 0xFFFFFFFFu);
    EXPECT_TRUE(printed(kNoBuffer));
    EXPECT_EQ(allocs, 0u);
    EXPECT_TRUE(freed.empty());
    // The file opened is still closed, and nothing is read from it.
    const auto closes = bed.selectors(4, tessel::game::libs::kCloseRawFile);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].pc, 0x4f72cu);
    EXPECT_EQ(closes[0].r(3), bed.selectors(4, tessel::game::libs::kGetRawFileInfo).at(0).r(3));
    EXPECT_TRUE(bed.selectors(4, tessel::game::libs::kReadRawFile).empty());
}

TEST_F(Reader, MissingFileReturnsWithItsMessage) {
    EXPECT_EQ(call(kLoadTexture, {kTex, kName, tessel::game::scene::kMsMyAlloc}), 0xFFFFFFFFu);
    EXPECT_TRUE(printed(kFmtNoFile));
    EXPECT_FALSE(last.exited);
    EXPECT_EQ(call(kTexLoad, {kTex, kName}), 0xFFFFFFFFu);
}

TEST_F(Reader, TexLoadAllocatesNothing) {
    folders.write_data("tex/t.utf", form(m2tx(4, 2, 2) + m2td({32, 8})));
    EXPECT_EQ(call(kTexLoad, {kTex, kName}), 0xFFFFFFFFu);
    EXPECT_EQ(header(), 0u);
    // Over a header it already has, the header step needs no allocation: a
    // file of header alone fills it and succeeds.
    const uint32_t h = guarded.alloc(32);
    g().poke32(kTex + 24, h);
    folders.write_data("tex/t.utf", form(m2tx(4, 2, 2)));
    EXPECT_EQ(call(kTexLoad, {kTex, kName}), 0u);
    EXPECT_EQ(header(), h);
    EXPECT_EQ(words(h + 4, 2), (std::vector<uint32_t>{4, 2}));
}

TEST_F(Reader, UseListsCopiesPaletteLoadAndAttributes) {
    ASSERT_EQ(load(form(m2tx(4, 2, 1) + m2td({32}) + m2pi(0, {7}))), 0u);
    g().poke16(kTex + 4, 0);
    g().poke16(kTex + 12, 0);
    call(kUseLists, {kGs, kTex});
    EXPECT_EQ(reserves, (std::vector<uint32_t>{10, 24, 0}));
    std::vector<uint32_t> sites;
    for (const CallRecord& r : bed.calls_to(kGsReserve)) sites.push_back(r.lr);
    EXPECT_EQ(sites, (std::vector<uint32_t>{0x4f868, 0x4f8a4, 0x4f8e0}));  // palette, load, attributes
    const auto w = appended();
    ASSERT_EQ(w.size(), 34u);
    EXPECT_EQ(w[1], 0x200u);
    EXPECT_EQ(w[13], 0x100u);
}

TEST_F(Reader, AttributePairsReachTheirSettersUpToTheLast) {
    // M2TA: a first word and two pairs; M2DB: two pairs and an odd word.
    for (uint32_t setter : {tessel::game::twod::kSetTxMemcall, tessel::game::twod::kSetDblMemcall})
        bed.fake(setter, [](PPCContext* c) { c->r[3] = 0; });
    const std::string file = form(m2tx(4, 2, 1) + m2td({32}) + chunk("M2TA", be32(9) + be32(1) + be32(2) + be32(3) +
                                  be32(4)) + chunk("M2DB", be32(9) + be32(5) + be32(6) + be32(7) + be32(8) + be32(99)));
    ASSERT_EQ(load(file), 0u);
    const struct {
        uint32_t setter, snippet;
        std::vector<uint32_t> pairs;
    } cases[] = {{tessel::game::twod::kSetTxMemcall, kTex + 8, {1, 2, 3, 4}},
                 {tessel::game::twod::kSetDblMemcall, kTex + 0, {5, 6, 7, 8}}};
    for (const auto& c : cases) {
        std::vector<uint32_t> got;
        for (const CallRecord& r : bed.calls_to(c.setter)) {
            EXPECT_EQ(r.r(3), c.snippet);
            got.push_back(r.r(4));
            got.push_back(r.r(5));
        }
        EXPECT_EQ(got, c.pairs) << std::hex << c.setter;
    }
}

TEST_F(Reader, FuzzedFilesFailCleanly) {
    g().poke_string(0x150948, "small\n");
    const std::string base = form(m2tx(4, 2, 2) + m2td({32, 8}) + m2pi(3, {1, 2}) + chunk("M2TA", be32(0) + be32(1) +
                                  be32(2) + be32(3)) + chunk("M2DB", be32(0) + be32(4) + be32(5)) +
                                  m2lr(1, 0, 2, 4, 2) + m2ci());
    ASSERT_EQ(load(base), 0u);
    std::mt19937 rng(20261214);
    const uint32_t interesting[] = {0, 1, 3, 4, 0x7FFFFFFF, 0xFFFFFFFE, 0xFFFFFFFF, 0x10000, 0x4D325444};
    int failures = 0;
    for (int round = 0; round < 300; ++round) {
        std::string file = base;
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % file.size();
            switch (rng() % 4) {
            case 0: file[at] = static_cast<char>(rng()); break;
            case 1: file.resize(at); break;
            case 2:
                if (at + 4 <= file.size()) file.replace(at & ~size_t{3}, 4, be32(interesting[rng() % 9]));
                break;
            default: file[at] = static_cast<char>(file[at] ^ 1); break;
            }
            if (file.empty()) break;
        }
        for (uint32_t i = 0; i < 28; ++i) g().poke8(kTex + i, 0);
        const uint32_t r = load(file);
        ASSERT_TRUE(r == 0 || r == 0xFFFFFFFFu) << round << " " << std::hex << r;
        failures += r != 0;
        ASSERT_TRUE(guards_intact()) << round;
    }
    EXPECT_GT(failures, 50);
}

}  // namespace
