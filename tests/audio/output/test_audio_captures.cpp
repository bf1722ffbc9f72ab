// The diagnostic clock's captures and the latched line switches. Switches
// are read once per process, so their cases run this binary again as a
// child with the switch set.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/output/audio_diag.h"
#include "audio/output/audio_folio_shims.h"
#include "audio/output/audio_shim.h"
#include "runtime/folio_loader.h"
#include "support/guest_testbed.h"
#include "tests/audio/ogg_maker.h"

namespace tessel::test {
namespace {

namespace fs = std::filesystem;
using Frames = std::vector<int16_t>;

std::vector<int16_t> read_samples(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<int16_t> v(fs::file_size(p) / 2);
    f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * 2));
    return v;
}

struct EnvGuard {
    const char* name;
    EnvGuard(const char* n, const std::string& v) : name(n) { setenv(n, v.c_str(), 1); }
    ~EnvGuard() { unsetenv(name); }
};

// Starts a with the diagnostic clock, its start line kept off the output.
void init_on_the_diagnostic_clock(AudioShim& a) {
    ::testing::internal::CaptureStdout();
    a.init(false, true);
    ::testing::internal::GetCapturedStdout();
}

TEST(AudioCapture, OutputCaptureKeepsTheLastThirtySeconds) {
    testbed::TempDir dir;
    const fs::path cap = dir.path() / "out.raw";
    EnvGuard env("M2_AUDIO_CAPTURE", cap.string());
    AudioShim a;
    init_on_the_diagnostic_clock(a);
    const Frames s = {1000, -1000};
    ASSERT_EQ(m2_host_audio_start_voice_indexed(m2_host_audio_add_sample(s.data(), 1), 1), 0);
    Frames push(2 * 735);
    for (uint32_t tick = 0; tick < 3660; ++tick) {
        // Every other tick the DSPP pushes its tick number; the rest underrun.
        if (tick % 2 == 0) {
            std::fill(push.begin(), push.end(), static_cast<int16_t>(tick % 5000));
            m2_host_audio_push_dspp_frames(push.data(), 735);
        }
        a.diagnostic_tick();
    }
    ::testing::internal::CaptureStderr();
    a.shutdown();
    const std::string err = ::testing::internal::GetCapturedStderr();
    const uint64_t total = 3660ull * 735;
    EXPECT_NE(err.find("[audio-capture] frames=1323000 first=" + std::to_string(total - 1323000) +
                       " channels=5 path=" + cap.string() + "\n"),
              std::string::npos)
        << err;
    const std::vector<int16_t> v = read_samples(cap);
    ASSERT_EQ(v.size(), 1323000u * 5);
    for (uint64_t f : {0ull, 1ull, 734ull, 735ull, 600000ull, 1322999ull}) {
        const uint64_t global = total - 1323000 + f;
        const uint32_t tick = static_cast<uint32_t>(global / 735);
        const int16_t d = tick % 2 == 0 ? static_cast<int16_t>(tick % 5000) : 0;
        const int16_t* x = &v[f * 5];
        EXPECT_EQ((Frames{x[0], x[1], x[2], x[3], x[4]}),
                  (Frames{static_cast<int16_t>(1000 + d), static_cast<int16_t>(-1000 + d), d, d,
                          static_cast<int16_t>(tick % 2)}))
            << "frame " << f;
    }
    EXPECT_TRUE(a.capture.empty());
}

TEST(AudioCapture, AShortWriteIsReportedAsAFailure) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    EnvGuard env("M2_AUDIO_CAPTURE", "/dev/full");
    // A tick's worth fails in the write; ten frames only when the file is closed.
    for (const int frames : {735, 10}) {
        AudioShim a;
        ::testing::internal::CaptureStdout();
        a.init(false, true);
        ::testing::internal::GetCapturedStdout();
        Frames out(2 * static_cast<size_t>(frames));
        a.mix_into(out.data(), frames);
        ::testing::internal::CaptureStderr();
        a.shutdown();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "[audio-capture] write failed path=/dev/full\n") << frames;
    }
}

// A capture path without its buffer (or a buffer without its path) writes
// no file and says nothing; both are given up.
TEST(AudioCapture, NothingIsWrittenWithoutAPathAndABuffer) {
    testbed::TempDir dir;
    const fs::path cap = dir.path() / "none.raw";
    AudioShim a;
    a.capture_path = cap;
    ::testing::internal::CaptureStderr();
    write_output_capture(a);
    a.capture.assign(5, 1);
    write_output_capture(a);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(fs::exists(cap));
    EXPECT_TRUE(a.capture_path.empty());
    EXPECT_TRUE(a.capture.empty());
}

// Without M2_AUDIO_CAPTURE no ring is kept: the mix records no frame.
TEST(AudioCapture, WithoutTheSwitchNoFrameIsRecorded) {
    unsetenv("M2_AUDIO_CAPTURE");
    AudioShim a;
    prepare_output_capture(a);
    EXPECT_TRUE(a.capture.empty());
    a.diagnostic_clock = true;
    a.diagnostic_tick();
    EXPECT_EQ(a.capture_end(), 0u);
}

