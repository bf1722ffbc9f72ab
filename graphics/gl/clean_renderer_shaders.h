// GPU program texts of the OpenGL renderers and the GL blending that goes with
// each command-list blend mode. Shared by every OpenGL renderer.
#pragma once

#include <cstdint>

namespace tessel {

// Command-list program: target-pixel vertices with the guest's perspective w,
// texture application, destination blend, discards, dither, two outputs
// (colour; written SSB and alpha).
const char* clt_vertex_shader_source();
const char* clt_fragment_shader_source();
// Lit mesh and shadow programs.
const char* mesh_vertex_shader_source();
const char* mesh_fragment_shader_source();
const char* shadow_vertex_shader_source();
const char* shadow_fragment_shader_source();
// Unlit fogged 3D program of the older renderer.
const char* track_vertex_shader_source();
const char* track_fragment_shader_source();

// GL blending for a command-list blend mode (already adjusted for the draw's
// `blend` flag).
struct CltGlBlendPlan {
    bool enable = false;
    uint32_t src_rgb = 0, dst_rgb = 0, src_alpha = 0, dst_alpha = 0;
    bool set_blend_color = false;  // mode 6: blend colour = B-side weights
    bool reset_after = false;      // put the default factors back when the draw ends
};
CltGlBlendPlan clt_gl_blend_plan(int mode);

// The GL depth function for one 3-bit compare set m (greater, equal, less).
uint32_t clt_depth_function(unsigned m);

}  // namespace tessel

namespace tessel {
// Process-wide budgets of the two blend diagnostics of command-list draws
// (16 source-over lines, 8 RGB-equation lines). Each call counts one flagged
// draw and answers whether its line may still be printed.
bool clt_blend_note_source_over();
bool clt_blend_note_rgb_equation();
}  // namespace tessel
