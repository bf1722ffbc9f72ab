// The gstate folio (see gstate_folio.h).
#include "devices/display/gstate_folio.h"

#include <cstring>

#include "kernel/os/gk_handler_table.h"
#include "kernel/os/gk_heap.h"
#include "runtime/guest_dispatch.h"
#include "runtime/guest_memory.h"
#include "runtime/guest_registry.h"
#include "runtime/selector_path.h"

// Serves the folio's ordinals over guest memory, with arguments and results in the guest registers
// from r3 up. Ordinals 0, 2 and 16 are built here; those in kGsExports run the game's own
// translated functions, found at text base plus offset. gs_create must come before gs_alloc_lists,
// which reads the device value it leaves at gs + 60. Bitmaps need no such block and are built one
// at a time by make_bitmap. The VBL waiters are separate state under gk_gstate_vbl_lock:
// gk_gstate_vbl_enter fills the table and m2_guest_signal_gstate_vbl empties it.
tessel::GkGstateVblWaiter gk_gstate_vbl_waiters[tessel::kGstateVblWaiters] = {};
std::mutex gk_gstate_vbl_lock;

namespace tessel {

// Offsets count from the game text base: with the default base, ordinal 5 resolves to 0x100000 +
// 0x1C2A8 = 0x11C2A8. The host-built ordinals 0, 2 and 16 are absent because
// recomp_call_gstate_dispatch tries those first.
const GsExport kGsExports[7] = {
    {5, 0x1C2A8}, {6, 0x1B4FC}, {7, 0x1B668}, {9, 0x1BB84}, {14, 0x1BB94}, {21, 0x1BB2C}, {31, 0x1B5F0},
};

}  // namespace tessel

namespace {

using namespace tessel;

constexpr uint32_t kDefaultTextBase = 0x100000u;

// Kernel handler table slots used here.
constexpr uint32_t kSlotCreateIOReq = 36;
constexpr uint32_t kSlotDeleteItem = 72;
using CreateIOReqFn = uint32_t (*)(uint32_t name, uint32_t priority, uint32_t device, uint32_t reply_port);
using DeleteItemFn = uint32_t (*)(uint32_t item);

// Gives 0 when the slot has no handler. gs_alloc_lists tests for 0 and for a negative value
// separately, because it passes the negative one on as its own error code.
uint32_t create_ioreq(uint32_t device, uint32_t port) {
    auto fn = reinterpret_cast<CreateIOReqFn>(m2_guest_kernel_handler(kSlotCreateIOReq));
    return fn ? fn(0, 0, device, port) : 0;
}
void delete_item(uint32_t item) {
    if (auto fn = reinterpret_cast<DeleteItemFn>(m2_guest_kernel_handler(kSlotDeleteItem))) fn(item);
}

uint32_t text_base() {
    const GuestImageDescriptor* game = registered_guest_image(kModuleGame);
    return game ? game->text_base : kDefaultTextBase;
}
RecompFn game_function(uint32_t offset) { return recomp_lookup(text_base() + offset); }

// The guest OS is bound and the caller works on its memory.
bool ready(PPCContext* ctx) { return gk_bound() && ctx && ctx->mem && ctx->mem == g_gk.context->mem; }

// Leaves the new block's address in r3, or 0 on failure, with the block freed again on the paths
// that fail after it was allocated. Both game functions answer in r3 of this same context.
void gs_create(PPCContext* ctx) {
    if (!ready(ctx)) {
        ctx->r[3] = 0;
        return;
    }
    const uint32_t gs = gk_heap_alloc_masked(128, 31, 0, 256, "GS_Create");
    if (!gs) {
        ctx->r[3] = 0;
        return;
    }
    RecompFn init = game_function(kGsOffInit);
    if (!init) {
        gk_FreeMem(gs, 128);
        ctx->r[3] = 0;
        return;
    }
    ctx->r[3] = gs;
    init(ctx);
    // Written after init has run, so these two halfwords stand over whatever it stored there.
    wr16(ctx, gs + 40, 8192);
    wr16(ctx, gs + 42, 32);
    RecompFn open = game_function(kGsOffOpenTEDevice);
    if (open) open(ctx);
    if (!open || static_cast<int32_t>(ctx->r[3]) < 0) {
        gk_FreeMem(gs, 128);
        ctx->r[3] = 0;
        return;
    }
    wr32(ctx, gs + 60, ctx->r[3]);
    ctx->r[3] = gs;
}

// Takes the block in r3, the list count in r4 and the words per list in r5. The upper bound on the
// block keeps its 128 bytes below 0x10000000. The table has one 8-byte pair per list, the IO
// request at +0 and the list memory at +4, so 3 lists take 24 bytes.
uint32_t gs_alloc_lists(PPCContext* ctx) {
    if (!ready(ctx)) return kGsErrNotReady;
    const uint32_t gs = ctx->r[3], count = ctx->r[4], words = ctx->r[5];
    if (gs < 1 || gs > 0x0FFFFF80u) return kGsErrNotReady;
    if (count == 0) return 0;
    if (count > kGsMaxLists || words > kGsMaxWords) return kGsErrNoMemory;
    // fail reads all count pairs, filled or not, so an entry not reached yet must read as 0.
    const uint32_t table = gk_heap_alloc_masked(count * 8, 0, 0, 256, "GS_AllocLists");
    if (!table) return kGsErrNoMemory;
    wr32(ctx, gs + 32, table);
    wr32(ctx, gs + 24, count);
    wr32(ctx, gs + 0, text_base() + kGsOffSendList);
    wr32(ctx, gs + 36, words);

    // Only IO requests this call made are deleted on failure.
    uint32_t extra[3] = {};
    // Undoes a partial build and hands err back, so the code below can write return fail(code).
    // The block's table pointer and count are cleared along with the table, so they no longer lead
    // to freed memory.
    auto fail = [&](uint32_t err) {
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t io = rd32(ctx, table + 8 * i), list = rd32(ctx, table + 8 * i + 4);
            if (list) gk_FreeMem(list, 0xFFFFFFFFu);
            if (io) delete_item(io);
        }
        for (uint32_t io : extra)
            if (static_cast<int32_t>(io) > 0) delete_item(io);
        gk_FreeMem(table, count * 8);
        wr32(ctx, gs + 32, 0);
        wr32(ctx, gs + 24, 0);
        wr32(ctx, gs + 0, text_base() + kGsOffBustedSendList);
        return err;
    };

