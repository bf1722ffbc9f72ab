// CleanRenderer: read-backs of targets and of the presented frame,
// snapshots of target regions into cels, uploads into and copies between
// targets.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "graphics/gl/clean_renderer.h"

namespace tessel {

namespace {
// Swaps row i with row h - 1 - i in place. With h = 5 rows 0 and 4 and rows 1 and 3 change places,
// and the middle row stays.
void flip_rows(uint32_t* px, int w, int h) {
    for (int i = 0; i < h / 2; ++i)
        std::swap_ranges(px + static_cast<size_t>(i) * w, px + static_cast<size_t>(i + 1) * w,
                         px + static_cast<size_t>(h - 1 - i) * w);
}
}  // namespace

bool CleanRenderer::grab_clt_target_rgba(unsigned key, uint32_t* out, int w, int h) {
    return targets.read(key, out, w, h);
}

// Looks for the picture in the same order as frame_present: the direct image, then the retained
// copy, then the presented target. With no presented target it reads the framebuffer currently
// bound for reading.
bool CleanRenderer::grab_presented_rgba(uint32_t* out, int w, int h) {
    const uint32_t* img = direct_display_rgba ? direct_display_rgba
                                              : (presented_rgba.empty() ? nullptr : presented_rgba.data());
    if (img && out) {
        const int sw = direct_display_width, sh = direct_display_height;
        // The length behind a bare pointer is unknown, so the size check below can reject just the
        // retained vector; a direct image must really hold the stated width times height.
        const size_t avail = direct_display_rgba ? SIZE_MAX : presented_rgba.size();
        if (w >= 1 && h >= 1 && sw >= 1 && sh >= 1 && static_cast<size_t>(sw) * sh <= avail) {
            for (int y = 0; y < h; ++y) {
                // Nearest sampling rounded down: for 480 source rows and 240 wanted, row 100 comes
                // from row 200. The product is taken in 64 bits so that large sizes do not
                // overflow.
                const int sy = static_cast<int>(static_cast<int64_t>(sh) * y / h);
                for (int x = 0; x < w; ++x)
                    out[static_cast<size_t>(y) * w + x] =
                        img[static_cast<size_t>(sy) * sw + static_cast<int>(static_cast<int64_t>(sw) * x / w)];
            }
            return true;
        }
        if (!(w >= 1 && h >= 1) && targets.present == 0) return false;
        if (w >= 1 && h >= 1) return false;  // size of the retained image unknown or inconsistent
    }
    if (targets.present == 0) {
        // This path does not resample, so the requested size must be exactly the render size.
        if (!out || w < 1 || h < 1 || w != static_cast<int>(target_w) || h != static_cast<int>(target_h))
            return false;
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // Older errors are drained first, so that the check after the read reports on the read
        // itself.
        while (glGetError() != GL_NO_ERROR) {}
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out);
        if (glGetError() != GL_NO_ERROR) return false;
        flip_rows(out, w, h);
        return true;
    }
    if (!targets.read(targets.present, out, w, h)) return false;
    // at() throws for a missing key, so this lookup depends on the read above having succeeded.
    const CltScanoutRect& r = targets.targets.at(targets.present).scanout;
    if (clt_scanout_scales(r, w, h)) {
        // The clipped part is copied out first because the stretched view is written back into the
        // same buffer and would overwrite rows still to be sampled.
        std::vector<uint32_t> clip(static_cast<size_t>(r.clip_width) * r.clip_height);
        for (int j = 0; j < r.clip_height; ++j)
            std::copy_n(out + static_cast<size_t>(r.y + j) * w + r.x, r.clip_width,
                        clip.begin() + static_cast<ptrdiff_t>(j) * r.clip_width);
        for (int j = 0; j < r.view_height; ++j) {
            // Samples at pixel centres. For 240 clip rows shown on 480, rows 0 and 1 take 240 * 1
            // / 960 and 240 * 3 / 960, both 0, row 2 takes 1, and row 479 takes 239, the last one.
            const int64_t cy = static_cast<int64_t>(r.clip_height) * (2 * j + 1) / (2 * static_cast<int64_t>(r.view_height));
            for (int i = 0; i < r.view_width; ++i) {
                const int64_t cx = static_cast<int64_t>(r.clip_width) * (2 * i + 1) / (2 * static_cast<int64_t>(r.view_width));
                out[static_cast<size_t>(r.y + j) * w + r.x + i] = clip[static_cast<size_t>(cy) * r.clip_width + cx];
            }
        }
    }
    return true;
}

