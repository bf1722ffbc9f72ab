// DeleteItem: kernel items, guest-OS records and the cascades an
// instrument, a sample or an envelope takes along; mirrors, registry
// entries and the words that name a deleted item.
#include <cstring>
#include <vector>

#include "audio/dspp/dspp.h"
#include "audio/folio/audio_patch.h"
#include "devices/display/mpeg_video_device.h"
#include "devices/io/device_contract.h"
#include "devices/io/io_requests.h"
#include "kernel/os/gk_handler_table.h"
#include "kernel/os/gk_tags.h"
#include "runtime/diagnostic_hooks.h"
#include "tests/audio/folio/audio_dsp_fixture.h"
#include "tests/audio/folio/audio_folio_fixture.h"
#include "tests/kernel/os/test_gk_msg_support.h"
#include "support/isolated_scenario.h"

namespace {

using gkmsg::lines_starting;
using gkmsg::printed;
using gkt::GkStateTest;

// Drives gk_DeleteItem and checks three things after each call: what else went, what stayed, and
// which words elsewhere still name the item. Items come from the guest create calls or are minted
// straight into a record, and the answer is 0 for a deletion and 0xFFFFFFFF for a refusal. Most
// tests run on the plain kernel fixture, with tag lists and names poked into guest memory. Playing
// voices and wired DSP inputs need the two audio fixtures further down. Tests that set environment
// variables or install hooks run isolated, because those belong to the whole process.
constexpr uint32_t kList = 0x10000;
// Names sit 0x2000 bytes above the tag list, so rewriting the three list words for a new
// instrument leaves them intact.
constexpr uint32_t kNames = 0x12000;

class DeleteItemTest : public GkStateTest {
protected:
    // Pads the values to the seven that follow the type in the call. The padding is zero, so an
    // empty list reads as a list that ends at once; values past the seventh would be cut off.
    uint32_t va(uint32_t ctype, std::vector<uint32_t> regs) {
        regs.resize(7, 0);
        return gk_CreateItemVA(ctype, regs[0], regs[1], regs[2], regs[3], regs[4], regs[5], regs[6]);
    }
    // Mints the record directly instead of going through a create call, so a test can choose the
    // mixer spec itself. The default of 0 leaves the template without one.
    Item make_template(uint32_t mixer_spec = 0) {
        const Item t = gk_mint_item("test", GK_CTYPE_TEMPLATE, 0, 0, 0);
        gk_live_item(t)->mixer_spec = mixer_spec;
        return t;
    }
    // Writes one tag pair, 16 with the template, and the closing 0. Each call overwrites the same
    // three words, so the list serves one creation at a time.
    Item make_instrument(Item tmpl) {
        g_.poke32(kList, 16);
        g_.poke32(kList + 4, tmpl);
        g_.poke32(kList + 8, 0);
        return gk_CreateItem(GK_CTYPE_INSTRUMENT, kList);
    }
    // A delay-line sample made for an instrument's attachments.
    Item make_promoted_delay_sample() {
        const Item s = gk_CreateItem(GK_CTYPE_SAMPLE, 0);
        GuestItemRecord* r = gk_live_item(s);
        // The flags are set by hand on an ordinary sample. The promoted mark is what lets an
        // instrument's deletion take the sample along; a plain sample in the same position stays.
        r->delay_line = 1;
        r->promoted = 1;
        // The record gets a real delay line, and sample_size must repeat the 4096 it was created
        // with.
        r->data_handle = dspp_delay_line_create(4096, 1, 0);
        r->sample_size = 4096;
        return s;
    }
    // Tag 13 carries the instrument and tag 18 the target, which may be a sample or an envelope.
    Item attach(Item instrument, Item target) { return va(GK_CTYPE_ATTACHMENT, {13, instrument, 18, target, 0}); }
    static bool live(Item item) { return gk_live_item(item) != nullptr; }
};

// Deleting the instrument takes both its attachments, its knob, its probe and the delay sample
// that nothing else uses. The template, the ordinary sample and everything on the second
// instrument must stay.
TEST_F(DeleteItemTest, InstrumentTakesItsAttachmentsDelaySampleKnobsAndProbes) {
    const Item tmpl = make_template(0x02010001u);  // mixer: 2 in, 1 out, Amplitude
    const Item inst = make_instrument(tmpl);
    const Item other = make_instrument(tmpl);
    const Item delay = make_promoted_delay_sample();
    const Item shared = gk_CreateItem(GK_CTYPE_SAMPLE, 0);
    const Item a_delay = attach(inst, delay);
    const Item a_shared = attach(inst, shared);
    const Item a_other = attach(other, shared);
    g_.poke_string(kNames, "Gain");
    g_.poke_string(kNames + 0x40, "Output");
    // Knob and probe carry a name address under tag 12 and their instrument under tag 17. The
    // second instrument's knob has the same name, so a cascade that went by name instead of by
    // instrument would wrongly take it too.
    const Item knob = va(GK_CTYPE_KNOB, {12, kNames, 17, inst, 0});
    const Item probe = va(GK_CTYPE_PROBE, {12, kNames + 0x40, 17, inst, 0});
    const Item other_knob = va(GK_CTYPE_KNOB, {12, kNames, 17, other, 0});
    // All ten must be live first: a creation that failed would otherwise pass the later "gone"
    // checks without any deletion having worked.
    for (const Item i : {inst, other, delay, shared, a_delay, a_shared, a_other, knob, probe, other_knob})
        ASSERT_TRUE(live(i)) << std::hex << i;
    // A link word naming the instrument is cleared on the surviving attachment.
    gk_live_item(a_other)->attach_link = inst;

    EXPECT_EQ(gk_DeleteItem(inst), 0u);
    for (const Item gone : {inst, a_delay, a_shared, delay, knob, probe}) EXPECT_FALSE(live(gone)) << std::hex << gone;
    for (const Item kept : {tmpl, other, shared, a_other, other_knob}) EXPECT_TRUE(live(kept)) << std::hex << kept;
    EXPECT_EQ(gk_live_item(a_other)->attach_link, 0u);
}

// An attachment's link word names the attachment that follows it: deleting
// an unrelated item leaves it, deleting the following attachment clears it
// and leaves the linked one live.
TEST_F(DeleteItemTest, ALinkWordIsClearedOnlyWithTheAttachmentItNames) {
    const Item inst = make_instrument(make_template());
    const Item first = attach(inst, gk_CreateItem(GK_CTYPE_SAMPLE, 0));
    const Item second = attach(inst, gk_CreateItem(GK_CTYPE_SAMPLE, 0));
    const Item cue = gk_CreateItem(GK_CTYPE_CUE, 0);
    ASSERT_TRUE(live(first) && live(second) && live(cue));
    // The two links form a ring, so clearing must go by the item named and must not depend on a
    // chain that ends.
    gk_live_item(first)->attach_link = second;
    gk_live_item(second)->attach_link = first;

    EXPECT_EQ(gk_DeleteItem(cue), 0u);
    EXPECT_EQ(gk_live_item(first)->attach_link, second);
    EXPECT_EQ(gk_live_item(second)->attach_link, first);

    EXPECT_EQ(gk_DeleteItem(second), 0u);
    // This has to be an assertion that stops the test, because the next line reads through the
    // record pointer, which is null for a deleted item.
    ASSERT_TRUE(live(first));
    EXPECT_EQ(gk_live_item(first)->attach_link, 0u);
}

// A deleted instrument's voice playing in the output mixer stops with it.
class PlayingInstrumentTest : public audiot::AudioFolioTest {};

TEST_F(PlayingInstrumentTest, DeletingAPlayingInstrumentStopsItsVoice) {
    const Item inst = make_instrument(make_template("sampler_16_f1.dsp"));
    // Eight 16-bit values take 8 * 2 = 16 bytes, the figure passed with tag 35 below; tag 36
    // carries their address.
    for (uint32_t i = 0; i < 8; ++i) g_.poke16(kData + 2 * i, 100);
    const Item sample = make_sample({{36, kData}, {35, 16}});
    const Item a = gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, inst, 18, sample, 0, 0, 0);
    ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), a, 0), 0u);
    // Starting the attachment leaves its voice slot in this word. The range check comes before the
    // slot is used as an index into the voices.
    const uint32_t slot = rec(a)->attach_audio_word;
    ASSERT_LT(slot, 32u);
    // Without this check, a voice that never started would satisfy the final expectation.
    ASSERT_TRUE(store.voices[slot].active);
    EXPECT_EQ(gk_DeleteItem(inst), 0u);
    EXPECT_FALSE(store.voices[slot].active);
}