    const uint32_t device = rd32(ctx, gs + 60), port = rd32(ctx, gs + 120);
    for (uint32_t i = 0; i < count; ++i) {
        if (!gk_bound()) return fail(kGsErrNoMemory);
        // For 1024 words this asks for (4096 + 75) & ~31 = 4160 bytes. At kGsMaxWords the sum is
        // 0x7FFFFFFF, so the size stays positive as a signed 32-bit number.
        const uint32_t list = gk_heap_alloc_masked(gs_list_bytes(words), 31, 0, 512, "GS_AllocLists");
        if (!list) return fail(kGsErrNoMemory);
        // Stored before the request is made, so that fail finds and frees the list if create_ioreq
        // fails.
        wr32(ctx, table + 8 * i + 4, list);
        const uint32_t io = create_ioreq(device, port);
        if (io == 0) return fail(kGsErrNoMemory);
        if (static_cast<int32_t>(io) < 0) return fail(io);
        wr32(ctx, table + 8 * i, io);
    }
    const uint32_t offsets[3] = {64, 68, 76};
    for (int i = 0; i < 3; ++i) {
        const uint32_t io = create_ioreq(device, 0);
        if (io == 0) return fail(kGsErrNoMemory);
        if (static_cast<int32_t>(io) < 0) return fail(io);
        extra[i] = io;
        wr32(ctx, gs + offsets[i], io);
    }

    RecompFn speed = game_function(kGsOffSetTESpeed);
    if (!speed) return fail(kGsErrNoMemory);
    ctx->r[3] = gs;
    ctx->r[4] = 0;
    speed(ctx);
    if (static_cast<int32_t>(ctx->r[3]) < 0) return fail(ctx->r[3]);
    RecompFn set_list = game_function(kGsOffSetList);
    if (!set_list) return fail(kGsErrNoMemory);
    ctx->r[3] = gs;
    ctx->r[4] = 0;
    set_list(ctx);
    return 0;
}

