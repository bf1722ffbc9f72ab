// MMDMA block loads: the block is copied out of the list's memory snapshot
// (or read back from a render target) and kept pending until the next
// textured draw fixes its format. Also the authored level chain read from the
// LOD base registers, the test of whether an armed texture's own cel still
// fits the registers, the armed variants' release, the order log and the
// decoding of one level of a block.
#include "graphics/textures/texture_mmdma.h"

#include <cinttypes>
#include <cstdio>

#include "graphics/clt/guest_clt_interpreter.h"
#include "graphics/textures/texture_diag.h"
#include "graphics/textures/texture_formats.h"
#include "base/env_switch.h"

namespace tessel {

using namespace te;

// Carries a texture block from a load to decoded RGBA texels through the shared state tex_.
// load_mmdma_texture copies the bytes and notes TXTLODBASE0 as their base address; the format is
// settled later, when decode_mmdma_level is asked for a level at a bit position and answers from a
// cache or by reading texels in sequence. mmdma_authored_lod_chain measures levels against the
// address and size a load left in tex_, so a load must come first. armed_decode_matches instead
// compares live registers with those saved in a texture. The two counters tell how many level
// requests the cache answered and how many it did not.
uint64_t g_mmdma_cache_hits = 0;
uint64_t g_mmdma_cache_misses = 0;

namespace {

constexpr uint32_t kFbBlockBytes = 0x3600;   // 12 rows of a 576-pixel 16-bit frame buffer

}  // namespace

bool mmdma_room_diag_enabled() {
    static const bool on = env::flag("M2_CLT_ROOM_MMDMA_DIAG");
    return on;
}

// Picks the decode path from the fields present and their depths. A combination that no branch
// accepts returns with kind still Invalid, which callers must treat as a refusal. Literal widths
// are sums of the fields: 24-bit colour with an ssb bit takes 25 bits per texel, and with 7 bits
// of alpha as well it takes 32.
MmdmaFormat mmdma_format(uint32_t exptype) {
    const TextureFormat f = decode_format(exptype);
    MmdmaFormat m;
    if (f.flag8) return m;
    const uint32_t ssb = f.has_ssb ? 1 : 0;
    if (f.is_literal) {
        if (!f.has_color && !f.has_alpha && f.has_ssb) {
            m = {MmdmaKind::Selector, 1, true, false};
        } else if (!f.has_color && f.has_alpha && f.has_ssb && f.alpha_depth == 7) {
            m = {MmdmaKind::Selector, 8, true, false};
        } else if (f.has_color && !f.has_alpha && f.has_ssb && f.color_depth == 5) {
            m = {MmdmaKind::Rgb555, 16, false, false};
        } else if (f.has_color && !f.has_alpha && f.color_depth == 8 && f.alpha_depth == 0) {
            m = {MmdmaKind::Selector, 24 + ssb, false, true};
        } else if (f.has_color && f.has_alpha && f.color_depth == 8 && f.alpha_depth == 7 && f.has_ssb) {
            m = {MmdmaKind::Selector, 32, false, true};
        }
        return m;
    }
    if (!is_indexed_tram_format(f)) return m;
    // Only fields that are present count towards the width, so a 4-bit index without alpha or ssb
    // gives 4 and two texels share a byte.
    m.bits_per_texel = (f.has_color ? f.color_depth : 0) + (f.has_alpha ? f.alpha_depth : 0) + ssb;
    m.kind = f.has_color ? MmdmaKind::Indexed : MmdmaKind::Selector;
    m.sidecars = true;
    return m;
}

// Stages a block without decoding it. tex_ is filled by record, which runs only once all bytes
// have been found, so a refused load returns false, sets reason when the caller passed one, and
// does not replace a block staged earlier.
bool GuestCltInterpreter::load_mmdma_texture(const CltMemorySnapshot* memory, const char** reason) {
    CltTextureState& ts = tex_;
    const uint32_t src = reg(TXTLDSRCADDR);
    const uint32_t count = reg(TXTCOUNT) & 0xFFFFFFu;
    const uint32_t bit_offset = reg(TXTLDCNTL) & 7u;
    auto fail = [reason](const char* why) {
        if (reason) *reason = why;
        return false;
    };
    if (count == 0) return fail("shape");

    // Copies the bytes because the source buffers belong to others. Both callers have checked that
    // count bytes are there. A hash of 0 means none was supplied, and one is computed from the
    // copy.
    auto record = [&](const uint8_t* bytes, uint64_t hash) {
        ts.mmdma_blob.assign(bytes, bytes + count);
        ts.mmdma_blob_hash = hash ? hash : snapshot_content_hash(ts.mmdma_blob.data(), ts.mmdma_blob.size());
        ts.mmdma_pending = true;
        ts.mmdma_src_bit_offset = bit_offset;
        ts.mmdma_load_dst = reg(TXTLODBASE0);
        // A block load has no row layout. Rows left over from a linear load would make
        // materialize_mmdma_texture_impl take the texture's size from them instead of from the
        // registers.
        ts.linear_rows_valid = false;
        ts.linear_row_bits = 0;
        ts.linear_rows = 0;
        // One unsigned comparison tests both ends of the range 0x955000 to 0x99BFFF: a smaller src
        // wraps to a huge value and fails.
        if (mmdma_room_diag_enabled() && src - 0x955000u <= 0x46FFFu)
            std::fprintf(stderr,
                         "[room-mmdma-load] list=%llu frame=%llu src=%#x count=%#x dst=%#x ld_cntl=%#x exp=%#x "
                         "pip=%#x pending=%zu\n",
                         static_cast<unsigned long long>(list_number_),
                         static_cast<unsigned long long>(texture_diag_frame()), src, count, ts.mmdma_load_dst,
                         reg(TXTLDCNTL), reg(TXTEXPTYPE), reg(TXTPIPCNTL), ts.mmdma_blob.size());
        return true;
    };

    // A block of a 16-bit frame buffer comes from the render target that
    // stands for it, not from guest memory.
    if (count == kFbBlockBytes && bit_offset == 0 && (reg(TXTEXPTYPE) & 0x1F0Fu) == 0x1605u) {
        const CltFbSpan* span = nullptr;
        // The span must contain the whole block, start and end. The sums are done in 64 bits so
        // that an address near the top of the range can't wrap and pass.
        for (const CltFbSpan& s : fb_spans_)
            if (s.size == kFb16Bytes && s.address <= src &&
                uint64_t{s.address} + kFb16Bytes >= uint64_t{src} + kFbBlockBytes) {
                span = &s;
                break;
            }
        if (span) {
            const int64_t rel = static_cast<int64_t>(src) - static_cast<int64_t>(span->address);
            const uint32_t target = span->address;
            if (snapshot_db_source_from_target(target, rel, kFbBlockBytes, true, kFbWidth, kFbHeight) &&
                !db_staging_.empty()) {
                // Once the target has delivered a buffer, a short one refuses the load; guest
                // memory is tried only when no span matches or the target gives nothing.
                if (db_staging_.size() < kFbBlockBytes) return fail("src-short");
                const uint64_t hash = snapshot_content_hash(db_staging_.data(), kFbBlockBytes);
                static uint32_t logged = 0;
                if (bridge_trace_enabled() && logged < 128) {
                    logged += 1;
                    std::fprintf(stderr, "[mmdma-fb] target=%#x source=%#x rel=%lld bytes=%u hash=%#llx\n", target,
                                 src, static_cast<long long>(rel), kFbBlockBytes,
                                 static_cast<unsigned long long>(hash));
                }
                // db_staging_ is not touched by record().
                return record(db_staging_.data(), hash);
            }
        }
    }

    if (!memory || memory->ranges.empty()) return fail("src-short");
    const CltFoundMemory found = find_memory(memory, src, count);
    if (!found.data || found.available < count) return fail("src-short");
    return record(found.data, found.hash);
}

// Lists the levels below the one that starts at base, with sizes halved from width and height and
// the bytes available to each. Returns false with an empty list when the registers describe no
// such chain.
bool GuestCltInterpreter::mmdma_authored_lod_chain(uint32_t base, uint32_t width, uint32_t height,
                                                   MmdmaLodChain& out) const {
    const CltTextureState& ts = tex_;
    out.levels.clear();
    const uint32_t field = reg(TXTADDRCNTL) & 0xFu;
    if (ts.linear_rows_valid || width == 0 || height == 0 || field == 0) return false;
    // The field counts levels beyond the first, and only four base registers exist: a field of 2
    // gives three bases, a field of 6 still gives four.
    const uint32_t n = field + 1 < 4 ? field + 1 : 4;
    const uint32_t b[4] = {reg(TXTLODBASE0), reg(TXTLODBASE1), reg(TXTLODBASE2), reg(TXTLODBASE3)};
    // Level addresses are later turned into offsets from the load address, so the first base must
    // not lie before it. The loop below demands strictly rising bases, which makes the others
    // follow and keeps each gap between bases above zero.
    if (b[0] < ts.mmdma_load_dst || b[n - 1] > 0x3FFFFFu) return false;
    for (uint32_t i = 1; i < n; ++i)
        if (b[i] <= b[i - 1]) return false;
    uint32_t k = n;
    for (uint32_t i = 0; i < n; ++i)
        if (b[i] == base) {
            k = i;
            break;
        }
    // k stays n when base is none of the registers, so this one test covers both an unknown base
    // and the last level, which has nothing below it.
    if (k + 1 >= n) return false;
    const uint64_t end = uint64_t{ts.mmdma_load_dst} + ts.mmdma_blob.size();
    for (uint32_t i = 1; k + i < n; ++i) {
        const uint32_t lw = i < 32 ? width >> i : 0, lh = i < 32 ? height >> i : 0;
        // A level that would shrink to 1x1 ends the list. A side that reaches zero alone is kept
        // at 1: below 8x2 come 4x1 and then 2x1.
        if (lw <= 1 && lh <= 1) break;
        const uint32_t j = k + i;
        const uint64_t a = b[j];
        uint64_t extent;
        // A level's bytes reach to the next base if that lies within the block, otherwise to the
        // end of the block. With bases 0x1000 and 0x1400 inside the block, the first gets 0x400
        // bytes.
        if (j + 1 < n && b[j + 1] != 0 && b[j + 1] <= end && b[j + 1] > a) {
            extent = b[j + 1] - a;
        } else {
            if (a >= end) break;
            extent = end - a;
        }
        out.levels.push_back({b[j], lw > 1 ? lw : 1, lh > 1 ? lh : 1,
                              static_cast<uint32_t>(extent > 0xFFFFFFFFull ? 0xFFFFFFFFull : extent)});
    }
    return !out.levels.empty();
}

namespace {

// Leading bases of a chain that increase strictly and stay below 4 MiB.
uint32_t chain_length(uint32_t field, const uint32_t bases[4]) {
    // A field of 0 doesn't mean a single level here: all four bases are examined and the order of
    // their addresses decides how many count.
    const uint32_t n = field == 0 ? 4 : (field + 1 < 4 ? field + 1 : 4);
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (bases[i] >= 0x400000u) break;
        if (i > 0 && bases[i] <= bases[i - 1]) break;
        count += 1;
    }
    return count;
}

}  // namespace