// A voice the instrument's output is tapped from finishes unowned in the
// mixer, made direct; its untapped voices stop. The first voice slot too.
TEST_F(PlayingInstrumentTest, ATappedVoiceOfADeletedInstrumentFinishesUnowned) {
    const Item inst = make_instrument(make_template("sampler_16_f1.dsp"));
    for (uint32_t i = 0; i < 8; ++i) g_.poke16(kData + 2 * i, 100);
    const Item sample = make_sample({{36, kData}, {35, 16}});
    uint32_t slots[2];
    // Both attachments play the same sample and are started in turn, so they take voices 0 and 1.
    // Slot 0 matters because a zero slot is easily mistaken for "no voice".
    for (uint32_t& slot : slots) {
        const Item a = gk_CreateItemVA(GK_CTYPE_ATTACHMENT, 13, inst, 18, sample, 0, 0, 0);
        ASSERT_EQ(m2_guest_audio_start_attachment(ctx(), a, 0), 0u);
        slot = rec(a)->attach_audio_word;
    }
    ASSERT_EQ(slots[0], 0u);
    ASSERT_EQ(slots[1], 1u);
    // Clearing the flag by hand puts voice 0 in the tapped state while voice 1 keeps its own, so a
    // single deletion covers both outcomes.
    store.voices[0].direct = false;
    EXPECT_EQ(gk_DeleteItem(inst), 0u);
    EXPECT_TRUE(store.voices[0].active);
    EXPECT_TRUE(store.voices[0].direct);
    // The attachment is deleted along with the instrument, so a voice that plays on must not keep
    // its handle.
    EXPECT_EQ(store.voices[0].attachment, 0u);
    EXPECT_FALSE(store.voices[1].active);
}

