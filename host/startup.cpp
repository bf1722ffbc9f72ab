#include "host/startup.h"

#include <SDL3/SDL.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "audio/folio/audio_folio.h"
#include "diagnostics/input_recorder.h"
#include "diagnostics/savestate.h"
#include "devices/fs/filesystem_shim.h"
#include "diagnostics/diagnostic_control.h"
#include "graphics/gl/clean_renderer.h"
#include "graphics/soft/soft_capture_backend.h"
#include "graphics/gl/gl_backend.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "host/input/broker_bridge.h"
#include "base/env_switch.h"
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
#include "graphics/textures/png_decode.h"
#include "runtime/folio_loader.h"
#include "runtime/guest_memory.h"

#include "host/game_root.h"
#include "base/platform.h"

namespace tessel::host {

void startup_game_data(HostRun& run) {
    apply_game_data_search(run.cfg.game_data, run.cfg.root, is_shooter(run.boot));
}

bool folio_report_requested() { return env::flag("M2_FOLIO_REPORT"); }

void startup_banner(HostRun& run) {
    std::printf("=== ZOLT M2 guest host ===\n");
    const std::string root = platform::path_to_utf8(run.cfg.root);
    std::printf("[main] data root: %s%s\n", root.empty() ? "(not found)" : root.c_str(), "");
}

namespace {

// After SDL could not open video: how to run without a display.
void print_no_display_hint() {
    std::fprintf(stderr,
                 "[main] hint: no display could be opened; run with --headless, or set SDL_VIDEO_DRIVER=offscreen "
                 "to render without a window\n");
}

}  // namespace

bool port0_controls(const input::ControlPortState& port, uint32_t controls_mode, bool analog_steering,
                    float values[4]) {
    if (controls_mode == kControlsCustom) {
        for (int i = 0; i < 4; ++i) values[i] = port.custom_analog[i];
        return true;
    }
    if (controls_mode != kControlsPatched && !analog_steering) return false;
    values[0] = port.steer;
    values[1] = 0.0f;
    values[2] = port.throttle;
    values[3] = port.brake;
    return true;
}

std::unique_ptr<input::InputMap> make_control_ports(uint32_t controls_mode) {
    auto map = std::make_unique<input::InputMap>();
    for (uint8_t i = 0; i < 4; ++i)
        if (input::ControlPortState* p = map->control_port(i)) {
            p->stick_x = 128;
            p->stick_y = 128;
        }
    map->custom_mode = controls_mode == kControlsCustom;
    return map;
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
                   EventBroker& broker, uint32_t controls_mode, bool analog_steering, bool replay_by_host_time)
        : map_(map), controls_(controls), sdl_(sdl), broker_(broker), mode_(controls_mode),
          analog_(analog_steering), by_host_time_(replay_by_host_time) {}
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
        float v[4];
        if (port0_controls(*p, mode_, analog_, v)) m2_controls_publish(v[0], v[1], v[2], v[3]);
        m2_guest_input_set_cport_edges(p->buttons, p->pressed, p->stick_x, p->stick_y);
    }
    // The replays' due records go into port 0 and the event ring; the
    // frame's guest frame number is kept for the broker recording.
    void replay(uint32_t guest_seq) override {
        guest_seq_ = guest_seq;
        trace::InputRecorder& rec = trace::input_recorder();
        rec.replay_input_step(map_, guest_seq, by_host_time_);
        rec.replay_broker_step(broker_, guest_seq);
    }
    // A broker recording holds every event the frame takes from the ring, at
    // the guest frame its replay step ran for (a replay of it puts each one
    // back into the same frame).
    bool drain_broker() override {
        if (!trace::input_recorder().broker_recording()) return drain_event_broker(broker_);
        return drain_event_broker(
            broker_,
            [](const M2EventRecord& e, void* self) {
                const uint32_t frame = static_cast<HostFrameInput*>(self)->guest_seq_;
                trace::input_recorder().record_broker(e.what, e.x, e.y, e.data, frame);
            },
            this);
    }
    bool quit_requested() override { return map_.quit_requested; }
    void tick() override { map_.tick(); }

