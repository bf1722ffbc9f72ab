// GlBackend: start-up, frame start, the differences of its command-list
// draws and 2D quads, optional mipmap generation for cels, and its unlit
// mesh path.
#include "graphics/gl/gl_backend.h"

#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "graphics/gl/clean_renderer_shaders.h"

namespace tessel {

std::unique_ptr<ICelBlitterBackend> make_gl_backend() { return std::make_unique<GlBackend>(); }

// The three values set here are inherited from the base class; init and the draws below rely on
// them, so they are in place before either can run.
GlBackend::GlBackend() {
    log_tag = "gl_backend";
    cache_backend_tag = "gl";
    quad_owns_depth = false;
}

// Runs the start-up steps in dependency order. Only the context, the required entry points, the
// framebuffer entry points and the command-list program can make it return false; a missing 3D
// program merely disables the mesh calls.
bool GlBackend::init(SDL_Window* win) {
    // 1. Context.
    if (!create_context(win)) return false;
    // 2. Entry points: 46 required, 9 optional (mipmap generation after
    // glPixelStorei, the rest after glGetFloatv).
    const GlProcRow required_head[] = {
        TESSEL_GL_PROC_ROW(gl, GenTextures), TESSEL_GL_PROC_ROW(gl, BindTexture),
        TESSEL_GL_PROC_ROW(gl, DeleteTextures), TESSEL_GL_PROC_ROW(gl, TexImage2D),
        TESSEL_GL_PROC_ROW(gl, TexParameteri), TESSEL_GL_PROC_ROW(gl, TexParameterf),
        TESSEL_GL_PROC_ROW(gl, PixelStorei),
    };
    // Sits in a table of its own because the loader stops at the first missing name. If it stays
    // null, has_mip_generator() answers false and the uploads below take their single-level path.
    const GlProcRow optional_mip[] = {TESSEL_GL_PROC_ROW(gl, GenerateMipmap)};
    const GlProcRow required_tail[] = {
        TESSEL_GL_PROC_ROW(gl, CreateShader), TESSEL_GL_PROC_ROW(gl, ShaderSource),
        TESSEL_GL_PROC_ROW(gl, CompileShader), TESSEL_GL_PROC_ROW(gl, GetShaderiv),
        TESSEL_GL_PROC_ROW(gl, GetShaderInfoLog), TESSEL_GL_PROC_ROW(gl, DeleteShader),
        TESSEL_GL_PROC_ROW(gl, CreateProgram), TESSEL_GL_PROC_ROW(gl, AttachShader),
        TESSEL_GL_PROC_ROW(gl, LinkProgram), TESSEL_GL_PROC_ROW(gl, DeleteProgram),
        TESSEL_GL_PROC_ROW(gl, GetProgramiv), TESSEL_GL_PROC_ROW(gl, UseProgram),
        TESSEL_GL_PROC_ROW(gl, GetUniformLocation), TESSEL_GL_PROC_ROW(gl, Uniform1i),
        TESSEL_GL_PROC_ROW(gl, Uniform2f), TESSEL_GL_PROC_ROW(gl, GenBuffers),
        TESSEL_GL_PROC_ROW(gl, BindBuffer), TESSEL_GL_PROC_ROW(gl, BufferData),
        TESSEL_GL_PROC_ROW(gl, DeleteBuffers), TESSEL_GL_PROC_ROW(gl, GenVertexArrays),
        TESSEL_GL_PROC_ROW(gl, BindVertexArray), TESSEL_GL_PROC_ROW(gl, DeleteVertexArrays),
        TESSEL_GL_PROC_ROW(gl, EnableVertexAttribArray), TESSEL_GL_PROC_ROW(gl, VertexAttribPointer),
        TESSEL_GL_PROC_ROW(gl, Enable), TESSEL_GL_PROC_ROW(gl, Disable),
        TESSEL_GL_PROC_ROW(gl, BlendFunc), TESSEL_GL_PROC_ROW(gl, Viewport),
        TESSEL_GL_PROC_ROW(gl, ClearColor), TESSEL_GL_PROC_ROW(gl, ClearDepth),
        TESSEL_GL_PROC_ROW(gl, Clear), TESSEL_GL_PROC_ROW(gl, BlendFuncSeparate),
        TESSEL_GL_PROC_ROW(gl, BlendColor), TESSEL_GL_PROC_ROW(gl, ActiveTexture),
        TESSEL_GL_PROC_ROW(gl, DrawArrays), TESSEL_GL_PROC_ROW(gl, DepthMask),
        TESSEL_GL_PROC_ROW(gl, DepthFunc), TESSEL_GL_PROC_ROW(gl, ColorMask),
        TESSEL_GL_PROC_ROW(gl, GetFloatv),
    };
    // 7 rows in the head and 39 in the tail give 46. A row added to or removed from either table
    // must change the constant too.
    static_assert(sizeof(required_head) / sizeof(required_head[0]) +
                      sizeof(required_tail) / sizeof(required_tail[0]) == kRequiredProcCount);
    const GlProcRow optional_tail[] = {
        TESSEL_GL_PROC_ROW(gl, ReadPixels),  GlProcRow{"glGetError", reinterpret_cast<void**>(&get_error)},
        TESSEL_GL_PROC_ROW(gl, DrawElements), TESSEL_GL_PROC_ROW(gl, Scissor),
        TESSEL_GL_PROC_ROW(gl, UniformMatrix4fv), TESSEL_GL_PROC_ROW(gl, Uniform3f),
        TESSEL_GL_PROC_ROW(gl, Uniform4f),   TESSEL_GL_PROC_ROW(gl, Uniform1f),
    };
    static_assert(1 + sizeof(optional_tail) / sizeof(optional_tail[0]) == kOptionalProcCount);
    // A null result means every row was found. After a failure here the optional row is still
    // tried, but the && below skips the tail table.
    bool ok = gl_load_procs(required_head) == nullptr;
    gl_load_procs(optional_mip);
    ok = ok && gl_load_procs(required_tail) == nullptr;
    // Each row is loaded by a call of its own, so one missing function does not stop the rows
    // after it from being looked up.
    for (const GlProcRow& row : optional_tail) gl_load_procs(&row, 1);
    // The command-list draws and 2D operations call the scissor and the
    // float uniform setters unconditionally: a driver without them cannot
    // run this renderer either.
    if (!ok || !gl.Scissor || !gl.Uniform1f || !gl.Uniform3f || !gl.Uniform4f) {
        // Empties the table so that a failed start leaves no partly filled set of entry points
        // behind.
        gl = CoreProcs{};
        SDL_Log("gl_backend: required GL functions unavailable");
        return false;
    }
    // Integer queries go to the system library.
    gl.GetIntegerv = &::glGetIntegerv;
    // 3. Replacement manifest, filters, effects, anisotropy.
    read_texture_options();
    // 4. Framebuffer entry points; the stencil calls of the depth-as-
    // destination draws come from the same table.
    if (!targets.load_procs()) return false;
    // The pool's table is filled only once load_procs() has succeeded, so these copies have to
    // come after it.
    gl.StencilFunc = targets.gl.StencilFunc;
    gl.StencilOp = targets.gl.StencilOp;
    gl.StencilMask = targets.gl.StencilMask;
    // 5. Command-list program.
    if (!build_program(clt_prog, clt_vertex_shader_source(), clt_fragment_shader_source())) return false;
    // Uniform locations exist only in a linked program, hence the lookup after the build.
    lookup_clt_uniforms();
    // 6. Multisampling.
    read_antialiasing();
    // 7. Depth clear value of the pool.
    targets.clear_depth = 0.0f;
    // 8. Optional 3D program.
    build_3d_program();
    // 9. Shared vertex array and stream buffer.
    make_stream_buffers();
    // 10. Blending.
    gl.Enable(GL_BLEND);
    // Straight-alpha blending: a source alpha of 0.25 gives a quarter of the source colour plus
    // three quarters of what is already there.
    gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // 11. White texture, clamped.
    make_white_texture(true);
    // 12-13. Render scale, viewport and target size.
    read_render_scale();
    // The target size has to be known from here on, since the ready line below prints it.
    update_viewport_from_window(false);
    // 14. Start-up lines.
    print_option_lines();
    apply_overscan_crop();
    std::printf("[gfx] %s backend ready (%dx%d px)\n", "opengl", static_cast<int>(target_w),
                static_cast<int>(target_h));
    // Redirected output is usually block-buffered, so without the flush the line could appear much
    // later.
    std::fflush(stdout);
    return true;
}

void GlBackend::build_3d_program() {
    static const char kUnavailable[] = "gl_backend: 3D program unavailable \xE2\x80\x94 track rendering disabled";
    // Both functions are optional at load time, yet mesh_draw calls them without a check of its
    // own; this test is what keeps it from doing so when they are null.
    if (!gl.DrawElements || !gl.UniformMatrix4fv) {
        SDL_Log("%s", kUnavailable);
        return;
    }
    GLuint vs = compile(GL_VERTEX_SHADER, track_vertex_shader_source());
    // The fragment stage is not compiled when the vertex stage failed, so in the failure branch
    // only vs can be left to delete.
    GLuint fs = vs ? compile(GL_FRAGMENT_SHADER, track_fragment_shader_source()) : 0;
    if (!vs || !fs) {
        if (vs) gl.DeleteShader(vs);
        SDL_Log("%s", kUnavailable);
        return;
    }
    GLuint prog = gl.CreateProgram();
    gl.AttachShader(prog, vs);
    gl.AttachShader(prog, fs);
    gl.LinkProgram(prog);
    // Deleting an attached shader only marks it; GL keeps it until the program it belongs to is
    // gone, so linking is unaffected.
    gl.DeleteShader(vs);
    gl.DeleteShader(fs);
    GLint linked = 0;
    gl.GetProgramiv(prog, GL_LINK_STATUS, &linked);
    if (!linked) {
        SDL_Log("gl_backend: mesh program link failed");
        SDL_Log("%s", kUnavailable);
        gl.DeleteProgram(prog);
        return;
    }
    // Set only after a successful link, because a non-zero id is the sign that meshes can be
    // uploaded and drawn.
    mesh_prog.id = prog;
    // A uniform the linker dropped yields -1, which the glUniform calls silently ignore.
    u_vp = gl.GetUniformLocation(prog, "u_vp");
    u_cam = gl.GetUniformLocation(prog, "u_cam");
    u_fog_color = gl.GetUniformLocation(prog, "u_fog_color");
    u_fog_far = gl.GetUniformLocation(prog, "u_fog_far");
}

// Binds the frame's target, resets the state a clear depends on, clears, then puts waiting
// pictures back. The target is bound first because the clears act on whatever framebuffer is
// bound.
void GlBackend::frame_begin(float r, float g, float b) {
    bind_frame_target(r, g, b);
    const int tw = static_cast<int>(target_w), th = static_cast<int>(target_h);
    gl.Viewport(0, 0, tw, th);
    // glClear honours the scissor rectangle, so one left on by the last frame would limit the
    // clear to part of the target.
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_DEPTH_TEST);
    gl.ClearColor(r, g, b, 1.0f);
    // Same value as the pool's clear_depth set in init, so the frame target and the pool's targets
    // start from equal depth.
    gl.ClearDepth(0.0);
    // The stencil is never cleared here: what one frame wrote is still there
    // in the next.
    if (first_frame_done && persistence_active()) {
        // With persistence on, the previous colours stay and only depth starts afresh. The very
        // first frame has no earlier picture to keep and takes the full clear.
        gl.Clear(GL_DEPTH_BUFFER_BIT);
    } else {
        gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        // glClear gives every colour draw buffer the same frame colour, so attachment 1 needs its
        // own clear to (0, 1, 0, 1), and it must follow glClear or be overwritten. It is done only
        // when the active target is one the pool holds.
        const float ssb_clear[4] = {0.0f, 1.0f, 0.0f, 1.0f};
        if (targets.active && targets.targets.count(targets.active)) targets.gl.ClearBufferfv(GL_COLOR, 1, ssb_clear);
    }
    first_frame_done = true;
    // Has to follow the clears, which would otherwise wipe the restored pictures.
    restore_pending_pictures();
}

