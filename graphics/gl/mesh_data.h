// Host-built 3D geometry for the renderers' mesh path: a CPU-side builder of
// indexed triangle meshes (boxes, horizontal quads), the GPU record of an
// uploaded mesh, and the small matrix helpers the mesh draws use. Matrices
// are 4x4 single-precision floats in OpenGL column-major order (element
// 4c + r is row r of column c).
#pragma once

#include <cstdint>
#include <vector>

namespace tessel {

// Builder of one mesh before a lit upload. Each call appends whole vertices
// to the four vertex arrays in step, and indices offset by the vertex count
// before the call.
struct MeshData {
    std::vector<float> pos;     // 3 per vertex
    std::vector<float> nrm;     // 3 per vertex
    std::vector<float> uv;      // 2 per vertex
    std::vector<float> col;     // 4 per vertex (RGBA)
    std::vector<uint16_t> idx;  // triangle list

    ~MeshData();

    int vertex_count() const { return static_cast<int>(pos.size() / 3); }
    int index_count() const { return static_cast<int>(idx.size()); }

    // Axis-aligned box centred on (cx, cy, cz) with sizes (sx, sy, sz):
    // 24 vertices, 36 indices, faces +X, -X, +Y, -Y, +Z, -Z, each wound
    // counter-clockwise seen from outside and carrying its face normal.
    void box(float cx, float cy, float cz, float sx, float sy, float sz, float r, float g, float b);
    // Horizontal quad at height cy, normal +Y, texture repeated u x v times.
    void quad_xz(float cx, float cy, float cz, float sx, float sz, float u, float v, float r, float g, float b);

private:
    void vertex(float x, float y, float z, float nx, float ny, float nz, float u, float v, float r, float g,
                float b);
};

// One uploaded mesh: vertex array (holding the element-buffer binding),
// vertex and 16-bit index buffers.
struct GlMesh {
    uint32_t vao = 0;
    uint32_t vbo = 0;
    uint32_t ibo = 0;
    uint32_t vertex_count = 0;
    uint32_t index_count = 0;
};

// out = a x b (out may not alias a or b).
void mat_mul(const float* a, const float* b, float* out);
void mat_identity(float* out);

// Planar projection that moves every point along the light direction l onto
// the plane y = h. Meaningful only for l[1] != 0.
void shadow_projection(const float* l, float h, float* out);

// Shadows are drawn only for light travelling down steeply enough.
constexpr float kShadowMinDownwardLight = -0.08f;
inline bool shadow_light_usable(const float* l) { return !(l[1] > kShadowMinDownwardLight); }

// Smooth per-vertex normals of a triangle list: area-weighted face normals
// summed per vertex and normalised; (0, 1, 0) for a vertex no triangle
// gives a direction. A trailing partial triple and indices at or past the
// vertex count are ignored. Returns 3 floats per vertex.
std::vector<float> mesh_smooth_normals(int vertex_count, const float* pos, int index_count,
                                       const uint16_t* indices);

// Standard right-handed look-at view and OpenGL perspective projection.
void mat_look_at(const float* eye, const float* at, const float* up, float* out);
void mat_perspective(float fovy_degrees, float aspect, float znear, float zfar, float* out);

}  // namespace tessel
