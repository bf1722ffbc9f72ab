// MPEG video device model around the host decoder.
#include "devices/display/mpeg_video_device.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "devices/io/device_diag.h"
#include "devices/display/graphics_folio.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"

using namespace tessel::mpeg;

namespace {

constexpr uint32_t kLimit = 0x10000000u;
constexpr uint32_t kErrMalformed = 0xD57B900Du;
constexpr uint32_t kErrNull = 0xD57B9009u;
constexpr uint32_t kErrGeometry = 0xD57B9017u;
constexpr uint32_t kErrNotInTable = 0xD57B900Cu;

struct PendingRead {
    Item io;
    uint32_t info, buffer, length, pc;
};
struct PendingWrite {
    Item io;
    uint32_t buffer, length, flags, stamp, user, pc;
};

std::mutex g_mpeg_lock;
PendingRead g_mpeg_pending_reads[kMaxPendingReads];
uint32_t g_mpeg_pending_read_count = 0;
PendingWrite g_mpeg_pending_writes[kMaxPendingWrites];
uint32_t g_mpeg_pending_write_count = 0;
Item g_mpeg_strip_buffer_io = 0, g_mpeg_reference_buffer_io = 0;
uint32_t g_mpeg_strip_capacity = 0, g_mpeg_ref_capacity = 0;
uint32_t g_mpeg_strip_client_control = 0, g_mpeg_ref_client_control = 0;
Item g_mpeg_dest_bitmap_item = 0;
std::vector<uint8_t>& bitstream() {
    static std::vector<uint8_t> b(kBitstreamBytes);
    return b;
}
uint64_t g_mpeg_bitstream_len = 0;

DecoderOps g_ops = host_decoder_ops();

bool guest_bound() { return g_gk.kernel && g_gk.context && g_gk.context->mem; }
PPCContext* ctx() { return g_gk.context; }
M2Kernel* kernel() { return g_gk.kernel; }

// ---- request mirror and completions ----------------------------------------------

void publish(Item io, uint32_t actual, uint32_t flags, uint32_t error) {
    if (!guest_bound() || (io & 0x800)) return;
    const uint32_t at = GK_IOREQ_MIRROR_BASE + 0x100 * ((io >> 4) & 0xFF);
    wr32(ctx(), at + 0x4C, actual);
    wr32(ctx(), at + 0x50, flags);
    wr32(ctx(), at + 0x54, error);
}

void publish_frame(Item io, uint32_t info, uint32_t length, uint32_t stamp, uint32_t user) {
    publish(io, length, 0x80000001u, 0);
    if (guest_bound() && !(io & 0x800)) {
        const uint32_t at = GK_IOREQ_MIRROR_BASE + 0x100 * ((io >> 4) & 0xFF);
        wr32(ctx(), at + 0x58, stamp);
        wr32(ctx(), at + 0x5C, 0);
        wr32(ctx(), at + 0x30, user);
    }
    if (info != 0 && uint64_t(info) + 12 <= kLimit) wr32(ctx(), info + 8, user);
}

// Start the request and fail it at once; an arming failure returns its result.
uint32_t start_and_fail(Item io, uint32_t command, uint32_t info, uint32_t code) {
    const int32_t armed = m2k_arm_io(kernel(), io, command, info);
    if (armed != 0) return static_cast<uint32_t>(armed);
    publish(io, 0, 1, code);
    m2k_complete_io(kernel(), io, static_cast<int32_t>(code));
    return code;
}

void complete(Item io, int32_t result) { m2k_complete_io(kernel(), io, result); }

uint32_t caller_pc() { return g_gk_selector_pc; }

bool buffer_valid(uint32_t b, uint32_t l) { return l >= 1 && l <= kLimit && b != 0 && uint64_t(b) + l <= kLimit; }

void flush_decoder() {
    if (g_ops.flush)
        g_ops.flush();
    else if (g_ops.reset)
        g_ops.reset();
}

int32_t reconfigure() {
    if (!g_ops.configure_buffers) return 0;
    return g_ops.configure_buffers(g_mpeg_ref_capacity, g_mpeg_strip_capacity, g_mpeg_ref_client_control,
                                   g_mpeg_strip_client_control);
}

// Ends the request that lent the strip (or reference) buffer; lock held.
void release_holder_locked(bool strip) {
    Item& holder = strip ? g_mpeg_strip_buffer_io : g_mpeg_reference_buffer_io;
    if (holder == 0) return;
    const Item io = holder;
    holder = 0;
    publish(io, 0, 1, kErrReleased);
    complete(io, static_cast<int32_t>(kErrReleased));
}

void trace_form(uint32_t command, const char* name, const char* form, uint32_t result) {
    m2_device_diag_form(command, name, form, caller_pc(), result, 1);
}

bool decoder_can_serve() { return g_ops.has_frame && g_ops.pop_frame; }

// ---- buffer geometry ------------------------------------------------------------

int64_t round16_down(int64_t v) { return v & ~int64_t(15); }
int64_t round16_up(int64_t v) { return (v + 15) & ~int64_t(15); }

// The strip rule: effective strip width (0 for no strip), -1 when invalid.
int64_t effective_strip(int32_t w, int32_t h, int32_t s) {
    int64_t e = 0;
    if (w >= 1 && h >= 1) {
        const uint64_t ref = uint64_t(round16_down(int64_t(h) + 15)) * uint64_t(round16_down(int64_t(w) + 15)) * 3 + 8190;
        if (ref > 0xFFFFFFFFull) return -1;
        e = s < round16_up(w) ? round16_up(w) : round16_up(s);
    } else {
        if (s <= 0) return 0;
        e = round16_up(s);
    }
    return e > 2730 ? -1 : e;
}

const char* cmd_name(uint32_t command) {
    switch (command) {
        case kCmdGetBufferInfo: return "MPEGVIDEOCMD_GETBUFFERINFO";
        case kCmdAllocBuffers: return "MPEGVIDEOCMD_ALLOCBUFFERS";
        case kCmdSetStripBuffer: return "MPEGVIDEOCMD_SETSTRIPBUFFER";
        case kCmdSetReferenceBuffer: return "MPEGVIDEOCMD_SETREFERENCEBUFFER";
        default: return "";
    }
}

// The buffer rule of the two lending commands.
uint32_t buffer_rule(uint32_t command, uint32_t address, uint32_t size, const char** form) {
    const bool strip = command == kCmdSetStripBuffer;
    if (!strip && command != kCmdSetReferenceBuffer) {
        *form = "unclassified";
        return kErrNotInTable;
    }
    if (address == 0 || size == 0) {
        *form = strip ? "setstripbuffer_null_or_zero" : "setreferencebuffer_null_or_zero";
        return kErrNull;
    }
    if (kLimit < address || size > kLimit - address) {
        *form = strip ? "setstripbuffer_out_of_range" : "setreferencebuffer_out_of_range";
        return static_cast<uint32_t>(-5);
    }
    if (strip) {
        const bool size_ok = size == 16384 || size == 32768 || size == 65536 || size == 131072;
        if (!size_ok || (address % size) != 0) {
            *form = "setstripbuffer_invalid_alignment_or_size";
            return kErrGeometry;
        }
        *form = "setstripbuffer_valid";
    } else {
        if ((address % 4096) != 0 || (size % 4096) != 0) {
            *form = "setreferencebuffer_invalid_alignment";
            return kErrGeometry;
        }
        *form = "setreferencebuffer_valid";
    }
    return 0;
}

bool fits(uint32_t buffer, uint32_t length) { return buffer != 0 && uint64_t(buffer) + length <= kLimit; }

// The argument checks and buffer information of GETBUFFERINFO and
// ALLOCBUFFERS. 0 with the information, else the code and the form.
uint32_t info_form(uint32_t command, uint32_t info, uint32_t out[8], const char** form) {
    PPCContext* c = ctx();
    const uint32_t send = rd32(c, info + 16), send_len = rd32(c, info + 20);
    const uint32_t recv = rd32(c, info + 24), recv_len = rd32(c, info + 28);
    const bool alloc = command == kCmdAllocBuffers;
    bool ok = send_len == 16 && fits(send, 16);
    if (alloc)
        ok = ok && (recv_len != 32 || fits(recv, 32));
    else
        ok = ok && recv_len == 32 && fits(recv, 32);
    if (!ok) {
        *form = alloc ? "allocbuffers_bad_io_argument" : "getbufferinfo_bad_io_argument";
        return kErrMalformed;
    }
    const int32_t w = static_cast<int32_t>(rd32(c, send));
    const int32_t h = static_cast<int32_t>(rd32(c, send + 4));
    const int32_t s = static_cast<int32_t>(rd32(c, send + 8));
    const uint32_t code = buffer_info(w, h, s, out);
    if (code != 0) {
        *form = alloc ? "allocbuffers_invalid_strip_width" : "getbufferinfo_invalid_strip_width";
        return code;
    }
    *form = alloc ? "allocbuffers_valid" : "getbufferinfo_valid";
    return 0;
}

void write_info(uint32_t at, const uint32_t words[8]) {
    for (int i = 0; i < 8; ++i) wr32(ctx(), at + 4 * i, words[i]);
    gk_record_guest_host_write(at, 32, caller_pc());
}

// ---- queues (lock held) -------------------------------------------------------------

int32_t find_read_locked(Item io) {
    for (uint32_t i = 0; i < g_mpeg_pending_read_count; ++i)
        if (g_mpeg_pending_reads[i].io == io) return static_cast<int32_t>(i);
    return -1;
}

void remove_read_locked(uint32_t i) {
    for (uint32_t j = i + 1; j < g_mpeg_pending_read_count; ++j) g_mpeg_pending_reads[j - 1] = g_mpeg_pending_reads[j];
    --g_mpeg_pending_read_count;
}

bool remove_write_locked(Item io) {
    for (uint32_t i = 0; i < g_mpeg_pending_write_count; ++i) {
        if (g_mpeg_pending_writes[i].io != io) continue;
        for (uint32_t j = i + 1; j < g_mpeg_pending_write_count; ++j)
            g_mpeg_pending_writes[j - 1] = g_mpeg_pending_writes[j];
        --g_mpeg_pending_write_count;
        return true;
    }
    return false;
}

// ---- still pictures ---------------------------------------------------------------

uint32_t still_write(Item io, uint32_t info, uint32_t options, uint32_t send, uint32_t send_len) {
    (void)options;
    if (send == 0) {
        return static_cast<uint32_t>(m2k_send_io(kernel(), io, kCmdWrite, info));
    }
    const uint64_t end = uint64_t(send) + send_len;
    const uint32_t e = static_cast<uint32_t>(end);
    if (end > kLimit) {
        g_gk.te_write_pointer = g_gk.te_read_pointer = e;
        return static_cast<uint32_t>(m2k_send_io(kernel(), io, kCmdWrite, info));
    }
    std::vector<uint8_t>& bits = bitstream();
    if (g_mpeg_bitstream_len + send_len <= kBitstreamBytes) {
        std::memcpy(bits.data() + g_mpeg_bitstream_len, ctx()->mem + send, send_len);
        g_mpeg_bitstream_len += send_len;
    }
    const uint32_t opt_word = info != 0 && uint64_t(info) + 12 <= kLimit ? rd32(ctx(), info + 8) : 0;
    const uint64_t n = g_mpeg_bitstream_len;
    const bool ends_sequence =
        n >= 4 && bits[n - 4] == 0 && bits[n - 3] == 0 && bits[n - 2] == 1 && bits[n - 1] == 0xB7;
    if (((opt_word & kEndOfStream) || ends_sequence) && g_ops.decode_still) {
        GuestItemRecord* b = tessel::gfx::live_of_type(g_mpeg_dest_bitmap_item, GK_CTYPE_BITMAP);
        const uint32_t magic = n >= 4 ? (uint32_t(bits[0]) << 24 | uint32_t(bits[1]) << 16 | uint32_t(bits[2]) << 8 | bits[3]) : 0;
        std::fprintf(stderr, "[gk-mpeg-decode] gate: item=%#x ctype=%#x buf=%#x stream=%zu magic=%#x\n",
                     g_mpeg_dest_bitmap_item, b ? b->content_type : 0u, b ? b->bitmap_buffer : 0u, size_t(n), magic);
        if (b && b->bitmap_buffer != 0 && b->bitmap_buffer_size <= kLimit &&
            b->bitmap_buffer <= kLimit - b->bitmap_buffer_size) {
            const int32_t w = static_cast<int32_t>(b->bitmap_width) < 1 ? 576 : static_cast<int32_t>(b->bitmap_width);
            const int32_t h = static_cast<int32_t>(b->bitmap_height) < 1 ? 432 : static_cast<int32_t>(b->bitmap_height);
            m2_trace_light_host_write("mpeg-decode-before", b->bitmap_buffer, b->bitmap_buffer_size);
            g_ops.decode_still(bits.data(), static_cast<uint32_t>(n), ctx()->mem + b->bitmap_buffer,
                               b->bitmap_buffer_size, w, h);
            m2_trace_light_host_write("mpeg-decode-after", b->bitmap_buffer, b->bitmap_buffer_size);
            gk_record_guest_host_write(b->bitmap_buffer, b->bitmap_buffer_size, caller_pc());
        }
        g_mpeg_bitstream_len = 0;
        g_mpeg_dest_bitmap_item = 0;
    }
    g_gk.te_write_pointer = g_gk.te_read_pointer = e;
    return static_cast<uint32_t>(m2k_send_io(kernel(), io, kCmdWrite, info));
}

}  // namespace

