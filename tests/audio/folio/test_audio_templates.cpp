// Templates and instruments: the catalog, LoadInsTemplate, CreateMixerTemplate,
// LoadInstrument, UnloadInstrument and the attachments an instrument made
// from a template inherits, with delay-line templates promoted.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "audio/folio/audio_catalog.h"
#include "audio/folio/audio_diag.h"
#include "tests/audio/folio/audio_dsp_fixture.h"

namespace {

using audiot::AudioFolioTest;
using namespace tessel::audio;

// One pass over the rows checks their order and adds up their resources, and the look-ups after it
// lean on both. Names must rise strictly under strcmp, so a repeated name fails as well as a
// misplaced one.
TEST(AudioCatalog, RowsInByteOrderWithTheirResources) {
    // Serves as the index where the next row's resources should start, and after the loop as the
    // size of the whole table.
    uint32_t total = 0;
    // Rows and part counts per kind (knob, data word, input, output) over
    // every template: a wrong kind or part count in any row shows here.
    uint32_t rows[5] = {}, parts_of[5] = {};
    for (uint32_t i = 0; i < kCatalogTemplates; ++i) {
        if (i > 0) {
            EXPECT_LT(std::strcmp(catalog_template(i - 1).template_name, catalog_template(i).template_name), 0);
        }
        uint32_t count = 0;
        const CatalogResource* r = catalog_resources(i, &count);
        // The rows' resources tile the table: each starts where the last ended.
        if (count != 0) {
            // The low 16 bits of resource_range hold the index of the row's first resource. A row
            // with no resources is left out, so its start is not checked.
            EXPECT_EQ(catalog_template(i).resource_range & 0xFFFF, total) << catalog_template(i).template_name;
        }
        for (uint32_t k = 0; k < count; ++k) {
            // An ASSERT, because the kind indexes the two five-slot arrays just below: a kind
            // above 4 would write past their ends.
            ASSERT_TRUE(r[k].kind >= 1 && r[k].kind <= 4) << r[k].name;
            ++rows[r[k].kind];
            parts_of[r[k].kind] += r[k].parts;
        }
        total += count;
    }
    EXPECT_EQ(total, kCatalogResources);
    // Slot 0 is dropped because kinds start at 1. The four row counts add up to 302, which is
    // therefore also the value the total must have reached. Adding a template or a resource to the
    // catalog means changing these figures and the part counts below.
    EXPECT_EQ((std::vector<uint32_t>(rows + 1, rows + 5)), (std::vector<uint32_t>{112, 110, 14, 66}));
    EXPECT_EQ((std::vector<uint32_t>(parts_of + 1, parts_of + 5)), (std::vector<uint32_t>{112, 217, 16, 81}));
    EXPECT_STREQ(catalog_template(0).template_name, "add.dsp");
    EXPECT_STREQ(catalog_template(kCatalogTemplates - 1).template_name, "triangle_lfo.dsp");
    // The match gives a row index, and a row's template name can differ from the file it names:
    // this one is served by timesplus.dsp.
    EXPECT_STREQ(catalog_template(catalog_match("timesplus_noclip.dsp")).file_name, "timesplus.dsp");
    EXPECT_EQ(catalog_match("TIMESPLUS.DSP"), catalog_match("timesplus.dsp"));
    // A name with a path in front matches nothing, although add.dsp itself is a row. Empty and
    // null names get the same -1, so a caller must test for it before using the result as an
    // index.
    EXPECT_EQ(catalog_match("../add.dsp"), -1);
    EXPECT_EQ(catalog_match(""), -1);
    EXPECT_EQ(catalog_match(nullptr), -1);

    struct Port {
        const char* name;
        uint32_t kind, parts;
    };
    // Expected name, kind and part count of six ports. Kinds are numbered as in the counts above:
    // 1 knob, 2 data word, 3 input, 4 output. OldVal and NewVal have two parts where Phase has
    // one.
    const Port v2[] = {{"Output", 4, 2}, {"Amplitude", 1, 1}, {"SampleRate", 1, 1},
                       {"OldVal", 2, 2}, {"NewVal", 2, 2},    {"Phase", 2, 1}};
    for (const Port& p : v2) {
        uint32_t kind = 0, parts = 0;
        // The upper-case template name shows that the port look-up ignores case in it, as
        // catalog_match does.
        EXPECT_EQ(gk_audio_catalog_find_port("SAMPLER_16_V2.DSP", p.name, &kind, &parts), 0u) << p.name;
        EXPECT_EQ(kind, p.kind) << p.name;
        EXPECT_EQ(parts, p.parts) << p.name;
    }
    uint32_t kind = 0, parts = 0;
    // An unknown port, a null template name, a null port name and a template without the port
    // asked for all give the one error code, so a caller cannot tell them apart by it.
    EXPECT_EQ(gk_audio_catalog_find_port("sampler_16_v2.dsp", "Input", &kind, &parts), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(gk_audio_catalog_find_port(nullptr, "Output", &kind, &parts), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(gk_audio_catalog_find_port("sampler_16_v2.dsp", nullptr, &kind, &parts), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(gk_audio_catalog_find_port("sub_envelope.dsp", "Output", &kind, &parts), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(gk_audio_catalog_find_port("sub_decode_adp4.dsp", "StepSizes", &kind, &parts), 0u);
    EXPECT_EQ(parts, 89u);
    // The first row's ports are found like any other's.
    uint32_t first_count = 0;
    // Row 0 is the case where a test for "index above 0" would wrongly miss a found row. Its last
    // resource is asked for, so the search has to go through the row's whole range.
    const CatalogResource* first = catalog_resources(0, &first_count);
    // Without at least one resource, first_count - 1 would wrap to 0xFFFFFFFF and index far
    // outside the table.
    ASSERT_GT(first_count, 0u);
    EXPECT_EQ(gk_audio_catalog_find_port("add.dsp", first[first_count - 1].name, &kind, &parts), 0u);
    EXPECT_EQ(kind, first[first_count - 1].kind);
    EXPECT_EQ(parts, first[first_count - 1].parts);
}

// A diagnostic line cap from its switch: a positive decimal count up to
// 4,096, the fallback for anything else.
TEST(AudioLineCap, DecimalCountsUpTo4096ElseTheFallback) {
    const char* const name = "TESSEL_TEST_AUDIO_LINE_CAP";
    // Clears any value inherited from the environment, so that the unset case is really unset.
    unsetenv(name);
    EXPECT_EQ(line_cap_from(name, 32), 32u) << "unset";
    // The edges of the parse: "4097" is held to 4,096 and does not fall back, "07" falls back for
    // its leading zero, and "12lines" gives 12 because the digits before the first other character
    // count.
    const struct {
        const char* value;
        uint32_t cap;
    } cases[] = {{"", 32},    {"0", 32},      {"07", 32},     {"1", 1},       {"2", 2},        {"-3", 32},
                 {"x9", 32},  {"4096", 4096}, {"4097", 4096}, {"99999", 4096}, {"12lines", 12}};
    for (const auto& c : cases) {
        // The last argument, 1, lets each case overwrite the value the case before it left.
        setenv(name, c.value, 1);
        EXPECT_EQ(line_cap_from(name, 32), c.cap) << '"' << c.value << '"';
    }
    unsetenv(name);
}

// The catalog is matched without regard to case, but the item must carry the name as the guest
// spelled it, here in capitals.
TEST_F(AudioFolioTest, LoadInsTemplateKeepsTheGuestsName) {
    const uint32_t caps = guest_string("SAMPLER_16_V1.DSP");
    const uint32_t before = records_in_use();
    const Item t = m2_guest_audio_load_ins_template(ctx(), caps, 0);
    ASSERT_NE(rec(t), nullptr);
    EXPECT_STREQ(rec(t)->name, "SAMPLER_16_V1.DSP");
    const Item inst = make_instrument(t);
    uint32_t kind = 0, parts = 0;
    // The port name is given in lower case where the catalog has "SampleRate", so this look-up
    // ignores case too. Kind 1 is a knob.
    EXPECT_EQ(gk_find_audio_port(rec(inst), "samplerate", &kind, &parts), 0u) << "the DSP branch of the port look-up";
    EXPECT_EQ(kind, 1u);

    // Tag 1 is what names a mixer template, yet this call refuses it. The template name beside it
    // in the cases is a good one, so the refusal can only come from the list.
    poke_list(kList, {{1, caps}, {0, 0}});
    const uint32_t empty = guest_string("");
    // Three kinds of refusal: a readable name that is not in the catalog, a bad tag list, and a
    // name that is empty or has no usable address. Guest memory ends at 0x10000000, so a list at
    // 0x0FFFFFFD has no room for one 8-byte pair.
    const struct {
        uint32_t name, tags, expected;
    } cases[] = {
        {guest_string("nosuch.dsp"), 0, GK_AUDIO_BAD_PORT},
        {caps, kList, GK_AUDIO_BAD_TAG},
        {caps, 0x0FFFFFFD, GK_AUDIO_BAD_TAG},
        {empty, 0, 0xFFFFFFFFu},
        {0, 0, 0xFFFFFFFFu},
        {0x10000000, 0, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) EXPECT_EQ(m2_guest_audio_load_ins_template(ctx(), c.name, c.tags), c.expected);
    // The two records are the template and the instrument made from it at the top.
    EXPECT_EQ(records_in_use(), before + 2) << "failed loads leave no item";

    // A name may start at the first guest byte after 0 and end at the last one.
    for (const uint32_t at : {1u, 0x0FFFFFF6u}) {
        g_.poke_string(at, "noise.dsp");
        EXPECT_NE(rec(m2_guest_audio_load_ins_template(ctx(), at, 0)), nullptr) << std::hex << at;
    }
}

TEST_F(AudioFolioTest, LoadInstrumentArguments) {
    const uint32_t name = guest_string("noise.dsp");
    // Only the low byte of the divider and of the priority counts: 0x100 gives 0, which is
    // recorded as a divider of 1, and 0x1C8 gives 0xC8, which is 200.
    const Item inst = m2_guest_audio_load_instrument(ctx(), name, 0x100, 0x1C8);  // low bytes: 0 and 200
    ASSERT_NE(rec(inst), nullptr);
    EXPECT_EQ(rec(inst)->rate_divider, 1u);
    EXPECT_EQ(rec(inst)->priority, 200u);
    EXPECT_STREQ(rec(rec(inst)->template_item)->name, "noise.dsp");
    const uint32_t before = records_in_use();
    // Dividers 3 and 4 are refused. The third call fails for its priority alone, since 8 is
    // accepted below: 200 is the highest priority taken and 201 is one too many.
    EXPECT_EQ(m2_guest_audio_load_instrument(ctx(), name, 3, 0), 0xFFFFFFFFu);
    EXPECT_EQ(m2_guest_audio_load_instrument(ctx(), name, 4, 0), 0xFFFFFFFFu);
    EXPECT_EQ(m2_guest_audio_load_instrument(ctx(), name, 8, 201), 0xFFFFFFFFu);
    // An unknown name is answered with the template loader's own code, not with the 0xFFFFFFFF
    // that bad arguments get.
    EXPECT_EQ(m2_guest_audio_load_instrument(ctx(), guest_string("x.dsp"), 1, 0), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(records_in_use(), before);
    for (const uint32_t divider : {2u, 8u}) {
        const GuestItemRecord* r = rec(m2_guest_audio_load_instrument(ctx(), name, divider, 0));
        ASSERT_NE(r, nullptr) << divider;
        EXPECT_EQ(r->rate_divider, divider);
    }
}

TEST_F(AudioFolioTest, TheCatalogsFirstAndLastRowsLoad) {
    // Both ends of the catalog are templates like any other row.
    for (const uint32_t row : {0u, kCatalogTemplates - 1}) {
        const char* name = catalog_template(row).template_name;
        EXPECT_NE(rec(m2_guest_audio_load_ins_template(ctx(), guest_string(name), 0)), nullptr) << name;
        // The instrument gets its template by name inside this call, so the name is checked
        // through template_item and not against the template loaded on the line above.
        const Item inst = m2_guest_audio_load_instrument(ctx(), guest_string(name), 1, 0);
        ASSERT_NE(rec(inst), nullptr) << name;
        EXPECT_STREQ(rec(rec(inst)->template_item)->name, name);
    }
}

TEST_F(AudioFolioTest, MixerTemplateSpecs) {
    // A spec has inputs in its top byte, outputs in the next and flags in the low half. Refused
    // here are 0 inputs, 33 inputs, 9 outputs, 0 outputs, flags of 4, and 4 outputs together with
    // flag 2. The accepted 0x20020003 below has 32 inputs, 2 outputs and flags 3.
    const uint32_t refused[] = {0x00010000u, 0x21010000u, 0x01090000u, 0x01000000u, 0x01010004u, 0x01040002u};
    const uint32_t before = records_in_use();
    for (const uint32_t spec : refused)
        EXPECT_EQ(m2_guest_audio_create_mixer_template(ctx(), spec, 0), 0xFFFFFFFFu) << std::hex << spec;
    poke_list(kList, {{2, 0}, {0, 0}});
    EXPECT_EQ(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, kList), 0xFFFFFFFFu) << "only tag 1";
    EXPECT_EQ(records_in_use(), before);

    const uint32_t name = guest_string("submix");
    poke_list(kList, {{1, name}, {0, 0}});
    const Item t = m2_guest_audio_create_mixer_template(ctx(), 0x20020003u, kList);
    ASSERT_NE(rec(t), nullptr);
    // The spec is kept whole, and the name as the guest address it was given, not as a copy of the
    // text in name_word.
    EXPECT_EQ(rec(t)->mixer_spec, 0x20020003u);
    EXPECT_EQ(rec(t)->name_word, name);
    // No list: what guest memory holds at address 0 is not read as one.
    poke_list(0, {{2, 0}});
    const Item unnamed = m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0);
    poke_list(0, {{0, 0}});
    ASSERT_NE(rec(unnamed), nullptr);
    EXPECT_EQ(rec(unnamed)->name_word, 0u);

    // The list holds at most 62 names before its end tag, and must end
    // inside guest memory; the last name wins.
    const uint32_t last = guest_string("last");
    std::vector<std::pair<uint32_t, uint32_t>> names(62, {1, name});
    // A different name in the 62nd pair shows which one is kept.
    names.back().second = last;
    names.push_back({0, 0});
    poke_list(kList, names);
    const Item many = m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, kList);
    ASSERT_NE(rec(many), nullptr) << "62 names";
    EXPECT_EQ(rec(many)->name_word, last);
    // Turns the old end tag into a 63rd name, and the new end tag goes after it.
    names.back() = {1, name};
    names.push_back({0, 0});
    poke_list(kList, names);
    // Taken after the successful calls above. Of the calls that follow, only the one with its list
    // at 0x0FFFFFF0 may add a record, hence held + 1 further down.
    const uint32_t held = records_in_use();
    EXPECT_EQ(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, kList), 0xFFFFFFFFu) << "63 names";
    // Two pairs of 8 bytes from 0x0FFFFFF0 end exactly at 0x10000000, the end of guest memory.
    poke_list(0x0FFFFFF0u, {{1, name}, {0, 0}});
    EXPECT_NE(rec(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0x0FFFFFF0u)), nullptr)
        << "the end tag in the last pair of guest memory";
    // Replaces that end tag with a name, so the next pair would start at 0x10000000.
    poke_list(0x0FFFFFF8u, {{1, name}});
    EXPECT_EQ(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0x0FFFFFF8u), 0xFFFFFFFFu)
        << "the end tag would lie past guest memory";
    // One byte further on, at 0x0FFFFFF9, a pair ends at 0x10000001, so it must be refused even
    // though it starts inside guest memory.
    poke_list(0x0FFFFFF8u, {{0, 0}});
    EXPECT_EQ(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0x0FFFFFF9u), 0xFFFFFFFFu)
        << "an end tag whose pair runs past guest memory";
    EXPECT_EQ(records_in_use(), held + 1);

