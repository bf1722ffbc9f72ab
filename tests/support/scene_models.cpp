/*
 * Builds scene records in guest memory and links them by address. pods() gives pods their
 * geometry, group() ties pod arrays into levels, and car_data() and track() assemble larger
 * tables. make_drawable() and make_quad() rewrite existing pods through quad_pod(), so they need
 * pods that already have a geometry record. The methods share the guest and the bump allocator and
 * rely on fresh records being zero, so fields left unwritten read as 0.
 */
#include "support/scene_models.h"

namespace tessel::testbed::scene_models {

namespace {
// The group's 76 bytes are 28 of head and four 12-byte level entries, which is why group() writes
// no more than four levels.
constexpr uint32_t kPodSize = 36, kGroupSize = 76, kTrackSize = 160;
constexpr uint32_t kGeometrySize = 44, kColourSize = 16, kTextureRecord = 28;
}  // namespace

uint32_t SceneData::box(const Box& b) {
    const uint32_t at = heap_.alloc(24);
    const float v[6] = {b.ox, b.oy, b.oz, b.sx, b.sy, b.sz};
    for (uint32_t k = 0; k < 6; ++k) g_.poke_f32(at + 4 * k, v[k]);
    return at;
}

uint32_t SceneData::matrix(float x, float y, float z) {
    const uint32_t at = heap_.alloc(48);
    g_.poke_f32(at + 0, 1);
    g_.poke_f32(at + 16, 1);
    g_.poke_f32(at + 32, 1);
    g_.poke_f32(at + 36, x);
    g_.poke_f32(at + 40, y);
    g_.poke_f32(at + 44, z);
    return at;
}

// The pod array is one allocation made before the per-pod records, which keeps the pods contiguous
// for pod_of(). With per_pod_texture, pod 2 of a set at T gets T + 56, while a texture of 0 stays
// 0 for every pod.
uint32_t SceneData::pods(uint32_t n, uint32_t material, const Box& b, uint16_t vertices, uint32_t texture,
                         bool per_pod_texture) {
    const uint32_t first = heap_.alloc(kPodSize * n);
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t pod = first + kPodSize * k;
        Box own = b;
        own.ox += static_cast<float>(k);
        const uint32_t geometry = heap_.alloc(kGeometrySize);
        const uint32_t bx = box(own);
        for (uint32_t w = 0; w < 6; ++w) g_.poke32(geometry + 4 * w, g_.peek32(bx + 4 * w));
        if (vertices != 0) g_.poke32(geometry + 24, heap_.alloc(24u * vertices));
        g_.poke16(geometry + 32, vertices);
        g_.poke32(pod + 8, material);
        g_.poke32(pod + 12, texture == 0 ? 0 : texture + (per_pod_texture ? kTextureRecord * k : 0));
        g_.poke32(pod + 16, geometry);
        g_.poke32(pod + 32, heap_.alloc(kColourSize));
    }
    return first;
}

uint32_t SceneData::group(uint32_t type_flags, const std::vector<Level>& levels, const Box& b) {
    const uint32_t g = heap_.alloc(kGroupSize);
    g_.poke32(g + 0, type_flags);
    g_.poke32(g + 8, box(b));
    g_.poke32(g + 24, static_cast<uint32_t>(levels.size()));
    for (uint32_t l = 0; l < levels.size() && l < 4; ++l) {
        g_.poke32(g + 28 + 12 * l, levels[l].texture_set);
        g_.poke32(g + 32 + 12 * l, levels[l].count);
        g_.poke32(g + 36 + 12 * l, levels[l].pods);
    }
    return g;
}

uint32_t SceneData::simple_group(uint32_t type_flags, const std::vector<uint32_t>& counts, uint32_t material) {
    std::vector<Level> levels;
    for (uint32_t c : counts) levels.push_back({c == 0 ? 0 : pods(c, material), c, 0});
    return group(type_flags, levels);
}

uint32_t SceneData::texture_set(uint32_t n) { return heap_.alloc(kTextureRecord * n); }

