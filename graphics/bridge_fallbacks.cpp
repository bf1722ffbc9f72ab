// Link-time defaults for services the command-list bridge uses from the guest
// kernel and the runtime, used only until those define them: the run-token
// hand-back around blocking waits does nothing, and frame pacing reports no
// completed frame.
#include <cstdint>

#define TESSEL_WEAK __attribute__((weak))

extern "C" TESSEL_WEAK void m2k_blocking_wait_begin(void) {}
extern "C" TESSEL_WEAK void m2k_blocking_wait_end(void) {}
extern "C" TESSEL_WEAK uint32_t m2_guest_frame_pacing_completed(void) { return 0xFFFFFFFFu; }
