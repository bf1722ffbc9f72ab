// Tire temperature, wear and the derating tables.
#include <cmath>

#include "car_fixture.h"
#include "support/fused_inputs.h"
#include "support/isolated_scenario.h"
#include "tests/graphics/clt/test_diag_child.h"

namespace {
using namespace car_test;

constexpr uint32_t kTempWear = fn(0x40088), kDerate = fn(0x3fee8);

class TireThermal : public CarTest {
protected:
    TireThermal() : car(bare_car()), t(data.copy_tire(car)) {
        factors = data.block(16);
        g().poke_f32(t + 472, 0.37f);  // heat gain
    }
    // derate_tire over a table from the cursor word at cursor; the three
    // factors start at 2, 3, 4.
    void derate(uint32_t table, uint32_t cursor, float key, uint32_t wear) {
        put_floats(factors, {2.0f, 3.0f, 4.0f});
        ctx()->r[3] = table;
        ctx()->r[4] = cursor;
        ctx()->r[5] = factors;
        ctx()->r[6] = factors + 4;
        ctx()->r[7] = factors + 8;
        ctx()->r[8] = wear;
        ctx()->f[1] = key;
        run_ok(kDerate);
    }
    void update(uint32_t heating, float dt) {
        ctx()->r[3] = heating;
        ctx()->r[4] = t;
        ctx()->f[1] = dt;
        run_ok(kTempWear);
    }
    uint32_t row(uint32_t table, uint32_t i) { return table + 20 * i; }

