// Patch templates of the audio-patch folio: the command list into one of 16
// slots, table capacities, the command and tag limits, and folio 5's
// dispatch.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "runtime/selector_path.h"
#include "tests/audio/folio/audio_dsp_fixture.h"

namespace {

using audiot::AudioDspTest;

constexpr uint32_t kCmds = 0x40000;

TEST_F(AudioDspTest, EmptyListGivesAnEmptyPatch) {
    g_.poke32(kCmds, 0);
    const Item t = create_patch(kCmds);
    ASSERT_NE(rec(t), nullptr);
    const uint32_t id = rec(t)->patch_number;
    ASSERT_GE(id, 1u);
    const PatchTemplate* p = gk_patch_template(id);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->port_count + p->block_count + p->connection_count + p->constant_count, 0u);
    EXPECT_EQ(rec(create_patch(0))->patch_number, id + 1) << "no command list at all";
    ASSERT_EQ(gk_DeleteItem(t), 0u);
    EXPECT_EQ(gk_patch_template(id), nullptr) << "the slot is free again";
}

// The template line counts the ports by kind and the commands by what they
// did, and each connect command has a line of its own up to its cap; the
// switch is read once per process, so a child sets it.
void template_line_child(PPCContext* ctx, uint32_t cmds, uint32_t from, uint32_t to, const std::string& log) {
    setenv("M2_AUDIO_START_DIAG", "1", 1);
    if (!std::freopen(log.c_str(), "w", stderr)) std::exit(2);
    const Item item = m2_guest_audiopatch_create_patch_template(ctx, cmds, 0);
    std::fflush(stderr);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char want[64], first[96], last[96];
    std::snprintf(want, sizeof want, "[audio-template] n=0 kind=patch item=%#x slot=", item);
    std::snprintf(first, sizeof first, "[audio-template-conn] n=0 from=(%#x,Out,0) to=(%#x,In,3)\n", from, to);
    std::snprintf(last, sizeof last, "[audio-template-conn] n=31 from=(%#x,Out,31) to=(%#x,In,3)\n", from, to);
    const size_t at = text.find(want);
    const bool ok = at != std::string::npos &&
                    text.find(" ports=2 knobs=2 expose=1 add=0 conn=33 const=0 coher=0 other=1 routes=33\n", at) !=
                        std::string::npos &&
                    text.find(first) != std::string::npos && text.find(last) != std::string::npos &&
                    text.find("[audio-template-conn] n=32 ") == std::string::npos;
    if (ok) std::remove(log.c_str());
    std::exit(ok ? 0 : 1);
}

TEST_F(AudioDspTest, TemplateLineCountsPortsByKind) {
    const uint32_t in = guest_string("In"), out = guest_string("Out"), knob = guest_string("Knob"),
                   other_knob = guest_string("Knob2"), shown = guest_string("Shown"), from = guest_string("Src"),
                   to = guest_string("Dst");
    std::vector<std::vector<uint32_t>> cmds = {{257, in, 1, 0, 0},         {257, out, 1, 1, 0},   {257, knob, 1, 2, 0},
                                               {257, other_knob, 1, 2, 0}, {257, shown, 1, 3, 0}, {300}};
    for (uint32_t i = 0; i < 33; ++i) cmds.push_back({260, from, out, i, to, in, 3});
    cmds.push_back({0});
    put_commands(kCmds, cmds);
    const std::string log = "audio_template_lines_" + std::to_string(getpid()) + ".txt";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(template_line_child(ctx(), kCmds, from, to, log), ::testing::ExitedWithCode(0), "");
}

// Without the start diagnostics a patch and its connect commands log nothing.
TEST_F(AudioDspTest, NoTemplateLinesWithoutTheStartDiagnostics) {
    ASSERT_EQ(gk_audio_start_diag_enabled(), 0);
    const uint32_t in = guest_string("In"), out = guest_string("Out");
    put_commands(kCmds, {{257, in, 1, 0, 0}, {257, out, 1, 1, 0}, {260, 0, in, 0, 0, out, 0}, {0}});
    ::testing::internal::CaptureStderr();
    const Item t = create_patch(kCmds);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(rec(t), nullptr);
    EXPECT_EQ(err.find("[audio-template"), std::string::npos) << err;
}

