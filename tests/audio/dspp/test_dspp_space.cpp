// Spaces and instances: placement, addresses by kind, relocation, exports and
// imports, libraries, the kernel, connections and giving everything back.
#include <algorithm>

#include "dspp_test_util.h"
#include "support/memory_cap.h"

using namespace dspp_test;

namespace {

uint32_t address_of(const DsppSim* s, uint32_t i) { return dspp_sim_resources(s)->resources[i].address; }

TEST(DsppSpace, CodeRunsAreFirstFit) {
    Space space;
    DsppSim* a = space.make(sleeper(10));
    DsppSim* b = space.make(sleeper(10));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->code_base, 0u);
    EXPECT_EQ(b->code_base, 10u);
    space.destroy(a);
    DsppSim* c = space.make(sleeper(12));
    DsppSim* d = space.make(sleeper(10));
    ASSERT_TRUE(c && d);
    EXPECT_EQ(c->code_base, 20u);
    EXPECT_EQ(d->code_base, 0u);
    EXPECT_EQ(space->owners[9], d);
    EXPECT_EQ(space->owners[31], c);
    EXPECT_EQ(space->owners[32], nullptr);
    // 1,024 words hold no further 128-word program once nearly full.
    std::vector<DsppSim*> fill;
    while (DsppSim* s = space.make(sleeper(128))) fill.push_back(s);
    EXPECT_EQ(fill.size(), 7u);  // 32..1023 leaves 992 words: seven runs of 128
}

TEST(DsppSpace, AddressesByKind) {
    Space space;
    DsppSim* a = space.make(sleeper(1, {{"a", DSPP_KIND_DATA, 3}}));
    DsppSim* b = space.make(sleeper(1, {{"b", DSPP_KIND_KNOB, 5}}));
    DsppSim* c = space.make(sleeper(1, {{"c", DSPP_KIND_OUTPUT, 3}}));
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(address_of(a, 0), 0u);
    EXPECT_EQ(address_of(b, 0), 3u);
    EXPECT_EQ(address_of(c, 0), 8u);
    dspp_sim_poke_data(b, 4, 77);
    space.destroy(b);
    EXPECT_EQ(space->data[4], 0);  // released words are zeroed
    DsppSim* d = space.make(sleeper(1, {{"d", DSPP_KIND_DATA, 4}}));
    ASSERT_TRUE(d);
    EXPECT_EQ(address_of(d, 0), 3u);

    Space s2;
    DsppSim* e = s2.make(sleeper(5, {{"words", DSPP_KIND_DATA, 3},
                                     {"block", DSPP_KIND_REGISTER_BLOCK, 6},
                                     {"code", DSPP_KIND_CODE, 0},
                                     {"in", DSPP_KIND_INPUT, 1},
                                     {"fixed", DSPP_KIND_FIXED, 300},
                                     {"fifo", DSPP_KIND_FIFO_OUT, 2},
                                     {"trig", DSPP_KIND_TRIGGER, 3},
                                     {"latch", 12, 1},
                                     {"none", 19, 1},
                                     {"empty", DSPP_KIND_DATA, 0}}));
    ASSERT_TRUE(e);
    const uint32_t want[] = {0, 4, 0, 0, 300, 0, 0, 983, DSPP_NO_ADDRESS, 0};
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(address_of(e, i), want[i]) << i;
    DsppSim* f = s2.make(sleeper(1, {{"fifo", DSPP_KIND_FIFO_IN, 1}, {"trig", DSPP_KIND_TRIGGER, 1}}));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code_base, 5u);
    EXPECT_EQ(address_of(f, 0), 2u);
    EXPECT_EQ(address_of(f, 1), 3u);
}

// Each hardware kind, the first and the last included, names its fixed
// register, in a space and alone.
TEST(DsppSpace, HardwareKindsNameTheirRegisters) {
    const uint32_t want[] = {736, 991, 983, 752, 990, 982, 1023, 998, 1015};
    std::vector<DsppRes> res;
    for (uint8_t k = DSPP_KIND_HW_FIRST; k <= DSPP_KIND_HW_LAST; ++k) res.push_back({"hw", k, 1});
    Space space;
    const DsppTemplate t = parsed(sleeper(1, res));
    DsppSim* in_space = space.make(sleeper(1, res));
    DsppSim* alone = dspp_sim_create(&t);
    ASSERT_TRUE(in_space && alone);
    for (uint32_t i = 0; i < res.size(); ++i) {
        EXPECT_EQ(address_of(in_space, i), want[i]) << "kind " << int(res[i].kind);
        EXPECT_EQ(address_of(alone, i), want[i]) << "kind " << int(res[i].kind);
    }
    dspp_sim_destroy(alone);
}

TEST(DsppSpace, BoundResources) {
    Space space;
    DsppSim* s = space.make(sleeper(1, {{"fifo", DSPP_KIND_FIFO_IN, 1},
                                        {"fifo2", DSPP_KIND_FIFO_IN, 1},
                                        {"pop", DSPP_KIND_DATA, 1, DSPP_RES_BOUND, 0, 1},
                                        {"count", DSPP_KIND_DATA, 1, DSPP_RES_BOUND, 1, 1},
                                        {"cur", DSPP_KIND_DATA, 1, DSPP_RES_BOUND, 3, 1},
                                        {"words", DSPP_KIND_DATA, 4},
                                        {"inner", DSPP_KIND_DATA, 2, DSPP_RES_BOUND, 2, 5}}));
    ASSERT_TRUE(s);
    EXPECT_EQ(address_of(s, 2), 768u + 8 + 4);
    EXPECT_EQ(address_of(s, 3), 768u + 8 + 5);
    EXPECT_EQ(address_of(s, 4), 768u + 8);
    EXPECT_EQ(address_of(s, 6), 2u);
    const SpaceMaps before(space.get());
    // Offset 4 into a FIFO, a part that does not fit, a target out of range.
    EXPECT_EQ(space.make(sleeper(1, {{"f", DSPP_KIND_FIFO_IN, 1}, {"x", DSPP_KIND_DATA, 1, DSPP_RES_BOUND, 4, 0}})),
              nullptr);
    EXPECT_EQ(space.make(sleeper(1, {{"w", DSPP_KIND_DATA, 4}, {"x", DSPP_KIND_DATA, 3, DSPP_RES_BOUND, 2, 0}})),
              nullptr);
    EXPECT_EQ(space.make(sleeper(1, {{"x", DSPP_KIND_DATA, 1, DSPP_RES_BOUND, 0, 5}})), nullptr);
    EXPECT_TRUE(SpaceMaps(space.get()) == before);
}

