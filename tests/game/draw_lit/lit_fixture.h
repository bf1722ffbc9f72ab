// Lit and pre-lit pods through the real pod loop, set-up case, draw
// routine and light return: a pod builder for vertices, a reference
// stream and texture coordinates, and the words a vertex is written as.
#pragma once

#include <array>
#include <vector>

#include "runtime/translated.h"
#include "tests/game/draw3d/draw3d_fixture.h"

namespace littest {

using namespace draw3dtest;

constexpr uint32_t kSetupDynLitTex = 0x100194, kSetupDynLit = 0x100000;
constexpr uint32_t kBlock0 = 0x10006424, kBlock1 = 0xbeef;

using W = std::vector<uint32_t>;
inline W cat(std::initializer_list<W> parts) {
    W r;
    for (const W& p : parts) r.insert(r.end(), p.begin(), p.end());
    return r;
}

// A draw pair: its draw entry, light return and flush tail.
struct DrawPair {
    const char* name;
    uint32_t entry, light_return, flush_tail;
    uint32_t stride;
    bool textured;  // 9-word vertices
};

// A draw pair entered directly, as the pod loop enters it: the chain at
// +508 (light words, then the light return), the registers of the pod
// loop, a fresh list. Flushes go through the real flush tail, bridge and
// list manager to the fixture's send routine.
class PairBed : public Draw3dBed {
protected:
    void SetUp() override {
        Draw3dBed::SetUp();
        b.set_matrix(mc + 324, Matrix::identity());
        // The start colour: red above the ceiling (255), blue negative,
        // alpha above the ceiling.
        const float start[4] = {300.0f, 20.0f, -5.0f, 400.0f};
        for (uint32_t i = 0; i < 4; ++i) g().poke_f32(mc + 180 + 4 * i, start[i]);
        switch_table();
    }

    // A geometry of these vertices (x, y, z; then the three words: baked
    // colours or a normal), a reference stream, texture coordinates for the
    // stream and a shared-vertex list.
    uint32_t pair_geometry(const std::vector<std::array<float, 6>>& verts, const std::vector<uint16_t>& stream,
                           const std::vector<std::pair<uint16_t, uint16_t>>& shared = {}) {
        const uint32_t geo = b.geometry({0, 0, 5}, {1, 1, 1});
        const uint32_t va = b.alloc(24 * static_cast<uint32_t>(verts.size()) + 48);
        for (size_t i = 0; i < verts.size(); ++i)
            for (uint32_t k = 0; k < 6; ++k) g().poke_f32(va + 24 * static_cast<uint32_t>(i) + 4 * k, verts[i][k]);
        g().poke32(geo + 24, va);
        g().poke16(geo + 32, static_cast<uint16_t>(verts.size()));
        const uint32_t rs = b.alloc(2 * static_cast<uint32_t>(stream.size()) + 2);
        for (size_t i = 0; i < stream.size(); ++i) g().poke16(rs + 2 * static_cast<uint32_t>(i), stream[i]);
        g().poke32(geo + 36, rs);
        std::vector<float> uv;
        for (size_t i = 0; i < 2 * stream.size(); ++i) uv.push_back(0.125f * static_cast<float>(i + 1));
        g().poke32(geo + 40, b.floats(uv));
        const uint32_t list = b.alloc(4 * static_cast<uint32_t>(shared.size()) + 4);
        for (size_t j = 0; j < shared.size(); ++j) {
            g().poke16(list + 4 * static_cast<uint32_t>(j), shared[j].first);
            g().poke16(list + 4 * static_cast<uint32_t>(j) + 2, shared[j].second);
        }
        g().poke32(geo + 28, list);
        g().poke16(geo + 34, static_cast<uint16_t>(shared.size()));
        return geo;
    }

    // A texture-switch table whose entry 0 copies two words and scales u,
    // v by 1 and 2 (the context's current one).
    uint32_t switch_table() {
        const uint32_t table = b.alloc(16), block = b.alloc(8);
        g().poke32(block, kBlock0);
        g().poke32(block + 4, kBlock1);
        g().poke32(table, block);
        g().poke16(table + 4, 2);
        g().poke_f32(table + 8, 1.0f);
        g().poke_f32(table + 12, 2.0f);
        g().poke32(mc + 160, table);
        return table;
    }

