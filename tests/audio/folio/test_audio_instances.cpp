// DSPP instances and patch graphs: template files through the catalog,
// resource initialisation, knob replay, the kernel program, constants,
// external words and wiring of patch graphs, FIFO resolution and the
// conversion of values into data words.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

#include "audio/folio/audio_item_state.h"
#include "tests/audio/folio/audio_dsp_fixture.h"

namespace {

using audiot::address_of;
using audiot::AudioDspTest;
using audiot::DsppFile;
using audiot::DsppInit;
using audiot::DsppProgram;
using audiot::DsppRes;
namespace dasm = audiot::dasm;

constexpr uint32_t kCmds = 0x40000;

// Data words of the shared space in use (the kernel program's among them).
uint32_t used_words() {
    auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    uint32_t n = 0;
    for (uint32_t i = 0; space && i < DSPP_DATA_WORDS; ++i) n += space->data_used[i] ? 1 : 0;
    return n;
}

// Loads the kernel program into the shared space; the words it holds.
uint32_t kernel_words() {
    dspp_sim_space_ensure_kernel(gk_audio_shared_space());
    return used_words();
}

TEST(AudioSignalWords, ConversionPerSignalType) {
    const float two31 = 2147483648.0f;
    struct Case {
        float value;
        uint32_t type, multiplier;
        int32_t word;
    } cases[] = {
        {1.0f, 0, 1, 32767},   {-2.0f, 0, 1, -32768},    {0.5f, 0, 1, 16384},   {-0.5f, 1, 1, 0},
        {1.5f, 1, 1, 49152},   {1.0f, 2, 1, 1},          {1.0f, 2, 0, 1},       {440.0f, 2, 1, 653},
        {440.0f, 2, 2, 1307},  {1.0f, 3, 1, 380},        {44100.0f, 4, 1, 32768}, {100.0f, 5, 1, 100},
        {1.0f, 6, 1, 0},       {two31 / 32768.0f, 0, 1, 32767}, {-two31 / 32768.0f, 0, 1, -32768},
        {NAN, 0, 1, 0},        {1.99995f, 5, 1, 1},      {2.0f, 5, 1, 2},       {40000.0f, 5, 1, 32767},
        {-40000.0f, 5, 1, -32768},
        // Each type's clamp at both ends of its range.
        {-30000.0f, 2, 1, -32768}, {30000.0f, 2, 1, 32767}, {-100.0f, 3, 1, -32768}, {100.0f, 3, 1, 32767},
        {-1.0f, 4, 1, 0},          {90000.0f, 4, 1, 65535}, {2.0f, 1, 1, 65535},
    };
    for (const Case& c : cases) {
        const uint16_t w = gk_patch_graph_signal_raw(c.value, c.type, c.multiplier);
        const int32_t got = (c.type == 1 || c.type == 4) ? int32_t{w} : int32_t{static_cast<int16_t>(w)};
        EXPECT_EQ(got, c.word) << c.value << " type " << c.type;
    }
}

TEST_F(AudioDspTest, InstanceGetsDefaultsThenInitialValuesAtCreation) {
    put_kernel();
    DsppProgram p;
    p.code = {dasm::kSleep};
    p.resources = {{"Amplitude", DSPP_KIND_KNOB, 2, 1, 0, 0, 0x1234},
                   {"Output", DSPP_KIND_OUTPUT, 1, 2, 0, 0, 7},
                   {"Phase", DSPP_KIND_DATA, 3, 1, 0, 0, 9}};
    p.inits = {{1, 0, {5}}, {2, 2, {1, 2, 3, 4}}};
    put_program("noise.dsp", p);
    // The instrument takes the item table's first record, which is inside the table.
    const Item placeholder = make_template("NOISE.DSP");
    const Item tmpl = make_template("NOISE.DSP");
    ASSERT_EQ(gk_DeleteItem(placeholder), 0u);
    const Item inst = make_instrument(tmpl);
    ASSERT_EQ(rec(inst), &g_gk.items[0]);
    ASSERT_EQ(gk_dsp_sim_create_for(rec(inst), inst), 0);
    DsppSim* sim = sim_of(inst);
    ASSERT_NE(sim, nullptr);
    const uint32_t amp = address_of(sim, "Amplitude"), out = address_of(sim, "Output"),
                   phase = address_of(sim, "Phase");
    EXPECT_EQ(dspp_sim_peek_data(sim, amp), 5) << "the init list after the default";
    EXPECT_EQ(dspp_sim_peek_data(sim, amp + 1), 0x1234);
    EXPECT_EQ(dspp_sim_peek_data(sim, out), 0) << "start-only resources wait for a start";
    EXPECT_EQ(dspp_sim_peek_data(sim, phase + 2), 9);

    // Pokes without an instrument or a knob name, and an instance for a
    // record outside the item table, change nothing.
    gk_dsp_poke_knob(nullptr, inst, "Amplitude", 0, 0.5f);
    gk_dsp_poke_knob(rec(inst), inst, nullptr, 0, 0.5f);
    EXPECT_EQ(dspp_sim_peek_data(sim, amp), 5);
    // Nor does a part past the knob's words: the word after them stays.
    gk_dsp_poke_knob(rec(inst), inst, "Amplitude", 2, 0.5f);
    EXPECT_EQ(dspp_sim_peek_data(sim, amp + 2), 0);
    GuestItemRecord outside = *rec(inst);
    outside.dspp_handle = nullptr;
    EXPECT_NE(gk_dsp_sim_create_for(&outside, inst), 0);
    EXPECT_EQ(outside.dspp_handle, nullptr);
    EXPECT_NE(gk_dsp_sim_create_for(nullptr, inst), 0);
    gk_dsp_sim_initialize_resources(sim, 2);
    EXPECT_EQ(dspp_sim_peek_data(sim, out), 7);
    EXPECT_EQ(dspp_sim_peek_data(sim, phase), 1);
    EXPECT_EQ(dspp_sim_peek_data(sim, phase + 2), 3) << "stops at the resource's part count";
    EXPECT_EQ(dspp_sim_peek_data(sim, phase + 3), 0);

    EXPECT_EQ(gk_any_started_dsp_sim(), nullptr);
    rec(inst)->voices_active = 1;
    EXPECT_EQ(gk_any_started_dsp_sim(), sim);
    EXPECT_EQ(gk_DeleteItem(inst), 0u);
    EXPECT_EQ(gk_any_started_dsp_sim(), nullptr);
}

// An initial-value list claiming more values than a block holds writes the
// block's 128 and no more: the words after them keep the resource's default,
// whatever follows the block in the template.
TEST_F(AudioDspTest, AnInitialValueListPastTheBlocksValuesStopsAtItsLast) {
    DsppProgram p;
    p.code = {dasm::kSleep};
    p.resources = {{"Table", DSPP_KIND_DATA, 300, 1, 0, 0, 0x55}};
    std::vector<uint32_t> values(DSPP_MAX_INIT_VALUES);
    for (uint32_t v = 0; v < values.size(); ++v) values[v] = 0x100 + v;
    p.inits = {{1, 0, values}};
    DsppTemplate t = parsed(p);
    ASSERT_EQ(t.init_count, 1u);
    t.inits[0].count = 200;
    t.inits[1] = DsppInitBlock{0x7777, 0x6666, 0x5555, {0x4444}};  // past the count: never a block of its own
    DsppSim* sim = dspp_sim_create(&t);
    ASSERT_NE(sim, nullptr);
    const uint32_t table = address_of(sim, "Table");
    gk_dsp_sim_initialize_resources(sim, 1);
    EXPECT_EQ(dspp_sim_peek_data(sim, table), 0x100);
    EXPECT_EQ(dspp_sim_peek_data(sim, table + 127), 0x17F) << "the block's last value";
    for (const uint32_t at : {128u, 129u, 131u, 199u, 299u}) EXPECT_EQ(dspp_sim_peek_data(sim, table + at), 0x55) << at;
    dspp_sim_destroy(sim);
}

// An initial-value list for a resource that got no address (a kind the
// simulator places nowhere) writes no data word of the instance.
TEST_F(AudioDspTest, InitialValuesOfAnUnplacedResourceWriteNothing) {
    put_kernel();
    DsppProgram p;
    p.code = {dasm::kSleep};
    p.resources = {{"Odd", 20, 2}, {"Amplitude", DSPP_KIND_KNOB, 1, 1, 0, 0, 0x1234}};
    p.inits = {{1, 0, {0x5A5A, 0x6B6B}}};
    put_program("noise.dsp", p);
    const Item inst = make_instrument(make_template("noise.dsp"));
    ASSERT_EQ(gk_dsp_sim_create_for(rec(inst), inst), 0);
    const DsppSim* sim = sim_of(inst);
    EXPECT_EQ(dspp_sim_peek_data(sim, address_of(sim, "Amplitude")), 0x1234);
    for (uint32_t a = 0; a < DSPP_DATA_WORDS; ++a) {
        const uint16_t w = dspp_sim_peek_data(sim, a);
        EXPECT_TRUE(w != 0x5A5A && w != 0x6B6B) << "word " << a;
    }
}

// A resource is found by its name, in any case, on an instance; no
// instance, no name or a name the program lacks finds none.
TEST_F(AudioDspTest, AResourceIsFoundByNameOnAnInstanceOnly) {
    put_kernel();
    DsppProgram p;
    p.code = {dasm::kSleep};
    p.resources = {{"Odd", DSPP_KIND_DATA, 1}, {"Amplitude", DSPP_KIND_KNOB, 1}};
    put_program("noise.dsp", p);
    const Item inst = make_instrument(make_template("noise.dsp"));
    ASSERT_EQ(gk_dsp_sim_create_for(rec(inst), inst), 0);
    const DsppSim* sim = sim_of(inst);
    const DsppResource* amp = gk_dsp_find_resource(sim, "amplitude");
    ASSERT_NE(amp, nullptr);
    EXPECT_STREQ(amp->name, "Amplitude");
    EXPECT_EQ(amp->kind, DSPP_KIND_KNOB);
    EXPECT_EQ(gk_dsp_find_resource(sim, "Output"), nullptr);
    EXPECT_EQ(gk_dsp_find_resource(sim, nullptr), nullptr);
    EXPECT_EQ(gk_dsp_find_resource(nullptr, "Amplitude"), nullptr);
}

// A template of a patch or of a mixer, one without a name or one the
// catalog does not list, gets no instance even when a program of that name
// is on disc; nor does an instrument whose template is gone.
TEST_F(AudioDspTest, PatchMixerAndNamelessTemplatesMakeNoInstance) {
    put_kernel();
    DsppProgram p;
    p.code = {dasm::kSleep};
    put_program("noise.dsp", p);
    put_program("custom.dsp", p);
    struct Case {
        const char* what;
        std::string name;
        uint16_t patch_number;
        uint32_t mixer_spec;
        int32_t rc;
    } cases[] = {
        {"plain", "noise.dsp", 0, 0, 0},
        {"patch", "noise.dsp", 1, 0, -1},
        {"mixer", "noise.dsp", 0, 0x00020001, -1},
        {"nameless", "", 0, 0, -1},
        {"outside the catalog", "custom.dsp", 0, 0, -1},
    };
    for (const Case& c : cases) {
        const Item tmpl = make_template(c.name, c.mixer_spec);
        rec(tmpl)->patch_number = c.patch_number;
        const Item inst = make_instrument(tmpl);
        ASSERT_NE(rec(inst), nullptr) << c.what;
        EXPECT_EQ(gk_dsp_sim_create_for(rec(inst), inst), c.rc) << c.what;
        EXPECT_EQ(rec(inst)->dspp_handle != nullptr, c.rc == 0) << c.what;
    }
    const Item orphan = make_instrument(make_template("noise.dsp"));
    ASSERT_NE(rec(orphan), nullptr);
    rec(orphan)->template_item = 0;
    EXPECT_EQ(gk_dsp_sim_create_for(rec(orphan), orphan), -1) << "no template";
    EXPECT_EQ(rec(orphan)->dspp_handle, nullptr);
}

TEST_F(AudioDspTest, KnobReplayKeepsTheLaterSerial) {
    put_kernel();
    DsppProgram p;
    p.code = {dasm::kSleep};
    p.resources = {{"Frequency", DSPP_KIND_KNOB, 1, 0, 0, 0, 0, 2}, {"Amplitude", DSPP_KIND_KNOB, 1}};
    put_program("square.dsp", p);
    const uint32_t freq = guest_string("Frequency");
    auto set = [&](Item knob, float v, uint64_t serial) {
        rec(knob)->knob_values[0] = v;
        rec(knob)->knob_set[0] = 1;
        tessel::audio::item_state(*rec(knob)).knob_serials[0] = serial;
    };
    // The later set wins whichever of the two knobs' records comes first.
    for (const bool later_in_first_record : {false, true}) {
        SCOPED_TRACE(later_in_first_record);
        const Item inst = m2_guest_audio_load_instrument(ctx(), guest_string("square.dsp"), 2, 0);
        const Item first = gk_CreateItemVA(GK_CTYPE_KNOB, 12, freq, 17, inst, 0, 0, 0);
        const Item second = gk_CreateItemVA(GK_CTYPE_KNOB, 12, freq, 17, inst, 0, 0, 0);
        ASSERT_TRUE(rec(first) && rec(second));
        ASSERT_LT(rec(first), rec(second));
        set(later_in_first_record ? first : second, 440.0f, 9);
        set(later_in_first_record ? second : first, 100.0f, 4);
        ASSERT_EQ(gk_dsp_sim_create_for(rec(inst), inst), 0);
        EXPECT_EQ(dspp_sim_peek_data(sim_of(inst), address_of(sim_of(inst), "Frequency")), 1307)
            << "440 Hz on a divider-2 instrument, from the later knob";
    }
}

// A knob in the item table's first record is replayed like any other.
TEST_F(AudioDspTest, AKnobInTheFirstRecordIsReplayed) {
    put_kernel();
    DsppProgram p;
    p.code = {dasm::kSleep};
    p.resources = {{"Amplitude", DSPP_KIND_KNOB, 1}};
    put_program("square.dsp", p);
    const Item placeholder = make_template("square.dsp");
    ASSERT_EQ(rec(placeholder), &g_gk.items[0]);
    const Item inst = make_instrument(make_template("square.dsp"));
    ASSERT_EQ(gk_DeleteItem(placeholder), 0u);
    const Item knob = gk_CreateItemVA(GK_CTYPE_KNOB, 12, guest_string("Amplitude"), 17, inst, 0, 0, 0);
    ASSERT_EQ(rec(knob), &g_gk.items[0]);
    rec(knob)->knob_values[0] = 0.5f;
    rec(knob)->knob_set[0] = 1;
    ASSERT_EQ(gk_dsp_sim_create_for(rec(inst), inst), 0);
    EXPECT_EQ(dspp_sim_peek_data(sim_of(inst), address_of(sim_of(inst), "Amplitude")), 0x4000);
}

// Only the instrument's own knobs are replayed into its new instance: a set
// knob of another instrument of the same program is not, and does not
// outrank the instrument's own.
TEST_F(AudioDspTest, AnotherInstrumentsKnobIsNotReplayed) {
    put_kernel();
    DsppProgram p;
    p.code = {dasm::kSleep};
    p.resources = {{"Amplitude", DSPP_KIND_KNOB, 1}};
    put_program("square.dsp", p);
    const Item other = make_instrument(make_template("square.dsp"));
    const Item inst = make_instrument(make_template("square.dsp"));
    const Item knob = gk_CreateItemVA(GK_CTYPE_KNOB, 12, guest_string("Amplitude"), 17, other, 0, 0, 0);
    ASSERT_NE(rec(knob), nullptr);
    rec(knob)->knob_values[0] = 0.5f;
    rec(knob)->knob_set[0] = 1;
    ASSERT_EQ(gk_dsp_sim_create_for(rec(inst), inst), 0);
    EXPECT_EQ(dspp_sim_peek_data(sim_of(inst), address_of(sim_of(inst), "Amplitude")), 0) << "untouched";
    ASSERT_EQ(gk_dsp_sim_create_for(rec(other), other), 0);
    EXPECT_EQ(dspp_sim_peek_data(sim_of(other), address_of(sim_of(other), "Amplitude")), 0x4000);

    // Nor does a later set of another instrument's knob of the same name
    // supersede the instrument's own earlier one.
    const Item third = make_instrument(make_template("square.dsp"));
    const Item fourth = make_instrument(make_template("square.dsp"));
    const Item own = gk_CreateItemVA(GK_CTYPE_KNOB, 12, guest_string("Amplitude"), 17, third, 0, 0, 0);
    const Item foreign = gk_CreateItemVA(GK_CTYPE_KNOB, 12, guest_string("Amplitude"), 17, fourth, 0, 0, 0);
    ASSERT_TRUE(rec(own) && rec(foreign));
    auto set = [&](Item k, float v, uint64_t serial) {
        rec(k)->knob_values[0] = v;
        rec(k)->knob_set[0] = 1;
        tessel::audio::item_state(*rec(k)).knob_serials[0] = serial;
    };
    set(own, 0.5f, 3);
    set(foreign, 0.25f, 8);
    ASSERT_EQ(gk_dsp_sim_create_for(rec(third), third), 0);
    EXPECT_EQ(dspp_sim_peek_data(sim_of(third), address_of(sim_of(third), "Amplitude")), 0x4000) << "its own 0.5";
    ASSERT_EQ(gk_dsp_sim_create_for(rec(fourth), fourth), 0);
    EXPECT_EQ(dspp_sim_peek_data(sim_of(fourth), address_of(sim_of(fourth), "Amplitude")), 0x2000) << "its own 0.25";
}

TEST_F(AudioDspTest, KernelProgramIsLoadedOnceForImports) {
    put_kernel();
    DsppProgram p;
    p.code = {dasm::kSleep};
    p.resources = {{"gMixer", DSPP_KIND_DATA, 2, DSPP_RES_IMPORTED}};
    put_program("line_out.dsp", p);
    const Item a = dsp_instrument("line_out.dsp");
    const Item b = dsp_instrument("line_out.dsp");
    ASSERT_EQ(gk_dsp_sim_create_for(rec(a), a), 0);
    auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    ASSERT_NE(space, nullptr);
    DsppSim* kernel = space->kernel;
    ASSERT_NE(kernel, nullptr);
    ASSERT_EQ(gk_dsp_sim_create_for(rec(b), b), 0);
    EXPECT_EQ(space->kernel, kernel) << "loaded once";
}

TEST_F(AudioDspTest, UnresolvableImportAndRefusedFiles) {
    DsppProgram p;
    p.code = {dasm::kSleep};
    p.resources = {{"gMixer", DSPP_KIND_DATA, 2, DSPP_RES_IMPORTED}};
    put_program("tapoutput.dsp", p);  // no kernel file in this folder
    const Item inst = dsp_instrument("tapoutput.dsp");
    EXPECT_EQ(gk_dsp_sim_create_for(rec(inst), inst), -2);
    EXPECT_EQ(rec(inst)->dspp_handle, nullptr);

    put_kernel();
    put_template("add.dsp", {});
    put_template("triangle.dsp", std::vector<uint8_t>(65537, 0));
    put_template("timesplus.dsp", DsppFile(p).bytes());
    uint8_t* bytes = nullptr;
    size_t size = 0;
    EXPECT_EQ(gk_read_dsp_template_file("add.dsp", &bytes, &size), -1) << "0 bytes";
    EXPECT_EQ(gk_read_dsp_template_file("triangle.dsp", &bytes, &size), -1) << "65,537 bytes";
    EXPECT_EQ(gk_read_dsp_template_file("../x", &bytes, &size), -1);
    EXPECT_EQ(bytes, nullptr);

    struct Case {
        const char* name;
        int32_t rc;
    } cases[] = {{"add.dsp", -1}, {"triangle.dsp", -1}, {"../x", -1}, {"TIMESPLUS_NOCLIP.DSP", -2}};
    for (const Case& c : cases) {
        const Item i = dsp_instrument(c.name);
        EXPECT_EQ(gk_dsp_sim_create_for(rec(i), i), c.rc) << c.name;
    }
    // A template of a mixer or a patch is no DSP template.
    const Item mixer = make_instrument(make_template("timesplus.dsp", 0x01010000u));
    EXPECT_EQ(gk_dsp_sim_create_for(rec(mixer), mixer), -1);
}

// Malformed template files fail creation and leave the space as it was.
TEST_F(AudioDspTest, MalformedFilesFailWithoutLeaks) {
    put_kernel();
    std::mt19937 rng(51);
    const std::vector<uint8_t> good = DsppFile(block()).bytes();
    const Item inst = dsp_instrument("times_256.dsp");
    const uint32_t baseline = kernel_words();
    for (int round = 0; round < 60; ++round) {
        std::vector<uint8_t> bad = good;
        const uint32_t flips = 1 + rng() % 6;
        for (uint32_t f = 0; f < flips; ++f) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
        if (round % 5 == 0) bad.resize(rng() % bad.size());
        put_template("times_256.dsp", bad);
        const int32_t rc = gk_dsp_sim_create_for(rec(inst), inst);
        EXPECT_TRUE(rc == 0 || rc == -1 || rc == -2) << round;
        gk_dsp_sim_destroy_for(rec(inst));
    }
    EXPECT_EQ(used_words(), baseline);
}

// The instance lines are switched once per process: a fresh child sets the
// switch, fails to make instances at each step up to the steps' caps, makes
// instances up to the cap of their lines, sets knobs up to theirs, and checks
// its own standard error, which it hands back on a mismatch.
TEST_F(AudioDspTest, InstanceLinesShowEachFailureAndTheWordsGivenUpToTheirCaps) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        setenv("M2_AUDIO_START_DIAG", "1", 1);
        setenv("M2_AUDIO_DSPP_DIAG_N", "2", 1);
        const int saved = dup(2);
        const std::string log = "audio_instance_lines_" + std::to_string(getpid()) + ".txt";
        if (saved < 0 || !std::freopen(log.c_str(), "w", stderr)) std::exit(2);
        auto create_times = [&](const char* name, uint32_t times) {
            const Item i = dsp_instrument(name);
            for (uint32_t k = 0; k < times; ++k) {
                gk_dsp_sim_create_for(rec(i), i);
                gk_dsp_sim_destroy_for(rec(i));
            }
        };
        DsppProgram imports;
        imports.code = {dasm::kSleep};
        imports.resources = {{"gMixer", DSPP_KIND_DATA, 2, DSPP_RES_IMPORTED}};
        put_program("tapoutput.dsp", imports);  // no kernel file yet
        create_times("tapoutput.dsp", 33);
        gk_audio_destroy_shared_space();  // forgets the kernel that failed
        DsppProgram kernel;
        kernel.code = {dasm::kSleep};
        kernel.resources = {{"gMixer", DSPP_KIND_DATA, 2, DSPP_RES_EXPORTED},
                            {"Amplitude", DSPP_KIND_DATA, 1, DSPP_RES_EXPORTED}};
        put_program("nanokernel.dsp", kernel);
        put_template("add.dsp", {});
        create_times("add.dsp", 33);
        put_template("timesplus.dsp", std::vector<uint8_t>(64, 0x41));
        create_times("timesplus.dsp", 33);
        DsppProgram p;
        p.code = {dasm::kSleep};
        p.resources = {{"Amplitude", DSPP_KIND_KNOB, 2}, {"Input", DSPP_KIND_INPUT, 1}, {"Output", DSPP_KIND_OUTPUT, 1},
                       {"Phase", DSPP_KIND_DATA, 3}};
        put_program("noise.dsp", p);
        create_times("noise.dsp", 64);
        const Item inst = dsp_instrument("noise.dsp");
        const bool made = gk_dsp_sim_create_for(rec(inst), inst) == 0;  // past the cap
        gk_dsp_poke_knob(rec(inst), inst, "Amplitude", 1, 0.5f);
        gk_dsp_poke_knob(rec(inst), inst, "Phase", 0, 0.25f);     // no knob
        gk_dsp_poke_knob(rec(inst), inst, "Amplitude", 0, 1.0f);  // past the cap
        std::fflush(stderr);
        std::ifstream in(log);
        std::string text, line;
        while (std::getline(in, line))
            if (line.rfind("[audio-dspp] ", 0) == 0 || line.rfind("[audio-alloc] ", 0) == 0) text += line + "\n";
        std::remove(log.c_str());
        std::string want;
        for (uint32_t k = 0; k < 32; ++k) want += "[audio-dspp] template=tapoutput.dsp import unresolvable -> EXTERNALREF\n";
        for (uint32_t k = 0; k < 32; ++k) want += "[audio-dspp] read failed: add.dsp\n";
        for (uint32_t k = 0; k < 32; ++k) want += "[audio-dspp] parse failed: timesplus.dsp rc=-1\n";
        for (uint32_t k = 0; k < 64; ++k)
            want += "[audio-alloc] n=" + std::to_string(k) +
                    " tpl=noise.dsp head_gMixer=0 head_Amplitude=0x2: Amplitude=0x3+2 Output=0x5+1 Phase=0x6+3\n";
        char knobs[160];
        std::snprintf(knobs, sizeof knobs,
                      "[audio-dspp] knob n=0 inst=%#x Amplitude[1] f=0.5 raw=16384\n"
                      "[audio-dspp] knob n=1 inst=%#x Phase[0] f=0.25 raw=2147483647\n",
                      inst, inst);
        want += knobs;
        const bool ok = made && text == want;
        if (!ok) {
            const std::string why = "got:\n" + text + "wanted:\n" + want;
            if (write(saved, why.data(), why.size()) < 0) std::exit(3);
        }
        std::exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

// A knob set on an instrument without an instance is logged only for a host
// mixer or patch, with the value as a signed word.
TEST_F(AudioDspTest, KnobLinesWithoutAnInstanceAreForHostInstrumentsOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [&] {
        setenv("M2_AUDIO_START_DIAG", "1", 1);
        const int saved = dup(2);
        const std::string log = "audio_host_knob_lines_" + std::to_string(getpid()) + ".txt";
        if (saved < 0 || !std::freopen(log.c_str(), "w", stderr)) std::exit(2);
        const Item plain = dsp_instrument("times_256.dsp");
        const Item mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0));
        gk_dsp_poke_knob(rec(plain), plain, "Gain", 0, 0.5f);
        gk_dsp_poke_knob(rec(mixer), mixer, "Gain", 0, 0.5f);
        gk_dsp_poke_knob(rec(mixer), mixer, "Gain", 0, -2.0f);  // clamped to the word's range
        gk_dsp_poke_knob(rec(mixer), mixer, "Gain", 0, 2.0f);
        std::fflush(stderr);
        std::ifstream in(log);
        std::string text, line;
        while (std::getline(in, line))
            if (line.rfind("[audio-dspp] knob", 0) == 0) text += line + "\n";
        std::remove(log.c_str());
        char want[256];
        std::snprintf(want, sizeof want,
                      "[audio-dspp] knob n=0 inst=%#x Gain[0] f=0.5 raw=16384\n"
                      "[audio-dspp] knob n=1 inst=%#x Gain[0] f=-2 raw=-32768\n"
                      "[audio-dspp] knob n=2 inst=%#x Gain[0] f=2 raw=32767\n",
                      mixer, mixer, mixer);
        audiot::exit_with_lines(saved, text, want);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

TEST_F(AudioDspTest, FifoResolution) {
    put_kernel();
    DsppProgram p;
    p.code = {dasm::kSleep};
    p.resources = {{"InFIFO", DSPP_KIND_FIFO_IN, 1}, {"Amplitude", DSPP_KIND_KNOB, 1}};
    put_program("sampler_16_f1.dsp", p);
    p.resources.push_back({"OutFIFO", DSPP_KIND_FIFO_OUT, 1});
    put_program("delay_f1.dsp", p);
    const Item one = dsp_instrument("sampler_16_f1.dsp");
    const Item two = dsp_instrument("delay_f1.dsp");
    ASSERT_EQ(gk_dsp_sim_create_for(rec(one), one), 0);
    ASSERT_EQ(gk_dsp_sim_create_for(rec(two), two), 0);
    uint32_t channel = 99, out = 99;
    EXPECT_EQ(gk_resolve_fifo_channel(sim_of(one), nullptr, &channel, &out), 0u);
    EXPECT_EQ(out, 0u);
    EXPECT_LT(channel, 32u);
    EXPECT_EQ(gk_resolve_fifo_channel(sim_of(two), nullptr, &channel, &out), GK_AUDIO_BAD_PORT) << "two FIFOs";
    EXPECT_EQ(gk_resolve_fifo_channel(sim_of(two), "outfifo", &channel, &out), 0u);
    EXPECT_EQ(out, 1u);
    // Every refusal leaves channel and direction cleared, whatever they held.
    struct Refusal {
        const DsppSim* sim;
        const char* name;
        uint32_t rc;
    } refusals[] = {{sim_of(two), "Amplitude", GK_AUDIO_BAD_LINK},
                    {sim_of(two), "None", GK_AUDIO_BAD_PORT},
                    {sim_of(two), nullptr, GK_AUDIO_BAD_PORT},
                    {nullptr, "None", GK_AUDIO_BAD_ITEM}};
    for (const Refusal& r : refusals) {
        channel = 99, out = 99;
        EXPECT_EQ(gk_resolve_fifo_channel(r.sim, r.name, &channel, &out), r.rc) << (r.name ? r.name : "(none)");
        EXPECT_EQ(channel, 0u) << (r.name ? r.name : "(none)");
        EXPECT_EQ(out, 0u) << (r.name ? r.name : "(none)");
    }

    // A FIFO placed past the last DMA channel in the instance's copy has no channel.
    auto* in = const_cast<DsppResource*>(gk_dsp_find_resource(sim_of(one), "InFIFO"));
    ASSERT_NE(in, nullptr);
    in->address = DSPP_CHANNELS - 1;
    EXPECT_EQ(gk_resolve_fifo_channel(sim_of(one), "InFIFO", &channel, &out), 0u);
    EXPECT_EQ(channel, DSPP_CHANNELS - 1u);
    in->address = DSPP_CHANNELS;
    EXPECT_EQ(gk_resolve_fifo_channel(sim_of(one), "InFIFO", &channel, &out), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(gk_resolve_fifo_channel(sim_of(one), nullptr, &channel, &out), GK_AUDIO_BAD_PORT) << "the single FIFO";
    EXPECT_EQ(channel, 0u);

    // A table entry past the resource count is no resource: the one FIFO
    // below the count is still the single one.
    DsppProgram lone;
    lone.code = {dasm::kSleep};
    lone.resources = {{"InFIFO", DSPP_KIND_FIFO_IN, 1}};
    DsppTemplate t = parsed(lone);
    ASSERT_EQ(t.resource_count, 1u);
    t.resources[1] = t.resources[0];
    DsppSim* alone = dspp_sim_create(&t);
    ASSERT_NE(alone, nullptr);
    EXPECT_EQ(gk_resolve_fifo_channel(alone, nullptr, &channel, &out), 0u);
    dspp_sim_destroy(alone);
}

class PatchGraphTest : public AudioDspTest {
protected:
    void SetUp() override {
        AudioDspTest::SetUp();
        put_kernel();
        put_program("add.dsp", block());
        put_program("times_256.dsp", block());
        baseline_ = kernel_words();
    }
    // A patch of blocks "a" (add.dsp) and "b" (times_256.dsp) with the extra commands.
    Item patch_instrument(std::vector<std::vector<uint32_t>> extra) {
        const Item add = m2_guest_audio_load_ins_template(ctx(), guest_string("add.dsp"), 0);
        const Item times = m2_guest_audio_load_ins_template(ctx(), guest_string("times_256.dsp"), 0);
        std::vector<std::vector<uint32_t>> cmds = {{256, a_, add}, {256, b_, times}};
        cmds.insert(cmds.end(), extra.begin(), extra.end());
        cmds.push_back({0});
        put_commands(kCmds, cmds);
        return make_instrument(create_patch(kCmds));
    }
    uint16_t read_operand(const DsppSim* node) const { return node->code[0]; }

    uint32_t baseline_ = 0;
    uint32_t a_ = guest_string("a"), b_ = guest_string("b"), input_ = guest_string("Input"),
             output_ = guest_string("Output"), level_ = guest_string("Level"), none_ = guest_string("zz");
};

// A patch instrument counts its template's blocks until its graph is made,
// then its graph's, which outlive a deleted template.
TEST_F(PatchGraphTest, BlockCountComesFromTheTemplateThenTheGraph) {
    const Item inst = patch_instrument({});
    uint32_t blocks = 9;
    ASSERT_EQ(m2_guest_audio_get_instrument_patch_block_count(inst, &blocks), 0u);
    EXPECT_EQ(blocks, 2u);
    ASSERT_EQ(gk_patch_graph_create(rec(inst)), 0);
    ASSERT_EQ(gk_DeleteItem(rec(inst)->template_item), 0u);
    blocks = 9;
    ASSERT_EQ(m2_guest_audio_get_instrument_patch_block_count(inst, &blocks), 0u);
    EXPECT_EQ(blocks, 2u);
}

TEST_F(PatchGraphTest, ConstantsExternalWordsAndWiring) {
    const uint32_t half = 0x3F000000u;
    const Item inst = patch_instrument({{257, level_, 2, 0, 0},
                                        {261, a_, input_, 0, half},
                                        {260, 0, level_, 1, b_, input_, 0},
                                        {260, 0, level_, 1, 0, output_, 0},
                                        {260, a_, output_, 0, 0, output_, 0}});
    ASSERT_NE(rec(inst), nullptr);
    ASSERT_EQ(gk_patch_graph_create(rec(inst)), 0);
    const PatchGraph* g = gk_patch_graph_of(rec(inst));
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->node_count, 2u);
    ASSERT_EQ(g->word_count, 2u) << "one constant, one shared external word";
    const PatchWord& constant = g->words[0];
    EXPECT_EQ(constant.external, 0);
    EXPECT_EQ(dspp_sim_peek_data(g->nodes[0], constant.address), 16384);
    EXPECT_EQ(read_operand(g->nodes[0]), ((constant.address & 0x3FF) | 0x8000));
    const PatchWord& level = g->words[1];
    EXPECT_EQ(level.external, 1);
    EXPECT_STREQ(level.name, "Level");
    EXPECT_EQ(level.part, 1u);
    EXPECT_EQ(level.port_index, 0);
    EXPECT_EQ(read_operand(g->nodes[1]), ((level.address & 0x3FF) | 0x8000));

    uint32_t address = 0;
    PatchGraph* mg = gk_patch_graph_of(rec(inst));
    EXPECT_EQ(gk_patch_graph_external_address(mg, g->patch, "level", 1, &address), 0);
    EXPECT_EQ(address, level.address) << "same port and part share the word";
    EXPECT_EQ(gk_patch_graph_external_address(mg, g->patch, "Level", 0, &address), 0);
    EXPECT_NE(address, level.address) << "another part gets its own";
    EXPECT_EQ(gk_patch_graph_external_address(mg, g->patch, "Level", 2, &address), -1);
    EXPECT_EQ(gk_patch_graph_external_address(mg, g->patch, "Output", 0, &address), -1) << "the patch's output";
    EXPECT_EQ(gk_patch_graph_external_address(nullptr, g->patch, "Level", 0, &address), -1);
    EXPECT_EQ(gk_patch_graph_external_address(mg, nullptr, "Level", 0, &address), -1);
    EXPECT_EQ(gk_patch_graph_external_address(mg, g->patch, nullptr, 0, &address), -1);
    EXPECT_EQ(gk_patch_graph_source_address(mg, g->patch, "a", "Output", 0, &address), 0);
    EXPECT_EQ(address, address_of(g->nodes[0], "Output"));
    EXPECT_EQ(gk_patch_graph_source_address(mg, g->patch, "a", "Input", 0, &address), -1) << "not an output";
    EXPECT_EQ(gk_patch_graph_source_address(mg, g->patch, "nowhere", "Output", 0, &address), -1) << "no such block";

    // Deleting the instrument gives back every word and node.
    EXPECT_GT(used_words(), baseline_);
    EXPECT_EQ(gk_DeleteItem(inst), 0u);
    EXPECT_EQ(used_words(), baseline_);
}

// A graph's words stop at its table of 128: a further port part is refused,
// a part already given keeps its word.
TEST_F(PatchGraphTest, ExternalWordsStopAtTheirTable) {
    const Item inst = patch_instrument({{257, level_, 200, 0, 0}});
    ASSERT_EQ(gk_patch_graph_create(rec(inst)), 0);
    PatchGraph* g = gk_patch_graph_of(rec(inst));
    const uint32_t before = g->word_count;
    uint32_t address = 0, first = 0;
    for (uint32_t part = 0; before + part < kPatchWords; ++part) {
        ASSERT_EQ(gk_patch_graph_external_address(g, g->patch, "Level", part, &address), 0) << part;
        if (part == 0) first = address;
    }
    ASSERT_EQ(g->word_count, kPatchWords);
    address = 7;
    EXPECT_EQ(gk_patch_graph_external_address(g, g->patch, "Level", kPatchWords - before, &address), -1);
    EXPECT_EQ(address, 7u);
    EXPECT_EQ(g->word_count, kPatchWords);
    EXPECT_EQ(gk_patch_graph_external_address(g, g->patch, "Level", 0, &address), 0);
    EXPECT_EQ(address, first);
}

// A graph without nodes has nowhere to read an external word: none is
// reserved for it.
TEST_F(PatchGraphTest, AGraphWithoutNodesGivesNoExternalWord) {
    const Item inst = patch_instrument({{257, level_, 2, 0, 0}});
    ASSERT_EQ(gk_patch_graph_create(rec(inst)), 0);
    PatchGraph* g = gk_patch_graph_of(rec(inst));
    ASSERT_NE(g, nullptr);
    const uint32_t nodes = g->node_count, words = g->word_count, used = used_words();
    g->node_count = 0;
    uint32_t address = 7;
    EXPECT_EQ(gk_patch_graph_external_address(g, g->patch, "Level", 1, &address), -1);
    g->node_count = nodes;
    EXPECT_EQ(address, 7u);
    EXPECT_EQ(g->word_count, words);
    EXPECT_EQ(used_words(), used);
}

TEST_F(PatchGraphTest, SourceAddressPastTheDataWordsFails) {
    const Item inst = patch_instrument({});
    ASSERT_EQ(gk_patch_graph_create(rec(inst)), 0);
    PatchGraph* g = gk_patch_graph_of(rec(inst));
    DsppResource* out = const_cast<DsppResource*>(gk_dsp_find_resource(g->nodes[0], "Output"));
    out->address = 735;
    out->count = 2;
    uint32_t address = 0;
    EXPECT_EQ(gk_patch_graph_source_address(g, g->patch, "a", "Output", 0, &address), 0);
    EXPECT_EQ(gk_patch_graph_source_address(g, g->patch, "a", "Output", 1, &address), -1);
    EXPECT_EQ(address, 736u) << "the address is produced anyway";
}

// An output's parts are its words: the part past its last is refused even
// where that word is a data word.
TEST_F(PatchGraphTest, SourceAddressPastTheOutputsPartsFails) {
    const Item inst = patch_instrument({});
    ASSERT_EQ(gk_patch_graph_create(rec(inst)), 0);
    PatchGraph* g = gk_patch_graph_of(rec(inst));
    DsppResource* out = const_cast<DsppResource*>(gk_dsp_find_resource(g->nodes[0], "Output"));
    out->address = 700;
    out->count = 2;
    uint32_t address = 0;
    EXPECT_EQ(gk_patch_graph_source_address(g, g->patch, "a", "Output", 1, &address), 0);
    EXPECT_EQ(address, 701u);
    EXPECT_EQ(gk_patch_graph_source_address(g, g->patch, "a", "Output", 2, &address), -1);
    EXPECT_EQ(address, 701u);
}

// A sample reaches a patch through the FIFO its template exposes: by the
// exposed port's name, or with no name when the patch holds one FIFO; the
// FIFO may sit on the patch's first block or a later one.
TEST_F(PatchGraphTest, ExposedFifoResolvesToItsBlock) {
    const uint32_t samples = guest_string("Samples"), in_fifo = guest_string("InFIFO");
    const struct {
        const char* file;
        uint32_t block, index;
    } cases[] = {{"add.dsp", a_, 0}, {"times_256.dsp", b_, 1}};
    for (const auto& c : cases) {
        put_program("add.dsp", block());
        put_program("times_256.dsp", block());
        DsppProgram fifo_block = block();
        fifo_block.resources.push_back({"InFIFO", DSPP_KIND_FIFO_IN, 1});
        put_program(c.file, fifo_block);
        const Item inst = patch_instrument({{257, level_, 1, 0, 0},
                                            {259, samples, c.block, in_fifo},
                                            {259, guest_string("Lost"), guest_string("nowhere"), in_fifo},
                                            {259, guest_string("Blank"), c.block, 0}});
        ASSERT_EQ(gk_patch_graph_create(rec(inst)), 0) << c.file;
        const PatchGraph* g = gk_patch_graph_of(rec(inst));
        ASSERT_EQ(g->node_count, 2u);
        uint32_t want_channel = 99, want_output = 99;
        ASSERT_EQ(gk_resolve_fifo_channel(g->nodes[c.index], "InFIFO", &want_channel, &want_output), 0u) << c.file;

        for (const char* hook : {"samples", static_cast<const char*>(nullptr)}) {
            DsppSim* sim = nullptr;
            uint32_t channel = 99, output = 99;
            EXPECT_EQ(gk_patch_graph_fifo(rec(inst), hook, &sim, &channel, &output), 0u)
                << c.file << " " << (hook ? hook : "(none)");
            EXPECT_EQ(sim, g->nodes[c.index]) << c.file;
            EXPECT_EQ(channel, want_channel) << c.file;
            EXPECT_EQ(output, 0u) << c.file;
        }
        DsppSim* sim = nullptr;
        uint32_t channel = 0, output = 0;
        EXPECT_EQ(gk_patch_graph_fifo(rec(inst), "Level", &sim, &channel, &output), GK_AUDIO_BAD_PORT)
            << "not exposed";
        EXPECT_EQ(sim, nullptr);
        EXPECT_EQ(gk_patch_graph_fifo(rec(inst), "NoSuchPort", &sim, &channel, &output), GK_AUDIO_BAD_PORT)
            << "no such port";
        EXPECT_EQ(sim, nullptr);
        EXPECT_EQ(gk_patch_graph_fifo(rec(inst), "Lost", &sim, &channel, &output), GK_AUDIO_BAD_PORT)
            << "exposed from no block of the patch";
        EXPECT_EQ(sim, nullptr);
        // A port exposed without its block's port names no FIFO, not even
        // one left without a name.
        DsppResource* fifo = const_cast<DsppResource*>(gk_dsp_find_resource(g->nodes[c.index], "InFIFO"));
        ASSERT_NE(fifo, nullptr);
        fifo->name[0] = '\0';
        EXPECT_EQ(gk_patch_graph_fifo(rec(inst), "Blank", &sim, &channel, &output), GK_AUDIO_BAD_PORT)
            << "exposed from no port of its block";
        fifo->name[0] = 'I';
        EXPECT_EQ(sim, nullptr);
        // An attachment of the patch resolves to the same channel through its hook.
        const Item sample = make_sample({});
        poke_list(kList + 0x700, {{12, guest_string("samples")}, {0, 0}});
        const Item att = gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, inst, 18, sample, 0xFFFFFFFE, kList + 0x700, 0);
        ASSERT_NE(rec(att), nullptr);
        channel = 99;
        EXPECT_EQ(m2_guest_audio_resolve_attachment_channel(att, &channel), 0u) << c.file;
        EXPECT_EQ(channel, want_channel) << c.file;
        std::memcpy(rec(att)->hook_name, "Level", 6);  // a hook naming no exposed FIFO
        channel = 99;
        EXPECT_EQ(m2_guest_audio_resolve_attachment_channel(att, &channel), GK_AUDIO_BAD_PORT) << c.file;
        EXPECT_EQ(channel, 0u);
        EXPECT_EQ(gk_DeleteItem(inst), 0u);
    }
}