    // With every record taken, a valid mixer template is refused for want of one.
    std::vector<Item> fill;
    // gk_mint_item answers 0 once no record is free, which ends the loop.
    for (Item f; (f = gk_mint_item("fill", GK_CTYPE_TEMPLATE, 0, 0, 0)) != 0;) fill.push_back(f);
    ASSERT_EQ(records_in_use(), GK_ITEM_RECORDS);
    // 0xFFFFFFFE means that no record was free, as opposed to the 0xFFFFFFFF given for a bad spec
    // or list.
    EXPECT_EQ(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0), 0xFFFFFFFEu);
    for (const Item f : fill) gk_DeleteItem(f);
}

// With the start diagnostics each mixer template has a line (its item, spec,
// inputs, outputs and flags) up to sixteen; without them, none. The switch
// is read once per process, so a child sets it; set, it reads as exactly 1.
void mixer_line_child(PPCContext* ctx, const std::string& log) {
    // Has to come before the first template is made, because the switch keeps the value of its
    // first reading.
    setenv("M2_AUDIO_START_DIAG", "1", 1);
    // Exit code 2 marks a log that could not be opened, and 1 a check that failed.
    if (!std::freopen(log.c_str(), "w", stderr)) std::exit(2);
    Item first = 0;
    for (uint32_t i = 0; i < 17; ++i) {
        const Item t = m2_guest_audio_create_mixer_template(ctx, 0x03020002u, 0);
        if (i == 0) first = t;
    }
    // The log is read back through a second stream, so whatever is still buffered in stderr has to
    // reach the file first.
    std::fflush(stderr);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char want[128];
    std::snprintf(want, sizeof want, "[audio-template] n=0 kind=mixer item=%#x spec=0x3020002 in=3 out=2 flags=0x2\n",
                  first);
    const bool ok = gk_audio_start_diag_enabled() == 1 && text.find(want) != std::string::npos &&
                    text.find("[audio-template] n=15 kind=mixer") != std::string::npos &&
                    text.find("[audio-template] n=16 ") == std::string::npos;
    // The log is removed only on success, so after a failure it stays to be read.
    if (ok) std::remove(log.c_str());
    std::exit(ok ? 0 : 1);
}

