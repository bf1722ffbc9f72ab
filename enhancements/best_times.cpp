// Restored best times: after a race the state driver arms the game's own
// best-times screen, which its front end never reaches; two state-driver
// cases then show it until a newly pressed control from the 30th frame on.
// The places and times use the place font loaded from the disc (or, when
// that fails, a copy of the game's label font), and the host draws the
// screen's labels itself. Two hooks inside the screen's drawing finish its
// background and fill the time of a race the player did not finish.
#include <cstdio>
#include <cstring>

#include "game/game_hooks.h"
#include "enhancements/guest_font.h"
#include "enhancements/hook_calls.h"
#include "enhancements/switches.h"
#include "runtime/translated.h"

namespace tessel::enhancements {
namespace {

constexpr uint32_t kGameRecordPtr = 0x184cf4u;
constexpr uint32_t kTrackTable = 0x18aa6cu;  // 12-byte entries by track
constexpr uint32_t kFontFirst = 0x18aa70u, kFontSecond = 0x18aa74u;
constexpr uint32_t kTrackEntry = 0x1879f8u, kTrackEntryZero = 0x187a04u, kTrackEntryBytes = 16;
constexpr uint32_t kPlaceSlot = 0x187a98u;  // font slot 1
constexpr uint32_t kLabelSlot = 0x1891b8u;  // font slot 2
constexpr uint32_t kLoaderIndex = 0x180be8u, kLoaderIndexBytes = 9;
constexpr uint32_t kLoaderSizes = 0x180bf1u, kLoaderSizesBytes = 16;
constexpr uint32_t kUnfinishedTime = 0x184d34u;
constexpr uint32_t kScreenDone = 0x1877ecu;
constexpr uint32_t kFormatLapTime = 0x13b0adu;  // a format string in the game image
constexpr uint32_t kActionsSlot = 28;
constexpr uint32_t kMinFrames = 30;
constexpr uint32_t kTracks = 16;
constexpr uint32_t kUnfinished = 2;

constexpr uint32_t kGetTrack = 0x131718u;        // FN_UI_GetTrack__31718
constexpr uint32_t kLoadFont = 0x14e8a0u;        // FN_TwoD_LoadFont_memcall__4e8a0
constexpr uint32_t kAllocator = 0x123a40u;       // FN_MS_MyAlloc__23a40
constexpr uint32_t kSetSrcToDest = 0x171d74u;    // FN_CLT_SetSrcToCurrentDest__71d74
constexpr uint32_t kDrawBestTimes = 0x1379ccu;   // FN_UI_DrawBestTimes__379cc
constexpr uint32_t kDrawText = 0x14e9f8u;        // FN_TwoD_DrawText__4e9f8
constexpr uint32_t kGetMinSecHund = 0x1149a8u;   // FN_GetMinSecHund__149a8
constexpr uint32_t kSprintfOrdinal = 324;
constexpr uint32_t kDnfFillSite = 0x37b60u;

constexpr char k_bt_helv_path[] = "data/font/helv42.font";
// The loader's index and size bytes for the place font's characters.
constexpr uint8_t kPlaceIndex[] = {0x2f, 0x0a, 0x27, 0x04, 0xff};
constexpr uint8_t kPlaceSizes[] = {0x1a, 0x1a, 0x1a, 0x1a, 0x1a, 0x1a, 0x1a, 0x1a, 0x1a, 0x1a, 0x1b, 0x1b, 0x1b, 0x1b};

struct Label {
    float x, y;
    const char* text;
};
constexpr Label k_win[] = {{381, 113, "RACE TIME"}, {381, 178, "BEST LAP"}, {391, 240, "AVG MPH"}};
constexpr Label k_lose[] = {{25, 96, "PLACE"}, {25, 156, "RACE TIME"}, {25, 222, "BEST LAP"}, {35, 283, "AVG MPH"}};
constexpr Label k_dnf[] = {{354, 105, "LAPS"}, {354, 170, "BEST LAP"}};

uint32_t s_bt_armed = 0;
uint32_t s_bt_active = 0;
uint32_t s_bt_outcome = 0;
uint32_t s_bt_frame_count = 0;
uint32_t s_bt_prev_actions = 0;
uint32_t s_bt_labels_logged = 0;
uint32_t s_bt_helv_loaded = 0;
uint8_t s_bt_saved_idx[kLoaderIndexBytes];
uint8_t s_bt_saved_cs[kLoaderSizesBytes];

bool best_times_on() { return m2_restore_best_times_enabled() == 1; }

void fill(PPCContext* ctx, uint32_t at, uint32_t n, uint8_t v) {
    for (uint32_t i = 0; i < n; ++i) wr8(ctx, at + i, v);
}
void save_bytes(PPCContext* ctx, uint32_t at, uint8_t* to, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) to[i] = static_cast<uint8_t>(rd8(ctx, at + i));
}
void put_bytes(PPCContext* ctx, uint32_t at, const uint8_t* from, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) wr8(ctx, at + i, from[i]);
}
void restore_loader_bytes(PPCContext* ctx) {
    put_bytes(ctx, kLoaderIndex, s_bt_saved_idx, kLoaderIndexBytes);
    put_bytes(ctx, kLoaderSizes, s_bt_saved_cs, kLoaderSizesBytes);
}

