// The host's audio steps: the output mixer at start-up, the DSPP audio
// worker that pumps the simulated DSPP into the output ring, and their
// shutdown. run_host calls them at their places in the start-up and
// shutdown sequences.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "audio/mpeg/mpeg_audio.h"
#include "audio/output/audio_shim.h"
#include "host/config.h"

namespace tessel::host {

struct HostAudio {
    std::unique_ptr<AudioShim> shim;
    std::unique_ptr<MpegDecoder> mpeg;  // the host's own MPEG audio decoder
    bool mixer_disabled = false;  // M2_DISABLE_MIXER
    std::thread worker;
    std::atomic<bool> worker_stop{false};

    // An early end at start-up: the MPEG decoder, then the mixer, without
    // the mixer's shutdown.
    void release() {
        mpeg.reset();
        shim.reset();
    }
};

// Start-up: constructs and initialises the mixer (off in headless runs
// unless M2_FORCE_MIXER, or with M2_DISABLE_MIXER; on the diagnostic clock
// with a control socket or, headless, with M2_AUDIO_DIAGNOSTIC_CLOCK),
// applies M2_AUDIO_MUTE, indexes the converted
// music and opens the MPEG audio decoder.
void startup_audio_output(HostAudio& audio, const Config& cfg);

// One turn of the DSPP audio-clock worker: pumps once and rests only when
// the pump had nothing to mix, so a productive pump is followed at once by
// the next. True when it rested.
bool audio_clock_turn(int32_t (*pump)(), void (*rest)());

// Start-up, after the guest boot: starts the DSPP worker when the mixer has
// a device stream in a windowed run without a diagnostic session.
void start_audio_worker(HostAudio& audio, const Config& cfg);

// Shutdown: stops and joins the worker (when it runs) and hands the DSPP
// pump back to the per-tick path.
void stop_audio_worker(HostAudio& audio);

// Shutdown, after the window is gone: closes the output device and frees
// the MPEG audio decoder.
void shutdown_audio_output(HostAudio& audio);

}  // namespace tessel::host
