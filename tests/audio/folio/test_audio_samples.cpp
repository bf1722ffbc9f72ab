// Samples: SQS2 and PCM decoding into the host sample store, the
// configuration outcomes, delay-line templates, stream checks and the
// hand-back of replaced host data.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <functional>
#include <set>
#include <random>

#include "audio/dspp/dspp.h"
#include "tests/audio/folio/audio_folio_fixture.h"

namespace {

using audiot::AudioFolioTest;
using audiot::f32_bits;

TEST_F(AudioFolioTest, Sqs2DecodesSquaresAndDeltasPerChannel) {
    const uint8_t bytes[] = {0x02, 0x03, 0xFE, 0x80};
    g_.poke_bytes(kData, bytes, sizeof(bytes));
    const Item mono = make_sample({{48, GK_SAMPLE_SQS2}, {47, 2}, {36, kData}, {35, 4}});
    ASSERT_NE(mono, 0u);
    const uint32_t id = gk_sample_host_id(rec(mono));
    ASSERT_NE(id, 0u);
    EXPECT_EQ(store.of(id), (std::vector<int16_t>{8, 8, 10, 10, -8, -8, -32768, -32768}));

    // Stereo: channels alternate, each with its own previous value; 5 bytes make 2 frames.
    const uint8_t stereo[] = {0x02, 0x04, 0x03, 0x05, 0x7F};
    g_.poke_bytes(kData + 0x100, stereo, sizeof(stereo));
    const Item st = make_sample({{48, GK_SAMPLE_SQS2}, {47, 2}, {23, 2}, {36, kData + 0x100}, {35, 5}});
    const uint32_t sid = gk_sample_host_id(rec(st));
    ASSERT_NE(sid, 0u);
    EXPECT_EQ(store.of(sid), (std::vector<int16_t>{8, 32, 10, 40}));

    // At the size limit plus one, a stereo sample drops its odd byte and
    // fits; a mono one, or a stereo one a whole frame over, is refused.
    const struct {
        uint32_t channels, bytes, frames;
    } limits[] = {{2, 0x1000001, 0x800000}, {2, 0x1000002, 0}, {1, 0x1000001, 0}};
    for (const auto& l : limits) {
        SCOPED_TRACE(testing::Message() << l.channels << " channels, " << l.bytes << " bytes");
        const Item big = make_sample({{48, GK_SAMPLE_SQS2}, {47, 2}, {23, l.channels}, {36, kData}, {35, l.bytes}});
        const uint32_t big_id = rec(big) ? gk_sample_host_id(rec(big)) : 0;
        EXPECT_EQ(big_id != 0, l.frames != 0);
        if (big_id) {
            EXPECT_EQ(store.of(big_id).size(), 2u * l.frames);
        }
    }
}

TEST_F(AudioFolioTest, PcmDecodesEightBitAndBigEndianSixteenBit) {
    const uint8_t eight[] = {0x80, 0x7F};
    g_.poke_bytes(kData, eight, sizeof(eight));
    const Item s8 = make_sample({{22, 1}, {36, kData}, {35, 2}});
    ASSERT_NE(gk_sample_host_id(rec(s8)), 0u);
    EXPECT_EQ(store.of(gk_sample_host_id(rec(s8))), (std::vector<int16_t>{-32768, -32768, 32512, 32512}));
    const Item bits8 = make_sample({{49, 8}, {36, kData}, {35, 2}});  // eight bits also make one byte a value
    ASSERT_NE(gk_sample_host_id(rec(bits8)), 0u);
    EXPECT_EQ(store.of(gk_sample_host_id(rec(bits8))), (std::vector<int16_t>{-32768, -32768, 32512, 32512}));

    const uint8_t sixteen[] = {0x12, 0x34, 0xFF, 0xFE, 0x80, 0x00, 0x00, 0x01};
    g_.poke_bytes(kData + 0x100, sixteen, sizeof(sixteen));
    const Item s16 = make_sample({{23, 2}, {36, kData + 0x100}, {35, 8}});
    ASSERT_NE(gk_sample_host_id(rec(s16)), 0u);
    EXPECT_EQ(store.of(gk_sample_host_id(rec(s16))), (std::vector<int16_t>{0x1234, -2, -32768, 1}));
    EXPECT_EQ(rec(s16)->sample_address, kData + 0x100);
    EXPECT_EQ(rec(s16)->sample_size, 8u);

    // The smallest sample, one 16-bit frame, and one whose bytes end at the last guest byte.
    const Item one = make_sample({{36, kData + 0x100}, {35, 2}});
    ASSERT_NE(gk_sample_host_id(rec(one)), 0u);
    EXPECT_EQ(store.of(gk_sample_host_id(rec(one))), (std::vector<int16_t>{0x1234, 0x1234}));
    g_.poke_bytes(0x0FFFFFFCu, sixteen, 4);
    const Item last = make_sample({{36, 0x0FFFFFFCu}, {35, 4}});
    ASSERT_NE(gk_sample_host_id(rec(last)), 0u);
    EXPECT_EQ(store.of(gk_sample_host_id(rec(last))), (std::vector<int16_t>{0x1234, 0x1234, -2, -2}));
}

// True when every expected text appears in the file, in order.
bool file_has_in_order(const std::string& path, const std::vector<std::string>& expected) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t at = 0;
    for (const std::string& e : expected) {
        at = text.find(e, at);
        if (at == std::string::npos) return false;
        at += e.size();
    }
    return true;
}