    // Runs the pair over geometry geo with the pod's cr7 bits (0x2 clip
    // data, 0x8 both faces, 0x4 flip) and the chain's light words; the list
    // limit lies `room` words past the start (every write flushes at 0).
    // Returns every word written, the sent lists first.
    W run_pair(const DrawPair& p, uint32_t geo, uint32_t cr7, const std::vector<uint32_t>& lights = {},
               uint32_t room = kListWords - kReserve) {
        for (size_t i = 0; i < lights.size(); ++i) g().poke32(mc + 508 + 4 * static_cast<uint32_t>(i), lights[i]);
        g().poke32(mc + 508 + 4 * static_cast<uint32_t>(lights.size()), p.light_return);
        g().poke32(kGs + 4, kList + 4 * (kReserve + room));
        g().poke32(kGs + 8, kList);
        sent.clear();
        PPCContext& c = *bed.ctx();
        c.r[4] = mc;
        c.r[5] = 0x5555;
        c.r[6] = kList - 4;
        c.r[7] = kList + 4 * room;
        c.r[8] = geo;
        c.r[9] = kVertexBuffer;
        c.r[15] = 0;
        c.cr = cr7;
        last = bed.run(p.entry);
        EXPECT_FALSE(last.exited);
        EXPECT_EQ(last.host_return, 0u) << "a plain return";
        // The pod ends back at its caller with the return address it kept
        // in r3.
        EXPECT_EQ(c.r[3], g().peek32(mc + 312));
        W all;
        for (const auto& l : sent) all.insert(all.end(), l.begin(), l.end());
        for (uint32_t a = kList; a < c.r[6] + 4; a += 4) all.push_back(g().peek32(a));
        return all;
    }
};

class MercLitPod : public PairBed {
protected:
    // A pod of the given vertices (x, y, z; normals up) with the reference
    // stream and texture coordinates; textured pods get a switch table
    // whose entry 0 copies two words and scales u, v by 1 and 2.
    uint32_t lit_pod(const std::vector<std::array<float, 3>>& verts, const std::vector<uint16_t>& stream,
                     bool textured, uint32_t flags = 0x2000) {
        std::vector<std::array<float, 6>> v;
        for (const auto& p : verts) v.push_back({p[0], p[1], p[2], 0.0f, 1.0f, 0.0f});
        const uint32_t geo = pair_geometry(v, stream);
        auto s = plain(flags);
        s.geometry = geo;
        s.setup = textured ? kSetupDynLitTex : kSetupDynLit;
        if (textured) {
            const uint32_t table = switch_table();
            s.texture = b.texture(kLoadTexture, {0x7e1}, {0x7e2}, {0, 0, 0, 0}, table).record;
        }
        return b.pod(s);
    }

    // The words of one vertex as the walk writes it from record k.
    std::vector<uint32_t> vertex(uint32_t k, bool textured, float u = 0, float v = 0, float factor = 1) {
        const uint32_t rec = kVertexBuffer + 44 * k;
        std::vector<uint32_t> w = {g().peek32(rec), g().peek32(rec + 4)};
        for (uint32_t i = 0; i < 4; ++i) w.push_back(g().peek32(rec + 12 + 4 * i));
        const float wv = g().peek_f32(rec + 8) * factor;
        w.push_back(tessel::bits_from_f32(wv));
        if (textured) {
            w.push_back(tessel::bits_from_f32(u * wv));
            w.push_back(tessel::bits_from_f32(v * wv));
        }
        return w;
    }

    // The list words after the set-up block (and the texture snippets).
    std::vector<uint32_t> walk_words(bool textured) {
        const auto all = pending();
        const size_t skip = 10 + (textured ? 2 : 0);
        return std::vector<uint32_t>(all.begin() + std::min(skip, all.size()), all.end());
    }
};

// The vertices of the words a pair wrote: each vertex instruction's
// vertices (their word offsets in `w`), other words skipped.
struct Written {
    std::vector<uint32_t> headers;               // offsets of the vertex instructions
    std::vector<std::vector<size_t>> vertices;   // per vertex: the offsets of its words
};
inline Written parse_vertices(const W& w) {
    Written r;
    for (size_t i = 0; i < w.size();) {
        const uint32_t h = w[i];
        if ((h >> 28) != 2) {
            ++i;
            continue;
        }
        r.headers.push_back(static_cast<uint32_t>(i));
        const uint32_t n = (h & 0xffff) + 1, per = (h & 0x20000) ? 9 : 7;
        ++i;
        for (uint32_t v = 0; v < n && i + per <= w.size(); ++v, i += per) {
            std::vector<size_t> words;
            for (uint32_t k = 0; k < per; ++k) words.push_back(i + k);
            r.vertices.push_back(words);
        }
    }
    return r;
}

}  // namespace littest
