// Guest-OS items: minting kind-8 records, liveness of every handle kind, the
// guest-visible mirrors LookupItem writes, and the item calls that belong to
// no single item type (CheckItem, FindItem, FindNamedItem, OpenItem,
// CloseItem, SetItemPri).
#include <atomic>
#include <cstdio>
#include <cstring>

#include "audio/folio/audio_folio.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_hooks.h"

namespace {

// Highest guest byte address, inclusive, so range checks here compare with > and <= rather than
// against a size.
constexpr uint32_t kGuestLimit = 0x0FFFFFFF;

// Capped log lines: true for the first `cap` uses of a counter.
bool first_n(std::atomic<uint32_t>& counter, uint32_t cap = 20) {
    // fetch_add returns the count before this use, so uses 0 to cap - 1 pass. Relaxed order is
    // enough because nothing but the count itself depends on it.
    return counter.fetch_add(1, std::memory_order_relaxed) < cap;
}

// Each kind of message has its own counter, so a busy lookup path cannot use up the lines of
// another.
std::atomic<uint32_t> g_mint_lines{0};
std::atomic<uint32_t> g_find_last_lines{0};
std::atomic<uint32_t> g_find_pool_lines{0};
std::atomic<uint32_t> g_find_made_lines{0};

// Separates handles from plain guest addresses. The item calls below range-check a value of any
// other kind as an address and do not look it up, so a new handle kind must be added here too.
bool handle_kind(uint32_t kind) {
    switch (kind) {
    case 1: case 2: case 3: case 4: case 6: case 8: case 12: case 13: return true;
    default: return false;
    }
}

// The common item-node header of every mirror.
void write_header(PPCContext* c, uint32_t at, uint8_t folio, uint8_t node, uint8_t pri, uint8_t flags,
                  uint32_t size, uint32_t word16, Item item) {
    // Fills bytes 0 to 27; callers add their own fields after that. gk_CheckItemNode matches the
    // bytes at +8 and +9, and lookup_message uses the item word at +24 to tell whose mirror it
    // finds.
    wr32(c, at + 0, 0);
    wr32(c, at + 4, 0);
    wr8(c, at + 8, folio);
    wr8(c, at + 9, node);
    wr8(c, at + 10, pri);
    wr8(c, at + 11, flags);
    wr32(c, at + 12, size);
    wr32(c, at + 16, word16);
    wr32(c, at + 20, 0);
    wr32(c, at + 24, item);
}

uint32_t bitmap_mirror(uint32_t slot) { return GK_BITMAP_MIRROR_BASE + 0x80 * slot; }

// Republishes a live bitmap item's mirror; false when it is not one.
bool publish_bitmap(Item item) {
    // The live check must come first: the slot alone could belong to a newer item, and the mirror
    // would then describe the wrong record.
    GuestItemRecord* r = gk_live_item(item);
    if (!r || r->content_type != GK_CTYPE_BITMAP) return false;
    m2_gstate_publish_bitmap(item, gk_item_slot(item));
    return true;
}

uint32_t write_view_mirror(PPCContext* c, Item item, const GuestItemRecord& r) {
    // One 0x100-byte mirror per record slot, so slot 3 is at base + 0x300. The whole mirror is
    // rebuilt on each lookup, and guest changes to it are lost.
    const uint32_t at = GK_VIEW_MIRROR_BASE + 0x100 * gk_item_slot(item);
    std::memset(c->mem + at, 0, GK_VIEW_MIRROR_SIZE);
    write_header(c, at, 2, 2, 0, 0xE0, GK_VIEW_MIRROR_SIZE, r.name_word, item);
    for (uint32_t i = 0; i < 10; ++i) wr32(c, at + 36 + 4 * i, r.view_words[i]);
    const Item bitmap = r.view_words[10];
    // The bitmap's mirror is published before its address is stored at +76. If the bitmap is not
    // live, +76 keeps the zero from the memset while +80 still gives the raw handle.
    if (publish_bitmap(bitmap)) wr32(c, at + 76, bitmap_mirror(gk_item_slot(bitmap)));
    wr32(c, at + 80, bitmap);
    return at;
}

// Task lookup: 0 for a finished task (whose record is recycled), the mirror
// address for a live one, the item when its signal bits cannot be read.
uint32_t lookup_task(PPCContext* c, M2Kernel* k, Item item, bool* terminal) {
    uint32_t state = 0;
    // A failed query is treated like a finished task: the task's record is released here, so a
    // plain lookup has a side effect. The terminal flag only selects the diagnostic line.
    if (m2k_query_task(k, item, &state, nullptr) != 0 || state == M2K_TASK_COMPLETED || state == M2K_TASK_FAILED) {
        gk_task_record_release(item);
        *terminal = true;
        return 0;
    }
    uint32_t pending = 0;
    if (m2k_task_signal_bits(k, item, &pending) != 0) return item;
    uint8_t priority = 200;
    // Set again on failure, so that the mirror shows 200 whatever the call left in the variable.
    if (m2k_task_priority(k, item, &priority) != 0) priority = 200;
    const uint32_t at = GK_TASK_MIRROR_BASE + 0x100 * gk_item_slot(item);
    write_header(c, at, 1, 5, priority, 0, GK_TASK_MIRROR_SIZE, 0, item);
    for (uint32_t off = 28; off <= 40; off += 4) wr32(c, at + off, 0);
    wr32(c, at + 44, pending);
    return at;
}

uint32_t lookup_message(PPCContext* c, M2Kernel* k, Item item) {
    // Returning the handle unchanged means "no mirror"; gk_CheckItemNode relies on that by
    // rejecting a node equal to its item.
    if (m2k_lock(k) != 0) return item;
    const int32_t index = m2k_message_index_locked(k, item);
    KernelMessage m{};
    // Copied under the lock, so the guest writes below work from one consistent message and need
    // not hold the kernel lock.
    if (index >= 0) m = k->messages[index];
    m2k_unlock(k);
    if (index < 0) return item;
    const uint32_t at = gk_message_mirror_base(gk_item_kind(item)) + 0x100 * gk_item_slot(item);
    // Must run before write_header overwrites +24. The word at +60 is cleared only when the mirror
    // last belonged to another message, so repeated lookups of the same message keep it.
    if (rd32(c, at + 24) != item) wr32(c, at + 60, 0);
    write_header(c, at, 1, 9, 0, 0, GK_MSG_MIRROR_SIZE, 0, item);
    wr32(c, at + 28, 0);
    wr32(c, at + 32, 0);
    wr32(c, at + 36, m.reply_port);
    wr32(c, at + 40, static_cast<uint32_t>(m.result));
    wr32(c, at + 44, m.data1);
    wr32(c, at + 48, m.data2);
    wr32(c, at + 52, 0);
    wr32(c, at + 56, 0);
    return at;
}

uint32_t lookup_port(PPCContext* c, M2Kernel* k, Item item) {
    if (m2k_lock(k) != 0) return item;
    const int32_t slot = m2k_port_slot_locked(k, item);
    KernelPort p{};
    // As with messages, the port is copied under the lock and written out after it. The mirror
    // address uses the slot the kernel returned, so a stale handle gets no mirror.
    if (slot >= 0) p = k->ports[slot];
    m2k_unlock(k);
    if (slot < 0) return item;
    const uint32_t at = GK_PORT_MIRROR_BASE + 0x80 * static_cast<uint32_t>(slot);
    write_header(c, at, 1, 10, 0, 0, GK_PORT_MIRROR_SIZE, 0, item);
    wr32(c, at + 28, 0);
    wr32(c, at + 32, 0);
    wr32(c, at + 36, p.signal_mask);
    for (uint32_t off = 40; off <= 52; off += 4) wr32(c, at + off, 0);
    wr32(c, at + 56, p.user_word);
    return at;
}

uint32_t lookup_ioreq(PPCContext* c, M2Kernel* k, Item item) {
    if (m2k_lock(k) != 0) return item;
    const int32_t slot = m2k_ioreq_slot_locked(k, item);
    uint8_t state = 0;
    int32_t result = 0;
    // State and result are read under one lock, so the mirror cannot pair an old state with a new
    // result.
    if (slot >= 0) {
        state = k->ioreqs[slot].state;
        result = k->ioreqs[slot].result;
    }
    m2k_unlock(k);
    if (slot < 0) return item;
    const uint32_t at = GK_IOREQ_MIRROR_BASE + 0x100 * static_cast<uint32_t>(slot);
    write_header(c, at, 1, 14, 0, 0, GK_IOREQ_MIRROR_SIZE, 0, item);
    wr32(c, at + 28, 0);
    wr32(c, at + 32, 0);
    if (state != 2) wr32(c, at + 0x4C, 0);  // actual count kept only once done
    // Keeps the upper half already in the mirror and rebuilds the lower: bit 0 is clear only in
    // state 1. For example, 0xABCD0003 becomes 0xABCD0000 in state 1 and 0xABCD0001 in any other
    // state.
    const uint32_t flags = rd32(c, at + 0x50) & 0xFFFF0000u;
    wr32(c, at + 0x50, flags | (state == 1 ? 0u : 1u));
    wr32(c, at + 0x54, static_cast<uint32_t>(result));
    return at;
}

uint32_t peek_word(PPCContext* c, uint32_t ea) { return ea && ea + 4 <= RECOMP_GUEST_MEM ? rd32(c, ea) : 0; }

}  // namespace