// The outcome lines need the sample switch, which is read once per process:
// this runs in a fresh child and checks its own standard error.
void outcomes_child(const std::function<Item(std::vector<std::pair<uint32_t, uint32_t>>)>& make) {
    setenv("M2_AUDIO_SAMPLE_DIAG", "1", 1);
    const std::string log = "audio_sample_outcomes_" + std::to_string(getpid()) + ".txt";
    if (!std::freopen(log.c_str(), "w", stderr)) std::exit(2);
    const uint32_t d = 0x20000;
    const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> lists = {
        {{48, GK_SAMPLE_SQS2}, {47, 1}, {36, d}, {35, 4}},
        {{48, GK_SAMPLE_SQS2}, {47, 2}, {49, 8}, {36, d}, {35, 4}},
        {{22, 1}},
        {{36, d}, {35, 1}},
        {{23, 2}, {36, d}, {35, 6}},  // 6 bytes make no whole 16-bit stereo frame
        {{23, 3}, {36, d}, {35, 6}},
        {{48, 7}, {36, d}, {35, 6}},
        {{36, d}, {35, 4}, {99, 0}},
        {{36, d}, {35, 4}},
        {{56, 4096}, {23, 2}},
        {{57, 4096}, {23, 2}},
    };
    for (const auto& l : lists) make(l);
    // Past these eleven, the outcome lines stop at 32 in a run.
    for (int i = 0; i < 30; ++i) make({{22, 1}});
    std::fflush(stderr);
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t lines = 0;
    for (size_t at = text.find("[audio-sample] n="); at != std::string::npos; at = text.find("[audio-sample] n=", at + 1))
        ++lines;
    const bool ok = lines == 32 && text.find("[audio-sample] n=31 ") != std::string::npos && file_has_in_order(
        log, {"outcome=no-backend comp=0x53515332 ch=1 bytes=0 frames=0 sid=0\n",
              "outcome=unsupported-bits comp=0x53515332 ch=1 bytes=0 frames=0 sid=0\n",
              "outcome=empty comp=0 ch=1 bytes=0 frames=0 sid=0\n",
              "outcome=placeholder comp=0 ch=1 bytes=0 frames=0 sid=0\n",
              "outcome=no-backend comp=0 ch=2 bytes=0 frames=0 sid=0\n",
              "outcome=unsupported-ch comp=0 ch=3 bytes=0 frames=0 sid=0\n",
              "outcome=unsupported-comp comp=0x7 ch=1 bytes=0 frames=0 sid=0\n",
              "outcome=unknown-tag comp=0 ch=1 bytes=0 frames=0 sid=0\n",
              "outcome=uploaded comp=0 ch=1 bytes=4 frames=2 sid=1\n",
              "outcome=delay-line-template comp=0 ch=2 bytes=4096 frames=0 sid=0\n",
              "outcome=delay-line comp=0 ch=2 bytes=4096 frames=0 sid=0\n"});
    if (ok) std::remove(log.c_str());
    std::exit(ok ? 0 : 1);
}

// Data the host cannot take leaves a sample without host data, still made;
// a delay line may have up to 255 channels.
TEST_F(AudioFolioTest, SamplesTheHostCannotTakeAreStillMade) {
    const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> lists = {
        {{48, 7}, {36, kData}, {35, 6}},
        {{48, GK_SAMPLE_SQS2}, {47, 2}, {49, 8}, {36, kData}, {35, 4}},
    };
    for (const auto& l : lists) {
        const Item s = make_sample(l);
        ASSERT_NE(rec(s), nullptr) << l.front().second;
        EXPECT_EQ(rec(s)->sample_address, kData);
        EXPECT_EQ(gk_sample_host_id(rec(s)), 0u);
    }
    const Item wide = make_sample({{56, 4096}, {23, 255}});
    ASSERT_NE(rec(wide), nullptr);
    EXPECT_EQ(rec(wide)->channels, 255u);
}

