/*
 * Draws into off-screen framebuffers chosen by key and copies the displayed one to the window.
 * load_procs comes first, since loaded() gates the GL work; select then creates or reuses a target
 * and makes it active, and bind_active returns to it after a helper has moved the binding. compose
 * and present_scaled go through the resolve framebuffer or a scale buffer where the samples or the
 * scan-out rectangle ask for it. The targets share one size, sample count and depth-stencil
 * buffer, which select does not compare on reuse, so release_all must come before a change of
 * these.
 */
#include "graphics/gl/clean_renderer_targets.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

namespace tessel {

namespace {
// Capacity lines of every pool in the process share one budget.
std::atomic<unsigned> g_capacity_lines{0};
constexpr unsigned kCapacityLineCap = 16;
// Incomplete framebuffers have a budget of their own, so a run of capacity lines cannot silence
// them.
std::atomic<unsigned> g_incomplete_lines{0};
constexpr unsigned kIncompleteLineCap = 16;
}  // namespace

// Clip and view must both fit from the same origin and differ in size, or there is nothing to
// zoom. On 1280x720, a 640x360 clip with a 1280x720 view at 0,0 gives true; equal sizes give
// false.
bool clt_scanout_scales(const CltScanoutRect& r, int w, int h) {
    if (r.x < 0 || r.y < 0) return false;
    if (r.clip_width < 1 || r.clip_height < 1 || r.view_width < 1 || r.view_height < 1) return false;
    // Subtracting from w avoids the overflow that r.x + r.clip_width could cause; r.x is known to
    // be non-negative by now.
    if (r.clip_width > w - r.x || r.view_width > w - r.x) return false;
    if (r.clip_height > h - r.y || r.view_height > h - r.y) return false;
    return r.clip_width != r.view_width || r.clip_height != r.view_height;
}

bool GlCltTargets::load_procs() {
    const GlProcRow rows[] = {
        TESSEL_GL_PROC_ROW(gl, GenFramebuffers),        TESSEL_GL_PROC_ROW(gl, DeleteFramebuffers),
        TESSEL_GL_PROC_ROW(gl, BindFramebuffer),        TESSEL_GL_PROC_ROW(gl, CheckFramebufferStatus),
        TESSEL_GL_PROC_ROW(gl, FramebufferRenderbuffer), TESSEL_GL_PROC_ROW(gl, FramebufferTexture2D),
        TESSEL_GL_PROC_ROW(gl, BlitFramebuffer),        TESSEL_GL_PROC_ROW(gl, GenRenderbuffers),
        TESSEL_GL_PROC_ROW(gl, DeleteRenderbuffers),    TESSEL_GL_PROC_ROW(gl, BindRenderbuffer),
        TESSEL_GL_PROC_ROW(gl, RenderbufferStorage),    TESSEL_GL_PROC_ROW(gl, RenderbufferStorageMultisample),
        TESSEL_GL_PROC_ROW(gl, ClearBufferfv),          TESSEL_GL_PROC_ROW(gl, ClearBufferiv),
        TESSEL_GL_PROC_ROW(gl, StencilFunc),            TESSEL_GL_PROC_ROW(gl, StencilOp),
        TESSEL_GL_PROC_ROW(gl, StencilMask),            TESSEL_GL_PROC_ROW(gl, DepthRange),
        TESSEL_GL_PROC_ROW(gl, DrawBuffers),            TESSEL_GL_PROC_ROW(gl, Disablei),
    };
    if (gl_load_procs(rows) == nullptr) return true;
    // Dropping the pointers that did load keeps loaded() all or nothing, as it tests a single
    // entry.
    gl = Procs{};
    return false;
}

void GlCltTargets::report_capacity(const char* what, uint32_t key) {
    // fetch_add returns the count before the addition, so values 0 to 15 print and the seventeenth
    // call is the first to stay quiet.
    if (g_capacity_lines.fetch_add(1) >= kCapacityLineCap) return;
    std::fprintf(stderr,
                 "[clt-target] capacity %s requested=%#x pool=%zu/%zu active=%#x present=%#x releases=%llu "
                 "refusals=%llu\n",
                 what, key, targets.size(), kCapacity, active, present, (unsigned long long)releases,
                 (unsigned long long)refusals);
}

// Names of 0 are skipped and the names are zeroed afterwards, so a second call does nothing. The
// depth-stencil buffer stays, because the other targets are attached to it.
void GlCltTargets::delete_target(Target& t) {
    if (t.framebuffer) gl.DeleteFramebuffers(1, &t.framebuffer);
    if (t.color_rb) gl.DeleteRenderbuffers(1, &t.color_rb);
    if (t.ssb_rb) gl.DeleteRenderbuffers(1, &t.ssb_rb);
    t.framebuffer = t.color_rb = t.ssb_rb = 0;
}

// Acts on the renderbuffer bound at the time. The limit of 2 samples is the one the resolve code
// tests, so the two must stay in step.
static void storage(const GlCltTargets::Procs& gl, int samples, GLenum format, int w, int h) {
    if (samples >= 2)
        gl.RenderbufferStorageMultisample(GL_RENDERBUFFER, samples, format, w, h);
    else
        gl.RenderbufferStorage(GL_RENDERBUFFER, format, w, h);
}

// A new target enters the pool only once its framebuffer has proved complete, and active changes
// last. A failure therefore leaves the former active target in place, though an older target may
// already have been evicted to make room.
bool GlCltTargets::select(uint32_t key) {
    if (key == 0 || !loaded()) return false;
    // If the active key has lost its target, bind_active falls back to framebuffer 0 and the
    // result is false.
    if (key == active) {
        auto it = targets.find(key);
        if (it != targets.end()) it->second.last_use = ++use_clock;
        bind_active();
        return it != targets.end();
    }
    if (width < 1 || height < 1) return false;
    auto it = targets.find(key);
    if (it == targets.end()) {
        if (targets.size() > kCapacity - 1) {
            auto victim = targets.end();
            for (auto v = targets.begin(); v != targets.end(); ++v) {
                // The target being drawn and the one marked present must survive, however long ago
                // they were selected.
                if (v->first == key || v->first == active || v->first == present) continue;
                // use_clock rises with each successful selection, so the smallest last_use marks
                // the target left alone the longest.
                if (victim == targets.end() || v->second.last_use < victim->second.last_use) victim = v;
            }
            if (victim == targets.end()) {
                ++refusals;
                report_capacity("refusal", key);
                return false;
            }
            delete_target(victim->second);
            targets.erase(victim);
            ++releases;
            // The victim is already erased, so the line shows 15/16, and the key it prints is the
            // requested one, not the evicted one.
            report_capacity("release", key);
        }
        Target t;
        gl.GenFramebuffers(1, &t.framebuffer);
        gl.GenRenderbuffers(1, &t.color_rb);
        gl.BindRenderbuffer(GL_RENDERBUFFER, t.color_rb);
        // The attachments must agree in sample count, or GL reports the framebuffer as incomplete.
        storage(gl, samples, GL_RGBA8, width, height);
        gl.GenRenderbuffers(1, &t.ssb_rb);
        gl.BindRenderbuffer(GL_RENDERBUFFER, t.ssb_rb);
        storage(gl, samples, GL_RGBA8, width, height);
        bool new_depth = false;
        // The first target creates this buffer and later ones attach the same one, so depth and
        // stencil contents carry over when the target changes.
        if (depth_stencil_rb == 0) {
            gl.GenRenderbuffers(1, &depth_stencil_rb);
            gl.BindRenderbuffer(GL_RENDERBUFFER, depth_stencil_rb);
            storage(gl, samples, GL_DEPTH24_STENCIL8, width, height);
            new_depth = true;
        }
        gl.BindFramebuffer(GL_FRAMEBUFFER, t.framebuffer);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, t.color_rb);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_RENDERBUFFER, t.ssb_rb);
        const GLenum bufs[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
        // A new framebuffer writes to attachment 0 alone; without this, neither shader output nor
        // the clear below would reach the second plane.
        gl.DrawBuffers(2, bufs);
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil_rb);
        if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
            // Report and drop the target; drawing goes on into the previous binding.
            ++incomplete;
            if (g_incomplete_lines.fetch_add(1) < kIncompleteLineCap)
                std::fprintf(stderr, "[clt-target] CLT framebuffer incomplete key=%#x %dx%d samples=%d\n", key,
                             width, height, samples);
            delete_target(t);
            // Only a buffer made in this call may go; an older one is still attached to other
            // targets.
            if (new_depth) {
                gl.DeleteRenderbuffers(1, &depth_stencil_rb);
                depth_stencil_rb = 0;
            }
            bind_active();
            return false;
        }
        const bool scissor_on = glIsEnabled(GL_SCISSOR_TEST);
        // Buffer clears honour the scissor box, so a leftover one would leave part of the new
        // planes undefined.
        glDisable(GL_SCISSOR_TEST);
        gl.ClearBufferfv(GL_COLOR, 0, clear_color);
        const float ssb_clear[4] = {0.0f, 1.0f, 0.0f, 1.0f};
        gl.ClearBufferfv(GL_COLOR, 1, ssb_clear);
        // An older depth buffer holds contents shared with the other targets, so it is not cleared
        // for a newcomer.
        if (new_depth) gl.ClearBufferfv(GL_DEPTH, 0, &clear_depth);
        if (scissor_on) glEnable(GL_SCISSOR_TEST);
        it = targets.emplace(key, t).first;
    }
    it->second.last_use = ++use_clock;
    active = key;
    gl.BindFramebuffer(GL_FRAMEBUFFER, it->second.framebuffer);
    return true;
}

