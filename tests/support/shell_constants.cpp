#include "support/shell_constants.h"

namespace tessel::testbed::shell_image {

namespace {

// The folio and device names the library's open and close routines import and
// unimport by.
constexpr struct {
    uint32_t addr;
    const char* text;
} kFolioNames[] = {
    {0x173e14u, "audio"}, {0x17324cu, "audio"},       {0x173e48u, "audiopatch"}, {0x173280u, "audiopatch"},
    {0x173e80u, "graphics"}, {0x1732b8u, "graphics"}, {0x173eb8u, "iff"},        {0x1732f0u, "iff"},
    // The device names the triangle-engine and MPEG-still set-ups query for.
    {0x173f9cu, "cmds"},     {0x120c50u, "cmds"},
};

}  // namespace

void plant(TestGuest& g) {
    for (const auto& n : kFolioNames) g.poke_string(n.addr, n.text);
    for (uint32_t k = 0; k < 15; ++k) g.poke32(kPadMap + 4 * k, kPadMapWords[k]);
    g.poke32(kMpegStillDevice, 0xffffffffu);
    g.poke32(kNumLaps, kNumLapsValue);
    g.poke32(kOpponentCount, kOpponentCountValue);
    g.poke32(kNumFrameBuffers, kNumFrameBuffersValue);
}

}  // namespace tessel::testbed::shell_image
