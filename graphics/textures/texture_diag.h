// Texture diagnostics: PPM dumps of decoded images, the per-frame tally of
// textured draws, the "[publish]" and "[clt-tex-fail]" lines and the trace of
// one watched texture. None of it changes what is decoded or drawn.
#pragma once

#include "graphics/clt/clt_diag.h"

#include <cstdint>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace tessel {

// Guest frames started, as the texture diagnostics print it.
uint64_t texture_diag_frame();

// Switches of the texture diagnostics, read once; reload re-reads them and
// resets every line and dump counter (used when a test changes them).
struct TextureDiagSwitches {
    bool draw_diag = false;          // M2_DRAW_DIAG
    uint64_t draw_diag_from = 0;     // M2_DRAW_DIAG_FROM
    bool list_filter_set = false;    // M2_CLT_DRAW_LIST
    uint64_t list_filter = 0;
    uint32_t texdump_max = 16;       // M2_TEXDUMP_MAX, 16..256
};
const TextureDiagSwitches& texture_diag_switches();
void texture_diag_reload();

// M2_DRAW_DIAG is on and the frame count has reached M2_DRAW_DIAG_FROM.
bool texture_draw_diag_active();

bool write_tex_ppm(const char* path, int width, int height, const uint32_t* rgba);
void dump_tex_pixels(int width, int height, const std::vector<uint32_t>& rgba, const char* tag, uint32_t exptype);

// The bridge's per-frame tally of textured draws (M2_LIVERY_DRAW_DIAG). The
// texture code adds to it; the bridge prints and resets it.

// Watched-texture trace switches of the bridge: config_texture_trace_enabled
// and config_texture_trace_admit (graphics/clt_diag.h).

// The texture whose loads the watched-texture trace follows.
constexpr uint32_t kWatchedTextureSrc = 0x6eb468;
constexpr uint32_t kWatchedTextureCount = 14732;

}  // namespace tessel
