// Stand-ins for the texture code until it is built. Texture loads fail, so
// textured draws find no texture and are refused as "texture-state"; the
// snapshot lookup and the content hash are complete because the interpreter's
// branches into other lists read through them.
#include <cstdio>

#include "graphics/clt_texture_services.h"
#include "graphics/guest_clt_interpreter.h"

#define TESSEL_WEAK __attribute__((weak))

namespace tessel {

TESSEL_WEAK uint64_t g_mmdma_cache_hits = 0;
TESSEL_WEAK uint64_t g_mmdma_cache_misses = 0;

TESSEL_WEAK CltFoundMemory find_memory(const CltMemorySnapshot* snapshot, uint32_t address, uint64_t length) {
    CltFoundMemory found;
    if (!snapshot) return found;
    const uint64_t want_end = static_cast<uint64_t>(address) + length;
    const CltMemoryRange* best = nullptr;
    uint64_t best_avail = 0;
    for (const auto& r : snapshot->ranges) {
        const uint64_t start = r.guest_address;
        const uint64_t end = start + r.bytes.size();
        if (address < start || want_end > end) continue;
        const uint64_t avail = end - address;
        if (start == address) {
            found.data = r.bytes.data();
            found.available = avail;
            found.hash = (length == r.bytes.size()) ? r.content_hash : 0;
            return found;
        }
        if (!best || avail > best_avail) {
            best = &r;
            best_avail = avail;
        }
    }
    if (best) {
        found.data = best->bytes.data() + (address - best->guest_address);
        found.available = best_avail;
        found.hash = 0;
    }
    return found;
}

TESSEL_WEAK uint64_t snapshot_content_hash(const void* bytes, uint64_t length) {
    constexpr uint64_t kSeed0 = 0x14650FB0739D0383ull;
    constexpr uint64_t kSeed1 = 0x8A5276090CD77F96ull;
    constexpr uint64_t kPrime = 0x100000001B3ull;
    if (length == 0 || !bytes) return kSeed0;
    const auto* p = static_cast<const uint8_t*>(bytes);
    uint64_t a = kSeed0, b = kSeed1;
    for (uint64_t i = 0; i < length; ++i) {
        a = (a ^ p[i]) * kPrime;
        b = (b ^ p[length - 1 - i]) * kPrime;
    }
    return a ^ ((b << 31) | (b >> 33));
}

TESSEL_WEAK void log_mmdma_order_entry(uint64_t, const char*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                       uint32_t, uint32_t, size_t, uint32_t, uint32_t) {}

TESSEL_WEAK bool GuestCltInterpreter::load_texture(const CltMemorySnapshot*) {
    // No texture code: every load fails (the undocumented forms would fail
    // with "txtldcntl-undocumented-form" in any case).
    return false;
}

TESSEL_WEAK bool GuestCltInterpreter::materialize_mmdma_texture_impl(bool, MaterializeResult* result) {
    const bool ok = !textures_.armed;
    if (result) result->ok = ok;
    return ok;
}

TESSEL_WEAK CltServedTexture GuestCltInterpreter::serve_for_draw(Texture* texture, uint32_t, bool) {
    CltServedTexture served;
    if (!texture) return served;
    served.cel = texture->cel;
    served.ssb_mask_cel = texture->ssb_mask_cel;
    served.width = texture->width;
    served.height = texture->height;
    served.has_ssb_mask = texture->has_ssb_mask;
    return served;
}

TESSEL_WEAK GuestCltInterpreter::Texture* GuestCltInterpreter::texture_for_draw(uint32_t address) {
    return const_cast<Texture*>(static_cast<const GuestCltInterpreter*>(this)->texture_for_draw(address));
}

TESSEL_WEAK uint32_t GuestCltInterpreter::upload_ssb_mask(int32_t width, int32_t height,
                                                          const std::vector<uint8_t>& mask) {
    if (!backend_ || width < 1 || height < 1) return 0;
    if (mask.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return 0;
    std::vector<uint32_t> rgba(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) rgba[i] = mask[i] ? 0xFFFFFFFFu : 0u;
    return backend_->cel_upload_rgba_ex_hashed(width, height, rgba.data(), false, false,
                                               snapshot_content_hash(rgba.data(), rgba.size() * 4));
}

TESSEL_WEAK void GuestCltInterpreter::free_texture_entry(Texture& texture) {
    if (backend_) {
        if (texture.cel) backend_->cel_free(texture.cel);
        if (texture.ssb_cel) backend_->cel_free(texture.ssb_cel);
        if (texture.ssb_mask_cel) backend_->cel_free(texture.ssb_mask_cel);
    }
    texture = Texture{};
}

TESSEL_WEAK void GuestCltInterpreter::release_texture() {
    textures_.current = Texture{};
    textures_.armed = false;
    textures_.armed_decode = ArmedDecode{};
}

TESSEL_WEAK void GuestCltInterpreter::release_armed_decodes() {
    textures_.armed = false;
    textures_.armed_decode = ArmedDecode{};
}

}  // namespace tessel
