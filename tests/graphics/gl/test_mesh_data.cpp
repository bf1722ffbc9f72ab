// Mesh builders and matrix helpers on the CPU: box faces and winding, the
// horizontal quad, smooth normals and the planar shadow projection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "graphics/gl/mesh_data.h"
#include "tests/graphics/clt/test_diag_child.h"

using tessel::MeshData;

namespace {

void cross(const float* a, const float* b, float* o) {
    o[0] = a[1] * b[2] - a[2] * b[1];
    o[1] = a[2] * b[0] - a[0] * b[2];
    o[2] = a[0] * b[1] - a[1] * b[0];
}

// Applies a column-major matrix to the point (x, y, z, 1).
void apply(const float* m, const float* p, float* o) {
    for (int r = 0; r < 4; ++r) o[r] = m[r] * p[0] + m[4 + r] * p[1] + m[8 + r] * p[2] + m[12 + r];
}

}  // namespace

TEST(MeshData, BoxFacesPointOutwardWithTheirNormals) {
    MeshData m;
    m.box(1, 2, 3, 2, 4, 6, 0.5f, 0.25f, 0.75f);
    ASSERT_EQ(m.vertex_count(), 24);
    ASSERT_EQ(m.index_count(), 36);
    const float expected_normals[6][3] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    const float centre[3] = {1, 2, 3}, half[3] = {1, 2, 3};
    for (int f = 0; f < 6; ++f) {
        for (int k = 0; k < 4; ++k) {
            const int v = 4 * f + k;
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(m.nrm[3 * v + c], expected_normals[f][c]) << "face " << f;
                // Every corner lies on the face's side of the box.
                if (expected_normals[f][c] != 0)
                    EXPECT_FLOAT_EQ(m.pos[3 * v + c], centre[c] + expected_normals[f][c] * half[c]);
                else
                    EXPECT_FLOAT_EQ(std::fabs(m.pos[3 * v + c] - centre[c]), half[c]);
            }
            const float col[4] = {0.5f, 0.25f, 0.75f, 1}, uv[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
            for (int c = 0; c < 4; ++c) EXPECT_EQ(m.col[4 * v + c], col[c]) << v;
            EXPECT_EQ(m.uv[2 * v], uv[k][0]) << v;
            EXPECT_EQ(m.uv[2 * v + 1], uv[k][1]) << v;
        }
        // Both triangles wind counter-clockwise seen from outside.
        for (int t = 0; t < 2; ++t) {
            const uint16_t* i = &m.idx[6 * f + 3 * t];
            EXPECT_EQ(i[0], 4 * f);
            const float* p0 = &m.pos[3 * i[0]];
            const float* p1 = &m.pos[3 * i[1]];
            const float* p2 = &m.pos[3 * i[2]];
            const float e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
            const float e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
            float n[3];
            cross(e1, e2, n);
            const float d = n[0] * expected_normals[f][0] + n[1] * expected_normals[f][1] + n[2] * expected_normals[f][2];
            EXPECT_GT(d, 0.0f) << "face " << f << " triangle " << t;
        }
    }
    // A second builder call offsets its indices.
    m.quad_xz(0, 0, 0, 2, 2, 1, 1, 1, 1, 1);
    EXPECT_EQ(m.idx[36], 24);
    EXPECT_EQ(m.idx[41], 27);
}

TEST(MeshData, QuadXzLayout) {
    MeshData m;
    m.quad_xz(60, 0.075f, 0, 14, 2, 3, 5, 0.95f, 0.5f, 0.25f);
    ASSERT_EQ(m.vertex_count(), 4);
    const float pos[12] = {53, 0.075f, 1, 53, 0.075f, -1, 67, 0.075f, -1, 67, 0.075f, 1};
    const float uv[8] = {0, 0, 0, 5, 3, 5, 3, 0};
    for (int i = 0; i < 12; ++i) EXPECT_FLOAT_EQ(m.pos[i], pos[i]);
    for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(m.uv[i], uv[i]);
    // Every corner faces straight up and carries the given colour, opaque.
    const float nrm[3] = {0, 1, 0}, col[4] = {0.95f, 0.5f, 0.25f, 1};
    for (int v = 0; v < 4; ++v) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(m.nrm[3 * v + c], nrm[c]) << v;
        for (int c = 0; c < 4; ++c) EXPECT_EQ(m.col[4 * v + c], col[c]) << v;
    }
    const uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.idx[i], idx[i]);
}

