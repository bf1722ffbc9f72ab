// The music player's voice layer on the real audio folio: the 20 voices and
// their mixer, pan gains, rates from periods, instrument set-up from a raw
// file, and notes that start (and release) a voice.
#include <algorithm>
#include <bit>
#include <map>
#include <string>

#include "support/isolated_scenario.h"
#include "tests/guests/shooter/shooter_sound_fixture.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kInit = 0x2cde48, kSetupInst = 0x2ce308, kPlayVoice = 0x2cdc6c, kStopVoice = 0x2cde08,
                   kSetFrq = 0x2cdaa0, kSetVol = 0x2cdbfc, kSetPan = 0x2cdb18, kRemove = 0x2ce1c4;
constexpr uint32_t kInstruments = 0x2dc9d8, kRecordBytes = 88;
constexpr uint32_t kMixerGain = 0x2debe8, kVoiceInstrument = 0x2debf0, kVoiceAttachment = 0x2dece0, kVoiceAmplitude = 0x2dec40,
                   kVoiceRate = 0x2dec90, kVoiceSample = 0x2ded30;
constexpr uint32_t kHeader = 0x3b0000, kHandle = 0x3b0100, kFileName = 0x3b0200;
constexpr float kVolumeScale = 0.5f, kPanStep = 0.0625f, kPanBase = 1.5f, kPitchScale = 2.0f;

class MusicVoices : public shooter_sound::SoundBed {
protected:
    void SetUp() override {
        SoundBed::SetUp();
        TestGuest& g = guest();
        plant_voice_image(kPanStep, kPanBase);
        g.poke_f32(0x2dc340, kVolumeScale);
        g.poke_f32(0x2dc344, kPitchScale);
        g.poke16(0x2d2470, 1712);  // the period of C
        ASSERT_FALSE(run(kInit).exited);
    }
    const GuestItemRecord& item(uint32_t word) { return *gk_live_item(guest().peek32(word)); }
    float gain(uint32_t part) { return item(kMixerGain).knob_values[part]; }
    // Instrument n from a raw file of bytes, with the header's fields (its
    // length the file's unless given).
    void setup(uint32_t n, const std::string& bytes, uint8_t flags, uint32_t c2 = 8363, uint32_t length = 0) {
        folders.write_data("inst.raw", bytes);
        guest().poke_string(kFileName, "/inst.raw");
        bed.ctx()->r[3] = kHandle;
        bed.ctx()->r[4] = kFileName;
        bed.ctx()->r[5] = 0;
        ASSERT_FALSE(static_cast<int32_t>(selector_call(bed.ctx(), 4, 35, 0)) < 0);
        for (uint32_t i = 0; i < 80; i += 4) guest().poke32(kHeader + i, 0);
        guest().poke16(kHeader + 16, static_cast<uint16_t>(length ? length : bytes.size()));
        guest().poke16(kHeader + 20, 1);
        guest().poke16(kHeader + 24, 3);
        guest().poke8(kHeader + 28, 40);
        guest().poke8(kHeader + 31, flags);
        guest().poke16(kHeader + 32, static_cast<uint16_t>(c2));
        guest().poke_string(kHeader + 1, "inst.raw");
        guest().poke_string(kHeader + 48, "a name");
        run(kSetupInst, {n, guest().peek32(kHandle), kHeader});
    }
    uint32_t rec(uint32_t n) { return kInstruments + kRecordBytes * n; }
};