TEST_F(AudioFolioTest, MixerTemplateLinesUpToTheirCap) {
    const std::string log = "audio_mixer_lines_" + std::to_string(getpid()) + ".txt";
    // In this style the child starts the test program afresh instead of forking it as it stands,
    // so the child has not read the switch yet when it sets it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(mixer_line_child(ctx(), log), ::testing::ExitedWithCode(0), "");
    // The child's setenv does not reach this process. If the switch were on here, the silence
    // checked below would prove nothing.
    ASSERT_EQ(gk_audio_start_diag_enabled(), 0);
    ::testing::internal::CaptureStderr();
    ASSERT_NE(rec(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0)), nullptr);
    const std::string quiet = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(quiet.find("[audio-template]"), std::string::npos) << quiet;
}

// Takes every free item record but one with templates; the caller deletes
// what it returns.
std::vector<Item> fill_records_but_one() {
    std::vector<Item> fill;
    for (Item f; (f = gk_mint_item("fill", GK_CTYPE_TEMPLATE, 0, 0, 0)) != 0;) fill.push_back(f);
    // Nothing was minted if the table was already full, and there is then no record of ours to
    // give back.
    if (!fill.empty()) {
        gk_DeleteItem(fill.back());
        fill.pop_back();
    }
    return fill;
}