// Each table row is six words. Row 2, variant 1 is at byte 2 * 24 + 4 = 52, and its alternate is
// 96 bytes (four rows) further on, at 148. Variants 2 to 5, and the alternates when not asked for,
// stay 0 from the allocation. Planting the two table words at the end replaces those of an earlier
// call.
CarModelData SceneData::car_data(uint32_t wheel_pods, bool alternates) {
    CarModelData d;
    d.body_table = heap_.alloc(4 * 72);
    d.wheel_table = heap_.alloc(4 * 7);
    d.body_textures = texture_set(8);
    for (uint32_t r = 0; r < 4; ++r)
        for (uint32_t v = 0; v < 2; ++v) {
            d.body[r][v] = group(2, {{pods(kBodyPods, 0x100194, {}, 0, d.body_textures, true), kBodyPods, d.body_textures},
                                     {pods(2, 0x100194, {}, 0, d.body_textures), 2, d.body_textures}},
                                 {-1, 0, -2, 2, 1, 4});
            g_.poke32(d.body[r][v] + 4, 0x3abc00 + 0x10 * r + v);  // a "next" word as loaded
            g_.poke32(d.body_table + r * 24 + v * 4, d.body[r][v]);
            if (alternates) {
                d.alt[r][v] = group(2, {{pods(kBodyPods, 0x100194, {}, 0, d.body_textures, true), kBodyPods, 0}});
                g_.poke32(d.body_table + r * 24 + v * 4 + 96, d.alt[r][v]);
            }
        }
    d.wheel_group = group(1, {{pods(wheel_pods, 0x100000), wheel_pods, 0}, {pods(1, 0x100000), 1, 0}});
    g_.poke32(d.wheel_table, d.wheel_group);
    for (uint32_t k = 0; k < 6; ++k) {
        d.texture_sets[k] = texture_set(4);
        g_.poke32(d.wheel_table + 4 * (k + 1), d.texture_sets[k]);
    }
    g_.poke32(kCarBodyTableWord, d.body_table);
    g_.poke32(kCarWheelTableWord, d.wheel_table);
    return d;
}

SceneData::DrawShared SceneData::draw_shared() {
    DrawShared s{};
    s.lights = heap_.alloc(8);  // its first entry ends it
    s.material = heap_.alloc(44);
    const float words[11] = {0.25f, 0.25f, 0.25f, 1.0f, 1, 1, 1, 0.5f, 1, 1, 1};
    for (uint32_t i = 0; i < 11; ++i) g_.poke_f32(s.material + 4 * i, words[i]);
    return s;
}

// Writes the quad's bounds into the geometry box, then builds four 24-byte vertices (position,
// colour), the strip and the texture coordinates before storing their addresses. The set-up
// routine replaces the material word from pods() and the texture word is cleared, but flags
// already in word 0 are kept.
void SceneData::quad_pod(uint32_t pod, uint32_t setup, const Quad& quad, const Colour& colour, uint32_t flags,
                         const DrawShared& shared) {
    const uint32_t geometry = g_.peek32(pod + 16);
    float lo[3], hi[3];
    for (uint32_t c = 0; c < 3; ++c) {
        lo[c] = hi[c] = quad[0][c];
        for (const auto& v : quad) {
            lo[c] = v[c] < lo[c] ? v[c] : lo[c];
            hi[c] = v[c] > hi[c] ? v[c] : hi[c];
        }
        g_.poke_f32(geometry + 4 * c, lo[c]);
        g_.poke_f32(geometry + 12 + 4 * c, hi[c] - lo[c]);
    }
    const float rgb[3] = {colour.r, colour.g, colour.b};
    const uint32_t va = heap_.alloc(24 * 4);
    for (uint32_t v = 0; v < 4; ++v) {
        for (uint32_t c = 0; c < 3; ++c) g_.poke_f32(va + 24 * v + 4 * c, quad[v][c]);
        for (uint32_t c = 0; c < 3; ++c) g_.poke_f32(va + 24 * v + 12 + 4 * c, rgb[c]);
    }
    const uint32_t rs = heap_.alloc(2 * 8);
    for (uint32_t i = 0; i < 7; ++i) g_.poke16(rs + 2 * i, kQuadStrip[i]);
    const uint32_t uv = heap_.alloc(4 * 8);
    // The eight floats come out as 0 0 0 0 1 0 1 0: i / 4 zeroes the first half, i % 2 the odd
    // places.
    for (uint32_t i = 0; i < 8; ++i) g_.poke_f32(uv + 4 * i, (i % 2 ? 0.0f : 1.0f) * static_cast<float>(i / 4));
    g_.poke32(geometry + 24, va);
    g_.poke16(geometry + 32, 4);
    g_.poke32(geometry + 36, rs);
    g_.poke32(geometry + 40, uv);
    g_.poke32(pod + 0, g_.peek32(pod + 0) | kPodBothFacesClipped | flags);
    g_.poke32(pod + 8, setup);
    g_.poke32(pod + 12, 0);
    g_.poke32(pod + 24, shared.lights);
    g_.poke32(pod + 32, shared.material);
}