// A direct caller sees -1 when the delay line itself refuses the size.
TEST_F(AudioFolioTest, ConfiguringADelayLineTheLineRefusesGivesMinusOne) {
    const Item s = make_sample({{22, 1}});
    ASSERT_NE(rec(s), nullptr);
    GkSampleStage stage;
    stage.delay_kind = 1;
    stage.delay_size = 3;  // odd: no whole frame
    stage.channels = 1;
    EXPECT_EQ(gk_configure_sample_item(ctx(), rec(s), s, &stage, 0), -1);
    EXPECT_EQ(rec(s)->data_handle, nullptr);
    // No record, or no stage, is refused the same way.
    EXPECT_EQ(gk_configure_sample_item(ctx(), nullptr, s, &stage, 0), -1);
    EXPECT_EQ(gk_configure_sample_item(ctx(), rec(s), s, nullptr, 0), -1);
    // A sample that has a line keeps it when the new one is refused, and its
    // deletion frees it.
    const Item with_line = make_sample({{57, 4000}, {23, 2}});
    ASSERT_TRUE(rec(with_line) && rec(with_line)->data_handle);
    void* const line = rec(with_line)->data_handle;
    EXPECT_EQ(gk_configure_sample_item(ctx(), rec(with_line), with_line, &stage, 0), -1);
    EXPECT_EQ(rec(with_line)->data_handle, line);
    EXPECT_EQ(gk_DeleteItem(with_line), 0u);
}

// Sample bytes that make no frame, or too many, never reach the host store.
TEST_F(AudioFolioTest, UploadsOfNoFramesOrTooManyFramesGiveNoId) {
    static uint32_t adds;
    adds = 0;
    tessel::audio::HostAudioOps ops = audiot::kRecordingOps;
    ops.add_sample = [](const int16_t*, uint32_t) -> uint32_t { return ++adds + 6; };
    tessel::audio::set_host_audio(&ops);
    const struct {
        uint32_t bytes, channels, bits;
    } cases[] = {{0, 1, 16}, {0x2000002, 1, 16}, {0x1000001, 1, 8}, {0x4000004, 2, 16}, {4, 1, 12}, {4, 0, 16}};
    for (const auto& u : cases) {
        SCOPED_TRACE(testing::Message() << u.bytes << " bytes, " << u.channels << " channels, " << u.bits << " bits");
        uint32_t frames = 0xAAAA;
        EXPECT_EQ(gk_upload_sample_bytes(ctx(), kData, u.bytes, u.channels, 0, 1, u.bits, &frames), 0u);
        EXPECT_EQ(frames, 0xAAAAu);
    }
    uint32_t none = 0xAAAA;
    EXPECT_EQ(gk_upload_sample_bytes(nullptr, kData, 4, 1, 0, 1, 16, &none), 0u) << "no context";
    EXPECT_EQ(none, 0xAAAAu);
    EXPECT_EQ(adds, 0u);
    uint32_t frames = 0;
    EXPECT_EQ(gk_upload_sample_bytes(ctx(), kData, 4, 1, 0, 1, 16, &frames), 7u);  // two frames do
    EXPECT_EQ(frames, 2u);
    tessel::audio::set_host_audio(&audiot::kRecordingOps);
}

// The smallest SQS2 uploads: one mono byte is one frame, a stereo byte alone
// is no frame, and two stereo bytes are one.
TEST_F(AudioFolioTest, Sqs2UploadsOfOneFrame) {
    const uint8_t bytes[] = {0x04, 0x06};
    g_.poke_bytes(kData, bytes, sizeof(bytes));
    const struct {
        uint32_t bytes, channels;
        std::vector<int16_t> stored;
    } cases[] = {{0, 1, {}}, {1, 1, {32, 32}}, {1, 2, {}}, {2, 2, {32, 72}}};
    for (const auto& u : cases) {
        SCOPED_TRACE(testing::Message() << u.bytes << " bytes, " << u.channels << " channels");
        uint32_t frames = 0xAAAA;
        const uint32_t id = gk_upload_sample_bytes(ctx(), kData, u.bytes, u.channels, GK_SAMPLE_SQS2, 2, 16, &frames);
        if (u.stored.empty()) {
            EXPECT_EQ(id, 0u);
            EXPECT_EQ(frames, 0xAAAAu);
            continue;
        }
        ASSERT_NE(id, 0u);
        EXPECT_EQ(frames, 1u);
        EXPECT_EQ(store.of(id), u.stored);
    }
}

// An upload of exactly the most frames the store takes is stored whole, its
// last frame included.
TEST_F(AudioFolioTest, TheLargestUploadIsStoredWhole) {
    static uint32_t stored_frames;
    static int16_t last_left, last_right;
    stored_frames = 0;
    tessel::audio::HostAudioOps ops = audiot::kRecordingOps;
    ops.add_sample = [](const int16_t* data, uint32_t frames) -> uint32_t {
        stored_frames = frames;
        last_left = data[2 * (frames - 1)];
        last_right = data[2 * (frames - 1) + 1];
        return 9;
    };
    tessel::audio::set_host_audio(&ops);
    constexpr uint32_t kMost = 0x1000000;  // 8-bit mono: one frame a byte
    g_.poke8(kData + kMost - 1, 0x40);
    uint32_t frames = 0;
    EXPECT_EQ(gk_upload_sample_bytes(ctx(), kData, kMost, 1, 0, 1, 8, &frames), 9u);
    EXPECT_EQ(frames, kMost);
    EXPECT_EQ(stored_frames, kMost);
    EXPECT_EQ(last_left, 0x4000);
    EXPECT_EQ(last_right, 0x4000);
    tessel::audio::set_host_audio(&audiot::kRecordingOps);
}

