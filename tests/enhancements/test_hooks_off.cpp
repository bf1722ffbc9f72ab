// Off is exact: with every opt-in switch unset, every opt-out switch "0",
// the original controls mode and improved steering off, each switched hook
// leaves a seeded context (its registers and pc word) and guest memory as
// they were, makes no guest or selector call, and a value hook returns the
// game's value. A second table shows which fixes act by default.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "enhancements/analog_steering.h"
#include "enhancements/control_modes.h"
#include "game/game_hooks.h"
#include "enhancements/switches.h"
#include "support/translated_bed.h"
#include "switch_env.h"

namespace {

using namespace tessel::testbed;

// Every guest function a hook of the enhancements may call.
constexpr uint32_t kHookCallees[] = {
    0x10fe8c, 0x11e438, 0x109600,                                // controls
    0x1103a4, 0x1103f8, 0x11068c, 0x137870, 0x171d74,            // credits
    0x131718, 0x14e8a0, 0x14e9f8, 0x1379cc, 0x1149a8,            // best times
    0x1036f4, 0x106d44, 0x12e578, 0x173394, 0x125ddc,            // small fixes
};

// The low 32 MB: the game's image, data and stack and every record seeded here.
uint64_t memory_hash(const uint8_t* mem) {
    uint64_t h = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < 0x2000000; i += 8) {
        uint64_t w;
        std::memcpy(&w, mem + i, 8);
        h = (h ^ w) * 0x100000001b3ull;
    }
    return h;
}

// Guest records the hooks would act on, so a hook that ignored its switch
// would show: a game record, fonts, a car, a controls record, a stack.
void seed(TranslatedBed& bed, std::mt19937& rng) {
    TestGuest& g = bed.guest();
    for (uint32_t a = 0x17c000; a < 0x18c000; a += 4) g.poke32(a, rng() & 0x0000ffff);
    g.poke32(0x184cf4, 0x300000);   // g_game_record
    g.poke32(0x18aa6c, 0x310000);   // track table
    g.poke32(0x18aa70, 0x320000);   // fonts
    g.poke32(0x18aa74, 0x330000);
    g.poke32(0x187544, 3);          // opponents
    g.poke32(0x184d00 + 140, 0x340000);
    g.poke32(0x340000 + 980, 0x350000);
    g.poke32(0x350000, 0x360000);
    g.poke32(0x17da08, 0x370000);   // car config, engine 1
    g.poke8(0x370001, 1);
    g.poke32(0x181e44, 0x1111);
    g.poke32(0x181e48, 0x2222);
    g.poke32(0x300000 + 0x20e8, 0x11);  // the skidpad car's engine instruments
    g.poke32(0x300000 + 0x2104, 0x22);
    g.poke32(0x1812b8 + 32, 0x17c664);  // a driving table
    g.poke_f32(0x182408, 5750.0f);      // tach scale
    g.poke32(0x18770c, 0x500000);       // zone 2 above its mark
    g.poke32(0x18771c, 0x400000);
}

void seed_context(PPCContext* c, std::mt19937& rng) {
    for (uint32_t i = 0; i < 32; ++i) c->r[i] = rng();
    for (uint32_t i = 0; i < 32; ++i) c->f[i] = static_cast<float>(rng() % 1000) / 7.0f;
    c->r[1] = kStackTop - 0x400;
    c->r[3] = 0x1812b8;  // the player's controls record
    c->r[4] = 0x17c7c4;
    c->r[5] = 80000;     // a ghost read past the limit
    c->r[6] = 0x360000;
    c->r[25] = 1;        // a race outcome
    c->r[30] = 0x1812b8;
    c->r[31] = 0x17c7c4;
    c->cr = rng();
    c->lr = rng();
    c->ctr = rng();
    c->xer = rng();
    c->pc = 0x12345;
}

struct Hook {
    const char* name;
    std::function<void(PPCContext*)> run;
};

