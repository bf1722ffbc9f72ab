// Diagnostics of the mixer graph: "[audio-branch]" windows of 7-input mixer
// statistics and "[voice-frame]" lines tracing one instrument's sample
// paths frame by frame. Everything runs under the graph lock, on the thread
// that pumps the DSPP.
#include "audio/folio/audio_mix_trace.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "audio/folio/audio_diag.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_item_state.h"
#include "audio/folio/audio_mixer_graph.h"
#include "audio/folio/audio_samples.h"
#include "base/env_switch.h"
#include "runtime/guest_memory.h"

namespace tessel::audio {
namespace {

// Collects mixer input statistics and the sample paths of one traced instrument, and prints both
// to stderr in limited amounts. note_branch_frame adds each frame to its instrument's window and
// prints when the window fills. The count_ functions raise counters during a frame, and
// voice_frame_end prints and then clears them, so it must come after all of that frame's counts.
// Both environment switches are read once, at first use, and hold for the life of the process.
constexpr uint32_t kBranchInputs = 7;
constexpr uint32_t kBranchTracked = 8;
constexpr uint32_t kBranchWindow = 44100;
constexpr uint32_t kBranchWindows = 32;
// Prints frames 0 to 15, then every 256th. With 200 lines in all, 184 remain after the first 16,
// so the last one is frame 184 * 256 = 47104.
constexpr uint32_t kTraceFirstFrames = 16;
constexpr uint32_t kTraceEvery = 256;
constexpr uint32_t kTraceLines = 200;
constexpr uint32_t kFrameMailbox = 0x3F0000;

// Indexed by VoicePath, so the order must follow the enum. The assertion below catches a missing
// or extra name but not two that are swapped.
constexpr const char* kPathNames[] = {"src-idle",  "mixnode",      "sim",        "tap",      "mask0",     "name-miss",
                                      "part-range", "rate-not-due", "feed-guard", "feed-tap", "feed-other"};
static_assert(sizeof(kPathNames) / sizeof(kPathNames[0]) == static_cast<size_t>(VoicePath::count));

// One window of running totals. The sums are 64-bit because 44100 frames of terms around 50000
// already exceed a 32-bit integer; gain holds just the last frame's value.
struct Branch {
    Item instrument;  // 0: free
    uint32_t window, frames;
    uint32_t nonzero[kBranchInputs];
    int32_t peak[kBranchInputs];
    int64_t sum[kBranchInputs];
    int32_t gain[kBranchInputs];
};
Branch g_branches[kBranchTracked];

uint32_t g_path_counts[static_cast<size_t>(VoicePath::count)];
uint32_t g_tap_calls = 0;
uint32_t g_traced_frames = 0;
uint32_t g_trace_lines = 0;

// Scans the whole table before claiming a free entry, so an instrument can't get two. Entries are
// not given back: the first eight handles keep theirs, and later ones get null. A handle includes
// the slot's generation, so a new instrument in a reused slot counts as a different one.
Branch* branch_of(Item instrument) {
    Branch* free_entry = nullptr;
    for (Branch& b : g_branches) {
        if (b.instrument == instrument) return &b;
        if (b.instrument == 0 && !free_entry) free_entry = &b;
    }
    if (free_entry) *free_entry = Branch{instrument, 0, 0, {}, {}, {}, {}};
    return free_entry;
}

uint32_t guest_frame() {
    PPCContext* c = g_gk.context;
    return c && c->mem ? rd32(c, kFrameMailbox) : 0u;
}

// sid_v0 is the host sample of the instrument's lowest voice (0 without one).
void print_voice_frame(uint32_t slot, int16_t left, int16_t right) {
    const GuestItemRecord& r = g_gk.items[slot];
    uint32_t owned = 0, first_sid = 0;
    for (uint32_t v = 0; v < 32; ++v) {
        if (!(r.voice_mask & (1u << v))) continue;
        // A voice whose sample is 0 leaves the search open, so the next voice in the mask may
        // supply the value.
        if (first_sid == 0) first_sid = host_audio().voice_sample(v);
        owned += gk_voice_owned_sid(&r, v) ? 1 : 0;
    }
    std::fprintf(stderr,
                 "[voice-frame] n=%u f=%u serial=%u gframe=%u rendered=%u live=%d started=%d mask=%#x sim=%d kind=%d "
                 "sid_v0=%u tap_calls=%u owned=%u tl=%d tr=%d arms=",
                 g_trace_lines, g_traced_frames, g_mix.serial, guest_frame(), host_audio().frame_count(), 1,
                 r.voices_active ? 1 : 0, r.voice_mask, r.dspp_handle ? 1 : 0, g_mix.kind[slot], first_sid,
                 g_tap_calls, owned, g_mix.tap[slot][0], g_mix.tap[slot][1]);
    for (size_t p = 0; p < static_cast<size_t>(VoicePath::count); ++p)
        if (g_path_counts[p]) std::fprintf(stderr, " %s=%u", kPathNames[p], g_path_counts[p]);
    std::fprintf(stderr, " gmixer=[%d %d]\n", left, right);
}

}  // namespace

// The variable holds a slot index, not an item handle. Unset or beyond the item table gives -1,
// which turns tracing off.
int32_t voice_trace_slot() {
    static const int32_t slot = [] {
        const auto n = env::number("M2_AUDIO_VOICE_TRACE");
        return n && *n < GK_ITEM_RECORDS ? static_cast<int32_t>(*n) : -1;
    }();
    return slot;
}

void count_voice_path(VoicePath path) { ++g_path_counts[static_cast<size_t>(path)]; }

void count_voice_tap_call() { ++g_tap_calls; }

void voice_frame_end(int16_t left, int16_t right) {
    const int32_t slot = voice_trace_slot();
    if (slot < 0) return;
    const GuestItemRecord& r = g_gk.items[slot];
    if (r.in_use && r.content_type == GK_CTYPE_INSTRUMENT) {
        // Counts only frames in which the slot holds a live instrument, so the dense first lines
        // are not used up while the slot is empty.
        const uint32_t f = g_traced_frames;
        if ((f < kTraceFirstFrames || f % kTraceEvery == 0) && g_trace_lines < kTraceLines) {
            print_voice_frame(static_cast<uint32_t>(slot), left, right);
            ++g_trace_lines;
        }
        ++g_traced_frames;
    }
    // Cleared even when nothing was printed, so each line shows the counts of its own frame and
    // not of the skipped ones.
    std::fill(std::begin(g_path_counts), std::end(g_path_counts), 0u);
    g_tap_calls = 0;
}

bool branch_stats_enabled() {
    static const bool on = env::flag("M2_AUDIO_MIX_DIAG");
    return on;
}

void note_branch_frame(uint32_t slot, const int32_t terms[7], const int32_t gains[7]) {
    Branch* b = branch_of(item_of_slot(slot));
    if (!b) return;
    for (uint32_t i = 0; i < kBranchInputs; ++i) {
        b->nonzero[i] += terms[i] != 0 ? 1 : 0;
        b->peak[i] = std::max(b->peak[i], std::abs(terms[i]));
        b->sum[i] += terms[i];
        b->gain[i] = gains[i];
    }
    if (++b->frames < kBranchWindow) return;
    // After 32 printed windows the entry goes on counting silently. The reset below keeps the
    // instrument, so the entry stays claimed, and moves on to the next window number.
    if (b->window < kBranchWindows) {
        std::fprintf(stderr, "[audio-branch] w=%u inst=%#x", b->window, b->instrument);
        for (uint32_t i = 0; i < kBranchInputs; ++i)
            std::fprintf(stderr, " i%u(nz=%u pk=%d mean=%lld g=%d)", i, b->nonzero[i], b->peak[i],
                         static_cast<long long>(b->sum[i] / b->frames), b->gain[i]);
        std::fprintf(stderr, "\n");
    }
    *b = Branch{b->instrument, b->window + 1, 0, {}, {}, {}, {}};
}

}  // namespace tessel::audio
