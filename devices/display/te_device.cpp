// Triangle-engine device commands. Runs on the sending guest task's thread;
// g_display_lock is taken only inside the display publication calls, never
// while calling the bridge.
#include "devices/display/te_device.h"

#include <cstdio>

#include "devices/io/device_diag.h"
#include "devices/io/device_contract.h"
#include "devices/display/display_publication.h"
#include "devices/display/graphics_folio.h"
#include "devices/display/te_ring.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "runtime/frame_pacing.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"

using namespace tessel::te;
using tessel::devdiag::Line;
using tessel::devdiag::switches;
using tessel::devdiag::take;
using tessel::gfx::live_of_type;

namespace {


// Yields 0 while no guest context is bound, so a caller cannot tell that case from frame 0.
uint32_t guest_frame() { return gk_bound() ? rd32(g_gk.context, kFrameWord) : 0; }

// Hands out a reference into g_gk, so an assignment through dev() changes the device state at
// once.
GkGraphicsWords& dev() { return g_gk.graphics; }

// Live graphics item (kind 8, in use, generation matching), any content type.
GuestItemRecord* live_item(Item item) {
    // The kind sits in the low four bits of the item number and is compared first, so an item of
    // another kind never reaches gk_live_item.
    if (!gk_bound() || (item & 0xF) != GK_KIND_RECORD) return nullptr;
    return gk_live_item(item);
}

// ---- diagnostics ----------------------------------------------------------------

bool g_gfx_cap_noted = false;

// The filters run from cheap to costly, and the line budget comes last: calls dropped by the
// switch, the IoInfo range or the start frame spend none of it.
void trace_gfx_io(Item io, uint32_t info, uint32_t command, uint32_t options, uint32_t offset, uint32_t send,
                  uint32_t send_len) {
    const auto& s = switches();
    if (!s.gfx_io_trace || info == 0 || info > 0x0FFFFFE8u) return;
    const uint32_t frame = guest_frame();
    if (frame < s.gfx_io_from) return;
    // Once the budget is used up, the flag lets the cap notice through a single time and later
    // calls return silently.
    if (!take(Line::kGfxIo, s.gfx_io_max)) {
        if (!g_gfx_cap_noted) {
            g_gfx_cap_noted = true;
            std::fprintf(stderr, "[gfx-io] cap reached at %u entries\n", s.gfx_io_max);
        }
        return;
    }
    PPCContext* c = g_gk.context;
    char extra[256] = "";
    // The upper bound leaves room for all four words: 0x0FFFFFF0 + 16 is exactly 0x10000000.
    if (command == kCmdSetFrameBuffer && send_len >= 16 && send >= 1 && send <= 0x0FFFFFF0u) {
        std::snprintf(extra, sizeof extra, " fb_clear_words=(%#x,%#x,%#x,%#x)", rd32(c, send), rd32(c, send + 4),
                      rd32(c, send + 8), rd32(c, send + 12));
    } else if (command == kCmdSetZBuffer && send_len >= 4 && send >= 1 && send <= 0x0FFFFFFCu) {
        std::snprintf(extra, sizeof extra, " z_fill_word=%#x", rd32(c, send));
    } else if (command == kCmdExecuteList) {
        // Both items are looked up again here, so a bitmap that is no longer live prints zeros for
        // its buffer and type while its item number still shows.
        GuestItemRecord* fb = live_of_type(dev().bitmap_d0006, GK_CTYPE_BITMAP);
        GuestItemRecord* zb = live_of_type(dev().bitmap_d0005, GK_CTYPE_BITMAP);
        std::snprintf(extra, sizeof extra, " fb_item=%#x fb_buf=%#x fb_type=%u zb_item=%#x zb_buf=%#x zb_type=%u view=%#x",
                      dev().bitmap_d0006, fb ? fb->bitmap_buffer : 0u, fb ? fb->bitmap_type : 0u, dev().bitmap_d0005,
                      zb ? zb->bitmap_buffer : 0u, zb ? zb->bitmap_type : 0u, dev().view_item);
    }
    std::fprintf(stderr,
                 "[gfx-io] n=%u frame=%u pc=%#x io=%#x cmd=%#x opts=%#x offset=%#x send=%#x/%u clearfb=%d clearz=%d%s\n",
                 tessel::devdiag::used(Line::kGfxIo), frame, g_gk_selector_pc, io, command, options, offset, send,
                 send_len, options & 1 ? 1 : 0, options & 2 ? 1 : 0, extra);
}

// Called after the command has run, so the line shows the state it left behind; a rejected command
// is logged too, with its error as the result. Without a live view the viewport prints as zeros.
void trace_state_input(uint32_t command, Item io, uint32_t offset, uint32_t result) {
    if (!switches().state2_input || !take(Line::kGkInputTe, 64)) return;
    int32_t x = 0, y = 0, w = 0, h = 0;
    if (GuestItemRecord* v = live_of_type(dev().view_item, GK_CTYPE_VIEW)) {
        x = static_cast<int32_t>(v->view_words[tessel::gfx::kViewDisplayX]);
        y = static_cast<int32_t>(v->view_words[tessel::gfx::kViewDisplayY]);
        w = static_cast<int32_t>(v->view_words[tessel::gfx::kViewDisplayWidth]);
        h = static_cast<int32_t>(v->view_words[tessel::gfx::kViewDisplayHeight]);
    }
    std::fprintf(stderr,
                 "[gk-input] TE command=%#x io=%#x offset=%#x view=%#x framebuffer=%#x zbuffer=%#x viewport=%d,%d %dx%d "
                 "-> %d\n",
                 command, io, offset, dev().view_item, dev().bitmap_d0006, dev().bitmap_d0005, x, y, w, h,
                 static_cast<int32_t>(result));
}

// Per-frame submission totals and the raw submission lines.
uint32_t g_submit_frame = 0xFFFFFFFFu;
// Running totals for the frame in g_submit_frame, where 0xFFFFFFFF means that nothing has been
// counted yet.
unsigned long long g_submit_lists = 0, g_submit_bytes = 0;

// Totals are printed late: a frame's line can appear only when a list from a different frame
// arrives, because nothing here marks the end of a frame.
void trace_submission(uint32_t list, uint32_t length) {
    const auto& s = switches();
    if (!s.te_submit_count && !s.te_submit_trace) return;
    const uint32_t frame = guest_frame();
    if (s.te_submit_count) {
        if (frame != g_submit_frame) {
            // Light frames stay silent. 16 lists with 65536 bytes print nothing, while a 17th list
            // or one more byte makes the frame eligible.
            if (g_submit_frame != 0xFFFFFFFFu && (g_submit_lists > 16 || g_submit_bytes > 65536) &&
                take(Line::kTeSubmit, 32))
                std::fprintf(stderr, "[te-submit] frame=%u lists=%llu bytes=%llu\n", g_submit_frame, g_submit_lists,
                             g_submit_bytes);
            g_submit_frame = frame;
            g_submit_lists = 0;
            g_submit_bytes = 0;
        }
        ++g_submit_lists;
        g_submit_bytes += length;
    }
    if (s.te_submit_trace && frame >= s.te_submit_from) {
        if (take(Line::kTeRawSubmit, 48))
            std::fprintf(stderr, "[te-raw-submit] n=%u frame=%u buf=%#x len=%u end=%#x te=(%#x,%#x)\n",
                         tessel::devdiag::used(Line::kTeRawSubmit), frame, list, length, list + length,
                         g_gk.te_read_pointer, g_gk.te_write_pointer);
        if (take(Line::kTeHdr, 1)) {
            std::fprintf(stderr, "[te-hdr] frame=%u buf=%#x len=%u:", frame, list, length);
            // The sum is made in 64 bits because it could wrap in 32: 0xFFFFFFF0 + 0x20 would
            // become 0x10 and pass the limit.
            if (list != 0 && uint64_t(list) + length <= M2_DEVICE_MEMORY_LIMIT)
                for (uint32_t i = 0; i + 4 <= length; i += 4) std::fprintf(stderr, " %08x", rd32(g_gk.context, list + i));
            std::fprintf(stderr, "\n");
        }
    }
}

// ---- commands -------------------------------------------------------------------

uint32_t set_view(Item io, uint32_t a) {
    // 0xFFFFFFFF detaches the view, stored as 0. Any other value must pass the item check before
    // the store, so a rejected command keeps the previous view.
    if (a == 0xFFFFFFFFu) {
        dev().view_item = 0;
    } else {
        GuestItemRecord* r = live_item(a);
        if (!r || r->content_type != GK_CTYPE_VIEW) return kErrBadItem;
        dev().view_item = a;
    }
    gk_notify_graphics_state(io, kCmdSetView, a);
    return 0;
}

// The bitmap checks of the Z-buffer and frame-buffer commands.
uint32_t bitmap_error(Item a, bool zbuffer) {
    // Two questions are kept apart: whether the item is a live bitmap, and whether that bitmap can
    // serve the requested role. The first failure hides the second in the returned code.
    GuestItemRecord* r = live_item(a);
    const bool right = r && r->content_type == GK_CTYPE_BITMAP;
    bool usable = false;
    if (right) {
        // A Z buffer must be of bitmap type 3, while a frame buffer may be type 1, 2 or 3.
        const bool type_ok = zbuffer ? r->bitmap_type == 3 : (r->bitmap_type >= 1 && r->bitmap_type <= 3);
        usable = r->bitmap_buffer != 0 && r->bitmap_buffer_size != 0 && (r->bitmap_flags & 0x2) && type_ok;
    }
    return m2_te_bitmap_argument_error(right ? 1 : 0, usable ? 1 : 0);
}

// Both checks come before the first store, so an error leaves the old Z buffer and its fill word
// in place.
uint32_t set_zbuffer(Item io, uint32_t a, uint32_t send, uint32_t send_len) {
    if (a == 0xFFFFFFFFu) {
        dev().bitmap_d0005 = 0;
        dev().bitmap_d0005_word = 0;
    } else {
        if (const uint32_t e = bitmap_error(a, true)) return e;
        // At most four bytes matter, so the range check covers just those, however long the send
        // buffer claims to be.
        const uint32_t need = send_len < 4 ? send_len : 4;
        if (send > M2_DEVICE_MEMORY_LIMIT - need) return static_cast<uint32_t>(-5);
        // A missing or short send buffer sets the fill word to 0 instead of keeping the one from
        // an earlier command.
        dev().bitmap_d0005_word = (send != 0 && send_len >= 4) ? rd32(g_gk.context, send) : 0;
        dev().bitmap_d0005 = a;
    }
    gk_notify_graphics_state(io, kCmdSetZBuffer, a);
    gk_notify_graphics_surface();
    return 0;
}

// Unlike the Z fill word, the clear words persist: detaching the frame buffer, or attaching one
// without a send buffer, leaves surface_words as they were.
uint32_t set_framebuffer(Item io, uint32_t a, uint32_t send, uint32_t send_len) {
    if (a == 0xFFFFFFFFu) {
        m2_display_set_framebuffer_item(0);
    } else {
        if (const uint32_t e = bitmap_error(a, false)) return e;
        const uint32_t n = send_len < 16 ? send_len : 16;
        if (send > M2_DEVICE_MEMORY_LIMIT - n) return static_cast<uint32_t>(-5);
        if (send != 0 && send_len != 0) {
            for (uint32_t i = 0; i < n; ++i) {
                // Bytes are packed most significant first and merged singly, so a short buffer
                // changes part of the words. With send_len 6, byte 5 lands in word 1 at shift 16,
                // and the low half of that word keeps its old value.
                const uint32_t shift = 24 - 8 * (i % 4);
                uint32_t& word = dev().surface_words[i / 4];
                word = (word & ~(0xFFu << shift)) | (rd8(g_gk.context, send + i) << shift);
            }
        }
        // The item goes through the display call rather than a plain store to dev(), since that is
        // where g_display_lock is taken.
        m2_display_set_framebuffer_item(a);
    }
    gk_notify_graphics_state(io, kCmdSetFrameBuffer, a);
    gk_notify_graphics_surface();
    return 0;
}

// The frame buffer is checked before the view, so with neither set the guest gets
// kErrNoFrameBuffer. Both are looked up afresh because an item accepted by an earlier command may
// have been deleted since.
uint32_t display_framebuffer(Item io) {
    GuestItemRecord* fb = live_item(dev().bitmap_d0006);
    if (!fb) return kErrNoFrameBuffer;
    const Item view = dev().view_item;
    GuestItemRecord* v = live_item(view);
    if (!v) return kErrNoView;
    const uint32_t buffer = fb->bitmap_buffer;
    if (m2_guest_frame_pacing_enabled()) m2_display_paced_request(buffer);
    // The view record receives the bitmap's item number, not its buffer address, and must hold it
    // before the record is passed on for publication below.
    v->view_words[tessel::gfx::kViewBitmap] = dev().bitmap_d0006;
    m2_display_withdraw();
    gk_publish_view_bitmap_attachment(view, v);
    if (switches().gfx_io_trace && take(Line::kGfxView, switches().gfx_io_max))
        std::fprintf(stderr, "[gfx-view] display view=%#x bitmap=%#x buffer=%#x\n", view, dev().bitmap_d0006, buffer);
    gk_notify_graphics_state(io, kCmdDisplayFrameBuffer, 0);
    m2_guest_graphics_display_c(guest_frame(), buffer);
    return 0;
}

}  // namespace

