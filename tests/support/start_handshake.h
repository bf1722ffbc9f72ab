// A scripted kernel for a thread's start handshake: the calling task and its
// record, one free signal, a wait that returns the signal waited for, and a
// signal free that succeeds.
#pragma once

#include <cstdint>

#include "support/translated_bed.h"

namespace tessel::testbed {

inline void script_start_handshake(TranslatedBed& bed, uint32_t task, uint32_t signal) {
    bed.kernel(163, [task](PPCContext*) { return task; });                      // FindItem
    bed.kernel(34, [](PPCContext*) { return 0u; });                             // LookupItem
    bed.kernel(144, [signal](PPCContext*) { return signal; });                  // AllocSignal
    bed.kernel(166, [](PPCContext* c) { return static_cast<uint32_t>(c->r[3]); });  // WaitSignal
    bed.kernel(143, [](PPCContext*) { return 0u; });                            // FreeSignal
}

}  // namespace tessel::testbed