// A guest text below the stack pointer for a call that takes its address:
// r1 is lowered by 128 with a back chain, the text sits at old r1 - 64.
// Returns the text's address; leave_text_frame puts r1 back.
uint32_t enter_text_frame(PPCContext* ctx, const char* text) {
    const uint32_t sp = ctx->r[1];
    wr32(ctx, sp - 128, sp);
    const uint32_t at = sp - 64;
    const size_t n = std::strlen(text);
    for (size_t i = 0; i <= n; ++i) wr8(ctx, at + static_cast<uint32_t>(i), static_cast<uint8_t>(text[i]));
    ctx->r[1] = sp - 128;
    return at;
}
void leave_text_frame(PPCContext* ctx) { ctx->r[1] += 128; }

// The place font from the disc into slot 1, through the game's loader with
// the loader's two byte tables patched for it. True when loaded (the
// patched bytes then stay until the screen ends).
bool load_place_font(PPCContext* ctx) {
    if (!guest_function_present(kLoadFont) || ctx->r[1] < 4096) return false;
    save_bytes(ctx, kLoaderIndex, s_bt_saved_idx, kLoaderIndexBytes);
    save_bytes(ctx, kLoaderSizes, s_bt_saved_cs, kLoaderSizesBytes);
    put_bytes(ctx, kLoaderIndex, kPlaceIndex, sizeof kPlaceIndex);
    put_bytes(ctx, kLoaderSizes, kPlaceSizes, sizeof kPlaceSizes);
    const uint32_t path = enter_text_frame(ctx, k_bt_helv_path);
    const uint32_t args[] = {kPlaceSlot, path, 27, 32, 1, kLoaderIndex, kLoaderSizes, kAllocator};
    for (uint32_t i = 0; i < 8; ++i) ctx->r[3 + i] = args[i];
    call_guest(ctx, kLoadFont, ctx->lr);
    leave_text_frame(ctx);
    if (static_cast<int32_t>(ctx->r[3]) >= 0) return true;
    restore_loader_bytes(ctx);
    return false;
}

// The label font the labels are drawn in: usable, mapping "A" and "0".
bool label_font_usable(PPCContext* ctx, uint32_t font) {
    return font != 0 && font <= RECOMP_GUEST_MEM - GuestFont::kSize && best_times_font_maps(ctx, font, 'A') &&
           best_times_font_maps(ctx, font, '0') && rd32(ctx, font + GuestFont::kLabelWord) != 0;
}

void set_source(PPCContext* ctx, uint32_t gstate) {
    ctx->r[3] = gstate;
    call_guest(ctx, kSetSrcToDest, ctx->lr);
}

