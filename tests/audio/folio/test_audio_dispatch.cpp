// The folio-6 dispatcher: served and unserved ordinals, r3, the census kept
// by the selector path, and handlers running under the graph lock.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "runtime/selector_path.h"
#include "tests/audio/folio/audio_fifo_fixture.h"
#include "tests/audio/folio/audio_folio_fixture.h"

namespace {

using audiot::AudioFolioTest;

TEST_F(AudioFolioTest, UnservedOrdinalLeavesR3AndIsOnlyReached) {
    ctx()->r[3] = 0x1234;
    EXPECT_EQ(m2_audio_dispatch_c(ctx(), 36, 0x1c000), 0u);
    EXPECT_EQ(ctx()->r[3], 0x1234u);
    EXPECT_EQ(m2_audio_dispatch_c(nullptr, 46, 0x1c000), 0u);
    EXPECT_EQ(m2_audio_selector_pc.load(), 0x1c000u);

    recomp_call_selector(ctx(), 6, 36, 0x1c004);
    EXPECT_EQ(m2_selector_observed(6, 36, nullptr, nullptr), 0u) << "reached, not served";

    ctx()->r[3] = 0x7777;  // not a handle
    ctx()->r[4] = 0;
    recomp_call_selector(ctx(), 6, 46, 0x1c008);
    EXPECT_EQ(ctx()->r[3], GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(m2_selector_observed(6, 46, nullptr, nullptr), 1u);
}

// The served ordinals, and only those, reach a handler, which answers in r3
// (here mostly a refusal: 0x7777 names no item); every other ordinal up to
// the folio's last leaves r3 alone.
TEST_F(AudioFolioTest, ExactlyTheServedOrdinalsReachAHandler) {
    const std::set<uint32_t> served = {8,  17, 19, 23, 24, 27, 28, 32, 34, 35, 37, 38, 41, 44, 45,
                                       46, 50, 51, 52, 54, 56, 57, 58, 59, 60, 67, 68, 69, 70, 71};
    for (uint32_t ordinal = 0; ordinal <= 80; ++ordinal) {
        for (int r = 3; r <= 8; ++r) ctx()->r[r] = 0x7777;
        ctx()->f[1] = 1.0;
        const bool is_served = served.count(ordinal) != 0;
        EXPECT_EQ(m2_audio_dispatch_c(ctx(), ordinal, 0x1c010), is_served ? 1u : 0u) << ordinal;
        if (is_served)
            EXPECT_NE(ctx()->r[3], 0x7777u) << ordinal;
        else
            EXPECT_EQ(ctx()->r[3], 0x7777u) << ordinal;
    }
}

// Each argument register reaches its own parameter: the neighbouring
// registers hold a value no parameter accepts (no item, an address past
// guest memory; a negative rate in the neighbouring float registers), so an
// argument taken from the wrong register changes the answer in r3.
TEST_F(AudioFolioTest, ArgumentRegistersReachTheirParameters) {
    constexpr uint32_t kPoison = 0xF0000000u;
    const Item tmpl = make_template("", 0x02010000u);
    const Item inst = make_instrument(tmpl);
    const Item sample = make_sample({});
    const Item cue = gk_CreateItem(GK_CTYPE_CUE, 0);
    const Item clock = gk_CreateItem(GK_CTYPE_CLOCK, 0);
    ASSERT_TRUE(inst && sample && cue && clock);
    poke_list(kList, {{23, 0}, {0, 0}});
    poke_list(kList + 0x100, {{0, 0}});
    constexpr uint32_t kOut = 0x31000;
    g_.poke32(kOut, 0xDEADBEEF);
    struct Case {
        uint32_t ordinal;
        std::vector<uint32_t> args;  // r3 onwards
        double f1;
        uint32_t want;
    } cases[] = {
        {19, {0x30000, 64, 1}, 0, GK_AUDIO_UNSUPPORTED},  // a valid block no resource answers
        {23, {cue}, 0, m2_guest_audio_get_cue_signal(ctx(), cue)},
        {28, {sample, kList}, 0, 0},
        {41, {cue}, 0, 0},
        {44, {inst}, 0, 0},
        {45, {inst}, 0, 0},
        {46, {sample, kList + 0x100}, 0, 0},
        {56, {clock}, 441.0, 0},
        {69, {inst, 0}, 0, 0},
        {67, {inst, 0}, 0, 0},
        {71, {clock, kOut}, 0, 0},
        {34, {inst, 0, cue, 0}, 0, GK_AUDIO_UNSUPPORTED},  // no DSPP instance to hold a trigger
        {58, {clock, cue, 5}, 0, 0},
        {17, {inst}, 0, 0},
    };
    for (const Case& c : cases) {
        for (int r = 2; r <= 10; ++r) ctx()->r[r] = kPoison;
        for (size_t i = 0; i < c.args.size(); ++i) ctx()->r[3 + i] = c.args[i];
        ctx()->f[0] = ctx()->f[2] = -1.0;
        ctx()->f[1] = c.f1;
        ASSERT_EQ(m2_audio_dispatch_c(ctx(), c.ordinal, 0x1c020), 1u) << c.ordinal;
        EXPECT_EQ(ctx()->r[3], c.want) << c.ordinal;
    }
    EXPECT_NE(m2_guest_audio_get_cue_signal(ctx(), cue), 0u);
    EXPECT_EQ(g_.peek32(kList + 4), 1u) << "the item-info list was answered";
    EXPECT_EQ(g_.peek32(kOut), 0u) << "the clock's time was written";
    EXPECT_EQ(rec(cue)->cue_armed_word, 5u) << "the cue was armed for the time in r5";
    EXPECT_EQ(rec(inst), nullptr) << "the instrument in r3 was unloaded";

    // A template made from guest registers: a mixer from the mixer-description word in r3.
    for (int r = 2; r <= 10; ++r) ctx()->r[r] = kPoison;
    ctx()->r[3] = 0x02020000u;
    ctx()->r[4] = 0;
    ASSERT_EQ(m2_audio_dispatch_c(ctx(), 8, 0x1c024), 1u);
    const GuestItemRecord* made = rec(static_cast<Item>(ctx()->r[3]));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->content_type, GK_CTYPE_TEMPLATE);
    EXPECT_EQ(made->mixer_spec, 0x02020000u);

    // Loads: a template by name and tags, an instrument by name, divider and priority.
    const uint32_t name = guest_string("noise.dsp");
    for (int r = 2; r <= 10; ++r) ctx()->r[r] = kPoison;
    ctx()->r[3] = name;
    ctx()->r[4] = 0;
    ASSERT_EQ(m2_audio_dispatch_c(ctx(), 32, 0x1c028), 1u);
    const GuestItemRecord* loaded = rec(static_cast<Item>(ctx()->r[3]));
    ASSERT_NE(loaded, nullptr);
    EXPECT_STREQ(loaded->name, "noise.dsp");
    for (int r = 2; r <= 10; ++r) ctx()->r[r] = kPoison;
    ctx()->r[3] = name;
    ctx()->r[4] = 2;
    ctx()->r[5] = 200;
    ASSERT_EQ(m2_audio_dispatch_c(ctx(), 27, 0x1c02c), 1u);
    const GuestItemRecord* instrument = rec(static_cast<Item>(ctx()->r[3]));
    ASSERT_NE(instrument, nullptr);
    EXPECT_EQ(instrument->rate_divider, 2u);
    EXPECT_EQ(instrument->priority, 200u);
}

TEST_F(AudioFolioTest, LockedOrdinalWaitsForAnotherThreadsHold) {
    const Item sample = make_sample({});
    ASSERT_NE(sample, 0u);
    m2_guest_audio_graph_lock();
    std::atomic<bool> done{false};
    PPCContext other = g_.make_context(0x180000);
    std::thread caller([&] {
        other.r[3] = sample;
        other.r[4] = 0;
        m2_audio_dispatch_c(&other, 46, 0x1c00c);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load()) << "the handler ran while another thread held the lock";
    m2_guest_audio_graph_unlock();
    EXPECT_TRUE(gkt::wait_until([&] { return done.load(); }, 5000));
    caller.join();
    EXPECT_EQ(other.r[3], 0u);
}

// The attachment, connection, knob and probe ordinals: each argument
// register reaches its parameter with poison (no item, no address) in the
// registers around it, and the effect shows in what the call changed.
class DispatchDspTest : public audiot::FifoTest {
protected:
    uint32_t call(uint32_t ordinal, const std::vector<uint32_t>& args) {
        for (int r = 2; r <= 10; ++r) ctx()->r[r] = 0xF0000000u;
        for (size_t i = 0; i < args.size(); ++i) ctx()->r[3 + i] = args[i];
        EXPECT_EQ(m2_audio_dispatch_c(ctx(), ordinal, 0x1c030), 1u) << ordinal;
        return ctx()->r[3];
    }
};

TEST_F(DispatchDspTest, AttachmentConnectionKnobAndProbeRegisters) {
    constexpr uint32_t kOut = 0x31000;
    const Item inst = fifo_instrument();
    const Item a = attach(inst, delay_line(8), "InFIFO", 1);
    const Item b = attach(inst, delay_line(16), "InFIFO", 1);
    const Item c = cue();
    EXPECT_EQ(call(50, {a, c, static_cast<uint32_t>(-2)}), 0u);
    EXPECT_EQ(tessel::audio::find_item_state(*rec(a))->attachment.monitor_cue, c);
    EXPECT_EQ(call(51, {a, b}), 0u);
    EXPECT_EQ(rec(a)->attach_link, b);
    EXPECT_EQ(call(54, {a, 0}), 0u) << "no tags";
    EXPECT_EQ(call(52, {a, 0}), 0u);

    const Item source = steady_source();
    const Item mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020001u, 0));
    const uint32_t output = guest_string("Output"), input = guest_string("Input");
    EXPECT_EQ(call(57, {source, output, 0, mixer, input, 0}), 0u);
    const Item gain = knob(mixer, "Gain");
    ASSERT_EQ(m2_guest_audio_set_knob_part(ctx(), gain, 0, 0.5f), 0u);
    ASSERT_EQ(m2_guest_audio_set_knob_part(ctx(), gain, 1, 0.25f), 0u);
    g_.poke32(kOut, 0xDEADBEEF);
    EXPECT_EQ(call(60, {gain, 1, kOut}), 0u);
    EXPECT_EQ(g_.peek32(kOut), audiot::f32_bits(0.25f));
    const Item mp = probe(mixer, "Output");
    ASSERT_EQ(start(mixer), 0u);
    EXPECT_EQ(call(38, {mp, 1, kOut}), 0u);
    EXPECT_EQ(g_.peek32(kOut), audiot::f32_bits(249.0f / 32768.0f)) << "1,000 through the gain of part 1";
    EXPECT_EQ(call(59, {mixer, input, 0}), 0u);
    uint32_t connections = 0;
    for (const GkInstrumentConnection& k : g_gk.connections) connections += k.in_use;
    EXPECT_EQ(connections, 0u);
}

}  // namespace
