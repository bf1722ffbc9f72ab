// The light-return routines of the dynamically lit and pre-lit pairs. Per
// vertex pair they store the chain's accumulators (the lit members limit
// the colours to the ceiling) into the pair's records and start the next
// pass; after the last pair
// they add the shared-vertex copies and walk the pod's reference stream, a
// generalised triangle strip of 16-bit references with flag bits, into
// vertex instructions: texture switches, restarts, strip and fan steps,
// rejection by clip codes and by winding, and a flush whenever the list is
// full. The walk keeps its three triangle slots in the registers the guest
// routine uses (A: r12, f0/f1, f7/f8, r29; B: r13, f2/f3, f9/f10, r30;
// C: r14, f4/f5, f11/f12, r31) and the slot order as data.
#include <cmath>

#include "game/draw3d/merc.h"
#include "game/draw_lit/draw_lit.h"

namespace tessel::game::merc {
namespace {

struct SlotRegs {
    uint8_t rec, x, y, u, v, code;
};
constexpr SlotRegs kSlots[3] = {{12, 0, 1, 7, 8, 29}, {13, 2, 3, 9, 10, 30}, {14, 4, 5, 11, 12, 31}};

constexpr uint32_t kIndexMask = 0x07ff, kCommandFollows = 0x0800, kRestart = 0x1000, kFan = 0x2000,
                   kFanHeaderBit = 0x4000, kFlip = 0x8000;
constexpr uint32_t kHeaderFan = 0x00100000;
constexpr uint32_t kMaxStreamWords = 65536;

uint32_t g_stream_reports = 0, g_switch_reports = 0, g_clip_reports = 0, g_copy_reports = 0;

// The seam correction of the environment member: s of slots A, B, C (f7,
// f9, f11) raised by the period P (f16) on one side of the wrap seam when
// they are not pairwise closer than H (f15). Returns the no-seam flag
// (all three pairwise close), also left in cr1 LT.
bool seam_correction(PPCContext* ctx) {
    float& sa = ctx->f[7];
    float& sb = ctx->f[9];
    float& sc = ctx->f[11];
    const float h = ctx->f[15], p = ctx->f[16];
    ctx->f[17] = std::fabs(sa - sb);
    ctx->f[18] = std::fabs(sa - sc);
    ctx->f[19] = std::fabs(sb - sc);
    ctx->cr = with_cr_field(ctx->cr, 1, fcmp_bits(ctx->f[17], h));
    ctx->cr = with_cr_field(ctx->cr, 2, fcmp_bits(ctx->f[18], h));
    ctx->cr = with_cr_field(ctx->cr, 3, fcmp_bits(ctx->f[19], h));
    const bool ab = ctx->f[17] < h, ac = ctx->f[18] < h, bc = ctx->f[19] < h;
    if (!ab && !ac) {
        if (sa < sb) {
            sa = sa + p;
        } else {
            sb = sb + p;
            sc = sc + p;
        }
    } else if (ab && !ac && !bc) {
        if (sc < sa) {
            sc = sc + p;
        } else {
            sa = sa + p;
            sb = sb + p;
        }
    } else if (ac && !ab && !bc) {
        if (sb < sc) {
            sb = sb + p;
        } else {
            sa = sa + p;
            sc = sc + p;
        }
    }
    const bool no_seam = ab && ac && bc;
    ctx->cr = (ctx->cr & ~0x08000000u) | (no_seam ? 0x08000000u : 0u);
    return no_seam;
}

// The clipper of a triangle that crosses a plane: near pass on the
// pre-divide coordinates, projection, winding, then the four screen
// passes, written as one fan of n vertices (3..8). Clip vertices live in
// the context's pool from +972, their addresses in the two lists at +904
// and +936; nothing of them is read after the call.
struct Clipper {
    PPCContext* ctx;
    const LitMember& m;
    uint32_t mc;
    uint32_t pool = 0, list = 0, n = 0, pooled = 0;
    uint32_t rest = 0;  // the planes still to clip (r16)
    static constexpr uint32_t kMaxEntries = 8, kMaxPool = 13;

