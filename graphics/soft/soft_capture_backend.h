// SoftCaptureBackend: the CPU renderer that headless runs use. It keeps the
// colour and metadata planes of every command-list render target, one shared
// depth plane and the uploaded cels, rasterises command-list draws with the
// triangle engine's per-pixel pipeline, and writes every presented frame as a
// binary PPM ("frame_%04u.ppm") into a capture folder (or keeps frames in
// memory for read-backs when no folder is given). Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/frame_set.h"
#include "graphics/clt/clt_types.h"
#include "graphics/renderer_backend.h"

namespace tessel {

// RGB555 dither state of pixel writes.
struct CltDither {
    bool enable = false;
    uint32_t a = 0;  // matrix rows 0 and 1, eight signed nibbles, entry 0 in bits 28-31
    uint32_t b = 0;  // matrix rows 2 and 3
};

// Dithers colour c at capture pixel (x, y) to RGB555 precision (alpha kept).
// Inline: the pixel loops call it for every written pixel.
inline uint32_t clt_dither_pixel(const CltDither& dither, uint32_t c, int x, int y) {
    const uint32_t word = (y & 2) ? dither.b : dither.a;
    const int i = ((y & 1) << 2) | (x & 3);
    int d = static_cast<int>((word >> ((7 - i) * 4)) & 0xF);
    if (d >= 8) d -= 16;
    uint32_t out = c & 0xFF000000u;
    for (int ch = 0; ch < 3; ++ch) {
        int v = static_cast<int>((c >> (ch * 8)) & 0xFF) + d;
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        const uint32_t o = static_cast<uint32_t>((v & 0xF8) | (v >> 5));
        out |= o << (ch * 8);
    }
    return out;
}

class SoftCaptureBackend : public BackendImpl<SoftCaptureBackend> {
public:
    struct Options {
        // Depth encoding mode; -1 takes the process-wide mode chosen by the
        // environment switches (depth_probe_mode()).
        int depth_mode = -1;
    };

    struct CelMip {
        int w = 0;
        int h = 0;
        std::vector<uint32_t> pixels;
    };

    struct Cel {
        int w = 0;
        int h = 0;
        std::vector<uint32_t> pixels;
        std::vector<CelMip> mips;
        bool repeat = false;
    };

    struct DepthOwner {
        uint32_t seq = 0;
        int32_t cel = 0;
        uint32_t func = 0;
        float key = 1.0f;
        float w = 0;
        uint8_t textured = 0;
        uint8_t negative = 0;
        int32_t tex_w = 0;
        int32_t tex_h = 0;
        float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    };

    // Capture size (each 1..8192) and output folder; an empty folder writes
    // no files and keeps frames for read-backs only.
    SoftCaptureBackend(int width, int height, std::filesystem::path out_dir);
    SoftCaptureBackend(int width, int height, std::filesystem::path out_dir, Options options);
    ~SoftCaptureBackend() override;

    bool init(SDL_Window* window) override;
    void shutdown() override;
    unsigned cel_upload_rgba(int width, int height, const void* rgba) override;
    void cel_free(unsigned cel) override;
    void cel_blit(unsigned cel, float x, float y, float w, float h, float r, float g, float b,
                  float a) override;
    void fill_rect(float x, float y, float w, float h, float r, float g, float b, float a) override;
    void scissor(float x, float y, float w, float h) override;
    void scissor_disable() override;
    void clt_draw(const CltVertex* vertices, unsigned n, bool strip, bool textured, unsigned cel,
                  float target_w, float target_h, bool blend, CltDiscard discard, CltDepth depth,
                  CltTextureSampling sampling, CltBlendState blend_state, bool list) override;
    void clt_clear_z(unsigned depth_bits) override;
    void clt_clear_color(unsigned r, unsigned g, unsigned b, unsigned a) override;
    void get_size(int* width, int* height) override;
    bool grab_presented_rgba(uint32_t* out, int w, int h) override;
    void clt_target_select(unsigned base) override;
    void clt_scanout_select(unsigned base) override;
    void clt_target_scanout_rect(unsigned base, const CltScanoutRect& rect) override;
    void clt_target_persistence(bool on) override;
    void clt_target_upload_rgba(unsigned base, const uint32_t* pixels, int w, int h) override;
    // A save state's picture: put as an upload is, and the first frame then
    // keeps the targets' planes as any later frame with persistence does.
    bool restore_target_picture(unsigned key, const uint32_t* rgba, int w, int h) override;
    void clt_target_copy(unsigned src, unsigned dst) override;
    bool grab_clt_target_rgba(unsigned base, uint32_t* out, int w, int h) override;
    bool grab_clt_target_window_rgba(unsigned base, uint32_t* out, int x, int y, int w, int h) override;
    unsigned clt_snapshot_target_cel(unsigned base, int x, int y, int w, int h, int out_w, int out_h,
                                     bool flag) override;
    bool grab_clt_target_window_metadata(unsigned base, uint32_t* out, int x, int y, int w,
                                         int h) override;
    unsigned clt_snapshot_target_ssb_cel(unsigned base, int x, int y, int w, int h, int out_w,
                                         int out_h) override;
    unsigned cel_upload_rgba_ex(int width, int height, const void* rgba, bool mipmap, bool repeat) override;
    unsigned cel_upload_rgba_filled(int width, int height, bool repeat, void (*fill)(uint32_t*, void*),
                                    void* arg) override;
    bool clt_supports_authored_lod_chain() const override { return true; }
    unsigned cel_upload_rgba_lod_chain(int width, int height, const void* rgba, const CelLodLevel* levels,
                                       uint64_t count, bool mipmap, bool repeat, uint64_t base_hash,
                                       uint64_t chain_hash) override;
    void frame_begin(float r, float g, float b) override;
    void frame_present() override;
    const char* name() const override { return "soft_capture"; }

