// Vertex runs of every form checked against a direct model of decoding and
// the vertex state: seeded random lists of new and continued strips and fans,
// shaded or not, with or without w and texture coordinates, split across
// lists, with register writes in between that change the decoding. Every
// triangle vertex the backend receives, and the vertex state left behind,
// must equal the model's bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "test_clt_util.h"

namespace tessel::test {
namespace {

using namespace te;

// The main test writes each random item to a ListBuilder and to Model, which redoes decoding, slot
// replacement and draw preparation one vertex at a time, then runs the list and compares.
// Interpreter and model live through four lists, so registers, slots, ids and bounds carry over
// and must stay in step; only the recorded draws and the model's output are cleared for each list.
// Two shorter tests cover the destination epoch once the remembered areas are full, and sorts that
// have no replacement.
constexpr float kVx = 32.0f, kVy = 24.0f;  // viewport origin
constexpr int kTexW = 64, kTexH = 32;
constexpr uint32_t kVertexColourForm = 0x20419;  // keeps the vertex colours; alpha 1.0 without blending
constexpr uint32_t kDest = 0x200000;

// The vertex state and draw preparation as the list describes them, one
// vertex at a time.
struct Model {
    // Vertices as decoded, before prepared() moves or scales them. One kept for a later
    // instruction holds its old colour but gets the draw preparation in force when its triangle is
    // emitted.
    TeTrackedVertex slot[3];
    uint32_t count = 0;
    // 0 until three slots are filled, then 1 for the first triangle, then whatever replacement_for
    // returns.
    uint8_t sort = 0;
    // Counts on through new primitives and later lists; the first vertex gets id 1.
    uint64_t next_id = 0;
    uint32_t vtxcntl = 0, constcolor = 0, addrcntl = 0;
    std::vector<CltVertex> out;
    uint32_t triangles = 0;
    bool drawn = false;
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;  // bounds of every triangle drawn

    // Words come in the order x, y, colour, w, texture coordinates with absent groups left out, so
    // p must pass each group present before the next is read. A vertex with everything takes 2 + 4
    // + 1 + 2 = 9 words.
    CltVertex decode(uint32_t header, const uint32_t* p) const {
        auto f = [](uint32_t w) { return std::bit_cast<float>(w); };
        CltVertex v;
        v.x = f(*p++);
        v.y = f(*p++);
        if (header & kVtxShaded) {
            v.r = f(p[0]), v.g = f(p[1]), v.b = f(p[2]), v.a = f(p[3]);
            p += 4;
        } else {
            v.r = static_cast<float>((constcolor >> 16) & 0xFF) / 255.0f;
            v.g = static_cast<float>((constcolor >> 8) & 0xFF) / 255.0f;
            v.b = static_cast<float>(constcolor & 0xFF) / 255.0f;
            v.a = 1.0f;
        }
        const bool persp = header & kVtxPerspective;
        v.w = persp ? f(*p++) : 0.0f;
        // Zero, negative and tiny w fall back to q = 1 instead of being divided by; w = 0.5 gives
        // q = 2.
        v.q = persp && v.w > 1e-7f ? 1.0f / v.w : 1.0f;
        if (header & kVtxTextured) {
            v.u = f(p[0]), v.v = f(p[1]);
            // Bit 2 of vtxcntl leaves the coordinates undivided. With it clear, u = 8 at w = 0.5
            // becomes 16.
            if (persp && !(vtxcntl & 4u) && v.w > 1e-7f) v.u /= v.w, v.v /= v.w;
        }
        return v;
    }

    CltVertex prepared(CltVertex v, bool textured) const {
        const bool tex_path = addrcntl & 0x2000u;
        // Must run before the viewport origin is added: an untextured vertex at (64, 16) gets u =
        // 64 / 64 = 1 and v = 16 / 32 = 0.5, while its position becomes (96, 40). The flag is the
        // current instruction's, so vertices kept from a textured one are changed too.
        if (tex_path && !textured) v.u = v.x, v.v = v.y;
        v.x += kVx;
        v.y += kVy;
        if (tex_path) {
            v.u /= static_cast<float>(kTexW);
            v.v /= static_cast<float>(kTexH);
            v.a = 1.0f;
        }
        return v;
    }

