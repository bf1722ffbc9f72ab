// IFF folio: the folio entry, parser creation and deletion, stream reads,
// the context stack and its guest nodes, and the chunk-level selectors.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/iff/iff_folio.h"
#include "devices/fs/raw_files.h"
#include "runtime/guest_dispatch.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_hooks.h"

namespace tessel {

// Parsers are addressed by slot index inside the folio and by guest handle address outside it;
// find_parser maps one to the other. While a parser lives, the stream_offset of its slot and the
// position of its top level must move by the same amount, or later headers are read from the wrong
// place.
IffParserSlot g_iff_states[kIffParserSlots];
// Records link to each other by index through info_head and next. Index 0 is a real record, so an
// empty list must hold -1, which plain zeroing does not give.
IffInfoRecord g_iff_infos[kIffInfoRecords];

IffStreamIo iff_default_stream_io() {
    return IffStreamIo{&m2_host_raw_open, &m2_host_raw_size, &m2_host_raw_read_at, &m2_host_raw_read,
                       &m2_host_raw_close};
}
IffStreamIo g_iff_stream_io = {&m2_host_raw_open, &m2_host_raw_size, &m2_host_raw_read_at, &m2_host_raw_read,
                               &m2_host_raw_close};

namespace iff {
namespace {

// The context the current folio call came in on (callbacks run on it when
// the runtime keeps no active context for this thread).
thread_local PPCContext* t_entry_ctx = nullptr;

// Assembles the value byte by byte, so the host's byte order does not matter: 46 4F 52 4D gives
// 0x464F524D, which equals kIffFORM.
uint32_t be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A chunk identifier: four spaces, or a non-space first byte and every byte
// printable ASCII.
bool id_ok(uint32_t id) {
    const uint8_t b[4] = {uint8_t(id >> 24), uint8_t(id >> 16), uint8_t(id >> 8), uint8_t(id)};
    // A leading space is accepted only when all four bytes are spaces. "CAT " passes because its
    // space is trailing, while " CAT" fails.
    if (b[0] == ' ') return id == 0x20202020u;
    for (uint8_t c : b)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// A container type: four spaces, or digits, upper-case letters and spaces
// with a non-space first byte.
bool type_ok(uint32_t type) {
    const uint8_t b[4] = {uint8_t(type >> 24), uint8_t(type >> 16), uint8_t(type >> 8), uint8_t(type)};
    // Same leading-space rule as id_ok, but the loop below is stricter: "8SVX" passes and "ilbm"
    // fails for its lower-case letters.
    if (b[0] == ' ') return type == 0x20202020u;
    for (uint8_t c : b)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || c == ' ')) return false;
    return true;
}

// Data bytes of a level not yet consumed (0 once the position has passed
// the size, which an odd-sized child of an odd container can cause).
uint64_t remaining(const IffContextEntry& e) { return e.position >= e.size ? 0 : e.size - e.position; }

uint32_t heap_alloc(uint32_t size, const char* tag) { return gk_heap_alloc_masked(size, 0, 0, 0, tag); }
// Ignores address 0, so a caller can release a group of blocks of which only some were allocated.
void heap_free(uint32_t address, uint32_t size) {
    if (address) gk_FreeMem(address, static_cast<int32_t>(size));
}

// Only resets the fields. The host file, the preload buffer and the guest blocks must be released
// beforehand, because their handles and addresses are lost here.
void clear_slot(IffParserSlot& s) {
    std::memset(&s, 0, sizeof s);
    for (IffContextEntry& e : s.contexts) e.info_head = -1;
}

bool random_access() { return g_iff_stream_io.read_at != nullptr; }

}  // namespace

// Handle 0 is refused up front, and a slot still being filled is not found because in_use is set
// last during creation.
int find_parser(uint32_t parser) {
    if (parser == 0) return -1;
    for (int i = 0; i < kIffParserSlots; ++i)
        if (g_iff_states[i].in_use && g_iff_states[i].parser == parser) return i;
    return -1;
}

PPCContext* bound_context() {
    PPCContext* c = gk_os_bound_context();
    return c && c->mem ? c : nullptr;
}

PPCContext* current_context() {
    if (PPCContext* c = m2_guest_kernel_get_active_context()) return c;
    if (t_entry_ctx) return t_entry_ctx;
    return bound_context();
}

// Guest memory keeps whatever the callee wrote; only the contents of the context structure are
// rolled back. The callee may re-enter the folio, so callers must recheck parser state afterwards.
bool call_guest(PPCContext* ctx, uint32_t address, uint32_t r3, uint32_t r4, uint32_t* result) {
    if (!ctx || !ctx->mem || address == 0) return false;
    RecompFn f = gk_resolve_entry(address, gk_current_module_slot(), nullptr);
    if (!f) return false;
    // The whole structure is copied, not just r3 and r4, since the callee may change any register
    // and the interrupted guest code expects its own back.
    PPCContext saved = *ctx;
    ctx->r[3] = r3;
    ctx->r[4] = r4;
    // A tail call inside the callee must land in a trampoline of its own,
    // never in one further up this thread's stack (that would abandon the
    // folio code between them).
    RecompTailFrame* outer = g_recomp_tail_frame;
    g_recomp_tail_frame = nullptr;
    f(ctx);
    g_recomp_tail_frame = outer;
    // The result must be taken before the restore below, which overwrites r3 with the caller's
    // value.
    const uint32_t r = ctx->r[3];
    *ctx = saved;
    if (result) *result = r;
    return true;
}

}  // namespace iff
}  // namespace tessel

