// CleanRenderer: frame begin and presentation, 2D quads, scissor and clears.
#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "graphics/gl/clean_renderer.h"

namespace tessel {

namespace {

// Reinterprets the 32 bits as an IEEE float and clamps it to 0..1. NaN and infinities become 0, so
// 0x3F000000 gives 0.5 while 0xBF800000, which is -1, gives 0.
float bits_to_unit(unsigned bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) return 0.0f;
    return f < 0.0f ? 0.0f : (f > 1.0f ? 1.0f : f);
}

// The environment variable, when set, overrides the flag in both directions. Its first character
// alone decides: an empty value or one starting with 0 turns persistence off, so 01 is off and 1
// is on.
bool persistence_on(bool persist_targets) {
    const char* v = std::getenv("M2_CLT_PERSIST_TARGET");
    if (v) return v[0] != '\0' && v[0] != '0';
    return persist_targets;
}

}  // namespace

bool CleanRenderer::persistence_active() const { return persistence_on(persist_targets); }

// The viewport is refreshed first, since the window rectangle handed to the target pool is copied
// from it.
void CleanRenderer::bind_frame_target(float r, float g, float b) {
    update_viewport_from_window(true);
    targets.window_x = viewport_x;
    targets.window_y = viewport_y;
    targets.window_w = viewport_w;
    targets.window_h = viewport_h;
    targets.clear_color[0] = r;
    targets.clear_color[1] = g;
    targets.clear_color[2] = b;
    const int tw = static_cast<int>(target_w), th = static_cast<int>(target_h);
    if (targets.width == tw && targets.height == th) {
        targets.bind_active();
    } else {
        // The pool has one width and height for its targets, so a new size means releasing them.
        // The active key is saved before the release and selected again once the new size is set,
        // so that drawing goes on under the same key.
        const uint32_t keep = targets.active;
        if (targets.loaded()) targets.release_all();
        targets.width = tw;
        targets.height = th;
        if (keep) targets.select(keep);
        targets.bind_active();
    }
}

// The order matters: the targets are sized and bound, then cleared, then waiting pictures are
// restored, which the clear would otherwise wipe, and the self-test scene is drawn last.
void CleanRenderer::frame_begin(float r, float g, float b) {
    bind_frame_target(r, g, b);
    const int tw = static_cast<int>(target_w), th = static_cast<int>(target_h);
    gl.Viewport(0, 0, tw, th);
    gl.ClearColor(r, g, b, 1.0f);
    // The frame's depth clear value is set here every frame: a guest depth
    // clear (clt_clear_z) leaves its own value behind.
    gl.ClearDepth(targets.clear_depth);
    // With persistence on, frames after the first keep their colour planes and clear just depth
    // and stencil. The first frame has nothing to keep, and the self-test takes the full clear.
    if (!selftest && first_frame_done && persistence_on(persist_targets)) {
        gl.Clear(GL_DEPTH_BUFFER_BIT | (stencil_available ? GL_STENCIL_BUFFER_BIT : 0));
    } else {
        gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | (stencil_available ? GL_STENCIL_BUFFER_BIT : 0));
        // glClear gives both colour planes the same colour, so the second plane gets its own value
        // afterwards. Its green 1 is what clt_clear_color stores there for an alpha of 1.
        const float ssb_clear[4] = {0.0f, 1.0f, 0.0f, 1.0f};
        if (targets.active && targets.targets.count(targets.active)) targets.gl.ClearBufferfv(GL_COLOR, 1, ssb_clear);
    }
    first_frame_done = true;
    restore_pending_pictures();
    if (selftest) {
        ++selftest_frame;
        render_selftest_scene(selftest_frame - 1);
    }
}

