// IFF folio: context information attached to the levels of a parser's
// context stack (entry and exit handlers, property chunks, the guest's own
// records) and the ParseIFF walk that uses it.
//
// Handlers and purge hooks are guest functions that may call the folio
// again; every record and level is consistent before one is called, and the
// callers look the parser up again afterwards. No host object with a
// destructor is alive across a guest call.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "devices/iff/iff_folio.h"
#include "base/env_switch.h"
#include "base/line_cap.h"
#include "runtime/guest_memory.h"

using namespace tessel;

namespace tessel::iff {
namespace {

bool valid_record(int r) { return r >= 0 && r < kIffInfoRecords; }

// Finds the table index for a guest block address. Freed records do not match, so a block that was
// already freed gives -1.
int record_of_block(uint32_t block) {
    if (block == 0) return -1;
    for (int i = 0; i < kIffInfoRecords; ++i)
        if (g_iff_infos[i].in_use && g_iff_infos[i].block == block) return i;
    return -1;
}

void mark_detached(IffInfoRecord& r) {
    r.parser_slot = -1;
    r.level = -1;
    r.next = -1;
}

// Removes a record from the level list it is on, if any, and marks it
// detached. Lists are walked with a bound so a damaged list cannot hang.
void unlink(int rec) {
    IffInfoRecord& r = g_iff_infos[rec];
    const int slot = r.parser_slot, level = r.level;
    if (slot >= 0 && slot < kIffParserSlots && level >= 0 && level < kIffContextLevels) {
        // `link` points at the field that holds the current index, first the list head and then
        // some record's `next`, so removing the first record needs no special case. Taking 3 out
        // of 5, 3, 7 writes 7 into the `next` of record 5.
        int32_t* link = &g_iff_states[slot].contexts[level].info_head;
        for (int guard = 0; *link >= 0 && valid_record(*link) && guard < kIffInfoRecords; ++guard) {
            if (*link == rec) {
                *link = r.next;
                break;
            }
            link = &g_iff_infos[*link].next;
        }
    }
    // Done even when the record was on no list, so callers can rely on it being detached
    // afterwards.
    mark_detached(r);
}

// First record matching (type, id, ident) from the top level down to the
// master; -1 when none.
int lookup(int slot, uint32_t type, uint32_t id, uint32_t ident) {
    const IffParserSlot& s = g_iff_states[slot];
    // Inner levels hide outer ones: at depth 3 the order is 2, 1, 0. Within a level the record
    // attached last is met first, because attaching puts it at the head. Depth 0 searches nothing.
    for (int level = int(s.depth) - 1; level >= 0; --level) {
        int r = s.contexts[level].info_head;
        for (int guard = 0; valid_record(r) && guard < kIffInfoRecords; ++guard) {
            const IffInfoRecord& rec = g_iff_infos[r];
            if (rec.in_use && rec.type == type && rec.id == id && rec.ident == ident) return r;
            r = rec.next;
        }
    }
    return -1;
}

// The nearest FORM or LIST level below the top; the master never counts.
int property_scope(int slot) {
    const IffParserSlot& s = g_iff_states[slot];
    // With master, LIST, PROP and a data chunk on the stack, depth is 4 and the search starts at
    // level 2. PROP is passed over and LIST at level 1 is the result, so properties read inside a
    // PROP belong to the enclosing LIST.
    for (int level = int(s.depth) - 2; level >= 1; --level) {
        const uint32_t id = s.contexts[level].id;
        if (id == kIffFORM || id == kIffLIST) return level;
    }
    return -1;
}

// Purges a record that is already detached: frees it, or hands it to its
// purge hook, which is expected to free it.
void purge_detached(int rec, uint32_t owner) {
    IffInfoRecord& r = g_iff_infos[rec];
    if (!r.purge_hook) {
        gk_iff_free_info(r.block);
        return;
    }
    // Copied out first, because the hook may free the record and the slot may be filled again
    // while it runs.
    const uint32_t hook = r.purge_hook, block = r.block;
    uint32_t ignored = 0;
    // An unresolvable hook leaves the record allocated and detached.
    call_guest(current_context(), hook, owner, block, &ignored);
}

// Must be called before the record is unlinked, since unlinking clears the parser slot it reads.
// Gives 0 for a detached record or a parser slot that is not in use.
uint32_t owner_of(const IffInfoRecord& r) {
    if (r.parser_slot < 0 || r.parser_slot >= kIffParserSlots) return 0;
    const IffParserSlot& s = g_iff_states[r.parser_slot];
    return s.in_use ? s.parser : 0;
}

bool diag_enabled() {
    // The switch is read once, at the first call; later changes to the environment have no effect.
    static const bool on = tessel::env::flag("M2_AUDIO_START_DIAG");
    return on;
}

}  // namespace

// Purges the records of one level in three passes: note them, detach them all, then free them or
// call their hooks. A hook may free, reuse or attach records, so walking the live list while
// calling hooks could follow a changed link. `null_owner` makes the hooks receive 0 in place of
// the parser.
void purge_level(int slot, int level, bool null_owner) {
    if (slot < 0 || slot >= kIffParserSlots || level < 0 || level >= kIffContextLevels) return;
    IffParserSlot& s = g_iff_states[slot];
    int records[kIffInfoRecords];
    uint32_t serials[kIffInfoRecords];
    int count = 0;
    for (int r = s.contexts[level].info_head; valid_record(r) && count < kIffInfoRecords; r = g_iff_infos[r].next) {
        records[count] = r;
        // The serial is kept beside the index because the index alone cannot show that a slot was
        // freed and filled again by a hook.
        serials[count] = g_iff_infos[r].serial;
        ++count;
    }
    for (int i = 0; i < count; ++i) mark_detached(g_iff_infos[records[i]]);
    // The level is empty before the first hook runs, so a hook that searches or attaches records
    // finds a consistent list.
    s.contexts[level].info_head = -1;
    // Read once before the hooks, since one of them may delete the parser and clear its slot.
    const uint32_t owner = null_owner ? 0 : s.parser;
    for (int i = 0; i < count; ++i) {
        const IffInfoRecord& r = g_iff_infos[records[i]];
        // Skip records an earlier hook freed, reused or attached elsewhere. A
        // reused record can have the freed one's block again, so the
        // allocation number tells them apart.
        if (!r.in_use || r.serial != serials[i] || r.level != -1) continue;
        purge_detached(records[i], owner);
    }
}

}  // namespace tessel::iff

