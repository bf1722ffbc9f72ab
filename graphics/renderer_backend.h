// The one abstract drawing surface of tessel. Everything that puts pixels on
// screen or into a capture file goes through ICelBlitterBackend; the virtual
// operations keep a fixed order and all but the eight mandatory ones have
// defaults here, so a backend overrides only what it supports.
//
// Pixel format of every RGBA image crossing the interface: one 32-bit word per
// pixel, rows top to bottom, red in bits 0-7, green 8-15, blue 16-23, alpha
// 24-31. Cel id 0 means "no cel" and is what a failed upload returns.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "graphics/clt/clt_types.h"

struct SDL_Window;

namespace tessel {

class ICelBlitterBackend {
public:
    // Parameters of one lit mesh draw. Matrices are column-major 4x4.
    struct MeshDrawState {
        float model[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // object to world
        float view_proj[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};  // world to clip
        float cam[3] = {0, 0, 0};      // camera position (fog distance origin)
        float sun[3] = {0, 1, 0};      // unit vector towards the sun
        float sunrgb[3] = {1, 1, 1};   // sun colour
        float amb[3] = {0, 0, 0};      // ambient colour
        float fogrgb[3] = {0, 0, 0};   // fog colour
        float fogfar = 0;              // fog end distance; 0 or less: no fog
        uint32_t tex = 0;              // cel to apply, 0 = none
        float alpha = 1;               // opacity multiplier
    };

    // Shared data the frame loop and the backends use (see each comment).
    std::vector<uint32_t> presented_rgba;      // backend's copy of the last presented image
    bool crop_overscan = false;                // crop overscan of a 640x480 direct image
    const uint32_t* direct_display_rgba = nullptr;  // guest display image of this frame, or null
    uint64_t direct_display_hash = 0;
    uint32_t display_cel = 0;                  // cel holding the direct display image
    uint64_t display_cel_hash = 0;
    int32_t display_cel_width = 0;
    int32_t display_cel_height = 0;
    int32_t direct_display_width = 0;
    int32_t direct_display_height = 0;

