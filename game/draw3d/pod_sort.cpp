// M_Sort: a stable bottom-up merge sort of a linked pod list, in place, by
// the five-word key +8 (set-up routine), +12 (texture), +16 (geometry),
// +20 (matrix), +24 (light list), so pods that share a material and its
// state come one after the other. The list is cut into 2^k chunks of at
// most 128 pods, each sorted by passes of doubling run length, then the
// chunks are merged pairwise. A sentinel node and the chunk table live in
// the game's static storage (0x18b130, 0x18b158); a list longer than the
// table serves (more than 1,024 pods) keeps its chunk table on the host.
#include <vector>

#include "game/draw3d/merc.h"

namespace tessel::game::merc {
namespace {

constexpr uint32_t kSentinel = 0x18b130u;
constexpr uint32_t kChunkTable = 0x18b158u;
constexpr uint32_t kChunkTableWords = 16;
constexpr uint32_t kMaxChunk = 128;
constexpr uint32_t kSiteStartAsm = 0x6009c;

uint32_t next(PPCContext* ctx, uint32_t pod) { return rd32(ctx, pod + kPodNext); }
uint32_t walk(PPCContext* ctx, uint32_t pod, uint64_t steps) {
    for (; steps > 0; --steps) pod = next(ctx, pod);
    return pod;
}

// Key of a is at most key of b.
bool key_le(PPCContext* ctx, uint32_t a, uint32_t b) {
    for (uint32_t off = kPodSetup; off <= kPodLights; off += 4) {
        const uint32_t ka = rd32(ctx, a + off), kb = rd32(ctx, b + off);
        if (ka != kb) return ka < kb;
    }
    return true;
}

// Merges runs A (a pods from ha) and B (b pods from hb) behind pred; the
// merged tail is linked to the pod after B. Returns the tail.
uint32_t merge(PPCContext* ctx, uint32_t pred, uint32_t ha, uint64_t a, uint32_t hb, uint64_t b) {
    const uint32_t after = walk(ctx, hb, b);
    uint32_t tail = pred;
    while (a != 0 || b != 0) {
        uint32_t take;
        if (a != 0 && (b == 0 || key_le(ctx, ha, hb))) {
            take = ha;
            ha = next(ctx, ha);
            --a;
        } else {
            take = hb;
            hb = next(ctx, hb);
            --b;
        }
        wr32(ctx, tail + kPodNext, take);
        tail = take;
    }
    wr32(ctx, tail + kPodNext, after);
    return tail;
}

// The chunk table: guest words while it fits, host words beyond.
struct ChunkTable {
    PPCContext* ctx;
    std::vector<uint32_t>* host;
    uint32_t get(uint64_t i) const { return host ? (*host)[i] : rd32(ctx, kChunkTable + 4 * static_cast<uint32_t>(i)); }
    void set(uint64_t i, uint32_t v) const {
        if (host)
            (*host)[i] = v;
        else
            wr32(ctx, kChunkTable + 4 * static_cast<uint32_t>(i), v);
    }
};

// Sorts n pods (n >= 1, all present) after the sentinel; returns the tail.
uint32_t sort_list(PPCContext* ctx, uint64_t n, const ChunkTable& table) {
    uint32_t k = 1;
    while (((n + (uint64_t{1} << k) - 1) >> k) > kMaxChunk) ++k;
    const uint64_t m = uint64_t{1} << k;
    auto bound = [&](uint64_t i) { return (n * i) >> k; };
    uint32_t pred = kSentinel;
    for (uint64_t i = 0; i < m; ++i) {
        table.set(i, pred);
        const uint64_t size = bound(i + 1) - bound(i);
        for (uint64_t r = 1; r == 1 || r < size; r *= 2) {
            uint32_t p = pred;
            uint64_t remaining = size;
            while (remaining > r) {
                const uint64_t b = remaining - r < r ? remaining - r : r;
                const uint32_t ha = next(ctx, p);
                p = merge(ctx, p, ha, r, walk(ctx, ha, r), b);
                remaining -= r + b;
            }
        }
        pred = walk(ctx, pred, size);
    }
    table.set(m, pred);
    for (uint64_t s = 1; s < m; s *= 2)
        for (uint64_t i = 0; i < m; i += 2 * s) {
            const uint32_t ha = next(ctx, table.get(i)), hb = next(ctx, table.get(i + s));
            table.set(i + 2 * s,
                      merge(ctx, table.get(i), ha, bound(i + s) - bound(i), hb, bound(i + 2 * s) - bound(i + s)));
        }
    return table.get(m);
}

// The number of pods from first on, at most limit: the list ends at a next
// word of 0, or where it runs back into itself (a damaged list: only the
// pods up to the first one met again are counted, so the sort sees each
// pod once and its cut ends the cycle). The cycle is found by Brent's
// walk: a list whose first `limit` pods hold a repeat shows it within
// 3 x limit steps, so a walk of 4 x limit steps without one proves them
// distinct.
uint64_t count_pods(PPCContext* ctx, uint32_t first, uint64_t limit) {
    if (first == 0 || limit == 0) return 0;
    // Brent: the hare runs ahead; the tortoise jumps to it at each power of two.
    uint32_t tortoise = first, hare = next(ctx, first);
    uint64_t power = 1, cycle = 1, walked = 1;
    while (hare != 0 && hare != tortoise) {
        if (walked >= 4 * limit) return limit;
        if (power == cycle) {
            tortoise = hare;
            power *= 2;
            cycle = 0;
        }
        hare = next(ctx, hare);
        ++cycle;
        ++walked;
    }
    if (hare == 0) return walked < limit ? walked : limit;
    // A cycle of `cycle` pods: the pods before it plus the cycle itself.
    uint32_t a = first, b = walk(ctx, first, cycle);
    uint64_t lead = 0;
    while (a != b) {
        a = next(ctx, a);
        b = next(ctx, b);
        ++lead;
    }
    return lead + cycle < limit ? lead + cycle : limit;
}

// The sort of M_Sort without its frame: r3 = count, r4 = first pod, r5 =
// tail word or 0; returns the new first pod.
uint32_t sort_pods(PPCContext* ctx, uint32_t count, uint32_t first, uint32_t tail_word) {
    // As many pods as the list holds, up to the count.
    const uint64_t n = count_pods(ctx, first, count);
    wr32(ctx, kSentinel + kPodNext, first);
    uint32_t tail = 0;
    if (n != 0) {
        uint32_t k = 1;
        while (((n + (uint64_t{1} << k) - 1) >> k) > kMaxChunk) ++k;
        if ((uint64_t{1} << k) + 1 <= kChunkTableWords) {
            tail = sort_list(ctx, n, ChunkTable{ctx, nullptr});
        } else {
            std::vector<uint32_t> host((uint64_t{1} << k) + 1);
            tail = sort_list(ctx, n, ChunkTable{ctx, &host});
        }
        wr32(ctx, tail + kPodNext, 0);
    } else {
        wr32(ctx, kSentinel + kPodNext, 0);
    }
    if (tail_word != 0) wr32(ctx, tail_word, tail);
    return rd32(ctx, kSentinel + kPodNext);
}

}  // namespace
}  // namespace tessel::game::merc

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::merc;

extern "C" {

// M_Sort(n, first pod, tail word): r3 = the first pod of the sorted list.
uint64_t FN_M_Sort__60098(PPCContext* ctx) {
    ctx->r[0] = ctx->lr;
    const uint32_t count = ctx->r[3], first = ctx->r[4], tail_word = ctx->r[5];
    game::call(ctx, kStartAsm, kSiteStartAsm);
    ctx->r[3] = sort_pods(ctx, count, first, tail_word);
    recomp_tail_call(ctx, kEndAsm);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {GAME_ROW(FN_M_Sort__60098)};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