TEST_F(AudioDspTest, CommandLimitsAndCapacities) {
    // 512 commands are read (a jump counts); the 513th is not.
    std::vector<std::vector<uint32_t>> cmds(510, {300});
    cmds.push_back({0xFFFFFFFEu, kCmds + 0x10000});
    put_commands(kCmds, cmds);
    const uint32_t port = guest_string("Late");
    put_commands(kCmds + 0x10000, {{257, port, 1, 0, 0}, {257, port, 1, 0, 0}, {0}});
    const Item t = create_patch(kCmds);
    ASSERT_NE(rec(t), nullptr);
    EXPECT_EQ(gk_patch_template(rec(t)->patch_number)->port_count, 1u) << "the 512th command is read, the 513th not";

    // A 33rd port, knob or exposed port is dropped.
    std::vector<std::vector<uint32_t>> many;
    for (uint32_t i = 0; i < 33; ++i) many.push_back({i % 3 == 0 ? 257u : i % 3 == 1 ? 258u : 259u, port, 2, 1, 7});
    many.push_back({0});
    put_commands(kCmds, many);
    const PatchTemplate* p = gk_patch_template(rec(create_patch(kCmds))->patch_number);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->port_count, 32u);
    EXPECT_EQ(p->ports[0].kind, kPatchPortOutput);
    EXPECT_EQ(p->ports[1].kind, kPatchPortKnob);
    EXPECT_EQ(p->ports[1].default_bits, 7u);
    EXPECT_EQ(p->ports[2].kind, kPatchPortExposed);
    EXPECT_EQ(p->ports[2].parts, 1u);

    // A command at an address past 0xFFFFFE4 frees the slot.
    put_commands(kCmds, {{0xFFFFFFFEu, 0xFFFFFE8u}});
    const uint32_t in_use_before = records_in_use();
    EXPECT_EQ(create_patch(kCmds), GK_AUDIO_BAD_ADDRESS);
    EXPECT_EQ(records_in_use(), in_use_before);
    uint32_t free_slots = 0;
    for (const PatchTemplate& s : g_gk_patches) free_slots += s.in_use ? 0 : 1;
    EXPECT_EQ(free_slots, kPatchSlots - 2);
}

// Define port: type 0 input, 1 output, 2 knob, anything else exposed; the
// name, part count and signal type are kept and the default stays 0.
TEST_F(AudioDspTest, DefinePortTypeGivesTheKind) {
    const struct {
        uint32_t type;
        uint8_t kind;
    } cases[] = {{0, kPatchPortInput}, {1, kPatchPortOutput}, {2, kPatchPortKnob}, {3, kPatchPortExposed},
                 {0xFFFFFFFFu, kPatchPortExposed}};
    std::vector<std::vector<uint32_t>> cmds;
    for (uint32_t i = 0; i < std::size(cases); ++i)
        cmds.push_back({257, guest_string("Port" + std::to_string(i)), 3 + i, cases[i].type, 40 + i, 0x3F800000u});
    cmds.push_back({0});
    put_commands(kCmds, cmds);
    const PatchTemplate* p = gk_patch_template(rec(create_patch(kCmds))->patch_number);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->port_count, std::size(cases));
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        const PatchPort& port = p->ports[i];
        EXPECT_EQ(port.kind, cases[i].kind) << "type " << cases[i].type;
        EXPECT_STREQ(port.name, ("Port" + std::to_string(i)).c_str());
        EXPECT_EQ(port.parts, 3 + i);
        EXPECT_EQ(port.signal_type, 40 + i);
        EXPECT_EQ(port.default_bits, 0u) << "word 5 is not a default for a port";
        EXPECT_EQ(port.exposed, 0u);
    }
}