// Sampler parameters are not remembered between uses in this renderer:
// every draw and blit passes them to GL again.
void GlBackend::forget_sampler(unsigned cel) {
    auto it = cels.find(cel);
    // An id without a record is ignored, so callers can pass the cel fields of a draw without
    // testing whether they are in use.
    if (it == cels.end()) return;
    GlTex& t = it->second;
    // No GL filter or wrap mode has this value, and -1 is no valid level or anisotropy, so the
    // record cannot match the settings a draw asks for.
    t.min_filter = t.mag_filter = t.wrap_s = t.wrap_t = 0xFFFFFFFFu;
    t.max_level = -1;
    t.max_anisotropy = -1.0f;
}

// Rejects unusable input, forgets the sampler state of every cel the draw may read, then leaves
// the drawing to CleanRenderer. A rejected draw returns before any record or GL state changes.
void GlBackend::clt_draw(const CltVertex* vertices, unsigned vertex_count, bool strip, bool textured, unsigned cel,
                         float tw_guest, float th_guest, bool blend, CltDiscard discard, CltDepth depth,
                         CltTextureSampling sampling, CltBlendState bs, bool list) {
    if (!std::isfinite(tw_guest) || !std::isfinite(th_guest)) return;
    // Accepts 3 to 65536 vertices inclusive; fewer than three cannot form a triangle.
    if (!vertices || vertex_count < 3 || vertex_count > 65536) return;
    // A depth that is not a finite number drops the whole draw, as the other
    // vertex fields do.
    for (unsigned i = 0; i < vertex_count; ++i)
        if (!std::isfinite(vertices[i].w)) return;
    // The cel id counts only for a textured draw; the four ids below are handled whether or not it
    // is textured.
    if (textured) forget_sampler(cel);
    for (unsigned c : {bs.ssb_mask_cel, discard.ssb_mask_cel, bs.db_source_cel, bs.source_ssb_cel}) forget_sampler(c);
    // The qualified name bypasses virtual dispatch; a plain call would come straight back to this
    // override.
    CleanRenderer::clt_draw(vertices, vertex_count, strip, textured, cel, tw_guest, th_guest, blend, discard, depth,
                            sampling, bs, list);
}

