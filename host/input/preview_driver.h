// Scripted preview driver: plays a fixed script of pad input into the guest
// (wait for front-end states, press buttons for a number of game frames,
// press until a guest byte takes a wanted value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {

enum M2DriverStepKind : uint32_t {
    M2_DRV_WAIT_STATE = 1,
    M2_DRV_WAIT_SEC = 2,
    M2_DRV_WAIT_FRAMES = 3,
    M2_DRV_PRESS = 4,
    M2_DRV_STEP_UNTIL = 5,
};

struct M2DriverStep {
    uint32_t kind;
    uint32_t a;  // awaited value / frame count / button mask
    uint32_t b;  // PRESS: hold frames; STEP_UNTIL: guest address of the byte
    uint32_t c;  // PRESS: release frames; STEP_UNTIL: wanted byte value
    uint32_t d;  // STEP_UNTIL: hold frames per attempt
    uint32_t e;  // STEP_UNTIL: release frames per attempt
    uint8_t stick_x;
    uint8_t stick_y;
};

typedef uint8_t (*M2DriverRead8)(void* user, uint32_t guest_addr);

struct M2Driver {
    const M2DriverStep* steps;
    uint32_t count;
    uint32_t index;
    uint32_t phase;  // 0 idle, 1 pressing or waiting, 2 releasing
    uint32_t phase_start;
    uint32_t hold;
    uint32_t release;
    M2DriverRead8 read8;
    void* user;
    uint32_t last_seq;
    uint32_t started;
    uint32_t done;
    uint32_t buttons;
    uint8_t stick_x;
    uint8_t stick_y;
    uint32_t log_level;
    uint32_t log_limit;
};

void m2_drv_init(M2Driver* drv, const M2DriverStep* steps, uint32_t count, M2DriverRead8 read8, void* user);
int m2_drv_done(const M2Driver* drv);
// -1: no driver or script finished (outputs untouched); else 1 when the
// output mask is non-zero, 0 when it is zero.
int m2_drv_tick(M2Driver* drv, uint32_t seq, uint32_t state, uint32_t sec, uint32_t* buttons,
                uint8_t* stick_x, uint8_t* stick_y);

}  // extern "C"

namespace tessel {

// Reads one guest byte of the boot context's memory (0 when it is missing or
// the address is beyond guest memory).
uint8_t preview_read8(void* user, uint32_t guest_addr);

struct PreviewSettings {
    bool active = false;
    bool advance_mode = false;
    bool tail = false;
    uint32_t tail_buttons = 0;
    uint8_t tail_stick_x = 0x80;
    uint8_t tail_stick_y = 0x80;
};

// What the guest sees on control port 0 for one frame.
struct PreviewInput {
    uint32_t buttons;
    uint8_t stick_x;
    uint8_t stick_y;
};

struct PreviewDriver {
    PreviewDriver() = default;
    // The driver points into track_script, so the object is not copied.
    PreviewDriver(const PreviewDriver&) = delete;
    PreviewDriver& operator=(const PreviewDriver&) = delete;

    PreviewSettings settings;
    M2Driver driver{};
    std::string mode;
    std::vector<M2DriverStep> track_script;

    // Start-up: reads M2_PREVIEW_MODE and its companions; returns whether the
    // driver is active.
    bool start();
    // One frame: ticks the script with the frame mailbox's values (zeros when
    // the mailbox could not be read) and returns the input to publish, or
    // nothing when the player's own input stays in place.
    std::optional<PreviewInput> frame_input(bool mailbox_ok, uint32_t seq, uint32_t state, uint32_t sec);
    // frame_input followed by the publication to the guest's control port.
    void frame(bool mailbox_ok, uint32_t seq, uint32_t state, uint32_t sec);
};

// The built-in scripts.
const std::vector<M2DriverStep>& preview_hold_script();
const std::vector<M2DriverStep>& preview_advance_script();
std::vector<M2DriverStep> preview_track_script(uint32_t pulses);

}  // namespace tessel

// Guest-side services this unit uses (weak fallbacks in input_fallbacks.cpp).
struct PPCContext;
extern "C" {
PPCContext* m2_guest_ctx_for_trace(void);
void m2_guest_input_set_cport(uint32_t buttons, uint8_t x, uint8_t y);
void m2_expanded_access_note(PPCContext* ctx, uint32_t ea, uint32_t size);
}