// Tells whether the cel made from t's block would come out with the same layout under the current
// registers. A texture without a kept block always matches, since there is nothing to decode
// again. Texel loads and linear rows need fewer checks because their size doesn't come from uvmax,
// uvmask or the bases.
bool GuestCltInterpreter::armed_decode_matches(const Texture& t, uint32_t draw_base) const {
    if (!t.armed || t.armed_blob.empty()) return true;
    const uint32_t exptype = reg(TXTEXPTYPE);
    if (t.armed_by_texel_load) return t.armed_exptype == exptype;
    if (draw_base != t.armed_draw_base) return false;
    if (t.armed_linear) return t.armed_exptype == exptype;
    const uint32_t field = reg(TXTADDRCNTL) & 0xFu;
    if (exptype != t.armed_exptype || reg(TXTUVMAX) != t.armed_uvmax || reg(TXTUVMASK) != t.armed_uvmask ||
        field != (t.armed_lod_control & 0xFu))
        return false;
    if (draw_base < t.armed_load_dst) return true;
    // Slot 0 is the draw base and slots 1 to 3 are the lower levels; armed_lod_bases holds only
    // those three, hence the shift by one.
    const uint32_t now[4] = {draw_base, reg(TXTLODBASE1), reg(TXTLODBASE2), reg(TXTLODBASE3)};
    const uint32_t then[4] = {t.armed_draw_base, t.armed_lod_bases[0], t.armed_lod_bases[1], t.armed_lod_bases[2]};
    const uint32_t a = chain_length(field, now), b = chain_length(t.armed_lod_control & 0xFu, then);
    // Takes the longer of the two chains, so that a level gained or lost counts as a change. If
    // the chain was three long and is now two, the third base is still compared, and the differing
    // value fails the match.
    const uint32_t levels = a > b ? a : b;
    if (levels < 2) return true;
    if (now[1] != then[1]) return false;
    if (levels >= 3 && now[2] != then[2]) return false;
    if (levels >= 4 && now[3] != then[3]) return false;
    return true;
}