// Reads a rectangle given from the top left and returns its rows top first. The rectangle must lie
// wholly inside the target; nothing is clipped. Both framebuffer bindings are put back on success
// and on failure.
bool CleanRenderer::read_window(unsigned key, uint32_t* out, int x, int y, int w, int h, bool metadata) {
    auto it = targets.targets.find(key);
    if (it == targets.targets.end() || !out || w < 1 || h < 1) return false;
    const int W = targets.width, H = targets.height;
    if (x < 0 || y < 0 || x + w > W || y + h > H) return false;
    GLint prev_read = 0, prev_draw = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &prev_read);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &prev_draw);
    const bool ms = targets.samples > 1;
    // GL counts rows from the bottom: with H 480, y 100 and h 50 the read starts at row 330.
    int rx = x, ry = H - y - h;
    if (ms) {
        if (!targets.resolve_window(key, x, y, w, h, metadata)) {
            targets.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, prev_read);
            targets.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, prev_draw);
            return false;
        }
        targets.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, targets.resolve_fbo);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
        // resolve_window leaves the requested window at the origin of the resolve framebuffer,
        // with rows already top first, which is why the flip at the end is skipped for
        // multisampled targets.
        rx = ry = 0;
    } else {
        targets.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, it->second.framebuffer);
        glReadBuffer(metadata ? GL_COLOR_ATTACHMENT1 : GL_COLOR_ATTACHMENT0);
    }
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    while (glGetError() != GL_NO_ERROR) {}
    glReadPixels(rx, ry, w, h, GL_RGBA, GL_UNSIGNED_BYTE, out);
    const GLenum err = glGetError();
    // The read buffer choice belongs to the framebuffer object, so a metadata read would otherwise
    // leave later reads of this target on the second plane.
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    targets.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, prev_read);
    targets.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, prev_draw);
    if (err != GL_NO_ERROR) return false;
    if (!ms) flip_rows(out, w, h);
    return true;
}

bool CleanRenderer::grab_clt_target_window_rgba(unsigned key, uint32_t* out, int x, int y, int w, int h) {
    return read_window(key, out, x, y, w, h, false);
}

bool CleanRenderer::grab_clt_target_window_metadata(unsigned key, uint32_t* out, int x, int y, int w, int h) {
    return read_window(key, out, x, y, w, h, true);
}

unsigned CleanRenderer::clt_snapshot_target_cel(unsigned key, int x, int y, int w, int h, int out_w, int out_h,
                                                bool /*flag*/) {
    // The output size becomes the size of the cel, so it is checked before any GL object is made.
    if (out_w < 1 || out_h < 1) return 0;
    return snapshot_target(key, x, y, w, h, out_w, out_h, false);
}

unsigned CleanRenderer::clt_snapshot_target_ssb_cel(unsigned key, int x, int y, int w, int h, int out_w,
                                                    int out_h) {
    if (out_w < 1 || out_h < 1) return 0;
    return snapshot_target(key, x, y, w, h, out_w, out_h, true);
}