// Sets both the read and the draw binding. An active key of 0, or one that has left the pool,
// gives framebuffer 0, the window.
void GlCltTargets::bind_active() {
    if (!loaded()) return;
    auto it = targets.find(active);
    gl.BindFramebuffer(GL_FRAMEBUFFER, (active != 0 && it != targets.end()) ? it->second.framebuffer : 0);
}

// Needs the GL context current if the entry points are loaded. The counters and use_clock run on,
// and the next select builds fresh storage from the current width, height and samples.
void GlCltTargets::release_all() {
    if (loaded()) {
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        for (auto& [key, t] : targets) delete_target(t);
        if (snapshot_fbo) gl.DeleteFramebuffers(1, &snapshot_fbo);
        if (resolve_fbo) gl.DeleteFramebuffers(1, &resolve_fbo);
        if (resolve_rb) gl.DeleteRenderbuffers(1, &resolve_rb);
        for (auto& s : scale_buffers) {
            if (s.framebuffer) gl.DeleteFramebuffers(1, &s.framebuffer);
            if (s.color_rb) gl.DeleteRenderbuffers(1, &s.color_rb);
        }
        if (depth_stencil_rb) gl.DeleteRenderbuffers(1, &depth_stencil_rb);
    }
    targets.clear();
    snapshot_fbo = resolve_fbo = resolve_rb = 0;
    resolve_w = resolve_h = 0;
    scale_buffers.clear();
    depth_stencil_rb = 0;
    active = present = 0;
}

