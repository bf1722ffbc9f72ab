// Start-up and shutdown steps on their own: the window icon's decoding, and
// the end of SDL audio that a headless run started for a forced mixer.
#include <gtest/gtest.h>

#include <SDL3/SDL.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "audio/folio/audio_folio.h"
#include "host/audio_steps.h"
#include "host/input/input_map.h"
#include "diagnostics/input_recorder.h"
#include "diagnostics/trace.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "graphics/soft/soft_capture_backend.h"
#include "host/startup.h"
#include "runtime/recomp_entry.h"
#include "support/guest_testbed.h"
#include "support/input_recordings.h"
#include "support/recording_backend.h"
#include "support/sdl_audio_driver.h"

namespace fs = std::filesystem;
using namespace tessel::host;

namespace {

// A 2x1 RGBA PNG: an opaque red pixel, then a half-transparent blue one.
const uint8_t kPng2x1[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0xf4, 0x22, 0x7f, 0x8a, 0x00, 0x00, 0x00,
    0x0e, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0x00, 0x42, 0x0d, 0x00, 0x0f, 0x7a, 0x03,
    0x7e, 0x77, 0xe9, 0x7f, 0x97, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

void write_bytes(const fs::path& p, const uint8_t* bytes, size_t n) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
}

}  // namespace

TEST(StartupSteps, WindowIconIsDecodedFromPng) {
    tessel::testbed::TempDir dir;
    const fs::path icon = dir.path() / "icon.png";
    write_bytes(icon, kPng2x1, sizeof kPng2x1);
    int w = 0, h = 0;
    std::vector<uint8_t> rgba;
    std::string error;
    ASSERT_TRUE(load_window_icon(icon, w, h, rgba, error)) << error;
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 1);
    EXPECT_EQ(rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));

    // A cut file, text, an empty file and a missing one are refused with a reason.
    const fs::path bad = dir.path() / "bad.png";
    for (size_t n : {sizeof kPng2x1 - 20, size_t{8}, size_t{0}}) {
        write_bytes(bad, kPng2x1, n);
        error.clear();
        EXPECT_FALSE(load_window_icon(bad, w, h, rgba, error)) << n;
        EXPECT_FALSE(error.empty()) << n;
    }
    error.clear();
    EXPECT_FALSE(load_window_icon(dir.path() / "absent.png", w, h, rgba, error));
    EXPECT_FALSE(error.empty());

    // The size bound is checked before any byte is read: an empty file and a
    // valid PNG padded one byte past 16 MiB are both refused for their size.
    for (uintmax_t size : {uintmax_t{0}, (uintmax_t{16} << 20) + 1}) {
        SCOPED_TRACE(size);
        write_bytes(bad, kPng2x1, sizeof kPng2x1);
        fs::resize_file(bad, size);
        error.clear();
        EXPECT_FALSE(load_window_icon(bad, w, h, rgba, error));
        EXPECT_EQ(error, "empty or larger than 16 MiB");
    }
    // Exactly 16 MiB is within the bound: the padding after the end chunk is
    // read and the picture still decodes.
    write_bytes(bad, kPng2x1, sizeof kPng2x1);
    fs::resize_file(bad, uintmax_t{16} << 20);
    error.clear();
    EXPECT_TRUE(load_window_icon(bad, w, h, rgba, error)) << error;
}