// Define knob: the name and part count, word 3 the signal type and word 4
// the default's bits.
TEST_F(AudioDspTest, DefineKnobKeepsItsSignalTypeAndDefaultApart) {
    put_commands(kCmds, {{258, guest_string("Freq"), 2, 5, 0x3F800000u, 7}, {0}});
    const PatchTemplate* p = gk_patch_template(rec(create_patch(kCmds))->patch_number);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->port_count, 1u);
    const PatchPort& knob = p->ports[0];
    EXPECT_STREQ(knob.name, "Freq");
    EXPECT_EQ(knob.kind, kPatchPortKnob);
    EXPECT_EQ(knob.parts, 2u);
    EXPECT_EQ(knob.signal_type, 5u);
    EXPECT_EQ(knob.default_bits, 0x3F800000u);
}

// A template item that cannot be made (every item record taken) gives its
// slot back: the refusal keeps no slot.
TEST_F(AudioDspTest, APatchWithoutARecordKeepsNoSlot) {
    auto slots_in_use = [] {
        uint32_t n = 0;
        for (const PatchTemplate& s : g_gk_patches) n += s.in_use ? 1 : 0;
        return n;
    };
    const uint32_t before = slots_in_use();
    std::vector<Item> fill;
    for (Item t; (t = gk_mint_item("fill", GK_CTYPE_TEMPLATE, 0, 0, 0)) != 0;) fill.push_back(t);
    ASSERT_EQ(records_in_use(), GK_ITEM_RECORDS);
    g_.poke32(kCmds, 0);
    EXPECT_EQ(create_patch(kCmds), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(slots_in_use(), before);
    for (const Item t : fill) gk_DeleteItem(t);
}

// The name is read up to the end tag: a name pair after it is not the list's.
TEST_F(AudioDspTest, APatchNameAfterTheEndTagIsNotRead) {
    const uint32_t name = guest_string("kept"), stray = guest_string("stray");
    poke_list(kList, {{GK_TAG_NAME, name}, {0, 0}, {GK_TAG_NAME, stray}});
    const Item t = create_patch(0, kList);
    ASSERT_NE(rec(t), nullptr);
    EXPECT_EQ(rec(t)->name_word, name);
}

// Sixteen tag pairs are read (a jump counts): a name in the 16th pair is
// the patch's, one in the 17th is not.
TEST_F(AudioDspTest, APatchNameIsReadUpToTheSixteenthPair) {
    const uint32_t name = guest_string("late name");
    for (const uint32_t pairs_before : {14u, 15u, 16u}) {
        SCOPED_TRACE(pairs_before);
        std::vector<std::pair<uint32_t, uint32_t>> list(pairs_before, {0x7777u, 0});
        list[0] = {0xFFFFFFFEu, kList + 8};
        list.push_back({GK_TAG_NAME, name});
        list.push_back({0, 0});
        poke_list(kList, list);
        const Item t = create_patch(0, kList);
        ASSERT_NE(rec(t), nullptr);
        EXPECT_EQ(rec(t)->name_word, pairs_before < 16 ? name : 0u);
        EXPECT_EQ(gk_DeleteItem(t), 0u);
    }
}

// Command lists start at any address but 0, which is no list whatever
// guest memory holds there.
TEST_F(AudioDspTest, ACommandListAtAddressOneIsReadAndAtZeroIsNone) {
    const uint32_t block = guest_string("osc");
    put_commands(kCmds, {{256, block, 0x4321}, {0}});
    g_.poke32(0, 0xFFFFFFFEu);
    g_.poke32(4, kCmds);
    const Item none = create_patch(0);
    for (uint32_t i = 0; i < 8; ++i) g_.poke8(i, 0);
    put_commands(1, {{256, block, 0x4321}, {0}});
    const Item one = create_patch(1);
    for (uint32_t i = 1; i < 1 + 2 * 28; ++i) g_.poke8(i, 0);
    ASSERT_NE(rec(none), nullptr);
    ASSERT_NE(rec(one), nullptr);
    EXPECT_EQ(gk_patch_template(rec(none)->patch_number)->block_count, 0u);
    const PatchTemplate* p = gk_patch_template(rec(one)->patch_number);
    ASSERT_EQ(p->block_count, 1u);
    EXPECT_STREQ(p->blocks[0].name, "osc");
    EXPECT_EQ(p->blocks[0].template_item, 0x4321u);
    EXPECT_STREQ(p->blocks[0].template_name, "") << "no template item behind it";
}

TEST_F(AudioDspTest, SlotsNamesAndTheSeventeenthTemplate) {
    const uint32_t name = guest_string("engine patch");
    poke_list(kList, {{0xFFFFFFFFu, 0}, {0xFFFFFFFEu, kList + 0x100}});
    poke_list(kList + 0x100, {{1, name}, {0, 0}});
    const uint32_t block = guest_string("osc"), tmpl_name = guest_string("Square.dsp");
    const Item square = m2_guest_audio_load_ins_template(ctx(), tmpl_name, 0);
    put_commands(kCmds, {{256, block, square}, {262, 0x55}, {262, 0x66}, {0}});
    const Item first = create_patch(kCmds, kList);
    ASSERT_NE(rec(first), nullptr);
    EXPECT_EQ(rec(first)->name_word, name);
    const PatchTemplate* p = gk_patch_template(rec(first)->patch_number);
    EXPECT_STREQ(p->blocks[0].name, "osc");
    EXPECT_STREQ(p->blocks[0].template_name, "Square.dsp");
    EXPECT_EQ(p->blocks[0].template_item, square);
    EXPECT_EQ(p->coherence, 0x66u) << "the last coherence word wins";
    for (uint32_t i = 1; i < kPatchSlots; ++i) ASSERT_NE(rec(create_patch(0)), nullptr) << i;
    EXPECT_EQ(create_patch(0), GK_AUDIO_NO_RECORD);
    // A patch number outside 1..16 names no slot: every slot stays taken and
    // the mixer graph is not told of a change.
    const uint32_t rev = gk_mix_graph_rev.load();
    for (uint32_t none : {0u, kPatchSlots + 1}) gk_audio_patch_release(none);
    EXPECT_EQ(gk_mix_graph_rev.load(), rev);
    for (uint32_t id = 1; id <= kPatchSlots; ++id) EXPECT_NE(gk_patch_template(id), nullptr) << id;
    // A released slot is free again, and the mixer graph is told to look again.
    gk_audio_patch_release(rec(first)->patch_number);
    EXPECT_EQ(gk_patch_template(rec(first)->patch_number), nullptr);
    EXPECT_NE(gk_mix_graph_rev.load(), rev);
}

// A name word of 0 is no name, whatever guest memory holds at address 0;
// any other address is read, the lowest ones too.
TEST_F(AudioDspTest, ANameWordOfZeroIsNoName) {
    g_.poke_bytes(0, "Xone", 5);
    put_commands(kCmds, {{257, 0, 1, 0, 0}, {257, 1, 1, 0, 0}, {0}});
    const Item t = create_patch(kCmds);
    g_.poke_bytes(0, "\0\0\0\0", 4);
    ASSERT_NE(rec(t), nullptr);
    const PatchTemplate* p = gk_patch_template(rec(t)->patch_number);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->port_count, 2u);
    EXPECT_STREQ(p->ports[0].name, "");
    EXPECT_STREQ(p->ports[1].name, "one");
}

