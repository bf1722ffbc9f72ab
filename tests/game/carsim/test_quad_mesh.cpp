// QMF text and the quad mesh it becomes: every field of a good file, the
// line reader's cuts, the readers' refusals (also of random and mutated
// texts), and the start pose.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>

#include "game/carsim/contact.h"
#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_state.h"
#include "support/sim_constants.h"
#include "support/sim_records.h"
#include "support/track_mesh.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::carsim;
using namespace tessel::testbed;
using namespace tessel::testbed::sim;

namespace {

constexpr uint32_t kText = 0x600000u, kCountVar = 0x5f0000u, kStartVar = 0x5f0004u;
constexpr uint32_t kOrient = 0x5f0010u, kPos = 0x5f0040u, kBuf = 0x5f0100u;

class QuadMesh : public ::testing::Test {
protected:
    void SetUp() override {
        bed.sync();
        plant_sim_constants(bed.guest());
    }
    uint32_t word(uint32_t a) { return bed.guest().peek32(a); }
    float f(uint32_t a) { return bed.guest().peek_f32(a); }
    // process_qmf_data over text planted at kText (and what follows it).
    uint32_t parse(const std::string& text, const std::string& after = "") {
        bed.guest().poke_string(kText, text);
        if (!after.empty()) bed.guest().poke_string(kText + static_cast<uint32_t>(text.size()) + 1, after);
        return bed.call(kProcessQmfData, {kText, kCountVar, kStartVar, kOrient, kPos});
    }
    std::vector<uint8_t> bytes(uint32_t a, uint32_t n) {
        return std::vector<uint8_t>(bed.guest().mem() + a, bed.guest().mem() + a + n);
    }

    TranslatedBed bed;
};

TrackMesh marked_mesh() {
    TrackMesh m = TrackMesh::sloped(3, 3, 2.0f, 0.25f);
    m.nodes[1].kind = 7;
    m.nodes[2].flags = 0x13;
    m.nodes[5].surface = 3;
    return m;
}

}  // namespace

TEST_F(QuadMesh, AGoodTextGivesEveryField) {
    const TrackMesh m = marked_mesh();
    const uint32_t block = parse(m.qmf(4, 0));
    ASSERT_NE(block, 0u);
    EXPECT_EQ(word(kCountVar), 9u);
    EXPECT_EQ(word(kStartVar), 4u);
    for (uint32_t k = 0; k < 9; ++k) {
        const MeshNode& n = m.nodes[k];
        const uint32_t q = block + 32 * k;
        EXPECT_EQ(f(q), n.x);
        EXPECT_EQ(f(q + 4), n.y);
        EXPECT_EQ(f(q + 8), n.z);
        for (uint32_t l = 0; l < 4; ++l)
            EXPECT_EQ(word(q + quad::link(l)), n.link[l] < 0 ? 0u : block + 32 * static_cast<uint32_t>(n.link[l]));
        EXPECT_EQ(bed.guest().peek8(q + quad::kKind), 0u) << "the wall search's mark, not the file's kind";
        EXPECT_EQ(bed.guest().peek8(q + quad::kFlags), n.flags);
        EXPECT_EQ(bed.guest().peek8(q + quad::kSurface), n.surface);
        EXPECT_EQ(bed.guest().peek8(q + 31), 0u);
    }
    // The start pose: the centre of quad 4's corners, heading along link 0
    // (+x): the identity turned a quarter about y.
    EXPECT_EQ(f(kPos), 3.0f);
    EXPECT_EQ(f(kPos + 4), 0.75f);  // ((0.5 + 0.5) + 1) + 1, times K_CENTER
    EXPECT_EQ(f(kPos + 8), 3.0f);
    const float want[9] = {0, 0, -1, 0, 1, 0, 1, 0, 0};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(f(kOrient + 4 * i), want[i]) << i;
    // The file reader gives the same mesh from a real file (the links
    // compared as offsets into each block).
    std::vector<uint32_t> first;
    for (uint32_t k = 0; k < 9 * 32; k += 4) {
        const uint32_t v = word(block + k);
        first.push_back(k % 32 >= 12 && k % 32 < 28 && v != 0 ? v - block : v);
    }
    M2Kernel kernel;
    m2k_init(&kernel);
    ASSERT_EQ(m2_guest_kernel_bind(&kernel, bed.ctx()), 0);
    {
        GameFolders folders;
        folders.write_data("track.qmf", m.qmf(4, 0));
        bed.guest().poke_string(kBuf, "/track.qmf");
        bed.guest().poke_string(kBuf + 64, "r");
        const uint32_t fh = bed.call(kTextBase + 0x749b0u, {kBuf, kBuf + 64});  // fopen
        ASSERT_NE(fh, 0u);
        const uint32_t again = bed.call(kReadQmfFile, {fh, kCountVar, kStartVar, kOrient, kPos});
        ASSERT_NE(again, 0u);
        EXPECT_EQ(word(kCountVar), 9u);
        for (uint32_t k = 0; k < 9 * 32; k += 4) {
            const uint32_t v = word(again + k);
            EXPECT_EQ(first[k / 4], k % 32 >= 12 && k % 32 < 28 && v != 0 ? v - again : v) << k;
        }
        // A blank line ends the file reader's mesh.
        folders.write_data("blank.qmf", "2\n\n0 0 0 -1 -1 -1 -1 0 0\n1 0 0 -1 -1 -1 -1 0 0\n");
        bed.guest().poke_string(kBuf, "/blank.qmf");
        const uint32_t fh2 = bed.call(kTextBase + 0x749b0u, {kBuf, kBuf + 64});
        ASSERT_NE(fh2, 0u);
        EXPECT_EQ(bed.call(kReadQmfFile, {fh2, kCountVar, kStartVar, kOrient, kPos}), 0u);
    }
    m2_guest_kernel_unbind();
    m2k_destroy(&kernel);
}