// ---- Record operations --------------------------------------------------------

extern "C" uint32_t gk_iff_alloc_info(uint32_t type, uint32_t id, uint32_t ident, uint32_t data_size,
                                      uint32_t purge_hook, int property) {
    int rec = -1;
    for (int i = 0; i < kIffInfoRecords && rec < 0; ++i)
        if (!g_iff_infos[i].in_use) rec = i;
    if (rec < 0) return 0;
    PPCContext* c = iff::bound_context();
    // Keeps the sum of header and data below from wrapping to a small allocation.
    if (!c || data_size > 0xFFFFFFFFu - kIffInfoHeaderBytes) return 0;
    const uint32_t block = gk_heap_alloc_masked(data_size + kIffInfoHeaderBytes, 0, 0, 0, "iff_context_info");
    if (!block) return 0;
    static uint32_t allocations = 0;
    IffInfoRecord& r = g_iff_infos[rec];
    r = IffInfoRecord{};
    r.in_use = 1;
    // Changes with every allocation, even when the same slot and block come back, which is what
    // purge_level compares.
    r.serial = ++allocations;
    // Tells parse to store the matching chunk instead of calling a guest handler.
    r.property = property ? 1 : 0;
    iff::mark_detached(r);
    r.block = block;
    r.type = type;
    r.id = id;
    r.ident = ident;
    r.data = block + kIffInfoHeaderBytes;
    r.data_size = data_size;
    r.purge_hook = purge_hook;
    // Guest-visible copy of the record. Offsets 8 and 12 form a 64-bit data size, high word first,
    // followed by the data address, id, type, ident and purge hook. Searches use the host table,
    // but gk_iff_free_info reads the size back from here.
    wr32(c, block + 0, 0);
    wr32(c, block + 4, 0);
    wr32(c, block + 8, 0);
    wr32(c, block + 12, data_size);
    wr32(c, block + 16, r.data);
    wr32(c, block + 20, id);
    wr32(c, block + 24, type);
    wr32(c, block + 28, ident);
    wr32(c, block + 32, purge_hook);
    return block;
}

