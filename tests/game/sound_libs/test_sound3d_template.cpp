// The 3D sound patch template through the real audio-patch folio: the
// command lists the builder hands to CreatePatchTemplate for each option
// case, written here from the template's tables; the delay line and its
// attachments; each failing step leaving the folio's items as before.
#include <functional>

#include "support/sound3d_image.h"
#include "tests/game/sound_libs/sound_libs_fixture.h"

namespace sound_libs_test {

using namespace tessel::testbed::sound3d;
namespace {

// Runs the template maker on the guest test bed and keeps each command list it passes on in
// readable form. SetUp plants the image strings and hooks the call that receives the list; a test
// then calls make() and compares the decoded lines in lists with lines it assembles itself, or
// checks only the returned code and the item and heap counts. Since lines are compared in
// sequence, a changed order of commands fails a test just as a changed command does.
class TemplateTest : public SoundLibsTest {
protected:
    void SetUp() override {
        SoundLibsTest::SetUp();
        plant_sound3d_image(bed.guest());
        // The list is decoded inside the hook, before the call runs, because template_name() needs
        // the loaded component templates to be live items. By the time make() returns they are
        // gone: options 0x04 loads two T8 blocks yet leaves only one new item.
        bed.before_selector(5, 0, [this](PPCContext* c) { lists.push_back(decode(c, c->r[3])); });
    }
    // Turns a name's guest address into its planted text. Address 0 stands for the patch itself,
    // so an end with block 0 reads "patch.dRate.0". An address missing from the table becomes "?"
    // plus its decimal value, which makes the comparison fail with a visible clue instead of
    // stopping the decoding.
    std::string text(uint32_t at) {
        if (at == 0) return "patch";
        const auto& n = sound3d_names();
        const auto it = n.find(at);
        if (it != n.end()) return it->second;
        std::string unknown = "?";
        unknown.append(std::to_string(at));
        return unknown;
    }
    // The command list as lines: "block wr delay_f1.dsp", "knob dly 2 5 0.5", ...
    std::vector<std::string> decode(PPCContext* c, uint32_t at) {
        std::vector<std::string> out;
        // The guard bounds a damaged or circular list: jumps use up a round too, so decoding ends
        // after at most 600 steps. A null address gives an empty result.
        for (int guard = 0; at != 0 && guard < 600; ++guard) {
            const uint32_t code = rd32(c, at);
            if (code == 0) break;
            // A jump command: its second word holds the address where the list continues. It
            // yields no line, so the expected lists do not depend on how the commands are split
            // into blocks of memory.
            if (code == 0xFFFFFFFEu) {
                at = rd32(c, at + 4);
                continue;
            }
            // Every command is read as a code and six argument words, whether or not its kind uses
            // them all; hence the fixed step of 28 bytes (4 + 6 * 4) at the loop's end.
            uint32_t w[6];
            for (uint32_t i = 0; i < 6; ++i) w[i] = rd32(c, at + 4 + 4 * i);
            auto num = [](uint32_t v) { return std::to_string(v); };
            // Argument words that hold a float arrive as raw bits. %g drops trailing zeros, so the
            // bits 0x3F000000 print as "0.5" and those of 1.0 as "1", matching the expected lines.
            auto flt = [](uint32_t v) {
                char b[32];
                std::snprintf(b, sizeof b, "%g", f32_from_bits(v));
                return std::string(b);
            };
            // Lines built by appends (GCC warns falsely on long concatenations).
            std::string line;
            // The separator goes in only once the line has text, so there is none in front of the
            // first part.
            auto put = [&line](std::initializer_list<std::string> parts, const char* sep) {
                for (const std::string& p : parts) {
                    if (!line.empty()) line.append(sep);
                    line.append(p);
                }
            };
            // One end of a connection as block, port and part: the addresses of "tapL" and "Drift"
            // with part 0 give "tapL.Drift.0".
            auto end = [&](uint32_t b, uint32_t port, uint32_t part) {
                std::string e = text(b);
                e.append(".").append(text(port)).append(".").append(num(part));
                return e;
            };
            switch (code) {
                case 256: put({"block", text(w[0]), template_name(w[1])}, " "); break;
                case 257: put({"port", text(w[0]), num(w[1]), num(w[2]), num(w[3])}, " "); break;
                case 258: put({"knob", text(w[0]), num(w[1]), num(w[2]), flt(w[3])}, " "); break;
                case 259: put({"expose", text(w[0]), text(w[1]), text(w[2])}, " "); break;
                case 260: put({"conn", end(w[0], w[1], w[2]), end(w[3], w[4], w[5])}, " "); break;
                case 261: put({"const", end(w[0], w[1], w[2]), flt(w[3])}, " "); break;
                // An unexpected code still yields a line, so it shows up as a difference rather
                // than being dropped.
                default: put({"code", num(code)}, " ");
            }
            out.push_back(line);
            at += 28;
        }
        return out;
    }
    // A loaded template by the image string it was loaded from.
    static std::string template_name(uint32_t item) {
        // Keyed by the guest address of the name string, since item numbers are handed out at run
        // time and cannot be written into an expected list.
        static const std::map<uint32_t, std::string> tags = {{0x16daec, "T1"}, {0x16daf9, "T2"}, {0x16db0e, "T3"},
                                                              {0x16db1c, "T4"}, {0x16db31, "T5"}, {0x16dbd7, "T6"},
                                                              {0x16dc47, "T7"}, {0x16dc5e, "T8"}};
        // Gives "T?" for an item that is not live or was loaded under another name, so a block
        // made from the wrong template fails the comparison.
        const GuestItemRecord* r = gk_live_item(item);
        return r && tags.count(r->name_word) ? tags.at(r->name_word) : "T?";
    }
    // Clears the log first, so that later selectors() queries see this call only. It does not
    // clear lists; a test that counts them must do so itself.
    uint32_t make(uint32_t options) {
        bed.clear_log();
        return bed.call(kMakeSound3DPatchTemplate, {options});
    }
    std::vector<std::vector<std::string>> lists;
};

using Lines = std::vector<std::string>;

// The section tables of the template, as lines.
Lines section_a(bool ramps) {
    Lines l = {"block wr T1", "block tapL T2", "block tapR T2", "block t3L T3", "block t4L T4", "block t5L T5",
               "block t3R T3", "block t4R T4", "block t5R T5", "expose hookW wr OutFIFO", "expose hookL tapL InFIFO",
               "expose hookR tapR InFIFO", "port Drift 2 1 5", "knob dRate 1 0 0", "knob dly 2 5 0.5", "knob Amplitude 2 0 1"};
    // The ramp blocks, their port and knob come after the plain knobs but ahead of the first
    // connection.
    if (ramps) l.insert(l.end(), {"block t6R T6", "block t6L T6", "port aOut 2 1 0", "knob aRate 1 0 1"});
    l.insert(l.end(), {"conn tapL.Drift.0 t5L.InputA.0", "conn t5L.Output.0 t3L.Input.0", "conn t3L.Output.0 t4L.InputA.0",
                       "conn patch.dRate.0 t4L.InputB.0", "const t4L.InputC.0 0", "conn t4L.Output.0 tapL.SampleRate.0",
                       "conn tapR.Drift.0 t5R.InputA.0", "conn t5R.Output.0 t3R.Input.0", "conn t3R.Output.0 t4R.InputA.0",
                       "conn patch.dRate.0 t4R.InputB.0", "const t4R.InputC.0 0", "conn t4R.Output.0 tapR.SampleRate.0",
                       "conn patch.dly.0 t5L.InputB.0", "conn patch.dly.1 t5R.InputB.0"});
    // With ramps the Amplitude knob feeds the t6 envelopes, whose outputs drive the taps and are
    // also brought out on aOut. Without them the knob goes straight to the taps.
    if (ramps)
        l.insert(l.end(), {"conn patch.Amplitude.0 t6L.Env.request.0", "conn patch.Amplitude.1 t6R.Env.request.0", "conn patch.aRate.0 t6L.Env.incr.0",
                           "conn patch.aRate.0 t6R.Env.incr.0", "conn t6L.Output.0 tapL.Amplitude.0", "conn t6R.Output.0 tapR.Amplitude.0",
                           "conn t6L.Output.0 patch.aOut.0", "conn t6R.Output.0 patch.aOut.1"});
    else
        l.insert(l.end(), {"conn patch.Amplitude.0 tapL.Amplitude.0", "conn patch.Amplitude.1 tapR.Amplitude.0"});
    l.insert(l.end(), {"conn tapL.Drift.0 patch.Drift.0", "conn tapR.Drift.0 patch.Drift.1"});
    return l;
}
// Covers the case without ramps only. The 0x82 list is spelled out in the test because there t6
// drives InputB and the aRate knob comes before the aOut port, the reverse of section_a(true).
Lines section_b() {
    return {"block t7L T7", "block t7R T7", "knob Amplitude 2 0 0", "conn patch.Amplitude.0 t7L.InputB.0", "conn patch.Amplitude.1 t7R.InputB.0"};
}
Lines section_c() {
    return {"block t8L T8", "block t8R T8", "knob Alpha 2 0 0.5", "knob Beta 2 0 0.5", "knob Feed 2 0 1",
            "conn patch.Alpha.0 t8L.Alpha.0", "conn patch.Alpha.1 t8R.Alpha.0", "conn patch.Beta.0 t8L.Beta.0",
            "conn patch.Beta.1 t8R.Beta.0", "conn patch.Feed.0 t8L.Feed.0", "conn patch.Feed.1 t8R.Feed.0"};
}
Lines ports() { return {"port Input 2 0 0", "port Output 2 1 0"}; }
// The connections that join the sections to the patch's ports. The character matches the low three
// option bits: 0x6d & 7 is 5, so that case uses '5'. There is no branch for '2'; it would fall to
// the default, which wires the input straight to both outputs, so the 0x02 and 0x82 cases write
// their routing by hand.
Lines routing(char which) {
    switch (which) {
        case '5':
            return {"conn patch.Input.0 wr.Input.0", "conn tapL.Output.0 t8L.Input.0", "conn tapR.Output.0 t8R.Input.0",
                    "conn t8L.Output.0 patch.Output.0", "conn t8R.Output.0 patch.Output.1"};
        case '6':
            return {"conn patch.Input.0 t7L.InputA.0",   "conn patch.Input.0 t7R.InputA.0",    "conn t7L.Output.0 t8L.Input.0",
                    "conn t7R.Output.0 t8R.Input.0",    "conn t8L.Output.0 patch.Output.0", "conn t8R.Output.0 patch.Output.1"};
        case '1': return {"conn patch.Input.0 wr.Input.0", "conn tapL.Output.0 patch.Output.0", "conn tapR.Output.0 patch.Output.1"};
        case '4':
            return {"conn patch.Input.0 t8L.Input.0", "conn patch.Input.0 t8R.Input.0", "conn t8L.Output.0 patch.Output.0",
                    "conn t8R.Output.0 patch.Output.1"};
        default: return {"conn patch.Input.0 patch.Output.0", "conn patch.Input.0 patch.Output.1"};
    }
}
// Joins the parts in argument order, which has to be the order in which the builder emits them.
Lines cat(std::initializer_list<Lines> parts) {
    Lines l;
    for (const Lines& p : parts) l.insert(l.end(), p.begin(), p.end());
    return l;
}

TEST_F(TemplateTest, CommandListsFollowTheOptionCases) {
    // The table also pins how bits combine: 0x80 alone adds nothing to 0x00, and 0x03 gives the
    // same list as 0x01, so bit 1 has no effect once bit 0 is set.
    struct Case {
        uint32_t options;
        Lines expected;
    } cases[] = {
        {0x00, cat({ports(), routing('0')})},
        {0x80, cat({ports(), routing('0')})},
        {0x01, cat({section_a(false), ports(), routing('1')})},
        {0x03, cat({section_a(false), ports(), routing('1')})},
        {0x81, cat({section_a(true), ports(), routing('1')})},
        {0x02, cat({section_b(), ports(), {"conn patch.Input.0 t7L.InputA.0", "conn patch.Input.0 t7R.InputA.0", "conn t7L.Output.0 patch.Output.0", "conn t7R.Output.0 patch.Output.1"}})},
        {0x82, cat({{"block t7L T7", "block t7R T7", "knob Amplitude 2 0 0", "block t6R T6", "block t6L T6",
                     "knob aRate 1 0 1", "port aOut 2 1 0", "conn patch.Amplitude.0 t6L.Env.request.0",
                     "conn patch.Amplitude.1 t6R.Env.request.0", "conn patch.aRate.0 t6L.Env.incr.0",
                     "conn patch.aRate.0 t6R.Env.incr.0", "conn t6L.Output.0 t7L.InputB.0",
                     "conn t6R.Output.0 t7R.InputB.0", "conn t6L.Output.0 patch.aOut.0", "conn t6R.Output.0 patch.aOut.1"},
                    ports(),
                    {"conn patch.Input.0 t7L.InputA.0", "conn patch.Input.0 t7R.InputA.0",
                     "conn t7L.Output.0 patch.Output.0", "conn t7R.Output.0 patch.Output.1"}})},
        {0x04, cat({section_c(), ports(), routing('4')})},
        {0x06, cat({section_b(), section_c(), ports(), routing('6')})},
        {0x6d, cat({section_a(false), section_c(), ports(), routing('5')})},
    };
    for (const Case& k : cases) {
        lists.clear();
        // Taken anew for each case, because a case with bit 0 leaves its delay line behind. From N
        // items it goes to N + 5, then to N + 1 after the delete, and the next case starts from N
        // + 1.
        const uint32_t items = items_in_use();
        const uint32_t t = make(k.options);
        ASSERT_FALSE(negative(t)) << std::hex << k.options << " " << t;
        ASSERT_EQ(lists.size(), 1u);
        EXPECT_EQ(lists[0], k.expected) << "options " << std::hex << k.options;
        // With 0x01: the template, a delay line and its three attachments remain.
        const uint32_t extra = (k.options & 1) ? 5u : 1u;
        EXPECT_EQ(items_in_use(), items + extra) << std::hex << k.options;
        EXPECT_EQ(os_call(ctx(), 1, 164, 0, {t}), 0u);
        // Deleting the template releases its attachments; the delay line, a
        // sample item, stays with the folio.
        EXPECT_EQ(items_in_use(), items + ((k.options & 1) ? 1u : 0u)) << std::hex << k.options;
    }
}

TEST_F(TemplateTest, EachFailingStepReturnsItsCodeAndLeavesNoItem) {
    // A step made to fail: the delay line's CreateItemVA gets a type the
    // kernel does not make; the attachments' item calls (from their call
    // site) are answered, the n-th with an error.
    uint32_t fail_type = 0;
    // The hooks below stay installed for the whole test and do nothing until a case's arm() sets
    // their flag.
    bool fail_import = false, fail_builder = false, fail_list = false;
    bed.before_selector(1, 80, [&](PPCContext* c) {
        if (fail_type == 0x404 && c->r[3] == 0x404) c->r[3] = 0x7777;
    });
    uint32_t attachments = 0, nth_failing = 0;
    // Restarts the count and answers the attachment calls itself: for nth = 2 the first returns
    // 0x4001 and the second the error. The successful answers are made-up numbers with no item
    // behind them, so they do not affect items_in_use(). nth is captured by value because the
    // installed answer outlives this call.
    auto fail_attachment = [&](uint32_t nth) {
        attachments = 0;
        nth_failing = nth;
        bed.site(0x733bcu, [&, nth](PPCContext*) { return ++attachments == nth ? 0xD52BF001u : 0x4000u + attachments; });
    };
    bed.before_selector(1, 103, [&](PPCContext* c) {
        if (fail_import) c->r[4] = 0x16dc13;  // "in": no such folio
    });
    bed.before_selector(1, 2, [&](PPCContext* c) {
        // Only a request for 28 bytes is turned into one for 0; other allocations pass unchanged.
        if (fail_builder && c->r[3] == 28) c->r[3] = 0;
    });
    bed.before_selector(5, 0, [&](PPCContext* c) {
        if (fail_list) c->r[3] = 0x10000000;
    });
    struct Case {
        const char* what;
        uint32_t options;
        std::function<void()> arm;
        // When set, the test accepts any negative result and ignores the code field.
        bool any_negative;  // the code is the folio's own
        uint32_t code;
        bool line_deleted = false;  // made, then deleted as an attachment failed
    } cases[] = {
        {"folio", 0x01, [&] { fail_import = true; }, true, 0},
        {"builder", 0x01, [&] { fail_builder = true; }, false, 0xD52E9006u},
        {"template outside the catalog", 0x04, [&] { bed.guest().poke_string(0x16dc5e, "nosuch.dsp"); }, false, 0xD52BF105u},
        {"CreatePatchTemplate", 0x01, [&] { fail_list = true; }, false, 0xD52BF009u},
        {"delay line", 0x01, [&] { fail_type = 0x404; }, true, 0, true},
        {"first attachment", 0x01, [&] { fail_attachment(1); }, false, 0xD52BF001u, true},
        {"second attachment", 0x81, [&] { fail_attachment(2); }, false, 0xD52BF001u, true},
        {"third attachment", 0x6d, [&] { fail_attachment(3); }, false, 0xD52BF001u, true},
        // Last: its answer stays for the rest of the test.
        {"delay line refused", 0x01, [&] { bed.site(0x73450u, [](PPCContext*) { return 0xD52BF004u; }); }, false,
         0xD52BF004u},
    };
    for (const Case& k : cases) {
        // Everything an earlier case armed is undone before arm() runs. Planting the image again
        // matters after the case that overwrites the T8 name, as later cases would otherwise load
        // "nosuch.dsp" too.
        fail_type = 0;
        fail_import = fail_builder = fail_list = false;
        nth_failing = 0;
        plant_sound3d_image(bed.guest());
        k.arm();
        const uint32_t items = items_in_use();
        bed.clear_log();
        const uint32_t r = make(k.options);
        if (k.any_negative)
            EXPECT_TRUE(negative(r)) << k.what << std::hex << " " << r;
        else
            EXPECT_EQ(r, k.code) << k.what;
        EXPECT_EQ(items_in_use(), items) << k.what;
        // (The refused allocation of the builder counts as one call.)
        EXPECT_EQ(heap_balance(), fail_builder ? 1 : 0) << k.what << ": the builder and its blocks freed";
        // A failed import is logged as an open but has nothing to close, so for the "folio" case
        // one open is subtracted; in the others the two counts must be equal.
        EXPECT_EQ(bed.selectors(1, 100).size(), bed.selectors(1, 103).size() - (k.any_negative && fail_import ? 1 : 0))
            << k.what << ": the folio closed as often as it was opened";
        // The delay line is deleted only when it was made and an attachment failed.
        std::vector<uint32_t> line_deletes;
        // Deletes are picked out by call site, comparing the low 20 bits of the caller's address,
        // so deletes made elsewhere during cleanup are not counted.
        for (const auto& d : bed.selectors(1, 164))
            if ((d.pc & 0xFFFFFu) == 0x6d7ccu) line_deletes.push_back(d.r(3));
        ASSERT_EQ(line_deletes.size(), k.line_deleted ? 1u : 0u) << k.what;
        if (!line_deletes.empty()) {
            // The argument must be an item number, not an error code passed on from a failed step.
            EXPECT_FALSE(negative(line_deletes[0])) << k.what;
        }
        // No attachment is tried after a failed step.
        uint32_t tried = 0;
        // Counts the create calls made from the attachment site. If the second is to fail, exactly
        // two are expected, which shows the third was not attempted; a refused delay line must
        // give none.
        for (const auto& c : bed.selectors(1, 80)) tried += (c.pc & 0xFFFFFu) == 0x733bcu;
        // The name is wrapped in a std::string because comparing two char pointers would compare
        // addresses, not text.
        if (nth_failing != 0 || std::string(k.what) == "delay line refused") {
            EXPECT_EQ(tried, nth_failing) << k.what;
        }
    }
}

}  // namespace
}  // namespace sound_libs_test