using namespace tessel;

// ---- Nodes and stream reads -------------------------------------------------

extern "C" void gk_iff_sync_node(const IffContextEntry* e) {
    // Nodes live in the bound guest's heap, so they are written through the bound context and not
    // through the one a selector was called with. Without a binding or a node the update is
    // silently skipped.
    PPCContext* c = iff::bound_context();
    if (!c || !e || !e->node) return;
    const uint32_t n = e->node;
    wr32(c, n + 8, e->type);
    wr32(c, n + 12, e->id);
    // 64-bit values are stored high word first: a size of 0x100000010 puts 1 at offset 16 and 0x10
    // at offset 20. Offsets 0 to 7 and 32 to 43 are not written here.
    wr32(c, n + 16, uint32_t(e->size >> 32));
    wr32(c, n + 20, uint32_t(e->size));
    wr32(c, n + 24, uint32_t(e->position >> 32));
    wr32(c, n + 28, uint32_t(e->position));
    wr32(c, n + 44, uint32_t(e->end_mark >> 32));
    wr32(c, n + 48, uint32_t(e->end_mark));
}

// Reads from the stream without regard to chunks and without moving any chunk position, which is
// why only the outermost header may come through here. Returns the byte count, 0 at the end of the
// data or -1 on failure.
extern "C" int32_t gk_iff_read_raw(int slot, void* destination, uint32_t n) {
    IffParserSlot& s = g_iff_states[slot];
    if (n == 0) return 0;
    if (!destination) return -1;
    if (iff::random_access()) {
        if (s.stream_offset >= s.file_size) return 0;
        uint64_t m = s.file_size - s.stream_offset;
        if (m > n) m = n;
        // Keeps the count positive as an int32_t, both for the host call and for the return value.
        if (m > 0x7FFFFFFFu) m = 0x7FFFFFFFu;
        const int32_t r = g_iff_stream_io.read_at(s.file_handle, s.stream_offset, destination, int32_t(m));
        if (r < 0) return -1;
        // Advances by what was delivered, not by what was requested, so a short host read leaves
        // the offset correct.
        s.stream_offset += uint32_t(r);
        return r;
    }
    // An empty file has no copy: its end is reached at once.
    if (s.stream_offset >= s.preload_length) return 0;
    if (!s.preload) return -1;
    uint64_t m = s.preload_length - s.stream_offset;
    if (m > n) m = n;
    std::memcpy(destination, s.preload + s.stream_offset, size_t(m));
    s.stream_offset += m;
    return int32_t(m);
}