extern "C" {

// Takes the lowest free record, fills in the defaults of its content type and returns a handle.
// Returns 0 when nothing is bound, the content type is 0, the table is full or a cue gets no
// signal bit. The graph lock is held from the slot search until the handle is registered, so two
// mints cannot take the same slot; every early return after locking must unlock.
Item gk_mint_item(const char* label, uint32_t content_type, uint32_t name_word, uint32_t tag_count, int generic) {
    if (!gk_bound() || content_type == 0) return 0;
    label = label ? label : "";
    m2_audio_graph_lock();
    int32_t slot = -1;
    for (uint32_t i = 0; i < GK_ITEM_RECORDS; ++i)
        if (!g_gk.items[i].in_use) { slot = static_cast<int32_t>(i); break; }
    if (slot < 0) {
        m2_audio_graph_unlock();
        std::fprintf(stderr, "[gk] %s OOM: ctype=%#x\n", label, content_type);
        return 0;
    }
    GuestItemRecord& r = g_gk.items[slot];
    // Clears what the slot's previous item left, so the cases below set only fields whose default
    // is not zero.
    std::memset(&r, 0, sizeof(r));
    r.in_use = 1;
    const uint32_t old = g_gk.item_generation;
    // One counter serves all slots and runs from 1 to M2K_GENERATION_MASK, then back to 1,
    // skipping 0. A reused slot thus gets a new generation, which is how gk_live_item tells old
    // handles from new.
    g_gk.item_generation = (old == 0 || old >= M2K_GENERATION_MASK) ? 1 : old + 1;
    r.generation = g_gk.item_generation;
    r.content_type = content_type;
    r.name_word = name_word;
    r.tag_count = tag_count;
    r.time_scale = 1.0f;
    r.release_time_scale = 1.0f;
    switch (content_type) {
    case GK_CTYPE_SAMPLE:
        r.sample_rate = 44100.0f;
        r.channels = 1;
        r.bits_per_sample = 16;
        r.compression_ratio = 1;
        for (uint32_t& w : r.loop_words) w = 0xFFFFFFFFu;
        r.note_velocity[0] = 0;
        r.note_velocity[1] = 127;
        r.note_velocity[2] = 0;
        r.note_velocity[3] = 127;
        break;
    case GK_CTYPE_ENVELOPE:
        for (uint32_t& w : r.envelope_words) w = 0xFFFFFFFFu;
        break;
    case GK_CTYPE_CUE: {
        // The timer lock is taken inside the graph lock; code that needs both must keep this order
        // or risk a deadlock.
        m2_audio_timer_lock();
        M2Kernel* k = g_gk.kernel;
        r.cue_owner = m2k_current_task_item(k);
        const int32_t bit = m2k_alloc_signal(k, -1);
        m2_audio_timer_unlock();
        if (bit < 0) {
            // Clearing the record also clears in_use, which gives the slot back. The generation
            // number stays spent.
            std::memset(&r, 0, sizeof(r));
            m2_audio_graph_unlock();
            return 0;
        }
        // Stored as a mask, not a bit number: bit 5 becomes 0x20.
        r.cue_signal = 1u << bit;
        break;
    }
    case GK_CTYPE_CLOCK:
        r.clock_frames_per_tick = 184;
        break;
    case GK_CTYPE_ATTACHMENT:
        r.attach_audio_word = 0xFFFFFFFFu;
        r.attach_audio_byte = 1;
        break;
    case GK_CTYPE_TEMPLATE:
        // The name is copied up to its NUL, the end of guest memory or one byte short of the
        // field. The earlier memset supplies the terminator, so a long name is cut but still ends.
        // A name word outside guest memory leaves the name empty.
        if (name_word >= 1 && name_word <= kGuestLimit) {
            PPCContext* c = g_gk.context;
            for (uint32_t i = 0; i + 1 < sizeof(r.name) && name_word + i <= kGuestLimit; ++i) {
                const char ch = static_cast<char>(rd8(c, name_word + i));
                if (!ch) break;
                r.name[i] = ch;
            }
        }
        break;
    default:
        break;
    }
    // Generation from bit 12, slot from bit 4, kind in the low four bits: generation 5 in slot 3
    // with kind 8 gives 0x5038. Slots must stay below 256 or they would run into the generation.
    const Item item = (r.generation << 12) | (static_cast<uint32_t>(slot) << 4) | GK_KIND_RECORD;
    if (name_word != 0) {
        // Takes the first empty entry. With the registry full the mint still succeeds, and
        // gk_FindItem can find the item by scanning the records while it is live.
        for (GkFindRegEntry& e : g_find_reg) {
            if (e.item == 0) {
                e = GkFindRegEntry{content_type, name_word, item};
                break;
            }
        }
    }
    // gk_FindItem returns this item when it is asked with key 0.
    if (generic) g_last_generic_item = item;
    gk_mix_graph_rev.fetch_add(1);
    m2_audio_graph_unlock();
    if (first_n(g_mint_lines))
        std::fprintf(stderr, "[gk] %s ctype=%#x name=%#x tags=%u -> %#x\n", label, content_type, name_word, tag_count,
                     item);
    return item;
}

// Returns the record itself, not a copy, or null for another kind, a free slot or an old
// generation. If slot 3 is reused with generation 9, the handle 0x5038 no longer matches, because
// its upper bits still say 5.
GuestItemRecord* gk_live_item(Item item) {
    if (gk_item_kind(item) != GK_KIND_RECORD) return nullptr;
    GuestItemRecord& r = g_gk.items[gk_item_slot(item)];
    if (!r.in_use || r.generation != (item >> 12)) return nullptr;
    return &r;
}

int gk_item_handle_is_live(Item item) {
    M2Kernel* k = g_gk.kernel;
    if (!k || item == 0) return 0;
    const uint32_t kind = gk_item_kind(item);
    // Records live in this module's own table, so they are answered without the kernel lock.
    if (kind == GK_KIND_RECORD) return gk_live_item(item) ? 1 : 0;
    if (!handle_kind(kind)) return 0;
    // A lock failure counts as not live. The answer holds only for the moment of the call, since
    // the lock is dropped before returning.
    if (m2k_lock(k) != 0) return 0;
    int32_t index = -1;
    switch (kind) {
    case M2K_KIND_PORT: index = m2k_port_slot_locked(k, item); break;
    case M2K_KIND_IOREQ: index = m2k_ioreq_slot_locked(k, item); break;
    case M2K_KIND_TASK: index = m2k_task_slot_locked(k, item); break;
    default: index = m2k_message_index_locked(k, item); break;
    }
    m2k_unlock(k);
    return index >= 0 ? 1 : 0;
}

// Refreshes the item's mirror and returns its guest address. A finished task gives 0; a handle
// that is stale, or whose type has no mirror, comes back unchanged, so a nonzero result does not
// prove the item is live.
uint32_t gk_LookupItem(uint32_t item) {
    if (item == 0 || !gk_bound()) return 0;
    PPCContext* c = g_gk.context;
    M2Kernel* k = g_gk.kernel;
    const uint32_t kind = gk_item_kind(item);
    uint32_t result = item;
    bool terminal = false;
    if (kind == GK_KIND_RECORD) {
        if (GuestItemRecord* r = gk_live_item(item)) {
            if (r->content_type == GK_CTYPE_BITMAP) {
                m2_gstate_publish_bitmap(item, gk_item_slot(item));
                result = bitmap_mirror(gk_item_slot(item));
            } else if (r->content_type == GK_CTYPE_VIEW) {
                result = write_view_mirror(c, item, *r);
            }
        }
    } else if (kind == M2K_KIND_TASK && gk_item_slot(item) < M2K_MAX_TASKS) {
        result = lookup_task(c, k, item, &terminal);
    } else if (m2k_item_is_message_kind(item)) {
        result = lookup_message(c, k, item);
    } else if (kind == M2K_KIND_PORT && (item & 0xC00) == 0) {
        // The mask test on bits 10 and 11 limits the handle's slot field to 0-63.
        result = lookup_port(c, k, item);
    } else if (kind == M2K_KIND_IOREQ && (item & 0x800) == 0) {
        // Here only bit 11 must be clear, which allows slots 0-127.
        result = lookup_ioreq(c, k, item);
    }
    if (gk_state2_input_diag_enabled()) {
        if (terminal) {
            std::fprintf(stderr, "[gk-input] LookupItem pc=%#x item=%#x -> terminal/none\n", g_gk_selector_pc, item);
        } else {
            std::fprintf(stderr,
                         "[gk-input] LookupItem pc=%#x item=%#x -> %#x words(+0x0c=%#x,+0x24=%#x,+0x28=%#x,+0x30=%#x,"
                         "+0x64=%#x)\n",
                         g_gk_selector_pc, item, result, peek_word(c, result + 0x0c), peek_word(c, result + 0x24),
                         peek_word(c, result + 0x28), peek_word(c, result + 0x30), peek_word(c, result + 0x64));
        }
    }
    return result;
}

// Accepts a handle or the address of a node. A handle is checked for liveness, then turned into
// its mirror; either way the node's folio and type bytes must match before its address is
// returned. Any failure gives 0.
uint32_t gk_CheckItemNode(uint32_t item, uint32_t folio, uint32_t node_type) {
    if (item == 0 || !gk_bound()) return 0;
    uint32_t node = item;
    if (handle_kind(gk_item_kind(item))) {
        if (!gk_item_handle_is_live(item)) return 0;
        node = gk_LookupItem(item);
        if (node == 0 || node == item) return 0;
    }
    // Leaves room for 36 bytes: 0x0FFFFFDC + 36 is 0x10000000, the end of guest memory.
    if (node > 0x0FFFFFDCu) return 0;
    PPCContext* c = g_gk.context;
    if (rd8(c, node + 8) == (folio & 0xFF) && rd8(c, node + 9) == (node_type & 0xFF)) return node;
    return 0;
}

// The sense is inverted: 0 means the item is good, 1 that it is not.
uint32_t gk_CheckItem(uint32_t item) {
    if (item == 0 || !gk_bound()) return 1;
    if (handle_kind(gk_item_kind(item))) return gk_item_handle_is_live(item) ? 0 : 1;
    return item > kGuestLimit ? 1 : 0;
}

// Tries, in order, the current task, the last generic item, the live records, the registry and
// finally a made-up handle. Names are compared by guest address, not by their characters, so equal
// strings at two addresses are different keys.
uint32_t gk_FindItem(uint32_t content_type, uint32_t key) {
    if (!gk_bound()) return 0;
    M2Kernel* k = g_gk.kernel;
    if (content_type == GK_CTYPE_TASK && key == 0) {
        const Item self = m2k_current_task_item(k);
        if (self) {
            if (gk_state2_input_diag_enabled())
                std::fprintf(stderr, "[gk-input] FindItem pc=%#x type=%#x name=%#x -> current-task %#x\n",
                             g_gk_selector_pc, content_type, key, self);
            return self;
        }
    }
    if (key == 0) {
        const Item last = g_last_generic_item;
        if (first_n(g_find_last_lines))
            std::fprintf(stderr, "[gk] FindItem type=%#x name_ea=%#x -> %#x (last=%#x)\n", content_type, key, last,
                         last);
        if (gk_state2_input_diag_enabled()) {
            const GuestItemRecord* r = gk_live_item(last);
            std::fprintf(stderr, "[gk-input] FindItem pc=%#x type=%#x name=%#x -> %#x last=%#x live=%s ctype=%#x\n",
                         g_gk_selector_pc, content_type, key, last, last, r ? "yes" : "no", r ? r->content_type : 0);
        }
        return last;
    }
    for (uint32_t i = 0; i < GK_ITEM_RECORDS; ++i) {
        const GuestItemRecord& r = g_gk.items[i];
        if (r.in_use && r.content_type == content_type && r.name_word == key) {
            const Item item = (r.generation << 12) | (i << 4) | GK_KIND_RECORD;
            if (first_n(g_find_pool_lines))
                std::fprintf(stderr, "[gk] FindItem type=%#x name_ea=%#x -> %#x (from CreateItemVA pool)\n",
                             content_type, key, item);
            return item;
        }
    }
    for (const GkFindRegEntry& e : g_find_reg)
        if (e.item != 0 && e.content_type == content_type && e.name_word == key) return e.item;
    // Built from the pair alone: type 5 and key 0x123456 give 0x7556. No record stands behind it.
    // Because the same pair yields the same value again, a full registry does not change the
    // answer.
    const uint32_t made = 0x7000u | (content_type & 0xFF) << 8 | (key & 0xFF);
    for (GkFindRegEntry& e : g_find_reg) {
        if (e.item == 0) {
            e = GkFindRegEntry{content_type, key, made};
            break;
        }
    }
    if (first_n(g_find_made_lines))
        std::fprintf(stderr, "[gk] FindItem type=%#x name_ea=%#x -> %#x (minted)\n", content_type, key, made);
    return made;
}

uint32_t gk_FindNamedItem(uint32_t, uint32_t name) {
    if (!gk_bound() || name == 0) return 0;
    static const char kBroker[] = "eventbroker";
    PPCContext* c = g_gk.context;
    // sizeof counts the terminating NUL, so the whole name must match: "eventbroker2" fails at
    // index 11. Case matters too.
    for (uint32_t i = 0; i < sizeof(kBroker); ++i) {
        if (name + i > kGuestLimit) return 0;
        if (static_cast<char>(rd8(c, name + i)) != kBroker[i]) return 0;
    }
    return GK_EVENT_BROKER_ITEM;
}

// Keeps no open count: a usable item is simply returned, and gk_CloseItem makes the same checks
// and releases nothing.
uint32_t gk_OpenItem(uint32_t item, uint32_t must_be_zero) {
    if (must_be_zero != 0 || item == 0 || !gk_bound()) return 0xFFFFFFFFu;
    if (handle_kind(gk_item_kind(item))) return gk_item_handle_is_live(item) ? item : 0xFFFFFFFFu;
    return item <= kGuestLimit ? item : 0xFFFFFFFFu;
}

uint32_t gk_CloseItem(uint32_t item) {
    if (item == 0 || !gk_bound()) return 0xFFFFFFFFu;
    if (handle_kind(gk_item_kind(item))) return gk_item_handle_is_live(item) ? 0 : 0xFFFFFFFFu;
    return item <= kGuestLimit ? 0 : 0xFFFFFFFFu;
}

uint32_t gk_SetItemPri(uint32_t item, uint32_t priority) {
    if (item == 0 || !gk_bound()) return 0xFFFFFFFFu;
    if (gk_item_kind(item) != M2K_KIND_TASK) return GK_NOT_A_TASK;
    // Only the low byte of the priority is used, so 0x1C8 sets 200.
    return static_cast<uint32_t>(m2k_set_task_priority(g_gk.kernel, item, priority & 0xFF, 1, nullptr));
}

}  // extern "C"
