// The MPEG video device: class-0x7 commands and the frame reads of the
// game's movie player. Compressed video is fed to the host decoder as it is
// written; writes complete one per audio tick (gk_mpeg_pump_tick); frame
// reads wait in a queue and complete as soon as decoded frames exist. Still
// pictures collect into a bitstream that is decoded into a bitmap item.
//
// All state is guarded by g_mpeg_lock, taken before the decoder's mutex and
// before the kernel mutex, and never with the kernel mutex held.
#pragma once

#include <cstdint>

#include "audio/mpeg/mpeg_video.h"
#include "kernel/os/gk_state.h"

namespace tessel::mpeg {

constexpr uint32_t kMaxPendingReads = 8;
constexpr uint32_t kMaxPendingWrites = 64;
constexpr uint32_t kBitstreamBytes = 0x40000;
constexpr uint32_t kEndOfStream = 1u << 29;
constexpr uint32_t kErrReleased = 0xD57B900Au;
constexpr uint32_t kVideoStreamEntries[2] = {0x692A0, 0x6A388};  // the game's streaming tasks

// The decoder operations the device uses; a null entry is an absent one.
struct DecoderOps {
    int32_t (*feed)(const void* data, uint32_t length, uint32_t flags, uint32_t stamp, uint32_t user);
    int32_t (*has_frame)(void);
    int32_t (*pop_frame)(void* dst, uint32_t capacity, uint32_t* stamp, uint32_t* user);
    int32_t (*configure_buffers)(uint32_t ref_capacity, uint32_t strip_capacity, uint32_t ref_flag,
                                 uint32_t strip_flag);
    void (*flush)(void);
    void (*reset)(void);
    int32_t (*decode_still)(const void* bitstream, uint32_t length, void* dst, uint32_t dst_size, int32_t width,
                            int32_t height);
};

// The host decoder's operations (the m2_mpeg_video_* functions).
DecoderOps host_decoder_ops();
// Replaces the decoder the device talks to (a host embedding its own
// decoder, or a fake); null restores the host decoder.
void set_decoder_ops(const DecoderOps* ops);

}  // namespace tessel::mpeg

extern "C" {

// ---- entry points of SendIO, DoIO and AbortIO --------------------------------------
// Buffer commands: they finish the request (complete it, or arm it while a
// buffer is lent) and return the guest's result.
uint32_t gk_mpeg_get_buffer_info(Item io, uint32_t info, int32_t synchronous);
uint32_t gk_mpeg_alloc_buffers(Item io, uint32_t info, int32_t synchronous);
uint32_t gk_mpeg_set_buffer(Item io, uint32_t info, uint32_t command);
// CMD_READ frame read (receive length 0x79800 or caller pc 0x655BC).
uint32_t gk_mpeg_frame_read(Item io, uint32_t info, uint32_t recv, uint32_t recv_len);
// MPEGVIDEOCMD_READ with a send buffer naming the still destination, and
// MPEGVIDEOCMD_WRITE: both finish the request and return the result.
uint32_t gk_mpeg_read_destination(Item io, uint32_t info, uint32_t send, uint32_t send_len);
uint32_t gk_mpeg_write(Item io, uint32_t info, uint32_t options, uint32_t send, uint32_t send_len);
// AbortIO's MPEG part: 1 when the request was a pending read or write or a
// lent buffer's request (ended here, result in *result), else 0 with the
// lock released and nothing done.
int32_t gk_mpeg_abort_request(Item io, int32_t* result);
// The still-picture bitstream, for the argument form of a write: 1 while a
// destination bitmap is set (*fill = bytes collected so far), else 0.
int32_t gk_mpeg_still_state(uint32_t* fill);

// DeleteItem of a request: drops it from the pending reads and writes, so
// that no later completion reaches the slot's next request.
void gk_mpeg_forget_ioreq(Item request);
void gk_mpeg_complete_ready_reads(void);
void gk_mpeg_remove_pending_write(Item io);
// The MPEG step of the per-tick audio pump: completes the oldest pending
// write, then serves pending reads from decoded frames.
void gk_mpeg_pump_tick(void);
void m2_guest_mpeg_pending_counts(uint32_t* reads, uint32_t* writes);
// Guest-OS pool reset: clears all device state and reconfigures the
// decoder's buffers with zeros.
void m2_mpeg_reset_buffers(void);

// 1 while one of the game's two video streaming tasks (entry 0x692A0 or
// 0x6A388 in the game's text) has a guest task record with a task item whose
// kernel state is neither completed nor failed; else 0.
uint32_t gk_video_stream_task_live(void);

}  // extern "C"
