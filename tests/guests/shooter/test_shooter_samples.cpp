// The AIFF sample loader through the real IFF and audio folios, on AIFF and
// AIFF-C files the test writes: the sample item and its tags, loops by
// marker, the data offset, every refusal with nothing left on the heap, and
// a seeded fuzz of damaged files.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "kernel/os/gk_heap.h"
#include "support/real_files.h"
#include "tests/guests/shooter/shooter_sound_fixture.h"

using namespace tessel;
using namespace tessel::testbed;

extern "C" uint64_t FN_blastfield_DeleteSampleInfo__10bcc(PPCContext* ctx);

namespace {

constexpr uint32_t kLoadSample = 0x2d0b1c, kDecode = 0x2d1034, kToTags = 0x2d12c8, kRatio = 0x2d11d4;
constexpr uint32_t kName = 0x3b0000, kFloat = 0x3b0100, kRecord = 0x3b0200, kTags = 0x3b0300;
constexpr uint32_t kNotANumber = 0x2d1ef4, kZero = 0x2d1104, kFullMessage = 0x2d15c8;
constexpr uint32_t kNeedsChunk = 0xe18bf107u, kNotAiff = 0xe18bf112u, kTagsFull = 0xe18bf115u;

using shooter_sound::Aiff;
using shooter_sound::be16;
using shooter_sound::be32;
using shooter_sound::extended;

// INST with a sustain loop (play mode 1) between markers s and e, and a
// release loop between r1 and r2 when given.
std::string inst(uint32_t s, uint32_t e, uint32_t r1 = 0, uint32_t r2 = 0) {
    std::string i = std::string("\x3c\x00\x00\x7f\x00\x7f", 6) + be16(0);
    i += be16(s ? 1 : 0) + be16(s) + be16(e);
    i += be16(r1 ? 1 : 0) + be16(r1) + be16(r2);
    return i;
}
std::string markers(const std::vector<std::pair<uint32_t, uint32_t>>& ms) {
    std::string m = be16(static_cast<uint32_t>(ms.size()));
    for (const auto& [id, pos] : ms) m += be16(id) + be32(pos) + std::string("\x03", 1) + "abc";
    return m;
}

class ShooterSamples : public shooter_sound::SoundBed {
protected:
    void SetUp() override {
        SoundBed::SetUp();
        plant_loader_image();
        bed.guest().poke32(kNotANumber, std::bit_cast<uint32_t>(123.0f));
        bed.guest().poke_string(kFullMessage, "tags full\n");
    }
    uint32_t load(const std::string& bytes) {
        folders.write_data("snd.aiff", bytes);
        bed.guest().poke_string(kName, "/snd.aiff");
        bed.ctx()->r[3] = kName;
        const RunResult r = bed.run(kLoadSample);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }
    // The sample tags the loader handed to item creation, through its jump.
    std::vector<std::pair<uint32_t, uint32_t>> created_tags() {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        const auto creations = bed.selectors(1, 119);
        if (creations.empty()) return out;
        uint32_t at = creations.back().r(4);
        for (int i = 0; i < 64; ++i, at += 8) {
            const uint32_t tag = bed.guest().peek32(at), value = bed.guest().peek32(at + 4);
            if (tag == 0xfffffffeu) {
                at = value - 8;
                continue;
            }
            if (tag == 1 || tag == 63) continue;
            out.push_back({tag, value});
            if (tag == 0) break;
        }
        return out;
    }
    float decode(const std::string& ten) {
        bed.guest().poke_bytes(kFloat, ten.data(), ten.size());
        bed.ctx()->r[3] = kFloat;
        bed.run(kDecode);
        return bed.ctx()->f[1];
    }
};

TEST_F(ShooterSamples, DecodesExtendedRates) {
    EXPECT_EQ(decode(extended(44100)), 44100.0f);
    EXPECT_EQ(decode(extended(22050)), 22050.0f);
    EXPECT_EQ(decode("\xc0\x0e" + be32(0xac440000u) + be32(0)), -44100.0f) << "the sign bit";
    EXPECT_EQ(decode("\x7f\xff" + be32(0x80000000u) + be32(0)), 123.0f) << "infinity or not a number";
    EXPECT_EQ(decode("\xff\xff" + be32(0x80000000u) + be32(0)), 123.0f) << "whatever the sign";
    EXPECT_EQ(decode("\x40\x0e" + be32(0) + be32(0)), 0.0f) << "a zero mantissa";
    bed.guest().poke32(kZero, std::bit_cast<uint32_t>(-1.0f));
    EXPECT_EQ(decode("\xc0\x0e" + be32(0) + be32(0)), -1.0f) << "the image's constant, whatever the sign";
}

// The ratio is the type's last character when it is a digit 1 to 9.
TEST_F(ShooterSamples, CompressionRatioIsTheTypesLastDigit) {
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x41445031u, 1}, {0x41445032u, 2}, {0x41434539u, 9}, {0x41434530u, 1},  // ADP1 ADP2 ACE9 ACE0
        {0x4143452fu, 1}, {0x4143453au, 1}, {0x41434541u, 1},                   // '/' ':' 'A'
    };
    for (const auto& [type, ratio] : cases) {
        bed.ctx()->r[3] = type;
        bed.run(kRatio);
        EXPECT_EQ(bed.ctx()->r[3], ratio) << std::hex << type;
    }
}