uint32_t draw(PPCContext* ctx, uint32_t record) {
    const uint32_t gstate = rd32(ctx, record);
    if (gstate != 0) set_source(ctx, gstate);
    ctx->r[3] = 0;
    ctx->r[4] = s_bt_outcome;
    call_guest(ctx, kDrawBestTimes, ctx->lr);

    uint32_t font = rd32(ctx, kFontFirst);
    if (!label_font_usable(ctx, font)) font = rd32(ctx, kFontSecond);
    if (!label_font_usable(ctx, font)) return 1;
    if (!guest_function_present(kDrawText) || gstate == 0 || ctx->r[1] < 4096) return 1;

    const int32_t time_width = best_times_text_width(ctx, kLabelSlot, "00:00.00");
    const float column = time_width >= 1 && time_width <= 160 ? static_cast<float>(time_width + 25 + 24) : 145.0f;
    if (!s_bt_labels_logged) {
        s_bt_labels_logged = 1;
        std::fprintf(stderr, "[best-times] labels font=%#x texture=%#x column=%.0f\n", font,
                     rd32(ctx, font + GuestFont::kTexture), static_cast<double>(column));
    }
    const Label* rows = s_bt_outcome == 0 ? k_win : s_bt_outcome == 1 ? k_lose : k_dnf;
    const size_t count = s_bt_outcome == 0 ? std::size(k_win) : s_bt_outcome == 1 ? std::size(k_lose) : std::size(k_dnf);
    for (size_t i = 0; i < count; ++i) {
        int32_t w = best_times_text_width(ctx, font, rows[i].text);
        if (w < 1 || w > 200) w = 80;
        float x;
        if (s_bt_outcome == 1) {
            x = column > 520.0f ? 520.0f : column;
        } else {
            // The label ends 24 units left of the value.
            x = rows[i].x - 24.0f - static_cast<float>(w);
            if (x < 0.0f) x = 0.0f;
            if (x > 520.0f) x = 520.0f;
        }
        const uint32_t text = enter_text_frame(ctx, rows[i].text);
        ctx->r[3] = gstate;
        ctx->r[4] = font;
        ctx->r[5] = text;
        ctx->f[1] = x;
        ctx->f[2] = rows[i].y;
        call_guest(ctx, kDrawText, ctx->lr);
        leave_text_frame(ctx);
    }
    return 1;
}

void end_screen(PPCContext* ctx) {
    if (s_bt_helv_loaded) restore_loader_bytes(ctx);
    fill(ctx, kPlaceSlot, GuestFont::kSize, 0);
    fill(ctx, kLabelSlot, GuestFont::kSize, 0);
    s_bt_armed = 0;
    s_bt_active = 0;
    fill(ctx, kTrackEntry, kTrackEntryBytes, 0);
    s_bt_helv_loaded = 0;
    s_bt_labels_logged = 0;
    s_bt_frame_count = 0;
    wr32(ctx, kScreenDone, 1);
}

// The first pass: the track's entry, the label font in slot 2, the place
// font in slot 1. False (disarmed) when the screen cannot be shown.
bool set_up(PPCContext* ctx, uint32_t cur) {
    const uint32_t table = rd32(ctx, kTrackTable);
    uint32_t track = kTracks;
    if (table != 0 && call_guest(ctx, kGetTrack, ctx->lr)) track = ctx->r[3];
    if (track >= kTracks || table >= 0xfffff41u) {
        s_bt_armed = 0;
        return false;
    }
    for (uint32_t i = 0; i < 12; ++i) wr8(ctx, kTrackEntry + i, static_cast<uint8_t>(rd8(ctx, table + 12 * track + i)));
    wr32(ctx, kTrackEntryZero, 0);

    uint32_t font = rd32(ctx, kFontSecond);
    if (!font_fits(font)) font = rd32(ctx, kFontFirst);
    if (!font_fits(font)) {
        fill(ctx, kTrackEntry, kTrackEntryBytes, 0);
        s_bt_armed = 0;
        return false;
    }
    copy_guest_font(ctx, kLabelSlot, font);
    s_bt_helv_loaded = load_place_font(ctx) ? 1 : 0;
    if (!s_bt_helv_loaded) copy_guest_font(ctx, kPlaceSlot, font);
    std::fprintf(stderr, "[best-times] layout=%u track=%u place font=%s\n", s_bt_outcome, track,
                 s_bt_helv_loaded ? "disc font" : "lcd fallback");
    s_bt_prev_actions = cur;
    s_bt_active = 1;
    s_bt_frame_count = 1;
    return true;
}

}  // namespace
}  // namespace tessel::enhancements

