#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "audio/ogg_maker.h"
#include "audio/output/audio_fixture.h"
#include "audio/output/ogg_stream.h"
#include "support/guest_testbed.h"

namespace tessel::test {
namespace {

using Frames = std::vector<int16_t>;

float tone(int f, int c) {
    return 0.5f * std::sin(0.031f * static_cast<float>(f) * static_cast<float>(c + 1)) +
           0.3f * std::sin(0.0021f * static_cast<float>(f));
}

struct OggFile {
    std::vector<uint8_t> bytes;
    Frames whole;  // stb_vorbis's decode of the whole file
    int channels = 0;
};

OggFile make_file(int channels, int rate, int frames) {
    OggFile f;
    OggSpec spec;
    spec.channels = channels;
    spec.rate = rate;
    spec.frames = frames;
    spec.signal = tone;
    f.bytes = make_ogg(spec);
    f.whole = decode_whole(f.bytes, &f.channels);
    return f;
}

Frames read_all(OggStream& s, int chunk) {
    Frames all;
    Frames buf(static_cast<size_t>(chunk) * s.channel_count());
    for (int guard = 0; guard < 100000; ++guard) {
        const int32_t n = s.read_s16(buf.data(), chunk, false);
        all.insert(all.end(), buf.begin(), buf.begin() + n * s.channel_count());
        if (n < chunk) break;
    }
    return all;
}

// Opens without the stream's open line in the test's output.
bool open_quietly(OggStream& s, const std::filesystem::path& path) {
    ::testing::internal::CaptureStdout();
    const bool opened = s.open(path);
    ::testing::internal::GetCapturedStdout();
    return opened;
}

TEST(OggStream, MonoAndStereoMatchTheWholeFileDecode) {
    testbed::TempDir dir;
    for (int channels : {1, 2}) {
        const OggFile f = make_file(channels, 44100, 30000);
        ASSERT_FALSE(f.bytes.empty()) << "no Vorbis encoder";
        ASSERT_EQ(f.channels, channels);
        ASSERT_GT(f.whole.size(), 20000u * channels);
        OggStream s;
        ASSERT_TRUE(s.open(dir.write_file(channels == 1 ? "mono.ogg" : "stereo.ogg", f.bytes)));
        EXPECT_EQ(s.channel_count(), channels);
        EXPECT_EQ(s.rate(), 44100);
        const Frames got = read_all(s, 777);
        EXPECT_EQ(got, f.whole) << channels << " channel(s)";
        // At the end: nothing more without looping.
        int16_t tail[4];
        EXPECT_EQ(s.read_s16(tail, 1, false), 0);
        EXPECT_EQ(s.read_s16(tail, 0, true), 0);
    }
}

// A packet larger than the first read window is read again from its start
// with the window doubled until it fits: every frame still comes out.
TEST(OggStream, APacketLargerThanTheReadWindowIsNotLost) {
    testbed::TempDir dir;
    OggSpec spec;
    spec.channels = 2;
    spec.frames = 20000;
    spec.signal = tone;
    spec.padded_packet = 3;
    spec.padding = 3 * kOggWindow;  // needs the window doubled twice
    const std::vector<uint8_t> bytes = make_ogg(spec);
    ASSERT_FALSE(bytes.empty()) << "no Vorbis encoder";
    const Frames whole = decode_whole(bytes);
    ASSERT_GT(whole.size(), 2u * 15000);
    OggStream s;
    ASSERT_TRUE(open_quietly(s, dir.write_file("padded.ogg", bytes)));
    EXPECT_EQ(read_all(s, 500), whole);
}

TEST(OggStream, LoopingReadGivesTheTailThenTheHead) {
    testbed::TempDir dir;
    const OggFile f = make_file(2, 44100, 20000);
    ASSERT_FALSE(f.bytes.empty());
    const int total = static_cast<int>(f.whole.size() / 2);
    OggStream s;
    ASSERT_TRUE(s.open(dir.write_file("loop.ogg", f.bytes)));
    Frames skip(static_cast<size_t>(total - 100) * 2);
    ASSERT_EQ(s.read_s16(skip.data(), total - 100, false), total - 100);
    Frames wrap(600);
    ASSERT_EQ(s.read_s16(wrap.data(), 300, true), 300);
    EXPECT_TRUE(std::equal(wrap.begin(), wrap.begin() + 200, f.whole.end() - 200));
    EXPECT_TRUE(std::equal(wrap.begin() + 200, wrap.end(), f.whole.begin()));
}

// Opening another file on the same stream drops what was decoded of the
// first, and its end: the next read gives the second file's head.
TEST(OggStream, ReopeningReadsTheNewFileFromItsStart) {
    testbed::TempDir dir;
    const OggFile a = make_file(1, 44100, 4000), b = make_file(2, 44100, 4000);
    ASSERT_FALSE(a.bytes.empty());
    const std::filesystem::path a_path = dir.write_file("a.ogg", a.bytes), b_path = dir.write_file("b.ogg", b.bytes);
    for (const bool to_the_end : {false, true}) {
        SCOPED_TRACE(to_the_end);
        OggStream s;
        ASSERT_TRUE(open_quietly(s, a_path));
        if (to_the_end) {
            ASSERT_EQ(read_all(s, 1000), a.whole);
            ASSERT_TRUE(s.at_eof);
        } else {
            int16_t first = 0;
            ASSERT_EQ(s.read_s16(&first, 1, false), 1);
        }
        ASSERT_TRUE(open_quietly(s, b_path));
        Frames head(2 * 50);
        ASSERT_EQ(s.read_s16(head.data(), 50, false), 50);
        EXPECT_TRUE(std::equal(head.begin(), head.end(), b.whole.begin()));
    }
}

// Asked to fill while frames of the last packet are still to be read, the
// stream keeps them: the next read goes on from the next frame.
TEST(OggStream, FillingWithFramesStillPendingKeepsThem) {
    testbed::TempDir dir;
    const OggFile f = make_file(1, 44100, 4000);
    ASSERT_FALSE(f.bytes.empty());
    OggStream s;
    ASSERT_TRUE(open_quietly(s, dir.write_file("pending.ogg", f.bytes)));
    int16_t v = 0;
    ASSERT_EQ(s.read_s16(&v, 1, false), 1);
    ASSERT_LT(s.pending_pos, s.pending.size());
    EXPECT_TRUE(s.fill_pending());
    Frames next(4);
    ASSERT_EQ(s.read_s16(next.data(), 4, false), 4);
    EXPECT_TRUE(std::equal(next.begin(), next.end(), f.whole.begin() + 1));
}

// A null buffer takes no frame: the next read starts at the first.
TEST(OggStream, ANullBufferTakesNothing) {
    testbed::TempDir dir;
    const OggFile f = make_file(2, 44100, 4000);
    ASSERT_FALSE(f.bytes.empty());
    OggStream s;
    ASSERT_TRUE(open_quietly(s, dir.write_file("null.ogg", f.bytes)));
    EXPECT_EQ(s.read_s16(nullptr, 1, false), 0);
    EXPECT_EQ(s.read_s16(nullptr, 1, true), 0);
    Frames head(2 * 50);
    ASSERT_EQ(s.read_s16(head.data(), 50, false), 50);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), f.whole.begin()));
}

