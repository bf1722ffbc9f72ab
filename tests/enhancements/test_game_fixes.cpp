// The small fixes: drafting, secret track, ghost read limit, player AI,
// car variant, preview clip word and the skidpad engine rebind.
#include <gtest/gtest.h>

#include <cstring>

#include "enhancements/hook_calls.h"
#include "game/game_hooks.h"
#include "support/translated_bed.h"
#include "switch_env.h"

namespace {

using namespace tessel::testbed;

constexpr uint32_t kRank = 0x1036f4, kDrafting = 0x106d44, kSecretTrack = 0x12e578, kCreateAttachment = 0x173394;
constexpr uint32_t kRacers = 0x184d00, kRacerSize = 292;

// A fake that scrambles every register a hook must give back.
void scramble(PPCContext* c) {
    for (uint32_t i = 0; i < 32; ++i) c->r[i] ^= 0x5a5a0000u + i;
    for (uint32_t i = 0; i < 32; ++i) c->f[i] += 1.5f;
    c->cr = ~c->cr;
    c->ctr = 0xdead;
    c->xer = 0xbeef;
    c->pc = 0x1111;
}

void seed_registers(PPCContext* c) {
    for (uint32_t i = 0; i < 32; ++i) c->r[i] = 0x1000 * i;
    for (uint32_t i = 0; i < 32; ++i) c->f[i] = static_cast<float>(i);
    c->r[1] = kStackTop - 0x200;
    c->cr = 0x22;
    c->lr = 0x4444;
    c->ctr = 0x55;
    c->xer = 0x66;
    c->pc = 0x7777;
}

bool same_registers(const PPCContext& a, const PPCContext& b) { return std::memcmp(&a, &b, 272) == 0 && a.pc == b.pc; }

// Racer i with a SimComm, SimCar and chassis.
void give_car(TestGuest& g, uint32_t i) {
    const uint32_t comm = 0x340000 + 0x1000 * i, car = 0x350000 + 0x2000 * i;
    g.poke32(kRacers + kRacerSize * i + 140, comm);
    g.poke32(comm + 980, car);
    g.poke32(car, 0x360000 + 0x1000 * i);
}

TEST(Drafting, RanksThenDraftsTheRankedRacer) {
    ScopedEnv on("M2_RESTORE_DRAFTING", std::string("1"));
    TranslatedBed bed;
    TestGuest& g = bed.guest();
    uint32_t rank = 0;
    bed.fake(kRank, [&](PPCContext* c) {
        g.poke32(kRacers + 92, rank);
        scramble(c);
    });
    bed.fake(kDrafting, scramble);
    bed.sync();
    g.poke32(0x187544, 2);
    for (uint32_t i = 0; i < 3; ++i) give_car(g, i);
    struct Case {
        const char* what;
        uint32_t rank;
        bool drafts;
    };
    const Case cases[] = {{"ranked 0", 0, false}, {"ranked 1", 1, true}, {"ranked 2", 2, true}, {"above the count", 3, false}};
    for (const Case& c : cases) {
        rank = c.rank;
        for (uint32_t a : {0x17c80cu, 0x17c810u, 0x17c814u}) g.poke32(a, 9);
        seed_registers(bed.ctx());
        const PPCContext before = *bed.ctx();
        bed.clear_log();
        m2_drafting_step(bed.ctx());
        EXPECT_TRUE(same_registers(before, *bed.ctx())) << c.what;
        EXPECT_TRUE(g.all_zero(0x17c80c, 12)) << c.what;
        ASSERT_EQ(bed.calls_to(kRank).size(), 1u) << c.what;
        EXPECT_EQ(bed.calls_to(kRank)[0].r(3), kRacers);
        EXPECT_EQ(bed.calls_to(kRank)[0].lr, 0xae74u);
        const auto drafts = bed.calls_to(kDrafting);
        ASSERT_EQ(drafts.size(), c.drafts ? 1u : 0u) << c.what;
        if (c.drafts) {
            EXPECT_EQ(drafts[0].lr, 0xae74u);
        }
    }
    // Ranked racer 2 without a car: no slipstream, even where the words at
    // 0 would read as a whole car.
    rank = 2;
    g.poke32(kRacers + 2 * kRacerSize + 140, 0);
    g.poke32(980, 0x350000);
    bed.clear_log();
    m2_drafting_step(bed.ctx());
    EXPECT_TRUE(bed.calls_to(kDrafting).empty());
    g.poke32(980, 0);
    // The ranked racer's pointers at the last usable value and one past it.
    struct Bound {
        uint32_t comm, car, chassis;
        bool drafts;
    };
    const Bound bounds[] = {{0xffffc28, 0x352000, 0x361000, true}, {0xffffc29, 0x352000, 0x361000, false},
                            {0x341000, 0xffffffc, 0x361000, true}, {0x341000, 0xffffffd, 0x361000, false},
                            {0x341000, 0x352000, 0xfffff1c, true}, {0x341000, 0x352000, 0xfffff1d, false},
                            {0x341000, 0x352000, 0, false},        {0x341000, 0, 0x361000, false}};
    // A word past the end of guest memory is never planted (nor read).
    auto plant = [&](uint32_t at, uint32_t v) {
        if (at <= 0xffffffcu) g.poke32(at, v);
    };
    // The SimComm one past its last usable value is refused before its car
    // word, which would run past the end of guest memory, is read: such a
    // read gives 1, and the word at 1 is planted as a chassis here.
    g.poke32(1, 0x361000);
    rank = 1;
    for (const Bound& b : bounds) {
        g.poke32(kRacers + kRacerSize + 140, b.comm);
        plant(b.comm + 980, b.car);
        if (b.car != 0) plant(b.car, b.chassis);
        bed.clear_log();
        m2_drafting_step(bed.ctx());
        EXPECT_EQ(bed.calls_to(kDrafting).size(), b.drafts ? 1u : 0u)
            << std::hex << b.comm << " " << b.car << " " << b.chassis;
    }
    g.poke32(1, 0);
    give_car(g, 1);
    // The player's racer without a car: only the three words, nothing ranked.
    g.poke32(kRacers + 140, 0);
    g.poke32(0x17c810, 9);
    bed.clear_log();
    m2_drafting_step(bed.ctx());
    EXPECT_TRUE(g.all_zero(0x17c80c, 12));
    EXPECT_TRUE(bed.log().empty());
    give_car(g, 0);
    // No opponents: only the three words.
    g.poke32(0x187544, 0);
    g.poke32(0x17c810, 9);
    bed.clear_log();
    m2_drafting_step(bed.ctx());
    EXPECT_TRUE(g.all_zero(0x17c80c, 12));
    EXPECT_TRUE(bed.log().empty());
}

TEST(SecretTrack, CalledWithItsRegistersKept) {
    ScopedEnv on("M2_UNLOCK_SECRET_TRACK", std::string("1"));
    TranslatedBed bed;
    bed.fake(kSecretTrack, [](PPCContext* c) {
        c->r[11] = 1;
        c->pc = 2;
    });
    bed.sync();
    seed_registers(bed.ctx());
    const PPCContext before = *bed.ctx();
    m2_unlock_secret_track_step(bed.ctx());
    EXPECT_EQ(bed.calls_to(kSecretTrack).size(), 1u);
    EXPECT_TRUE(same_registers(before, *bed.ctx()));
}

TEST(GhostRead, LengthLimitedTo72056) {
    ScopedEnv on("M2_PHANTOM_READ_FIX", std::nullopt);
    TestGuest g;
    const struct {
        uint32_t length, want;
    } cases[] = {{72056, 72056}, {72057, 72056}, {0xffffffffu, 72056}, {100, 100}};
    for (const auto& c : cases) {
        g.ctx()->r[5] = c.length;
        g.poke32(g.ctx()->r[1] + 20, 0x1234);
        m2_phantom_restore_read_step(g.ctx());
        EXPECT_EQ(g.ctx()->r[5], c.want) << c.length;
        EXPECT_EQ(g.peek32(g.ctx()->r[1] + 20), c.length > 72056 ? 72056u : 0x1234u) << c.length;
    }
}

TEST(PlayerSwitches, AiAndVariant) {
    {
        ScopedEnv ai("M2_PLAYER_AI", std::string("1"));
        EXPECT_EQ(m2_player_ai_controller_selector(0), 1u);
        EXPECT_EQ(m2_player_ai_controller_selector(5), 1u);
    }
    {
        ScopedEnv ai("M2_PLAYER_AI", std::nullopt);
        EXPECT_EQ(m2_player_ai_controller_selector(0), 0u);
        EXPECT_EQ(m2_player_ai_controller_selector(5), 5u);
    }
    const struct {
        const char* sw;
        uint32_t has1, has2, want;
    } cases[] = {{"1", 1, 1, 1}, {"1", 0, 1, 0}, {"2", 1, 1, 2}, {"2", 1, 0, 0}, {"3", 1, 1, 0}, {nullptr, 1, 1, 0}};
    for (const auto& c : cases) {
        ScopedEnv v("M2_PLAYER_CAR_VARIANT", c.sw ? std::optional<std::string>(c.sw) : std::nullopt);
        EXPECT_EQ(m2_player_car_variant(0, c.has1, c.has2), c.want) << (c.sw ? c.sw : "unset") << c.has1 << c.has2;
    }
}

TEST(PreviewClip, WordReplacedWhileDrawnThenRestored) {
    TestGuest g;
    constexpr uint32_t kRec = 0x380000;
    g.poke32(0x13ac04, 0xc0ffee);
    for (const char* sw : {"1", "0"}) {
        ScopedEnv env("M2_MENU_PREVIEW_CLIP_FIX", std::string(sw));
        g.poke32(kRec + 100, 0x42);
        const uint32_t saved = m2_menu_preview_clip_begin(g.ctx(), kRec);
        EXPECT_EQ(saved, 0x42u);
        EXPECT_EQ(g.peek32(kRec + 100), *sw == '1' ? 0xc0ffeeu : 0x42u) << sw;
        m2_menu_preview_clip_end(g.ctx(), kRec, saved);
        EXPECT_EQ(g.peek32(kRec + 100), 0x42u);
    }
    // A record out of range is left alone, with the fix on too.
    ScopedEnv on("M2_MENU_PREVIEW_CLIP_FIX", std::string("1"));
    g.poke32(0x7ffff99 + 100, 5);
    g.poke32(100, 7);
    EXPECT_EQ(m2_menu_preview_clip_begin(g.ctx(), 0x7ffff99), 0u);
    EXPECT_EQ(m2_menu_preview_clip_begin(g.ctx(), 0), 0u);
    EXPECT_EQ(g.peek32(0x7ffff99 + 100), 5u);
    EXPECT_EQ(g.peek32(100), 7u);
    // The restore keeps to the same records: none at 0 or past the last.
    m2_menu_preview_clip_end(g.ctx(), 0, 9);
    m2_menu_preview_clip_end(g.ctx(), 0x7ffff99, 9);
    EXPECT_EQ(g.peek32(100), 7u);
    EXPECT_EQ(g.peek32(0x7ffff99 + 100), 5u);
    m2_menu_preview_clip_end(g.ctx(), 1, 9);
    EXPECT_EQ(g.peek32(101), 9u) << "the lowest record";
    g.poke32(0x7ffff98 + 100, 6);
    EXPECT_EQ(m2_menu_preview_clip_begin(g.ctx(), 0x7ffff98), 6u) << "the last record";
    EXPECT_EQ(g.peek32(0x7ffff98 + 100), 0xc0ffeeu) << "the last record";
    m2_menu_preview_clip_end(g.ctx(), 0x7ffff98, 6);
    EXPECT_EQ(g.peek32(0x7ffff98 + 100), 6u) << "the last record restored";
}

class Skidpad : public ::testing::Test {
protected:
    static constexpr uint32_t kRecord = 0x300000;
    explicit Skidpad(uint32_t module = tessel::kModuleGame) : bed_(module) {}
    void SetUp() override {
        if (bed_.slot() == tessel::kModuleGame)
            bed_.fake(kCreateAttachment, [this](PPCContext* c) {
                c->r[3] = attach_results_.empty() ? 0 : attach_results_.front();
                if (!attach_results_.empty()) attach_results_.erase(attach_results_.begin());
                scramble(c);
                c->r[3] ^= 0x5a5a0003u;  // keep the result
            });
        bed_.site(0x2f38c, [](PPCContext*) { return 0u; });
        bed_.sync();
        TestGuest& g = bed_.guest();
        g.poke32(0x184cf4, kRecord);
        g.poke32(0x17da08, 0x370000);
        g.poke8(0x370001, 1);           // engine 1
        g.poke32(0x181e44, 0xa1);       // its samples
        g.poke32(0x181e48, 0xa2);
        g.poke32(kRecord + 0x20e8, 0x11);  // instruments
        g.poke32(kRecord + 0x2104, 0x22);
        g.poke32(kRecord + 0x20ec, 0x33);  // attachments
        g.poke32(kRecord + 0x2108, 0x44);
        g.poke32(kRecord + 0x20f0, 0xb1);  // the samples attached now
        g.poke32(kRecord + 0x210c, 0xb2);
    }
    void run() {
        seed_registers(bed_.ctx());
        const PPCContext before = *bed_.ctx();
        bed_.clear_log();
        m2_skidpad_engine_rebind(bed_.ctx());
        EXPECT_TRUE(same_registers(before, *bed_.ctx()));
    }
    uint32_t word(uint32_t off) { return bed_.guest().peek32(kRecord + off); }