TEST(MeshData, SmoothNormalsFollowWindingAndIgnorePartialTriples) {
    // Box normals derived from the winding point outward on every face.
    MeshData m;
    m.box(0, 0, 0, 1, 1, 1, 1, 1, 1);
    auto n = tessel::mesh_smooth_normals(m.vertex_count(), m.pos.data(), m.index_count(), m.idx.data());
    for (int v = 0; v < 24; ++v)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(n[3 * v + c], m.nrm[3 * v + c], 1e-6) << v;

    // Four indices: only the first triangle counts; an unused vertex and a
    // degenerate triangle give (0, 1, 0).
    const float pos[15] = {0, 0, 0, 1, 0, 0, 0, 0, -1, 5, 5, 5, 7, 7, 7};
    const uint16_t idx4[4] = {0, 1, 2, 3};
    n = tessel::mesh_smooth_normals(5, pos, 4, idx4);
    for (int v = 0; v < 3; ++v) EXPECT_NEAR(n[3 * v + 1], 1.0f, 1e-6);
    // A triangle with any one index past the vertex count is left out.
    for (int bad = 0; bad < 3; ++bad) {
        uint16_t idx6[6] = {0, 1, 2, 0, 1, 2};
        idx6[3 + bad] = 3;
        n = tessel::mesh_smooth_normals(3, pos, 6, idx6);
        ASSERT_EQ(n.size(), 9u);
        for (int v = 0; v < 3; ++v) EXPECT_NEAR(n[3 * v + 1], 1.0f, 1e-6) << bad << " " << v;
    }
    const uint16_t degenerate[3] = {3, 3, 4};
    n = tessel::mesh_smooth_normals(5, pos, 3, degenerate);
    EXPECT_EQ(n[3 * 3 + 1], 1.0f);
    EXPECT_EQ(n[3 * 4 + 1], 1.0f);
    // A sliver whose face normal is 5e-9 long counts as degenerate too.
    const float sliver[9] = {0, 0, 0, 1e-4f, 0, 0, 0, 5e-5f, 0};
    const uint16_t one[3] = {0, 1, 2};
    n = tessel::mesh_smooth_normals(3, sliver, 3, one);
    EXPECT_EQ(n[1], 1.0f);
    EXPECT_EQ(n[2], 0.0f);
}

// One triangle of three vertices, its normals printed; the result is freed.
TEST(MeshDataChild, DISABLED_SmoothNormalsOfOneTriangle) {
    const float pos[9] = {0, 0, 0, 1, 0, 0, 0, 0, -1};
    const uint16_t idx[3] = {0, 1, 2};
    {
        const auto n = tessel::mesh_smooth_normals(3, pos, 3, idx);
        std::string line = "normals";
        for (float x : n) line += " " + std::to_string(static_cast<int>(x));
        std::fprintf(stderr, "%s\n", line.c_str());
    }
}

// The normals fill their vector and write nothing past it: glibc's checking
// allocator, which catches a write past a block when the block is freed,
// finds nothing.
TEST(MeshData, SmoothNormalsStayInsideTheirVector) {
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer the write is caught where it happens, and its
    // runtime must be the first library loaded: no checking allocator then.
    const std::vector<std::pair<std::string, std::string>> env;
#else
    const std::vector<std::pair<std::string, std::string>> env = {{"LD_PRELOAD", "libc_malloc_debug.so.0"},
                                                                  {"MALLOC_CHECK_", "3"}};
#endif
    const auto run = tessel::test::run_child_test("MeshDataChild.DISABLED_SmoothNormalsOfOneTriangle", env);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(tessel::test::lines_with(run.err, "normals"),
              (std::vector<std::string>{"normals 0 1 0 0 1 0 0 1 0"}))
        << run.err;
}