// Relocated words for each patch rule; a flagged record is never applied.
TEST(DsppSpace, RelocationGoldenWords) {
    Space space;
    DsppProgram p;
    p.resources = {{"pad", DSPP_KIND_DATA, 3},         // 0: words 0..2
                   {"knob", DSPP_KIND_KNOB, 2},        // 1: words 3..4
                   {"in", DSPP_KIND_INPUT, 1},         // 2
                   {"block", DSPP_KIND_REGISTER_BLOCK, 4},  // 3: words 8..11
                   {"t3", DSPP_KIND_TRIGGER, 3},       // 4: bits 0..2
                   {"t1", DSPP_KIND_TRIGGER, 1},       // 5: bit 3
                   {"f0", DSPP_KIND_FIFO_IN, 1},       // 6: FIFO 0
                   {"f1", DSPP_KIND_FIFO_OUT, 1},      // 7: FIFO 1
                   {"block2", DSPP_KIND_REGISTER_BLOCK, 4}};  // 8: words 12..15
    p.code = {
        0x0002,  // 0: knob part 1, next site +2
        0x1111,  // 1: flagged record's site: untouched
        0x0000,  // 2: knob part 1, end of chain
        0x97FD,  // 3: block, bits 9..2 replaced
        0x0000,  // 4: t3
        0x0000,  // 5: t1
        0x8802,  // 6: f1 part 0, next +2
        0x1000,  // 7: in
        0xFC00,  // 8: f1 part 0, end
        0x0000,  // 9: f0 part 1
        0x0000,  // 10: f1 part 2
        0x97FC,  // 11: block2 part 1 (13): bits 9..2 only
        dasm::kSleep,
    };
    p.relocations = {{1, 1, 0, 0}, {2, 0, 1, 1}, {3, 0, 3, 0}, {4, 0, 4, 0}, {5, 0, 5, 0},
                     {7, 0, 6, 0}, {2, 0, 7, 0}, {6, 1, 9, 0}, {7, 2, 10, 0}, {8, 1, 11, 0}};
    DsppSim* s = space.make(p);
    ASSERT_TRUE(s);
    const uint16_t want[] = {0x8004, 0x1111, 0x8004, 0x9409, 0xC001, 0xE001, 0x8B0C, 0xE000, 0xFF0C, 0x0305,
                             0x0308, 0x940C};
    for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(s->code[i], want[i]) << "word " << i;
    EXPECT_EQ(s->link[0], 0x0002);  // the links stay as in the template
}

// A chain may link to the very next word: an odd distance is followed too.
TEST(DsppSpace, AChainFollowsAnOddDistance) {
    Space space;
    DsppProgram p;
    p.resources = {{"pad", DSPP_KIND_DATA, 3}, {"knob", DSPP_KIND_KNOB, 2}};
    p.code = {0x0001, 0x0003, 0x1111, 0x1111, 0x0000, dasm::kSleep};  // sites 0, 1, 4
    p.relocations = {{1, 0, 0, 0}};
    DsppSim* s = space.make(p);
    ASSERT_TRUE(s);
    EXPECT_NE(s->code[0], 0x0001);
    for (const uint32_t site : {1u, 4u}) EXPECT_EQ(s->code[site], s->code[0]) << "site " << site;
    EXPECT_EQ(s->code[2], 0x1111);
}

// Every kind's relocation value at the edges of its parts and addresses.
TEST(DsppSpace, RelocationValuesByKindAndPart) {
    const struct {
        uint8_t kind;
        uint32_t address, part, value;
    } cases[] = {
        {DSPP_KIND_FIFO_IN, 2, 0, 788},  {DSPP_KIND_FIFO_IN, 2, 1, 789},  {DSPP_KIND_FIFO_IN, 2, 2, 784},
        {DSPP_KIND_FIFO_OUT, 2, 3, 784}, {DSPP_KIND_FIFO_OUT, 2, 4, 0},   {DSPP_KIND_FIFO_IN, 31, 5, 0},
        {DSPP_KIND_TRIGGER, 2, 0, 0xC004}, {DSPP_KIND_TRIGGER, 3, 0, 0xE001}, {DSPP_KIND_TRIGGER, 15, 0, 0xF000},
        {DSPP_KIND_TRIGGER, 16, 0, 0},   {DSPP_KIND_KNOB, 0x3FE, 1, 0x83FF}, {DSPP_KIND_KNOB, 0x3FF, 1, 0x8000},
        {DSPP_KIND_INPUT, 9, 1, 0xE000}, {DSPP_KIND_DATA, 5, 2, 7},       {DSPP_KIND_DATA, DSPP_NO_ADDRESS, 1, 0},
    };
    for (const auto& c : cases) {
        DsppResource r{};
        r.kind = c.kind;
        r.address = c.address;
        EXPECT_EQ(tessel::dspp::dspp_relocation_value(r, c.part), c.value)
            << "kind " << int(c.kind) << " address " << c.address << " part " << c.part;
    }
}

TEST(DsppSpace, ConnectAndDisconnectPatchEverySite) {
    Space space;
    DsppProgram p;
    p.resources = {{"Input", DSPP_KIND_INPUT, 1}, {"Other", DSPP_KIND_DATA, 1}};
    p.code = {0x0003, dasm::kNop, dasm::kNop, 0x0000, dasm::kSleep};
    p.relocations = {{0, 0, 0, 0}};
    DsppSim* s = space.make(p);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->code[0], 0xE000);
    EXPECT_EQ(s->code[3], 0xE000);
    EXPECT_EQ(dspp_sim_connect(s, "Input", 0, 0x8123), 0);
    EXPECT_EQ(s->code[0], 0x8123);
    EXPECT_EQ(s->code[3], 0x8123);
    EXPECT_EQ(s->code[1], dasm::kNop);
    EXPECT_EQ(dspp_sim_disconnect(s, "Input", 0), 0);
    EXPECT_EQ(s->code[0], 0xE000);
    EXPECT_EQ(s->code[3], 0xE000);
    EXPECT_EQ(dspp_sim_connect(s, "Other", 0, 0x8123), -1);  // not connectable
    EXPECT_EQ(dspp_sim_connect(s, "Missing", 0, 0x8123), -1);
}

