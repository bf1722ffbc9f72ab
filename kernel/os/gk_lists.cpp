/*
 * Edits the guest's doubly linked lists in guest memory, and also searches named nodes and tag
 * lists there. A node holds its next link at +0 and its previous link at +4. The list header
 * doubles as two end nodes: one at l + 4, before the first node, and one at l + 8, after the last.
 * Links can therefore be fixed the same way at the ends as in the middle. gk_PrepList must set up
 * a header before the other list calls use it; unusable addresses make the calls return without
 * effect.
 */
#include "kernel/os/gk_lists.h"

#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_os_binding.h"
#include "runtime/guest_dispatch.h"
#include "runtime/guest_memory.h"

using namespace tessel::gk;

namespace {

// A header takes 16 bytes and a node's links 8, so both limits end exactly at 0x10000000.
bool list_usable(uint32_t l) { return l != 0 && l <= 0x0ffffff0u; }
bool node_usable(uint32_t n) { return n != 0 && n <= 0x0ffffff8u; }

// The context to read and write through, or null when nothing is bound.
PPCContext* service_ctx() { return gk_os_bound_context() ? gk_os_service_context() : nullptr; }

// Calls a guest function on ctx in a tail-call scope of its own, so that a
// tail call inside it cannot unwind into the caller's trampoline.
void call_guest(PPCContext* ctx, RecompFn fn) {
    RecompTailFrame* saved = g_recomp_tail_frame;
    g_recomp_tail_frame = nullptr;
    fn(ctx);
    g_recomp_tail_frame = saved;
}

}  // namespace

