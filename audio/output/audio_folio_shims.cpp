#include "audio/output/audio_folio_shims.h"

#include <cstdio>

#include "audio/output/audio_shim.h"
#include "runtime/folio_loader.h"

using tessel::AudioShim;
using tessel::Voice;

extern "C" {

int32_t m2_LinkAttachments(void* attachment, uint32_t instrument) {
    std::printf("[audio] LinkAttachments(att=%p instr=%08x)\n", attachment, instrument);
    return 0;
}

// Takes the first free voice slot and plays the sample from its start,
// looping the whole sample when the record asks for it. No attachment is
// bound, so the voice's end queues no completion.
int32_t m2_StartAttachment(const M2StartAttachmentRecord* record) {
    bool started = false;
    AudioShim* a = tessel::g_audio.load();
    if (a && record) {
        for (uint32_t slot = 0; slot < tessel::kVoiceCount && !started; ++slot) {
            Voice& v = a->voices[slot];
            std::lock_guard lk(v.mutex);
            if (v.active) continue;
            a->bind_sample(0, record->sample_id);
            const bool loop = record->loop != 0;
            v.active = true;
            v.pos = v.tap_pos = 0.0;
            v.sample_id = record->sample_id;
            v.loop = v.tap_loop = loop;
            v.sustain_valid = v.release_valid = v.released = false;
            v.release_pending = v.tap_release_pending = false;
            v.loop_begin = v.loop_end = v.tap_loop_begin = v.tap_loop_end = 0;
            v.sustain_begin = v.sustain_end = v.release_begin = v.release_end = 0;
            v.attachment_id = 0;
            v.direct = true;
            // A slot keeps nothing of its last voice: a voice left paused or
            // at rate 0 would otherwise never be heard.
            v.gain = 1.0f;
            v.rate = 1.0;
            v.paused = false;
            v.tap_done = false;
            started = true;
        }
    }
    const bool logged_only = record && !started;
    std::printf("[audio] StartAttachment(%p)%s\n", static_cast<const void*>(record),
                logged_only ? " [no voice — logged only]" : "");
    return 0;
}

int32_t m2_ConnectInstrumentParts(uint32_t source, const char* source_part, uint32_t target, const char* target_part) {
    std::printf("[audio] ConnectInstrumentParts(%08x '%s', %08x '%s')\n", source, source_part ? source_part : "?",
                target, target_part ? target_part : "?");
    return 0;
}

float m2_ReadKnobPart(uint32_t knob, const char* part) {
    std::printf("[audio] ReadKnobPart(%08x, '%s')\n", knob, part ? part : "?");
    return 0.0f;
}

int32_t m2_ReleaseInstrument(uint32_t instrument) {
    std::printf("[audio] ReleaseInstrument(%08x)\n", instrument);
    return 0;
}

}  // extern "C"

namespace tessel {

void audio_shim_register() {
    folio_register(6, 51, reinterpret_cast<M2FolioEntry>(&m2_LinkAttachments));
    folio_register(6, 54, reinterpret_cast<M2FolioEntry>(&m2_StartAttachment));
    folio_register(6, 60, reinterpret_cast<M2FolioEntry>(&m2_ReadKnobPart));
    folio_register(6, 68, reinterpret_cast<M2FolioEntry>(&m2_ReleaseInstrument));
    folio_register(6, 57, reinterpret_cast<M2FolioEntry>(&m2_ConnectInstrumentParts));
}

}  // namespace tessel