// Keeps one buffer per index and rebuilds it only when the size changes, so steady presentation
// allocates nothing. A rebuild leaves the new framebuffer bound, so callers bind their own
// afterwards. A later call with a higher index may resize the vector and move its elements, so
// copy the framebuffer name out before asking for another buffer.
GlCltTargets::ScaleBuffer* GlCltTargets::scale_buffer(std::size_t index, int w, int h) {
    if (w < 1 || h < 1 || !loaded()) return nullptr;
    if (scale_buffers.size() < index + 1) scale_buffers.resize(index + 1);
    ScaleBuffer& s = scale_buffers[index];
    if (s.framebuffer && s.w == w && s.h == h) return &s;
    if (s.framebuffer) gl.DeleteFramebuffers(1, &s.framebuffer);
    if (s.color_rb) gl.DeleteRenderbuffers(1, &s.color_rb);
    s = ScaleBuffer{};
    gl.GenFramebuffers(1, &s.framebuffer);
    gl.GenRenderbuffers(1, &s.color_rb);
    gl.BindRenderbuffer(GL_RENDERBUFFER, s.color_rb);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, w, h);
    gl.BindFramebuffer(GL_FRAMEBUFFER, s.framebuffer);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, s.color_rb);
    if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        gl.DeleteFramebuffers(1, &s.framebuffer);
        gl.DeleteRenderbuffers(1, &s.color_rb);
        // An empty slot makes the next call try again instead of handing out deleted names.
        s = ScaleBuffer{};
        return nullptr;
    }
    s.w = w;
    s.h = h;
    return &s;
}