// Preparing the ring again (say after a run that filled part of it) starts
// it over: thirty seconds of silence and no frame written yet.
TEST(AudioCapture, APreparedRingIsSilentAndEmpty) {
    testbed::TempDir dir;
    EnvGuard env("M2_AUDIO_CAPTURE", (dir.path() / "ring.raw").string());
    AudioShim a;
    a.capture.assign(kCaptureSamples, 7);
    a.capture_frames = 12;
    prepare_output_capture(a);
    ASSERT_EQ(a.capture.size(), kCaptureSamples);
    EXPECT_EQ(std::count(a.capture.begin(), a.capture.end(), int16_t{0}), static_cast<long>(kCaptureSamples));
    EXPECT_EQ(a.capture_end(), 0u);
    EXPECT_EQ(a.capture_path, dir.path() / "ring.raw");
}

TEST(AudioCapture, DsppCaptureStopsAtTenSecondsAndNeverReopens) {
    testbed::TempDir dir;
    const fs::path cap = dir.path() / "dspp.raw";
    EnvGuard env("M2_DSPP_CAPTURE", cap.string());
    AudioShim a;
    init_on_the_diagnostic_clock(a);
    Frames push(2 * 800);
    std::vector<int16_t> out(2 * 800);
    for (int i = 0; i < 560; ++i) {
        for (size_t k = 0; k < push.size(); ++k) push[k] = static_cast<int16_t>(i * 7 + static_cast<int>(k));
        m2_host_audio_push_dspp_frames(push.data(), 800);
        a.mix_into(out.data(), 800);
        if (i == 552) {
            // Closed after 551 whole pushes and 200 frames of the 552nd.
            ASSERT_EQ(fs::file_size(cap), 441000u * 4);
            const std::vector<int16_t> v = read_samples(cap);
            EXPECT_EQ(v.back(), static_cast<int16_t>(551 * 7 + 399));
            fs::remove(cap);
        }
    }
    EXPECT_FALSE(fs::exists(cap));
    a.shutdown();
}

// A push with no frames, or with a count but no frames, stores nothing and
// opens no capture; the first push with frames opens it.
TEST(AudioCapture, APushWithoutFramesOpensNoDsppCapture) {
    testbed::TempDir dir;
    const fs::path cap = dir.path() / "dspp.raw";
    EnvGuard env("M2_DSPP_CAPTURE", cap.string());
    AudioShim a;
    init_on_the_diagnostic_clock(a);
    const Frames push = {1, -2, 3, -4};
    m2_host_audio_push_dspp_frames(push.data(), 0);
    EXPECT_FALSE(fs::exists(cap));
    m2_host_audio_push_dspp_frames(nullptr, 8);
    EXPECT_EQ(a.dspp_fill, 0u);
    EXPECT_EQ(a.dspp_pushed.load(), 0u);
    m2_host_audio_push_dspp_frames(push.data(), 2);
    EXPECT_EQ(a.dspp_fill, 4u);
    ASSERT_NE(a.dspp_capture_file, nullptr);
    std::fflush(a.dspp_capture_file);
    EXPECT_EQ(read_samples(cap), push);
    a.shutdown();
}

// ---- latched switches, in a child process -----------------------------------------

std::string run_child(const std::string& filter, const std::string& env) {
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string cmd = "env TESSEL_AUDIO_CHILD=1 " + env + " '" + self + "' --gtest_filter=" + filter + " 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(AudioDiagChild, Cbd2Events) {
    if (!std::getenv("TESSEL_AUDIO_CHILD")) GTEST_SKIP() << "run as a child";
    AudioShim a;
    a.init(false, true);
    const uint8_t d[2] = {0x10, 0x10};
    const char* streams = std::getenv("TESSEL_CBD2_STREAMS");
    const uint32_t n = streams ? static_cast<uint32_t>(std::atoi(streams)) : 40;
    for (uint32_t i = 0; i < n; ++i) m2_host_audio_start_cbd2_stream(i, 1, d, 2, 1.0f);
    a.diagnostic_tick();
    a.shutdown();
}