// Each creation tag lands in its stage field: a byte width as 8 bits a
// byte, a bit count rounded up to whole bytes, data words marked as given,
// flags set and cleared, and the two kinds of delay line; an unknown tag or
// no stage changes nothing.
TEST(AudioSampleStage, EachTagLandsInItsField) {
    gk_sample_field_apply(nullptr, 22, 1);
    GkSampleStage st;
    gk_sample_field_apply(&st, 99, 5);
    EXPECT_EQ(st.bits, 16u);
    EXPECT_EQ(st.bytes_per_sample_given, 0);
    gk_sample_field_apply(&st, 22, 1);
    EXPECT_EQ(st.bits, 8u);
    EXPECT_EQ(st.bytes_per_sample, 1u);
    EXPECT_EQ(st.bytes_per_sample_given, 1);
    for (const auto& [bits, bytes] : {std::pair{9u, 2u}, {8u, 1u}, {1u, 1u}, {16u, 2u}}) {
        gk_sample_field_apply(&st, 49, bits);
        EXPECT_EQ(st.bits, bits);
        EXPECT_EQ(st.bytes_per_sample, bytes) << bits;
    }
    gk_sample_field_apply(&st, 35, 0);
    gk_sample_field_apply(&st, 36, 0);
    EXPECT_EQ(st.bytes_given, 1);
    EXPECT_EQ(st.address_given, 1);
    gk_sample_field_apply(&st, 40, 3);
    gk_sample_field_apply(&st, 41, 1);
    EXPECT_EQ(st.sample_flags, 2u);
    gk_sample_field_apply(&st, 57, 512);
    EXPECT_EQ(st.delay_kind, 1u);
    EXPECT_EQ(st.delay_size, 512u);
    gk_sample_field_apply(&st, 56, 256);
    EXPECT_EQ(st.delay_kind, 2u);
    EXPECT_EQ(st.delay_size, 256u);
    gk_sample_field_apply(&st, 79, f32_bits(22050.0f));
    EXPECT_EQ(st.sample_rate, 22050.0f);
}

TEST_F(AudioFolioTest, ConfigurationOutcomes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(outcomes_child([this](auto l) { return make_sample(l); }), ::testing::ExitedWithCode(0), "");
}

// The item-list lines of SetAudioItemInfo under the sample switch: the tag
// pairs up to the list's end, at most eight, cut at the end of guest memory,
// and no more than 64 lines in a run. Runs in a fresh child as above.
void item_list_child(PPCContext* ctx, Item sample, uint32_t list) {
    setenv("M2_AUDIO_SAMPLE_DIAG", "1", 1);
    const std::string log = "audio_item_lines_" + std::to_string(getpid()) + ".txt";
    if (!std::freopen(log.c_str(), "w", stderr)) std::exit(2);
    for (const uint32_t at : {list, 0u, 0x0FFFFFF8u, 0x0FFFFFFCu, list + 0x100}) m2_guest_audio_set_item_info(ctx, sample, at);
    for (int i = 0; i < 60; ++i) m2_guest_audio_set_item_info(ctx, sample, 0);
    std::fflush(stderr);
    auto line = [&](uint32_t n, const char* rest, const char* end = "\n") {
        char text[160];
        std::snprintf(text, sizeof text, "[audio-item] n=%u item=%#x %s%s", n, sample, rest, end);
        return std::string(text);
    };
    std::string eight = "taglist=0x10500 tags=";  // of nine pairs
    for (int i = 1; i <= 8; ++i) eight += " (0x29,0x" + std::to_string(i) + ")";
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool ok = file_has_in_order(log, {line(0, "taglist=0x10400 tags= (0x24,0x20000) (0x23,0x4)"),
                                            line(1, "taglist=0 tags= NULL"),
                                            // guest memory's own note on the read near its end
                                            // may come between the two halves
                                            line(2, "taglist=0xffffff8 tags=", ""), " (0x23,0x4) OOB\n",
                                            line(3, "taglist=0xffffffc tags= OOB"), line(4, eight.c_str()),
                                            line(63, "taglist=0 tags= NULL")}) &&
                    text.find("n=64 ") == std::string::npos;
    if (ok) std::remove(log.c_str());
    std::exit(ok ? 0 : 1);
}

