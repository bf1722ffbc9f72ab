// Car data damaged so that the car code would read past its tables: a
// tire derating table without its end mark, and gears outside the
// transmission's fifteen-entry tables in the clutch set-up, the automatic
// throttle and the simple car's drive. Each routine returns, takes the
// damaged entry as the end of its table or as neutral, and a good input of
// the same shape still gives the table's values.
#include <cmath>

#include "car_fixture.h"
#include "support/isolated_scenario.h"

namespace car_test {
namespace damaged {

constexpr uint32_t kDerateTire = fn(0x3fee8), kInitTransmission = fn(0x48760), kAutoControls = fn(0x46f5c),
                   kSimplePowertrain = fn(0x468a4);
constexpr uint32_t kTable = 0x2000000u;  // a derating table with zeroed room after it

class DamagedCarData : public CarTest {
protected:
    DamagedCarData() : car(bare_car()) {
        for (uint32_t i = 0; i < 256; i += 4) g().poke32(T() + i, w(data.transmission_block + i));
    }
    uint32_t T() const { return car + 808; }
    // derate_tire over the table at kTable from its first row; the
    // factors start at 2, 3, 4. Returns the cursor it leaves.
    uint32_t derate(float key) {
        const uint32_t cursor = data.block(4), factors = data.block(12);
        g().poke32(cursor, kTable);
        put_floats(factors, {2.0f, 3.0f, 4.0f});
        ctx()->r[3] = kTable;
        ctx()->r[4] = cursor;
        ctx()->r[5] = factors;
        ctx()->r[6] = factors + 4;
        ctx()->r[7] = factors + 8;
        ctx()->r[8] = 0;
        ctx()->f[1] = key;
        run_ok(kDerateTire);
        last_factor = f(factors);
        return w(cursor);
    }
    uint32_t car;
    float last_factor = 0;
};

TEST_F(DamagedCarData, EachRoutineEndsAndTakesTheDamageAsTheTableEnd) {
    RUN_GUARDED([this](boot_test::Checks& c) {
        // Derating: three ascending rows and no end mark (the zeroed rows
        // after them are no end mark either): a key above every row walks
        // to the table's last room and uses that row. With the end mark the
        // same key stops on the last valid row.
        const float rows[3][5] = {{0.0f, 0.8f, 0.8f, 0.8f, 0}, {50.0f, 1.0f, 1.0f, 1.0f, 0}, {90.0f, 0.5f, 0.5f, 0.5f, 0}};
        for (uint32_t r = 0; r < 3; ++r)
            for (uint32_t j = 0; j < 5; ++j) g().poke_f32(kTable + 20 * r + 4 * j, rows[r][j]);
        CHECK_THAT(c, derate(1e30f) == kTable + 20 * 4094);
        CHECK_THAT(c, last_factor == 0.0f);
        g().poke_f32(kTable + 60 + 4, -1.0f);  // the end mark
        CHECK_THAT(c, derate(1e30f) == kTable + 40);
        CHECK_THAT(c, last_factor == 2.0f * 0.5f);

        // The clutch set-up: a lowest gear of 5 puts first gear at index
        // -4, outside the ratios: no first-gear ratio, so the clutch
        // constants keep their copied values (the engine's speed, planted
        // just before the table, is never taken for a ratio).
        g().poke_f32(car + 800, 500.0f);
        g().poke_f32(T() + 212, 77.0f);
        g().poke32(T() + 0, 5);
        ctx()->r[3] = car;
        ctx()->f[1] = data.dt;
        run_ok(kInitTransmission);
        CHECK_THAT(c, f(T() + 212) == 77.0f);
        g().poke32(T() + 0, static_cast<uint32_t>(-1));  // good: first gear 3.4
        ctx()->r[3] = car;
        ctx()->f[1] = data.dt;
        run_ok(kInitTransmission);
        CHECK_THAT(c, f(T() + 212) != 77.0f);

        // The automatic throttle: gear 20 lies past the throttle limits
        // (lowest gear -1): no throttle, whatever the speed error; the
        // set-up word past the table is never taken for a limit.
        g().poke8(car + 4813, 1);
        g().poke_f32(data.setup + 308, 0.1f);
        g().poke_f32(car + 4868, 30.0f);
        g().poke_f32(car + 1060, 10.0f);
        g().poke_f32(data.setup + 312 + 4 * 21, 0.9f);
        g().poke8(car + 1056, 20);
        ctx()->r[3] = car;
        run_ok(kAutoControls);
        CHECK_THAT(c, f(car + 4824) == 0.0f);
        g().poke8(car + 1056, 2);  // good: the error times the gain, under gear 2's limit
        g().poke_f32(data.setup + 312 + 4 * 3, 5.0f);
        ctx()->r[3] = car;
        run_ok(kAutoControls);
        CHECK_THAT(c, f(car + 4824) == 0.1f * 20.0f);

        // The simple car's drive: gear 20 (lowest 0) past the ratios is
        // neutral: the engine speed is not written; gear 2 drives.
        const uint32_t s = data.block(2956), chassis = w(car);
        g().poke32(s, car);
        g().poke32(T() + 0, 0);
        g().poke_f32(T() + 8 + 4 * 2, 2.0f);
        g().poke_f32(car + 816 + 4 * 20, 3.0f);  // the word past the ratios
        g().poke_f32(s + 4 + 48, 1.0f);          // the driven axle loaded
        g().poke_f32(s + 4 + 60, 0.5f);          // its drive ratio
        g().poke_f32(chassis + 8, 4.0f);         // forward speed
        for (const auto& [gear, engine] : {std::pair<uint8_t, float>{20, 123.0f}, {2, 4.0f * (0.5f * 2.0f)}}) {
            g().poke8(car + 4836, gear);  // the manual selector
            g().poke_f32(car + 800, 123.0f);
            ctx()->r[3] = chassis;
            ctx()->r[4] = s;
            run_ok(kSimplePowertrain);
            CHECK_THAT(c, f(car + 800) == engine);
        }
    });
}

}  // namespace damaged
}  // namespace car_test
