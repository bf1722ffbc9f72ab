/*
 * Carries quit, key and mouse events from SDL to the frame loop as small records in a fixed ring,
 * in arrival order. pump translates SDL events and stores them through inject, the same entry a
 * replay uses; drain_event_broker empties the ring through poll. In a headless run no SDL call is
 * made, so records come from inject alone. The two ring indexes are shared without a lock, so both
 * sides must run on one thread.
 */
#include "host/input/event_broker.h"

#include <SDL3/SDL.h>

namespace tessel {

namespace {

// One slot stays unused so that equal indexes can mean empty: with read_index 0, the ring is full
// at write_index 255.
bool ring_full(const EventBroker& b) { return ((b.write_index + 1) % kEventRingSlots) == b.read_index; }

}  // namespace

bool EventBroker::init(bool headless_run) {
    headless = headless_run;
    if (headless) return true;
    if (SDL_WasInit(SDL_INIT_VIDEO) & SDL_INIT_VIDEO) return true;
    if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
        SDL_Log("event_broker: SDL_InitSubSystem(VIDEO) failed: %s", SDL_GetError());
        return false;
    }
    return true;
}

void EventBroker::shutdown() {}

void EventBroker::pump() {
    if (headless) return;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        M2EventRecord r{};
        switch (e.type) {
            case SDL_EVENT_QUIT:
                r.what = 1;
                break;
            case SDL_EVENT_KEY_DOWN:
            case SDL_EVENT_KEY_UP:
                r.what = 2;
                // A fresh press gives x 1, y 0; a repeat gives 0, 1; a release gives 0, 0.
                r.x = (e.type == SDL_EVENT_KEY_DOWN && !e.key.repeat) ? 1 : 0;
                r.y = e.key.repeat ? 1 : 0;
                r.data = static_cast<uint32_t>(e.key.key);
                break;
            case SDL_EVENT_MOUSE_MOTION:
                r.what = 3;
                r.x = static_cast<int32_t>(e.motion.x);
                r.y = static_cast<int32_t>(e.motion.y);
                break;
            case SDL_EVENT_MOUSE_BUTTON_DOWN:
            case SDL_EVENT_MOUSE_BUTTON_UP:
                r.what = 4;
                r.x = static_cast<int32_t>(e.button.x);
                r.y = static_cast<int32_t>(e.button.y);
                r.data = e.type == SDL_EVENT_MOUSE_BUTTON_DOWN ? 1 : 0;
                break;
            default:
                continue;
        }
        inject(r);
    }
}

bool EventBroker::poll(M2EventRecord* out) {
    if (read_index == write_index) return false;
    *out = ring[read_index];
    read_index = (read_index + 1) % kEventRingSlots;
    return true;
}

bool EventBroker::inject(const M2EventRecord& record) {
    if (ring_full(*this)) return false;
    ring[write_index] = record;
    write_index = (write_index + 1) % kEventRingSlots;
    return true;
}

bool broker_record_ends_run(const M2EventRecord& record) {
    return record.what == 1 || (record.what == 2 && record.data == 27);
}

bool drain_event_broker(EventBroker& broker, void (*taken)(const M2EventRecord&, void*), void* context) {
    bool end = false;
    M2EventRecord r;
    // The loop goes on past a record that ends the run, so later records still reach taken and the
    // ring is left empty.
    while (broker.poll(&r)) {
        if (taken) taken(r, context);
        if (broker_record_ends_run(r)) end = true;
    }
    return end;
}

}  // namespace tessel
