// Host event ring: 256 slots holding at most 255 records. The frame loop
// drains it every frame; broker replay feeds it through inject.
#pragma once

#include <cstdint>

namespace tessel {

struct M2EventRecord {
    uint16_t what;  // 1 quit, 2 key, 3 mouse motion, 4 mouse button
    int32_t x;      // key: down and not a repeat; mouse: x position
    int32_t y;      // key: repeat flag; mouse: y position
    uint32_t data;  // key: SDL key code; mouse button: 1 pressed, 0 released
};

constexpr uint32_t kEventRingSlots = 256;

struct EventBroker {
    bool headless;
    M2EventRecord ring[kEventRingSlots];
    uint32_t read_index;
    uint32_t write_index;

    bool init(bool headless_run);
    void shutdown();
    void pump();
    bool poll(M2EventRecord* out);
    // False (the record is dropped) when the ring is full.
    bool inject(const M2EventRecord& record);
};

// Whether a drained record ends the run: quit, or the Escape key (code 27).
bool broker_record_ends_run(const M2EventRecord& record);

// The frame loop's per-frame drain: polls every record, hands each to
// `taken` when one is given, and returns true when any of them asks to end
// the run.
bool drain_event_broker(EventBroker& broker, void (*taken)(const M2EventRecord&, void*) = nullptr,
                        void* context = nullptr);

}  // namespace tessel