    uint32_t car, t, factors;
};

// Host reference of one lookup: the factors times the row's (t = 0) or
// times the fused blend of the row and the next.
struct Lookup {
    float f[3], wear;
};
Lookup derate_reference(const float rows[][5], uint32_t r, float key, const float in[3]) {
    const float* R = rows[r];
    const float* N = rows[r + 1];
    float t = 0.0f;
    if (!(N[1] < 0.0f)) t = std::min(std::max((key - R[0]) / (N[0] - R[0]), 0.0f), 1.0f);
    Lookup out{};
    for (int j = 0; j < 3; ++j)
        out.f[j] = t == 0.0f ? in[j] * R[1 + j] : std::fmaf(t, N[1 + j] - R[1 + j], R[1 + j]) * in[j];
    out.wear = t == 0.0f ? R[4] : std::fmaf(t, N[4] - R[4], R[4]);
    return out;
}

const float kTempRows[4][5] = {{0.0f, 0.8f, 0.85f, 0.9f, 1e-4f},
                               {80.0f, 1.0f, 1.0f, 1.0f, 2e-4f},
                               {120.0f, 0.9f, 0.8f, 0.95f, 5e-4f},
                               {200.0f, -1.0f, 0.0f, 0.0f, 0.0f}};
const float kWearRows[4][5] = {{0.0f, 0.7f, 0.6f, 0.8f, 0.0f},
                               {0.5f, 0.95f, 0.9f, 1.0f, 0.0f},
                               {1.0f, 1.0f, 1.0f, 1.0f, 0.0f},
                               {2.0f, -1.0f, 0.0f, 0.0f, 0.0f}};

TEST_F(TireThermal, DerateWalksFromTheCursor) {
    const float in[3] = {2.0f, 3.0f, 4.0f};
    const uint32_t cursor = data.block(4), wear = data.block(4);
    struct Case {
        uint32_t start;
        float key;
        uint32_t lands;
    } cases[] = {
        {0, -5.0f, 0},   // below the first row: the first row's factors
        {2, 10.0f, 0},   // a backward walk that ends on the first row
        {0, 100.0f, 1},  // forward to a bracket
        {2, 95.0f, 1},   // backward to a bracket
        {2, 80.0f, 1},   // backward onto a row's own key: that row
        {0, 120.0f, 1},  // the last valid key: the top of the last bracket
        {1, 150.0f, 2},  // past the last valid row: that row's factors
        {2, 500.0f, 2},
    };
    for (const Case& c : cases) {
        g().poke32(cursor, row(data.temp_table, c.start));
        derate(data.temp_table, cursor, c.key, wear);
        EXPECT_EQ(w(cursor), row(data.temp_table, c.lands)) << c.key;
        const Lookup want = derate_reference(kTempRows, c.lands, c.key, in);
        for (uint32_t j = 0; j < 3; ++j) expect_bits(f(factors + 4 * j), want.f[j], "factor");
        expect_bits(f(wear), want.wear, "wear rate");
    }
    // A cursor left before the table's first row walks back no further
    // than that row: the cursor lands on it and its factors are taken.
    {
        const uint32_t before = data.block(20 * 5);
        const uint32_t table = before + 20;
        put_floats(before, {50.0f, 9.0f, 9.0f, 9.0f, 9.0f});
        for (uint32_t r = 0; r < 4; ++r)
            for (uint32_t j = 0; j < 5; ++j) g().poke_f32(row(table, r) + 4 * j, kTempRows[r][j]);
        g().poke32(cursor, before);
        derate(table, cursor, -5.0f, wear);
        EXPECT_EQ(w(cursor), table);
        const Lookup want = derate_reference(kTempRows, 0, -5.0f, in);
        for (uint32_t j = 0; j < 3; ++j) expect_bits(f(factors + 4 * j), want.f[j], "factor below the table");
        expect_bits(f(wear), want.wear, "wear rate below the table");
    }
    // Without a wear output nothing is written there.
    g().poke32(cursor, data.wear_table);
    g().poke32(0, 0xdeadbeefu);
    derate(data.wear_table, cursor, 0.7f, 0);
    EXPECT_EQ(w(0), 0xdeadbeefu);
    const Lookup want = derate_reference(kWearRows, 1, 0.7f, in);
    for (uint32_t j = 0; j < 3; ++j) expect_bits(f(factors + 4 * j), want.f[j], "wear factor");
}

// Past the last valid row that row's own values are taken: the end mark's
// other fields are never read, whatever they hold.
TEST_F(TireThermal, PastTheLastRowTheEndMarkIsNotBlended) {
    const uint32_t cursor = data.block(4), wear = data.block(4);
    for (uint32_t k : {8u, 12u, 16u}) g().poke_f32(row(data.temp_table, 3) + k, INFINITY);
    g().poke32(cursor, row(data.temp_table, 1));
    derate(data.temp_table, cursor, 500.0f, wear);
    EXPECT_EQ(w(cursor), row(data.temp_table, 2));
    const float* r = kTempRows[2];
    const float want[3] = {2.0f * r[1], 3.0f * r[2], 4.0f * r[3]};
    for (uint32_t j = 0; j < 3; ++j) expect_bits(f(factors + 4 * j), want[j], "factor");
    expect_bits(f(wear), r[4], "wear rate");
}

// A table without an end mark within its 4096 rows ends at its last row
// but one; the first such walk in a process says so, later ones do not.
TEST_F(TireThermal, ATableWithoutAnEndMarkIsReportedOnce) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        const uint32_t table = data.block(4096 * 20), cursor = data.block(4), wear = data.block(4);
        for (uint32_t i = 0; i < 4096; ++i) put_floats(row(table, i), {static_cast<float>(i), 1, 1, 1, 1});
        testing::internal::CaptureStderr();
        for (int n = 0; n < 2; ++n) {
            g().poke32(cursor, table);
            derate(table, cursor, 1e9f, wear);
            CHECK_THAT(c, w(cursor) == row(table, 4094));
        }
        const auto lines = tessel::test::lines_with(testing::internal::GetCapturedStderr(), "[physics]");
        char want[128];
        std::snprintf(want, sizeof want, "[physics] tire derating table %#x has no end mark within 4096 rows", table);
        CHECK_THAT(c, lines == std::vector<std::string>{want});
    });
}

