// CleanRenderer: host-built meshes. Lit uploads (position, normal, texture
// coordinate, colour), unlit uploads with derived smooth normals, lit and
// fogged draws, and planar shadows darkened once per pixel with the stencil.
#include <vector>

#include "graphics/gl/clean_renderer.h"

namespace tessel {

namespace {
// Default lighting of the plain draw.
constexpr float kDefaultSun[3] = {0.3607f, 0.8964f, 0.2576f};
constexpr float kDefaultSunRgb[3] = {0.98f, 0.95f, 0.88f};
constexpr float kDefaultAmb[3] = {0.42f, 0.45f, 0.52f};
}  // namespace

// The counter is raised before use and is not lowered when a mesh is freed, so an old id does not
// come to name a later mesh. The map entry takes over the GL object names, which mesh_free or
// release_meshes deletes.
unsigned CleanRenderer::store_mesh(const GlMesh& m) {
    meshes[++next_mesh_id] = m;
    return next_mesh_id;
}

// Expects counts and indices already checked by the caller. The vertex array is bound first so
// that it records the index buffer and the attribute pointers; a draw then needs to bind nothing
// but it.
unsigned CleanRenderer::upload_mesh_buffers(const std::vector<float>& vertices, int n, int index_count,
                                            const uint16_t* indices, const MeshAttribute* layout, int attributes,
                                            int stride) {
    GlMesh m;
    m.vertex_count = static_cast<uint32_t>(n);
    m.index_count = static_cast<uint32_t>(index_count);
    gl.GenVertexArrays(1, &m.vao);
    gl.BindVertexArray(m.vao);
    gl.GenBuffers(1, &m.vbo);
    gl.BindBuffer(GL_ARRAY_BUFFER, m.vbo);
    gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertices.size() * sizeof(float)), vertices.data(),
                  GL_STATIC_DRAW);
    gl.GenBuffers(1, &m.ibo);
    gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER, m.ibo);
    // Indices are 16 bits wide, hence two bytes each: 300 indices take 600 bytes.
    gl.BufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(index_count) * 2, indices, GL_STATIC_DRAW);
    for (int a = 0; a < attributes; ++a) {
        gl.EnableVertexAttribArray(static_cast<GLuint>(a));
        // The pointer refers to the buffer bound to GL_ARRAY_BUFFER at this call, and the offset
        // is a byte position inside it, passed as a pointer because the GL interface demands one.
        gl.VertexAttribPointer(static_cast<GLuint>(a), layout[a].size, GL_FLOAT, GL_FALSE, stride,
                               reinterpret_cast<const void*>(static_cast<uintptr_t>(layout[a].offset)));
    }
    // Unbinding keeps later index buffer binds from being recorded in this mesh.
    gl.BindVertexArray(0);
    return store_mesh(m);
}

// Returns 0 when nothing was stored. Normals, texture coordinates and colours may be null;
// positions and indices may not.
unsigned CleanRenderer::mesh_upload_lit(int n, const float* pos, const float* nrm, const float* uv,
                                        const float* col, int index_count, const uint16_t* indices) {
    if (!pos || !indices || n < 1 || index_count < 1 || !gl.GenVertexArrays) return 0;
    // An index past the last vertex would have draws fetch beyond the vertex buffer.
    for (int i = 0; i < index_count; ++i)
        if (indices[i] >= n) return 0;
    std::vector<float> v(static_cast<size_t>(n) * 12);
    for (int i = 0; i < n; ++i) {
        float* o = &v[static_cast<size_t>(i) * 12];
        for (int c = 0; c < 3; ++c) o[c] = pos[3 * i + c];
        // A missing normal array gives straight-up normals (0, 1, 0); below, missing texture
        // coordinates become 0 and missing colours opaque white.
        for (int c = 0; c < 3; ++c) o[3 + c] = nrm ? nrm[3 * i + c] : (c == 1 ? 1.0f : 0.0f);
        for (int c = 0; c < 2; ++c) o[6 + c] = uv ? uv[2 * i + c] : 0.0f;
        for (int c = 0; c < 4; ++c) o[8 + c] = col ? col[4 * i + c] : 1.0f;
    }
    // Sizes are in floats and offsets in bytes. The twelve floats packed above make the stride of
    // 48: the normal follows three floats at 12, the texture coordinate six at 24, the colour
    // eight at 32. This table and the packing loop must change together.
    static const MeshAttribute kLayout[4] = {{3, 0}, {3, 12}, {2, 24}, {4, 32}};
    return upload_mesh_buffers(v, n, index_count, indices, kLayout, 4, 48);
}

