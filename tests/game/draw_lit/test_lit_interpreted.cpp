// A textured lit pod through M_Draw (the real set-up case, no lights; then
// as a pre-lit pod) and through the real command-list interpreter: the triangles the backend
// receives are exactly those of an independent expansion of the pod's
// reference stream (strips, a fan, restarts, a texture switch mid-stream,
// the flip bits, zero-area and outside triangles dropped). A fan step
// (bit 13 of a vertex's word) goes with bit 14 on the word after it, which
// makes that vertex's continuation header a fan one.
#include <algorithm>
#include <cmath>

#include "graphics/clt/guest_clt_interpreter.h"
#include "support/recording_backend.h"
#include "tests/game/draw_lit/lit_fixture.h"

using namespace draw3dtest;
using namespace littest;

namespace {

struct Corner {
    uint32_t record;
    float u, v;
};
using Triangle = std::array<Corner, 3>;

class MercLitInterpreted : public MercLitPod {
protected:
    // The stream's triangles as the walker's rules give them: slots, flags
    // of the word after the triangle, clip codes, winding with the flips.
    std::vector<Triangle> expand(const std::vector<uint16_t>& s, const std::vector<std::array<float, 2>>& scales,
                                 bool both_faces, bool pod_flip) {
        std::vector<Triangle> out;
        size_t pos = 0, uv = 0;
        std::array<float, 2> scale = scales[0];
        auto corner = [&](uint16_t word) {
            const float u = 0.125f * static_cast<float>(2 * uv + 1), v = 0.125f * static_cast<float>(2 * uv + 2);
            ++uv;
            return Corner{word & 0x7ffu, u * scale[0], v * scale[1]};
        };
        auto screen = [&](const Corner& c, uint32_t k) { return g().peek_f32(kVertexBuffer + 44 * c.record + 4 * k); };
        uint16_t word = s[0];
        for (;;) {
            if (word & 0x800) {
                const int16_t command = static_cast<int16_t>(s[++pos]);
                if (command < 0) return out;
                scale = scales[static_cast<size_t>(command)];
            }
            Triangle slot;
            slot[0] = corner(word);
            slot[1] = corner(s[++pos]);
            slot[2] = corner(s[++pos]);
            size_t order[3] = {0, 1, 2};
            for (;;) {
                const uint16_t n = s[++pos];
                const uint32_t codes[3] = {g().peek32(kVertexBuffer + 44 * slot[0].record + 40),
                                           g().peek32(kVertexBuffer + 44 * slot[1].record + 40),
                                           g().peek32(kVertexBuffer + 44 * slot[2].record + 40)};
                bool visible = (codes[0] & codes[1] & codes[2]) == 0;
                if (visible && !both_faces) {
                    const float xa = screen(slot[0], 0), ya = screen(slot[0], 1);
                    const float a = (screen(slot[1], 0) - xa) * (screen(slot[2], 1) - ya);
                    const float b = (screen(slot[2], 0) - xa) * (screen(slot[1], 1) - ya);
                    visible = a != b && ((b > a) != ((n & 0x8000) != 0)) != pod_flip;
                }
                if (visible) out.push_back(slot);
                if (!(n & 0x2000)) {
                    const size_t oldest = order[0];
                    order[0] = order[1], order[1] = order[2], order[2] = oldest;
                } else if (n & 0x1000) {
                    word = n;
                    break;
                } else {
                    std::swap(order[1], order[2]);
                }
                slot[order[2]] = corner(n);
            }
        }
    }
};

TEST_F(MercLitInterpreted, TrianglesOfTheStream) {
    // Six quads (two facing away), one beyond the right edge, a strip of
    // three triangles over 24..28, a zero-area triangle.
    std::vector<std::array<float, 3>> v;
    auto quad = [&](float x, float y, bool away) {
        const float s = 300;
        if (away)
            v.insert(v.end(), {{x, y, 10}, {x, y + s, 10}, {x + s, y, 10}, {x + s, y + s, 10}});
        else
            v.insert(v.end(), {{x, y, 10}, {x + s, y, 10}, {x, y + s, 10}, {x + s, y + s, 10}});
    };
    quad(0, 0, false);
    quad(600, 0, true);
    quad(1200, 0, false);
    quad(0, 1200, true);
    quad(600, 1200, false);
    quad(9000, 600, false);  // x beyond 320 on screen: outside
    v.insert(v.end(), {{2000, 2000, 10}, {2400, 2000, 10}, {2000, 2400, 10}, {2400, 2400, 10}, {2000, 2800, 10}});
    // A fan around 29: 30, 31, 32, 33 in turn.
    v.insert(v.end(), {{3000, 3000, 10}, {3600, 3000, 10}, {3600, 3600, 10}, {3000, 3600, 10}, {2400, 3600, 10},
                       {0, 0, 10}});
    const std::vector<uint16_t> stream = {
        0x0800, 0x0000, 1, 2, 0x8003,               // quad 0 (texture entry 0)
        0x3804, 0x0001, 5, 6, 0x8007,               // quad 1 (texture entry 1)
        0x3008, 9, 10, 0x800b,                      // quad 2
        0x300c, 13, 14, 0x800f,                     // quad 3
        0x3010, 17, 18, 0x8013,                     // quad 4
        0x3014, 21, 22, 0x8017,                     // quad 5, outside
        0x3018, 25, 26, 0x801b, 0x001c,             // strip 24 25 26, 27, 28
        0x301d, 30, 31, 0xa020, 0x6021,             // fan 29 30 31, 32, 33
        0xf018, 0x0018, 0x0019, 0x3800, 0xffff};    // zero area: 24 24 25
    const std::vector<std::array<float, 2>> scales = {{1.0f, 2.0f}, {4.0f, 8.0f}};
    const uint32_t pod = lit_pod(v, stream, true, 0x2000 | 0x2);
    // A second texture entry (command 1) with its own scales.
    const uint32_t table = b.alloc(32), block = b.alloc(8);
    const uint32_t first = g().peek32(g().peek32(g().peek32(pod + 12) + 4) + 8);
    for (uint32_t i = 0; i < 16; i += 4) g().poke32(table + i, g().peek32(first + i));
    g().poke32(block, 0x10006424);
    g().poke32(block + 4, 0x1234);
    g().poke32(table + 16, block);
    g().poke16(table + 20, 2);
    g().poke_f32(table + 24, scales[1][0]);
    g().poke_f32(table + 28, scales[1][1]);
    g().poke32(g().peek32(g().peek32(pod + 12) + 4) + 8, table);
    // Baked colours equal to the ambient colour: the pre-lit textured pair
    // draws the same pod the same way.
    const uint32_t va = g().peek32(g().peek32(pod + 16) + 24);
    for (uint32_t i = 0; i < v.size(); ++i)
        for (uint32_t k = 0; k < 3; ++k) g().poke32(va + 24 * i + 12 + 4 * k, g().peek32(material + 4 * k));

    for (uint32_t run = 0; run < 6; ++run) {
        const uint32_t cr7 = (run % 3) * 4, setup = run < 3 ? kSetupDynLitTex : 0x1011c8;  // M_SetupPreLitTex
        SCOPED_TRACE(run);
        g().poke32(pod, 0x2000 | 0x2 | cr7);
        g().poke32(pod + 8, setup);
        g().poke32(kGs + 8, kList);
        const uint32_t count = draw({pod});
        const std::vector<Triangle> want = expand(stream, scales, cr7 == 0x8, cr7 == 0x4);
        EXPECT_EQ(count, want.size());
        ASSERT_GE(want.size(), 4u);
        // The fan's last triangle (29, 32, 33) faces the viewer unless the
        // pod flips the winding.
        const bool fan_end = std::any_of(want.begin(), want.end(), [](const Triangle& t) {
            return t[0].record + t[1].record + t[2].record == 29 + 32 + 33;
        });
        EXPECT_EQ(fan_end, cr7 != 0x4);

        const W words = walk_words(true);
        tessel::test::RecordingBackend be;
        tessel::GuestCltInterpreter in(&be);
        in.execute(words.data(), words.size(), nullptr, kList);
        std::vector<tessel::CltVertex> got;
        for (const auto* d : be.named("clt_draw")) {
            EXPECT_TRUE(d->list);
            got.insert(got.end(), d->vertices.begin(), d->vertices.end());
        }
        ASSERT_EQ(got.size(), 3 * want.size());
        // Each triangle as the walker's slots give it, up to where the
        // engine's vertex order starts (a restart writes oldest, middle,
        // newest; the winding is the same).
        auto same = [&](const tessel::CltVertex& gv, const Corner& c) {
            const uint32_t rec = kVertexBuffer + 44 * c.record;
            return gv.x == g().peek_f32(rec) && gv.y == g().peek_f32(rec + 4) &&
                   std::fabs(gv.u - c.u) <= 1e-5f * std::fabs(c.u) && std::fabs(gv.v - c.v) <= 1e-5f * std::fabs(c.v);
        };
        for (size_t t = 0; t < want.size(); ++t) {
            bool found = false;
            for (size_t r = 0; r < 3 && !found; ++r)
                found = same(got[3 * t], want[t][r]) && same(got[3 * t + 1], want[t][(r + 1) % 3]) &&
                        same(got[3 * t + 2], want[t][(r + 2) % 3]);
            EXPECT_TRUE(found) << "triangle " << t << ": records " << want[t][0].record << " " << want[t][1].record
                               << " " << want[t][2].record;
            for (size_t k = 0; k < 3; ++k) {
                EXPECT_FLOAT_EQ(got[3 * t + k].r, 0.1f);
                EXPECT_FLOAT_EQ(got[3 * t + k].a, 0.4f);
            }
        }
    }
}

}  // namespace
