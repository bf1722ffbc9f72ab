// CleanRenderer: cel uploads, the released-texture cache, authored LOD
// chains and texture replacement look-ups.
#include <algorithm>
#include <cstring>

#include "graphics/gl/clean_renderer.h"
#include "base/fnv_hash.h"

namespace tessel {

// The value keys both cel_cache and the replacement look-up, so a caller that passes its own hash
// must compute it this way to get matches.
uint64_t cel_content_hash(const void* bytes, std::size_t count) { return fnv1a64(bytes, count); }

// Appends the levels below src, down to 1x1, without src itself; a 1x1 or invalid input adds
// nothing. Each level averages 2x2 blocks of the one before, so 5x1 gives 2x1 and then 1x1.
void cel_generate_lod_tail(const uint32_t* src, int w, int h, std::vector<CelLodTail>& out) {
    if (w < 1 || h < 1 || !src || (w == 1 && h == 1)) return;
    std::vector<uint32_t> cur(src, src + static_cast<size_t>(w) * h);
    while (true) {
        const int nw = w < 4 ? std::max(w >> 1, 1) : w >> 1;
        const int nh = h < 4 ? std::max(h >> 1, 1) : h >> 1;
        CelLodTail lvl;
        lvl.w = nw;
        lvl.h = nh;
        lvl.rgba.resize(static_cast<size_t>(nw) * nh);
        for (int y = 0; y < nh; ++y) {
            // The clamps matter when a side is 1: both samples then come from the same row or
            // column. With an odd side above 1, the last row or column is left out.
            const int r0 = std::min(2 * y, h - 1), r1 = std::min(r0 + 1, h - 1);
            for (int x = 0; x < nw; ++x) {
                const int c0 = std::min(2 * x, w - 1), c1 = std::min(c0 + 1, w - 1);
                const uint32_t p00 = cur[static_cast<size_t>(r0) * w + c0], p01 = cur[static_cast<size_t>(r0) * w + c1];
                const uint32_t p10 = cur[static_cast<size_t>(r1) * w + c0], p11 = cur[static_cast<size_t>(r1) * w + c1];
                uint32_t o = 0;
                for (int sh = 0; sh < 32; sh += 8) {
                    // Adding 2 before the division by 4 rounds to nearest: 10, 11, 11 and 12 sum
                    // to 44, and 46 >> 2 is 11. The largest sum, 1022, still gives 255, so no
                    // channel spills into the next.
                    const uint32_t s = ((p00 >> sh) & 0xFF) + ((p01 >> sh) & 0xFF) + ((p10 >> sh) & 0xFF) +
                                       ((p11 >> sh) & 0xFF) + 2;
                    o |= ((s >> 2) & 0xFF) << sh;
                }
                lvl.rgba[static_cast<size_t>(y) * nw + x] = o;
            }
        }
        // Copied before the move below empties lvl, as the next pass reads from it.
        cur = lvl.rgba;
        w = nw;
        h = nh;
        out.push_back(std::move(lvl));
        if (nw == 1 && nh == 1) break;
    }
}

// Freed ids are used again, latest first, so an id kept after cel_free may come to name another
// cel.
unsigned CleanRenderer::mint_cel_id() {
    if (!free_cel_ids.empty()) {
        const unsigned id = free_cel_ids.back();
        free_cel_ids.pop_back();
        return id;
    }
    return ++next_cel_id;
}

unsigned CleanRenderer::enter_cel(const GlTex& t) {
    const unsigned id = mint_cel_id();
    cels[id] = t;
    return id;
}

// The pointer leads into cels, so it must not be kept past the cel_free of that cel.
const CleanRenderer::GlTex* CleanRenderer::cel_record(unsigned cel) const {
    auto it = cels.find(cel);
    return it == cels.end() ? nullptr : &it->second;
}

// Acts on the texture bound to GL_TEXTURE_2D, which must be t's own, or the record no longer
// matches GL.
void CleanRenderer::set_tex_params(GlTex& t, uint32_t min_f, uint32_t mag_f, uint32_t wrap) {
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(min_f));
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(mag_f));
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(wrap));
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(wrap));
    t.min_filter = min_f;
    t.mag_filter = mag_f;
    t.wrap_s = wrap;
    t.wrap_t = wrap;
}

// A texture taken back from the cache may still carry the level limit its
// last draw set: it gets GL's default (every level) again, as a fresh
// texture has, and its record forgets what it last set.
void CleanRenderer::reset_max_level(GlTex& t) {
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 1000);
    t.max_level = -1;
}