// Returns a byte count or an error code in the same word. The error codes have the top bit set, so
// callers test the result as a signed value before using it as a count.
extern "C" uint32_t gk_iff_read_chunk_raw(int slot, void* destination, uint32_t n) {
    IffParserSlot& s = g_iff_states[slot];
    if (s.depth < 2) return kIffEndOfFile;
    IffContextEntry& top = s.contexts[s.depth - 1];
    uint64_t m64 = iff::remaining(top);
    // A read never crosses the end of the chunk: asking for 100 bytes with 10 left delivers 10,
    // and the next call returns 0 rather than an error.
    if (m64 > n) m64 = n;
    uint32_t m = uint32_t(m64);
    if (m == 0) return 0;
    if (!destination) return kIffErrHost;
    uint32_t got = 0;
    bool short_read = false;
    if (iff::random_access()) {
        if (s.stream_offset > s.file_size) return kIffErrPrematureEnd;
        const uint64_t left = s.file_size - s.stream_offset;
        if (left == 0) return kIffErrPrematureEnd;
        // The request is cut to what the file holds before short_read is decided. A read clipped
        // by the file's end therefore returns its count, and the following call reports the
        // premature end.
        if (m > left) m = uint32_t(left);
        if (m > 0x7FFFFFFFu) m = 0x7FFFFFFFu;
        const int32_t r = g_iff_stream_io.read_at(s.file_handle, s.stream_offset, destination, int32_t(m));
        if (r < 0) return kIffErrHost;
        // Limits a host count larger than the request, so the position cannot run past the chunk's
        // size.
        got = uint32_t(r) > m ? m : uint32_t(r);
        short_read = got < m;
    } else {
        if (!s.preload || s.stream_offset >= s.preload_length) return kIffErrPrematureEnd;
        const uint64_t avail = s.preload_length - s.stream_offset;
        got = avail < m ? uint32_t(avail) : m;
        std::memcpy(destination, s.preload + s.stream_offset, got);
        // Here the comparison is with the unclipped request: when the copy runs out, the available
        // bytes are delivered and both positions move, yet the result is kIffErrPrematureEnd.
        short_read = got < m;
    }
    // Offset and position move together, so the stream stays in step with
    // the chunk structure even after a short read.
    s.stream_offset += got;
    top.position += got;
    gk_iff_sync_node(&top);
    return short_read ? kIffErrPrematureEnd : got;
}

// Consumes the first four data bytes of the top chunk, so it must run before anything else reads
// that chunk's data.
extern "C" uint32_t gk_iff_read_generic_type(int slot) {
    IffParserSlot& s = g_iff_states[slot];
    if (s.depth < 2) return kIffEndOfFile;
    uint8_t b[4];
    const uint32_t r = gk_iff_read_chunk_raw(slot, b, 4);
    if (int32_t(r) < 0) return r;
    // Reached when the chunk holds fewer than four unread bytes, for example a container of size
    // 2.
    if (r < 4) return kIffErrPrematureEnd;
    IffContextEntry& top = s.contexts[s.depth - 1];
    // The type is stored and published before it is checked, so the node shows the value read even
    // when kIffErrMangled is returned.
    top.type = iff::be32(b);
    gk_iff_sync_node(&top);
    return iff::type_ok(top.type) ? 0 : kIffErrMangled;
}

// ---- The context stack ------------------------------------------------------

namespace {

// Reads a chunk header's eight bytes: raw for the outermost chunk, else from
// the top chunk's data. 0 or the failure code.
uint32_t read_header_part(int slot, bool outer, uint8_t* b) {
    // A stream too short for its first header is not IFF at all, while the same shortage inside a
    // chunk is damage to a file already accepted. For nested chunks the read also charges the
    // header to the parent's position.
    if (outer) {
        const int32_t r = gk_iff_read_raw(slot, b, 8);
        if (r < 0) return uint32_t(r);
        return r < 8 ? kIffErrNotIff : 0;
    }
    const uint32_t r = gk_iff_read_chunk_raw(slot, b, 8);
    if (int32_t(r) < 0) return r;
    return r < 8 ? kIffErrPrematureEnd : 0;
}

}  // namespace