TEST(MeshMath, ShadowProjectionDropsPointsAlongTheLight) {
    const float l[3] = {0.373219f, -0.888617f, 0.266585f};
    float s[17];
    s[16] = 12345.0f;  // a word past the matrix stays as it is
    tessel::shadow_projection(l, 0.1f, s);
    EXPECT_EQ(s[16], 12345.0f);
    const float points[3][3] = {{0, 2, 0}, {3, 0.1f, -4}, {-1.5f, 7, 2}};
    for (const auto& p : points) {
        float o[4];
        apply(s, p, o);
        EXPECT_NEAR(o[1], 0.1f, 1e-5);
        EXPECT_NEAR(o[3], 1.0f, 1e-6);
        // The moved point lies on the light ray through p.
        const float t = (o[1] - p[1]) / l[1];
        EXPECT_NEAR(o[0], p[0] + t * l[0], 1e-4);
        EXPECT_NEAR(o[2], p[2] + t * l[2], 1e-4);
    }
    // Light too shallow or from below: no shadow.
    const float cases[][3] = {{0, -0.08f, 1}, {0, -0.079f, 1}, {0, 0.5f, 0}};
    EXPECT_TRUE(tessel::shadow_light_usable(cases[0]));
    EXPECT_FALSE(tessel::shadow_light_usable(cases[1]));
    EXPECT_FALSE(tessel::shadow_light_usable(cases[2]));
}

TEST(MeshMath, MatMulIsColumnMajorProduct) {
    float a[16], b[16], o[16];
    for (int i = 0; i < 16; ++i) {
        a[i] = static_cast<float>(i + 1);
        b[i] = static_cast<float>(16 - i);
    }
    tessel::mat_mul(a, b, o);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            float s = 0;
            for (int k = 0; k < 4; ++k) s += a[4 * k + r] * b[4 * c + k];
            EXPECT_EQ(o[4 * c + r], s);
        }
    // Look-at puts the target straight ahead on -z.
    const float eye[3] = {60, 5.4f, 13}, at[3] = {60, 1.1f, -8}, up[3] = {0, 1, 0};
    float v[16], p[4];
    tessel::mat_look_at(eye, at, up, v);
    apply(v, at, p);
    EXPECT_NEAR(p[0], 0.0f, 1e-4);
    EXPECT_NEAR(p[1], 0.0f, 1e-4);
    EXPECT_LT(p[2], 0.0f);
}

// The camera matrices whole: look-at as a rotation to (side, up, -forward)
// and a translation, with an up that need not be of unit length, and the
// perspective projection taking the near plane to -1 and the far to +1.
TEST(MeshMath, LookAtAndPerspectiveMatrices) {
    struct Case {
        float eye[3], at[3], up[3], want[16];
    } cases[] = {
        {{1, 2, 3}, {1, 2, -7}, {0, 1, 0}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -1, -2, -3, 1}},
        {{2, 3, 4}, {7, 3, 4}, {0, 2, 0}, {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, -4, -3, 2, 1}},
        // An up along the view has no side: the side and up rows stay zero.
        {{0, 0, 0}, {0, 0, -5}, {0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        float m[16];
        tessel::mat_look_at(c.eye, c.at, c.up, m);
        for (int i = 0; i < 16; ++i) EXPECT_NEAR(m[i], c.want[i], 1e-6) << "element " << i;
    }
    float p[17];
    p[16] = 12345.0f;  // a word past the matrix stays as it is
    tessel::mat_perspective(90.0f, 2.0f, 1.0f, 3.0f, p);
    const float want[16] = {0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, -2, -1, 0, 0, -3, 0};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(p[i], want[i], 1e-6) << "element " << i;
    EXPECT_EQ(p[16], 12345.0f);
    tessel::mat_perspective(60.0f, 1.0f, 0.5f, 100.0f, p);
    for (const float z : {0.5f, 100.0f}) {
        const float pt[3] = {0, 0, -z};
        float o[4];
        apply(p, pt, o);
        EXPECT_NEAR(o[2] / o[3], z == 0.5f ? -1.0f : 1.0f, 1e-5) << "depth " << z;
    }
    EXPECT_NEAR(p[5], 1.7320508f, 1e-5) << "1 / tan(30 degrees)";
}
