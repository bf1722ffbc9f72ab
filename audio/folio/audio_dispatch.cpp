// The folio-6 dispatcher: every audio folio call of the guest arrives here
// from the selector path with its ordinal and call-site pc. A served ordinal
// runs its handler with the guest's argument registers (r3 first) under the
// audio-graph lock (except the three time calls, which take only their own
// locks) and leaves the handler's result in r3. The selector path keeps the
// census; ordinals without a handler here are not served and leave r3 alone.
#include <cstdint>

#include "audio/folio/audio_folio.h"

std::atomic<uint32_t> m2_audio_selector_pc{0};

namespace {


struct AudioOrdinal {
    uint32_t ordinal;
    bool locked;
    uint32_t (*call)(PPCContext* c);
};

constexpr AudioOrdinal kOrdinals[] = {
    {8, true, [](PPCContext* c) { return m2_guest_audio_create_mixer_template(c, c->r[3], c->r[4]); }},
    {17, true, [](PPCContext* c) { return m2_guest_audio_unload_instrument(c, c->r[3]); }},
    {19, true, [](PPCContext* c) { return m2_guest_audio_get_resource_info(c, c->r[3], c->r[4], c->r[5]); }},
    {23, true, [](PPCContext* c) { return m2_guest_audio_get_cue_signal(c, c->r[3]); }},
    {24, false, [](PPCContext* c) { return m2_guest_audio_sleep_until_audio_time(c, c->r[3], c->r[4], c->r[5]); }},
    {27, true, [](PPCContext* c) { return m2_guest_audio_load_instrument(c, c->r[3], c->r[4], c->r[5]); }},
    {28, true, [](PPCContext* c) { return m2_guest_audio_get_item_info(c, c->r[3], c->r[4]); }},
    {32, true, [](PPCContext* c) { return m2_guest_audio_load_ins_template(c, c->r[3], c->r[4]); }},
    {34, true,
     [](PPCContext* c) { return m2_guest_audio_arm_trigger_named(c, c->r[3], c->r[4], c->r[5], c->r[6]); }},
    {35, false, [](PPCContext* c) { return m2_guest_audio_get_audio_time(c); }},
    {37, false, [](PPCContext* c) { return m2_guest_audio_get_audio_frame_count(c); }},
    {38, true, [](PPCContext* c) { return m2_guest_audio_read_probe_part(c, c->r[3], static_cast<int32_t>(c->r[4]), c->r[5]); }},
    {41, true, [](PPCContext* c) { return m2_guest_audio_abort_timer_cue(c, c->r[3]); }},
    {44, true, [](PPCContext* c) { return m2_guest_audio_resume_instrument(c, c->r[3]); }},
    {45, true, [](PPCContext* c) { return m2_guest_audio_pause_instrument(c, c->r[3]); }},
    {46, true, [](PPCContext* c) { return m2_guest_audio_set_item_info(c, c->r[3], c->r[4]); }},
    {50, true,
     [](PPCContext* c) {
         return m2_guest_audio_monitor_attachment(c, c->r[3], c->r[4], static_cast<int32_t>(c->r[5]));
     }},
    {51, true, [](PPCContext* c) { return m2_guest_audio_link_attachments(c, c->r[3], c->r[4]); }},
    {52, true, [](PPCContext* c) { return m2_guest_audio_stop_attachment(c, c->r[3], c->r[4]); }},
    {54, true, [](PPCContext* c) { return m2_guest_audio_start_attachment(c, c->r[3], c->r[4]); }},
    {56, true, [](PPCContext* c) { return m2_guest_audio_set_audio_clock_rate(c, c->r[3], c->f[1]); }},
    {57, true,
     [](PPCContext* c) {
         return m2_guest_audio_connect_instrument_parts(c, c->r[3], c->r[4], c->r[5], c->r[6], c->r[7], c->r[8]);
     }},
    {58, true, [](PPCContext* c) { return m2_guest_audio_signal_at_audio_time(c, c->r[3], c->r[4], c->r[5]); }},
    {59, true, [](PPCContext* c) { return m2_guest_audio_disconnect_instrument_parts(c, c->r[3], c->r[4], c->r[5]); }},
    {60, true, [](PPCContext* c) { return m2_guest_audio_read_knob_part(c, c->r[3], static_cast<int32_t>(c->r[4]), c->r[5]); }},
    {67, true, [](PPCContext* c) { return m2_guest_audio_stop_instrument(c, c->r[3], c->r[4]); }},
    {68, true, [](PPCContext* c) { return m2_guest_audio_release_instrument(c, c->r[3], c->r[4]); }},
    {69, true, [](PPCContext* c) { return m2_guest_audio_start_instrument(c, c->r[3], c->r[4]); }},
    {70, true, [](PPCContext* c) { return m2_guest_audio_set_knob_part(c, c->r[3], static_cast<int32_t>(c->r[4]), c->f[1]); }},
    {71, true, [](PPCContext* c) { return m2_guest_audio_read_audio_clock(c, c->r[3], c->r[4]); }},
};

const AudioOrdinal* find_ordinal(uint32_t ordinal) {
    for (const AudioOrdinal& o : kOrdinals)
        if (o.ordinal == ordinal) return &o;
    return nullptr;
}

// Holds the graph lock for a handler, released also when the handler unwinds.
struct HandlerLock {
    explicit HandlerLock(bool take) : held(take) {
        if (held) m2_guest_audio_graph_lock();
    }
    ~HandlerLock() {
        if (held) m2_guest_audio_graph_unlock();
    }
    HandlerLock(const HandlerLock&) = delete;
    HandlerLock& operator=(const HandlerLock&) = delete;
    bool held;
};

// Resets the thread's diagnostic ordinal however the handler ends.
struct OrdinalScope {
    explicit OrdinalScope(uint32_t ordinal) { m2_audio_diag_set_current_ordinal(ordinal); }
    ~OrdinalScope() { m2_audio_diag_set_current_ordinal(M2_AUDIO_NO_ORDINAL); }
    OrdinalScope(const OrdinalScope&) = delete;
    OrdinalScope& operator=(const OrdinalScope&) = delete;
};

}  // namespace

extern "C" uint32_t m2_audio_dispatch_c(PPCContext* ctx, uint32_t ordinal, uint32_t pc) {
    m2_audio_selector_pc.store(pc, std::memory_order_relaxed);
    OrdinalScope scope(ordinal);
    const AudioOrdinal* o = ctx ? find_ordinal(ordinal) : nullptr;
    if (!o) return 0;
    uint32_t result = 0;
    {
        HandlerLock lock(o->locked);
        result = o->call(ctx);
    }
    ctx->r[3] = result;
    return 1;
}
