// The guest audio folio (folio 6): its result codes, the audio-graph lock,
// the dispatcher, the audio item calls, samples, and every entry point the
// kernel, the selector path and the host shell call into it. Declared here
// once; the folio's units define them.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/dspp/dspp.h"
#include "kernel/os/gk_state.h"
#include "runtime/ppc_context.h"

// ---- results -------------------------------------------------------------------
// 0 is success; every failure is one of these 32-bit codes in r3.
constexpr uint32_t GK_AUDIO_BAD_ITEM = 0xD52BF001u;      // invalid, stale or wrong-type handle
constexpr uint32_t GK_AUDIO_BAD_TAG = 0xD52BF002u;       // tag not accepted, list not ended in time
constexpr uint32_t GK_AUDIO_BAD_VALUE = 0xD52BF003u;     // tag value out of its allowed set
constexpr uint32_t GK_AUDIO_NO_RECORD = 0xD52BF006u;     // out of voices, streams or item records
constexpr uint32_t GK_AUDIO_BAD_ADDRESS = 0xD52BF009u;   // guest address 0 or outside guest memory
constexpr uint32_t GK_AUDIO_UNSUPPORTED = 0xD52BF010u;   // not possible in this state or for this item
constexpr uint32_t GK_AUDIO_BAD_PROBE_TAG = GK_AUDIO_UNSUPPORTED;
constexpr uint32_t GK_AUDIO_NOT_OWNER = 0xD52BF012u;     // a cue used by a task that does not own it
constexpr uint32_t GK_AUDIO_BAD_LINK = 0xD52BF103u;      // attachments that cannot be linked
constexpr uint32_t GK_AUDIO_BAD_PORT = 0xD52BF105u;      // no such template, port or resource name
constexpr uint32_t GK_AUDIO_DSP_EXHAUSTED = 0xD52BF10Au; // no DSP resources for an instance or graph
constexpr uint32_t GK_AUDIO_BAD_TYPE = 0xD52BF10Bu;      // resource of the wrong kind
constexpr uint32_t GK_AUDIO_BUSY = 0xD52BF10Fu;          // DMA refused, cue already pending
constexpr uint32_t GK_AUDIO_OUT_OF_RANGE = 0xD52BF117u;  // index, offset, size or parameter out of range
constexpr uint32_t GK_AUDIO_BAD_OUTPUT = 0xD52BF11Bu;    // result address or direction not allowed
constexpr uint32_t GK_AUDIO_CONFLICT = 0xD52BF11Fu;      // two rate or two amplitude tags

// Port kinds of gk_find_audio_port.
constexpr uint32_t GK_PORT_KNOB = 1;
constexpr uint32_t GK_PORT_DATA_WORD = 2;
constexpr uint32_t GK_PORT_INPUT = 3;
constexpr uint32_t GK_PORT_OUTPUT = 4;

// Compression type of SQS2 sample data: the characters "SQS2" as a big-endian word.
constexpr uint32_t GK_SAMPLE_SQS2 = 0x53515332u;

// The sample configuration one creation call fills before the folio stores
// it in a sample record.
struct GkSampleStage {
    uint32_t address = 0;
    uint32_t bytes = 0;
    uint32_t bytes_per_sample = 0;
    uint32_t channels = 1;
    uint32_t compression_ratio = 1;
    uint32_t compression_type = 0;
    uint32_t bits = 16;
    float sample_rate = 44100.0f;
    int32_t sustain_begin = -1;
    int32_t sustain_end = -1;
    int32_t release_begin = -1;
    int32_t release_end = -1;
    uint32_t delay_kind = 0;  // 0 ordinary, 1 delay line, 2 delay-line template
    uint32_t delay_size = 0;
    uint32_t sample_flags = 0;
    uint8_t low_note = 0;
    uint8_t high_note = 127;
    uint8_t low_velocity = 0;
    uint8_t high_velocity = 127;
    uint8_t address_given = 0;
    uint8_t bytes_given = 0;
    uint8_t bytes_per_sample_given = 0;
};

