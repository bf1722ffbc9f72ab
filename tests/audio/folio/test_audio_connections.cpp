// Instrument connections: wiring between DSPP instances (by operand or by
// copy), mixer word blocks, refusals, routes to the line output, and what
// deleting an instrument takes along.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kernel/os/gk_state.h"
#include "tests/audio/folio/audio_dsp_fixture.h"

namespace {

using audiot::AudioDspTest;
using audiot::DsppProgram;
using audiot::DsppRes;
namespace dasm = audiot::dasm;

uint32_t used_words() {
    auto* space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
    uint32_t n = 0;
    for (uint32_t i = 0; space && i < DSPP_DATA_WORDS; ++i) n += space->data_used[i] ? 1 : 0;
    return n;
}

class ConnectTest;
void connect_lines_child(ConnectTest& t);
void exhausted_lines_child(ConnectTest& t);

class ConnectTest : public AudioDspTest {
    friend void connect_lines_child(ConnectTest& t);
    friend void exhausted_lines_child(ConnectTest& t);

protected:
    void SetUp() override {
        AudioDspTest::SetUp();
        put_kernel();
        put_program("times_256.dsp", block());
        DsppProgram out;
        out.resources = {{"Input", DSPP_KIND_INPUT, 2}};
        out.code = {0x0000, 0x0000, dasm::kSleep};
        out.relocations = {{0, 0, 0, 0}, {0, 1, 1, 0}};
        put_program("line_out.dsp", out);
        DsppProgram copy;
        copy.resources = {{"blk", DSPP_KIND_REGISTER_BLOCK, 4}, {"Input", DSPP_KIND_INPUT, 1, DSPP_RES_BOUND, 1, 0},
                          {"Gate", DSPP_KIND_DATA, 1}, {"Output", DSPP_KIND_OUTPUT, 1}};
        copy.code = {dasm::kSleep};
        put_program("latch.dsp", copy);
    }
    Item started(const std::string& name) {
        const Item i = dsp_instrument(name);
        EXPECT_EQ(m2_guest_audio_start_instrument(ctx(), i, 0), 0u) << name;
        return i;
    }
    uint32_t connect(Item from, const std::string& out, uint32_t part, Item to, const std::string& in,
                     uint32_t to_part) {
        return m2_guest_audio_connect_instrument_parts(ctx(), from, guest_string(out), part, to, guest_string(in),
                                                       to_part);
    }
    uint32_t disconnect(Item to, const std::string& in, uint32_t part) {
        return m2_guest_audio_disconnect_instrument_parts(ctx(), to, guest_string(in), part);
    }
    static uint16_t operand(uint32_t address) { return static_cast<uint16_t>((address & 0x3FF) | 0x8000); }
    // A started mixer whose output feeds the input of a started
    // "times_256.dsp", and the word of that program's input it writes each
    // frame (no space when a step of the set-up failed).
    struct FedWord {
        Item mixer = 0;
        DsppSimSpace* space = nullptr;
        uint32_t word = 0;
    };
    FedWord mixer_feeding_a_dsp() {
        const Item b = started("times_256.dsp");
        FedWord fed;
        fed.mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0));
        if (m2_guest_audio_start_instrument(ctx(), fed.mixer, 0) != 0u) return {};
        if (connect(fed.mixer, "Output", 0, b, "Input", 0) != 0u) return {};
        fed.space = static_cast<DsppSimSpace*>(g_gk.audio.dspp_shared_space);
        fed.word = sim_of(b)->code[0] & 0x3FF;
        return fed;
    }
    uint32_t connections() const {
        uint32_t n = 0;
        for (const GkInstrumentConnection& k : g_gk.connections) n += k.in_use;
        return n;
    }
};

