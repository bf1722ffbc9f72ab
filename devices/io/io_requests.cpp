// The kernel-folio IO calls and the routing of device commands.
#include "devices/io/io_requests.h"

#include <cstdio>

#include "devices/io/device_contract.h"
#include "devices/io/device_diag.h"
#include "devices/fs/file_device.h"
#include "devices/io/mp_dispatch.h"
#include "devices/display/mpeg_video_device.h"
#include "devices/display/te_device.h"
#include "devices/io/timer_device.h"
#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"

namespace tessel::io {

// Carries out the guest's IO request calls and routes each command to the device code that handles
// it. SendIO and DoIO hand file items to the file layer first, then check the arguments, try the
// timer, MPEG and, in SendIO, TE handlers, and finally refuse unknown commands or pass the request
// to the kernel model. Results live twice, in the kernel's request and in a mirror record in guest
// memory, so the paths here that finish a request update both. Guest words are reached through
// bounds-checked helpers that read 0 outside memory.
uint32_t guest_word(uint32_t ea) {
    if (!gk_bound() || !in_memory(ea, 4)) return 0;
    return rd32(g_gk.context, ea);
}

// A write outside guest memory, or before the kernel is bound, is dropped without notice.
void put_guest_word(uint32_t ea, uint32_t value) {
    if (!gk_bound() || !in_memory(ea, 4)) return;
    wr32(g_gk.context, ea, value);
}

// Gives a raw host pointer valid for the given length only, or null when the range does not fit or
// nothing is bound.
uint8_t* guest_bytes(uint32_t ea, uint32_t length) {
    if (!gk_bound() || !in_memory(ea, length)) return nullptr;
    return g_gk.context->mem + ea;
}

uint32_t caller_pc() { return g_gk_selector_pc; }

}  // namespace tessel::io

namespace {

using tessel::io::guest_word;
using tessel::io::in_memory;
using tessel::io::put_guest_word;


M2Kernel* kernel() { return g_gk.kernel; }

// Mirror address of a request item, 0 when it has none.
uint32_t mirror_of(Item io) {
    // Items with bit 0x800 set have no mirror. Otherwise bits 4 to 10 pick one of 128 slots: item
    // 0x123 gives slot 0x12, the 18th stride past the base. Whether the request still exists is
    // not checked here.
    if (io & 0x800u) return 0;
    return M2_IOREQ_MIRROR_BASE + ((io >> 4) & 0x7Fu) * M2_IOREQ_MIRROR_STRIDE;
}

// The mirror of a live request only: a stale handle must not overwrite the
// record of the request that now holds its slot.
uint32_t live_mirror(Item io) {
    if (!gk_bound()) return 0;
    Item device = 0;
    // The query serves purely as a test that the handle is alive; the device it returns is not
    // used.
    if (m2k_ioreq_device(kernel(), io, &device) != 0) return 0;
    return mirror_of(io);
}

bool is_file_item(Item device) { return (device & 0xFu) == M2_FILE_ITEM_KIND; }

Item device_of(Item io) {
    Item device = 0;
    m2k_ioreq_device(kernel(), io, &device);
    return device;
}

// Sets the low half of the flags to 1 and keeps the high half, so 0xABCD0042 becomes 0xABCD0001.
// The actual and error words stay as they are.
void set_low_flags_done(Item io) {
    const uint32_t m = live_mirror(io);
    if (!m) return;
    const uint32_t flags = guest_word(m + M2_IOREQ_MIRROR_FLAGS);
    put_guest_word(m + M2_IOREQ_MIRROR_FLAGS, (flags & 0xFFFF0000u) | 1u);
}

bool timer_vbl_command(uint32_t c) {
    // SETTIME_VBL, 0x40004, lies between the two tests and is left out on purpose of the range
    // 0x40005 to 0x40007, so it goes on to the later steps.
    return c == M2_TIMERCMD_GETTIME_VBL || (c >= M2_TIMERCMD_DELAY_VBL && c <= M2_TIMERCMD_METRONOME_VBL);
}

// SendIO and DoIO take these four commands out before the general argument check, so that check
// does not run for them.
bool mpeg_buffer_command(uint32_t c) {
    return c == M2_MPEGVIDEOCMD_GETBUFFERINFO || c == M2_MPEGVIDEOCMD_ALLOCBUFFERS ||
           c == M2_MPEGVIDEOCMD_SETSTRIPBUFFER || c == M2_MPEGVIDEOCMD_SETREFERENCEBUFFER;
}

uint32_t mpeg_buffer(Item io, uint32_t info, uint32_t command, int32_t synchronous) {
    if (command == M2_MPEGVIDEOCMD_GETBUFFERINFO) return gk_mpeg_get_buffer_info(io, info, synchronous);
    if (command == M2_MPEGVIDEOCMD_ALLOCBUFFERS) return gk_mpeg_alloc_buffers(io, info, synchronous);
    // Reached for the strip and reference buffer commands. The caller must have filtered with
    // mpeg_buffer_command(), since any other command would land here too.
    return gk_mpeg_set_buffer(io, info, command);
}

// Counts under the kernel lock. A result of 0 can also mean that the lock could not be taken,
// which is acceptable for its one use in an error message.
uint32_t live_ioreq_count() {
    M2Kernel* k = kernel();
    if (m2k_lock(k) != 0) return 0;
    uint32_t n = 0;
    for (const KernelIoRequest& r : k->ioreqs) n += r.in_use ? 1u : 0u;
    m2k_unlock(k);
    return n;
}

}  // namespace