namespace tessel::mpeg {

DecoderOps host_decoder_ops() {
    return DecoderOps{m2_mpeg_video_feed,  m2_mpeg_video_has_frame, m2_mpeg_video_pop_frame,
                      m2_mpeg_video_configure_buffers, m2_mpeg_video_flush, m2_mpeg_video_reset,
                      m2_decode_mpeg_still};
}

void set_decoder_ops(const DecoderOps* ops) {
    std::lock_guard<std::mutex> lock(g_mpeg_lock);
    g_ops = ops ? *ops : host_decoder_ops();
}

uint32_t buffer_info(int32_t w, int32_t h, int32_t s, uint32_t out[8]) {
    if (!out) return kErrMalformed;
    uint32_t ref = 0;
    if (w >= 1 && h >= 1) {
        const uint64_t r = uint64_t(round16_down(int64_t(h) + 15)) * uint64_t(round16_down(int64_t(w) + 15)) * 3 + 8190;
        if (r > 0xFFFFFFFFull) return kErrMalformed;
        ref = static_cast<uint32_t>(r) & ~0x1FFFu;
    }
    const int64_t e = effective_strip(w, h, s);
    if (e < 0) return kErrGeometry;
    uint32_t strip = 0;
    if (e == 0)
        strip = 0;
    else if (e < 342)
        strip = 16384;
    else if (e < 683)
        strip = 32768;
    else if (e < 1366)
        strip = 65536;
    else
        strip = 131072;
    const uint32_t words[8] = {ref, 0, 0xFFF, 0, strip, 0, strip ? strip - 1 : 0xFFFFFFFFu, 0};
    std::memcpy(out, words, sizeof words);
    return 0;
}

}  // namespace tessel::mpeg