TEST_F(ConnectTest, DspToDspReadsOrCopiesTheSourceWord) {
    const Item a = started("times_256.dsp"), b = started("times_256.dsp"), out = started("line_out.dsp");
    const uint16_t unconnected = sim_of(b)->code[0];
    ASSERT_EQ(connect(a, "Output", 0, b, "Input", 0), 0u);
    const uint32_t source = audiot::address_of(sim_of(a), "Output");
    EXPECT_EQ(sim_of(b)->code[0], operand(source));
    EXPECT_EQ(connect(a, "Output", 0, b, "INPUT", 0), GK_AUDIO_BUSY) << "one destination part twice";
    ASSERT_EQ(connect(a, "Output", 0, out, "Input", 1), 0u) << "another part of a port";
    EXPECT_EQ(sim_of(out)->code[1], operand(source));

    const Item latch = started("latch.dsp");
    ASSERT_EQ(connect(b, "Output", 0, latch, "Input", 0), 0u);
    ASSERT_EQ(sim_of(latch)->move_count, 1u) << "a block-bound input copies the word";
    EXPECT_EQ(sim_of(latch)->moves[0][0], audiot::address_of(sim_of(latch), "Input"));
    EXPECT_EQ(sim_of(latch)->moves[0][1], audiot::address_of(sim_of(b), "Output"));

    // Deleting the source removes its connections and the wiring.
    const uint32_t before = connections();
    ASSERT_EQ(gk_DeleteItem(a), 0u);
    EXPECT_EQ(connections(), before - 2);
    EXPECT_EQ(sim_of(b)->code[0], unconnected);
    EXPECT_EQ(disconnect(b, "Input", 0), GK_AUDIO_BAD_ADDRESS) << "gone with its source";
}

TEST_F(ConnectTest, RefusalsLeaveNothingBehind) {
    const Item a = started("times_256.dsp"), latch = started("latch.dsp");
    const uint32_t before = connections();
    // The catalog calls Gate a knob; this file makes it a data word the simulator cannot wire.
    EXPECT_EQ(connect(a, "Output", 0, latch, "Gate", 0), GK_AUDIO_BAD_TYPE);
    EXPECT_EQ(connect(a, "Input", 0, latch, "Input", 0), GK_AUDIO_BAD_PORT) << "source not an output";
    EXPECT_EQ(connect(a, "Output", 1, latch, "Input", 0), GK_AUDIO_OUT_OF_RANGE);
    EXPECT_EQ(connect(a, "Output", 0, latch, "Output", 0), GK_AUDIO_BAD_PORT) << "destination an output";
    EXPECT_EQ(connect(a, "Output", 0, latch, "Input", 1), GK_AUDIO_OUT_OF_RANGE);
    EXPECT_EQ(connect(a, "Nope", 0, latch, "Input", 0), GK_AUDIO_BAD_PORT);
    EXPECT_EQ(connect(a, "Output", 0, 0x1234, "Input", 0), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(connect(a, "Nope", 0, 0x1234, "Input", 0), GK_AUDIO_BAD_ITEM) << "the target before the ports";
    EXPECT_EQ(m2_guest_audio_connect_instrument_parts(ctx(), a, guest_string("Output"), 0, 0x1234, 0, 0),
              GK_AUDIO_BAD_ITEM);
    std::string unterminated(64, 'x');
    const uint32_t raw = guest_string("");
    g_.poke_bytes(raw, unterminated.data(), unterminated.size());
    g_.poke8(raw + 64, 0);
    const uint32_t names[] = {0, guest_string(""), raw, 0x10000000};
    for (const uint32_t n : names) {
        EXPECT_EQ(m2_guest_audio_connect_instrument_parts(ctx(), a, n, 0, latch, guest_string("Input"), 0),
                  GK_AUDIO_BAD_ADDRESS);
        EXPECT_EQ(m2_guest_audio_disconnect_instrument_parts(ctx(), latch, n, 0), GK_AUDIO_BAD_ADDRESS);
    }
    // A name at guest address 1 is read like any other.
    g_.poke_string(1, "Output");
    EXPECT_EQ(m2_guest_audio_connect_instrument_parts(ctx(), a, 1, 0, latch, guest_string("Input"), 0), 0u);
    g_.poke_string(1, "Input");
    EXPECT_EQ(m2_guest_audio_disconnect_instrument_parts(ctx(), latch, 1, 0), 0u);
    g_.poke_string(1, "");
    EXPECT_EQ(connections(), before);
    EXPECT_EQ(disconnect(latch, "Input", 0), GK_AUDIO_BAD_ADDRESS) << "no such connection";

    // From a mixer too: refused by the simulator, and no data words kept for it.
    const Item mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x02020000u, 0));
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), mixer, 0), 0u);
    const uint32_t words = used_words();
    EXPECT_EQ(connect(mixer, "Output", 0, latch, "Gate", 0), GK_AUDIO_BAD_TYPE);
    EXPECT_EQ(connections(), before);
    EXPECT_EQ(used_words(), words);

    // The catalog calls multiply's Output an output; this file makes it a data
    // word, which no input may read.
    DsppProgram wordy = block();
    wordy.resources[1].kind = DSPP_KIND_DATA;
    put_program("multiply.dsp", wordy);
    const Item m = started("multiply.dsp"), b = started("times_256.dsp");
    const uint16_t unconnected = sim_of(b)->code[0];
    EXPECT_EQ(connect(m, "Output", 0, b, "Input", 0), GK_AUDIO_BAD_TYPE);
    EXPECT_EQ(sim_of(b)->code[0], unconnected);
    EXPECT_EQ(connections(), before);

    // A knob the catalog lists but this file lacks: refused, and the mixer
    // keeps no words for it.
    put_program("latch.dsp", block());
    const Item bare = started("latch.dsp");
    ASSERT_EQ(gk_dsp_find_resource(sim_of(bare), "Gate"), nullptr);
    const uint32_t held = used_words();
    EXPECT_EQ(connect(mixer, "Output", 0, bare, "Gate", 0), GK_AUDIO_BAD_TYPE);
    EXPECT_EQ(connections(), before);
    EXPECT_EQ(used_words(), held);
}