TEST_F(ShooterSamples, PlainAiffGivesTheItemAndItsTags) {
    const int32_t blocks = m2_guest_heap_live_blocks();
    const uint32_t item = load(Aiff{}.bytes());
    ASSERT_FALSE(static_cast<int32_t>(item) < 0) << std::hex << item << bed.printed();
    const GuestItemRecord* s = gk_live_item(item);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->content_type, static_cast<uint32_t>(GK_CTYPE_SAMPLE));
    EXPECT_EQ(s->sample_size, 8u);
    EXPECT_EQ(s->sample_rate, 44100.0f);
    EXPECT_EQ(bed.guest().peek32(s->sample_address), 0x01020304u);
    EXPECT_EQ(s->loop_words[0], 0xffffffffu);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {36, s->sample_address}, {24, 4}, {35, 8}, {79, std::bit_cast<uint32_t>(44100.0f)}, {0, 0}};
    EXPECT_EQ(created_tags(), want);
    // Ahead of the file's tags: the item's name and tag 63 set to 1.
    const uint32_t list = bed.selectors(1, 119).back().r(4);
    EXPECT_EQ(bed.guest().peek32(list), 1u);
    EXPECT_EQ(bed.guest().peek32(list + 4), kName);
    EXPECT_EQ(bed.guest().peek32(list + 8), 63u);
    EXPECT_EQ(bed.guest().peek32(list + 12), 1u);
    EXPECT_EQ(m2_guest_heap_live_blocks(), blocks + 1) << "only the data block stays, for the item";
    // The data record leaves its parser context before it is freed.
    const auto removed = bed.selectors(2, 25), freed = bed.selectors(2, 16);
    ASSERT_EQ(removed.size(), 1u);
    ASSERT_FALSE(freed.empty());
    EXPECT_EQ(removed[0].r(3), freed.back().r(3));
}

TEST_F(ShooterSamples, CompressionLoopsAndDataOffset) {
    Aiff c;
    c.form = "AIFC";
    c.compression = 0x41445034u;  // "ADP4"
    uint32_t item = load(c.bytes());
    ASSERT_FALSE(static_cast<int32_t>(item) < 0) << std::hex << item;
    auto tags = created_tags();
    EXPECT_NE(std::find(tags.begin(), tags.end(), std::make_pair(47u, 4u)), tags.end());
    EXPECT_NE(std::find(tags.begin(), tags.end(), std::make_pair(48u, 0x41445034u)), tags.end());
    c.compression = 0x41445058u;  // ends in a letter: ratio 1, no tag 47
    load(c.bytes());
    tags = created_tags();
    for (const auto& t : tags) EXPECT_NE(t.first, 47u);
    c.compression = 0x4e4f4e45u;  // "NONE": plain PCM, described as AIFF is
    item = load(c.bytes());
    ASSERT_FALSE(static_cast<int32_t>(item) < 0) << std::hex << item;
    const std::vector<std::pair<uint32_t, uint32_t>> plain = {
        {36, gk_live_item(item)->sample_address}, {24, 4}, {35, 8}, {79, std::bit_cast<uint32_t>(44100.0f)}, {0, 0}};
    EXPECT_EQ(created_tags(), plain);
    EXPECT_EQ(gk_sample_compression_type(gk_live_item(item)), 0u);

    Aiff looped;
    looped.data = std::string(64, '\x11');
    looped.inst = inst(1, 2, 3, 4);
    looped.mark = markers({{1, 5}, {2, 9}, {3, 12}, {4, 20}});
    // Stack words the loader leaves unwritten are not zero: INST's two loops
    // are all it reads of the chunk.
    for (uint32_t a = bed.ctx()->r[1] - 0x800; a < bed.ctx()->r[1]; a += 4) bed.guest().poke32(a, 0xa5a5a5a5u);
    item = load(looped.bytes());
    ASSERT_FALSE(static_cast<int32_t>(item) < 0) << std::hex << item;
    const GuestItemRecord* s = gk_live_item(item);
    EXPECT_EQ(s->loop_words[0], 5u);
    EXPECT_EQ(s->loop_words[1], 9u);
    EXPECT_EQ(s->loop_words[2], 12u);
    EXPECT_EQ(s->loop_words[3], 20u);
    Aiff no_loops;
    no_loops.inst = inst(0, 0);
    EXPECT_FALSE(static_cast<int32_t>(load(no_loops.bytes())) < 0) << "play modes 0 need no MARK";

    Aiff offset;
    offset.ssnd_offset = 16;
    item = load(offset.bytes());
    ASSERT_FALSE(static_cast<int32_t>(item) < 0);
    s = gk_live_item(item);
    EXPECT_EQ(s->sample_size, 8u) << "the chunk size minus 24";
    EXPECT_EQ(bed.guest().peek32(s->sample_address), 0x01020304u) << "16 bytes after the header";
}

// The smallest sound: one byte of 8-bit data is kept and handed to the item.
TEST_F(ShooterSamples, OneByteOfDataIsKept) {
    Aiff one;
    one.bits = 8;
    one.data = "\x5a";
    const uint32_t item = load(one.bytes());
    ASSERT_FALSE(static_cast<int32_t>(item) < 0) << std::hex << item << bed.printed();
    const auto tags = created_tags();
    ASSERT_FALSE(tags.empty());
    ASSERT_EQ(tags[0].first, 36u);
    ASSERT_NE(tags[0].second, 0u);
    EXPECT_EQ(bed.guest().peek8(tags[0].second), 0x5a);
    EXPECT_NE(std::find(tags.begin(), tags.end(), std::make_pair(35u, 1u)), tags.end());
}