    /* 0,1 */ virtual ~ICelBlitterBackend() { presented_rgba.clear(); presented_rgba.shrink_to_fit(); }
    /* 2 */ virtual bool init(SDL_Window* window) = 0;
    /* 3 */ virtual void shutdown() = 0;
    /* 4 */ virtual unsigned cel_upload_rgba(int width, int height, const void* rgba) = 0;
    /* 5 */ virtual void cel_free(unsigned cel) = 0;
    /* 6 */ virtual void cel_blit(unsigned cel, float x, float y, float w, float h,
                                  float r, float g, float b, float a) = 0;
    /* 7 */ virtual void fill_rect(float, float, float, float, float, float, float, float) {}
    /* 8 */ virtual void scissor(float, float, float, float) {}
    /* 9 */ virtual void scissor_disable() {}
    /* 10 */ virtual bool clt_supports_triangle_batches() const { return false; }
    /* 11 */ virtual void clt_draw(const CltVertex* /*vertices*/, unsigned /*count*/, bool /*strip*/,
                                   bool /*textured*/, unsigned /*cel*/, float /*target_w*/,
                                   float /*target_h*/, bool /*blend*/, CltDiscard, CltDepth,
                                   CltTextureSampling, CltBlendState, bool /*list*/) {}
    /* 12 */ virtual void clt_clear_z(unsigned /*depth_bits*/) {}
    /* 13 */ virtual void clt_clear_color(unsigned, unsigned, unsigned, unsigned) {}
    /* 14 */ virtual unsigned mesh_upload(int, const float*, const float*, int, const uint16_t*) { return 0; }
    /* 15 */ virtual void mesh_free(unsigned) {}
    /* 16 */ virtual void mesh_draw(unsigned, const float*, const float*, float, float, float, float) {}
    /* 17 */ virtual void get_size(int* width, int* height) {
        if (width) *width = 640;
        if (height) *height = 480;
    }
    /* 18 */ virtual bool grab_presented_rgba(uint32_t*, int, int) { return false; }
    /* 19 */ virtual void clt_target_select(unsigned) {}
    /* 20 */ virtual void clt_scanout_select(unsigned) {}
    /* 21 */ virtual void clt_target_scanout_rect(unsigned, const CltScanoutRect&) {}
    /* 22 */ virtual void clt_target_persistence(bool) {}
    /* 23 */ virtual void clt_target_upload_rgba(unsigned, const uint32_t*, int, int) {}
    /* 24 */ virtual void clt_target_copy(unsigned /*src*/, unsigned /*dst*/) {}
    /* 25 */ virtual bool grab_clt_target_rgba(unsigned, uint32_t*, int, int) { return false; }
    /* 26 */ virtual bool grab_clt_target_window_rgba(unsigned, uint32_t*, int, int, int, int) { return false; }
    /* 27 */ virtual unsigned clt_snapshot_target_cel(unsigned, int, int, int, int, int, int, bool) { return 0; }
    /* 28 */ virtual bool grab_clt_target_window_metadata(unsigned, uint32_t*, int, int, int, int) { return false; }
    /* 29 */ virtual unsigned clt_snapshot_target_ssb_cel(unsigned, int, int, int, int, int, int) { return 0; }
    /* 30 */ virtual void clt_target_pool(uint64_t& releases, uint64_t& refusals, uint64_t& pool_size) const {
        releases = 0;
        refusals = 0;
        pool_size = 0;
    }
    /* 31 */ virtual unsigned mesh_upload_lit(int, const float*, const float*, const float*, const float*,
                                              int, const uint16_t*) { return 0; }
    /* 32 */ virtual void mesh_draw_state(unsigned, const MeshDrawState&) {}
    /* 33 */ virtual void mesh_draw_shadow(unsigned, const float*, const float*, const float*, float, float) {}
    /* 34 */ virtual unsigned cel_upload_rgba_ex(int width, int height, const void* rgba, bool /*filtered*/,
                                                 bool /*repeat*/) {
        return cel_upload_rgba(width, height, rgba);
    }
    /* 35 */ virtual unsigned cel_upload_rgba_ex_hashed(int width, int height, const void* rgba, bool filtered,
                                                        bool repeat, uint64_t /*hash*/) {
        return cel_upload_rgba_ex(width, height, rgba, filtered, repeat);
    }
    /* 36 */ virtual bool clt_supports_authored_lod_chain() const { return false; }
    /* 37 */ virtual unsigned cel_upload_rgba_lod_chain(int width, int height, const void* rgba,
                                                        const CelLodLevel* /*levels*/, uint64_t /*count*/,
                                                        bool filtered, bool repeat, uint64_t /*base_hash*/,
                                                        uint64_t /*chain_hash*/) {
        return cel_upload_rgba_ex(width, height, rgba, filtered, repeat);
    }
    /* 38 */ virtual void render_selftest_scene(int) {}
    /* 39 */ virtual void frame_begin(float r, float g, float b) = 0;
    /* 40 */ virtual void frame_present() = 0;
    /* 41 */ virtual const char* name() const = 0;
    // A new unfiltered cel whose width * height pixels fill writes in place
    // (row-major, every pixel): an image built for one upload, such as the
    // destination blender's source, then needs no staging copy.
    /* 42 */ virtual unsigned cel_upload_rgba_filled(int width, int height, bool repeat,
                                                     void (*fill)(uint32_t* pixels, void* arg), void* arg) {
        if (width < 1 || height < 1 || !fill) return 0;
        std::vector<uint32_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height));
        fill(pixels.data(), arg);
        return cel_upload_rgba_ex(width, height, pixels.data(), false, repeat);
    }

    // Save states: the picture the guest left in the target at key, at the
    // size w x h asked for (states keep the display frame's 640 x 480; a
    // renderer drawing at another scale or window size reads its target
    // whole and samples it by pixel centres); false when the backend holds
    // no such target.
    /* 43 */ virtual bool grab_target_picture(unsigned key, uint32_t* out, int w, int h);
    // Gives such a picture back: sampled to the backend's size and put into
    // the target at key, made when it does not exist yet. True when the
    // backend took it (a renderer that has no targets yet keeps it for its
    // first frame); false when it holds no pictures or refused this one.
    /* 44 */ virtual bool restore_target_picture(unsigned key, const uint32_t* rgba, int w, int h);