// Every change of the wiring moves the graph revision by one: a connection
// made, a connection unmade, and a refused one both made and withdrawn.
TEST_F(ConnectTest, EachWiringChangeMovesTheGraphRevisionByOne) {
    const Item a = started("times_256.dsp"), b = started("times_256.dsp"), latch = started("latch.dsp");
    uint32_t rev = gk_mix_graph_rev.load();
    ASSERT_EQ(connect(a, "Output", 0, b, "Input", 0), 0u);
    EXPECT_EQ(gk_mix_graph_rev.load(), rev + 1) << "connected";
    rev = gk_mix_graph_rev.load();
    ASSERT_EQ(connect(a, "Output", 0, latch, "Gate", 0), GK_AUDIO_BAD_TYPE);
    EXPECT_EQ(gk_mix_graph_rev.load(), rev + 2) << "refused by the simulator";
    rev = gk_mix_graph_rev.load();
    ASSERT_EQ(disconnect(b, "Input", 0), 0u);
    EXPECT_EQ(gk_mix_graph_rev.load(), rev + 1) << "disconnected";
    rev = gk_mix_graph_rev.load();
    ASSERT_EQ(disconnect(b, "Input", 0), GK_AUDIO_BAD_ADDRESS);
    EXPECT_EQ(gk_mix_graph_rev.load(), rev) << "nothing to disconnect";
}

// A reset of the pools gives back every mixer's data words with the shared
// space: after it, eight mixers may again be wired into DSPP instances.
TEST_F(ConnectTest, AResetOfThePoolsGivesBackTheMixersDataWords) {
    for (int round = 0; round < 2; ++round) {
        if (round == 1) make_template("spacer");  // the later items are numbered apart from the first ones
        for (uint32_t i = 0; i < 8; ++i) {
            const Item target = started("times_256.dsp");
            const Item mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0));
            ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), mixer, 0), 0u);
            ASSERT_EQ(connect(mixer, "Output", 0, target, "Input", 0), 0u) << "round " << round << ", mixer " << i;
        }
        gk_reset_pools();
    }
}

// A mixer wired to an instrument that has no DSPP instance yet keeps the
// connection as a route and claims no data words for it.
TEST_F(ConnectTest, MixerToAnInstrumentWithoutAnInstanceClaimsNoWords) {
    started("times_256.dsp");  // the shared DSPP space exists
    const Item mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x02020000u, 0));
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), mixer, 0), 0u);
    const Item b = dsp_instrument("times_256.dsp");
    ASSERT_EQ(rec(b)->dspp_handle, nullptr);
    const uint32_t words = used_words(), before = connections();
    EXPECT_EQ(connect(mixer, "Output", 0, b, "Input", 0), 0u);
    EXPECT_EQ(connections(), before + 1);
    EXPECT_EQ(used_words(), words);
}