// The length comes from the granule of the last page that ends a packet,
// found from the end of the file: a page header whose granule runs to the
// file's last byte counts; an all-ones granule or a header of another
// version is passed over for the page before it.
TEST(OggStream, LengthIsTheLastPagesGranule) {
    testbed::TempDir dir;
    const OggFile f = make_file(1, 44100, 30000);
    ASSERT_FALSE(f.bytes.empty());
    auto length_of = [&](const std::vector<uint8_t>& bytes) {
        OggStream s;
        EXPECT_TRUE(open_quietly(s, dir.write_file("len.ogg", bytes)));
        return s.length_seconds;
    };
    const float plain = length_of(f.bytes);
    EXPECT_NEAR(plain, 30000.0 / 44100, 2048.0 / 44100);
    // "OggS", version, flags, then the 64-bit little-endian granule: the
    // header's 14 bytes end the file.
    auto with_tail = [&](uint8_t version, uint64_t granule, const char* magic = "OggS") {
        std::vector<uint8_t> b = f.bytes;
        b.insert(b.end(), magic, magic + 4);
        b.insert(b.end(), {version, 0});
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(granule >> (8 * i)));
        return b;
    };
    const uint64_t granule = 0x00A1B2C3D4E5F607ull;
    EXPECT_EQ(length_of(with_tail(0, granule)), static_cast<float>(static_cast<double>(granule) / 44100));
    EXPECT_EQ(length_of(with_tail(0, ~uint64_t{0})), plain);
    EXPECT_EQ(length_of(with_tail(1, granule)), plain);
    // A header with any one letter of its capture pattern wrong is no page.
    for (const char* magic : {"xggS", "OxgS", "OgxS", "OggX"})
        EXPECT_EQ(length_of(with_tail(0, granule, magic)), plain) << magic;
    // Nor is a header cut one byte short by the end of the file.
    std::vector<uint8_t> cut = with_tail(0, granule);
    cut.pop_back();
    EXPECT_EQ(length_of(cut), plain) << "a header of 13 bytes";
    // Past 64 KiB of bytes that hold no page the length is unknown: 0.
    std::vector<uint8_t> padded = f.bytes;
    padded.resize(padded.size() + 64 * 1024, 0);
    EXPECT_EQ(length_of(padded), 0.0f);
    // A page at the very first byte of the last 64 KiB is still found; one
    // a byte before it is not.
    std::vector<uint8_t> at_edge = with_tail(0, granule);
    at_edge.resize(at_edge.size() + 64 * 1024 - 14, 0);
    EXPECT_EQ(length_of(at_edge), static_cast<float>(static_cast<double>(granule) / 44100));
    at_edge.push_back(0);
    EXPECT_EQ(length_of(at_edge), 0.0f);
}

