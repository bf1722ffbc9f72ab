// The audio-patch folio (folio 5): CreatePatchTemplate copies a guest list of
// patch commands (blocks, ports, knobs, exposed ports, connections,
// constants) into one of 16 host patch templates and mints a template item
// that names it by its patch id.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "audio/folio/audio_diag.h"
#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_patch.h"
#include "kernel/os/gk_tags.h"
#include "runtime/guest_memory.h"

// Creation claims a free slot, walks the guest's 28-byte command records, and lets apply copy each
// into the slot's tables. The strings are copied too, so later lookups do not go back to guest
// memory. Slot i is known outside as patch id i + 1, and in_use decides whether the id resolves.
// Claiming, releasing and resetting slots all raise gk_mix_graph_rev, which tells the mixer graph
// to rebuild its tables. The query functions then search the copied ports by name.
PatchTemplate g_gk_patches[kPatchSlots];

namespace {

using tessel::audio::admit_line;

constexpr uint32_t kMaxCommands = 512;
constexpr uint32_t kMaxTagPairs = 16;
// The last address at which a whole record fits: 0xFFFFFE4 plus 28 bytes is 0x10000000, the bound
// copy_name also uses.
constexpr uint32_t kLastCommandAddress = 0xFFFFFE4u;
constexpr uint32_t kCommandEnd = 0, kCommandContinue = 0xFFFFFFFEu, kCommandSkip = 0xFFFFFFFFu;
constexpr uint32_t kAddBlock = 256, kDefinePort = 257, kDefineKnob = 258, kExpose = 259, kConnect = 260,
                   kSetConstant = 261, kCoherence = 262;

// These two counters limit how many diagnostic lines are printed, one for connections and one for
// patches.
std::atomic<uint32_t> g_conn_lines{0};
std::atomic<uint32_t> g_patch_lines{0};

// A guest name cut to 63 characters; empty for address 0 or unreadable bytes.
void copy_name(PPCContext* c, uint32_t address, char out[kPatchNameChars]) {
    // Clearing the whole buffer first provides the terminator, as the loop writes 63 bytes at
    // most.
    std::memset(out, 0, kPatchNameChars);
    if (address == 0) return;
    for (uint32_t i = 0; i + 1 < kPatchNameChars; ++i) {
        const uint64_t at = uint64_t{address} + i;
        // The bound is tested for each byte, so a name that reaches it is cut there and keeps what
        // was read. A name at 0xFFFFFFE can have two characters.
        if (at >= 0x10000000u) break;
        const char ch = static_cast<char>(rd8(c, static_cast<uint32_t>(at)));
        if (ch == '\0') break;
        out[i] = ch;
    }
}

// Walks tag pairs of eight bytes and returns the address of the name, or 0. If the tag appears
// twice, the later one wins. The limit of 16 counts jumps as well, so a list that jumps to itself
// still ends.
uint32_t read_name_tag(PPCContext* c, uint32_t list) {
    uint32_t name = 0;
    for (uint32_t n = 0; n < kMaxTagPairs; ++n) {
        // The last pair that fits starts at 0xFFFFFF8, eight bytes below 0x10000000.
        if (list < 1 || list > 0xFFFFFF8u) break;
        const uint32_t tag = rd32(c, list), value = rd32(c, list + 4);
        if (tag == 0) break;
        if (tag == 0xFFFFFFFEu) {
            list = value;
            continue;
        }
        if (tag == GK_TAG_NAME) name = value;
        list += 8;
    }
    return name;
}

// Counts of commands met, for the diagnostic line. They include commands dropped because a table
// was full, so they can exceed the template's own counts.
struct Tally {
    uint32_t add = 0, conn = 0, constants = 0, coherence = 0, other = 0;
};

// Ports, knobs and exposed ports draw on the same 32 entries. The entry is already zero from the
// clearing at creation, so fields a command does not set read as 0.
PatchPort* next_port(PatchTemplate& p) { return p.port_count < kPatchPorts ? &p.ports[p.port_count++] : nullptr; }

// Carries out one command: w[0] selects it and the other words are its arguments. When a table is
// full the command is dropped and creation goes on.
void apply(PPCContext* c, PatchTemplate& p, const uint32_t w[7], Tally& t) {
    switch (w[0]) {
    case kAddBlock: {
        ++t.add;
        if (p.block_count >= kPatchBlocks) return;
        PatchBlock& b = p.blocks[p.block_count++];
        copy_name(c, w[1], b.name);
        b.template_item = w[2];
        // The template's name is what gk_patch_graph_create later looks up in the catalog. If the
        // item is not a live template the name stays empty, and creating a graph from this patch
        // fails.
        if (const GuestItemRecord* tr = gk_audio_item(w[2], GK_CTYPE_TEMPLATE)) {
            std::memcpy(b.template_name, tr->name, sizeof(b.template_name) - 1);
            b.template_name[sizeof(b.template_name) - 1] = '\0';
        }
        return;
    }
    case kDefinePort:
        if (PatchPort* port = next_port(p)) {
            copy_name(c, w[1], port->name);
            port->parts = w[2];
            // Kinds 0, 1 and 2 are input, output and knob; other values become the exposed kind,
            // without the flag that the expose command sets.
            port->kind = w[3] == 0 ? kPatchPortInput : w[3] == 1 ? kPatchPortOutput : w[3] == 2 ? kPatchPortKnob
                                                                                                  : kPatchPortExposed;
            port->signal_type = w[4];
        }
        return;
    case kDefineKnob:
        if (PatchPort* port = next_port(p)) {
            copy_name(c, w[1], port->name);
            port->kind = kPatchPortKnob;
            port->parts = w[2];
            port->signal_type = w[3];
            port->default_bits = w[4];
        }
        return;
    case kExpose:
        if (PatchPort* port = next_port(p)) {
            copy_name(c, w[1], port->name);
            port->kind = kPatchPortExposed;
            // An exposed port has one part and stands for a port inside a block. Both names are
            // kept as text and resolved when a FIFO is looked up.
            port->parts = 1;
            port->exposed = 1;
            copy_name(c, w[2], port->block);
            copy_name(c, w[3], port->block_port);
        }
        return;
    case kConnect: {
        ++t.conn;
        PatchConnection tmp{};
        // With the table full the command is decoded into a scratch record, so the diagnostic line
        // below can still show it.
        PatchConnection& k = p.connection_count < kPatchConnections ? p.connections[p.connection_count++] : tmp;
        k.source_block_address = w[1];
        copy_name(c, w[1], k.source_block);
        copy_name(c, w[2], k.source_port);
        k.source_part = w[3];
        k.dest_block_address = w[4];
        copy_name(c, w[4], k.dest_block);
        copy_name(c, w[5], k.dest_port);
        k.dest_part = w[6];
        uint32_t n = 0;
        if (gk_audio_start_diag_enabled() && admit_line(g_conn_lines, 32, &n))
            std::fprintf(stderr, "[audio-template-conn] n=%u from=(%#x,%s,%u) to=(%#x,%s,%u)\n", n, w[1],
                         k.source_port, k.source_part, w[4], k.dest_port, k.dest_part);
        return;
    }
    case kSetConstant:
        ++t.constants;
        if (p.constant_count < kPatchConstants) {
            PatchConstant& k = p.constants[p.constant_count++];
            copy_name(c, w[1], k.block);
            copy_name(c, w[2], k.port);
            k.part = w[3];
            // The bits stay raw here, because the conversion depends on the signal type of the
            // block input, which is looked up when the graph is created.
            k.value_bits = w[4];
        }
        return;
    case kCoherence:
        ++t.coherence;
        p.coherence = w[1];
        return;
    default:
        ++t.other;
        return;
    }
}

// The contents stay in place until the slot is claimed again; clearing in_use is enough to make
// the id stop resolving.
void release_slot(uint32_t slot) {
    g_gk_patches[slot].in_use = 0;
    gk_mix_graph_rev.fetch_add(1);
}

void print_patch(Item item, uint32_t slot, const PatchTemplate& p, const Tally& t) {
    uint32_t n = 0;
    // The diagnostic switch is tested first, so calls made while it is off do not use up the line
    // allowance.
    if (!gk_audio_start_diag_enabled() || !admit_line(g_patch_lines, 16, &n)) return;
    uint32_t ports = 0, knobs = 0, expose = 0;
    for (uint32_t i = 0; i < p.port_count; ++i) {
        const uint8_t k = p.ports[i].kind;
        if (k == kPatchPortInput || k == kPatchPortOutput)
            ++ports;
        else if (k == kPatchPortKnob)
            ++knobs;
        else
            ++expose;
    }
    std::fprintf(stderr,
                 "[audio-template] n=%u kind=patch item=%#x slot=%d ports=%u knobs=%u expose=%u add=%u conn=%u "
                 "const=%u coher=%u other=%u routes=%u\n",
                 n, item, static_cast<int>(slot), ports, knobs, expose, t.add, t.conn, t.constants, t.coherence,
                 t.other, p.connection_count);
}

const PatchPort* find_port(const PatchTemplate* p, const char* name) {
    // A null template or name ends the loop at once, so callers may pass the result of
    // gk_patch_template unchecked.
    for (uint32_t i = 0; p && name && i < p->port_count; ++i)
        if (gk_audio_name_equal(p->ports[i].name, name)) return &p->ports[i];
    return nullptr;
}

}  // namespace

