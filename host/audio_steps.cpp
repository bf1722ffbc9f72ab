/*
 * Runs the host's sound through one shared HostAudio. Startup creates the shim and the MPEG
 * decoder, then a worker thread may be launched to pump DSPP output until its stop flag is set.
 * Startup must come first, as the worker is not launched without a shim. Stop the worker before
 * shutdown, which does not join it.
 */
#include "host/audio_steps.h"

#include <SDL3/SDL.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "audio/folio/audio_folio.h"
#include "audio/output/audio_ogg.h"
#include "base/env_switch.h"
#include "audio/folio/audio_folio.h"
#include "host/host_services.h"

namespace tessel::host {
// A nonzero pump result skips the rest, so the worker's loop pumps again at once.
bool audio_clock_turn(int32_t (*pump)(), void (*rest)()) {
    if (pump() != 0) return false;
    rest();
    return true;
}

namespace {

void rest_a_quarter_millisecond() {
    timespec req{0, 250'000};
    // A signal can cut the sleep short; the retry then sleeps only the time left in rem.
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

void audio_clock_worker(std::atomic<bool>* stop) {
    if (!SDL_SetCurrentThreadPriority(SDL_THREAD_PRIORITY_HIGH))
        std::fprintf(stderr, "[audio] DSPP priority unavailable: %s\n", SDL_GetError());
    while (!stop->load()) audio_clock_turn(m2_guest_audio_pump_dspp_output, rest_a_quarter_millisecond);
}

}  // namespace

void startup_audio_output(HostAudio& audio, const Config& cfg) {
    audio.mixer_disabled = env::flag("M2_DISABLE_MIXER");
    // The diagnostic clock (one tick of mixing a host frame, no device):
    // with a control socket, or asked for in a headless run, which is then
    // exact in its sound as in its frames.
    const bool diagnostic_clock =
        !cfg.control_socket.empty() || (cfg.headless && env::flag("M2_AUDIO_DIAGNOSTIC_CLOCK"));
    const bool forced = cfg.headless && (env::flag("M2_FORCE_MIXER") || diagnostic_clock);
    audio.shim = std::make_unique<AudioShim>();
    audio.shim->init((cfg.headless && !forced) || audio.mixer_disabled, diagnostic_clock);
    if (audio.mixer_disabled) std::printf("[audio] diagnostic mixer disable active (M2_DISABLE_MIXER)\n");
    if (env::flag("M2_AUDIO_MUTE")) {
        audio.shim->set_output_muted(true);
        std::printf("[audio] output muted (M2_AUDIO_MUTE); device timing path unchanged\n");
    }
    if (!cfg.music_dir.empty()) audio_ogg::scan_library(cfg.music_dir);
    audio.mpeg = std::make_unique<MpegDecoder>();
    if (audio.mpeg->open()) std::printf("[main] mpegaudiodecoder shim armed\n");
}

void start_audio_worker(HostAudio& audio, const Config& cfg) {
    // The diagnostic clock needs a control socket or a headless run, and both return here, so it
    // never runs alongside the worker.
    if (!audio.shim || !audio.shim->has_stream() || cfg.headless || !cfg.control_socket.empty() ||
        audio.mixer_disabled)
        return;
    m2_guest_audio_set_async_dspp(1);
    std::printf("[audio] DSPP startup playback reserve=%u frames\n", audio.shim->prime_dspp_output());
    // Cleared before the thread exists: a previous stop leaves it true, and the new loop would end
    // at once.
    audio.worker_stop = false;
    audio.worker = std::thread(audio_clock_worker, &audio.worker_stop);
    std::printf("[audio] DSPP audio-clock worker active (128-frame bound)\n");
}

void stop_audio_worker(HostAudio& audio) {
    if (!audio.worker.joinable()) return;
    if (env::is_set("M2_AUDIO_CAPTURE") && audio.shim)
        std::fprintf(stderr, "[audio-capture] active_end=%u\n", static_cast<unsigned>(audio.shim->capture_end()));
    // The worker checks the flag between turns, so the join waits out the current one. Async mode
    // goes off only after that.
    audio.worker_stop = true;
    audio.worker.join();
    m2_guest_audio_set_async_dspp(0);
}

void shutdown_audio_output(HostAudio& audio) {
    if (audio.shim) audio.shim->shutdown();
    audio.mpeg.reset();
}

}  // namespace tessel::host