// The controls mode picks the column port 0 is built through: the game's
// own column in the custom mode (menu confirm presses A, the pad's own A
// nothing), the pad column in the others. Every stick starts centred.
TEST(StartupSteps, ControlsModePicksThePortColumn) {
    using tessel::input::Action;
    struct Case {
        uint32_t mode;
        uint32_t confirm_bits, a_bits;
    } cases[] = {
        {kControlsOriginal, 0, tessel::input::pad::kA},
        {kControlsPatched, 0, tessel::input::pad::kA},
        {kControlsCustom, tessel::input::pad::kA, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        for (Action action : {Action::menu_confirm, Action::a}) {
            auto map = make_control_ports(c.mode);
            for (uint8_t i = 0; i < 4; ++i) {
                EXPECT_EQ(map->ports[i].stick_x, 128) << int(i);
                EXPECT_EQ(map->ports[i].stick_y, 128) << int(i);
            }
            std::array<float, tessel::input::kActionCount> levels{};
            levels[static_cast<size_t>(action)] = 1.0f;
            map->set_live_levels(levels);
            EXPECT_EQ(map->ports[0].buttons, action == Action::a ? c.a_bits : c.confirm_bits);
        }
    }
}

// What port 0 hands the control modes: the custom column's four values in the
// custom mode, steer/throttle/brake in the patched mode or with improved
// analog steering, nothing in the plain original mode.
TEST(StartupSteps, PortZeroControlsFollowTheMode) {
    tessel::input::ControlPortState port;
    port.steer = -0.5f;
    port.throttle = 0.75f;
    port.brake = 0.25f;
    const float custom[4] = {0.125f, -1.0f, 0.5f, 0.375f};
    for (int i = 0; i < 4; ++i) port.custom_analog[i] = custom[i];
    struct Case {
        uint32_t mode;
        bool analog, handed;
        float want[4];
    } cases[] = {
        {kControlsOriginal, false, false, {9, 9, 9, 9}},
        {kControlsOriginal, true, true, {-0.5f, 0.0f, 0.75f, 0.25f}},
        {kControlsPatched, false, true, {-0.5f, 0.0f, 0.75f, 0.25f}},
        {kControlsCustom, false, true, {0.125f, -1.0f, 0.5f, 0.375f}},
        {kControlsCustom, true, true, {0.125f, -1.0f, 0.5f, 0.375f}},
    };
    for (const Case& c : cases) {
        float got[5] = {9, 9, 9, 9, 9};  // the fifth shows a write past the four values
        EXPECT_EQ(port0_controls(port, c.mode, c.analog, got), c.handed) << c.mode << " " << c.analog;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], c.want[i]) << c.mode << " " << c.analog << " " << i;
        EXPECT_EQ(got[4], 9.0f) << c.mode << " " << c.analog;
    }
}

TEST(StartupSteps, HeadlessRunStopsTheSdlAudioItStarted) {
    setenv("SDL_AUDIO_DRIVER", "dummy", 0);
    tessel::host::Config cfg;
    cfg.headless = true;
    HostRun run(cfg, tessel::host::BootApp::Default);
    ASSERT_TRUE(SDL_InitSubSystem(SDL_INIT_AUDIO)) << SDL_GetError();
    run.sdl_audio_forced = true;
    shutdown_host_services(run);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO) & SDL_INIT_AUDIO, 0u);
    SDL_Quit();
}