// False for a single-sample pool, whose targets are read directly. A rebuild ends by binding the
// active target again, while reuse leaves the bindings untouched.
bool GlCltTargets::ensure_resolve() {
    if (samples < 2 || !loaded()) return false;
    if (resolve_fbo && resolve_w == width && resolve_h == height) return true;
    if (resolve_fbo) gl.DeleteFramebuffers(1, &resolve_fbo);
    if (resolve_rb) gl.DeleteRenderbuffers(1, &resolve_rb);
    resolve_fbo = resolve_rb = 0;
    resolve_w = resolve_h = 0;
    gl.GenFramebuffers(1, &resolve_fbo);
    gl.GenRenderbuffers(1, &resolve_rb);
    gl.BindRenderbuffer(GL_RENDERBUFFER, resolve_rb);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
    gl.BindFramebuffer(GL_FRAMEBUFFER, resolve_fbo);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, resolve_rb);
    const bool ok = gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (ok) {
        resolve_w = width;
        resolve_h = height;
    } else {
        gl.DeleteFramebuffers(1, &resolve_fbo);
        gl.DeleteRenderbuffers(1, &resolve_rb);
        resolve_fbo = resolve_rb = 0;
    }
    bind_active();
    return ok;
}

// Gives a framebuffer whose colour can be read or scaled: the target's own, or resolve_fbo after a
// copy, or 0 when there is none. The next resolve overwrites that copy. With 2 or more samples the
// read and draw bindings have moved on return.
GLuint GlCltTargets::resolved_read_fbo(uint32_t key) {
    auto it = targets.find(key);
    if (it == targets.end()) return 0;
    if (samples < 2) return it->second.framebuffer;
    if (!ensure_resolve()) return 0;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, it->second.framebuffer);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, resolve_fbo);
    // Resolving needs source and destination rectangles of equal size, so scaling has to wait for
    // a later blit.
    gl.BlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    return resolve_fbo;
}

// Leaves the window in resolve_fbo from 0,0 to w,h with its top row at GL row 0, replacing any
// earlier resolve there. x and y count from the top left, and the bindings are not restored.
bool GlCltTargets::resolve_window(uint32_t key, int x, int y, int w, int h, bool ssb_plane) {
    auto it = targets.find(key);
    if (it == targets.end() || samples < 2) return false;
    if (!ensure_resolve()) return false;
    // A multisampled source cannot be flipped while resolving on every
    // driver: resolve the window unflipped first, then flip within the
    // single-sample resolve framebuffer through a scale buffer.
    ScaleBuffer* tmp = scale_buffer(kCapacity + 1, w, h);
    if (!tmp) return false;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, it->second.framebuffer);
    glReadBuffer(ssb_plane ? GL_COLOR_ATTACHMENT1 : GL_COLOR_ATTACHMENT0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, tmp->framebuffer);
    // GL counts rows from the bottom: with height 720, y 100 and h 50, the source rows are 570 to
    // 620.
    gl.BlitFramebuffer(x, height - y - h, x + w, height - y, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // The read buffer is state of the target's framebuffer; left on attachment 1, it would make
    // later colour resolves copy the wrong plane.
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, tmp->framebuffer);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, resolve_fbo);
    // The source rows run from h down to 0, which turns the image over.
    gl.BlitFramebuffer(0, h, w, 0, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    return true;
}