// The list holds the handles of its cels, so they go back to the backend before the records are
// dropped. A handle of 0 means no cel was made. Shrinking also returns the memory of the list
// itself.
void GuestCltInterpreter::release_armed_decodes() {
    std::vector<ArmedVariant>& list = tex_.armed_decodes;
    if (list.empty()) return;
    if (backend_)
        for (const ArmedVariant& v : list) {
            if (v.cel) backend_->cel_free(v.cel);
            if (v.ssb_mask_cel) backend_->cel_free(v.ssb_mask_cel);
        }
    list.clear();
    list.shrink_to_fit();
}

namespace {

// followed is UINT64_MAX until a list has been chosen; up to then entries gather in the ring,
// where the newest 32 overwrite older ones.
struct MmdmaOrderState {
    MmdmaOrderEntry ring[32];
    uint64_t entries = 0;
    uint64_t followed = UINT64_MAX;
    uint32_t printed = 0;
    bool cap_notice = false;
};

MmdmaOrderState& mmdma_order_state() {
    static MmdmaOrderState state;
    return state;
}

void print_order_entry(MmdmaOrderState& st, const MmdmaOrderEntry& e) {
    if (st.printed >= clt_unsupported_diag_max()) {
        if (!st.cap_notice) {
            st.cap_notice = true;
            std::fprintf(stderr, "[clt-mmdma-order] cap reached — further entries suppressed\n");
        }
        return;
    }
    st.printed += 1;
    std::fprintf(stderr,
                 "[clt-mmdma-order] list=%llu %s ld_cntl=%#x src=%#x count=%#x dst=%#x exptype=%#x uvmax=%#x "
                 "blob_base=%#x blob_bytes=%zu ok=%u stale=%u\n",
                 static_cast<unsigned long long>(e.list), e.is_use ? "use" : "load", e.ld_cntl, e.src, e.count,
                 e.dst, e.exptype, e.uvmax, e.blob_base, static_cast<size_t>(e.blob_bytes),
                 static_cast<unsigned>(e.ok), static_cast<unsigned>(e.stale));
}

}  // namespace