// Frees a block without running its purge hook. The hook is itself expected to end up here, so
// calling it from this point would recurse. An unknown or already freed block is ignored.
extern "C" void gk_iff_free_info(uint32_t block) {
    const int rec = iff::record_of_block(block);
    if (rec < 0) return;
    IffInfoRecord& r = g_iff_infos[rec];
    uint64_t size = uint64_t(r.data_size) + kIffInfoHeaderBytes;
    // With guest memory at hand the size words in the block header decide; the host's copy serves
    // when there is no context.
    if (PPCContext* c = iff::current_context(); c && c->mem)
        size = ((uint64_t(rd32(c, block + 8)) << 32) | rd32(c, block + 12)) + kIffInfoHeaderBytes;
    // Has to come before the record is cleared, because the list is closed up with this record's
    // `next`.
    iff::unlink(rec);
    // The size is passed as a signed 32-bit number, so larger values are not handed on.
    if (size < 0x80000000u) gk_FreeMem(block, int32_t(size));
    r = IffInfoRecord{};
    iff::mark_detached(r);
}

extern "C" void gk_iff_attach_info(int slot, int level, int rec) {
    if (level < 0 || level >= kIffContextLevels || slot < 0 || slot >= kIffParserSlots) return;
    if (!iff::valid_record(rec) || !g_iff_infos[rec].in_use) return;
    // A record lives on one list only: storing it again moves it.
    iff::unlink(rec);
    IffInfoRecord& r = g_iff_infos[rec];
    IffContextEntry& e = g_iff_states[slot].contexts[level];
    int older = -1;
    // Looks for a record with the same type, id and ident on this level. Since `rec` was taken off
    // its list above, it cannot find itself here.
    for (int x = e.info_head, guard = 0; iff::valid_record(x) && guard < kIffInfoRecords;
         x = g_iff_infos[x].next, ++guard) {
        const IffInfoRecord& o = g_iff_infos[x];
        if (o.ident == r.ident && o.id == r.id && o.type == r.type) {
            older = x;
            break;
        }
    }
    if (older >= 0) iff::unlink(older);
    r.parser_slot = slot;
    r.level = level;
    r.next = e.info_head;
    // Placed at the head, so lookup meets it before the level's older records.
    e.info_head = rec;
    // The replaced record is purged once the new one is in place.
    if (older >= 0 && g_iff_infos[older].in_use) iff::purge_detached(older, g_iff_states[slot].parser);
}

extern "C" void gk_iff_purge_info(int rec) {
    if (!iff::valid_record(rec) || !g_iff_infos[rec].in_use) return;
    // Read while the record is still attached; after the unlink the parser could no longer be
    // found from it.
    const uint32_t owner = iff::owner_of(g_iff_infos[rec]);
    iff::unlink(rec);
    iff::purge_detached(rec, owner);
}

// Attaches a block at the level chosen by `location`: 0 the master, 1 the top of the stack, 2 the
// property scope. `slot` is used as an index before any check, so callers must pass a valid one.
// On an error the record is not attached and still belongs to the caller.
extern "C" uint32_t gk_iff_store_context_info(int slot, uint32_t block, uint32_t location) {
    const int rec = iff::record_of_block(block);
    if (rec < 0) return kIffErrBadArg;
    const IffParserSlot& s = g_iff_states[slot];
    int level;
    switch (location) {
        case 0: level = 0; break;
        case 1: level = s.depth >= 1 ? int(s.depth) - 1 : 0; break;
        case 2:
            level = iff::property_scope(slot);
            if (level < 0) return kIffErrNoScope;
            break;
        default: return kIffErrBadLocation;
    }
    // Attaching may run the purge hook of a replaced record, so parser state read earlier should
    // not be relied on after this call.
    gk_iff_attach_info(slot, level, rec);
    return 0;
}

// ---- Selectors ----------------------------------------------------------------