// Buffer size of a configured bitmap: width x height x bytes per pixel.
uint64_t bitmap_buffer_size(const GuestItemRecord& r) {
    // The 64-bit product keeps huge sizes visible: 65536 x 65536 at 2 bytes is 2^33, which
    // make_bitmap refuses, where 32 bits would wrap to 0. A 320 x 240 bitmap takes 153600 bytes,
    // or 307200 for type 2.
    return uint64_t(r.bitmap_width) * r.bitmap_height * (r.bitmap_type == 2 ? 4u : 2u);
}

// The buffer goes first because its size is worked out from the item's record. Numbers that are no
// live bitmap are passed over.
void release_bitmap(uint32_t item) {
    GuestItemRecord* r = gk_live_item(item);
    if (!r || r->content_type != GK_CTYPE_BITMAP) return;
    if (r->bitmap_buffer) gk_FreeMem(r->bitmap_buffer, static_cast<uint32_t>(bitmap_buffer_size(*r)));
    delete_item(item);
}

// One bitmap of GS_AllocBitmaps: 0 and the item, or the error code.
uint32_t make_bitmap(PPCContext* ctx, const uint32_t (&tags)[12], uint32_t* out_item) {
    const uint32_t item = gk_mint_item("GS_AllocBitmaps", GK_CTYPE_BITMAP, 0, 6, 0);
    if (!item) return kGsErrNoMemory;
    GuestItemRecord* r = gk_live_item(item);
    if (!r || r->content_type != GK_CTYPE_BITMAP || !gk_configure_bitmap_item(r, tags, 6)) {
        delete_item(item);
        return kGsErrNotBitmap;
    }
    gk_publish_bitmap_object(item, r);
    const uint64_t size = bitmap_buffer_size(*r);
    if (size < 1 || size > 0xFFFFFFFFu || !gk_bound()) {
        delete_item(item);
        return kGsErrNoMemory;
    }
    const uint32_t buffer = gk_heap_alloc_masked(static_cast<uint32_t>(size), 0xFFF, 0, 0, "GS_AllocBitmaps");
    if (!buffer) {
        delete_item(item);
        return kGsErrNoMemory;
    }
    auto fail = [&](uint32_t err) {
        gk_FreeMem(buffer, static_cast<uint32_t>(size));
        delete_item(item);
        return err;
    };
    const uint32_t sp = ctx->r[1];
    if (sp < 16 || sp - 16 > 0x0FFFFFF0u) return fail(kGsErrNotReady);
    // ModifyGraphicsItemVA(item, {17, buffer}, {0, 0}) with the tag list on
    // the guest stack below r1; the stack words are put back afterwards.
    const uint32_t at = sp - 16;
    uint32_t saved[4];
    for (int i = 0; i < 4; ++i) saved[i] = rd32(ctx, at + 4 * i);
    wr32(ctx, at, 17);
    wr32(ctx, at + 4, buffer);
    wr32(ctx, at + 8, 0);
    wr32(ctx, at + 12, 0);
    ctx->r[3] = item;
    ctx->r[4] = at;
    const uint32_t served = recomp_call_graphics_dispatch_impl(ctx, 1, ctx->pc);
    // Put back before any result is tested, so the failing paths restore the caller's stack words
    // too.
    for (int i = 0; i < 4; ++i) wr32(ctx, at + 4 * i, saved[i]);
    m2_selector_note(3, 1, served ? 1 : 0);
    if (!served) return fail(kGsErrNotReady);
    if (static_cast<int32_t>(ctx->r[3]) < 0) return fail(ctx->r[3]);
    *out_item = item;
    return 0;
}

// Fills the array at r3 with count items, plus one of type 3 when r8 is not 0. For count 2 with
// the extra, total is 3 and entry 2 is the type 3 bitmap, linked to the item in entry 0. The extra
// entry reuses the width and height of the others.
uint32_t gs_alloc_bitmaps(PPCContext* ctx) {
    if (!ready(ctx)) return kGsErrNotReady;
    const uint32_t array = ctx->r[3], width = ctx->r[4], height = ctx->r[5], type = ctx->r[6];
    const uint32_t count = ctx->r[7], extra = ctx->r[8] ? 1 : 0;
    if (count == 0) return 23;
    if (array == 0) return kGsErrNotReady;
    const uint64_t total = uint64_t(count) + extra;
    // The 64-bit total keeps a count of 0xFFFFFFFF plus the extra from wrapping to 0, and the
    // array's words must end by 0x10000000.
    if (total > 256 || uint64_t(array) > (0x4000000ull - total) * 4) return kGsErrNotReady;
    for (uint32_t i = 0; i < total; ++i) {
        const bool is_extra = i >= count;
        const uint32_t t = is_extra ? 3 : type;
        const uint32_t flag = (!is_extra && type != 3) ? 1 : 0;
        const uint32_t link = is_extra ? rd32(ctx, array) : 0;
        const uint32_t tags[12] = {10, width, 11, height, 12, t, 1024, flag, 1025, 1, 1281, link};
        uint32_t item = 0;
        const uint32_t err = make_bitmap(ctx, tags, &item);
        if (err) {
            wr32(ctx, array + 4 * i, err);
            for (uint32_t j = 0; j < i; ++j) release_bitmap(rd32(ctx, array + 4 * j));
            return err;
        }
        wr32(ctx, array + 4 * i, item);
    }
    return 0;
}

}  // namespace