TEST(AudioDiag, Cbd2LineCap) {
    const std::string hex = run_child("AudioDiagChild.Cbd2Events", "M2_AUDIO_CBD2_DIAG=1 M2_AUDIO_CBD2_DIAG_N=0x10");
    EXPECT_EQ(count(hex, "[audio-cbd2] n="), 16u) << hex;
    EXPECT_NE(hex.find("[audio-cbd2] n=16 event=start stream=0xf att=0x1 related=0 bytes=2 frames=1\n"),
              std::string::npos)
        << hex;
    EXPECT_EQ(count(run_child("AudioDiagChild.Cbd2Events", "M2_AUDIO_CBD2_DIAG=1 M2_AUDIO_CBD2_DIAG_N=-3"),
                    "[audio-cbd2]"),
              0u);
    const std::string dflt = run_child("AudioDiagChild.Cbd2Events", "M2_AUDIO_CBD2_DIAG=1");
    EXPECT_EQ(count(dflt, "[audio-cbd2]"), 80u) << dflt;  // 40 starts and 40 completions, under 128
    // The mix finishes the streams in order, each segment's one frame heard.
    EXPECT_NE(dflt.find("[audio-cbd2] n=41 event=complete stream=0 att=0x1 related=0 bytes=2 frames=1\n"),
              std::string::npos)
        << dflt;
    EXPECT_NE(dflt.find("[audio-cbd2] n=80 event=complete stream=0x27 att=0x1 related=0 bytes=2 frames=1\n"),
              std::string::npos)
        << dflt;
    // 70 streams make 140 events: unset or empty, the cap is 128.
    for (const char* cap : {"", " M2_AUDIO_CBD2_DIAG_N="}) {
        const std::string many =
            run_child("AudioDiagChild.Cbd2Events", std::string("TESSEL_CBD2_STREAMS=70 M2_AUDIO_CBD2_DIAG=1") + cap);
        EXPECT_EQ(count(many, "[audio-cbd2]"), 128u) << cap;
        EXPECT_NE(many.find("[audio-cbd2] n=128 event=complete stream=0x39 "), std::string::npos) << many;
    }
}

TEST(AudioDiagChild, Cbd2Link) {
    if (!std::getenv("TESSEL_AUDIO_CHILD")) GTEST_SKIP() << "run as a child";
    AudioShim a;
    a.init(false, true);
    const uint8_t d[4] = {0x10, 0x10, 0x11, 0x11};
    m2_host_audio_start_cbd2_stream(3, 1, d, 2, 1.0f);
    m2_host_audio_link_cbd2_stream(3, 1, 2, d, 4);
    a.shutdown();
}

TEST(AudioDiag, Cbd2LinkLineNamesTheSegmentItFollows) {
    const std::string out = run_child("AudioDiagChild.Cbd2Link", "M2_AUDIO_CBD2_DIAG=1");
    EXPECT_NE(out.find("[audio-cbd2] n=1 event=start stream=0x3 att=0x1 related=0 bytes=2 frames=1\n"
                       "[audio-cbd2] n=2 event=link stream=0x3 att=0x2 related=0x1 bytes=4 frames=2\n"),
              std::string::npos)
        << out;
}

TEST(AudioDiagChild, VoiceLife) {
    if (!std::getenv("TESSEL_AUDIO_CHILD")) GTEST_SKIP() << "run as a child";
    AudioShim a;
    a.init(false, true);
    const int16_t s[8] = {1, 1, 2, 2, 3, 3, 4, 4};
    const uint32_t sid = m2_host_audio_add_sample(s, 4);
    for (int i = 0; i < 40; ++i) {
        m2_host_audio_start_voice_indexed_for_attachment_with_loops(sid, 9, 1, 3, -1, -1);
        m2_host_audio_release_voice(0);
    }
    a.shutdown();
}

TEST(AudioDiag, VoiceLifeLinesAreCappedAt64) {
    const std::string out = run_child("AudioDiagChild.VoiceLife", "M2_AUDIO_START_DIAG=1");
    EXPECT_EQ(count(out, "[voice-life] "), 64u) << out;
    EXPECT_NE(out.find("[voice-life] n=1 start vid=0 sid=1 total=4 pos=0 tap=0 rate=1 loop=1 lb=1 le=3 sus=1 sb=1 "
                       "se=3 rel=0 rb=0 re=0 tap_done=0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[voice-life] n=2 release vid=0 sid=1 total=4 "), std::string::npos) << out;
}

TEST(AudioDiagChild, VoiceLifeFields) {
    if (!std::getenv("TESSEL_AUDIO_CHILD")) GTEST_SKIP() << "run as a child";
    AudioShim a;
    a.init(false, true);
    const int16_t s[6] = {1, 1, 2, 2, 3, 3};
    m2_host_audio_add_sample(s, 3);
    Voice v;
    v.pos = 1.5, v.tap_pos = 2.5, v.rate = 0.5, v.loop = true, v.loop_begin = 3, v.loop_end = 4;
    v.sustain_valid = true, v.sustain_begin = 5, v.sustain_end = 6;
    v.released = true, v.release_begin = 7, v.release_end = 8, v.tap_done = true;
    // The total comes from the store when not given: none for sample 0 or
    // one past the store.
    for (const uint32_t sid : {1u, 0u, 2u}) {
        v.sample_id = sid;
        voice_life_log("probe", 5, v, -1);
    }
    voice_life_log("given", 6, v, 12);
    a.shutdown();
}