void log_mmdma_order_entry(const MmdmaOrderEntry& e) {
    MmdmaOrderState& st = mmdma_order_state();
    // Nothing is printed until an entry with exptype 0xE78 or a stale load appears. Its list is
    // then followed for the rest of the process, and entries of other lists are dropped.
    if (st.followed == UINT64_MAX) {
        if (e.exptype == 0xE78u || (!e.is_use && e.stale)) {
            st.followed = e.list;
            const uint64_t kept = st.entries < 32 ? st.entries : 32;
            // Replays the ring from oldest to newest, so the lines keep their order. After 40
            // entries i runs from 8 to 39, which visits slots 8 to 31 and then 0 to 7.
            for (uint64_t i = st.entries - kept; i < st.entries; ++i) {
                const MmdmaOrderEntry& old = st.ring[i % 32];
                if (old.list == e.list) print_order_entry(st, old);
            }
            print_order_entry(st, e);
        } else {
            st.ring[st.entries % 32] = e;
            st.entries += 1;
        }
        return;
    }
    if (e.list == st.followed) print_order_entry(st, e);
}

// Decodes one level and returns null, or a short reason on failure. On a cache hit with
// cached_image given, out.rgba is not filled and *cached_image points into the cache entry; on a
// miss *cached_image is left alone, so the caller must set it to null beforehand.
const char* GuestCltInterpreter::decode_mmdma_level(const MmdmaLevelRequest& rq, MmdmaDecodeValue& out,
                                                    const uint32_t** cached_image) {
    CltTextureState& ts = tex_;
    const MmdmaFormat fm = mmdma_format(rq.exptype);
    if (fm.kind == MmdmaKind::Invalid) return "format";
    if (rq.width == 0 || rq.height == 0) return "shape";
    if (rq.bit_position < ts.mmdma_src_bit_offset) return "reader-skip";
    if (!pip_control_valid(rq.pip_control)) return "pip-control";
    const PipColor k0 = decode_pip(rq.const0), k1 = decode_pip(rq.const1);

    MmdmaDecodeKey key;
    key.blob_hash = ts.mmdma_blob_hash ? ts.mmdma_blob_hash
                                       : snapshot_content_hash(ts.mmdma_blob.data(), ts.mmdma_blob.size());
    key.bit_offset = ts.mmdma_src_bit_offset;
    // The position is stored relative to the load's bit offset, which the check above has shown to
    // be no larger, so the subtraction can't wrap.
    key.bit_position = rq.bit_position - ts.mmdma_src_bit_offset;
    key.exptype = rq.exptype;
    key.width = rq.width;
    key.height = rq.height;
    key.bits_per_texel = fm.bits_per_texel;
    key.pip_control = rq.pip_control;
    key.const0 = rq.const0;
    key.const1 = rq.const1;
    // The palette's hash is part of the key, so a changed palette leads to a new decode of the
    // same bytes.
    key.pip_hash = ts.pip_hash;
    if (const MmdmaDecodeValue* hit = find_cached_mmdma_decode(key)) {
        if (cached_image) {
            out.assign_all_but_image(*hit);
            *cached_image = hit->rgba.data();
        } else {
            out = *hit;
        }
        g_mmdma_cache_hits += 1;
        return nullptr;
    }
    g_mmdma_cache_misses += 1;

    const uint64_t bits = uint64_t{ts.mmdma_blob.size()} * 8;
    if (rq.bit_position > bits) return "reader-skip";

    const TextureFormat f = decode_format(rq.exptype);
    const size_t n = size_t{rq.width} * rq.height;
    MmdmaDecodeValue v;
    v.rgba.reserve(n);
    v.ssb.reserve(n);
    const bool alpha_field = f.has_alpha && f.alpha_depth != 0;
    if (fm.sidecars) {
        v.indices.reserve(n);
        v.selectors.reserve(n);
        if (f.has_alpha) v.alpha.reserve(n);
    }
    const uint32_t colour_src = (rq.pip_control >> 8) & 7u, alpha_src = (rq.pip_control >> 11) & 7u,
                   ssb_src = (rq.pip_control >> 14) & 3u;
    BitReader br{ts.mmdma_blob.data(), ts.mmdma_blob.size(), rq.bit_position};
    const std::vector<uint32_t>& palette = ts.pip_palette;

    for (size_t i = 0; i < n; ++i) {
        uint32_t s = 0, raw = 0;
        switch (fm.kind) {
        case MmdmaKind::Rgb555: {
            uint32_t w = 0;
            if (!br.read(16, w)) return "rgb555-read";
            const uint32_t r = (w >> 10) & 31u, g = (w >> 5) & 31u, b = w & 31u;
            s = w >> 15;
            // Widens 5 bits to 8 by repeating the top bits, so that 31 becomes 255 and 16 becomes
            // 132. The top bit of the word gives both the ssb and full or zero alpha.
            v.rgba.push_back(pack_rgba((r << 3) | (r >> 2), (g << 3) | (g >> 2), (b << 3) | (b >> 2),
                                       s ? 0xFFu : 0u));
            v.ssb.push_back(static_cast<uint8_t>(s));
            break;
        }
        case MmdmaKind::Selector: {
            // The fields are read in the order ssb, alpha, colour. Each read moves the reader on,
            // so the order must not change even for fields the selectors then ignore.
            if (f.has_ssb && !br.read(1, s)) return "literal-read";
            uint8_t ta = 0;
            if (alpha_field) {
                if (!br.read(f.alpha_depth, raw)) return "literal-alpha-read";
                ta = replicate_msb(f.alpha_depth, raw);
            }
            uint32_t tc = 0;
            if (fm.literal_colour) {
                if (!br.read(24, raw)) return "literal-color-read";
                tc = pack_rgba(raw >> 16, raw >> 8, raw, 0);
            }
            // The ssb bit picks one of the two constants. The PIP selectors then choose,
            // separately for colour, alpha and ssb, between that constant (0) and the texel (1);
            // other values refuse the level at its first texel.
            const PipColor& k = s ? k1 : k0;
            uint32_t colour, alpha, bit;
            if (colour_src == 0) colour = pack_rgba(k.r, k.g, k.b, 0);
            else if (colour_src == 1) colour = tc;
            else return "literal-selector";
            if (alpha_src == 0) alpha = k.a;
            else if (alpha_src == 1) alpha = ta;
            else return "literal-selector";
            if (ssb_src == 0) bit = k.ssb;
            else if (ssb_src == 1) bit = s;
            else return "literal-selector";
            v.rgba.push_back((alpha << 24) | colour);
            v.ssb.push_back(bit ? 1 : 0);
            if (fm.sidecars) {
                v.indices.push_back(0);
                v.selectors.push_back(static_cast<uint8_t>(s));
                if (f.has_alpha) v.alpha.push_back(ta);
            }
            break;
        }
        case MmdmaKind::Indexed: {
            if (f.has_ssb && !br.read(1, s)) return "indexed-ssb-read";
            uint8_t ta = 0;
            if (alpha_field) {
                if (!br.read(f.alpha_depth, raw)) return "indexed-alpha-read";
                ta = replicate_msb(f.alpha_depth, raw);
            }
            uint32_t index = 0;
            if (f.has_color && !br.read(f.color_depth, index)) return "indexed-read";
            const PipColor& k = s ? k1 : k0;
            uint32_t rgba = 0;
            uint8_t bit = 0;
            // Alpha comes from the texel when the format has an alpha field, even one of depth 0,
            // which gives 0; otherwise it comes from the chosen constant.
            if (!materialize_indexed_texel(palette, rq.pip_control, k0, k1, index, f.has_alpha ? ta : k.a,
                                           static_cast<uint8_t>(s), rgba, bit))
                return "indexed-selector";
            v.rgba.push_back(rgba);
            v.ssb.push_back(bit);
            v.indices.push_back(static_cast<uint8_t>(index));
            v.selectors.push_back(static_cast<uint8_t>(s));
            if (f.has_alpha) v.alpha.push_back(ta);
            break;
        }
        case MmdmaKind::Invalid: return "format";
        }
    }
    v.rgba_hash = rgba_content_hash(v.rgba);
    if (fm.sidecars) v.sidecar_hash = mmdma_sidecar_hash(v.indices, v.alpha, v.selectors);
    // Only a complete level reaches the cache, since every failure has returned earlier. Storing
    // comes before the move, which takes v's buffers away.
    store_cached_mmdma_decode(key, v);
    out = std::move(v);
    return nullptr;
}

}  // namespace tessel

namespace tessel {

// Bytes of the block a texel load has staged and no draw has consumed yet.
uint64_t GuestCltInterpreter::pending_texture_bytes() const {
    // Counts the whole copied block, including bytes that no level would read.
    return tex_.mmdma_pending ? tex_.mmdma_blob.size() : 0;
}

}  // namespace tessel
