// CleanRenderer: command-list triangle batches. Emulates the guest's
// texture sampling, blend modes, depth unit (separate pass and write
// conditions, depth window, depth-buffer-as-destination) and the SSB-split
// weighted mix on top of the command-list program.
#include <cmath>
#include <cstdio>

#include "graphics/gl/clean_renderer.h"
#include "graphics/gl/clean_renderer_shaders.h"

namespace tessel {

namespace {

// Origin corner plus extent in target pixels, so the far edges are x + w and y + h.
struct Rect {
    float x, y, w, h;
};

// Red sits in bits 16 to 23, green in 8 to 15 and blue in 0 to 7. With tab_alpha, only bits 24 to
// 30 count and are still divided by 255, so 0x40 in the top byte gives about 0.251 and bit 31 has
// no effect. Without it alpha is 0.
void unpack_color(uint32_t word, float out[4], bool tab_alpha) {
    out[0] = static_cast<float>((word >> 16) & 0xFF) / 255.0f;
    out[1] = static_cast<float>((word >> 8) & 0xFF) / 255.0f;
    out[2] = static_cast<float>(word & 0xFF) / 255.0f;
    out[3] = tab_alpha ? static_cast<float>((word >> 24) & 0x7F) / 255.0f : 0.0f;
}

// Gathers every second bit from first_bit into a three-bit set. The pass condition starts at bit 0
// and the write condition at bit 1, interleaved: a z_control of 0x17 gives a pass set of 7 and a
// write set of 1.
unsigned compare_set(uint32_t zcntl, unsigned first_bit) {
    return ((zcntl >> first_bit) & 1u) | (((zcntl >> (first_bit + 2)) & 1u) << 1) |
           (((zcntl >> (first_bit + 4)) & 1u) << 2);
}

// Modes that read a source image from unit 2; clt_draw drops the draw when that image's cel is not
// in the map.
bool is_db_mode(int m) { return m == 7 || m == 9 || m == 10 || m == 13; }

}  // namespace

// Changes the texture bound to the active unit, so t must be bound there first. The fields in t
// mirror the GL state and suppress redundant calls; code that sets a parameter directly must
// update them too, or a later call will skip a change that is needed.
void CleanRenderer::sync_sampler(GlTex& t, uint32_t min_f, uint32_t mag_f, uint32_t ws, uint32_t wt, int max_level) {
    if (t.min_filter != min_f) {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(min_f));
        t.min_filter = min_f;
    }
    if (t.mag_filter != mag_f) {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(mag_f));
        t.mag_filter = mag_f;
    }
    if (t.wrap_s != ws) {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(ws));
        t.wrap_s = ws;
    }
    if (t.wrap_t != wt) {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(wt));
        t.wrap_t = wt;
    }
    if (t.max_level != max_level) {
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, max_level);
        t.max_level = max_level;
    }
}

