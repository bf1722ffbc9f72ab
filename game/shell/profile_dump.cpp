// The profile dump: the profiler's log printed as a text timeline, one line
// per event and idle lines for the time between events. Each line shows
// the graph row, one column per nesting level: open sections are bars,
// this line's start and end markers are joined to the left edge by a line
// that crosses the open bars. The dump also keeps each slot's totals, end
// count and latest start, which accumulate over successive dumps.
#include "game/shell/profiler.h"
#include "game/libs/libs.h"

namespace {

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::profiler;

// Texts of the image: the two header lines, the idle line, the end line
// and the start line.
constexpr uint32_t kFmtHeader1 = 0x1119b1u, kFmtHeader2 = 0x1119beu, kFmtIdle = 0x1119e8u, kFmtEnd = 0x111a29u,
                   kFmtStart = 0x111a46u;
constexpr int32_t kMarkedSlots = 49;  // section numbers 1..49 and -1..-49 move columns

int64_t magnitude(int32_t n) { return n < 0 ? -static_cast<int64_t>(n) : n; }
// Times and their differences are 32-bit words that wrap.
int32_t wrap_sub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
int32_t wrap_add(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
bool marks_start(int32_t n) { return n >= 1 && n <= kMarkedSlots; }
bool marks_end(int32_t n) { return n <= 0 && n >= -kMarkedSlots; }

// The dump's view of the profiler: the log words and the slot table, with
// the counts read once.
struct Log {
    uint32_t words, slots;
    int32_t limit, slot_count;
    int32_t id(PPCContext* ctx, int32_t w) const { return static_cast<int32_t>(rd32(ctx, words + 4u * w)); }
    uint32_t time(PPCContext* ctx, int32_t w) const { return rd32(ctx, words + 4u * w + 4); }
    // The slot of a section number; 0 when it has none.
    uint32_t slot(int32_t id) const {
        const int64_t s = magnitude(id);
        return s < slot_count ? slots + static_cast<uint32_t>(s) * kSlotBytes : 0;
    }
};

using libs::print;

}  // namespace

extern "C" {

// ProfileTick(column, marker): the marker at the column and the
// connecting line from column 0 to it.
uint64_t FN_ProfileTick__11458(PPCContext* ctx) {
    frame_enter(ctx, 24);
    const int32_t column = static_cast<int32_t>(ctx->r[3]);
    graph_write(ctx, column, static_cast<uint8_t>(ctx->r[4]), 0x11474u);
    for (int32_t i = column; i >= 0; --i) {
        if (graph_read(ctx, i, 0x11484u) == kIdle) graph_write(ctx, i, kLine, 0x11494u);
        if (graph_read(ctx, i, 0x1149cu) == kOpen) graph_write(ctx, i, kCrossing, 0x114acu);
    }
    frame_leave(ctx, 24);
    return 0;
}

// ProfileTickClear(): connecting lines and level-0 markers taken off the
// row again.
uint64_t FN_ProfileTickClear__114c8(PPCContext* ctx) {
    frame_enter(ctx, 24);
    for (int32_t i = 0; const uint8_t c = graph_read(ctx, i, 0x114e4u); ++i) {
        if (c == kLine || c == kLevel0Mark)
            graph_write(ctx, i, kIdle, 0x11508u);
        else if (c == kCrossing)
            graph_write(ctx, i, kOpen, 0x11528u);
    }
    frame_leave(ctx, 24);
    return 0;
}

// ProfileDump(microseconds per line, words): the first words of the log
// (whole pairs; an odd last word is left out) as a timeline.
uint64_t FN_ProfileDump__11560(PPCContext* ctx) {
    frame_enter(ctx, 32);
    const int32_t line = static_cast<int32_t>(ctx->r[3]);
    int32_t words = static_cast<int32_t>(ctx->r[4]);
    Log log{rd32(ctx, kLog), rd32(ctx, kSlots), s32(ctx, kLimit), s32(ctx, kSlotCount)};
    // Without a log or a slot table there is nothing to walk; the limit
    // never passes the log block.
    if (log.words == 0 || log.slots == 0) log.limit = 0;
    if (log.limit > static_cast<int32_t>(kLogBytes / 4)) log.limit = kLogBytes / 4;
    if (log.slot_count > static_cast<int32_t>(kSlotTableSlots)) log.slot_count = kSlotTableSlots;

    // Graph reset, then the row's width: the deepest level the allotted log
    // reaches (an unregistered slot repeats the level before it).
    for (int32_t i = 0; i < log.slot_count; ++i) graph_write(ctx, i, kIdle, 0x115a0u);
    int32_t level = 0, deepest = 0;
    for (int32_t w = 0; w < log.limit; w += 2) {
        if (const uint32_t slot = log.slot(log.id(ctx, w)); slot != 0 && rd32(ctx, slot + kSlotName) != 0)
            level = s32(ctx, slot + kSlotLevel);
        if (level > deepest) deepest = level;
    }
    graph_write(ctx, deepest + 1, 0, 0x11620u);

    if (words > log.limit) words = log.limit;
    if (words < 0) words = 0;
    words &= ~1;

    // Initial column states, walking back: each column takes the state its
    // earliest event implies (open when that is an end).
    for (int32_t w = words - 2; w >= 0; w -= 2) {
        const int32_t id = log.id(ctx, w);
        const uint32_t slot = log.slot(id);
        if (slot == 0) continue;
        const int32_t l = s32(ctx, slot + kSlotLevel);
        if (marks_start(id))
            graph_write(ctx, l, kIdle, 0x11654u);
        else if (marks_end(id))
            graph_write(ctx, l, kOpen, 0x11668u);
    }

    print(ctx, kFmtHeader1, 0x11680u);
    print(ctx, kFmtHeader2, 0x1168cu);

    const uint32_t first = words > 0 ? log.time(ctx, 0) : 0;
    int32_t pending = 0, prev_rel = 0, last_line = 0;
    for (int32_t w = 0; w < words; w += 2) {
        const int32_t id = log.id(ctx, w);
        const int32_t rel = static_cast<int32_t>(log.time(ctx, w) - first);
        pending = wrap_add(pending, wrap_sub(rel, prev_rel));
        prev_rel = rel;
        // Idle lines while time is pending; a line duration that is not
        // positive could never use it up, so it prints none.
        while (line > 0 && pending > 0) {
            print(ctx, kFmtIdle, 0x11764u, {kGraph});
            pending = wrap_sub(pending, line);
        }
        const uint32_t slot = log.slot(id);
        if (slot == 0) continue;

        int32_t duration = 0, average = 0;
        if (id < 0) {
            if (const int32_t total = s32(ctx, slot + kSlotTotal); total != 0) {
                const int32_t sum = wrap_add(total, rel);
                const int32_t ends = wrap_add(s32(ctx, slot + kSlotEnds), 1);
                wr32(ctx, slot + kSlotTotal, static_cast<uint32_t>(sum));
                wr32(ctx, slot + kSlotEnds, static_cast<uint32_t>(ends));
                average = ppc_divw(sum, ends);
                duration = wrap_sub(rel, s32(ctx, slot + kSlotStart));
            }
        } else {
            wr32(ctx, slot + kSlotTotal, rd32(ctx, slot + kSlotTotal) - static_cast<uint32_t>(rel));
            wr32(ctx, slot + kSlotStart, static_cast<uint32_t>(rel));
        }
        const uint32_t label = rd32(ctx, slot + kSlotName);
        if (label == 0) continue;

        const int32_t l = s32(ctx, slot + kSlotLevel);
        if (l == 0)
            graph_write(ctx, 0, kLevel0Mark, 0x117d0u);
        else if (marks_start(id))
            routine(ctx, kProfileTick, 0x117f0u, {static_cast<uint32_t>(l), kStartMark});
        else if (id < 0 && marks_end(id))
            routine(ctx, kProfileTick, 0x11808u, {static_cast<uint32_t>(l), kEndMark});

        const uint32_t since = static_cast<uint32_t>(wrap_sub(rel, last_line));
        if (id < 0)
            print(ctx, kFmtEnd, 0x11880u,
                  {static_cast<uint32_t>(id), static_cast<uint32_t>(rel), since,
                   static_cast<uint32_t>(duration), static_cast<uint32_t>(average), label, kGraph});
        else
            print(ctx, kFmtStart, 0x118b4u, {static_cast<uint32_t>(id), static_cast<uint32_t>(rel), since, label, kGraph});
        pending = wrap_sub(pending, line);
        last_line = rel;
        call(ctx, kProfileTickClear, 0x118c8u);

        if (marks_start(id))
            graph_write(ctx, l, kOpen, 0x118e8u);
        else if (marks_end(id))
            graph_write(ctx, l, kIdle, 0x11900u);
        if (l == 0) graph_write(ctx, 0, kIdle, 0x11914u);
    }
    frame_leave(ctx, 32);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_ProfileTick__11458),
    GAME_ROW(FN_ProfileTickClear__114c8),
    GAME_ROW(FN_ProfileDump__11560),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