extern "C" {

const PatchTemplate* gk_patch_template(uint32_t patch_id) {
    if (patch_id < 1 || patch_id > kPatchSlots || !g_gk_patches[patch_id - 1].in_use) return nullptr;
    return &g_gk_patches[patch_id - 1];
}

// The return value says whether the ordinal was handled, while the call's own result goes to r3.
// That register also carries the first argument, which is read before it is overwritten.
uint32_t recomp_call_audiopatch_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t /*pc*/) {
    if (ordinal != 0) return 0;
    if (!ctx) return 1;
    ctx->r[3] = gk_audio_runtime_ready(ctx) ? m2_guest_audiopatch_create_patch_template(ctx, ctx->r[3], ctx->r[4])
                                            : GK_AUDIO_BAD_ITEM;
    return 1;
}

// The result is either the new template item or an error code, in the same 32-bit value.
uint32_t m2_guest_audiopatch_create_patch_template(PPCContext* ctx, uint32_t commands, uint32_t tag_list) {
    if (!gk_audio_runtime_ready(ctx)) return GK_AUDIO_BAD_ITEM;
    uint32_t slot = kPatchSlots;
    for (uint32_t i = 0; i < kPatchSlots && slot == kPatchSlots; ++i)
        if (!g_gk_patches[i].in_use) slot = i;
    if (slot == kPatchSlots) return GK_AUDIO_NO_RECORD;
    const uint32_t name = tag_list ? read_name_tag(ctx, tag_list) : 0;
    PatchTemplate& p = g_gk_patches[slot];
    // A released slot still holds its old tables, and the counts must start at 0 for apply to fill
    // them from the front.
    std::memset(&p, 0, sizeof(p));
    p.in_use = 1;
    gk_mix_graph_rev.fetch_add(1);
    Tally tally;
    uint32_t at = commands;
    // Jumps and skipped records count towards the 512 as well, so a list that loops back on itself
    // still ends. An address of 0, at the start or from a jump, ends the list without error.
    for (uint32_t n = 0; at != 0 && n < kMaxCommands; ++n) {
        // Tested on each pass, because a continue command can move the address anywhere.
        if (at > kLastCommandAddress) {
            release_slot(slot);
            return GK_AUDIO_BAD_ADDRESS;
        }
        uint32_t w[7];
        for (uint32_t i = 0; i < 7; ++i) w[i] = rd32(ctx, at + 4 * i);
        if (w[0] == kCommandEnd) break;
        if (w[0] == kCommandContinue) {
            at = w[1];
            continue;
        }
        // A skip record does nothing but still takes up its 28 bytes.
        if (w[0] != kCommandSkip) apply(ctx, p, w, tally);
        at += 28;
    }
    const Item item = gk_mint_item(name ? "audio patch template" : "audio template", GK_CTYPE_TEMPLATE, name, 0, 0);
    GuestItemRecord* r = item ? gk_live_item(item) : nullptr;
    if (!gk_bound() || !r) {
        // The item does not carry its patch number yet, so the slot has to be released separately
        // here.
        if (item) gk_DeleteItem(item);
        release_slot(slot);
        return GK_AUDIO_BAD_ITEM;
    }
    // Ids start at 1, so slot 0 is patch 1, and gk_patch_template refuses 0.
    r->patch_number = static_cast<uint16_t>(slot + 1);
    print_patch(item, slot, p, tally);
    return item;
}