// Asked for the description only, the loader reads none of the sound data:
// the record names where the data lies in the file and owns no block.
TEST_F(ShooterSamples, DescribingOnlyKeepsTheDataOffsetAndReadsNoData) {
    constexpr uint32_t kGetInfo = 0x2d0f80, kOut = 0x3b0400;
    Aiff a;
    a.ssnd_offset = 4;
    a.data = std::string(12, '\x33');
    folders.write_data("snd.aiff", a.bytes());
    bed.guest().poke_string(kName, "/snd.aiff");
    const int32_t blocks = m2_guest_heap_live_blocks();
    bed.guest().poke32(kOut, 0xdeadbeefu);
    run(kGetInfo, {kOut, kName, 1});
    ASSERT_EQ(bed.ctx()->r[3], 0u) << std::hex << bed.ctx()->r[3] << bed.printed();
    const uint32_t rec = bed.guest().peek32(kOut);
    ASSERT_NE(rec, 0u);
    // FORM header 12, COMM 8 + 18, SSND header 8, offset and block size 8, the offset's 4 bytes.
    const std::string bytes = a.bytes();
    ASSERT_EQ(bytes.substr(58, 12), a.data);
    EXPECT_EQ(bed.guest().peek32(rec + 0), 0u) << "no data block";
    EXPECT_EQ(bed.guest().peek32(rec + 4), 6u) << "frames";
    EXPECT_EQ(bed.guest().peek32(rec + 8), 12u) << "bytes";
    EXPECT_EQ(bed.guest().peek32(rec + 12), 58u) << "the data's place in the file";
    EXPECT_EQ(bed.guest().peek8(rec + 16), 0u) << "owns no data";
    EXPECT_EQ(bed.selectors(2, 3).size(), 1u) << "only the SSND header is read";
    EXPECT_EQ(m2_guest_heap_live_blocks(), blocks + 1) << "the record alone";
    run(0x2d0bcc, {rec});  // DeleteSampleInfo
    EXPECT_EQ(m2_guest_heap_live_blocks(), blocks);
}

// INST's notes and velocities reach the item's tags, each where it is off
// the folio's default.
TEST_F(ShooterSamples, InstrumentNotesAndVelocitiesBecomeTags) {
    Aiff tuned;
    tuned.inst = std::string("\x3d\xfe\x0a\x64\x05\x78", 6) + be16(0) + std::string(12, '\0');
    const uint32_t item = load(tuned.bytes());
    ASSERT_FALSE(static_cast<int32_t>(item) < 0) << std::hex << item << bed.printed();
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {36, gk_live_item(item)->sample_address}, {24, 4}, {35, 8}, {79, std::bit_cast<uint32_t>(44100.0f)},
        {25, 61}, {26, 0xfffffffeu}, {27, 10}, {28, 100}, {29, 5}, {30, 120}, {0, 0}};
    EXPECT_EQ(created_tags(), want);
}

TEST_F(ShooterSamples, RefusalsCreateNothingAndLeaveTheHeap) {
    Aiff no_mark;
    no_mark.inst = inst(1, 2);
    Aiff unknown;
    unknown.inst = inst(1, 7);
    unknown.mark = markers({{1, 0}, {2, 3}});
    Aiff short_ssnd;
    std::string not_iff = "JUNK" + std::string(40, '\0');
    std::string other_form = Aiff{}.bytes();
    other_form.replace(8, 4, "WAVE");
    std::string bad_offset = Aiff{}.bytes();
    bad_offset.replace(bad_offset.size() - 16, 4, be32(9));  // offset past the chunk's end
    const struct {
        const char* what;
        std::string bytes;
        uint32_t rc;
    } cases[] = {
        {"a loop without MARK", no_mark.bytes(), kNeedsChunk},
        {"a marker not in MARK", unknown.bytes(), kNeedsChunk},
        {"an SSND offset past the chunk", bad_offset, kNeedsChunk},
        {"a form that is not AIFF", other_form, kNotAiff},
        {"not an IFF file", not_iff, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t blocks = m2_guest_heap_live_blocks();
        const uint32_t records = records_in_use();
        const uint32_t rc = load(c.bytes);
        EXPECT_TRUE(static_cast<int32_t>(rc) < 0) << std::hex << rc;
        if (c.rc) {
            EXPECT_EQ(rc, c.rc);
        }
        EXPECT_EQ(m2_guest_heap_live_blocks(), blocks);
        EXPECT_EQ(records_in_use(), records);
    }
    // An SSND chunk whose data block cannot be taken out of its record.
    bed.fake(0x2d110c, [](PPCContext* c) { c->r[3] = 0; });  // ExtractDataChunk
    const uint32_t records = records_in_use();
    bed.fake(0x2d0bcc, [](PPCContext* c) { FN_blastfield_DeleteSampleInfo__10bcc(c); });
    bed.clear_log();
    EXPECT_EQ(load(Aiff{}.bytes()), kNeedsChunk);
    EXPECT_EQ(records_in_use(), records);
    // The half-made record goes back through DeleteSampleInfo from the
    // set-up's call site for it; the loader then deletes what it was given.
    std::vector<uint32_t> sites;
    for (const CallRecord& d : bed.calls_to(0x2d0bcc)) sites.push_back(d.lr);
    EXPECT_EQ(sites, (std::vector<uint32_t>{0x10f60, 0x10bb4}));
}

// A parser that could not be made is not deleted: the words the parser
// would have landed in were cleared first, so the deletions name no item.
TEST_F(ShooterSamples, AParserNotMadeIsNotDeleted) {
    bed.selector(2, 24, [](PPCContext*) { return 0xd56d5001u; });  // CreateIFFParser refuses, writing nothing
    EXPECT_TRUE(static_cast<int32_t>(load(Aiff{}.bytes())) < 0);
    const auto deletions = bed.selectors(2, 1);
    ASSERT_FALSE(deletions.empty());
    for (const auto& d : deletions) EXPECT_EQ(d.r(3), 0u) << std::hex << d.pc;
}

// Called with no chunk current, the SSND handler refuses before it reads
// anything.
TEST_F(ShooterSamples, SsndHandlerWithoutAChunkRefuses) {
    bed.selector(2, 13, [](PPCContext*) { return 0u; });  // CurrentContext
    bed.ctx()->r[3] = 0x1234;
    bed.ctx()->r[4] = 1;
    const RunResult r = bed.run(0x2d1954);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[3], kNeedsChunk);
    EXPECT_TRUE(bed.selectors(2, 3).empty()) << "nothing read";
}