    // Clip vertex: x, y, z/w, c0..c3 at +0..+24, the code at +28, then
    // u, v (textured) or the scaled trans term at +32, +36.
    uint32_t size() const { return m.extra == Extra::kNone ? 32 : m.extra == Extra::kTrans ? 36 : 40; }
    uint32_t channels() const { return m.extra == Extra::kNone ? 7 : m.extra == Extra::kTrans ? 8 : 9; }
    static uint32_t channel(uint32_t i) { return i < 7 ? 4 * i : 32 + 4 * (i - 7); }
    uint32_t entry(uint32_t i) const { return rd32(ctx, list + 4 + 4 * i); }

    // The caller's floats kept across the clip: f0..f6 untextured; f0..f13,
    // f15 and f17 translucent; f0..f17 textured.
    bool saved(uint32_t f) const {
        switch (m.extra) {
            case Extra::kNone: return f < 7;
            case Extra::kTrans: return f < 14 || f == 15 || f == 17;
            default: return f < 18;
        }
    }

    uint32_t new_vertex() {
        if (pooled == kMaxPool) return 0;
        ++pooled;
        const uint32_t v = pool + 4;  // the pool pointer is the last word written
        pool += size();
        return v;
    }

    // The screen clip code of projected x, y from four unordered compares.
    uint32_t screen_code(float x, float y) const {
        uint32_t code = 0;
        if (x < rd_f32(ctx, mc + kClipLow)) code |= 0x40000000u;
        if (x > rd_f32(ctx, mc + kWidth)) code |= 0x04000000u;
        if (y < rd_f32(ctx, mc + kClipLow)) code |= 0x00400000u;
        if (y > rd_f32(ctx, mc + kHeight)) code |= 0x00040000u;
        return code;
    }

    bool pass(uint32_t bit, uint32_t k, float bound) {
        const uint32_t out = list == mc + 904 ? mc + 936 : mc + 904;
        uint32_t count = 0;
        bool ok = true;
        auto write = [&](uint32_t v) {
            if (count == kMaxEntries || v == 0) {
                ok = false;
                return;
            }
            wr32(ctx, out + 4 + 4 * count++, v);
        };
        auto inside = [&](uint32_t v) { return (rd32(ctx, v + 28) & bit) == 0; };
        auto edge = [&](uint32_t prev, uint32_t cur, bool closing) {
            const bool pin = inside(prev), cin = inside(cur);
            if (pin != cin) write(intersect(prev, cur, bit, k, bound));
            if (cin && !closing) write(cur);
        };
        const uint32_t first = entry(0);
        if (inside(first)) write(first);
        uint32_t prev = first;
        for (uint32_t i = 1; i < n; ++i) {
            edge(prev, entry(i), false);
            prev = entry(i);
        }
        edge(prev, first, true);
        list = out;
        n = count;
        return ok;
    }

    uint32_t intersect(uint32_t prev, uint32_t cur, uint32_t bit, uint32_t k, float bound) {
        const uint32_t v = new_vertex();
        if (v == 0) return 0;
        const float t = (rd_f32(ctx, cur + k) - bound) / (rd_f32(ctx, cur + k) - rd_f32(ctx, prev + k));
        for (uint32_t i = 0; i < channels(); ++i) {
            const uint32_t off = channel(i);
            const float c = rd_f32(ctx, cur + off), d = c - rd_f32(ctx, prev + off);
            wr_f32(ctx, v + off, off == k ? bound : ppc_fnms_single(t, d, c));
        }
        uint32_t code = rd32(ctx, cur + 28) & bit;
        if (m.cut_codes && bit != 0x4000) {
            // A cut on a screen bound is coded afresh; a bound it lies
            // beyond is clipped in its turn.
            code = screen_code(rd_f32(ctx, v), rd_f32(ctx, v + 4));
            rest |= code;
        }
        wr32(ctx, v + 28, code);
        return v;
    }