// Colours are required here, unlike in the lit upload. The derived normals need to live just until
// mesh_upload_lit has copied them into its interleaved array.
unsigned CleanRenderer::mesh_upload(int n, const float* pos, const float* col, int index_count,
                                    const uint16_t* indices) {
    if (n < 1 || index_count < 1 || !pos || !col || !indices) return 0;
    const std::vector<float> nrm = mesh_smooth_normals(n, pos, index_count, indices);
    return mesh_upload_lit(n, pos, nrm.data(), nullptr, col, index_count, indices);
}

// An unknown or already freed id is ignored. The GL objects go before the entry, since the entry
// holds their names.
void CleanRenderer::mesh_free(unsigned id) {
    auto it = meshes.find(id);
    if (it == meshes.end()) return;
    GlMesh& m = it->second;
    if (m.ibo) gl.DeleteBuffers(1, &m.ibo);
    if (m.vbo) gl.DeleteBuffers(1, &m.vbo);
    if (m.vao) gl.DeleteVertexArrays(1, &m.vao);
    meshes.erase(it);
}

void CleanRenderer::release_meshes() {
    for (auto& [id, m] : meshes) {
        // The entry points are tested too, so a renderer whose GL functions were not loaded can
        // still drop its list.
        if (m.ibo && gl.DeleteBuffers) gl.DeleteBuffers(1, &m.ibo);
        if (m.vbo && gl.DeleteBuffers) gl.DeleteBuffers(1, &m.vbo);
        if (m.vao && gl.DeleteVertexArrays) gl.DeleteVertexArrays(1, &m.vao);
    }
    meshes.clear();
}

// Fills a state with the default lighting and the given fog. The view-projection matrix is passed
// as the complete transform, which holds as long as the model matrix a new MeshDrawState starts
// with is the identity.
void CleanRenderer::mesh_draw(unsigned id, const float* view_proj, const float* cam, float fog_r, float fog_g,
                              float fog_b, float fog_far) {
    if (!view_proj || !cam) return;
    MeshDrawState s;
    for (int i = 0; i < 16; ++i) s.view_proj[i] = view_proj[i];
    for (int c = 0; c < 3; ++c) {
        s.cam[c] = cam[c];
        s.sun[c] = kDefaultSun[c];
        s.sunrgb[c] = kDefaultSunRgb[c];
        s.amb[c] = kDefaultAmb[c];
    }
    s.fogrgb[0] = fog_r;
    s.fogrgb[1] = fog_g;
    s.fogrgb[2] = fog_b;
    s.fogfar = fog_far;
    s.tex = 0;
    s.alpha = 1.0f;
    draw_mesh(id, view_proj, s.model, s);
}

void CleanRenderer::mesh_draw_state(unsigned id, const MeshDrawState& state) {
    float mvp[16];
    // The model matrix applies first and the view-projection second, the same operand order as in
    // mesh_draw_shadow.
    mat_mul(state.view_proj, state.model, mvp);
    draw_mesh(id, mvp, state.model, state);
}