extern "C" {

void gk_PrepList(uint32_t l) {
    PPCContext* c = service_ctx();
    if (!c || !list_usable(l)) return;
    // For a list at 0x1000, the first link becomes 0x1008 and the last link 0x1004: each end
    // points at the other, which is what empty means.
    wr32(c, l, 0);
    wr32(c, l + 4, l + 8);
    wr32(c, l + 8, 0);
    wr32(c, l + 12, l + 4);
}

void gk_AddHead(uint32_t l, uint32_t n) {
    PPCContext* c = service_ctx();
    if (!c || !list_usable(l) || !node_usable(n)) return;
    uint32_t first = rd32(c, l + 4);
    wr32(c, n, first);
    wr32(c, n + 4, l + 4);
    // In an empty list the new node is also the last one.
    if (first == l + 8)
        wr32(c, l + 12, n);
    else if (node_usable(first))
        wr32(c, first + 4, n);
    wr32(c, l + 4, n);
}

void gk_AddTail(uint32_t l, uint32_t n) {
    PPCContext* c = service_ctx();
    if (!c || !list_usable(l) || !node_usable(n)) return;
    uint32_t last = rd32(c, l + 12);
    wr32(c, n, l + 8);
    wr32(c, n + 4, last);
    // When the list is empty, last is l + 4, so this write sets the header's first link.
    if (last == l + 4 || node_usable(last)) wr32(c, last, n);
    wr32(c, l + 12, n);
}

uint32_t gk_RemHead(uint32_t l) {
    PPCContext* c = service_ctx();
    if (!c || !list_usable(l)) return 0;
    uint32_t first = rd32(c, l + 4);
    if (first == l + 8 || !node_usable(first)) return 0;
    uint32_t next = rd32(c, first);
    wr32(c, l + 4, next);
    // If the removed node was the only one, next is l + 8 and this write lands on l + 12, leaving
    // the list empty again.
    if (node_usable(next)) wr32(c, next + 4, l + 4);
    // With both links zero, a later gk_RemNode on this node changes no neighbour.
    wr32(c, first, 0);
    wr32(c, first + 4, 0);
    return first;
}

uint32_t gk_RemTail(uint32_t l) {
    PPCContext* c = service_ctx();
    if (!c || !list_usable(l)) return 0;
    uint32_t last = rd32(c, l + 12);
    if (last == l + 4 || !node_usable(last)) return 0;
    uint32_t prev = rd32(c, last + 4);
    wr32(c, l + 12, prev);
    if (node_usable(prev)) wr32(c, prev, l + 8);
    wr32(c, last, 0);
    wr32(c, last + 4, 0);
    return last;
}

// Needs no list address, because a neighbour may just as well be one of the header's end nodes.
void gk_RemNode(uint32_t n) {
    PPCContext* c = service_ctx();
    if (!c || !node_usable(n)) return;
    uint32_t next = rd32(c, n);
    uint32_t prev = rd32(c, n + 4);
    if (node_usable(prev)) wr32(c, prev, next);
    if (node_usable(next)) wr32(c, next + 4, prev);
    wr32(c, n, 0);
    wr32(c, n + 4, 0);
}

// Inserts the node before the first one for which the guest comparison returns nonzero, or at the
// tail if none does. Nodes that compare as zero stay ahead of it.
void gk_UniversalInsertNode(uint32_t l, uint32_t n, uint32_t compare) {
    PPCContext* c = service_ctx();
    if (!c || !list_usable(l) || !node_usable(n) || compare == 0) return;
    RecompFn fn = gk_resolve_entry(compare, gk_current_module_slot(), nullptr);
    if (!fn) return;
    // The comparison runs on the calling task's own context; the caller's
    // registers are put back afterwards, as for any kernel call.
    const PPCContext saved = *c;
    uint32_t cur = rd32(c, l + 4);
    bool done = false;
    for (uint32_t steps = 0; !done; ++steps) {
        if (cur == l + 8) {
            uint32_t last = rd32(c, l + 12);
            if (node_usable(last)) {
                wr32(c, n, l + 8);
                wr32(c, n + 4, last);
                wr32(c, last, n);
                wr32(c, l + 12, n);
            }
            break;
        }
        // A broken link or too long a walk ends the search with the node not inserted.
        if (!node_usable(cur) || steps >= kListWalkLimit) break;
        // Set for every call, since the guest function may change its argument registers.
        c->r[3] = n;
        c->r[4] = cur;
        call_guest(c, fn);
        if (c->r[3] != 0) {
            // Read after the call, so it reflects any change the comparison made to the list.
            uint32_t prev = rd32(c, cur + 4);
            if (node_usable(prev)) {
                wr32(c, n, cur);
                wr32(c, n + 4, prev);
                wr32(c, prev, n);
                wr32(c, cur + 4, n);
            }
            done = true;
            break;
        }
        cur = rd32(c, cur);
    }
    *c = saved;
}

uint32_t gk_FindNamedNode(uint32_t l, uint32_t name) {
    PPCContext* c = service_ctx();
    if (!c || !list_usable(l) || name == 0 || name > 0x0fffffffu) return 0;
    uint32_t cur = rd32(c, l + 4);
    for (uint32_t steps = 0; steps < kListWalkLimit; ++steps) {
        // The name pointer is at +16, so a node needs 20 bytes: 0x0fffffec + 20 is 0x10000000.
        if (cur == l + 8 || cur == 0 || cur > 0x0fffffecu) return 0;
        uint32_t node_name = rd32(c, cur + 16);
        if (node_name != 0 && node_name <= 0x0fffffffu) {
            bool match = false;
            // ASCII letters match in either case. Only reaching both NULs counts as a match, so
            // names longer than the limit never match.
            for (uint32_t k = 0; k < kNameCompareLimit; ++k) {
                uint32_t a = node_name + k, b = name + k;
                if (a >= 0x0fffffffu || b >= 0x0fffffffu) break;
                uint32_t x = rd8(c, a), y = rd8(c, b);
                if (x >= 'A' && x <= 'Z') x += 32;
                if (y >= 'A' && y <= 'Z') y += 32;
                if (x != y) break;
                if (x == 0) {
                    match = true;
                    break;
                }
            }
            if (match) return cur;
        }
        cur = rd32(c, cur);
    }
    return 0;
}

// Returns the address of the last matching pair, not the first, because the walk goes on after a
// match.
uint32_t gk_FindTagArg(uint32_t p, uint32_t tag) {
    PPCContext* c = service_ctx();
    if (!c) return 0;
    uint32_t found = 0;
    for (uint32_t steps = 0; steps < kListWalkLimit && p >= 1 && p <= 0x0ffffff8u; ++steps) {
        uint32_t t = rd32(c, p);
        if (t == kTagEnd) break;
        // A jump continues at the new address without skipping a pair. It still counts as a step,
        // so a chain that loops comes to an end.
        if (t == kTagJump) {
            p = rd32(c, p + 4);
            continue;
        }
        if (t != kTagSkip && t == tag) found = p;
        p += 8;
    }
    return found;
}
}