// What one start tag list gives (start tags 14..81).
struct GkStartTags {
    uint8_t amplitude_given = 0;
    uint8_t rate_given = 0;
    uint8_t rate_relative = 0;
    float amplitude = 0.0f;
    float rate = 0.0f;
    int32_t pitch = -1;
    int32_t velocity = -1;
    float velocity_scale = 0.05f;  // tag 43, for tag 38
    float time_scale = 1.0f;       // tag 61
};

// Set while the audio worker thread pumps the DSPP: a contended graph-lock
// acquisition then counts as a waiting setter.
extern std::atomic<uint32_t> gk_dspp_async_service;
// Guest pc of the folio-6 call being served, for diagnostics.
extern std::atomic<uint32_t> m2_audio_selector_pc;

// The audio call ordinal of a thread that is inside no audio call.
constexpr uint32_t M2_AUDIO_NO_ORDINAL = 0xFFFFFFFFu;

extern "C" {

// ---- the audio-graph lock and the timer lock ---------------------------------------
// One recursive lock guards every piece of folio state. The kernel's names
// (m2_audio_graph_lock) and the folio's (m2_guest_audio_graph_lock) take the
// same lock; the timer lock nests inside it.
void m2_guest_audio_graph_lock(void);
void m2_guest_audio_graph_unlock(void);
void m2_audio_graph_lock(void);
void m2_audio_graph_unlock(void);
void m2_audio_timer_lock(void);
void m2_audio_timer_unlock(void);
void m2_guest_audio_setter_enter(void);
void m2_guest_audio_setter_leave(void);
int32_t m2_guest_audio_setter_pending(void);
void m2_audio_diag_set_current_ordinal(uint32_t ordinal);
// The per-site report of M2_AUDIO_LOCK_DIAG; prints nothing when it is unset.
void m2_audio_graph_lock_diag_dump(void);
uint32_t gk_alock_slot(uint64_t pc, uint32_t ordinal);
void gk_alock_diag_acquired(uint64_t pc, uint32_t ordinal);

// ---- dispatch ------------------------------------------------------------------------
// 1 when the ordinal was served (result in r3), 0 when it is not.
uint32_t m2_audio_dispatch_c(PPCContext* ctx, uint32_t ordinal, uint32_t pc);
// Folio 5, the audio-patch folio.
uint32_t recomp_call_audiopatch_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc);

// ---- items -----------------------------------------------------------------------------
// 1 when the kernel is bound and ctx works on its guest memory.
int gk_audio_runtime_ready(const PPCContext* ctx);
// The live record of the handle when it has the content type, else null.
GuestItemRecord* gk_audio_item(Item handle, uint32_t content_type);
// 1 when equal ignoring the case of a..z within 64 bytes (both ended there).
int gk_audio_name_equal(const char* a, const char* b);
// "patch%u", "mixer:%ux%u/f%#x", the template name or "" for diagnostics.
void gk_audio_template_label(Item instrument, char out[64]);
// 0 with the port's kind (1 knob, 2 data word, 3 input, 4 output) and part
// count; 0xD52BF001 for a bad instrument or template, 0xD52BF105 for no such port.
uint32_t gk_find_audio_port(const GuestItemRecord* instrument, const char* name, uint32_t* out_kind,
                            uint32_t* out_parts);
uint32_t m2_guest_audio_get_resource_info(PPCContext* ctx, uint32_t info, uint32_t size, uint32_t type);
uint32_t m2_guest_audio_get_item_info(PPCContext* ctx, Item item, uint32_t tag_list);
uint32_t m2_guest_audio_set_item_info(PPCContext* ctx, Item item, uint32_t tag_list);
// Releases the folio's state of a record (host sample, delay line, DSP state).
void gk_audio_destroy_item_state(GuestItemRecord* record);

// ---- samples ---------------------------------------------------------------------------
void gk_sample_field_apply(GkSampleStage* stage, uint32_t tag, uint32_t value);
// 0, or -1 to make item creation delete the sample.
int32_t gk_configure_sample_item(PPCContext* c, GuestItemRecord* record, Item item, GkSampleStage* stage,
                                 int stray_tags);