// A connection made or undone between ticks is read by the next tick: an
// instance that already ran does not keep its old operand.
// A connection patches only its own part's plain relocations, and an input
// not bound to a block patches code even when the resource its bound index
// names is a register block.
TEST(DsppSpace, ConnectPatchesOnlyItsPartsPlainRelocations) {
    Space space;
    DsppProgram p;
    p.resources = {{"block", DSPP_KIND_REGISTER_BLOCK, 4}, {"Input", DSPP_KIND_INPUT, 2}};
    p.code = {0x0000, 0x0000, 0x0000, dasm::kSleep};
    p.relocations = {{1, 0, 0, 0}, {1, 1, 1, 0}, {1, 1, 2, 1}};
    DsppSim* s = space.make(p);
    ASSERT_TRUE(s);
    const uint16_t flagged = s->code[2];
    ASSERT_EQ(dspp_sim_connect(s, "Input", 1, 0x8123), 0);
    EXPECT_EQ(s->code[0], 0xE000) << "part 0 untouched";
    EXPECT_EQ(s->code[1], 0x8123);
    EXPECT_EQ(s->code[2], flagged) << "a flagged relocation is not a connection site";
    EXPECT_EQ(s->move_count, 0u);
}

// Creation reads the template's resources up to its count only: whatever a
// reused record holds past them claims nothing.
TEST(DsppSpace, ResourcesPastTheCountClaimNothing) {
    Space space;
    DsppTemplate t = parsed(sleeper(1, {{"a", DSPP_KIND_DATA, 2}}));
    ASSERT_EQ(t.resource_count, 1u);
    DsppResource& stale = t.resources[1];
    stale = t.resources[0];
    stale.count = 5;
    DsppSim* s = dspp_sim_create_in_space(&t, space.get());
    ASSERT_TRUE(s);
    uint32_t used = 0;
    for (uint32_t i = 0; i < DSPP_DATA_WORDS; ++i) used += space->data_used[i];
    EXPECT_EQ(used, 2u);
    dspp_sim_destroy(s);

    // Nor does a relocation naming it patch a site (an input would be 0xE000).
    stale.kind = DSPP_KIND_INPUT;
    t.code[0] = 0x0000;
    DsppRelocation& into_stale = t.relocations[t.relocation_count++];
    into_stale = DsppRelocation{};
    into_stale.resource = 1;
    s = dspp_sim_create_in_space(&t, space.get());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->code[0], 0x0000);
    dspp_sim_destroy(s);
}

TEST(DsppSpace, ConnectionsTakeEffectOnARunningInstance) {
    Space space;
    DsppProgram p;
    p.resources = {{"Input", DSPP_KIND_INPUT, 1}};
    p.code = {dasm::move(0x140), 0x0000, dasm::kSleep};
    p.relocations = {{0, 0, 1, 0}};
    DsppSim* s = space.make(p);
    ASSERT_TRUE(s);
    dspp_sim_poke_data(s, 0x150, 4321);
    dspp_sim_poke_data(s, 0x140, 7);
    dspp_sim_tick(s);
    EXPECT_EQ(dspp_sim_peek_data(s, 0x140), 0) << "unconnected: zero";
    ASSERT_EQ(dspp_sim_connect(s, "Input", 0, 0x8150), 0);
    dspp_sim_tick(s);
    EXPECT_EQ(dspp_sim_peek_data(s, 0x140), 4321);
    ASSERT_EQ(dspp_sim_disconnect(s, "Input", 0), 0);
    dspp_sim_tick(s);
    EXPECT_EQ(dspp_sim_peek_data(s, 0x140), 0);
}

TEST(DsppSpace, BlockBoundInputsConnectThroughMoves) {
    Space space;
    DsppSim* s = space.make(sleeper(1, {{"pad", DSPP_KIND_DATA, 1},
                                        {"block", DSPP_KIND_REGISTER_BLOCK, 4},
                                        {"In", DSPP_KIND_INPUT, 2, DSPP_RES_BOUND, 1, 1}}));
    ASSERT_TRUE(s);
    ASSERT_EQ(address_of(s, 2), 5u);
    EXPECT_EQ(dspp_sim_connect(s, "In", 2, 0x8010), -1);  // part beyond the count
    EXPECT_EQ(dspp_sim_connect(s, "In", 1, 0x8010), 0);
    ASSERT_EQ(s->move_count, 1u);
    EXPECT_EQ(s->moves[0][0], 6u);
    EXPECT_EQ(s->moves[0][1], 0x10u);
    dspp_sim_poke_data(s, 0x10, 4321);
    dspp_sim_tick(s);
    EXPECT_EQ(dspp_sim_peek_data(s, 6), 4321);
    EXPECT_EQ(dspp_sim_disconnect(s, "In", 1), 0);
    EXPECT_EQ(s->move_count, 0u);
    // A disconnect takes out its own part's move only.
    ASSERT_EQ(dspp_sim_connect(s, "In", 0, 0x8011), 0);
    ASSERT_EQ(dspp_sim_connect(s, "In", 1, 0x8010), 0);
    EXPECT_EQ(dspp_sim_disconnect(s, "In", 1), 0);
    ASSERT_EQ(s->move_count, 1u);
    EXPECT_EQ(s->moves[0][0], 5u);
    EXPECT_EQ(s->moves[0][1], 0x11u);
    EXPECT_EQ(dspp_sim_disconnect(s, "In", 0), 0);
    EXPECT_EQ(s->move_count, 0u);
    // Taking out the first move keeps the other whole, destination and source.
    ASSERT_EQ(dspp_sim_connect(s, "In", 0, 0x8011), 0);
    ASSERT_EQ(dspp_sim_connect(s, "In", 1, 0x8010), 0);
    EXPECT_EQ(dspp_sim_disconnect(s, "In", 0), 0);
    ASSERT_EQ(s->move_count, 1u);
    EXPECT_EQ(s->moves[0][0], 6u);
    EXPECT_EQ(s->moves[0][1], 0x10u);
    EXPECT_EQ(dspp_sim_disconnect(s, "In", 1), 0);
    EXPECT_EQ(s->move_count, 0u);
    // A part beyond the count is refused and leaves the move into the word after it.
    dspp_sim_connect_move(s, 7, 0x12);
    EXPECT_EQ(dspp_sim_disconnect(s, "In", 2), -1);
    ASSERT_EQ(s->move_count, 1u);
    EXPECT_EQ(s->moves[0][0], 7u);
    s->move_count = 0;

    // Eight destinations at most; an existing one only changes its source.
    for (uint32_t d = 0; d < 9; ++d) dspp_sim_connect_move(s, 100 + d, 200 + d);
    EXPECT_EQ(s->move_count, 8u);
    dspp_sim_connect_move(s, 103, 0x7FF);
    dspp_sim_connect_move(s, 100, 0x12);
    EXPECT_EQ(s->move_count, 8u);
    EXPECT_EQ(s->moves[3][1], 0x3FFu);
    EXPECT_EQ(s->moves[0][1], 0x12u) << "the first destination too";
    EXPECT_EQ(s->moves[7][0], 107u);
    dspp_sim_connect_move(nullptr, 100, 0x12);  // no simulator: nothing to record
}

