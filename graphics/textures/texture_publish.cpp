// Texture records: publishing a decoded texture as the current one, the
// bounded history of earlier textures, finding a texture for a draw, SSB-mask
// images and releasing records with their cels. Also the decode-cache entry
// points.
#include <cstdio>
#include <cstring>

#include "graphics/clt/guest_clt_interpreter.h"
#include "graphics/textures/texture_diag.h"

namespace tessel {

using namespace te;

namespace {

constexpr size_t kTextureHistory = 16;

// Whether any byte is not 0: 64 bytes a step, a mask of a mostly clear
// texture being tens of kilobytes.
bool any_byte_set(const std::vector<uint8_t>& bytes) {
    const uint8_t* p = bytes.data();
    const size_t n = bytes.size();
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        uint64_t any = 0;
        for (size_t k = 0; k < 64; k += 8) {
            uint64_t w;
            std::memcpy(&w, p + i + k, 8);
            any |= w;
        }
        if (any) return true;
    }
    for (; i < n; ++i)
        if (p[i]) return true;
    return false;
}

// The mask as an opaque-white / transparent-black RGBA image, written into
// the cel's own storage.
void fill_ssb_mask_image(uint32_t* rgba, void* arg) {
    const std::vector<uint8_t>& mask = *static_cast<const std::vector<uint8_t>*>(arg);
    for (size_t i = 0; i < mask.size(); ++i) rgba[i] = mask[i] ? 0xFFFFFFFFu : 0u;
}

}  // namespace

void GuestCltInterpreter::publish_texture(uint32_t cel, uint32_t base, uint32_t size, int32_t width, int32_t height,
                                          std::vector<uint8_t>&& ssb_mask, uint8_t source_kind) {
    CltTextureState& ts = tex_;
    if (bridge_trace_enabled())
        std::fprintf(stderr, "[publish] cel=%d base=%#x size=%#x w=%d h=%d ld_cntl=%#x exp=%#x pip_src=%#x pip_bytes=%u\n",
                     static_cast<int>(cel), base, size, width, height, reg(TXTLDCNTL), reg(TXTEXPTYPE), ts.pip_src,
                     ts.pip_bytes);

    // A texture written over a pending MMDMA block cancels it.
    if (ts.mmdma_pending) {
        const uint64_t b0 = base, b1 = uint64_t{base} + size;
        const uint64_t p0 = ts.mmdma_load_dst, p1 = p0 + ts.mmdma_blob.size();
        if (b0 < p1 && p0 < b1) {
            ts.mmdma_pending = false;
            ts.mmdma_blob.clear();
            ts.mmdma_blob.shrink_to_fit();
            ts.mmdma_blob_hash = 0;
            ts.linear_rows_valid = false;
            ts.linear_row_bits = 0;
            ts.linear_rows = 0;
        }
    }

    // Diagnostics.
    if (width == 192 && height == 112) {
        if (clt_diag_switches().livery_draw) clt_livery_tally().mmdma192 += 1;
    }
    const TextureDiagSwitches& sw = texture_diag_switches();
    const uint32_t cap = sw.list_filter_set ? 4096 : 32;
    const uint64_t frame = texture_diag_frame();
    if (sw.draw_diag && (frame >= sw.draw_diag_from || sw.list_filter_set) &&
        (!sw.list_filter_set || sw.list_filter == list_number_) && ts.publish_lines < cap) {
        ts.publish_lines += 1;
        std::fprintf(stderr,
                     "[publish] cel=%d base=%#x size=%#x w=%d h=%d exp=%#x lod0=%#x lod1=%#x lod2=%#x lod3=%#x "
                     "pub=%u frame=%llu exec=%llu\n",
                     static_cast<int>(cel), base, size, width, height, reg(TXTEXPTYPE), reg(TXTLODBASE0),
                     reg(TXTLODBASE1), reg(TXTLODBASE2), reg(TXTLODBASE3), static_cast<unsigned>(source_kind),
                     static_cast<unsigned long long>(frame), static_cast<unsigned long long>(list_number_));
        if (ts.publish_lines == cap)
            std::fprintf(stderr, "[publish] cap reached at frame %llu — further entries suppressed\n",
                         static_cast<unsigned long long>(frame));
    }

    // Retire the current texture.
    Texture& cur = textures_.current;
    if (cur.cel != 0) {
        if (textures_.listed.size() >= kTextureHistory) {
            free_texture_entry(textures_.listed.front());
            textures_.listed.erase(textures_.listed.begin());
        }
        textures_.listed.push_back(std::move(cur));
        cur = Texture{};
    } else {
        // Never kept in the history; its SSB-mask cel (if any) goes now, and
        // the palette and armed records of the old decode are not carried over.
        if (cur.ssb_mask_cel != 0 && backend_) backend_->cel_free(cur.ssb_mask_cel);
        cur = Texture{};
    }

    cur.cel = cel;
    cur.tram_base = base;
    cur.tram_size = size;
    cur.width = width;
    cur.height = height;
    cur.source_kind = source_kind;
    cur.ssb_mask_bytes = std::move(ssb_mask);
    cur.ssb_mask_width = width;
    cur.ssb_mask_height = height;
    cur.has_ssb_mask = any_byte_set(cur.ssb_mask_bytes);
    textures_.loaded = true;
    textures_.tram_base = base;
    textures_.tram_bytes = size;
    textures_.texel_count_test = false;
    textures_.loaded_texel_count = 0;
}

