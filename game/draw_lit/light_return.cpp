// The light-return routines of the dynamically lit pairs. Per vertex pair
// they store the chain's accumulators (colours limited to the ceiling)
// into the pair's records and start the next pass; after the last pair
// they add the shared-vertex copies and walk the pod's reference stream, a
// generalised triangle strip of 16-bit references with flag bits, into
// vertex instructions: texture switches, restarts, strip and fan steps,
// rejection by clip codes and by winding, and a flush whenever the list is
// full. The walk keeps its three triangle slots in the registers the guest
// routine uses (A: r12, f0/f1, f7/f8, r29; B: r13, f2/f3, f9/f10, r30;
// C: r14, f4/f5, f11/f12, r31) and the slot order as data.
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

struct Walk {
    PPCContext* ctx;
    const LitMember& m;
    uint32_t mc, words_read = 0;
    bool ended = false;

    float& f(uint32_t i) { return ctx->f[i]; }

    // The next reference word (signed), or none when the stream runs out
    // of guest RAM or past its longest length.
    bool fetch(int32_t& word, bool flags) {
        if (++words_read > kMaxStreamWords || ctx->r[10] + 4 > M2_RAM_LIMIT) {
            report(g_stream_reports, "reference stream at %#x has no end, pod ended", ctx->r[10]);
            ended = true;
            return false;
        }
        ctx->r[10] += 2;
        word = static_cast<int16_t>(rd16(ctx, ctx->r[10]));
        if (flags) ctx->cr = (ctx->cr & ~0xff00u) | (static_cast<uint32_t>(word) & 0xff00u);
        return true;
    }

    void flush_if_full(uint32_t site) {
        if (ctx->r[6] >= ctx->r[7]) game::call(ctx, m.flush_tail, site);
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
        if (m.textured) {
            f(r.u) = next_coord() * f(13);
            f(r.v) = next_coord() * f(14);
        }
    }

    void emit(uint32_t s, bool header) {
        const SlotRegs& r = kSlots[s];
        if (header) put_word(ctx, ctx->r[23]);
        const uint32_t rec = ctx->r[r.rec];
        float w = rd_f32(ctx, rec + 8);
        if (m.w_factor) w = w * rd_f32(ctx, mc + kDepthOffset);
        put_word(ctx, bits_from_f32(f(r.x)));
        put_word(ctx, bits_from_f32(f(r.y)));
        for (uint32_t i = 0; i < 4; ++i) put_word(ctx, rd32(ctx, rec + 12 + 4 * i));
        put_word(ctx, bits_from_f32(w));
        if (m.textured) {
            put_word(ctx, bits_from_f32(f(r.u) * w));
            put_word(ctx, bits_from_f32(f(r.v) * w));
        }
    }