private:
    input::InputMap& map_;
    input::HostControls& controls_;
    input::SdlInputAdapter& sdl_;
    EventBroker& broker_;
    uint32_t mode_;
    bool analog_;
    bool by_host_time_;
    uint32_t guest_seq_ = 0;
};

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
        print_no_display_hint();
        return nullptr;
    }
    // Icon: the PNG the icon search finds, decoded here (this SDL has no PNG
    // loader), then the platform's own icon hook with the same file.
    std::filesystem::path icon = platform::find_runtime_icon(platform::executable_dir());
    if (!icon.empty()) {
        int w = 0, h = 0;
        std::vector<uint8_t> rgba;
        std::string error;
        if (load_window_icon(icon, w, h, rgba, error)) {
            if (SDL_Surface* surface = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_RGBA32, rgba.data(), w * 4)) {
                SDL_SetWindowIcon(window, surface);
                SDL_DestroySurface(surface);
            }
        } else {
            std::fprintf(stderr, "[video] window icon %s not used: %s\n", platform::path_to_utf8(icon).c_str(),
                         error.c_str());
        }
        platform::apply_platform_app_icon(icon);
    }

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

HostRun::HostRun(Config& c, BootApp b) : cfg(c), boot(b) {}
HostRun::~HostRun() = default;

bool load_window_icon(const std::filesystem::path& path, int& width, int& height, std::vector<uint8_t>& rgba,
                      std::string& error) {
    constexpr std::uintmax_t kMaxIconBytes = 16u << 20;
    constexpr int kMaxIconSide = 1024;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || size > kMaxIconBytes) {
        error = ec ? ec.message() : "empty or larger than 16 MiB";
        return false;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()))) {
        error = "unreadable";
        return false;
    }
    PngImage image;
    if (!decode_png_rgba(bytes.data(), bytes.size(), kMaxIconSide, image, error)) return false;
    width = image.width;
    height = image.height;
    rgba = std::move(image.rgba);
    return true;
}

void startup_pokes(HostRun& run) {
    for (const auto& [ea, value] : run.cfg.pokes) {
        PPCContext* ctx = m2_recomp_context();
        if (!ctx || !ctx->mem || ea > 0x10000000u - 4u) {
            std::fprintf(stderr, "[poke] failed ea=%#x OOB\n", ea);
            continue;
        }
        wr32(ctx, ea, value);
        std::printf("[poke] wrote ea=%#x val=%#x (%u)\n", ea, value, value);
    }
}

void startup_preview_driver(HostRun& run) { run.preview.start(); }

