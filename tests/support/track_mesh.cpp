/*
 * Makes quad meshes and writes them out in two forms. flat, sloped and bumpy pass a height
 * function to grid, which places the nodes row by row and links neighbours by index. with_walls
 * changes nodes in place, so it has to run before plant or qmf for the walls to appear in their
 * output. plant turns the link indices into guest addresses, while qmf prints them as they are.
 */
#include "support/track_mesh.h"

#include <cmath>
#include <cstdio>

namespace tessel::testbed::sim {

TrackMesh TrackMesh::grid(int32_t nx, int32_t nz, float cell, std::function<float(float, float)> height, float x0,
                          float z0) {
    TrackMesh m;
    m.nx = nx;
    m.nz = nz;
    m.cell = cell;
    m.nodes.resize(static_cast<size_t>(nx * nz));
    for (int32_t j = 0; j < nz; ++j)
        for (int32_t i = 0; i < nx; ++i) {
            MeshNode& n = m.nodes[static_cast<size_t>(m.index(i, j))];
            n.x = x0 + cell * static_cast<float>(i);
            n.z = z0 + cell * static_cast<float>(j);
            n.y = height(n.x, n.z);
            // A missing neighbour is -1. In a 3 x 3 grid the middle node, index 4, links to 5, 3,
            // 7 and 1.
            n.link[0] = i + 1 < nx ? m.index(i + 1, j) : -1;
            n.link[1] = i > 0 ? m.index(i - 1, j) : -1;
            n.link[2] = j + 1 < nz ? m.index(i, j + 1) : -1;
            n.link[3] = j > 0 ? m.index(i, j - 1) : -1;
        }
    return m;
}

TrackMesh TrackMesh::flat(int32_t nx, int32_t nz, float cell, float y) {
    return grid(nx, nz, cell, [y](float, float) { return y; });
}

TrackMesh TrackMesh::sloped(int32_t nx, int32_t nz, float cell, float slope) {
    return grid(nx, nz, cell, [slope](float x, float) { return slope * x; });
}

TrackMesh TrackMesh::bumpy(int32_t nx, int32_t nz, float cell, float amplitude) {
    return grid(nx, nz, cell,
                [amplitude](float x, float z) { return amplitude * std::sin(0.7f * x) * std::cos(0.45f * z); });
}

// It takes at least 4 nodes each way to leave one unmarked; a 5 x 5 grid keeps four, with i and j
// of 1 or 2. Other flag bits survive, the old surface does not.
TrackMesh& TrackMesh::with_walls(uint32_t wall_surface) {
    for (int32_t j = 0; j < nz; ++j)
        for (int32_t i = 0; i < nx; ++i)
            if (i == 0 || j == 0 || i >= nx - 2 || j >= nz - 2) {
                MeshNode& n = nodes[static_cast<size_t>(index(i, j))];
                n.flags |= 0x20;
                n.surface = wall_surface;
            }
    return *this;
}

void TrackMesh::plant(TestGuest& g, uint32_t addr) const {
    for (size_t k = 0; k < nodes.size(); ++k) {
        const MeshNode& n = nodes[k];
        const uint32_t q = addr + 32 * static_cast<uint32_t>(k);
        g.poke_f32(q, n.x);
        g.poke_f32(q + 4, n.y);
        g.poke_f32(q + 8, n.z);
        // A missing link becomes address 0; link 5 becomes addr + 160.
        for (uint32_t l = 0; l < 4; ++l)
            g.poke32(q + 12 + 4 * l, n.link[l] < 0 ? 0 : addr + 32 * static_cast<uint32_t>(n.link[l]));
        // These three get one byte each, so only their low 8 bits reach the guest, while qmf
        // prints them in full.
        g.poke8(q + 28, static_cast<uint8_t>(n.kind));
        g.poke8(q + 29, static_cast<uint8_t>(n.flags));
        g.poke8(q + 30, static_cast<uint8_t>(n.surface));
        g.poke8(q + 31, 0);
    }
}

std::string TrackMesh::qmf(int32_t start_quad, int32_t start_side, const float offset[3], const float angles[3]) const {
    const float zero[3] = {0, 0, 0};
    if (!offset) offset = zero;
    if (!angles) angles = zero;
    char line[256];
    // Nine significant digits are enough to bring a float back exactly from the text.
    std::snprintf(line, sizeof line, "%zu %d %d %.9g %.9g %.9g %.9g %.9g %.9g\n", nodes.size(), start_quad, start_side,
                  offset[0], offset[1], offset[2], angles[0], angles[1], angles[2]);
    std::string text = line;
    for (const MeshNode& n : nodes) {
        std::snprintf(line, sizeof line, "%.9g %.9g %.9g %d %d %d %d %u %u %u\n", n.x, n.y, n.z, n.link[0], n.link[1],
                      n.link[2], n.link[3], n.kind, n.flags, n.surface);
        text += line;
    }
    return text;
}

}  // namespace tessel::testbed::sim
