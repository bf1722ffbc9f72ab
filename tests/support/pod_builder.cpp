/*
 * Lays out draw-library records in guest memory and returns their guest addresses, so that a test
 * can build a scene from the leaves up. Matrices, geometry, lights, materials and textures come
 * first, their addresses go into a PodSpec, pod writes the record, and link chains the finished
 * pods. Every block comes from alloc, which only moves forward through one region and never clears
 * it, so words that a method doesn't write keep whatever the guest memory held.
 */
#include "support/pod_builder.h"

#include <algorithm>
#include <stdexcept>

#include "support/draw_constants.h"

namespace tessel::testbed::pods {

Matrix Matrix::identity() {
    Matrix r;
    r.m = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    return r;
}

Matrix Matrix::translation(float x, float y, float z) {
    Matrix r = identity();
    // Row 3 starts at index 9 (3 * 3 + 0), so at(3, 0) is x.
    r.m[9] = x;
    r.m[10] = y;
    r.m[11] = z;
    return r;
}

PodBuilder::PodBuilder(TestGuest& g, uint32_t base, uint32_t limit) : g_(g), next_(base), limit_(limit) {}

uint32_t PodBuilder::alloc(uint32_t bytes, uint32_t align) {
    // Rounds up to a multiple of align, which must not be 0: 0x1004 with align 16 gives 0x1013 /
    // 16 * 16 = 0x1010.
    next_ = (next_ + align - 1) / align * align;
    const uint32_t a = next_;
    next_ += bytes;
    // The limit is exclusive: a block ending exactly on it still fits. next_ has already moved, so
    // after a throw later calls throw too.
    if (next_ > limit_) throw std::runtime_error("pod builder region full");
    return a;
}

uint32_t PodBuilder::context(const ContextSpec& spec) {
    const uint32_t mc = alloc(1604, 32);
    // Taken from the host's table, so the pool need not be planted in the guest beforehand. The
    // spec's fields are written after it.
    for (uint32_t i = 0; i < draw_constants::kPoolWords; ++i) g_.poke_f32(mc + 32 + 4 * i, draw_constants::kPool[i]);
    g_.poke_f32(mc + 92, spec.near_limit);
    g_.poke_f32(mc + 96, spec.far_limit);
    g_.poke_f32(mc + 100, spec.width);
    g_.poke_f32(mc + 104, spec.height);
    // Twelve floats fill +108 to +155, right up to the vertex buffer word at +156.
    set_matrix(mc + 108, spec.world_to_proj);
    g_.poke32(mc + 156, spec.vertex_buffer);
    g_.poke32(mc + 172, spec.gstate);
    g_.poke32(mc + 176, spec.reserve);
    for (uint32_t k = 0; k < 3; ++k) g_.poke_f32(mc + 224 + 4 * k, spec.eye[k]);
    g_.poke32(mc + 1536, spec.capacity);
    g_.poke_f32(mc + 1528, draw_constants::kPool[5]);
    return mc;
}

// Allocates nothing, so it can also rewrite a matrix in place, and every pod that holds its
// address then sees the new values.
void PodBuilder::set_matrix(uint32_t addr, const Matrix& m) {
    for (uint32_t i = 0; i < 12; ++i) g_.poke_f32(addr + 4 * i, m.m[i]);
}

uint32_t PodBuilder::matrix(const Matrix& m) {
    const uint32_t a = alloc(48);
    set_matrix(a, m);
    return a;
}

uint32_t PodBuilder::geometry(std::array<float, 3> corner, std::array<float, 3> extents) {
    const uint32_t a = alloc(44);
    for (uint32_t k = 0; k < 3; ++k) {
        g_.poke_f32(a + 4 * k, corner[k]);
        g_.poke_f32(a + 12 + 4 * k, extents[k]);
    }
    return a;
}

uint32_t PodBuilder::material(const std::array<float, 11>& words) {
    const uint32_t a = alloc(44);
    for (uint32_t i = 0; i < 11; ++i) g_.poke_f32(a + 4 * i, words[i]);
    return a;
}

uint32_t PodBuilder::light_list(const std::vector<std::pair<uint32_t, uint32_t>>& entries, uint32_t end) {
    // One extra entry holds the terminator: two lights take 24 bytes with the end entry at +16,
    // and an empty list is the end entry alone.
    const uint32_t a = alloc(8 * static_cast<uint32_t>(entries.size() + 1));
    uint32_t p = a;
    for (const auto& [routine, block] : entries) {
        g_.poke32(p, routine);
        g_.poke32(p + 4, block);
        p += 8;
    }
    g_.poke32(p, end);
    g_.poke32(p + 4, 0);
    return a;
}

uint32_t PodBuilder::callback(uint32_t routine) {
    const uint32_t a = alloc(8);
    g_.poke32(a, routine);
    return a;
}

uint32_t PodBuilder::floats(const std::vector<float>& values) {
    // The spare word gives even an empty vector a block of its own; a zero-byte allocation would
    // share its address with the next one.
    const uint32_t a = alloc(4 * static_cast<uint32_t>(values.size()) + 4);
    for (size_t i = 0; i < values.size(); ++i) g_.poke_f32(a + 4 * static_cast<uint32_t>(i), values[i]);
    return a;
}

PodBuilder::Texture PodBuilder::texture(uint32_t loader, const std::vector<uint32_t>& load,
                                        const std::vector<uint32_t>& attr, std::array<uint32_t, 4> patch,
                                        uint32_t switch_table, int load_count, int attr_count) {
    Texture t{};
    // Room for the patched words (word 5 of the load snippet, word 3 of
    // the attribute snippet) and the one word read past each snippet.
    t.load_words = alloc(4 * static_cast<uint32_t>(std::max<size_t>(load.size(), 6) + 1));
    t.attr_words = alloc(4 * static_cast<uint32_t>(std::max<size_t>(attr.size(), 4) + 1));
    for (size_t i = 0; i < load.size(); ++i) g_.poke32(t.load_words + 4 * static_cast<uint32_t>(i), load[i]);
    for (size_t i = 0; i < attr.size(); ++i) g_.poke32(t.attr_words + 4 * static_cast<uint32_t>(i), attr[i]);
    const uint32_t snippets = alloc(16);
    g_.poke32(snippets, t.load_words);
    // A negative count means the vector's real size, so 0 can still be passed as a deliberate
    // count. Just the low 16 bits are stored.
    g_.poke16(snippets + 4, static_cast<uint16_t>(load_count < 0 ? load.size() : load_count));
    g_.poke32(snippets + 8, t.attr_words);
    g_.poke16(snippets + 12, static_cast<uint16_t>(attr_count < 0 ? attr.size() : attr_count));
    t.object = alloc(12);
    g_.poke32(t.object + 4, snippets);
    g_.poke32(t.object + 8, switch_table);
    t.record = alloc(28);
    g_.poke32(t.record, loader);
    g_.poke32(t.record + 4, t.object);
    // The patch words are not contiguous: the first goes to +8, the other three to +16, +20 and
    // +24, and +12 is not written.
    g_.poke32(t.record + 8, patch[0]);
    g_.poke32(t.record + 16, patch[1]);
    g_.poke32(t.record + 20, patch[2]);
    g_.poke32(t.record + 24, patch[3]);
    return t;
}

uint32_t PodBuilder::pod(const PodSpec& s) {
    // Aligned to 4 rather than 16, so pods built back to back lie exactly 36 bytes apart. Word 1
    // is the link, 0 until link sets it.
    const uint32_t a = alloc(36, 4);
    const uint32_t words[9] = {s.flags, 0, s.setup, s.texture, s.geometry, s.matrix, s.lights, s.callback, s.material};
    for (uint32_t i = 0; i < 9; ++i) g_.poke32(a + 4 * i, words[i]);
    return a;
}

void PodBuilder::link(const std::vector<uint32_t>& pods) {
    // For {A, B, C} this writes B into A, C into B and 0 into C. A pod has a single link word, so
    // linking it again moves it to the new chain.
    for (size_t i = 0; i < pods.size(); ++i) g_.poke32(pods[i] + 4, i + 1 < pods.size() ? pods[i + 1] : 0);
}

}  // namespace tessel::testbed::pods