void CleanRenderer::draw_mesh(unsigned id, const float* mvp, const float* model, const MeshDrawState& s) {
    auto it = meshes.find(id);
    if (it == meshes.end() || !mesh_prog.id) return;
    const GlMesh& m = it->second;
    gl.UseProgram(mesh_prog.id);
    gl.UniformMatrix4fv(u(mesh_prog, "u_mvp"), 1, GL_FALSE, mvp);
    gl.UniformMatrix4fv(u(mesh_prog, "u_model"), 1, GL_FALSE, model);
    // Takes the upper left 3x3 of the column-major model matrix, leaving out elements 12 to 14, so
    // that translation does not shift normals.
    const float nmat[9] = {model[0], model[1], model[2], model[4], model[5], model[6], model[8], model[9], model[10]};
    gl.UniformMatrix3fv(u(mesh_prog, "u_nmat"), 1, GL_FALSE, nmat);
    gl.Uniform3f(u(mesh_prog, "u_cam"), s.cam[0], s.cam[1], s.cam[2]);
    gl.Uniform3f(u(mesh_prog, "u_sun"), s.sun[0], s.sun[1], s.sun[2]);
    gl.Uniform3f(u(mesh_prog, "u_sunrgb"), s.sunrgb[0], s.sunrgb[1], s.sunrgb[2]);
    gl.Uniform3f(u(mesh_prog, "u_amb"), s.amb[0], s.amb[1], s.amb[2]);
    gl.Uniform3f(u(mesh_prog, "u_fogrgb"), s.fogrgb[0], s.fogrgb[1], s.fogrgb[2]);
    gl.Uniform1f(u(mesh_prog, "u_fogfar"), s.fogfar);
    gl.Uniform1f(u(mesh_prog, "u_alpha"), s.alpha);
    // Texture 0 and an id no longer in the cel list both end up untextured. The white texture is
    // still bound then, so the sampler has a valid image.
    auto cel = s.tex ? cels.find(s.tex) : cels.end();
    gl.ActiveTexture(GL_TEXTURE0);
    if (cel != cels.end()) {
        gl.Uniform1i(u(mesh_prog, "u_has_tex"), 1);
        gl.BindTexture(GL_TEXTURE_2D, cel->second.tex);
    } else {
        gl.Uniform1i(u(mesh_prog, "u_has_tex"), 0);
        gl.BindTexture(GL_TEXTURE_2D, white_texture);
    }
    gl.Uniform1i(u(mesh_prog, "u_tex"), 0);
    gl.BindVertexArray(m.vao);
    gl.DrawElements(GL_TRIANGLES, static_cast<GLsizei>(m.index_count), GL_UNSIGNED_SHORT, nullptr);
}

void CleanRenderer::mesh_draw_shadow(unsigned id, const float* model, const float* view_proj, const float* light,
                                     float plane_y, float alpha) {
    auto it = meshes.find(id);
    if (it == meshes.end() || !model || !view_proj || !light || !shadow_prog.id) return;
    // A light that cannot be projected onto the plane draws no shadow at all.
    if (!shadow_light_usable(light)) return;
    float s[16], sm[16], mvp[16];
    shadow_projection(light, plane_y, s);
    // From right to left: the model places the mesh, s flattens it onto the plane at plane_y, and
    // view_proj takes it to the screen.
    mat_mul(s, model, sm);
    mat_mul(view_proj, sm, mvp);
    gl.UseProgram(shadow_prog.id);
    gl.UniformMatrix4fv(u(shadow_prog, "u_mvp"), 1, GL_FALSE, mvp);
    gl.Uniform1f(u(shadow_prog, "u_alpha"), alpha);
    // The shadow lies in the receiving plane, so it leaves depth unwritten, and the negative
    // offset pulls it slightly nearer to keep the two surfaces from flickering through each other.
    gl.DepthMask(GL_FALSE);
    gl.Enable(GL_POLYGON_OFFSET_FILL);
    gl.PolygonOffset(-1.0f, -1.0f);
    if (stencil_available) {
        gl.Enable(GL_STENCIL_TEST);
        // A pixel passes while its stencil is 0 and is then raised to 1, so further triangles over
        // it fail. As frame_begin does the clearing, shadows of other meshes in the same frame do
        // not darken that pixel again either.
        gl.StencilFunc(GL_EQUAL, 0, 0xFF);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_INCR);
    }
    gl.BindVertexArray(it->second.vao);
    gl.DrawElements(GL_TRIANGLES, static_cast<GLsizei>(it->second.index_count), GL_UNSIGNED_SHORT, nullptr);
    if (stencil_available) gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_POLYGON_OFFSET_FILL);
    gl.DepthMask(GL_TRUE);
}

}  // namespace tessel