// Failures leave the stack unchanged but not the stream: the header bytes are already consumed by
// the time most checks run.
extern "C" uint32_t gk_iff_push_chunk_r(int slot, int outer_flag) {
    IffParserSlot& s = g_iff_states[slot];
    // The outer flag counts only while no chunk is open; deeper down the header is always taken
    // from the parent's data.
    const bool outer = outer_flag && s.depth < 2;
    if (s.depth < 2 && !outer) return kIffEndOfFile;

    uint8_t b[8];
    if (uint32_t r = read_header_part(slot, outer, b)) return r;
    // Must be decoded now, because a 64-bit size reads its extra eight bytes into the same buffer.
    const uint32_t id = iff::be32(b);
    const uint32_t size_word = iff::be32(b + 4);
    uint64_t size = size_word;
    // This size word announces a 64-bit size in the next eight bytes: words 1 and 0 give
    // 0x100000000. The other values from 0xFFFFFFF0 up are refused, so 0xFFFFFFEF is the largest
    // plain size.
    if (size_word == 0xFFFFFFFDu) {
        if (uint32_t r = read_header_part(slot, outer, b)) return r;
        size = (uint64_t(iff::be32(b)) << 32) | iff::be32(b + 4);
    } else if (size_word >= 0xFFFFFFF0u) {
        return kIffErrMangled;
    }
    // Checked after the header has been charged to the parent. In a FORM of size 20, the type
    // takes 4 and the child's header 8, leaving 8, so a child size of 9 is malformed.
    if (!outer && size > iff::remaining(s.contexts[s.depth - 1])) return kIffErrMangled;
    if (!iff::id_ok(id)) return outer ? kIffErrNotIff : kIffErrSyntax;
    // Level 0 is the master, so at most 15 chunks can be open at once.
    if (s.depth >= uint32_t(kIffContextLevels) || !iff::bound_context()) return kIffErrNoMem;
    // Allocated before the stack is touched, so running out of guest heap needs no undoing.
    const uint32_t node = iff::heap_alloc(kIffNodeBytes, "iff_context_node");
    if (!node) return kIffErrNoMem;

    IffContextEntry& e = s.contexts[s.depth];
    e = IffContextEntry{};
    e.used = 1;
    e.node = node;
    // A chunk starts with its container's type; gk_iff_read_generic_type replaces it when the
    // chunk is itself a container.
    e.type = s.contexts[s.depth - 1].type;
    e.id = id;
    e.size = size;
    e.position = 0;
    e.end_mark = size;
    // Value-initialization left 0 here, which would link the new level to record 0.
    e.info_head = -1;
    ++s.depth;
    gk_iff_sync_node(&e);
    return 0;
}

// The order matters: the stream moves to the chunk's end, the level's records are purged while the
// level still exists, then the level and its node go, and last the parent is charged.
extern "C" uint32_t gk_iff_pop_chunk_r(int slot) {
    IffParserSlot& s = g_iff_states[slot];
    if (s.depth < 2) return kIffEndOfFile;
    const uint32_t level = s.depth - 1;
    const uint32_t parser = s.parser;
    IffContextEntry& e = s.contexts[level];
    // The chunk's data padded to even length (saturating for absurd sizes).
    const uint64_t p = (e.size & 1) && e.size != UINT64_MAX ? e.size + 1 : e.size;
    if (e.position < p) {
        const uint64_t q = s.stream_offset < s.file_size ? s.stream_offset : s.file_size;
        // Covers unread data and the pad byte: with size 5 and 2 bytes read, p is 6 and 4 bytes
        // are skipped. A fully read odd chunk still skips 1. A chunk claiming more than the file
        // holds stops at the file's end.
        const uint64_t skip = p - e.position;
        const uint64_t room = s.file_size - q;
        s.stream_offset = q + (skip < room ? skip : room);
        // Leaves before the purge, so the level stays open with its records and node.
        // DeleteIFFParser relies on its second loop to unwind such levels.
        if (q > 0x7FFFFFFFu) return kIffErrHost;
    }
    iff::purge_level(slot, int(level), false);
    // A purge hook may have used the folio on this parser; leave the stack
    // alone unless it is still the one this pop started on.
    if (!s.in_use || s.parser != parser || s.depth != level + 1) return 0;
    const uint32_t node = e.node;
    e = IffContextEntry{};
    e.info_head = -1;
    --s.depth;
    iff::heap_free(node, kIffNodeBytes);
    // The master level is not charged, as it has no size of its own to consume.
    if (s.depth >= 2) {
        IffContextEntry& parent = s.contexts[s.depth - 1];
        // The header was counted when the chunk was pushed, so only the padded data is added: a
        // child of size 5 costs its parent 8 then and 6 now. The addition saturates instead of
        // wrapping.
        parent.position = parent.position > UINT64_MAX - p ? UINT64_MAX : parent.position + p;
        gk_iff_sync_node(&parent);
    }
    return 0;
}

// ---- Selectors --------------------------------------------------------------