// One update, bit for bit: cooling, heating by the ground-plane power,
// the temperature lookup and cap, wear and the tread lookup.
TEST_F(TireThermal, UpdateCoolsHeatsWearsAndDerates) {
    const uint32_t P = data.block(12);
    struct Case {
        float temp, tread, px, pz, vx, vz, dt;
    } cases[] = {
        {60.0f, 0.9f, 2000.0f, -500.0f, 1.5f, 2.0f, 0.1f},     // positive power
        {60.0f, 0.9f, 2000.0f, -500.0f, -1.5f, -2.0f, 0.1f},   // negative power heats the same
        {95.0f, 0.6f, 300.0f, 300.0f, 2.0f, -2.0f, 0.05f},     // cancelling terms heat nothing
        {190.0f, 0.8f, 50000.0f, 0.0f, 30.0f, 0.0f, 0.5f},     // capped at the end mark's key
        {100.0f, 0.001f, 40000.0f, 0.0f, 30.0f, 0.0f, 20.0f},  // tread floored at zero
    };
    for (const Case& c : cases) {
        g().poke32(t + 1416, data.wear_table);
        g().poke32(t + 1420, data.temp_table);
        g().poke_f32(t + 1404, c.temp);
        g().poke_f32(t + 1412, c.tread);
        g().poke_f32(t + 1408, 5.0f);
        put(P, {c.px, 123.0f, c.pz});
        put(t + 532, {c.vx, 456.0f, c.vz});
        // The wear lookup stores no wear rate: nothing lands at the guest's
        // first words.
        g().poke32(0, 0x5a5a5a5a);
        g().poke32(4, 0x5a5a5a5a);
        update(P, c.dt);
        EXPECT_EQ(g().peek32(0), 0x5a5a5a5au);
        EXPECT_EQ(g().peek32(4), 0x5a5a5a5au);
        g().poke32(0, 0);
        g().poke32(4, 0);

        const float cooled = c.temp - (0.05f * (c.temp - 20.0f)) * c.dt;
        float H = std::fmaf(c.px, c.vx, c.pz * c.vz);
        if (H < 0.0f) H = -H;
        const float E = H * c.dt;
        expect_bits(f(t + 1408), 5.0f + E, "heat total");
        const float heated = std::fmaf(E, 0.37f, cooled);
        uint32_t r = 0;
        while (!(kTempRows[r + 1][1] < 0.0f) && heated > kTempRows[r + 1][0]) ++r;
        const float one[3] = {1.0f, 1.0f, 1.0f};
        const Lookup tl = derate_reference(kTempRows, r, heated, one);
        const float temp = heated > kTempRows[r + 1][0] ? kTempRows[r + 1][0] : heated;
        expect_bits(f(t + 1404), temp, "temperature");
        expect_bits(f(t + 1424), tl.wear, "wear rate");
        float tread = std::fmaf(-E, tl.wear, c.tread);
        if (tread < 0.0f) tread = 0.0f;
        expect_bits(f(t + 1412), tread, "tread");
        uint32_t q = 0;
        while (!(kWearRows[q + 1][1] < 0.0f) && tread > kWearRows[q + 1][0]) ++q;
        const Lookup wl = derate_reference(kWearRows, q, tread, tl.f);
        for (uint32_t j = 0; j < 3; ++j) expect_bits(f(t + 1432 + 4 * j), wl.f[j], "scale");
        if (c.pz == 300.0f) {
            EXPECT_EQ(f(t + 1408), 5.0f);
        }
        if (c.dt == 0.5f) {
            EXPECT_EQ(f(t + 1404), 200.0f);
        }
        if (c.dt == 20.0f) {
            EXPECT_EQ(f(t + 1412), 0.0f);
        }
    }
}

// The temperature rises by the heat times the gain, fused onto the cooled
// temperature: a force for which rounding that step apart shows.
TEST_F(TireThermal, HeatingIsOneFusedStep) {
    const uint32_t P = data.block(12);
    auto heated = [](float px) -> FusedModel {
        return [px](FusedSteps& fs) {
            const float cooled = 60.0f - (0.05f * (60.0f - 20.0f)) * 0.1f;
            float H = std::fmaf(px, 1.5f, -500.0f * 2.0f);
            if (H < 0.0f) H = -H;
            return std::vector<float>{fs.fma(H * 0.1f, 0.37f, cooled)};
        };
    };
    const auto px = pick_near(2000.0f, [&](float v) { return each_step_shows(heated(v)); });
    ASSERT_TRUE(px.has_value());
    g().poke32(t + 1416, data.wear_table);
    g().poke32(t + 1420, data.temp_table);
    g().poke_f32(t + 1404, 60.0f);
    g().poke_f32(t + 1412, 0.9f);
    put(P, {*px, 123.0f, -500.0f});
    put(t + 532, {1.5f, 456.0f, 2.0f});
    update(P, 0.1f);
    FusedSteps fs;
    expect_bits(f(t + 1404), heated(*px)(fs)[0], "temperature");
}

// A step with no power in the ground plane adds +0: a heat total of -0
// becomes +0 (the power is not negated to -0), and a worn-out tread of -0
// stays -0 (only a tread below zero is floored). A step without a heating
// vector adds nothing.
TEST_F(TireThermal, ANoPowerStepKeepsTheSignedZerosOfThePlainSums) {
    const uint32_t P = data.block(12);
    g().poke32(t + 1416, data.wear_table);
    g().poke32(t + 1420, data.temp_table);
    g().poke_f32(t + 1404, 60.0f);
    g().poke32(t + 1412, 0x80000000u);
    g().poke32(t + 1408, 0x80000000u);
    put(P, {0.0f, 123.0f, 0.0f});
    put(t + 532, {1.5f, 456.0f, 2.0f});
    update(P, 1.0f);
    EXPECT_EQ(g().peek32(t + 1408), 0x00000000u) << "heat total";
    EXPECT_EQ(g().peek32(t + 1412), 0x80000000u) << "tread";

    // No heating vector at all: no power, whatever the guest's first words hold.
    g().poke_f32(0, 1000.0f);
    g().poke_f32(8, 1000.0f);
    g().poke_f32(t + 1408, 5.0f);
    update(0, 1.0f);
    EXPECT_EQ(f(t + 1408), 5.0f) << "heat total";
    g().poke32(0, 0);
    g().poke32(8, 0);
}

