// The opponent AI end to end: the player and four drones on the oval track
// for 3,600 simulation ticks in the tick's AI order (ranking on even ticks,
// the player's step, then each drone's checkpoints, walk and fixed request
// values), moved each tick by a small stand-in for the physics that drives
// every car toward its target point at its target speed.
#include <cmath>
#include <set>

#include "ai_fixture.h"
#include "base/fnv_hash.h"
#include "support/ai_track_data.h"

extern "C" uint64_t FN_GetcpDist__04658(PPCContext* ctx);
extern "C" uint64_t FN_GetNewTarget__047f4(PPCContext* ctx);

namespace {
using namespace ai_test;

using tessel::testbed::ai::StateRowSpec;

constexpr uint32_t kProcess = 0x103258, kWalk = 0x103e28, kRankRacers = 0x106a20, kStuff = 0x106fac,
                   kInitStateTableVars = 0x1035f8, kLoadPersonalities = 0x106f1c, kGetcpDist = 0x104658,
                   kGetNewTarget = 0x1047f4, kFindNearest = 0x103120;
constexpr uint32_t kPlayerOutput = 0x186050, kStuffCopy = 0x3e0000;
constexpr uint32_t kDrones = 4, kTicks = 3600;
constexpr float kDt = 1.0f / 20.0f, kPlayerSpeed = 12.0f;

class RaceRun : public AiFixture {
public:
    void TestBody() override {}
    using AiFixture::word;

    std::set<uint32_t> visited;
    uint32_t targets_checked = 0, laps_counted = 0;
    std::vector<uint8_t> phases_seen;

    void start() {
        SetUp();
        tessel::testbed::ai::write_race_state_tables(g());
        // The grid lies on the straight after point 36; the cars start
        // heading for point 34, so their first ticks pass 34 and 35.
        plant_track_words(g(), track, kRecord, kTrackData, 0, 34, 30.0f);
        racers(kDrones, 34);
        const auto& grid = track.centre[36];
        for (uint32_t k = 0; k <= kDrones; ++k) {
            const float slot = static_cast<float>(k == 0 ? kDrones : k - 1);  // the player starts last
            place(k, grid[0] + 30.0f - 7.0f * slot, grid[1], grid[2] + ((k & 1) ? 3.0f : -3.0f));
            setf(k, kLine, (k & 1) ? 0.7f : 0.3f);
            set(k, kLapVoid, 1);
            set(k, kRacePos, 1);
            const float side[3] = {0, 0, -1}, up[3] = {0, 1, 0}, fore[3] = {1, 0, 0};
            for (uint32_t i = 0; i < 3; ++i) {
                g().poke_f32(simcomm(k) + 124 + 4 * i, side[i]);
                g().poke_f32(simcomm(k) + 136 + 4 * i, up[i]);
                g().poke_f32(simcomm(k) + 148 + 4 * i, fore[i]);
            }
        }
        run(kLoadPersonalities);
        set_tail(3, -1);  // one drone without a convoy link
        run(kInitStateTableVars);
        g().poke32(kNumLaps, 2);
        phases_seen.push_back(phase());

        // Every target point must lie on the lateral-line segment of the
        // last segment the look-ahead visited.
        bed.fake(kGetcpDist, [this](PPCContext* c) {
            const uint32_t t = c->r[3];
            FN_GetcpDist__04658(c);
            last_segment = t;
        });
        bed.fake(kGetNewTarget, [this](PPCContext* c) {
            const uint32_t r = c->r[3];
            FN_GetNewTarget__047f4(c);
            check_target(r);
        });
    }

    void check_target(uint32_t r) {
        float p1[3], p2[3], x[3];
        for (uint32_t i = 0; i < 3; ++i) {
            p1[i] = g().peek_f32(last_segment + 4 * i);
            p2[i] = g().peek_f32(last_segment + 12 + 4 * i);
            x[i] = g().peek_f32(r + kTarget + 4 * i);
        }
        const double d[3] = {double(p2[0]) - p1[0], double(p2[1]) - p1[1], double(p2[2]) - p1[2]};
        const double o[3] = {double(x[0]) - p1[0], double(x[1]) - p1[1], double(x[2]) - p1[2]};
        const double cx = d[1] * o[2] - d[2] * o[1], cy = d[2] * o[0] - d[0] * o[2], cz = d[0] * o[1] - d[1] * o[0];
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        const double off = std::sqrt(cx * cx + cy * cy + cz * cz) / len;
        EXPECT_LT(off, 1e-3) << "target off its line segment by " << off;
        ++targets_checked;
    }

    // The physics stand-in: toward the request's target point at its target
    // speed; the orientation follows the direction moved (not in reverse).
    void move(uint32_t k) {
        const uint32_t q = inputs(k), sc = simcomm(k);
        float v = g().peek_f32(q + 56);
        if (v == 0.0f) v = g().peek_f32(q + 60);
        const float tx = g().peek_f32(q + 44), ty = g().peek_f32(q + 48), tz = g().peek_f32(q + 52);
        const float px = g().peek_f32(sc + 112), pz = g().peek_f32(sc + 120);
        const float dx = tx - px, dz = tz - pz;
        const float dist = std::sqrt(dx * dx + dz * dz);
        const float step = std::fmin(std::fabs(v) * kDt, dist);
        if (dist > 1e-4f) {
            const float hx = dx / dist, hz = dz / dist;
            g().poke_f32(sc + 112, px + hx * step);
            g().poke_f32(sc + 120, pz + hz * step);
            if (g().peek8(q + 24) != 0xff) {
                const float side[3] = {hz, 0, -hx}, fore[3] = {hx, 0, hz};
                for (uint32_t i = 0; i < 3; ++i) {
                    g().poke_f32(sc + 124 + 4 * i, side[i]);
                    g().poke_f32(sc + 148 + 4 * i, fore[i]);
                }
            }
        }
        if (std::isfinite(ty)) g().poke_f32(sc + 116, ty);
        const float ai_speed = (step / kDt) / c(0x107014);
        chassis_speed(k, ai_speed / c(0x106fe0));
        const uint32_t slow = kSlowTicks + 4 * k;
        const uint32_t n = g().peek32(slow);
        if (fl(k, kSpeed) <= 5.0f)
            g().poke32(slow, n + 1);
        else if (n > 0)
            g().poke32(slow, n - 1);
        set(k, kLapTime, word(k, kLapTime) + 1);
    }

