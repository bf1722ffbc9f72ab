#include "support/ai_constants.h"

#include <cstring>

namespace tessel::testbed::ai {

const std::vector<PoolFloat>& ai_float_pool() {
    static const std::vector<PoolFloat> pool = {
        {0x106fd8, 100000.0f},  // nearest-point search: initial best
        {0x106fdc, 0.0f},       // zero reference, lower line bound
        {0x106fe0, 2.2369363f},  // chassis speed to AI speed
        {0x106fe4, 10.0f},      // near distance; Avoid's nearest margin
        {0x106fe8, 0.25f},      // line closeness; side adjustment; Avoid factor
        {0x106fec, 50.0f},      // closing window; turn rule's squared distance
        {0x106ff0, 20.0f},      // nearest closing band; point-speed split; pass divisor
        {0x106ff4, 35.0f},      // middle closing band
        {0x106ff8, 100.0f},     // side check squared distance
        {0x106ffc, 3.0f},       // upper side offset; ratio limit; tail far offset
        {0x107000, -3.0f},      // lower side offset
        {0x107004, 5.0f},       // fore-aft limit
        {0x107008, -0.125f},    // side adjustment for a car on the positive side
        {0x10700c, 900.0f},     // bump squared distance
        {0x107010, 30.0f},      // bump fore-aft limit to the player
        {0x107014, 0.44704f},   // AI speed to target speed
        {0x107018, 5.0f},       // speed margin; AntiBump ratio limit
        {0x10701c, 400.0f},     // safe-pass squared distance
        {0x107020, -10.0f},     // safe-pass lower fore-aft bound
        {0x107024, 1.0f},       // upper line bound
        {0x107028, 0.55f},      // look-ahead per speed unit
        {0x10702c, 0.5f},       // control bit 8 threshold
        {0x107030, 1.1f},       // point-speed factor above the split
        {0x107034, 1.2f},       // point-speed factor at or below it
        {0x107038, 0.1f},       // demand-factor scale
        {0x10703c, 30.0f},      // coast floor
        {0x107040, 0.3f},       // pass line base offset
        {0x107044, 0.45f},      // pass line largest offset; tail end ratio
        {0x107048, 0.5f},       // partner line threshold; full draft; side ratio
        {0x10704c, 0.9f},       // pass line upper limit
        {0x107050, 0.85f},      // the value used above it
        {0x107054, 0.1f},       // pass line lower limit; StartPass margin factor
        {0x107058, 0.35f},      // re-aimed offset from the partner
        {0x10705c, 0.01f},      // line step per tick
        {0x107060, 20.0f},      // player speed for the pass demand factor
        {0x107064, 0.05f},      // pass demand-factor scale
        {0x107068, -8.0f},      // overtaken offset
        {0x10706c, 60.0f},      // give-up offset
        {0x107070, 0.9f},       // WeakPass lower factor
        {0x107074, -15.0f},     // FinishPass close window
        {0x107078, 15.0f},
        {0x10707c, 0.5f},       // FinishPass tolerance
        {0x107080, 8.0f},       // FinishPass point-speed margin
        {0x107084, -10.0f},     // recovery offset along the third axis (behind)
        {0x107088, 4.0f},       // InitRecovery speed
        {0x10708c, -2.0f},      // recovery end threshold
        {0x107090, 4.5f},       // Recover speed
        {0x107094, 10.0f},      // GiveChance pre-race speed
        {0x107098, 0.7f},       // GiveChance factor
        {0x10709c, 2500.0f},    // far squared distance
        {0x1070a0, -6.0f},      // too-close offset; full-draft fore-aft
        {0x1070a4, 2.0f},       // follow band, partner ahead
        {0x1070a8, -2.0f},      // follow band, partner not ahead
        {0x1070ac, 0.3f},       // side lateral gap
        {0x1070b0, 2.0f},       // slipstream half-width
        {0x1070b4, -25.0f},     // slipstream rear limit
        {0x1070b8, 0.05f},      // ramp factor on the rear distance
        {0x1070bc, -0.5f},      // ramp factor on the side distance
        {0x1070c0, 0.75f},      // StuffDataIn's two values
        {0x1070c4, 1.5f},
    };
    return pool;
}

float c(uint32_t addr) {
    for (const PoolFloat& p : ai_float_pool())
        if (p.addr == addr) return p.value;
    return 0.0f;  // 0x1815c4, the zero-initialised bias
}

void plant_ai_constants(TestGuest& g) {
    for (const PoolFloat& p : ai_float_pool()) g.poke_f32(p.addr, p.value);
    // The square-root kernels' Newton constants, which the AI's distance
    // and segment-length calls reach.
    g.poke_f32(0x14ad00, 3.0f);
    g.poke_f32(0x14ad04, 0.0f);
    g.poke_f32(0x14ad08, 0.5f);
    g.poke_f32(0x14ad0c, 1.0f);
    g.poke_string(kFinalLapText, "Final lap\n");
    g.poke_string(kWinnerText, "Winner!\n");
    g.poke_string(kPlayerDoneText, "Player finished\n");
    g.poke_string(kRaceOverText, "Race over\n");
    for (uint32_t i = 0; i < kRaceTimes.size(); ++i)
        g.poke32(kRaceTimeThresholds + 4 * i, static_cast<uint32_t>(kRaceTimes[i]));
    for (uint32_t i = 0; i < kFollowDistWords.size(); ++i)
        g.poke32(kFollowDists + 4 * i, static_cast<uint32_t>(kFollowDistWords[i]));
    for (uint32_t i = 0; i < kFollowCurveWords.size(); ++i)
        g.poke32(kFollowCurves + 4 * i, static_cast<uint32_t>(kFollowCurveWords[i]));
    for (uint32_t s = 0; s < kModeRoutineAddrs.size(); ++s) g.poke32(kModeRoutines + 4 * s, kModeRoutineAddrs[s]);
    for (uint32_t pos = 0; pos <= 20; ++pos) {
        const uint32_t table = pos <= 2 ? kTable1 : pos <= 4 ? kTable2 : pos <= 6 ? kTable3 : kTable0;
        g.poke32(kStateTableByPosition + 4 * pos, table);
    }
}

void write_state_table(TestGuest& g, uint32_t addr, const std::array<std::vector<StateRowSpec>, 15>& groups) {
    uint32_t row = 0;
    for (uint32_t s = 0; s < groups.size(); ++s) {
        g.poke32(kStateFirstRow + 4 * s, row);
        for (const StateRowSpec& spec : groups[s]) {
            const uint32_t at = addr + 28 * row++;
            g.poke32(at, spec.last ? 1u : 0u);
            g.poke32(at + 4, spec.value);
            g.poke32(at + 8, spec.mask);
            g.poke_bytes(at + 12, spec.weights.data(), spec.weights.size());
            g.poke8(at + 27, 0);
        }
    }
}

}  // namespace tessel::testbed::ai
