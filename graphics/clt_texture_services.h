// What the command-list interpreter needs of the texture code: snapshot
// lookup, the content hash, texture records, the texture-side state the
// interpreter carries and the draw-time serving. The member operations are
// declared on GuestCltInterpreter (guest_clt_interpreter.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graphics/clt_snapshot.h"
#include "graphics/texture_cache.h"
#include "graphics/texture_hash.h"

namespace tessel {

// Result of a snapshot lookup: host pointer to the bytes at the address, the
// bytes available from there to the end of the range, and the range's content
// hash (only when the range starts at the address and has exactly the asked
// length; else 0).
struct CltFoundMemory {
    const uint8_t* data = nullptr;
    uint64_t available = 0;
    uint64_t hash = 0;
};

CltFoundMemory find_memory(const CltMemorySnapshot* snapshot, uint32_t address, uint64_t length);

void log_mmdma_order_entry(uint64_t list_number, const char* stage, uint32_t load_control, uint32_t source,
                           uint32_t count, uint32_t destination, uint32_t exptype, uint32_t uvmax,
                           uint32_t blob_base, size_t blob_bytes, uint32_t ok, uint32_t stale);

extern uint64_t g_mmdma_cache_hits;
extern uint64_t g_mmdma_cache_misses;

// TXTEXPTYPE split into its fields (bits 13-31 are ignored).
struct TextureFormat {
    uint32_t color_depth = 0;  // bits 0-3
    uint32_t alpha_depth = 0;  // bits 4-7
    bool flag8 = false;        // bit 8: reserved form, never decoded
    bool has_ssb = false;      // bit 9
    bool has_color = false;    // bit 10
    bool has_alpha = false;    // bit 11
    bool is_literal = false;   // bit 12
};
TextureFormat decode_format(uint32_t exptype);

// A loaded texture as the interpreter sees it. tram_base / tram_size are the
// texture-memory span the load filled; ssb_mask_bytes holds one byte per texel
// (1 where the texel's SSB is set).
struct CltTexture {
    uint32_t cel = 0;
    uint32_t ssb_cel = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t tram_base = 0;
    uint32_t tram_size = 0;
    bool has_ssb_mask = false;
    uint32_t ssb_mask_cel = 0;
    int32_t ssb_mask_width = 0;
    int32_t ssb_mask_height = 0;
    std::vector<uint8_t> ssb_mask_bytes;
    // Watched-texture trace: source address, span, available bytes, FNV-1a-32
    // of the source and of the decoded RGBA bytes, first source bytes, and
    // whether the RGBA image was made.
    uint32_t source_address = 0;
    // Destination-blender source key.
    int64_t pixel_offset = 0;
    uint32_t key_base = 0;
    uint32_t key_target = 0;
    uint32_t key_stride = 0;
    bool key_expand = false;
    bool key_32bit = false;
    uint32_t key_epoch = 0;
    uint32_t key_kind = 0;  // 0 guest memory, 1 retained frame, 2 render target
    uint64_t key_hash = 0;
    // Diagnostic snapshot (watched-texture trace).
    uint32_t source_span = 0;
    uint32_t source_checksum = 0;
    uint32_t decoded_checksum = 0;
    bool decoded_valid = false;
    uint32_t trace_available = 0;
    uint8_t trace_sample[16] = {};
    uint8_t trace_sample_len = 0;
    // Palette record: lets the texture be re-coloured when the palette changes.
    bool palette_record_valid = false;
    bool palette_no_colour = false;
    uint32_t palette_exptype = 0;
    uint32_t palette_pip_control = 0;
    uint32_t palette_pip_offset = 0;
    uint64_t palette_generation = 0;
    uint32_t palette_const0 = 0;
    uint32_t palette_const1 = 0;
    uint64_t palette_pip_hash = 0;
    uint64_t palette_sidecar_hash = 0;
    uint64_t palette_coarse_hash = 0;
    std::vector<uint8_t> palette_indices;
    std::vector<uint8_t> palette_alpha;
    std::vector<uint8_t> palette_selectors;
    std::vector<MmdmaLevelSidecars> palette_levels;
    // Armed record: the source rows kept so a later draw can decode them again.
    bool armed = false;
    uint64_t armed_serial = 0;
    uint32_t armed_load_dst = 0;
    uint32_t armed_draw_base = 0;
    uint32_t armed_lod_bases[4] = {};
    uint32_t armed_src_bit_offset = 0;
    uint64_t armed_blob_hash = 0;
    uint32_t armed_exptype = 0;
    uint32_t armed_uvmax = 0;
    uint32_t armed_uvmask = 0;
    uint32_t armed_lod_control = 0;
    uint32_t armed_pip_control = 0;
    bool armed_linear = false;
    uint32_t armed_row_bits = 0;
    uint32_t armed_rows = 0;
    std::vector<uint8_t> armed_blob;
    bool armed_by_texel_load = false;
    // 0 MMDMA materialisation, 1 uncompressed texel load, 2 compressed texel load.
    uint8_t source_kind = 0;
};

// The armed MMDMA decode.
struct CltArmedDecode {
    bool has_ssb = false;
    uint32_t ssb_mask_cel = 0;
};

// What serve_for_draw hands back.
struct CltServedTexture {
    uint32_t cel = 0;
    uint32_t ssb_mask_cel = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t flags = 0;
    bool has_ssb_mask = false;
};

struct MaterializeResult {
    bool ok = false;
    bool stale = false;
};

// Texture-side state of one interpreter: the PIP palette, the pending MMDMA
// block (raw rows staged by a texel load), the decode caches and the
// diagnostic line counters.
struct CltTextureState {
    CltTextureState();

    std::vector<uint32_t> pip_palette;
    uint64_t pip_generation = 0;
    uint64_t pip_hash = 0;
    uint32_t pip_src = 0;
    uint32_t pip_bytes = 0;
    uint64_t pip_exec = 0;
    uint64_t pip_frame = 0;

    bool mmdma_pending = false;
    uint32_t mmdma_src_bit_offset = 0;
    uint32_t mmdma_load_dst = 0;
    std::vector<uint8_t> mmdma_blob;
    uint64_t mmdma_blob_hash = 0;
    bool linear_rows_valid = false;
    uint32_t linear_row_bits = 0;
    uint32_t linear_rows = 0;

    uint64_t armed_serial_counter = 0;

    LoadDecodeCache load_decode_cache{256, 0x4000000};
    MmdmaDecodeCache mmdma_decode_cache{512, 0x8000000};
    MmdmaMaterialCache material_cache{256, 0x4000000};

    // Diagnostic line counts.
    uint32_t fail_lines = 0;
    uint32_t pip_lines = 0;
    uint32_t publish_lines = 0;
};

}  // namespace tessel