    // The player's own driving while a person drives it: the next point's
    // centre at a steady speed.
    void drive_player() {
        const int32_t k = sword(0, kPointIndex);
        const auto& p = track.centre[static_cast<size_t>(k + 1)];
        g().poke_f32(inputs(0) + 44, p[0]);
        g().poke_f32(inputs(0) + 48, p[1]);
        g().poke_f32(inputs(0) + 52, -p[2]);
        g().poke_f32(inputs(0) + 56, kPlayerSpeed);
    }

    void process(uint32_t k, uint32_t out) {
        const uint32_t laps = word(k, kLaps);
        run(kProcess, {out, racer(k), simcomm(k)});
        const uint32_t now = word(k, kLaps);
        if (now != laps) {
            EXPECT_EQ(now, laps + 1) << "racer " << k;
            EXPECT_EQ(word(k, kPointIndex), 0u) << "a lap counts only at the line";
            ++laps_counted;
        }
    }

    void walk(uint32_t k, uint32_t out) {
        const uint32_t before = word(k, kState);
        run(kWalk, {control(k), out, racer(k), simcomm(k), inputs(k)});
        const uint32_t after = word(k, kState);
        visited.insert(after);
        if (after != before) {
            bool allowed = false;
            const auto tables = tessel::testbed::ai::race_state_tables();  // kept alive for the loop
            for (const StateRowSpec& row : tables[before]) allowed = allowed || row.weights[after] != 0;
            EXPECT_TRUE(allowed) << "state " << before << " to " << after;
        }
    }

    void tick() {
        bed.clear_log();
        const uint32_t ticks = g().peek32(kSimTicks) + 1;
        g().poke32(kSimTicks, ticks);
        if (ticks % 2 == 0) {
            run(kRankRacers);
            std::set<uint32_t> positions;
            for (uint32_t k = 0; k <= kDrones; ++k) positions.insert(word(k, kRacePos));
            EXPECT_EQ(positions, (std::set<uint32_t>{1, 2, 3, 4, 5})) << "tick " << ticks;
        }
        process(0, kPlayerOutput);
        if (player_ai() != 0) {
            for (uint32_t i = 0; i < 96; i += 4) g().poke32(inputs(0) + i, 0);
            if (g().peek8(racer(0) + 284) != 0) run(kFindNearest, {racer(0)});
            walk(0, kPlayerOutput);
            run(kStuff, {inputs(0)});
        } else {
            drive_player();
        }
        for (uint32_t d = 1; d <= kDrones; ++d) {
            for (uint32_t i = 0; i < 96; i += 4) g().poke32(inputs(d) + i, 0);
            process(d, output(d));
            walk(d, output(d));
            for (uint32_t b = 0; b < 3; ++b) g().poke8(inputs(d) + b, 1);
            if (g().peek8(inputs(d) + 24) == 0xff) g().poke8(inputs(d) + 2, 0);
            for (uint32_t i = 0; i < 96; i += 4) g().poke32(kStuffCopy + i, g().peek32(inputs(d) + i));
            run(kStuff, {kStuffCopy});
        }
        for (uint32_t k = 0; k <= kDrones; ++k) move(k);
        if (phases_seen.empty() || phases_seen.back() != phase()) {
            phases_seen.push_back(phase());
        }
    }

    // The AI's records after the run: every Racer in use, the drive
    // requests and the generator state.
    std::vector<uint8_t> snapshot() {
        std::vector<uint8_t> bytes;
        auto add = [&](uint32_t from, uint32_t len) {
            for (uint32_t i = 0; i < len; ++i) bytes.push_back(g().peek8(from + i));
        };
        add(kRacers, kRacerSize * (kDrones + 1));
        add(kCarInputs, 96 * (kDrones + 1));
        add(kSeed, 4);
        return bytes;
    }

private:
    uint32_t last_segment = 0;
};

TEST(AiRace, FiveCarsRaceTwoLapsReproducibly) {
    std::vector<uint8_t> first;
    {
        RaceRun race;
        race.start();
        for (uint32_t t = 0; t < kTicks; ++t) race.tick();
        first = race.snapshot();
        EXPECT_GT(race.targets_checked, kTicks);
        EXPECT_GT(race.laps_counted, 8u);
        for (uint32_t s = 0; s < 15; ++s) EXPECT_TRUE(race.visited.count(s)) << "state " << s << " never reached";
        EXPECT_EQ(race.phases_seen, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
        for (uint32_t k = 0; k <= kDrones; ++k) EXPECT_GE(race.word(k, kLaps), 2u) << k;
    }
    RaceRun again;
    again.start();
    for (uint32_t t = 0; t < kTicks; ++t) again.tick();
    EXPECT_EQ(again.snapshot(), first) << "two runs differ";
    // Golden: FNV-1a of the five Racer records, the five drive requests and
    // the generator state after 3,600 ticks.
    EXPECT_EQ(tessel::fnv1a32(first.data(), first.size()), 3747975958u);
}

}  // namespace
