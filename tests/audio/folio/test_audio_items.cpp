// Audio items: the information calls, handle checks, names, template labels
// and the port lookup of mixer templates.
#include <string>

#include "tests/audio/folio/audio_folio_fixture.h"

namespace {

using audiot::AudioFolioTest;
using audiot::f32_bits;

// Every call under test runs while the case table is being filled in, and the loop after it only
// compares stored results. The items and the tag lists therefore have to be ready before the
// table.
TEST_F(AudioFolioTest, InformationCallsAnswerThePartsCodes) {
    const Item tmpl = make_template("", 0x02010000u);
    const Item inst = make_instrument(tmpl);
    const Item sample8 = make_sample({{49, 8}});
    // Deleted further down, once all the other items exist, so that none of them can take over its
    // place in the table and make the handle good again.
    const Item stale = make_sample({});
    const Item env = gk_mint_item("test", GK_CTYPE_ENVELOPE, 0, 0, 0);
    const Item att = gk_mint_item("test", GK_CTYPE_ATTACHMENT, 0, 0, 0);
    const Item knob = gk_mint_item("test", GK_CTYPE_KNOB, 0, 0, 0);
    const Item cue = gk_mint_item("test", GK_CTYPE_CUE, 0, 0, 0);
    const Item line = make_sample({{57, 16}, {23, 1}});
    ASSERT_TRUE(inst && sample8 && stale && env && att && knob && cue && line);
    ASSERT_EQ(gk_DeleteItem(stale), 0u);
    // A list is a run of 8-byte pairs, tag then value, closed by tag 0. The three lists lie 0x100
    // bytes apart: one with two tags that a sample answers, one with nothing but its end, and one
    // where tag 65 follows a good tag.
    poke_list(kList, {{22, 0}, {79, 0}, {0, 0}});
    poke_list(kList + 0x100, {{0, 0}});
    poke_list(kList + 0x200, {{23, 0}, {65, 0}, {0, 0}});
    struct Case {
        const char* what;
        uint32_t result;
        uint32_t expected;
    };
    // The rows fix the order of the checks as well as the codes. Type 5 with address 0 is a bad
    // type, so the type is looked at first. For the block, 0x0FFFFFF0 + 17 = 0x10000001 is one
    // byte past the end of guest memory, while + 16 ends exactly on it and gets as far as the
    // unsupported answer.
    const Case cases[] = {
        {"resource info of a valid block", m2_guest_audio_get_resource_info(ctx(), 0x30000, 64, 1), GK_AUDIO_UNSUPPORTED},
        {"resource type 5 before the address", m2_guest_audio_get_resource_info(ctx(), 0, 64, 5), GK_AUDIO_BAD_TYPE},
        {"resource block past guest memory", m2_guest_audio_get_resource_info(ctx(), 0x0FFFFFF0, 17, 1),
         GK_AUDIO_BAD_ADDRESS},
        {"resource block ending at the edge", m2_guest_audio_get_resource_info(ctx(), 0x0FFFFFF0, 16, 1),
         GK_AUDIO_UNSUPPORTED},
        {"resource byte at the last address, type 4", m2_guest_audio_get_resource_info(ctx(), 0x0FFFFFFF, 1, 4),
         GK_AUDIO_UNSUPPORTED},
        {"resource block past the last address", m2_guest_audio_get_resource_info(ctx(), 0x10000000, 0, 1),
         GK_AUDIO_BAD_ADDRESS},
        {"resource block at address 0", m2_guest_audio_get_resource_info(ctx(), 0, 0, 1), GK_AUDIO_BAD_ADDRESS},
        {"resource block at address 1, type 0", m2_guest_audio_get_resource_info(ctx(), 1, 0, 0), GK_AUDIO_UNSUPPORTED},
        {"item info on an instrument", m2_guest_audio_get_item_info(ctx(), inst, kList), GK_AUDIO_UNSUPPORTED},
        {"item info, empty list", m2_guest_audio_get_item_info(ctx(), inst, kList + 0x100), 0},
        {"item info on an envelope, no list", m2_guest_audio_get_item_info(ctx(), env, 0), 0},
        {"item info on an attachment, empty list", m2_guest_audio_get_item_info(ctx(), att, kList + 0x100), 0},
        {"item info on a knob, no list", m2_guest_audio_get_item_info(ctx(), knob, 0), 0},
        {"item info on an envelope, a tag", m2_guest_audio_get_item_info(ctx(), env, kList), GK_AUDIO_UNSUPPORTED},
        {"item info on a cue", m2_guest_audio_get_item_info(ctx(), cue, 0), GK_AUDIO_BAD_ITEM},
        {"item info on a template", m2_guest_audio_get_item_info(ctx(), tmpl, kList), GK_AUDIO_BAD_ITEM},
        {"item info, stale handle", m2_guest_audio_get_item_info(ctx(), stale, kList), GK_AUDIO_BAD_ITEM},
        {"item info, list past 0x0FFFFFF8", m2_guest_audio_get_item_info(ctx(), sample8, 0x0FFFFFFC),
         GK_AUDIO_BAD_ADDRESS},
        {"item info, unanswered tag", m2_guest_audio_get_item_info(ctx(), sample8, kList + 0x200), GK_AUDIO_BAD_TAG},
        {"set info on an instrument", m2_guest_audio_set_item_info(ctx(), inst, kList), GK_AUDIO_BAD_ITEM},
        {"set info on a delay line, list past 0x0FFFFFF8", m2_guest_audio_set_item_info(ctx(), line, 0x0FFFFFFC),
         GK_AUDIO_BAD_ADDRESS},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;

    // Answers go into the value word of each pair, so the first tag's answer is at offset 4 and
    // the second's at offset 12. The sample was made with tag 49 set to 8 bits, which tag 22
    // reports as 8 / 8 = 1 byte.
    ASSERT_EQ(m2_guest_audio_get_item_info(ctx(), sample8, kList), 0u);
    EXPECT_EQ(g_.peek32(kList + 4), 1u) << "bytes per sample of an 8-bit sample";
    EXPECT_EQ(g_.peek32(kList + 12), f32_bits(44100.0f));
    // Without a list nothing is read or answered, whatever the first guest words hold.
    poke_list(0, {{22, 0xAAAA}, {0, 0}});
    // Had address 0 been taken for a list, the pair just written there would have had its 0xAAAA
    // replaced by 1, the sample's bytes per sample.
    EXPECT_EQ(m2_guest_audio_get_item_info(ctx(), sample8, 0), 0u);
    EXPECT_EQ(g_.peek32(4), 0xAAAAu);
    // Clears both pairs again so that the low guest words are left as zeros.
    poke_list(0, {{0, 0}, {0, 0}});

    PPCContext foreign{};  // a context without the runtime's guest memory
    // The sample's handle is still good here; the call fails on the context alone.
    EXPECT_EQ(m2_guest_audio_get_item_info(&foreign, sample8, kList), GK_AUDIO_BAD_ITEM);
}

// The bound counts the end pair: 63 tags and their end make 64 pairs and pass. Tag 23, the channel
// count, is used throughout because a sample answers it however often it is asked.
TEST_F(AudioFolioTest, ItemInfoListsEndWithin64Pairs) {
    const Item sample = make_sample({});
    std::vector<std::pair<uint32_t, uint32_t>> pairs(63, {23, 0});
    pairs.push_back({0, 0});
    poke_list(kList, pairs);
    EXPECT_EQ(m2_guest_audio_get_item_info(ctx(), sample, kList), 0u);
    // Overwrites the end pair's tag, at byte 63 * 8 = 504, so that all 64 pairs are now questions
    // and the walk gives up without having met an end.
    g_.poke32(kList + 63 * 8, 23);
    EXPECT_EQ(m2_guest_audio_get_item_info(ctx(), sample, kList), GK_AUDIO_BAD_TAG) << "64 pairs without an end";
    // The last pair at the edge of guest memory.
    g_.poke32(0x0FFFFFF0, 23);
    g_.poke32(0x0FFFFFF8, 23);
    // The walk answers the pairs at 0x0FFFFFF0 and 0x0FFFFFF8, then fails because the next would
    // start at 0x10000000. Answers are written as the walk goes, so an error return does not mean
    // that the list was left untouched.
    EXPECT_EQ(m2_guest_audio_get_item_info(ctx(), sample, 0x0FFFFFF0), GK_AUDIO_BAD_ADDRESS);
    EXPECT_EQ(g_.peek32(0x0FFFFFF4), 1u) << "the pairs inside guest memory were answered";
    EXPECT_EQ(g_.peek32(0x0FFFFFFC), 1u) << "the last one ending at its last byte too";
}

// Storing is all or nothing, unlike the information call, which keeps the answers given before an
// error. One sample serves every row, so a value stored by a refused list would also show up in
// the rows after it.
TEST_F(AudioFolioTest, SetItemInfoChecksEveryValueBeforeStoring) {
    const Item sample = make_sample({});
    struct Case {
        std::vector<std::pair<uint32_t, uint32_t>> pairs;
        uint32_t expected;
    };
    // The first two rows put a valid channel count ahead of a bad rate: if values were stored as
    // they were read, the count would be 2 after the refusal. In the last row 0x0FFFFFF0 + 17 =
    // 0x10000001, one byte past guest memory.
    const Case cases[] = {
        {{{23, 2}, {79, f32_bits(5.0f)}}, GK_AUDIO_OUT_OF_RANGE},
        {{{23, 2}, {79, f32_bits(1000001.0f)}}, GK_AUDIO_OUT_OF_RANGE},
        {{{22, 3}}, GK_AUDIO_OUT_OF_RANGE},
        {{{23, 0}}, GK_AUDIO_OUT_OF_RANGE},
        {{{23, 256}}, GK_AUDIO_OUT_OF_RANGE},
        {{{47, 0}}, GK_AUDIO_OUT_OF_RANGE},
        {{{47, 256}}, GK_AUDIO_OUT_OF_RANGE},
        {{{49, 17}}, GK_AUDIO_OUT_OF_RANGE},
        {{{21, 1}}, GK_AUDIO_BAD_TAG},
        {{{80, 1}}, GK_AUDIO_BAD_TAG},
        {{{40, 1}}, GK_AUDIO_BAD_TAG},
        {{{35, 8}}, GK_AUDIO_BAD_ADDRESS},  // bytes without an address
        {{{36, 0x0FFFFFF0}, {35, 17}}, GK_AUDIO_BAD_ADDRESS},
    };
    for (const Case& c : cases) {
        auto pairs = c.pairs;
        pairs.push_back({0, 0});
        poke_list(kList, pairs);
        // The message gives only the row's first tag, so the first two rows both report 23.
        EXPECT_EQ(m2_guest_audio_set_item_info(ctx(), sample, kList), c.expected) << c.pairs[0].first;
        // These are the values the sample was made with, which every refused list must leave in
        // place.
        const GuestItemRecord* r = rec(sample);
        EXPECT_EQ(r->channels, 1u);
        EXPECT_EQ(r->sample_rate, 44100.0f);
        EXPECT_EQ(r->sample_size, 0u);
    }
    // Not every odd value is refused: 200 for tag 27 is cut down to 127. Tag 65 is accepted here,
    // although asking for it is a bad tag.
    poke_list(kList, {{23, 2}, {27, 200}, {65, 9}, {79, f32_bits(22050.0f)}, {0, 0}});
    EXPECT_EQ(m2_guest_audio_set_item_info(ctx(), sample, kList), 0u);
    EXPECT_EQ(rec(sample)->channels, 2u);
    EXPECT_EQ(rec(sample)->note_velocity[0], 127);
    EXPECT_EQ(rec(sample)->sample_rate, 22050.0f);
    // No list changes nothing, whatever lies at guest address 0.
    poke_list(0, {{79, f32_bits(11025.0f)}, {0, 0}});
    EXPECT_EQ(m2_guest_audio_set_item_info(ctx(), sample, 0), 0u);
    EXPECT_EQ(rec(sample)->sample_rate, 22050.0f);
    poke_list(0, {{0, 0}, {0, 0}});
    // The last pair may start 8 bytes below the end of guest memory; one
    // starting past that is refused.
    poke_list(0x0FFFFFF8u, {{0, 0}});
    EXPECT_EQ(m2_guest_audio_set_item_info(ctx(), sample, 0x0FFFFFF8u), 0u);
    EXPECT_EQ(m2_guest_audio_set_item_info(ctx(), sample, 0x0FFFFFFCu), GK_AUDIO_BAD_ADDRESS);
}

// Every field SetAudioItemInfo takes, set at the edge of its range, is what
// GetAudioItemInfo answers afterwards.
TEST_F(AudioFolioTest, SetItemInfoValuesAtTheirLimitsReadBack) {
    // All rounds work on this one sample, so each starts from what the one before left. The order
    // of the rows therefore matters.
    const Item sample = make_sample({});
    using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
    // Tags 22 and 49 describe the same size in bytes and in bits, and setting one moves the other.
    // Setting 2 bytes gives 16 bits; 9 bits round up to 2 bytes; setting 1 byte then brings the 9
    // bits down to 8. The first round's block is the single byte at 0x0FFFFFFF, which ends exactly
    // at the end of guest memory.
    const struct {
        Pairs set, expected;
    } rounds[] = {
        {{{23, 255}, {27, 200}, {28, 5}, {29, 6}, {30, 7}, {31, 1}, {32, 2}, {33, 3}, {34, 4}, {36, 0x0FFFFFFFu},
          {35, 1}, {47, 255}, {48, 0x53515332u}, {49, 16}, {79, f32_bits(10.0f)}},
         {{23, 255}, {27, 127}, {28, 5}, {29, 6}, {30, 7}, {31, 1}, {32, 2}, {33, 3}, {34, 4}, {36, 0x0FFFFFFFu},
          {35, 1}, {47, 255}, {48, 0x53515332u}, {49, 16}, {22, 2}, {79, f32_bits(10.0f)}}},
        {{{23, 1}, {47, 1}, {49, 1}, {79, f32_bits(1000000.0f)}}, {{23, 1}, {47, 1}, {49, 1}, {22, 1}, {79, f32_bits(1000000.0f)}}},
        {{{22, 2}, {48, 0}}, {{49, 16}, {22, 2}, {48, 0}}},
        {{{49, 9}}, {{22, 2}}},
        {{{22, 1}}, {{49, 8}, {22, 1}}},
    };
    for (const auto& r : rounds) {
        Pairs set = r.set;
        set.push_back({0, 0});
        poke_list(kList, set);
        ASSERT_EQ(m2_guest_audio_set_item_info(ctx(), sample, kList), 0u) << r.set[0].first;
        Pairs ask;
        // The value words start as 0xDEAD, which no row expects, so a tag that is skipped without
        // an answer shows as a mismatch.
        for (const auto& e : r.expected) ask.push_back({e.first, 0xDEADu});
        ask.push_back({0, 0});
        poke_list(kList, ask);
        ASSERT_EQ(m2_guest_audio_get_item_info(ctx(), sample, kList), 0u);
        for (size_t i = 0; i < r.expected.size(); ++i)
            EXPECT_EQ(g_.peek32(kList + 8 * static_cast<uint32_t>(i) + 4), r.expected[i].second) << "tag " << r.expected[i].first;
    }
}

// New sample data reaches the host only for one or two channels of a
// non-empty block; anything else leaves the sample without host data and
// gives up what it held.
TEST_F(AudioFolioTest, SetItemInfoUploadsOnlyMonoOrStereoData) {
    for (uint32_t i = 0; i < 16; ++i) g_.poke8(kData + i, static_cast<uint8_t>(i + 1));
    // The samples are 16-bit, so a frame takes 2 bytes per channel. For three channels a frame is
    // 6 bytes: 16 bytes leave a remainder and 12 do not, and the refusal of both shows that the
    // channel count decides, not the leftover bytes.
    const struct {
        uint32_t channels, bytes;
        bool uploaded;
    } cases[] = {{1, 16, true}, {2, 16, true}, {3, 16, false}, {3, 12, false}, {4, 16, false}, {2, 0, false}};
    for (const auto& c : cases) {
        const Item s = make_sample({});
        // Each row first gives a new sample a good mono block, so that there is host data to be
        // replaced or given up.
        poke_list(kList, {{23, 1}, {36, kData}, {35, 16}, {0, 0}});
        ASSERT_EQ(m2_guest_audio_set_item_info(ctx(), s, kList), 0u);
        const uint32_t before = gk_sample_host_id(rec(s));
        ASSERT_NE(before, 0u);
        // Forgets the releases made by the setup and by deleting the previous row's sample,
        // leaving only those of the call under test.
        store.released.clear();
        poke_list(kList, {{23, c.channels}, {36, kData}, {35, c.bytes}, {0, 0}});
        // A block that cannot be uploaded is not an error: the call succeeds and the record takes
        // the new channel count, but the host id becomes 0.
        ASSERT_EQ(m2_guest_audio_set_item_info(ctx(), s, kList), 0u) << c.channels;
        EXPECT_EQ(rec(s)->channels, c.channels);
        const uint32_t id = gk_sample_host_id(rec(s));
        EXPECT_EQ(id != 0, c.uploaded) << c.channels << " channels, " << c.bytes << " bytes";
        if (c.uploaded) {
            // The host holds two values per frame, for mono too. 16 bytes of mono are 8 frames and
            // 16 values; 16 bytes of stereo are 4 frames and 8 values.
            EXPECT_EQ(store.of(id).size(), 2 * (16u / (2 * c.channels))) << "frames held as pairs";
        }
        // An upload may keep the old host id, and then nothing is released. In every other case
        // the old id must be released exactly once, which guards against both a leak and a double
        // release.
        EXPECT_EQ(store.released, (c.uploaded && id == before) ? std::vector<uint32_t>{} : std::vector<uint32_t>{before})
            << c.channels << " channels, " << c.bytes << " bytes";
        ASSERT_EQ(gk_DeleteItem(s), 0u);
    }
    // Guest address 1 is data like any other: only address 0 holds none.
    const Item low = make_sample({});
    poke_list(kList, {{23, 1}, {36, 1}, {35, 4}, {0, 0}});
    ASSERT_EQ(m2_guest_audio_set_item_info(ctx(), low, kList), 0u);
    EXPECT_NE(gk_sample_host_id(rec(low)), 0u);
}

// A sample's block must lie in guest memory: its address at most 0x0FFFFFFF
// even when empty, and its end at most the end of guest memory.
TEST_F(AudioFolioTest, SetItemInfoTakesOnlyABlockInsideGuestMemory) {
    // The end is address plus size and may equal 0x10000000: 0x0FFFFFFF with 1 byte passes and
    // with 2 bytes does not. Address 0 stands for no data, so it is good only with a size of 0.
    const struct {
        uint32_t address, bytes, rc;
    } cases[] = {
        {0x0FFFFFFFu, 0, 0},  {0x10000000u, 0, GK_AUDIO_BAD_ADDRESS}, {0xFFFFFFFFu, 0, GK_AUDIO_BAD_ADDRESS},
        {0x0FFFFFFFu, 1, 0},  {0x0FFFFFFFu, 2, GK_AUDIO_BAD_ADDRESS}, {0x0FFFFFF0u, 0x10u, 0},
        {0, 0, 0},            {0, 1, GK_AUDIO_BAD_ADDRESS},
    };
    const Item s = make_sample({});
    for (const auto& c : cases) {
        // Puts the sample back on an empty block at 0x100 before each row, so that a refused list
        // can be told by the address still being 0x100.
        poke_list(kList, {{36, 0x100}, {35, 0}, {0, 0}});
        ASSERT_EQ(m2_guest_audio_set_item_info(ctx(), s, kList), 0u);
        poke_list(kList, {{36, c.address}, {35, c.bytes}, {0, 0}});
        EXPECT_EQ(m2_guest_audio_set_item_info(ctx(), s, kList), c.rc) << std::hex << c.address << " " << c.bytes;
        EXPECT_EQ(rec(s)->sample_address, c.rc ? 0x100u : c.address) << std::hex << c.address;
    }
}

// Only records of the item table carry folio state: a copy of a record
// elsewhere is passed over, leaving the host data of the real one alone.
TEST_F(AudioFolioTest, DestroyingStatePassesOverRecordsOutsideTheTable) {
    for (uint32_t i = 0; i < 16; ++i) g_.poke8(kData + i, static_cast<uint8_t>(i + 1));
    const Item s = make_sample({{36, kData}, {35, 16}});
    const uint32_t id = gk_sample_host_id(rec(s));
    ASSERT_NE(id, 0u);
    // The copy carries the same state word as the real record, so releasing by that word alone
    // would take the host data away from a sample that is still live.
    GuestItemRecord copy = *rec(s);
    gk_audio_destroy_item_state(&copy);
    gk_audio_destroy_item_state(nullptr);
    EXPECT_EQ(copy.audio_state, rec(s)->audio_state) << "the copy is left as it is";
    EXPECT_EQ(gk_sample_host_id(rec(s)), id);
    EXPECT_TRUE(store.released.empty());
    ASSERT_EQ(gk_DeleteItem(s), 0u);
    // Exactly one release in the whole test, which shows that the two earlier calls did not use up
    // or repeat it.
    EXPECT_EQ(store.released, std::vector<uint32_t>{id}) << "the real record gives its data up";
}

TEST_F(AudioFolioTest, NamesCompareWithoutCaseWithin64Bytes) {
    EXPECT_EQ(gk_audio_name_equal("sampler_16_f2.dsp", "SAMPLER_16_F2.DSP"), 1);
    EXPECT_EQ(gk_audio_name_equal("Gain", "Gai"), 0);
    // The codes of [ and { differ by 0x20, just as those of a capital and its small letter do.
    // Folding by that bit without checking for a letter would make these two names equal.
    EXPECT_EQ(gk_audio_name_equal("a[", "A{"), 0) << "only letters fold";
    EXPECT_EQ(gk_audio_name_equal(nullptr, "Gain"), 0);
    EXPECT_EQ(gk_audio_name_equal("Gain", nullptr), 0);
    // With 64 characters the closing zero is at index 64, outside the bytes compared, so the name
    // does not even equal itself. With 63 it is at index 63, the last one looked at.
    const std::string long_name(64, 'x');
    EXPECT_EQ(gk_audio_name_equal(long_name.c_str(), long_name.c_str()), 0) << "no end within 64 bytes";
    const std::string fits(63, 'x');
    EXPECT_EQ(gk_audio_name_equal(fits.c_str(), fits.c_str()), 1);
}

// The specification word holds the inputs in its top byte, the outputs in the next and the flags
// at the bottom: 0x03020001 is 3 inputs, 2 outputs and flag 1, which adds the Amplitude port. Flag
// 2 replaces Output with gMixer.
TEST_F(AudioFolioTest, MixerPortsFollowTheSpecFlags) {
    const Item plain = make_instrument(make_template("", 0x03020001u));  // 3 in, 2 out, Amplitude
    const Item dac = make_instrument(make_template("", 0x02020002u));    // writes the DAC pair
    struct Case {
        Item inst;
        const char* port;
        uint32_t rc, kind, parts;
    };
    // Gain has one part for each input and output together, 3 * 2 = 6, while Input has 3 and
    // Output 2. Refused ports expect 0 and 0, the values both variables start with, so a failed
    // look-up must not write to them.
    const Case cases[] = {
        {plain, "Input", 0, 3, 3},       {plain, "GAIN", 0, 1, 6},         {plain, "Amplitude", 0, 1, 1},
        {plain, "Output", 0, 4, 2},      {plain, "gMixer", GK_AUDIO_BAD_PORT, 0, 0},
        {dac, "Amplitude", GK_AUDIO_BAD_PORT, 0, 0},                      {dac, "Output", GK_AUDIO_BAD_PORT, 0, 0},
        {dac, "gMixer", 0, 2, 2},        {dac, "Other", GK_AUDIO_BAD_PORT, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t kind = 0, parts = 0;
        EXPECT_EQ(gk_find_audio_port(rec(c.inst), c.port, &kind, &parts), c.rc) << c.port;
        EXPECT_EQ(kind, c.kind) << c.port;
        EXPECT_EQ(parts, c.parts) << c.port;
    }
    const Item dsp = make_instrument(make_template(""));
    EXPECT_EQ(gk_find_audio_port(rec(dsp), "Output", nullptr, nullptr), GK_AUDIO_BAD_PORT) << "empty template name";
    // The instrument outlives its template here. Its ports are worked out from the template at
    // each look-up, so even a port it used to have becomes a bad item.
    const Item tmpl = make_template("", 0x01010000u);
    const Item orphan = make_instrument(tmpl);
    ASSERT_EQ(gk_DeleteItem(tmpl), 0u);
    EXPECT_EQ(gk_find_audio_port(rec(orphan), "Input", nullptr, nullptr), GK_AUDIO_BAD_ITEM);
    // A freed record that still carries an instrument's words has no ports.
    const Item mixer_t = make_template("", 0x03020001u);
    const Item gone = make_instrument(mixer_t);
    GuestItemRecord* freed = rec(gone);
    ASSERT_EQ(gk_DeleteItem(gone), 0u);
    ASSERT_EQ(freed->in_use, 0);
    // Deletion cleared the in-use mark. Putting the type and the template back leaves that mark as
    // the only thing that tells this record from a live mixer instrument.
    freed->content_type = GK_CTYPE_INSTRUMENT;
    freed->template_item = mixer_t;
    uint32_t kind = 9, parts = 9;
    // The starting 9s are no answer a mixer port gives here, so finding one afterwards shows that
    // the output was not written.
    EXPECT_EQ(gk_find_audio_port(freed, "Input", &kind, &parts), GK_AUDIO_BAD_ITEM);
    EXPECT_EQ(kind, 9u);
    EXPECT_EQ(gk_find_audio_port(nullptr, "Input", &kind, &parts), GK_AUDIO_BAD_ITEM);
}

// A missing port name is a bad port whatever the template is, checked
// before the template's own look-up (a patch number with no patch behind it
// would be a bad item), and leaves the outputs alone.
TEST_F(AudioFolioTest, NoPortNameIsABadPortForEveryTemplateKind) {
    const Item patch_t = make_template("");
    rec(patch_t)->patch_number = 16;
    const Item unbuilt_patch = make_instrument(patch_t);
    struct Case {
        const char* what;
        Item inst;
        const char* known;  // a port the instrument has, or nullptr
    } cases[] = {
        {"mixer", make_instrument(make_template("", 0x03020001u)), "Input"},
        {"catalog", make_instrument(make_template("sampler_16_v1.dsp")), nullptr},
        {"patch", unbuilt_patch, nullptr},
    };
    // Each instrument is first asked without a name. The mixer is then asked for a port it does
    // have, which shows that the missing name alone caused the refusal.
    for (const Case& c : cases) {
        uint32_t kind = 9, parts = 9;
        EXPECT_EQ(gk_find_audio_port(rec(c.inst), nullptr, &kind, &parts), GK_AUDIO_BAD_PORT) << c.what;
        EXPECT_EQ(kind, 9u) << c.what;
        EXPECT_EQ(parts, 9u) << c.what;
        if (c.known) { EXPECT_EQ(gk_find_audio_port(rec(c.inst), c.known, &kind, &parts), 0u) << c.what; }
    }
    EXPECT_EQ(gk_find_audio_port(rec(unbuilt_patch), "Input", nullptr, nullptr), GK_AUDIO_BAD_ITEM)
        << "a named port of a patch that was never built";
}

TEST_F(AudioFolioTest, TemplateLabels) {
    // 0x08020003 reads as 8 inputs, 2 outputs and flags 3, hence the label mixer:8x2/f0x3.
    const Item mixer = make_instrument(make_template("", 0x08020003u));
    const Item named = make_instrument(make_template("sampler_16_v1.dsp"));
    const Item patch_t = make_template("");
    rec(patch_t)->patch_number = 3;
    const Item patch = make_instrument(patch_t);
    char label[64];
    // The labels are asked for through instruments, so each call has to go from the instrument to
    // its template first.
    gk_audio_template_label(mixer, label);
    EXPECT_STREQ(label, "mixer:8x2/f0x3");
    gk_audio_template_label(named, label);
    EXPECT_STREQ(label, "sampler_16_v1.dsp");
    gk_audio_template_label(patch, label);
    EXPECT_STREQ(label, "patch3");
    // No item has this handle. The buffer still holds patch3 from the call before, so the empty
    // result shows that the label is cleared and not just left alone.
    gk_audio_template_label(0x1234, label);
    EXPECT_STREQ(label, "");
}

}  // namespace