void GlBackend::cel_blit(unsigned cel, float x, float y, float w, float h, float r, float g, float b, float a) {
    forget_sampler(cel);
    CleanRenderer::cel_blit(cel, x, y, w, h, r, g, b, a);
}

unsigned GlBackend::cel_upload_rgba_ex_hashed(int w, int h, const void* rgba, bool mipmapped, bool repeat,
                                              uint64_t hash) {
    if (has_mip_generator() || !mipmapped) return CleanRenderer::cel_upload_rgba_ex_hashed(w, h, rgba, mipmapped,
                                                                                          repeat, hash);
    // Without a mipmap generator the texture is a single level: keyed and
    // recorded as not mipmapped, but filtered linearly as asked.
    const unsigned id = CleanRenderer::cel_upload_rgba_ex_hashed(w, h, rgba, false, repeat, hash);
    auto it = cels.find(id);
    // An id with no record is handed back as it is, and a replaced texture keeps the sampling the
    // base class gave it.
    if (it == cels.end() || it->second.replaced) return id;
    GlTex& t = it->second;
    gl.BindTexture(GL_TEXTURE_2D, t.tex);
    // GL_LINEAR reads the base level alone, so the texture is complete without further levels.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Keeps the record in step with the parameters just sent to GL.
    t.min_filter = t.mag_filter = GL_LINEAR;
    return id;
}