// Accepts only the full target size and returns the colour plane top row first. Past the first
// check, each exit restores the caller's read and draw bindings.
bool GlCltTargets::read(uint32_t key, uint32_t* pixels, int w, int h) {
    if (!targets.count(key) || !pixels || w != width || h != height) return false;
    GLint prev_read = 0, prev_draw = 0;
    glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &prev_read);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &prev_draw);
    const GLuint fbo = resolved_read_fbo(key);
    if (!fbo) {
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, prev_read);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, prev_draw);
        return false;
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Older errors are drained first, so that the check below reports on glReadPixels alone.
    while (glGetError() != GL_NO_ERROR) {}
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    const GLenum err = glGetError();
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, prev_read);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, prev_draw);
    if (err != GL_NO_ERROR) return false;
    // GL delivers the bottom row first, so rows are swapped in pairs. With h = 5, rows 0 and 4
    // then 1 and 3 change places, and row 2 stays.
    for (int i = 0; i < h / 2; ++i)
        std::swap_ranges(pixels + (size_t)i * w, pixels + (size_t)(i + 1) * w, pixels + (size_t)(h - 1 - i) * w);
    return true;
}

// True when cropping is on and the view lies inside the target without covering all of it. The
// clip size is not checked here; callers use it only when clt_scanout_scales has accepted it.
bool GlCltTargets::crop_case(const CltScanoutRect& r) const {
    return crop_overscan && r.x >= 0 && r.y >= 0 && r.view_width >= 1 && r.view_height >= 1 &&
           r.view_width <= width - r.x && r.view_height <= height - r.y &&
           (r.view_width != width || r.view_height != height);
}

// Takes the same steps as resolved_read_fbo and likewise moves the bindings when it resolves.
GLuint GlCltTargets::source_fbo(uint32_t key) {
    auto it = targets.find(key);
    if (it == targets.end()) return 0;
    if (samples < 2) return it->second.framebuffer;
    if (!ensure_resolve()) return 0;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, it->second.framebuffer);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, resolve_fbo);
    gl.BlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    return resolve_fbo;
}

// key must be the pool key of t: two cases look the source up by key, the last reads t directly. A
// crop fills the whole W x H area, a zoom is laid over a full copy, and anything else is copied as
// it is. The read and draw bindings stay moved.
bool GlCltTargets::compose(const Target& t, uint32_t key, GLuint dst, int dst_x, int dst_y) {
    const int W = width, H = height;
    const CltScanoutRect& r = t.scanout;
    const bool scales = clt_scanout_scales(r, W, H);
    if (crop_case(r)) {
        const int cw = scales ? r.clip_width : r.view_width;
        const int ch = scales ? r.clip_height : r.view_height;
        // A multisampled target that cannot be resolved has no source: read
        // from framebuffer 0, the blit would copy the window instead.
        const GLuint src = source_fbo(key);
        if (!src) return false;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, src);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, dst);
        // The rectangle is turned into bottom-up rows: with H 720, r.y 36 and ch 648, rows 36 to
        // 684 are stretched over the full height.
        gl.BlitFramebuffer(r.x, H - r.y - ch, r.x + cw, H - r.y, dst_x, dst_y, dst_x + W, dst_y + H,
                           GL_COLOR_BUFFER_BIT, GL_LINEAR);
        return true;
    }
    if (scales) {
        const GLuint src = source_fbo(key);
        if (!src) return false;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, src);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, dst);
        gl.BlitFramebuffer(0, 0, W, H, dst_x, dst_y, dst_x + W, dst_y + H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        // Clip and view keep the same top edge. With H 720, r.y 100, clip height 200 and view
        // height 400, source rows 420 to 620 land on rows 220 to 620.
        gl.BlitFramebuffer(r.x, H - r.y - r.clip_height, r.x + r.clip_width, H - r.y, dst_x + r.x,
                           H + dst_y - r.y - r.view_height, dst_x + r.x + r.view_width, H + dst_y - r.y,
                           GL_COLOR_BUFFER_BIT, GL_NEAREST);
        return true;
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, t.framebuffer);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, dst);
    // Equal rectangles let this blit resolve a multisampled source itself, without resolve_fbo.
    gl.BlitFramebuffer(0, 0, W, H, dst_x, dst_y, dst_x + W, dst_y + H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    return true;
}