// A reader keeps export addresses while (space, generation) stays the same;
// a space made where a freed one was must not look like it.
TEST(DsppSpace, ANewSpaceNeverRepeatsTheGenerationOfAFreedOne) {
    uint32_t freed = 0;
    {
        Space earlier;
        freed = dspp_sim_space_export_generation(earlier.get());
    }
    Space space;
    EXPECT_NE(dspp_sim_space_export_generation(space.get()), freed);
    // 0 stands for no space: no real space has it.
    EXPECT_NE(freed, 0u);
    EXPECT_EQ(dspp_sim_space_export_generation(nullptr), 0u);
}

TEST(DsppSpace, ExportsAndImports) {
    Space space;
    const uint32_t g0 = dspp_sim_space_export_generation(space.get());
    EXPECT_NE(g0, 0u);
    DsppSim* lib = space.make(sleeper(1, {{"pad", DSPP_KIND_DATA, 2}, {"Shared", DSPP_KIND_DATA, 3, DSPP_RES_EXPORTED}}));
    ASSERT_TRUE(lib);
    EXPECT_EQ(dspp_sim_space_export_generation(space.get()), g0 + 1);
    uint32_t a = 0;
    EXPECT_EQ(dspp_sim_space_export_address(space.get(), "Shared", &a), 0);
    EXPECT_EQ(a, 2u);
    EXPECT_EQ(dspp_sim_space_export_address(space.get(), "pad", &a), -1) << "not exported";
    EXPECT_EQ(dspp_sim_space_export_address(space.get(), "", &a), -1) << "no export has an empty name";
    // A lookup without a space, a name or a place for the address fails.
    a = 7;
    EXPECT_EQ(dspp_sim_space_export_address(nullptr, "Shared", &a), -1);
    EXPECT_EQ(dspp_sim_space_export_address(space.get(), nullptr, &a), -1);
    EXPECT_EQ(dspp_sim_space_export_address(space.get(), "Shared", nullptr), -1);
    EXPECT_EQ(a, 7u);
    DsppSim* user = space.make(sleeper(1, {{"Shared", DSPP_KIND_DATA, 3, DSPP_RES_IMPORTED}}));
    ASSERT_TRUE(user);
    EXPECT_EQ(address_of(user, 0), 2u);

    const SpaceMaps before(space.get());
    // A taken name, 17 exports, and an import nobody exports are refused.
    EXPECT_EQ(space.make(sleeper(1, {{"Shared", DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED}})), nullptr);
    std::vector<DsppRes> many;
    for (int i = 0; i < 17; ++i) {
        std::string name(1, 'e');
        name += std::to_string(i);
        many.push_back({name, DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED});
    }
    EXPECT_EQ(space.make(sleeper(1, many)), nullptr);
    many.pop_back();
    EXPECT_EQ(space.make(sleeper(1, {{"Nobody", DSPP_KIND_DATA, 1, DSPP_RES_IMPORTED}})), nullptr);
    // An import may not claim more words than were exported (3 here): one
    // more, or a count of 0xFFFFFFFF, is refused.
    EXPECT_EQ(space.make(sleeper(1, {{"Shared", DSPP_KIND_DATA, 4, DSPP_RES_IMPORTED}})), nullptr);
    EXPECT_EQ(space.make(sleeper(1, {{"Shared", DSPP_KIND_DATA, 0xFFFFFFFFu, DSPP_RES_IMPORTED}})), nullptr);
    EXPECT_TRUE(SpaceMaps(space.get()) == before);
    EXPECT_EQ(dspp_sim_space_export_generation(space.get()), g0 + 1);
    DsppSim* sixteen = space.make(sleeper(1, many));
    ASSERT_TRUE(sixteen);
    EXPECT_EQ(dspp_sim_space_export_generation(space.get()), g0 + 2);
    space.destroy(sixteen);
    EXPECT_EQ(dspp_sim_space_export_generation(space.get()), g0 + 3);
    EXPECT_EQ(dspp_sim_space_export_address(space.get(), "e3", &a), -1);
    // The importer's end gives back none of the exporter's words: they keep
    // their values and stay taken.
    for (uint32_t k = 0; k < 3; ++k) dspp_sim_poke_data(lib, 2 + k, uint16_t(0x200 + k));
    space.destroy(user);
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(dspp_sim_peek_data(lib, 2 + k), 0x200 + k) << k;
    DsppSim* next = space.make(sleeper(1, {{"w", DSPP_KIND_DATA, 3}}));
    ASSERT_TRUE(next);
    EXPECT_GE(address_of(next, 0), 5u);
}

// A creation failing on its last FIFO gives back only what it took.
TEST(DsppSpace, FailedCreationGivesBackItsOwn) {
    Space space;
    DsppSim* other = space.make(sleeper(2, {{"keep", DSPP_KIND_DATA, 4}, {"f", DSPP_KIND_FIFO_IN, 30}}));
    ASSERT_TRUE(other);
    for (uint32_t a = 0; a < 4; ++a) dspp_sim_poke_data(other, a, uint16_t(0x100 + a));
    const SpaceMaps before(space.get());
    EXPECT_EQ(space.make(sleeper(3, {{"w", DSPP_KIND_DATA, 5},
                                     {"t", DSPP_KIND_TRIGGER, 2},
                                     {"f1", DSPP_KIND_FIFO_IN, 2},
                                     {"f2", DSPP_KIND_FIFO_OUT, 1}})),
              nullptr);
    EXPECT_TRUE(SpaceMaps(space.get()) == before);
    EXPECT_EQ(dspp_sim_peek_data(other, 3), 0x103);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(space->trigger_used[i], 0) << i;
}