void CleanRenderer::frame_present() {
    const int tw = static_cast<int>(target_w), th = static_cast<int>(target_h);
    // A presentation before any frame start has no self-test frame to dump;
    // one repeated without a new frame start keeps the file already written.
    if (selftest && selftest_frame > 0 && selftest_written != selftest_frame - 1 && tw > 0 && th > 0) {
        selftest_written = selftest_frame - 1;
        std::vector<uint8_t> px(static_cast<size_t>(tw) * th * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(0, 0, tw, th, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        std::error_code ec;
        std::filesystem::create_directories(selftest_dir, ec);
        char number[16];
        std::snprintf(number, sizeof number, "%04d", selftest_frame - 1);
        const std::string name = selftest_dir + "/m2clean_selftest_" + number + ".ppm";
        if (FILE* f = std::fopen(name.c_str(), "wb")) {
            std::fprintf(f, "P6\n%d %d\n255\n", tw, th);
            std::vector<uint8_t> rgb(static_cast<size_t>(tw) * 3);
            // GL returns the bottom row first and PPM starts with the top one, so rows are written
            // from th - 1 down to 0, dropping the alpha byte of each pixel.
            for (int y = th - 1; y >= 0; --y) {
                for (int x = 0; x < tw; ++x)
                    std::memcpy(&rgb[static_cast<size_t>(x) * 3], &px[(static_cast<size_t>(y) * tw + x) * 4], 3);
                std::fwrite(rgb.data(), 1, rgb.size(), f);
            }
            std::fclose(f);
            std::printf("[gfx] selftest frame -> %s\n", name.c_str());
        }
    }
    // A retained image takes precedence over the rendered target: the target is then not composed,
    // and the image is drawn into the window area further down.
    const bool has_direct = direct_display_rgba != nullptr || !presented_rgba.empty();
    const uint32_t shown = targets.present ? targets.present : targets.active;
    auto it = targets.targets.find(shown);
    if (shown && it != targets.targets.end()) {
        // The scissor test also limits framebuffer clears and blits, so a rectangle left enabled
        // would cut the borders and the picture.
        const bool scissor_was = glIsEnabled(GL_SCISSOR_TEST);
        gl.Disable(GL_SCISSOR_TEST);
        if (targets.window_x != 0 || targets.window_y != 0) {
            targets.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
            const float black[4] = {0, 0, 0, 1};
            targets.gl.ClearBufferfv(GL_COLOR, 0, black);
        }
        const int ww = targets.window_w < 1 ? targets.width : targets.window_w;
        const int wh = targets.window_h < 1 ? targets.height : targets.window_h;
        if (!has_direct) {
            if (ww == targets.width && wh == targets.height)
                targets.compose(it->second, shown, 0, targets.window_x, targets.window_y);
            else
                targets.present_scaled(it->second, shown, ww, wh);
        }
        targets.gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        if (scissor_was) gl.Enable(GL_SCISSOR_TEST);
    }
    gl.Disable(GL_DEPTH_TEST);
    gl.Disable(GL_SCISSOR_TEST);
    // Quad coordinates stay in target pixels while the viewport is the window area, so a quad of
    // target_w by target_h fills that area whatever its size.
    gl.Viewport(viewport_x, viewport_y, viewport_w, viewport_h);
    const uint32_t* img = direct_display_rgba ? direct_display_rgba
                                              : (presented_rgba.empty() ? nullptr : presented_rgba.data());
    if (img) {
        const int iw = direct_display_width, ih = direct_display_height;
        const uint64_t hash = direct_display_hash;
        bool ok = true;
        // The uploaded image is reused while its hash and size stay the same. A hash of 0
        // identifies nothing and forces a new upload, and the old cel is freed first.
        if (display_cel == 0 || hash == 0 || hash != display_cel_hash || iw != display_cel_width ||
            ih != display_cel_height) {
            if (display_cel) cel_free(display_cel);
            display_cel = cel_upload_rgba_ex_hashed(iw, ih, img, false, false, hash);
            display_cel_hash = hash;
            display_cel_width = iw;
            display_cel_height = ih;
            ok = display_cel != 0;
        }
        if (ok) {
            const float W = static_cast<float>(tw), H = static_cast<float>(th);
            // Enlarges the quad so that the middle 576x432 of the image fills the view. For a
            // 1152x864 target it starts at -64, -48 and measures 1280x960, leaving 32 columns and
            // 24 rows of the image outside on each side.
            if (crop_overscan && iw == 640 && ih == 480)
                cel_blit(display_cel, -32.0f * W / 576.0f, -24.0f * H / 432.0f, 640.0f * W / 576.0f,
                         480.0f * H / 432.0f, 1, 1, 1, 1);
            else
                cel_blit(display_cel, 0, 0, W, H, 1, 1, 1, 1);
        }
    }
    gl.Viewport(0, 0, tw, th);
    if (window) SDL_GL_SwapWindow(window);
}

// ---- scissor ---------------------------------------------------------------

void CleanRenderer::apply_scissor_rect(float x, float y, float w, float h) {
    const int ix = static_cast<int>(x);
    int iw = static_cast<int>(w), ih = static_cast<int>(h);
    // Callers measure y from the top and GL from the bottom: with target_h 480, y 100 and h 50 the
    // GL rectangle starts at 330.
    const int iy = static_cast<int>(target_h - y - h);
    if (iw < 0) iw = 0;
    if (ih < 0) ih = 0;
    gl.Scissor(ix, iy, iw, ih);
    gl.Enable(GL_SCISSOR_TEST);
}

// The rectangle is remembered as well as applied, so that restore_scissor_state can bring it back
// after code that switches the GL scissor test directly.
void CleanRenderer::scissor(float x, float y, float w, float h) {
    if (w < 0) w = 0;
    if (h < 0) h = 0;
    scissor_enabled = true;
    scissor_rect[0] = x;
    scissor_rect[1] = y;
    scissor_rect[2] = w;
    scissor_rect[3] = h;
    apply_scissor_rect(x, y, w, h);
}

void CleanRenderer::scissor_disable() {
    scissor_enabled = false;
    gl.Disable(GL_SCISSOR_TEST);
}

void CleanRenderer::restore_scissor_state() {
    if (scissor_enabled)
        apply_scissor_rect(scissor_rect[0], scissor_rect[1], scissor_rect[2], scissor_rect[3]);
    else
        gl.Disable(GL_SCISSOR_TEST);
}

// ---- 2D quads --------------------------------------------------------------

void CleanRenderer::draw_quad_2d(GLuint texture, float x, float y, float w, float h, float r, float g, float b,
                                 float a, bool sharp) {
    // Corners run top left, top right, bottom left, bottom right, the order a four-vertex strip
    // needs to cover the rectangle. Texture row 0 lies at the top edge.
    const Vert2D q[4] = {
        {x, y, 0, 1, 0, 0, r, g, b, a, 0, 0},
        {x + w, y, 0, 1, 1, 0, r, g, b, a, 1, 0},
        {x, y + h, 0, 1, 0, 1, r, g, b, a, 0, 1},
        {x + w, y + h, 0, 1, 1, 1, r, g, b, a, 1, 1},
    };
    // Depth testing and writing are both switched on again after the draw, whatever they were
    // before it.
    if (quad_owns_depth) {
        gl.Disable(GL_DEPTH_TEST);
        gl.DepthMask(GL_FALSE);
    }
    gl.UseProgram(clt_prog.id);
    gl.Uniform2f(clt_uniforms[U_RES], target_w, target_h);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.Uniform1i(clt_uniforms[U_TEX], 0);
    // Uniforms keep their values in the program between draws, so modes left by earlier draws with
    // it are reset here before a plain quad is drawn.
    for (int uu : {U_DISCARD_SSB, U_DISCARD_ALPHA, U_DISCARD_RGB, U_BLEND_MODE, U_DITHER_ENABLE, U_TAB_ALPHA_COLOR,
                   U_DB_SOURCE_LINEAR, U_FEEDBACK_SOURCE})
        gl.Uniform1i(clt_uniforms[uu], 0);
    gl.Uniform1i(clt_uniforms[U_TAB_CONTROL], -1);
    gl.Uniform3f(clt_uniforms[U_BLEND_CONST], 0, 0, 0);
    gl.Uniform1f(clt_uniforms[U_DB_SOURCE_HEIGHT], 0);
    gl.Uniform2f(clt_uniforms[U_UV_PERIOD], 1, 1);
    gl.Uniform1i(clt_uniforms[U_SHARP], sharp ? 1 : 0);
    gl.BindVertexArray(vao);
    gl.BindBuffer(GL_ARRAY_BUFFER, vbo);
    gl.BufferData(GL_ARRAY_BUFFER, sizeof q, q, GL_DYNAMIC_DRAW);
    gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    if (quad_owns_depth) {
        gl.Enable(GL_DEPTH_TEST);
        gl.DepthMask(GL_TRUE);
    }
}

void CleanRenderer::fill_rect(float x, float y, float w, float h, float r, float g, float b, float a) {
    if (!clt_prog.id) return;
    draw_quad_2d(white_texture, x, y, w, h, r, g, b, a, false);
}

void CleanRenderer::cel_blit(unsigned cel, float x, float y, float w, float h, float r, float g, float b, float a) {
    auto it = cels.find(cel);
    if (it == cels.end() || !clt_prog.id) return;
    GlTex& t = it->second;
    bool sharp = false;
    // The filter setting concerns the presented image alone; other cels keep the filters they
    // have. A nonzero value selects linear sampling, and 2 also asks for the sharp variant. The
    // cached filter fields spare repeated GL calls.
    if (cel == display_cel && bitmap_filter != 0) {
        gl.BindTexture(GL_TEXTURE_2D, t.tex);
        if (t.min_filter != GL_LINEAR) {
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
            t.min_filter = GL_LINEAR;
        }
        if (t.mag_filter != GL_LINEAR) {
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
            t.mag_filter = GL_LINEAR;
        }
        sharp = bitmap_filter == 2;
    }
    draw_quad_2d(t.tex, x, y, w, h, r, g, b, a, sharp);
}

// ---- clears ----------------------------------------------------------------

void CleanRenderer::clt_clear_z(unsigned depth_bits) {
    if (!gl.Clear) return;
    const float d = bits_to_unit(depth_bits);
    // glClear obeys the depth mask, so with writes off the depth buffer would stay unchanged. The
    // mask is left on.
    gl.DepthMask(GL_TRUE);
    gl.ClearDepth(d);
    gl.Clear(GL_DEPTH_BUFFER_BIT);
}

void CleanRenderer::clt_clear_color(unsigned r, unsigned g, unsigned b, unsigned a) {
    if (!gl.Clear) return;
    // Clears honour the scissor test, so the remembered rectangle is put back first to bound this
    // one.
    restore_scissor_state();
    if (!targets.active || !targets.targets.count(targets.active)) return;
    const float c[4] = {bits_to_unit(r), bits_to_unit(g), bits_to_unit(b), bits_to_unit(a)};
    // The second plane carries the alpha in its green channel, so the two attachments need
    // different values and are cleared one by one.
    const float s[4] = {0.0f, c[3], 0.0f, 1.0f};
    targets.gl.ClearBufferfv(GL_COLOR, 0, c);
    targets.gl.ClearBufferfv(GL_COLOR, 1, s);
}

}  // namespace tessel