namespace tessel::iff {
namespace {

uint32_t install_handler(PPCContext* ctx, uint32_t ident) {
    const uint32_t parser = ctx->r[3], type = ctx->r[4], id = ctx->r[5], location = ctx->r[6];
    const uint32_t handler = ctx->r[7], user = ctx->r[8];
    const int slot = find_parser(parser);
    if (slot < 0) return kIffErrBadArg;
    PPCContext* c = bound_context();
    if (!c) return kIffErrNoMem;
    const uint32_t block = gk_iff_alloc_info(type, id, ident, 8, 0, 0);
    if (!block) return kIffErrNoMem;
    // The record's data is two words, handler address and user value, which parse reads back when
    // the chunk is reached.
    wr32(c, block + kIffInfoHeaderBytes, handler);
    wr32(c, block + kIffInfoHeaderBytes + 4, user);
    const uint32_t r = gk_iff_store_context_info(slot, block, location);
    // The record was not attached, so no later purge of a level would release it.
    if (r) gk_iff_free_info(block);
    return r;
}

// Copies the top chunk into a new stored-property record attached at the
// property scope.
uint32_t store_property(int slot) {
    IffParserSlot& s = g_iff_states[slot];
    const IffContextEntry& top = s.contexts[s.depth - 1];
    // The largest size to which the 12-byte prefix can be added without wrapping: 0xFFFFFFF3 + 12
    // = 0xFFFFFFFF.
    if (top.size > 0xFFFFFFF3u) return kIffErrTooBig;
    const uint32_t size = uint32_t(top.size);
    // Checked first so a chunk without a scope is never copied.
    const int scope = property_scope(slot);
    if (scope < 0) return kIffErrNoScope;
    PPCContext* c = bound_context();
    if (!c) return kIffErrNoMem;
    const uint32_t block = gk_iff_alloc_info(top.type, top.id, kIffIdentProp, size + 12, 0, 1);
    if (!block) return kIffErrNoMem;
    const uint32_t data = block + kIffInfoHeaderBytes;
    // Added in 64 bits so that a block near the top of the address range cannot wrap past the
    // test. The read below writes through a host pointer and needs the whole range inside guest
    // memory.
    if (uint64_t(data) + 12 + size > RECOMP_GUEST_MEM) {
        gk_iff_free_info(block);
        return kIffErrNoMem;
    }
    // Prefix ahead of the bytes: 0, the size, and the address of the bytes. With data at 0x1000
    // and size 20 the words are 0, 20 and 0x100C. FindPropChunk returns the address of this
    // prefix.
    wr32(c, data, 0);
    wr32(c, data + 4, size);
    wr32(c, data + 8, data + 12);
    const uint32_t r = gk_iff_read_chunk_raw(slot, c->mem + data + 12, size);
    // A negative result is an error code and is passed on; a count below the size means the chunk
    // ended early. Either way the unfinished record is freed before anyone can find it.
    if (int32_t(r) < 0 || r < size) {
        gk_iff_free_info(block);
        return int32_t(r) < 0 ? r : kIffErrPrematureEnd;
    }
    if (size) gk_record_guest_host_write(data + 12, size, 0);
    // An earlier copy of the same property in this scope is replaced, so the last one read wins.
    gk_iff_attach_info(slot, scope, record_of_block(block));
    return 0;
}

// Tests the low byte only, leaving bits 0x04 and 0x80 free: 0x7B, 0x7F, 0xFB and 0xFF count as
// generic.
bool is_generic(uint32_t id) { return (id & 0x7Bu) == 0x7Bu; }
bool is_container(uint32_t id) {
    return id == kIffFORM || id == kIffCAT || id == kIffLIST || id == kIffPROP || is_generic(id);
}

// What the walk does next after reaching an entry or exit point.
struct Lookup {
    // `pending` is what mode 1 returns once the step is done: 0 after an entry and
    // kIffEndOfContext after an exit.
    uint32_t type, id, ident, pending;
};

// One ParseIFF call. Returns the call's result.
uint32_t parse(uint32_t parser, uint32_t mode) {
    // Mode 0 runs until a handler stops it, an error occurs or the input ends. Mode 1 returns
    // after one entry or exit and still applies handlers and stored properties. Mode 2 returns at
    // each of those points without looking for handlers. Progress is kept in the parser slot, so
    // the next call resumes where this one stopped.
    int slot = find_parser(parser);
    if (slot < 0) return kIffErrBadArg;
    if (mode > 2) return kIffErrBadMode;
    for (;;) {
        IffParserSlot& s = g_iff_states[slot];
        bool enter = false;
        Lookup look{};
        if (s.outer_push_pending) {
            if (uint32_t r = gk_iff_push_chunk_r(slot, 1)) return r;
            s.outer_push_pending = 0;
            s.pop_pending = 0;
            const IffContextEntry& top = s.contexts[s.depth - 1];
            if (!(top.id == kIffFORM || top.id == kIffLIST || top.id == kIffCAT || is_generic(top.id)))
                return kIffErrNotIff;
            if (top.size & 1) return kIffErrMangled;
            enter = true;
        } else {
            // The pop is put off until the pass after the exit point, so exit handlers and the
            // caller still find the finished chunk on the stack.
            if (s.pop_pending) {
                if (uint32_t r = gk_iff_pop_chunk_r(slot)) return r;
                // Looked up again before the slot is touched, in case the parser was deleted by
                // guest code during the pop.
                slot = find_parser(parser);
                if (slot < 0) return kIffErrBadArg;
                g_iff_states[slot].pop_pending = 0;
            }
            IffParserSlot& t = g_iff_states[slot];
            // Only the master level is left, so the outermost chunk has been finished.
            if (t.depth < 2) return kIffEndOfFile;
            const IffContextEntry& top = t.contexts[t.depth - 1];
            const bool container = is_container(top.id);
            // A container with bytes left is descended into: at position 12 of 20 the next child
            // is pushed, at 20 of 20 the exit branch is taken. Data chunks go straight to the
            // exit, whatever their position.
            if (container && top.position < top.size) {
                if (uint32_t r = gk_iff_push_chunk_r(slot, 0)) return r;
                const IffContextEntry& child = t.contexts[t.depth - 1];
                const uint32_t parent = t.contexts[t.depth - 2].id;
                if (child.id == kIffFORM || child.id == kIffCAT || child.id == kIffLIST || is_generic(child.id)) {
                    enter = true;
                } else if (child.id == kIffPROP) {
                    if (parent != kIffLIST) return kIffErrSyntax;
                    enter = true;
                } else {
                    // Data chunks may stand in a FORM, a PROP or a generic container, but not
                    // directly in a LIST or CAT.
                    if (!(parent == kIffFORM || parent == kIffPROP || is_generic(parent))) return kIffErrSyntax;
                    // The chunk stays on the stack for the caller to read. The next mode 2 call
                    // finds it on top, marks it for popping and returns kIffEndOfContext.
                    if (mode == 2) return 0;
                    look = Lookup{child.type, child.id, kIffIdentEntry, 0};
                }
            } else if (container && top.position > top.size) {
                return kIffErrMangled;
            } else {
                // Set before any handler runs, so if the call returns early the next one begins by
                // popping this chunk.
                t.pop_pending = 1;
                if (mode == 2) return kIffEndOfContext;
                look = Lookup{top.type, top.id, kIffIdentExit, kIffEndOfContext};
            }
        }
        if (enter) {
            // The type has to be read before the lookup below, because it is part of the key for
            // container handlers.
            if (uint32_t r = gk_iff_read_generic_type(slot)) return r;
            if (mode == 2) return 0;
            const IffContextEntry& top = g_iff_states[slot].contexts[g_iff_states[slot].depth - 1];
            look = Lookup{top.type, top.id, kIffIdentEntry, 0};
        }

        const int rec = lookup(slot, look.type, look.id, look.ident);
        if (rec < 0) {
            if (mode == 1) return look.pending;
            continue;
        }
        // Checked before the handler words are read: records made by RegisterPropChunks hold zeros
        // there, which would otherwise end the walk with kIffErrBadArg.
        if (g_iff_infos[rec].property) {
            if (uint32_t r = store_property(slot)) return r;
            if (mode == 1) return look.pending;
            slot = find_parser(parser);  // a replaced record's purge hook may have run
            if (slot < 0) return kIffErrBadArg;
            continue;
        }
        PPCContext* c = current_context();
        const uint32_t data = g_iff_infos[rec].data;
        const uint32_t fn = c ? rd32(c, data) : 0;
        const uint32_t user = c ? rd32(c, data + 4) : 0;
        uint32_t result = 0;
        if (fn == 0 || !call_guest(c, fn, parser, user, &result)) return kIffErrBadArg;
        // A result of 1 means carry on. Another value, including 0, ends the call and becomes its
        // result.
        if (result != 1) return result;
        if (mode == 1) return look.pending;
        slot = find_parser(parser);
        if (slot < 0) return kIffErrBadArg;
    }
}

}  // namespace

uint32_t ParseIFF(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], mode = ctx->r[4];
    const uint32_t rc = parse(parser, mode);
    if (diag_enabled()) {
        static std::atomic<uint32_t> lines{0};
        uint32_t line = 0;
        if (tessel::take_capped_line(lines, 32, &line)) {
            // Looked up after the walk, since a handler may have deleted the parser; the path is
            // then printed as empty.
            const int slot = find_parser(parser);
            std::fprintf(stderr, "[audio-iff] path='%s' mode=%u rc=%d\n", slot < 0 ? "" : g_iff_states[slot].file_name,
                         mode, int32_t(rc));
            if (line == 32) std::fprintf(stderr, "[audio-iff] cap reached — further entries suppressed\n");
        }
    }
    return rc;
}