// A read of the SSND header that fails is answered with the read's own
// error, and one that comes back short as a chunk too short; neither seeks.
TEST_F(ShooterSamples, SsndHandlerRefusesAFailedOrShortHeaderRead) {
    constexpr uint32_t kNode = 0x3b2000, kReadError = 0xe18bf00cu;
    bed.guest().poke32(kNode + 20, 64);  // a 64-byte chunk
    bed.selector(2, 13, [](PPCContext*) { return kNode; });  // CurrentContext
    for (const uint32_t got : {kReadError, 4u}) {
        SCOPED_TRACE(got);
        bed.clear_log();
        bed.selector(2, 3, [got](PPCContext* c) {  // ReadChunk: an offset of 0 in what it gives
            wr32(c, c->r[4], 0);
            return got;
        });
        bed.ctx()->r[3] = 0x1234;
        bed.ctx()->r[4] = 1;
        const RunResult r = bed.run(0x2d1954);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(bed.ctx()->r[3], got == 4u ? kNeedsChunk : kReadError);
        EXPECT_EQ(bed.selectors(2, 3).size(), 1u);
        EXPECT_TRUE(bed.selectors(2, 22).empty()) << "nothing sought";
    }
}

// A property chunk is copied into the caller's buffer: a short one with the
// rest cleared, a long one cut at the buffer's size; either answers the
// chunk's size. An absent or empty chunk leaves the buffer and answers 0.
TEST_F(ShooterSamples, PropertyChunksFillTheirBuffer) {
    constexpr uint32_t kGetProp = 0x2d11f8, kProp = 0x3b1000, kChunk = 0x3b1100, kBuffer = 0x3b1200;
    TestGuest& g = bed.guest();
    for (uint32_t i = 0; i < 16; ++i) g.poke8(kChunk + i, static_cast<uint8_t>(0x10 + i));
    const struct {
        const char* what;
        uint32_t high, low, found;
        uint32_t result;
        std::vector<uint8_t> buffer;  // its 8 bytes, then the byte past it
    } cases[] = {
        {"short", 0, 3, 1, 3, {0x10, 0x11, 0x12, 0, 0, 0, 0, 0, 0xee}},
        {"exact", 0, 8, 1, 8, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0xee}},
        {"long", 0, 12, 1, 12, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0xee}},
        {"over 4 GiB", 1, 3, 1, 3, {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0xee}},
        {"empty", 0, 0, 1, 0, std::vector<uint8_t>(9, 0xee)},
        {"absent", 0, 3, 0, 0, std::vector<uint8_t>(9, 0xee)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        g.poke32(kProp, c.high);
        g.poke32(kProp + 4, c.low);
        g.poke32(kProp + 8, kChunk);
        const uint32_t found = c.found ? kProp : 0;
        bed.selector(2, 10, [found](PPCContext*) { return found; });  // FindPropChunk
        for (uint32_t i = 0; i < 9; ++i) g.poke8(kBuffer + i, 0xee);
        EXPECT_EQ(bed.call(kGetProp, {0x1234, 0x41494646, 0x434f4d4d, kBuffer, 8}), c.result);
        std::vector<uint8_t> got;
        for (uint32_t i = 0; i < 9; ++i) got.push_back(g.peek8(kBuffer + i));
        EXPECT_EQ(got, c.buffer);
    }
}

TEST_F(ShooterSamples, MarkerChunkBounds) {
    // A marker: ID, position, then a count byte and the name, padded even.
    auto marker = [](uint32_t id, const std::string& name) {
        std::string m = be16(id) + be32(0) + std::string(1, static_cast<char>(name.size())) + name;
        if (m.size() % 2) m += '\0';
        return m;
    };
    const std::string one_empty = be16(1) + marker(1, "");       // the walk ends at 10
    const std::string one_named = be16(1) + marker(1, "abc");    // ends at 12
    const std::string two_empty = be16(2) + marker(1, "") + marker(2, "");  // second at 10, ends at 18
    const struct {
        const char* what;
        std::string bytes;
        uint32_t size, rc;
    } cases[] = {
        {"size 1", be16(0), 1, kNeedsChunk},
        {"no markers in 2 bytes", be16(0), 2, 0},
        {"a walk ending at the end", one_empty, 10, 0},
        {"fixed bytes fit, walk one past", one_empty, 9, kNeedsChunk},
        {"fixed bytes one past", one_empty, 8, kNeedsChunk},
        {"a name ending at the end", one_named, 12, 0},
        {"a name one past", one_named, 11, kNeedsChunk},
        {"two markers ending at the end", two_empty, 18, 0},
        {"second marker's walk one past", two_empty, 17, kNeedsChunk},
        {"second marker's fixed bytes one past", two_empty, 16, kNeedsChunk},
        {"a count beyond the markers", be16(3) + marker(1, "") + marker(2, ""), 18, kNeedsChunk},
    };
    constexpr uint32_t kMark = 0x3b1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t i = 0; i < 64; ++i) bed.guest().poke8(kMark + i, 0);
        for (size_t i = 0; i < c.bytes.size(); ++i)
            bed.guest().poke8(kMark + static_cast<uint32_t>(i), static_cast<uint8_t>(c.bytes[i]));
        EXPECT_EQ(bed.call(0x2d1b80, {kMark, c.size}), c.rc);
    }
}