// Decodes guest sample bytes into the host sample store: the 1-based id, 0 on failure.
uint32_t gk_upload_sample_bytes(PPCContext* c, uint32_t address, uint32_t bytes, uint32_t channels,
                                uint32_t compression_type, uint32_t compression_ratio, uint32_t bits,
                                uint32_t* out_frames);
int gk_audio_stream_is_pcm16be(const GuestItemRecord* instrument);
uint32_t gk_audio_stream_data_status(const GuestItemRecord* instrument, const void* data, uint32_t bytes);
void gk_audio_destroy_delay_line(GuestItemRecord* sample);
// The folio's sample fields the kernel record has no room for.
uint32_t gk_sample_host_id(const GuestItemRecord* sample);
uint32_t gk_sample_compression_type(const GuestItemRecord* sample);
uint32_t gk_sample_flags(const GuestItemRecord* sample);
int gk_sample_is_placeholder(const GuestItemRecord* sample);

// ---- templates and instruments ------------------------------------------------------
uint32_t m2_guest_audio_load_ins_template(PPCContext* ctx, uint32_t name, uint32_t tag_list);
uint32_t m2_guest_audio_create_mixer_template(PPCContext* ctx, uint32_t spec, uint32_t tag_list);
uint32_t m2_guest_audio_load_instrument(PPCContext* ctx, uint32_t name, uint32_t divider, uint32_t priority);
uint32_t m2_guest_audio_unload_instrument(PPCContext* ctx, Item instrument);
// Copies a template's attachments to a new instrument, promoting delay-line
// templates to delay lines: 0 or an error code.
uint32_t gk_propagate_template_attachments(Item template_item, Item instrument);
void gk_log_audio_calcrate(Item instrument, const char* template_name, uint32_t divider, uint32_t priority);
// A DSP template's port by catalog row: 0 with kind and parts, else 0xD52BF105.
uint32_t gk_audio_catalog_find_port(const char* template_name, const char* port, uint32_t* out_kind,
                                    uint32_t* out_parts);
// 1 while M2_AUDIO_START_DIAG is on (set and not beginning with '0').
int gk_audio_start_diag_enabled(void);

// ---- starting and stopping instruments -------------------------------------------
uint32_t m2_guest_audio_start_instrument(PPCContext* ctx, Item instrument, uint32_t tag_list);
uint32_t m2_guest_audio_stop_instrument(PPCContext* ctx, Item instrument, uint32_t tag_list);
uint32_t m2_guest_audio_release_instrument(PPCContext* ctx, Item instrument, uint32_t tag_list);
uint32_t m2_guest_audio_pause_instrument(PPCContext* ctx, Item instrument);
uint32_t m2_guest_audio_resume_instrument(PPCContext* ctx, Item instrument);
// 0 or an error code; the state holds what the list gave.
uint32_t gk_parse_start_tags(PPCContext* ctx, Item instrument, uint32_t tag_list, GkStartTags* out);
// Voices started, -1 for none, or 0xD52BF006; *only_placeholders set when
// only streamed samples were found.
int32_t gk_start_instrument_voices(GuestItemRecord* instrument, int* only_placeholders);
// 0 plain, 1 patch, 2 mixer (0 also for a dead item).
uint32_t gk_mixnode_kind_of(Item template_item);

// ---- connections ---------------------------------------------------------------------
uint32_t m2_guest_audio_connect_instrument_parts(PPCContext* ctx, Item source, uint32_t source_port,
                                                 uint32_t source_part, Item target, uint32_t target_port,
                                                 uint32_t target_part);
uint32_t m2_guest_audio_disconnect_instrument_parts(PPCContext* ctx, Item target, uint32_t target_port,
                                                    uint32_t target_part);
// Realises a connection inside the simulator where it applies.
void gk_dsp_apply_connection(GkInstrumentConnection* connection);
void gk_dsp_apply_node_route(const GkInstrumentConnection* connection, const GuestItemRecord* source,
                             const GuestItemRecord* target);
// 1 when a path of started instruments leads from the instrument to a line output.
int gk_route_reaches_dac(Item instrument, uint32_t depth);

