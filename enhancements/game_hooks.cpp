/*
 * Gathers the enhancement hooks into one GameHooks table and keeps a global instance of it. The
 * initialiser is positional, so its order must follow the struct's fields; two hooks of the same
 * type could be swapped without a compile error.
 */
#include "game/game_hooks.h"

namespace tessel {

GameHooks default_game_hooks() {
    return GameHooks{
        m2_controls_translate,         m2_credits_state_step,         m2_credits_text_blend_rearm,
        m2_best_times_arm,             m2_best_times_state_step,      m2_best_times_background_done,
        m2_best_times_dnf_fill,        m2_unlock_secret_track_step,   m2_skidpad_engine_rebind,
        m2_phantom_restore_read_step,  m2_menu_preview_clip_begin,    m2_menu_preview_clip_end,
        m2_player_car_variant,         m2_player_ai_controller_selector, m2_drafting_step,
        m2_controls_process_begin,     m2_controls_custom_prepare,    m2_controls_custom_restore,
        m2_controls_custom_finish,     m2_hud_tach_scale_step,        m2_analog_steering_observe,
        m2_car_lod_level,
    };
}

// Other files' static initialisers must not count on this being filled yet.
GameHooks g_game_hooks = default_game_hooks();

}  // namespace tessel
