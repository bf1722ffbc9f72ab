// Display publication: which picture the host frame loop shows (a 640x480
// image converted from a view's 16-bit bitmap, or a triangle-engine frame
// buffer) and the acknowledgements that flow back to the guest after the
// host presented a frame (view signals, paced display requests).
//
// All state is guarded by g_display_lock (taken before the kernel mutex).
#pragma once

#include <cstdint>

#include "kernel/os/gk_state.h"

namespace tessel::display {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr uint64_t kPixels = uint64_t(kWidth) * kHeight;
// Guest word the movie player keeps non-zero while a movie plays.
constexpr uint32_t kMovieWord = 0x18aa7c;

// FNV-1a over the image bytes, with this system's offset basis.
uint64_t image_hash(const uint32_t* rgba, uint64_t pixels);

// Counters of paced display requests, for diagnostics.
struct PacingCounts {
    uint32_t target;
    uint64_t published;
    uint64_t presented;
    uint64_t refusals;
};
PacingCounts pacing_counts();

}  // namespace tessel::display

extern "C" {

// ---- guest task side ----------------------------------------------------------
// Publishes the view with the checked bitmap (stores it as the view's
// bitmap); returns the view handle for r3.
uint32_t m2_display_publish_view(Item view, GuestItemRecord* view_record, Item bitmap, int32_t no_signals);
// Withdraws whatever is published (new generation, everything cleared).
void m2_display_withdraw(void);
// Withdraws only when `view` is the view whose image is published.
void m2_display_withdraw_view(Item view);
// A paced display request of the triangle-engine device: waits (handing the
// run token back) until the previous request was acknowledged, then counts
// this one with its frame-buffer address.
void m2_display_paced_request(uint32_t target);
// Stores the triangle engine's frame-buffer item (0 for none): the device's
// set command, on its guest task. The frame loop's overlay reads the word
// from its own thread, so it is handed over atomically.
void m2_display_set_framebuffer_item(Item item);

// ---- host frame loop side -----------------------------------------------------
int32_t m2_guest_display_copy_hashed(uint32_t* dst, uint64_t words, uint64_t* token, uint64_t* hash);
int32_t m2_guest_display_copy(uint32_t* dst, uint64_t words, uint64_t* token);
uint32_t m2_guest_display_te_target(void);
// The movie overlay's two frame buffers (the shown one first), 1 when a
// movie plays with its stream task live; else 0. The item records it reads
// are taken under the audio-graph lock, which item creation and deletion
// hold.
int32_t m2_guest_video_overlay_targets(uint32_t* first, uint32_t* second);
uint32_t m2_guest_video_overlay_active(void);
void m2_guest_display_presented(uint64_t token);
void m2_guest_te_display_presented(uint32_t target);
uint64_t m2_guest_te_display_refusals(void);

// ---- resets -------------------------------------------------------------------
// Guest-OS pool reset: withdraws the publication and releases paced waiters.
void m2_display_reset_publication(void);
// Frame pacing switched: no guest may stay blocked on an acknowledgement.
void m2_guest_display_handshake_reset(void);

}  // extern "C"