// ---- the mixer graph and the frame pump --------------------------------------------
void gk_mix_graph_build(void);
// One frame of the whole mixer graph: nodes, line outputs, the DAC pair.
void gk_mixnode_tick_frame(void);
void gk_mixnode_compute(GuestItemRecord* instrument, Item item, uint32_t depth);
// The sample a connection carries this frame.
int16_t gk_mix_conn_sample(uint32_t connection, uint32_t depth);
// The in-use connection into that port part of the instrument, or -1.
int32_t gk_mix_find_input_conn(Item instrument, const char* port, uint32_t part);
// Output index 0..7 of a node's named output part, or -1.
int32_t gk_mixnode_output_index(const GuestItemRecord* instrument, uint32_t kind, const char* port, int32_t part);
// The first live knob of the instrument with that port name, or null.
const GuestItemRecord* gk_mixnode_find_knob(Item instrument, const char* name);
// Sums the instrument's tapped voices once per frame.
void gk_voice_tap_fill(GuestItemRecord* instrument);
// One simulated frame; the caller holds the graph lock.
void gk_audio_tick_dspp_frames_locked(void);
int32_t m2_guest_audio_async_dspp_enabled(void);
uint64_t m2_guest_audio_dspp_backoff_sleeps(void);
// Simulates count frames under the lock without producing output.
void m2_guest_audio_tick_dspp_frames(uint32_t count);
// Pushes the instrument's rate and gain to its voices.
void gk_sampler_refresh_voice_params(GuestItemRecord* instrument);
// The fast-interrupt dispatch after each frame.
void gk_audio_firq_dispatch(void);

// ---- audio clock, timers and cues -------------------------------------------------
uint32_t m2_guest_audio_get_audio_time(PPCContext* ctx);
uint32_t m2_guest_audio_get_audio_frame_count(PPCContext* ctx);
uint32_t m2_guest_audio_read_audio_clock(PPCContext* ctx, Item clock, uint32_t result);
uint32_t m2_guest_audio_set_audio_clock_rate(PPCContext* ctx, Item clock, float rate);
uint32_t m2_guest_audio_signal_at_audio_time(PPCContext* ctx, Item clock, Item cue, uint32_t time);
// Arms the cue and blocks the calling task until it is signalled: 0, or the
// wait's failure.
uint32_t m2_guest_audio_sleep_until_audio_time(PPCContext* ctx, Item clock, Item cue, uint32_t time);
uint32_t m2_guest_audio_abort_timer_cue(PPCContext* ctx, Item cue);
uint32_t m2_guest_audio_get_cue_signal(PPCContext* ctx, Item cue);
// The per-host-frame timer service; ticked lets the fallback clock advance.
void m2_guest_audio_pump_timers(void);
// Signals the cues and steps the envelope segments due at audio time T
// (rendered frames R).
void gk_audio_handle_timer_signal(uint32_t time, uint32_t frames);
// Serves the DMA channel completions the fast-interrupt dispatch collected.
void gk_audio_daemon_dma_signal(void);
// Finished sample attachments, numeric FIFO completions, ended delay lines.
void gk_pump_attachment_completions(void);

// ---- sample attachments and envelopes ------------------------------------------------
uint32_t m2_guest_audio_start_attachment(PPCContext* ctx, Item attachment, uint32_t tags);
uint32_t m2_guest_audio_stop_attachment(PPCContext* ctx, Item attachment, uint32_t tags);
uint32_t m2_guest_audio_link_attachments(PPCContext* ctx, Item attachment, Item following);
uint32_t m2_guest_audio_monitor_attachment(PPCContext* ctx, Item attachment, Item cue, int32_t event);
void gk_log_audio_attachment_start(PPCContext* ctx, Item attachment, uint32_t rc);
uint32_t gk_start_envelope_attachment(GuestItemRecord* attachment, int32_t pitch, float time_scale, uint32_t now);
// Writes the next stage of the envelope and schedules the next visit: 0 or
// an error code.
uint32_t gk_envelope_next_segment(GuestItemRecord* attachment, uint32_t now);
// The data addresses of the four envelope words of the attachment's instance.
uint32_t gk_envelope_resource_addresses(const GuestItemRecord* attachment, uint32_t* request, uint32_t* incr,
                                        uint32_t* target, uint32_t* current);