// A deleted instrument's triggers are disarmed, the last one too; another
// instrument's stay armed.
TEST_F(DeleteItemTest, AnInstrumentTakesItsArmedTriggersAlong) {
    const Item tmpl = make_template();
    const Item inst = make_instrument(tmpl);
    const Item other = make_instrument(tmpl);
    g_gk.audio.trigger_cues[0] = inst;
    g_gk.audio.trigger_cues[3] = other;
    g_gk.audio.trigger_cues[15] = inst;
    // Bit n of the mask belongs to trigger_cues[n]. Bits 0, 3 and 15 make 0x8009, and after the
    // deletion only bit 3, 0x0008, may remain.
    g_gk.audio.trigger_armed_mask = (1u << 0) | (1u << 3) | (1u << 15);
    EXPECT_EQ(gk_DeleteItem(inst), 0u);
    EXPECT_EQ(g_gk.audio.trigger_cues[0], 0u);
    EXPECT_EQ(g_gk.audio.trigger_cues[15], 0u);
    EXPECT_EQ(g_gk.audio.trigger_cues[3], other);
    EXPECT_EQ(g_gk.audio.trigger_armed_mask, 1u << 3);
}

// A promoted sample goes with an instrument only when no other live attachment uses it. Here each
// instrument has an attachment on the sample, so deleting one instrument must leave the delay line
// to the other.
TEST_F(DeleteItemTest, PromotedSampleStillInUseSurvives) {
    const Item tmpl = make_template();
    const Item inst = make_instrument(tmpl);
    const Item other = make_instrument(tmpl);
    const Item delay = make_promoted_delay_sample();
    attach(inst, delay);
    const Item keeps = attach(other, delay);
    EXPECT_EQ(gk_DeleteItem(inst), 0u);
    EXPECT_TRUE(live(delay)) << "another live attachment uses it";
    EXPECT_TRUE(live(keeps));
}

// The attachment that keeps the sample may sit in the first record.
TEST_F(DeleteItemTest, AnAttachmentInTheFirstRecordKeepsItsPromotedSample) {
    // The placeholder holds record 0 while the other items are made, which pushes them into later
    // records.
    const Item placeholder = gk_CreateItem(GK_CTYPE_SAMPLE, 0);
    ASSERT_EQ(gk_item_slot(placeholder), 0u);
    const Item tmpl = make_template();
    const Item inst = make_instrument(tmpl);
    const Item other = make_instrument(tmpl);
    const Item delay = make_promoted_delay_sample();
    attach(inst, delay);
    // Everything else must exist before this deletion: the next item created takes the freed
    // record 0, and that has to be the attachment under test. A search that skipped slot 0 would
    // miss it and drop the sample.
    ASSERT_EQ(gk_DeleteItem(placeholder), 0u);
    const Item keeps = attach(other, delay);
    ASSERT_EQ(gk_item_slot(keeps), 0u);
    EXPECT_EQ(gk_DeleteItem(inst), 0u);
    EXPECT_TRUE(live(delay));
    EXPECT_TRUE(live(keeps));
}