// The first `pages` Ogg pages of a file.
std::vector<uint8_t> first_pages(const std::vector<uint8_t>& bytes, int pages) {
    size_t at = 0;
    for (int p = 0; p < pages && at + 27 <= bytes.size(); ++p) {
        const size_t segments = bytes[at + 26];
        size_t body = 0;
        for (size_t i = 0; i < segments; ++i) body += bytes[at + 27 + i];
        at += 27 + segments + body;
    }
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(at, bytes.size()))};
}

// A file of its header pages alone opens but has no frame: a read,
// looping or not, answers 0 and leaves the buffer alone.
TEST(OggStream, AHeaderOnlyFileReadsNothingEvenWhenLooping) {
    testbed::TempDir dir;
    const OggFile f = make_file(2, 44100, 4000);
    ASSERT_FALSE(f.bytes.empty());
    OggStream s;
    ASSERT_TRUE(open_quietly(s, dir.write_file("headers.ogg", first_pages(f.bytes, 2))));
    for (bool loop : {false, true, true}) {
        Frames buf(2 * 64, 0x5A5A);
        EXPECT_EQ(s.read_s16(buf.data(), 64, loop), 0) << "loop=" << loop;
        EXPECT_EQ(buf, Frames(2 * 64, 0x5A5A)) << "loop=" << loop;
    }
}