// Deleting a patch instrument gives back its own words and no others: the
// words of an instrument made after it stay in use, its constant keeps its
// value, and a third instrument's constant goes elsewhere.
TEST_F(PatchGraphTest, DeletingAGraphLeavesAnotherGraphsWords) {
    auto in_use = [] {
        const auto* space = static_cast<const DsppSimSpace*>(g_gk.audio.dspp_shared_space);
        std::vector<uint32_t> words;
        for (uint32_t i = 0; space && i < DSPP_DATA_WORDS; ++i)
            if (space->data_used[i]) words.push_back(i);
        return words;
    };
    const std::vector<uint32_t> before = in_use();
    const Item first = patch_instrument({{261, a_, input_, 0, 0x3F000000u}});  // 0.5
    ASSERT_EQ(gk_patch_graph_create(rec(first)), 0);
    const std::vector<uint32_t> with_first = in_use();
    const Item second = patch_instrument({{261, a_, input_, 0, 0x3F000000u}});
    ASSERT_EQ(gk_patch_graph_create(rec(second)), 0);
    const std::vector<uint32_t> with_both = in_use();
    std::vector<uint32_t> kept;
    std::set_difference(with_both.begin(), with_both.end(), with_first.begin(), with_first.end(),
                        std::back_inserter(kept));
    ASSERT_FALSE(kept.empty());
    const PatchGraph* g2 = gk_patch_graph_of(rec(second));
    ASSERT_EQ(g2->word_count, 1u);
    const uint32_t constant = g2->words[0].address;

    ASSERT_EQ(gk_DeleteItem(first), 0u);
    std::vector<uint32_t> want;
    std::set_union(before.begin(), before.end(), kept.begin(), kept.end(), std::back_inserter(want));
    EXPECT_EQ(in_use(), want);
    const Item third = patch_instrument({{261, a_, input_, 0, 0x3E800000u}});  // 0.25
    ASSERT_EQ(gk_patch_graph_create(rec(third)), 0);
    const PatchGraph* g3 = gk_patch_graph_of(rec(third));
    EXPECT_NE(g3->words[0].address, constant);
    EXPECT_EQ(dspp_sim_peek_data(g2->nodes[0], constant), 16384);
    EXPECT_EQ(dspp_sim_peek_data(g3->nodes[0], g3->words[0].address), 8192);
}