TEST_F(QuadMesh, TextVariantsAndRefusals) {
    const std::string node0 = "0 0 0 1 -1 -1 -1 256 257 258\n", node1 = "5 0 0 -1 0 -1 -1 1 2\n";
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"count only", "2\n" + node0 + node1, true},
        {"CRLF", "2\r\n0 0 0 1 -1 -1 -1 256 257 258\r\n5 0 0 -1 0 -1 -1 1 2\r\n", true},
        {"blank lines absorbed", "2\n\n\n" + node0 + "\r\n\n" + node1, true},
        {"ends early", "3\n" + node0 + node1, false},
        {"short node line", "2\n" + node0 + "5 0 0 -1 0 -1 -1 1\n", false},
        {"link past the end", "2\n" + node0 + "5 0 0 -1 2 -1 -1 1 2\n", false},
        {"link below -1", "2\n" + node0 + "5 0 0 -1 -2 -1 -1 1 2\n", false},
        {"count 0", "0\n", false},
        {"count -1", "-1\n" + node0, false},
        {"no header", "x\n" + node0, false},
        {"empty", "", false},
    };
    // A header of the count alone leaves the offset and angles zero, not
    // whatever the reader's frame held: the pose is that of an explicit
    // all-zero header.
    const uint32_t frame = bed.ctx()->r[1] - 432;
    auto stale_frame = [&] {
        for (uint32_t w = 44; w < 68; w += 4) bed.guest().poke_f32(frame + w, 7.0f);
    };
    stale_frame();
    ASSERT_NE(parse("2 0 0 0 0 0 0 0 0\n" + node0 + node1), 0u);
    std::vector<uint32_t> zero_pose;
    for (uint32_t w = 0; w < 36; w += 4) zero_pose.push_back(word(kOrient + w));
    for (uint32_t w = 0; w < 12; w += 4) zero_pose.push_back(word(kPos + w));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bed.guest().poke32(kStartVar, 0xdddddddd);
        const int32_t level = m2_guest_heap_live_blocks();
        stale_frame();
        // Lines after the text's end must not be read.
        const uint32_t block = parse(c.text, node1 + node1 + node1);
        if (!c.ok) {
            EXPECT_EQ(block, 0u);
            EXPECT_EQ(m2_guest_heap_live_blocks(), level);
            EXPECT_EQ(word(kStartVar), 0xddddddddu);
            continue;
        }
        ASSERT_NE(block, 0u);
        EXPECT_EQ(word(kCountVar), 2u);
        EXPECT_EQ(word(kStartVar), 0u);
        // Low 8 bits: flags 257 -> 1, surface 258 -> 2; nine numbers: surface 0; no kind kept.
        EXPECT_EQ(bed.guest().peek8(block + quad::kKind), 0u);
        EXPECT_EQ(bed.guest().peek8(block + quad::kFlags), 1u);
        EXPECT_EQ(bed.guest().peek8(block + quad::kSurface), 2u);
        EXPECT_EQ(bed.guest().peek8(block + 32 + quad::kSurface), 0u);
        EXPECT_EQ(word(block + quad::kLink0), block + 32);  // index 1
        EXPECT_EQ(word(block + 32 + quad::kLink1), block);   // index 0
        EXPECT_EQ(word(block + quad::kLink1), 0u);          // -1
        EXPECT_EQ(f(block + 32), 5.0f);
        for (uint32_t w = 0; w < 36; w += 4) EXPECT_EQ(word(kOrient + w), zero_pose[w / 4]) << "orient " << w;
        for (uint32_t w = 0; w < 12; w += 4) EXPECT_EQ(word(kPos + w), zero_pose[9 + w / 4]) << "pos " << w;
    }
    // The header's three angles are scaled in place and nothing after them:
    // a parse that ends before any node line leaves the node's slots (the
    // word after the last angle) as they were.
    for (const char* text : {"x\n", "0 0 0 0 0 0 1 2 3\n"}) {
        SCOPED_TRACE(text);
        bed.guest().poke_f32(frame + 68, 1.0f);
        EXPECT_EQ(parse(text), 0u);
        EXPECT_EQ(f(frame + 68), 1.0f);
    }
    // A header that reads no number leaves the caller's count alone, even
    // after a parse that left its own count in the reader's frame.
    for (const std::string& before : {std::string("0\n"), "2\n" + node0 + node1}) {
        SCOPED_TRACE(before);
        parse(before);
        bed.guest().poke32(kCountVar, 7);
        EXPECT_EQ(parse("x\n" + node0 + node1), 0u);
        EXPECT_EQ(word(kCountVar), 7u);
    }
}

