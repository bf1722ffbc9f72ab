// What the command-list interpreter needs of the texture code: snapshot
// lookup, the content hash, texture records, the texture-side state the
// interpreter carries and the draw-time serving. The member operations are
// declared on GuestCltInterpreter (guest_clt_interpreter.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graphics/clt/clt_snapshot.h"
#include "graphics/textures/texture_cache.h"
#include "graphics/textures/texture_hash.h"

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

// One MMDMA load or use, as the order log records it.
struct MmdmaOrderEntry {
    uint64_t list = 0;
    bool is_use = false;
    uint32_t ld_cntl = 0;
    uint32_t src = 0;
    uint32_t count = 0;
    uint32_t dst = 0;
    uint32_t exptype = 0;
    uint32_t uvmax = 0;
    uint32_t blob_base = 0;
    uint64_t blob_bytes = 0;
    uint8_t ok = 0;
    uint8_t stale = 0;
};

// Prints the entry, or keeps it in a ring of the last 32 until a list worth
// following turns up (an exptype 0xE78 entry or a stale load).
void log_mmdma_order_entry(const MmdmaOrderEntry& entry);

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
    uint32_t armed_lod_bases[3] = {};  // lod1 to lod3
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

// What serve_for_draw hands back: the cel a draw binds and what it knows of
// it. ssb_mask_cel is 0 unless the draw asked for the mask and one exists.
struct CltServedTexture {
    CltTexture* texture = nullptr;
    uint32_t cel = 0;
    uint32_t ssb_mask_cel = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t flags = 0;
    bool has_ssb_mask = false;
    bool redecoded = false;        // an armed variant made for this draw's registers
    bool redecode_failed = false;  // a variant was needed but could not be made
    uint8_t source_kind = 0;
    bool armed = false;            // the texture keeps a non-empty source block
};

// What a variant materialisation hands back; counts only when ok is set.
struct MaterializeResult {
    uint32_t cel = 0;
    std::vector<uint8_t> ssb_mask;
    uint32_t width = 0;
    uint32_t height = 0;
    bool ok = false;
};

// The authored levels below a texture base, largest first.
struct MmdmaLodChain {
    struct Level {
        uint32_t address = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t bytes = 0;
    };
    std::vector<Level> levels;
};

// One level of the pending block to decode.
struct MmdmaLevelRequest {
    uint64_t bit_position = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t exptype = 0;
    uint32_t pip_control = 0;
    uint32_t const0 = 0;
    uint32_t const1 = 0;
};

// A re-decode of an armed texture under other registers. The fields from
// armed_serial to pip_generation are the key.
struct ArmedVariant {
    uint64_t armed_serial = 0;
    uint32_t draw_base = 0;
    uint32_t exptype = 0;
    uint32_t uvmax = 0;
    uint32_t uvmask = 0;
    uint32_t lod_count_field = 0;
    uint32_t lod_bases[3] = {};
    uint32_t count = 0;
    uint32_t pip_control = 0;
    uint64_t pip_hash = 0;
    uint64_t pip_generation = 0;
    uint32_t cel = 0;
    uint32_t ssb_mask_cel = 0;
    std::vector<uint8_t> ssb_mask;
    int32_t width = 0;
    int32_t height = 0;
    bool has_ssb_mask = false;

    bool same_key(const ArmedVariant& o) const {
        return armed_serial == o.armed_serial && draw_base == o.draw_base && exptype == o.exptype &&
               uvmax == o.uvmax && uvmask == o.uvmask && lod_count_field == o.lod_count_field &&
               lod_bases[0] == o.lod_bases[0] && lod_bases[1] == o.lod_bases[1] &&
               lod_bases[2] == o.lod_bases[2] && count == o.count && pip_control == o.pip_control &&
               pip_hash == o.pip_hash && pip_generation == o.pip_generation;
    }
};

// Most armed variants kept at once.
constexpr size_t kMaxArmedVariants = 32;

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
    std::vector<ArmedVariant> armed_decodes;  // oldest first

    LoadDecodeCache load_decode_cache{256, 0x4000000};
    MmdmaDecodeCache mmdma_decode_cache{512, 0x8000000};
    MmdmaMaterialCache material_cache{256, 0x4000000};

    // Diagnostic line counts.
    uint32_t fail_lines = 0;
    uint32_t pip_lines = 0;
    uint32_t publish_lines = 0;
};

}  // namespace tessel