namespace tessel::iff {

// Acquires in steps: slot, host file, optional preload, then guest blocks. The slot becomes
// visible only at the end, so each failure just undoes what was gained so far.
uint32_t CreateIFFParserVA(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], write = ctx->r[4], tag = ctx->r[5], path = ctx->r[6], end = ctx->r[7];
    PPCContext* b = bound_context();
    // The node and handle blocks come from the bound guest's heap while the result is written
    // through ctx, so both must refer to the same guest memory.
    if (!b || b->mem != ctx->mem) return kIffErrBadArg;
    if (out == 0 || out > 0xFFFFFFFCu) return kIffErrBadArg;
    if (write != 0) return kIffErrNotSupported;
    // The only argument list accepted is tag 10 with a path, followed by a terminating 0.
    if (tag != 10 || end != 0) return kIffErrBadArg;
    if (!g_iff_stream_io.open || !g_iff_stream_io.size || !g_iff_stream_io.close) return kIffErrNotSupported;

    int slot = -1;
    for (int i = 0; i < kIffParserSlots && slot < 0; ++i)
        if (!g_iff_states[i].in_use) slot = i;
    if (slot < 0) return kIffErrNoMem;
    IffParserSlot& s = g_iff_states[slot];
    // Needed even for a free slot, since m2_iff_reset_states leaves info_head at 0 rather than -1.
    clear_slot(s);

    bool terminated = false;
    // The terminator must fall within the 64 bytes, so a path has at most 63 characters; a longer
    // one is refused, not truncated. The 64-bit address keeps a path near the top of the range
    // from wrapping.
    for (uint32_t i = 0; i < uint32_t(kIffFileNameBytes); ++i) {
        const uint64_t a = uint64_t(path) + i;
        if (path == 0 || a >= RECOMP_GUEST_MEM) break;
        s.file_name[i] = char(ctx->mem[a]);
        if (s.file_name[i] == '\0') {
            terminated = true;
            break;
        }
    }
    if (!terminated) {
        clear_slot(s);
        return kIffErrBadArg;
    }
    const uint32_t handle = g_iff_stream_io.open(s.file_name);
    if (!handle) {
        clear_slot(s);
        return kIffErrHost;
    }
    s.file_handle = handle;
    s.file_size = g_iff_stream_io.size(handle);
    s.outer_push_pending = 1;
    s.stream_offset = 0;
    // Depth 1 means the master level alone, the state that chunk operations report as
    // kIffEndOfFile.
    s.depth = 1;
    s.contexts[0].used = 1;
    s.contexts[0].master = 1;
    s.contexts[0].id = 0;
    s.contexts[0].info_head = -1;

    // Undoes the host side only. Guest blocks must be freed before calling it.
    auto fail = [&](uint32_t code) {
        g_iff_stream_io.close(handle);
        std::free(s.preload);
        clear_slot(s);
        return code;
    };
    if (!random_access()) {
        if (!g_iff_stream_io.read) return fail(kIffErrHost);
        if (s.file_size > 0) {
            // Without random access only the first 1048576 bytes of a larger file can be read;
            // chunk reads beyond them end in kIffErrPrematureEnd.
            const uint32_t len = s.file_size < kIffPreloadLimit ? s.file_size : kIffPreloadLimit;
            s.preload = static_cast<uint8_t*>(std::malloc(len));
            if (!s.preload) return fail(kIffErrNoMem);
            uint32_t got = 0;
            while (got < len) {
                const int32_t r = g_iff_stream_io.read(handle, s.preload + got, len - got);
                // An early end of file counts as failure too, because preload_length must describe
                // bytes that were really loaded.
                if (r < 1 || uint32_t(r) > len - got) return fail(kIffErrHost);
                got += uint32_t(r);
            }
            s.preload_length = len;
        }
    }
    const uint32_t parser = heap_alloc(kIffParserBlockBytes, "iff_parser");
    const uint32_t master = heap_alloc(kIffNodeBytes, "iff_master_context");
    if (!parser || !master) {
        heap_free(parser, kIffParserBlockBytes);
        heap_free(master, kIffNodeBytes);
        return fail(kIffErrNoMem);
    }
    s.parser = parser;
    s.contexts[0].node = master;
    // The node address has to be in the entry first, or the sync would do nothing.
    gk_iff_sync_node(&s.contexts[0]);
    s.in_use = 1;
    wr32(ctx, out, parser);
    return 0;
}