    // Winding of entries i, j, l with the reference word's flip and the
    // pod's; unordered: not facing. `zero` tells a zero area.
    bool faces(uint32_t i, uint32_t j, uint32_t l, bool& zero) const {
        const uint32_t v0 = entry(i), v1 = entry(j), v2 = entry(l);
        const float x0 = rd_f32(ctx, v0), y0 = rd_f32(ctx, v0 + 4);
        const float a = (rd_f32(ctx, v1) - x0) * (rd_f32(ctx, v2 + 4) - y0);
        const float b = (rd_f32(ctx, v2) - x0) * (rd_f32(ctx, v1 + 4) - y0);
        zero = a == b;
        return ((b > a) != ((ctx->cr & kFlip) != 0)) != ((ctx->cr & 0x4) != 0);
    }

    void run() {
        for (uint32_t i = 0; i < 18; ++i)
            if (saved(i)) wr_f32(ctx, mc + kClipFloats + 4 * i, ctx->f[i]);
        for (uint32_t i = 17; i < 32; ++i) wr32(ctx, mc + kClipRegs + 4 * (i - 17), ctx->r[i]);
        if (m.extra == Extra::kEnv) {
            seam_correction(ctx);
            for (uint32_t i = 0; i < 6; ++i) wr_f32(ctx, mc + 1104 + 4 * i, ctx->f[7 + i]);
        }
        clip();
        for (uint32_t i = 0; i < 18; ++i)
            if (saved(i)) ctx->f[i] = rd_f32(ctx, mc + kClipFloats + 4 * i);
        for (uint32_t i = 17; i < 32; ++i) ctx->r[i] = rd32(ctx, mc + kClipRegs + 4 * (i - 17));
    }

    void clip() {
        pool = mc + 968;
        list = mc + 904;
        for (uint32_t s = 0; s < 3; ++s) {
            const SlotRegs& r = kSlots[s];
            const uint32_t rec = ctx->r[r.rec], v = new_vertex();
            for (uint32_t off = 0; off < 12; off += 4) wr32(ctx, v + off, rd32(ctx, rec + 28 + off));
            for (uint32_t off = 12; off <= 24; off += 4) wr32(ctx, v + off, rd32(ctx, rec + off));
            wr32(ctx, v + 28, rd32(ctx, rec + 40));
            // The slot's coordinates (or trans term) as saved on entry; the
            // environment member's seam-corrected ones.
            const uint32_t su = m.extra == Extra::kEnv ? mc + 1104 + 8 * s : mc + kClipFloats + 4 * r.u;
            if (m.extra != Extra::kNone) wr32(ctx, v + 32, rd32(ctx, su));
            if (m.extra == Extra::kStream || m.extra == Extra::kEnv) wr32(ctx, v + 36, rd32(ctx, su + 4));
            wr32(ctx, list + 4 + 4 * s, v);
        }
        n = 3;
        rest = ctx->r[16];
        if ((rest & 0x4000) && !pass(0x4000, 8, rd_f32(ctx, mc + kNear))) return dropped();
        if (n < 3) return;
        project();
        if (!(ctx->cr & 0x8)) {
            bool zero = false;
            if (!faces(0, 1, 2, zero) || (m.cut_codes && zero)) {
                // A back (or, pre-lit, flat) first triangle: the polygon
                // may still show through V0, V2, V3.
                if (n == 3) return;
                if (!faces(0, 2, 3, zero) || zero) return;
                const uint32_t v0 = entry(0), v2 = entry(2), v3 = entry(3);
                wr32(ctx, list + 4, v0);
                wr32(ctx, list + 8, v2);
                wr32(ctx, list + 12, v3);
                n = 3;
            }
        }
        const struct {
            uint32_t bit, k, bound;
        } planes[4] = {{0x40000000u, 0, kClipLow}, {0x04000000u, 0, kWidth}, {0x00400000u, 4, kClipLow},
                       {0x00040000u, 4, kHeight}};
        for (const auto& p : planes) {
            if (rest == 0) break;
            if ((rest & p.bit) && !pass(p.bit, p.k, rd_f32(ctx, mc + p.bound))) return dropped();
            rest &= ~p.bit;
            if (n < 3) return;
        }
        put_word(ctx, (m.textured() ? 0x201effffu : 0x201cffffu) + n);
        ctx->r[15] += (n - 2) * 65536;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t v = entry(i);
            put_word(ctx, rd32(ctx, v));
            put_word(ctx, rd32(ctx, v + 4));
            for (uint32_t off = 12; off <= 24; off += 4) put_word(ctx, rd32(ctx, v + off));
            put_word(ctx, rd32(ctx, v + 8));
            switch (m.extra) {
                case Extra::kEnv:
                    put_word(ctx, bits_from_f32(rd_f32(ctx, mc + kClipFloats + 4 * 13) * rd_f32(ctx, v + 32)));
                    put_word(ctx, bits_from_f32(rd_f32(ctx, mc + kClipFloats + 4 * 14) * rd_f32(ctx, v + 36)));
                    break;
                case Extra::kStream:
                    put_word(ctx, rd32(ctx, v + 32));
                    put_word(ctx, rd32(ctx, v + 36));
                    break;
                case Extra::kTrans:
                    put_word(ctx, rd32(ctx, v + 32));
                    put_word(ctx, bits_from_f32(ctx->f[22]));
                    break;
                case Extra::kNone: break;
            }
        }
    }

