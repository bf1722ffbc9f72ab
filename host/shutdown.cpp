#include "host/shutdown.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "host/host_services.h"

namespace tessel {

double percentile(std::vector<float> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    size_t idx = static_cast<size_t>(static_cast<double>(values.size() - 1) * p + 0.5);
    if (idx > values.size() - 1) idx = values.size() - 1;
    return values[idx];
}

const char* task_state_name(int32_t state) {
    switch (state) {
        case 0: return "STARTED";
        case 1: return "RUNNING";
        case 2: return "COMPLETED";
        default: return "FAILED";
    }
}

namespace {
void sleep_ms_real(uint32_t ms) {
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000L};
    timespec rem{};
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}
}  // namespace

uint32_t run_boot_gate(int host_frames, ExitCode& exit_code, const std::function<void(uint32_t)>& sleep_ms) {
    // A guest that has not shown a frame yet gets a few more VBLs.
    for (int i = 0; i < 30; ++i) {
        uint32_t seq = 0;
        if (m2_guest_frame_query(&seq, nullptr, nullptr, nullptr, 0) != 0 || seq != 0) break;
        m2_guest_signal_vbl();
        if (sleep_ms) {
            sleep_ms(5);
        } else {
            sleep_ms_real(5);
        }
    }
    uint32_t seq = 0, pc = 0, state = 0, snap[4] = {0, 0, 0, 0};
    m2_guest_frame_query(&seq, &pc, &state, snap, 4);
    std::printf("[guest] final_frame seq=%u pc=0x%x state=%u snap=[%u %u %u %u] host_frames=%d\n", seq, pc, state,
                snap[0], snap[1], snap[2], snap[3], host_frames);
    if (seq != 0) {
        std::printf("[guest] boot boundary proven: seq=%u state=%u pc=0x%x — guest owns frames\n", seq, state, pc);
    } else if (host_frames > 59) {
        std::fprintf(stderr,
                     "[guest_gate] FAIL no guest frame produced in %d host frames (StateDriver not reaching L2fb88)\n",
                     host_frames);
        exit_code.set(kExitGate);
    } else {
        std::printf("[guest] short probe — seq=0 lenient (need >=60 frames to gate)\n");
    }
    return seq;
}

}  // namespace tessel