    // One bit per slot number of the optional operations this backend's class
    // overrides (see BackendImpl); callers skip an operation left at its default.
    uint64_t overridden_slots = 0;
};

// The optional operations by slot number.
enum class BackendSlot : unsigned {
    fill_rect = 7,
    scissor = 8,
    scissor_disable = 9,
    clt_supports_triangle_batches = 10,
    clt_draw = 11,
    clt_clear_z = 12,
    clt_clear_color = 13,
    mesh_upload = 14,
    mesh_free = 15,
    mesh_draw = 16,
    get_size = 17,
    grab_presented_rgba = 18,
    clt_target_select = 19,
    clt_scanout_select = 20,
    clt_target_scanout_rect = 21,
    clt_target_persistence = 22,
    clt_target_upload_rgba = 23,
    clt_target_copy = 24,
    grab_clt_target_rgba = 25,
    grab_clt_target_window_rgba = 26,
    clt_snapshot_target_cel = 27,
    grab_clt_target_window_metadata = 28,
    clt_snapshot_target_ssb_cel = 29,
    clt_target_pool = 30,
    mesh_upload_lit = 31,
    mesh_draw_state = 32,
    mesh_draw_shadow = 33,
    cel_upload_rgba_ex = 34,
    cel_upload_rgba_ex_hashed = 35,
    clt_supports_authored_lod_chain = 36,
    cel_upload_rgba_lod_chain = 37,
    render_selftest_scene = 38,
    cel_upload_rgba_filled = 42,
    grab_target_picture = 43,
    restore_target_picture = 44,
};

// The slots Backend overrides, worked out from its declarations: a member it
// (or a base between it and the interface) declares again names a member of
// that class, so its pointer type differs from the interface's.
template <class Backend>
constexpr uint64_t backend_overridden_slots() {
    uint64_t slots = 0;
#define TESSEL_SLOT(member)                                                                        \
    if constexpr (!std::is_same_v<decltype(&Backend::member), decltype(&ICelBlitterBackend::member)>) \
        slots |= uint64_t{1} << static_cast<unsigned>(BackendSlot::member);
    TESSEL_SLOT(fill_rect)
    TESSEL_SLOT(scissor)
    TESSEL_SLOT(scissor_disable)
    TESSEL_SLOT(clt_supports_triangle_batches)
    TESSEL_SLOT(clt_draw)
    TESSEL_SLOT(clt_clear_z)
    TESSEL_SLOT(clt_clear_color)
    TESSEL_SLOT(mesh_upload)
    TESSEL_SLOT(mesh_free)
    TESSEL_SLOT(mesh_draw)
    TESSEL_SLOT(get_size)
    TESSEL_SLOT(grab_presented_rgba)
    TESSEL_SLOT(clt_target_select)
    TESSEL_SLOT(clt_scanout_select)
    TESSEL_SLOT(clt_target_scanout_rect)
    TESSEL_SLOT(clt_target_persistence)
    TESSEL_SLOT(clt_target_upload_rgba)
    TESSEL_SLOT(clt_target_copy)
    TESSEL_SLOT(grab_clt_target_rgba)
    TESSEL_SLOT(grab_clt_target_window_rgba)
    TESSEL_SLOT(clt_snapshot_target_cel)
    TESSEL_SLOT(grab_clt_target_window_metadata)
    TESSEL_SLOT(clt_snapshot_target_ssb_cel)
    TESSEL_SLOT(clt_target_pool)
    TESSEL_SLOT(mesh_upload_lit)
    TESSEL_SLOT(mesh_draw_state)
    TESSEL_SLOT(mesh_draw_shadow)
    TESSEL_SLOT(cel_upload_rgba_ex)
    TESSEL_SLOT(cel_upload_rgba_ex_hashed)
    TESSEL_SLOT(clt_supports_authored_lod_chain)
    TESSEL_SLOT(cel_upload_rgba_lod_chain)
    TESSEL_SLOT(render_selftest_scene)
    TESSEL_SLOT(cel_upload_rgba_filled)
    TESSEL_SLOT(grab_target_picture)
    TESSEL_SLOT(restore_target_picture)
#undef TESSEL_SLOT
    return slots;
}