unsigned GlBackend::cel_upload_rgba_lod_chain(int w, int h, const void* rgba, const CelLodLevel* levels,
                                              uint64_t count, bool mipmapped, bool repeat, uint64_t hash,
                                              uint64_t chain_hash) {
    // Without a generator the supplied levels and chain_hash are dropped and the base image is
    // uploaded under its own hash. clt_supports_authored_lod_chain() reports the same condition.
    if (!has_mip_generator()) return cel_upload_rgba_ex_hashed(w, h, rgba, mipmapped, repeat, hash);
    return CleanRenderer::cel_upload_rgba_lod_chain(w, h, rgba, levels, count, mipmapped, repeat, hash, chain_hash);
}

// Interleaves the separate position and colour arrays into one seven-float vertex and hands them
// to the shared buffer upload. Returns 0 when the program is absent, an argument is unusable or
// the mesh ids are used up.
unsigned GlBackend::mesh_upload(int n, const float* pos, const float* col, int index_count,
                                const uint16_t* indices) {
    if (!mesh_prog.id || n < 1 || index_count < 1 || !pos || !col || !indices || next_mesh_id >= kMaxMeshIds)
        return 0;
    std::vector<float> v(static_cast<size_t>(n) * 7);
    for (int i = 0; i < n; ++i) {
        // Vertex 2 starts at float 14: pos[6..8] goes to v[14..16] and col[8..11] to v[17..20].
        float* o = &v[static_cast<size_t>(i) * 7];
        for (int c = 0; c < 3; ++c) o[c] = pos[3 * i + c];
        for (int c = 0; c < 4; ++c) o[3 + c] = col[4 * i + c];
    }
    // Each pair is a component count and a byte offset: colour follows three 4-byte floats, at 12,
    // and seven floats make the stride of 28. Both must change together with the packing loop
    // above.
    static const MeshAttribute kLayout[2] = {{3, 0}, {4, 12}};
    return upload_mesh_buffers(v, n, index_count, indices, kLayout, 2, 28);
}