    // Projection of the list's vertices (no epsilon here) and their screen
    // clip codes; the offset members store w times the factor, after the
    // screen position.
    void project() {
        const float c = rd_f32(ctx, mc + 56), k = rd_f32(ctx, mc + 72);
        rest = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t v = entry(i);
            const float z = rd_f32(ctx, v + 8);
            const float e = ppc_rsqrte(z * z);
            float w = ppc_fnms_single(z, e, c) * e;
            const float x = ppc_fma_single(rd_f32(ctx, v), w, k) - k;
            const float y = ppc_fma_single(rd_f32(ctx, v + 4), w, k) - k;
            if (m.w_factor) w = w * rd_f32(ctx, mc + kDepthOffset);
            wr_f32(ctx, v, x);
            wr_f32(ctx, v + 4, y);
            wr_f32(ctx, v + 8, w);
            if (m.extra == Extra::kStream || m.extra == Extra::kEnv) {
                wr_f32(ctx, v + 32, rd_f32(ctx, v + 32) * w);
                wr_f32(ctx, v + 36, rd_f32(ctx, v + 36) * w);
            }
            const uint32_t code = screen_code(x, y);
            wr32(ctx, v + 28, code);
            rest |= code;
        }
    }

    void dropped() { report(g_clip_reports, "pod %#x: clipped polygon outgrew its lists, dropped", ctx->r[8]); }
};

// The walker's slot orders (oldest, middle, newest), numbered for their
// flush sites.
uint32_t order_index(const uint32_t order[3]) {
    static constexpr uint8_t kIndex[3][3] = {{9, 0, 3}, {4, 9, 1}, {2, 5, 9}};
    return kIndex[order[0]][order[1]];
}

struct Walk {
    PPCContext* ctx;
    const LitMember& m;
    uint32_t mc, words_read = 0;

    float& f(uint32_t i) { return ctx->f[i]; }

    // The next reference word (signed), or none when the stream runs out
    // of guest RAM or past its longest length.
    bool fetch(int32_t& word, bool flags) {
        if (++words_read > kMaxStreamWords || ctx->r[10] + 4 > M2_RAM_LIMIT) {
            report(g_stream_reports, "reference stream at %#x has no end, pod ended", ctx->r[10]);
            return false;
        }
        ctx->r[10] += 2;
        word = static_cast<int16_t>(rd16(ctx, ctx->r[10]));
        if (flags) ctx->cr = (ctx->cr & ~0xff00u) | (static_cast<uint32_t>(word) & 0xff00u);
        return true;
    }