// Kind and part count are written on success alone, and both pointers must be valid then. A patch
// without ports gives the same code as an unknown name.
uint32_t gk_audio_patch_find_port(uint32_t patch, const char* port, uint32_t* out_kind, uint32_t* out_parts) {
    const PatchTemplate* p = gk_patch_template(patch);
    if (!p) return GK_AUDIO_BAD_ITEM;
    if (p->port_count == 0) return GK_AUDIO_BAD_PORT;
    const PatchPort* found = find_port(p, port);
    if (!found) return GK_AUDIO_BAD_PORT;
    *out_kind = found->kind;
    *out_parts = found->parts;
    return 0;
}

int gk_audio_patch_knob_default(uint32_t patch, const char* knob_name, float* out) {
    const PatchPort* found = find_port(gk_patch_template(patch), knob_name);
    if (!found || found->kind != kPatchPortKnob || !out) return 0;
    // The default was stored as raw float bits. A knob made by the define-port command never had
    // them set and reads as 0.0.
    std::memcpy(out, &found->default_bits, sizeof(*out));
    return 1;
}

int gk_patch_has_resource(const PatchTemplate* patch, const char* name, uint32_t kind, uint32_t parts) {
    for (uint32_t i = 0; patch && name && i < patch->port_count; ++i) {
        const PatchPort& port = patch->ports[i];
        // Name, kind and parts must match on the same entry. The search goes on past a port that
        // has the name but differs otherwise, where find_port would stop.
        if (port.kind == kind && port.parts == parts && gk_audio_name_equal(port.name, name)) return 1;
    }
    return 0;
}

void gk_audio_patch_release(uint32_t patch) {
    // Ids outside 1 to 16 are ignored, so passing 0 for an item without a patch does nothing.
    if (patch >= 1 && patch <= kPatchSlots) release_slot(patch - 1);
}

void gk_audio_patch_reset(void) {
    // Clears the tables along with in_use, so all 16 ids stop resolving at once.
    std::memset(g_gk_patches, 0, sizeof(g_gk_patches));
    gk_mix_graph_rev.fetch_add(1);
}

}  // extern "C"