// Freeing an instance gives back exactly its own words, FIFOs and triggers:
// the next instance's, right after them, stay taken and keep their values.
TEST(DsppSpace, FreeingAnInstanceLeavesTheNextInstancesWord) {
    for (uint8_t kind : {uint8_t(DSPP_KIND_DATA), uint8_t(DSPP_KIND_FIFO_IN), uint8_t(DSPP_KIND_TRIGGER)}) {
        Space space;
        DsppSim* a = space.make(sleeper(1, {{"a", kind, 1}}));
        DsppSim* b = space.make(sleeper(1, {{"b", kind, 1}}));
        ASSERT_TRUE(a && b) << int(kind);
        ASSERT_EQ(address_of(a, 0), 0u) << int(kind);
        ASSERT_EQ(address_of(b, 0), 1u) << int(kind);
        if (kind == DSPP_KIND_DATA) dspp_sim_poke_data(b, 1, 0x1234);
        space.destroy(a);
        if (kind == DSPP_KIND_DATA) {
            EXPECT_EQ(dspp_sim_peek_data(b, 1), 0x1234);
        }
        DsppSim* c = space.make(sleeper(1, {{"c", kind, 1}}));
        DsppSim* d = space.make(sleeper(1, {{"d", kind, 1}}));
        ASSERT_TRUE(c && d) << int(kind);
        EXPECT_EQ(address_of(c, 0), 0u) << int(kind);
        EXPECT_EQ(address_of(d, 0), 2u) << int(kind);
    }
    // A resource ending on the last data word gives back only its own words.
    Space space;
    DsppSim* tail = space.make(sleeper(1, {{"w", DSPP_KIND_DATA, DSPP_DATA_WORDS}}));
    ASSERT_TRUE(tail);
    DsppSim* fifo = space.make(sleeper(1, {{"f", DSPP_KIND_FIFO_IN, 1}}));
    ASSERT_TRUE(fifo);
    space.destroy(tail);
    EXPECT_EQ(space->fifo_used[0], 1);
}

TEST(DsppSpace, ReservedWords) {
    Space space;
    uint32_t a = 99, b = 99;
    ASSERT_EQ(dspp_sim_space_reserve_words(space.get(), 3, &a), 0);
    ASSERT_EQ(dspp_sim_space_reserve_words(space.get(), 2, &b), 0);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 3u);
    EXPECT_EQ(dspp_sim_space_reserve_words(space.get(), 0, &a), -1);
    EXPECT_EQ(dspp_sim_space_reserve_words(nullptr, 1, &a), -1);
    EXPECT_EQ(dspp_sim_space_reserve_words(space.get(), 1, nullptr), -1);
    EXPECT_EQ(dspp_sim_space_reserve_words(space.get(), 737, &a), -1);
    EXPECT_EQ(dspp_sim_space_reserve_words(space.get(), 732, &a), -1);
    space->data[1] = 5;
    space->data[4] = 6;
    // Stops at the first word not in use.
    dspp_sim_space_release_words(space.get(), 1, 100);
    dspp_sim_space_release_words(nullptr, 1, 100);  // no space: nothing to do
    EXPECT_EQ(space->data_used[0], 1);
    EXPECT_EQ(space->data_used[4], 0);
    EXPECT_EQ(space->data[1], 0);
    EXPECT_EQ(space->data[4], 0);
    ASSERT_EQ(dspp_sim_space_reserve_words(space.get(), 735, &a), 0);
    EXPECT_EQ(a, 1u);
    // An empty space gives all its words at once, each cleared to zero
    // whatever the free word held before.
    Space whole;
    a = 99;
    whole->data[0] = 7;
    whole->data[DSPP_DATA_WORDS - 1] = -3;
    ASSERT_EQ(dspp_sim_space_reserve_words(whole.get(), DSPP_DATA_WORDS, &a), 0);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(whole->data_used[DSPP_DATA_WORDS - 1], 1);
    EXPECT_EQ(whole->data[0], 0);
    EXPECT_EQ(whole->data[5], 0);
    EXPECT_EQ(whole->data[DSPP_DATA_WORDS - 1], 0);
}

// Word 736 is past the data words: releasing a run that reaches the last
// word stops there, and peeking or poking 736 touches nothing, whatever the
// space holds beside its data words (here: word 0 and FIFO 0 in use).
TEST(DsppSpace, DataWordAccessStopsAtTheLastDataWord) {
    Space space;
    DsppSim* s = space.make(sleeper(1, {{"fifo", DSPP_KIND_FIFO_IN, 1}}));
    ASSERT_TRUE(s);
    ASSERT_EQ(space->fifo_used[0], 1);
    uint32_t at = 99;
    ASSERT_EQ(dspp_sim_space_reserve_words(space.get(), DSPP_DATA_WORDS, &at), 0);
    dspp_sim_poke_data(s, DSPP_DATA_WORDS - 1, 0x1234);
    EXPECT_EQ(dspp_sim_peek_data(s, DSPP_DATA_WORDS - 1), 0x1234);
    EXPECT_EQ(dspp_sim_peek_data(s, DSPP_DATA_WORDS), 0);
    const SpaceMaps before(space.get());
    dspp_sim_poke_data(s, DSPP_DATA_WORDS, 0);
    EXPECT_TRUE(SpaceMaps(space.get()) == before);
    dspp_sim_space_release_words(space.get(), DSPP_DATA_WORDS - 6, 100);
    EXPECT_EQ(space->data_used[DSPP_DATA_WORDS - 6], 0);
    EXPECT_EQ(space->data_used[DSPP_DATA_WORDS - 7], 1);
    EXPECT_EQ(space->data_used[0], 1);
    EXPECT_EQ(space->data_used[1], 1);
    EXPECT_EQ(space->fifo_used[0], 1);
}

TEST(DsppSpace, InstanceWithoutASpace) {
    DsppProgram p = sleeper(3, {{"w", DSPP_KIND_DATA, 2},
                                {"k", DSPP_KIND_KNOB, 1},
                                {"b", DSPP_KIND_REGISTER_BLOCK, 4},
                                {"b2", DSPP_KIND_REGISTER_BLOCK, 4},
                                {"f", DSPP_KIND_FIFO_IN, 3},
                                {"f2", DSPP_KIND_FIFO_IN, 1},
                                {"imp", DSPP_KIND_DATA, 1, DSPP_RES_IMPORTED},
                                {"bad", DSPP_KIND_DATA, 1, DSPP_RES_BOUND, 0, 30}});
    const DsppTemplate t = parsed(p);
    DsppSim* s = dspp_sim_create(&t);
    ASSERT_TRUE(s);
    const uint32_t want[] = {0, 2, 4, 12, 0, 1, DSPP_NO_ADDRESS, DSPP_NO_ADDRESS};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(address_of(s, i), want[i]) << i;
    dspp_sim_poke_data(s, 3, 9);
    EXPECT_EQ(dspp_sim_peek_data(s, 3), 9);
    EXPECT_EQ(dspp_sim_peek_data(s, 736), 0);
    // Code words up to the last index take a poke; one past it and no
    // instance are left alone.
    dspp_sim_poke_code(s, DSPP_MAX_CODE - 1, dasm::kNop);
    EXPECT_EQ(s->code[DSPP_MAX_CODE - 1], dasm::kNop);
    const uint16_t link0 = s->link[0];
    dspp_sim_poke_code(s, DSPP_MAX_CODE, 0x1234);
    EXPECT_EQ(s->link[0], link0);
    dspp_sim_poke_code(nullptr, 0, dasm::kNop);
    dspp_sim_poke_data(nullptr, 0, 1);
    EXPECT_EQ(dspp_sim_peek_data(nullptr, 0), 0);
    dspp_sim_destroy(s);
    p.libraries = {"lib.dsp"};
    const DsppTemplate t2 = parsed(p);
    EXPECT_EQ(dspp_sim_create(&t2), nullptr);
}

