// The one-vector matrix entries with operands at the top of RAM: a matrix,
// vector or result that reaches past the RAM limit (into the host-expanded
// window) takes the one-pass form rather than the whole-vector one, and
// both give the loop's result bit for bit, in both matrix layouts.
#include <gtest/gtest.h>

#include <string>

#include <vector>

#include "kernel_contract.h"
#include "support/isolated_scenario.h"
#include "support/translated_bed.h"

using namespace kernel_test;
using namespace tessel;
using namespace tessel::testbed;

namespace {

TEST(MatrixKernelsAtTheRamLimit, OneVectorEntriesGiveTheLoopsResult) {
    TranslatedBed bed;
    bed.sync();
    Values values{4321};
    constexpr uint32_t kLow = 0x500000, kTop = M2_RAM_LIMIT;
    const struct {
        const char* what;
        uint32_t m, v, out;
    } places[] = {
        {"result ends at the limit", kLow, kLow + 0x100, kTop - 12},
        {"result crosses the limit", kLow, kLow + 0x100, kTop - 8},
        {"matrix crosses the limit", kTop - 20, kLow + 0x100, kLow + 0x200},
        {"vector crosses the limit", kLow, kTop - 4, kLow + 0x200},
    };
    for (bool column : {true, false}) {
        const uint32_t entry = column ? 0x13d250u : 0x13d288u;
        for (const auto& p : places) {
            SCOPED_TRACE(std::string(p.what) + (column ? " (M.v)" : " (Mt.v)"));
            float m[9], v[3];
            for (float& x : m) x = values.next();
            for (float& x : v) x = values.next();
            for (uint32_t k = 0; k < 9; ++k) bed.guest().poke_f32(p.m + 4 * k, m[k]);
            for (uint32_t k = 0; k < 3; ++k) bed.guest().poke_f32(p.v + 4 * k, v[k]);
            float coef[9];
            for (int k = 0; k < 9; ++k) coef[k] = column ? m[(k % 3) * 3 + k / 3] : m[k];
            PPCContext c = *bed.ctx();
            scramble(c, values);
            c.r[3] = p.out;
            c.r[4] = p.v;
            c.r[5] = p.m;
            PPCContext want = c;
            invoke(c, entry);
            for (int j = 0; j < 3; ++j) {
                const float w = fma(coef[6 + j], v[2], fma(coef[3 + j], v[1], v[0] * coef[j]));
                EXPECT_EQ(bits(bed.guest().peek_f32(p.out + 4 * static_cast<uint32_t>(j))), bits(w)) << j;
                want.f[9 + j] = w;
            }
            want.r[0] = 1;
            want.ctr = 0;
            want.r[3] = p.out + 8;
            want.r[4] = p.v + 8;
            for (int k = 0; k < 9; ++k) want.f[k] = coef[k];
            want.f[12] = v[2];
            want.f[13] = v[1];
            EXPECT_EQ(contract_diff(want, c), "");
        }
    }
}

// Each operand that reaches past the limit is read or written in the
// host-expanded window and noted there, like any other access in it: the
// note of the first word past the limit shows for each. The notes are
// capped per process, so the calls run in a fresh one.
TEST(MatrixKernelsAtTheRamLimit, AccessesPastTheLimitAreNoted) {
    RUN_ISOLATED([](boot_test::Checks& chk) {
        TranslatedBed bed;
        bed.sync();
        constexpr uint32_t kLow = 0x500000, kTop = M2_RAM_LIMIT;
        const struct {
            uint32_t m, v, out;
        } places[] = {{kTop - 20, kLow + 0x100, kLow + 0x200}, {kLow, kTop - 4, kLow + 0x200}, {kLow, kLow + 0x100, kTop - 8}};
        char note[64];
        std::snprintf(note, sizeof note, " ea=%#x sz=4 (M2_RAM_LIMIT", kTop);
        for (const auto& p : places) {
            for (uint32_t k = 0; k < 9; ++k) bed.guest().poke_f32(p.m + 4 * k, 1.0f + static_cast<float>(k));
            for (uint32_t k = 0; k < 3; ++k) bed.guest().poke_f32(p.v + 4 * k, 2.0f);
            PPCContext c = *bed.ctx();
            c.r[3] = p.out;
            c.r[4] = p.v;
            c.r[5] = p.m;
            testing::internal::CaptureStderr();
            invoke(c, 0x13d250u);
            const std::string err = testing::internal::GetCapturedStderr();
            CHECK_THAT(chk, err.find(note) != std::string::npos);
        }
        // The four-point blend: sums that cross the limit are stored word by
        // word, so the crossing word is noted too.
        for (uint32_t k = 0; k < 12; ++k) bed.guest().poke_f32(kLow + 4 * k, 1.0f + static_cast<float>(k));
        PPCContext c = *bed.ctx();
        c.r[3] = kLow;
        c.r[4] = kTop - 8;
        c.r[5] = 12;
        c.r[7] = 12;
        c.ctr = 1;
        for (uint32_t k = 1; k <= 4; ++k) c.f[k] = 0.25f;
        testing::internal::CaptureStderr();
        invoke(c, 0x145244u);
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(chk, err.find(note) != std::string::npos);
    });
}

}  // namespace
