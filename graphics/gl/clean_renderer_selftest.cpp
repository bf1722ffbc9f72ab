// CleanRenderer: the self-test scene. A fixed synthetic 3D scene drawn into
// every frame when M2_CLEAN_SELFTEST is on: a grass plane, a textured ring
// road with a start line, a car driving round the ring followed by the
// camera, a parked car, planar shadows, sun lighting and fog. Frame n always
// shows the same poses, so its images are known in advance.
#include <cmath>
#include <vector>

#include "graphics/gl/clean_renderer.h"

namespace tessel {

namespace {

constexpr float kPi = 3.14159265358979f;

std::vector<uint32_t> grass_texture() {
    std::vector<uint32_t> px(64 * 64);
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const uint32_t k = (x * 73856093u) ^ (y * 19349663u) ^ 31u;
            uint32_t h = k ^ (k >> 13);
            h *= 1540483477u;
            h ^= h >> 15;
            const uint32_t v = 74 + (h % 256) % 30;
            const uint32_t r = static_cast<uint32_t>(std::floor(0.55 * v));
            const uint32_t b = static_cast<uint32_t>(std::floor(0.45 * v));
            px[y * 64 + x] = r | (v << 8) | (b << 16) | 0xFF000000u;
        }
    return px;
}

std::vector<uint32_t> road_texture() {
    std::vector<uint32_t> px(64 * 64);
    auto pack = [](uint32_t r, uint32_t g, uint32_t b) { return r | (g << 8) | (b << 16) | 0xFF000000u; };
    for (uint32_t y = 0; y < 64; ++y)
        for (uint32_t x = 0; x < 64; ++x) {
            const float u = static_cast<float>(x) / 63.0f;
            uint32_t p;
            if (u < 0.035f || u > 0.965f) {
                p = pack(225, 225, 225);
            } else if ((y & 8u) == 0 && std::fabs(u - 0.5f) < 0.02f) {
                p = pack(215, 180, 50);
            } else {
                const uint32_t k = (x * 73856093u) ^ (y * 19349663u);
                uint32_t h = k ^ 7u ^ (k >> 13);
                h *= 1540483477u;
                h ^= h >> 15;
                const uint32_t n = (h % 256) % 26;
                p = pack(88 + n, 88 + n, 94 + n);
            }
            px[y * 64 + x] = p;
        }
    return px;
}

std::vector<uint32_t> car_texture() {
    std::vector<uint32_t> px(32 * 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            px[y * 32 + x] = (y >= 10 && y <= 13) ? (240u | (240u << 8) | (240u << 16) | 0xFF000000u)
                                                  : (196u | (26u << 8) | (34u << 16) | 0xFF000000u);
    return px;
}

MeshData ring_road() {
    MeshData m;
    for (int k = 0; k <= 160; ++k) {
        const float a = 2.0f * kPi * static_cast<float>(k) / 160.0f;
        const float v = 48.0f * static_cast<float>(k) / 160.0f;
        const float c = std::cos(a), s = std::sin(a);
        m.pos.insert(m.pos.end(), {67.0f * c, 0.06f, 67.0f * s, 53.0f * c, 0.06f, 53.0f * s});
        m.nrm.insert(m.nrm.end(), {0, 1, 0, 0, 1, 0});
        m.uv.insert(m.uv.end(), {0.0f, v, 1.0f, v});
        m.col.insert(m.col.end(), {1, 1, 1, 1, 1, 1, 1, 1});
    }
    for (int j = 0; j < 160; ++j) {
        const uint16_t b = static_cast<uint16_t>(2 * j);
        m.idx.insert(m.idx.end(), {b, static_cast<uint16_t>(b + 1), static_cast<uint16_t>(b + 3), b,
                                   static_cast<uint16_t>(b + 3), static_cast<uint16_t>(b + 2)});
    }
    return m;
}

// Translation to (x, y, z) times a rotation about +y by the angle with the
// given cosine and sine.
void place(float x, float y, float z, float c, float s, float* out) {
    const float m[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, x, y, z, 1};
    for (int i = 0; i < 16; ++i) out[i] = m[i];
}

}  // namespace

void CleanRenderer::render_selftest_scene(int frame) {
    if (selftest_road == 0) {
        auto upload = [&](const MeshData& m) {
            return mesh_upload_lit(m.vertex_count(), m.pos.data(), m.nrm.data(), m.uv.data(), m.col.data(),
                                   m.index_count(), m.idx.data());
        };
        MeshData ground, start_line, body, parts;
        ground.quad_xz(0, 0, 0, 800, 800, 200, 200, 1, 1, 1);
        start_line.quad_xz(60, 0.075f, 0, 14, 2, 1, 1, 0.95f, 0.95f, 0.95f);
        body.box(0, 0.55f, 0, 4.4f, 0.72f, 1.9f, 1, 1, 1);
        parts.box(-0.35f, 1.05f, 0, 1.9f, 0.55f, 1.7f, 0.16f, 0.18f, 0.24f);
        parts.box(-2.05f, 1.0f, 0, 0.28f, 0.1f, 1.75f, 0.75f, 0.1f, 0.12f);
        const float wheels[4][2] = {{-1.45f, -0.88f}, {1.45f, -0.88f}, {-1.45f, 0.88f}, {1.45f, 0.88f}};
        for (const auto& w : wheels) parts.box(w[0], 0.33f, w[1], 0.66f, 0.66f, 0.36f, 0.07f, 0.07f, 0.08f);
        selftest_ground = upload(ground);
        selftest_road = upload(ring_road());
        selftest_start_line = upload(start_line);
        selftest_car_body = upload(body);
        selftest_car_parts = upload(parts);
        const std::vector<uint32_t> grass = grass_texture(), road = road_texture(), car = car_texture();
        selftest_ground_cel = cel_upload_rgba_ex(64, 64, grass.data(), true, true);
        selftest_road_cel = cel_upload_rgba_ex(64, 64, road.data(), true, true);
        selftest_car_cel = cel_upload_rgba_ex_hashed(32, 32, car.data(), true, false, 0);
        if (selftest_road == 0) return;
    }

    const float t = static_cast<float>(frame) / 60.0f;
    // Moving car: 22 units per second round the circle of radius 60, surging
    // back and forth along the road.
    const float c = 22.0f * t / 60.0f;
    const float R[2] = {std::cos(c), std::sin(c)};
    const float T[2] = {-std::sin(c), std::cos(c)};
    const float w = 1.6f * std::sin(0.9f * t);
    const float Q[2] = {60.0f * R[0] - w * T[0], 60.0f * R[1] - w * T[1]};
    const float yaw = -kPi / 2.0f - c;
    float moving[16], parked[16];
    place(Q[0], 0.07f, Q[1], std::cos(yaw), std::sin(yaw), moving);
    place(56.8f, 0.07f, 14.0f, 0.3623577f, 0.9320391f, parked);

    // Camera 13 units ahead of the car, looking back at it.
    const float eye[3] = {Q[0] + 13.0f * T[0], 5.4f, Q[1] + 13.0f * T[1]};
    const float at[3] = {Q[0] - 8.0f * T[0], 1.1f, Q[1] - 8.0f * T[1]};
    const float up[3] = {0, 1, 0};
    float view[16], proj[16];
    mat_look_at(eye, at, up, view);
    const float aspect = target_h > 0.0f ? target_w / target_h : 4.0f / 3.0f;
    mat_perspective(58.0f, aspect, 0.5f, 3000.0f, proj);

    MeshDrawState st;
    mat_mul(proj, view, st.view_proj);
    const float sun[3] = {-0.373219f, 0.888617f, -0.266585f};
    const float sunrgb[3] = {0.92f, 0.89f, 0.80f}, amb[3] = {0.40f, 0.44f, 0.52f}, fog[3] = {0.45f, 0.65f, 0.85f};
    for (int i = 0; i < 3; ++i) {
        st.cam[i] = eye[i];
        st.sun[i] = sun[i];
        st.sunrgb[i] = sunrgb[i];
        st.amb[i] = amb[i];
        st.fogrgb[i] = fog[i];
    }
    st.fogfar = 1400.0f;
    st.alpha = 1.0f;

    // The frame start cleared depth to the guest's far value 0; the scene
    // uses a conventional depth buffer of its own and puts the guest's
    // depth conventions back afterwards.
    const bool depth_was_on = glIsEnabled(GL_DEPTH_TEST);
    gl.DepthMask(GL_TRUE);
    gl.ClearDepth(1.0);
    gl.Clear(GL_DEPTH_BUFFER_BIT);
    gl.ClearDepth(targets.clear_depth);
    gl.Enable(GL_DEPTH_TEST);
    gl.DepthFunc(GL_LEQUAL);

    mat_identity(st.model);
    st.tex = selftest_ground_cel;
    mesh_draw_state(selftest_ground, st);
    st.tex = selftest_road_cel;
    mesh_draw_state(selftest_road, st);
    st.tex = 0;
    mesh_draw_state(selftest_start_line, st);
    for (const float* model : {moving, parked}) {
        for (int i = 0; i < 16; ++i) st.model[i] = model[i];
        float mvp[16];
        mat_mul(st.view_proj, model, mvp);
        st.tex = selftest_car_cel;
        draw_mesh(selftest_car_body, mvp, model, st);
        st.tex = 0;
        draw_mesh(selftest_car_parts, mvp, model, st);
    }
    const float light[3] = {-sun[0], -sun[1], -sun[2]};
    for (const float* model : {moving, parked}) {
        mesh_draw_shadow(selftest_car_body, model, st.view_proj, light, 0.1f, 0.4f);
        mesh_draw_shadow(selftest_car_parts, model, st.view_proj, light, 0.1f, 0.4f);
    }
    gl.BindVertexArray(0);
    // The scene leaves the target's depth (and stencil) as the frame start
    // cleared them, so that the guest's depth-tested draws see only their own.
    gl.DepthMask(GL_TRUE);
    gl.Clear(GL_DEPTH_BUFFER_BIT | (stencil_available ? GL_STENCIL_BUFFER_BIT : 0));
    if (!depth_was_on) gl.Disable(GL_DEPTH_TEST);
}

}  // namespace tessel