// With one record left, loading an instrument makes its template but finds
// no record for the instrument: the template goes again and the call
// answers that no record was had.
TEST_F(AudioFolioTest, LoadInstrumentWithOneRecordLeftTakesNone) {
    const uint32_t name = guest_string("noise.dsp");
    const std::vector<Item> fill = fill_records_but_one();
    // Exactly one free record is the point of the test: with two, the load would have room for
    // both the template and the instrument.
    ASSERT_EQ(records_in_use(), GK_ITEM_RECORDS - 1);
    EXPECT_EQ(m2_guest_audio_load_instrument(ctx(), name, 1, 0), 0xFFFFFFFEu);
    // Still one free record. Had the template been left behind, the table would be full.
    EXPECT_EQ(records_in_use(), GK_ITEM_RECORDS - 1);
    for (const Item f : fill) gk_DeleteItem(f);
}

TEST_F(AudioFolioTest, UnloadKeepsASharedTemplateUntilItsLastInstrument) {
    const Item t = m2_guest_audio_load_ins_template(ctx(), guest_string("noise.dsp"), 0);
    const Item a = make_instrument(t);
    const Item b = make_instrument(t);
    ASSERT_TRUE(rec(a) && rec(b));
    EXPECT_EQ(m2_guest_audio_unload_instrument(ctx(), a), 0u);
    // Unloading removes the instrument's record at once, whether or not its template stays.
    EXPECT_EQ(rec(a), nullptr);
    ASSERT_NE(rec(t), nullptr) << "the other instrument still uses the template";
    uint32_t kind = 0, parts = 0;
    EXPECT_EQ(gk_find_audio_port(rec(b), "Amplitude", &kind, &parts), 0u);
    EXPECT_EQ(m2_guest_audio_unload_instrument(ctx(), b), 0u);
    EXPECT_EQ(rec(t), nullptr) << "deleted with its last instrument";
    // An instrument that is already gone is refused, so a second unload does no further work.
    EXPECT_EQ(m2_guest_audio_unload_instrument(ctx(), b), 0xFFFFFFFFu);

    const Item loaded = m2_guest_audio_load_instrument(ctx(), guest_string("noise.dsp"), 1, 0);
    // Read before the unload, because afterwards the instrument has no record to read it from.
    const Item its_template = rec(loaded)->template_item;
    EXPECT_EQ(m2_guest_audio_unload_instrument(ctx(), loaded), 0u);
    EXPECT_EQ(rec(its_template), nullptr);
}