// Each --poke writes its big-endian word into guest memory, in order; one
// whose word would not lie inside guest memory is said and skipped.
TEST(StartupSteps, PokesWriteTheirWordsInsideGuestMemoryOnly) {
    PPCContext* ctx = m2_recomp_context();
    ASSERT_TRUE(ctx && ctx->mem);
    tessel::host::Config cfg;
    cfg.pokes = {{0x1000, 0x11223344u}, {0x1000, 0xA1B2C3D4u}, {0x0FFFFFFCu, 0x55667788u}, {0x0FFFFFFDu, 9}};
    HostRun run(cfg, tessel::host::BootApp::Default);
    std::memset(ctx->mem + 0x1000, 0, 4);
    std::memset(ctx->mem + 0x0FFFFFFC, 0, 4);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    startup_pokes(run);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const uint8_t first[] = {0xA1, 0xB2, 0xC3, 0xD4}, last[] = {0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(std::memcmp(ctx->mem + 0x1000, first, 4), 0) << "the later poke of a word wins";
    EXPECT_EQ(std::memcmp(ctx->mem + 0x0FFFFFFC, last, 4), 0) << "the last whole word";
    EXPECT_NE(out.find("[poke] wrote ea=0xffffffc val=0x55667788 (1432778632)\n"), std::string::npos) << out;
    EXPECT_NE(err.find("[poke] failed ea=0xffffffd OOB\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("[poke] failed"), err.rfind("[poke] failed")) << err;
    std::memset(ctx->mem + 0x1000, 0, 4);
    std::memset(ctx->mem + 0x0FFFFFFC, 0, 4);
}

// The audio-clock worker rests only after a pump that mixed nothing; any
// other answer (mixed frames, or an error) sends it straight to the next pump.
namespace {
int32_t g_pumped = 0;
int g_rests = 0;
int32_t fake_pump() { return g_pumped; }
void fake_rest() { ++g_rests; }
}  // namespace

TEST(StartupSteps, AudioClockWorkerRestsOnlyAfterAnIdlePump) {
    for (const auto& [pumped, rests] : {std::pair{0, true}, std::pair{1, false}, std::pair{128, false}, std::pair{-1, false}}) {
        SCOPED_TRACE(pumped);
        g_pumped = pumped;
        g_rests = 0;
        EXPECT_EQ(tessel::host::audio_clock_turn(fake_pump, fake_rest), rests);
        EXPECT_EQ(g_rests, rests ? 1 : 0);
    }
}

// The DSPP audio-clock worker starts only in a windowed run whose mixer has
// a playback stream, with no control socket and the mixer not disabled; in
// every other run the DSPP stays on the per-tick pump and nothing is printed.
TEST(StartupSteps, AudioWorkerStartsOnlyForAWindowedRunWithAPlaybackStream) {
    struct Case {
        const char* name;
        const char* driver;
        bool headless;
        const char* control_socket;
        bool mixer_disabled;
        bool starts;
    } const cases[] = {
        {"windowed with a stream", "dummy", false, "", false, true},
        {"no playback device", "no-such-driver", false, "", false, false},
        {"headless", "dummy", true, "", false, false},
        {"control socket", "dummy", false, "/tmp/tessel-no-socket", false, false},
        {"mixer disabled", "dummy", false, "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const tessel::testbed::AudioDriver driver(c.driver);
        ASSERT_TRUE(driver.ok);
        HostAudio audio;
        audio.shim = std::make_unique<tessel::AudioShim>();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(audio.shim->init(false, false));
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(audio.shim->has_stream(), std::string(c.driver) == "dummy") << SDL_GetError();
        audio.mixer_disabled = c.mixer_disabled;
        tessel::host::Config cfg;
        cfg.headless = c.headless;
        cfg.control_socket = c.control_socket;

        testing::internal::CaptureStdout();
        start_audio_worker(audio, cfg);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(m2_guest_audio_async_dspp_enabled(), c.starts ? 1 : 0);
        EXPECT_EQ(audio.worker.joinable(), c.starts);
        if (c.starts) {
            EXPECT_EQ(out.rfind("[audio] DSPP startup playback reserve=", 0), 0u) << out;
            EXPECT_NE(out.find(" frames\n[audio] DSPP audio-clock worker active (128-frame bound)\n"),
                      std::string::npos)
                << out;
        } else {
            EXPECT_EQ(out, "");
        }
        stop_audio_worker(audio);
        EXPECT_FALSE(audio.worker.joinable());
        EXPECT_EQ(m2_guest_audio_async_dspp_enabled(), 0) << "the per-tick pump is back";
        audio.shim->shutdown();
    }
}

// A start-up that gives up ends every recording and replay it began, of the
// control ports and of the broker.
TEST(StartupSteps, StoppingTheRecordersEndsAllFour) {
    const auto recs = tessel::testbed::input_recordings::make("tessel_recorders");
    ASSERT_TRUE(recs.made);
    const fs::path& dir = recs.dir;
    tessel::trace::InputRecorder& rec = tessel::trace::input_recorder();

    testing::internal::CaptureStderr();
    ASSERT_TRUE(rec.start_replay(recs.input));
    ASSERT_TRUE(rec.start_broker_replay(recs.broker));
    ASSERT_TRUE(rec.start_recording((dir / "again.rec").string()));
    ASSERT_TRUE(rec.start_broker_recording((dir / "again_broker.rec").string()));
    tessel::host::Config cfg;
    HostRun run(cfg, tessel::host::BootApp::Default);
    stop_input_recorders(run);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(rec.recording());
    EXPECT_FALSE(rec.replaying());
    EXPECT_FALSE(rec.broker_recording());
    EXPECT_FALSE(rec.broker_replaying());
    fs::remove_all(dir);
}

// The run's figures reach the report at the end of the run; without a bridge
// its list counters are 0.
TEST(StartupSteps, ThePerformanceReportCarriesTheRunsFigures) {
    const fs::path file = fs::temp_directory_path() / ("tessel_perf_" + std::to_string(::getpid()) + ".json");
    tessel::host::Config cfg;
    cfg.perf_file = file.string();
    cfg.headless = true;
    HostRun run(cfg, tessel::host::BootApp::Default);
    run.host_frames = 7;
    run.last_guest_seq = 5;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(startup_perf_report(run));
    shutdown_perf_report(run);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[perf] enabled \xE2\x80\x94 report=" + file.string() + "\n"), std::string::npos) << out;
    std::ifstream in(file);
    const std::string doc((std::istreambuf_iterator<char>(in)), {});
    for (const char* want : {"\"backend\": \"unknown\",", "\"host_frames\": 7,", "\"guest_frames\": 5,",
                             "\"headless\": true,", "\"draws\": 0,"})
        EXPECT_NE(doc.find(want), std::string::npos) << want << "\n" << doc;
    EXPECT_EQ(run.exit_code.value(), 0);
    fs::remove(file);
}

// With a bridge, its list counters reach the report: here one list taken in
// and two refused at the door (no bytes; an empty list asking for no wait).
TEST(StartupSteps, ThePerformanceReportCarriesTheBridgesCounters) {
    const fs::path file = fs::temp_directory_path() / ("tessel_perf_bridge_" + std::to_string(::getpid()) + ".json");
    tessel::test::RecordingBackend backend;
    tessel::host::Config cfg;
    cfg.perf_file = file.string();
    HostRun run(cfg, tessel::host::BootApp::Default);
    run.clt_bridge = std::make_unique<tessel::GuestCltBridge>(&backend);
    run.clt_bridge->enqueue(0, tessel::kTeExecuteList, 0, 0x1000, 4, nullptr, nullptr, 0);
    run.clt_bridge->enqueue(0, tessel::kTeExecuteList, 0, 0x1000, 0, nullptr, nullptr, 0);
    const uint8_t list[8] = {0x10, 0x00, 0x80, 0x28, 0x00, 0x30, 0x00, 0x00};  // one register write
    run.clt_bridge->enqueue(0, tessel::kTeExecuteList, 0, 0x400000, sizeof list, list, nullptr, 0);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(startup_perf_report(run));
    shutdown_perf_report(run);
    testing::internal::GetCapturedStdout();
    run.clt_bridge.reset();
    std::ifstream in(file);
    const std::string doc((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(doc.find("\"submitted\": 1,\n    \"dropped\": 2,\n"), std::string::npos) << doc;
    EXPECT_EQ(run.exit_code.value(), 0);
    fs::remove(file);
}

// A capture whose frames could not be written is said at the end of the
// run with its first error, and the run ends with the output code.
TEST(StartupSteps, AFailedCaptureOutputIsSaidAtTheEnd) {
    const fs::path dir = fs::temp_directory_path() / ("tessel_capture_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "plain_file") << "x";
    tessel::host::Config cfg;
    cfg.headless = true;
    cfg.capture_dir = dir / "plain_file" / "frames";
    HostRun run(cfg, tessel::host::BootApp::Default);
    // No backend, and a capture backend that has written nothing yet: nothing to say.
    testing::internal::CaptureStderr();
    shutdown_report_outputs(run);
    run.backend = std::make_unique<tessel::SoftCaptureBackend>(2, 2, cfg.capture_dir);
    shutdown_report_outputs(run);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(run.exit_code.value(), 0);
    auto soft = std::make_unique<tessel::SoftCaptureBackend>(2, 2, cfg.capture_dir);
    soft->frame_begin(0, 0, 0);
    soft->frame_present();
    ASSERT_TRUE(soft->output_failed());
    const std::string error = soft->last_error();
    run.backend = std::move(soft);
    testing::internal::CaptureStderr();
    shutdown_report_outputs(run);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[capture] output error: " + error + "\n");
    EXPECT_EQ(run.exit_code.value(), tessel::kExitOutput);
    run.backend.reset();
    fs::remove_all(dir);
}

// A trace file alone is reason enough to start the trace.
TEST(StartupSteps, ATraceFileAloneStartsTheTrace) {
    const fs::path file = fs::temp_directory_path() / ("tessel_trace_" + std::to_string(::getpid()) + ".jsonl");
    tessel::host::Config cfg;
    cfg.trace_file = file.string();
    HostRun run(cfg, tessel::host::BootApp::Default);
    testing::internal::CaptureStdout();
    const bool started = startup_trace(run);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(started);
    EXPECT_TRUE(tessel::trace::trace_is_enabled());
    EXPECT_NE(out.find("[trace] harness active: file=" + file.string() + " frames=0 filter=all no_enter_exit=0\n"),
              std::string::npos)
        << out;
    tessel::trace::trace_shutdown();
    fs::remove(file);
}

// Each trace option alone is reason enough to start the trace, and reaches
// it; with every option at its default no trace starts.
TEST(StartupSteps, EachTraceOptionAloneStartsTheTraceWithIt) {
    using tessel::trace::EventKind;
    struct Case {
        const char* name;
        void (*set)(tessel::host::Config&);
        bool starts;
        bool to_stderr;
        uint32_t max_frames;
        bool include_enter_exit;
        std::vector<EventKind> kinds;
    };
    const Case cases[] = {
        {"defaults", [](tessel::host::Config&) {}, false, false, 0, true, {}},
        {"stderr", [](tessel::host::Config& c) { c.trace_stderr = true; }, true, true, 0, true, {}},
        {"frames", [](tessel::host::Config& c) { c.trace_frames = 1; }, true, false, 1, true, {}},
        {"no enter/exit", [](tessel::host::Config& c) { c.trace_no_enter_exit = true; }, true, false, 0, false, {}},
        {"filter", [](tessel::host::Config& c) { c.trace_filter = "input"; }, true, false, 0, true,
         {EventKind::input}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tessel::host::Config cfg;
        c.set(cfg);
        HostRun run(cfg, tessel::host::BootApp::Default);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_TRUE(startup_trace(run));
        const bool enabled = tessel::trace::trace_is_enabled();
        const tessel::trace::TraceConfig got = tessel::trace::trace_config();
        tessel::trace::trace_shutdown();
        testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(enabled, c.starts);
        EXPECT_EQ(out.find("[trace] harness active: ") == 0, c.starts) << out;
        if (!c.starts) continue;
        EXPECT_EQ(got.output_path, "");
        EXPECT_EQ(got.to_stderr, c.to_stderr);
        EXPECT_EQ(got.max_frames, c.max_frames);
        EXPECT_EQ(got.include_enter_exit, c.include_enter_exit);
        EXPECT_EQ(got.kinds, c.kinds);
    }
}

// The audio output as start-up makes it: a control socket gives the shim the
// diagnostic clock, and the mixer switch is taken from the environment.
TEST(StartupSteps, AudioOutputTakesTheClockAndTheMixerSwitch) {
    setenv("SDL_AUDIO_DRIVER", "dummy", 0);
    setenv("M2_DISABLE_MIXER", "1", 1);
    tessel::host::Config cfg;
    cfg.headless = true;
    cfg.control_socket = "/tmp/tessel-no-socket";
    HostAudio audio;
    testing::internal::CaptureStdout();
    startup_audio_output(audio, cfg);
    const std::string out = testing::internal::GetCapturedStdout();
    unsetenv("M2_DISABLE_MIXER");
    EXPECT_TRUE(audio.mixer_disabled);
    EXPECT_NE(out.find("[audio] diagnostic mixer disable active (M2_DISABLE_MIXER)\n"), std::string::npos) << out;
    ASSERT_NE(audio.shim, nullptr);
    EXPECT_TRUE(audio.shim->diagnostic_clock);
    shutdown_audio_output(audio);
}