// A mixer template of more than eight outputs (as a restored state may hold
// one) feeds a DSPP instance as a route only: no data words are claimed.
TEST_F(ConnectTest, AMixerOfMoreThanEightOutputsClaimsNoWords) {
    const Item b = started("times_256.dsp");
    const Item t = m2_guest_audio_create_mixer_template(ctx(), 0x01080000u, 0);
    ASSERT_NE(rec(t), nullptr);
    rec(t)->mixer_spec = 0x01090000u;
    const Item mixer = make_instrument(t);
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), mixer, 0), 0u);
    const uint32_t words = used_words(), before = connections();
    EXPECT_EQ(connect(mixer, "Output", 0, b, "Input", 0), 0u);
    EXPECT_EQ(connections(), before + 1);
    EXPECT_EQ(used_words(), words);
}

// Unwiring a connection's input touches only a DSPP target's valid part.
TEST_F(ConnectTest, UnwiringAnInputNeedsAConnectionATargetAndAPart) {
    const Item a = started("times_256.dsp"), b = started("times_256.dsp");
    const uint16_t unconnected = sim_of(b)->code[0];
    ASSERT_EQ(connect(a, "Output", 0, b, "Input", 0), 0u);
    const uint16_t wired = sim_of(b)->code[0];
    ASSERT_NE(wired, unconnected);
    const GkInstrumentConnection* k = nullptr;
    for (const GkInstrumentConnection& c : g_gk.connections)
        if (c.in_use && c.target == b) k = &c;
    ASSERT_NE(k, nullptr);
    GkInstrumentConnection negative = *k;
    negative.target_part = -1;
    gk_audio_disconnect_connection_input(nullptr, rec(b));
    gk_audio_disconnect_connection_input(k, nullptr);
    gk_audio_disconnect_connection_input(&negative, rec(b));
    gk_audio_disconnect_connection_input(k, rec(make_instrument(make_template("times_256.dsp"))));
    EXPECT_EQ(sim_of(b)->code[0], wired) << "still wired";
    gk_audio_disconnect_connection_input(k, rec(b));
    EXPECT_EQ(sim_of(b)->code[0], unconnected) << "part 0 unwired";
}

TEST_F(ConnectTest, MixerWordBlockLivesWithItsLastDsppDestination) {
    const Item b = started("times_256.dsp"), c = started("times_256.dsp");
    const Item mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x02020000u, 0));
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), mixer, 0), 0u);
    const uint32_t baseline = used_words();
    ASSERT_EQ(connect(mixer, "Output", 0, b, "Input", 0), 0u);
    ASSERT_EQ(connect(mixer, "Output", 1, c, "Input", 0), 0u);
    EXPECT_EQ(used_words(), baseline + 2) << "one word per mixer output";
    // Eight outputs, the most a mixer has, keep eight words.
    const Item wide = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x02080000u, 0));
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), wide, 0), 0u);
    const Item d = started("times_256.dsp");
    const uint32_t before_wide = used_words();
    ASSERT_EQ(connect(wide, "Output", 7, d, "Input", 0), 0u);
    EXPECT_EQ(used_words(), before_wide + 8);
    EXPECT_EQ(gk_DeleteItem(wide), 0u);
    EXPECT_EQ(used_words(), before_wide);
    EXPECT_EQ(gk_DeleteItem(d), 0u);
    EXPECT_EQ(sim_of(c)->code[0], operand((sim_of(b)->code[0] & 0x3FF) + 1));
    ASSERT_EQ(disconnect(b, "Input", 0), 0u);
    EXPECT_EQ(used_words(), baseline + 2) << "kept while a DSPP destination remains";
    // A feed into another mixer, which has no instance, keeps no words.
    const Item other = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01010000u, 0));
    ASSERT_EQ(connect(mixer, "Output", 1, other, "Input", 0), 0u);
    ASSERT_EQ(disconnect(c, "Input", 0), 0u);
    EXPECT_EQ(used_words(), baseline) << "freed with the last";

    // Connected again, the words go with the deleted mixer.
    ASSERT_EQ(connect(mixer, "Output", 0, b, "Input", 0), 0u);
    EXPECT_EQ(gk_DeleteItem(mixer), 0u);
    EXPECT_EQ(used_words(), baseline) << "deleting the mixer frees its words";
}

