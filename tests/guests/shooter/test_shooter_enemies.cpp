// The enemy pools and descriptors, the spawners, the wave colours, the
// waves and the explosions, on stubbed loaders and a scripted rand.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "guests/shooter/shooter.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kInitBadguys = 0x2c34a4, kCreateEmpty = 0x2c3fa8, kReset = 0x2c3284, kAddRandom = 0x2c42f4,
                   kAddAutofire = 0x2c4094, kAddWave = 0x2c41b0, kAddMissile = 0x2c4248, kAddShowoff = 0x2c43e8, kFillPips = 0x2c183c,
                   kWaveDraw = 0x2c1b0c, kResetWaves = 0x2cfde8, kAddNewWave = 0x2cfef8, kWalkWaves = 0x2d0094,
                   kAddExplosion = 0x2c82b4, kWalkExplosions = 0x2c837c, kDrawExplosions = 0x2c8460,
                   kInitExplosions = 0x2c8200;
constexpr uint32_t kLoadUtf = 0x2c9930, kLoadRaw = 0x2c9714, kRand = 0x2d2310, kBulletSnippet = 0x2c2a48,
                   kType5Snippet = 0x2c2430;
constexpr uint32_t kDescriptors = 0x2d25b8, kPools = 0x2d2940;
constexpr uint32_t kGs = 0x500000, kList = 0x510000;

uint32_t desc(uint32_t t, uint32_t field) { return kDescriptors + 100 * t + field; }
uint32_t pool(uint32_t t) { return kPools + 3528 * t; }
uint32_t rec(uint32_t t, uint32_t i) { return pool(t) + 8 + 44 * i; }

class ShooterEnemies : public ::testing::Test {
protected:
    TranslatedBed bed{kModuleShooter, shooter::kTextBase, shooter::kTextSize};
    FakeGState gs{bed.guest(), kGs, kList};
    std::deque<uint32_t> rands;
    size_t rand_calls = 0;

    void SetUp() override {
        bed.guest().poke32(kGs + 4, kList + 40000);
        bed.fake(kRand, [this](PPCContext* c) {
            ++rand_calls;
            c->r[3] = rands.empty() ? 0 : rands.front();
            if (!rands.empty()) rands.pop_front();
        });
    }
    void run(uint32_t fn) {
        const RunResult r = bed.run(fn);
        ASSERT_FALSE(r.exited);
        ASSERT_TRUE(r.abi_kept) << r.abi_diff;
    }
    int32_t create(uint32_t t) {
        bed.ctx()->r[3] = t;
        run(kCreateEmpty);
        return static_cast<int32_t>(bed.ctx()->r[3]);
    }
    std::vector<int32_t> chain(uint32_t t, uint32_t head_off) {
        std::vector<int32_t> out;
        for (int32_t i = static_cast<int32_t>(bed.guest().peek32(pool(t) + head_off)); i >= 0 && out.size() < 100;
             i = static_cast<int32_t>(bed.guest().peek32(rec(t, i) + 40)))
            out.push_back(i);
        return out;
    }
    // initbadguys with the file loaders and the two special snippet
    // builders stubbed.
    void init_badguys() {
        bed.fake(kLoadUtf);
        bed.fake(kLoadRaw, [](PPCContext* c) { c->r[3] = 0x6a0000; });
        bed.fake(kBulletSnippet);
        bed.fake(kType5Snippet);
        run(kInitBadguys);
    }
};

