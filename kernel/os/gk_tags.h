// Tag lists of the item calls: reading a guest tag list, gathering the
// register and stack pairs of CreateItemVA, walking continuation lists with
// a step guard, copying item names, and the IO-request tag rewrite. Also the
// services of the audio, graphics, font and MPEG code that creating and
// deleting items use (weak defaults in gk_item_fallbacks.cpp).
#pragma once

#include <cstdint>

#include "kernel/os/gk_state.h"
#include "kernel/sched/guest_kernel.h"

// Tags with a fixed role in every list.
constexpr uint32_t GK_TAG_END = 0;
constexpr uint32_t GK_TAG_NAME = 1;
constexpr uint32_t GK_TAG_CONTINUE = 0xFFFFFFFEu;   // value: address of a further list
constexpr uint32_t GK_TAG_CONTINUE2 = 0xFFFFFFFFu;  // ends a read; skipped by walkers

// Results of the audio creations.
constexpr uint32_t GK_AUDIO_BAD_ITEM = 0xD52BF001u;
constexpr uint32_t GK_AUDIO_BAD_TAG = 0xD52BF002u;
constexpr uint32_t GK_AUDIO_BAD_VALUE = 0xD52BF003u;
constexpr uint32_t GK_AUDIO_NO_RECORD = 0xD52BF006u;
constexpr uint32_t GK_AUDIO_BAD_ADDRESS = 0xD52BF009u;
constexpr uint32_t GK_AUDIO_BAD_PROBE_TAG = 0xD52BF010u;
constexpr uint32_t GK_AUDIO_BAD_PORT = 0xD52BF105u;
constexpr uint32_t GK_AUDIO_OUT_OF_RANGE = 0xD52BF117u;

constexpr uint32_t GK_NAME_MAX = 64;

// The sample configuration one creation call fills before the audio folio
// stores it in a sample record.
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
    uint32_t delay_kind = 0;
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

namespace tessel::gk {

// At most this many pairs in any one gathered or read list.
constexpr uint32_t kMaxListPairs = 64;
// A walk that follows continuations stops after this many steps, so a list
// that continues into itself cannot hold the caller forever.
constexpr uint32_t kTagWalkStepLimit = 4096;

struct TagPairs {
    M2kTag pairs[kMaxListPairs];
    uint32_t count = 0;
    // Value of the continuation pair that ended the gathering, 0 for none.
    uint32_t continuation = 0;
    bool has_continuation = false;
};

// CreateItem's read: pairs until tag 0 or 0xFFFFFFFF (neither counted),
// at most 64. False when the list runs past the end of guest memory.
bool read_tag_list(PPCContext* c, uint32_t list, TagPairs& out);

// CreateItemVA's gathering from r4..r10 and the guest stack at sp.
void gather_va_pairs(PPCContext* c, const uint32_t regs[7], uint32_t sp, TagPairs& out);

// A walk over a guest tag list.
enum class WalkStep { Pair, End, Fault, StepLimit };
class TagWalker {
public:
    // follow: 0xFFFFFFFE continues at its value; skip: 0xFFFFFFFF is passed over.
    TagWalker(PPCContext* c, uint32_t list, bool follow, bool skip)
        : c_(c), at_(list), follow_(follow), skip_(skip) {}
    // The next pair of the list (Pair), its end (End: tag 0), an address
    // outside 1..0x0FFFFFF8 (Fault) or the step guard (StepLimit).
    WalkStep next(uint32_t* tag, uint32_t* value);
    uint32_t steps() const { return steps_; }

private:
    PPCContext* c_;
    uint32_t at_;
    bool follow_;
    bool skip_;
    uint32_t steps_ = 0;
};

// Copies a NUL-terminated guest string of at most 64 bytes (terminator
// included) into out; false when it leaves guest memory or has no NUL.
bool copy_guest_name(PPCContext* c, uint32_t address, char out[GK_NAME_MAX]);

// The IO-request list CreateItemVA hands the kernel: the pairs with a
// (12, 0) made (12, 8), a (12, 8) appended when neither a tag 12 nor a
// tag 10 with a non-zero value is present, and tag 0 at the end. Returns the
// number of entries written, terminator included (out holds 66).
uint32_t build_ioreq_tags(const TagPairs& in, M2kTag out[kMaxListPairs + 2]);

}  // namespace tessel::gk

extern "C" {

// ---- item creation and deletion ------------------------------------------------
uint32_t gk_CreateItem(uint32_t content_type, uint32_t tag_list);
uint32_t gk_CreateItemVA(uint32_t content_type, uint32_t r4, uint32_t r5, uint32_t r6, uint32_t r7, uint32_t r8,
                         uint32_t r9, uint32_t r10);
uint32_t gk_DeleteItem(uint32_t item);

// ---- services of the audio folio (weak defaults in gk_item_fallbacks.cpp) ------
void gk_sample_field_apply(GkSampleStage* stage, uint32_t tag, uint32_t value);
int32_t gk_configure_sample_item(PPCContext* c, GuestItemRecord* record, Item item, GkSampleStage* stage,
                                 int stray_tags);
uint32_t gk_configure_envelope_item(PPCContext* c, GuestItemRecord* record, const M2kTag* pairs, uint32_t count,
                                    uint32_t tag_list);
uint32_t gk_propagate_template_attachments(Item template_item, Item instrument);
// 0 with the port's kind (1 knob, 2 data word, 3 input, 4 output) and part
// count; 0xD52BF001 for a bad instrument, 0xD52BF105 for no such port.
uint32_t gk_find_audio_port(const GuestItemRecord* instrument, const char* name, uint32_t* out_kind,
                            uint32_t* out_parts);
int gk_audio_name_equal(const char* a, const char* b);
void gk_log_audio_calcrate(Item instrument, const char* template_name, uint32_t divider, uint32_t priority);
// The default value of the named knob of a patch in use: 1 with *out set,
// 0 when the patch is not in use or has no such knob.
int gk_audio_patch_knob_default(uint32_t patch, const char* knob_name, float* out);
// Marks a patch (1..16) free.
void gk_audio_patch_release(uint32_t patch);
void gk_unbind_delay_attachment(GuestItemRecord* attachment);
// Drains an owned output voice of an instrument into a direct voice; non-zero
// when it did.
int gk_audio_voice_drain(GuestItemRecord* instrument, uint32_t voice);
int gk_voice_owned_sid(const GuestItemRecord* instrument, uint32_t voice);
void gk_audio_voice_stop(uint32_t voice);
void gk_voice_partition_refresh(void);
void* gk_any_started_dsp_sim(void);
void gk_dsp_sim_poke_dma(void* sim);
// Disconnects the connection's port input of a target that has a DSPP
// simulator with an input of that name.
void gk_audio_disconnect_connection_input(const GkInstrumentConnection* connection, GuestItemRecord* target);
// Releases the item's mix-node data-word reservations in the shared DSPP
// address space.
void gk_audio_release_mix_reservations(Item item);
void gk_audio_destroy_delay_line(GuestItemRecord* sample);

// ---- services of the graphics, display, font and MPEG code -----------------------
void gk_notify_graphics_state(uint32_t a, uint32_t b, uint32_t c);
void m2_font_release_item(Item item);
// Under the MPEG lock: drops a request from the pending MPEG read and write lists.
void gk_mpeg_forget_ioreq(Item request);
int gk_mpeg_trace_enabled(void);

}  // extern "C"