// Settles every rejection before it touches GL state, so a refused draw leaves no half-set
// bindings. Then it binds units, sets uniforms, uploads the vertices and runs the pass routine
// under a scissor: once inside the depth window with the depth test, and once for each band around
// it without. A draw without z_test runs the routine once under the normal scissor.
void CleanRenderer::clt_draw(const CltVertex* vertices, unsigned vertex_count, bool strip, bool textured,
                             unsigned cel, float tw_guest, float th_guest, bool blend, CltDiscard discard,
                             CltDepth depth, CltTextureSampling sampling, CltBlendState bs, bool list) {
    // 1. Rejections.
    if (!vertices || vertex_count < 3 || vertex_count > 65536 || !(tw_guest > 0.0f) || !(th_guest > 0.0f)) return;
    if (!clt_prog.id) return;
    // 2. Diagnostics.
    if (bs.source_over_note && clt_blend_note_source_over())
        std::fprintf(stderr, "[clt-blend] source-over approximation draw a=%#x b=%#x alu=%#x\n", bs.a_decoded.raw,
                     bs.b_decoded.raw, bs.alu_raw);
    // 3. Mode.
    int mode = bs.mode;
    // Mode 0 carries no choice of its own, so the blend flag decides between 1 and 0. Everything
    // below must use this local mode, not bs.mode.
    if (mode == 0) mode = blend ? 1 : 0;
    if (bs.rgb_equation_note && (mode == 12 || mode == 13) && clt_blend_note_rgb_equation())
        std::fprintf(stderr,
                     "[clt-blend] RGB equation evaluated; unavailable framebuffer alpha/SSB, written alpha uses "
                     "TEXALPHA (selector=%#x)\n",
                     bs.dest_alpha_raw);
    const bool db_mode = is_db_mode(mode);
    // 4. Destination-blend source modes.
    if (mode == 7 || mode == 9 || mode == 10)
        if (!blend || !textured || bs.rgb_equation_note) return;
    // Both features read their coordinates from the vertex's single mask_u/mask_v pair, so they
    // cannot be combined in one draw.
    if (db_mode && discard.separate_ssb_uv) return;

    const uint32_t object_ssb_cel = bs.ssb_mask_cel;
    const bool split_flag = bs.mix_needs_ssb != 0;
    const bool tab_on = bs.tab_enabled != 0;

    // 5. Unit 0.
    GLuint tex0 = white_texture;
    // Fraction of the cel covered by one repeat, with 1.0 for the whole cel. A u_size of 64 on a
    // cel 256 wide gives 0.25.
    float period[2] = {1.0f, 1.0f};
    int sharp = 0, feedback = 0;
    GlTex* t0 = nullptr;
    // The wanted sampler state is only collected here. It is applied after the mask and source
    // lookups and the vertex checks, any of which can still refuse the draw.
    uint32_t t0_min = 0, t0_mag = 0, t0_ws = 0, t0_wt = 0;
    int t0_max_level = 0;
    if (textured) {
        auto it = cels.find(cel);
        // A missing cel refuses the draw; the white texture serves untextured draws only.
        if (it == cels.end()) return;
        t0 = &it->second;
        tex0 = t0->tex;
        // The recorded source size wins when it is positive; otherwise the texture's own size is
        // used. u_size and v_size are measured against this extent.
        const int ext_u = t0->source_w > 0 ? t0->source_w : t0->w;
        const int ext_v = t0->source_h > 0 ? t0->source_h : t0->h;
        const bool rep_u = sampling.width_covers_u_size != 0, rep_v = sampling.height_covers_v_size != 0;
        t0_ws = rep_u ? GL_REPEAT : GL_CLAMP_TO_EDGE;
        t0_wt = rep_v ? GL_REPEAT : GL_CLAMP_TO_EDGE;
        // A repeat over fewer texels than the cel has; a size of 0 repeats
        // the whole cel (a zero period would make every coordinate NaN).
        if (rep_u && ext_u > 0 && sampling.u_size >= 1 && sampling.u_size < static_cast<uint32_t>(ext_u))
            period[0] = static_cast<float>(sampling.u_size) / static_cast<float>(ext_u);
        if (rep_v && ext_v > 0 && sampling.v_size >= 1 && sampling.v_size < static_cast<uint32_t>(ext_v))
            period[1] = static_cast<float>(sampling.v_size) / static_cast<float>(ext_v);
        // filter0 selects minification, filter1 the blend between mip levels and filter2
        // magnification. address_mode is used as the highest mip level, and 0 turns mipmapping
        // off.
        const uint8_t min_sel = sampling.filter0, mip_sel = sampling.filter1, mag_sel = sampling.filter2;
        const uint8_t lod = sampling.address_mode;
        // Snapshots keep the filters the draw asked for, whatever the user's filtering settings
        // are.
        const bool override_filter = (texture_filter_linear || anisotropy >= 2) && !t0->snapshot;
        // In the GL names the first word filters within a level and the last one between levels.
        // With min_sel 1 and mip_sel 0 on a mipmapped cel, the result is GL_LINEAR_MIPMAP_NEAREST.
        if (!override_filter) {
            if (!t0->mipmapped || lod == 0)
                t0_min = min_sel ? GL_LINEAR : GL_NEAREST;
            else if (mip_sel == 0)
                t0_min = min_sel ? GL_LINEAR_MIPMAP_NEAREST : GL_NEAREST_MIPMAP_NEAREST;
            else
                t0_min = min_sel ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_LINEAR;
            t0_mag = mag_sel ? GL_LINEAR : GL_NEAREST;
        } else {
            // The override forces linear filtering within a level but still honours mip_sel
            // between levels, and a lod of 0 still means no mipmaps.
            t0_min = (t0->mipmapped && lod != 0) ? (mip_sel ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR_MIPMAP_NEAREST)
                                                 : GL_LINEAR;
            t0_mag = GL_LINEAR;
            sharp = texture_filter_sharp ? 1 : 0;
        }
        // Caps the chain at the requested level: a lod of 3 lets levels 0 to 3 be sampled.
        t0_max_level = t0->mipmapped ? lod : 0;
        feedback = t0->snapshot ? 1 : 0;
    }
    // 6. Unit 1, the SSB mask.
    const uint32_t mask_cel = object_ssb_cel ? object_ssb_cel : discard.ssb_mask_cel;
    bool use_mask = discard.ssb != 0;
    // A mask marked as needed for blending only is bound just when something reads it: the tab
    // stage, modes 12 and 13, or the split mix of mode 6.
    if (object_ssb_cel != 0 && (!bs.object_ssb_for_blend_only || tab_on || mode == 12 || mode == 13 ||
                                (split_flag && mode == 6)))
        use_mask = true;
    // Without an object mask, the split mix falls back to the discard mask cel chosen above.
    if (object_ssb_cel == 0 && split_flag && mode == 6) use_mask = true;
    GlTex* t1 = nullptr;
    if (use_mask) {
        auto it = cels.find(mask_cel);
        if (it == cels.end()) return;
        t1 = &it->second;
    }
    // 7. Unit 2, the source image: its colours are the secondary cel; the
    // draw's db_source_cel then holds the source's SSB and alpha planes.
    const uint32_t source_colour = bs.secondary_cel ? bs.secondary_cel : bs.db_source_cel;
    // With secondary cel 5, db_source_cel 9 and no source_ssb_cel, colours come from 5 and planes
    // from 9. Without a secondary cel, 9 supplies the colours and there are no planes.
    const uint32_t source_planes = bs.source_ssb_cel ? bs.source_ssb_cel : (bs.secondary_cel ? bs.db_source_cel : 0u);
    GlTex* t2 = nullptr;
    if (db_mode) {
        auto it = cels.find(source_colour);
        if (it == cels.end()) return;
        t2 = &it->second;
    }
    GlTex* t3 = nullptr;
    // This lookup runs in every mode, so a nonzero planes cel that is missing refuses the draw
    // even when the mode reads no source image.
    if (source_planes) {
        auto it = cels.find(source_planes);
        if (it == cels.end()) return;
        t3 = &it->second;
    }
    // 8. Vertices.
    const float tpw = target_w, tph = target_h;
    // Guest units to target pixels: a guest width of 640 on a 1280 pixel target gives 2. The check
    // at the top keeps both divisors above zero and also rejects NaN.
    const float sx = tpw / tw_guest, sy = tph / th_guest;
    const bool use_mask_uv = db_mode || discard.separate_ssb_uv;
    verts.resize(vertex_count);
    // Stays true only if every vertex has exactly the colour tested in the loop; one different
    // vertex rules out the depth-as-destination path.
    bool dest_color = true;
    for (unsigned i = 0; i < vertex_count; ++i) {
        const CltVertex& v = vertices[i];
        const float f[10] = {v.x, v.y, v.u, v.v, v.r, v.g, v.b, v.a, v.mask_u, v.mask_v};
        // One non-finite value refuses the whole batch, mask coordinates included even when this
        // draw does not use them.
        for (float x : f)
            if (!std::isfinite(x)) return;
        float z = v.w;  // depth
        // Depth is clamped to 0..1 and then mapped to GL clip range, so 0.25 becomes -0.5. The
        // default depth range of 0 to 1 maps it back to 0.25.
        z = z < 0.0f ? 0.0f : (z > 1.0f ? 1.0f : z);
        // A q that is zero, negative or not finite becomes 1.0, which means no perspective
        // correction, instead of refusing the draw.
        const float pw = (std::isfinite(v.q) && v.q > 0.0f) ? v.q : 1.0f;
        Vert2D& o = verts[i];
        o = Vert2D{v.x * sx, v.y * sy, 2.0f * z - 1.0f, pw, v.u, v.v, v.r, v.g, v.b, v.a,
                   use_mask_uv ? v.mask_u : v.u, use_mask_uv ? v.mask_v : v.v};
        if (!(v.r == 0.484375f && v.g == 1.0f && v.b == 1.0f && v.a == 1.0f)) dest_color = false;
    }
    // Units now that nothing can reject the draw.
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, tex0);
    if (t0) {
        sync_sampler(*t0, t0_min, t0_mag, t0_ws, t0_wt, t0_max_level);
        // The last value set is kept per texture, so the call is made only when the anisotropy
        // setting has changed since.
        if (anisotropy >= 2 && !t0->snapshot && t0->max_anisotropy != static_cast<float>(anisotropy)) {
            gl.TexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY, static_cast<float>(anisotropy));
            t0->max_anisotropy = static_cast<float>(anisotropy);
        }
    }
    gl.ActiveTexture(GL_TEXTURE1);
    // Units without a cel get the white texture, so no sampler is left pointing at a texture from
    // an earlier draw.
    gl.BindTexture(GL_TEXTURE_2D, t1 ? t1->tex : white_texture);
    if (t1)
        sync_sampler(*t1, GL_NEAREST, GL_NEAREST, sampling.width_covers_u_size ? GL_REPEAT : GL_CLAMP_TO_EDGE,
                     sampling.height_covers_v_size ? GL_REPEAT : GL_CLAMP_TO_EDGE, 0);
    gl.ActiveTexture(GL_TEXTURE2);
    gl.BindTexture(GL_TEXTURE_2D, t2 ? t2->tex : white_texture);
    if (t2) sync_sampler(*t2, GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE, GL_CLAMP_TO_EDGE, 0);
    gl.ActiveTexture(GL_TEXTURE3);
    gl.BindTexture(GL_TEXTURE_2D, t3 ? t3->tex : white_texture);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    // The two calls above bypass sync_sampler, so the cached filters are brought into line here.
    if (t3) t3->min_filter = t3->mag_filter = GL_NEAREST;
    gl.ActiveTexture(GL_TEXTURE0);

    // 9-10. Clip rectangle and depth window.
    const Rect R = scissor_enabled ? Rect{scissor_rect[0], scissor_rect[1], scissor_rect[2], scissor_rect[3]}
                                   : Rect{0, 0, tpw, tph};
    // Stays empty without z_test, and also when the window misses the clip rectangle, because
    // negative extents are raised to zero below.
    Rect inside{0, 0, 0, 0};
    std::vector<Rect> bands;
    if (depth.z_test) {
        const float wx0 = depth.z_window_x0 * sx, wx1 = depth.z_window_x1 * sx;
        const float wy0 = depth.z_window_y0 * sy, wy1 = depth.z_window_y1 * sy;
        const float ix0 = std::max(R.x, wx0), ix1 = std::min(R.x + R.w, wx1);
        const float iy0 = std::max(R.y, wy0), iy1 = std::min(R.y + R.h, wy1);
        inside = Rect{ix0, iy0, std::max(ix1 - ix0, 0.0f), std::max(iy1 - iy0, 0.0f)};
        // With discard_z_flag set, pixels outside the window are not drawn at all. Otherwise up to
        // four bands cover the rest of the clip without overlap, so no pixel is blended twice. A
        // 640x480 clip with a window of x 100..500 and y 80..400 gives 640x80 above and below,
        // 100x320 at the left and 140x320 at the right.
        if (!depth.discard_z_flag && R.w > 0 && R.h > 0) {
            const float rb = R.y + R.h, rr = R.x + R.w;
            const float top_end = std::min(wy0, rb);
            if (top_end > R.y) bands.push_back(Rect{R.x, R.y, R.w, top_end - R.y});
            const float bot_start = std::max(wy1, R.y);
            if (rb > bot_start) bands.push_back(Rect{R.x, bot_start, R.w, rb - bot_start});
            // When the window misses the clip vertically, the top or bottom band already covers
            // all of it and side bands would have no height.
            if (inside.h > 0) {
                const float le = std::min(wx0, rr);
                if (le > R.x) bands.push_back(Rect{R.x, inside.y, le - R.x, inside.h});
                const float rs = std::max(wx1, R.x);
                if (rr > rs) bands.push_back(Rect{rs, inside.y, rr - rs, inside.h});
            }
        }
    }
    // 11-12. Program and uniforms.
    const int* U = clt_uniforms;
    // Uniform calls write to the current program, so this has to come before them.
    gl.UseProgram(clt_prog.id);
    gl.Uniform2f(U[U_RES], tpw, tph);
    gl.Uniform1i(U[U_TEX], 0);
    gl.Uniform1i(U[U_SSB_MASK], 1);
    gl.Uniform1i(U[U_SECONDARY_SOURCE], 2);
    gl.Uniform1i(U[U_SOURCE_SSB], 3);
    gl.Uniform1i(U[U_HAS_SOURCE_SSB], source_planes != 0);
    gl.Uniform1i(U[U_HAS_OBJECT_SSB], object_ssb_cel != 0 || discard.ssb != 0);
    gl.Uniform1i(U[U_DSB_SELECT], static_cast<GLint>(bs.ssb_control_raw));
    gl.Uniform1i(U[U_DISCARD_SSB], discard.ssb != 0);
    gl.Uniform1i(U[U_DISCARD_ALPHA], discard.alpha != 0);
    gl.Uniform1i(U[U_DISCARD_RGB], discard.rgb != 0);
    gl.Uniform1i(U[U_SEPARATE_SSB_UV], discard.separate_ssb_uv != 0);
    gl.Uniform1i(U[U_BLEND_MODE], mode);
    gl.Uniform1i(U[U_DITHER_ENABLE], bs.dither_enabled != 0);
    gl.Uniform1i(U[U_DITHER_A], static_cast<GLint>(bs.dither_a));
    gl.Uniform1i(U[U_DITHER_B], static_cast<GLint>(bs.dither_b));
    gl.Uniform1i(U[U_TAB_ALPHA_COLOR], bs.tab_alpha_color != 0);
    // -1 marks the tab stage as off. Otherwise bit 20 is added to the control word to report that
    // an object mask cel is present.
    gl.Uniform1i(U[U_TAB_CONTROL],
                 tab_on ? static_cast<GLint>(bs.tab_control | (object_ssb_cel ? (1u << 20) : 0u)) : -1);
    float c[4];
    unpack_color(bs.tab_constant0, c, true);
    gl.Uniform4f(U[U_TAB_CONSTANT0], c[0], c[1], c[2], c[3]);
    unpack_color(bs.tab_constant1, c, true);
    gl.Uniform4f(U[U_TAB_CONSTANT1], c[0], c[1], c[2], c[3]);
    // Other modes leave these uniforms at their earlier values, so the shader may rely on them
    // only in modes 12 and 13.
    if (mode == 12 || mode == 13) {
        const CltGeneralDsb& d = bs.dsb;
        gl.Uniform1i(U[U_DSB_HAS_SSB], object_ssb_cel != 0);
        gl.Uniform1i(U[U_DSB_A], static_cast<GLint>(d.a_control));
        gl.Uniform1i(U[U_DSB_B], static_cast<GLint>(d.b_control));
        gl.Uniform1i(U[U_DSB_ALU], static_cast<GLint>(d.alu_control));
        gl.Uniform1i(U[U_DSB_SRC_ALPHA], static_cast<GLint>(d.src_alpha_control));
        gl.Uniform1i(U[U_DSB_DEST_ALPHA], static_cast<GLint>(d.dest_alpha_control));
        const std::pair<int, uint32_t> colours[] = {{U_DSB_CONSTANT, d.constant},       {U_DSB_A0, d.a_coefficient0},
                                                    {U_DSB_A1, d.a_coefficient1},       {U_DSB_B0, d.b_coefficient0},
                                                    {U_DSB_B1, d.b_coefficient1}};
        for (auto& [loc, word] : colours) {
            unpack_color(word, c, false);
            gl.Uniform4f(U[loc], c[0], c[1], c[2], c[3]);
        }
        // Two alpha constants are packed in one word, at bits 16 and 0: 0x00800040 gives about
        // 0.502 in x and 0.251 in y.
        gl.Uniform4f(U[U_DSB_ALPHA], static_cast<float>((d.dest_alpha_constants >> 16) & 0xFF) / 255.0f,
                     static_cast<float>(d.dest_alpha_constants & 0xFF) / 255.0f, 0.0f, 0.0f);
    }
    // The twelve weights form four RGB triples: a and b for the first pass, then a and b for the
    // second. Draws that are not split use only the first pair.
    const float* a_w0 = &bs.weights[0];
    const float* b_w0 = &bs.weights[3];
    const float* a_w1 = &bs.weights[6];
    const float* b_w1 = &bs.weights[9];
    gl.Uniform3f(U[U_BLEND_CONST], bs.blend_const[0], bs.blend_const[1], bs.blend_const[2]);
    gl.Uniform3f(U[U_BLEND_WEIGHT], a_w0[0], a_w0[1], a_w0[2]);
    gl.Uniform1i(U[U_DB_SOURCE_LINEAR], bs.db_source_linear != 0);
    gl.Uniform1f(U[U_DB_SOURCE_HEIGHT], bs.db_source_height);
    gl.Uniform1i(U[U_FEEDBACK_SOURCE], feedback);
    gl.Uniform1i(U[U_SSB_KEEP], 0);
    gl.Uniform2f(U[U_UV_PERIOD], period[0], period[1]);
    gl.Uniform1i(U[U_SHARP], sharp);
    const bool split = mode == 6 && split_flag && t1 != nullptr;
    // 13. Upload.
    gl.BindVertexArray(vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, vbo);
    gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(vertex_count * sizeof(Vert2D)), verts.data(),
                  GL_DYNAMIC_DRAW);
    // 14. Blending.
    const CltGlBlendPlan plan = clt_gl_blend_plan(mode);
    gl.BlendFuncSeparate(plan.src_rgb, plan.dst_rgb, plan.src_alpha, plan.dst_alpha);
    if (plan.set_blend_color) gl.BlendColor(b_w0[0], b_w0[1], b_w0[2], 1.0f);
    if (plan.enable)
        gl.Enable(GL_BLEND);
    else
        gl.Disable(GL_BLEND);
    // Must follow the switch above, since gl.Enable(GL_BLEND) turns blending on for every draw
    // buffer, including attachment 1.
    targets.gl.Disablei(GL_BLEND, 1);

    // list takes precedence over strip; with neither set the vertices form a fan.
    const GLenum prim = list ? GL_TRIANGLES : (strip ? GL_TRIANGLE_STRIP : GL_TRIANGLE_FAN);
    // 15. Draw range.
    auto draw_range = [&](GLint first, GLsizei n, int pass, GLenum p) {
        // Pass 1 uses the first weight pair and pass 2 the second. Pass 1 need not set the a
        // weight, because it is already loaded and is put back after each split draw.
        if (split) {
            gl.Uniform1i(U[U_SSB_KEEP], pass);
            if (pass == 2) {
                gl.Uniform3f(U[U_BLEND_WEIGHT], a_w1[0], a_w1[1], a_w1[2]);
                gl.BlendColor(b_w1[0], b_w1[1], b_w1[2], 1.0f);
            } else if (pass == 1) {
                gl.BlendColor(b_w0[0], b_w0[1], b_w0[2], 1.0f);
            }
        }
        gl.DrawArrays(p, first, n);
        ++draw_calls_;
        if (split) {
            gl.Uniform1i(U[U_SSB_KEEP], 0);
            gl.Uniform3f(U[U_BLEND_WEIGHT], a_w0[0], a_w0[1], a_w0[2]);
            gl.BlendColor(b_w0[0], b_w0[1], b_w0[2], 1.0f);
        }
    };
    // Every colour or depth step of a split draw goes through here, so that both halves of the mix
    // are drawn over the same vertices.
    auto split_aware = [&](GLint first, GLsizei n, GLenum p) {
        if (split) {
            draw_range(first, n, 1, p);
            draw_range(first, n, 2, p);
        } else {
            draw_range(first, n, 0, p);
        }
    };
    // 16. Depth plan.
    const uint32_t pass_fn = clt_depth_function(compare_set(depth.z_control, 0));
    // A write set of 0 means the depth never gets written, which is why it cancels write_needed
    // below.
    const unsigned write_set = compare_set(depth.z_control, 1);
    const uint32_t write_fn = clt_depth_function(write_set);
    const bool write_needed = depth.z_test && depth.z_write && write_set != 0;
    // One draw can test and write when both functions agree. GEQUAL with GREATER, or LEQUAL with
    // LESS, also qualifies: they differ only at equal depth, where a write stores the value
    // already there. A split draw is excluded because its second pass would be tested against
    // depth written by its first.
    const bool single = write_needed && !split &&
                        (pass_fn == write_fn || (pass_fn == GL_GEQUAL && write_fn == GL_GREATER) ||
                         (pass_fn == GL_LEQUAL && write_fn == GL_LESS));
    // 17. Depth-buffer-as-destination idiom.
    const bool as_destination =
        depth.z_aliases_destination && !textured && !blend && !write_needed && dest_color;
    // Lays down colour with depth writes off, so the write pass that may follow compares against
    // the depth this pass saw.
    auto test_pass = [&](bool on, GLint first, GLsizei n, GLenum p) {
        if (on) {
            gl.Enable(GL_DEPTH_TEST);
            gl.DepthFunc(pass_fn);
        } else {
            gl.Disable(GL_DEPTH_TEST);
        }
        gl.DepthMask(GL_FALSE);
        split_aware(first, n, p);
    };
    // Updates depth alone, with colour masked off. The test stays enabled because GL writes no
    // depth while it is disabled.
    auto write_pass = [&](GLint first, GLsizei n, GLenum p) {
        gl.Enable(GL_DEPTH_TEST);
        gl.DepthFunc(write_fn);
        gl.DepthMask(GL_TRUE);
        gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        split_aware(first, n, p);
        gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    };
    const GLsizei count = static_cast<GLsizei>(vertex_count);
    // 20. Pass routine.
    auto pass_routine = [&](bool depth_on) {
        if (as_destination) {
            gl.Enable(GL_STENCIL_TEST);
            // Stencil clears obey the write mask, so it must be fully open before the clear. The
            // clear is also limited to the current scissor rectangle.
            gl.StencilMask(0xFF);
            const GLint zero = 0;
            targets.gl.ClearBufferiv(GL_STENCIL, 0, &zero);
            gl.StencilFunc(GL_ALWAYS, 1, 0xFF);
            // Marks with 1 each pixel that passes the depth test in the colour pass, which is the
            // set the second step writes depth to.
            gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
            test_pass(depth_on, 0, count, prim);
            gl.StencilMask(0);
            gl.StencilFunc(GL_EQUAL, 1, 0xFF);
            gl.StencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
            const double d = 16383.0 / 16384.0;
            // An equal near and far value flattens the geometry, so each marked pixel receives the
            // same depth of about 0.99994 whatever its vertices hold.
            targets.gl.DepthRange(d, d);
            gl.Enable(GL_DEPTH_TEST);
            gl.DepthFunc(GL_ALWAYS);
            gl.DepthMask(GL_TRUE);
            gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            draw_range(0, count, 0, prim);
            gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            // The vertex depth mapping relies on this range, so it must be back in place before
            // the next draw.
            targets.gl.DepthRange(0.0, 1.0);
            gl.StencilMask(0xFF);
            gl.Disable(GL_STENCIL_TEST);
        } else if (!depth_on) {
            test_pass(false, 0, count, prim);
        } else if (single) {
            gl.Enable(GL_DEPTH_TEST);
            gl.DepthFunc(pass_fn);
            gl.DepthMask(GL_TRUE);
            draw_range(0, count, 0, prim);
        } else if (write_needed && vertex_count > 3 && (list || strip)) {
            // Each triangle is tested and then written before the next, so later triangles see the
            // depth of earlier ones. A list of 6 vertices gives 2 rounds; a strip of 5 gives 3,
            // starting at vertices 0, 1 and 2.
            for (unsigned first = 0; first + 3 <= vertex_count; first += list ? 3 : 1) {
                const GLenum p = list ? GL_TRIANGLES : GL_TRIANGLE_STRIP;
                test_pass(true, static_cast<GLint>(first), 3, p);
                write_pass(static_cast<GLint>(first), 3, p);
            }
        } else {
            // Fans and single triangles take this path when a separate write is needed: the whole
            // batch is tested, then the whole batch is written.
            test_pass(true, 0, count, prim);
            if (write_needed) write_pass(0, count, prim);
        }
    };
    // 21. Under the clip.
    if (!depth.z_test) {
        restore_scissor_state();
        pass_routine(false);
    } else {
        if (inside.w > 0 && inside.h > 0) {
            apply_scissor_rect(inside.x, inside.y, inside.w, inside.h);
            pass_routine(true);
        }
        // The bands lie outside the depth window, so they are drawn with the depth test off.
        for (const Rect& b : bands) {
            if (b.w <= 0 || b.h <= 0) continue;
            apply_scissor_rect(b.x, b.y, b.w, b.h);
            pass_routine(false);
        }
    }
    // 22. Restore.
    if (plan.reset_after) gl.BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    restore_scissor_state();
    // Leaves blending on, the depth test off and depth writes on, whatever this draw used. The
    // depth mask matters beyond drawing, because depth clears obey it as well.
    gl.Enable(GL_BLEND);
    gl.Disable(GL_DEPTH_TEST);
    gl.DepthMask(GL_TRUE);
}

}  // namespace tessel
