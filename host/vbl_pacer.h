// NTSC vertical-blank deadline: 60000/1001 Hz with no drift. Two ticks last
// 16,683,333 ns and every third 16,683,334 ns, so three ticks take exactly
// 50,050,000 ns.
#pragma once

#include <cstdint>

namespace tessel::timing {

struct VblPacer {
    static constexpr uint64_t kPeriodNs = 16'683'333;
    static constexpr uint32_t kPhaseStep = 20'000;
    static constexpr uint32_t kPhaseWrap = 60'000;

    uint64_t next = 0;   // next deadline, steady-clock nanoseconds
    uint32_t phase = 0;  // 0, 20,000 or 40,000 between calls
    bool primed = false;

    // Whether a VBL is due at `now_ns`; advances the deadline when it is.
    // Reports at most one VBL per call and re-anchors after a stall of a
    // whole period or more, so no backlog ever builds up.
    bool due(uint64_t now_ns);

    // Moves the deadline one tick on (the step of `due` without the check).
    void advance();
};

// Steady clock in nanoseconds.
uint64_t steady_now_ns();

}  // namespace tessel::timing
