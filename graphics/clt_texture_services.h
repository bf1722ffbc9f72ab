// What the command-list interpreter needs of the texture code: snapshot
// lookup, the content hash, texture records and the draw-time serving. The
// texture loads themselves live with the texture code; the member operations
// are declared on GuestCltInterpreter (guest_clt_interpreter.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graphics/clt_snapshot.h"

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
uint64_t snapshot_content_hash(const void* bytes, uint64_t length);

void log_mmdma_order_entry(uint64_t list_number, const char* stage, uint32_t load_control, uint32_t source,
                           uint32_t count, uint32_t destination, uint32_t exptype, uint32_t uvmax,
                           uint32_t blob_base, size_t blob_bytes, uint32_t ok, uint32_t stale);

extern uint64_t g_mmdma_cache_hits;
extern uint64_t g_mmdma_cache_misses;

// TXTEXPTYPE split into its fields.
struct TextureFormat {
    uint32_t color_depth = 0;  // bits 0-3
    uint32_t alpha_depth = 0;  // bits 4-7
    bool bit8 = false;
    bool ssb = false;          // bit 9
    bool color = false;        // bit 10
    bool alpha = false;        // bit 11
    bool literal = false;      // bit 12
};
TextureFormat decode_format(uint32_t exptype);

// A loaded texture as the interpreter sees it.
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
    // Diagnostic snapshot.
    uint32_t source_span = 0;
    uint32_t source_checksum = 0;
    uint32_t decoded_checksum = 0;
    bool decoded_valid = false;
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

}  // namespace tessel