TEST_F(AudioFolioTest, ItemListLinesOnlyUnderTheSampleSwitch) {
    const Item s = make_sample({{36, kData}, {35, 4}});
    ASSERT_NE(s, 0u);
    const uint32_t list = kList + 0x400;
    poke_list(list, {{36, kData}, {35, 4}, {0, 0}});
    g_.poke32(0x0FFFFFF8u, 35);
    g_.poke32(0x0FFFFFFCu, 4);
    std::vector<std::pair<uint32_t, uint32_t>> nine;
    for (uint32_t i = 1; i <= 9; ++i) nine.push_back({41, i});
    poke_list(list + 0x100, nine);

    // The child runs this test again up to here, before the switch is read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(item_list_child(ctx(), s, list), ::testing::ExitedWithCode(0), "");

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(m2_guest_audio_set_item_info(ctx(), s, list), 0u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("[audio-item]"), std::string::npos) << "switch off";
}

// Note and velocity limits above 127 are held at 127.
TEST_F(AudioFolioTest, NoteAndVelocityLimitsStopAt127) {
    for (const uint32_t v : {0u, 126u, 127u, 128u, 300u}) {
        const Item s = make_sample({{27, v}, {28, v}, {29, v}, {30, v}});
        ASSERT_NE(rec(s), nullptr) << v;
        const uint8_t want = static_cast<uint8_t>(v > 127 ? 127 : v);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(rec(s)->note_velocity[k], want) << v << " word " << k;
    }
}

TEST_F(AudioFolioTest, PlaceholdersEmptySamplesAndRefusals) {
    const Item one_byte = make_sample({{22, 1}});
    EXPECT_EQ(gk_sample_is_placeholder(rec(one_byte)), 1);
    // Data of one byte is a placeholder too, holding no host sample.
    const Item one_byte_data = make_sample({{36, kData}, {35, 1}});
    EXPECT_EQ(gk_sample_is_placeholder(rec(one_byte_data)), 1);
    EXPECT_EQ(rec(one_byte_data)->sample_size, 0u);
    EXPECT_EQ(rec(one_byte_data)->sample_address, 0u) << "it keeps no address";
    EXPECT_EQ(gk_sample_host_id(rec(one_byte_data)), 0u);
    // A sample that had data, made a placeholder again, forgets its address.
    const Item redone = make_sample({{36, kData}, {35, 16}});
    ASSERT_EQ(rec(redone)->sample_address, kData);
    GkSampleStage one;
    one.address = kData;
    one.bytes = 1;
    one.address_given = one.bytes_given = 1;
    ASSERT_EQ(gk_configure_sample_item(ctx(), rec(redone), redone, &one, 0), 0);
    EXPECT_EQ(gk_sample_is_placeholder(rec(redone)), 1);
    EXPECT_EQ(rec(redone)->sample_address, 0u);
    EXPECT_EQ(rec(redone)->sample_size, 0u);
    const Item eight_bits = make_sample({{49, 8}});
    EXPECT_EQ(gk_sample_is_placeholder(rec(eight_bits)), 0);
    EXPECT_EQ(rec(eight_bits)->bits_per_sample, 8u);
    // Tag 49 sets the bytes per sample too, so the later of the two tags
    // decides whether one byte per sample was given.
    const struct {
        uint32_t first_tag, first, second_tag, second;
        int placeholder;
    } orders[] = {{22, 2, 49, 8, 1}, {22, 1, 49, 16, 0}, {49, 16, 22, 1, 1}};
    for (const auto& o : orders) {
        const Item s = make_sample({{o.first_tag, o.first}, {o.second_tag, o.second}});
        EXPECT_EQ(gk_sample_is_placeholder(rec(s)), o.placeholder) << o.first_tag << "=" << o.first << " then "
                                                                 << o.second_tag << "=" << o.second;
    }

    // Data at address 0 is a placeholder whatever its size; from address 1 it is data.
    const Item at_zero = make_sample({{36, 0}, {35, 16}});
    EXPECT_EQ(gk_sample_is_placeholder(rec(at_zero)), 1);
    EXPECT_EQ(rec(at_zero)->sample_size, 0u);
    const Item at_one = make_sample({{36, 1}, {35, 16}});
    EXPECT_EQ(gk_sample_is_placeholder(rec(at_one)), 0);
    EXPECT_EQ(rec(at_one)->sample_address, 1u);
    EXPECT_EQ(rec(at_one)->sample_size, 16u);

    const Item tmpl = make_sample({{56, 4096}, {31, 10}, {32, 20}});
    ASSERT_NE(tmpl, 0u);
    EXPECT_EQ(rec(tmpl)->delay_line, 2);
    EXPECT_EQ(rec(tmpl)->sample_address, 0u);
    EXPECT_EQ(rec(tmpl)->sample_size, 4096u);
    EXPECT_EQ(rec(tmpl)->data_handle, nullptr) << "a delay-line template makes no line";
    EXPECT_EQ(rec(tmpl)->loop_words[1], 20u);

    const Item largest = make_sample({{56, 0x4000000}});
    ASSERT_NE(largest, 0u) << "a delay line of the largest size";
    EXPECT_EQ(rec(largest)->sample_size, 0x4000000u);
    // Notes and velocities above 127 are held at 127; the loop words as given.
    const Item limits = make_sample({{27, 128}, {28, 127}, {29, 200}, {30, 128}, {31, 5}, {32, 9}, {33, 1}, {34, 2}});
    ASSERT_NE(limits, 0u);
    EXPECT_EQ((std::vector<int>(rec(limits)->note_velocity, rec(limits)->note_velocity + 4)),
              (std::vector<int>{127, 127, 127, 127}));
    EXPECT_EQ((std::vector<uint32_t>(rec(limits)->loop_words, rec(limits)->loop_words + 4)),
              (std::vector<uint32_t>{5, 9, 1, 2}));

    const uint32_t before = records_in_use();
    const std::vector<std::vector<std::pair<uint32_t, uint32_t>>> refused = {
        {{57, 4096}, {36, kData}},       // a delay line with an address
        {{56, 4096}, {35, 4}},           // with bytes
        {{56, 0x4000001}},               // too large
        {{56, 4096}, {40, 2}},           // flags above 1
        {{56, 4096}, {23, 0}},           // a line of no channels
        {{56, 4096}, {23, 256}},         // of more than 255
        {{40, 1}, {36, kData}, {35, 4}}, // flags on an ordinary sample
        {{36, 0x0FFFFFF0}, {35, 0x11}},  // past guest memory
        {{79, f32_bits(9.5f)}},          // rate below 10 Hz
    };
    for (const auto& l : refused) EXPECT_EQ(make_sample(l), 0u) << l[0].first;
    EXPECT_EQ(records_in_use(), before) << "refused samples are deleted";
}