TEST_F(MusicVoices, InitBuildsTwentyVoicesOnOneMixer) {
    EXPECT_TRUE(bed.selectors(1, 309).empty()) << bed.printed();
    for (uint32_t v = 0; v < 20; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(item(kVoiceInstrument + 4 * v).content_type, static_cast<uint32_t>(GK_CTYPE_INSTRUMENT));
        EXPECT_EQ(item(kVoiceSample + 4 * v).sample_rate, 8000.0f);
        // The placeholder sample sustains over its 16 bytes from the first.
        EXPECT_EQ(item(kVoiceSample + 4 * v).loop_words[0], 0u);
        EXPECT_EQ(item(kVoiceSample + 4 * v).loop_words[1], 16u);
        EXPECT_EQ(gain(v), 0.75f);
        EXPECT_EQ(gain(v + 20), 0.75f);
    }
    EXPECT_EQ(store.active_voices(), 0u) << "voices wait for notes";
    // Only the mixer is started, with no tags.
    const auto starts = bed.selectors(6, 69);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].r(3), guest().peek32(kMixerGain - 4));
    EXPECT_EQ(starts[0].r(4), 0u);
    // The mixer's gain knob and each voice's rate and amplitude knobs are
    // made with no further tags.
    size_t knobs = 0;
    for (const CallRecord& c : bed.selectors(1, 80)) {
        if (c.r(3) != 1027) continue;
        ++knobs;
        EXPECT_EQ(c.r(8), 0xfffffffeu) << knobs;
        EXPECT_EQ(c.r(9), 0u) << knobs;
    }
    EXPECT_EQ(knobs, 41u);
}

TEST_F(MusicVoices, PanRateAndVolumeKnobs) {
    const struct {
        uint32_t pan;
        float left, right;
    } pans[] = {
        {0, kVolumeScale * kPanBase, kVolumeScale},
        {7, kVolumeScale, kVolumeScale},
        {15, kVolumeScale, kVolumeScale * (kPanStep * 15.0f)},
    };
    for (const auto& p : pans) {
        run(kSetPan, {3, p.pan});
        EXPECT_EQ(gain(3), p.left) << p.pan;
        EXPECT_EQ(gain(23), p.right) << p.pan;
    }
    run(kSetFrq, {4, 1712});
    EXPECT_EQ(item(kVoiceRate + 16).knob_values[0], static_cast<float>(14317056u / 1712) * kPitchScale);
    run(kSetFrq, {4, 0});
    EXPECT_EQ(item(kVoiceRate + 16).knob_values[0], 4294967296.0f * kPitchScale) << "period 0";
    run(kSetVol, {4, 32});
    EXPECT_EQ(item(kVoiceAmplitude + 16).knob_values[0], 0.5f);
}

// A header longer than its file: the sample memory is cleared before the
// read, so the bytes past the file's end read as silence (0 made signed),
// whatever the memory held before.
TEST_F(MusicVoices, ASampleLongerThanItsFileIsSilentPastItsEnd) {
    const uint32_t used = os_call(bed.ctx(), 1, 2, 0, {8, 0x200});  // AllocMem, size kept
    ASSERT_NE(used, 0u);
    for (uint32_t i = 0; i < 8; i += 4) guest().poke32(used + i, 0x55555555u);
    os_call(bed.ctx(), 1, 3, 0, {used, 0xffffffffu});  // FreeMem
    setup(2, std::string("\x81\x82\x83\x84", 4), 0, 8363, 8);
    const uint32_t data = guest().peek32(rec(2));
    ASSERT_NE(data, 0u);
    EXPECT_EQ(data, used) << "the freed block is the one taken again";
    EXPECT_EQ(guest().peek32(data), 0x01020304u);
    EXPECT_EQ(guest().peek32(data + 4), 0x80808080u);
    EXPECT_EQ(guest().peek32(rec(2) + 4), 8u);
}

