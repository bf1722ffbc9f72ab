// Car level of detail and the tachometer fix.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "game/game_hooks.h"
#include "support/guest_testbed.h"
#include "switch_env.h"

namespace {

using namespace tessel::testbed;

// Levels 0 to 2 all become 0 while the switch is "1". Unset, each level comes back unchanged, even
// 7, so nothing is clamped.
TEST(CarLod, SwitchForcesLevelZero) {
    {
        ScopedEnv on("M2_DISABLE_CAR_LOD", std::string("1"));
        for (uint32_t level : {0u, 1u, 2u}) EXPECT_EQ(m2_car_lod_level(level), 0u);
    }
    ScopedEnv unset("M2_DISABLE_CAR_LOD", std::nullopt);
    for (uint32_t level : {0u, 1u, 2u, 7u}) EXPECT_EQ(m2_car_lod_level(level), level);
}

// The step multiplies f1 by 11500 / M, M being the float at kScale: 3000 stays 3000 at 11500 and
// becomes 6000 at 5750. A zero, negative or NaN M leaves f1 alone.
TEST(HudTachFix, RescalesByTheCarsScale) {
    constexpr uint32_t kScale = 0x182408;
    TestGuest g;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* sw;  // nullptr: unset
        float m, want;
    } cases[] = {
        {nullptr, 11500.0f, 3000.0f}, {nullptr, 5750.0f, 6000.0f}, {nullptr, 0.0f, 3000.0f},
        {nullptr, -1.0f, 3000.0f},    {nullptr, nan, 3000.0f},     {"00", 23000.0f, 1500.0f},
        {"0", 5750.0f, 3000.0f},
    };
    for (const auto& c : cases) {
        ScopedEnv env("M2_HUD_TACH_FIX", c.sw ? std::optional<std::string>(c.sw) : std::nullopt);
        g.poke_f32(kScale, c.m);
        g.ctx()->f[1] = 3000.0f;
        m2_hud_tach_scale_step(g.ctx());
        // Exact comparison works because the factors used are 1, 2 and 0.5.
        EXPECT_EQ(g.ctx()->f[1], c.want) << (c.sw ? c.sw : "unset") << " M=" << c.m;
    }
    // A null context must be tolerated; returning is the whole check.
    m2_hud_tach_scale_step(nullptr);
}

}  // namespace