TEST_F(AudioFolioTest, PropagationSharesOnePromotedLinePerTemplateSample) {
    const Item t = m2_guest_audio_load_ins_template(ctx(), guest_string("sampler_16_f1.dsp"), 0);
    // A delay-line sample of 4000 bytes with two channels, a loop from 10 to 20, and flag 1, which
    // asks for the line to be cleared on stop.
    const Item line_template = make_sample({{56, 4000}, {23, 2}, {31, 10}, {32, 20}, {40, 1}});
    const Item plain = make_sample({});
    ASSERT_TRUE(rec(line_template) && rec(plain));
    // Attaches a sample to the template (tag 13 the template, tag 18 the sample). After 0xFFFFFFFE
    // the arguments go on in the guest list, which gives start frame 7, the hook name and flags 2.
    auto attach = [&](Item target, uint32_t hook) {
        poke_list(kList + 0x600, {{45, 7}, {12, hook}, {40, 2}, {0, 0}});
        return gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, t, 18, target, 0xFFFFFFFE, kList + 0x600, 0);
    };
    const uint32_t hook = guest_string("InFIFO");
    // Two attachments share the delay-line sample, so the instrument must make one promoted sample
    // for both. The plain sample is the contrast: its copy keeps the same target.
    ASSERT_NE(attach(line_template, hook), 0u);
    ASSERT_NE(attach(line_template, hook), 0u);
    ASSERT_NE(attach(plain, hook), 0u);
    for (GuestItemRecord& r : g_gk.items)  // the template's own copies' state is not inherited
        if (r.in_use && r.content_type == GK_CTYPE_ATTACHMENT) r.attach_audio_word = 0x105, r.attach_audio_byte = 1;

    const Item inst = make_instrument(t);
    ASSERT_NE(rec(inst), nullptr);
    // Gathered in table order. The checks below rely on the copies standing in the order in which
    // the attachments were made.
    std::vector<const GuestItemRecord*> copies;
    for (const GuestItemRecord& r : g_gk.items)
        if (r.in_use && r.content_type == GK_CTYPE_ATTACHMENT && r.attach_instrument == inst) copies.push_back(&r);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0]->attach_target, copies[1]->attach_target) << "one promoted line for both";
    EXPECT_EQ(copies[2]->attach_target, plain);
    const GuestItemRecord* promoted = rec(copies[0]->attach_target);
    ASSERT_NE(promoted, nullptr);
    EXPECT_EQ(promoted->delay_line, 1);
    EXPECT_EQ(promoted->promoted, 1);
    EXPECT_EQ(promoted->sample_size, 4000u);
    ASSERT_NE(promoted->data_handle, nullptr);
    const auto* line = static_cast<const DsppDelayLine*>(promoted->data_handle);
    // 4000 bytes at two channels of 2 bytes make 4 bytes a frame, so 1000 frames.
    EXPECT_EQ(line->frame_count, 1000u);
    EXPECT_EQ(line->sustain_end, 20);
    EXPECT_EQ(line->clear_on_stop, 1);
    // The promoted sample answers the info queries as its template sample.
    const auto info = [&](Item sample) {
        const std::vector<uint32_t> tags = {23, 27, 28, 29, 30, 31, 32, 33, 34, 35, 79};
        std::vector<std::pair<uint32_t, uint32_t>> ask;
        // The second word of each pair is where the answer goes. It starts as 0xDEAD, so a tag
        // left unanswered is easy to see.
        for (uint32_t tag : tags) ask.push_back({tag, 0xDEADu});
        ask.push_back({0, 0});
        poke_list(kList + 0x400, ask);
        EXPECT_EQ(m2_guest_audio_get_item_info(ctx(), sample, kList + 0x400), 0u);
        std::vector<uint32_t> got;
        // Pairs are 8 bytes apart with the answer in the second word: for tag 31, number 5 in the
        // list, that is 8 * 5 + 4 = 44 bytes in.
        for (uint32_t i = 0; i < tags.size(); ++i) got.push_back(g_.peek32(kList + 0x400 + 8 * i + 4));
        return got;
    };
    const std::vector<uint32_t> of_template = info(line_template);
    EXPECT_EQ(of_template[0], 2u) << "two channels";
    EXPECT_EQ(of_template[5], 10u);
    EXPECT_EQ(of_template[6], 20u);
    EXPECT_EQ(info(copies[0]->attach_target), of_template);
    EXPECT_EQ(copies[0]->attach_start_frame, 7u);
    EXPECT_STREQ(copies[0]->hook_name, "InFIFO");
    for (const GuestItemRecord* c : copies) {
        EXPECT_EQ(c->attach_audio_word, 0u) << "voice 0";
        EXPECT_EQ(c->attach_audio_byte, 0) << "not finished";
        EXPECT_EQ(c->attach_flags, 2u) << "the template's flags";
        EXPECT_EQ(c->attach_link, 0u) << "linked to no next attachment";
    }

    // Kept before the delete, since the copies point at records that go with the instrument.
    const Item promoted_item = copies[0]->attach_target;
    EXPECT_EQ(gk_DeleteItem(inst), 0u);
    EXPECT_EQ(rec(promoted_item), nullptr) << "the promoted sample goes with its instrument";
    EXPECT_NE(rec(line_template), nullptr);
}