TEST_F(MusicVoices, InstrumentSetupAndNotes) {
    setup(1, std::string("\x80\x81\x00\xff", 4), 0);
    const uint32_t r = rec(1);
    const uint32_t data = guest().peek32(r);
    ASSERT_NE(data, 0u);
    EXPECT_EQ(guest().peek32(data), 0x0001807fu) << "bytes made signed";
    EXPECT_EQ(guest().peek32(r + 4), 4u);
    EXPECT_EQ(guest().peek32(r + 8), 0u) << "no loop: sustain 0..length";
    EXPECT_EQ(guest().peek32(r + 12), 4u);
    EXPECT_EQ(guest().peek16(r + 18), 8363u);
    EXPECT_EQ(guest().peek16(r + 20), static_cast<uint16_t>(1712 * 133808 / 8363));

    // A note re-points the voice's sample and starts it; no loop: released at once.
    bed.clear_log();
    run(kPlayVoice, {2, 1});
    const GuestItemRecord& s = item(kVoiceSample + 8);
    EXPECT_EQ(s.sample_address, data);
    EXPECT_EQ(s.sample_size, 4u);
    EXPECT_EQ(s.sample_rate, 8363.0f);
    const uint32_t inst = guest().peek32(kVoiceInstrument + 8);
    const auto starts = bed.selectors(6, 69), releases = bed.selectors(6, 68);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].r(3), inst);
    EXPECT_EQ(starts[0].r(4), 0u) << "started with no tags";
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].r(3), inst);
    EXPECT_EQ(releases[0].r(4), 0u);
    EXPECT_EQ(store.active_voices(), 1u);
    run(kStopVoice, {2});
    EXPECT_EQ(store.active_voices(), 0u);

    // A looping instrument stays in its loop; a length-0 one never starts.
    setup(2, std::string(8, '\x80'), 1);
    EXPECT_EQ(guest().peek32(rec(2) + 8), 1u);
    EXPECT_EQ(guest().peek32(rec(2) + 12), 3u);
    bed.clear_log();
    run(kPlayVoice, {5, 2});
    const GuestItemRecord& looped = item(kVoiceSample + 20);
    EXPECT_EQ(looped.loop_words[0], 1u);
    EXPECT_EQ(looped.loop_words[1], 3u);
    EXPECT_EQ(looped.channels, 1u);
    EXPECT_EQ(looped.sample_rate, 8363.0f);
    EXPECT_EQ(bed.selectors(6, 69).size(), 1u);
    EXPECT_TRUE(bed.selectors(6, 68).empty());
    bed.clear_log();
    run(kPlayVoice, {6, 3});
    EXPECT_TRUE(bed.selectors(6, 69).empty()) << "length 0";
}

// A voice whose instrument will not unload, and an audio close that fails,
// are each reported at the call's own site; the teardown goes on with the
// other voices.
TEST_F(MusicVoices, RemoveReportsAnInstrumentThatWillNotUnloadAndAFailedClose) {
    constexpr uint32_t kMsgUnload = 0x2ce71c, kMsgClose = 0x2ce734, kCloseAudio = 0x2d2028;
    guest().poke_string(kMsgUnload, "unload failed\n");
    guest().poke_string(kMsgClose, "close failed\n");
    bed.fake(kCloseAudio, [](PPCContext* c) { c->r[3] = 0xffffffffu; });
    const uint32_t kept = guest().peek32(kVoiceInstrument + 4 * 3);
    guest().poke32(kVoiceInstrument + 4 * 3, 0x7fff0001u);  // no such item
    const uint32_t last = guest().peek32(kVoiceInstrument + 4 * 19);
    bed.clear_log();
    bed.clear_printed();
    run(kRemove);
    EXPECT_EQ(bed.printed(), "unload failed\nclose failed\n");
    std::map<uint32_t, uint32_t> report_sites;  // message -> call site
    for (const CallRecord& c : bed.selectors(1, 309)) {
        EXPECT_EQ(report_sites.count(c.r(3)), 0u) << std::hex << c.r(3) << " reported twice";
        report_sites[c.r(3)] = c.pc;
    }
    EXPECT_EQ(report_sites, (std::map<uint32_t, uint32_t>{{kMsgUnload, 0x0e224u}, {kMsgClose, 0x0e2b4u}}));
    EXPECT_EQ(gk_live_item(last), nullptr) << "later voices still unloaded";
    EXPECT_NE(gk_live_item(kept), nullptr) << "the replaced handle's instrument was never asked";
}