TEST_F(ShooterEnemies, InitBuildsTheDescriptorTable) {
    std::vector<std::pair<std::string, uint32_t>> loads;  // (name, transparency flag)
    bed.fake(kLoadUtf, [&](PPCContext* c) {
        loads.emplace_back(bed.guest().peek_string(c->r[3]), c->r[6]);
        EXPECT_NE(c->r[4], 0u);
    });
    bed.guest().poke_string(0x2c58c8, "wave");
    bed.guest().poke_string(0x2c58f3, "two");
    bed.guest().poke_string(0x2c591a, "three");
    bed.guest().poke_string(0x2c5941, "ball%d");
    bed.guest().poke_string(0x2c596c, "five%d");
    bed.guest().poke_string(0x2c5997, "missile");
    bed.guest().poke_string(0x2c59c9, "bullet");
    bed.guest().poke_string(0x2c59eb, "shot%d");
    bed.guest().poke_string(0x2c59fc, "auto%d");
    bed.fake(kLoadRaw, [&](PPCContext* c) {
        EXPECT_EQ(bed.guest().peek_string(c->r[3]), "bullet");
        c->r[3] = 0x6a0000;
    });
    bed.fake(kBulletSnippet);
    bed.fake(kType5Snippet);
    run(kInitBadguys);

    const uint32_t T = shooter::kTextBase;
    // create, move, hitplayer, hitbybullet, customdraw, numframes, animmode,
    // then width .. rotates.
    const int64_t want[9][21] = {
        {0, T + 0x198c, T + 0x31c4, T + 0x3228, T + 0x1b0c, 1, 0, 35, 50, 17, 24, 0, 0, 1, 0, 1, 1, 1, 1, 1, 0},
        {T + 0x1d28, T + 0x1db8, T + 0x31c4, T + 0x1cc0, 0, 1, 0, 64, 104, 26, 51, 0, 0, 3, 25, 1, 1, 1, 1, 3, 0},
        {T + 0x1e90, T + 0x1ee4, T + 0x31c4, T + 0x3228, 0, 1, 0, 104, 62, 51, 31, 0, 0, 1, 10, 1, 1, 1, 1, 5, 0},
        {0, T + 0x2978, T + 0x2a1c, 0, 0, 1, 0, 12, 12, 4, 4, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0},
        {T + 0x2ce8, T + 0x2d4c, T + 0x2e0c, 0, 0, 15, 0, 32, 32, 14, 14, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {T + 0x2144, T + 0x21d0, T + 0x31c4, T + 0x1fe4, 0, 8, 2, 78, 78, 35, 35, 0, 0, 20, 15, 1, 1, 1, 1, 10, 0},
        {0, T + 0x2e60, T + 0x2f20, 0, 0, 15, 0, 32, 32, 14, 14, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {T + 0x22f4, T + 0x234c, T + 0x31c4, T + 0x22a8, T + 0x25f8, 16, 1, 40, 40, 15, 15, 0, 0, 0, 2, 1, 1, 1, 1, 0, 0},
        {0, T + 0x26ec, T + 0x31c4, T + 0x3228, 0, 1, 0, 0, 0, 4, 4, 0, 0, 1, 0, 1, 1, 1, 1, 0, 1},
    };
    for (uint32_t t = 0; t < 9; ++t) {
        for (uint32_t f = 0; f < 7; ++f)
            EXPECT_EQ(bed.guest().peek32(desc(t, 4 * f)), static_cast<uint32_t>(want[t][f])) << t << "/" << f;
        for (uint32_t f = 0; f < 14; ++f)
            EXPECT_EQ(bed.guest().peek32(desc(t, 36 + 4 * f)), static_cast<uint32_t>(want[t][7 + f])) << t << "/" << f;
    }
    EXPECT_EQ(bed.guest().peek32(0x2da548), 52u);
    // Loads: types 0, 1, 2, 5 (8 frames through the format), 7 (16), 8, 4 (15), 6 (15).
    ASSERT_EQ(loads.size(), 1u + 1 + 1 + 8 + 16 + 1 + 15 + 15);
    // The first load of each type, its flag for every frame of it.
    const struct {
        size_t first, frames;
        const char* name;
        uint32_t flag;
    } runs[] = {{0, 1, "wave", 1},     {1, 1, "two", 0},     {2, 1, "three", 0},  {3, 8, "ball0", 0},
                {11, 16, "five0", 1},  {27, 1, "missile", 1}, {28, 15, "shot0", 1}, {43, 15, "auto0", 1}};
    for (const auto& r : runs) {
        EXPECT_EQ(loads[r.first].first, r.name);
        for (size_t i = r.first; i < r.first + r.frames; ++i) EXPECT_EQ(loads[i].second, r.flag) << loads[i].first;
    }
    EXPECT_EQ(loads[10].first, "ball7");
    EXPECT_EQ(loads[57].first, "auto14");
    // The bullet's arrays: one PIP word 0 and the raw image's block.
    EXPECT_EQ(bed.guest().peek32(bed.guest().peek32(desc(3, 32))), 0u);
    EXPECT_EQ(bed.guest().peek32(bed.guest().peek32(desc(3, 28))), 0x6a0000u);
    // The generic snippet of the wave type.
    const uint32_t data = bed.guest().peek32(desc(0, 92));
    EXPECT_EQ(bed.guest().peek16(desc(0, 96)), 18u);
    const uint32_t generic[18] = {0x10006448u, 0xe0e0e0u, 0x1000644cu, 0xe0e0e0u, 0x10008008u, 0xfu,
                                  0x1000800cu, 0x1u,      0x10006410u, 0x2822au,  0x10006408u, 0x2000u,
                                  0x1000643cu, 0x408u,    0x10006430u, 0x3ff03ffu, 0x1000640cu, 0x9200u};
    for (uint32_t i = 0; i < 18; ++i) EXPECT_EQ(bed.guest().peek32(data + 4 * i), generic[i]) << i;
    // Every pool empty.
    for (uint32_t t = 0; t < 9; ++t) EXPECT_EQ(bed.guest().peek32(pool(t)), 0xffffffffu);
    // Each built type but the power-ups tells its message, in build order.
    std::vector<uint32_t> told;
    for (const CallRecord& p : bed.selectors(1, 309)) told.push_back(p.r(3));
    EXPECT_EQ(told, (std::vector<uint32_t>{0x2c58d4, 0x2c58fb, 0x2c5922, 0x2c594d, 0x2c5978, 0x2c59aa, 0x2c59d4}));
}

TEST_F(ShooterEnemies, AFailedAllocationEndsTheTask) {
    bed.guest().poke_string(0x2c9b88, "no memory\n");
    bed.kernel(2, [](PPCContext*) { return 0u; });
    bed.fake(kLoadUtf);
    const RunResult r = bed.run(kInitBadguys);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(bed.calls_to(kLoadUtf).empty());
    EXPECT_NE(bed.printed().find("no memory"), std::string::npos);
}

TEST_F(ShooterEnemies, PoolsHandOutAndRefuse) {
    run(kReset);
    for (int32_t i = 0; i < 80; ++i) ASSERT_EQ(create(5), i);
    bed.guest().poke32(rec(5, 3) + 36, 7);  // a flash word of a live record
    const std::vector<int32_t> live = chain(5, 0);
    EXPECT_EQ(create(5), -1);
    EXPECT_EQ(chain(5, 0), live);
    EXPECT_EQ(bed.guest().peek32(pool(5) + 4), 0xffffffffu);
    EXPECT_EQ(bed.guest().peek32(rec(5, 3) + 36), 7u);
    EXPECT_EQ(create(6), 0);  // other types unaffected

    // The walk's removal pushes a record on the free chain: it comes next.
    bed.guest().poke32(pool(5), 78);  // unlink 79 (the head)
    bed.guest().poke32(rec(5, 79) + 40, 0xffffffff);
    bed.guest().poke32(pool(5) + 4, 79);
    bed.guest().poke32(rec(5, 79) + 36, 3);
    bed.guest().poke32(rec(5, 79) + 8, 0x1234);
    EXPECT_EQ(create(5), 79);
    EXPECT_EQ(bed.guest().peek32(rec(5, 79) + 36), 0u);     // flash cleared
    EXPECT_EQ(bed.guest().peek32(rec(5, 79) + 8), 0x1234u);  // the rest kept

    run(kReset);
    EXPECT_TRUE(chain(5, 0).empty());
    EXPECT_EQ(create(5), 0);
    EXPECT_EQ(create(5), 1);
    EXPECT_EQ(create(5), 2);
}

// An enemy bullet takes its position and velocity from f1..f4 into a
// record of list 3; with all 80 in flight it is lost and nothing changes.
TEST_F(ShooterEnemies, EnemyBulletsTakeTheirRecords) {
    constexpr uint32_t kAddBullet = 0x2c2c7c;
    run(kReset);
    for (int32_t n = 0; n < 81; ++n) {
        const float x = 10.5f + static_cast<float>(n);
        bed.ctx()->f[1] = x;
        bed.ctx()->f[2] = -20.25f;
        bed.ctx()->f[3] = 1.5f;
        bed.ctx()->f[4] = -2.75f;
        bed.ctx()->f[5] = 99.0f;
        run(kAddBullet);
        if (n == 80) break;
        const uint32_t r = rec(3, static_cast<uint32_t>(n));
        ASSERT_EQ(bed.guest().peek32(pool(3)), static_cast<uint32_t>(n)) << "the new record heads the live chain";
        EXPECT_EQ(bed.guest().peek_f32(r), x);
        EXPECT_EQ(bed.guest().peek_f32(r + 4), -20.25f);
        EXPECT_EQ(bed.guest().peek_f32(r + 8), 1.5f);
        EXPECT_EQ(bed.guest().peek_f32(r + 12), -2.75f);
    }
    EXPECT_EQ(chain(3, 0).size(), 80u);
    EXPECT_EQ(bed.guest().peek_f32(rec(3, 79)), 89.5f) << "the 81st bullet wrote nowhere";
}

TEST_F(ShooterEnemies, RandomPickFollowsTheWeights) {
    init_badguys();
    std::vector<uint32_t> created;
    for (uint32_t t : {1u, 2u, 5u, 7u})
        bed.fake(bed.guest().peek32(desc(t, 0)), [&created, t](PPCContext*) { created.push_back(t); });
    const struct {
        uint32_t r, type;
    } cases[] = {{24, 1}, {25, 2}, {34, 2}, {35, 5}, {49, 5}, {50, 7}, {51 + 52, 7}};
    for (const auto& c : cases) {
        const uint32_t before = bed.guest().peek32(pool(c.type));
        rands = {c.r};
        created.clear();
        run(kAddRandom);
        ASSERT_EQ(created, std::vector<uint32_t>{c.type}) << c.r;
        const uint32_t i = bed.guest().peek32(pool(c.type));
        EXPECT_NE(i, before);
        EXPECT_EQ(bed.guest().peek32(rec(c.type, i) + 32), bed.guest().peek32(desc(c.type, 60))) << c.r;
    }
}

TEST_F(ShooterEnemies, SpawnersPlaceTheirRecords) {
    run(kReset);
    bed.guest().poke_f32(0x2c58bc, 40.0f);
    bed.guest().poke_f32(0x2c58c0, 530.0f);
    bed.guest().poke_f32(0x2c5834, 576.0f);
    const struct {
        float x;
        float centre;
    } autofire[] = {{10.0f, 40.0f}, {300.0f, 300.0f}, {560.0f, 530.0f}};
    for (const auto& c : autofire) {
        bed.ctx()->f[1] = c.x;
        bed.ctx()->f[2] = 7.0f;
        run(kAddAutofire);
        const uint32_t r = rec(6, bed.guest().peek32(pool(6)));
        EXPECT_EQ(bed.guest().peek_f32(r), c.x);
        EXPECT_EQ(bed.guest().peek_f32(r + 4), 7.0f) << "y as given";
        EXPECT_EQ(bed.guest().peek_f32(r + 8), c.centre) << c.x;
        EXPECT_EQ(bed.guest().peek32(r + 12), 1u);
    }
    // A mirrored wave enemy starts at 576 - x; y is never mirrored.
    const uint32_t path = 0x600000;
    bed.guest().poke32(path, 3);
    bed.guest().poke_f32(path + 4, 100.0f);
    bed.guest().poke_f32(path + 8, -20.0f);
    bed.guest().poke32(desc(0, 60), 1);
    // A record taken again has its second word cleared and its mirror flag set afresh.
    for (uint32_t i = 0; i < 80; ++i) {
        bed.guest().poke32(rec(0, i) + 12, 0x77777777u);
        bed.guest().poke32(rec(0, i) + 16, 0x77777777u);
    }
    for (uint32_t mirror : {0u, 1u}) {
        bed.ctx()->r[3] = path;
        bed.ctx()->r[4] = mirror;
        bed.ctx()->r[5] = 4;
        run(kAddWave);
        const uint32_t r = rec(0, bed.guest().peek32(pool(0)));
        EXPECT_EQ(bed.guest().peek_f32(r), mirror ? 476.0f : 100.0f);
        EXPECT_EQ(bed.guest().peek_f32(r + 4), -20.0f);
        EXPECT_EQ(bed.guest().peek32(r + 8), path);
        EXPECT_EQ(bed.guest().peek32(r + 12), 0u);
        EXPECT_EQ(bed.guest().peek32(r + 16), mirror);
        EXPECT_EQ(bed.guest().peek32(r + 20), 4u);
        EXPECT_EQ(bed.guest().peek32(r + 32), 1u);
    }
    // A missile: its place, its rotation step and the heading it gives,
    // 240 frames to live and its kind's hit points.
    bed.guest().poke_f32(0x2c58c4, 0.5f);
    bed.guest().poke32(desc(8, 60), 3);
    bed.ctx()->r[3] = static_cast<uint32_t>(-6);
    bed.ctx()->f[1] = 33.0f;
    bed.ctx()->f[2] = 44.0f;
    run(kAddMissile);
    const uint32_t m = rec(8, bed.guest().peek32(pool(8)));
    EXPECT_EQ(bed.guest().peek_f32(m), 33.0f);
    EXPECT_EQ(bed.guest().peek_f32(m + 4), 44.0f);
    EXPECT_EQ(static_cast<int32_t>(bed.guest().peek32(m + 8)), -6);
    EXPECT_EQ(bed.guest().peek_f32(m + 12), -3.0f);
    EXPECT_EQ(bed.guest().peek32(m + 16), 240u);
    EXPECT_EQ(bed.guest().peek32(m + 32), 3u);
    // Show-off k = 3: an autofire power-up at an integral x.
    rands = {3, 575 + 576};
    run(kAddShowoff);
    EXPECT_EQ(bed.guest().peek_f32(rec(6, bed.guest().peek32(pool(6)))), 575.0f);
}

// Show-off mode spawns by its rand: a type 2 (0), a ball (1), a shot
// power-up (2); the two enemies keep whatever hit points their records
// held. A full pool spawns nothing.
TEST_F(ShooterEnemies, ShowOffSpawnsTheKindItsRandNames) {
    init_badguys();
    std::vector<uint32_t> created;
    for (uint32_t t : {1u, 4u, 5u})
        bed.fake(bed.guest().peek32(desc(t, 0)), [&created, t](PPCContext*) { created.push_back(t); });
    const struct {
        uint32_t r, type;
    } cases[] = {{0, 1}, {4, 1}, {1, 5}, {5, 5}, {2, 4}, {6, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.r);
        const uint32_t free = bed.guest().peek32(pool(c.type) + 4);
        bed.guest().poke32(rec(c.type, free) + 32, 77);
        rands = {c.r};
        created.clear();
        run(kAddShowoff);
        EXPECT_TRUE(rands.empty());
        ASSERT_EQ(created, std::vector<uint32_t>{c.type});
        EXPECT_EQ(bed.guest().peek32(pool(c.type)), free);  // the taken record heads the live chain
        if (c.type != 4) {
            EXPECT_EQ(bed.guest().peek32(rec(c.type, free) + 32), 77u);
        }
    }
    // Every type 2 record taken: nothing more is made.
    while (create(1) >= 0) {
    }
    rands = {0};
    created.clear();
    run(kAddShowoff);
    EXPECT_TRUE(created.empty());
    // Nor is a shot power-up once every one is taken.
    constexpr uint32_t kAddPowerup = 0x2c4158;
    while (create(4) >= 0) {
    }
    run(kAddPowerup);
    EXPECT_TRUE(created.empty());
}

// A wave enemy or a missile spawned into its full pool writes nothing, not
// even where a record at address 0 would lie.
TEST_F(ShooterEnemies, ASpawnIntoAFullPoolWritesNothing) {
    init_badguys();
    const uint32_t path = 0x600000;
    bed.guest().poke32(path, 3);
    for (const auto& [type, fn] : {std::pair{0u, kAddWave}, std::pair{8u, kAddMissile}}) {
        SCOPED_TRACE(type);
        while (create(type) >= 0) {
        }
        for (uint32_t a = 0; a < 48; a += 4) bed.guest().poke32(a, 0x5a5a5a5au);
        bed.ctx()->r[3] = type == 0 ? path : 2;
        bed.ctx()->r[4] = 0;
        bed.ctx()->r[5] = 4;
        bed.ctx()->f[1] = 33.0f;
        bed.ctx()->f[2] = 44.0f;
        run(fn);
        for (uint32_t a = 0; a < 48; a += 4) EXPECT_EQ(bed.guest().peek32(a), 0x5a5a5a5au) << a;
    }
}

TEST_F(ShooterEnemies, WavePipRampsAndTheirLoad) {
    bed.guest().poke_f32(0x2c5824, 2.0f);        // step
    bed.guest().poke_f32(0x2c5828, 1.0f);        // base
    bed.guest().poke_f32(0x2c582c, 0.0f);        // offset
    bed.guest().poke_f32(0x2c5830, 2147483648.0f);
    bed.guest().poke32(0x2da550 + 512 * 5, 0xdeadbeef);
    bed.guest().poke32(0x2da550 + 512 * 6, 0xfeedf00d);  // the word after the last ramp
    run(kFillPips);
    EXPECT_EQ(bed.guest().peek32(0x2da550 + 512 * 6), 0xfeedf00du);
    const uint32_t units[6] = {0x1, 0x100, 0x101, 0x10000, 0x10001, 0x10100};
    for (uint32_t k = 0; k < 6; ++k) {
        const uint32_t table = 0x2da550 + 512 * k;
        EXPECT_EQ(bed.guest().peek32(table), 0u) << k;
        for (uint32_t i : {1u, 60u, 127u}) EXPECT_EQ(bed.guest().peek32(table + 4 * i), (2 * i + 1) * units[k]) << k;
    }
    // A value past 2^31 goes through the unsigned rule.
    bed.guest().poke_f32(0x2c582c, 3.0e9f);
    run(kFillPips);
    const float v = 3.0e9f + (1.0f + 2.0f * 1.0f) * 1.0f;
    EXPECT_EQ(bed.guest().peek32(0x2da550 + 4), static_cast<uint32_t>(v - 2147483648.0f) + 0x80000000u);
    EXPECT_EQ(bed.guest().peek32(0x2da550 + 4), 3000000000u);

    const uint32_t r = 0x600000;
    bed.guest().poke32(r + 20, 4);
    bed.guest().poke32(kGs + 8, kList);
    bed.ctx()->r[3] = kGs;
    bed.ctx()->r[4] = r;
    run(kWaveDraw);
    EXPECT_EQ(gs.words(), (std::vector<uint32_t>{0x10000014, 0x20, 0x10006414, 0x46000, 0x10006404, 0x200,
                                                 0x10006424, 0x2da550 + 512 * 4, 0x10006428, 0x200, 0x10000014, 1,
                                                 0x10006414, 0}));
}

TEST_F(ShooterEnemies, WavesSpawnOnScheduleAndEnd) {
    const uint32_t long_path = 0x600000, empty_path = 0x601000;
    bed.guest().poke32(long_path, 100);
    bed.guest().poke32(empty_path, 0);
    bed.guest().poke32(0x2dee88, long_path);
    bed.guest().poke32(0x2dee8c, empty_path);
    std::vector<std::pair<uint32_t, int>> spawns;  // (path, walk)
    int walk = 0;
    bed.fake(0x2c41b0, [&](PPCContext* c) {
        spawns.emplace_back(c->r[3], walk);
        EXPECT_EQ(c->r[4], 1u);  // mirror
        EXPECT_EQ(c->r[5], 5u);  // colour
    });
    run(kResetWaves);
    rands = {0, 1, 5, 1, 3, 11};  // path 0, mirror 1, colour 5; path 1, mirror 1, colour 5
    run(kAddNewWave);
    run(kAddNewWave);
    EXPECT_EQ(bed.guest().peek32(0x2d249c), 1u);  // newest first
    std::vector<int> long_spawns, short_spawns;
    int long_freed = -1, short_freed = -1;
    for (walk = 0; walk < 400; ++walk) {
        run(kWalkWaves);
        const uint32_t free_head = bed.guest().peek32(0x2d2498);
        if (free_head == 0 && long_freed < 0) long_freed = walk;
        if (free_head == 1 && short_freed < 0) short_freed = walk;
    }
    for (const auto& s : spawns) (s.first == long_path ? long_spawns : short_spawns).push_back(s.second);
    EXPECT_EQ(long_spawns, (std::vector<int>{0, 36, 72, 108, 144, 180, 216, 252}));
    EXPECT_EQ(short_spawns, (std::vector<int>{0, 36, 72, 108, 144, 180, 216}));
    EXPECT_EQ(long_freed, 351);   // the walk that brings the clock to 352
    EXPECT_EQ(short_freed, 251);  // to 252
    EXPECT_EQ(bed.guest().peek32(0x2d249c), 0xffffffffu);

    // An interval of one frame spawns on each of the wave's first eight walks.
    run(kResetWaves);
    rands = {0, 1, 5};
    run(kAddNewWave);
    const uint32_t record = 0x2dee98 + 32 * bed.guest().peek32(0x2d249c);
    bed.guest().poke32(record + 12, 1);
    spawns.clear();
    for (walk = 0; walk < 10; ++walk) run(kWalkWaves);
    std::vector<int> every;
    for (const auto& sp : spawns) every.push_back(sp.second);
    EXPECT_EQ(every, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

    // Ten waves fill the pool; an eleventh draws no random number.
    run(kResetWaves);
    for (int i = 0; i < 10; ++i) run(kAddNewWave);
    const size_t drawn = rand_calls;
    run(kAddNewWave);
    EXPECT_EQ(rand_calls, drawn);
    EXPECT_EQ(bed.guest().peek32(0x2d2498), 0xffffffffu);
}

TEST_F(ShooterEnemies, WavePathCountsAreBoundedByTheLoadedPoints) {
    // Each path file claims a count; its byte count says how many points it
    // holds. The count is kept within them, and a new wave's end is that
    // count plus 252 (a count near 2^31 would otherwise overflow it). Each
    // mended path says so in one line; a file too short for its count word
    // is left as read.
    const struct {
        int32_t claimed;
        uint32_t bytes;
        int32_t kept;
        const char* line;  // after "[shooter] wave path J claims "
    } cases[] = {{100, 4 + 8 * 100, 100, nullptr},
                 {101, 4 + 8 * 100, 100, "101 points but holds 100; using 100"},
                 {0x7fffff00, 4 + 8 * 2, 2, "2147483392 points but holds 2; using 2"},
                 {5, 4 + 8 * 4 + 7, 4, "5 points but holds 4; using 4"},
                 {-5, 4 + 8 * 2, 0, "-5 points but holds 2; using 0"},
                 {-1, 4, 0, "-1 points but holds 0; using 0"},
                 {0, 4, 0, nullptr},
                 {-1, 3, -1, nullptr}};
    bed.guest().poke_string(0x2d0250, "path%d");
    for (const auto& c : cases) {
        const uint32_t block = 0x600000;
        std::vector<std::string> names;
        bed.fake(kLoadRaw, [&](PPCContext* ctx) {
            names.push_back(bed.guest().peek_string(ctx->r[3]));
            wr32(ctx, block, static_cast<uint32_t>(c.claimed));
            wr32(ctx, ctx->r[4], c.bytes);
            ctx->r[3] = block;
        });
        // The pool is left full and its chains stale: initwaves empties it.
        bed.guest().poke32(0x2d2498, 0xffffffffu);
        bed.guest().poke32(0x2d249c, 7);
        for (uint32_t i = 0; i < 10; ++i) bed.guest().poke32(0x2dee98 + 32 * i + 28, 7);
        testing::internal::CaptureStderr();
        run(0x2cfe5c);  // initwaves: the four paths are this one block
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bed.guest().peek32(0x2d249c), 0xffffffffu) << c.claimed;
        std::vector<int32_t> free_chain;
        for (int32_t i = static_cast<int32_t>(bed.guest().peek32(0x2d2498)); i >= 0 && free_chain.size() < 20;
             i = static_cast<int32_t>(bed.guest().peek32(0x2dee98 + 32 * i + 28)))
            free_chain.push_back(i);
        EXPECT_EQ(free_chain, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << c.claimed;
        std::string told;
        for (size_t at = err.find("[shooter] wave path"); at != std::string::npos;
             at = err.find("[shooter] wave path", at + 1))
            told += err.substr(at, err.find('\n', at) + 1 - at);
        std::string want;
        for (int j = 0; c.line && j < 4; ++j)
            want += "[shooter] wave path " + std::to_string(j) + " claims " + c.line + "\n";
        EXPECT_EQ(told, want) << c.claimed;
        EXPECT_EQ(names, (std::vector<std::string>{"path0", "path1", "path2", "path3"}));
        EXPECT_EQ(static_cast<int32_t>(bed.guest().peek32(block)), c.kept) << c.claimed;
        rands = {0, 0, 0};
        run(kAddNewWave);
        EXPECT_EQ(static_cast<int32_t>(bed.guest().peek32(0x2dee98 + 20)), c.kept + 252) << c.claimed;
    }
}

TEST_F(ShooterEnemies, ExplosionsAgeDrawAndClip) {
    bed.fake(kLoadUtf);
    bed.guest().poke_string(0x2c8bd8, "ex%d");
    run(kInitExplosions);
    ASSERT_EQ(bed.calls_to(kLoadUtf).size(), 21u);
    EXPECT_EQ(bed.calls_to(kLoadUtf)[20].r(4), 0x2db2a0u + 80);
    bed.guest().poke32(0x2d2430, 0xffffffff);
    bed.guest().poke32(0x2d2434, 0);
    for (uint32_t j = 0; j < 21; ++j) {
        bed.guest().poke32(0x2db2a0 + 4 * j, 0x700000 + 0x1000 * j);
        bed.guest().poke32(0x2db2f8 + 4 * j, 0x800000 + 0x1000 * j);
    }
    bed.guest().poke_f32(0x2c8bcc, 0.0f);
    bed.guest().poke_f32(0x2c8bd0, 576.0f);
    bed.guest().poke_f32(0x2c8bd4, 216.0f);
    auto add = [&](int32_t x, int32_t y) {
        bed.ctx()->r[3] = static_cast<uint32_t>(x);
        bed.ctx()->r[4] = static_cast<uint32_t>(y);
        run(kAddExplosion);
    };
    auto draw = [&](uint32_t parity) {
        bed.guest().poke32(kGs + 8, kList);
        bed.ctx()->r[3] = kGs;
        bed.ctx()->r[4] = parity;
        run(kDrawExplosions);
        return gs.words();
    };
    EXPECT_TRUE(draw(0).empty());
    for (uint32_t a = 0x2db150; a < 0x2db160; a += 4) bed.guest().poke32(a, 0xa5a5a5a5u);
    for (int i = 0; i < 21; ++i) add(100 + i, 100);
    EXPECT_EQ(bed.guest().peek32(0x2d2430), 19u);
    EXPECT_EQ(bed.guest().peek32(0x2db160 + 16 * 19), 119u);  // the 21st (x 120) was dropped
    for (uint32_t a = 0x2db150; a < 0x2db160; a += 4)
        EXPECT_EQ(bed.guest().peek32(a), 0xa5a5a5a5u) << "nothing lands before the first record";

    // One explosion through its life: images by frame / 2.
    for (int i = 0; i < 19; ++i) run(kWalkExplosions);  // age them all a bit; irrelevant to the new one
    for (int w = 0; w < 30 && bed.guest().peek32(0x2d2430) != 0xffffffff; ++w) run(kWalkExplosions);
    ASSERT_EQ(bed.guest().peek32(0x2d2430), 0xffffffffu);
    add(20, 100);
    const struct {
        int walks;
        uint32_t image;
    } life[] = {{0, 0}, {1, 0}, {40, 20}, {41, 20}};
    int walked = 0;
    for (const auto& l : life) {
        for (; walked < l.walks; ++walked) run(kWalkExplosions);
        const std::vector<uint32_t> w = draw(1);
        ASSERT_EQ(w.size(), 14u + 43u);
        // The set-up block, then the explosion's: its PIP and its texels
        // (parity 1: the odd rows).
        const std::vector<uint32_t> block = {
            0x10008008, 0xf,      0x1000800c, 0x2,       0x10006410, 0x2822a,    0x10006408, 0x2000,
            0x1000643c, 0x408,    0x10006430, 0x3ff03ff, 0x1000640c, 0x9200,     0x10006414, 0x46000,
            0x10006404, 0x200,    0x10006424, 0x800000u + 0x1000 * l.image,      0x10006428, 0x400,
            0x10000014, 0x1,      0x10006404, 0x0,       0x10006414, 0x0,
            0x10006424, 0x700000u + 0x1000 * l.image + 170,                       0x1000642c, 0x5500aa0,
            0x10006428, 0x5c,     0x10000014, 0x1,       0x1000642c, 0xa9005b,   0x200a0003};
        EXPECT_EQ(std::vector<uint32_t>(w.begin(), w.begin() + 39), block) << l.walks;
        // x = 20: left edge clipped to 0, u from 65; y 54..146 unclipped.
        const float want[16] = {0, 54, 65, 0, 105, 54, 170, 0, 0, 146, 65, 92, 105, 146, 170, 92};
        for (int i = 0; i < 16; ++i) EXPECT_EQ(f32_from_bits(w[39 + i]), want[i]) << i;
        EXPECT_EQ(w[55], 0x10000014u);
        EXPECT_EQ(w[56], 0x20u);
    }
    run(kWalkExplosions);  // the 42nd walk
    EXPECT_EQ(bed.guest().peek32(0x2d2430), 0xffffffffu);

    for (int i = 0; i < 3; ++i) add(300, 100);
    EXPECT_EQ(draw(0).size(), 14u + 3 * 43u);

    // Links damaged into a ring: the draw stops after the pool's 20 records.
    bed.guest().poke32(0x2d2430, 0);
    for (uint32_t i = 0; i < 20; ++i) bed.guest().poke32(0x2db160 + 16 * i + 12, (i + 1) % 20);
    EXPECT_EQ(draw(0).size(), 14u + 20 * 43u);
}

}  // namespace

namespace {

// An explosion's quad is its 170 x 92 box cut to the clip words (low edge
// for left and top, right, bottom); its texture offsets run from the box's
// own corner. At a tie the box's own edge is kept, down to the sign of a
// zero.
TEST_F(ShooterEnemies, ExplosionQuadsAreCutToTheClipEdges) {
    bed.fake(kLoadUtf);
    struct Case {
        const char* what;
        float low, right, bottom;
        int32_t x, y;
        float l, t, r, d;
    } cases[] = {
        {"inside", 0.0f, 576.0f, 216.0f, 300, 100, 215, 54, 385, 146},
        {"right cut", 0.0f, 576.0f, 216.0f, 500, 100, 415, 54, 576, 146},
        {"bottom cut", 0.0f, 576.0f, 216.0f, 300, 200, 215, 154, 385, 216},
        {"top cut", 0.0f, 576.0f, 216.0f, 300, 20, 215, 0, 385, 66},
        {"edges met exactly", 54.0f, 224.0f, 146.0f, 139, 100, 54, 54, 224, 146},
        {"zero edges cut", -0.0f, -0.0f, -0.0f, -85, -46, -0.0f, -0.0f, 0.0f, 0.0f},
        {"zero box edges kept", -0.0f, 576.0f, 216.0f, 85, 46, 0.0f, 0.0f, 170, 92},
    };
    auto bits = [](float f) {
        uint32_t w;
        std::memcpy(&w, &f, 4);
        return w;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bed.guest().poke32(0x2d2430, 0xffffffff);
        bed.guest().poke32(0x2d2434, 0);
        run(kInitExplosions);
        bed.guest().poke_f32(0x2c8bcc, c.low);
        bed.guest().poke_f32(0x2c8bd0, c.right);
        bed.guest().poke_f32(0x2c8bd4, c.bottom);
        bed.ctx()->r[3] = static_cast<uint32_t>(c.x);
        bed.ctx()->r[4] = static_cast<uint32_t>(c.y);
        run(kAddExplosion);
        bed.guest().poke32(kGs + 8, kList);
        bed.ctx()->r[3] = kGs;
        bed.ctx()->r[4] = 0;
        run(kDrawExplosions);
        const std::vector<uint32_t> w = gs.words();
        ASSERT_EQ(w.size(), 14u + 43u);
        const float x0 = static_cast<float>(c.x - 85), y0 = static_cast<float>(c.y - 46);
        const float want[16] = {c.l, c.t, c.l - x0, c.t - y0, c.r, c.t, c.r - x0, c.t - y0,
                                c.l, c.d, c.l - x0, c.d - y0, c.r, c.d, c.r - x0, c.d - y0};
        for (int i = 0; i < 16; ++i) EXPECT_EQ(w[39 + i], bits(want[i])) << "word " << i;
    }
}

// The list-room rule: an explosion whose 43 words would reach the list's end
// asks for the next list first; with room to spare nothing is asked.
TEST_F(ShooterEnemies, ExplosionsAskForRoomAtTheListEnd) {
    bed.guest().poke32(0x2d2430, 0xffffffff);
    bed.guest().poke32(0x2d2434, 0);
    bed.fake(kLoadUtf);
    run(kInitExplosions);
    for (int i = 0; i < 2; ++i) {
        bed.ctx()->r[3] = 100;
        bed.ctx()->r[4] = 100;
        run(kAddExplosion);
    }
    for (uint32_t room : {14u + 2 * 43 + 1, 14u + 2 * 43}) {
        bed.clear_log();
        bed.guest().poke32(kGs + 8, kList);
        bed.guest().poke32(kGs + 4, kList + 4 * room);
        bed.ctx()->r[3] = kGs;
        bed.ctx()->r[4] = 0;
        run(kDrawExplosions);
        const auto reserves = bed.selectors(8, 6);
        if (room == 14u + 2 * 43 + 1) {
            EXPECT_TRUE(reserves.empty());
        } else {
            ASSERT_EQ(reserves.size(), 1u);
            EXPECT_EQ(reserves[0].r(3), kGs);
            EXPECT_EQ(reserves[0].r(4), 43u);
        }
    }
}

}  // namespace