// A delay-line template sample whose size splits into no whole frames gets
// no line: the instrument is refused and leaves no record behind.
TEST_F(AudioFolioTest, APromotionThatCannotMakeItsLineRefusesTheInstrument) {
    const Item t = m2_guest_audio_load_ins_template(ctx(), guest_string("sampler_16_f1.dsp"), 0);
    // 4002 bytes at 4 bytes a frame leave 2 bytes over.
    const Item line_template = make_sample({{56, 4002}, {23, 2}, {40, 1}});
    ASSERT_NE(rec(line_template), nullptr);
    // A delay-line template sample is marked 2, and the sample promoted from it is marked 1.
    ASSERT_EQ(rec(line_template)->delay_line, 2);
    poke_list(kList + 0x600, {{12, guest_string("InFIFO")}, {0, 0}});
    ASSERT_NE(rec(gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, t, 18, line_template, 0xFFFFFFFE, kList + 0x600, 0)), nullptr);
    // Counts the template, the sample and their attachment. The refused instrument must take back
    // its own record and whatever it had made by then.
    const uint32_t before = records_in_use();
    EXPECT_EQ(make_instrument(t), GK_AUDIO_NO_RECORD);
    EXPECT_EQ(records_in_use(), before);
}

// With a record for the instrument but none for its copy of the template's
// attachment, or for the sample a delay-line template sample promotes to,
// the instrument is refused and leaves no record behind.
TEST_F(AudioFolioTest, AnInstrumentWithNoRecordForItsAttachmentIsRefused) {
    // The plain sample fails at the attachment's copy. The delay-line one needs a record for its
    // promoted sample as well.
    const std::vector<std::pair<uint32_t, uint32_t>> plain = {}, delay_line = {{56, 4000}, {23, 2}, {40, 1}};
    for (const auto* sample : {&plain, &delay_line}) {
        const Item t = m2_guest_audio_load_ins_template(ctx(), guest_string("sampler_16_f1.dsp"), 0);
        ASSERT_NE(rec(gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, t, 18, make_sample(*sample), 0, 0, 0)), nullptr);
        const std::vector<Item> fill = fill_records_but_one();
        ASSERT_EQ(records_in_use(), GK_ITEM_RECORDS - 1);
        // The sample's tag count goes into the message to tell the cases apart: 0 is the plain
        // one, 3 the delay line.
        EXPECT_EQ(make_instrument(t), GK_AUDIO_NO_RECORD) << sample->size();
        EXPECT_EQ(records_in_use(), GK_ITEM_RECORDS - 1) << sample->size();
        for (const Item f : fill) gk_DeleteItem(f);
    }
}