// ---- patch templates ----------------------------------------------------------------
// A patch template's port: 0 with kind and parts; 0xD52BF001 for a slot not
// in use, 0xD52BF105 for no such port.
uint32_t gk_audio_patch_find_port(uint32_t patch, const char* port, uint32_t* out_kind, uint32_t* out_parts);
// The default value of the named knob of a patch in use: 1 with *out set,
// 0 when the patch is not in use or has no such knob.
int gk_audio_patch_knob_default(uint32_t patch, const char* knob_name, float* out);
// Marks a patch (1..16) free.
void gk_audio_patch_release(uint32_t patch);
void gk_audio_patch_reset(void);

// ---- DSPP instances ------------------------------------------------------------------
// The shared simulation space, made on first need; null when it cannot be.
DsppSimSpace* gk_audio_shared_space(void);
void gk_audio_destroy_shared_space(void);
// 0; -1 failure; -2 an imported resource cannot be resolved.
int32_t gk_dsp_sim_create_for(GuestItemRecord* instrument, Item item);
// Writes defaults and initial values of the resources whose flags share a
// bit with mask (1 at creation, 2 at every start).
void gk_dsp_sim_initialize_resources(DsppSim* sim, uint32_t mask);
// Destroys the record's DSPP instance or patch graph.
void gk_dsp_sim_destroy_for(GuestItemRecord* record);
// The file's bytes (caller frees) and size: 0, or -1.
int32_t gk_read_dsp_template_file(const char* file_name, uint8_t** out_bytes, size_t* out_size);
const DsppResource* gk_dsp_find_resource(const DsppSim* sim, const char* name);
// The instance of the first started instrument (or its first patch node).
void* gk_any_started_dsp_sim(void);
// Clears the interrupt-enable bit of every trigger no longer armed.
void gk_dsp_sim_poke_dma(void* sim);
// The FIFO (DMA channel) of an instance by name, or its only one: 0 or an error code.
uint32_t gk_resolve_fifo_channel(const DsppSim* sim, const char* name, uint32_t* out_channel,
                                 uint32_t* out_is_output);
// A value as a 16-bit DSPP data word of a signal type (0..5).
uint16_t gk_patch_graph_signal_raw(float value, uint32_t signal_type, uint32_t multiplier);
// Writes a knob part's value into the instrument's DSPP instance.
void gk_dsp_poke_knob(GuestItemRecord* instrument, Item item, const char* knob, uint32_t part, float value);
void gk_log_dspp_knob(Item instrument, const char* knob, uint32_t part, float value, int32_t raw);
// Disconnects the connection's port input of a target that has a DSPP
// instance with an input of that name.
void gk_audio_disconnect_connection_input(const GkInstrumentConnection* connection, GuestItemRecord* target);
// Releases the item's mix-node data-word reservations in the shared DSPP space.
void gk_audio_release_mix_reservations(Item item);

// ---- delay-line attachments --------------------------------------------------------
// Binds (or restarts) a sample attachment's delay line on its FIFO: 0 or an error code.
uint32_t gk_bind_delay_attachment(GuestItemRecord* attachment);
// Binds the instrument's delay-line attachments: 0 or the first error.
uint32_t gk_start_delay_attachments(GuestItemRecord* instrument);
// Turns the bound channel's end-of-line interrupt on while something waits for the end.
void gk_update_delay_attachment_interrupt(GuestItemRecord* attachment);
// Stops and detaches the delay lines of an instrument's bound attachments.
void gk_stop_delay_attachments(GuestItemRecord* instrument);
void gk_unbind_delay_attachment(GuestItemRecord* attachment);
// The delay-line release phase of ReleaseInstrument: 0 or an error; *released
// set when a line was released.
uint32_t gk_release_delay_attachments(GuestItemRecord* instrument, int* released);