// A word block whose mixer record went away without a delete (a restored
// state in which the slot is free) is passed over by the frame step: its
// word keeps what it holds.
TEST_F(ConnectTest, AWordBlockOfAMixerNoLongerThereIsNotWritten) {
    const FedWord fed = mixer_feeding_a_dsp();
    ASSERT_NE(fed.space, nullptr);
    const Item mixer = fed.mixer;
    DsppSimSpace* const space = fed.space;
    const uint32_t word = fed.word;
    GuestItemRecord* r = rec(mixer);
    const GuestItemRecord kept = *r;
    r->in_use = 0;  // no delete, no graph change announced
    dspp_sim_space_poke_kernel_data(space, word, 0x1234);
    m2_guest_audio_tick_dspp_frames(1);
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(space, word), 0x1234u);
    *r = kept;
    m2_guest_audio_tick_dspp_frames(1);
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(space, word), 0u) << "the silent mixer writes its word again";
}

// The frame step writes a mixer's word block and no word past it.
TEST_F(ConnectTest, AMixersWordBlockIsWrittenUpToItsEnd) {
    const FedWord fed = mixer_feeding_a_dsp();
    ASSERT_NE(fed.space, nullptr);
    DsppSimSpace* const space = fed.space;
    const uint32_t word = fed.word;
    ASSERT_LT(word + 1, DSPP_DATA_WORDS);
    dspp_sim_space_poke_kernel_data(space, word, 0x1234);
    dspp_sim_space_poke_kernel_data(space, word + 1, 0x5678);
    m2_guest_audio_tick_dspp_frames(1);
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(space, word), 0u) << "the silent mixer's one output";
    EXPECT_EQ(dspp_sim_space_peek_kernel_data(space, word + 1), 0x5678u);
}

TEST_F(ConnectTest, RoutesReachTheLineOutputWithinEightHops) {
    for (const uint32_t length : {9u, 10u}) {
        std::vector<Item> chain;
        for (uint32_t i = 0; i < length; ++i) chain.push_back(started("times_256.dsp"));
        const Item out = started("line_out.dsp");
        for (uint32_t i = 0; i + 1 < length; ++i) ASSERT_EQ(connect(chain[i], "Output", 0, chain[i + 1], "Input", 0), 0u);
        ASSERT_EQ(connect(chain.back(), "Output", 0, out, "Input", 0), 0u);
        EXPECT_EQ(gk_route_reaches_dac(chain.back(), 0), 1);
        EXPECT_EQ(gk_route_reaches_dac(chain.front(), 0), length == 9 ? 1 : 0) << length;
        ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), chain.back(), 0), 0u);
        EXPECT_EQ(gk_route_reaches_dac(chain.back(), 0), 0) << "only started instruments carry a route";
        for (const Item i : chain) gk_DeleteItem(i);
        gk_DeleteItem(out);
    }
}

// An instrument whose template was deleted is no line output: a feed into
// it carries no route.
TEST_F(ConnectTest, ALineOutputWhoseTemplateIsGoneCarriesNoRoute) {
    const Item a = started("times_256.dsp"), out = started("line_out.dsp");
    ASSERT_EQ(connect(a, "Output", 0, out, "Input", 0), 0u);
    ASSERT_EQ(gk_route_reaches_dac(a, 0), 1);
    ASSERT_EQ(gk_DeleteItem(rec(out)->template_item), 0u);
    ASSERT_NE(rec(out), nullptr) << "the instrument outlives its template";
    EXPECT_EQ(gk_route_reaches_dac(a, 0), 0);
    m2_guest_audio_tick_dspp_frames(1);  // the mixer graph takes it for no line output either
    EXPECT_EQ(tessel::audio::g_mix.lineout_n, 0u);
}