TEST_F(ShooterSamples, TagArrayCapacity) {
    TestGuest& g = bed.guest();
    for (uint32_t i = 0; i < 56; i += 4) g.poke32(kRecord + i, 0);
    g.poke32(kRecord + 0, 0x500000);
    g.poke32(kRecord + 4, 4);
    g.poke32(kRecord + 8, 8);
    g.poke8(kRecord + 20, 2);  // stereo, 8 bits, ratio 2, SQS2, all loops, notes off their defaults
    g.poke8(kRecord + 21, 8);
    g.poke8(kRecord + 22, 2);
    g.poke32(kRecord + 24, 0x53515332);
    for (uint32_t i = 0; i < 4; ++i) g.poke32(kRecord + 28 + 4 * i, i);
    g.poke32(kRecord + 44, std::bit_cast<uint32_t>(8000.0f));
    g.poke8(kRecord + 48, 61);
    g.poke8(kRecord + 49, 0xfe);
    for (uint32_t i = 52; i < 56; ++i) g.poke8(kRecord + i, 5);
    auto to_tags = [&](uint32_t capacity) {
        bed.ctx()->r[3] = kRecord;
        bed.ctx()->r[4] = kTags;
        bed.ctx()->r[5] = capacity;
        bed.run(kToTags);
        return bed.ctx()->r[3];
    };
    EXPECT_EQ(to_tags(19), 0u) << "every pair fits in 19";
    EXPECT_EQ(g.peek32(kTags + 8 * 12), 25u) << "the base note's tag";
    EXPECT_EQ(g.peek32(kTags + 8 * 12 + 4), 61u);
    EXPECT_EQ(g.peek32(kTags + 8 * 13), 26u);
    EXPECT_EQ(g.peek32(kTags + 8 * 13 + 4), 0xfffffffeu) << "detune sign-extended";
    EXPECT_EQ(g.peek32(kTags + 8 * 18), 0u);
    EXPECT_EQ(to_tags(18), kTagsFull) << "no room for the end pair";
    bed.clear_printed();
    EXPECT_EQ(to_tags(3), kTagsFull);
    EXPECT_NE(bed.printed().find("tags full"), std::string::npos);
}

// AIFF and AIFF-C files that sox writes (its AIFF-C PCM is 'NONE', and it
// adds FVER and COMT chunks the loader passes over): every file's item has
// the file's channels, width, rate and frame count, and its data block holds
// the samples sox itself reads from the file. A file cut inside its sound
// data is refused with nothing left over; so is a file with an odd number of
// data bytes, whose FORM size sox writes odd (without the last pad byte),
// which the IFF folio refuses as malformed.
TEST_F(ShooterSamples, SoxFilesYieldTheirFramesChannelsRatesAndSamples) {
    namespace real = tessel::testbed::real_files;
    if (!real::tool("sox")) GTEST_SKIP() << real::missing("sox", "the sox command");
    constexpr uint32_t kMangled = 0xd56d5103u;
    const struct {
        const char* form;
        uint32_t bits, channels, rate, frames, rc;
    } files[] = {
        {"aiff", 16, 1, 44100, 2205, 0}, {"aiff", 8, 1, 8000, 400, 0},    {"aiff", 16, 2, 22050, 1103, 0},
        {"aiff", 8, 2, 11025, 551, 0},   {"aifc", 16, 1, 32000, 1601, 0}, {"aifc", 8, 1, 22050, 1102, 0},
        {"aifc", 16, 2, 48000, 2400, 0}, {"aifc", 8, 2, 44100, 2205, 0},  {"aifc", 8, 1, 22050, 1103, kMangled},
        {"aiff", 8, 1, 11025, 551, kMangled},
    };
    const std::filesystem::path dir = folders.data();
    for (const auto& f : files) {
        SCOPED_TRACE(std::string(f.form) + " " + std::to_string(f.bits) + " bits, " + std::to_string(f.channels) +
                     " channels, " + std::to_string(f.rate) + " Hz, " + std::to_string(f.frames) + " frames");
        const std::string file = (dir / ("sox." + std::string(f.form))).string(), raw = (dir / "sox.raw").string();
        // Two tones (one a channel when stereo), then what sox reads back
        // from that file as big-endian signed samples.
        ASSERT_TRUE(real::run("sox -r " + std::to_string(f.rate) + " -c " + std::to_string(f.channels) + " -n -b " +
                              std::to_string(f.bits) + " -t " + f.form + " " + real::quoted(file) + " synth " +
                              std::to_string(f.frames) + "s sine 440 sine 1250 vol 0.8"));
        ASSERT_TRUE(real::run("sox " + real::quoted(file) + " -t raw -e signed -B " + real::quoted(raw)));
        const std::optional<std::string> bytes = real::read(file), samples = real::read(raw);
        ASSERT_TRUE(bytes && samples);
        ASSERT_EQ(samples->size(), f.frames * f.channels * f.bits / 8);

        const int32_t blocks = m2_guest_heap_live_blocks();
        const uint32_t records = records_in_use();
        const uint32_t item = load(*bytes);
        if (f.rc != 0) {
            EXPECT_EQ(item, f.rc);
            EXPECT_EQ(m2_guest_heap_live_blocks(), blocks);
            EXPECT_EQ(records_in_use(), records);
            continue;
        }
        ASSERT_FALSE(static_cast<int32_t>(item) < 0) << std::hex << item << bed.printed();
        const GuestItemRecord* s = gk_live_item(item);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->channels, f.channels);
        EXPECT_EQ(s->bits_per_sample, f.bits);
        EXPECT_EQ(s->sample_rate, static_cast<float>(f.rate));
        EXPECT_EQ(gk_sample_compression_type(s), 0u) << "plain PCM";
        EXPECT_EQ(s->sample_size, samples->size());
        const auto tags = created_tags();
        EXPECT_NE(std::find(tags.begin(), tags.end(), std::make_pair(24u, f.frames)), tags.end());
        std::string data(s->sample_size, '\0');
        for (uint32_t i = 0; i < s->sample_size; ++i) data[i] = static_cast<char>(bed.guest().peek8(s->sample_address + i));
        EXPECT_EQ(data, *samples) << "the samples as sox reads them";

        const int32_t kept = m2_guest_heap_live_blocks();
        EXPECT_EQ(load(bytes->substr(0, bytes->size() - samples->size() / 2)), kNeedsChunk) << "cut in its data";
        EXPECT_EQ(m2_guest_heap_live_blocks(), kept);
        EXPECT_EQ(records_in_use(), records + 1);
    }
}