// Once the handle is found, deletion runs to the end even when a pop fails, so a non-zero result
// does not mean the parser survived. The exception is a purge hook that has already removed the
// parser, where nothing more may be touched.
uint32_t DeleteIFFParser(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3];
    const int slot = find_parser(parser);
    if (slot < 0) return kIffErrBadArg;
    IffParserSlot& s = g_iff_states[slot];
    // Hooks can delete the parser and even let another take its slot, so both the flag and the
    // handle address are compared after each purge.
    auto still_ours = [&] { return s.in_use && s.parser == parser; };

    uint32_t first_error = 0;
    while (s.depth > 1) {
        const uint32_t r = gk_iff_pop_chunk_r(slot);
        if (!still_ours()) return first_error;
        if (r != 0) {
            first_error = r;
            break;
        }
    }
    // After a failed pop the remaining levels are unwound without moving
    // the stream; their hooks get no parser.
    while (s.depth > 1) {
        const uint32_t level = s.depth - 1;
        purge_level(slot, int(level), true);
        if (!still_ours()) return first_error;
        // A hook changed the stack, so the loop starts again from the current top instead of
        // freeing a level that is no longer it.
        if (s.depth != level + 1) continue;
        heap_free(s.contexts[level].node, kIffNodeBytes);
        s.contexts[level] = IffContextEntry{};
        s.contexts[level].info_head = -1;
        --s.depth;
    }
    purge_level(slot, 0, false);
    if (!still_ours()) return first_error;
    s.contexts[0].info_head = -1;

    // Everything is released after the last hook has run, because hooks may still use the parser
    // they are given.
    g_iff_stream_io.close(s.file_handle);
    std::free(s.preload);
    heap_free(s.contexts[0].node, kIffNodeBytes);
    heap_free(s.parser, kIffParserBlockBytes);
    clear_slot(s);
    return first_error;
}

uint32_t ReadChunk(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], buffer = ctx->r[4], count = ctx->r[5];
    const int slot = find_parser(parser);
    if (slot < 0) return kIffErrBadArg;
    IffParserSlot& s = g_iff_states[slot];
    if (s.depth < 2) return kIffEndOfFile;
    uint64_t m = remaining(s.contexts[s.depth - 1]);
    // Clipping comes before the buffer check, so a count of 1000 with 10 bytes left needs only 10
    // bytes of room. At the chunk's end the buffer is not examined at all.
    if (m > count) m = count;
    if (m == 0) return 0;
    if (buffer == 0 || buffer > RECOMP_GUEST_MEM || uint64_t(buffer) + m > RECOMP_GUEST_MEM || !ctx->mem)
        return kIffErrBadArg;
    const uint32_t r = gk_iff_read_chunk_raw(slot, ctx->mem + buffer, uint32_t(m));
    // The signed test lets through only real byte counts, since error codes are negative in this
    // view.
    if (int32_t(r) > 0) gk_record_guest_host_write(buffer, r, 0);
    return r;
}

// Moves within the top chunk's data and shifts the stream by the same distance. Origins 0, 1 and 2
// count from the start, the current position and the end.
uint32_t SeekChunk(PPCContext* ctx) {
    const uint32_t parser = ctx->r[3], origin = ctx->r[5];
    const int64_t offset = int32_t(ctx->r[4]);
    const int slot = find_parser(parser);
    if (slot < 0) return kIffErrBadArg;
    IffParserSlot& s = g_iff_states[slot];
    if (s.depth < 2) return kIffEndOfFile;
    IffContextEntry& top = s.contexts[s.depth - 1];
    // 128-bit arithmetic holds any 64-bit size or position plus a signed offset without overflow.
    const __int128 size = top.size, cur = top.position;
    __int128 n;
    switch (origin) {
        case 0: n = offset; break;
        case 1: n = cur + offset; break;
        case 2: n = size + offset; break;
        default: return kIffErrBadMode;
    }
    // Targets outside the chunk are clamped, not refused. With size 100 and position 40, offset
    // -10 from the end gives n 90 and d 50; offset -60 from the current position gives n 0 and d
    // -40.
    if (n < 0) n = 0;
    if (n > size) n = size;
    const __int128 d = n - cur;
    const __int128 q = s.stream_offset < s.file_size ? s.stream_offset : s.file_size;
    __int128 target = q + d;
    if (target < 0) target = 0;
    if (target > s.file_size) target = s.file_size;
    if (q > 0x7FFFFFFF || target > 0x7FFFFFFF) {
        s.stream_offset = uint64_t(target);
        return kIffErrHost;
    }
    // The file cannot supply the whole move (the chunk claims more than the
    // file holds): refuse and keep the stream where the chunk position says.
    if (target - q != d) return kIffErrPrematureEnd;
    s.stream_offset = uint64_t(target);
    top.position = uint64_t(n);
    gk_iff_sync_node(&top);
    return 0;
}