// A connection whose part is negative carries no route, whichever end it
// is; between two DSPP instances neither does one whose part is at the end
// of its resource, or whose port the instance's resource does not take (a
// data word wired before the instance was made).
TEST_F(ConnectTest, AConnectionOutsideItsPortsCarriesNoRoute) {
    const Item a = started("times_256.dsp"), b = started("times_256.dsp"), out = started("line_out.dsp");
    ASSERT_EQ(connect(a, "Output", 0, b, "Input", 0), 0u);
    ASSERT_EQ(connect(b, "Output", 0, out, "Input", 0), 0u);
    ASSERT_EQ(gk_route_reaches_dac(a, 0), 1);
    auto from = [](Item source) {
        GkInstrumentConnection* k = nullptr;
        for (GkInstrumentConnection& c : g_gk.connections)
            if (c.in_use && c.source == source) k = &c;
        return k;
    };
    const struct {
        Item source;
        int32_t source_part, target_part;
    } cases[] = {{b, -1, 0}, {b, 0, -1}, {b, -1, -1}, {b, 0, 2}, {a, 1, 0}, {a, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.source == a ? "a " : "b ") << c.source_part << ' ' << c.target_part);
        GkInstrumentConnection* k = from(c.source);
        ASSERT_NE(k, nullptr);
        k->source_part = c.source_part;
        k->target_part = c.target_part;
        EXPECT_EQ(gk_route_reaches_dac(c.source, 0), 0);
        k->source_part = k->target_part = 0;
        EXPECT_EQ(gk_route_reaches_dac(c.source, 0), 1);
    }
    *from(a) = GkInstrumentConnection{};

    const Item latch = dsp_instrument("latch.dsp");
    ASSERT_EQ(connect(a, "Output", 0, latch, "Gate", 0), 0u) << "a route only while latch has no instance";
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), latch, 0), 0u);
    ASSERT_EQ(connect(latch, "Output", 0, b, "Input", 0), 0u);
    EXPECT_EQ(gk_route_reaches_dac(latch, 0), 1);
    EXPECT_EQ(gk_route_reaches_dac(a, 0), 0);
}

// A mixer that writes the DAC ends a route only while it is started; a
// started mixer without the DAC flag ends none.
TEST_F(ConnectTest, AMixerEndsARouteOnlyWhileStartedAndWritingTheDac) {
    const Item a = started("times_256.dsp");
    const Item dac = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020002u, 0));
    ASSERT_EQ(connect(a, "Output", 0, dac, "Input", 0), 0u);
    EXPECT_EQ(gk_route_reaches_dac(a, 0), 0) << "the mixer is not started";
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), dac, 0), 0u);
    EXPECT_EQ(gk_route_reaches_dac(a, 0), 1);
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), dac, 0), 0u);
    EXPECT_EQ(gk_route_reaches_dac(a, 0), 0) << "stopped again";
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), dac, 0), 0u);
    ASSERT_EQ(disconnect(dac, "Input", 0), 0u);
    ASSERT_EQ(connect(a, "Output", 0, dac, "Gain", 0), 0u);
    EXPECT_EQ(gk_route_reaches_dac(a, 0), 0) << "into the mixer's Gain knob";
    ASSERT_EQ(m2_guest_audio_stop_instrument(ctx(), dac, 0), 0u);

    const Item b = started("times_256.dsp");
    const Item plain = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020000u, 0));
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), plain, 0), 0u);
    ASSERT_EQ(connect(b, "Output", 0, plain, "Input", 0), 0u);
    EXPECT_EQ(gk_route_reaches_dac(b, 0), 0) << "a mixer that does not write the DAC";
}

// A started patch computed on the host, which has no DSPP instance, carries
// the route of what feeds it on to the line output.
TEST_F(ConnectTest, ARouteRunsOnThroughAHostPatch) {
    const auto s = [&](const char* n) { return guest_string(n); };
    constexpr uint32_t kCmds = 0x40000;
    put_commands(kCmds, {{257, s("In"), 1, 0}, {257, s("Out"), 1, 1}, {260, 0, s("In"), 0, 0, s("Out"), 0}, {0}});
    const Item pass = make_instrument(create_patch(kCmds));
    const Item a = started("times_256.dsp"), out = started("line_out.dsp");
    ASSERT_EQ(connect(a, "Output", 0, pass, "In", 0), 0u);
    ASSERT_EQ(connect(pass, "Out", 0, out, "Input", 0), 0u);
    EXPECT_EQ(gk_route_reaches_dac(a, 0), 0) << "the patch is not started";
    ASSERT_EQ(m2_guest_audio_start_instrument(ctx(), pass, 0), 0u);
    ASSERT_EQ(rec(pass)->dspp_handle, nullptr);
    EXPECT_EQ(gk_route_reaches_dac(pass, 0), 1);
    EXPECT_EQ(gk_route_reaches_dac(a, 0), 1) << "through the patch";
}

