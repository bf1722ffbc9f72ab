// The folio-6 dispatcher: served and unserved ordinals, r3, the census kept
// by the selector path, and handlers running under the graph lock.
#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "runtime/selector_path.h"
#include "tests/audio/folio/audio_fifo_fixture.h"
#include "tests/audio/folio/audio_folio_fixture.h"

namespace {

using audiot::AudioFolioTest;

// Ordinal 36 has no handler here, so the dispatcher must return 0 and leave r3 as the caller set
// it. The second half repeats the question through the selector path, whose census tells an
// ordinal that was merely reached from one that was served.
TEST_F(AudioFolioTest, UnservedOrdinalLeavesR3AndIsOnlyReached) {
    ctx()->r[3] = 0x1234;
    EXPECT_EQ(m2_audio_dispatch_c(ctx(), 36, 0x1c000), 0u);
    EXPECT_EQ(ctx()->r[3], 0x1234u);
    // Ordinal 46 is a served one, so this 0 comes from the null context and not from the number.
    EXPECT_EQ(m2_audio_dispatch_c(nullptr, 46, 0x1c000), 0u);
    // The call address is recorded although neither call above was served. Both passed the same
    // address, so this does not tell which of them stored it.
    EXPECT_EQ(m2_audio_selector_pc.load(), 0x1c000u);

    recomp_call_selector(ctx(), 6, 36, 0x1c004);
    EXPECT_EQ(m2_selector_observed(6, 36, nullptr, nullptr), 0u) << "reached, not served";

    ctx()->r[3] = 0x7777;  // not a handle
    ctx()->r[4] = 0;
    // A refusal still counts as served: the handler ran and put its answer in r3, so the census
    // for 46 goes to 1 while the one for 36 stayed at 0.
    recomp_call_selector(ctx(), 6, 46, 0x1c008);
    EXPECT_EQ(ctx()->r[3], GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(m2_selector_observed(6, 46, nullptr, nullptr), 1u);
}

// The served ordinals, and only those, reach a handler, which answers in r3
// (here mostly a refusal: 0x7777 names no item); every other ordinal up to
// the folio's last leaves r3 alone.
TEST_F(AudioFolioTest, ExactlyTheServedOrdinalsReachAHandler) {
    // Keep this set in step with the dispatcher. The loop checks both directions, so an ordinal
    // that gains or loses its handler fails here until the set is changed too.
    const std::set<uint32_t> served = {8,  17, 19, 23, 24, 27, 28, 32, 34, 35, 37, 38, 41, 44, 45,
                                       46, 50, 51, 52, 54, 56, 57, 58, 59, 60, 67, 68, 69, 70, 71};
    // Going on to 80 also covers numbers above the highest served ordinal, 71, which must be
    // turned down like the gaps between.
    for (uint32_t ordinal = 0; ordinal <= 80; ++ordinal) {
        // The registers are filled again in each round because a served ordinal overwrites r3. The
        // same value is then the marker: r3 still at 0x7777 means no handler answered.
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
    // Two tag lists, each ended by a zero tag. The first asks for tag 23 with its value word at 0,
    // so the 1 found later at kList + 4 must have been written by the call. The second holds
    // nothing but the end mark, a valid request to change nothing.
    poke_list(kList, {{23, 0}, {0, 0}});
    poke_list(kList + 0x100, {{0, 0}});
    constexpr uint32_t kOut = 0x31000;
    // The clock's time is expected to be 0, so the word must start as something else, or a call
    // that wrote nothing would pass.
    g_.poke32(kOut, 0xDEADBEEF);
    // The rows run in order on shared items, and the order matters: ordinal 17 unloads the
    // instrument, so it comes after the rows that use it. The row for 23 takes its expected signal
    // from a direct call made while the table is built.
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
        // Poison goes in before the arguments, from r2 below the first one to r10 above the
        // longest list. Registers a row does not name keep it, so each row passes just the
        // arguments it lists.
        for (int r = 2; r <= 10; ++r) ctx()->r[r] = kPoison;
        for (size_t i = 0; i < c.args.size(); ++i) ctx()->r[3 + i] = c.args[i];
        ctx()->f[0] = ctx()->f[2] = -1.0;
        ctx()->f[1] = c.f1;
        ASSERT_EQ(m2_audio_dispatch_c(ctx(), c.ordinal, 0x1c020), 1u) << c.ordinal;
        EXPECT_EQ(ctx()->r[3], c.want) << c.ordinal;
    }
    // Guards the row for ordinal 23: had the signal been 0, that row would have compared two zeros
    // and shown little.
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
    // Poison again, since r3 now holds the template from the call before and r4 its tag word.
    // Divider 2 and priority 200 differ, so swapping r4 and r5 would show in the record.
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

// The main thread takes the graph lock, a second thread dispatches a call that needs it, and the
// call may finish only after the lock is released.
TEST_F(AudioFolioTest, LockedOrdinalWaitsForAnotherThreadsHold) {
    const Item sample = make_sample({});
    ASSERT_NE(sample, 0u);
    m2_guest_audio_graph_lock();
    std::atomic<bool> done{false};
    // The second thread gets a context of its own, so its registers are not shared with the main
    // thread's while both run.
    PPCContext other = g_.make_context(0x180000);
    std::thread caller([&] {
        other.r[3] = sample;
        other.r[4] = 0;
        m2_audio_dispatch_c(&other, 46, 0x1c00c);
        done = true;
    });
    // The wait cannot make a correct build fail. If the thread is slow to start, done is still
    // false and the check passes; a longer wait only makes it likelier that a handler running
    // without the lock is caught.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(done.load()) << "the handler ran while another thread held the lock";
    // The lock must be released before the wait and the join, or the caller would stay blocked and
    // the join would never return.
    m2_guest_audio_graph_unlock();
    // An EXPECT and not an ASSERT: returning here with the thread still joinable would end the
    // whole program in the std::thread destructor.
    EXPECT_TRUE(gkt::wait_until([&] { return done.load(); }, 5000));
    caller.join();
    // Read after the join, so the other thread's write to r3 is complete and visible.
    EXPECT_EQ(other.r[3], 0u);
}

// The attachment, connection, knob and probe ordinals: each argument
// register reaches its parameter with poison (no item, no address) in the
// registers around it, and the effect shows in what the call changed.
class DispatchDspTest : public audiot::FifoTest {
protected:
    // Poisons r2 to r10, lays the arguments from r3 upwards and returns the r3 the handler left.
    // The check inside is an EXPECT because a GoogleTest ASSERT cannot be used in a function that
    // returns a value.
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
    // The longest call here, filling r3 to r8: source, its port and part, then the mixer, its port
    // and part.
    EXPECT_EQ(call(57, {source, output, 0, mixer, input, 0}), 0u);
    const Item gain = knob(mixer, "Gain");
    // The two parts get different gains so that a lost part number shows: reading part 0 by
    // mistake would give 0.5 where 0.25 is expected.
    ASSERT_EQ(m2_guest_audio_set_knob_part(ctx(), gain, 0, 0.5f), 0u);
    ASSERT_EQ(m2_guest_audio_set_knob_part(ctx(), gain, 1, 0.25f), 0u);
    g_.poke32(kOut, 0xDEADBEEF);
    EXPECT_EQ(call(60, {gain, 1, kOut}), 0u);
    EXPECT_EQ(g_.peek32(kOut), audiot::f32_bits(0.25f));
    const Item mp = probe(mixer, "Output");
    ASSERT_EQ(start(mixer), 0u);
    EXPECT_EQ(call(38, {mp, 1, kOut}), 0u);
    // The source's 1,000 times 0.25 is 250, and the expected reading is one step lower, 249,
    // scaled by 32768 to about 0.0076. The gain of part 0 would give about twice that.
    EXPECT_EQ(g_.peek32(kOut), audiot::f32_bits(249.0f / 32768.0f)) << "1,000 through the gain of part 1";
    EXPECT_EQ(call(59, {mixer, input, 0}), 0u);
    uint32_t connections = 0;
    // Adds up the marks over the whole connection table, so a sum of 0 means that the disconnect
    // freed the entry made by ordinal 57 and that no other is left.
    for (const GkInstrumentConnection& k : g_gk.connections) connections += k.in_use;
    EXPECT_EQ(connections, 0u);
}

// A call made from a context that does not hold the bound guest's memory
// is refused before it reads or changes anything, whatever its arguments.
TEST_F(DispatchDspTest, AForeignContextIsRefusedEverywhere) {
    // The items below are real and the arguments mostly usable, so that a refusal is owed to the
    // context and not to a bad handle.
    constexpr uint32_t kOut = 0x31000;
    const Item inst = fifo_instrument();
    const Item a = attach(inst, delay_line(8), "InFIFO", 1);
    const Item b = attach(inst, delay_line(16), "InFIFO", 1);
    const Item c = cue();
    const Item clock = gk_CreateItem(GK_CTYPE_CLOCK, 0);
    const Item sample = make_sample({});
    const Item mixer = make_instrument(m2_guest_audio_create_mixer_template(ctx(), 0x01020001u, 0));
    const Item gain = knob(mixer, "Gain");
    const Item mp = probe(mixer, "Output");
    ASSERT_TRUE(a && b && c && clock && sample && gain && mp);
    ASSERT_EQ(m2_guest_audio_attach_numeric_descriptor(ctx(), inst, guest_string("InFIFO"), 0x100, 3, 2, 0, 0), 0u);
    // The clock has to move first. A foreign context is answered with time 0, which proves a
    // refusal only if the true time is not 0; the two checks below make sure of that for the time
    // and the cue signal.
    for (int i = 0; i < 2; ++i) m2_guest_audio_pump_timers_for_tick(1);
    ASSERT_NE(m2_guest_audio_get_audio_time(ctx()), 0u);
    ASSERT_NE(m2_guest_audio_get_cue_signal(ctx(), c), 0u);
    const uint32_t fifo = guest_string("InFIFO"), trigger = guest_string("Trigger"), dsp = guest_string("deemphcd.dsp");
    poke_list(kList, {{0, 0}});
    g_.poke32(kOut, 0xDEADBEEF);
    uint32_t items = 0;
    for (const GuestItemRecord& r : g_gk.items) items += r.in_use;
    const float knob_value = rec(gain)->knob_values[0];
    // The foreign call tries to set 0.375, so the knob must not hold that already, or the later
    // comparison could not tell a refused write from one that went through.
    ASSERT_NE(knob_value, 0.375f);

    // Zero-initialised and never tied to the fixture's guest, so it does not hold the bound
    // guest's memory.
    PPCContext foreign{};
    PPCContext* f = &foreign;
    // Started at 7 so that the zeros checked at the end must have been stored by the refused
    // calls.
    uint32_t w[3] = {7, 7, 7};
    const uint32_t bad = GK_AUDIO_BAD_ITEM;
    // Each call is wrapped in a lambda so that it runs in the loop, not while the table is built.
    // The refusal differs by return type: a status call gives the bad-item code, the time, frame
    // count and signal queries give 0, and the loaders and the mixer template give -1.
    struct Case {
        const char* what;
        std::function<uint32_t()> call;
        uint32_t want;
    } cases[] = {
        {"start attachment", [&] { return m2_guest_audio_start_attachment(f, a, 0); }, bad},
        {"stop attachment", [&] { return m2_guest_audio_stop_attachment(f, a, 0); }, bad},
        {"link", [&] { return m2_guest_audio_link_attachments(f, a, b); }, bad},
        {"monitor", [&] { return m2_guest_audio_monitor_attachment(f, a, c, -2); }, bad},
        {"audio time", [&] { return m2_guest_audio_get_audio_time(f); }, 0},
        {"frame count", [&] { return m2_guest_audio_get_audio_frame_count(f); }, 0},
        {"read clock", [&] { return m2_guest_audio_read_audio_clock(f, clock, kOut); }, bad},
        {"clock rate", [&] { return m2_guest_audio_set_audio_clock_rate(f, clock, 441.0f); }, bad},
        {"signal at time", [&] { return m2_guest_audio_signal_at_audio_time(f, 0, c, 5); }, bad},
        {"sleep until time", [&] { return m2_guest_audio_sleep_until_audio_time(f, 0, c, 5); }, bad},
        {"abort cue", [&] { return m2_guest_audio_abort_timer_cue(f, c); }, bad},
        {"cue signal", [&] { return m2_guest_audio_get_cue_signal(f, c); }, 0},
        {"resource info", [&] { return m2_guest_audio_get_resource_info(f, 0x30000, 64, 1); }, bad},
        {"item info", [&] { return m2_guest_audio_get_item_info(f, sample, kList); }, bad},
        {"set item info", [&] { return m2_guest_audio_set_item_info(f, sample, kList); }, bad},
        {"set knob", [&] { return m2_guest_audio_set_knob_part(f, gain, 0, 0.375f); }, bad},
        {"read knob", [&] { return m2_guest_audio_read_knob_part(f, gain, 0, kOut); }, bad},
        {"read probe", [&] { return m2_guest_audio_read_probe_part(f, mp, 0, kOut); }, bad},
        {"numeric descriptor", [&] { return m2_guest_audio_attach_numeric_descriptor(f, inst, fifo, 0x200, 1, 0, 0, 0); }, bad},
        {"read descriptor", [&] { return m2_guest_audio_read_numeric_descriptor(f, inst, fifo, &w[0], &w[1], &w[2]); }, bad},
        {"read consumed", [&] { return m2_guest_audio_read_numeric_consumed(f, inst, fifo, &w[0]); }, bad},
        {"push", [&] { return m2_guest_audio_push_numeric_fifo(f, inst, fifo, kOut, 1); }, bad},
        {"dma armed", [&] { return m2_guest_audio_read_dma_armed(f, inst, fifo, w); }, bad},
        {"load template", [&] { return m2_guest_audio_load_ins_template(f, dsp, 0); }, static_cast<uint32_t>(-1)},
        {"mixer template", [&] { return m2_guest_audio_create_mixer_template(f, 0x01020001u, 0); }, static_cast<uint32_t>(-1)},
        {"load instrument", [&] { return m2_guest_audio_load_instrument(f, dsp, 0, 100); }, static_cast<uint32_t>(-1)},
        {"arm named trigger", [&] { return m2_guest_audio_arm_trigger_named(f, inst, trigger, c, 0); }, bad},
        {"arm trigger", [&] { return m2_guest_audio_arm_trigger(f, 9, c, 0); }, bad},
        {"raise trigger", [&] { return m2_guest_audio_raise_trigger(f, 9); }, bad},
        {"patch template", [&] { return m2_guest_audiopatch_create_patch_template(f, 0, 0); }, bad},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(k.call(), k.want) << k.what;
    }

    // Counting the items again catches one that was made and left behind by a call that still
    // reported a refusal.
    uint32_t after = 0;
    for (const GuestItemRecord& r : g_gk.items) after += r.in_use;
    EXPECT_EQ(after, items) << "nothing made";
    EXPECT_EQ(g_.peek32(kOut), 0xDEADBEEFu) << "nothing written";
    EXPECT_EQ(w[0] | w[1] | w[2], 0u) << "out arguments start at 0";
    ASSERT_TRUE(rec(a) && rec(c) && rec(gain));
    EXPECT_EQ(rec(a)->attach_link, 0u);
    // The state may be absent, since nothing in this test gave the attachment a cue through the
    // good context. Absence is taken as no cue.
    const tessel::audio::ItemState* state = tessel::audio::find_item_state(*rec(a));
    EXPECT_EQ(state ? state->attachment.monitor_cue : 0u, 0u);
    EXPECT_EQ(rec(c)->cue_armed, 0);
    EXPECT_EQ(rec(gain)->knob_values[0], knob_value);
    EXPECT_EQ(g_gk.audio.trigger_armed_mask, 0u);
    EXPECT_EQ(g_gk.audio.trigger_cue_items[9], 0u);
    uint32_t addr = 0, count = 0, flags = 0;
    // Read back through the good context. The foreign call offered address 0x200, so 0x100 shows
    // that the first descriptor was not replaced.
    ASSERT_EQ(m2_guest_audio_read_numeric_descriptor(ctx(), inst, fifo, &addr, &count, &flags), 0u);
    EXPECT_EQ(addr, 0x100u) << "the descriptor stayed";
}

}  // namespace
