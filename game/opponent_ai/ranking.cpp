// The two orders over the racers. The race order (RankRacers) scores laps
// and checkpoints, separates equal scores by how far each car has got
// toward its next checkpoint line, places the racers and gives every drone
// the state table of its race position. The track order (RankOppPositions)
// sorts by checkpoint index only and gives every racer the circular list of
// the cars ahead of it (track_order) and the car directly ahead (ahead).
#include <algorithm>

#include "game/opponent_ai/ai.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::ai;

namespace {

// The racers ranked: the player and the computer cars, at most the 16 of
// the racer array (the rank tables and each racer's track order hold 16).
int32_t racer_count(PPCContext* ctx) {
    return static_cast<int32_t>(std::min<int64_t>(int64_t{num_opponents(ctx)} + 1, kMaxRacers));
}

// The coordinate that racer r's next track point tests, and whether larger
// values lie further along.
struct Progress {
    uint32_t flags;
};
Progress next_point(PPCContext* ctx, uint32_t r) {
    const int32_t k = static_cast<int32_t>(rd32(ctx, r + racer::kPointIndex));
    return {rd32(ctx, track_point(ctx, r, k) + point::kFlags)};
}
float coordinate(PPCContext* ctx, uint32_t r, Progress p) {
    return rf(ctx, r, racer::kPosition + ((p.flags & point::kOnX) ? 0 : 8));
}
// Whether a is further along than b on the coordinate p names (equal and
// unordered: no).
bool further(PPCContext* ctx, Progress p, uint32_t a, uint32_t b) {
    const float ca = coordinate(ctx, a, p), cb = coordinate(ctx, b, p);
    return (p.flags & point::kTowardLarger) ? ca > cb : cb > ca;
}

uint32_t word(PPCContext* ctx, uint32_t table, int32_t i) { return rd32(ctx, table + 4 * static_cast<uint32_t>(i)); }
void set_word(PPCContext* ctx, uint32_t table, int32_t i, uint32_t v) {
    wr32(ctx, table + 4 * static_cast<uint32_t>(i), v);
}
int32_t key(PPCContext* ctx, int32_t i) { return static_cast<int32_t>(word(ctx, kRankKeys, i)); }

void exchange(PPCContext* ctx, int32_t k) {
    for (uint32_t table : {kRankKeys, kRankOrder}) {
        const uint32_t a = word(ctx, table, k), b = word(ctx, table, k - 1);
        set_word(ctx, table, k, b);
        set_word(ctx, table, k - 1, a);
    }
}

}  // namespace

extern "C" {

// WinTie(k): 1 when racer g_rank_order[k] is further toward its own next
// checkpoint than racer g_rank_order[k-1].
uint64_t FN_WinTie__03638(PPCContext* ctx) {
    const int32_t k = static_cast<int32_t>(ctx->r[3]);
    const uint32_t a = racer_at(word(ctx, kRankOrder, k)), b = racer_at(word(ctx, kRankOrder, k - 1));
    ctx->r[3] = further(ctx, next_point(ctx, a), a, b) ? 1 : 0;
    return 0;
}

// RankOppPositions(): the track order, by insertion on the checkpoint
// indexes; a tie goes to WinTie and, when left in place, does not stop the
// descent.
uint64_t FN_RankOppPositions__036f4(PPCContext* ctx) {
    const int32_t count = racer_count(ctx);
    for (int32_t i = 0; i < count; ++i) {
        set_word(ctx, kRankKeys, i, rd32(ctx, racer_at(static_cast<uint32_t>(i)) + racer::kPointIndex));
        set_word(ctx, kRankOrder, i, static_cast<uint32_t>(i));
    }
    for (int32_t j = 1; j < count; ++j) {
        if (key(ctx, j) > key(ctx, j - 1)) continue;
        int32_t k = j;
        for (;;) {
            if (key(ctx, k) < key(ctx, k - 1) ||
                (key(ctx, k) == key(ctx, k - 1) && routine(ctx, kWinTie, 0x37a0u, {static_cast<uint32_t>(k)}) == 0))
                exchange(ctx, k);
            --k;
            if (k == 0 || key(ctx, k) > key(ctx, k - 1)) break;
        }
    }
    for (int32_t i = 0; i < count; ++i) {
        int32_t p = 0;
        while (p < count && static_cast<int32_t>(word(ctx, kRankOrder, p)) != i) ++p;
        const uint32_t r = racer_at(static_cast<uint32_t>(i));
        for (int32_t n = 0; n < count; ++n)
            set_word(ctx, r + racer::kTrackOrder, n, word(ctx, kRankOrder, (p + 1 + n) % count));
        wr32(ctx, r + racer::kAhead, rd32(ctx, r + racer::kTrackOrder));
    }
    return 0;
}

// RankRacers(): race positions from laps and checkpoints, then each drone's
// state table by its position. The scores live in this routine's frame,
// which has room for the 16 racers of the array.
uint64_t FN_RankRacers__06a20(PPCContext* ctx) {
    const int32_t count = racer_count(ctx);
    int32_t score[kMaxRacers] = {};
    uint32_t pos[kMaxRacers] = {};
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t r = racer_at(static_cast<uint32_t>(i));
        uint32_t s = rd32(ctx, r + racer::kLaps) * 4096u + rd32(ctx, r + racer::kPointIndex) * 8u;
        if (rd32(ctx, r + racer::kLapVoid) != 0) s -= 4096u;
        score[i] = static_cast<int32_t>(s);
    }

    // Equal scores: each pass gives 1 to one racer of every equal pair it
    // meets, until a pass meets none.
    for (bool tied = true; tied;) {
        tied = false;
        for (int32_t i = 0; i < count; ++i) {
            const int32_t s = score[i];
            const uint32_t ri = racer_at(static_cast<uint32_t>(i));
            for (int32_t j = i + 1; j < count; ++j) {
                if (score[j] != s) continue;
                tied = true;
                if (further(ctx, next_point(ctx, ri), ri, racer_at(static_cast<uint32_t>(j))))
                    ++score[i];
                else
                    ++score[j];
            }
        }
    }

    int32_t maximum = -1, minimum = 0x7fffffff;
    for (int32_t k = 0; k < count; ++k) {
        const int32_t s = score[k];
        bool placed = false;
        if (s > maximum) {
            pos[k] = 1;
            for (int32_t m = 0; m < k; ++m) ++pos[m];
            maximum = s;
            placed = true;
        }
        if (s < minimum) {
            minimum = s;
            pos[k] = static_cast<uint32_t>(k + 1);
            placed = true;
        }
        if (!placed) {
            uint32_t p = static_cast<uint32_t>(count);
            for (int32_t m = 0; m < k; ++m)
                if (score[m] < s) {
                    if (pos[m] < p) p = pos[m];
                    ++pos[m];
                }
            pos[k] = p;
        }
    }
    for (int32_t i = 0; i < count; ++i) wr32(ctx, racer_at(static_cast<uint32_t>(i)) + racer::kRacePosition, pos[i]);
    for (int32_t d = 1; d < count; ++d)
        wr32(ctx, racer_at(static_cast<uint32_t>(d)) + racer::kStateTable,
             rd32(ctx, kStateTableByPosition + 4 * pos[d]));
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_WinTie__03638),
    GAME_ROW(FN_RankOppPositions__036f4),
    GAME_ROW(FN_RankRacers__06a20),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