// Seeded damage to a good AIFC file with loops: every load answers an item
// or a negative code, and a refusal leaves no heap block and no item.
TEST_F(ShooterSamples, FuzzedFilesLoadOrFailCleanly) {
    Aiff good;
    good.form = "AIFC";
    good.compression = 0x4e4f4e45u;
    good.data = std::string(32, '\x22');
    good.inst = inst(1, 2, 3, 4);
    good.mark = markers({{1, 1}, {2, 3}, {3, 4}, {4, 8}});
    const std::string base = good.bytes();
    std::mt19937 rng(90);
    for (int round = 0; round < 60; ++round) {
        std::string f = base;
        switch (round % 4) {
        case 0: f.resize(rng() % f.size() + 1); break;
        case 1: f[rng() % f.size()] = static_cast<char>(rng()); break;
        case 2: {
            const size_t at = 4 * (rng() % (f.size() / 4));
            f.replace(at, 4, be32(static_cast<uint32_t>(rng())));
            break;
        }
        default: {
            // A chunk size word set to a random small or huge value.
            const size_t at = f.find(round % 8 == 3 ? "MARK" : "SSND");
            f.replace(at + 4, 4, be32(round % 16 < 8 ? static_cast<uint32_t>(rng() % 64) : static_cast<uint32_t>(rng())));
        }
        }
        const int32_t blocks = m2_guest_heap_live_blocks();
        const uint32_t records = records_in_use();
        const uint32_t rc = load(f);
        if (static_cast<int32_t>(rc) < 0) {
            EXPECT_EQ(m2_guest_heap_live_blocks(), blocks) << round;
            EXPECT_EQ(records_in_use(), records) << round;
        } else {
            EXPECT_NE(gk_live_item(rc), nullptr) << round;
        }
    }
}

}  // namespace

// A record the parser refuses to keep is freed at once, from its own call
// site, and the refusal is the answer.
// Without memory for the SSND data the handler says so and reads nothing.
TEST_F(ShooterSamples, SsndDataWithoutMemoryIsNotRead) {
    constexpr uint32_t kStoreSsndData = 0x2d1890;
    bed.kernel(2, [](PPCContext*) { return 0u; });  // AllocMem
    bed.ctx()->r[3] = 0x610000;
    bed.ctx()->r[4] = 0x41494646;
    bed.ctx()->r[5] = 64;
    const RunResult r = bed.run(kStoreSsndData);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[3], 0xe18bf006u);
    EXPECT_TRUE(bed.selectors(2, 3).empty()) << "no chunk read";
}

// A data block is kept in a four-byte "data" record on the level asked for,
// whose purge hook frees the block; a good store answers 0.
TEST_F(ShooterSamples, ADataBlockIsKeptInARecordOnItsLevel) {
    constexpr uint32_t kRec = 0x600000, kData = 0x600100, kBlock = 0x620000, kStoreDataChunk = 0x2d1a84;
    bed.guest().poke32(kRec + 16, kData);
    bed.selector(2, 15, [](PPCContext*) { return kRec; });  // AllocContextInfo
    bed.selector(2, 18, [](PPCContext*) { return 0u; });    // StoreContextInfo
    const uint32_t args[] = {0x610000, 0x41494646, 0x53534e44, 3, kBlock};
    for (uint32_t i = 0; i < 5; ++i) bed.ctx()->r[3 + i] = args[i];
    const RunResult r = bed.run(kStoreDataChunk);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_EQ(bed.guest().peek32(kData), kBlock);
    const auto allocs = bed.selectors(2, 15), stores = bed.selectors(2, 18);
    ASSERT_EQ(allocs.size(), 1u);
    const uint32_t alloc_args[] = {0x41494646, 0x53534e44, 0x64617461, 4, 0x2d1b3c};
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(allocs[0].r(3 + i), alloc_args[i]) << i;
    ASSERT_EQ(stores.size(), 1u);
    EXPECT_EQ(stores[0].r(3), 0x610000u);
    EXPECT_EQ(stores[0].r(4), kRec);
    EXPECT_EQ(stores[0].r(5), 3u);
    EXPECT_TRUE(bed.selectors(2, 16).empty()) << "nothing freed";
}