    void instruction(uint32_t header, const uint32_t* data, uint32_t words_per_vertex) {
        const uint32_t n = (header & 0xFFFF) + 1;
        const bool fan = header & kVtxFanOrder, is_new = header & kVtxNew;
        std::vector<CltVertex> tris;
        for (uint32_t i = 0; i < n; ++i) {
            const CltVertex v = decode(header, data + i * words_per_vertex);
            const uint64_t id = ++next_id;
            bool emit = false;
            // Only the first vertex of a new primitive empties the slots; a continued run goes on
            // from the count and sort left behind, even by an earlier list.
            if (i == 0 && is_new) {
                for (auto& s : slot) s = TeTrackedVertex{};
                slot[0] = {v, id};
                count = 1;
                sort = 0;
            } else if (count < 3) {
                slot[count++] = {v, id};
                if (count == 3) sort = 1, emit = true;
            } else {
                // With all slots full, each further vertex overwrites one slot and makes one
                // triangle, so a new run of n >= 3 vertices gives n - 2.
                const CltReplacement r = replacement_for(sort, fan);
                slot[r.slot] = {v, id};
                sort = r.next_sort;
                emit = true;
            }
            // Triangles go out in slot order, not in the order their vertices arrived.
            if (emit)
                for (const auto& s : slot) tris.push_back(s.vertex);
        }
        triangles += static_cast<uint32_t>(tris.size() / 3);
        for (const auto& v : tris) {
            out.push_back(prepared(v, header & kVtxTextured));
            const CltVertex& p = out.back();
            // The first vertex drawn seeds the bounds, as the zero defaults could otherwise
            // stretch them to the origin.
            if (!drawn) min_x = max_x = p.x, min_y = max_y = p.y, drawn = true;
            min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
            min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
        }
    }
};

// Compares bytes, so 0.0 and -0.0 differ and a NaN equals an identical NaN, neither of which holds
// for float ==.
bool same_bits(const CltVertex& a, const CltVertex& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct RandomList {
    ListBuilder list;
    std::vector<std::pair<size_t, uint32_t>> vertex_headers;  // word index of each vertex header
};

// Half of the picks are fixed values at or below the 1e-7 bound, one in eight lies just above it,
// and the rest are ordinary.
float pick_w(std::mt19937& rng) {
    switch (rng() % 8) {
    case 0: return 0.0f;
    case 1: return 5e-8f;
    case 2: return -0.5f;
    case 3: return 1e-7f;  // not above the bound: q = 1, texture coordinates kept
    case 4: return 2e-7f;
    default: return std::uniform_real_distribution<float>(0.01f, 4.0f)(rng);
    }
}

void add_random_items(std::mt19937& rng, Model& model, ListBuilder& b, int items) {
    std::uniform_real_distribution<float> pos(-40.0f, 700.0f), unit(0.0f, 1.0f), texel(-8.0f, 300.0f);
    for (int item = 0; item < items; ++item) {
        if (rng() % 7 == 0) {
            switch (rng() % 3) {
            // One expression both stores the value in the model and writes it to the list, so the
            // two decode later vertices under the same registers.
            case 0: b.reg1(TEVTXCNTL, model.vtxcntl = (rng() % 2) * 4u); break;
            case 1: b.reg1(DBCONSTCOLOR, model.constcolor = rng() & 0xFFFFFFu); break;
            default: b.reg1(TXTADDRCNTL, model.addrcntl = (rng() % 2) * 0x2000u); break;
            }
            continue;
        }
        uint32_t flags = 0;
        if (rng() % 4 != 0) flags |= kVtxNew;
        if (rng() % 3 == 0) flags |= kVtxFanOrder;
        if (rng() % 2) flags |= kVtxShaded;
        if (rng() % 2) flags |= kVtxTextured;
        if (rng() % 2) flags |= kVtxPerspective;
        // Runs of one or two vertices leave the slots part filled for a continued run to complete.
        const int n = rng() % 10 == 0 ? 1 + static_cast<int>(rng() % 90) : 1 + static_cast<int>(rng() % 14);
        std::vector<std::vector<float>> vs;
        for (int i = 0; i < n; ++i) {
            std::vector<float> v = {pos(rng), pos(rng)};
            if (flags & kVtxShaded) v.insert(v.end(), {unit(rng), unit(rng), unit(rng), unit(rng)});
            if (flags & kVtxPerspective) v.push_back(pick_w(rng));
            if (flags & kVtxTextured) v.insert(v.end(), {texel(rng), texel(rng)});
            vs.push_back(std::move(v));
        }
        const size_t at = b.size();
        b.vtx(flags, vs);
        const uint32_t k = static_cast<uint32_t>(vs[0].size());
        // The model reads back the encoded words, header included. The pointer is taken after
        // vtx(), whose appends can move the vector's storage.
        model.instruction(b.w[at], b.w.data() + at + 1, k);
    }
}

TEST(CltVertexRuns, RandomListsMatchTheModelBitForBit) {
    for (const bool batches : {true, false}) {
        for (uint32_t seed = 1; seed <= 24; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << (batches ? " batched" : " one fan per triangle"));
            std::mt19937 rng(seed);
            RecordingBackend be;
            be.batches = batches;
            GuestCltInterpreter in(&be);
            auto& t = in.textures();
            t.current.cel = 7;
            t.current.width = kTexW;
            t.current.height = kTexH;
            t.current.tram_base = 0x1000;
            t.current.tram_size = 0x1000;
            t.loaded = true;
            set_registers(in, {{TXTLODBASE0, 0x1000},
                               {TXTTABCNTL, kVertexColourForm},
                               {TXTUVMASK, 0x003F001F},
                               {DBDESTBASEADDR, kDest}});
            in.set_viewport(static_cast<int32_t>(kVx), static_cast<int32_t>(kVy), 320, 240, true, 0, 0);
            Model model;
            for (int list = 0; list < 4; ++list) {
                ListBuilder b;
                // The model's triangle count runs over all four lists, while the result counts one
                // list.
                const uint32_t triangles_before = model.triangles;
                model.out.clear();
                add_random_items(rng, model, b, 25);
                be.clear();
                const CltExecResult r = run(in, b);
                ASSERT_TRUE(r.ok);
                EXPECT_EQ(r.stop_index, b.size());
                EXPECT_EQ(r.triangles, model.triangles - triangles_before);
                // Draws are counted per triangle in both modes, batched or not.
                EXPECT_EQ(r.draws, model.triangles - triangles_before);
                std::vector<CltVertex> got;
                // Joining the vertices of all draws hides how triangles were grouped, so both
                // modes must give the same sequence.
                for (const auto* d : be.named("clt_draw")) got.insert(got.end(), d->vertices.begin(), d->vertices.end());
                ASSERT_EQ(got.size(), model.out.size());
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_TRUE(same_bits(got[i], model.out[i])) << "list " << list << " vertex " << i;
                if (model.drawn) {
                    const auto& areas = in.drawn_areas();
                    // Every draw goes to kDest, so a single area gathers the bounds of all lists
                    // so far.
                    ASSERT_EQ(areas.size(), 1u);
                    EXPECT_EQ(areas[0].address, kDest);
                    EXPECT_EQ(areas[0].min_x, model.min_x);
                    EXPECT_EQ(areas[0].min_y, model.min_y);
                    EXPECT_EQ(areas[0].max_x, model.max_x);
                    EXPECT_EQ(areas[0].max_y, model.max_y);
                }
                const TeVertexState& st = in.vertex_state();
                EXPECT_EQ(st.count, model.count);
                EXPECT_EQ(st.sort, model.sort);
                EXPECT_EQ(in.vertex_id_counter(), model.next_id);
                // All three slots are compared, including those a new primitive emptied and did
                // not refill.
                for (int s = 0; s < 3; ++s) {
                    EXPECT_EQ(st.slots[s].id, model.slot[s].id) << "slot " << s;
                    EXPECT_TRUE(same_bits(st.slots[s].vertex, model.slot[s].vertex)) << "slot " << s;
                }
            }
        }
    }
}

// With every remembered area taken by another destination, each triangle
// drawn makes the new destination's copies stale by itself, whether the
// triangles come from a new primitive's instruction or one by one from a
// continued one.
TEST(CltVertexRuns, TrianglesAtAnUnrememberedDestinationEachAdvanceTheEpoch) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    const std::vector<std::vector<float>> tri = {{0, 0}, {8, 0}, {0, 8}};
    // One triangle at each of 32 destinations, 0x100000 to 0x2000000, fills the remembered areas;
    // 0x4000000 below is none of them.
    for (uint32_t d = 1; d <= 32; ++d) {
        ListBuilder b;
        b.reg1(DBDESTBASEADDR, 0x100000u * d).vtx(kVtxNew, tri);
        run(in, b);
    }
    ASSERT_EQ(in.drawn_areas().size(), 32u);
    ListBuilder start;
    // Two vertices draw nothing but leave two slots filled, so each of the four continued vertices
    // completes a triangle.
    start.reg1(DBDESTBASEADDR, 0x4000000).vtx(kVtxNew, {{0, 0}, {8, 0}});
    run(in, start);
    // Read after the starting list, so that list's own effect on the epoch is left out.
    const uint64_t before = in.dest_epoch();
    ListBuilder continued;  // four triangles, one at a time
    continued.vtx(0, {{8, 8}, {16, 8}, {16, 16}, {24, 16}});
    EXPECT_EQ(run(in, continued).draws, 4u);
    EXPECT_EQ(in.dest_epoch(), before + 1 + 4);  // the list's start, then each triangle
    EXPECT_EQ(in.drawn_areas().size(), 32u);
}

// A sort outside the six that follow a triangle replaces nothing.
TEST(CltVertexRuns, NoReplacementOutsideTheSixSorts) {
    // 0 and 7 lie just outside the range 1 to 6, and 255 is the largest value a uint8_t holds.
    for (const bool fan : {false, true})
        for (const unsigned sort : {0u, 7u, 8u, 100u, 255u}) {
            const CltReplacement r = replacement_for(static_cast<uint8_t>(sort), fan);
            EXPECT_EQ(r.slot, 0u) << sort << " fan " << fan;
            EXPECT_EQ(r.next_sort, 0u) << sort << " fan " << fan;
        }
}

}  // namespace
}  // namespace tessel::test
