// The render-target pool of the OpenGL renderers: one GL framebuffer (colour
// plane, SSB/alpha plane, shared depth-stencil) per guest frame buffer,
// keyed by the guest address, at most 16, least recently used replaced. It
// also composes or scales the displayed target into the window and reads
// targets back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "graphics/clt/clt_types.h"
#include "graphics/gl/gl_loader.h"

namespace tessel {

// Whether the clip-to-view zoom applies to a scan-out rectangle inside w x h.
bool clt_scanout_scales(const CltScanoutRect& r, int w, int h);

class GlCltTargets {
public:
    static constexpr std::size_t kCapacity = 16;

    struct Target {
        GLuint framebuffer = 0;
        GLuint color_rb = 0;
        GLuint ssb_rb = 0;
        uint64_t last_use = 0;
        CltScanoutRect scanout{};
    };
    struct ScaleBuffer {
        GLuint framebuffer = 0;
        GLuint color_rb = 0;
        int w = 0, h = 0;
    };

    std::map<uint32_t, Target> targets;
    uint32_t active = 0;
    uint32_t present = 0;
    bool crop_overscan = false;
    int window_x = 0, window_y = 0;
    int window_w = 0, window_h = 0;
    std::vector<ScaleBuffer> scale_buffers;
    GLuint depth_stencil_rb = 0;
    GLuint snapshot_fbo = 0;
    GLuint resolve_fbo = 0, resolve_rb = 0;
    int resolve_w = 0, resolve_h = 0;
    int samples = 1;
    float clear_depth = 0.0f;
    int width = 0, height = 0;
    float clear_color[4] = {0.05f, 0.07f, 0.10f, 1.0f};
    uint64_t use_clock = 0;
    uint64_t releases = 0;
    uint64_t refusals = 0;
    uint64_t incomplete = 0;  // targets dropped because their framebuffer was incomplete

    struct Procs {
        PFNGLGENFRAMEBUFFERSPROC GenFramebuffers = nullptr;
        PFNGLDELETEFRAMEBUFFERSPROC DeleteFramebuffers = nullptr;
        PFNGLBINDFRAMEBUFFERPROC BindFramebuffer = nullptr;
        PFNGLCHECKFRAMEBUFFERSTATUSPROC CheckFramebufferStatus = nullptr;
        PFNGLFRAMEBUFFERRENDERBUFFERPROC FramebufferRenderbuffer = nullptr;
        PFNGLFRAMEBUFFERTEXTURE2DPROC FramebufferTexture2D = nullptr;
        PFNGLBLITFRAMEBUFFERPROC BlitFramebuffer = nullptr;
        PFNGLGENRENDERBUFFERSPROC GenRenderbuffers = nullptr;
        PFNGLDELETERENDERBUFFERSPROC DeleteRenderbuffers = nullptr;
        PFNGLBINDRENDERBUFFERPROC BindRenderbuffer = nullptr;
        PFNGLRENDERBUFFERSTORAGEPROC RenderbufferStorage = nullptr;
        PFNGLRENDERBUFFERSTORAGEMULTISAMPLEPROC RenderbufferStorageMultisample = nullptr;
        PFNGLCLEARBUFFERFVPROC ClearBufferfv = nullptr;
        PFNGLCLEARBUFFERIVPROC ClearBufferiv = nullptr;
        decltype(&::glStencilFunc) StencilFunc = nullptr;
        decltype(&::glStencilOp) StencilOp = nullptr;
        decltype(&::glStencilMask) StencilMask = nullptr;
        decltype(&::glDepthRange) DepthRange = nullptr;
        PFNGLDRAWBUFFERSPROC DrawBuffers = nullptr;
        PFNGLDISABLEIPROC Disablei = nullptr;
    } gl;

    // Fetches the 20 framebuffer entry points; false when one is missing.
    bool load_procs();
    bool loaded() const { return gl.BindFramebuffer != nullptr; }

    // Makes the key's target the drawing destination, creating it when
    // needed. Returns false when nothing was selected (key 0, no size yet,
    // no room, or an incomplete framebuffer, which is reported).
    bool select(uint32_t key);
    void bind_active();
    void release_all();
    ScaleBuffer* scale_buffer(std::size_t index, int w, int h);
    bool ensure_resolve();
    GLuint resolved_read_fbo(uint32_t key);
    bool resolve_window(uint32_t key, int x, int y, int w, int h, bool ssb_plane);
    bool read(uint32_t key, uint32_t* pixels, int w, int h);
    // Draws target t's scan-out into dst at (dst_x, dst_y); false, with
    // nothing drawn, when its multisampled image cannot be resolved.
    bool compose(const Target& t, uint32_t key, GLuint dst, int dst_x, int dst_y);
    void present_scaled(const Target& t, uint32_t key, int win_w, int win_h);

    // Checks that a target of the pool's sample count can be built at a small
    // size (start-up probe); deletes what it made.
    bool probe_complete();

private:
    bool crop_case(const CltScanoutRect& r) const;
    GLuint source_fbo(uint32_t key);
    void report_capacity(const char* what, uint32_t key);
    void delete_target(Target& t);
};

}  // namespace tessel