TEST_F(MusicVoices, NumbersPastTheTableAndUnterminatedNames) {
    const uint32_t voices_before = guest().peek32(0x2debe0);
    setup(99, std::string(4, '\x80'), 0);
    EXPECT_EQ(guest().peek32(0x2debe0), voices_before) << "the voice words stay";
    bed.clear_log();
    run(kPlayVoice, {0, 99});
    EXPECT_TRUE(bed.selectors(6, 46).empty());
    EXPECT_TRUE(bed.selectors(6, 69).empty());

    // A sample name without its NUL is cut to the record's field.
    guest().poke32(rec(4) + kRecordBytes, 0xA5A5A5A5u);  // the next record's first word
    folders.write_data("inst.raw", std::string(4, '\x80'));
    guest().poke_bytes(kHeader + 48, std::string(40, 'n').data(), 40);
    bed.ctx()->r[3] = kHandle;
    bed.ctx()->r[4] = kFileName;
    bed.ctx()->r[5] = 0;
    selector_call(bed.ctx(), 4, 35, 0);
    run(kSetupInst, {4, guest().peek32(kHandle), kHeader});
    EXPECT_EQ(guest().peek8(rec(4) + 56 + 30), 'n');
    EXPECT_EQ(guest().peek8(rec(4) + 56 + 31), 0);
    EXPECT_EQ(guest().peek32(rec(4) + kRecordBytes), 0xA5A5A5A5u);

    // Removal deletes the mixer, its gain knob and every voice's attachment,
    // instrument, knobs and sample, and frees the sample memory of records
    // with a rate.
    std::vector<uint32_t> voice_items = {guest().peek32(0x2debe0), guest().peek32(kMixerGain)};
    for (uint32_t v = 0; v < 20; ++v)
        voice_items.insert(voice_items.end(), {guest().peek32(kVoiceAttachment + 4 * v),
                                               guest().peek32(kVoiceInstrument + 4 * v),
                                               guest().peek32(kVoiceAmplitude + 4 * v),
                                               guest().peek32(kVoiceRate + 4 * v),
                                               guest().peek32(kVoiceSample + 4 * v)});
    for (uint32_t item : voice_items) ASSERT_NE(gk_live_item(item), nullptr) << std::hex << item;
    // The first and the last record of the table count too; one with sample
    // memory but no rate is left alone.
    const uint32_t first_data = 0x3c0000, last_data = 0x3c1000;
    guest().poke32(rec(0), first_data);
    guest().poke16(rec(0) + 18, 8363);
    guest().poke32(rec(98), last_data);
    guest().poke16(rec(98) + 18, 8363);
    guest().poke32(rec(1), 0x3c2000);
    guest().poke16(rec(1) + 18, 0);
    const uint32_t data4 = guest().peek32(rec(4));
    bed.clear_log();
    run(kRemove);
    for (uint32_t item : voice_items) EXPECT_EQ(gk_live_item(item), nullptr) << std::hex << item;
    std::vector<uint32_t> freed;
    for (const CallRecord& c : bed.selectors(1, 3))
        if (c.r(4) == 0xffffffffu) freed.push_back(c.r(3));
    EXPECT_EQ(freed, (std::vector<uint32_t>{first_data, data4, last_data}));
}

// Building the voices goes on past a refused call, printing its message
// once for that call.
TEST_F(MusicVoices, RefusedVoicePartsPrintTheirMessages) {
    constexpr uint32_t kMsgInstrument = 0x2ce659, kMsgConnect = 0x2ce685, kMsgAttachment = 0x2ce6dd,
                       kMsgStartMixer = 0x2ce6fd;
    uint32_t ordinal = 0, calls = 0, refused = 0;
    for (uint32_t o : {27u, 57u, 69u})
        bed.before_selector(6, o, [&, o](PPCContext* c) {
            if (o == ordinal && ++calls == refused) c->r[3] = o == 27 ? 0 : 0x7ffffff0u;
        });
    const struct {
        uint32_t ordinal, refused;
        std::vector<uint32_t> messages;
    } cases[] = {
        {57, 5, {kMsgConnect}},
        {69, 1, {kMsgStartMixer}},
        {27, 3, {kMsgInstrument, kMsgConnect, kMsgAttachment}},  // a voice without instrument has no attachment
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ordinal);
        ordinal = c.ordinal;
        calls = 0;
        refused = c.refused;
        run(kRemove);  // the previous build's voices
        bed.clear_log();
        EXPECT_FALSE(run(kInit).exited);
        std::vector<uint32_t> said;
        for (const CallRecord& p : bed.selectors(1, 309)) said.push_back(p.r(3));
        EXPECT_EQ(said, c.messages);
        if (c.ordinal == 27) {
            EXPECT_EQ(bed.selectors(1, 309).back().r(4), 2u) << "the third voice";
        }
    }
}

