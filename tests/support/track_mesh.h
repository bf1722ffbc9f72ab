// Synthetic track quad meshes for the car simulation's tests: grids of
// nodes in the x-z plane with a height function (flat, sloped, bumpy),
// links to the four neighbours (+x is direction 0, -x 1, +z 2, -z 3),
// optional wall nodes around the border, as SimQuad arrays planted in
// guest memory and as QMF text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/guest_testbed.h"

namespace tessel::testbed::sim {

struct MeshNode {
    float x = 0, y = 0, z = 0;
    int32_t link[4] = {-1, -1, -1, -1};
    uint32_t kind = 0, flags = 0, surface = 0;
};

struct TrackMesh {
    std::vector<MeshNode> nodes;
    int32_t nx = 0, nz = 0;
    float cell = 1;

    // A grid of nx x nz nodes, cell apart, from (x0, z0), heights from
    // height(x, z). Node (i, j) has index j * nx + i.
    static TrackMesh grid(int32_t nx, int32_t nz, float cell, std::function<float(float, float)> height,
                          float x0 = 0, float z0 = 0);
    static TrackMesh flat(int32_t nx, int32_t nz, float cell = 1, float y = 0);
    // A plane rising by slope per unit of x.
    static TrackMesh sloped(int32_t nx, int32_t nz, float cell, float slope);
    // A gently rolling surface.
    static TrackMesh bumpy(int32_t nx, int32_t nz, float cell, float amplitude);

    int32_t index(int32_t i, int32_t j) const { return j * nx + i; }
    // Marks the border as walls (flag 0x20, the surface given): the first
    // row and column and the last two of each, so that every wall node
    // beside a driven quad is itself a complete quad (a walk meets a wall,
    // not the mesh's end).
    TrackMesh& with_walls(uint32_t wall_surface = 1);

    // The SimQuad array at addr (32 bytes per node, links as addresses).
    void plant(TestGuest& g, uint32_t addr) const;
    // The QMF text: the header line and one node line per node.
    std::string qmf(int32_t start_quad = 0, int32_t start_side = 0, const float offset[3] = nullptr,
                    const float angles[3] = nullptr) const;
};

}  // namespace tessel::testbed::sim
