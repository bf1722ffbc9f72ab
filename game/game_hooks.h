// The host hooks compiled into translated game functions: each is called
// with the guest context (or a guest value) at a fixed point of its guest
// function, and the guest code goes on with the registers and memory as the
// hook leaves them. Translated code calls them only through g_game_hooks, so
// tests can put fakes in its entries; the entries start at the m2_ hooks.
// The table is declared here, below the game, so translated code reaches it
// without including the enhancements; the enhancements define the hooks and
// fill the table in (enhancements/game_hooks.cpp).
#pragma once

#include <cstdint>

#include "runtime/ppc_context.h"

extern "C" {
uint32_t m2_controls_translate(PPCContext* ctx);
uint32_t m2_credits_state_step(PPCContext* ctx);
void m2_credits_text_blend_rearm(PPCContext* ctx);
void m2_best_times_arm(PPCContext* ctx);
uint32_t m2_best_times_state_step(PPCContext* ctx);
void m2_best_times_background_done(PPCContext* ctx);
void m2_best_times_dnf_fill(PPCContext* ctx);
void m2_unlock_secret_track_step(PPCContext* ctx);
void m2_skidpad_engine_rebind(PPCContext* ctx);
void m2_phantom_restore_read_step(PPCContext* ctx);
uint32_t m2_menu_preview_clip_begin(PPCContext* ctx, uint32_t merc_context);
void m2_menu_preview_clip_end(PPCContext* ctx, uint32_t merc_context, uint32_t saved_word);
uint32_t m2_player_car_variant(uint32_t variant, uint32_t variant1_word, uint32_t variant2_word);
uint32_t m2_player_ai_controller_selector(uint32_t selector);
void m2_drafting_step(PPCContext* ctx);
void m2_controls_process_begin(PPCContext* ctx);
void m2_controls_custom_prepare(PPCContext* ctx);
void m2_controls_custom_restore(PPCContext* ctx);
void m2_controls_custom_finish(PPCContext* ctx);
void m2_hud_tach_scale_step(PPCContext* ctx);
void m2_analog_steering_observe(PPCContext* ctx);
uint32_t m2_car_lod_level(uint32_t level);
// Always active: called by the runtime's selector-call hook at the movie
// player's memset call (pc 0x3c2f0) to give memory zone 2 back.
void gk_prepare_video_media_zone(PPCContext* ctx);
}

namespace tessel {

struct GameHooks {
    uint32_t (*controls_translate)(PPCContext*);
    uint32_t (*credits_state_step)(PPCContext*);
    void (*credits_text_blend_rearm)(PPCContext*);
    void (*best_times_arm)(PPCContext*);
    uint32_t (*best_times_state_step)(PPCContext*);
    void (*best_times_background_done)(PPCContext*);
    void (*best_times_dnf_fill)(PPCContext*);
    void (*unlock_secret_track_step)(PPCContext*);
    void (*skidpad_engine_rebind)(PPCContext*);
    void (*phantom_restore_read_step)(PPCContext*);
    uint32_t (*menu_preview_clip_begin)(PPCContext*, uint32_t);
    void (*menu_preview_clip_end)(PPCContext*, uint32_t, uint32_t);
    uint32_t (*player_car_variant)(uint32_t, uint32_t, uint32_t);
    uint32_t (*player_ai_controller_selector)(uint32_t);
    void (*drafting_step)(PPCContext*);
    void (*controls_process_begin)(PPCContext*);
    void (*controls_custom_prepare)(PPCContext*);
    void (*controls_custom_restore)(PPCContext*);
    void (*controls_custom_finish)(PPCContext*);
    void (*hud_tach_scale_step)(PPCContext*);
    void (*analog_steering_observe)(PPCContext*);
    uint32_t (*car_lod_level)(uint32_t);
};

// The table translated code calls the hooks through.
extern GameHooks g_game_hooks;
// The table as it starts: every entry at its m2_ hook.
GameHooks default_game_hooks();

}  // namespace tessel