// Every field of a voice-life line, the total looked up only for a sample
// the store holds.
TEST(AudioDiag, VoiceLifeLinesShowEveryField) {
    const std::string out = run_child("AudioDiagChild.VoiceLifeFields", "M2_AUDIO_START_DIAG=1");
    const std::string rest = " pos=1.5 tap=2.5 rate=0.5 loop=1 lb=3 le=4 sus=1 sb=5 se=6 rel=1 rb=7 re=8 tap_done=1\n";
    EXPECT_NE(out.find("[voice-life] n=1 probe vid=5 sid=1 total=3" + rest), std::string::npos) << out;
    EXPECT_NE(out.find("[voice-life] n=2 probe vid=5 sid=0 total=-1" + rest), std::string::npos) << out;
    EXPECT_NE(out.find("[voice-life] n=3 probe vid=5 sid=2 total=-1" + rest), std::string::npos) << out;
    EXPECT_NE(out.find("[voice-life] n=4 given vid=6 sid=2 total=12" + rest), std::string::npos) << out;
    // Without the switch, neither a looked-up nor a given total prints.
    const std::string quiet = run_child("AudioDiagChild.VoiceLifeFields", "");
    EXPECT_NE(quiet.find("[  PASSED  ] 1 test"), std::string::npos) << quiet;
    EXPECT_EQ(quiet.find("[voice-life]"), std::string::npos) << quiet;
}

// Opens the shim on the diagnostic clock and starts voice 0 on a sample of
// four frames with a sustain loop over frames 1 to 3; gives back the sample.
uint32_t start_sustained_voice(AudioShim& a) {
    a.init(false, true);
    static const int16_t s[8] = {1, 1, 2, 2, 3, 3, 4, 4};
    const uint32_t sid = m2_host_audio_add_sample(s, 4);
    m2_host_audio_start_voice_indexed_for_attachment_with_loops(sid, 9, 1, 3, -1, -1);
    return sid;
}

TEST(AudioDiagChild, AttachmentAfterALoopedVoice) {
    if (!std::getenv("TESSEL_AUDIO_CHILD")) GTEST_SKIP() << "run as a child";
    AudioShim a;
    const uint32_t sid = start_sustained_voice(a);
    m2_host_audio_stop_voice(0);
    const M2StartAttachmentRecord once{sid, 0};
    m2_StartAttachment(&once);
    int16_t l = 0, r = 0;
    for (int i = 0; i < 5; ++i) a.tap_voice_frame(0, &l, &r);  // four frames, then the end
    a.shutdown();
}

