// Native entries of the audio folio in the host's selector table (its
// census, self-test and reports; guest selector calls do not go through
// it). Four only log their call; m2_StartAttachment starts a host voice.
#pragma once

#include <stdint.h>

// Start record of m2_StartAttachment: a host sample store id and a loop flag.
struct M2StartAttachmentRecord {
    uint32_t sample_id;
    uint8_t loop;
};

extern "C" {
int32_t m2_LinkAttachments(void* attachment, uint32_t instrument);
int32_t m2_StartAttachment(const M2StartAttachmentRecord* record);
int32_t m2_ConnectInstrumentParts(uint32_t source, const char* source_part, uint32_t target, const char* target_part);
float m2_ReadKnobPart(uint32_t knob, const char* part);
int32_t m2_ReleaseInstrument(uint32_t instrument);
}

namespace tessel {
// Enters the five entries into the selector table (folio 6).
void audio_shim_register();
}  // namespace tessel