void SceneData::make_drawable(uint32_t grp, uint32_t setup, float shade) {
    make_drawable(grp, setup, Colour{shade, shade, shade});
}

// One light list and one material serve all pods of the call. The box is read before quad_pod()
// and put back afterwards, because the bounds of a flat top have height 0; a later call therefore
// finds the same top face.
void SceneData::make_drawable(uint32_t grp, uint32_t setup, const Colour& colour, uint32_t flags) {
    const DrawShared shared = draw_shared();
    for (uint32_t l = 0; l < g_.peek32(grp + 24) && l < 4; ++l)
        for (uint32_t k = 0; k < g_.peek32(grp + 32 + 12 * l); ++k) {
            const uint32_t pod = pod_of(grp, l, k), geometry = g_.peek32(pod + 16);
            float box[6];
            for (uint32_t w = 0; w < 6; ++w) box[w] = g_.peek_f32(geometry + 4 * w);
            Quad top;
            // v % 2 picks the x side and v / 2 the z side: a unit box at the origin gives (0, 1,
            // 0), (1, 1, 0), (0, 1, 1), (1, 1, 1).
            for (uint32_t v = 0; v < 4; ++v)
                top[v] = {box[0] + (v % 2 ? box[3] : 0.0f), box[1] + box[4], box[2] + (v / 2 ? box[5] : 0.0f)};
            quad_pod(pod, setup, top, colour, flags, shared);
            // The box keeps its height below the top face.
            for (uint32_t w = 0; w < 6; ++w) g_.poke_f32(geometry + 4 * w, box[w]);
            if (g_.peek32(grp + 16) != 0) g_.poke32(pod + 20, g_.peek32(grp + 16));
        }
}

void SceneData::make_quad(uint32_t pod, uint32_t setup, const Quad& quad, const Colour& colour, uint32_t flags) {
    quad_pod(pod, setup, quad, colour, flags, draw_shared());
}

// Makes no range check: the caller keeps level and k within the counts stored in the group.
uint32_t SceneData::pod_of(uint32_t g, uint32_t level, uint32_t k) const {
    return g_.peek32(g + 36 + 12 * level) + kPodSize * k;
}

// The extra node stays zero and ends the list, so a 0 among the codes would end it early.
uint32_t SceneData::chain(const std::vector<uint32_t>& codes, uint32_t light_data) {
    const uint32_t at = heap_.alloc(8 * static_cast<uint32_t>(codes.size() + 1));
    for (uint32_t k = 0; k < codes.size(); ++k) {
        g_.poke32(at + 8 * k, codes[k]);
        g_.poke32(at + 8 * k + 4, light_data + 16 * k);
    }
    return at;
}

Track SceneData::track(const TrackLights& lights) {
    Track t;
    t.data = heap_.alloc(kTrackSize);
    t.light_data = heap_.alloc(16 * 8);
    if (lights.chain_a) t.chain_a = chain(*lights.chain_a, t.light_data);
    if (lights.chain_b) t.chain_b = chain(*lights.chain_b, t.light_data);
    // Chains A and B both take data from slot 0 on, so their nodes share it. Node C uses slot 4
    // and node D slot 6, which a longer chain A or B would reach.
    if (lights.node_c) t.node_c = chain({lights.node_c}, t.light_data + 0x40);
    if (lights.node_d) t.node_d = chain({lights.node_d}, t.light_data + 0x60);
    t.combined = heap_.alloc(4 * kCombinedWords);
    // The fill is nonzero, so a word that nothing has written can be told from a written zero.
    for (uint32_t k = 0; k < kCombinedWords; ++k) g_.poke32(t.combined + 4 * k, kCombinedFill);
    g_.poke32(t.data + 44, lights.flags);
    g_.poke32(t.data + 48, t.chain_a);
    g_.poke32(t.data + 52, t.chain_b);
    g_.poke32(t.data + 56, t.node_c);
    g_.poke32(t.data + 60, t.combined);
    g_.poke32(t.data + 64, t.node_d);
    g_.poke32(t.data + 112, static_cast<uint32_t>(lights.fog_distance));
    return t;
}

}  // namespace tessel::testbed::scene_models