// Fills the argument form of a request whose IoInfo lies wholly in memory.
extern "C" void gk_build_device_argument_form(Item io, uint32_t info, uint32_t command, DeviceArgumentForm* f,
                                              DeviceOptionsRecord* o) {
    *f = DeviceArgumentForm{};
    *o = DeviceOptionsRecord{};
    // Both records were just cleared, so a field that the command does not need, or whose guest
    // block is out of range, reaches the checker as 0.
    f->command = command;
    f->options = guest_word(info + M2_IOINFO_OPTIONS);
    f->offset = guest_word(info + M2_IOINFO_OFFSET);
    f->send_buffer = guest_word(info + M2_IOINFO_SEND_BUFFER);
    f->send_length = guest_word(info + M2_IOINFO_SEND_LENGTH);
    f->recv_buffer = guest_word(info + M2_IOINFO_RECV_BUFFER);
    f->recv_length = guest_word(info + M2_IOINFO_RECV_LENGTH);
    f->memory_limit = M2_DEVICE_MEMORY_LIMIT;
    f->caller_pc = tessel::io::caller_pc();
    f->file_device = is_file_item(device_of(io)) ? 1 : 0;
    switch (command) {
    case M2_MPEGVIDEOCMD_WRITE: {
        uint32_t fill = 0;
        // Fill and capacity are set together, and only while a still destination exists; otherwise
        // both stay 0.
        if (gk_mpeg_still_state(&fill)) {
            f->device_fill = fill;
            f->device_capacity = 0x40000;
        }
        break;
    }
    case M2_MPEGVIDEOCMD_READ:
        // The send block must be exactly one word, holding the item to read into. 0x0FFFFFFC is
        // the last address where a word fits below the limit.
        if (f->send_length == 4 && f->send_buffer >= 1 && f->send_buffer <= 0x0FFFFFFC) {
            const GuestItemRecord* r = gk_live_item(guest_word(f->send_buffer));
            f->target_named = r && r->content_type == GK_CTYPE_BITMAP ? 1 : 0;
            if (f->target_named) {
                // Widening to 64 bits before multiplying keeps large dimensions from wrapping to a
                // small or zero size. A 576 x 432 bitmap at two bytes per pixel gives 497664
                // bytes, or 0x79800.
                const uint64_t bytes_per_pixel = r->bitmap_type == 2 ? 4 : 2;
                const uint64_t size = uint64_t{r->bitmap_width} * r->bitmap_height * bytes_per_pixel;
                // A usable target needs a buffer, a non-zero size and bit 0x2 in its flags. It is
                // looked at only once the item proved to be a bitmap, so r is not null here.
                f->target_usable = r->bitmap_buffer != 0 && size != 0 && (r->bitmap_flags & 0x2u) ? 1 : 0;
            }
        }
        break;
    case M2_MPEGVIDEOCMD_GETBUFFERINFO:
    case M2_MPEGVIDEOCMD_ALLOCBUFFERS:
        // Three words are read, and the highest start allowed, 0x0FFFFFF0, leaves room for them.
        if (f->send_buffer != 0 && f->send_buffer < 0x0FFFFFF1) {
            f->width = guest_word(f->send_buffer);
            f->height = guest_word(f->send_buffer + 4);
            f->strip_width = guest_word(f->send_buffer + 8);
        }
        break;
    case M2_MP_CMD_DISPATCH:
        f->target_named = gk_mp_dispatch_target_named(f->caller_pc, f->send_buffer) ? 1 : 0;
        break;
    default:
        // Covers the microsecond commands 0x40009 to 0x4000C, which send a time as two words.
        // GETTIME_USEC, 0x40008, falls outside because it sends none.
        if (command >= M2_TIMERCMD_SETTIME_USEC && command <= M2_TIMERCMD_METRONOME_USEC && f->send_buffer != 0 &&
            f->send_buffer <= 0x0FFFFFF8) {
            f->seconds = guest_word(f->send_buffer);
            f->microseconds = guest_word(f->send_buffer + 4);
        }
        break;
    }
    if ((command == M2_MPEGVIDEOCMD_READ || command == M2_MPEGVIDEOCMD_WRITE) && f->options != 0) {
        o->present = 1;
        o->aligned = (f->options & 3u) == 0 ? 1 : 0;
        // The 24 bytes reach just past the word at offset 20, so both reads below are covered by
        // this one test. Alignment is noted separately, leaving the checker to tell the two cases
        // apart.
        o->in_range = in_memory(f->options, 24) ? 1 : 0;
        if (o->in_range) {
            o->word16 = guest_word(f->options + 16);
            o->word20 = guest_word(f->options + 20);
        }
    }
}