    // The list check after a write, resuming at text offset `resume`.
    void flush_if_full(uint32_t resume) {
        if (ctx->r[6] >= ctx->r[7]) game::call(ctx, m.flush_tail, resume - 4);
    }

    float next_coord() {
        ctx->r[11] += 4;
        return rd_f32(ctx, ctx->r[11]);
    }

    void load_slot(uint32_t s) {
        const SlotRegs& r = kSlots[s];
        const uint32_t rec = ctx->r[9] + ctx->r[22];
        ctx->r[r.rec] = rec;
        f(r.x) = rd_f32(ctx, rec);
        f(r.y) = rd_f32(ctx, rec + 4);
        ctx->r[r.code] = rd32(ctx, rec + 40);
        load_coords(s);
    }

    // The slot's extra words: the environment member's s, t from the record
    // (unscaled), the textured members' next stream pair scaled, the
    // translucent members' trans term times the trans scale.
    void load_coords(uint32_t s) {
        const SlotRegs& r = kSlots[s];
        switch (m.extra) {
            case Extra::kEnv:
                f(r.u) = rd_f32(ctx, ctx->r[r.rec] + 44);
                f(r.v) = rd_f32(ctx, ctx->r[r.rec] + 48);
                break;
            case Extra::kStream:
                f(r.u) = next_coord() * f(13);
                f(r.v) = next_coord() * f(14);
                break;
            case Extra::kTrans: f(r.u) = rd_f32(ctx, ctx->r[r.rec] + 44) * f(13); break;
            case Extra::kNone: break;
        }
    }

    void emit(uint32_t s, bool header) {
        const SlotRegs& r = kSlots[s];
        if (header) put_word(ctx, ctx->r[23]);
        const uint32_t rec = ctx->r[r.rec];
        float w = rd_f32(ctx, rec + 8);
        if (m.w_factor) w = rd_f32(ctx, mc + kDepthOffset) * w;
        put_word(ctx, bits_from_f32(f(r.x)));
        put_word(ctx, bits_from_f32(f(r.y)));
        for (uint32_t i = 0; i < 4; ++i) put_word(ctx, rd32(ctx, rec + 12 + 4 * i));
        put_word(ctx, bits_from_f32(w));
        switch (m.extra) {
            case Extra::kEnv:
                put_word(ctx, bits_from_f32((f(r.u) * w) * f(13)));
                put_word(ctx, bits_from_f32((f(r.v) * w) * f(14)));
                // A correction never outlives its triangle.
                if (!(ctx->cr & 0x08000000u)) load_coords(s);
                break;
            case Extra::kStream:
                put_word(ctx, bits_from_f32(f(r.u) * w));
                put_word(ctx, bits_from_f32(w * f(r.v)));
                break;
            case Extra::kTrans:
                put_word(ctx, bits_from_f32(f(r.u)));
                put_word(ctx, bits_from_f32(f(22)));
                break;
            case Extra::kNone: break;
        }
    }

    // Visibility of the triangle in slots A, B, C with the flags of the
    // word after its last vertex in cr4.
    bool visible() {
        const uint32_t a = ctx->r[29], b = ctx->r[30], c = ctx->r[31];
        if ((ctx->cr & 0x2) && (a | b | c) != 0) {
            if ((a & b & c) == 0) {
                ctx->r[16] = a | b | c;
                Clipper{ctx, m, mc}.run();
                flush_if_full(m.sites.clipper);
            }
            return false;
        }
        if (ctx->cr & 0x8) return true;
        const float wa = (f(2) - f(0)) * (f(5) - f(1));
        const float wb = (f(4) - f(0)) * (f(3) - f(1));
        if (wa == wb) return false;
        const bool g = wb > wa;
        const bool flip = (ctx->cr & kFlip) != 0, pod_flip = (ctx->cr & 0x4) != 0;
        return (g != flip) != pod_flip;
    }