TEST(OggStream, OpenFailuresAreReported) {
    testbed::TempDir dir;
    OggStream s;
    EXPECT_FALSE(s.open(dir.path() / "missing.ogg"));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(s.open(dir.write_file("junk.ogg", std::vector<uint8_t>(3000, 0x41))));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[ogg] junk.ogg: open failed (err "), std::string::npos);
    int16_t out[2];
    EXPECT_EQ(s.read_s16(out, 1, true), 0);
    EXPECT_FALSE(s.fill_pending()) << "a stream that failed to open decodes nothing";
}

// A rewind in the middle of the stream drops what was decoded: the reads
// after it give the whole file once, from its first frame.
TEST(OggStream, ARewindMidStreamReadsTheWholeFileAgain) {
    testbed::TempDir dir;
    const OggFile f = make_file(1, 44100, 20000);
    ASSERT_FALSE(f.bytes.empty());
    OggStream s;
    ASSERT_TRUE(open_quietly(s, dir.write_file("again.ogg", f.bytes)));
    Frames buf(64);
    ASSERT_EQ(s.read_s16(buf.data(), 64, false), 64);
    ASSERT_TRUE(s.rewind());
    EXPECT_EQ(read_all(s, 500), f.whole);
}

// A rewind or a close part-way through a decoded packet leaves nothing
// pending: no values and no position inside a packet.
TEST(OggStream, ARewindOrCloseMidPacketLeavesNothingPending) {
    testbed::TempDir dir;
    const OggFile f = make_file(1, 44100, 20000);
    ASSERT_FALSE(f.bytes.empty());
    for (bool rewind : {true, false}) {
        OggStream s;
        ASSERT_TRUE(open_quietly(s, dir.write_file("mid.ogg", f.bytes)));
        Frames buf(3);
        ASSERT_EQ(s.read_s16(buf.data(), 3, false), 3);
        ASSERT_GT(s.pending_pos, 0u);
        if (rewind) {
            ASSERT_TRUE(s.rewind());
        } else {
            s.close();
        }
        EXPECT_TRUE(s.pending.empty()) << "rewind=" << rewind;
        EXPECT_EQ(s.pending_pos, 0u) << "rewind=" << rewind;
    }
}

// A rewind onto a file that no longer decodes fails, says so, and leaves
// the stream at its end.
TEST(OggStream, AFailedRewindLeavesTheStreamAtItsEnd) {
    testbed::TempDir dir;
    const OggFile f = make_file(1, 44100, 20000);
    ASSERT_FALSE(f.bytes.empty());
    OggStream s;
    ASSERT_TRUE(open_quietly(s, dir.write_file("gone.ogg", f.bytes)));
    Frames buf(64);
    ASSERT_EQ(s.read_s16(buf.data(), 64, false), 64);
    ASSERT_FALSE(s.at_eof);
    // The stream's file turns into one that is no Ogg file.
    std::fclose(s.file);
    s.file = std::fopen(dir.write_file("junk.ogg", std::vector<uint8_t>(3000, 0x41)).string().c_str(), "rb");
    ASSERT_NE(s.file, nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(s.rewind());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[ogg] gone.ogg: rewind failed (err "),
              std::string::npos);
    EXPECT_TRUE(s.at_eof);
    EXPECT_EQ(s.read_s16(buf.data(), 64, false), 0);
}

TEST(OggStream, ClaimedRatesOutsideWhatTheResamplerTakesAreRefusedAtOpen) {
    testbed::TempDir dir;
    struct Case {
        uint32_t rate;
        bool opens;
    };
    for (const Case c : {Case{999, false}, Case{1000, true}, Case{384000, true}, Case{384001, false},
                         Case{2'000'000'000u, false}, Case{0xFFFFFFFFu, false}}) {
        OggSpec spec;
        spec.channels = 1;
        spec.frames = 4000;
        spec.signal = tone;
        spec.claimed_rate = c.rate;
        const std::vector<uint8_t> bytes = make_ogg(spec);
        ASSERT_FALSE(bytes.empty());
        OggStream s;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(s.open(dir.write_file("claims.ogg", bytes)), c.opens) << c.rate;
        ::testing::internal::GetCapturedStdout();
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (c.opens) {
            EXPECT_EQ(s.rate(), static_cast<int32_t>(c.rate));
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(err, "[ogg] claims.ogg: sample rate " + std::to_string(c.rate) +
                               " Hz refused (1000..384000 Hz)\n");
            EXPECT_FALSE(s.is_open());
            int16_t out[2];
            EXPECT_EQ(s.read_s16(out, 1, true), 0);
        }
    }
}

TEST(OggStream, CorruptFilesFailOrEndWithoutHanging) {
    testbed::TempDir dir;
    const OggFile f = make_file(2, 44100, 20000);
    ASSERT_FALSE(f.bytes.empty());
    std::mt19937 rng(1234);
    Frames buf(2 * 4096);
    for (int round = 0; round < 24; ++round) {
        std::vector<uint8_t> b = f.bytes;
        switch (round % 3) {
            case 0: b.resize(rng() % b.size()); break;
            case 1:
                for (int k = 0; k < 40; ++k) b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            default:
                for (size_t k = 4096 + rng() % 4096; k < b.size(); ++k) b[k] = static_cast<uint8_t>(rng());
        }
        OggStream s;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        if (s.open(dir.write_file("fuzz.ogg", b))) {
            int64_t frames = 0;
            for (int i = 0; i < 64; ++i) {
                const int32_t n = s.read_s16(buf.data(), 4096, false);
                frames += n;
                if (n < 4096) break;
            }
            EXPECT_LE(frames, 40000) << "round " << round;
            EXPECT_LE(s.read_s16(buf.data(), 4096, true), 4096);
        }
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
    }
}

// ---- music in the mixer -------------------------------------------------------

class MusicMixTest : public AudioShimTest {
protected:
    // Opens the bytes as the music, its open line kept off the output, and
    // plays it.
    void play(testbed::TempDir& dir, const char* name, const std::vector<uint8_t>& bytes, bool loop) {
        ::testing::internal::CaptureStdout();
        const bool opened = shim.music_open(dir.write_file(name, bytes));
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(opened) << name;
        shim.music_play(loop);
    }
};

TEST_F(MusicMixTest, ResampledMusicAcrossCallbacksIsOneContinuousInterpolation) {
    testbed::TempDir dir;
    const OggFile f = make_file(1, 22050, 6000);
    ASSERT_FALSE(f.bytes.empty());
    ASSERT_NO_FATAL_FAILURE(play(dir, "half.ogg", f.bytes, false));
    Frames out;
    // The first callback ends exactly one source frame on, the next ones
    // half a frame and whole frames on.
    for (int frames : {2, 1, 333, 512, 7, 1024, 4096, 2048, 1000, 4000}) {
        const Frames part = mix(frames);
        out.insert(out.end(), part.begin(), part.end());
    }
    const size_t src = f.whole.size();
    // Output frame j sits at source position j / 2; mono feeds both channels.
    size_t checked = 0;
    for (size_t j = 0; j < out.size() / 2; ++j) {
        const size_t k = j / 2;
        int16_t expect = 0;
        if (k < src) {
            const float a = f.whole[k], b = f.whole[k + 1 < src ? k + 1 : k];
            const float t = (j % 2) ? 0.5f : 0.0f;
            expect = clamp16(static_cast<int32_t>(std::lrintf(((b - a) * t + a) * 0.6f)));
            ++checked;
        }
        ASSERT_EQ(out[2 * j], expect) << "frame " << j;
        ASSERT_EQ(out[2 * j + 1], expect) << "frame " << j;
    }
    EXPECT_EQ(checked, 2 * src);
}

// A resampled file's last frame, carried alone into the next callback once
// the file has no more, still plays (held, with no right neighbour left),
// then silence.
TEST_F(MusicMixTest, TheLastFrameCarriedAloneStillPlays) {
    testbed::TempDir dir;
    const OggFile f = make_file(1, 22050, 2);
    ASSERT_EQ(f.whole.size(), 2u);
    ASSERT_NE(f.whole[1], 0);
    ASSERT_NO_FATAL_FAILURE(play(dir, "two.ogg", f.bytes, false));
    const auto at = [](float v) { return clamp16(static_cast<int32_t>(std::lrintf(v * 0.6f))); };
    const Frames first = mix(2);  // source positions 0 and 0.5: frame 1 is carried
    const Frames want_first = {at(f.whole[0]), at(f.whole[0]),
                               at((static_cast<float>(f.whole[1]) - f.whole[0]) * 0.5f + f.whole[0]),
                               at((static_cast<float>(f.whole[1]) - f.whole[0]) * 0.5f + f.whole[0])};
    EXPECT_EQ(first, want_first);
    ASSERT_EQ(shim.music_carry.size(), 1u);
    const Frames last = mix(4);  // positions 0 and 0.5 of the carried frame, then past the end
    const int16_t held = at(f.whole[1]);
    EXPECT_EQ(last, (Frames{held, held, held, held, 0, 0, 0, 0}));
}

TEST_F(MusicMixTest, FastMusicStepsOverWholeFramesAcrossCallbacks) {
    // At 176,400 Hz each output frame is four source frames on, at 352,800
    // eight: a callback reads up to its last frame's right neighbour and no
    // further, and the next one starts a whole step past that last frame,
    // not where reading stopped. A one-frame callback passes over more
    // frames than it read, a first one included.
    for (const int step : {8, 4}) {
        SCOPED_TRACE(step);
        testbed::TempDir dir;
        OggSpec spec;
        spec.channels = 1;
        spec.frames = 40000;
        spec.signal = tone;
        spec.claimed_rate = static_cast<uint32_t>(44100 * step);
        const std::vector<uint8_t> bytes = make_ogg(spec);
        ASSERT_FALSE(bytes.empty());
        const Frames whole = decode_whole(bytes);
        ASSERT_NO_FATAL_FAILURE(play(dir, "fast.ogg", bytes, false));
        Frames out;
        for (int frames : {1, 1, 1024, 7, 1, 2000, 1, 512}) {
            const Frames part = mix(frames);
            out.insert(out.end(), part.begin(), part.end());
            EXPECT_LE(shim.music_carry.size(), 2u) << "carried after " << frames;
        }
        ASSERT_GT(whole.size(), step * out.size() / 2);
        for (size_t j = 0; j < out.size() / 2; ++j) {
            const int16_t expect =
                clamp16(static_cast<int32_t>(std::lrintf(static_cast<float>(whole[step * j]) * 0.6f)));
            ASSERT_EQ(out[2 * j], expect) << "frame " << j;
            ASSERT_EQ(out[2 * j + 1], expect) << "frame " << j;
        }
    }
}

// Music that runs out stops its clock at the output frame that passed its
// end: played again looping without a reopen, it starts that far into the
// file's head, not where the callback's silence ended.
TEST_F(MusicMixTest, MusicThatRanOutResumesFromWhereItsLastFramePassedTheEnd) {
    testbed::TempDir dir;
    const OggFile f = make_file(1, 32000, 10);
    ASSERT_EQ(f.whole.size(), 10u);
    ASSERT_NO_FATAL_FAILURE(play(dir, "short.ogg", f.bytes, false));
    const double step = 32000.0 / 44100.0;
    const auto at = [&](double p) {
        const size_t k = static_cast<size_t>(p);
        const float a = f.whole[k], b = f.whole[k + 1 < 10 ? k + 1 : k];
        const float t = static_cast<float>(p - static_cast<double>(k));
        return clamp16(static_cast<int32_t>(std::lrintf(((b - a) * t + a) * 0.6f)));
    };
    const Frames first = mix(64);
    int end = 0;  // the first output frame past the file
    while (static_cast<double>(end) * step < 10.0) ++end;
    for (int j = 0; j < 64; ++j) {
        const int16_t expect = j < end ? at(static_cast<double>(j) * step) : int16_t{0};
        ASSERT_EQ(first[2 * j], expect) << "frame " << j;
        ASSERT_EQ(first[2 * j + 1], expect) << "frame " << j;
    }
    shim.music_play(true);
    const Frames again = mix(8);
    const double e = static_cast<double>(end) * step;
    const double start = e - std::floor(e);
    ASSERT_GT(start, 0.0);
    for (int j = 0; j < 8; ++j) {
        const int16_t expect = at(static_cast<double>(j) * step + start);
        ASSERT_EQ(again[2 * j], expect) << "frame " << j;
        ASSERT_EQ(again[2 * j + 1], expect) << "frame " << j;
    }
}

// A file that does not open leaves no music: the one playing before stops.
TEST_F(MusicMixTest, AFailedOpenStopsTheMusicBefore) {
    testbed::TempDir dir;
    const OggFile f = make_file(1, 44100, 6000);
    ASSERT_FALSE(f.bytes.empty());
    ASSERT_NO_FATAL_FAILURE(play(dir, "first.ogg", f.bytes, true));
    const Frames before = mix(256);
    ASSERT_TRUE(std::any_of(before.begin(), before.end(), [](int16_t v) { return v != 0; }));
    EXPECT_FALSE(shim.music_open(dir.path() / "missing.ogg"));
    shim.music_play(true);
    EXPECT_EQ(mix(256), Frames(512, 0));
}

// A play with no music open is not kept: music opened after it waits for
// a play of its own.
TEST_F(MusicMixTest, APlayWithNoMusicIsNotKeptForTheNextFile) {
    testbed::TempDir dir;
    const OggFile f = make_file(1, 44100, 6000);
    ASSERT_FALSE(f.bytes.empty());
    shim.music_play(true);
    EXPECT_FALSE(shim.music_playing);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(shim.music_open(dir.write_file("late.ogg", f.bytes)));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(mix(256), Frames(512, 0));
}

// Music whose rate the resampler does not take (the open refuses such a
// file; here the rate is changed after it) mixes nothing and stops: it stays
// stopped once its rate is one the mix takes again.
TEST_F(MusicMixTest, MusicAtARateTheMixDoesNotTakeStops) {
    testbed::TempDir dir;
    const OggFile f = make_file(1, 44100, 6000);
    ASSERT_FALSE(f.bytes.empty());
    ASSERT_NO_FATAL_FAILURE(play(dir, "rate.ogg", f.bytes, true));
    shim.music->sample_rate = 500;
    EXPECT_EQ(mix(256), Frames(512, 0));
    EXPECT_FALSE(shim.music_playing);
    shim.music->sample_rate = 44100;
    EXPECT_EQ(mix(256), Frames(512, 0));
}

TEST_F(MusicMixTest, MusicIsClampedBeforeVoicesAreAdded) {
    testbed::TempDir dir;
    const OggFile f = make_file(2, 44100, 4000);
    ASSERT_FALSE(f.bytes.empty());
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(shim.music_open(dir.write_file("m.ogg", f.bytes)));
    ::testing::internal::GetCapturedStdout();
    shim.music_play(true);
    const Frames quiet(2 * 16, -10000);
    ASSERT_EQ(m2_host_audio_start_voice_indexed(m2_host_audio_add_sample(quiet.data(), 16), 1), 0);
    Frames out(2 * 1000, 32767);
    shim.mix_into(out.data(), 1000);
    for (size_t i = 0; i < out.size(); ++i) {
        const int16_t music =
            clamp16(static_cast<int32_t>(std::lrintf(static_cast<float>(f.whole[i]) * 0.6f + 32767.0f)));
        ASSERT_EQ(out[i], music - 10000) << "sample " << i;
    }
}

}  // namespace
}  // namespace tessel::test