// Picks a single-sample source, brings it near the window size in steps, then does the last blit
// to the window. It ends with framebuffer 0 bound for drawing, so bind_active is needed before
// more drawing into the target. The window is left as it was when no source can be had.
void GlCltTargets::present_scaled(const Target& t, uint32_t key, int win_w, int win_h) {
    const int W = width, H = height;
    const CltScanoutRect& r = t.scanout;
    const bool scales = clt_scanout_scales(r, W, H);
    GLuint src = 0;
    int ox = 0, oy = 0, sw = W, sh = H;
    if (crop_case(r)) {
        sw = scales ? r.clip_width : r.view_width;
        sh = scales ? r.clip_height : r.view_height;
        src = resolved_read_fbo(key);
        ox = r.x;
        oy = H - r.y - sh;
    } else if (scales || samples >= 2) {
        ScaleBuffer* s0 = scale_buffer(0, W, H);
        if (!s0) return;
        if (!compose(t, key, s0->framebuffer, 0, 0)) return;
        src = s0->framebuffer;
    } else {
        src = t.framebuffer;
    }
    if (!src) return;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, src);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    size_t level = 1;
    // A linear blit blends only about 2x2 source pixels, so a large reduction in one go would skip
    // some. Going from 1920x1080 to 640x360, one halving gives 960x540, and the last blit does the
    // rest.
    while (win_w <= sw / 2 && win_h <= sh / 2 && sw > 1 && sh > 1) {
        ScaleBuffer* s = scale_buffer(level, sw / 2, sh / 2);
        if (!s) break;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, src);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s->framebuffer);
        gl.BlitFramebuffer(ox, oy, ox + sw, oy + sh, 0, 0, sw / 2, sh / 2, GL_COLOR_BUFFER_BIT, GL_LINEAR);
        src = s->framebuffer;
        // The crop origin applies to the first source only; each scale buffer starts at 0,0.
        ox = oy = 0;
        sw /= 2;
        sh /= 2;
        ++level;
    }
    // Whole-number enlargement keeps pixels sharp and even. For 1280x720 in a 3000x1700 window k
    // is 2, giving 2560x1440 before the final linear stretch. After a halving the window is no
    // larger than the source, so k is at most 1.
    const int k = std::min(win_w / std::max(sw, 1), win_h / std::max(sh, 1));
    if (k > 1) {
        // If the buffer cannot be built, the final blit stretches the unenlarged source instead.
        if (ScaleBuffer* s = scale_buffer(level, k * sw, k * sh)) {
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, src);
            gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s->framebuffer);
            gl.BlitFramebuffer(ox, oy, ox + sw, oy + sh, 0, 0, k * sw, k * sh, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            src = s->framebuffer;
            ox = oy = 0;
            sw *= k;
            sh *= k;
        }
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, src);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    gl.BlitFramebuffer(ox, oy, ox + sw, oy + sh, window_x, window_y, window_x + win_w, window_y + win_h,
                       GL_COLOR_BUFFER_BIT, (sw == win_w && sh == win_h) ? GL_NEAREST : GL_LINEAR);
}

// Repeats the attachment layout of select, so a change of formats there belongs here too. It
// leaves framebuffer 0 bound, not the active target.
bool GlCltTargets::probe_complete() {
    if (!loaded()) return false;
    GLuint fbo = 0, rb[3] = {0, 0, 0};
    gl.GenFramebuffers(1, &fbo);
    gl.GenRenderbuffers(3, rb);
    const GLenum fmt[3] = {GL_RGBA8, GL_RGBA8, GL_DEPTH24_STENCIL8};
    for (int i = 0; i < 3; ++i) {
        gl.BindRenderbuffer(GL_RENDERBUFFER, rb[i]);
        storage(gl, samples, fmt[i], 16, 16);
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rb[0]);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT1, GL_RENDERBUFFER, rb[1]);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rb[2]);
    const GLenum bufs[2] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1};
    gl.DrawBuffers(2, bufs);
    const bool ok = gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &fbo);
    gl.DeleteRenderbuffers(3, rb);
    return ok;
}

}  // namespace tessel