    // Owner's view: the first output error text ("" while none) and whether
    // one occurred (the host maps it to exit code 3).
    const std::string& last_error() const { return m_last_error; }
    bool output_failed() const { return !m_last_error.empty(); }
    uint32_t frame_number() const { return m_frame; }
    uint32_t draw_sequence() const { return m_draw_seq; }
    int depth_mode() const { return m_depth_mode; }

    // The specialised pixel loop for plain draws (on by default). Turning it
    // off sends every pixel through the general pipeline; both give the same
    // image, which tests compare.
    void set_fast_path(bool on) { m_fast_path = on; }
    // The general pipeline runs instances chosen per triangle (stages a
    // triangle lacks left out). Turning this on runs its one full instance,
    // every stage decided per pixel, for every triangle: the reference the
    // faster loops are compared with in tests.
    void set_reference_pipeline(bool on) { m_reference = on; }
    // The span loop's width in pixels: 1 (one at a time), 8 (AVX2 lanes) or
    // 16 (AVX-512 lanes); a width the processor lacks falls to the widest it
    // has, which is the default. From 8 on the general pipeline's plain
    // colour stage runs in AVX2 too. Every width gives the same image.
    void set_lanes(int lanes) { m_lanes = lanes; }
    static int lanes_available();
    // Pixels that passed the depth test and were written since creation.
    uint64_t shaded_pixels() const { return m_shaded_pixels; }

    // Read-only access to planes and cels (diagnostic commands, tests).
    const std::vector<uint32_t>& active_plane() const { return m_fb; }
    unsigned active_target() const { return m_active_target; }
    const std::vector<float>& depth_plane() const { return m_depth; }
    const std::vector<uint16_t>& depth16_plane() const { return m_depth16; }
    // The depth-owner plane: empty until the livery diagnostic first draws.
    const std::vector<DepthOwner>& depth_owners() const { return m_depth_probe; }
    const std::vector<uint32_t>* metadata_plane(unsigned base) const;
    const Cel* find_cel(unsigned id) const;
    // Planes of the targets not active now (the active target's entry, if
    // any, holds no image: its plane is active_plane()).
    const std::map<uint32_t, std::vector<uint32_t>>& stored_targets() const { return m_stored_targets; }

    // Writes the presented image (grab_presented_rgba at the capture size)
    // as a binary PPM; false on failure, with the first output error noted.
    bool write_screenshot(const std::filesystem::path& path);
    // The presented frames (counted from 0) the capture folder gets; the
    // others are drawn all the same, only not written.
    void set_capture_frames(FrameSet frames) { m_capture_frames = std::move(frames); }

    // Process-wide choices, computed on first use.
    static uint32_t depth_probe_mode();
    static float depth_clear_value(uint32_t mode);
    static uint16_t depth16_of(float v);

    // Depth key of one 1/w value x for a mode and triangle exponent e, with
    // the packed 16-bit value of mode 4 stored through packed when non-null.
    static float depth_key(uint32_t mode, int e, float x, uint16_t* packed = nullptr);
    // Per-triangle exponent from the three raw 1/w values.
    static int depth_exponent(float ow0, float ow1, float ow2);

    // Nearest texel of one level (0 for an empty level).
    static uint32_t sample_nearest_pixels(const std::vector<uint32_t>& pixels, int w, int h, float u, float v,
                                          bool wrap_u, bool wrap_v, int period_u, int period_v);
    // Filtered texel of a cel at (u, v) for level of detail lod.
    static uint32_t sample_texture(const Cel& cel, float u, float v, const CltTextureSampling& sampling,
                                   float lod);
    // Effective blend mode of a draw (mode 0 with blend becomes 1).
    static uint32_t clt_effective_blend_mode(bool blend, const CltBlendState& state);

