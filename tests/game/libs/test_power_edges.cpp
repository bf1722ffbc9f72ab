// powf keeps the caller's registers: it saves r29-r31 and f28-f31 on entry
// and puts them back on every path, whatever the caller held there; the
// condition fields the caller keeps (cr2-cr4) stay as they were.
#include <gtest/gtest.h>

#include "support/math_constants.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kPowf = 0x172804;

TEST(PowerFunctionRegisters, PowfPutsBackDistinctCalleeSavedValues) {
    TranslatedBed bed;
    math_image::plant_power(bed.guest());
    const struct {
        const char* what;
        float x, y, want;
    } cases[] = {
        {"odd power of a negative base", -2.0f, 3.0f, -8.0f},
        {"root of a positive base", 4.0f, 0.5f, 2.0f},
        {"domain error", -2.0f, 0.5f, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PPCContext* ctx = bed.ctx();
        // Every callee-saved register holds its own value, so a register
        // put back into its neighbour shows.
        for (unsigned i = 14; i < 32; ++i) {
            ctx->r[i] = 0x5a000000u + 0x1111u * i;
            ctx->f[i] = 100.0f + static_cast<float>(i);
        }
        ctx->cr = 0x12345678u;
        ctx->f[1] = c.x;
        ctx->f[2] = c.y;
        const RunResult r = bed.run(kPowf);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(ctx->cr & 0x00FFF000u, 0x00345000u);  // cr2-cr4 are the caller's too
        EXPECT_NEAR(ctx->f[1], c.want, 1e-5f);
    }
}

}  // namespace