extern "C" {

// Commands outside this table come back with result 0 and *handled 0, so a caller needs the flag
// to tell them from a control command that succeeded. The pointer may be null.
uint32_t m2_te_control_command_result(uint32_t command, uint32_t options, uint32_t offset, int32_t* handled) {
    uint32_t result = 0;
    bool is_control = true;
    switch (command) {
        case kCmdStep: result = kErrStep; break;
        // Speed control succeeds for options 0 and is refused for every other value.
        case kCmdSpeedControl: result = options == 0 ? 0 : kErrUnsupported; break;
        case kCmdSetVblAbortCount:
            // The offset is read as signed: 0x80000000 and above count as negative, while 5 or 0
            // is merely unsupported.
            result = static_cast<int32_t>(offset) < 0 ? kErrNegativeCount : kErrUnsupported;
            break;
        case kCmdGetIdleTime: result = kErrIdleTime; break;
        default: is_control = false; break;
    }
    if (handled) *handled = is_control ? 1 : 0;
    if (is_control) m2_device_diag_te_control(command, options, offset, static_cast<int32_t>(result));
    return result;
}

// The address is tested first, so list 0 with options 40 reports kErrNoList. Options 31 pass and
// 32 fail.
uint32_t m2_te_execute_list_reject(uint32_t list, uint32_t options) {
    if (list == 0) return kErrNoList;
    if (options >= 32) return kErrOptions;
    return 0;
}

// The usable argument is ignored when the item itself is wrong.
uint32_t m2_te_bitmap_argument_error(int32_t live_right_type, int32_t usable) {
    if (!live_right_type) return kErrBadItem;
    if (!usable) return tessel::te::kErrBitmap;
    return 0;
}

uint32_t gk_te_execute_list(Item io, uint32_t info, uint32_t options, uint32_t send, uint32_t send_len) {
    trace_gfx_io(io, info, kCmdExecuteList, options, info && info <= 0x0FFFFFF0u && gk_bound()
                                                             ? rd32(g_gk.context, info + 12)
                                                             : 0,
                 send, send_len);
    // The argument check precedes the bound check, so a bad list is reported even when no guest
    // context exists.
    if (const uint32_t e = m2_te_execute_list_reject(send, options)) {
        m2_device_diag_te_list_reject(kCmdExecuteList, send, options, e);
        return e;
    }
    if (!gk_bound()) return 0;
    const uint8_t* mem = g_gk.context->mem;
    bool submit = false;
    const void* host = nullptr;
    if (send_len != 0) {
        // Subtracting from the limit avoids the overflow that send + send_len could have. A list
        // that does not fit is neither submitted nor noted in the ring, yet the result is still 0.
        if (send >= 1 && send <= M2_DEVICE_MEMORY_LIMIT && send_len <= M2_DEVICE_MEMORY_LIMIT - send) {
            submit = true;
            host = mem + send;
        }
    } else {
        // An empty list still goes to the bridge, with a null host pointer, when option bit 0 or 1
        // is set; the trace above prints those bits as clearfb and clearz.
        submit = (options & 3) != 0;
    }
    if (submit) {
        trace_submission(send, send_len);
        m2_guest_graphics_submit_c(io, kCmdExecuteList, options, send, send_len, host, mem, M2_DEVICE_MEMORY_LIMIT);
    }
    // An empty list is noted in the ring even when it was not submitted.
    if (send_len == 0 || submit) ring_note_list(send, send_len);
    return 0;
}

// For the three set commands the offset carries the item number; the display command works from
// the stored items and ignores it. An unlisted command returns 0 before the second trace.
uint32_t gk_te_state_command(Item io, uint32_t info, uint32_t command, uint32_t options, uint32_t offset,
                             uint32_t send, uint32_t send_len) {
    trace_gfx_io(io, info, command, options, offset, send, send_len);
    uint32_t result = 0;
    switch (command) {
        case kCmdSetView: result = set_view(io, offset); break;
        case kCmdSetZBuffer: result = set_zbuffer(io, offset, send, send_len); break;
        case kCmdSetFrameBuffer: result = set_framebuffer(io, offset, send, send_len); break;
        case kCmdDisplayFrameBuffer: result = display_framebuffer(io); break;
        default: return 0;
    }
    trace_state_input(command, io, offset, result);
    return result;
}

}  // extern "C"