extern "C" {

uint32_t gk_gstate_allocation_dispatch(PPCContext* ctx, uint32_t ordinal) {
    if (!ctx) return 0;
    switch (ordinal) {
        case kGsCreate: gs_create(ctx); return 1;
        case kGsAllocLists: ctx->r[3] = gs_alloc_lists(ctx); return 1;
        case kGsAllocBitmaps: ctx->r[3] = gs_alloc_bitmaps(ctx); return 1;
        default: return 0;
    }
}

uint32_t recomp_call_gstate_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc) {
    if (!ctx) return 0;
    if (gk_gstate_allocation_dispatch(ctx, ordinal)) return 1;
    for (const GsExport& e : kGsExports) {
        if (e.ordinal != ordinal) continue;
        RecompFn fn = game_function(e.offset);
        if (!fn) return 0;
        // pc + 4 is the instruction after the calling one, the return point a PowerPC call leaves.
        ctx->lr = pc + 4;
        fn(ctx);
        return 1;
    }
    return 0;
}

int32_t gk_gstate_vbl_enter(uint32_t task, uint32_t mask) {
    if (task == 0) return 0;
    std::lock_guard<std::mutex> g(gk_gstate_vbl_lock);
    for (GkGstateVblWaiter& w : gk_gstate_vbl_waiters)
        if (w.task == task) {
            w.mask |= mask;
            return 1;
        }
    // Runs only after the whole table was searched; taking a free entry earlier could give one
    // task two entries.
    for (GkGstateVblWaiter& w : gk_gstate_vbl_waiters)
        if (w.task == 0) {
            w = GkGstateVblWaiter{task, mask};
            return 1;
        }
    return 0;
}

int32_t m2_guest_signal_gstate_vbl(void) {
    if (!gk_bound()) return -1;
    M2Kernel* k = g_gk.kernel;
    // The entries are taken and cleared together under the lock, before any
    // signal goes out: a woken task that waits again at once registers a new
    // entry that this VBL leaves for the next one.
    GkGstateVblWaiter taken[kGstateVblWaiters];
    {
        std::lock_guard<std::mutex> g(gk_gstate_vbl_lock);
        std::memcpy(taken, gk_gstate_vbl_waiters, sizeof taken);
        std::memset(gk_gstate_vbl_waiters, 0, sizeof gk_gstate_vbl_waiters);
    }
    // The lock is not held while signals are sent. A failed delivery means
    // the task is gone; its entry is already cleared.
    for (const GkGstateVblWaiter& w : taken) {
        if (w.task == 0 || w.mask == 0) continue;
        // A task that entered with 0x10 and then 0x04 has mask 0x14 and is sent bit 2; bit 4 went
        // with its cleared entry. A zero mask must not get here, as __builtin_ctz(0) is undefined.
        m2k_send_signal(k, w.task, static_cast<uint32_t>(__builtin_ctz(w.mask)));
    }
    return 0;
}

uint32_t m2_guest_gstate_vbl_waiting(void) {
    std::lock_guard<std::mutex> g(gk_gstate_vbl_lock);
    for (const GkGstateVblWaiter& w : gk_gstate_vbl_waiters)
        if (w.task != 0 && w.mask != 0) return 1;
    return 0;
}

void gk_gstate_vbl_reset(void) {
    std::lock_guard<std::mutex> g(gk_gstate_vbl_lock);
    std::memset(gk_gstate_vbl_waiters, 0, sizeof gk_gstate_vbl_waiters);
}

}  // extern "C"