    // A texture switch: the entry's block into the list, its scales into
    // f13/f14. The untextured and translucent members only test the sign.
    void texture_switch(int32_t command) {
        if (m.extra != Extra::kStream && m.extra != Extra::kEnv) return;
        // The environment member always takes the first entry.
        const uint32_t e =
            rd32(ctx, mc + kSwitchTable) + (m.extra == Extra::kEnv ? 0 : 16 * static_cast<uint32_t>(command));
        f(13) = rd_f32(ctx, e + 8);
        f(14) = rd_f32(ctx, e + 12);
        const uint32_t block = rd32(ctx, e), n = rd16(ctx, e + 4);
        if (n == 0 || n > rd32(ctx, mc + kReserve)) {
            report(g_switch_reports, "texture switch %d: %u words refused", command, n);
            return;
        }
        for (uint32_t i = 0; i < n; ++i) put_word(ctx, rd32(ctx, block + 4 * i));
        flush_if_full(m.sites.texture);
    }

    void run() {
        const uint32_t stride = m.stride;
        int32_t word = static_cast<int16_t>(rd16(ctx, ctx->r[10]));
        ctx->cr = (ctx->cr & ~0xff00u) | (static_cast<uint32_t>(word) & 0xff00u);
        ctx->r[22] = (word & kIndexMask) * stride;
        for (;;) {
            // Strip start test.
            if (word & kCommandFollows) {
                int32_t command;
                if (!fetch(command, false) || command < 0) return;
                texture_switch(command);
            }
            // Strip start: A from the current word, B and C from the next two.
            const uint32_t a_rec = ctx->r[22];
            int32_t wb, wc;
            if (!fetch(wb, false) || !fetch(wc, false)) return;
            float uv[4] = {};
            if (m.extra == Extra::kStream)
                for (float& c : uv) c = next_coord();
            for (uint32_t s = 0; s < 2; ++s) {
                const SlotRegs& r = kSlots[s];
                const uint32_t rec = ctx->r[9] + (s == 0 ? a_rec : (wb & kIndexMask) * stride);
                ctx->r[r.rec] = rec;
                if (m.extra == Extra::kTrans) f(r.u) = rd_f32(ctx, rec + 44);
                f(r.x) = rd_f32(ctx, rec);
                f(r.y) = rd_f32(ctx, rec + 4);
                ctx->r[r.code] = rd32(ctx, rec + 40);
                if (m.extra == Extra::kEnv) load_coords(s);
            }
            if (m.extra == Extra::kStream) {
                f(7) = uv[0] * f(13);
                f(8) = uv[1] * f(14);
                f(9) = uv[2] * f(13);
                f(10) = uv[3] * f(14);
            } else if (m.extra == Extra::kTrans) {
                f(7) = f(7) * f(13);
                f(9) = f(9) * f(13);
            }
            ctx->r[22] = (wc & kIndexMask) * stride;
            uint32_t order[3] = {0, 1, 2};  // oldest, middle, newest
            uint32_t load = 2;
            bool connected = false;
            for (;;) {
                load_slot(load);
                int32_t n;
                if (!fetch(n, true)) return;
                ctx->r[22] = (n & kIndexMask) * stride;
                ctx->r[23] = (ctx->r[23] & ~kHeaderFan) | ((n & kFanHeaderBit) ? kHeaderFan : 0);
                const bool vis = visible();
                bool joins = vis;
                if (vis) {
                    if (m.extra == Extra::kEnv) joins = seam_correction(ctx);
                    const bool restart = !connected || !joins;
                    if (restart) {
                        put_word(ctx, ctx->r[24]);
                        for (uint32_t s : order) emit(s, false);
                    } else {
                        emit(order[2], true);
                    }
                    ctx->r[15] += 1;
                    flush_if_full(m.sites.strip[2 * order_index(order) + (restart ? 0 : 1)]);
                }
                connected = vis && joins;
                if (!(n & kFan)) {
                    load = order[0];
                    order[0] = order[1];
                    order[1] = order[2];
                } else if (n & kRestart) {
                    word = n;
                    break;
                } else {
                    load = order[1];
                    order[1] = order[2];
                }
                order[2] = load;
            }
        }
    }
};