// Expects tightly packed RGBA bytes for the bound texture. The counter goes up per level sent, not
// per texture, and levels made by GenerateMipmap do not count.
void CleanRenderer::upload_level(int level, int w, int h, const void* px) {
    gl.TexImage2D(GL_TEXTURE_2D, level, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
    ++pixel_uploads_;
}

unsigned CleanRenderer::cel_upload_rgba(int w, int h, const void* rgba) {
    return cel_upload_rgba_ex_hashed(w, h, rgba, false, false, 0);
}

unsigned CleanRenderer::cel_upload_rgba_ex(int w, int h, const void* rgba, bool mipmapped, bool repeat) {
    return cel_upload_rgba_ex_hashed(w, h, rgba, mipmapped, repeat, 0);
}

// A result of 0 sends the caller on to the normal upload. The look-up uses the size and hash of
// the source pixels, while the image found may have another size, so the record keeps both.
unsigned CleanRenderer::try_texture_replacement(int w, int h, uint64_t hash, bool mipmapped, bool repeat) {
    const TextureReplacements::Image* img = replacements.find(w, h, hash);
    if (!img) return 0;
    GlTex t;
    gl.GenTextures(1, &t.tex);
    if (!t.tex) return 0;
    gl.BindTexture(GL_TEXTURE_2D, t.tex);
    set_tex_params(t, mipmapped ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR, GL_LINEAR,
                   repeat ? GL_REPEAT : GL_CLAMP_TO_EDGE);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    upload_level(0, img->w, img->h, img->rgba.data());
    if (mipmapped) gl.GenerateMipmap(GL_TEXTURE_2D);
    t.w = img->w;
    t.h = img->h;
    t.mipmapped = mipmapped;
    t.repeat = repeat;
    // cel_free deletes textures with this mark instead of parking them; the record carries no
    // content hash to file them under.
    t.replaced = 1;
    t.source_w = w;
    t.source_h = h;
    return enter_cel(t);
}

// Returns 0 for bad input or when GL is not loaded. A hash of 0 means not yet computed.
unsigned CleanRenderer::cel_upload_rgba_ex_hashed(int w, int h, const void* rgba, bool mipmapped, bool repeat,
                                                  uint64_t hash) {
    if (w < 1 || h < 1 || !rgba || !gl.GenTextures) return 0;
    if (hash == 0) hash = cel_content_hash(rgba, static_cast<size_t>(w) * h * 4);
    // Replacements come before the cache, so a parked original cannot hide one.
    if (unsigned id = try_texture_replacement(w, h, hash, mipmapped, repeat)) return id;
    const uint32_t min_f = mipmapped ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST;
    const uint32_t mag_f = mipmapped ? GL_LINEAR : GL_NEAREST;
    const uint32_t wrap = repeat ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    // Both flags are part of the key, because a texture parked without mipmaps cannot serve a
    // mipmapped request. The chain hash of 0 stands for generated or absent levels.
    if (auto parked = cel_cache.take(CelCacheKey{w, h, hash, 0, static_cast<uint8_t>(mipmapped),
                                                 static_cast<uint8_t>(repeat)})) {
        GlTex t = *parked;
        gl.BindTexture(GL_TEXTURE_2D, t.tex);
        set_tex_params(t, min_f, mag_f, wrap);
        reset_max_level(t);
        ++cache_hits;
        return enter_cel(t);
    }
    ++cache_misses;
    GlTex t;
    gl.GenTextures(1, &t.tex);
    gl.BindTexture(GL_TEXTURE_2D, t.tex);
    set_tex_params(t, min_f, mag_f, wrap);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    upload_level(0, w, h, rgba);
    // Must follow the upload of level 0, from which GL builds the other levels.
    if (mipmapped) gl.GenerateMipmap(GL_TEXTURE_2D);
    t.w = w;
    t.h = h;
    t.mipmapped = mipmapped;
    t.repeat = repeat;
    t.hash = hash;
    return enter_cel(t);
}

// Uses the authored levels as far as they are valid and generates the rest from the last good one.
// Without mipmapping or a usable first level, it becomes a plain upload.
unsigned CleanRenderer::cel_upload_rgba_lod_chain(int w, int h, const void* rgba, const CelLodLevel* levels,
                                                  uint64_t count, bool mipmapped, bool repeat, uint64_t hash,
                                                  uint64_t chain_hash) {
    if (!mipmapped || !levels || count == 0 || !rgba || w < 1 || h < 1)
        return cel_upload_rgba_ex_hashed(w, h, rgba, mipmapped, repeat, hash);
    if (!gl.GenTextures) return 0;
    if (hash == 0) hash = cel_content_hash(rgba, static_cast<size_t>(w) * h * 4);
    if (replacements.size() > 0)
        if (unsigned id = try_texture_replacement(w, h, hash, true, repeat)) return id;
    uint64_t n = 0;
    // Accepts levels up to the first one with no pixels or the wrong size. A 64x16 base expects
    // 32x8, 16x4, 8x2, 4x1 and so on.
    for (; n < count; ++n) {
        const CelLodLevel& l = levels[n];
        const int ew = std::max(w >> (n + 1), 1), eh = std::max(h >> (n + 1), 1);
        if (!l.rgba || l.width != ew || l.height != eh) break;
    }
    if (n == 0) return cel_upload_rgba_ex_hashed(w, h, rgba, true, repeat, hash);
    // A hash from the caller describes the full list, so it no longer fits once the list has been
    // cut short.
    if (chain_hash == 0 || n < count) {
        uint64_t c = kFnv64Basis;
        for (uint64_t i = 0; i < n; ++i) {
            const CelLodLevel& l = levels[i];
            // Each step starts from the previous result, so the order of the levels counts too.
            c = fnv1a64(l.rgba, static_cast<size_t>(l.width) * l.height * 4, c);
            c = fnv1a64_mix(c, static_cast<uint64_t>(l.width & 0xFF) + 158);
            c = fnv1a64_mix(c, static_cast<uint64_t>(l.height & 0xFF) + 158);
        }
        // 0 is kept for textures without an authored chain, whose cache entries must not be mixed
        // up with these.
        chain_hash = c == 0 ? 1 : c;
    }
    const uint32_t wrap = repeat ? GL_REPEAT : GL_CLAMP_TO_EDGE;
    if (auto parked = cel_cache.take(CelCacheKey{w, h, hash, chain_hash, 1, static_cast<uint8_t>(repeat)})) {
        GlTex t = *parked;
        gl.BindTexture(GL_TEXTURE_2D, t.tex);
        set_tex_params(t, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, wrap);
        reset_max_level(t);
        ++cache_hits;
        return enter_cel(t);
    }
    ++cache_misses;
    GlTex t;
    gl.GenTextures(1, &t.tex);
    gl.BindTexture(GL_TEXTURE_2D, t.tex);
    set_tex_params(t, GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, wrap);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    upload_level(0, w, h, rgba);
    for (uint64_t i = 0; i < n; ++i)
        upload_level(static_cast<int>(i + 1), levels[i].width, levels[i].height, levels[i].rgba);
    std::vector<CelLodTail> tail;
    const CelLodLevel& last = levels[n - 1];
    // The mipmap filter needs levels down to 1x1, and GenerateMipmap would overwrite the authored
    // ones. With a 64x64 base and levels of 32 and 16, n is 2 and the tail of 8, 4, 2 and 1 fills
    // levels 3 to 6.
    cel_generate_lod_tail(last.rgba, last.width, last.height, tail);
    int lvl = static_cast<int>(n) + 1;
    for (const CelLodTail& tl : tail) upload_level(lvl++, tl.w, tl.h, tl.rgba.data());
    t.w = w;
    t.h = h;
    t.mipmapped = 1;
    t.repeat = repeat;
    t.hash = hash;
    t.chain_hash = chain_hash;
    return enter_cel(t);
}

// An unknown id is ignored. An ordinary texture is parked for a later upload of the same pixels,
// and the GL names that end up in doomed are deleted at the end.
void CleanRenderer::cel_free(unsigned cel) {
    auto it = cels.find(cel);
    if (it == cels.end()) return;
    GlTex t = it->second;
    std::vector<uint32_t> doomed;
    if (t.snapshot || t.replaced) {
        doomed.push_back(t.tex);
    } else {
        // The key must be built from the same fields as in the upload functions, or take would not
        // find the texture again.
        cel_cache.park(CelCacheKey{t.w, t.h, t.hash, t.chain_hash, static_cast<uint8_t>(t.mipmapped & 1),
                                   static_cast<uint8_t>(t.repeat & 1)},
                       t, doomed);
    }
    cels.erase(it);
    // The id is released only after its record is gone, so that mint_cel_id cannot hand out one
    // still in use.
    free_cel_ids.push_back(cel);
    for (uint32_t name : doomed)
        if (name) gl.DeleteTextures(1, &name);
}

}  // namespace tessel