// Alone, every kind gets its own address: code and inputs none, a fixed
// resource its count, FIFOs and triggers in turn, hardware registers theirs;
// the data words, register blocks and triggers run out at their limits.
TEST(DsppSpace, InstanceWithoutASpaceByKindAndLimit) {
    const DsppTemplate t = parsed(sleeper(2, {{"code", DSPP_KIND_CODE, 0},
                                              {"in", DSPP_KIND_INPUT, 1},
                                              {"fixed", DSPP_KIND_FIXED, 300},
                                              {"fo", DSPP_KIND_FIFO_OUT, 2},
                                              {"fi", DSPP_KIND_FIFO_IN, 1},
                                              {"t", DSPP_KIND_TRIGGER, 3},
                                              {"t2", DSPP_KIND_TRIGGER, 1},
                                              {"latch", 12, 1},
                                              {"none", 19, 1}}));
    DsppSim* s = dspp_sim_create(&t);
    ASSERT_TRUE(s);
    const uint32_t want[] = {0, 0, 300, 0, 1, 0, 1, 983, DSPP_NO_ADDRESS};
    for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(address_of(s, i), want[i]) << i;
    dspp_sim_destroy(s);

    auto many = [](uint32_t n, DsppRes r) { return std::vector<DsppRes>(n, r); };
    std::vector<DsppRes> blocks = many(3, {"b", DSPP_KIND_REGISTER_BLOCK, 8});
    blocks.push_back({"last", DSPP_KIND_REGISTER_BLOCK, 4});
    std::vector<DsppRes> blocks_over = blocks;
    blocks_over.back().count = 5;
    const struct {
        const char* what;
        std::vector<DsppRes> res;
        bool creates;
    } limits[] = {
        {"736 data words", {{"w", DSPP_KIND_DATA, 700}, {"k", DSPP_KIND_KNOB, 36}}, true},
        {"737 data words", {{"w", DSPP_KIND_DATA, 700}, {"k", DSPP_KIND_KNOB, 37}}, false},
        {"16 triggers", many(16, {"t", DSPP_KIND_TRIGGER, 1}), true},
        {"17 triggers", many(17, {"t", DSPP_KIND_TRIGGER, 1}), false},
        {"blocks up to register 32", blocks, true},
        {"a block past register 32", blocks_over, false},
    };
    for (const auto& c : limits) {
        const DsppTemplate lt = parsed(sleeper(1, c.res));
        DsppSim* sim = dspp_sim_create(&lt);
        EXPECT_EQ(sim != nullptr, c.creates) << c.what;
        if (sim && c.creates && c.res.size() == 4) {
            EXPECT_EQ(address_of(sim, 3), 28u) << c.what;
        }
        dspp_sim_destroy(sim);
    }
}

// Both creators take 1 to 128 code words: an empty template or a count past
// the code array is refused, in a space or alone, and the space is untouched.
TEST(DsppSpace, CodeCountsFromOneToTheLimit) {
    Space space;
    DsppTemplate t = parsed(sleeper(1));
    const SpaceMaps before(space.get());
    for (uint32_t n : {0u, uint32_t(DSPP_MAX_CODE) + 1}) {
        t.code_count = n;
        EXPECT_EQ(dspp_sim_create_in_space(&t, space.get()), nullptr) << n;
        EXPECT_EQ(dspp_sim_create(&t), nullptr) << n;
        EXPECT_TRUE(SpaceMaps(space.get()) == before) << n;
    }
    t.code_count = 1;  // a good template, but no space to put it in
    EXPECT_EQ(dspp_sim_create_in_space(&t, nullptr), nullptr);
    EXPECT_EQ(dspp_sim_create_in_space(nullptr, space.get()), nullptr);
    for (uint32_t n : {1u, uint32_t(DSPP_MAX_CODE)}) {
        DsppTemplate full = parsed(sleeper(n));
        DsppSim* in_space = dspp_sim_create_in_space(&full, space.get());
        DsppSim* alone = dspp_sim_create(&full);
        ASSERT_TRUE(in_space && alone) << n;
        EXPECT_EQ(in_space->code_length, n);
        EXPECT_EQ(alone->code_length, n);
        dspp_sim_destroy(alone);
        dspp_sim_destroy(in_space);
    }
}

class DsppLibraries : public DiscTest {};

TEST_F(DsppLibraries, SharedByReferenceCount) {
    DsppProgram lib = sleeper(6, {{"LibOut", DSPP_KIND_DATA, 2, DSPP_RES_EXPORTED}});
    put_program("lib.dsp", lib);
    DsppProgram user = sleeper(4, {{"LibOut", DSPP_KIND_DATA, 2, DSPP_RES_IMPORTED}, {"mine", DSPP_KIND_DATA, 1}});
    user.libraries = {"lib.dsp"};
    Space space;
    DsppSim* a = space.make(user);
    DsppSim* b = space.make(user);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(space->libraries[0].refs, 2u);
    EXPECT_STREQ(space->libraries[0].name, "lib.dsp");
    DsppSim* libinst = space->libraries[0].instance;
    ASSERT_TRUE(libinst);
    EXPECT_EQ(libinst->code_base, 0u);  // loaded before the first user's code was placed
    EXPECT_EQ(a->code_base, 6u);
    EXPECT_EQ(address_of(a, 0), address_of(libinst, 0));
    EXPECT_EQ(address_of(b, 0), address_of(libinst, 0));
    space.destroy(a);
    EXPECT_EQ(space->libraries[0].refs, 1u);
    space.destroy(b);
    EXPECT_EQ(space->libraries[0].name[0], 0);
    EXPECT_EQ(space->libraries[0].instance, nullptr);
    for (uint32_t i = 0; i < DSPP_CODE_WORDS; ++i) ASSERT_EQ(space->owners[i], nullptr) << i;
    for (uint32_t i = 0; i < DSPP_DATA_WORDS; ++i) ASSERT_EQ(space->data_used[i], 0) << i;
    EXPECT_EQ(space->exports, nullptr);
}