// A template's attachment in the table's first record is copied like any
// other.
TEST_F(AudioFolioTest, AnAttachmentInTheFirstRecordIsCopied) {
    // Holds record 0 while the template and the sample take later ones. Once it is deleted, the
    // attachment is the next item made and lands in record 0, as the ASSERT after it confirms.
    const Item first = gk_mint_item("test", GK_CTYPE_SAMPLE, 0, 0, 0);
    ASSERT_EQ(rec(first), &g_gk.items[0]);
    const Item t = m2_guest_audio_load_ins_template(ctx(), guest_string("sampler_16_f1.dsp"), 0);
    const Item s = make_sample({});
    ASSERT_EQ(gk_DeleteItem(first), 0u);
    const Item a = gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, t, 18, s, 0, 0, 0);
    ASSERT_EQ(rec(a), &g_gk.items[0]);
    const Item inst = make_instrument(t);
    ASSERT_NE(rec(inst), nullptr);
    uint32_t copies = 0;
    // A copy with the right target adds 1 and one with a wrong target adds 100, so a sum of 1
    // means exactly one copy, and that one correct.
    for (const GuestItemRecord& r : g_gk.items)
        if (r.in_use && r.content_type == GK_CTYPE_ATTACHMENT && r.attach_instrument == inst)
            copies += r.attach_target == s ? 1 : 100;
    EXPECT_EQ(copies, 1u);
}

