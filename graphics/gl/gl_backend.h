// GlBackend ("opengl"): the older OpenGL 3.3 renderer, the fallback when the
// full renderer cannot start (or when M2_GL_BACKEND is "cel"). It draws
// command lists with the same program, blend plan, depth rules and target
// pool as CleanRenderer and shares its cel, read-back and presentation code;
// it differs in its smaller entry-point table (mipmap generation optional),
// its start-up and frame-start state, stricter vertex checks, sampler state
// set on every draw, 2D quads drawn under the current depth state, and an
// unlit fogged mesh path limited to 256 meshes. It has no self-test scene.
#pragma once

#include <memory>

#include "graphics/gl/clean_renderer.h"

namespace tessel {

std::unique_ptr<ICelBlitterBackend> make_gl_backend();

class GlBackend : public BackendImpl<GlBackend, CleanRenderer> {
public:
    // Cel record: the same fields as the full renderer's.
    using CelTex = GlTex;
    static constexpr int kRequiredProcCount = 46;
    static constexpr int kOptionalProcCount = 9;
    static constexpr uint32_t kMaxMeshIds = 256;

    GlBackend();

    bool init(SDL_Window* window) override;
    const char* name() const override { return "opengl"; }
    void frame_begin(float r, float g, float b) override;

    void clt_draw(const CltVertex* vertices, unsigned vertex_count, bool strip, bool textured, unsigned cel,
                  float target_w, float target_h, bool blend, CltDiscard discard, CltDepth depth,
                  CltTextureSampling sampling, CltBlendState blend_state, bool list) override;
    void cel_blit(unsigned cel, float x, float y, float w, float h, float r, float g, float b, float a) override;

    unsigned cel_upload_rgba_ex_hashed(int w, int h, const void* rgba, bool mipmapped, bool repeat,
                                       uint64_t hash) override;
    unsigned cel_upload_rgba_lod_chain(int w, int h, const void* rgba, const CelLodLevel* levels, uint64_t count,
                                       bool mipmapped, bool repeat, uint64_t hash, uint64_t chain_hash) override;
    bool clt_supports_authored_lod_chain() const override { return has_mip_generator(); }

    // Unlit fogged meshes: position + colour, world coordinates.
    unsigned mesh_upload(int n, const float* pos, const float* col, int index_count,
                         const uint16_t* indices) override;
    void mesh_draw(unsigned id, const float* view_proj, const float* cam, float fog_r, float fog_g, float fog_b,
                   float fog_far) override;
    // The full renderer's lit path is not offered: interface defaults.
    unsigned mesh_upload_lit(int, const float*, const float*, const float*, const float*, int,
                             const uint16_t*) override {
        return 0;
    }
    void mesh_draw_state(unsigned, const MeshDrawState&) override {}
    void mesh_draw_shadow(unsigned, const float*, const float*, const float*, float, float) override {}
    void render_selftest_scene(int) override {}

    bool has_mip_generator() const { return gl.GenerateMipmap != nullptr; }
    bool has_3d_program() const { return mesh_prog.id != 0; }

protected:
    // The unlit mesh program; leaves it absent, with one log line, when a
    // stage does not compile or the program does not link.
    void build_3d_program();

private:
    void forget_sampler(unsigned cel);

    decltype(&::glGetError) get_error = nullptr;
    int u_vp = -1, u_cam = -1, u_fog_color = -1, u_fog_far = -1;
};

}  // namespace tessel