// Each library a program names gets its own slot and instance, and a second
// user of the same name shares its slot.
TEST_F(DsppLibraries, TwoLibrariesOfOneSpaceKeepTheirOwnSlots) {
    put_program("a.dsp", sleeper(3, {{"AOut", DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED}}));
    put_program("b.dsp", sleeper(5, {{"BOut", DSPP_KIND_DATA, 2, DSPP_RES_EXPORTED}}));
    DsppProgram user = sleeper(2, {{"AOut", DSPP_KIND_DATA, 1, DSPP_RES_IMPORTED},
                                   {"BOut", DSPP_KIND_DATA, 2, DSPP_RES_IMPORTED}});
    user.libraries = {"a.dsp", "b.dsp"};
    Space space;
    DsppSim* u = space.make(user);
    ASSERT_TRUE(u);
    EXPECT_STREQ(space->libraries[0].name, "a.dsp");
    EXPECT_STREQ(space->libraries[1].name, "b.dsp");
    DsppSim* a = space->libraries[0].instance;
    DsppSim* b = space->libraries[1].instance;
    ASSERT_TRUE(a && b && a != b);
    EXPECT_EQ(a->code_length, 3u);
    EXPECT_EQ(b->code_length, 5u);
    EXPECT_EQ(address_of(u, 0), address_of(a, 0));
    EXPECT_EQ(address_of(u, 1), address_of(b, 0));
    DsppProgram only_b = sleeper(1, {{"BOut", DSPP_KIND_DATA, 1, DSPP_RES_IMPORTED}});
    only_b.libraries = {"b.dsp"};
    ASSERT_TRUE(space.make(only_b));
    EXPECT_EQ(space->libraries[0].refs, 1u);
    EXPECT_EQ(space->libraries[1].refs, 2u);
    EXPECT_EQ(space->libraries[2].name[0], 0);
}

// A space opens eight libraries at most: with eight open, a program naming
// a ninth is refused and the space is left as it was.
TEST_F(DsppLibraries, ANinthLibraryIsRefusedWhileEightAreOpen) {
    DsppProgram eight = sleeper(1);
    for (int i = 0; i < 9; ++i) {
        const std::string name = "lib" + std::to_string(i) + ".dsp";
        put_program(name, sleeper(1));
        if (i < 8) eight.libraries.push_back(name);
    }
    Space space;
    ASSERT_TRUE(space.make(eight));
    for (uint32_t i = 0; i < tessel::dspp::kLibrarySlots; ++i) ASSERT_NE(space->libraries[i].instance, nullptr) << i;
    const SpaceMaps before(space.get());
    DsppProgram ninth = sleeper(1);
    ninth.libraries = {"lib8.dsp"};
    EXPECT_EQ(space.make(ninth), nullptr);
    EXPECT_TRUE(SpaceMaps(space.get()) == before);
    ninth.libraries = {"lib7.dsp"};
    EXPECT_TRUE(space.make(ninth)) << "an open one is still shared";
}

// A library of a single word is linked like any other.
TEST_F(DsppLibraries, AOneWordLibraryLinks) {
    put_program("one.dsp", sleeper(1, {{"OneOut", DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED}}));
    DsppProgram user = sleeper(2, {{"OneOut", DSPP_KIND_DATA, 1, DSPP_RES_IMPORTED}});
    user.libraries = {"one.dsp"};
    Space space;
    DsppSim* a = space.make(user);
    ASSERT_TRUE(a);
    DsppSim* lib = space->libraries[0].instance;
    ASSERT_TRUE(lib);
    EXPECT_EQ(lib->code_length, 1u);
    EXPECT_EQ(address_of(a, 0), address_of(lib, 0));
}

TEST_F(DsppLibraries, CyclesAndBadNamesFail) {
    DsppProgram self = sleeper(2);
    self.libraries = {"self.dsp"};
    put_program("self.dsp", self);
    DsppProgram user = sleeper(2);
    user.libraries = {"self.dsp"};
    Space space;
    const SpaceMaps before(space.get());
    EXPECT_EQ(space.make(user), nullptr);
    EXPECT_TRUE(SpaceMaps(space.get()) == before);
    user.libraries = {"missing.dsp"};
    EXPECT_EQ(space.make(user), nullptr);
    EXPECT_TRUE(SpaceMaps(space.get()) == before);
    EXPECT_EQ(tessel::dspp::dspp_open_library(space.get(), nullptr), -1);
    EXPECT_EQ(tessel::dspp::dspp_open_library(nullptr, "self.dsp"), -1);
    EXPECT_TRUE(SpaceMaps(space.get()) == before);
}

TEST_F(DsppLibraries, KernelFirstWordSleeps) {
    DsppProgram k;
    k.code = {dasm::arith(1, dasm::kOperand, dasm::kAcc, dasm::kPassA, 0), dasm::imm(5), dasm::kSleep};
    k.resources = {{"KernelWord", DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED}};
    Space space;
    EXPECT_EQ(dspp_sim_space_ensure_kernel(space.get()), -1);  // no file yet
    EXPECT_EQ(dspp_sim_space_ensure_kernel(nullptr), -1);
    put_program("nanokernel.dsp", k);
    EXPECT_EQ(dspp_sim_space_ensure_kernel(space.get()), -1);  // the failure is remembered
    // Without a kernel (or a space) its data reads 0 and takes no writes.
    dspp_sim_space_poke_kernel_data(space.get(), 0, 0x4444);
    dspp_sim_space_poke_kernel_data(nullptr, 0, 0x4444);
    dspp_sim_space_tick_kernel(space.get(), 1);
    dspp_sim_space_tick_kernel(nullptr, 1);
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(space.get(), 0), 0);
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(nullptr, 0), 0);
    EXPECT_EQ(space->data[0], 0);

    Space fresh;
    ASSERT_EQ(dspp_sim_space_ensure_kernel(fresh.get()), 0);
    ASSERT_EQ(dspp_sim_space_ensure_kernel(fresh.get()), 0);
    DsppSim* kernel = fresh->kernel;
    ASSERT_TRUE(kernel);
    EXPECT_EQ(kernel->code[0], 0x8380);
    EXPECT_EQ(kernel->code[1], dasm::imm(5));
    dspp_sim_space_poke_kernel_data(fresh.get(), 0, 0x4444);
    dspp_sim_space_tick_kernel(fresh.get(), 3);
    EXPECT_EQ(kernel->acc, 0u);  // only the SLEEP ran
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(fresh.get(), 0), 0x4444);
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(fresh.get(), 736), 0);
    uint32_t a;
    EXPECT_EQ(dspp_sim_space_export_address(fresh.get(), "KernelWord", &a), 0);
    dspp_sim_destroy(kernel);
}