void GlBackend::mesh_draw(unsigned id, const float* view_proj, const float* cam, float fog_r, float fog_g,
                          float fog_b, float fog_far) {
    auto it = meshes.find(id);
    if (it == meshes.end() || !view_proj || !cam || !mesh_prog.id) return;
    // The glUniform calls write to the program in use, so it is selected before they run.
    gl.UseProgram(mesh_prog.id);
    // GL_FALSE means no transposing: view_proj is already column-major.
    gl.UniformMatrix4fv(u_vp, 1, GL_FALSE, view_proj);
    gl.Uniform3f(u_cam, cam[0], cam[1], cam[2]);
    gl.Uniform3f(u_fog_color, fog_r, fog_g, fog_b);
    gl.Uniform1f(u_fog_far, fog_far);
    // Meshes are opaque and hide one another by depth. The last two lines of the method go back to
    // blending on and depth test off, whatever the state was on entry.
    gl.Enable(GL_DEPTH_TEST);
    gl.Disable(GL_BLEND);
    gl.BindVertexArray(it->second.vao);
    // The null pointer is offset 0 in the element buffer that the vertex array carries.
    gl.DrawElements(GL_TRIANGLES, static_cast<GLsizei>(it->second.index_count), GL_UNSIGNED_SHORT, nullptr);
    // Unbinding keeps a later element-buffer bind from changing this mesh's vertex array.
    gl.BindVertexArray(0);
    gl.Enable(GL_BLEND);
    gl.Disable(GL_DEPTH_TEST);
}

}  // namespace tessel