// A name is read no further than the end of guest memory: one in its last
// byte keeps that byte, and one starting past the end is empty.
TEST_F(AudioDspTest, ANameStopsAtTheEndOfGuestMemory) {
    g_.poke_bytes(0x0FFFFFFF, "A", 1);
    put_commands(kCmds, {{257, 0x0FFFFFFF, 1, 0, 0}, {257, 0x10000000, 1, 0, 0}, {256, 0x0FFFFFFF, 0}, {0}});
    const Item t = create_patch(kCmds);
    ASSERT_NE(rec(t), nullptr);
    const PatchTemplate* p = gk_patch_template(rec(t)->patch_number);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->port_count, 2u);
    EXPECT_STREQ(p->ports[0].name, "A");
    EXPECT_STREQ(p->ports[1].name, "");
    ASSERT_EQ(p->block_count, 1u);
    EXPECT_STREQ(p->blocks[0].name, "A");
}

// A tag list may start at any address from 1 up to the last whole pair of
// guest memory; 0 is no list and one byte further is refused unread.
TEST_F(AudioDspTest, PatchTagListsFromAddressOneToTheLastPair) {
    const uint32_t name = guest_string("edge patch");
    struct Case {
        uint32_t list, name_word;
    } cases[] = {{1, name}, {0x0FFFFFF8u, name}, {0x0FFFFFF9u, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        g_.poke32(c.list, GK_TAG_NAME);
        if (c.list <= 0x0FFFFFF8u) g_.poke32(c.list + 4, name);  // the last one has no room for its value
        if (c.list < 0x0FFFFFF8u) g_.poke32(c.list + 8, 0);
        const Item t = create_patch(0, c.list);
        ASSERT_NE(rec(t), nullptr);
        EXPECT_EQ(rec(t)->name_word, c.name_word);
        for (uint32_t i = 0; i < 12 && c.list + i < 0x10000000u; ++i) g_.poke8(c.list + i, 0);
    }
}

TEST_F(AudioDspTest, FolioFiveServesOnlyOrdinalZero) {
    ctx()->r[3] = 0;
    ctx()->r[4] = 0;
    recomp_call_selector(ctx(), 5, 0, 0x1c100);
    EXPECT_NE(rec(ctx()->r[3]), nullptr);
    EXPECT_EQ(m2_selector_observed(5, 0, nullptr, nullptr), 1u);
    recomp_call_selector(ctx(), 5, 7, 0x1c104);
    EXPECT_EQ(m2_selector_observed(5, 7, nullptr, nullptr), 0u) << "reached only";
    EXPECT_EQ(recomp_call_audiopatch_dispatch(ctx(), 1023, 0), 0u);
    PPCContext foreign{};
    EXPECT_EQ(recomp_call_audiopatch_dispatch(&foreign, 0, 0), 1u);
    EXPECT_EQ(foreign.r[3], GK_AUDIO_BAD_ITEM);
}

// The patch in the last slot resolves its ports like the first.
TEST_F(AudioDspTest, ThePatchInTheLastSlotResolvesItsPorts) {
    for (uint32_t i = 1; i < kPatchSlots; ++i) ASSERT_NE(rec(create_patch(0)), nullptr) << i;
    put_commands(kCmds, {{258, guest_string("Gain"), 2, 0, 0}, {0}});
    const Item last = create_patch(kCmds);
    ASSERT_NE(rec(last), nullptr);
    ASSERT_EQ(rec(last)->patch_number, kPatchSlots);
    uint32_t kind = 0, parts = 0;
    EXPECT_EQ(gk_find_audio_port(rec(make_instrument(last)), "Gain", &kind, &parts), 0u);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(parts, 2u);
}

TEST_F(AudioDspTest, PatchPortsResolveThroughTheTemplate) {
    const uint32_t gain = guest_string("Gain"), in = guest_string("In"), fifo = guest_string("Samples");
    const uint32_t f32_half = 0x3F000000u;
    put_commands(kCmds, {{258, gain, 2, 0, f32_half}, {257, in, 1, 0}, {259, fifo, guest_string("b"),
                          guest_string("InFIFO")}, {0}});
    const Item t = create_patch(kCmds);
    const Item inst = make_instrument(t);
    uint32_t kind = 0, parts = 0;
    EXPECT_EQ(gk_find_audio_port(rec(inst), "GAIN", &kind, &parts), 0u);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(parts, 2u);
    EXPECT_EQ(gk_find_audio_port(rec(inst), "Out", &kind, &parts), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(gk_find_audio_port(rec(inst), "", &kind, &parts), GK_AUDIO_BAD_PORT) << "no port past the last";
    float value = 0;
    EXPECT_EQ(gk_audio_patch_knob_default(rec(t)->patch_number, "gain", &value), 1);
    EXPECT_EQ(value, 0.5f);
    EXPECT_EQ(gk_audio_patch_knob_default(rec(t)->patch_number, "In", &value), 0);
    // A resource matches by name, kind and part count together.
    const PatchTemplate* p = gk_patch_template(rec(t)->patch_number);
    EXPECT_EQ(gk_patch_has_resource(p, "gain", kPatchPortKnob, 2), 1);
    EXPECT_EQ(gk_patch_has_resource(p, "Samples", kPatchPortExposed, 1), 1);
    EXPECT_EQ(gk_patch_has_resource(p, "Gain", kPatchPortKnob, 1), 0);
    EXPECT_EQ(gk_patch_has_resource(p, "Gain", kPatchPortInput, 2), 0);
    EXPECT_EQ(gk_patch_has_resource(p, "Pitch", kPatchPortKnob, 2), 0);
    EXPECT_EQ(gk_patch_has_resource(p, nullptr, kPatchPortKnob, 2), 0);
    EXPECT_EQ(gk_patch_has_resource(nullptr, "Gain", kPatchPortKnob, 2), 0);
    EXPECT_EQ(gk_patch_has_resource(p, "", 0, 0), 0) << "no resource past the last";

    // A knob made on the patch instrument starts at the patch's default.
    const Item knob = gk_CreateItemVA(GK_CTYPE_KNOB, 12, gain, 17, inst, 0, 0, 0);
    ASSERT_NE(rec(knob), nullptr);
    EXPECT_EQ(rec(knob)->knob_values[1], 0.5f);

    const Item empty = make_instrument(create_patch(0));
    EXPECT_EQ(gk_find_audio_port(rec(empty), "Gain", &kind, &parts), GK_AUDIO_BAD_PORT) << "a patch without ports";
    // A patch number with no template behind it names no patch.
    const uint32_t freed = rec(empty)->patch_number;
    ASSERT_EQ(gk_DeleteItem(rec(empty)->template_item), 0u);
    for (const uint32_t number : {0u, freed, kPatchSlots + 1}) {
        kind = parts = 7;
        EXPECT_EQ(gk_audio_patch_find_port(number, "Gain", &kind, &parts), GK_AUDIO_BAD_ITEM) << number;
        EXPECT_EQ(kind + parts, 14u) << number;
    }
}

// Random command lists: self-jumps, edge addresses and long names never
// hang, stay within the tables, and a refused list frees its slot.
TEST_F(AudioDspTest, RandomCommandLists) {
    std::mt19937 rng(122);
    std::string long_name(200, 'n');
    const uint32_t name = guest_string(long_name.substr(0, 90));
    g_.poke_bytes(0x0FFFFFF0, "edge", 4);  // a name with no end before guest memory does
    const uint32_t words[] = {0, 1, 255, 256, 257, 258, 259, 260, 261, 262, 263, 0xFFFFFFFEu, 0xFFFFFFFFu,
                              name, 0x0FFFFFF0, 0x0FFFFFFF, kCmds, kCmds + 28, 0xFFFFFE4u, 0xFFFFFE8u};
    for (int round = 0; round < 80; ++round) {
        const uint32_t at = round % 7 == 0 ? 0xFFFFFE4u - 28 * (rng() % 3) : kCmds;
        for (uint32_t i = 0; i < 40 * 7 && at + 4 * i + 4 <= 0x10000000u; ++i)
            g_.poke32(at + 4 * i, words[rng() % std::size(words)]);
        const uint32_t rc = create_patch(at);
        if (const GuestItemRecord* r = rec(rc)) {
            const PatchTemplate* p = gk_patch_template(r->patch_number);
            ASSERT_NE(p, nullptr);
            EXPECT_LE(p->port_count, kPatchPorts);
            EXPECT_LE(p->block_count, kPatchBlocks);
            EXPECT_LE(p->connection_count, kPatchConnections);
            EXPECT_LE(p->constant_count, kPatchConstants);
            for (uint32_t i = 0; i < p->port_count; ++i) EXPECT_LT(std::strlen(p->ports[i].name), kPatchNameChars);
            gk_DeleteItem(rc);
        } else {
            EXPECT_EQ(rc, GK_AUDIO_BAD_ADDRESS) << round;
        }
        for (const PatchTemplate& slot : g_gk_patches) ASSERT_EQ(slot.in_use, 0) << round;
    }
}

}  // namespace