    ScopedEnv on_{"M2_SKIDPAD_ENGINE_FIX", std::string("1")};
    TranslatedBed bed_;
    std::vector<uint32_t> attach_results_;
};

TEST_F(Skidpad, RebindsBothEngineSamples) {
    attach_results_ = {0x55, 0x66};
    run();
    const auto& log = bed_.log();
    ASSERT_EQ(log.size(), 6u);
    // Slot 0: stop, delete, attach the new sample; then slot 1.
    for (int j = 0; j < 2; ++j) {
        const CallRecord& stop = log[3 * j], &del = log[3 * j + 1], &att = log[3 * j + 2];
        EXPECT_EQ(stop.folio, 6u);
        EXPECT_EQ(stop.ordinal, 67u);
        EXPECT_EQ(stop.pc, 0x2f38cu);
        EXPECT_EQ(stop.r(3), j ? 0x22u : 0x11u);
        EXPECT_EQ(stop.r(4), 0u);
        EXPECT_EQ(del.folio, 1u);
        EXPECT_EQ(del.ordinal, 164u);
        EXPECT_EQ(del.r(3), j ? 0x44u : 0x33u);
        EXPECT_EQ(att.addr, kCreateAttachment);
        EXPECT_EQ(att.lr, 0x2f38cu);
        EXPECT_EQ(att.r(3), j ? 0x22u : 0x11u);
        EXPECT_EQ(att.r(4), j ? 0xa2u : 0xa1u);
    }
    EXPECT_EQ(word(0x20f0), 0xa1u);
    EXPECT_EQ(word(0x20ec), 0x55u);
    EXPECT_EQ(word(0x210c), 0xa2u);
    EXPECT_EQ(word(0x2108), 0x66u);
}

// One sample already the engine's, either one: only the other is rebound.
TEST_F(Skidpad, OnlyTheChangedSampleIsRebound) {
    for (int same = 0; same < 2; ++same) {
        SCOPED_TRACE(same);
        bed_.guest().poke32(kRecord + 0x20f0, same == 0 ? 0xa1 : 0xb1);
        bed_.guest().poke32(kRecord + 0x210c, same == 1 ? 0xa2 : 0xb2);
        bed_.guest().poke32(kRecord + 0x20ec, 0x33);
        bed_.guest().poke32(kRecord + 0x2108, 0x44);
        attach_results_ = {0x55};
        run();
        const auto atts = bed_.calls_to(kCreateAttachment);
        ASSERT_EQ(atts.size(), 1u);
        EXPECT_EQ(atts[0].r(3), same == 0 ? 0x22u : 0x11u);
        EXPECT_EQ(word(0x20f0), 0xa1u);
        EXPECT_EQ(word(0x210c), 0xa2u);
        EXPECT_EQ(word(0x20ec), same == 0 ? 0x33u : 0x55u);
        EXPECT_EQ(word(0x2108), same == 1 ? 0x44u : 0x55u);
    }
}

// A slot without an instrument, either one, is left alone: only the other
// is stopped and rebound.
TEST_F(Skidpad, SlotWithoutAnInstrumentIsSkipped) {
    for (int empty = 0; empty < 2; ++empty) {
        SCOPED_TRACE(empty);
        // Instrument, attachment and attached sample of each slot, afresh.
        const uint32_t slots[][2] = {{0x20e8, empty == 0 ? 0u : 0x11u}, {0x2104, empty == 1 ? 0u : 0x22u},
                                     {0x20ec, 0x33}, {0x2108, 0x44}, {0x20f0, 0xb1}, {0x210c, 0xb2}};
        for (const auto& w : slots) bed_.guest().poke32(kRecord + w[0], w[1]);
        attach_results_ = {0x55};
        run();
        ASSERT_EQ(bed_.log().size(), 3u);
        EXPECT_EQ(bed_.log()[0].r(3), empty == 0 ? 0x22u : 0x11u);
        EXPECT_EQ(word(0x20f0), empty == 0 ? 0xb1u : 0xa1u);
        EXPECT_EQ(word(0x20ec), empty == 0 ? 0x33u : 0x55u);
        EXPECT_EQ(word(0x210c), empty == 1 ? 0xb2u : 0xa2u);
        EXPECT_EQ(word(0x2108), empty == 1 ? 0x44u : 0x55u);
    }
}

// A module without the game's attachment routine: no instrument is
// stopped and the record keeps its samples and attachments.
class SkidpadWithoutAttachment : public Skidpad {
protected:
    SkidpadWithoutAttachment() : Skidpad(tessel::kModuleBoot) {}
};

TEST_F(SkidpadWithoutAttachment, NothingIsStoppedOrRebound) {
    ASSERT_FALSE(tessel::enhancements::guest_function_present(kCreateAttachment));
    run();
    EXPECT_TRUE(bed_.log().empty());
    for (const auto& w : {std::pair{0x20f0u, 0xb1u}, {0x210cu, 0xb2u}, {0x20ecu, 0x33u}, {0x2108u, 0x44u}})
        EXPECT_EQ(word(w.first), w.second) << std::hex << w.first;
}

TEST_F(Skidpad, FailedAttachmentPutsTheOldSampleBack) {
    attach_results_ = {0, 0x77, 0x66};
    run();
    const auto atts = bed_.calls_to(kCreateAttachment);
    ASSERT_EQ(atts.size(), 3u);
    EXPECT_EQ(atts[1].r(3), 0x11u);  // on the same instrument
    EXPECT_EQ(atts[1].r(4), 0xb1u);  // the old sample again
    EXPECT_EQ(word(0x20f0), 0xb1u);  // the recorded sample stays
    EXPECT_EQ(word(0x20ec), 0x77u);
    EXPECT_EQ(word(0x210c), 0xa2u);
}

// The car configuration may sit as high as its engine byte is in memory:
// one byte higher and nothing is read or done.
TEST_F(Skidpad, ConfigurationAtTheTopOfMemory) {
    TestGuest& g = bed_.guest();
    g.poke32(0x181e3c, 0xa1);  // engine 0 has the same samples as engine 1
    g.poke32(0x181e40, 0xa2);
    g.poke8(0xfffffff, 1);
    const struct {
        uint32_t config;
        size_t calls;
    } cases[] = {{0xffffffe, 6}, {0xfffffff, 0}};
    for (const auto& c : cases) {
        attach_results_ = {0x55, 0x66};
        g.poke32(kRecord + 0x20f0, 0xb1);
        g.poke32(kRecord + 0x210c, 0xb2);
        g.poke32(0x17da08, c.config);
        run();
        EXPECT_EQ(bed_.log().size(), c.calls) << std::hex << c.config;
    }
}

// An engine index past the four engines rebinds nothing, whatever the
// memory beyond the engines' sample table holds: here every word of the
// data and the heap around it is a sample no slot has attached.
TEST_F(Skidpad, AnEngineIndexPastTheFourRebindsNothing) {
    constexpr uint32_t kFrom = 0x181000, kTo = 0x1000000;
    TestGuest& g = bed_.guest();
    for (const uint32_t engine : {4u, 5u, 255u}) {
        SCOPED_TRACE(engine);
        std::memset(g.mem() + kFrom, 0x5a, kTo - kFrom);
        g.poke32(0x184cf4, kRecord);
        g.poke32(0x17da08, 0x370000);
        g.poke8(0x370001, engine);
        g.poke32(kRecord + 0x20f0, 0xb1);  // the samples attached now
        g.poke32(kRecord + 0x210c, 0xb2);
        attach_results_ = {0x55, 0x66};
        run();
        EXPECT_TRUE(bed_.log().empty());
        EXPECT_EQ(word(0x20f0), 0xb1u) << "the attached samples stay";
        EXPECT_EQ(word(0x210c), 0xb2u);
    }
    // Engine 3, the last, with its own samples in that memory, is rebound.
    g.poke8(0x370001, 3);
    g.poke32(0x181e34, 0xa1);  // its up and down samples
    g.poke32(0x181e38, 0xa2);
    attach_results_ = {0x55, 0x66};
    run();
    EXPECT_EQ(bed_.calls_to(kCreateAttachment).size(), 2u);
    EXPECT_EQ(word(0x20f0), 0xa1u);
    EXPECT_EQ(word(0x210c), 0xa2u);
}

TEST_F(Skidpad, NothingToDo) {
    // Engine index 4 (past the four engines, whose samples are all set),
    // samples already attached, a missing sample.
    bed_.guest().poke8(0x370001, 4);
    for (uint32_t a = 0x181e2c; a <= 0x181e4c; a += 4) bed_.guest().poke32(a, 0xc0 + (a & 0xff));
    run();
    EXPECT_TRUE(bed_.log().empty());
    bed_.guest().poke32(0x181e44, 0xa1);
    bed_.guest().poke32(0x181e48, 0xa2);
    bed_.guest().poke8(0x370001, 1);
    bed_.guest().poke32(kRecord + 0x20f0, 0xa1);
    bed_.guest().poke32(kRecord + 0x210c, 0xa2);
    run();
    EXPECT_TRUE(bed_.log().empty());
    bed_.guest().poke32(kRecord + 0x20f0, 0xb1);
    bed_.guest().poke32(0x181e48, 0);
    run();
    EXPECT_TRUE(bed_.log().empty());
    EXPECT_EQ(word(0x20f0), 0xb1u);
    // No game record (a null pointer), whatever lies at its offsets.
    bed_.guest().poke32(0x181e48, 0xa2);
    bed_.guest().poke32(0x184cf4, 0);
    bed_.guest().poke32(0x20e8, 0x11);
    bed_.guest().poke32(0x2104, 0x22);
    run();
    EXPECT_TRUE(bed_.log().empty());
    EXPECT_EQ(bed_.guest().peek32(0x20f0), 0u);
}

}  // namespace