TEST(HooksOff, EveryHookLeavesTheGuestAlone) {
    ScopedEnv tach("M2_HUD_TACH_FIX", std::string("0"));
    ScopedEnv phantom("M2_PHANTOM_READ_FIX", std::string("0"));
    ScopedEnv clip("M2_MENU_PREVIEW_CLIP_FIX", std::string("0"));
    std::vector<std::unique_ptr<ScopedEnv>> unset;
    for (const char* v : {"M2_DISABLE_CAR_LOD", "M2_PLAYER_AI", "M2_PLAYER_CAR_VARIANT", "M2_SKIDPAD_ENGINE_FIX",
                          "M2_RESTORE_CREDITS", "M2_RESTORE_BEST_TIMES", "M2_RESTORE_DRAFTING",
                          "M2_UNLOCK_SECRET_TRACK"})
        unset.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    m2_controls_set_mode(0);
    m2_analog_steering_set_enabled(0);

    TranslatedBed bed;
    for (uint32_t a : kHookCallees) bed.fake(a);
    bed.sync();
    std::mt19937 rng(145);
    seed(bed, rng);

    const std::vector<Hook> hooks = {
        {"controls_translate", [](PPCContext* c) { EXPECT_EQ(m2_controls_translate(c), 0u); }},
        {"controls_process_begin", m2_controls_process_begin},
        {"controls_custom_prepare", m2_controls_custom_prepare},
        {"controls_custom_restore", m2_controls_custom_restore},
        {"controls_custom_finish", m2_controls_custom_finish},
        {"analog_steering_observe", m2_analog_steering_observe},
        {"analog_steering_command", [](PPCContext* c) { EXPECT_EQ(m2_analog_steering_command(c, 0.3f), 0.3f); }},
        {"car_lod_level", [](PPCContext*) { EXPECT_EQ(m2_car_lod_level(2), 2u); }},
        {"hud_tach_scale_step", m2_hud_tach_scale_step},
        {"credits_state_step", [](PPCContext* c) { EXPECT_EQ(m2_credits_state_step(c), 0u); }},
        {"credits_text_blend_rearm", m2_credits_text_blend_rearm},
        {"best_times_arm", m2_best_times_arm},
        {"best_times_state_step", [](PPCContext* c) { EXPECT_EQ(m2_best_times_state_step(c), 0u); }},
        {"best_times_background_done", m2_best_times_background_done},
        {"best_times_dnf_fill", m2_best_times_dnf_fill},
        {"drafting_step", m2_drafting_step},
        {"unlock_secret_track_step", m2_unlock_secret_track_step},
        {"phantom_restore_read_step", m2_phantom_restore_read_step},
        {"player_ai_controller_selector", [](PPCContext*) { EXPECT_EQ(m2_player_ai_controller_selector(0), 0u); }},
        {"player_car_variant", [](PPCContext*) { EXPECT_EQ(m2_player_car_variant(1, 1, 1), 1u); }},
        {"menu_preview_clip", [](PPCContext* c) {
             const uint32_t saved = m2_menu_preview_clip_begin(c, 0x380000);
             m2_menu_preview_clip_end(c, 0x380000, saved);
         }},
        {"skidpad_engine_rebind", m2_skidpad_engine_rebind},
    };
    bed.guest().poke32(0x380000 + 100, 0xfeedf00d);
    for (const Hook& h : hooks) {
        PPCContext* c = bed.ctx();
        seed_context(c, rng);
        const PPCContext before = *c;
        const uint64_t hash = memory_hash(c->mem);
        bed.clear_log();
        h.run(c);
        EXPECT_EQ(std::memcmp(&before, c, 272), 0) << h.name;
        EXPECT_EQ(c->pc, before.pc) << h.name;
        EXPECT_EQ(memory_hash(c->mem), hash) << h.name;
        EXPECT_TRUE(bed.log().empty()) << h.name;
    }
}

// Defaults with nothing set: the opt-out fixes act, the opt-in ones do not.
TEST(HooksOff, DefaultsWithNothingSet) {
    std::vector<std::unique_ptr<ScopedEnv>> unset;
    for (const char* v : {"M2_HUD_TACH_FIX", "M2_PHANTOM_READ_FIX", "M2_MENU_PREVIEW_CLIP_FIX", "M2_DISABLE_CAR_LOD",
                          "M2_PLAYER_AI", "M2_PLAYER_CAR_VARIANT", "M2_SKIDPAD_ENGINE_FIX", "M2_RESTORE_CREDITS",
                          "M2_RESTORE_BEST_TIMES", "M2_RESTORE_DRAFTING", "M2_UNLOCK_SECRET_TRACK"})
        unset.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    const struct {
        const char* name;
        int32_t on;
    } table[] = {
        {"tach fix", m2_hud_tach_fix_enabled()},
        {"phantom read fix", m2_phantom_read_fix_enabled()},
        {"preview clip fix", tessel::enhancements::menu_preview_clip_fix_on() ? 1 : 0},
        {"car lod", tessel::enhancements::car_lod_disabled() ? 1 : 0},
        {"player ai", tessel::enhancements::player_ai_enabled() ? 1 : 0},
        {"car variant", tessel::enhancements::player_car_variant_override() > 0 ? 1 : 0},
        {"skidpad engine", m2_skidpad_engine_fix_enabled()},
        {"credits", m2_restore_credits_enabled()},
        {"best times", m2_restore_best_times_enabled()},
        {"drafting", m2_restore_drafting_enabled()},
        {"secret track", m2_unlock_secret_track_enabled()},
    };
    for (size_t i = 0; i < std::size(table); ++i) EXPECT_EQ(table[i].on, i < 3 ? 1 : 0) << table[i].name;
}

}  // namespace