// The space owns the kernel instance it made: destroying the space frees it
// and the library only the kernel holds (LeakSanitizer sees the rest).
TEST_F(DsppLibraries, DestroyingTheSpaceFreesItsKernel) {
    put_program("kernlib.dsp", sleeper(3, {{"KernLib", DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED}}));
    DsppProgram k = sleeper(2, {{"KernLib", DSPP_KIND_DATA, 1, DSPP_RES_IMPORTED}});
    k.libraries = {"kernlib.dsp"};
    put_program("nanokernel.dsp", k);
    DsppSimSpace* space = dspp_sim_space_create();
    ASSERT_TRUE(space);
    ASSERT_EQ(dspp_sim_space_ensure_kernel(space), 0);
    ASSERT_TRUE(space->kernel);
    EXPECT_EQ(space->libraries[0].refs, 1u);
    dspp_sim_space_destroy(space);
}

}  // namespace

namespace {

// With no memory left, a space, an instance in a space or alone, a library
// and the kernel are each refused, and the space is left as it was; the
// same calls succeed while memory is there.
TEST_F(DsppLibraries, EachCreationIsRefusedCleanlyWhenMemoryIsGone) {
    if (tessel::testbed::kSanitizedHeap) GTEST_SKIP() << "the sanitizer's own allocator reports the failure itself";
    put_program("lib.dsp", sleeper(2, {{"LibOut", DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED}}));
    put_program("nanokernel.dsp", sleeper(2));
    DsppProgram linking = sleeper(2, {{"LibOut", DSPP_KIND_DATA, 1, DSPP_RES_IMPORTED}});
    linking.libraries = {"lib.dsp"};
    const DsppTemplate plain = parsed(sleeper(3, {{"mine", DSPP_KIND_DATA, 2}, {"out", DSPP_KIND_FIFO_OUT, 1}}));
    const DsppTemplate with_lib = parsed(linking);
    {
        Space fine;
        DsppSim* alone = dspp_sim_create(&plain);
        ASSERT_TRUE(fine.make(sleeper(3, {{"mine", DSPP_KIND_DATA, 2}})) && fine.make(linking) && alone);
        dspp_sim_destroy(alone);
        ASSERT_EQ(dspp_sim_space_ensure_kernel(fine.get()), 0);
    }
    // No allocation a creation makes is smaller than this.
    constexpr size_t kBlock = std::min({sizeof(DsppSimSpace), sizeof(DsppSim), sizeof(DsppTemplate)});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            DsppSimSpace* space = dspp_sim_space_create();
            if (!space) std::_Exit(100);
            auto untouched = [space] {
                for (uint32_t i = 0; i < DSPP_CODE_WORDS; ++i)
                    if (space->owners[i]) return false;
                for (uint32_t i = 0; i < DSPP_DATA_WORDS; ++i)
                    if (space->data_used[i]) return false;
                for (uint32_t i = 0; i < DSPP_FIFOS; ++i)
                    if (space->fifo_used[i]) return false;
                for (const tessel::dspp::LibrarySlot& s : space->libraries)
                    if (s.name[0] || s.instance || s.refs || s.loading) return false;
                return space->exports == nullptr && space->kernel == nullptr;
            };
            tessel::testbed::exhaust_memory(kBlock);
            int bad = 0;
            if (dspp_sim_space_create() != nullptr) bad |= 1;
            if (dspp_sim_create_in_space(&plain, space) != nullptr || !untouched()) bad |= 2;
            if (dspp_sim_create(&plain) != nullptr) bad |= 4;
            if (dspp_sim_create_in_space(&with_lib, space) != nullptr || !untouched()) bad |= 8;
            if (tessel::dspp::dspp_open_library(space, "lib.dsp") != -1 || !untouched()) bad |= 16;
            if (dspp_sim_space_ensure_kernel(space) != -1 || !space->kernel_failed || !untouched()) bad |= 32;
            std::_Exit(bad);
        },
        testing::ExitedWithCode(0), "");
}

// An input whose bound index is the resource count is bound to no block,
// whatever the record past the count holds: it connects through its patch
// sites like an unbound input, and one bound to a real block through a move.
TEST(DsppSpace, ABoundIndexAtTheCountNamesNoBlock) {
    DsppProgram p;
    p.resources = {{"In", DSPP_KIND_INPUT, 1}};
    p.code = {0x0000, dasm::kSleep};
    p.relocations = {{0, 0, 0, 0}};
    DsppTemplate t = parsed(p);
    ASSERT_EQ(t.resource_count, 1u);
    t.resources[1] = DsppResource{};
    t.resources[1].kind = DSPP_KIND_REGISTER_BLOCK;
    t.resources[1].count = 4;
    t.resources[0].flags |= DSPP_RES_BOUND;
    t.resources[0].bound_index = 1;
    DsppSim* s = dspp_sim_create(&t);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->code[0], 0xE000);
    EXPECT_EQ(dspp_sim_connect(s, "In", 0, 0x8123), 0);
    EXPECT_EQ(s->code[0], 0x8123);
    EXPECT_EQ(s->move_count, 0u);
    dspp_sim_destroy(s);

    // Counted in, the same block takes the input's connection as a move.
    t.resource_count = 2;
    s = dspp_sim_create(&t);
    ASSERT_TRUE(s);
    EXPECT_EQ(dspp_sim_connect(s, "In", 0, 0x8123), 0);
    EXPECT_EQ(s->code[0], 0xE000);
    EXPECT_EQ(s->move_count, 1u);
    dspp_sim_destroy(s);
}

// An exporter's end takes out its own export record only, wherever it sits
// among the space's: the others' names still resolve to their addresses.
TEST(DsppSpace, AnEndingExporterTakesOutOnlyItsOwnExports) {
    for (const int ending : {0, 1, 2}) {
        SCOPED_TRACE(ending);
        Space space;
        DsppSim* made[3] = {
            space.make(sleeper(1, {{"AOut", DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED}})),
            space.make(sleeper(1, {{"pad", DSPP_KIND_DATA, 1}, {"BOut", DSPP_KIND_DATA, 2, DSPP_RES_EXPORTED}})),
            space.make(sleeper(1, {{"COut", DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED}})),
        };
        ASSERT_TRUE(made[0] && made[1] && made[2]);
        const char* names[3] = {"AOut", "BOut", "COut"};
        const uint32_t want[3] = {0, 2, 4};
        space.destroy(made[ending]);
        for (int k = 0; k < 3; ++k) {
            uint32_t a = 0xDEAD;
            EXPECT_EQ(dspp_sim_space_export_address(space.get(), names[k], &a), k == ending ? -1 : 0) << names[k];
            EXPECT_EQ(a, k == ending ? 0xDEADu : want[k]) << names[k];
        }
        // The name is free again for a new exporter.
        ASSERT_TRUE(space.make(sleeper(1, {{names[ending], DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED}})));
    }
}

}  // namespace