// The shared-vertex copies: screen words (and clip data) of i0, colour of
// i1, into the records after the pairs; never past the vertex buffer.
void shared_copies(PPCContext* ctx, const LitMember& m) {
    const uint32_t geo = ctx->r[8], mc = ctx->r[4];
    const uint32_t n = rd16(ctx, geo + 34), list = rd32(ctx, geo + 28);
    const uint64_t end = uint64_t{ctx->r[9]} + uint64_t{rd32(ctx, mc + kCapacity)} * kVertexRecord;
    for (uint32_t j = 0; j < n; ++j) {
        const uint32_t d = ctx->r[11] - 2 * m.stride;
        if (d + uint64_t{m.stride} > end) {
            report(g_copy_reports, "pod %#x: %u shared vertices pass the vertex buffer, the rest dropped", ctx->r[10], n - j);
            break;
        }
        const uint32_t s0 = ctx->r[9] + rd16(ctx, list + 4 * j) * m.stride;
        const uint32_t s1 = ctx->r[9] + rd16(ctx, list + 4 * j + 2) * m.stride;
        if (ctx->cr & 0x2)
            for (uint32_t off = 28; off <= 40; off += 4) wr32(ctx, d + off, rd32(ctx, s0 + off));
        for (uint32_t off = 0; off <= 8; off += 4) wr32(ctx, d + off, rd32(ctx, s0 + off));
        for (uint32_t off = 12; off <= 24; off += 4) wr32(ctx, d + off, rd32(ctx, s1 + off));
        // The environment member's s, t and the translucent trans term go
        // with the position.
        if (m.extra == Extra::kEnv)
            for (uint32_t off = 44; off <= 48; off += 4) wr32(ctx, d + off, rd32(ctx, s0 + off));
        if (m.extra == Extra::kTrans) wr32(ctx, d + 44, rd32(ctx, s0 + 44));
        ctx->r[11] += m.stride;
    }
}

}  // namespace

uint32_t lit_return_step(PPCContext* ctx, const LitMember& m) {
    const uint32_t mc = ctx->r[4];
    const float ceiling = rd_f32(ctx, mc + kColourCeiling);
    if (m.clamp) {
        ctx->f[7] = ceiling;
        for (uint32_t i : {26u, 27u, 28u, 30u, 31u, 0u}) ctx->f[i] = fsel(ctx->f[i] - ceiling, ceiling, ctx->f[i]);
    }
    const uint32_t a = ctx->r[11] - 2 * m.stride, b = ctx->r[11] - m.stride;
    const uint32_t acc_a[4] = {26, 27, 28, 29}, acc_b[4] = {30, 31, 0, 1};
    for (uint32_t i = 0; i < 4; ++i) wr_f32(ctx, a + 12 + 4 * i, ctx->f[acc_a[i]]);
    for (uint32_t i = 0; i < 4; ++i) wr_f32(ctx, b + 12 + 4 * i, ctx->f[acc_b[i]]);
    if (m.extra == Extra::kTrans) {
        wr_f32(ctx, a + 44, ctx->f[2]);
        wr_f32(ctx, b + 44, ctx->f[4]);
    }
    if (m.extra == Extra::kEnv) {
        wr_f32(ctx, a + 44, ctx->f[2]);
        wr_f32(ctx, a + 48, ctx->f[3]);
        wr_f32(ctx, b + 44, ctx->f[4]);
        wr_f32(ctx, b + 48, ctx->f[5]);
    }
    ctx->r[11] += 2 * m.stride;
    if (--ctx->ctr != 0) return m.second_entry;
    shared_copies(ctx, m);
    const uint32_t geo = ctx->r[8];
    ctx->r[10] = rd32(ctx, geo + 36);
    if (m.extra == Extra::kStream) ctx->r[11] = rd32(ctx, geo + 40) - 4;
    ctx->r[23] = m.textured() ? 0x20070000u : 0x20050000u;
    ctx->r[24] = m.textured() ? 0x200f0002u : 0x200d0002u;
    if (m.extra == Extra::kEnv) {
        ctx->f[15] = rd_f32(ctx, mc + 44);
        ctx->f[16] = rd_f32(ctx, mc + kColourCeiling);
    }
    if (m.extra == Extra::kTrans) {
        ctx->f[13] = rd_f32(ctx, mc + 64);  // the trans scale
        ctx->f[22] = rd_f32(ctx, mc + kClipLow);
    }
    Walk{ctx, m, mc}.run();
    // The end of the pod: back to the pod loop through +312.
    ctx->r[3] = rd32(ctx, mc + kPodReturn);
    ctx->lr = ctx->r[3];
    return 0;
}

