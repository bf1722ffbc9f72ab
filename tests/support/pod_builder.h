// Synthetic pods for the 3D draw library: a MercContext laid out in guest
// memory, and the Pod records with what they point to (box and vertex
// geometry, model matrices, material blocks, light lists, callbacks,
// texture records with their texture objects and snippets), all placed by
// a bump allocator over a free region of the test guest.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "support/guest_testbed.h"

namespace tessel::testbed::pods {

// A 4x3 row-vector matrix: rows 0..2 rotation, row 3 translation.
struct Matrix {
    std::array<float, 12> m{};
    static Matrix identity();
    static Matrix translation(float x, float y, float z);
    float at(int row, int col) const { return m[3 * row + col]; }
};

// The MercContext fields a walk reads, as a test sets them.
struct ContextSpec {
    uint32_t gstate = 0;
    uint32_t vertex_buffer = 0;
    uint32_t capacity = 2000;
    uint32_t reserve = 200;
    float near_limit = 1.0f, far_limit = 1000.0f, width = 320.0f, height = 240.0f;
    Matrix world_to_proj = Matrix::identity();
    std::array<float, 3> eye{0, 0, 0};
};

struct PodSpec {
    uint32_t flags = 0;
    uint32_t setup = 0;     // routine address (or a case number)
    uint32_t texture = 0;   // PodTexture record, 0 = none
    uint32_t geometry = 0;
    uint32_t matrix = 0;
    uint32_t lights = 0;
    uint32_t callback = 0;
    uint32_t material = 0;
};

class PodBuilder {
public:
    PodBuilder(TestGuest& g, uint32_t base, uint32_t limit);

    uint32_t alloc(uint32_t bytes, uint32_t align = 16);
    TestGuest& guest() { return g_; }

    // A MercContext at a fresh 32-byte aligned address, with the pool
    // words copied from the planted image pool as M_Init copies them.
    uint32_t context(const ContextSpec& spec);
    void set_matrix(uint32_t addr, const Matrix& m);
    uint32_t matrix(const Matrix& m);
    // A PodGeometry with the box corner and extents; the vertex fields
    // are left 0 (see geometry_vertices).
    uint32_t geometry(std::array<float, 3> corner, std::array<float, 3> extents);
    uint32_t material(const std::array<float, 11>& words);
    // A light list of (routine word, parameter block) entries, closed by
    // the entry {end, 0}.
    uint32_t light_list(const std::vector<std::pair<uint32_t, uint32_t>>& entries, uint32_t end = 0);
    uint32_t callback(uint32_t routine);
    // A block of floats (a light's parameter block, say).
    uint32_t floats(const std::vector<float>& values);
    // A PodTexture whose texture object has a load snippet and an
    // attribute snippet with these words (counts may differ from the
    // vectors' sizes to make bad records), its patch words and its
    // texture-switch table address.
    struct Texture {
        uint32_t record, object, load_words, attr_words;
    };
    Texture texture(uint32_t loader, const std::vector<uint32_t>& load, const std::vector<uint32_t>& attr,
                    std::array<uint32_t, 4> patch, uint32_t switch_table, int load_count = -1, int attr_count = -1);
    uint32_t pod(const PodSpec& spec);
    // Links the pods through +4 in this order, the last with 0.
    void link(const std::vector<uint32_t>& pods);

private:
    TestGuest& g_;
    uint32_t next_, limit_;
};

}  // namespace tessel::testbed::pods