// Dropping a delay-line sample's folio state, as a reset of the whole table
// does record by record, frees its line with it.
TEST_F(AudioFolioTest, DroppingADelayLineSamplesStateFreesItsLine) {
    const Item s = make_sample({{57, 4000}, {23, 2}});
    ASSERT_NE(rec(s), nullptr);
    ASSERT_NE(rec(s)->data_handle, nullptr);
    gk_audio_destroy_item_state(rec(s));
    EXPECT_EQ(rec(s)->data_handle, nullptr);
    EXPECT_EQ(gk_DeleteItem(s), 0u);
}

// Configuring a sample answers 0, or -1 when the sample is to be deleted:
// a sample of more channels than the host plays is kept without host data.
TEST_F(AudioFolioTest, ConfiguringASampleAnswersZeroOrMinusOne) {
    GkSampleStage bad_loop;
    bad_loop.delay_kind = 1;
    bad_loop.delay_size = 4000;
    bad_loop.sustain_begin = 10;
    bad_loop.sustain_end = 5000;
    GkSampleStage three_channels;
    three_channels.address = kData;
    three_channels.bytes = 48;
    three_channels.channels = 3;
    three_channels.address_given = three_channels.bytes_given = 1;
    GkSampleStage empty_line;
    empty_line.delay_kind = 1;
    empty_line.delay_size = 0;
    GkSampleStage empty_template = empty_line;
    empty_template.delay_kind = 2;
    GkSampleStage past_memory;
    past_memory.address = 0x0FFFFFF0;
    past_memory.bytes = 0x100;
    past_memory.channels = 1;
    past_memory.address_given = past_memory.bytes_given = 1;
    // Sample flags belong to delay lines: a sample of data with one is
    // refused, a line takes flag 1 (clear on stop) and no other.
    GkSampleStage flagged_data = past_memory;
    flagged_data.address = kData;
    flagged_data.bytes = 4;
    flagged_data.sample_flags = 1;
    GkSampleStage flagged_line = bad_loop;
    flagged_line.sustain_begin = flagged_line.sustain_end = -1;
    flagged_line.channels = 1;
    flagged_line.sample_flags = 1;
    GkSampleStage unknown_flag = flagged_line;
    unknown_flag.sample_flags = 2;
    const struct {
        const char* what;
        GkSampleStage stage;
        int32_t rc;
    } cases[] = {{"a loop past the line's end", bad_loop, -1}, {"a line of no bytes", empty_line, -1},
                 {"a line template of no bytes", empty_template, -1},
                 {"data past guest memory", past_memory, -1},
                 {"three channels", three_channels, 0},
                 {"a sample of data with a flag", flagged_data, -1},
                 {"a line that clears on stop", flagged_line, 0},
                 {"a line with an unknown flag", unknown_flag, -1}};
    for (const auto& c : cases) {
        const Item s = make_sample({});
        GkSampleStage stage = c.stage;
        EXPECT_EQ(gk_configure_sample_item(ctx(), rec(s), s, &stage, 0), c.rc) << c.what;
    }
}