uint32_t RegisterPropChunks(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], list = ctx->r[4];
    const int slot = find_parser(parser);
    if (slot < 0 || list == 0 || list > 0xFFFFFFF8u) return kIffErrBadArg;
    // The list holds 8-byte pairs of type and id and ends at a type of 0. Without such an end it
    // stops after 32 pairs and still succeeds.
    for (uint32_t i = 0; i < 32; ++i) {
        const uint64_t at = uint64_t(list) + 8ull * i;
        // Computed in 64 bits so that a list close to the top of the address space is refused
        // instead of wrapping to address 0.
        if (at > 0xFFFFFFF8u) return kIffErrBadArg;
        PPCContext* c = bound_context();
        if (!c) return kIffErrNoMem;
        const uint32_t type = rd32(c, uint32_t(at));
        const uint32_t id = rd32(c, uint32_t(at) + 4);
        if (type == 0) return 0;
        const uint32_t block = gk_iff_alloc_info(type, id, kIffIdentEntry, 8, 0, 1);
        if (!block) return kIffErrNoMem;
        wr32(c, block + kIffInfoHeaderBytes, 0);
        wr32(c, block + kIffInfoHeaderBytes + 4, 0);
        const IffParserSlot& s = g_iff_states[slot];
        // Attached to the level on top now, so the registration applies to that level and those
        // pushed above it.
        gk_iff_attach_info(slot, int(s.depth) - 1, record_of_block(block));
        // A replaced record's purge hook may have deleted the parser.
        if (find_parser(parser) != slot) return kIffErrBadArg;
    }
    return 0;
}