// Starting a patch instrument whose block imports from a kernel that cannot
// be loaded, or that finds no code space left, says the DSP is exhausted; a
// block that will not parse, or that imports nothing and finds no code
// space, is unsupported. Either way the instrument is not started. A plain
// instrument's instance without code space fails plainly even when it
// imports.
TEST_F(PatchGraphTest, AStartWhoseBlockCannotBeMadeSaysWhy) {
    DsppProgram imports = block();
    imports.resources.push_back({"gMixer", DSPP_KIND_DATA, 2, DSPP_RES_IMPORTED});
    // Takes every free code word of the shared space (for the kernel's
    // instance, which is never run here); the words taken.
    auto fill_code = [] {
        DsppSimSpace* space = gk_audio_shared_space();
        std::vector<uint32_t> filled;
        if (dspp_sim_space_ensure_kernel(space) != 0) return filled;
        DsppSim* kernel = nullptr;
        for (DsppSim* o : space->owners) kernel = kernel ? kernel : o;
        for (uint32_t a = 0; kernel && a < DSPP_CODE_WORDS; ++a)
            if (!space->owners[a]) space->owners[a] = kernel, filled.push_back(a);
        return filled;
    };
    auto free_code = [](const std::vector<uint32_t>& filled) {
        auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
        for (const uint32_t a : filled) space->owners[a] = nullptr;
    };
    const struct {
        bool importing, code_full;
        uint32_t rc;
    } cases[] = {{true, false, GK_AUDIO_DSP_EXHAUSTED},
                 {false, false, GK_AUDIO_UNSUPPORTED},
                 {true, true, GK_AUDIO_DSP_EXHAUSTED},
                 {false, true, GK_AUDIO_UNSUPPORTED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.importing << c.code_full);
        std::vector<uint32_t> filled;
        if (c.code_full) {
            put_kernel();
            gk_audio_destroy_shared_space();
            filled = fill_code();
            ASSERT_FALSE(filled.empty());
            put_program("add.dsp", c.importing ? imports : block());
        } else {
            put_template("nanokernel.dsp", {});
            gk_audio_destroy_shared_space();  // the next space loads the broken kernel
            if (c.importing)
                put_program("add.dsp", imports);
            else
                put_template("add.dsp", std::vector<uint8_t>(64, 0x41));
        }
        const Item inst = patch_instrument({});
        ASSERT_NE(rec(inst), nullptr);
        EXPECT_EQ(m2_guest_audio_start_instrument(ctx(), inst, 0), c.rc);
        EXPECT_EQ(gk_patch_graph_of(rec(inst)), nullptr);
        EXPECT_EQ(rec(inst)->voices_active, 0);
        EXPECT_EQ(gk_DeleteItem(inst), 0u);
        if (c.code_full) {
            const Item plain = make_instrument(make_template("ADD.DSP"));
            EXPECT_EQ(gk_dsp_sim_create_for(rec(plain), plain), -1);
            EXPECT_EQ(sim_of(plain), nullptr);
        }
        free_code(filled);
    }
}

