// MMDMA texture blocks: switches of the unsupported-texture diagnostics that
// the block loads and materialisations share with the interpreter.
#pragma once

#include <cstdint>

namespace tessel {

// M2_CLT_UNSUPPORTED_DIAG: on when set, non-empty and not starting with '0'.
bool clt_unsupported_diag_enabled();
// M2_CLT_UNSUPPORTED_DIAG_MAX: 64 when unset or empty, at most 1024, 0 counts as 1.
uint32_t clt_unsupported_diag_max();

// Texel formats an MMDMA block can hold and how they decode.
enum class MmdmaKind : uint8_t { Invalid, Selector, Rgb555, Indexed };
struct MmdmaFormat {
    MmdmaKind kind = MmdmaKind::Invalid;
    uint32_t bits_per_texel = 0;
    bool sidecars = false;        // palette-dependent: keeps index, alpha and selector per texel
    bool literal_colour = false;  // selector kind with 24-bit RGB texels
};
MmdmaFormat mmdma_format(uint32_t exptype);
// M2_CLT_ROOM_MMDMA_DIAG: the room and materialisation lines of MMDMA blocks,
// read once per process.
bool mmdma_room_diag_enabled();

}  // namespace tessel