// The connect lines are switched once per process: a fresh child sets the
// switches (at most six lines) and checks its own standard error, which it
// hands back on a mismatch.
// Runs body with the connect lines on (at most cap of them) and returns the
// lines it printed; *saved is the child's standard error for a mismatch.
template <class Body>
std::string connect_lines_of(const char* cap, int* saved, Body body) {
    setenv("M2_AUDIO_START_DIAG", "1", 1);
    setenv("M2_AUDIO_DSPP_DIAG_N", cap, 1);
    *saved = dup(2);
    const std::string log = "audio_connect_lines_" + std::to_string(getpid()) + ".txt";
    if (*saved < 0 || !std::freopen(log.c_str(), "w", stderr)) std::exit(2);
    body();
    std::fflush(stderr);
    std::ifstream in(log);
    std::string text, line;
    while (std::getline(in, line))
        if (line.rfind("[audio-dspp] connect ", 0) == 0) text += line + "\n";
    std::remove(log.c_str());
    return text;
}

void connect_lines_child(ConnectTest& t) {
    int saved = -1;
    Item a = 0, latch = 0, mixer = 0, idle = 0, idle2 = 0;
    bool wired = false, routed = false, refused = false;
    const std::string text = connect_lines_of("6", &saved, [&] {
        a = t.started("times_256.dsp"), latch = t.started("latch.dsp");
        wired = t.connect(a, "Output", 0, latch, "Input", 0) == 0;
        GkInstrumentConnection stale{1, a, 0x7777, 0, 0, "Output", "Input"};
        gk_dsp_apply_connection(&stale);  // its target is no instrument
        mixer = t.make_instrument(m2_guest_audio_create_mixer_template(t.ctx(), 0x01010000u, 0));
        idle = t.dsp_instrument("times_256.dsp");  // no instance: a route only
        routed = t.connect(mixer, "Output", 0, idle, "Input", 0) == 0;
        idle2 = t.dsp_instrument("times_256.dsp");
        routed = t.connect(a, "Output", 0, idle2, "Input", 0) == 0 && routed;  // an instance to none
        refused = t.connect(a, "Output", 0, latch, "Gate", 0) == GK_AUDIO_BAD_TYPE;  // a data word
        GkInstrumentConnection unported{1, a, idle2, 0, 0, "Output", "Nowhere"};
        gk_dsp_apply_connection(&unported);  // a route into no port of the target
        gk_dsp_apply_node_route(nullptr, nullptr, nullptr);  // no connection: nothing to show
        gk_dsp_apply_connection(&stale);                      // past the cap
    });
    char first[256], second[256], third[256], fourth[256];
    std::snprintf(first, sizeof first,
                  "[audio-dspp] connect n=0 src=%#x:Output[0] -> dst=%#x:Input[0] op=%#x applied=1 "
                  "src_tpl=times_256.dsp dst_tpl=latch.dsp src_mask=0\n",
                  a, latch, audiot::address_of(t.sim_of(a), "Output") | 0x8000u);
    std::snprintf(second, sizeof second,
                  "[audio-dspp] connect n=1 src=%#x:Output[0] -> dst=0x7777:Input[0] op=0 applied=0 "
                  "src_tpl=times_256.dsp dst_tpl=? src_mask=0\n",
                  a);
    std::snprintf(third, sizeof third,
                  "[audio-dspp] connect n=2 src=%#x:Output[0] -> dst=%#x:Input[0] op=0 applied=1 "
                  "src_tpl=mixer:1x1/f0 dst_tpl=times_256.dsp src_mask=0\n",
                  mixer, idle);
    std::snprintf(fourth, sizeof fourth,
                  "[audio-dspp] connect n=3 src=%#x:Output[0] -> dst=%#x:Input[0] op=0 applied=1 "
                  "src_tpl=times_256.dsp dst_tpl=times_256.dsp src_mask=0\n",
                  a, idle2);
    char fifth[256], sixth[256];
    std::snprintf(fifth, sizeof fifth,
                  "[audio-dspp] connect n=4 src=%#x:Output[0] -> dst=%#x:Gate[0] op=0 applied=0 "
                  "src_tpl=times_256.dsp dst_tpl=latch.dsp src_mask=0\n",
                  a, latch);
    std::snprintf(sixth, sizeof sixth,
                  "[audio-dspp] connect n=5 src=%#x:Output[0] -> dst=%#x:Nowhere[0] op=0 applied=0 "
                  "src_tpl=times_256.dsp dst_tpl=times_256.dsp src_mask=0\n",
                  a, idle2);
    const std::string want = std::string(first) + second + third + fourth + fifth + sixth;
    const bool ok = wired && routed && refused && text == want;
    if (!ok) {
        const std::string why = "got:\n" + text + "wanted:\n" + want;
        if (write(saved, why.data(), why.size()) < 0) std::exit(3);
    }
    std::exit(ok ? 0 : 1);
}

