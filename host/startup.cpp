#include "host/startup.h"

#include <SDL3/SDL.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "audio/folio/audio_folio.h"
#include "devices/fs/filesystem_shim.h"
#include "diagnostics/diagnostic_perf.h"
#include "diagnostics/trace.h"
#include "host/audio_steps.h"
#include "graphics/gl/clean_renderer.h"
#include "graphics/soft/soft_capture_backend.h"
#include "graphics/gl/gl_backend.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "host/input/broker_bridge.h"
#include "host/env_switch.h"
#include "host/input/event_broker.h"
#include "host/frame_loop.h"
#include "host/input/host_controls.h"
#include "host/host_services.h"
#include "host/platform/icon_search.h"
#include "host/input/input_map.h"
#include "host/renderer_choice.h"
#include "host/screenshots.h"
#include "host/input/sdl_adapter.h"
#include "host/settings.h"
#include "host/shutdown.h"
#include "host/platform/user_folders.h"
#include "runtime/folio_loader.h"
#include "runtime/guest_memory.h"

#include "host/game_root.h"
#include "host/platform/platform.h"

namespace tessel::host {

void startup_game_data(HostRun& run) {
    apply_game_data_search(run.cfg.game_data, run.cfg.root, is_shooter(run.boot));
}

void startup_banner(HostRun& run) {
    std::printf("=== ZOLT M2 guest host ===\n");
    const std::string root = platform::path_to_utf8(run.cfg.root);
    std::printf("[main] data root: %s%s\n", root.empty() ? "(not found)" : root.c_str(), "");
}

namespace {

volatile std::sig_atomic_t s_quit_requested = 0;
volatile int s_quit_flag = 0;

extern "C" void host_sigint_handler(int) {
    s_quit_requested = 1;
    s_quit_flag = 1;
}

// The frame loop's input: control ports, bindings, SDL polling and the
// host event ring.
class HostFrameInput final : public FrameInput {
public:
    HostFrameInput(input::InputMap& map, input::HostControls& controls, input::SdlInputAdapter& sdl,
                   EventBroker& broker, uint32_t controls_mode, bool analog_steering)
        : map_(map), controls_(controls), sdl_(sdl), broker_(broker), mode_(controls_mode),
          analog_(analog_steering) {}
    void begin_frame(bool shooter) override {
        map_.begin_frame();
        map_.shooter_active = shooter;
    }
    bool poll_sdl(bool drain_only) override {
        sdl_.poll_sdl(map_, controls_, drain_only);
        return sdl_.quit_requested;
    }
    void publish_port0() override {
        input::ControlPortState* p = map_.control_port(0);
        if (!p) return;
        if (mode_ == kControlsCustom) {
            m2_controls_publish(p->custom_analog[0], p->custom_analog[1], p->custom_analog[2], p->custom_analog[3]);
        } else if (mode_ == kControlsPatched || analog_) {
            m2_controls_publish(p->steer, 0.0f, p->throttle, p->brake);
        }
        m2_guest_input_set_cport_edges(p->buttons, p->pressed, p->stick_x, p->stick_y);
    }
    bool drain_broker() override { return drain_event_broker(broker_); }
    bool quit_requested() override { return map_.quit_requested; }
    void tick() override { map_.tick(); }

private:
    input::InputMap& map_;
    input::HostControls& controls_;
    input::SdlInputAdapter& sdl_;
    EventBroker& broker_;
    uint32_t mode_;
    bool analog_;
};

void sleep_us(long us) {
    timespec req{us / 1'000'000, (us % 1'000'000) * 1000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

// M2_RENDER_SCALE as a positive decimal whole number with nothing after it.
bool render_scale_requests_density() {
    const char* v = std::getenv("M2_RENDER_SCALE");
    if (!v || !*v) return false;
    for (const char* c = v; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    return std::strtol(v, nullptr, 10) > 0;
}

// Step 23, items 1 to 7: the window with its icon, aspect lock, display and
// fullscreen choices. Null when the window could not be created.
SDL_Window* create_host_window(const Config& cfg) {
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_WindowFlags flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE;
    if (render_scale_requests_density()) flags |= SDL_WINDOW_HIGH_PIXEL_DENSITY;
    SDL_Window* window = SDL_CreateWindow("ZOLT M2 — recomp host", cfg.width, cfg.height, flags);
    if (!window) {
        SDL_Log("window creation failed: %s", SDL_GetError());
        return nullptr;
    }
    // Icon: this SDL has no PNG loader, so only the platform's own icon
    // hook is applied.
    std::filesystem::path icon = platform::find_runtime_icon(platform::executable_dir());
    if (!icon.empty()) platform::apply_platform_app_icon(icon);

    if (SDL_SetWindowAspectRatio(window, 4.0f / 3.0f, 4.0f / 3.0f)) {
        std::printf("[video] window aspect locked to 4:3\n");
    } else {
        std::fprintf(stderr, "[video] window aspect lock unavailable: %s\n", SDL_GetError());
    }
    if (cfg.height > 0 && cfg.width * 3 != cfg.height * 4)
        std::fprintf(stderr, "[video] requested %dx%d is not the game's 4:3 aspect; the rendered image is stretched\n",
                     cfg.width, cfg.height);

    int count = 0;
    SDL_DisplayID* displays = SDL_GetDisplays(&count);
    if (displays && count > 0) {
        std::string list;
        for (int i = 0; i < count; ++i) {
            SDL_Rect r{0, 0, 0, 0};
            if (!SDL_GetDisplayBounds(displays[i], &r)) r = SDL_Rect{0, 0, 0, 0};
            const char* name = SDL_GetDisplayName(displays[i]);
            char buf[256];
            std::snprintf(buf, sizeof buf, "%s%d=%s(%dx%d@%d,%d)", i ? " " : "", i, name ? name : "?", r.w, r.h, r.x,
                          r.y);
            list += buf;
        }
        std::printf("[video] displays: %s\n", list.c_str());
        const char* idx_text = std::getenv("M2_DISPLAY_INDEX");
        if (idx_text && *idx_text) {
            long idx = std::strtol(idx_text, nullptr, 0);
            SDL_Rect r{};
            if (idx >= count) {
                std::fprintf(stderr,
                             "[video] M2_DISPLAY_INDEX=%d is out of range (0..%d); keeping the platform default\n",
                             static_cast<int>(idx), count - 1);
            } else if (idx >= 0 && SDL_GetDisplayBounds(displays[idx], &r)) {
                int x = r.x + (r.w - cfg.width) / 2;
                int y = r.y + (r.h - cfg.height) / 2;
                SDL_SetWindowPosition(window, x, y);
                const char* name = SDL_GetDisplayName(displays[idx]);
                std::printf("[video] window on display %d (%s) at %d,%d\n", static_cast<int>(idx), name ? name : "?",
                            x, y);
            }
        }
    }
    if (displays) SDL_free(displays);

    if (cfg.fullscreen || cfg.borderless_fullscreen) {
        bool exclusive = cfg.fullscreen && !cfg.borderless_fullscreen;
        if (exclusive) {
            const SDL_DisplayMode* mode = SDL_GetDesktopDisplayMode(SDL_GetDisplayForWindow(window));
            if (!mode || !SDL_SetWindowFullscreenMode(window, mode)) {
                std::fprintf(stderr, "[video] exclusive fullscreen unavailable (%s); using borderless fullscreen\n",
                             SDL_GetError());
                exclusive = false;
            }
        }
        if (!exclusive) SDL_SetWindowFullscreenMode(window, nullptr);
        if (SDL_SetWindowFullscreen(window, true)) {
            SDL_SyncWindow(window);
            SDL_HideCursor();
            int pw = 0, ph = 0;
            SDL_GetWindowSizeInPixels(window, &pw, &ph);
            std::printf("[video] %s fullscreen %dx%d px\n", exclusive ? "exclusive" : "borderless", pw, ph);
        } else {
            std::fprintf(stderr, "[video] fullscreen failed: %s; staying windowed\n", SDL_GetError());
        }
    }
    return window;
}

// Step 23, items 9 and 10: the OpenGL strings and the swap interval.
void report_gl_and_swap(const Config& cfg) {
    if (SDL_GL_GetCurrentContext()) {
        using GetString = const unsigned char* (*)(unsigned);
        auto get = reinterpret_cast<GetString>(SDL_GL_GetProcAddress("glGetString"));
        const unsigned char* renderer = get ? get(0x1F01) : nullptr;  // GL_RENDERER
        const unsigned char* vendor = get ? get(0x1F00) : nullptr;    // GL_VENDOR
        std::printf("[gpu] OpenGL renderer: %s (%s)\n", renderer ? reinterpret_cast<const char*>(renderer) : "",
                    vendor ? reinterpret_cast<const char*>(vendor) : "");
    }
    const char* si = std::getenv("M2_GL_SWAP_INTERVAL");
    int interval = si ? std::atoi(si) : (cfg.vbl_paced_swap ? 0 : 1);
    SDL_GL_SetSwapInterval(interval);
}

void fill_renderer_factories() {
    RendererFactories& f = renderer_factories();
    if (!f.clean_renderer) f.clean_renderer = [] { return make_clean_renderer(); };
    if (!f.gl_backend) f.gl_backend = [] { return make_gl_backend(); };
    if (!f.soft_capture)
        f.soft_capture = [](int w, int h, const std::filesystem::path& dir) -> std::unique_ptr<ICelBlitterBackend> {
            return std::make_unique<SoftCaptureBackend>(w, h, dir);
        };
}

}  // namespace

int run_host(Config& cfg, BootApp boot) {
    HostRun run(cfg, boot);
    startup_game_data(run);

    // Step 2: performance accounting.
    if (perf::init(cfg.perf_file)) {
        if (cfg.perf_file.empty()) std::printf("[perf] enabled\n");
        else std::printf("[perf] enabled \xE2\x80\x94 report=%s\n", cfg.perf_file.c_str());
    }

    // Step 3: the trace, unless every trace option is at its default.
    bool evidence_ok = true;
    {
        trace::TraceConfig tc;
        tc.output_path = cfg.trace_file;
        tc.max_frames = cfg.trace_frames;
        tc.include_enter_exit = !cfg.trace_no_enter_exit;
        tc.to_stderr = cfg.trace_stderr;
        trace::parse_filter(cfg.trace_filter, tc.kinds);
        const bool wanted = !tc.output_path.empty() || tc.to_stderr || !tc.kinds.empty() || tc.max_frames != 0 ||
                            !tc.include_enter_exit;
        if (wanted) {
            if (trace::trace_init(tc)) {
                std::printf("[trace] harness active: file=%s frames=%u filter=%s no_enter_exit=%d\n",
                            tc.output_path.empty() ? "(none)" : tc.output_path.c_str(), tc.max_frames,
                            cfg.trace_filter.empty() ? "all" : cfg.trace_filter.c_str(),
                            cfg.trace_no_enter_exit ? 1 : 0);
            } else {
                std::fprintf(stderr, "[trace] requested trace could not be initialized: %s\n",
                             tc.output_path.empty() ? "(stderr)" : tc.output_path.c_str());
                evidence_ok = false;
            }
        }
    }
    // Step 4: input recorders. Not part of this build: a requested recording
    // or replay cannot start, which ends the run before the guest runs.
    if (!cfg.record_input.empty() || !cfg.replay_input.empty() || !cfg.record_broker.empty() ||
        !cfg.replay_broker.empty())
        evidence_ok = false;
    if (!evidence_ok) {
        std::fprintf(stderr,
                     "[main] requested input/broker evidence initialization failed; aborting before guest execution\n");
        return kExitOutput;
    }
    const bool replay_active = !cfg.replay_input.empty() || !cfg.replay_broker.empty();

    startup_banner(run);

    // Step 6: audio switches; a headless run with M2_FORCE_MIXER starts SDL's
    // audio now.
    if (cfg.headless && env::flag("M2_FORCE_MIXER") && !(SDL_WasInit(SDL_INIT_AUDIO) & SDL_INIT_AUDIO))
        SDL_InitSubSystem(SDL_INIT_AUDIO);
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    if (!cfg.headless && !SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_JOYSTICK)) {
        SDL_Log("SDL_Init failed: %s", SDL_GetError());
        return kExitSdl;
    }

    auto fs = std::make_unique<FilesystemShim>();
    fs->init(cfg.root);
    auto broker = std::make_unique<EventBroker>();
    std::memset(static_cast<void*>(broker.get()), 0, sizeof(EventBroker));
    broker->init(cfg.headless);
    HostAudio audio;
    startup_audio_output(audio, cfg);

    std::signal(SIGINT, host_sigint_handler);

    folio_install_all();
    input::input_shim_register();
    std::printf("[boot] ZuruzuZo-equivalent services ready\n");
    std::printf("[boot] game entry: recomp-linked libkorvane (game_data + game_text_*)\n");

    m2_controls_set_mode(cfg.controls_mode);
    m2_analog_steering_set_enabled(cfg.improved_analog_steering ? 1 : 0);
    m2_guest_set_controller_type(cfg.controls_mode == kControlsOriginal && cfg.controller_type ? 1 : 0);

    auto map = std::make_unique<input::InputMap>();
    for (uint8_t i = 0; i < 4; ++i)
        if (input::ControlPortState* p = map->control_port(i)) {
            p->stick_x = 128;
            p->stick_y = 128;
        }
    map->custom_mode = cfg.controls_mode == kControlsCustom;
    auto controls = std::make_unique<input::HostControls>();
    if (!replay_active) {
        if (!cfg.controls_profile.empty()) {
            std::string error;
            if (!controls->load(platform::path_from_utf8(cfg.controls_profile), error)) {
                std::fprintf(stderr, "[controls] %s\n", error.c_str());
                controls.reset();
                audio.release();
                fs.reset();
                return kExitConfig;
            }
        } else {
            controls->defaults();
        }
        if (!cfg.headless) controls->open_devices();
    }

    tessel::Config settings;
    std::filesystem::path settings_dir = input::launcher_settings_directory();
    settings.path = settings_dir.empty() ? std::filesystem::path("tessel.cfg") : settings_dir / "tessel.cfg";
    settings.load();

    input::broker_bridge_set_control_port(map->control_port(0));

    // Steps 21-23: window and renderer backend.
    fill_renderer_factories();
    SDL_Window* window = nullptr;
    std::unique_ptr<ICelBlitterBackend> backend;
    if (cfg.headless) {
        backend = make_headless_backend(renderer_factories(), cfg.width, cfg.height, cfg.capture_dir, cfg.screenshot,
                                        !cfg.control_socket.empty());
    } else {
        window = create_host_window(cfg);
        if (!window) {
            controls.reset();
            audio.release();
            fs.reset();
            return kExitSdl;
        }
        backend = make_windowed_backend(renderer_factories(), window, std::getenv("M2_GL_BACKEND"));
        report_gl_and_swap(cfg);
    }

    // Step 24: the command-list bridge on the backend; the guest's graphics
    // calls reach it from here on.
    backend->clt_target_persistence(env::on_unless_zero("M2_CLT_PERSIST_TARGET"));
    auto clt_bridge = std::make_unique<GuestCltBridge>(backend.get());
    FrameBridgeAdapter<GuestCltBridge> bridge_adapter(*clt_bridge, &seed_video_overlay_targets);
    FrameBridge* bridge = &bridge_adapter;

    // Step 25: diagnostic control sockets are not supported.
    if (!cfg.control_socket.empty()) {
        std::fprintf(stderr, "[control] %s\n", "diagnostic control sockets are not supported on this platform");
        clt_bridge.reset();
        backend.reset();
        controls.reset();
        audio.release();
        fs.reset();
        return kExitConfig;
    }

    // Step 27: pacing mode.
    bool paced = false, interactive = false;
    if (cfg.headless) {
        paced = !cfg.capture_dir.empty() || !cfg.screenshot.empty();
    } else if (!cfg.fast_forward) {
        paced = interactive = true;
    }
    if (paced && !interactive)
        std::printf("[gfx] capture pacing: guest frame permits, independent platform service\n");
    if (interactive) std::printf("[gfx] interactive pacing: guest frame permits, independent platform service\n");
    m2_guest_frame_pacing_set(paced ? 1 : 0);

    // Step 28: boot or restore.
    int32_t entry_rc = 0;
    if (!cfg.savestate_load.empty()) {
        std::printf("[boot] checkpoint load requested: preparing restore without guest boot task\n");
        entry_rc = m2_guest_prepare_restore();
        if (entry_rc != 0) std::fprintf(stderr, "[boot] checkpoint restore preparation failed rc=%d\n", entry_rc);
    } else {
        std::printf("[boot] calling m2_game_entry()\n");
        std::fflush(stdout);
        entry_rc = static_cast<int32_t>(m2_game_entry());
        std::printf("[boot] m2_game_entry returned rc=%d\n", entry_rc);
    }
    folio_set_guest_probe(&guest_registry_probe);
    folio_set_observed_probe(&guest_observed_probe);
    folio_set_name_source(is_shooter(run.boot));
    folio_print_report(stdout);
    std::printf("[guest] host observed handoff — StateDriver owns loop (frame pump starting)\n");
    start_audio_worker(audio, cfg);
    if (entry_rc != 0) {
        std::fprintf(stderr, "[boot] guest entry failed rc=%d; skipping the frame pump\n", entry_rc);
        run.set_exit_code(exit_code_for_entry(entry_rc));
    }
    if (!cfg.savestate_load.empty()) {
        std::fprintf(stderr, "[savestate] load FAILED %s: %s\n", cfg.savestate_load.c_str(),
                     "save states are not part of this build");
        run.set_exit_code(kExitGate);
    }

    // Step 33: pokes.
    for (const auto& [ea, value] : cfg.pokes) {
        PPCContext* ctx = m2_recomp_context();
        if (!ctx || !ctx->mem || ea > 0x10000000u - 4u) {
            std::fprintf(stderr, "[poke] failed ea=%#x OOB\n", ea);
            continue;
        }
        wr32(ctx, ea, value);
        std::printf("[poke] wrote ea=%#x val=%#x (%u)\n", ea, value, value);
    }

    std::printf("[guest] guest StateDriver owns application frames (host supplies VBL/input only)\n");
    {
        int32_t st = 0, status = 0;
        if (m2_guest_main_query(&st, &status) != 0) {
            std::fprintf(stderr, "[guest_gate] FAIL guest task not live at entry — boot failed\n");
            run.set_exit_code(kExitGate);
        }
    }

    ShotSink::instance().init();
    CarveDumpSink::instance().init_from_env();
    if (!cfg.headless) {
        const char* key = std::getenv("M2_SCREENSHOT_KEY");
        if (key && *key && std::strcmp(key, "0") != 0) {
            HotkeyShot& h = HotkeyShot::instance();
            h.dir = platform::get_env_path("M2_SCREENSHOT_ROOT");
            if (h.dir.empty()) h.dir = platform::default_screenshot_dir();
            h.enabled = true;
            std::printf("[hotkey-shot] F12 saves PNG screenshots to %s\n", platform::path_to_utf8(h.dir).c_str());
        }
    }
    std::fflush(stdout);

    // Step 41: the frame loop.
    ExitCode exit_code;
    exit_code.set(run.exit_code);
    FrameLoopOptions lo;
    lo.frames = cfg.frames;
    lo.headless = cfg.headless;
    lo.paced = paced;
    lo.interactive = interactive;
    lo.fast_forward = cfg.fast_forward;
    lo.vbl_paced_swap = cfg.vbl_paced_swap;
    lo.replay_active = replay_active;
    lo.screenshot = cfg.screenshot;
    lo.screenshot_frame = cfg.screenshot_frame;
    lo.audio = audio.shim.get();
    input::SdlInputAdapter sdl_input;
    HostFrameInput frame_input(*map, *controls, sdl_input, *broker, cfg.controls_mode, cfg.improved_analog_steering);
    FrameClock clock;
    FrameLoop loop(lo, backend.get(), bridge, &frame_input, &clock, exit_code, &s_quit_flag);
    int host_frames = 0;
    std::filesystem::path screenshot_pending = cfg.screenshot;
    if (entry_rc == 0) {
        FrameLoopResult r = loop.run();
        host_frames = r.host_frames;
        screenshot_pending = r.screenshot_pending;
    }

    // ---- Shutdown ----
    if (!screenshot_pending.empty()) {
        std::fprintf(stderr, "[screenshot] requested output %s was not written (frame %d not reached)\n",
                     platform::path_to_utf8(screenshot_pending).c_str(), cfg.screenshot_frame);
        exit_code.set(kExitOutput);
    }
    if (!cfg.capture_dir.empty()) {
        if (auto* soft = dynamic_cast<SoftCaptureBackend*>(backend.get()); soft && soft->output_failed()) {
            std::fprintf(stderr, "[capture] output error: %s\n", soft->last_error().c_str());
            exit_code.set(kExitOutput);
        }
    }
    loop.print_timing_summary();
    const uint32_t final_guest_frame = run_boot_gate(host_frames, exit_code, [](uint32_t ms) { sleep_us(static_cast<long>(ms) * 1000); });
    {
        int32_t st = 0, status = 0;
        if (m2_guest_main_query(&st, &status) == 0)
            std::printf("[guest] task state=%d (%s) status=%d\n", st, task_state_name(st), status);
    }
    if (!cfg.headless) settings.save();
    if (env::is_set("M2_OOB_COUNT"))
        std::printf("[guest] oob_traps=%llu (uncapped census)\n", static_cast<unsigned long long>(m2_oob_trap_total()));
    {
        uint64_t releases = 0, refusals = 0, pool = 0;
        backend->clt_target_pool(releases, refusals, pool);
        const BridgeStats st = clt_bridge->stats();
        auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
        std::printf("[gfx] guest CLT submitted=%llu dropped=%llu queue_full=%llu malformed=%llu unsupported=%llu "
                    "draws=%llu flow_jumps=%llu flow_pauses=%llu flow_external=%llu flow_refusals=%llu "
                    "flow_loops=%llu span_evictions=%llu fb_span_missing=%llu peak_queue=%llu peak_bytes=%llu "
                    "peak_pump=%llu te_ack_refusals=%llu target_releases=%llu target_refusals=%llu "
                    "target_pool=%llu backend=%s\n",
                    u(st.submitted), u(st.dropped), u(st.queue_full_drops), u(st.malformed), u(st.unsupported),
                    u(st.draws), u(st.flow_jumps), u(st.flow_pauses), u(st.flow_external), u(st.flow_refusals),
                    u(st.flow_loops), u(st.span_evictions), u(st.fb_span_missing), u(st.peak_queue),
                    u(st.peak_bytes), u(st.peak_pump), u(m2_guest_te_display_refusals()), u(releases),
                    u(refusals), u(pool), backend->name());
    }
    // The bridge lets go of the guest before the runtime shuts down, so no
    // guest thread can block on it while the host waits for that thread.
    clt_bridge->detach();
    clt_bridge->release_resources();
    stop_audio_worker(audio);
    folio_print_observed_report(stdout);
    if (!cfg.savestate_save.empty()) {
        std::fprintf(stderr, "[savestate] save FAILED %s: %s\n", cfg.savestate_save.c_str(),
                     "save states are not part of this build");
        exit_code.set(kExitGate);
    }
    m2_recomp_shutdown();
    std::printf("[boot] ran %d host frames — shutting down\n", host_frames);
    {
        perf::RunSummary summary;
        summary.backend = backend->name();
        summary.host_frames = static_cast<uint64_t>(host_frames);
        summary.guest_frames = final_guest_frame;
        const BridgeStats st = clt_bridge->stats();
        summary.clt_submitted = st.submitted;
        summary.clt_dropped = st.dropped;
        summary.clt_queue_full_drops = st.queue_full_drops;
        summary.clt_malformed = st.malformed;
        summary.clt_unsupported = st.unsupported;
        summary.clt_draws = st.draws;
        summary.clt_peak_queue = st.peak_queue;
        summary.clt_peak_bytes = st.peak_bytes;
        summary.clt_peak_pump = st.peak_pump;
        summary.headless = cfg.headless;
        summary.paced = paced;
        summary.fast_forward = cfg.fast_forward;
        if (!perf::finish(summary)) exit_code.set(kExitPerf);
    }

    if (backend->display_cel) {
        backend->cel_free(backend->display_cel);
        backend->display_cel = 0;
    }
    backend->presented_rgba.clear();
    backend->direct_display_rgba = nullptr;
    backend->direct_display_hash = 0;
    backend->display_cel_hash = 0;
    backend->display_cel_width = 0;
    backend->display_cel_height = 0;
    backend->shutdown();
    clt_bridge.reset();
    backend.reset();
    if (window) SDL_DestroyWindow(window);

    shutdown_audio_output(audio);
    broker->shutdown();
    fs->shutdown();
    trace::trace_shutdown();
    if (trace::trace_write_failed()) exit_code.set(kExitOutput);
    controls->close_devices();
    if (!cfg.headless) SDL_Quit();

    folio_exit_self_test();
    const int live = m2_guest_live_task_count();
    m2_guest_kernel_lock_diag_dump();
    m2_kernel_lock_diag_dump_pairs();
    m2_audio_graph_lock_diag_dump();
    std::fflush(stdout);
    std::fflush(stderr);
    if (live > 0) {
        std::fprintf(stderr, "[main] %d guest task(s) still live at exit — skipping host static teardown\n", live);
        std::fflush(nullptr);
        std::_Exit(exit_code.value());
    }
    return exit_code.value();
}

}  // namespace tessel::host