// An attachment voice started in the slot of a voice with a sustain loop
// keeps none of its loop points: its tap ends at the sample's end showing
// none.
TEST(AudioDiag, AnAttachmentVoiceEndsWithNoLoopPointsOfTheLastVoice) {
    const std::string out = run_child("AudioDiagChild.AttachmentAfterALoopedVoice", "M2_AUDIO_START_DIAG=1");
    EXPECT_NE(out.find("[voice-life] n=1 start vid=0 sid=1 total=4 pos=0 tap=0 rate=1 loop=1 lb=1 le=3 sus=1 sb=1 "
                       "se=3 "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[voice-life] n=2 tap-eof vid=0 sid=1 total=4 pos=0 tap=4 rate=1 loop=0 lb=0 le=0 sus=0 sb=0 "
                       "se=0 rel=0 rb=0 re=0 tap_done=1\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(count(out, " tap-eof "), 1u) << out;
}

TEST(AudioDiagChild, ReleaseInTheMix) {
    if (!std::getenv("TESSEL_AUDIO_CHILD")) GTEST_SKIP() << "run as a child";
    AudioShim a;
    const uint32_t sid = start_sustained_voice(a);
    m2_host_audio_release_voice(0);
    int16_t out[8] = {};
    a.mix_into(out, 4);
    m2_host_audio_start_voice_indexed(sid, 0);
    a.shutdown();
}

// A release waits for the pass through the sustain loop; the mix logs the
// moment it takes it, at the sustain end.
TEST(AudioDiag, AReleaseTakenInTheMixIsLogged) {
    const std::string out = run_child("AudioDiagChild.ReleaseInTheMix", "M2_AUDIO_START_DIAG=1");
    EXPECT_NE(out.find("[voice-life] n=2 release vid=0 "), std::string::npos) << out;
    EXPECT_NE(out.find("[voice-life] n=3 release-apply vid=0 sid=1 total=4 pos=3 "), std::string::npos) << out;
    EXPECT_EQ(count(out, " release-apply "), 1u) << out;
    // A voice started without a loop logs none.
    EXPECT_NE(out.find("[voice-life] n=4 start vid=0 sid=1 total=4 pos=0 tap=0 rate=1 loop=0 lb=0 le=0 sus=0 sb=0 "
                       "se=0 rel=0 rb=0 re=0 tap_done=0\n"),
              std::string::npos)
        << out;
}

TEST(AudioDiagChild, Reports) {
    if (!std::getenv("TESSEL_AUDIO_CHILD")) GTEST_SKIP() << "run as a child";
    AudioShim a;
    a.init(false, true);
    const int16_t s[2] = {1000, -1000};
    m2_host_audio_start_voice_indexed(m2_host_audio_add_sample(s, 1), 1);
    // Each DSPP frame sounds on one side only: (100, 0), then (0, -100).
    std::vector<int16_t> push(2 * 735, 0);
    for (size_t f = 0; f < 735; ++f) push[2 * f + (f & 1)] = (f & 1) ? -100 : 100;
    for (int tick = 0; tick < 601; ++tick) {  // ten seconds and a tick
        m2_host_audio_push_dspp_frames(push.data(), 735);
        a.diagnostic_tick();
    }
    a.shutdown();
}

TEST(AudioDiag, MixWindowDsppAndBufferReports) {
    const std::string out = run_child("AudioDiagChild.Reports", "M2_AUDIO_START_DIAG=1 M2_AUDIO_BUFFER_DIAG=");
    EXPECT_NE(out.find("[audio-mix] w=0 frames=44100 music(nz=0 pk=0) voices(nz=44100 pk=1000) cbd2(nz=0 pk=0) "
                       "dspp(nz=44100 pk=100) final(nz=44100 pk=1100) voices_active=1 "
                       "direct_at_end=0:sid1:att0:rate1:gain1:loop1\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(count(out, "[audio-mix] "), 10u);
    // Each window starts afresh: the tenth counts its own 44,100 frames.
    EXPECT_NE(out.find("[audio-mix] w=9 frames=44100 music(nz=0 pk=0) voices(nz=44100 pk=1000) cbd2(nz=0 pk=0) "
                       "dspp(nz=44100 pk=100) final(nz=44100 pk=1100) voices_active=1 "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[audio-dspp] mixer drained=441000 pushed=441000 dropped=0 nonzero_frames=220500 fifo=0\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(count(out, "[audio-dspp] "), 1u) << "one line each 441,000 frames drained";
    EXPECT_NE(out.find("[audio-buffer] rendered=44100 empty=0 fifo=0 pushed=44100 drained=44100 callback=735\n"),
              std::string::npos)
        << out;
    // One buffer line a second of output, not one a callback: the next at
    // the end of the second second.
    EXPECT_NE(out.find("[audio-buffer] rendered=88200 "), std::string::npos) << out;
    EXPECT_EQ(count(out, "[audio-buffer] "), 10u) << out;
    // Without the switches: none of these lines.
    const std::string quiet = run_child("AudioDiagChild.Reports", "");
    EXPECT_EQ(quiet.find("[audio-mix]"), std::string::npos);
    EXPECT_EQ(quiet.find("[audio-dspp]"), std::string::npos);
    EXPECT_EQ(quiet.find("[audio-buffer]"), std::string::npos);
}

TEST(AudioDiagChild, TappedAndPausedVoices) {
    if (!std::getenv("TESSEL_AUDIO_CHILD")) GTEST_SKIP() << "run as a child";
    AudioShim a;
    a.init(false, true);
    const int16_t s[2] = {1000, -1000};
    const uint32_t sid = m2_host_audio_add_sample(s, 1);
    for (int v = 0; v < 3; ++v) m2_host_audio_start_voice_indexed(sid, 1);
    m2_host_audio_set_voice_direct(1, 0);
    m2_host_audio_pause_voice(2);
    for (int tick = 0; tick < 60; ++tick) a.diagnostic_tick();
    a.shutdown();
}

// The mix window names only the voices it plays itself at its end: a
// tapped voice and a paused one are active but not direct.
TEST(AudioDiag, TheMixWindowListsOnlyTheDirectVoicesThatPlay) {
    const std::string out = run_child("AudioDiagChild.TappedAndPausedVoices", "M2_AUDIO_START_DIAG=1");
    EXPECT_NE(out.find(" voices_active=3 direct_at_end=0:sid1:att0:rate1:gain1:loop1\n"), std::string::npos) << out;
}

TEST(AudioDiagChild, ShortPushes) {
    if (!std::getenv("TESSEL_AUDIO_CHILD")) GTEST_SKIP() << "run as a child";
    AudioShim a;
    a.init(false, true);
    const std::vector<int16_t> push(2 * 700, 100);
    for (int tick = 0; tick < 60; ++tick) {
        m2_host_audio_push_dspp_frames(push.data(), 700);
        a.diagnostic_tick();
    }
    a.shutdown();
}

// Frames a callback renders past what the ring held count as empty.
TEST(AudioDiag, BufferReportCountsTheEmptyFrames) {
    const std::string out = run_child("AudioDiagChild.ShortPushes", "M2_AUDIO_BUFFER_DIAG=1");
    EXPECT_NE(out.find("[audio-buffer] rendered=44100 empty=2100 fifo=0 pushed=42000 drained=42000 callback=735\n"),
              std::string::npos)
        << out;
}

TEST(AudioDiagChild, NoDsppFrames) {
    if (!std::getenv("TESSEL_AUDIO_CHILD")) GTEST_SKIP() << "run as a child";
    AudioShim a;
    a.init(false, true);
    const int16_t s[2] = {1000, -1000};
    m2_host_audio_start_voice_indexed(m2_host_audio_add_sample(s, 1), 1);
    for (int tick = 0; tick < 180; ++tick) a.diagnostic_tick();
    a.shutdown();
}

// The buffer line speaks of the DSPP's frames: none while it never pushed
// one, however much is rendered.
TEST(AudioDiag, NoBufferReportBeforeTheFirstDsppFrames) {
    const std::string out = run_child("AudioDiagChild.NoDsppFrames", "M2_AUDIO_START_DIAG=1 M2_AUDIO_BUFFER_DIAG=1");
    EXPECT_EQ(count(out, "[audio-mix] "), 3u) << out;
    EXPECT_EQ(out.find("[audio-buffer]"), std::string::npos) << out;
}

// Mix windows past the 512th print nothing; DSPP reports come at each
// further 441,000 frames drained.
TEST(AudioDiagChild, ReportSteps) {
    if (!std::getenv("TESSEL_AUDIO_CHILD")) GTEST_SKIP() << "run as a child";
    AudioShim a;
    const int32_t silent[5][2] = {};
    for (uint64_t f = 0; f < 513ull * 44100; ++f) mix_window_frame(a, silent);
    for (const uint64_t drained : {440999ull, 441000ull, 881999ull, 882000ull}) {
        a.dspp_drained = drained;
        std::printf("at %llu\n", static_cast<unsigned long long>(drained));
        dspp_report_check(a);
    }
}

TEST(AudioDiag, WindowLinesStopAfter512AndDsppLinesStepBy441000) {
    const std::string out = run_child("AudioDiagChild.ReportSteps", "M2_AUDIO_START_DIAG=1");
    EXPECT_EQ(count(out, "[audio-mix] "), 512u);
    EXPECT_NE(out.find("[audio-mix] w=511 frames=44100 "), std::string::npos) << out.substr(0, 400);
    EXPECT_NE(out.find("at 440999\nat 441000\n[audio-dspp] mixer drained=441000 pushed=0 dropped=0 nonzero_frames=0 "
                       "fifo=0\nat 881999\nat 882000\n[audio-dspp] mixer drained=882000 "),
              std::string::npos)
        << out.substr(out.size() > 600 ? out.size() - 600 : 0);
}

// A second of frames in which every other frame sounds, each source with
// its own peak (taken from either side, either sign). The row after the
// five sources holds loud values that must not count anywhere.
TEST(AudioDiagChild, FiveSourcesOnly) {
    if (!std::getenv("TESSEL_AUDIO_CHILD")) GTEST_SKIP() << "run as a child";
    AudioShim a;
    const int32_t sounding[6][2] = {{3, -5}, {0, 0}, {-9, 2}, {0, 4}, {11, -11}, {30000, -30000}};
    const int32_t silent[6][2] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {30000, 30000}};
    for (int f = 0; f < 44100; ++f) mix_window_frame(a, f % 2 ? silent : sounding);
    std::printf("mixed\n");
}

TEST(AudioDiag, TheMixWindowCountsTheFiveSourcesOnly) {
    const std::string out = run_child("AudioDiagChild.FiveSourcesOnly", "");
    EXPECT_NE(out.find("[audio-mix] w=0 frames=44100 music(nz=22050 pk=5) voices(nz=0 pk=0) cbd2(nz=22050 pk=9) "
                       "dspp(nz=22050 pk=4) final(nz=22050 pk=11) voices_active=0 direct_at_end=none\nmixed\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(count(out, "[audio-mix] "), 1u) << out;
}

// Without the diagnostic clock the tick mixes nothing: a stream's segment
// stays unplayed until the clock is on.
TEST(AudioDiag, TheTickMixesOnlyOnTheDiagnosticClock) {
    AudioShim a;
    const uint8_t d[2] = {0x10, 0x10};
    ASSERT_EQ(a.start_cbd2_stream(1, 7, d, 2, 1.0f), 1);
    uint32_t done = 0;
    a.diagnostic_tick();
    EXPECT_FALSE(a.pop_attachment_completion(&done));
    a.diagnostic_clock = true;
    a.diagnostic_tick();
    ASSERT_TRUE(a.pop_attachment_completion(&done));
    EXPECT_EQ(done, 7u);
}

// A second of mono music at half scale; empty without an encoder.
std::vector<uint8_t> steady_music() {
    OggSpec spec;
    spec.channels = 1;
    spec.frames = 44100;
    spec.signal = [](int, int) { return 0.5f; };
    return make_ogg(spec);
}

TEST(AudioDiagChild, MusicWindow) {
    if (!std::getenv("TESSEL_AUDIO_CHILD")) GTEST_SKIP() << "run as a child";
    const std::vector<uint8_t> bytes = steady_music();
    if (bytes.empty()) return;
    testbed::TempDir dir;
    AudioShim a;
    a.init(false, true);
    if (!a.music_open(dir.write_file("steady.ogg", bytes))) return;
    a.music_play(true);
    for (int tick = 0; tick < 61; ++tick) a.diagnostic_tick();
    a.shutdown();
}

// The window line counts the music's sounding frames and its peak.
TEST(AudioDiag, MixWindowCountsTheMusic) {
    if (steady_music().empty()) GTEST_SKIP() << "no Vorbis encoder";
    const std::string out = run_child("AudioDiagChild.MusicWindow", "M2_AUDIO_START_DIAG=1");
    const size_t at = out.find("[audio-mix] w=0 frames=44100 music(nz=");
    ASSERT_NE(at, std::string::npos) << out;
    unsigned long long nz = 0;
    int pk = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "[audio-mix] w=0 frames=44100 music(nz=%llu pk=%d)", &nz, &pk), 2) << out;
    EXPECT_GT(nz, 40000u) << out;
    EXPECT_GT(pk, 8000) << "half scale at the music's gain";
    EXPECT_LT(pk, 12000);
    EXPECT_NE(out.find(" voices(nz=0 pk=0) cbd2(nz=0 pk=0) dspp(nz=0 pk=0) final(nz="), std::string::npos) << out;
}

// ---- native audio-folio shims ---------------------------------------------------

TEST(AudioFolioShims, StartAttachmentTakesAFreshSlotOrOnlyLogs) {
    AudioShim a;
    ::testing::internal::CaptureStdout();
    a.init(false, true);
    const Frames s = {500, 500, 700, 700};
    const uint32_t sid = m2_host_audio_add_sample(s.data(), 2);
    // Slot 0 left paused and at rate 0 by its last voice.
    {
        std::lock_guard lk(a.voices[0].mutex);
        a.voices[0].paused = true;
        a.voices[0].rate = 0.0;
        a.voices[0].gain = 0.25f;
        a.voices[0].tap_done = true;
        a.voices[0].attachment_id = 0x77;
    }
    const M2StartAttachmentRecord rec{sid, 1};
    EXPECT_EQ(m2_StartAttachment(&rec), 0);
    EXPECT_EQ(m2_host_audio_voice_attachment(0), 0u) << "no attachment is bound";
    {
        std::lock_guard lk(a.voices[0].mutex);
        EXPECT_FALSE(a.voices[0].tap_done) << "the new voice's tap starts unfinished";
    }
    int16_t out[4] = {};
    a.mix_into(out, 2);
    EXPECT_EQ(out[0], 500);
    EXPECT_EQ(out[2], 700) << "the new voice moves on at rate 1";
    for (uint32_t i = 1; i < kVoiceCount; ++i) ASSERT_EQ(m2_host_audio_start_voice_indexed(sid, 1), static_cast<int>(i));
    EXPECT_EQ(m2_StartAttachment(&rec), 0);
    EXPECT_EQ(m2_StartAttachment(nullptr), 0);
    const std::string log = ::testing::internal::GetCapturedStdout();
    char want[128];
    std::snprintf(want, sizeof want, "[audio] StartAttachment(%p) [no voice — logged only]\n",
                  static_cast<const void*>(&rec));
    EXPECT_NE(log.find(want), std::string::npos) << log;
    std::snprintf(want, sizeof want, "[audio] StartAttachment(%p)\n", static_cast<const void*>(nullptr));
    EXPECT_NE(log.find(want), std::string::npos) << log;
    a.shutdown();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(m2_StartAttachment(&rec), 0);
    EXPECT_EQ(m2_ReadKnobPart(0x12, nullptr), 0.0f);
    EXPECT_EQ(m2_ConnectInstrumentParts(1, "Output", 2, nullptr), 0);
    const std::string none = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(none.find(" [no voice — logged only]\n"), std::string::npos);
    EXPECT_NE(none.find("[audio] ReadKnobPart(00000012, '?')\n"), std::string::npos);
    EXPECT_NE(none.find("[audio] ConnectInstrumentParts(00000001 'Output', 00000002 '?')\n"), std::string::npos);
}

// A looping attachment voice runs over its whole sample and wraps at its
// end, in the mix and on its tap cursor alike; without the loop it ends.
TEST(AudioFolioShims, ALoopingAttachmentWrapsAtTheSampleEnd) {
    AudioShim a;
    ::testing::internal::CaptureStdout();
    a.init(false, true);
    const Frames s = {500, -500, 700, -700};
    const uint32_t sid = m2_host_audio_add_sample(s.data(), 2);
    const M2StartAttachmentRecord looped{sid, 1}, once{sid, 0};
    EXPECT_EQ(m2_StartAttachment(&looped), 0);
    Frames out(10, 0);
    a.mix_into(out.data(), 5);
    EXPECT_EQ(out, (Frames{500, -500, 700, -700, 500, -500, 700, -700, 500, -500}));
    Frames tap;
    for (int i = 0; i < 5; ++i) {
        int16_t l = 0, r = 0;
        ASSERT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 1) << i;
        tap.push_back(l);
    }
    EXPECT_EQ(tap, (Frames{500, 700, 500, 700, 500}));
    m2_host_audio_stop_voice(0);
    EXPECT_EQ(m2_StartAttachment(&once), 0);
    out.assign(6, 0);
    a.mix_into(out.data(), 3);
    EXPECT_EQ(out, (Frames{500, -500, 700, -700, 0, 0}));
    (void)::testing::internal::GetCapturedStdout();
    a.shutdown();
}

// A slot whose last voice stopped mid-sample, inside a loop region, with a
// release pending and its tap cut off still starts the attachment at frame 0
// and loops the whole sample, in the mix and at the tap alike.
TEST(AudioFolioShims, AnAttachmentKeepsNothingOfTheSlotsLastVoice) {
    AudioShim a;
    ::testing::internal::CaptureStdout();
    a.init(false, true);
    const Frames s = {100, -100, 200, -200, 300, -300};
    const uint32_t sid = m2_host_audio_add_sample(s.data(), 3);
    {
        Voice& v = a.voices[0];
        std::lock_guard lk(v.mutex);
        v.pos = v.tap_pos = 1.0;
        v.loop_begin = v.tap_loop_begin = v.sustain_begin = v.release_begin = 1;
        v.loop_end = v.tap_loop_end = v.sustain_end = v.release_end = 2;
        v.sustain_valid = v.release_valid = true;
        v.released = false;
        v.release_pending = v.tap_release_pending = true;
        v.direct = false;
    }
    const M2StartAttachmentRecord looped{sid, 1};
    ASSERT_EQ(m2_StartAttachment(&looped), 0);
    Frames out(14, 0);
    a.mix_into(out.data(), 7);
    EXPECT_EQ(out, (Frames{100, -100, 200, -200, 300, -300, 100, -100, 200, -200, 300, -300, 100, -100}));
    Frames tap;
    for (int i = 0; i < 7; ++i) {
        int16_t l = 0, r = 0;
        ASSERT_EQ(m2_host_audio_voice_tap_frame(0, &l, &r), 1) << i;
        tap.push_back(l);
        tap.push_back(r);
    }
    EXPECT_EQ(tap, out);
    // It has no sustain loop of its own: a release leaves it looping on.
    EXPECT_EQ(m2_host_audio_release_voice(0), 0);
    out.assign(6, 0);
    a.mix_into(out.data(), 3);
    EXPECT_EQ(out, (Frames{200, -200, 300, -300, 100, -100}));
    (void)::testing::internal::GetCapturedStdout();
    a.shutdown();
}

// An attachment voice holds its sample: a release while it plays keeps the
// data until the voice ends, and a second voice on the same sample keeps it
// past the first one's end.
TEST(AudioFolioShims, AnAttachmentVoiceHoldsItsSampleUntilItEnds) {
    AudioShim a;
    ::testing::internal::CaptureStdout();
    a.init(false, true);
    const Frames s = {500, -500, 700, -700};
    const uint32_t sid = m2_host_audio_add_sample(s.data(), 2);
    const M2StartAttachmentRecord once{sid, 0};
    ASSERT_EQ(m2_StartAttachment(&once), 0);
    ASSERT_EQ(m2_StartAttachment(&once), 0);
    m2_host_audio_stop_voice(0);
    EXPECT_EQ(m2_host_audio_release_sample(sid), 0);
    EXPECT_EQ(a.samples[sid - 1].size(), 4u) << "the second voice still plays it";
    Frames out(4, 0);
    a.mix_into(out.data(), 2);
    EXPECT_TRUE(a.samples[sid - 1].empty()) << "freed once its last voice ended";
    (void)::testing::internal::GetCapturedStdout();
    a.shutdown();
}

// The five native entries sit at their audio-folio ordinals in the selector
// table; the ones that only log answer 0 and name what they were given.
TEST(AudioFolioShims, EntriesSitAtTheirOrdinalsAndLogTheirCalls) {
    const struct {
        uint32_t ordinal;
        M2FolioEntry entry;
    } entries[] = {{51, reinterpret_cast<M2FolioEntry>(&m2_LinkAttachments)},
                   {54, reinterpret_cast<M2FolioEntry>(&m2_StartAttachment)},
                   {57, reinterpret_cast<M2FolioEntry>(&m2_ConnectInstrumentParts)},
                   {60, reinterpret_cast<M2FolioEntry>(&m2_ReadKnobPart)},
                   {68, reinterpret_cast<M2FolioEntry>(&m2_ReleaseInstrument)}};
    ::testing::internal::CaptureStdout();
    for (const auto& e : entries) EXPECT_EQ(m2_selector_lookup(6, e.ordinal), e.entry) << e.ordinal;
    (void)::testing::internal::GetCapturedStdout();

    int where = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(m2_LinkAttachments(&where, 0x1234), 0);
    EXPECT_EQ(m2_ReleaseInstrument(0xABCD), 0);
    EXPECT_EQ(m2_ReadKnobPart(0x56, "Amplitude"), 0.0f);
    const std::string log = ::testing::internal::GetCapturedStdout();
    char want[96];
    std::snprintf(want, sizeof want, "[audio] LinkAttachments(att=%p instr=00001234)\n", static_cast<void*>(&where));
    EXPECT_EQ(log, std::string(want) + "[audio] ReleaseInstrument(0000abcd)\n[audio] ReadKnobPart(00000056, 'Amplitude')\n");
}

}  // namespace
}  // namespace tessel::test