// An instrument's attachment in the first record goes with it too.
TEST_F(DeleteItemTest, AnAttachmentInTheFirstRecordGoesWithItsInstrument) {
    const Item placeholder = gk_CreateItem(GK_CTYPE_SAMPLE, 0);
    ASSERT_EQ(gk_item_slot(placeholder), 0u);
    const Item inst = make_instrument(make_template());
    const Item sample = gk_CreateItem(GK_CTYPE_SAMPLE, 0);
    // Record 0 is freed only now, so that the attachment made next lands in it rather than the
    // instrument or the sample.
    ASSERT_EQ(gk_DeleteItem(placeholder), 0u);
    const Item a = attach(inst, sample);
    ASSERT_EQ(gk_item_slot(a), 0u);
    EXPECT_EQ(gk_DeleteItem(inst), 0u);
    EXPECT_FALSE(live(a));
    EXPECT_TRUE(live(sample)) << "an ordinary sample stays";
}

// Cascades run from a sample or an instrument to what hangs on it, never back. Deleting the sample
// takes its attachment but leaves the envelope's attachment on the same instrument, and deleting
// an attachment or a knob leaves what it was attached to.
TEST_F(DeleteItemTest, TargetsAndControlsCascadeOneWay) {
    const Item tmpl = make_template(0x02010001u);
    const Item inst = make_instrument(tmpl);
    const Item sample = gk_CreateItem(GK_CTYPE_SAMPLE, 0);
    const Item envelope = gk_CreateItem(GK_CTYPE_ENVELOPE, 0);
    const Item on_sample = attach(inst, sample);
    const Item on_envelope = attach(inst, envelope);
    ASSERT_TRUE(live(on_sample) && live(on_envelope));
    EXPECT_EQ(gk_DeleteItem(sample), 0u);
    EXPECT_FALSE(live(on_sample)) << "an attachment on a deleted sample goes too";
    EXPECT_TRUE(live(on_envelope));
    EXPECT_TRUE(live(inst));
    EXPECT_EQ(gk_DeleteItem(on_envelope), 0u);
    EXPECT_TRUE(live(envelope)) << "deleting an attachment leaves its target";

    g_.poke_string(kNames, "Gain");
    const Item knob = va(GK_CTYPE_KNOB, {12, kNames, 17, inst, 0});
    ASSERT_TRUE(live(knob));
    EXPECT_EQ(gk_DeleteItem(knob), 0u);
    EXPECT_TRUE(live(inst)) << "deleting a knob leaves the instrument";
}

// A deletion answers 0 once; the same handle then answers 0xFFFFFFFF, for guest records and kernel
// items alike.
TEST_F(DeleteItemTest, DoubleDeleteAndValuesThatAreNotDeletable) {
    const Item clock = gk_CreateItem(GK_CTYPE_CLOCK, 0);
    EXPECT_EQ(gk_DeleteItem(clock), 0u);
    EXPECT_EQ(gk_DeleteItem(clock), 0xFFFFFFFFu);

    const Item port = m2k_create_msgport(k_);
    const Item msg = va(0x109, {10, port, 0});
    const Item req = va(0x10E, {});
    // In this order the message is deleted while the port it was made with still exists.
    for (const Item i : {msg, req, port}) {
        ASSERT_NE(i, 0u);
        EXPECT_EQ(gk_DeleteItem(i), 0u) << std::hex << i;
        EXPECT_EQ(gk_DeleteItem(i), 0xFFFFFFFFu) << std::hex << i;
    }

    const Item task = m2k_create_task(k_, [](M2Kernel*, uint32_t) { return 0; }, 0);
    track(task);
    // The task is live and is refused all the same, so being a live item is not enough to be
    // deletable here.
    for (const uint32_t v : {0u, 0x7400u, 0x300000u, GK_EVENT_BROKER_ITEM, 0x15u, task})
        EXPECT_EQ(gk_DeleteItem(v), 0xFFFFFFFFu) << std::hex << v;

    // Without a kernel nothing is deleted, a live record neither.
    const Item sample = gk_CreateItem(GK_CTYPE_SAMPLE, 0);
    ASSERT_TRUE(live(sample));
    M2Kernel* const kernel = g_gk.kernel;
    g_gk.kernel = nullptr;
    // The answer is kept in a variable and the kernel pointer put back before anything is checked,
    // so a failed expectation cannot leave the rest of the run without a kernel.
    const uint32_t unbound = gk_DeleteItem(sample);
    g_gk.kernel = kernel;
    EXPECT_EQ(unbound, 0xFFFFFFFFu);
    EXPECT_TRUE(live(sample));
}

