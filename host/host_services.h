// Services of other subsystems that the host shell's start-up, frame loop
// and shutdown call. Every entry has C linkage and is defined by the
// subsystem that owns it.
#pragma once

#include <cstdint>

struct PPCContext;

extern "C" {

// ---- Guest boot, VBL entry points and runtime shutdown ----
// Boot status: 0 when the first guest task was created; 2 on a boot failure
// (a missing or mismatching game image among them).
uint32_t m2_game_entry(void);
// 0 when the runtime is ready for a save-state restore, -1 when refused, 2
// when the game image could not be installed.
int32_t m2_guest_prepare_restore(void);
// One VBL: timer tick, VBL signal, gstate waiters and (paced) a frame
// permit. 0xFFFFFFFF when there is no main task or no kernel.
uint32_t m2_guest_signal_vbl(void);
// The same VBL without the permit, and the permit alone (nothing unpaced).
uint32_t m2_guest_signal_vbl_only(void);
uint32_t m2_guest_grant_frame_permit(void);
// 1 when the guest has parked for a permit since the last one went out.
uint32_t m2_guest_frame_parked_since_permit(void);
uint32_t m2_guest_frame_park_count(void);
// 1 when the guest waits for the next VBL.
uint32_t m2_guest_waits_for_vbl(void);
// -1 when there is no main task; else 0 with the task state (0 started,
// 1 running, 2 done, 3 failed) and its exit status.
int32_t m2_guest_main_query(int32_t* state, int32_t* status);
int32_t m2_guest_live_task_count(void);
void m2_recomp_shutdown(void);
PPCContext* m2_recomp_context(void);

// ---- Frame pacing and the frame mailbox ----
void m2_guest_frame_pacing_set(int32_t on);
uint32_t m2_guest_frame_pacing_completed(void);
uint32_t m2_guest_current_frame_c(void);
// 0, or -1 when there is no guest memory; every output is optional.
int32_t m2_guest_frame_query(uint32_t* frame, uint32_t* pc, uint32_t* primary, uint32_t* snapshot,
                             uint32_t n);

// ---- Control-port input for the guest ----
void m2_guest_input_set_cport(uint32_t buttons, uint8_t x, uint8_t y);
void m2_guest_input_set_cport_edges(uint32_t buttons, uint32_t pressed, uint8_t x, uint8_t y);
void m2_diagnostic_input_publish(void);
void m2_guest_set_controller_type(int32_t type);
uint32_t m2_guest_shooter_active(void);

// ---- Controls modes ----
void m2_controls_set_mode(uint32_t mode);
void m2_analog_steering_set_enabled(int32_t on);
void m2_controls_publish(float steer, float steer2, float throttle, float brake);

// ---- Display publication ----
uint32_t m2_guest_display_te_target(void);
int32_t m2_guest_video_overlay_targets(uint32_t* first, uint32_t* second);
// 1 when a direct 640x480 image was copied (token and hash stored), else 0.
int32_t m2_guest_display_copy_hashed(uint32_t* dst, uint64_t words, uint64_t* token, uint64_t* hash);
void m2_guest_display_presented(uint64_t token);
void m2_guest_te_display_presented(uint32_t target);
uint64_t m2_guest_te_display_refusals(void);

// ---- Command-list bridge entry points reached from the guest devices ----
void m2_guest_graphics_submit_c(uint32_t io, uint32_t command, uint32_t options, uint32_t list_addr,
                                uint32_t byte_count, const void* list, const void* guest_mem,
                                uint32_t guest_mem_size);
void m2_guest_graphics_display_c(uint32_t guest_frame, uint32_t target);
void m2_guest_graphics_state_c(uint32_t io, uint32_t command, uint32_t argument, uint32_t view,
                               uint32_t framebuffer_item, uint32_t zbuffer_item, int32_t x, int32_t y,
                               int32_t w, int32_t h, int32_t surface_w, int32_t surface_h);
void m2_guest_graphics_te_surface_c(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                                    uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9,
                                    uint32_t w10, uint32_t w11);
void m2_guest_graphics_bitmap_buffer_c(uint32_t item, uint32_t guest_addr, uint32_t size);
int m2_guest_graphics_read_framebuffer_c(uint32_t guest_addr, void* dst, uint32_t byte_count);

// ---- Exit diagnostics ----
uint64_t m2_oob_trap_total(void);
void m2_guest_kernel_lock_diag_dump(void);
void m2_kernel_lock_diag_dump_pairs(void);

}  // extern "C"