namespace {

// Step 6: a headless run with a forced mixer starts SDL's audio now (and
// shutdown stops it again).
void startup_audio_switches(HostRun& run) {
    if (run.cfg.headless && env::flag("M2_FORCE_MIXER") && !(SDL_WasInit(SDL_INIT_AUDIO) & SDL_INIT_AUDIO))
        run.sdl_audio_forced = SDL_InitSubSystem(SDL_INIT_AUDIO);
}

// Step 18: bindings. A profile that is refused ends the run (false); one
// that is too large to be a profile is reported and the defaults stay.
bool startup_bindings(HostRun& run) {
    const Config& cfg = run.cfg;
    run.controls = std::make_unique<input::HostControls>();
    if (run.replay_active) return true;
    run.controls->defaults();
    if (!cfg.controls_profile.empty()) {
        std::string error;
        const input::ProfileLoad r = run.controls->load_profile(platform::path_from_utf8(cfg.controls_profile), error);
        if (r != input::ProfileLoad::loaded) {
            std::fprintf(stderr, "[controls] %s\n", error.c_str());
            if (r == input::ProfileLoad::refused) return false;
            std::fprintf(stderr, "[controls] continuing with the default bindings\n");
        }
    }
    if (!cfg.headless) run.controls->open_devices();
    return true;
}

// Steps 21 to 23: the window (windowed runs) and the renderer backend.
bool startup_window_and_backend(HostRun& run) {
    const Config& cfg = run.cfg;
    fill_renderer_factories();
    if (cfg.headless) {
        run.backend = make_headless_backend(renderer_factories(), cfg.width, cfg.height, cfg.capture_dir,
                                            cfg.screenshot, !cfg.control_socket.empty());
        if (auto* soft = dynamic_cast<SoftCaptureBackend*>(run.backend.get()))
            soft->set_capture_frames(cfg.capture_frames);
        return true;
    }
    run.window = create_host_window(cfg);
    if (!run.window) return false;
    run.backend = make_windowed_backend(renderer_factories(), run.window, std::getenv("M2_GL_BACKEND"));
    report_gl_and_swap(cfg);
    return true;
}

// Step 27: pacing mode.
void startup_pacing(HostRun& run) {
    const Config& cfg = run.cfg;
    // A windowed run with a capture folder, or with --paced, is paced as a
    // headless capture is, so its OpenGL renderer draws the frames a headless
    // capture draws and a state it saves is at the same guest frame.
    const bool windowed_capture = !cfg.headless && (!cfg.capture_dir.empty() || cfg.paced);
    if (cfg.headless) {
        run.paced = !cfg.capture_dir.empty() || !cfg.screenshot.empty() || run.control != nullptr || cfg.paced;
    } else if (windowed_capture) {
        run.paced = true;
    } else if (!cfg.fast_forward) {
        run.paced = run.interactive = true;
    }
    if (run.paced && !run.interactive)
        std::printf("[gfx] capture pacing: guest frame permits, independent platform service\n");
    if (run.interactive) std::printf("[gfx] interactive pacing: guest frame permits, independent platform service\n");
    m2_guest_frame_pacing_set(run.paced ? 1 : 0);
    // A headless run paced by frames or driven by a replay is exact: the
    // guest's timers and clock follow the VBLs, not the host's wall clock,
    // so a loaded machine gives the same frames, only later. A windowed run
    // keeps real time, but for one paced as a capture.
    const bool frame_clock = (cfg.headless || windowed_capture) && (run.paced || run.replay_active);
    m2k_set_frame_clock(frame_clock ? 1 : 0);
    if (frame_clock) std::printf("[gfx] frame clock: guest timers follow the VBLs\n");
}

// Steps 28 and 29: boot or restore preparation, then the folio registry.
void startup_guest(HostRun& run) {
    const Config& cfg = run.cfg;
    if (!cfg.savestate_load.empty()) {
        std::printf("[boot] checkpoint load requested: preparing restore without guest boot task\n");
        run.entry_rc = m2_guest_prepare_restore();
        if (run.entry_rc != 0) std::fprintf(stderr, "[boot] checkpoint restore preparation failed rc=%d\n", run.entry_rc);
    } else {
        std::printf("[boot] calling m2_game_entry()\n");
        std::fflush(stdout);
        run.entry_rc = static_cast<int32_t>(m2_game_entry());
        std::printf("[boot] m2_game_entry returned rc=%d\n", run.entry_rc);
    }
    folio_set_guest_probe(&guest_registry_probe);
    folio_set_observed_probe(&guest_observed_probe);
    folio_set_name_source(is_shooter(run.boot));
    // The listing of every selector (some 220 lines) is for a look into the
    // folios, not for every run: it would bury the lines a user reads.
    if (folio_report_requested()) folio_print_report(stdout);
    std::printf("[guest] host observed handoff — StateDriver owns loop (frame pump starting)\n");
}

// Steps 36 to 38: the screenshot sinks.
void startup_screenshot_sinks(HostRun& run) {
    ShotSink::instance().init();
    CarveDumpSink::instance().init_from_env();
    if (run.cfg.headless) return;
    const char* key = std::getenv("M2_SCREENSHOT_KEY");
    if (key && *key && std::strcmp(key, "0") != 0) {
        HotkeyShot& h = HotkeyShot::instance();
        h.dir = platform::get_env_path("M2_SCREENSHOT_ROOT");
        if (h.dir.empty()) h.dir = platform::default_screenshot_dir();
        h.enabled = true;
        std::printf("[hotkey-shot] F12 saves PNG screenshots to %s\n", platform::path_to_utf8(h.dir).c_str());
    }
}

// Early ends at start-up release what exists, in reverse order.
int end_early(HostRun& run, int code) {
    run.clt_bridge.reset();
    run.backend.reset();
    run.controls.reset();
    run.audio.release();
    run.fs.reset();
    return code;
}

}  // namespace