void lit_light_return(PPCContext* ctx, const LitMember& m) {
    const uint32_t next = lit_return_step(ctx, m);
    if (next == 0) return;
    // The dynamically lit members (the ones that limit their colours) go
    // on in this frame; the pre-lit pair passes are left to the tail call.
    if (m.clamp)
        run_pairs(ctx, next);
    else
        recomp_tail_call(ctx, next);
}

}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game::merc;

extern "C" {
uint64_t FN_M_LightReturnDynLit__5374c(PPCContext* ctx) { lit_light_return(ctx, kLitDynLit); return 0; }
uint64_t FN_M_LightReturnDynLitEnv__5474c(PPCContext* ctx) { lit_light_return(ctx, kLitDynLitEnv); return 0; }
uint64_t FN_M_LightReturnDynLitTex__5574c(PPCContext* ctx) { lit_light_return(ctx, kLitDynLitTex); return 0; }
uint64_t FN_M_LightReturnDynLitTex_offset__5674c(PPCContext* ctx) {
    lit_light_return(ctx, kLitDynLitTexOffset);
    return 0;
}
// The translucent and offset members: the colour clamp, then the pre-lit
// translucent and untextured offset code.
uint64_t FN_M_LightReturnDynLitTrans__57754(PPCContext* ctx) { lit_light_return(ctx, kLitDynLitTrans); return 0; }
uint64_t FN_M_LightReturnDynLit_offset__5874c(PPCContext* ctx) {
    lit_light_return(ctx, kLitDynLitOffset);
    return 0;
}
}  // extern "C"

const LitMember* tessel::game::merc::lit_return_member(RecompFn fn) {
    static constexpr struct {
        RecompFn fn;
        const LitMember* member;
    } kReturns[] = {
        {FN_M_LightReturnDynLit__5374c, &kLitDynLit},
        {FN_M_LightReturnDynLitEnv__5474c, &kLitDynLitEnv},
        {FN_M_LightReturnDynLitTex__5574c, &kLitDynLitTex},
        {FN_M_LightReturnDynLitTex_offset__5674c, &kLitDynLitTexOffset},
        {FN_M_LightReturnDynLitTrans__57754, &kLitDynLitTrans},
        {FN_M_LightReturnDynLit_offset__5874c, &kLitDynLitOffset},
    };
    for (const auto& r : kReturns)
        if (r.fn == fn) return r.member;
    return nullptr;
}

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_M_LightReturnDynLit__5374c),
    GAME_ROW(FN_M_LightReturnDynLitEnv__5474c),
    GAME_ROW(FN_M_LightReturnDynLitTex__5574c),
    GAME_ROW(FN_M_LightReturnDynLitTex_offset__5674c),
    GAME_ROW(FN_M_LightReturnDynLitTrans__57754),
    GAME_ROW(FN_M_LightReturnDynLit_offset__5874c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