    // Visibility of the triangle in slots A, B, C with the flags of the
    // word after its last vertex in cr4.
    bool visible() {
        const uint32_t a = ctx->r[29], b = ctx->r[30], c = ctx->r[31];
        if ((ctx->cr & 0x2) && (a | b | c) != 0) {
            if ((a & b & c) == 0)
                report(g_clip_reports, "pod %#x: a triangle crossing a view plane is dropped (no clipper)",
                       ctx->r[8]);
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
    // f13/f14.
    void texture_switch(int32_t command) {
        const uint32_t e = rd32(ctx, mc + kSwitchTable) + 16 * static_cast<uint32_t>(command);
        f(13) = rd_f32(ctx, e + 8);
        f(14) = rd_f32(ctx, e + 12);
        const uint32_t block = rd32(ctx, e), n = rd16(ctx, e + 4);
        if (n == 0 || n > rd32(ctx, mc + kReserve)) {
            report(g_switch_reports, "texture switch %d: %u words refused", command, n);
            return;
        }
        for (uint32_t i = 0; i < n; ++i) put_word(ctx, rd32(ctx, block + 4 * i));
        flush_if_full(m.site);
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
                if (m.textured) texture_switch(command);
            }
            // Strip start: A from the current word, B and C from the next two.
            const uint32_t a_rec = ctx->r[22];
            int32_t wb, wc;
            if (!fetch(wb, false) || !fetch(wc, false)) return;
            ctx->r[22] = a_rec;
            float uv[4] = {};
            if (m.textured)
                for (float& c : uv) c = next_coord();
            for (uint32_t s = 0; s < 2; ++s) {
                const SlotRegs& r = kSlots[s];
                const uint32_t rec = ctx->r[9] + (s == 0 ? a_rec : (wb & kIndexMask) * stride);
                ctx->r[r.rec] = rec;
                f(r.x) = rd_f32(ctx, rec);
                f(r.y) = rd_f32(ctx, rec + 4);
                ctx->r[r.code] = rd32(ctx, rec + 40);
            }
            if (m.textured) {
                f(7) = uv[0] * f(13);
                f(8) = uv[1] * f(14);
                f(9) = uv[2] * f(13);
                f(10) = uv[3] * f(14);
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
                if (vis) {
                    if (!connected) {
                        put_word(ctx, ctx->r[24]);
                        for (uint32_t s : order) emit(s, false);
                    } else {
                        emit(order[2], true);
                    }
                    ctx->r[15] += 1;
                    flush_if_full(m.site);
                }
                connected = vis;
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
        ctx->r[11] += m.stride;
    }
}

}  // namespace

void lit_light_return(PPCContext* ctx, const LitMember& m) {
    const uint32_t mc = ctx->r[4];
    const float ceiling = rd_f32(ctx, mc + kColourCeiling);
    ctx->f[7] = ceiling;
    for (uint32_t i : {26u, 27u, 28u, 30u, 31u, 0u}) ctx->f[i] = fsel(ctx->f[i] - ceiling, ceiling, ctx->f[i]);
    const uint32_t a = ctx->r[11] - 2 * m.stride, b = ctx->r[11] - m.stride;
    const uint32_t acc_a[4] = {26, 27, 28, 29}, acc_b[4] = {30, 31, 0, 1};
    for (uint32_t i = 0; i < 4; ++i) wr_f32(ctx, a + 12 + 4 * i, ctx->f[acc_a[i]]);
    for (uint32_t i = 0; i < 4; ++i) wr_f32(ctx, b + 12 + 4 * i, ctx->f[acc_b[i]]);
    if (m.trans) {
        wr_f32(ctx, a + 44, ctx->f[2]);
        wr_f32(ctx, b + 44, ctx->f[4]);
    }
    ctx->r[11] += 2 * m.stride;
    if (--ctx->ctr != 0) {
        recomp_tail_call(ctx, m.second_entry);
        return;
    }
    shared_copies(ctx, m);
    const uint32_t geo = ctx->r[8];
    ctx->r[10] = rd32(ctx, geo + 36);
    ctx->r[11] = rd32(ctx, geo + 40) - 4;
    ctx->r[23] = m.textured ? 0x20070000u : 0x20050000u;
    ctx->r[24] = m.textured ? 0x200f0002u : 0x200d0002u;
    Walk{ctx, m, mc}.run();
    // The end of the pod: back to the pod loop through +312.
    ctx->r[3] = rd32(ctx, mc + kPodReturn);
    ctx->lr = ctx->r[3];
}

}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game::merc;

extern "C" {
uint64_t FN_M_LightReturnDynLit__5374c(PPCContext* ctx) { lit_light_return(ctx, kLitDynLit); return 0; }
uint64_t FN_M_LightReturnDynLitTex__5574c(PPCContext* ctx) { lit_light_return(ctx, kLitDynLitTex); return 0; }
uint64_t FN_M_LightReturnDynLitTex_offset__5674c(PPCContext* ctx) {
    lit_light_return(ctx, kLitDynLitTexOffset);
    return 0;
}
}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_M_LightReturnDynLit__5374c),
    GAME_ROW(FN_M_LightReturnDynLitTex__5574c),
    GAME_ROW(FN_M_LightReturnDynLitTex_offset__5674c),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