// With the stream trace on, deleting an IO request prints a line, 64 in the
// process; with the input diagnostics on, deleting a record prints its slot,
// generation, type and name.
TEST_F(DeleteItemTest, DeletionLinesNameTheItem) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_MPEG_TRACE", "1", 1);
        setenv("M2_STATE2_INPUT_PROV", "1", 1);
        g_gk_selector_pc = 0x7170;
        const Item req = m2k_create_ioreq(k_);
        const Item clock = gk_mint_item("t", GK_CTYPE_CLOCK, 0x1000, 0, 0);
        const Item port = m2k_create_msgport(k_);
        // The items are made before the capture starts, so the captured text holds only what the
        // deletions print.
        testing::internal::CaptureStderr();
        const uint32_t deleted_req = gk_DeleteItem(req);
        const uint32_t deleted_clock = gk_DeleteItem(clock);
        gk_DeleteItem(port);
        // With the first deletion this makes 65 calls on the request, one more than the cap. The
        // repeats are refused yet still print their line, which is how a single request fills all
        // 64.
        for (int i = 0; i < 64; ++i) gk_DeleteItem(req);
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, deleted_req == 0u && deleted_clock == 0u);
        const auto reqs = lines_starting(err, "[gk-ioreq] delete ");
        CHECK_THAT(c, reqs.size() == 64u);
        const std::string req_line = printed("[gk-ioreq] delete pc=0x7170 item=%#x", req);
        // The size is tested again because a failed check does not end the scenario, and reading
        // entries 0 and 63 needs all 64 lines.
        CHECK_THAT(c, reqs.size() == 64u && reqs[0] == req_line && reqs[63] == req_line);
        // The handle holds its slot in bits 4 to 11 and its generation from bit 12 up: 0x5030
        // would print slot=3 gen=5. The list has one entry, so the port's deletion must not print
        // a record line.
        const std::vector<std::string> records = {
            printed("[gk-input] DeleteItem pc=0x7170 item=%#x slot=%u gen=%u ctype=%#x name=0x1000", clock,
                    (clock >> 4) & 0xFF, clock >> 12, GK_CTYPE_CLOCK)};
        CHECK_THAT(c, lines_starting(err, "[gk-input] DeleteItem ") == records);
    });
}

// A deleted IO request leaves the MPEG device's queue: a frame that comes
// later goes to a live read, never into the deleted request's buffer.
TEST_F(DeleteItemTest, ADeletedRequestLeavesTheMpegReadQueue) {
    // Empties the device's queues first, so the counts below come from this request alone.
    m2_mpeg_reset_buffers();
    const uint32_t info = 0x200000;
    const uint32_t words[9] = {M2_CMD_READ, 0, 0, 0, 0, 0, 0x220000, 0x79800, 0};
    for (uint32_t i = 0; i < 9; ++i) g_.poke32(info + 4 * i, words[i]);
    const Item req = gk_CreateIOReq(0, 0, 0x1238, 0);
    ASSERT_EQ(gk_SendIO(req, info), 0u);
    uint32_t reads = 0, writes = 0;
    m2_guest_mpeg_pending_counts(&reads, &writes);
    // The read must really be pending before the deletion, or a count of 0 afterwards would prove
    // nothing.
    ASSERT_EQ(reads, 1u);
    EXPECT_EQ(gk_DeleteItem(req), 0u);
    m2_guest_mpeg_pending_counts(&reads, &writes);
    EXPECT_EQ(reads, 0u);
    EXPECT_EQ(writes, 0u);
}

