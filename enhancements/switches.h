// The enhancement switches: each is an environment variable read once, on
// first use, into a static that a compare-and-swap from "unread" sets, so
// every reader sees the value the first reader stored. Opt-in switches are
// on only for exactly "1", opt-out switches off only for exactly "0"; the
// whole value is compared, untrimmed. The menu-preview clip fix is read at
// every use. The reset operations put a static back to unread.
#pragma once

#include <cstdint>

extern "C" {
// 0 or 1, reading the variable first when the switch is unread.
int32_t m2_hud_tach_fix_enabled(void);
int32_t m2_skidpad_engine_fix_enabled(void);
int32_t m2_restore_credits_enabled(void);
int32_t m2_restore_best_times_enabled(void);
int32_t m2_restore_drafting_enabled(void);
int32_t m2_unlock_secret_track_enabled(void);
int32_t m2_phantom_read_fix_enabled(void);

// Back to unread: the next use reads the variable again.
void m2_car_lod_state_reset(void);
void m2_hud_tach_fix_state_reset(void);
void m2_drafting_state_reset(void);
void m2_unlock_secret_track_state_reset(void);
void m2_phantom_read_fix_state_reset(void);
// The restored screens' state cleared and their switch back to unread.
void m2_credits_state_reset(void);
void m2_best_times_state_reset(void);
}

namespace tessel::enhancements {

// The value rules, on a variable's text (nullptr when unset).
int32_t opt_in_value(const char* text);
int32_t opt_out_value(const char* text);
// 1 or 2 for exactly "1" or "2", else -1 (no override).
int32_t variant_value(const char* text);

// The switches the other enhancements read.
bool car_lod_disabled();
bool player_ai_enabled();
// The player's car variant override: 1 or 2, or -1 for none.
int32_t player_car_variant_override();
// Read from the environment at every call.
bool menu_preview_clip_fix_on();

// The restored screens' switches back to unread.
void restore_credits_switch_reset();
void restore_best_times_switch_reset();

// Every cached switch back to unread (tests, and the reset operations).
void reset_all_switches();

}  // namespace tessel::enhancements
