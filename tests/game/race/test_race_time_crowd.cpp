#include <gtest/gtest.h>

#include <cmath>

#include "support/translated_bed.h"

using namespace tessel::testbed;

namespace {

constexpr uint32_t kGetMinSecHund = 0x1149a8, kInitCrowd = 0x11a660;
constexpr uint32_t kOut = 0x3c0000;

}  // namespace

// Minutes without hours, seconds, and hundredths scaled from the remainder.
TEST(RaceTime, GetMinSecHund) {
    TranslatedBed bed;
    const float scale = 100.0f / 60.0f;
    bed.guest().poke_f32(0x11aaf8, scale);
    struct Case {
        uint32_t t, minutes, seconds, rest;
    } cases[] = {{0, 0, 0, 0}, {3599, 0, 59, 59}, {3600, 1, 0, 0}, {216000, 60, 0, 0}, {0xffffffffu, 1193046, 28, 15}};
    for (const Case& c : cases) {
        PPCContext* ctx = bed.ctx();
        ctx->r[3] = c.t;
        ctx->r[4] = kOut;
        ctx->r[5] = kOut + 4;
        ctx->r[6] = kOut + 8;
        bed.run(kGetMinSecHund);
        EXPECT_EQ(bed.guest().peek32(kOut), c.minutes) << c.t;
        EXPECT_EQ(bed.guest().peek32(kOut + 4), c.seconds) << c.t;
        EXPECT_EQ(bed.guest().peek32(kOut + 8), static_cast<uint32_t>(std::trunc(float(c.rest) * scale))) << c.t;
    }
}

// initcrowdanimations: a set from the crowd pod and three files, but none
// on the secret track or without a crowd pod.
TEST(RaceCrowd, InitCrowdAnimations) {
    TranslatedBed bed;
    uint32_t secret = 0, pod = 0x3c1000;
    bed.fake(0x124d0c, [&pod](PPCContext* c) { c->r[3] = pod; });
    bed.fake(0x13179c, [&secret](PPCContext* c) { c->r[3] = secret; });
    bed.fake(0x13b1ac, [](PPCContext* c) { c->r[3] = 0x3c2000; });
    bed.fake(0x13b258);
    bed.guest().poke32(pod + 12, 0x77);
    const RunResult r = bed.run(kInitCrowd);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(bed.ctx()->r[3], 0u) << "returns 0 whatever its calls returned";
    EXPECT_EQ(bed.guest().peek32(0x17bdd4), 0x3c2000u);
    ASSERT_EQ(bed.calls_to(0x13b258).size(), 3u);
    EXPECT_EQ(bed.calls_to(0x13b258)[2].r(4), 0x11afbdu);
    EXPECT_EQ(bed.calls_to(0x13b1ac)[0].r(3), 0x77u);
    EXPECT_EQ(bed.calls_to(0x13b1ac)[0].r(4), 4u);
    secret = 1;
    bed.run(kInitCrowd);
    EXPECT_EQ(bed.ctx()->r[3], 0u);
    EXPECT_EQ(bed.guest().peek32(0x17bdd4), 0u);
    secret = 0;
    pod = 0;
    bed.run(kInitCrowd);
    EXPECT_EQ(bed.guest().peek32(0x17bdd4), 0u);
}

// outputrawcrowdtex: the crowd pod's texture written to the dump file; no
// pod, or a pod without a texture, writes nothing. The pod is looked up in
// the track's pod list by type 8.
TEST(RaceCrowd, OutputRawCrowdTexture) {
    TranslatedBed bed;
    constexpr uint32_t kFind = 0x124d0c, kWriteRaw = 0x13b434, kPod = 0x3c1000;
    uint32_t pod = kPod;
    bed.fake(kFind, [&pod](PPCContext* c) { c->r[3] = pod; });
    bed.fake(kWriteRaw);
    bed.guest().poke32(0x18758c, 0x3c4000);
    bed.guest().poke32(kPod + 12, 0x77);
    bed.call(0x11a624);
    ASSERT_EQ(bed.calls_to(kWriteRaw).size(), 1u);
    EXPECT_EQ(bed.calls_to(kWriteRaw)[0].r(3), 0x77u);
    EXPECT_EQ(bed.calls_to(kWriteRaw)[0].r(4), 0x11af5du);
    EXPECT_EQ(bed.calls_to(kFind)[0].r(3), 0x3c4000u);
    EXPECT_EQ(bed.calls_to(kFind)[0].r(4), 8u);
    bed.guest().poke32(kPod + 12, 0);
    bed.call(0x11a624);
    pod = 0;
    bed.call(0x11a624);
    EXPECT_EQ(bed.calls_to(kWriteRaw).size(), 1u);
}
