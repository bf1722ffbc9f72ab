// Numeric descriptors and FIFO pushes on a DSP instrument's FIFO channels:
// pushes in order and their bounds, descriptors through the simulator's
// refusals, and the read-backs.
#include "audio/folio/audio_item_state.h"
#include "tests/audio/folio/audio_fifo_fixture.h"

namespace {

using audiot::f32_bits;
using audiot::FifoTest;

// Guest address of the 16-bit values that the push calls read, two bytes apart: value i sits at
// kValues + 2 * i.
constexpr uint32_t kValues = 0x32000;

// Gives each test one stopped instrument with an input and an output FIFO, and both names as
// strings in guest memory. SetUp makes no DSP instance: the first accepted descriptor or a delay
// line binding does, so sim_of(inst) may be used only after one of those.
class NumericTest : public FifoTest {
protected:
    void SetUp() override {
        FifoTest::SetUp();
        inst = fifo_instrument();
        in_name = guest_string("InFIFO");
        out_name = guest_string("OutFIFO");
    }
    // The defaults are the plain case: output_allowed 0 refuses an output FIFO, and tags 0 passes
    // no start tag list.
    uint32_t attach_numeric(uint32_t fifo, uint32_t a, uint32_t b, uint32_t flags, uint32_t output_allowed = 0,
                            uint32_t tags = 0) {
        return m2_guest_audio_attach_numeric_descriptor(ctx(), inst, fifo, a, b, flags, output_allowed, tags);
    }
    // Copies out the waiting words, oldest first, straight from the simulator. The eight entries
    // form a ring, so the index wraps with & 7: with dsp_pos 6 and count 3 it reads entries 6, 7
    // and 0. The argument is an offset from InFIFO's channel, and the instance must already exist
    // because its pointer is followed unchecked.
    std::vector<uint16_t> fifo_words(uint32_t fifo) {
        const tessel::dspp::Fifo& f = sim_of(inst)->m->fifos[channel_of(inst, "InFIFO") + fifo];
        std::vector<uint16_t> out;
        for (uint32_t i = 0; i < f.count; ++i) out.push_back(f.entries[(f.dsp_pos + i) & 7]);
        return out;
    }
    Item inst = 0;
    uint32_t in_name = 0, out_name = 0;
};

TEST_F(NumericTest, PushesInOrderWithinTheirBounds) {
    // Nine values, 0x1000 to 0x1008, are one more than the FIFO has entries, so the refusal of
    // nine below is about the count and not about missing data.
    for (uint32_t i = 0; i < 9; ++i) g_.poke16(kValues + 2 * i, static_cast<uint16_t>(0x1000 + i));
    EXPECT_EQ(m2_guest_audio_push_numeric_fifo(ctx(), inst, in_name, kValues, 3), GK_AUDIO_UNSUPPORTED)
        << "no instance";
    // A descriptor of all zeros is accepted and queues no words, so the FIFO is still empty for
    // the pushes that follow.
    ASSERT_EQ(attach_numeric(in_name, 0, 0, 0), 0u);  // makes the instance
    // The count is checked as a whole: nine values do not push the eight that would fit.
    EXPECT_EQ(m2_guest_audio_push_numeric_fifo(ctx(), inst, in_name, kValues, 9), GK_AUDIO_OUT_OF_RANGE);
    EXPECT_TRUE(fifo_words(0).empty()) << "nothing pushed";
    EXPECT_EQ(m2_guest_audio_push_numeric_fifo(ctx(), inst, in_name, 0, 1), GK_AUDIO_BAD_ADDRESS);
    // Two values take four bytes. From 0x0FFFFFFE they would run to 0x10000002, past the end of
    // guest memory at 0x10000000; from 0x0FFFFFFC they end exactly there and are accepted.
    EXPECT_EQ(m2_guest_audio_push_numeric_fifo(ctx(), inst, in_name, 0x0FFFFFFEu, 2), GK_AUDIO_BAD_ADDRESS);
    EXPECT_EQ(m2_guest_audio_push_numeric_fifo(ctx(), inst, in_name, 0x0FFFFFFCu, 2), 0u) << "ends at the edge";
    EXPECT_EQ(m2_guest_audio_push_numeric_fifo(ctx(), inst, out_name, kValues, 1), GK_AUDIO_BAD_OUTPUT);
    EXPECT_EQ(m2_guest_audio_push_numeric_fifo(ctx(), inst, 0x10000000u, kValues, 1), GK_AUDIO_BAD_ADDRESS);
    // The push at the edge left two words behind, so the FIFO is emptied to let the later
    // comparison see only the three new ones.
    sim_of(inst)->m->fifos[channel_of(inst, "InFIFO")] = tessel::dspp::Fifo{};
    // Address 0 was refused above with a count of 1, but with a count of 0 nothing is read and the
    // same address passes.
    EXPECT_EQ(m2_guest_audio_push_numeric_fifo(ctx(), inst, in_name, 0, 0), 0u) << "nothing to push";
    ASSERT_EQ(m2_guest_audio_push_numeric_fifo(ctx(), inst, in_name, kValues, 3), 0u);
    EXPECT_EQ(fifo_words(0), (std::vector<uint16_t>{0x1000, 0x1001, 0x1002}));
    // Drops the three words just compared, so that all eight entries are free for the largest
    // push.
    sim_of(inst)->m->fifos[channel_of(inst, "InFIFO")] = tessel::dspp::Fifo{};
    ASSERT_EQ(m2_guest_audio_push_numeric_fifo(ctx(), inst, in_name, kValues, 8), 0u) << "eight fit";
    EXPECT_EQ(fifo_words(0).size(), 8u);
    EXPECT_EQ(fifo_words(0).back(), 0x1007);
}

TEST_F(NumericTest, DescriptorsAndTheSimulatorsRefusals) {
    struct Case {
        const char* what;
        uint32_t a, b, flags;
        uint32_t rc;
    };
    // The accepted descriptor has to stay first: the read-back after the loop expects its values,
    // which shows that none of the four refusals replaced them.
    const Case cases[] = {
        {"accepted", 0x1FFFFFF, 7, 3, 0},
        {"A above 0x1FFFFFF", 0x2000000, 0, 0, GK_AUDIO_OUT_OF_RANGE},
        {"flags 4", 0x100, 1, 4, GK_AUDIO_BAD_VALUE},
        {"flags above 7", 0x100, 1, 8, GK_AUDIO_BAD_VALUE},
        {"B without A", 0, 5, 0, GK_AUDIO_BAD_ADDRESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(attach_numeric(in_name, c.a, c.b, c.flags), c.rc);
    }
    uint32_t a = 1, b = 1, flags = 1;
    ASSERT_EQ(m2_guest_audio_read_numeric_descriptor(ctx(), inst, in_name, &a, &b, &flags), 0u);
    EXPECT_EQ(a, 0x1FFFFFFu);
    EXPECT_EQ(b, 7u);
    EXPECT_EQ(flags, 3u);
    // Starts away from 0, so the zero expected below must have been written by the call.
    uint32_t consumed = 9;
    EXPECT_EQ(m2_guest_audio_read_numeric_consumed(ctx(), inst, in_name, &consumed), 0u);
    EXPECT_EQ(consumed, 0u);

    // The output FIFO only when allowed; start tags apply first.
    EXPECT_EQ(attach_numeric(out_name, 0x100, 1, 0), GK_AUDIO_BAD_OUTPUT);
    EXPECT_EQ(attach_numeric(out_name, 0x100, 1, 0, 1), 0u);
    // Tag 76 carries the rate as float bits, and the pair {0, 0} ends the list.
    poke_list(kTags, {{76, f32_bits(0.5f)}, {0, 0}});
    ASSERT_EQ(attach_numeric(in_name, 0x100, 1, 0, 0, kTags), 0u);
    EXPECT_EQ(tessel::audio::item_state(*rec(inst)).instrument.rate, 0.5f);
    EXPECT_EQ(tessel::audio::item_state(*rec(inst)).instrument.rate_relative, 1);
    EXPECT_EQ(tessel::audio::item_state(*rec(inst)).instrument.param_flags, 2) << "a rate given";
    // Tag 78 sets the amplitude and tag 14 the pitch. The parameter flags add up over successive
    // attachments: the 2 left by the rate stays and the amplitude brings 1, giving 3.
    poke_list(kTags, {{78, f32_bits(0.5f)}, {14, 60}, {0, 0}});
    ASSERT_EQ(attach_numeric(in_name, 0x100, 1, 0, 0, kTags), 0u);
    EXPECT_EQ(tessel::audio::item_state(*rec(inst)).instrument.amplitude, 0.5f);
    EXPECT_EQ(tessel::audio::item_state(*rec(inst)).instrument.pitch, 60);
    EXPECT_EQ(tessel::audio::item_state(*rec(inst)).instrument.param_flags, 3) << "and now an amplitude";
    // Velocity 100 here and pitch 60 before it give the next list something to overwrite; without
    // them its zeros could not be told from tags that were ignored.
    poke_list(kTags, {{15, 100}, {0, 0}});
    ASSERT_EQ(attach_numeric(in_name, 0x100, 1, 0, 0, kTags), 0u);
    EXPECT_EQ(tessel::audio::item_state(*rec(inst)).instrument.velocity, 100);
    poke_list(kTags, {{14, 0}, {15, 0}, {0, 0}});  // note 0 and velocity 0 are given, not absent
    ASSERT_EQ(attach_numeric(in_name, 0x100, 1, 0, 0, kTags), 0u);
    EXPECT_EQ(tessel::audio::item_state(*rec(inst)).instrument.pitch, 0);
    EXPECT_EQ(tessel::audio::item_state(*rec(inst)).instrument.velocity, 0);
    poke_list(kTags, {{99, 0}, {0, 0}});
    EXPECT_EQ(attach_numeric(in_name, 0x100, 1, 0, 0, kTags), GK_AUDIO_BAD_TAG);
    EXPECT_EQ(attach_numeric(guest_string("Trigger"), 0x100, 1, 0), GK_AUDIO_BAD_LINK) << "not a FIFO";

    // A started instrument takes no descriptor.
    ASSERT_EQ(start(inst), 0u);
    EXPECT_EQ(attach_numeric(in_name, 0x100, 1, 0), GK_AUDIO_NO_RECORD);
}

TEST_F(NumericTest, DelayLineChannelsAndReadBacks) {
    const Item line_att = attach(inst, delay_line(64), "InFIFO");
    ASSERT_EQ(gk_bind_delay_attachment(rec(line_att)), 0u);  // makes the instance, the instrument stays stopped
    EXPECT_EQ(attach_numeric(in_name, 0x100, 1, 0), GK_AUDIO_BAD_VALUE) << "the channel holds a delay line";
    // The read-back succeeds on a delay line channel too, but reports zeros, since the refused
    // descriptor was not stored.
    uint32_t a = 1, b = 1, flags = 1;
    ASSERT_EQ(m2_guest_audio_read_numeric_descriptor(ctx(), inst, in_name, &a, &b, &flags), 0u);
    EXPECT_EQ(a | b | flags, 0u);
    // Unbinding frees the channel but leaves the attachment item, which the channel lookup below
    // still resolves.
    gk_unbind_delay_attachment(rec(line_att));
    EXPECT_EQ(dspp_sim_dma_delay_line_attached(sim_of(inst), channel_of(inst, "InFIFO")), 0);

    // The delay line's attachment resolves to its channel.
    uint32_t channel = 99;
    EXPECT_EQ(m2_guest_audio_resolve_attachment_channel(line_att, &channel), 0u);
    EXPECT_EQ(channel, channel_of(inst, "InFIFO"));
    EXPECT_EQ(m2_guest_audio_resolve_attachment_channel(line_att, nullptr), 0u) << "the channel is optional";
    EXPECT_EQ(m2_guest_audio_resolve_attachment_channel(inst, &channel), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(channel, 0u) << "out arguments start at 0";
    // The refusal has just set channel to 0, so this lookup proves something only if OutFIFO's
    // channel is not 0, hence the assertion before it.
    const Item out_att = attach(inst, delay_line(64), "OutFIFO");
    ASSERT_NE(channel_of(inst, "OutFIFO"), 0u) << "a channel other than the one a refusal leaves";
    EXPECT_EQ(m2_guest_audio_resolve_attachment_channel(out_att, &channel), 0u);
    EXPECT_EQ(channel, channel_of(inst, "OutFIFO"));

    // Armed interrupt words: a dmanext interrupt pending and enabled on the channel.
    dspp_sim_dma_set_channel_interrupt(sim_of(inst), channel_of(inst, "InFIFO"), 1);
    // The write has one bit per channel: channel 2, for example, would be 1u << 2 = 4. The same
    // bit must come back in the first armed word, with the other two words 0.
    dspp_sim_dma_register_write(sim_of(inst), 0x64010, 1u << channel_of(inst, "InFIFO"));
    uint32_t words[3] = {9, 9, 9};
    ASSERT_EQ(m2_guest_audio_read_dma_armed(ctx(), inst, in_name, words), 0u);
    EXPECT_EQ(words[0], 1u << channel_of(inst, "InFIFO"));
    EXPECT_EQ(words[1] | words[2], 0u);
    EXPECT_EQ(m2_guest_audio_read_dma_armed(ctx(), inst, guest_string("Missing"), words), GK_AUDIO_BAD_PORT);

    uint32_t blocks = 9;
    EXPECT_EQ(m2_guest_audio_get_instrument_patch_block_count(inst, &blocks), 0u);
    EXPECT_EQ(blocks, 0u) << "a DSP instrument has no patch blocks";
    EXPECT_EQ(m2_guest_audio_get_instrument_patch_block_count(line_att, &blocks), GK_AUDIO_BAD_ITEM);
}

// Every read-back starts its out arguments at 0, so each refusal leaves 0
// behind, whatever the caller's words held.
TEST_F(NumericTest, RefusalsLeaveZeroInEveryOutArgument) {
    // Only inst gets a descriptor below, so this second instrument stays without an instance.
    const Item bare = fifo_instrument();  // no instance yet
    // Nonzero values, so a read-back that found this descriptor despite a refusal would not pass
    // for zero.
    ASSERT_EQ(attach_numeric(in_name, 0x100, 3, 2), 0u);
    const uint32_t missing = guest_string("Missing");
    // Each case spoils one thing, the item or the name, and the three read-backs must agree on the
    // refusal code.
    struct Case {
        const char* what;
        Item inst;
        uint32_t fifo, rc;
    } cases[] = {
        {"no instrument", 0x1238, in_name, GK_AUDIO_BAD_ITEM},
        {"no instance", bare, in_name, GK_AUDIO_UNSUPPORTED},
        {"name above guest memory", inst, 0x10000000u, GK_AUDIO_BAD_ADDRESS},
        {"no such FIFO", inst, missing, GK_AUDIO_BAD_PORT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All seven words start at 7, so the OR below is 0 only if every one of them was cleared.
        uint32_t a = 7, b = 7, flags = 7, consumed = 7, words[3] = {7, 7, 7};
        EXPECT_EQ(m2_guest_audio_read_numeric_descriptor(ctx(), c.inst, c.fifo, &a, &b, &flags), c.rc);
        EXPECT_EQ(m2_guest_audio_read_numeric_consumed(ctx(), c.inst, c.fifo, &consumed), c.rc);
        EXPECT_EQ(m2_guest_audio_read_dma_armed(ctx(), c.inst, c.fifo, words), c.rc);
        EXPECT_EQ(a | b | flags | consumed | words[0] | words[1] | words[2], 0u);
    }
    uint32_t blocks = 7, channel = 7;
    EXPECT_EQ(m2_guest_audio_get_instrument_patch_block_count(0x1238, &blocks), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(m2_guest_audio_resolve_attachment_channel(0x1238, &channel), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(blocks | channel, 0u);
    // An attachment whose instrument has neither an instance nor a patch
    // graph has no channel to resolve.
    const Item bare_att = attach(bare, delay_line(64), "InFIFO");
    // Attaching a delay line makes no instance by itself, unlike binding it; the refusal below
    // depends on that.
    ASSERT_EQ(rec(bare)->dspp_handle, nullptr);
    // Set again because the refusal above already left 0 here.
    channel = 7;
    EXPECT_EQ(m2_guest_audio_resolve_attachment_channel(bare_att, &channel), GK_AUDIO_UNSUPPORTED);
    EXPECT_EQ(channel, 0u);
}

// A FIFO name may sit up to the last byte of guest memory; one byte beyond
// is refused before anything is read.
TEST_F(NumericTest, FifoNamesReachTheLastGuestByte) {
    ASSERT_EQ(attach_numeric(in_name, 0x100, 3, 2), 0u);
    // Six letters and the NUL take seven bytes, and 0x0FFFFFF9 + 6 = 0x0FFFFFFF. The empty name
    // read further down is this same NUL.
    g_.poke_string(0x0FFFFFF9u, "InFIFO");  // its NUL is the last byte
    uint32_t a = 0, b = 0, flags = 0;
    EXPECT_EQ(m2_guest_audio_read_numeric_descriptor(ctx(), inst, 0x0FFFFFF9u, &a, &b, &flags), 0u);
    EXPECT_EQ(a, 0x100u);
    EXPECT_EQ(b, 3u);
    EXPECT_EQ(flags, 2u);
    uint32_t consumed = 7;
    EXPECT_EQ(m2_guest_audio_read_numeric_consumed(ctx(), inst, 0x0FFFFFFFu, &consumed), GK_AUDIO_BAD_PORT)
        << "the last byte is an empty name, not a bad address";
    EXPECT_EQ(m2_guest_audio_read_numeric_consumed(ctx(), inst, 0x10000000u, &consumed), GK_AUDIO_BAD_ADDRESS);
}

// Address 0 asks for the instrument's single FIFO (this one has two); any
// other address is read as a name, address 1 too.
TEST_F(NumericTest, AFifoNameFromAddressOneIsRead) {
    ASSERT_EQ(attach_numeric(in_name, 0x100, 3, 2), 0u);
    g_.poke_string(1, "InFIFO");
    // With a letter in byte 0, a name read from there would be "XInFIFO", so the lookup at address
    // 1 succeeds only if it starts exactly at byte 1.
    g_.poke8(0, 'X');
    uint32_t a = 0, b = 0, flags = 0;
    EXPECT_EQ(m2_guest_audio_read_numeric_descriptor(ctx(), inst, 1, &a, &b, &flags), 0u);
    EXPECT_EQ(a, 0x100u);
    EXPECT_EQ(m2_guest_audio_read_numeric_descriptor(ctx(), inst, 0, &a, &b, &flags), GK_AUDIO_BAD_PORT)
        << "no single FIFO";
    // Clears the eight bytes written above: the X, the six letters and the NUL.
    for (uint32_t i = 0; i < 8; ++i) g_.poke8(i, 0);
}

}  // namespace