TEST_F(ConnectTest, ConnectLinesShowTheWiringUpToTheirCap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(connect_lines_child(*this), ::testing::ExitedWithCode(0), "");
}

// With every mixer word block taken, a mixer's connection to a DSPP instance
// is refused, and its one connect line says it was not applied; so does the
// line of a mixer's connection whose port it does not have, and of one to a
// data word the simulator cannot wire.
void exhausted_lines_child(ConnectTest& t) {
    int saved = -1;
    Item last = 0, stray = 0, gated = 0;
    uint32_t rc = 0;
    bool others_wired = true, gate_refused = false;
    const std::string text = connect_lines_of("32", &saved, [&] {
        gated = t.make_instrument(m2_guest_audio_create_mixer_template(t.ctx(), 0x01010000u, 0));
        if (m2_guest_audio_start_instrument(t.ctx(), gated, 0) != 0) others_wired = false;
        gate_refused = t.connect(gated, "Output", 0, t.started("latch.dsp"), "Gate", 0) == GK_AUDIO_BAD_TYPE;
        for (uint32_t i = 0; i < 9; ++i) {
            const Item target = t.started("times_256.dsp");
            last = t.make_instrument(m2_guest_audio_create_mixer_template(t.ctx(), 0x01010000u, 0));
            if (m2_guest_audio_start_instrument(t.ctx(), last, 0) != 0) others_wired = false;
            rc = t.connect(last, "Output", 0, target, "Input", 0);
            if (i < 8 && rc != 0) others_wired = false;
        }
        stray = t.make_instrument(m2_guest_audio_create_mixer_template(t.ctx(), 0x01010000u, 0));
        GkInstrumentConnection unported{1, stray, t.started("times_256.dsp"), 0, 0, "Nowhere", "Input"};
        gk_dsp_apply_connection(&unported);
    });
    const auto lines_from = [&text](Item source, uint32_t* count) {
        char from[32];
        std::snprintf(from, sizeof from, " src=%#x:", source);
        std::istringstream lines(text);
        std::string mine, line;
        *count = 0;
        while (std::getline(lines, line))
            if (line.find(from) != std::string::npos) mine += line + "\n", ++*count;
        return mine;
    };
    uint32_t count = 0, stray_count = 0, gated_count = 0;
    const std::string mine = lines_from(last, &count), stray_lines = lines_from(stray, &stray_count),
                      gated_lines = lines_from(gated, &gated_count);
    const bool ok = others_wired && rc == GK_AUDIO_DSP_EXHAUSTED && count == 1 &&
                    mine.find(" op=0 applied=0 ") != std::string::npos && stray_count == 1 &&
                    stray_lines.find(":Nowhere[0] ") != std::string::npos &&
                    stray_lines.find(" op=0 applied=0 ") != std::string::npos && gate_refused && gated_count == 1 &&
                    gated_lines.find(":Gate[0] op=0x8") != std::string::npos &&
                    gated_lines.find(" applied=0 ") != std::string::npos;
    if (!ok) {
        const std::string why = "rc " + std::to_string(rc) + ", the refused connections' lines:\n" + mine +
                                stray_lines + gated_lines;
        if (write(saved, why.data(), why.size()) < 0) std::exit(3);
    }
    std::exit(ok ? 0 : 1);
}

TEST_F(ConnectTest, AConnectionRefusedForWantOfMixerWordsLogsItNotApplied) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exhausted_lines_child(*this), ::testing::ExitedWithCode(0), "");
}

}  // namespace
