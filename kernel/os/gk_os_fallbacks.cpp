// Link-time fallbacks for what the guest-OS services over guest memory need
// from neighbouring subsystems (task layer, frame pacing, provenance
// recorder). The real definitions replace these.
#include <cstdint>

extern "C" {
// No guest task records: every caller counts as a host thread.
__attribute__((weak)) int32_t gk_task_current_module(uint32_t*, uint32_t*) { return 0; }

// The 2D shooter's frame sequence, kept here until frame pacing owns it.
__attribute__((weak)) uint32_t* m2_shooter_frame_sequence_word(void) {
    static uint32_t seq = 0;
    return &seq;
}

__attribute__((weak)) void m2_provenance_record_alloc(uint32_t, uint32_t, uint32_t, const char*, uint32_t) {}
__attribute__((weak)) void m2_provenance_record_copy_from_guest(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t,
                                                                uint32_t, uint32_t) {}
}