namespace {

void build_control_form(uint32_t send, uint32_t length, DeviceControlForm* c) {
    *c = DeviceControlForm{};
    c->send_buffer = send;
    c->send_length = length;
    c->memory_limit = M2_DEVICE_MEMORY_LIMIT;
    c->caller_pc = tessel::io::caller_pc();
    c->send_aligned = (send & 3u) == 0 ? 1 : 0;
    // If the list cannot be read in full, pair_count stays 0. The 200 bytes are 40 before the
    // first pair plus 20 pairs of 8.
    if (send == 0 || length < 200 || !in_memory(send, length)) return;
    for (uint32_t i = 0; i < M2_CONTROL_MAX_PAIRS; ++i) {
        const uint32_t at = send + 40 + 8 * i;
        c->tags[i] = guest_word(at);
        c->values[i] = guest_word(at + 4);
        // The terminating zero tag is counted as well: one real tag followed by 0 gives a count of
        // 2, and a full list without a terminator gives 20.
        ++c->pair_count;
        if (c->tags[i] == 0) break;
    }
}

// The three completion words at mirror `m`; nothing at 0.
void publish_words_at(uint32_t m, uint32_t actual, uint32_t flags, int32_t error) {
    if (!m) return;
    put_guest_word(m + M2_IOREQ_MIRROR_ACTUAL, actual);
    put_guest_word(m + M2_IOREQ_MIRROR_FLAGS, flags);
    put_guest_word(m + M2_IOREQ_MIRROR_ERROR, static_cast<uint32_t>(error));
}

}  // namespace

