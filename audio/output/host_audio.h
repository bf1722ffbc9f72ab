/* Plain entry points of the host audio output, called by the guest audio
 * folio (guest task threads) and the DSPP audio worker. Every one acts on
 * the registered output instance; with none registered it does nothing and
 * returns the neutral value given beside it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- sample store ---- */
/* Stores frames x 2 interleaved stereo samples; the id (identical data gives
 * the id it got before). 0 for null data, 0 frames or no instance. */
uint32_t m2_host_audio_add_sample(const int16_t* data, uint32_t frames);
/* Frees a stored sample's data once no voice plays it; its id stays taken
 * and is never given out again. 0 done (also when already released), -1
 * unknown id or no instance. */
int32_t m2_host_audio_release_sample(uint32_t sample_id);

/* ---- voice starters: slot 0..31, or -1 (start_voice: 0 started, -1 not) ---- */
int32_t m2_host_audio_start_voice(uint32_t sample_id, int32_t loop);
int32_t m2_host_audio_start_voice_indexed(uint32_t sample_id, int32_t loop);
int32_t m2_host_audio_start_voice_indexed_for_attachment(uint32_t sample_id, int32_t loop, uint32_t attachment);
int32_t m2_host_audio_start_voice_indexed_for_attachment_with_loops(uint32_t sample_id, uint32_t attachment,
                                                                    int32_t sustain_begin, int32_t sustain_end,
                                                                    int32_t release_begin, int32_t release_end);
int32_t m2_host_audio_start_voice_indexed_for_attachment_with_params(uint32_t sample_id, uint32_t attachment,
                                                                     int32_t sustain_begin, int32_t sustain_end,
                                                                     int32_t release_begin, int32_t release_end,
                                                                     float rate_hz, float gain);

/* ---- voice control (slot 0..31) ---- */
int32_t m2_host_audio_release_voice(uint32_t slot);                     /* 0, -1 bad/inactive; -1 */
int32_t m2_host_audio_release_voice_for_attachment(uint32_t attachment); /* 0, -1 none; -1 */
uint32_t m2_host_audio_voice_sample(uint32_t slot);                     /* 0 */
uint32_t m2_host_audio_voice_attachment(uint32_t slot);                 /* 0 */
int32_t m2_host_audio_stop_voice(uint32_t slot);                        /* 0, -1 bad slot; -1 */
int32_t m2_host_audio_pause_voice(uint32_t slot);                       /* 0, -1 bad slot; -1 */
int32_t m2_host_audio_resume_voice(uint32_t slot);                      /* 0, -1 bad slot; -1 */
void m2_host_audio_set_voice_direct(uint32_t slot, int32_t direct);
int32_t m2_host_audio_drain_voice_to_direct(uint32_t slot);             /* 1 changed, 0 not; 0 */
void m2_host_audio_set_voice_params(uint32_t slot, float rate_hz, float gain);
/* One frame of a tapped voice; 1 produced, 0 not (outputs then 0). */
int32_t m2_host_audio_voice_tap_frame(uint32_t slot, int16_t* left, int16_t* right);

/* ---- completion queue: 1 with the oldest finished attachment id, else 0 ---- */
int32_t m2_host_audio_pop_attachment_completion(uint32_t* out);
int32_t m2_host_audio_pop_cbd2_completion(uint32_t* out);

/* ---- sample streams (CBD2 and big-endian PCM) ---- */
int32_t m2_host_audio_start_cbd2_stream(uint32_t stream, uint32_t attachment, const uint8_t* data, uint32_t bytes,
                                        float gain);
int32_t m2_host_audio_start_pcm16be_stream(uint32_t stream, uint32_t attachment, const uint8_t* data,
                                           uint32_t bytes, float gain);
/* 1 queued (or already queued), 2 the after attachment already finished, 0 refused. */
int32_t m2_host_audio_link_cbd2_stream(uint32_t stream, uint32_t after_attachment, uint32_t attachment,
                                       const uint8_t* data, uint32_t bytes);
int32_t m2_host_audio_link_pcm16be_stream(uint32_t stream, uint32_t after_attachment, uint32_t attachment,
                                          const uint8_t* data, uint32_t bytes);
void m2_host_audio_unlink_cbd2_stream(uint32_t stream, uint32_t attachment);
void m2_host_audio_reset_cbd2_stream(uint32_t stream);
void m2_host_audio_set_stream_gain(uint32_t stream, float gain);

/* ---- DSPP output ring and audio clock ---- */
void m2_host_audio_push_dspp_frames(const int16_t* frames, uint32_t count);
int32_t m2_host_audio_dspp_fill_request(void);  /* frames still wanted; 0 */
uint32_t m2_host_audio_frame_count(void);       /* frames mixed so far; 0 */
uint32_t m2_host_audio_clock_frame_count(void); /* wall-clock frames since the first callback; 0 */

#ifdef __cplusplus
}  /* extern "C" */
#endif
