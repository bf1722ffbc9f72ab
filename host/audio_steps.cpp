// The run's audio steps: the output mixer, converted music and the MPEG
// audio decoder at start-up (steps 11 to 13), the audio worker thread
// (step 30), and their ends at shutdown (steps 13 and 21).
//
// Audio output is built in its own unit; until it is part of the build each
// step does only what the run needs without it. The audio output unit wires
// its objects into these steps (and keeps them in HostRun).
#include <cstdio>

#include "host/startup.h"

namespace tessel::host {

void startup_audio_output(HostRun& run) {
    if (run.mixer_disabled) std::printf("[audio] diagnostic mixer disable active (M2_DISABLE_MIXER)\n");
}

void startup_audio_worker(HostRun&) {}

void shutdown_audio_worker(HostRun&) {}

void shutdown_audio_output(HostRun&) {}

}  // namespace tessel::host