int run_host(Config& cfg, BootApp boot) {
    HostRun run(cfg, boot);
    // A game-data folder that is not there, or is no folder, ends the run
    // before anything starts: nothing could be read from it.
    if (!cfg.game_data.empty()) {
        std::error_code ec;
        const std::filesystem::file_status st = std::filesystem::status(cfg.game_data, ec);
        if (!std::filesystem::is_directory(st)) {
            std::fprintf(stderr, "[main] --game-data %s: %s\n", platform::path_to_utf8(cfg.game_data).c_str(),
                         std::filesystem::exists(st) ? "not a folder" : "no such folder");
            return kExitConfig;
        }
    }
    startup_game_data(run);

    // Steps 2 to 4: a requested trace or recording that cannot start ends the
    // run before the guest runs.
    run.replay_active = !cfg.replay_input.empty() || !cfg.replay_broker.empty();
    const bool perf_ok = startup_perf_report(run);
    const bool trace_ok = startup_trace(run);
    const bool recorders_ok = startup_input_recorders(run);
    if (!perf_ok || !trace_ok || !recorders_ok) {
        stop_input_recorders(run);
        std::fprintf(stderr,
                     "[main] requested input/broker evidence initialization failed; aborting before guest execution\n");
        return kExitOutput;
    }

    startup_banner(run);
    startup_audio_switches(run);
    SDL_SetHint("SDL_JOYSTICK_ALLOW_BACKGROUND_EVENTS", "1");
    if (!cfg.headless && !SDL_Init(SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_JOYSTICK)) {
        SDL_Log("SDL_Init failed: %s", SDL_GetError());
        print_no_display_hint();
        return kExitSdl;
    }

    // Steps 9 to 13: guest filesystem, event ring, audio output.
    // A missing data root is named once the guest has booted: a guest that
    // cannot boot has a cause of its own, which comes first.
    run.fs = std::make_unique<FilesystemShim>();
    run.fs->init(cfg.root, false);
    run.broker = std::make_unique<EventBroker>();
    std::memset(static_cast<void*>(run.broker.get()), 0, sizeof(EventBroker));
    run.broker->init(cfg.headless);
    startup_audio_output(run.audio, cfg);

    // Steps 14 to 16: interrupt handler, folio registry, control modes.
    std::signal(SIGINT, host_sigint_handler);
    folio_install_all();
    input::input_shim_register();
    std::printf("[boot] ZuruzuZo-equivalent services ready\n");
    std::printf("[boot] game entry: recomp-linked libkorvane (game_data + game_text_*)\n");
    m2_controls_set_mode(cfg.controls_mode);
    m2_analog_steering_set_enabled(cfg.improved_analog_steering ? 1 : 0);
    m2_guest_set_controller_type(cfg.controls_mode == kControlsOriginal && cfg.controller_type ? 1 : 0);

    // Steps 17 to 20: control ports, bindings, settings, the broker's port.
    run.map = make_control_ports(cfg.controls_mode);
    if (!startup_bindings(run)) return end_early(run, kExitConfig);
    std::filesystem::path settings_dir = input::launcher_settings_directory();
    run.settings.path = settings_dir.empty() ? std::filesystem::path("tessel.cfg") : settings_dir / "tessel.cfg";
    run.settings.load();
    input::broker_bridge_set_control_port(run.map->control_port(0));

    if (!startup_window_and_backend(run)) return end_early(run, kExitSdl);

    // Step 24: the command-list bridge on the backend; the guest's graphics
    // calls reach it from here on.
    run.backend->clt_target_persistence(env::on_unless_zero("M2_CLT_PERSIST_TARGET"));
    run.clt_bridge = std::make_unique<GuestCltBridge>(run.backend.get());
    // Save states carry the renderer's pictures of the guest's frame
    // buffers; a renderer that draws nothing (the null one) has none to give
    // or take.
    if (ICelBlitterBackend* backend = run.backend.get();
        backend_overrides(backend, BackendSlot::grab_clt_target_rgba)) {
        savestate::RenderTargetIo io;
        io.grab = [backend](uint32_t base, uint32_t w, uint32_t h, std::vector<uint32_t>& rgba) {
            rgba.resize(size_t{w} * h);
            return backend->grab_target_picture(base, rgba.data(), int(w), int(h));
        };
        io.put = [backend](uint32_t base, const std::vector<uint32_t>& rgba, uint32_t w, uint32_t h) {
            return backend->restore_target_picture(base, rgba.data(), int(w), int(h));
        };
        io.show = [backend](uint32_t base) {
            backend->clt_target_select(base);
            backend->clt_scanout_select(base);
        };
        savestate::set_render_target_io(std::move(io));
    }
    FrameBridgeAdapter<GuestCltBridge> bridge_adapter(*run.clt_bridge, &seed_video_overlay_targets);

    // Step 25: the diagnostic control opens before the guest boots.
    if (!cfg.control_socket.empty()) {
        run.control = std::make_unique<DiagnosticControl>();
        std::string error;
        HostRun* r = &run;
        auto capture = [r](const std::filesystem::path& p) { return save_ppm_screenshot(r->backend.get(), p); };
        if (!run.control->open(cfg.control_socket, run.clt_bridge.get(), run.audio.shim.get(), capture, error)) {
            std::fprintf(stderr, "[control] %s\n", error.c_str());
            run.control.reset();
            return end_early(run, kExitConfig);
        }
    }

    startup_pacing(run);
    startup_guest(run);
    start_audio_worker(run.audio, cfg);
    if (run.entry_rc != 0) {
        std::fprintf(stderr, "[boot] guest entry failed rc=%d; skipping the frame pump\n", run.entry_rc);
        run.exit_code.set(exit_code_for_entry(run.entry_rc));
    } else {
        run.fs->warn_if_root_missing();
    }
    // The diagnostic control holds the booted guest before the first frame.
    if (run.control && run.entry_rc == 0 && !run.control->suspend()) {
        std::fprintf(stderr, "[control] initial guest pause failed\n");
        run.exit_code.set(kExitGate);
        run.entry_rc = -1;
    }
    startup_savestate_load(run);
    if (run.entry_rc != 0 && run.no_save_reason.empty())
        run.no_save_reason = "the guest did not boot (rc=" + std::to_string(run.entry_rc) + ")";
    startup_pokes(run);

    std::printf("[guest] guest StateDriver owns application frames (host supplies VBL/input only)\n");
    {
        int32_t st = 0, status = 0;
        if (m2_guest_main_query(&st, &status) != 0) {
            std::fprintf(stderr, "[guest_gate] FAIL guest task not live at entry — boot failed\n");
            run.exit_code.set(kExitGate);
        }
    }
    startup_preview_driver(run);
    startup_screenshot_sinks(run);
    std::fflush(stdout);

    // Step 41: the frame loop.
    FrameLoopOptions lo;
    lo.frames = cfg.frames;
    lo.headless = cfg.headless;
    lo.paced = run.paced;
    lo.interactive = run.interactive;
    lo.fast_forward = cfg.fast_forward;
    lo.vbl_paced_swap = cfg.vbl_paced_swap;
    lo.replay_active = run.replay_active;
    lo.screenshot = cfg.screenshot;
    lo.screenshot_frame = cfg.screenshot_frame;
    if (!cfg.headless) lo.readback_capture = cfg.capture_dir;
    lo.readback_frames = cfg.capture_frames;
    lo.settle_for_save = !cfg.savestate_save.empty();
    if (lo.settle_for_save) lo.take_state = [&run] { return take_end_state(run); };
    lo.resumed = !cfg.savestate_load.empty();
    lo.audio = run.audio.shim.get();
    lo.control = run.control.get();
    input::SdlInputAdapter sdl_input;
    HostFrameInput frame_input(*run.map, *run.controls, sdl_input, *run.broker, cfg.controls_mode,
                               cfg.improved_analog_steering, cfg.replay_input_host_time);
    FrameClock clock;
    FrameLoop loop(lo, run.backend.get(), &bridge_adapter, &frame_input, &clock, run.exit_code, &s_quit_flag);
    if (run.preview.settings.active) loop.set_preview(&run.preview);
    run.loop = &loop;
    run.screenshot_pending = cfg.screenshot;
    if (run.entry_rc == 0) {
        const FrameLoopResult r = loop.run();
        run.host_frames = r.host_frames;
        run.screenshot_pending = r.screenshot_pending;
    }
    // The control socket goes before shutdown; the guest stays held.
    run.control.reset();
    return run_shutdown(run);
}

}  // namespace tessel::host