// Copies a region of one plane into a new texture and registers it as a cel, with row 0 at the
// top. Returns 0 on failure, after deleting the texture.
unsigned CleanRenderer::snapshot_target(unsigned key, int x, int y, int w, int h, int out_w, int out_h,
                                        bool metadata) {
    if (!gl.GenTextures || !targets.loaded()) return 0;
    // With hires_effects the texture keeps the resolution of the region while the cel still
    // reports the requested size. A 1280x960 region asked for as 320x240 gives a 1280x960 texture
    // in a 320x240 cel.
    const int tw = hires_effects ? (w >= 1 ? w : out_w) : out_w;
    const int th = hires_effects ? (h >= 1 ? h : out_h) : out_h;
    GLuint tex = 0;
    gl.GenTextures(1, &tex);
    if (!tex) return 0;
    gl.BindTexture(GL_TEXTURE_2D, tex);
    // The default minification filter expects mipmaps, which this texture does not have, so
    // sampling would find it incomplete.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    auto it = targets.targets.find(key);
    const int W = targets.width, H = targets.height;
    if (it == targets.targets.end() || w < 1 || h < 1 || x < 0 || y < 0 || x + w > W || y + h > H) {
        gl.DeleteTextures(1, &tex);
        return 0;
    }
    // One framebuffer is made on first use and shared by later snapshots; just its attachment
    // changes.
    if (!targets.snapshot_fbo) targets.gl.GenFramebuffers(1, &targets.snapshot_fbo);
    if (!targets.snapshot_fbo) {
        gl.DeleteTextures(1, &tex);
        return 0;
    }
    // Blits are limited by the scissor test of the drawing side, so an enabled rectangle would
    // leave parts of the new texture unwritten.
    const bool scissor_was = glIsEnabled(GL_SCISSOR_TEST);
    gl.Disable(GL_SCISSOR_TEST);
    bool ok = true;
    targets.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, targets.snapshot_fbo);
    targets.gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    if (targets.gl.CheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) ok = false;
    if (ok) {
        if (targets.samples > 1) {
            // Resolve first in every multisampled case (keeps the orientation).
            if (!targets.resolve_window(key, x, y, w, h, metadata)) {
                ok = false;
            } else {
                targets.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, targets.resolve_fbo);
                glReadBuffer(GL_COLOR_ATTACHMENT0);
                // The resolve uses framebuffer bindings of its own, so the snapshot is bound for
                // drawing again before the blit.
                targets.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, targets.snapshot_fbo);
                targets.gl.BlitFramebuffer(0, 0, w, h, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            }
        } else {
            targets.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, it->second.framebuffer);
            glReadBuffer(metadata ? GL_COLOR_ATTACHMENT1 : GL_COLOR_ATTACHMENT0);
            // The source rows run backwards, from H - y down to H - y - h, which turns the picture
            // over: with H 480, y 100 and h 50, rows 380 down to 330 land on 0 upwards.
            targets.gl.BlitFramebuffer(x, H - y, x + w, H - y - h, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        }
    }
    // Runs on failure too: the source gets its colour plane back as read buffer, the texture is
    // detached so that the shared framebuffer no longer refers to it, and the active target is
    // bound again.
    targets.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, it->second.framebuffer);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    targets.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, targets.snapshot_fbo);
    targets.gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
    targets.bind_active();
    if (scissor_was) gl.Enable(GL_SCISSOR_TEST);
    if (!ok) {
        gl.DeleteTextures(1, &tex);
        return 0;
    }
    GlTex t;
    t.w = out_w;
    t.h = out_h;
    t.tex = tex;
    t.snapshot = 1;
    return enter_cel(t);
}

// Replaces both planes of a target, creating it through select if needed, and then returns to the
// target that was active. The picture must have exactly the render size; restore_target_picture
// resamples others beforehand.
void CleanRenderer::clt_target_upload_rgba(unsigned key, const uint32_t* pixels, int w, int h) {
    if (key == 0 || !pixels || w != static_cast<int>(target_w) || h != static_cast<int>(target_h)) return;
    if (!clt_prog.id) return;
    const uint32_t prev = targets.active;
    if (!targets.select(key)) return;
    // Blending or a scissor rectangle would mix or cut the pixels, which have to arrive unchanged
    // over the full area.
    gl.Disable(GL_BLEND);
    gl.Disable(GL_SCISSOR_TEST);
    if (unsigned c = cel_upload_rgba_ex_hashed(w, h, pixels, false, false, 0)) {
        cel_blit(c, 0, 0, static_cast<float>(w), static_cast<float>(h), 1, 1, 1, 1);
        cel_free(c);
    }
    restore_scissor_state();
    std::vector<uint32_t> meta(static_cast<size_t>(w) * h);
    // Moves the alpha byte into green and sets alpha to full, the layout clt_clear_color gives
    // this plane: 0x80402010 becomes 0xFF008000.
    for (size_t i = 0; i < meta.size(); ++i) meta[i] = ((pixels[i] >> 16) & 0xFF00u) | 0xFF000000u;
    if (unsigned c = cel_upload_rgba_ex_hashed(w, h, meta.data(), false, false, 0)) {
        gl.Disable(GL_BLEND);
        gl.Disable(GL_SCISSOR_TEST);
        // Fragment output 0 (the cel's colour) goes to the SSB/alpha plane.
        const GLenum only1[2] = {GL_COLOR_ATTACHMENT1, GL_NONE};
        targets.gl.DrawBuffers(2, only1);
        cel_blit(c, 0, 0, static_cast<float>(w), static_cast<float>(h), 1, 1, 1, 1);
        // The draw buffer list is stored in the framebuffer object, so both planes must be enabled
        // again or later draws to this target would miss the colour plane.
        const GLenum both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
        targets.gl.DrawBuffers(2, both);
        cel_free(c);
        restore_scissor_state();
    }
    if (prev)
        targets.select(prev);
    else {
        // Key 0 means that no target was active, a state set directly here instead of through
        // select.
        targets.active = 0;
        targets.bind_active();
    }
}