// Two places can still hand out a deleted item, the lookup registry and the last generic item.
// Both must forget it, or a later lookup would return a stale handle.
TEST_F(DeleteItemTest, RegistryAndLastGenericItemForgetTheItem) {
    const Item named = gk_mint_item("test", GK_CTYPE_INSTRUMENT, 0x1000, 0, 1);
    EXPECT_EQ(gk_FindItem(GK_CTYPE_INSTRUMENT, 0x1000), named);
    // No item of type 0x999 was made, yet the lookup answers with the named item: it falls back on
    // the last generic item.
    EXPECT_EQ(gk_FindItem(0x999, 0), named);
    EXPECT_EQ(gk_DeleteItem(named), 0u);
    EXPECT_EQ(gk_FindItem(GK_CTYPE_INSTRUMENT, 0x1000), 0x7200u);
    EXPECT_EQ(g_last_generic_item, 0u);
    // Goes through the entire registry, since an entry under another key would escape the lookup
    // by type and name.
    for (const GkFindRegEntry& e : g_find_reg) EXPECT_NE(e.item, named);

    // The slot is reused with a new generation; the old handle stays stale.
    const Item again = gk_mint_item("test", GK_CTYPE_CLOCK, 0, 0, 0);
    EXPECT_EQ((again >> 4) & 0xFF, (named >> 4) & 0xFF);
    EXPECT_NE(again, named);
    // The slot is live again, so only the generation tells the handles apart. A deletion that went
    // by slot alone would remove the new clock.
    EXPECT_EQ(gk_DeleteItem(named), 0xFFFFFFFFu);
    EXPECT_TRUE(live(again));
}

// Deleting a view or a bitmap zeroes its mirror in guest memory and, for the bitmap, the graphics
// word that names it. Both mirrors are filled with a pattern first so that the zeroing shows.
TEST_F(DeleteItemTest, BitmapAndViewMirrorsAndGraphicsWords) {
    const Item bm = gk_mint_item("test", GK_CTYPE_BITMAP, 0, 0, 0);
    GuestItemRecord* b = gk_live_item(bm);
    // The bitmap was minted without a tag list, so its fields are filled in here before a view
    // refers to it.
    b->bitmap_width = 320;
    b->bitmap_height = 240;
    b->bitmap_type = 1;
    b->bitmap_flags = 1;
    const uint32_t slot = (bm >> 4) & 0xFF;
    // Bitmap mirrors are 0x80 bytes apart by slot, so slot 3 would sit at the base + 0x180.
    const uint32_t mirror = GK_BITMAP_MIRROR_BASE + 0x80 * slot;
    // The pattern covers the full 128-byte stride while the mirror is only 100 bytes, so bytes 100
    // to 127 would reveal a clear that runs too far.
    std::vector<uint8_t> fill(0x80, 0xAB);
    g_.poke_bytes(mirror, fill.data(), fill.size());

    const Item view = va(GK_CTYPE_VIEW, {10, 6, 17, bm, 0});
    ASSERT_TRUE(live(view));
    // The mirror address is taken while the view is live. Views are 0x100 bytes apart, twice the
    // bitmap stride.
    const uint32_t view_mirror = gk_LookupItem(view);
    ASSERT_EQ(view_mirror, GK_VIEW_MIRROR_BASE + 0x100 * ((view >> 4) & 0xFF));
    const std::vector<uint8_t> view_fill(GK_VIEW_MIRROR_SIZE, 0xCD);
    g_.poke_bytes(view_mirror, view_fill.data(), view_fill.size());
    EXPECT_EQ(gk_DeleteItem(view), 0u);
    for (uint32_t i = 0; i < GK_VIEW_MIRROR_SIZE; ++i) EXPECT_EQ(g_.peek8(view_mirror + i), 0) << i;

    g_gk.graphics.bitmap_d0005 = bm;
    // A value that names some other item must survive, so the clearing has to compare before it
    // writes.
    g_gk.graphics.bitmap_d0006 = 0x1234;
    // Filled again right before the deletion, so nothing the view's creation or deletion may have
    // written can pass for the zeroing.
    g_.poke_bytes(mirror, fill.data(), fill.size());
    EXPECT_EQ(gk_DeleteItem(bm), 0u);
    EXPECT_EQ(g_gk.graphics.bitmap_d0005, 0u);
    EXPECT_EQ(g_gk.graphics.bitmap_d0006, 0x1234u);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(g_.peek8(mirror + i), 0) << i;
    EXPECT_EQ(g_.peek8(mirror + 100), 0xAB) << "only the 100-byte mirror is zeroed";
}