GuestCltInterpreter::Texture* GuestCltInterpreter::texture_for_draw(uint32_t address) {
    auto holds = [address](const Texture& t) {
        return address >= t.tram_base && uint64_t{address} < uint64_t{t.tram_base} + t.tram_size;
    };
    Texture* found = nullptr;
    if (holds(textures_.current)) {
        found = &textures_.current;
    } else {
        for (auto it = textures_.listed.rbegin(); it != textures_.listed.rend(); ++it)
            if (holds(*it)) {
                found = &*it;
                break;
            }
    }
    if (found && !refresh_mmdma_palette(*found)) return nullptr;
    return found;
}

uint32_t GuestCltInterpreter::upload_ssb_mask(int32_t width, int32_t height, const std::vector<uint8_t>& mask) {
    if (!backend_ || width < 1 || height < 1) return 0;
    if (mask.size() != static_cast<size_t>(width) * static_cast<size_t>(height)) return 0;
    auto* arg = const_cast<std::vector<uint8_t>*>(&mask);
    // A backend that keys its cels by content gets the image with its hash;
    // another has it made straight in the cel's storage where it can (each
    // textured draw of a new texture made, hashed and copied the image).
    if (!backend_overrides(backend_, BackendSlot::cel_upload_rgba_ex_hashed))
        return backend_->cel_upload_rgba_filled(width, height, false, fill_ssb_mask_image, arg);
    std::vector<uint32_t> rgba(mask.size());
    fill_ssb_mask_image(rgba.data(), arg);
    return backend_->cel_upload_rgba_ex_hashed(width, height, rgba.data(), false, false,
                                               snapshot_content_hash(rgba.data(), rgba.size() * 4));
}

bool GuestCltInterpreter::ensure_ssb_mask_for(Texture& t) {
    if (t.ssb_mask_cel != 0) return true;
    if (t.cel == 0 || !backend_ || t.width < 1 || t.height < 1) return false;
    if (t.ssb_mask_bytes.size() != static_cast<size_t>(t.width) * static_cast<size_t>(t.height)) return false;
    t.ssb_mask_cel = upload_ssb_mask(t.width, t.height, t.ssb_mask_bytes);
    return t.ssb_mask_cel != 0;
}

bool GuestCltInterpreter::ensure_ssb_mask() { return ensure_ssb_mask_for(textures_.current); }

void GuestCltInterpreter::free_texture_entry(Texture& t) {
    if (backend_) {
        if (t.ssb_mask_cel) backend_->cel_free(t.ssb_mask_cel);
        if (t.ssb_cel) backend_->cel_free(t.ssb_cel);
        if (t.cel) backend_->cel_free(t.cel);
    }
    t = Texture{};
}

void GuestCltInterpreter::release_texture() {
    Texture& cur = textures_.current;
    if (backend_) {
        if (cur.ssb_mask_cel) backend_->cel_free(cur.ssb_mask_cel);
        if (cur.ssb_cel) backend_->cel_free(cur.ssb_cel);
        if (cur.cel) backend_->cel_free(cur.cel);
    }
    cur = Texture{};
    for (auto& t : textures_.listed) free_texture_entry(t);
    textures_.listed.clear();
    textures_.loaded = false;
    textures_.tram_base = 0;
    textures_.tram_bytes = 0;
}

void GuestCltInterpreter::release_resources() {
    release_armed_decodes();
    release_texture();
    free_texture_entry(db_source_);
}

const MmdmaDecodeValue* GuestCltInterpreter::find_cached_load_decode(const LoadDecodeKey& key) {
    return tex_.load_decode_cache.find(key);
}
void GuestCltInterpreter::store_cached_load_decode(const LoadDecodeKey& key, MmdmaDecodeValue value) {
    tex_.load_decode_cache.store(key, std::move(value));
}
const MmdmaDecodeValue* GuestCltInterpreter::find_cached_mmdma_decode(const MmdmaDecodeKey& key) {
    return tex_.mmdma_decode_cache.find(key);
}
void GuestCltInterpreter::store_cached_mmdma_decode(const MmdmaDecodeKey& key, MmdmaDecodeValue value) {
    tex_.mmdma_decode_cache.store(key, std::move(value));
}
const MmdmaMaterialValue* GuestCltInterpreter::find_cached_mmdma_material(const MmdmaMaterialKey& key) {
    return tex_.material_cache.find(key);
}
void GuestCltInterpreter::store_cached_mmdma_material(const MmdmaMaterialKey& key, MmdmaMaterialValue value) {
    tex_.material_cache.store(key, std::move(value));
}

}  // namespace tessel