// The fields a sample is created with are what GetAudioItemInfo answers.
TEST_F(AudioFolioTest, CreationFieldsReadBack) {
    const std::vector<std::pair<uint32_t, uint32_t>> fields = {
        {23, 2},  {27, 12}, {28, 90}, {29, 3},  {30, 100}, {31, 1},  {32, 5},
        {33, 6},  {34, 9},  {47, 2},  {48, GK_SAMPLE_SQS2}, {49, 8}, {79, f32_bits(22050.0f)}};
    const Item sample = make_sample(fields);
    ASSERT_NE(rec(sample), nullptr);
    std::vector<std::pair<uint32_t, uint32_t>> ask;
    for (const auto& f : fields) ask.push_back({f.first, 0xDEADu});
    ask.push_back({0, 0});
    poke_list(kList + 0x400, ask);
    ASSERT_EQ(m2_guest_audio_get_item_info(ctx(), sample, kList + 0x400), 0u);
    for (size_t i = 0; i < fields.size(); ++i)
        EXPECT_EQ(g_.peek32(kList + 0x400 + 8 * static_cast<uint32_t>(i) + 4), fields[i].second) << "tag " << fields[i].first;
}

TEST_F(AudioFolioTest, DelayLineSamplesGetALineWithTheirLoops) {
    const Item s = make_sample({{57, 4000}, {23, 2}, {31, 10}, {32, 20}, {40, 1}});
    ASSERT_NE(s, 0u);
    const auto* line = static_cast<const DsppDelayLine*>(rec(s)->data_handle);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(rec(s)->delay_line, 1);
    EXPECT_EQ(rec(s)->sample_size, 4000u);
    EXPECT_EQ(line->frame_count, 1000u);
    EXPECT_EQ(line->sustain_start, 10);
    EXPECT_EQ(line->sustain_end, 20);
    EXPECT_EQ(line->clear_on_stop, 1);
    EXPECT_EQ(rec(s)->sample_address, 0u) << "a line keeps no guest address";
    const Item unflagged = make_sample({{57, 4000}, {23, 2}});
    ASSERT_TRUE(rec(unflagged) && rec(unflagged)->data_handle);
    EXPECT_EQ(static_cast<const DsppDelayLine*>(rec(unflagged)->data_handle)->clear_on_stop, 0) << "no flag 1";
    poke_list(kList + 0x400, {{40, 1}, {0, 0}});
    EXPECT_EQ(m2_guest_audio_set_item_info(ctx(), unflagged, kList + 0x400), 0u);
    EXPECT_EQ(static_cast<const DsppDelayLine*>(rec(unflagged)->data_handle)->clear_on_stop, 1) << "flag 1 set later";

    // Only the two flag tags, with 0 or 1, reach a delay line.
    const std::pair<std::vector<std::pair<uint32_t, uint32_t>>, uint32_t> cases[] = {
        {{{41, 1}, {0, 0}}, 0}, {{{40, 2}, {0, 0}}, GK_AUDIO_BAD_VALUE}, {{{23, 1}, {0, 0}}, GK_AUDIO_BAD_TAG}};
    for (const auto& [pairs, expected] : cases) {
        poke_list(kList + 0x400, pairs);
        EXPECT_EQ(m2_guest_audio_set_item_info(ctx(), s, kList + 0x400), expected) << pairs[0].first;
    }
    EXPECT_EQ(line->clear_on_stop, 0);
    EXPECT_EQ(gk_sample_flags(rec(s)), 0u);

    const uint32_t before = records_in_use();
    EXPECT_EQ(make_sample({{57, 4000}, {31, 10}, {32, 2001}}), 0u) << "a loop past the line's end";
    EXPECT_EQ(make_sample({{57, 3}, {23, 2}}), 0u) << "no whole frame";
    EXPECT_EQ(records_in_use(), before);
    EXPECT_EQ(gk_DeleteItem(s), 0u);
}

TEST_F(AudioFolioTest, StreamDataChecksFollowTheInstrumentsFormat) {
    const Item pcm = make_instrument(make_template("SAMPLER_16_F2.DSP"));
    const Item cbd2 = make_instrument(make_template("sampler_16_v1.dsp"));
    EXPECT_EQ(gk_audio_stream_is_pcm16be(rec(pcm)), 1);
    EXPECT_EQ(gk_audio_stream_is_pcm16be(rec(cbd2)), 0);
    EXPECT_EQ(gk_audio_stream_is_pcm16be(nullptr), 0);
    GuestItemRecord untemplated = *rec(pcm);
    untemplated.template_item = 0;
    EXPECT_EQ(gk_audio_stream_is_pcm16be(&untemplated), 0) << "no template, no format";
    const uint8_t data[8] = {};
    struct Case {
        Item inst;
        const void* data;
        uint32_t bytes, expected;
    };
    const Case cases[] = {
        {pcm, data, 6, GK_AUDIO_OUT_OF_RANGE}, {pcm, data, 8, 0},   {pcm, data, 2, GK_AUDIO_OUT_OF_RANGE},
        {cbd2, data, 6, 0},                    {cbd2, data, 1, GK_AUDIO_OUT_OF_RANGE},
        {cbd2, data, 3, GK_AUDIO_OUT_OF_RANGE}, {cbd2, nullptr, 0, 0}, {cbd2, nullptr, 2, GK_AUDIO_BAD_ADDRESS},
        // One frame of each format is the least accepted; no bytes at an address are too few.
        {pcm, data, 4, 0},                     {pcm, data, 0, GK_AUDIO_OUT_OF_RANGE},
        {cbd2, data, 2, 0},                    {cbd2, data, 0, GK_AUDIO_OUT_OF_RANGE},
        {pcm, nullptr, 0, 0},                  {pcm, nullptr, 4, GK_AUDIO_BAD_ADDRESS},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gk_audio_stream_data_status(rec(c.inst), c.data, c.bytes), c.expected) << c.bytes;
}

