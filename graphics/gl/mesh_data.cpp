/*
 * Builds indexed triangle geometry on the CPU and the matrices that place and project it. Boxes
 * and flat quads go through the same path: note the vertex count, append four corners, then add
 * two triangles relative to that count, so several shapes can share one mesh. The normal and
 * matrix functions work on plain arrays, keep no state between calls and leave the builder
 * untouched.
 */
#include "graphics/gl/mesh_data.h"

#include <cmath>

namespace tessel {

// Declaring a destructor suppresses the implicit move operations, so moving a MeshData copies its
// arrays.
MeshData::~MeshData() {
    pos.clear();
    nrm.clear();
    uv.clear();
    col.clear();
    idx.clear();
}

// The only place that grows the vertex arrays. vertex_count() is derived from pos alone, so all
// four must be extended together; alpha is fixed at 1.
void MeshData::vertex(float x, float y, float z, float nx, float ny, float nz, float u, float v, float r, float g,
                      float b) {
    pos.insert(pos.end(), {x, y, z});
    nrm.insert(nrm.end(), {nx, ny, nz});
    uv.insert(uv.end(), {u, v});
    col.insert(col.end(), {r, g, b, 1.0f});
}

void MeshData::box(float cx, float cy, float cz, float sx, float sy, float sz, float r, float g, float b) {
    // Corner signs (x, y, z) of the four corners of each face.
    struct Face {
        float n[3];
        signed char c[4][3];
    };
    // Corner order has to agree with the normal: the first three +X corners give edges (0, 2, 0)
    // and (0, 2, 2), whose cross product (4, 0, 0) points outwards.
    static const Face kFaces[6] = {
        {{1, 0, 0}, {{1, -1, -1}, {1, 1, -1}, {1, 1, 1}, {1, -1, 1}}},
        {{-1, 0, 0}, {{-1, -1, 1}, {-1, 1, 1}, {-1, 1, -1}, {-1, -1, -1}}},
        {{0, 1, 0}, {{-1, 1, -1}, {-1, 1, 1}, {1, 1, 1}, {1, 1, -1}}},
        {{0, -1, 0}, {{-1, -1, 1}, {-1, -1, -1}, {1, -1, -1}, {1, -1, 1}}},
        {{0, 0, 1}, {{-1, -1, 1}, {1, -1, 1}, {1, 1, 1}, {-1, 1, 1}}},
        {{0, 0, -1}, {{1, -1, -1}, {-1, -1, -1}, {-1, 1, -1}, {1, 1, -1}}},
    };
    static const float kUv[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    // Corner signs are multiplied by half sizes: cx = 5 with sx = 2 spans 4 to 6.
    const float hx = sx * 0.5f, hy = sy * 0.5f, hz = sz * 0.5f;
    for (const Face& f : kFaces) {
        // Read before the corners are appended. Indices are 16-bit, so a mesh has to stay within
        // 65536 vertices.
        const uint16_t base = static_cast<uint16_t>(vertex_count());
        for (int k = 0; k < 4; ++k)
            vertex(cx + f.c[k][0] * hx, cy + f.c[k][1] * hy, cz + f.c[k][2] * hz, f.n[0], f.n[1], f.n[2], kUv[k][0],
                   kUv[k][1], r, g, b);
        // Splits the face along its 0-2 diagonal; the second face has base 4 and gets 4, 5, 6 and
        // 4, 6, 7.
        idx.insert(idx.end(), {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2), base,
                               static_cast<uint16_t>(base + 2), static_cast<uint16_t>(base + 3)});
    }
}

void MeshData::quad_xz(float cx, float cy, float cz, float sx, float sz, float u, float v, float r, float g,
                       float b) {
    const uint16_t base = static_cast<uint16_t>(vertex_count());
    const float hx = sx * 0.5f, hz = sz * 0.5f;
    // Texture coordinates run from 0 at the -x, +z corner to (u, v) at the opposite one, so
    // repeating needs a texture uploaded with repeat on.
    vertex(cx - hx, cy, cz + hz, 0, 1, 0, 0, 0, r, g, b);
    vertex(cx - hx, cy, cz - hz, 0, 1, 0, 0, v, r, g, b);
    vertex(cx + hx, cy, cz - hz, 0, 1, 0, u, v, r, g, b);
    vertex(cx + hx, cy, cz + hz, 0, 1, 0, u, 0, r, g, b);
    idx.insert(idx.end(), {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2), base,
                           static_cast<uint16_t>(base + 2), static_cast<uint16_t>(base + 3)});
}

// Column j of the result is a applied to column j of b, so the product transforms a point by b
// first and then by a.
void mat_mul(const float* a, const float* b, float* out) {
    for (int j = 0; j < 4; ++j)
        for (int r = 0; r < 4; ++r) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k) s += a[4 * k + r] * b[4 * j + k];
            out[4 * j + r] = s;
        }
}

