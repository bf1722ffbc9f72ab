// DeleteItem: ends any item the guest owns. Kernel messages, ports and IO
// requests go back to the kernel; a guest-OS item record releases what its
// type holds in the audio model, the graphics publication and guest memory,
// and takes the items that depend on it along (an instrument's attachments,
// knobs and probes; a sample's or envelope's attachments).
//
// The whole deletion runs under the recursive audio-graph lock, so the
// nested deletions of dependent items run inside it and the audio tick never
// sees a half-deleted record. The timer-side fields are changed under the
// audio timer lock, taken inside the graph lock.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "devices/display/display_publication.h"
#include "audio/folio/audio_folio.h"
#include "kernel/os/gk_state.h"
#include "kernel/os/gk_tags.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_hooks.h"

namespace {

constexpr uint32_t kDead = 0xFFFFFFFFu;
constexpr uint32_t kBitmapMirrorBytes = 100;
constexpr uint32_t kTriggerCues = 16;

std::atomic<uint32_t> g_ioreq_trace_lines{0};

Item item_of(uint32_t slot) {
    return (g_gk.items[slot].generation << 12) | (slot << 4) | GK_KIND_RECORD;
}


void zero_mirror(uint32_t at, uint32_t size) {
    std::memset(g_gk.context->mem + at, 0, size);
    gk_record_guest_host_write(at, size, g_gk_selector_pc);
}

uint32_t delete_ioreq(Item item) {
    gk_mpeg_forget_ioreq(item);
    if (gk_mpeg_trace_enabled() && g_ioreq_trace_lines.fetch_add(1, std::memory_order_relaxed) < 64)
        std::fprintf(stderr, "[gk-ioreq] delete pc=%#x item=%#x\n", g_gk_selector_pc, item);
    return static_cast<uint32_t>(m2k_delete_ioreq(g_gk.kernel, item));
}

void release_instrument_voices(GuestItemRecord& r, Item item) {
    if (r.voices_active || r.voice_mask) {
        // Tapped voices finish unowned in the host mixer; the rest stop. A
        // drained voice is left alone by the stop pass below.
        uint32_t drained = 0;
        for (uint32_t v = 0; v < 32; ++v) {
            const uint32_t bit = 1u << v;
            if ((r.voice_mask & bit) && gk_audio_voice_drain(&r, v)) drained |= bit;
        }
        r.voice_mask = 0;
        for (uint32_t v = 0; v < 32; ++v)
            if (!(drained & (1u << v)) && gk_voice_owned_sid(&r, v)) gk_audio_voice_stop(v);
        r.voices_active = 0;
    }
    m2_audio_timer_lock();
    for (uint32_t i = 0; i < kTriggerCues; ++i) {
        if (g_gk.audio.trigger_cues[i] == item) {
            g_gk.audio.trigger_cues[i] = 0;
            g_gk.audio.trigger_armed_mask &= ~(1u << i);
        }
    }
    if (void* sim = gk_any_started_dsp_sim()) gk_dsp_sim_poke_dma(sim);
    m2_audio_timer_unlock();
}

void drop_connections(Item item) {
    for (GkInstrumentConnection& conn : g_gk.connections) {
        if (!conn.in_use || (conn.source != item && conn.target != item)) continue;
        if (conn.target != item) {
            if (GuestItemRecord* target = gk_live_item(conn.target))
                if (target->dspp_handle) gk_audio_disconnect_connection_input(&conn, target);
        }
        conn = GkInstrumentConnection{};
    }
}

// True when a live attachment other than `except` targets the sample.
bool sample_in_use(Item sample, uint32_t except_slot) {
    for (uint32_t s = 0; s < GK_ITEM_RECORDS; ++s) {
        const GuestItemRecord& a = g_gk.items[s];
        if (s != except_slot && a.in_use && a.content_type == GK_CTYPE_ATTACHMENT && a.attach_target == sample)
            return true;
    }
    return false;
}

// Step over every live attachment: clear links naming the item, delete the
// attachments mastered by it (and the promoted samples they alone used) and
// those that target it.
void cascade_attachments(Item item) {
    for (uint32_t s = 0; s < GK_ITEM_RECORDS; ++s) {
        GuestItemRecord& a = g_gk.items[s];
        if (!a.in_use || a.content_type != GK_CTYPE_ATTACHMENT) continue;
        if (a.attach_link == item) a.attach_link = 0;
        const Item attachment = item_of(s);
        if (a.attach_instrument == item) {
            const Item target = a.attach_target;
            gk_DeleteItem(attachment);
            const GuestItemRecord* t = gk_live_item(target);
            if (t && t->content_type == GK_CTYPE_SAMPLE && t->promoted && !sample_in_use(target, GK_ITEM_RECORDS))
                gk_DeleteItem(target);
        } else if (a.attach_target == item) {
            gk_DeleteItem(attachment);
        }
    }
}

void delete_controls_of(Item instrument) {
    for (uint32_t s = 0; s < GK_ITEM_RECORDS; ++s) {
        const GuestItemRecord& r = g_gk.items[s];
        if (!r.in_use) continue;
        if ((r.content_type == GK_CTYPE_KNOB && r.knob_instrument == instrument) ||
            (r.content_type == GK_CTYPE_PROBE && r.probe_instrument == instrument))
            gk_DeleteItem(item_of(s));
    }
}

uint32_t delete_record(Item item, GuestItemRecord& r) {
    const uint32_t slot = gk_item_slot(item);
    const uint32_t ctype = r.content_type;

    if (ctype == GK_CTYPE_ATTACHMENT) {
        if (r.attach_target_kind == 2) {
            m2_audio_timer_lock();
            r.envelope_progress16 = 0;
            r.envelope_progress32 = 0;
            m2_audio_timer_unlock();
        }
        if (r.delay_bound) gk_unbind_delay_attachment(&r);
    }
    bool notify_graphics = false;
    if (g_gk.graphics.bitmap_d0005 == item) {
        g_gk.graphics.bitmap_d0005 = 0;
        notify_graphics = true;
    }
    if (ctype == GK_CTYPE_CUE) {
        m2_audio_timer_lock();
        r.cue_armed = 0;
        r.cue_armed_word = 0;
        m2_audio_timer_unlock();
    }
    if (ctype == GK_CTYPE_INSTRUMENT) release_instrument_voices(r, item);
    drop_connections(item);
    gk_audio_release_mix_reservations(item);
    gk_mix_graph_rev.fetch_add(1);
    gk_audio_destroy_item_state(&r);
    if (gk_state2_input_diag_enabled())
        std::fprintf(stderr, "[gk-input] DeleteItem pc=%#x item=%#x slot=%u gen=%u ctype=%#x name=%#x\n",
                     g_gk_selector_pc, item, slot, r.generation, ctype, r.name_word);
    if (ctype == GK_CTYPE_INSTRUMENT) gk_voice_partition_refresh();
    cascade_attachments(item);
    if (ctype == GK_CTYPE_SAMPLE && r.delay_line && r.data_handle) {
        gk_audio_destroy_delay_line(&r);
        r.data_handle = nullptr;
    }
    if (ctype == GK_CTYPE_INSTRUMENT) delete_controls_of(item);
    if (ctype == GK_CTYPE_CUE && r.cue_signal != 0)
        m2k_free_signal_for_task(g_gk.kernel, r.cue_owner, static_cast<uint32_t>(__builtin_ctz(r.cue_signal)));
    if (ctype == GK_CTYPE_BITMAP) zero_mirror(GK_BITMAP_MIRROR_BASE + 0x80 * slot, kBitmapMirrorBytes);
    if (ctype == GK_CTYPE_VIEW) zero_mirror(GK_VIEW_MIRROR_BASE + 0x100 * slot, GK_VIEW_MIRROR_SIZE);
    if (ctype == GK_CTYPE_TEMPLATE && r.patch_number >= 1 && r.patch_number <= 16)
        gk_audio_patch_release(r.patch_number);

    // Back to the free state; the generation stays so the old handle stays stale.
    const uint32_t generation = r.generation;
    std::memset(&r, 0, sizeof(r));
    r.generation = generation;
    m2_display_withdraw_view(item);

    for (GkFindRegEntry& e : g_find_reg)
        if (e.item == item) e = GkFindRegEntry{};
    if (g_last_generic_item == item) g_last_generic_item = 0;
    gk_mix_graph_rev.fetch_add(1);
    if (notify_graphics) gk_notify_graphics_state(0, 0xD0005, 0xFFFFFFFFu);
    return 0;
}

}  // namespace

extern "C" {

uint32_t gk_DeleteItem(uint32_t item) {
    if (item == 0 || !gk_bound()) return kDead;
    tessel::audio::GraphLock lock;
    m2_font_release_item(item);
    if (m2k_item_is_message_kind(item)) return static_cast<uint32_t>(m2k_delete_msg(g_gk.kernel, item));
    switch (gk_item_kind(item)) {
    case M2K_KIND_PORT: return static_cast<uint32_t>(m2k_delete_msgport(g_gk.kernel, item));
    case M2K_KIND_IOREQ: return delete_ioreq(item);
    case GK_KIND_RECORD:
        if (GuestItemRecord* r = gk_live_item(item)) return delete_record(item, *r);
        return kDead;
    default: return kDead;
    }
}

}  // extern "C"