TEST_F(AudioFolioTest, ReplacedAndDeletedHostDataIsReleasedOnceUnused) {
    const uint8_t a[] = {0x00, 0x01, 0x00, 0x02};
    const uint8_t b[] = {0x00, 0x03, 0x00, 0x04};
    g_.poke_bytes(kData, a, sizeof(a));
    g_.poke_bytes(kData + 0x100, b, sizeof(b));
    const Item s = make_sample({{36, kData}, {35, 4}});
    const Item twin = make_sample({{36, kData}, {35, 4}});
    const uint32_t first = gk_sample_host_id(rec(s));
    ASSERT_NE(first, 0u);
    ASSERT_EQ(gk_sample_host_id(rec(twin)), first) << "the store gives identical data one id";

    poke_list(kList + 0x400, {{36, kData + 0x100}, {0, 0}});
    ASSERT_EQ(m2_guest_audio_set_item_info(ctx(), s, kList + 0x400), 0u);
    const uint32_t second = gk_sample_host_id(rec(s));
    EXPECT_NE(second, first);
    EXPECT_TRUE(store.released.empty()) << "the twin still plays the first data";

    ASSERT_EQ(gk_DeleteItem(twin), 0u);
    EXPECT_EQ(store.released, std::vector<uint32_t>{first});
    ASSERT_EQ(gk_DeleteItem(s), 0u);
    EXPECT_EQ(store.released, (std::vector<uint32_t>{first, second}));
}

// Random tag lists through creation and the two information ordinals: only
// the folio's codes come back and deleting what was made restores the table.
TEST_F(AudioFolioTest, RandomTagListsAndSampleBytes) {
    std::mt19937 rng(20261214);
    const uint32_t tags[] = {0, 22, 23, 27, 31, 35, 36, 40, 41, 47, 48, 49, 56, 57, 65, 79, 80, 0xFFFFFFFE, 0xFFFFFFFF};
    const uint32_t values[] = {0, 1, 2, 3, 8, 16, 255, 256, kData, 0x0FFFFFF8, 0x10000000, GK_SAMPLE_SQS2,
                               f32_bits(44100.0f), f32_bits(5.0f), 0xFFFFFFFF, kList};
    for (uint32_t i = 0; i < 0x400; ++i) g_.poke8(kData + i, static_cast<uint8_t>(rng()));
    const uint32_t before = records_in_use();
    const std::set<uint32_t> codes = {0,
                                      GK_AUDIO_BAD_ITEM,
                                      GK_AUDIO_BAD_TAG,
                                      GK_AUDIO_BAD_VALUE,
                                      GK_AUDIO_BAD_ADDRESS,
                                      GK_AUDIO_UNSUPPORTED,
                                      GK_AUDIO_OUT_OF_RANGE};
    std::vector<Item> made;
    for (int round = 0; round < 300; ++round) {
        const uint32_t at = (rng() % 4 == 0) ? 0x0FFFFFF8u - 8 * (rng() % 4) : kList + 8 * (rng() % 8);
        const uint32_t pairs = 1 + rng() % 12;
        for (uint32_t p = 0; p < pairs && at + 8 * p + 8 <= 0x10000000u; ++p) {
            g_.poke32(at + 8 * p, tags[rng() % std::size(tags)]);
            g_.poke32(at + 8 * p + 4, rng() % 5 == 0 ? at : values[rng() % std::size(values)]);
        }
        if (const Item s = gk_CreateItem(GK_CTYPE_SAMPLE, at)) made.push_back(s);
        if (made.empty()) continue;
        const Item target = made[rng() % made.size()];
        EXPECT_TRUE(codes.count(m2_guest_audio_set_item_info(ctx(), target, at))) << round;
        EXPECT_TRUE(codes.count(m2_guest_audio_get_item_info(ctx(), target, at))) << round;
    }
    for (const Item s : made) gk_DeleteItem(s);
    EXPECT_EQ(records_in_use(), before);
}

}  // namespace