// A refused mixer prints its own message, once, ahead of what the voices
// without a mixer print; the template it was made from was good.
TEST_F(MusicVoices, ARefusedMixerPrintsItsMessage) {
    constexpr uint32_t kCreateInstrumentVa = 0x2d2124, kMsgMixerTemplate = 0x2ce606, kMsgMixer = 0x2ce623;
    run(kRemove);
    bed.fake(kCreateInstrumentVa, [](PPCContext* c) { c->r[3] = 0xfffffff0u; });
    bed.clear_log();
    EXPECT_FALSE(run(kInit).exited);
    EXPECT_EQ(guest().peek32(kMixerGain - 4), 0xfffffff0u);
    std::vector<uint32_t> said;
    for (const CallRecord& p : bed.selectors(1, 309)) said.push_back(p.r(3));
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0], kMsgMixer);
    EXPECT_EQ(std::count(said.begin(), said.end(), kMsgMixer), 1);
    EXPECT_EQ(std::count(said.begin(), said.end(), kMsgMixerTemplate), 0);
}

// No memory for an instrument's sample ends the player with its message;
// the record keeps no block and nothing is read from the file.
TEST_F(MusicVoices, NoSampleMemoryEndsThePlayer) {
    constexpr uint32_t kAbort = 0x2c9cb8, kMsgNoSampleMemory = 0x2ce75f;
    guest().poke32(rec(3), 0x5a5a5a5au);
    bed.fake(kAbort);
    bed.kernel(2, [](PPCContext*) { return 0u; });  // AllocMem
    setup(3, std::string(4, '\x80'), 0);
    bed.default_kernel(2);
    const auto aborts = bed.calls_to(kAbort);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].r(3), kMsgNoSampleMemory);
    EXPECT_EQ(guest().peek32(rec(3)), 0u);
    EXPECT_EQ(guest().peek32(rec(3) + 4), 0u) << "no length kept";
    EXPECT_TRUE(bed.selectors(4, 37).empty()) << "no read";
}

// No block for the voices ends the player from its branch before any mixer
// is made; a voice whose sample cannot be re-pointed is told with the
// instrument and voice numbers, and still starts.
TEST_F(MusicVoices, RefusalsOfTheBlockAndOfTheRepointAreTold) {
    constexpr uint32_t kAbort = 0x2c9cb8, kMsgNoBlock = 0x2ce5e4, kMsgRepoint = 0x2ce5ac, kRepoint = 0x2d22b8;
    bed.fake(kAbort);
    bed.kernel(2, [](PPCContext*) { return 0u; });  // AllocMem
    bed.clear_log();
    run(kInit);
    bed.default_kernel(2);
    const auto aborts = bed.calls_to(kAbort);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_EQ(aborts[0].r(3), kMsgNoBlock);
    EXPECT_EQ(aborts[0].lr, 0xde80u) << "from the branch after the allocation";
    EXPECT_TRUE(bed.selectors(6, 8).empty() && bed.selectors(6, 27).empty()) << "no mixer, no voice";

    setup(1, std::string(4, '\x80'), 0);
    bed.fake(kRepoint, [](PPCContext* c) { c->r[3] = 0xfffffff0u; });
    bed.clear_log();
    run(kPlayVoice, {2, 1});
    const auto told = bed.selectors(1, 309);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].r(3), kMsgRepoint);
    EXPECT_EQ(told[0].r(4), 1u);
    EXPECT_EQ(told[0].r(5), 2u);
    EXPECT_EQ(bed.selectors(6, 69).size(), 1u);
}

// Instrument numbers are the low byte of r3: 98 is the last record, 99 and
// above are refused with one notice for the whole run (its first number).
TEST_F(MusicVoices, TheLastRecordIsSetUpAndLaterNumbersAreToldOnce) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        testing::internal::CaptureStderr();
        setup(0x162, std::string(4, '\x80'), 0);  // 98
        setup(99, std::string(4, '\x80'), 0);
        setup(200, std::string(4, '\x80'), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, guest().peek32(rec(98)) != 0);
        CHECK_THAT(c, guest().peek32(rec(98) + 4) == 4u);
        CHECK_THAT(c, err.find("[shooter-sound] instrument 99 is past the table; ignored\n") != std::string::npos);
        CHECK_THAT(c, err.find("[shooter-sound]") == err.rfind("[shooter-sound]"));
    });
}

}  // namespace