// With provenance armed, the zeroed mirror of a deleted bitmap is filed as a
// host write: its address and length, the selector's pc, the guest's lr and
// frame.
TEST_F(DeleteItemTest, ZeroedMirrorIsFiledAsAHostWrite) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        struct Seen {
            uint32_t ea, length, pc, lr, frame;
        };
        // Static, so the hook lambda can reach it without a capture.
        static std::vector<Seen> seen;
        tessel::diag::ProvenanceHooks p;
        p.record_host_write = [](uint8_t*, uint32_t ea, uint32_t length, uint32_t pc, uint32_t lr, uint32_t frame) {
            seen.push_back({ea, length, pc, lr, frame});
        };
        tessel::diag::install_provenance(p);
        m2_provenance_active = 1;
        g_.ctx()->lr = 0x100200;
        // The filed lr and frame are checked against this context, so it must be the active one
        // while the deletion runs.
        g_gk_active_cpu = g_.ctx();
        g_gk_selector_pc = 0x7170;
        // Minted with recording already on: the single entry expected below also shows that
        // minting files no write.
        const Item bm = gk_mint_item("test", GK_CTYPE_BITMAP, 0, 0, 0);
        const uint32_t mirror = GK_BITMAP_MIRROR_BASE + 0x80 * ((bm >> 4) & 0xFF);
        CHECK_THAT(c, gk_DeleteItem(bm) == 0u);
        // Cleared before the checks because the scenario may return early on a wrong count.
        g_gk_active_cpu = nullptr;
        CHECK_THAT(c, seen.size() == 1u);
        if (seen.size() != 1u) return;
        CHECK_THAT(c, seen[0].ea == mirror && seen[0].length == 100u);
        CHECK_THAT(c, seen[0].pc == 0x7170u && seen[0].lr == 0x100200u);
        CHECK_THAT(c, seen[0].frame == m2mem::frame_of(g_.ctx()));
    });
}

TEST_F(DeleteItemTest, CueSignalAndConnectionsAreReleased) {
    const Item cue = gk_CreateItem(GK_CTYPE_CUE, 0);
    ASSERT_TRUE(live(cue));
    // The field holds a mask, not a bit number, so it can be tested directly against the allocated
    // mask.
    const uint32_t bit = gk_live_item(cue)->cue_signal;
    ASSERT_NE(m2k_signal_allocated_mask(k_) & bit, 0u);

    const Item tmpl = make_template();
    const Item inst = make_instrument(tmpl);
    const Item other = make_instrument(tmpl);
    // Three table entries cover the cases: the instrument as source, as target, and not involved.
    // The references stay bound to the table, so the checks below read its state after the
    // deletion.
    GkInstrumentConnection& from = g_gk.connections[3];
    from.in_use = 1;
    from.source = inst;
    from.target = other;
    GkInstrumentConnection& to = g_gk.connections[9];
    to.in_use = 1;
    to.source = other;
    to.target = inst;
    GkInstrumentConnection& unrelated = g_gk.connections[10];
    unrelated.in_use = 1;
    unrelated.source = other;
    unrelated.target = tmpl;
    g_gk.audio.trigger_cues[5] = inst;
    // Bit 6 is armed with no cue naming the instrument, so it must stay: the mask goes from 0x60
    // to 0x40.
    g_gk.audio.trigger_armed_mask = (1u << 5) | (1u << 6);

    const uint32_t rev = gk_mix_graph_rev.load();
    EXPECT_EQ(gk_DeleteItem(inst), 0u);
    // Two connections are released, so the mix graph revision must rise by at least two; further
    // steps are allowed.
    EXPECT_GE(gk_mix_graph_rev.load(), rev + 2);
    EXPECT_EQ(from.in_use, 0);
    EXPECT_EQ(to.in_use, 0);
    EXPECT_EQ(unrelated.in_use, 1);
    EXPECT_EQ(g_gk.audio.trigger_cues[5], 0u);
    EXPECT_EQ(g_gk.audio.trigger_armed_mask, 1u << 6);

    EXPECT_EQ(gk_DeleteItem(cue), 0u);
    EXPECT_EQ(m2k_signal_allocated_mask(k_) & bit, 0u) << "the cue's signal bit is free again";
}

// Deleting a patch template frees its patch slot, the first and the
// sixteenth alike; the other slots stay.
TEST_F(DeleteItemTest, PatchTemplateFreesItsPatchSlot) {
    // Starts from an empty patch table so that numbering begins at 1; the reset at the end keeps
    // these templates from later tests.
    gk_audio_patch_reset();
    std::vector<Item> templates;
    for (uint32_t i = 0; i < 16; ++i) templates.push_back(m2_guest_audiopatch_create_patch_template(g_.ctx(), 0, 0));
    for (uint32_t n = 1; n <= 16; ++n) {
        ASSERT_NE(gk_live_item(templates[n - 1]), nullptr) << n;
        // Patch numbers count from 1, so templates[0] is patch 1 and templates[15] is patch 16.
        ASSERT_EQ(gk_live_item(templates[n - 1])->patch_number, n);
    }
    EXPECT_EQ(gk_DeleteItem(templates[15]), 0u);
    EXPECT_EQ(gk_DeleteItem(templates[0]), 0u);
    EXPECT_EQ(gk_patch_template(16), nullptr);
    EXPECT_EQ(gk_patch_template(1), nullptr);
    for (uint32_t n = 2; n <= 15; ++n) EXPECT_NE(gk_patch_template(n), nullptr) << n;
    gk_audio_patch_reset();
}

