// Re-colouring palette-dependent textures when the PIP palette, the PIP
// control or the two constant colours change: the texture keeps each texel's
// index, alpha and selector, so its texels are rebuilt from those without
// reading the source again, uploaded as a new cel and swapped in.
#include <algorithm>
#include <cstdio>

#include "base/perf.h"
#include "graphics/clt/guest_clt_interpreter.h"
#include "graphics/textures/texture_diag.h"
#include "graphics/textures/texture_formats.h"
#include "base/env_switch.h"

namespace tessel {

using namespace te;

namespace {

constexpr uint32_t kNoseSize = 0x2630, kNoseWidth = 0x3DC, kNoseHeight = 0x4F;

struct Recolour {
    const std::vector<uint32_t>* palette;
    uint32_t pip;
    PipColor k0, k1;
    bool no_colour;

    // Rebuilds one level's texels from its stored fields.
    bool level(const std::vector<uint8_t>& I, const std::vector<uint8_t>& A, const std::vector<uint8_t>& S,
               std::vector<uint32_t>& rgba, std::vector<uint8_t>& ssb) const {
        const size_t n = I.size();
        if (S.size() != n || (!A.empty() && A.size() != n)) return false;
        rgba.clear();
        ssb.clear();
        rgba.reserve(n);
        ssb.reserve(n);
        const uint32_t colour_src = (pip >> 8) & 7u, alpha_src = (pip >> 11) & 7u, ssb_src = (pip >> 14) & 3u;
        if (no_colour && (pip > 0xBFFFu || colour_src > 1 || alpha_src > 1 || ssb_src > 1)) return false;
        for (size_t i = 0; i < n; ++i) {
            const PipColor& k = S[i] ? k1 : k0;
            if (!no_colour) {
                const uint8_t alpha = A.empty() ? k.a : A[i];
                uint32_t word = 0;
                uint8_t bit = 0;
                if (!materialize_indexed_texel(*palette, pip, k0, k1, I[i], alpha, S[i], word, bit)) return false;
                rgba.push_back(word);
                ssb.push_back(bit);
                continue;
            }
            const uint32_t colour = colour_src == 0 ? pack_rgba(k.r, k.g, k.b, 0) : 0u;
            const uint32_t texel_alpha = A.empty() ? 0u : A[i];
            const uint32_t alpha = alpha_src == 0 ? k.a : texel_alpha;
            const uint32_t bit = ssb_src == 0 ? k.ssb : S[i];
            rgba.push_back((alpha << 24) | colour);
            ssb.push_back(bit ? 1 : 0);
        }
        return true;
    }
};

uint64_t chain_hash_of(const std::vector<MmdmaLevelSidecars>& levels, const std::vector<std::vector<uint8_t>>& rgba) {
    if (levels.empty()) return 0;
    uint64_t h = kHashSeedA;
    auto feed = [&h](uint8_t b) { h = (h ^ b) * kHashPrime; };
    for (size_t i = 0; i < levels.size(); ++i) {
        for (uint8_t b : rgba[i]) feed(b);
        feed(static_cast<uint8_t>(static_cast<uint8_t>(levels[i].width) + 0x9E));
        feed(static_cast<uint8_t>(static_cast<uint8_t>(levels[i].height) + 0x9E));
    }
    return h ? h : 1;
}

std::vector<uint8_t> as_bytes(const std::vector<uint32_t>& rgba) {
    std::vector<uint8_t> out(rgba.size() * 4);
    for (size_t i = 0; i < rgba.size(); ++i)
        for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<uint8_t>(rgba[i] >> (8 * k));
    return out;
}

}  // namespace

bool GuestCltInterpreter::refresh_mmdma_palette(Texture& t) {
    if (!t.palette_record_valid) return true;
    if (t.armed && t.armed_by_texel_load && t.armed_exptype != reg(TXTEXPTYPE)) return true;
    const uint32_t pip = reg(TXTPIPCNTL);
    if (pip > 0x1FFFFu || !pip_control_valid(pip)) return false;
    const uint32_t c0 = reg(TXTCONST0), c1 = reg(TXTCONST1);
    CltTextureState& ts = tex_;

    static const bool draw_diag = env::flag("M2_DRAW_DIAG");
    const bool nose = t.tram_size == kNoseSize && t.width == static_cast<int32_t>(kNoseWidth) &&
                      t.height == static_cast<int32_t>(kNoseHeight);
    static uint32_t state_logged = 0, refresh_logged = 0, nose_refresh_logged = 0;
    if (draw_diag && nose && state_logged < 16) {
        state_logged += 1;
        std::fprintf(stderr,
                     "[mmdma-pip-state] base=%#x size=%#x w=%d h=%d indexed=%d old_ctl=%#x current_ctl=%#x "
                     "old_pip=%#x current_pip=%#x old_generation=%llu current_generation=%llu indices=%zu cel=%d\n",
                     t.tram_base, t.tram_size, t.width, t.height, t.palette_record_valid ? 1 : 0,
                     t.palette_pip_control, pip, t.palette_pip_offset, pip & 0xFFu,
                     static_cast<unsigned long long>(t.palette_generation),
                     static_cast<unsigned long long>(ts.pip_generation), t.palette_indices.size(),
                     static_cast<int>(t.cel));
    }

    if (t.palette_pip_control == pip && t.palette_pip_offset == (pip & 0xFFu) &&
        t.palette_generation == ts.pip_generation && t.palette_const0 == c0 && t.palette_const1 == c1 &&
        t.palette_pip_hash == ts.pip_hash)
        return true;

    // The stored fields must describe the texture.
    if (t.width < 1 || t.height < 1) return false;
    const size_t n = static_cast<size_t>(t.width) * static_cast<size_t>(t.height);
    const TextureFormat f = decode_format(t.palette_exptype);
    const bool selector_format = (t.palette_exptype & 0x1700u) == 0x1200u && (!f.has_alpha || f.alpha_depth == 7);
    if (t.palette_indices.size() != n || !(is_indexed_tram_format(f) || selector_format) ||
        t.palette_no_colour != !f.has_color || t.palette_selectors.size() != n ||
        (!t.palette_alpha.empty() && t.palette_alpha.size() != n))
        return false;

    if (t.palette_sidecar_hash == 0)
        t.palette_sidecar_hash = mmdma_sidecar_hash(t.palette_indices, t.palette_alpha, t.palette_selectors);
    if (t.palette_coarse_hash == 0 && !t.palette_levels.empty())
        t.palette_coarse_hash = mmdma_coarse_sidecar_hash(t.palette_levels);

    MmdmaMaterialKey key;
    key.palette_sidecar_hash = t.palette_sidecar_hash;
    key.palette_coarse_hash = t.palette_coarse_hash;
    key.width = static_cast<uint32_t>(t.width);
    key.height = static_cast<uint32_t>(t.height);
    key.exptype = t.palette_exptype;
    key.pip_control = pip;
    key.const0 = c0;
    key.const1 = c1;
    key.pip_hash = ts.pip_hash;
    key.no_colour = t.palette_no_colour ? 1 : 0;

    const std::vector<MmdmaLevelSidecars>& lv = t.palette_levels;
    MmdmaMaterialValue value;
    bool have = false;
    if (const MmdmaMaterialValue* hit = find_cached_mmdma_material(key)) {
        bool usable = hit->levels.size() == lv.size() && (hit->rgba_hash == 0) == lv.empty();
        for (size_t i = 0; usable && i < lv.size(); ++i) {
            const MmdmaLevelSidecars& l = lv[i];
            const size_t ln = static_cast<size_t>(std::max(l.width, 0)) * static_cast<size_t>(std::max(l.height, 0));
            usable = l.width >= 1 && l.height >= 1 && l.indices.size() == ln && l.selectors.size() == ln &&
                     (l.alpha.empty() || l.alpha.size() == ln) && hit->levels[i].size() == ln * 4;
        }
        if (usable) {
            value = *hit;
            have = true;
        }
    }
    if (!have) {
        const Recolour rc{&ts.pip_palette, pip, decode_pip(c0), decode_pip(c1), t.palette_no_colour};
        if (!rc.level(t.palette_indices, t.palette_alpha, t.palette_selectors, value.rgba, value.ssb)) return false;
        std::vector<uint32_t> words;
        std::vector<uint8_t> flags;
        for (const MmdmaLevelSidecars& l : lv) {
            if (l.width < 1 || l.height < 1 ||
                l.indices.size() != static_cast<size_t>(l.width) * static_cast<size_t>(l.height))
                return false;
            if (!rc.level(l.indices, l.alpha, l.selectors, words, flags)) return false;
            value.levels.push_back(as_bytes(words));
        }
        value.rgba_hash = chain_hash_of(lv, value.levels);
        value.has_ssb = std::any_of(value.ssb.begin(), value.ssb.end(), [](uint8_t b) { return b != 0; }) ? 1 : 0;
        store_cached_mmdma_material(key, value);
    }

    // Upload the new texels.
    const uint64_t hash = snapshot_content_hash(value.rgba.data(), value.rgba.size() * 4);
    uint32_t cel = 0;
    if (backend_) {
        if (lv.empty()) {
            {
                perf::Scope renderer_scope(perf::Phase::renderer_work);
                cel = backend_->cel_upload_rgba_ex_hashed(t.width, t.height, value.rgba.data(), true, false, hash);
            }
        } else {
            std::vector<CelLodLevel> lods;
            for (size_t i = 0; i < lv.size(); ++i)
                lods.push_back(CelLodLevel{lv[i].width, lv[i].height,
                                            reinterpret_cast<const uint32_t*>(value.levels[i].data())});
            {
                perf::Scope renderer_scope(perf::Phase::renderer_work);
                cel = backend_->cel_upload_rgba_lod_chain(t.width, t.height, value.rgba.data(), lods.data(), lods.size(),
                                                          true, false, hash, value.rgba_hash);
            }
        }
    }
    if (backend_ && cel == 0) return false;

    // Swap it in.
    if (backend_) {
        if (t.ssb_mask_cel) backend_->cel_free(t.ssb_mask_cel);
        if (t.cel) backend_->cel_free(t.cel);
    }
    const uint32_t old_ctl = t.palette_pip_control, old_pip = t.palette_pip_offset;
    t.ssb_mask_cel = 0;
    t.cel = cel;
    t.ssb_mask_bytes = value.ssb;
    t.has_ssb_mask = std::any_of(t.ssb_mask_bytes.begin(), t.ssb_mask_bytes.end(), [](uint8_t b) { return b != 0; });
    t.palette_pip_control = pip;
    t.palette_pip_offset = pip & 0xFFu;
    t.palette_generation = ts.pip_generation;
    t.palette_const0 = c0;
    t.palette_const1 = c1;
    t.palette_pip_hash = ts.pip_hash;

    if (draw_diag && refresh_logged < 64 && (!nose || nose_refresh_logged < 16)) {
        refresh_logged += 1;
        if (nose) nose_refresh_logged += 1;
        uint32_t lo = 0xFFFFFFu, hi = 0, nonblack = 0;
        for (uint32_t p : value.rgba) {
            lo = std::min(lo, p & 0xFFFFFFu);
            hi = std::max(hi, p & 0xFFFFFFu);
            if (p & 0xFFFFFFu) nonblack += 1;
        }
        if (value.rgba.empty()) lo = 0;
        std::fprintf(stderr,
                     "[mmdma-pip-refresh] base=%#x size=%#x w=%d h=%d old_ctl=%#x new_ctl=%#x old_pip=%#x "
                     "new_pip=%#x generation=%llu\n",
                     t.tram_base, t.tram_size, t.width, t.height, old_ctl, pip, old_pip, pip & 0xFFu,
                     static_cast<unsigned long long>(ts.pip_generation));
        std::fprintf(stderr, "[mmdma-pip-refresh-color] base=%#x size=%#x rgb=[%06x,%06x] nonblack=%u/%zu\n",
                     t.tram_base, t.tram_size, lo, hi, nonblack, value.rgba.size());
    }
    if (config_texture_trace_enabled() && t.source_address == kWatchedTextureSrc) {
        const std::vector<uint8_t> bytes = as_bytes(value.rgba);
        t.decoded_checksum = fnv1a32(bytes.data(), bytes.size());
        t.decoded_valid = true;
    }
    return true;
}

}  // namespace tessel