bool CleanRenderer::grab_target_picture(unsigned key, uint32_t* out, int w, int h) {
    // A picture still waiting for the first frame is the target's picture.
    for (const PendingPicture& p : pending_pictures)
        if (p.key == key) {
            if (!out || w < 1 || h < 1) return false;
            centre_resample_rgba(p.rgba.data(), p.w, p.h, out, w, h);
            return true;
        }
    return ICelBlitterBackend::grab_target_picture(key, out, w, h);
}

// True means the picture was drawn or, before the first frame, queued; drawing then happens in
// restore_pending_pictures.
bool CleanRenderer::restore_target_picture(unsigned key, const uint32_t* rgba, int w, int h) {
    if (key == 0 || !rgba || w < 1 || h < 1 || !clt_prog.id) return false;
    if (targets.width < 1 || targets.height < 1) {
        // No frame has sized the pool yet: the target is made at its first.
        std::erase_if(pending_pictures, [key](const PendingPicture& p) { return p.key == key; });
        // The pixels are copied, as the caller's buffer need not last until the first frame. The
        // erase above keeps one picture per key, the latest.
        pending_pictures.push_back({key, w, h, std::vector<uint32_t>(rgba, rgba + static_cast<size_t>(w) * h)});
        return true;
    }
    const int tw = targets.width, th = targets.height;
    if (tw == w && th == h) {
        clt_target_upload_rgba(key, rgba, w, h);
    } else {
        std::vector<uint32_t> sized(static_cast<size_t>(tw) * th);
        centre_resample_rgba(rgba, w, h, sized.data(), tw, th);
        clt_target_upload_rgba(key, sized.data(), tw, th);
    }
    // The upload reports no result, so success is judged by whether the target now exists.
    return targets.targets.count(key) != 0;
}

void CleanRenderer::restore_pending_pictures() {
    if (pending_pictures.empty() || targets.width < 1 || targets.height < 1) return;
    // The list is moved out before the loop because restore_target_picture can itself change
    // pending_pictures. A picture that fails is reported and dropped, not tried again.
    std::vector<PendingPicture> pending = std::move(pending_pictures);
    pending_pictures.clear();
    for (const PendingPicture& p : pending)
        if (!restore_target_picture(p.key, p.rgba.data(), p.w, p.h))
            std::fprintf(stderr, "[%s] save-state picture of target %#x could not be restored\n", log_tag, p.key);
}

void CleanRenderer::clt_target_copy(unsigned src, unsigned dst) {
    auto from = targets.targets.find(src);
    if (from == targets.targets.end()) return;
    // The source counts as used now, so that a full pool making room for the
    // destination releases another target rather than the one to copy.
    from->second.last_use = ++targets.use_clock;
    // A destination not drawn yet is made here, so that it shows the copy when
    // it is first selected (as in the software renderer); the active target
    // stays as it was.
    if (targets.targets.find(dst) == targets.targets.end()) {
        const uint32_t prev = targets.active;
        const bool made = targets.select(dst);
        if (prev) {
            targets.select(prev);
        } else {
            targets.active = 0;
            targets.bind_active();
        }
        if (!made) return;
    }
    // Both are looked up again because select may have added or released targets, which can
    // invalidate the earlier iterator.
    auto s = targets.targets.find(src);
    auto d = targets.targets.find(dst);
    if (s == targets.targets.end() || d == targets.targets.end()) return;
    const int W = targets.width, H = targets.height;
    targets.gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s->second.framebuffer);
    targets.gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, d->second.framebuffer);
    // A blit writes its one read buffer to all enabled draw buffers, so the planes are copied in
    // two passes with the other output off; a single pass would put colour into both.
    for (int plane = 0; plane < 2; ++plane) {
        const GLenum att = GL_COLOR_ATTACHMENT0 + plane;
        glReadBuffer(att);
        const GLenum draw[2] = {plane == 0 ? att : GL_NONE, plane == 1 ? att : GL_NONE};
        targets.gl.DrawBuffers(2, draw);
        targets.gl.BlitFramebuffer(0, 0, W, H, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    // Read and draw buffer choices stay with the two framebuffers, so the defaults are set again
    // before the active target is bound.
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    const GLenum both[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    targets.gl.DrawBuffers(2, both);
    targets.bind_active();
}

}  // namespace tessel