// Calls creation and deletion through their entries in the kernel handler table, 11 and 72,
// instead of by name, so a misplaced entry fails here.
TEST_F(DeleteItemTest, HandlerTableReachesCreateAndDelete) {
    using Create = uint32_t (*)(uint32_t, uint32_t);
    using Delete = uint32_t (*)(uint32_t);
    // The table gives untyped entries, so these signatures must match the handlers exactly for the
    // calls to be valid.
    const auto create = reinterpret_cast<Create>(m2_guest_kernel_handler(11));
    const auto del = reinterpret_cast<Delete>(m2_guest_kernel_handler(72));
    ASSERT_TRUE(create && del);
    const Item clock = create(GK_CTYPE_CLOCK, 0);
    ASSERT_TRUE(live(clock));
    EXPECT_EQ(del(clock), 0u);
    EXPECT_EQ(del(clock), 0xFFFFFFFFu);
    // Entry 10 is only compared by address and not called.
    EXPECT_EQ(m2_guest_kernel_handler_function(10), reinterpret_cast<const void*>(gk_CreateItemVA));
}

// Instruments of a one-input, one-output DSP block (filed under a catalog
// template name), wired output to input.
class WiredInstrumentTest : public audiot::AudioDspTest {
protected:
    // The base fixture comes first; the program must be in place before started() can make an
    // instrument from it.
    void SetUp() override {
        AudioDspTest::SetUp();
        put_kernel();
        put_program("times_256.dsp", block());
    }
    Item started() {
        const Item i = dsp_instrument("times_256.dsp");
        EXPECT_EQ(m2_guest_audio_start_instrument(ctx(), i, 0), 0u);
        return i;
    }
    // Connects part 0 of one instrument's output to part 0 of the other's input, and answers 0
    // when the connection is made.
    uint32_t wire(Item from, Item to) {
        return m2_guest_audio_connect_instrument_parts(ctx(), from, guest_string("Output"), 0, to,
                                                       guest_string("Input"), 0);
    }
};

// Deleting an instrument unwires the inputs its output fed, and only those:
// what the instruments it fed feed in turn stays wired, and deleting the
// last of a chain leaves its source's own input as it was.
TEST_F(WiredInstrumentTest, DeletingASourceUnwiresTheInputsItFed) {
    const Item a = started(), b = started(), c = started();
    // This code word changes when the input is wired, so its value before any wiring is the mark
    // of an unwired input.
    const uint16_t unwired = sim_of(b)->code[0];
    ASSERT_EQ(wire(a, b), 0u);
    ASSERT_EQ(wire(b, c), 0u);
    const uint16_t b_wired = sim_of(b)->code[0], c_wired = sim_of(c)->code[0];
    // If wiring left the word alone, the comparisons after the deletions would hold whatever
    // happened.
    ASSERT_NE(b_wired, unwired);
    ASSERT_NE(c_wired, unwired);
    EXPECT_EQ(gk_DeleteItem(a), 0u);
    EXPECT_EQ(sim_of(b)->code[0], unwired) << "the input a fed";
    EXPECT_EQ(sim_of(c)->code[0], c_wired) << "b still feeds c";
    const Item d = started();
    ASSERT_EQ(wire(d, b), 0u);  // a new source for b
    // Read afresh rather than compared with b_wired, since d is another source and may give
    // another word.
    const uint16_t rewired = sim_of(b)->code[0];
    EXPECT_EQ(gk_DeleteItem(c), 0u);
    EXPECT_EQ(sim_of(b)->code[0], rewired) << "deleting b's target leaves b's input";
    // Neither deleted instrument may remain in a connection in use, on either side; the one from d
    // to b is still there and passes.
    for (const GkInstrumentConnection& k : g_gk.connections)
        EXPECT_FALSE(k.in_use && (k.source == a || k.target == a || k.source == c || k.target == c));
}

}  // namespace