// ---- knobs, probes and triggers ----------------------------------------------------
uint32_t m2_guest_audio_set_knob_part(PPCContext* ctx, Item knob, int32_t part, float value);
uint32_t m2_guest_audio_read_knob_part(PPCContext* ctx, Item knob, int32_t part, uint32_t result);
uint32_t m2_guest_audio_read_probe_part(PPCContext* ctx, Item probe, int32_t part, uint32_t result);
// Ordinal 34: arms (cue non-zero) or disarms the instrument's named trigger.
uint32_t m2_guest_audio_arm_trigger_named(PPCContext* ctx, Item instrument, uint32_t name, Item cue, uint32_t flags);
uint32_t m2_guest_audio_arm_trigger(PPCContext* ctx, uint32_t trigger, Item cue, uint32_t flags);
uint32_t m2_guest_audio_raise_trigger(PPCContext* ctx, uint32_t trigger);
// Copies the mixer graph's DAC pair of the current frame (left in the low word).
void m2_guest_audio_read_resident_mix(uint64_t* out);
// Arms trigger n for the cue (flag bit 0: clear its pending bit first; bit 1:
// stay armed after firing), or disarms it with cue 0: 0 or 0xD52BF001.
uint32_t gk_arm_trigger_number(uint32_t trigger, Item cue, uint32_t flags, Item owner);
// Clears the interrupt-enable bits of the triggers in mask.
void gk_trigger_interrupt_enable(uint32_t mask);

// ---- numeric descriptors and FIFO pushes (host operations; the caller holds the lock)
uint32_t m2_guest_audio_attach_numeric_descriptor(PPCContext* ctx, Item instrument, uint32_t fifo, uint32_t a,
                                                  uint32_t b, uint32_t flags, uint32_t output_allowed,
                                                  uint32_t tag_list);
uint32_t m2_guest_audio_read_numeric_descriptor(PPCContext* ctx, Item instrument, uint32_t fifo, uint32_t* out_a,
                                                uint32_t* out_b, uint32_t* out_flags);
uint32_t m2_guest_audio_read_numeric_consumed(PPCContext* ctx, Item instrument, uint32_t fifo,
                                              uint32_t* out_consumed);
uint32_t m2_guest_audio_push_numeric_fifo(PPCContext* ctx, Item instrument, uint32_t fifo, uint32_t values,
                                          uint32_t count);
uint32_t m2_guest_audio_resolve_attachment_channel(Item attachment, uint32_t* out_channel);
uint32_t m2_guest_audio_get_instrument_patch_block_count(Item instrument, uint32_t* out_count);
uint32_t m2_guest_audio_read_dma_armed(PPCContext* ctx, Item instrument, uint32_t fifo, uint32_t out_words[3]);

// ---- voices, envelopes and the clock -------------------------------------------------
uint32_t gk_configure_envelope_item(PPCContext* c, GuestItemRecord* record, const M2kTag* pairs, uint32_t count,
                                    uint32_t tag_list);
uint32_t gk_start_envelope_attachments(GuestItemRecord* instrument, int32_t pitch, float time_scale);
void gk_stop_envelope_attachments(GuestItemRecord* instrument);
// The envelope release phase of ReleaseInstrument: 0 or an error; *released
// set when something was released.
uint32_t gk_release_envelope_attachments(GuestItemRecord* instrument, int scale_given, float scale, int* released);
// Drains an owned output voice of an instrument into a direct voice; non-zero
// when it did.
int gk_audio_voice_drain(GuestItemRecord* instrument, uint32_t voice);
int gk_voice_owned_sid(const GuestItemRecord* instrument, uint32_t voice);
void gk_audio_voice_stop(uint32_t voice);
void gk_voice_partition_refresh(void);
void m2_audio_clock_reset(void);
void m2_guest_audio_pump_timers_for_tick(uint32_t ticked);
int32_t m2_guest_audio_pump_dspp_output(void);
void m2_guest_audio_set_async_dspp(int32_t on);

}  // extern "C"

namespace tessel::audio {

// Holds the audio-graph lock for a scope (the kernel's name for it).
struct GraphLock {
    GraphLock() { m2_audio_graph_lock(); }
    ~GraphLock() { m2_audio_graph_unlock(); }
    GraphLock(const GraphLock&) = delete;
    GraphLock& operator=(const GraphLock&) = delete;
};

}  // namespace tessel::audio
