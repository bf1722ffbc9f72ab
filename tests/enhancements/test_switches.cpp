// The enhancement switches: the value rules over every variable, the
// read-once statics, their reset and a race between two first readers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "enhancements/switches.h"
#include "switch_env.h"
#include "support/hang_wait.h"

namespace {

using namespace tessel::enhancements;

// One row per variable: kind picks the rule that gives the expected value, and read brings bool
// and int32_t getters to one signature.
struct Switch {
    const char* var;
    enum Kind { OptIn, OptOut, Variant } kind;
    std::function<int32_t()> read;
};

TEST(EnhancementSwitches, ValueRulesForEveryVariable) {
    const std::vector<Switch> switches = {
        {"M2_DISABLE_CAR_LOD", Switch::OptIn, [] { return int32_t{car_lod_disabled()}; }},
        {"M2_PLAYER_AI", Switch::OptIn, [] { return int32_t{player_ai_enabled()}; }},
        {"M2_SKIDPAD_ENGINE_FIX", Switch::OptIn, m2_skidpad_engine_fix_enabled},
        {"M2_RESTORE_CREDITS", Switch::OptIn, m2_restore_credits_enabled},
        {"M2_RESTORE_BEST_TIMES", Switch::OptIn, m2_restore_best_times_enabled},
        {"M2_RESTORE_DRAFTING", Switch::OptIn, m2_restore_drafting_enabled},
        {"M2_UNLOCK_SECRET_TRACK", Switch::OptIn, m2_unlock_secret_track_enabled},
        {"M2_HUD_TACH_FIX", Switch::OptOut, m2_hud_tach_fix_enabled},
        {"M2_PHANTOM_READ_FIX", Switch::OptOut, m2_phantom_read_fix_enabled},
        {"M2_MENU_PREVIEW_CLIP_FIX", Switch::OptOut, [] { return int32_t{menu_preview_clip_fix_on()}; }},
        {"M2_PLAYER_CAR_VARIANT", Switch::Variant, player_car_variant_override},
    };
    // The near misses tell an exact string match from number parsing: "01" and "1 " would parse as
    // 1, yet an opt-in switch must stay off for both.
    const std::vector<std::optional<std::string>> values = {std::nullopt, "", "1", "0", "00",
                                                            "01", "1 ", "true", "2", "3"};
    for (const Switch& s : switches)
        for (const auto& v : values) {
            // Some getters read their variable once, so the expectations hold only if each new
            // ScopedEnv also makes them read again.
            ScopedEnv env(s.var, v);
            int32_t want;
            switch (s.kind) {
                case Switch::OptIn: want = v && *v == "1" ? 1 : 0; break;
                // Only the exact text "0" turns an opt-out switch off; an empty value or "00"
                // leaves it on.
                case Switch::OptOut: want = v && *v == "0" ? 0 : 1; break;
                // "2" gives 2, while "3" and unset give -1. The test before stoi keeps it from
                // throwing on "" or "true".
                default: want = v && (*v == "1" || *v == "2") ? std::stoi(*v) : -1; break;
            }
            EXPECT_EQ(s.read(), want) << s.var << "=" << (v ? "\"" + *v + "\"" : "unset");
        }
}

TEST(EnhancementSwitches, ReadOnceUntilReset) {
    ScopedEnv env("M2_HUD_TACH_FIX", std::string("0"));
    EXPECT_EQ(m2_hud_tach_fix_enabled(), 0);
    // Plain setenv changes the variable without touching the cached value, so the next read must
    // still give 0.
    setenv("M2_HUD_TACH_FIX", "1", 1);
    EXPECT_EQ(m2_hud_tach_fix_enabled(), 0) << "cached";
    m2_hud_tach_fix_state_reset();
    EXPECT_EQ(m2_hud_tach_fix_enabled(), 1) << "re-read after the reset";

    // The clip fix follows the variable at every call.
    ScopedEnv clip("M2_MENU_PREVIEW_CLIP_FIX", std::string("0"));
    EXPECT_FALSE(menu_preview_clip_fix_on());
    setenv("M2_MENU_PREVIEW_CLIP_FIX", "00", 1);
    EXPECT_TRUE(menu_preview_clip_fix_on());
}

TEST(EnhancementSwitches, TwoFirstReadersSeeOneValue) {
    ScopedEnv env("M2_RESTORE_DRAFTING", std::string("1"));
    for (int round = 0; round < 50; ++round) {
        // Without a reset in every round, only the first round could race on an uncached value.
        m2_drafting_state_reset();
        std::promise<void> go;
        // Each reader's lambda holds its own copy of the shared future, and both block on it until
        // set_value lets them go together.
        std::shared_future<void> start = go.get_future().share();
        auto reader = [start] {
            start.wait();
            return m2_restore_drafting_enabled();
        };
        // The async policy matters: a deferred task would not start until get(), and wait_for
        // would report deferred instead of ready.
        auto a = std::async(std::launch::async, reader);
        auto b = std::async(std::launch::async, reader);
        go.set_value();
        ASSERT_EQ(a.wait_for(std::chrono::milliseconds(tessel::testbed::kHangBoundMs)), std::future_status::ready);
        ASSERT_EQ(b.wait_for(std::chrono::milliseconds(tessel::testbed::kHangBoundMs)), std::future_status::ready);
        const int32_t va = a.get(), vb = b.get();
        // Agreement alone would also pass if both readers saw 0, so the value itself is checked as
        // well.
        EXPECT_EQ(va, vb);
        EXPECT_EQ(va, 1);
    }
}

}  // namespace