TEST_F(TireThermal, SpreadInputs) {
    Spread rnd(5);
    const float in[3] = {2.0f, 3.0f, 4.0f};
    const uint32_t cursor = data.block(4), wear = data.block(4);
    for (int n = 0; n < 24; ++n) {
        const float key = rnd(-10.0f, 210.0f);
        g().poke32(cursor, row(data.temp_table, static_cast<uint32_t>(n % 3)));
        derate(data.temp_table, cursor, key, wear);
        uint32_t r = 0;
        while (!(kTempRows[r + 1][1] < 0.0f) && key > kTempRows[r + 1][0]) ++r;
        const Lookup want = derate_reference(kTempRows, r, key, in);
        for (uint32_t j = 0; j < 3; ++j) expect_bits(f(factors + 4 * j), want.f[j], "factor");
        expect_bits(f(wear), want.wear, "wear rate");
    }
    const uint32_t P = data.block(12);
    for (int n = 0; n < 24; ++n) {
        const float temp = rnd(20.0f, 150.0f), tread = rnd(0.1f, 1.0f), dt = rnd(0.01f, 0.3f);
        const V3 force{rnd(-100.0f, 100.0f), 0.0f, rnd(-100.0f, 100.0f)};
        const V3 slip{rnd(-3.0f, 3.0f), 0.0f, rnd(-3.0f, 3.0f)};
        g().poke32(t + 1416, data.wear_table);
        g().poke32(t + 1420, data.temp_table);
        g().poke_f32(t + 1404, temp);
        g().poke_f32(t + 1412, tread);
        put(P, force);
        put(t + 532, slip);
        update(P, dt);
        const float cooled = temp - (0.05f * (temp - 20.0f)) * dt;
        float H = std::fmaf(force.x, slip.x, force.z * slip.z);
        if (H < 0.0f) H = -H;
        const float E = H * dt;
        const float heated = std::fmaf(E, 0.37f, cooled);
        uint32_t r = 0;
        while (!(kTempRows[r + 1][1] < 0.0f) && heated > kTempRows[r + 1][0]) ++r;
        const float one[3] = {1.0f, 1.0f, 1.0f};
        const Lookup tl = derate_reference(kTempRows, r, heated, one);
        expect_bits(f(t + 1404), heated > kTempRows[r + 1][0] ? kTempRows[r + 1][0] : heated, "temperature");
        const float tr = std::max(std::fmaf(-E, tl.wear, tread), 0.0f);
        expect_bits(f(t + 1412), tr, "tread");
        uint32_t q = 0;
        while (!(kWearRows[q + 1][1] < 0.0f) && tr > kWearRows[q + 1][0]) ++q;
        const Lookup wl = derate_reference(kWearRows, q, tr, tl.f);
        for (uint32_t j = 0; j < 3; ++j) expect_bits(f(t + 1432 + 4 * j), wl.f[j], "scale");
    }
}

TEST_F(TireThermal, ModelOffResetsEveryUpdate) {
    g().poke8(car + 4928, 1);
    const uint32_t P = data.block(12);
    put(P, {5000.0f, 0, 0});
    put(t + 532, {10.0f, 0, 0});
    for (int n = 0; n < 2; ++n) {
        g().poke_f32(t + 1404, 150.0f);
        g().poke_f32(t + 1412, 0.3f);
        put_floats(t + 1432, {0.5f, 0.5f, 0.5f});
        g().poke_f32(t + 1408, 9.0f);
        g().poke32(t + 1444, 0x5a5a5a5a);  // the word after the three scales
        update(n == 0 ? P : 0, 1.0f);
        EXPECT_EQ(f(t + 1404), 20.0f);
        EXPECT_EQ(f(t + 1412), 1.0f);
        for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(f(t + 1432 + 4 * j), 1.0f);
        EXPECT_EQ(g().peek32(t + 1444), 0x5a5a5a5au);
        EXPECT_EQ(f(t + 1408), 9.0f);
    }
}

}  // namespace