TEST_F(AudioFolioTest, PromotedLineClearsOnStopOnlyWhenItsTemplateSampleAsks) {
    for (const uint32_t flags : {0u, 1u}) {
        const Item t = m2_guest_audio_load_ins_template(ctx(), guest_string("sampler_16_f1.dsp"), 0);
        const Item line_template = make_sample({{56, 4000}, {23, 2}, {40, flags}});
        ASSERT_NE(rec(gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, t, 18, line_template, 0, 0, 0)), nullptr);
        const Item inst = make_instrument(t);
        ASSERT_NE(rec(inst), nullptr) << flags;
        // The template has a single attachment, so the search finds one copy, whose target is the
        // promoted sample.
        const GuestItemRecord* promoted = nullptr;
        for (const GuestItemRecord& r : g_gk.items)
            if (r.in_use && r.content_type == GK_CTYPE_ATTACHMENT && r.attach_instrument == inst)
                promoted = rec(r.attach_target);
        ASSERT_TRUE(promoted && promoted->data_handle) << flags;
        // The flag must reach both places: the promoted sample's own flags and the line's
        // clear_on_stop.
        EXPECT_EQ(gk_sample_flags(promoted), flags);
        EXPECT_EQ(static_cast<const DsppDelayLine*>(promoted->data_handle)->clear_on_stop, flags) << flags;
    }
}

TEST_F(AudioFolioTest, PropagationFailureDeletesTheNewInstrument) {
    const Item t = m2_guest_audio_load_ins_template(ctx(), guest_string("sampler_16_f1.dsp"), 0);
    // The sample itself can be made and attached; its loop end of 5000 is refused only when an
    // instrument promotes it. The answer is then GK_AUDIO_UNSUPPORTED, not the GK_AUDIO_NO_RECORD
    // of the earlier refusals.
    const Item bad_loops = make_sample({{56, 4000}, {31, 10}, {32, 5000}});  // the loop leaves the line
    ASSERT_NE(rec(gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, t, 18, bad_loops, 0, 0, 0)), nullptr);
    const uint32_t before = records_in_use();
    EXPECT_EQ(make_instrument(t), GK_AUDIO_UNSUPPORTED);
    EXPECT_EQ(records_in_use(), before);
}

}  // namespace