// Without a name, a patch holding two FIFOs names neither: nothing is handed
// out, not even the last one's direction.
TEST_F(PatchGraphTest, TwoFifosGiveNoneWithoutAName) {
    DsppProgram in_block = block(), out_block = block();
    in_block.resources.push_back({"InFIFO", DSPP_KIND_FIFO_IN, 1});
    out_block.resources.push_back({"OutFIFO", DSPP_KIND_FIFO_OUT, 1});
    put_program("add.dsp", in_block);
    put_program("times_256.dsp", out_block);
    const Item inst = patch_instrument({});
    ASSERT_EQ(gk_patch_graph_create(rec(inst)), 0);
    DsppSim* sim = nullptr;
    uint32_t channel = 99, output = 99;
    EXPECT_EQ(gk_patch_graph_fifo(rec(inst), nullptr, &sim, &channel, &output), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(sim, nullptr);
    EXPECT_EQ(channel, 0u);
    EXPECT_EQ(output, 0u);
}

// The one FIFO of a patch, found without a name, says whether it is an output.
TEST_F(PatchGraphTest, TheOnlyFifoOfAPatchMayBeAnOutput) {
    DsppProgram fifo_block = block();
    fifo_block.resources.push_back({"OutFIFO", DSPP_KIND_FIFO_OUT, 1});
    put_program("times_256.dsp", fifo_block);
    const Item inst = patch_instrument({});
    ASSERT_EQ(gk_patch_graph_create(rec(inst)), 0);
    const PatchGraph* g = gk_patch_graph_of(rec(inst));
    uint32_t want_channel = 99, want_output = 99;
    ASSERT_EQ(gk_resolve_fifo_channel(g->nodes[1], "OutFIFO", &want_channel, &want_output), 0u);
    DsppSim* sim = nullptr;
    uint32_t channel = 99, output = 99;
    EXPECT_EQ(gk_patch_graph_fifo(rec(inst), nullptr, &sim, &channel, &output), 0u);
    EXPECT_EQ(sim, g->nodes[1]);
    EXPECT_EQ(channel, want_channel);
    EXPECT_EQ(output, 1u);

    // With its template deleted the instrument keeps its graph, but its
    // ports can no longer be looked up: the FIFO is refused, not guessed.
    ASSERT_EQ(gk_DeleteItem(rec(inst)->template_item), 0);
    ASSERT_NE(gk_patch_graph_of(rec(inst)), nullptr);
    EXPECT_EQ(gk_patch_graph_fifo(rec(inst), nullptr, &sim, &channel, &output), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(sim, nullptr);
    EXPECT_EQ(channel, 0u);
    EXPECT_EQ(output, 0u);
    EXPECT_EQ(gk_patch_graph_fifo(rec(inst), "samples", &sim, &channel, &output), GK_AUDIO_BAD_ITEM);
}

// A patch of the most blocks finds the FIFO of its last block without a name,
// and with a word reserved beside the nodes the search stops at the last node.
TEST_F(PatchGraphTest, TheLastOfAFullPatchsBlocksHoldsItsFifo) {
    DsppProgram fifo_block = block();
    fifo_block.resources.push_back({"InFIFO", DSPP_KIND_FIFO_IN, 1});
    put_program("times_256.dsp", fifo_block);
    const Item add = m2_guest_audio_load_ins_template(ctx(), guest_string("add.dsp"), 0);
    const Item times = m2_guest_audio_load_ins_template(ctx(), guest_string("times_256.dsp"), 0);
    std::vector<std::vector<uint32_t>> cmds;
    for (uint32_t i = 0; i < kPatchBlocks; ++i)
        cmds.push_back({256, guest_string("n" + std::to_string(i)), i + 1 < kPatchBlocks ? add : times});
    cmds.push_back({261, guest_string("n0"), input_, 0, 0x3F000000u});
    cmds.push_back({0});
    put_commands(kCmds, cmds);
    const Item inst = make_instrument(create_patch(kCmds));
    ASSERT_EQ(gk_patch_graph_create(rec(inst)), 0);
    const PatchGraph* g = gk_patch_graph_of(rec(inst));
    ASSERT_EQ(g->node_count, kPatchBlocks);
    ASSERT_EQ(g->word_count, 1u);
    uint32_t want_channel = 99, want_output = 99;
    ASSERT_EQ(gk_resolve_fifo_channel(g->nodes[kPatchBlocks - 1], "InFIFO", &want_channel, &want_output), 0u);
    for (const char* port : {static_cast<const char*>(nullptr), ""}) {
        DsppSim* sim = nullptr;
        uint32_t channel = 99, output = 99;
        EXPECT_EQ(gk_patch_graph_fifo(rec(inst), port, &sim, &channel, &output), 0u);
        EXPECT_EQ(sim, g->nodes[kPatchBlocks - 1]);
        EXPECT_EQ(channel, want_channel);
        EXPECT_EQ(output, 0u);
    }
}

TEST_F(PatchGraphTest, FailuresUndoEverything) {
    const Item times = m2_guest_audio_load_ins_template(ctx(), guest_string("times_256.dsp"), 0);
    const uint32_t unnamed = guest_string("");
    const std::vector<std::vector<std::vector<uint32_t>>> bad = {
        {{261, 0, input_, 0, 0}},          // a constant naming no block
        {{256, unnamed, times}, {261, unnamed, input_, 0, 0}},  // an empty name, even beside a block with one
        {{261, none_, input_, 0, 0}},      // a block that does not exist
        {{261, a_, output_, 0, 0}},        // not an input
        {{261, a_, input_, 1, 0}},         // part past the input
        {{260, 0, level_, 0, b_, input_, 0}},  // no such patch port
        {{260, a_, input_, 0, b_, input_, 0}}, // source is not an output
        // Patch ports wired straight to the patch's output are checked too.
        {{257, level_, 2, 0, 0}, {260, 0, level_, 2, 0, output_, 0}},  // part past the port
        {{260, 0, none_, 0, 0, output_, 0}},                            // no such patch port
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        const Item inst = patch_instrument(bad[i]);
        ASSERT_NE(rec(inst), nullptr);
        EXPECT_EQ(gk_patch_graph_create(rec(inst)), -1) << i;
        EXPECT_EQ(gk_patch_graph_of(rec(inst)), nullptr);
        EXPECT_EQ(used_words(), baseline_) << i;
        gk_DeleteItem(inst);
    }
    // A block of a template outside the catalog is refused before any file is read.
    const uint32_t evil = guest_string("../../secret");
    const Item mix = m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0);
    rec(mix)->name_word = evil;
    std::strcpy(rec(mix)->name, "../../secret");
    put_commands(kCmds, {{256, a_, mix}, {0}});
    const Item inst = make_instrument(create_patch(kCmds));
    EXPECT_EQ(gk_patch_graph_create(rec(inst)), -1);
    EXPECT_EQ(gk_patch_graph_create(nullptr), -1) << "no record";
    // A patch without blocks has no graph.
    const Item empty = make_instrument(create_patch(0));
    EXPECT_EQ(gk_patch_graph_create(rec(empty)), 0);
    EXPECT_EQ(gk_patch_graph_of(rec(empty)), nullptr);
}

// The started DSP the timers and triggers use: the first started
// instrument's own instance, or its graph's first block. A started record of
// another kind, or a freed instrument record, is passed over.
TEST_F(PatchGraphTest, TheStartedDspIsTheFirstStartedInstruments) {
    const Item plain = dsp_instrument("add.dsp");
    ASSERT_EQ(gk_dsp_sim_create_for(rec(plain), plain), 0);
    const Item patch = patch_instrument({});
    ASSERT_EQ(gk_patch_graph_create(rec(patch)), 0);
    const PatchGraph* g = gk_patch_graph_of(rec(patch));
    ASSERT_NE(g, nullptr);
    ASSERT_NE(g->nodes[0], nullptr);
    ASSERT_LT(rec(plain), rec(patch)) << "the plain instrument comes first in the table";
    EXPECT_EQ(gk_any_started_dsp_sim(), nullptr) << "nothing started";

    // A template marked started and holding an instance is no instrument.
    GuestItemRecord* tmpl = rec(rec(plain)->template_item);
    ASSERT_NE(tmpl, nullptr);
    tmpl->voices_active = 1;
    tmpl->dspp_handle = sim_of(plain);
    EXPECT_EQ(gk_any_started_dsp_sim(), nullptr) << "a started template";
    tmpl->voices_active = 0;
    tmpl->dspp_handle = nullptr;

    rec(patch)->voices_active = 1;
    EXPECT_EQ(gk_any_started_dsp_sim(), g->nodes[0]) << "the graph's first block";
    rec(plain)->voices_active = 1;
    EXPECT_EQ(gk_any_started_dsp_sim(), sim_of(plain)) << "the first started instrument wins";
    GuestItemRecord* first = rec(plain);
    first->in_use = 0;
    EXPECT_EQ(gk_any_started_dsp_sim(), g->nodes[0]) << "a freed record is passed over";
    first->in_use = 1;
    first->voices_active = 0;
    rec(patch)->voices_active = 0;
}

// Before its graph is made a patch instrument has no FIFO to give, named or
// not; once made, the same look-up finds it.
TEST_F(PatchGraphTest, APatchWithoutItsGraphGivesNoFifo) {
    DsppProgram fifo_block = block();
    fifo_block.resources.push_back({"OutFIFO", DSPP_KIND_FIFO_OUT, 1});
    put_program("times_256.dsp", fifo_block);
    const Item inst = patch_instrument({});
    ASSERT_EQ(gk_patch_graph_of(rec(inst)), nullptr);
    for (const char* port : {static_cast<const char*>(nullptr), "samples"}) {
        DsppSim* sim = reinterpret_cast<DsppSim*>(&sim);
        uint32_t channel = 99, output = 99;
        EXPECT_EQ(gk_patch_graph_fifo(rec(inst), port, &sim, &channel, &output), GK_AUDIO_BAD_ITEM);
        EXPECT_EQ(sim, nullptr);
        EXPECT_EQ(channel, 0u);
        EXPECT_EQ(output, 0u);
    }
    ASSERT_EQ(gk_patch_graph_create(rec(inst)), 0);
    DsppSim* sim = nullptr;
    uint32_t channel = 99, output = 99;
    EXPECT_EQ(gk_patch_graph_fifo(rec(inst), nullptr, &sim, &channel, &output), 0u);
    EXPECT_EQ(sim, gk_patch_graph_of(rec(inst))->nodes[1]);
    EXPECT_EQ(output, 1u);
}

}  // namespace