uint32_t FindPropChunk(PPCContext* ctx) {
    const int slot = find_parser(ctx->r[3]);
    if (slot < 0 || g_iff_states[slot].depth < 1) return 0;
    const int rec = lookup(slot, ctx->r[4], ctx->r[5], kIffIdentProp);
    // Gives the address of the data, while FindContextInfo gives that of the whole block with its
    // header.
    return rec < 0 ? 0 : g_iff_infos[rec].data;
}

uint32_t AllocContextInfo(PPCContext* ctx) {
    const uint32_t size = ctx->r[6];
    // The limit leaves 36 bytes below 0xFFFFFFFF, as many as the header words at offsets 0 to 35
    // take.
    if (!bound_context() || size > 0xFFFFFFDBu) return 0;
    return gk_iff_alloc_info(ctx->r[3], ctx->r[4], ctx->r[5], size, ctx->r[7], 0);
}

uint32_t FreeContextInfo(PPCContext* ctx) {
    gk_iff_free_info(ctx->r[3]);
    return 0;
}

uint32_t FindContextInfo(PPCContext* ctx) {
    const int slot = find_parser(ctx->r[3]);
    if (slot < 0 || g_iff_states[slot].depth < 1) return 0;
    const int rec = lookup(slot, ctx->r[4], ctx->r[5], ctx->r[6]);
    return rec < 0 ? 0 : g_iff_infos[rec].block;
}

uint32_t StoreContextInfo(PPCContext* ctx) {
    const int slot = find_parser(ctx->r[3]);
    if (slot < 0) return kIffErrBadArg;
    return gk_iff_store_context_info(slot, ctx->r[4], ctx->r[5]);
}

uint32_t InstallEntryHandler(PPCContext* ctx) { return install_handler(ctx, kIffIdentEntry); }
uint32_t InstallExitHandler(PPCContext* ctx) { return install_handler(ctx, kIffIdentExit); }

uint32_t RemoveContextInfo(PPCContext* ctx) {
    const int rec = record_of_block(ctx->r[3]);
    // The record is taken off its list but stays allocated, with no hook run. It can be stored
    // again or freed later. An unknown or detached block is left alone, and the result is 0 in
    // every case.
    if (rec >= 0 && g_iff_infos[rec].level >= 0) unlink(rec);
    return 0;
}

}  // namespace tessel::iff