// Every backend class derives through BackendImpl<Self, Base>: it records the
// slots Self overrides when an object is built (the most derived class's
// constructor runs last, so its answer stands).
template <class Self, class Base = ICelBlitterBackend>
class BackendImpl : public Base {
public:
    template <class... Args>
    explicit BackendImpl(Args&&... args) : Base(std::forward<Args>(args)...) {
        this->overridden_slots = backend_overridden_slots<Self>();
    }
};

// Whether backend overrides the optional operation of slot; false for null.
inline bool backend_overrides(const ICelBlitterBackend* backend, BackendSlot slot) {
    return backend && ((backend->overridden_slots >> static_cast<unsigned>(slot)) & 1u) != 0;
}

// Samples a w x h image to ow x oh by pixel centres: output (i, j) is
// source ((2i + 1) w / 2ow, (2j + 1) h / 2oh), so a whole-number enlargement
// repeats each pixel and a whole-number reduction keeps one of each block.
inline void centre_resample_rgba(const uint32_t* src, int w, int h, uint32_t* out, int ow, int oh) {
    for (int j = 0; j < oh; ++j) {
        const int64_t sy = (int64_t{2} * j + 1) * h / (int64_t{2} * oh);
        for (int i = 0; i < ow; ++i) {
            const int64_t sx = (int64_t{2} * i + 1) * w / (int64_t{2} * ow);
            out[static_cast<size_t>(j) * static_cast<size_t>(ow) + static_cast<size_t>(i)] =
                src[static_cast<size_t>(sy) * static_cast<size_t>(w) + static_cast<size_t>(sx)];
        }
    }
}

inline bool ICelBlitterBackend::grab_target_picture(unsigned key, uint32_t* out, int w, int h) {
    int bw = 0, bh = 0;
    get_size(&bw, &bh);
    if (!out || w < 1 || h < 1 || bw < 1 || bh < 1) return false;
    if (bw == w && bh == h) return grab_clt_target_rgba(key, out, w, h);
    std::vector<uint32_t> whole(static_cast<size_t>(bw) * static_cast<size_t>(bh));
    if (!grab_clt_target_rgba(key, whole.data(), bw, bh)) return false;
    centre_resample_rgba(whole.data(), bw, bh, out, w, h);
    return true;
}

inline bool ICelBlitterBackend::restore_target_picture(unsigned key, const uint32_t* rgba, int w, int h) {
    // Only a backend with targets of its own keeps what an upload gives it.
    if (!(overridden_slots >> static_cast<unsigned>(BackendSlot::clt_target_upload_rgba) & 1u)) return false;
    int bw = 0, bh = 0;
    get_size(&bw, &bh);
    if (key == 0 || !rgba || w < 1 || h < 1 || bw < 1 || bh < 1) return false;
    if (bw == w && bh == h) {
        clt_target_upload_rgba(key, rgba, w, h);
        return true;
    }
    std::vector<uint32_t> sized(static_cast<size_t>(bw) * static_cast<size_t>(bh));
    centre_resample_rgba(rgba, w, h, sized.data(), bw, bh);
    clt_target_upload_rgba(key, sized.data(), bw, bh);
    return true;
}

// A backend that draws nothing: every capability query answers false.
class NullBlitter final : public BackendImpl<NullBlitter> {
public:
    bool init(SDL_Window*) override { return true; }
    void shutdown() override {}
    unsigned cel_upload_rgba(int, int, const void*) override { return static_cast<unsigned>(++next_cel_); }
    void cel_free(unsigned) override {}
    void cel_blit(unsigned, float, float, float, float, float, float, float, float) override {}
    void frame_begin(float, float, float) override {}
    void frame_present() override {}
    const char* name() const override { return "null"; }

private:
    uint64_t next_cel_ = 0;
};

}  // namespace tessel