using namespace tessel;
using namespace tessel::enhancements;

extern "C" {

void m2_best_times_arm(PPCContext* ctx) {
    if (!best_times_on() || ctx == nullptr) return;
    const uint32_t outcome = ctx->r[25];
    if (outcome < 3) {
        s_bt_outcome = outcome;
        s_bt_armed = 1;
        ctx->r[18] = 0;
    }
}

uint32_t m2_best_times_state_step(PPCContext* ctx) {
    if (!best_times_on() || !hook_ready(ctx) || !s_bt_armed) return 0;
    const uint32_t record = rd32(ctx, kGameRecordPtr);
    if (record == 0 || record > 0xffffffcu) return 0;
    const uint32_t sp = ctx->r[1];
    const bool stack_ok = sp >= 32 && sp <= 0xfffffe0u;
    const uint32_t cur = stack_ok ? rd32(ctx, sp + kActionsSlot) : 0;

    if (s_bt_active) {
        if (!stack_ok) {
            ++s_bt_frame_count;
            s_bt_prev_actions = 0;
            return draw(ctx, record);
        }
        const uint32_t prev = s_bt_prev_actions;
        s_bt_prev_actions = cur;
        ++s_bt_frame_count;
        if ((cur & ~prev) == 0 || s_bt_frame_count < kMinFrames) return draw(ctx, record);
        end_screen(ctx);
        return 1;
    }
    if (!set_up(ctx, cur)) return 0;
    return draw(ctx, record);
}

void m2_best_times_background_done(PPCContext* ctx) {
    if (!best_times_on() || !s_bt_active || !hook_ready(ctx)) return;
    const uint32_t record = rd32(ctx, kGameRecordPtr);
    if (record == 0 || record > 0xffffffcu) return;
    const uint32_t gstate = rd32(ctx, record);
    if (gstate != 0 && guest_function_present(kSetSrcToDest)) set_source(ctx, gstate);
}

void m2_best_times_dnf_fill(PPCContext* ctx) {
    if (!best_times_on() || !s_bt_active || s_bt_outcome != kUnfinished || !hook_ready(ctx)) return;
    if (!guest_function_present(kGetMinSecHund) || ctx->r[1] <= 4095) return;
    const uint32_t sp = ctx->r[1];
    // Minutes, seconds and hundredths into the caller's frame below r1.
    wr32(ctx, sp - 128, sp);
    ctx->r[1] = sp - 128;
    ctx->r[3] = rd32(ctx, kUnfinishedTime);
    ctx->r[4] = sp - 112;
    ctx->r[5] = sp - 108;
    ctx->r[6] = sp - 104;
    call_guest(ctx, kGetMinSecHund, ctx->lr);
    ctx->r[1] = sp;
    os_call(ctx, 1, kSprintfOrdinal, kDnfFillSite,
            {sp + 20, kFormatLapTime, rd32(ctx, sp - 112), rd32(ctx, sp - 108), rd32(ctx, sp - 104)});
    ctx->r[1] = sp;
    // The game's following test draws the buffer.
    ctx->r[12] = 1;
}

void m2_best_times_state_reset(void) {
    s_bt_armed = 0;
    s_bt_active = 0;
    s_bt_outcome = 0;
    s_bt_frame_count = 0;
    s_bt_prev_actions = 0;
    s_bt_labels_logged = 0;
    s_bt_helv_loaded = 0;
    restore_best_times_switch_reset();
}

}  // extern "C"
