// Aerodynamics: the table's ranges, the full and cached lookups, and the
// force pass.
#include <cmath>
#include <iterator>
#include <vector>

#include "car_fixture.h"
#include "support/fused_inputs.h"

namespace {
using namespace car_test;

constexpr uint32_t kInitAero = fn(0x4998c), kAerofn = fn(0x497f4), kFindAeroData = fn(0x4954c);

// The builder's table: dimension 0 at -1, 0, 1; dimension 1 at 0.05, 0.15;
// entry (i, j) values v·(0.1, -300, -400, 10, -2, 5), v = 1 + i + j/2.
float table_value(int i, int j, int k2) {
    const float v = 1.0f + static_cast<float>(i) + 0.5f * static_cast<float>(j);
    const float scale[6] = {0.1f, -300.0f, -400.0f, 10.0f, -2.0f, 5.0f};
    return scale[k2] * v;
}

class Aero : public CarTest {
protected:
    Aero() {
        car = bare_car();
        chassis = w(car);
        ctx()->r[3] = car;
        run_ok(kInitAero);
        a = w(car + 4628);
    }
    void lookup() {
        ctx()->r[3] = a;
        run_ok(kFindAeroData);
    }
    // The reference of a query inside the table: bilinear, dimension 1
    // first, with the guest's fused steps (0 along dimension 1, 1 along
    // dimension 0).
    float bilinear(float p0, float p1, int k2) {
        FusedSteps fused;
        return bilinear(fused, p0, p1, k2);
    }
    // The query's cell: its lower entries as the bracket walk finds them,
    // and the fraction along each dimension (0 on a dimension's last entry).
    struct Cell {
        int i, j;
        float f0, f1;
    };
    static Cell cell_of(float p0, float p1) {
        const float c0[3] = {-1.0f, 0.0f, 1.0f}, c1[2] = {0.05f, 0.15f};
        Cell c{0, 0, 0.0f, 0.0f};
        while (c.i < 2 && p0 > c0[c.i]) ++c.i;
        if (c0[c.i] > p0) --c.i;
        while (c.j < 1 && p1 > c1[c.j]) ++c.j;
        if (c1[c.j] > p1) --c.j;
        c.f0 = c.i == 2 ? 0.0f : (p0 - c0[c.i]) / (c0[c.i + 1] - c0[c.i]);
        c.f1 = c.j == 1 ? 0.0f : (p1 - c1[0]) / (c1[1] - c1[0]);
        return c;
    }
    float bilinear(FusedSteps& s, float p0, float p1, int k2) {
        const auto [i, j, f0, f1] = cell_of(p0, p1);
        const bool top = j == 1;
        auto along1 = [&](int ii) {
            const float lo = table_value(ii, top ? 1 : 0, k2);
            const float hi = top ? lo : table_value(ii, 1, k2);
            return s.fma(f1, hi - lo, lo, 0);
        };
        const float lo = along1(i);
        const float hi = i == 2 ? lo : along1(i + 1);
        return s.fma(f0, hi - lo, lo, 1);
    }
    // Three entries along dimension 0 at 0, 10, 20 (dimension 1 at c1),
    // entry i's values i² + 0.3·k; the ranges found from them.
    void three_entry_table(float c1) {
        const uint32_t table = data.block(3 * 44);
        for (uint32_t i = 0; i < 3; ++i) {
            put_floats(table + 44 * i, {10.0f * static_cast<float>(i), c1, 0, 0, 0});
            for (uint32_t k2 = 0; k2 < 6; ++k2)
                g().poke_f32(table + 44 * i + 20 + 4 * k2, static_cast<float>(i * i) + 0.3f * static_cast<float>(k2));
        }
        g().poke32(a, table);
        ctx()->r[3] = a;
        run_ok(fn(0x49280));
    }
    uint32_t car, chassis, a;
};

TEST_F(Aero, SetupCopiesTheTemplateAndFindsTheRanges) {
    const uint32_t node = w(chassis + 476);
    EXPECT_EQ(w(node), fn(0x497f4));
    EXPECT_EQ(w(node + 8), a);
    EXPECT_EQ(w(a + 1724), car);
    EXPECT_EQ(w(a), data.aero_table);
    EXPECT_EQ(w(a + 64), 2u);
    EXPECT_EQ(w(a + 68), 1u);
    EXPECT_EQ(f(a + 84), -1.0f);
    EXPECT_EQ(f(a + 88), 1.0f);
    EXPECT_EQ(f(a + 92), 0.05f);
    EXPECT_EQ(f(a + 96), 0.15f);
    expect_bits(f(a + 60), ((k(0x149a84) + 20.0f) * k(0x149a88)) / (k(0x149a80) * (1.0f * (40.0f * 40.0f))),
                "ref scale");
    EXPECT_EQ(g().peek8(a + 1660), 1u);
}

// A table of no dimensions has no strides or ranges to find: the record's
// words before the strides (the reference scale) and the strides keep
// what they hold.
TEST_F(Aero, ATableOfNoDimensionsFindsNoRanges) {
    g().poke32(a + 4, 0);
    const uint32_t scale = w(a + 60), stride0 = w(a + 64);
    ctx()->r[3] = a;
    run_ok(fn(0x49280));
    EXPECT_EQ(w(a + 60), scale);
    EXPECT_EQ(w(a + 64), stride0);
    EXPECT_EQ(f(a + 84), -1.0f);
}

TEST_F(Aero, LookupsOnTheGridBetweenAndBeyond) {
    struct Case {
        float p0, p1, want_p0, want_p1;
    } cases[] = {
        {0.0f, 0.05f, 0.0f, 0.05f},   // on the grid
        {0.37f, 0.12f, 0.37f, 0.12f},  // inside a cell
        {-0.6f, 0.08f, -0.6f, 0.08f},
        {3.0f, 0.5f, 1.0f, 0.15f},     // beyond the maxima: clamped in place
        {-4.0f, -1.0f, -1.0f, 0.05f},  // below the minima
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    Spread rnd(41);
    for (int n = 0; n < 16; ++n) {
        const float p0 = rnd(-1.0f, 1.0f), p1 = rnd(0.05f, 0.15f);
        all.push_back({p0, p1, p0, p1});
    }
    for (const Case& c : all) {
        put_floats(a + 40, {c.p0, c.p1});
        g().poke8(a + 1660, 1);
        for (uint32_t k = 124; k < 144; k += 4) g().poke32(a + k, 0xaaaaaaaau);
        lookup();
        EXPECT_EQ(f(a + 40), c.want_p0);
        EXPECT_EQ(f(a + 44), c.want_p1);
        EXPECT_EQ(g().peek8(a + 1660), 0u);
        // The fractions in the record, one word per dimension; the words past
        // the table's two dimensions and the cached query after them untouched.
        const Cell cell = cell_of(c.want_p0, c.want_p1);
        expect_bits(f(a + 124), cell.f0, "fraction 0");
        expect_bits(f(a + 128), cell.f1, "fraction 1");
        for (uint32_t k = 132; k < 144; k += 4) EXPECT_EQ(w(a + k), 0xaaaaaaaau) << k;
        for (int k2 = 0; k2 < 6; ++k2)
            expect_bits(f(a + 1664 + 4 * k2), bilinear(c.want_p0, c.want_p1, k2), "coefficient");
    }
    // A query inside a cell moved until unfusing either dimension's step
    // changes a coefficient.
    auto coefficients = [this](const std::vector<float>& p) -> FusedModel {
        return [this, p](FusedSteps& s) {
            std::vector<float> out;
            for (int k2 = 0; k2 < 6; ++k2) out.push_back(bilinear(s, p[0], p[1], k2));
            return out;
        };
    };
    std::vector<float> p{0.37f, 0.12f};
    ASSERT_TRUE(pick_inputs(p, coefficients)) << testing::PrintToString(hidden_steps(coefficients(p)));
    put_floats(a + 40, {p[0], p[1]});
    g().poke8(a + 1660, 1);
    lookup();
    FusedSteps fused;
    const std::vector<float> want = coefficients(p)(fused);
    for (int k2 = 0; k2 < 6; ++k2) expect_bits(f(a + 1664 + 4 * k2), want[k2], "picked coefficient");
    // On the grid the coefficients are the entry's own values.
    put_floats(a + 40, {0.0f, 0.15f});
    g().poke8(a + 1660, 1);
    lookup();
    for (int k2 = 0; k2 < 6; ++k2) EXPECT_EQ(f(a + 1664 + 4 * k2), table_value(1, 1, k2));
}

// A full lookup reduces the cell's corners pair by pair in place: the
// slots past each pass's pairs keep what they held (the upper bracket in
// slot 1, the cell's upper corners in slots 2 and 3, the rest as set).
TEST_F(Aero, FullLookupTouchesOnlyThePairsItReduces) {
    const uint32_t corners = a + 252;
    for (uint32_t i = 4 * 44; i < 32 * 44; i += 4) g().poke32(corners + i, 0x7f7f0000u + i);
    put_floats(a + 40, {0.5f, 0.1f});
    g().poke8(a + 1660, 1);
    lookup();
    EXPECT_EQ(f(a + 208), 1.0f);
    EXPECT_EQ(f(a + 212), 0.1f);
    // The reduced corner sits at the query along both dimensions and at
    // the cell's coordinates past them; so do the brackets past dimension 1.
    EXPECT_EQ(f(corners), 0.5f);
    EXPECT_EQ(f(corners + 4), 0.1f);
    for (uint32_t j = 2; j < 5; ++j) {
        EXPECT_EQ(w(corners + 4 * j), w(data.aero_table + 44 * 2 + 4 * j)) << "coordinate " << j;
        EXPECT_EQ(w(a + 164 + 4 * j), w(data.aero_table + 44 * 2 + 4 * j)) << "coordinate " << j;
        EXPECT_EQ(w(a + 208 + 4 * j), w(data.aero_table + 44 * 4 + 4 * j)) << "coordinate " << j;
    }
    for (uint32_t i = 0; i < 44; i += 4) {
        EXPECT_EQ(w(corners + 44 + i), w(a + 208 + i)) << "slot 1, word " << i / 4;
        EXPECT_EQ(w(corners + 88 + i), w(data.aero_table + 44 * 4 + i)) << "slot 2, word " << i / 4;
        EXPECT_EQ(w(corners + 132 + i), w(data.aero_table + 44 * 5 + i)) << "slot 3, word " << i / 4;
    }
    for (uint32_t i = 4 * 44; i < 32 * 44; i += 4) EXPECT_EQ(w(corners + i), 0x7f7f0000u + i) << i;
}

TEST_F(Aero, FastPathInsideTheBracketEqualsTheFullLookup) {
    put_floats(a + 40, {0.2f, 0.11f});
    lookup();  // full: brackets at dimension 0's entries 0 and 1
    EXPECT_EQ(f(a + 164), 0.0f);
    EXPECT_EQ(f(a + 208), 1.0f);
    // A new dimension-0 query inside the brackets is served from them: no
    // full lookup, whose copy of the query would show.
    g().poke_f32(a + 40, 0.7f);
    lookup();
    EXPECT_EQ(f(a + 144), 0.2f);
    std::vector<float> queries{0.7f, 0.0f, 1.0f};
    Spread rnd(47);
    for (int n = 0; n < 12; ++n) queries.push_back(rnd(0.0f, 1.0f));
    for (float p0 : queries) {
        g().poke_f32(a + 40, p0);
        lookup();
        float fast[6];
        for (int k2 = 0; k2 < 6; ++k2) fast[k2] = f(a + 1664 + 4 * k2);
        const float frac = f(a + 124);
        g().poke8(a + 1660, 1);
        lookup();
        for (int k2 = 0; k2 < 6; ++k2) EXPECT_EQ(bits_from_f32(fast[k2]), w(a + 1664 + 4 * k2)) << p0;
        if (p0 < 1.0f) {
            EXPECT_EQ(frac, f(a + 124)) << "at the top the full lookup lands on the last entry";
        }
    }
    // Dimension 1 out of range again differs from its cached value: each
    // such lookup is a full one (and clamps it).
    g().poke_f32(a + 44, 0.9f);
    lookup();
    EXPECT_EQ(f(a + 44), 0.15f);
    EXPECT_EQ(f(a + 144 + 4), 0.15f);
}

// A one-dimensional table refreshes its brackets from its two corners, so
// the cached path serves it too.
TEST_F(Aero, OneDimensionalTable) {
    g().poke32(a + 4, 1);
    g().poke32(a + 8, 3);
    three_entry_table(0.0f);
    put_floats(a + 164, {99.0f});  // template bytes in the brackets
    put_floats(a + 208, {-99.0f});
    g().poke_f32(a + 40, 13.0f);
    g().poke8(a + 1660, 1);
    lookup();
    EXPECT_EQ(f(a + 164), 10.0f);
    EXPECT_EQ(f(a + 208), 20.0f);
    for (float p : {13.0f, 17.5f, 20.0f}) {
        g().poke_f32(a + 40, p);
        lookup();
        const float t = (p - 10.0f) / 10.0f;
        for (uint32_t k2 = 0; k2 < 6; ++k2) {
            const float lo = 1.0f + 0.3f * static_cast<float>(k2), hi = 4.0f + 0.3f * static_cast<float>(k2);
            expect_bits(f(a + 1664 + 4 * k2), std::fmaf(t, hi - lo, lo), "1-d coefficient");
        }
    }
}

// A dimension of a single entry has no step: the lookup interpolates along
// the other one alone, and a query off that entry is clamped onto it.
TEST_F(Aero, DimensionOfOneEntry) {
    g().poke32(a + 4, 2);
    g().poke32(a + 8, 3);
    g().poke32(a + 12, 1);
    three_entry_table(0.5f);
    EXPECT_EQ(w(a + 64), 1u);
    EXPECT_EQ(w(a + 68), 0u);
    EXPECT_EQ(f(a + 92), 0.5f);
    EXPECT_EQ(f(a + 96), 0.5f);
    for (const float p1 : {0.5f, 0.9f, -2.0f}) {
        g().poke_f32(a + 40, 13.0f);
        g().poke_f32(a + 44, p1);
        g().poke8(a + 1660, 1);
        lookup();
        EXPECT_EQ(f(a + 44), 0.5f) << p1;
        for (uint32_t k2 = 0; k2 < 6; ++k2) {
            const float lo = 1.0f + 0.3f * static_cast<float>(k2), hi = 4.0f + 0.3f * static_cast<float>(k2);
            expect_bits(f(a + 1664 + 4 * k2), std::fmaf(0.3f, hi - lo, lo), "coefficient");
        }
    }
}

// A ragged table (the second row's coordinates along dimension 1 end
// below the range the first row gives): a query past the row's last
// coordinate stops on that entry, never walking past the table's end.
TEST_F(Aero, RaggedRowStopsAtItsLastEntry) {
    g().poke32(a + 4, 2);
    g().poke32(a + 8, 2);
    g().poke32(a + 12, 2);
    const uint32_t table = data.block(5 * 44);  // the fifth entry, past the end, stays zero
    const float coords[4][2] = {{0, 0}, {0, 10}, {1, 0}, {1, 5}};
    for (uint32_t e = 0; e < 4; ++e) {
        put_floats(table + 44 * e, {coords[e][0], coords[e][1], 0, 0, 0});
        for (uint32_t k2 = 0; k2 < 6; ++k2)
            g().poke_f32(table + 44 * e + 20 + 4 * k2, 10.0f * static_cast<float>(e) + static_cast<float>(k2) + 1.0f);
    }
    g().poke32(a, table);
    ctx()->r[3] = a;
    run_ok(fn(0x49280));
    g().poke_f32(a + 40, 1.0f);
    g().poke_f32(a + 44, 8.0f);
    g().poke8(a + 1660, 1);
    lookup();
    for (uint32_t k2 = 0; k2 < 6; ++k2) EXPECT_EQ(f(a + 1664 + 4 * k2), 31.0f + static_cast<float>(k2)) << k2;
}

// No room on the chassis for the connection: punt's message, and the task
// ends with status 1.
TEST_F(Aero, NoRoomForTheConnectionEndsThroughPunt) {
    bed.fake(fn(0x3ec44));  // add_fconlist finds no room
    bed.clear_printed();
    ctx()->r[3] = car;
    const RunResult r = bed.run(kInitAero);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(bed.printed(), "punt: no aero connection\n");
}

TEST_F(Aero, ForceScalesWithDynamicPressure) {
    const uint32_t node = w(chassis + 476);
    put_floats(chassis + 276, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    put_floats(a + 40, {0.5f, 0.1f});
    g().poke_f32(car + 4880, 1.1f);
    g().poke_f32(car + 4876, 15.0f);
    struct Case {
        V3 wind, vel;
        float yscale, zscale;
    } cases[] = {
        {{1.0f, 0.0f, -3.0f}, {0.5f, 0.2f, 35.0f}, 1.0f, 1.0f},
        {{1.0f, 0.0f, -3.0f}, {0.5f, 0.2f, 35.0f}, 0.0f, 1.0f},  // y removed
        {{1.0f, 0.0f, -3.0f}, {0.5f, 0.2f, 35.0f}, 1.0f, 0.0f},  // z removed
        {{0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, 1.0f, 1.0f},    // still air, standing car
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // The squared air speed: y's square rounded, x's and then z's fused on.
    float coef[6];
    for (int k2 = 0; k2 < 6; ++k2) coef[k2] = bilinear(0.5f, 0.1f, k2);
    const float ref_scale = f(a + 60);
    auto pressure = [ref_scale](FusedSteps& fs, V3 air) {
        const float w2 = fs.fma(air.z, air.z, fs.fma(air.x, air.x, air.y * air.y));
        return (((1.1f * w2) * k(0x149a80)) / (k(0x149a88) * (k(0x149a84) + 15.0f))) * ref_scale;
    };
    // And a wind moved until unfusing either step changes the force.
    const V3 vel{0.5f, 0.2f, 35.0f};
    auto force_of = [&](const std::vector<float>& wind) -> FusedModel {
        return [&, wind](FusedSteps& fs) {
            const float s = pressure(fs, {wind[0] - vel.x, wind[1] - vel.y, wind[2] - vel.z});
            return std::vector<float>{coef[0] * s, coef[1] * s, coef[2] * s};
        };
    };
    std::vector<float> wind{1.3f, 0.7f, -3.1f};
    ASSERT_TRUE(pick_inputs(wind, force_of)) << testing::PrintToString(hidden_steps(force_of(wind)));
    all.push_back({{wind[0], wind[1], wind[2]}, vel, 1.0f, 1.0f});
    Spread rnd(43);
    for (int n = 0; n < 12; ++n)
        all.push_back({{rnd(-5.0f, 5.0f), rnd(-1.0f, 1.0f), rnd(-5.0f, 5.0f)},
                       {rnd(-2.0f, 2.0f), rnd(-1.0f, 1.0f), rnd(-10.0f, 60.0f)},
                       rnd(0.5f, 1.5f),
                       rnd(0.5f, 1.5f)});
    for (const Case& c : all) {
        put(car + 4884, c.wind);
        put(chassis, c.vel);
        g().poke_f32(car + 4852, c.yscale);
        g().poke_f32(car + 4848, c.zscale);
        for (uint32_t o : {chassis + 24, chassis + 132}) put(o, {1.0f, 2.0f, 3.0f});
        for (uint32_t k = 1688; k < 1712; k += 4) g().poke32(a + k, 0x7f7f7f7fu);
        ctx()->r[3] = chassis;
        ctx()->r[4] = node;
        run_ok(kAerofn);
        const V3 air{c.wind.x - c.vel.x, c.wind.y - c.vel.y, c.wind.z - c.vel.z};
        FusedSteps fused;
        const float s = pressure(fused, air);
        const float w2 = std::fmaf(air.z, air.z, std::fmaf(air.x, air.x, air.y * air.y));
        const V3 force{coef[0] * s, (coef[1] * s) * c.yscale, (coef[2] * s) * c.zscale};
        const V3 moment{coef[3] * s, coef[4] * s, coef[5] * s};
        expect_bits(f(a + 1688), force.x, "force x");
        expect_bits(f(a + 1692), force.y, "force y");
        expect_bits(f(a + 1696), force.z, "force z");
        expect_bits(f(a + 1700), moment.x, "moment x");
        expect_bits(f(a + 1704), moment.y, "moment y");
        expect_bits(f(a + 1708), moment.z, "moment z");
        expect_bits(f(chassis + 28), 2.0f + force.y, "chassis force y");
        expect_bits(f(chassis + 132), 1.0f + moment.x, "chassis moment x");
        expect_bits(f(chassis + 140), 3.0f + moment.z, "chassis moment z");
        if (c.yscale == 0.0f) {
            EXPECT_EQ(f(chassis + 28), 2.0f);
            EXPECT_NE(f(chassis + 136), 2.0f) << "moments unscaled";
        }
        if (w2 == 0.0f) {
            EXPECT_TRUE(g().all_zero(a + 1688, 24) || f(a + 1688) == 0.0f);
        }
    }
}

}  // namespace