TEST_F(ShooterSamples, ARefusedInfoRecordIsFreed) {
    constexpr uint32_t kRec = 0x600000, kData = 0x600100, kStoreSsndInfo = 0x2d17d8;
    bed.guest().poke32(kRec + 16, kData);
    bed.selector(2, 15, [](PPCContext*) { return kRec; });          // AllocContextInfo
    bed.selector(2, 18, [](PPCContext*) { return 0xfffffff0u; });   // StoreContextInfo refuses
    bed.selector(2, 16, [](PPCContext*) { return 0u; });            // FreeContextInfo
    bed.ctx()->r[3] = 0x610000;
    bed.ctx()->r[4] = 0x41494646;
    bed.ctx()->r[5] = 12;
    bed.ctx()->r[6] = 64;
    const RunResult r = bed.run(kStoreSsndInfo);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[3], 0xfffffff0u);
    EXPECT_EQ(bed.guest().peek32(kData), 12u);
    EXPECT_EQ(bed.guest().peek32(kData + 4), 64u);
    const auto stores = bed.selectors(2, 18), frees = bed.selectors(2, 16);
    ASSERT_EQ(stores.size(), 1u);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].r(3), kRec);
    EXPECT_EQ(frees[0].pc, stores[0].pc + 0x10);
}

// The purge hook of a "data" record frees the block the record holds, then
// the record, answers 0 and leaves its caller's stack as it found it.
TEST_F(ShooterSamples, ThePurgeHookFreesTheBlockAndItsRecord) {
    constexpr uint32_t kRec = 0x600000, kData = 0x600100, kPurge = 0x2d1b3c;
    const int32_t blocks = m2_guest_heap_live_blocks();
    const uint32_t block = os_call(bed.ctx(), 1, 2, 0, {64, 0x200});  // AllocMem, size kept
    ASSERT_NE(block, 0u);
    bed.guest().poke32(kRec + 16, kData);
    bed.guest().poke32(kData, block);
    bed.selector(2, 16, [](PPCContext*) { return 0u; });  // FreeContextInfo
    EXPECT_EQ(bed.call(kPurge, {0x610000, kRec}), 0u);
    EXPECT_EQ(m2_guest_heap_live_blocks(), blocks);
    const auto frees = bed.selectors(2, 16);
    ASSERT_EQ(frees.size(), 1u);
    EXPECT_EQ(frees[0].r(3), kRec);
}

// A marker is found by the low 16 bits of its ID, the walk stepping over
// names of any length; an ID the chunk's count does not reach, or no chunk
// at all, answers that a chunk is missing.
TEST_F(ShooterSamples, MarkersAreFoundByIdPastTheirNames) {
    constexpr uint32_t kFindMarker = 0x2d0c24, kMark = 0x3b1000;
    auto marker = [](uint32_t id, uint32_t pos, const std::string& name) {
        std::string m = be16(id) + be32(pos) + std::string(1, static_cast<char>(name.size())) + name;
        if (m.size() % 2) m += '\0';
        return m;
    };
    // Names of 0, 1 and 4 characters, then a fourth marker past the count.
    const std::string table =
        be16(3) + marker(7, 100, "") + marker(9, 200, "a") + marker(11, 300, "abcd") + marker(13, 400, "z");
    bed.guest().poke_bytes(kMark, table.data(), table.size());
    const std::pair<uint32_t, uint32_t> cases[] = {
        {7, 100}, {9, 200}, {11, 300}, {0x55550009u, 200}, {5, kNeedsChunk}, {13, kNeedsChunk},
    };
    for (const auto& [id, want] : cases) EXPECT_EQ(bed.call(kFindMarker, {kMark, id}), want) << std::hex << id;
    // No chunk: the words at address 0 are not read as one.
    bed.guest().poke_bytes(0, table.data(), table.size());
    EXPECT_EQ(bed.call(kFindMarker, {0, 7}), kNeedsChunk);
    const std::string zeros(table.size(), '\0');
    bed.guest().poke_bytes(0, zeros.data(), zeros.size());
}

