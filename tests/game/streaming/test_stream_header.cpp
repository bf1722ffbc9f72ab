// The stream header reader over real files of a temporary game-data folder.
#include <gtest/gtest.h>

#include <string>

#include "devices/fs/raw_files.h"
#include "kernel/os/gk_state.h"
#include "support/stream_maker.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel::testbed;
using namespace tessel::testbed::stream;

// Runs one translated guest routine against files in a temporary folder and checks what it leaves
// in guest memory, in r3 and in the log of kernel calls. The fixture binds a kernel to the guest
// context, and load() passes a buffer and a path at fixed guest addresses. Tests fill the buffer
// first, since load() does not clear it, so untouched bytes can be told from read ones. The last
// test runs no guest code and checks the block layout that the other tests' files can be built
// with.
constexpr uint32_t kFindAndLoad = 0x16a7cc;
constexpr uint32_t kPath = 0x400000, kBuf = 0x400100;

int open_raw_files() {
    int n = 0;
    // A slot with handle 0 counts as free, so a total of 0 after a load means that nothing stayed
    // open.
    for (const auto& s : tessel::g_raw) n += s.handle != 0;
    return n;
}

class StreamHeader : public ::testing::Test {
public:
    void SetUp() override {
        bed.expect_plain_returns();
        m2k_init(&kernel);
        ASSERT_EQ(m2_guest_kernel_bind(&kernel, bed.ctx()), 0);
    }
    void TearDown() override {
        // The reverse of SetUp: the binding refers to this kernel, so it goes before the kernel is
        // destroyed.
        m2_guest_kernel_unbind();
        m2k_destroy(&kernel);
    }
    TestGuest& g() { return bed.guest(); }
    uint32_t load(const std::string& path) {
        g().poke_string(kPath, path);
        // The buffer goes in r3 and the path in r4; r3 is also where the result comes back.
        bed.ctx()->r[3] = kBuf;
        bed.ctx()->r[4] = kPath;
        const RunResult r = bed.run(kFindAndLoad);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }
    void write(const std::string& name, const Bytes& b) {
        folders.write_data(name, std::string(b.begin(), b.end()));
    }

    TranslatedBed bed;
    GameFolders folders;
    M2Kernel kernel;
};

TEST_F(StreamHeader, LoadsTheFirst244BytesOfAHeaderFile) {
    BlockWriter w(2048);
    w.add(default_stream_header(2048));
    w.add(chunk(fourcc("SNDS"), fourcc("SSMP"), Bytes(100, 7)));
    write("movie.str", w.finish());
    // Filling 300 bytes, past the 244 expected, lets a read that runs too far show up at offset
    // 244.
    for (uint32_t i = 0; i < 300; i += 4) g().poke32(kBuf + i, 0xdeadbeef);
    EXPECT_EQ(load("/movie.str"), 0u);
    const Bytes want = default_stream_header(2048);
    for (uint32_t i = 0; i < 244; i += 4) EXPECT_EQ(g().peek32(kBuf + i), get32(want, i)) << i;
    EXPECT_EQ(g().peek32(kBuf + 244), 0xdeadbeefu) << "exactly 244 bytes";
    EXPECT_EQ(open_raw_files(), 0);

    // Each read opens, reads and closes at its own call sites.
    const auto opens = bed.selectors(4, 35), reads = bed.selectors(4, 37), closes = bed.selectors(4, 36);
    ASSERT_EQ(opens.size(), 1u);
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_EQ(closes.size(), 1u);
    // The read targets the caller's buffer directly.
    EXPECT_EQ(reads[0].r(4), kBuf);
    EXPECT_EQ(reads[0].r(5), 244u);
    EXPECT_EQ(opens[0].r(5), 0u);
}

TEST_F(StreamHeader, ShortFilesAndOtherFirstChunks) {
    Bytes short_header = default_stream_header();
    // Ten whole words: offset 36 is the last one read and offset 40 the first left alone.
    short_header.resize(40);
    write("short.str", short_header);
    // With its 20 bytes of chunk header this is 320 bytes, more than the 244 read, so the refusal
    // comes from the chunk type and not from the length.
    write("other.str", chunk(fourcc("FILL"), 0, Bytes(300)));
    write("tiny.str", Bytes{'S', 'H'});
    for (uint32_t i = 0; i < 244; i += 4) g().poke32(kBuf + i, 0x11111111);
    EXPECT_EQ(load("/short.str"), 0u);
    EXPECT_EQ(g().peek32(kBuf + 36), 0xfffffff7u);
    EXPECT_EQ(g().peek32(kBuf + 40), 0x11111111u) << "the unread part keeps its bytes";

    EXPECT_EQ(load("/other.str"), 0xE146E916u);
    // Fewer than 4 bytes: the word is completed from the buffer; zero-filled
    // it is no header.
    for (uint32_t i = 0; i < 244; i += 4) g().poke32(kBuf + i, 0);
    EXPECT_EQ(load("/tiny.str"), 0xE146E916u);
    // Guest words are big-endian: 0x53 and 0x48 fill the upper half, and the lower half is the
    // buffer's zeros.
    EXPECT_EQ(g().peek32(kBuf), 0x53480000u);
    // An empty file reads nothing: the zero-filled word is no header.
    write("empty.str", Bytes{});
    // Clears the two bytes left by the tiny file.
    g().poke32(kBuf, 0);
    EXPECT_EQ(load("/empty.str"), 0xE146E916u);
    EXPECT_EQ(open_raw_files(), 0);
}

TEST_F(StreamHeader, AMissingFileGivesTheOpenResultAndStillCloses) {
    // Stale words where the handle will lie: the close still gets handle 0.
    for (uint32_t i = 4; i <= 0x100; i += 4) g().poke32(bed.ctx()->r[1] - i, 0x5a5a5a5a);
    const uint32_t r = load("/no/such.str");
    EXPECT_LT(static_cast<int32_t>(r), 0);
    // The open's own error comes back, not the code for a bad header.
    EXPECT_NE(r, 0xE146E916u);
    EXPECT_TRUE(bed.selectors(4, 37).empty());
    const auto closes = bed.selectors(4, 36);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].r(3), 0u);
}

TEST(StreamMaker, BlocksEndInFillOrAShortTail) {
    BlockWriter w(64);
    w.add(chunk(fourcc("AAAA"), 0, Bytes(21)));  // 41 bytes: the next chunk 44 on
    w.add(chunk(fourcc("BBBB"), 0, Bytes(20)));  // 40 does not fit: FILL of 20 closes block 0
    w.add(chunk(fourcc("CCCC"), 0, Bytes(37)));  // 57 (60 padded): a tail of 4 stays zero
    const Bytes f = w.finish();
    // Three blocks of 64.
    ASSERT_EQ(f.size(), 192u);
    EXPECT_EQ(get32(f, 44), fourcc("FILL"));
    EXPECT_EQ(get32(f, 48), 20u);
    EXPECT_EQ(get32(f, 64), fourcc("BBBB"));
    EXPECT_EQ(get32(f, 104), fourcc("FILL"));
    // BBBB ends at 64 + 40 = 104, and the 24 bytes left cannot take CCCC's 57.
    EXPECT_EQ(get32(f, 108), 24u);
    EXPECT_EQ(get32(f, 128), fourcc("CCCC"));
    // CCCC ends at 128 + 60 = 188; the 4 bytes left cannot hold even a type and a size word.
    EXPECT_EQ(get32(f, 188), 0u);
}

}  // namespace