extern "C" {

// ---- mirror and request services ------------------------------------------------

uint32_t gk_live_io_mirror(Item io) { return live_mirror(io); }

// Goes through the live check, so a completion for a request that has gone is dropped instead of
// landing in another request's record.
void gk_publish_io_words(Item io, uint32_t actual, uint32_t flags, int32_t error) {
    publish_words_at(live_mirror(io), actual, flags, error);
}

// Skips the kernel query, so the caller must already know that the request is live; a stale handle
// would write into the slot's present record.
void gk_publish_live_io_completion(Item io, uint32_t actual) { publish_words_at(mirror_of(io), actual, 1, 0); }

void gk_publish_io_error(Item io, int32_t code) { gk_publish_io_words(io, 0, 1, code); }

void gk_publish_io_completion(Item io, uint32_t actual) { gk_publish_io_words(io, actual, 1, 0); }

// Delivers a failure as an ordinary completion. The return value tells whether that worked: 0
// means the failure was delivered, not that the command succeeded.
int32_t gk_start_and_fail_io(Item io, uint32_t info, uint32_t command, int32_t code) {
    if (!gk_bound()) return M2K_ERR_DEAD;
    // The request has to be armed before it can be completed. If arming fails, neither the mirror
    // nor the request is touched further.
    const int32_t armed = m2k_arm_io(kernel(), io, command, info);
    if (armed != 0) return armed;
    // The mirror is written before the kernel completes the request, so a task woken by the
    // completion finds the error already there.
    gk_publish_io_error(io, code);
    m2k_complete_io(kernel(), io, code);
    return 0;
}

// A result of 0 means that the caller should carry on; any other value means that the request was
// refused and the value is the code to return.
int32_t gk_refuse_unmodelled_device_command(Item io, uint32_t info) {
    if (!gk_bound() || !in_memory(info, 4)) return 0;
    const uint32_t command = guest_word(info + M2_IOINFO_COMMAND);
    const uint32_t disposition = m2_device_command_lookup(command);
    if (disposition == 0) return 0;
    // Commands in the table but not modelled get 0xD57B9010, and those missing from the table get
    // 0xD57B900C.
    const int32_t code = disposition == 1 ? M2_DEV_ERR_UNMODELLED : M2_DEV_ERR_UNKNOWN_COMMAND;
    m2_device_diag_refusal(command, m2_device_command_name(command), tessel::io::caller_pc(), disposition == 1 ? 1 : 0,
                           static_cast<uint32_t>(code));
    gk_start_and_fail_io(io, info, command, code);
    return code;
}

int32_t gk_apply_device_argument_form(Item io, uint32_t info, uint32_t command) {
    // Returns 0 when the argument block is not wholly in memory, so 0 means "not rejected" and not
    // "checked".
    if (!gk_bound() || info == 0 || !in_memory(info, M2_IOINFO_BYTES)) return 0;
    DeviceArgumentForm form;
    DeviceOptionsRecord options;
    gk_build_device_argument_form(io, info, command, &form, &options);
    const char* name = nullptr;
    int32_t result;
    if (command == M2_MPEGVIDEOCMD_CONTROL) {
        DeviceControlForm control;
        build_control_form(form.send_buffer, form.send_length, &control);
        result = m2_device_control_form_check(&control, &name);
    } else {
        result = m2_device_argument_form_check(&form, &options, &name);
    }
    // Reported before the result is acted on, so accepted forms show in the trace too.
    m2_device_diag_form(command, m2_device_command_name(command), name ? name : "", form.caller_pc,
                        static_cast<uint32_t>(result), 0);
    if (result != 0) {
        gk_start_and_fail_io(io, info, command, result);
        return result;
    }
    // The status record is filled here for devices other than files, and the request still
    // continues to the kernel afterwards. Therefore just the actual count goes into the mirror,
    // while flags and error are left to the completion.
    if (command == M2_CMD_STATUS && !form.file_device) {
        uint32_t written = 0;
        m2_device_status_record_write(tessel::io::guest_bytes(form.recv_buffer, form.recv_length), form.recv_length,
                                      &written);
        // Registers the bytes really written, not the length the guest offered.
        if (written) gk_record_guest_host_write(form.recv_buffer, written, form.caller_pc);
        const uint32_t m = live_mirror(io);
        if (m) put_guest_word(m + M2_IOREQ_MIRROR_ACTUAL, written);
    }
    return 0;
}

// Keeps both pointers equal. The callers here pass the end of the send block, so a block at 0x1000
// of 0x40 bytes sets both to 0x1040.
void gk_set_te_pointer_words(uint32_t value) {
    g_gk.te_read_pointer = value;
    g_gk.te_write_pointer = value;
}

void m2_guest_ioreq_completion(uint32_t io, uint32_t* actual, uint32_t* flags, uint32_t* error) {
    // The outputs are zeroed first, so an item without a mirror reads as all zero. Each pointer
    // may be null.
    if (actual) *actual = 0;
    if (flags) *flags = 0;
    if (error) *error = 0;
    const uint32_t m = mirror_of(io);
    // Finds the mirror without asking the kernel, so a stale handle reads whatever its slot holds
    // now.
    if (!m || !g_gk.context || !g_gk.context->mem) return;
    if (actual) *actual = guest_word(m + M2_IOREQ_MIRROR_ACTUAL);
    if (flags) *flags = guest_word(m + M2_IOREQ_MIRROR_FLAGS);
    if (error) *error = guest_word(m + M2_IOREQ_MIRROR_ERROR);
}

// ---- kernel-folio handlers -----------------------------------------------------

uint32_t gk_CreateIOReq(uint32_t, uint32_t, uint32_t device, uint32_t reply_port) {
    if (!gk_bound()) return 0;
    // The request answers through the reply port under tag 10 if one is given, else through the
    // default IO signal under tag 12. The zero pair ends the list.
    const M2kTag tags[3] = {{2, device}, reply_port ? M2kTag{10, reply_port} : M2kTag{12, M2K_SIGNAL_IO_DEFAULT}, {0, 0}};
    const Item item = m2k_create_ioreq_va(kernel(), tags, 3);
    const uint32_t pc = tessel::io::caller_pc();
    if (item == 0) {
        // Printed whatever the switches say. The live count against the maximum shows whether the
        // request table was full.
        std::fprintf(stderr, "[gk_CreateIOReq] FAIL pc=%#x device=%#x reply_port=%#x live=%u/%u\n", pc, device,
                     reply_port, live_ioreq_count(), M2K_MAX_IOREQS);
        return 0;
    }
    m2_device_diag_create_ioreq(pc, device, reply_port, item);
    return item;
}

uint32_t gk_SendIO(uint32_t io, uint32_t info) {
    if (!gk_bound()) return static_cast<uint32_t>(M2K_ERR_DEAD);
    M2Kernel* k = kernel();
    const Item device = device_of(io);
    // File requests leave before any device routing, so nothing below applies to them.
    if (is_file_item(device)) return static_cast<uint32_t>(gk_handle_file_io(io, info, 0));
    // The length passed is the offset of the receive buffer field, so this asks for the fields in
    // front of it. A block failing that goes to the kernel as command 0, since its command is not
    // read.
    if (info == 0 || !in_memory(info, M2_IOINFO_RECV_BUFFER)) return static_cast<uint32_t>(m2k_send_io(k, io, 0, info));

    // Stored before any device handler runs, because a handler may complete the request at once.
    m2k_ioreq_set_user_data(k, io, guest_word(info + M2_IOINFO_USER_DATA));
    const uint32_t command = guest_word(info + M2_IOINFO_COMMAND);
    const uint32_t pc = tessel::io::caller_pc();

    if (mpeg_buffer_command(command)) return mpeg_buffer(io, info, command, 0);

    const bool whole_info = in_memory(info, M2_IOINFO_BYTES);
    // A block that runs over the end of memory skips the form check but is still routed below,
    // with unreadable fields as 0.
    if (whole_info) {
        if (const int32_t r = gk_apply_device_argument_form(io, info, command)) return static_cast<uint32_t>(r);
    }

    if (command == M2_TIMERCMD_GETTIME_USEC || command == M2_TIMERCMD_SETTIME_USEC)
        return static_cast<uint32_t>(gk_handle_timer_immediate(io, info, command));
    if (timer_vbl_command(command)) return static_cast<uint32_t>(gk_handle_timer_vbl(io, info, command, 0));
    if (command == M2_TIMERCMD_DELAY_USEC || command == M2_TIMERCMD_DELAYUNTIL_USEC)
        return static_cast<uint32_t>(gk_handle_timer_delayed(io, info, command, 0));

    uint32_t options = 0, offset = 0;
    if (info <= 0x0FFFFFF4) {
        options = guest_word(info + M2_IOINFO_OPTIONS);
        offset = guest_word(info + M2_IOINFO_OFFSET);
    }
    int32_t handled = 0;
    const uint32_t control = m2_te_control_command_result(command, options, offset, &handled);
    // Only a negative result ends the request here. A handled command that succeeded still runs
    // through the rest and is completed by the later steps.
    if (handled && static_cast<int32_t>(control) < 0) return control;

    if (pc == M2_MP_DISPATCH_PC) gk_mp_trace_request(io, info, command);
    // The dispatch does not end the call: the request goes on to the tail and is sent to the
    // kernel as well.
    if (command == M2_MP_CMD_DISPATCH && pc == M2_MP_DISPATCH_PC && gk_mp_dispatch_bridge_enabled())
        gk_mp_dispatch(io, info);
    // With the bridge off, the metronome command falls through to the tail like a command without
    // a handler.
    if (command == M2_TIMERCMD_METRONOME_USEC && gk_timer_metronome_bridge_enabled())
        return static_cast<uint32_t>(gk_timer_metronome_bridge(io, info));

    const uint32_t send = guest_word(info + M2_IOINFO_SEND_BUFFER);
    const uint32_t send_length = guest_word(info + M2_IOINFO_SEND_LENGTH);
    if (g_gk.context && g_gk.context->mem)
        m2_device_diag_te_census(command, send_length, send, pc, g_gk.context->mem);
    // Spans 0xD0004 to 0xD0007. As above, a result that is not negative lets the request continue
    // to the tail.
    if (command >= M2_TE_CMD_SETVIEW && command <= M2_TE_CMD_DISPLAYFRAMEBUFFER && info <= 0x0FFFFFE8) {
        const uint32_t r = gk_te_state_command(io, info, command, options, offset, send, send_length);
        if (static_cast<int32_t>(r) < 0) return r;
    }
    if (command == M2_TE_CMD_EXECUTELIST) {
        // Here any non-zero result ends the call, not just a negative one. On 0 the tail moves the
        // TE pointers to the end of the list.
        if (const uint32_t r = gk_te_execute_list(io, info, options, send, send_length)) return r;
    }

    const uint32_t recv = guest_word(info + M2_IOINFO_RECV_BUFFER);
    const uint32_t recv_length = guest_word(info + M2_IOINFO_RECV_LENGTH);
    if (command == M2_MPEGVIDEOCMD_WRITE || command == M2_MPEGVIDEOCMD_READ || command == M2_CMD_READ) {
        const uint32_t record = options != 0 && in_memory(options, 4) ? guest_word(options) : 0;
        m2_device_diag_sendio_mpeg(pc, io, device, command, send, send_length, recv, recv_length, options, record,
                                   guest_word(0x926BF4));
    }
    // A plain read counts as an MPEG frame read if it asks for exactly 0x79800 bytes or comes from
    // the known call site, whatever its length. Other plain reads go to the tail.
    const bool frame_read = command == M2_CMD_READ && (recv_length == M2_MPEG_FRAME_BYTES || pc == M2_MPEG_FRAME_READ_PC);
    if (frame_read) return gk_mpeg_frame_read(io, info, recv, recv_length);
    if (command == M2_MPEGVIDEOCMD_READ && send != 0 && in_memory(send, 4))
        return gk_mpeg_read_destination(io, info, send, send_length);
    if (command == M2_MPEGVIDEOCMD_WRITE) return gk_mpeg_write(io, info, options, send, send_length);

    // The common tail.
    if (send != 0) gk_set_te_pointer_words(send + send_length);
    // The refusal has to come before the kernel send, which would otherwise accept a command that
    // no device models.
    if (info <= 0x0FFFFFFC) {
        if (const int32_t r = gk_refuse_unmodelled_device_command(io, info)) return static_cast<uint32_t>(r);
    }
    return static_cast<uint32_t>(m2k_send_io(k, io, command, info));
}

uint32_t gk_DoIO(uint32_t io, uint32_t info) {
    if (!gk_bound()) return static_cast<uint32_t>(M2K_ERR_DEAD);
    M2Kernel* k = kernel();
    const Item device = device_of(io);
    if (is_file_item(device)) return static_cast<uint32_t>(gk_handle_file_io(io, info, 1));
    // The TE pointers move before the arguments are checked, so a request rejected further down
    // has already moved them. SendIO moves them in its tail, after the checks.
    if (info != 0 && in_memory(info, M2_IOINFO_RECV_BUFFER)) {
        const uint32_t send = guest_word(info + M2_IOINFO_SEND_BUFFER);
        if (send != 0) gk_set_te_pointer_words(send + guest_word(info + M2_IOINFO_SEND_LENGTH));
    }
    uint32_t command = 0;
    // If the block is out of range, command stays 0, which is also the number of the plain write
    // command.
    if (info != 0 && info < 0x0FFFFFFD) {
        command = guest_word(info + M2_IOINFO_COMMAND);
        m2_device_diag_doio(tessel::io::caller_pc(), io, device, command);
    }
    // The handlers below need the whole argument block. The order matches SendIO, with 1 passed
    // where a handler distinguishes the synchronous call.
    if (info != 0 && in_memory(info, M2_IOINFO_BYTES)) {
        if (mpeg_buffer_command(command)) return mpeg_buffer(io, info, command, 1);
        if (const int32_t r = gk_apply_device_argument_form(io, info, command)) return static_cast<uint32_t>(r);
        if (command == M2_TIMERCMD_GETTIME_USEC || command == M2_TIMERCMD_SETTIME_USEC)
            return static_cast<uint32_t>(gk_handle_timer_immediate(io, info, command));
        if (timer_vbl_command(command)) return static_cast<uint32_t>(gk_handle_timer_vbl(io, info, command, 1));
        if (command == M2_TIMERCMD_DELAY_USEC || command == M2_TIMERCMD_DELAYUNTIL_USEC)
            return static_cast<uint32_t>(gk_handle_timer_delayed(io, info, command, 1));
    }
    // Commands no device models are refused here too, however the argument
    // block lies, so that DoIO never reports success for them.
    if (info != 0 && info < 0x0FFFFFFD) {
        if (const int32_t r = gk_refuse_unmodelled_device_command(io, info)) return static_cast<uint32_t>(r);
    }
    return static_cast<uint32_t>(m2k_do_io(k, io, command, info));
}

uint32_t gk_WaitIO(uint32_t io) {
    if (!gk_bound()) return static_cast<uint32_t>(M2K_ERR_DEAD);
    M2Kernel* k = kernel();
    const uint32_t pc = tessel::io::caller_pc();
    if (pc == 0xB8EC || pc == 0xB9AC) {
        uint32_t state = 0;
        int32_t result = 0;
        // Queried before the wait, since waiting can change the very state that the trace line is
        // meant to show.
        const bool ok = m2k_query_io(k, io, &state, &result) == 0;
        m2_device_diag_simwait(pc, io, device_of(io), ok ? static_cast<int32_t>(state) : -99, ok ? result : -99);
    }
    const int32_t r = m2k_wait_io(k, io);
    // A negative result overwrites all three mirror words. On success the actual count must
    // survive, so just the low flag half is set.
    if (r < 0)
        gk_publish_io_error(io, r);
    else
        set_low_flags_done(io);
    return static_cast<uint32_t>(r);
}

uint32_t gk_CheckIO(uint32_t io) {
    if (!gk_bound()) return static_cast<uint32_t>(M2K_ERR_DEAD);
    uint32_t state = 0;
    int32_t result = 0;
    // Answers 0 while the request is in flight, 1 once it finished well, and a negative code if it
    // failed or the handle is not usable. A request that is neither in flight nor done gives the
    // state error.
    if (m2k_query_io(kernel(), io, &state, &result) != 0) return static_cast<uint32_t>(M2K_ERR_DEAD);
    if (state == M2K_IO_IN_FLIGHT) return 0;
    if (state != M2K_IO_DONE) return static_cast<uint32_t>(M2K_ERR_STATE);
    if (result >= 0) {
        set_low_flags_done(io);
        return 1;
    }
    gk_publish_io_error(io, result);
    return static_cast<uint32_t>(result);
}

uint32_t gk_AbortIO(uint32_t io) {
    if (!gk_bound()) return static_cast<uint32_t>(M2K_ERR_DEAD);
    int32_t mpeg = 0;
    // The MPEG device gets the first chance, and if it takes the request its result is final and
    // the kernel abort below is not run.
    if (gk_mpeg_abort_request(io, &mpeg)) return static_cast<uint32_t>(mpeg);
    M2Kernel* k = kernel();
    uint32_t state = 0;
    if (m2k_query_io(k, io, &state, nullptr) != 0) return static_cast<uint32_t>(M2K_ERR_DEAD);
    // A request that is not in flight is refused with its mirror unchanged, so the words of a
    // finished request are not overwritten.
    if (state != M2K_IO_IN_FLIGHT) return static_cast<uint32_t>(M2K_ERR_STATE);
    const int32_t r = m2k_abort_io(k, io);
    // The return value of the abort itself becomes the error word, with an actual count of 0.
    gk_publish_io_error(io, r);
    return static_cast<uint32_t>(r);
}

// ---- device stacks: the host keeps none; these let device opening succeed --

uint32_t gk_CreateDeviceStackList(uint32_t out, uint32_t) {
    if (!gk_bound()) return static_cast<uint32_t>(M2K_ERR_DEAD);
    if (out < 0x10000 || out > 0x0FFFFFFC) return static_cast<uint32_t>(M2K_ERR_DEAD);
    const uint32_t list = gk_heap_alloc_masked(80, 0, 0, 0, "device_stack_list");
    if (list == 0) return static_cast<uint32_t>(M2_DEV_ERR_NO_MEMORY);
    // The highest usable start is 0x0FFFFFB0, as 80 bytes from there end exactly at 0x10000000. A
    // block beyond it is given back before failing.
    if (list > 0x0FFFFFB0) {
        gk_heap_free(list, 80);
        return static_cast<uint32_t>(M2_DEV_ERR_NO_MEMORY);
    }
    // Builds a list with a single node, 16 bytes into the block. For a list at 0x20000 the node is
    // at 0x20010, and its first word leads to 0x20008, which holds 0 and ends a forward walk.
    const uint32_t node = list + 16;
    put_guest_word(list + 0, 0);
    put_guest_word(list + 4, node);
    put_guest_word(list + 8, 0);
    put_guest_word(list + 12, node);
    put_guest_word(node + 0, list + 8);
    put_guest_word(node + 4, list + 4);
    for (uint32_t off = 8; off < 24; off += 4) put_guest_word(node + off, 0);
    // This word and the one at offset 36 point back at the node itself, while the words between
    // them are cleared.
    put_guest_word(node + 24, node);
    for (uint32_t off = 28; off < 36; off += 4) put_guest_word(node + off, 0);
    put_guest_word(node + 36, node);
    // Stored last, so a call that fails leaves the guest's output word untouched.
    put_guest_word(out, list);
    m2_device_diag_create_device_stack_list(tessel::io::caller_pc(), out, list, node);
    return 0;
}

uint32_t gk_DeleteDeviceStackList(uint32_t list) {
    if (!gk_bound() || list < 1 || list > 0x0FFFFFF0) return static_cast<uint32_t>(M2K_ERR_DEAD);
    // The size must match the 80 bytes allocated in gk_CreateDeviceStackList; the node lies in the
    // same block and goes with it.
    gk_heap_free(list, 80);
    return 0;
}

uint32_t gk_OpenDeviceStack(uint32_t stack) {
    // Checks only that the address is non-zero and within memory; the stack's contents are not
    // read.
    if (!gk_bound() || stack < 1 || stack > 0x0FFFFFFC) return static_cast<uint32_t>(M2K_ERR_DEAD);
    m2_device_diag_open_device_stack(tessel::io::caller_pc(), stack);
    return 0;
}

uint32_t gk_CloseDeviceStack(uint32_t item) {
    // Opening records nothing, so closing has nothing to release and just applies the same range
    // check.
    if (!gk_bound() || item < 1 || item > 0x0FFFFFFC) return static_cast<uint32_t>(M2K_ERR_DEAD);
    return 0;
}

}  // extern "C"