// A node refused for its links gives the block back with its link words as
// cleared: a raw index from the line never lands in a link word.
TEST_F(QuadMesh, RefusedNodeLeavesItsLinkWordsCleared) {
    struct Case {
        const char* name;
        std::string node;
    } const cases[] = {
        {"first link past the end", "1 2 3 5 -1 -1 -1 0 0\n"},
        {"line too short to link", "1 2 3 6 -1\n"},
    };
    std::vector<uint32_t> released;
    bed.fake(game::libs::kFreeDebug, [&](PPCContext* ctx) {
        for (uint32_t w = 0; w < 32; w += 4) released.push_back(bed.guest().peek32(ctx->r[3] + w));
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        released.clear();
        EXPECT_EQ(parse("1\n" + c.node), 0u);
        ASSERT_EQ(released.size(), 8u);
        EXPECT_EQ(released[0], std::bit_cast<uint32_t>(1.0f));
        EXPECT_EQ(released[2], std::bit_cast<uint32_t>(3.0f));
        for (uint32_t l = 0; l < 4; ++l) EXPECT_EQ(released[quad::link(l) / 4], 0u) << "link " << l;
    }
}

TEST_F(QuadMesh, StartQuadOutOfRangeAndSideOutOfRange) {
    const TrackMesh m = TrackMesh::flat(3, 3, 2.0f, 1.0f);
    const float offset[3] = {1.0f, 2.0f, 3.0f};
    const float angles[3] = {0, 90.0f, 0};
    // Start quad 9 of 9, or a negative one: index 0 reported, pose from Z +
    // offset and the angles (not quad 0's centre, which is (1, 1, 1)).
    for (const int start : {9, -1, -9}) {
        SCOPED_TRACE(start);
        bed.guest().poke32(kStartVar, 0x55555555u);
        ASSERT_NE(parse(m.qmf(start, 0, offset, nullptr)), 0u);
        EXPECT_EQ(word(kStartVar), 0u);
        EXPECT_EQ(f(kPos), 1.0f);
        EXPECT_EQ(f(kPos + 4), 2.0f);
        EXPECT_EQ(f(kPos + 8), 3.0f);
        for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(f(kOrient + 4 * i), i % 4 == 0 ? 1.0f : 0.0f);
    }
    // The start quad is checked against the file's count, not past it: a
    // copy of quad 0 lying just after the nine is not used.
    constexpr uint32_t kBlock = 0x700000;
    bed.fake(game::libs::kMallocDebug, [](PPCContext* ctx) { ctx->r[3] = kBlock; });
    ASSERT_EQ(parse(m.qmf(0, 0)), kBlock);
    for (uint32_t w = 0; w < 32; w += 4) bed.guest().poke32(kBlock + 9 * 32 + w, word(kBlock + w));
    ASSERT_EQ(parse(m.qmf(9, 0, offset, nullptr)), kBlock);
    EXPECT_EQ(f(kPos), 1.0f);
    EXPECT_EQ(f(kPos + 4), 2.0f);
    EXPECT_EQ(f(kPos + 8), 3.0f);
    // Side 7 on quad 0: the quad's centre plus the offset, the default
    // orientation turned by the file's angles (90 degrees about y).
    ASSERT_NE(parse(m.qmf(0, 7, offset, angles)), 0u);
    EXPECT_EQ(f(kPos), 1.0f + 1.0f);
    EXPECT_EQ(f(kPos + 4), 1.0f + 2.0f);
    EXPECT_EQ(f(kPos + 8), 1.0f + 3.0f);
    EXPECT_NEAR(f(kOrient), 0.0f, 2e-3);
    EXPECT_NEAR(f(kOrient + 8), -1.0f, 2e-3);
    EXPECT_NEAR(f(kOrient + 24), 1.0f, 2e-3);
    // A heading neighbour missing (side 3 of quad 0): the default heading.
    ASSERT_NE(parse(m.qmf(0, 3)), 0u);
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(f(kOrient + 4 * i), i % 4 == 0 ? 1.0f : 0.0f);
}

// A header that names the start quad but no side starts on side 0, not on
// a side the reader's frame held from before.
TEST_F(QuadMesh, AHeaderWithoutASideStartsOnSideZero) {
    const TrackMesh m = TrackMesh::flat(3, 3, 2.0f, 1.0f);
    auto pose = [&] {
        std::vector<float> out;
        for (uint32_t i = 0; i < 9; ++i) out.push_back(f(kOrient + 4 * i));
        return out;
    };
    ASSERT_NE(parse(m.qmf(4, 0)), 0u);
    const std::vector<float> side0 = pose();
    ASSERT_NE(parse(m.qmf(4, 1)), 0u);
    ASSERT_NE(pose(), side0) << "sides 0 and 1 of the middle quad head apart";
    const std::string nodes = m.qmf(4, 0).substr(m.qmf(4, 0).find('\n') + 1);
    bed.guest().poke32(bed.ctx()->r[1] - 432 + 40, 1);
    ASSERT_NE(parse("9 4\n" + nodes), 0u);
    EXPECT_EQ(word(kStartVar), 4u);
    EXPECT_EQ(pose(), side0);
}

// Each of the header's angles, in degrees, turns the start orientation a
// quarter about its own axis (x, then y, then z when there are several).
TEST_F(QuadMesh, EachHeaderAngleTurnsTheStartAboutItsAxis) {
    const TrackMesh m = TrackMesh::flat(3, 3, 2.0f, 1.0f);
    const float offset[3] = {0, 0, 0};
    const struct Case {
        float angles[3];
        float want[9];
    } cases[] = {
        {{90, 0, 0}, {1, 0, 0, 0, 0, 1, 0, -1, 0}},
        {{0, 90, 0}, {0, 0, -1, 0, 1, 0, 1, 0, 0}},
        {{0, 0, 90}, {0, 1, 0, -1, 0, 0, 0, 0, 1}},
        {{90, 0, 90}, {0, 0, 1, -1, 0, 0, 0, -1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.angles[0] << " " << c.angles[1] << " " << c.angles[2]);
        ASSERT_NE(parse(m.qmf(0, 7, offset, c.angles)), 0u);
        for (uint32_t i = 0; i < 9; ++i) EXPECT_NEAR(f(kOrient + 4 * i), c.want[i], 2e-3) << i;
    }
}

TEST_F(QuadMesh, LineReaderTakesALineWithItsLineEnds) {
    const std::string long_line(250, 'a');
    struct Case {
        std::string text;
        uint32_t n;
        std::string line;
        uint32_t consumed;
    } cases[] = {
        {"ab\r\n\n\ncd", 200, "ab\r\n\n\n", 6},
        {"ab", 200, "ab", 2},
        {"", 200, "", 0},
        {"abc", 1, "", 0},
        {"abc", 0, "", 0},
        {long_line + "\n", 200, std::string(199, 'a'), 199},
    };
    for (const Case& c : cases) {
        bed.guest().poke_string(kText, c.text);
        bed.guest().poke32(kBuf, 0x41414141u);
        EXPECT_EQ(bed.call(kAscgets, {kBuf, c.n, kText}), kText + c.consumed) << c.text.substr(0, 8);
        EXPECT_EQ(bed.guest().peek_string(kBuf), c.line);
    }
    // The cut line's rest comes next.
    EXPECT_EQ(bed.call(kAscgets, {kBuf, 200, kText + 199}), kText + 251);
    EXPECT_EQ(bed.guest().peek_string(kBuf), std::string(51, 'a') + "\n");
}

TEST_F(QuadMesh, RandomAndMutatedTextsNeverEscapeTheBlock) {
    std::mt19937 rng(20261215);
    const std::string good = TrackMesh::bumpy(4, 3, 1.5f, 0.3f).qmf(2, 1);
    const char alphabet[] = "0123456789 -.\n\r\txe+";
    const int32_t level = m2_guest_heap_live_blocks();
    int accepted = 0;
    for (int round = 0; round < 2000; ++round) {
        std::string text = good;
        if (round % 4 == 0) {
            text.assign(rng() % 120, ' ');
            for (char& ch : text) ch = alphabet[rng() % (sizeof alphabet - 1)];
        } else {
            for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) {
                const size_t at = rng() % text.size();
                switch (rng() % 3) {
                    case 0: text[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
                    case 1: text.erase(at, 1 + rng() % 6); break;
                    default: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
                }
                if (text.empty()) text.push_back('\n');
            }
        }
        const uint32_t block = parse(text, "9 9 9 0 0 0 0 0 0 0\n");
        if (block == 0) {
            ASSERT_EQ(m2_guest_heap_live_blocks(), level) << text;
            continue;
        }
        ++accepted;
        const uint32_t count = word(kCountVar);
        for (uint32_t k = 0; k < count; ++k)
            for (uint32_t l = 0; l < 4; ++l) {
                const uint32_t link = word(block + 32 * k + quad::link(l));
                ASSERT_TRUE(link == 0 || (link >= block && link < block + 32 * count && (link - block) % 32 == 0))
                    << text;
            }
        EXPECT_LT(word(kStartVar), count);
        bed.call(game::physics::kFreeDebug, {block, 0, 0});
        ASSERT_EQ(m2_guest_heap_live_blocks(), level);
    }
    EXPECT_GT(accepted, 0);
}

// The block's allocation is guarded on both sides: a header count of 0 asks
// for no block (the pose left alone even where the allocator would hand out
// an empty one), and a refused block ends the parse before anything is
// cleared or written through it.
TEST_F(QuadMesh, NoBlockForCountZeroAndNoWritesWithoutABlock) {
    const TrackMesh m = TrackMesh::flat(2, 1, 2.0f, 1.0f);
    struct Case {
        const char* name;
        std::string text;
        uint32_t given;  // what the allocator hands out
        size_t asked;    // allocations the parse should ask for
    } cases[] = {
        {"count 0, allocator willing", "0\n" + m.qmf(0, 0).substr(m.qmf(0, 0).find('\n') + 1), 0x700000u, 0},
        {"count 2, allocator refuses", m.qmf(0, 0), 0u, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bed.fake(game::libs::kMallocDebug, [given = c.given](PPCContext* ctx) { ctx->r[3] = given; });
        bed.clear_log();
        for (uint32_t a = 0; a < 0x100; a += 4) bed.guest().poke32(a, 0xa5a5a5a5u);
        for (uint32_t i = 0; i < 9; ++i) bed.guest().poke32(kOrient + 4 * i, 0x77777777u);
        bed.guest().poke32(kStartVar, 0xddddddddu);
        EXPECT_EQ(parse(c.text), 0u);
        EXPECT_EQ(bed.calls_to(game::libs::kMallocDebug).size(), c.asked);
        EXPECT_EQ(word(kStartVar), 0xddddddddu);
        for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(word(kOrient + 4 * i), 0x77777777u) << i;
        for (uint32_t a = 0; a < 0x100; a += 4) ASSERT_EQ(word(a), 0xa5a5a5a5u) << "low guest memory at " << a;
    }
}