// Described only, a file's SSND offset may bring the data to the chunk's
// end (no bytes, placed at the end) but not past it, nor wrap past 32 bits;
// a chunk the file cannot supply up to the data is refused with the IFF
// folio's error. A refusal hands back no record and leaves the heap.
TEST_F(ShooterSamples, DescribingChecksTheSsndOffsetAgainstChunkAndFile) {
    constexpr uint32_t kGetInfo = 0x2d0f80, kOut = 0x3b0400, kPrematureEnd = 0xd56d5102u;
    Aiff at_end;
    at_end.data.clear();
    at_end.ssnd_offset = 8;
    auto with_offset = [&](uint32_t word) {
        std::string b = at_end.bytes();
        b.replace(b.size() - 16, 4, be32(word));
        return b;
    };
    // COMM says nothing of the data; the SSND chunk claims 1000 bytes, its
    // offset 500, and the file ends after the block-size word.
    const std::string cut = "FORM" + be32(1038) + "AIFF" + shooter_sound::chunk("COMM", Aiff{}.comm()) + "SSND" +
                            be32(1000) + be32(500) + be32(0);
    const struct {
        const char* what;
        std::string bytes;
        uint32_t rc;
    } cases[] = {
        {"data at the chunk's end", at_end.bytes(), 0},
        {"an offset one past the end", with_offset(9), kNeedsChunk},
        {"an offset that wraps", with_offset(0xfffffff8u), kNeedsChunk},
        {"a chunk the file cannot supply", cut, kPrematureEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        folders.write_data("snd.aiff", c.bytes);
        bed.guest().poke_string(kName, "/snd.aiff");
        bed.guest().poke32(kOut, 0xdeadbeefu);
        const int32_t blocks = m2_guest_heap_live_blocks();
        run(kGetInfo, {kOut, kName, 1});
        EXPECT_EQ(bed.ctx()->r[3], c.rc) << std::hex << bed.ctx()->r[3];
        const uint32_t rec = bed.guest().peek32(kOut);
        if (c.rc != 0) {
            EXPECT_EQ(rec, 0u);
            EXPECT_EQ(m2_guest_heap_live_blocks(), blocks);
            continue;
        }
        ASSERT_NE(rec, 0u);
        EXPECT_EQ(bed.guest().peek32(rec + 8), 0u) << "bytes";
        EXPECT_EQ(bed.guest().peek32(rec + 12), static_cast<uint32_t>(c.bytes.size())) << "the data's place";
        run(0x2d0bcc, {rec});  // DeleteSampleInfo
        EXPECT_EQ(m2_guest_heap_live_blocks(), blocks);
    }
}

// A scan of a good file answers 0 and hands over its parser, which keeps
// where the SSND data lies (and, asked to load, the data).
TEST_F(ShooterSamples, AGoodScanAnswersZeroAndItsParser) {
    constexpr uint32_t kScan = 0x2d15f0, kFindSsnd = 0x2d1180, kOut = 0x3b0400;
    const std::string bytes = Aiff{}.bytes();
    folders.write_data("snd.aiff", bytes);
    bed.guest().poke_string(kName, "/snd.aiff");
    for (const uint32_t load : {0u, 1u}) {
        SCOPED_TRACE(load);
        bed.guest().poke32(kOut, 0xdeadbeefu);
        EXPECT_EQ(bed.call(kScan, {kOut, kName, load}), 0u);
        const uint32_t parser = bed.guest().peek32(kOut);
        ASSERT_NE(parser, 0u);
        ASSERT_NE(parser, 0xdeadbeefu);
        const uint32_t ssnd = bed.call(kFindSsnd, {parser, 0x41494646});
        ASSERT_NE(ssnd, 0u);
        EXPECT_EQ(bed.guest().peek32(ssnd), static_cast<uint32_t>(bytes.size() - 8)) << "the data's place";
        EXPECT_EQ(bed.guest().peek32(ssnd + 4), 8u);
        os_call(bed.ctx(), 2, 1, 0, {parser});  // DeleteIFFParser
    }
}

// With no chunk current the description is refused before anything is made,
// even where the words a context would hold name the form the parser has
// the properties of.
TEST_F(ShooterSamples, DescribingWithNoChunkCurrentIsRefused) {
    constexpr uint32_t kScan = 0x2d15f0, kCreateInfo = 0x2d0c8c, kOut = 0x3b0400;
    folders.write_data("snd.aiff", Aiff{}.bytes());
    bed.guest().poke_string(kName, "/snd.aiff");
    ASSERT_EQ(bed.call(kScan, {kOut, kName, 0}), 0u);
    const uint32_t parser = bed.guest().peek32(kOut);
    bed.guest().poke32(8, 0x41494646);  // "AIFF" where a context at address 0 keeps its type
    bed.selector(2, 13, [](PPCContext*) { return 0u; });  // CurrentContext: none
    const int32_t blocks = m2_guest_heap_live_blocks();
    bed.guest().poke32(kOut + 4, 0);
    EXPECT_EQ(bed.call(kCreateInfo, {kOut + 4, parser, 1}), kNeedsChunk);
    EXPECT_EQ(bed.guest().peek32(kOut + 4), 0u);
    EXPECT_EQ(m2_guest_heap_live_blocks(), blocks);
    bed.guest().poke32(8, 0);
    os_call(bed.ctx(), 2, 1, 0, {parser});  // DeleteIFFParser
}

// Describing a file imports the IFF folio and releases it again, whether
// the file is described or refused.
TEST_F(ShooterSamples, DescribingReleasesTheIffFolio) {
    constexpr uint32_t kGetInfo = 0x2d0f80, kOut = 0x3b0400;
    const std::string files[] = {Aiff{}.bytes(), "JUNK" + std::string(40, '\0')};
    for (const std::string& f : files) {
        SCOPED_TRACE(f.substr(0, 4));
        folders.write_data("snd.aiff", f);
        bed.guest().poke_string(kName, "/snd.aiff");
        bed.clear_log();
        run(kGetInfo, {kOut, kName, 1});
        const auto imports = bed.selectors(1, 103), releases = bed.selectors(1, 100);
        ASSERT_EQ(imports.size(), 1u);
        ASSERT_EQ(releases.size(), 1u);
        EXPECT_EQ(bed.guest().peek_string(imports[0].r(4)), "iff");
        EXPECT_EQ(bed.guest().peek_string(releases[0].r(4)), "iff");
        if (const uint32_t rec = bed.guest().peek32(kOut)) run(0x2d0bcc, {rec});  // DeleteSampleInfo
    }
}

// Deleting no record frees nothing, whatever lies at address 0.
TEST_F(ShooterSamples, DeletingNoSampleInfoFreesNothing) {
    const uint32_t block = os_call(bed.ctx(), 1, 2, 0, {64, 0x200});  // AllocMem, size kept
    ASSERT_NE(block, 0u);
    bed.guest().poke32(0, block);  // as a record owning that block would read
    bed.guest().poke8(16, 1);
    const int32_t blocks = m2_guest_heap_live_blocks();
    bed.clear_log();
    run(0x2d0bcc, {0});  // DeleteSampleInfo
    EXPECT_EQ(m2_guest_heap_live_blocks(), blocks);
    EXPECT_TRUE(bed.selectors(1, 3).empty()) << "no FreeMem";
    bed.guest().poke32(0, 0);
    bed.guest().poke8(16, 0);
    os_call(bed.ctx(), 1, 3, 0, {block, 0xffffffffu});
}

// The FORM exit handler answers the user data it was registered with.
TEST_F(ShooterSamples, TheExitHandlerAnswersItsUserData) {
    for (const uint32_t user : {0u, 1u, 0xd56d410au})
        EXPECT_EQ(bed.call(0x2d17b4, {0x610000, user}), user) << std::hex << user;
}
