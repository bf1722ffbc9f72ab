// Stand-ins for the MMDMA texture path (block loads, armed decodes, level
// decodes and palette refresh), for the performance counters and for the
// bridge's livery tally and watched-texture trace switches until those are
// built. MMDMA loads fail, so their draws are refused; textures from texel
// loads are served as published, with the SSB mask uploaded on demand.
#include "graphics/clt_texture_services.h"
#include "graphics/guest_clt_interpreter.h"
#include "graphics/texture_diag.h"

#define TESSEL_WEAK __attribute__((weak))

namespace tessel {

TESSEL_WEAK uint64_t g_mmdma_cache_hits = 0;
TESSEL_WEAK uint64_t g_mmdma_cache_misses = 0;

TESSEL_WEAK void log_mmdma_order_entry(uint64_t, const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                       uint32_t, uint32_t, size_t, uint32_t, uint32_t) {}

TESSEL_WEAK bool GuestCltInterpreter::load_mmdma_texture(const CltMemorySnapshot*, const char** reason) {
    if (reason) *reason = "mmdma-unsupported";
    return false;
}

TESSEL_WEAK bool GuestCltInterpreter::materialize_mmdma_texture_impl(bool, MaterializeResult* result) {
    const bool ok = !textures_.armed;
    if (result) result->ok = ok;
    return ok;
}

TESSEL_WEAK CltServedTexture GuestCltInterpreter::serve_for_draw(Texture* texture, uint32_t, bool ssb_mask_needed) {
    CltServedTexture served;
    if (!texture) return served;
    if (ssb_mask_needed && texture->has_ssb_mask) ensure_ssb_mask_for(*texture);
    served.cel = texture->cel;
    served.ssb_mask_cel = texture->ssb_mask_cel;
    served.width = texture->width;
    served.height = texture->height;
    served.has_ssb_mask = texture->has_ssb_mask;
    return served;
}

TESSEL_WEAK bool GuestCltInterpreter::refresh_mmdma_palette(Texture&) { return true; }

TESSEL_WEAK void GuestCltInterpreter::release_armed_decodes() {
    textures_.armed = false;
    textures_.armed_decode = ArmedDecode{};
}

namespace perf {
TESSEL_WEAK uint64_t counter_value(uint32_t) { return 0; }
}  // namespace perf


TESSEL_WEAK bool config_texture_trace_enabled() { return false; }

TESSEL_WEAK bool config_texture_trace_admit(const char*, uint32_t&, bool&) { return false; }

}  // namespace tessel