// The 64-bit offset is split with its high word in r3 and its low word in r4. An unknown parser
// yields 0, the same as a stream at its start.
uint32_t GetIFFOffset(PPCContext* ctx) {
    const int slot = find_parser(ctx->r[3]);
    const uint64_t off = slot < 0 ? 0 : g_iff_states[slot].stream_offset;
    ctx->r[4] = uint32_t(off);
    return uint32_t(off >> 32);
}

// Returns 0 both for an unknown parser and when no chunk is open; the master's node is not handed
// out. The address is valid only until that chunk is popped.
uint32_t GetCurrentContext(PPCContext* ctx) {
    const int slot = find_parser(ctx->r[3]);
    if (slot < 0 || g_iff_states[slot].depth < 2) return 0;
    const IffParserSlot& s = g_iff_states[slot];
    return s.contexts[s.depth - 1].node;
}

}  // namespace tessel::iff

// ---- Folio entry --------------------------------------------------------------

extern "C" int recomp_call_iff_dispatch_impl(PPCContext* ctx, uint32_t ordinal) {
    if (!ctx || ordinal > 25) return 0;
    uint32_t (*fn)(PPCContext*) = nullptr;
    switch (ordinal) {
        case 1: fn = &iff::DeleteIFFParser; break;
        case 2: fn = &iff::ParseIFF; break;
        case 3: fn = &iff::ReadChunk; break;
        case 7: fn = &iff::RegisterPropChunks; break;
        case 10: fn = &iff::FindPropChunk; break;
        case 13: fn = &iff::GetCurrentContext; break;
        case 15: fn = &iff::AllocContextInfo; break;
        case 16: fn = &iff::FreeContextInfo; break;
        case 17: fn = &iff::FindContextInfo; break;
        case 18: fn = &iff::StoreContextInfo; break;
        case 20: fn = &iff::InstallEntryHandler; break;
        case 21: fn = &iff::InstallExitHandler; break;
        case 22: fn = &iff::SeekChunk; break;
        case 23: fn = &iff::GetIFFOffset; break;
        case 24: fn = &iff::CreateIFFParserVA; break;
        case 25: fn = &iff::RemoveContextInfo; break;
        // Unserved ordinals leave r3 as the guest passed it.
        default: return 0;
    }
    ctx->r[3] = fn(ctx);
    return 1;
}

extern "C" int recomp_call_iff_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t /*pc*/) {
    // Both values are saved because calls nest: a purge hook run by the folio may enter it again,
    // and the outer call must then find its own context back.
    PPCContext* prev_active = m2_guest_kernel_get_active_context();
    PPCContext* prev_entry = iff::t_entry_ctx;
    if (ctx) {
        m2_guest_kernel_set_active_context(ctx);
        iff::t_entry_ctx = ctx;
    }
    const int served = recomp_call_iff_dispatch_impl(ctx, ordinal);
    if (ctx) {
        m2_guest_kernel_set_active_context(prev_active);
        iff::t_entry_ctx = prev_entry;
    }
    // Unserved ordinals are counted too, with 0 as the last argument; those above 1023 are left
    // out.
    if (ordinal <= 1023) m2_selector_note(2, ordinal, served ? 1 : 0);
    return served;
}

// The guest-OS reset forgets every parser and context record (their guest
// blocks go with the heap, which the same reset clears); the host file and
// the preloaded copy of a parser still open are released here.
extern "C" void m2_iff_reset_states(void) {
    // No purge hooks run and no guest block is freed here. Slots not in use hold no host
    // resources, because a failed creation releases them itself.
    for (auto& st : tessel::g_iff_states) {
        if (st.in_use) {
            if (st.file_handle) tessel::g_iff_stream_io.close(st.file_handle);
            std::free(st.preload);
        }
        st = tessel::IffParserSlot{};
    }
    for (auto& rec : tessel::g_iff_infos) rec = tessel::IffInfoRecord{};
}