    // Mip tail from level 0 (from_last 0) or from the last mip.
    static void generate_mip_tail(Cel& cel, int w, int h, uint64_t from_last);

    // Per-draw state and one set-up triangle of the pixel loops: defined in
    // graphics/soft/soft_draw_context.h, for graphics/soft only.
    struct DrawContext;
    struct FastTri;

private:
    friend struct SoftDrawAccess;

    unsigned upload_common(int w, int h, const void* rgba, bool repeat, bool mipmap,
                           const CelLodLevel* levels, uint64_t count);
    uint32_t* writable_px(int x, int y);
    void copy_px(int x, int y, uint32_t c);
    void blend_px(int x, int y, uint32_t c);
    bool scissor_pass(int x, int y) const {
        if (m_scissor[2] < 0) return true;
        return x >= m_scissor[0] && x < m_scissor[0] + m_scissor[2] && y >= m_scissor[1] &&
               y < m_scissor[1] + m_scissor[3];
    }
    std::vector<uint32_t>& active_metadata();
    const std::vector<uint32_t>* colour_plane(uint32_t base) const;
    bool persistence_in_force() const;
    void note_output_error(const std::filesystem::path& path, const char* what, std::error_code ec);
    bool write_ppm(const std::filesystem::path& path, const uint32_t* pixels, int w, int h);
    // The direct display image at w x h: the host's image itself when it has
    // that size, else scaled by nearest neighbour into `scaled` (kept by the
    // caller from frame to frame).
    const uint32_t* presented_direct(int w, int h, std::vector<uint32_t>& scaled) const;
    bool direct_present() const;
    void diag_source(const char* call, const char* served, const uint32_t* image, int w, int h);
    void draw_triangle(DrawContext& dc, const CltVertex& v0, const CltVertex& v1, const CltVertex& v2);
    // The span loop over one set-up triangle within columns x0..x1, rows y0..y1.
    void fast_triangle(DrawContext& dc, const FastTri& t, int x0, int x1, int y0, int y1);
    // The span loop of destination-blender source draws (modes 7, 9, 10).
    void source_triangle(DrawContext& dc, const FastTri& t, int x0, int x1, int y0, int y1);
    // Either span loop (source: the source draws' one) in lanes.
    void lane_triangle(bool source, int lanes, DrawContext& dc, const FastTri& t, int x0, int x1, int y0, int y1);
    // Writes the pixels a lane loop left queued for the draw's next
    // triangle; every other loop calls it before it draws.
    inline void flush_lane_queue(DrawContext& dc);
    void drain_lane_queue(DrawContext& dc);
    void dither_table();

    int m_width;
    int m_height;
    std::filesystem::path m_out_dir;
    std::string m_last_error;
    std::vector<uint32_t> m_fb;
    std::vector<uint32_t> m_present_scaled;  // presented_direct's scaled image, kept
    std::map<uint32_t, std::vector<uint32_t>> m_stored_targets;
    std::map<uint32_t, std::vector<uint32_t>> m_target_metadata;
    std::map<uint32_t, CltScanoutRect> m_scanout_rects;
    std::vector<float> m_depth;
    std::vector<uint16_t> m_depth16;
    std::vector<DepthOwner> m_depth_probe;
    std::map<uint32_t, Cel> m_cels;
    // Storage of freed large cels, reused by later uploads.
    static constexpr size_t kSpareMinWords = 65536, kSpareCount = 4;
    std::vector<std::vector<uint32_t>> m_spare_pixels;
    uint32_t m_next_cel_id = 0;
    uint32_t m_frame = 0;
    uint32_t m_draw_seq = 0;
    uint32_t m_capture_from = 0;
    FrameSet m_capture_frames;  // the frames written to the capture folder
    bool m_blend = true;
    CltDither m_dither{};
    bool m_frame_begun = false;
    bool m_persist_targets = false;
    uint32_t m_active_target = 0;
    uint32_t m_scanout_target = 0;
    uint32_t m_clear_color = 0xFF000000u;
    uint32_t m_draw_count = 0;
    int m_scissor[4] = {0, 0, -1, -1};
    int m_depth_mode = 5;
    bool m_probe_dirty = false;  // owner records were written since the last reset
    float m_depth_clear = 1.0f;
    bool m_fast_path = true;
    bool m_reference = false;
    int m_lanes = 16;
    // The lane loops' dither entries by pixel phase, for the dither words
    // they were made from.
    int32_t m_dither_table[288] = {};
    CltDither m_dither_table_of{};
    bool m_dither_table_ok = false;
    // The sixteen-lane loop's queue of a draw's pixels that passed the
    // depth test, awaiting their texels (made on first use).
    std::vector<uint32_t> m_lane_queue;
    uint64_t m_shaded_pixels = 0;
};

}  // namespace tessel