void mat_identity(float* out) {
    // Indices 0, 5, 10 and 15 form the diagonal.
    for (int i = 0; i < 16; ++i) out[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

void shadow_projection(const float* l, float h, float* out) {
    // With l = (1, -2, 0) and h = 0, the point (3, 4, 5) lands on (5, 0, 5): x gains 0.5 for each
    // unit of height.
    const float m[16] = {1, 0, 0, 0, -l[0] / l[1], 0, -l[2] / l[1], 0, 0, 0, 1, 0,
                         l[0] * h / l[1], h, l[2] * h / l[1], 1};
    for (int i = 0; i < 16; ++i) out[i] = m[i];
}

std::vector<float> mesh_smooth_normals(int n, const float* pos, int index_count, const uint16_t* indices) {
    std::vector<double> acc(static_cast<size_t>(n > 0 ? n : 0) * 3, 0.0);
    for (int t = 0; t + 3 <= index_count; t += 3) {
        const int i0 = indices[t], i1 = indices[t + 1], i2 = indices[t + 2];
        // Indices are unsigned, so only the upper bound needs a test.
        if (i0 >= n || i1 >= n || i2 >= n) continue;
        const float* p0 = pos + 3 * i0;
        const float* p1 = pos + 3 * i1;
        const float* p2 = pos + 3 * i2;
        const double e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
        const double e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
        // The cross product is left unnormalised: its length is twice the triangle's area, which
        // is what weights larger faces more.
        const double f[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                             e1[0] * e2[1] - e1[1] * e2[0]};
        for (int i : {i0, i1, i2})
            for (int c = 0; c < 3; ++c) acc[3 * static_cast<size_t>(i) + c] += f[c];
    }
    std::vector<float> out(acc.size());
    for (int v = 0; v < n; ++v) {
        const double* a = &acc[3 * static_cast<size_t>(v)];
        const double len = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
        float* o = &out[3 * static_cast<size_t>(v)];
        // Guards the division for vertices that no triangle uses or whose face normals cancel out.
        if (len > 1e-8) {
            for (int c = 0; c < 3; ++c) o[c] = static_cast<float>(a[c] / len);
        } else {
            o[0] = 0.0f;
            o[1] = 1.0f;
            o[2] = 0.0f;
        }
    }
    return out;
}

void mat_look_at(const float* eye, const float* at, const float* up, float* out) {
    float f[3] = {at[0] - eye[0], at[1] - eye[1], at[2] - eye[2]};
    auto normalize = [](float* v) {
        const float l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // A zero vector stays zero instead of being divided by 0. up must not be parallel to the
        // view direction, or s and u both end up zero.
        if (l > 0.0f)
            for (int i = 0; i < 3; ++i) v[i] /= l;
    };
    normalize(f);
    float s[3] = {f[1] * up[2] - f[2] * up[1], f[2] * up[0] - f[0] * up[2], f[0] * up[1] - f[1] * up[0]};
    normalize(s);
    const float u[3] = {s[1] * f[2] - s[2] * f[1], s[2] * f[0] - s[0] * f[2], s[0] * f[1] - s[1] * f[0]};
    // The rows are s, u and -f, so the view looks down -z, and the last column moves the eye to
    // the origin. From eye (0, 0, 5) towards the origin with +y up, the origin lands at z = -5.
    const float m[16] = {s[0], u[0], -f[0], 0, s[1], u[1], -f[1], 0, s[2], u[2], -f[2], 0,
                         -(s[0] * eye[0] + s[1] * eye[1] + s[2] * eye[2]),
                         -(u[0] * eye[0] + u[1] * eye[1] + u[2] * eye[2]),
                         f[0] * eye[0] + f[1] * eye[1] + f[2] * eye[2], 1};
    for (int i = 0; i < 16; ++i) out[i] = m[i];
}

void mat_perspective(float fovy_degrees, float aspect, float znear, float zfar, float* out) {
    // Dividing by 360 converts degrees to radians and halves the angle at once: 90 degrees gives
    // tan(45) and f = 1.
    const float f = 1.0f / std::tan(fovy_degrees * 3.14159265358979f / 360.0f);
    for (int i = 0; i < 16; ++i) out[i] = 0.0f;
    out[0] = f / aspect;
    out[5] = f;
    // Maps the near plane to -1 and the far plane to 1 after the divide by w = -z. With planes 1
    // and 3 the terms are -2 and -3: z = -1 gives -1 / 1 and z = -3 gives 3 / 3.
    out[10] = (zfar + znear) / (znear - zfar);
    out[11] = -1.0f;
    out[14] = 2.0f * zfar * znear / (znear - zfar);
}

}  // namespace tessel