extern "C" {

uint32_t gk_mpeg_get_buffer_info(Item io, uint32_t info, int32_t synchronous) {
    if (!guest_bound() || info == 0 || info > 0x0FFFFFDCu) return static_cast<uint32_t>(-5);
    uint32_t words[8];
    const char* form = "";
    const uint32_t code = info_form(kCmdGetBufferInfo, info, words, &form);
    trace_form(kCmdGetBufferInfo, cmd_name(kCmdGetBufferInfo), form, code);
    if (code != 0) return start_and_fail(io, kCmdGetBufferInfo, info, code);
    write_info(rd32(ctx(), info + 24), words);
    publish(io, 32, 1, 0);
    return static_cast<uint32_t>(synchronous ? m2k_do_io(kernel(), io, kCmdGetBufferInfo, info)
                                             : m2k_send_io(kernel(), io, kCmdGetBufferInfo, info));
}

uint32_t gk_mpeg_alloc_buffers(Item io, uint32_t info, int32_t synchronous) {
    if (!guest_bound() || info == 0 || info > 0x0FFFFFDCu) return static_cast<uint32_t>(-5);
    uint32_t words[8];
    const char* form = "";
    const uint32_t code = info_form(kCmdAllocBuffers, info, words, &form);
    if (code != 0) {
        trace_form(kCmdAllocBuffers, cmd_name(kCmdAllocBuffers), form, code);
        return start_and_fail(io, kCmdAllocBuffers, info, code);
    }
    {
        std::lock_guard<std::mutex> lock(g_mpeg_lock);
        release_holder_locked(true);
        release_holder_locked(false);
        g_mpeg_ref_capacity = words[0];
        g_mpeg_strip_capacity = words[4];
        g_mpeg_ref_client_control = words[0] != 0;
        g_mpeg_strip_client_control = words[4] != 0;
    }
    flush_decoder();
    const int32_t rc = reconfigure();
    if (rc < 0) {
        trace_form(kCmdAllocBuffers, cmd_name(kCmdAllocBuffers), "allocbuffers_host_decoder_setup",
                   static_cast<uint32_t>(rc));
        return start_and_fail(io, kCmdAllocBuffers, info, static_cast<uint32_t>(rc));
    }
    const uint32_t recv = rd32(ctx(), info + 24), recv_len = rd32(ctx(), info + 28);
    if (recv != 0 && recv_len == 32) {
        write_info(recv, words);
        publish(io, 32, 1, 0);
    } else {
        publish(io, 0, 1, 0);
    }
    trace_form(kCmdAllocBuffers, cmd_name(kCmdAllocBuffers), "allocbuffers_valid", 0);
    return static_cast<uint32_t>(synchronous ? m2k_do_io(kernel(), io, kCmdAllocBuffers, info)
                                             : m2k_send_io(kernel(), io, kCmdAllocBuffers, info));
}

uint32_t gk_mpeg_set_buffer(Item io, uint32_t info, uint32_t command) {
    if (!guest_bound() || info == 0 || info > 0x0FFFFFDCu) return static_cast<uint32_t>(-5);
    const bool strip = command == kCmdSetStripBuffer;
    const uint32_t recv = rd32(ctx(), info + 24), recv_len = rd32(ctx(), info + 28);
    const char* form = "unclassified";
    const uint32_t code = buffer_rule(command, recv, recv_len, &form);
    {
        std::lock_guard<std::mutex> lock(g_mpeg_lock);
        release_holder_locked(strip);
        (strip ? g_mpeg_strip_capacity : g_mpeg_ref_capacity) = 0;
        (strip ? g_mpeg_strip_client_control : g_mpeg_ref_client_control) = 0;
    }
    flush_decoder();
    trace_form(command, cmd_name(command), form, code);
    if (code != 0) {
        reconfigure();
        return start_and_fail(io, command, info, code);
    }
    const int32_t armed = m2k_arm_io(kernel(), io, command, info);
    if (armed != 0) return static_cast<uint32_t>(armed);
    {
        std::lock_guard<std::mutex> lock(g_mpeg_lock);
        (strip ? g_mpeg_strip_buffer_io : g_mpeg_reference_buffer_io) = io;
        (strip ? g_mpeg_strip_capacity : g_mpeg_ref_capacity) = recv_len;
        (strip ? g_mpeg_strip_client_control : g_mpeg_ref_client_control) = 1;
    }
    reconfigure();
    return 0;
}

uint32_t gk_mpeg_frame_read(Item io, uint32_t info, uint32_t b, uint32_t l) {
    if (!guest_bound()) return static_cast<uint32_t>(-1);
    const uint32_t pc = caller_pc();
    std::unique_lock<std::mutex> lock(g_mpeg_lock);
    const bool valid = buffer_valid(b, l);
    const bool available = g_ops.has_frame && g_ops.has_frame() != 0;
    if (valid && available) {
        uint32_t stamp = 0, user = 0;
        const bool popped = g_ops.pop_frame && g_ops.pop_frame(ctx()->mem + b, l, &stamp, &user) != 0;
        lock.unlock();
        if (!popped) return start_and_fail(io, kCmdRead, info, static_cast<uint32_t>(-4));
        publish_frame(io, info, l, stamp, user);
        gk_record_guest_host_write(b, l, pc);
        if (tessel::devdiag::switches().mpeg_trace)
            std::fprintf(stderr, "[gk-mpeg-read] instant pop io=%#x buf=%#x len=%u pts=%u ud=%u\n", io, b, l, stamp,
                         user);
        return static_cast<uint32_t>(m2k_send_io(kernel(), io, kCmdRead, info));
    }
    if (!valid && available) {
        lock.unlock();
        return start_and_fail(io, kCmdRead, info, static_cast<uint32_t>(-5));
    }
    if (g_mpeg_pending_read_count >= kMaxPendingReads) {
        lock.unlock();
        const int32_t armed = m2k_arm_io(kernel(), io, kCmdRead, info);
        if (armed != 0) return static_cast<uint32_t>(armed);
        publish(io, 0, 1, static_cast<uint32_t>(-2));
        complete(io, -2);
        return static_cast<uint32_t>(-2);
    }
    g_mpeg_pending_reads[g_mpeg_pending_read_count++] = PendingRead{io, info, b, l, pc};
    const uint32_t queued = g_mpeg_pending_read_count;
    lock.unlock();
    if (tessel::devdiag::switches().mpeg_trace)
        std::fprintf(stderr, "[gk-mpeg-read] arm async io=%#x buf=%#x len=%u queued=%u\n", io, b, l, queued);
    const int32_t armed = m2k_arm_io(kernel(), io, 0, info);
    if (armed != 0) {
        std::lock_guard<std::mutex> relock(g_mpeg_lock);
        const int32_t at = find_read_locked(io);
        if (at >= 0) remove_read_locked(static_cast<uint32_t>(at));
        return static_cast<uint32_t>(armed);
    }
    return 0;
}

uint32_t gk_mpeg_read_destination(Item io, uint32_t info, uint32_t send, uint32_t send_len) {
    if (!guest_bound()) return static_cast<uint32_t>(-1);
    if (send != 0 && uint64_t(send) + 4 <= kLimit) {
        {
            std::lock_guard<std::mutex> lock(g_mpeg_lock);
            g_mpeg_dest_bitmap_item = rd32(ctx(), send);
            g_mpeg_bitstream_len = 0;
        }
        g_gk.te_write_pointer = g_gk.te_read_pointer = send + send_len;
    }
    return static_cast<uint32_t>(m2k_send_io(kernel(), io, kCmdReadDest, info));
}

uint32_t gk_mpeg_write(Item io, uint32_t info, uint32_t options, uint32_t send, uint32_t send_len) {
    if (!guest_bound()) return static_cast<uint32_t>(-1);
    if (g_mpeg_dest_bitmap_item != 0) return still_write(io, info, options, send, send_len);
    uint32_t flags = 0, stamp = 0, user = 0;
    if (options != 0 && uint64_t(options) + 16 <= kLimit) {
        flags = rd32(ctx(), options);
        stamp = rd32(ctx(), options + 4);
        user = rd32(ctx(), options + 12);
    }
    if (send != 0) g_gk.te_write_pointer = g_gk.te_read_pointer = send + send_len;
    const int32_t armed = m2k_arm_io(kernel(), io, 0, info);
    if (armed != 0) return static_cast<uint32_t>(armed);
    {
        std::unique_lock<std::mutex> lock(g_mpeg_lock);
        if (g_mpeg_pending_write_count >= kMaxPendingWrites) {
            lock.unlock();
            publish(io, 0, 1, static_cast<uint32_t>(-2));
            complete(io, -2);
            return static_cast<uint32_t>(-2);
        }
        g_mpeg_pending_writes[g_mpeg_pending_write_count++] =
            PendingWrite{io, send, send_len, flags, stamp, user, caller_pc()};
    }
    if (send_len == 0) return 0;
    if (send == 0 || send_len > kLimit || send > kLimit - send_len) {
        gk_mpeg_remove_pending_write(io);
        publish(io, 0, 1, static_cast<uint32_t>(-5));
        complete(io, -5);
        return static_cast<uint32_t>(-5);
    }
    int32_t fed = 0;
    {
        std::lock_guard<std::mutex> lock(g_mpeg_lock);
        if (g_ops.feed) fed = g_ops.feed(ctx()->mem + send, send_len, flags, stamp, user);
    }
    if (fed < 0) {
        gk_mpeg_remove_pending_write(io);
        publish(io, 0, 1, static_cast<uint32_t>(fed));
        complete(io, fed);
        return static_cast<uint32_t>(fed);
    }
    if (decoder_can_serve()) gk_mpeg_complete_ready_reads();
    return 0;
}

int32_t gk_mpeg_abort_request(Item io, int32_t* result) {
    std::unique_lock<std::mutex> lock(g_mpeg_lock);
    const int32_t at = find_read_locked(io);
    if (at >= 0 || remove_write_locked(io)) {
        if (at >= 0) remove_read_locked(static_cast<uint32_t>(at));
        lock.unlock();
        if (at >= 0 && tessel::devdiag::switches().mpeg_trace)
            std::fprintf(stderr, "[gk-mpeg-abort] canceled pending read io=%#x\n", io);
        const int32_t r = m2k_abort_io(kernel(), io);
        if (result) *result = r;
        return 1;
    }
    const bool strip = io != 0 && io == g_mpeg_strip_buffer_io;
    const bool ref = io != 0 && io == g_mpeg_reference_buffer_io;
    if (!strip && !ref) return 0;
    if (strip) {
        g_mpeg_strip_buffer_io = 0;
        g_mpeg_strip_capacity = 0;
        g_mpeg_strip_client_control = 0;
    } else {
        g_mpeg_reference_buffer_io = 0;
        g_mpeg_ref_capacity = 0;
        g_mpeg_ref_client_control = 0;
    }
    lock.unlock();
    flush_decoder();
    reconfigure();
    publish(io, 0, 1, kErrReleased);
    complete(io, static_cast<int32_t>(kErrReleased));
    if (result) *result = static_cast<int32_t>(kErrReleased);
    return 1;
}

void gk_mpeg_forget_ioreq(Item request) {
    std::lock_guard<std::mutex> lock(g_mpeg_lock);
    for (int32_t at = find_read_locked(request); at >= 0; at = find_read_locked(request))
        remove_read_locked(static_cast<uint32_t>(at));
    while (remove_write_locked(request)) {
    }
    if (g_mpeg_strip_buffer_io == request) g_mpeg_strip_buffer_io = 0;
    if (g_mpeg_reference_buffer_io == request) g_mpeg_reference_buffer_io = 0;
}

int32_t gk_mpeg_still_state(uint32_t* fill) {
    std::lock_guard<std::mutex> lock(g_mpeg_lock);
    const bool set = g_mpeg_dest_bitmap_item != 0;
    if (fill) *fill = set ? static_cast<uint32_t>(g_mpeg_bitstream_len) : 0;
    return set ? 1 : 0;
}

void gk_mpeg_complete_ready_reads(void) {
    if (!guest_bound()) return;
    std::unique_lock<std::mutex> lock(g_mpeg_lock);
    while (g_mpeg_pending_read_count > 0 && g_ops.has_frame && g_ops.has_frame() != 0) {
        const PendingRead r = g_mpeg_pending_reads[0];
        remove_read_locked(0);
        int32_t result = -5;
        if (buffer_valid(r.buffer, r.length)) {
            uint32_t stamp = 0, user = 0;
            if (g_ops.pop_frame && g_ops.pop_frame(ctx()->mem + r.buffer, r.length, &stamp, &user) != 0) {
                publish_frame(r.io, r.info, r.length, stamp, user);
                gk_record_guest_host_write(r.buffer, r.length, r.pc);
                result = 0;
            } else {
                result = -4;
            }
        }
        lock.unlock();
        complete(r.io, result);
        lock.lock();
    }
}

void gk_mpeg_remove_pending_write(Item io) {
    std::lock_guard<std::mutex> lock(g_mpeg_lock);
    remove_write_locked(io);
}

void gk_mpeg_pump_tick(void) {
    if (!guest_bound()) return;
    std::unique_lock<std::mutex> lock(g_mpeg_lock);
    if (g_mpeg_pending_write_count > 0) {
        const PendingWrite w = g_mpeg_pending_writes[0];
        for (uint32_t j = 1; j < g_mpeg_pending_write_count; ++j) g_mpeg_pending_writes[j - 1] = g_mpeg_pending_writes[j];
        --g_mpeg_pending_write_count;
        int32_t result = 0;
        if (w.length == 0 && (w.flags & kEndOfStream) && g_ops.feed) {
            const int32_t fed = g_ops.feed(nullptr, 0, w.flags, w.stamp, w.user);
            if (fed < 0) result = fed;
        }
        lock.unlock();
        publish(w.io, 0, 1, static_cast<uint32_t>(result));
        complete(w.io, result);
    } else {
        lock.unlock();
    }
    if (decoder_can_serve()) gk_mpeg_complete_ready_reads();
}

void m2_guest_mpeg_pending_counts(uint32_t* reads, uint32_t* writes) {
    std::lock_guard<std::mutex> lock(g_mpeg_lock);
    if (reads) *reads = g_mpeg_pending_read_count;
    if (writes) *writes = g_mpeg_pending_write_count;
}

void m2_mpeg_reset_buffers(void) {
    {
        std::lock_guard<std::mutex> lock(g_mpeg_lock);
        g_mpeg_pending_read_count = 0;
        g_mpeg_pending_write_count = 0;
        g_mpeg_strip_buffer_io = g_mpeg_reference_buffer_io = 0;
        g_mpeg_strip_capacity = g_mpeg_ref_capacity = 0;
        g_mpeg_strip_client_control = g_mpeg_ref_client_control = 0;
        g_mpeg_dest_bitmap_item = 0;
        g_mpeg_bitstream_len = 0;
    }
    if (g_ops.configure_buffers) g_ops.configure_buffers(0, 0, 0, 0);
}

}  // extern "C"
