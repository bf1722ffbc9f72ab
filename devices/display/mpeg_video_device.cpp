// MPEG video device model around the host decoder.
#include "devices/display/mpeg_video_device.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "devices/display/graphics_folio.h"
#include "devices/io/device_contract.h"
#include "devices/io/device_diag.h"
#include "devices/io/io_requests.h"
#include "runtime/guest_memory.h"

using namespace tessel::mpeg;
using tessel::io::caller_pc;
using tessel::io::guest_bytes;
using tessel::io::guest_word;
using tessel::io::in_memory;
using tessel::io::put_guest_word;

namespace {


// Serves MPEG video requests between guest memory and the decoder functions in g_ops. Stream
// writes queue in arrival order, feed_waiting_locked passes them to the decoder, and
// gk_mpeg_complete_ready_reads moves finished pictures into waiting reads; gk_mpeg_pump_tick
// finishes at most one write per call. While a destination bitmap is set, writes go to still_write
// instead, which gathers a bitstream and decodes it whole. Requests that lend a strip or reference
// buffer stay open until it is released. g_mpeg_lock guards the queues, lenders and still state,
// and is dropped before a queued read or write is completed.
struct PendingRead {
    Item io;
    uint32_t info, buffer, length, pc;
};
// A write outlives its feeding: fed_result keeps the decoder's answer from the moment the data
// went in until gk_mpeg_pump_tick completes the request with it.
struct PendingWrite {
    Item io;
    uint32_t buffer, length, flags, stamp, user, pc;
    bool fed = false;     // its data went to the decoder (or it had none), `fed_result` the answer
    int32_t fed_result = 0;
};

std::mutex g_mpeg_lock;
// Entry 0 is the oldest; removal shifts the rest down, so requests are served in arrival order and
// an index is good only while the lock is held.
PendingRead g_mpeg_pending_reads[kMaxPendingReads];
uint32_t g_mpeg_pending_read_count = 0;
PendingWrite g_mpeg_pending_writes[kMaxPendingWrites];
uint32_t g_mpeg_pending_write_count = 0;
uint32_t g_mpeg_frames_served = 0;  // pictures handed to frame reads, counted for the end-of-stream write
// 0 means nobody lends the buffer. Otherwise the request is still open, and its completion with
// kErrReleased is how the client learns it has the buffer back.
Item g_mpeg_strip_buffer_io = 0, g_mpeg_reference_buffer_io = 0;
uint32_t g_mpeg_strip_capacity = 0, g_mpeg_ref_capacity = 0;
uint32_t g_mpeg_strip_client_control = 0, g_mpeg_ref_client_control = 0;
Item g_mpeg_dest_bitmap_item = 0;
// The vector always has its full size of kBitstreamBytes; how much of it is data stands in
// g_mpeg_bitstream_len alone. It is allocated at first use.
std::vector<uint8_t>& bitstream() {
    static std::vector<uint8_t> b(kBitstreamBytes);
    return b;
}
uint64_t g_mpeg_bitstream_len = 0;

// Members may be null and are tested before a call; decoder_can_serve covers the pair that frame
// reads need.
DecoderOps g_ops = host_decoder_ops();

M2Kernel* kernel() { return g_gk.kernel; }

// ---- request records and completions ---------------------------------------------
// Every mirror write goes through the IO layer, which writes only the record
// of a live request: a stale handle never touches its slot's next request.

void publish(Item io, uint32_t actual, uint32_t flags, uint32_t error) {
    gk_publish_io_words(io, actual, flags, static_cast<int32_t>(error));
}

// A completed frame read: actual L, done with the frame flag, the frame's
// stamp and user word; the user word also goes to the IoInfo options word.
void publish_frame(Item io, uint32_t info, uint32_t length, uint32_t stamp, uint32_t user) {
    publish(io, length, 0x80000001u, 0);
    if (const uint32_t m = gk_live_io_mirror(io)) {
        put_guest_word(m + M2_IOREQ_MIRROR_STAMP, stamp);
        put_guest_word(m + M2_IOREQ_MIRROR_STAMP + 4, 0);
        put_guest_word(m + M2_IOREQ_MIRROR_USER_WORD, user);
    }
    if (info != 0 && in_memory(info, 12)) put_guest_word(info + M2_IOINFO_OPTIONS, user);
}

// Starts the request and fails it at once with code; an arming failure
// returns the arming result instead.
uint32_t start_and_fail(Item io, uint32_t command, uint32_t info, uint32_t code) {
    const int32_t armed = gk_start_and_fail_io(io, info, command, static_cast<int32_t>(code));
    return static_cast<uint32_t>(armed != 0 ? armed : static_cast<int32_t>(code));
}

void complete(Item io, int32_t result) { m2k_complete_io(kernel(), io, result); }

uint32_t send_io(Item io, uint32_t command, uint32_t info) {
    return static_cast<uint32_t>(m2k_send_io(kernel(), io, command, info));
}

// A frame read's buffer: 1 to 0x10000000 bytes, non-zero, ending in memory.
bool buffer_valid(uint32_t b, uint32_t l) { return l >= 1 && l <= M2_DEVICE_MEMORY_LIMIT && b != 0 && uint64_t(b) + l <= M2_DEVICE_MEMORY_LIMIT; }

void flush_decoder() {
    if (g_ops.flush)
        g_ops.flush();
    else if (g_ops.reset)
        g_ops.reset();
}

// The four shared values are passed together, so a change to one buffer also restates the other. A
// decoder without this function counts as set up.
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
    // Cleared before the completion, so the request is no longer the lender by the time its client
    // can act on the news.
    holder = 0;
    publish(io, 0, 1, kErrReleased);
    complete(io, static_cast<int32_t>(kErrReleased));
}

void trace_form(uint32_t command, const char* form, uint32_t result) {
    m2_device_diag_form(command, m2_device_command_name(command), form ? form : "", caller_pc(), result, 1);
}

bool decoder_can_serve() { return g_ops.has_frame && g_ops.pop_frame; }

// The upper bound leaves 36 bytes from info to the end of memory: 0x0FFFFFDC + 36 = 0x10000000.
bool valid_info(uint32_t info) { return gk_bound() && info != 0 && info <= 0x0FFFFFDCu; }

// The argument form of GETBUFFERINFO and ALLOCBUFFERS classified by the
// device contract, then the buffer information computed from it. 0 with the
// information, else the code with the form named.
int32_t info_form(Item io, uint32_t command, uint32_t info, MpegBufferInfo* out, const char** form) {
    DeviceArgumentForm f;
    DeviceOptionsRecord options;
    gk_build_device_argument_form(io, info, command, &f, &options);
    const int32_t code = m2_device_argument_form_check(&f, &options, form);
    if (code != 0) return code;
    // Reached only with a well-formed request, so a failure here is put down to the strip width
    // and form is renamed to match the command.
    const int32_t computed = m2_mpeg_calc_buffer_info(static_cast<int32_t>(f.width), static_cast<int32_t>(f.height),
                                                      static_cast<int32_t>(f.strip_width), out);
    if (computed != 0)
        *form = command == M2_MPEGVIDEOCMD_ALLOCBUFFERS ? "allocbuffers_invalid_strip_width"
                                                         : "getbufferinfo_invalid_strip_width";
    return computed;
}

// Writes the 32-byte information as eight big-endian words.
void write_info(uint32_t at, const MpegBufferInfo& info) {
    const uint32_t words[8] = {info.reference_size, info.reserved0,  info.reference_align_mask, info.reserved1,
                               info.strip_size,     info.reserved2,  info.strip_align_mask,     info.reserved3};
    for (int i = 0; i < 8; ++i) put_guest_word(at + 4 * i, words[i]);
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

// Feeds the waiting stream writes to the decoder in order while it holds no
// decoded picture nobody has read: the decoder works one picture ahead of
// the reads, as a device with a few picture buffers does, so a stream
// written far ahead of its display loses no picture (the decoder's own
// queue drops its oldest when it overflows). A write without data counts
// as fed, except the end of the stream, which is fed at the head (see
// gk_mpeg_pump_tick). True when something was fed. Lock held.
bool feed_waiting_locked() {
    bool any = false;
    for (uint32_t i = 0; i < g_mpeg_pending_write_count; ++i) {
        PendingWrite& w = g_mpeg_pending_writes[i];
        if (w.fed) continue;
        if (w.length == 0) {
            // The walk stops here, so writes queued behind the end of the stream are not fed
            // before it.
            if (w.flags & kEndOfStream) break;
            w.fed = true;
            continue;
        }
        // With three data writes and an idle decoder, the first is fed; if that yields a picture
        // the second waits, otherwise it is fed in the same pass.
        if (decoder_can_serve() && g_ops.has_frame() != 0) break;
        // Set before the call and even without a feed function, so a write is never fed twice and
        // cannot block the queue.
        w.fed = true;
        any = true;
        if (g_ops.feed) w.fed_result = g_ops.feed(guest_bytes(w.buffer, w.length), w.length, w.flags, w.stamp, w.user);
    }
    return any;
}

// ---- still pictures ---------------------------------------------------------------

// True when the collected bitstream ends with an MPEG sequence end code.
bool ends_sequence(const std::vector<uint8_t>& bits, uint64_t n) {
    return n >= 4 && bits[n - 4] == 0 && bits[n - 3] == 0 && bits[n - 2] == 1 && bits[n - 1] == 0xB7;
}

// Decodes a finished still picture into its destination bitmap, outside
// g_mpeg_lock (the picture was taken out of the shared bitstream first).
void decode_still(Item destination, const std::vector<uint8_t>& bits, decltype(DecoderOps::decode_still) decode) {
    // The item number came from guest memory and may be dead or of another type by now, so the
    // bitmap is looked up at decode time; without a usable one the picture is dropped.
    GuestItemRecord* b = tessel::gfx::live_of_type(destination, GK_CTYPE_BITMAP);
    const uint64_t n = bits.size();
    const uint32_t magic =
        n >= 4 ? (uint32_t(bits[0]) << 24 | uint32_t(bits[1]) << 16 | uint32_t(bits[2]) << 8 | bits[3]) : 0;
    m2_device_diag_mpeg_still_gate(destination, b ? b->content_type : 0u, b ? b->bitmap_buffer : 0u, n, magic);
    if (!b || b->bitmap_buffer == 0 || b->bitmap_buffer_size > M2_DEVICE_MEMORY_LIMIT ||
        b->bitmap_buffer > M2_DEVICE_MEMORY_LIMIT - b->bitmap_buffer_size)
        return;
    uint8_t* dst = guest_bytes(b->bitmap_buffer, b->bitmap_buffer_size);
    if (!dst) return;
    // A width that is 0, or negative as a signed number, falls back to 576, and such a height to
    // 432.
    const int32_t w = static_cast<int32_t>(b->bitmap_width) < 1 ? 576 : static_cast<int32_t>(b->bitmap_width);
    const int32_t h = static_cast<int32_t>(b->bitmap_height) < 1 ? 432 : static_cast<int32_t>(b->bitmap_height);
    m2_trace_light_host_write("mpeg-decode-before", b->bitmap_buffer, b->bitmap_buffer_size);
    decode(bits.data(), static_cast<uint32_t>(n), dst, b->bitmap_buffer_size, w, h);
    m2_trace_light_host_write("mpeg-decode-after", b->bitmap_buffer, b->bitmap_buffer_size);
    gk_record_guest_host_write(b->bitmap_buffer, b->bitmap_buffer_size, caller_pc());
}

// A write while a still destination is set; entered with the lock held.
// The picture is decoded by the write that completes it: one whose options
// block begins with the end-of-picture bit (the data-less closing write
// included), or one after which the bitstream ends with a sequence end code.
uint32_t still_write(std::unique_lock<std::mutex>& lock, Item io, uint32_t info, uint32_t options, uint32_t send,
                     uint32_t send_len) {
    // The options word counts only when its four bytes lie in memory; a bad pointer reads as no
    // end of picture.
    const bool end_of_picture =
        options != 0 && in_memory(options, 4) && (guest_word(options) & kEndOfStream) != 0;
    if (send == 0 && !end_of_picture) {
        lock.unlock();
        return send_io(io, M2_MPEGVIDEOCMD_WRITE, info);
    }
    // Added in 64 bits, so a block running past the memory limit is seen and not gathered, even
    // where the 32-bit end in e has wrapped.
    const uint64_t end = uint64_t(send) + send_len;
    const uint32_t e = static_cast<uint32_t>(end);
    if (send != 0 && end > M2_DEVICE_MEMORY_LIMIT) {
        lock.unlock();
        gk_set_te_pointer_words(e);
        return send_io(io, M2_MPEGVIDEOCMD_WRITE, info);
    }
    std::vector<uint8_t>& bits = bitstream();
    // A piece that would pass kBitstreamBytes is left out whole; the bytes already gathered stay
    // as they are and the write is still sent.
    if (send != 0 && g_mpeg_bitstream_len + send_len <= kBitstreamBytes) {
        if (const uint8_t* src = guest_bytes(send, send_len)) {
            std::memcpy(bits.data() + g_mpeg_bitstream_len, src, send_len);
            g_mpeg_bitstream_len += send_len;
        }
    }
    const uint64_t n = g_mpeg_bitstream_len;
    const auto decode = g_ops.decode_still;
    if ((end_of_picture || ends_sequence(bits, n)) && decode) {
        // The copy and the two clears below happen under the lock, so the decode can run without
        // it while a new destination starts with an empty bitstream. Clearing the item also
        // returns later writes to the stream path.
        const std::vector<uint8_t> picture(bits.begin(), bits.begin() + static_cast<std::ptrdiff_t>(n));
        const Item destination = g_mpeg_dest_bitmap_item;
        g_mpeg_bitstream_len = 0;
        g_mpeg_dest_bitmap_item = 0;
        lock.unlock();
        decode_still(destination, picture, decode);
    } else {
        lock.unlock();
    }
    if (send != 0) gk_set_te_pointer_words(e);
    return send_io(io, M2_MPEGVIDEOCMD_WRITE, info);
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

}  // namespace tessel::mpeg

extern "C" {

// The answer is in guest memory, and actual is 32, before the request is sent, so a client woken
// by its completion finds both in place. The form is traced for good and bad requests alike.
uint32_t gk_mpeg_get_buffer_info(Item io, uint32_t info, int32_t synchronous) {
    if (!valid_info(info)) return static_cast<uint32_t>(M2_DEV_ERR_RANGE);
    const uint32_t command = M2_MPEGVIDEOCMD_GETBUFFERINFO;
    MpegBufferInfo words{};
    const char* form = "";
    const uint32_t code = static_cast<uint32_t>(info_form(io, command, info, &words, &form));
    trace_form(command, form, code);
    if (code != 0) return start_and_fail(io, command, info, code);
    write_info(guest_word(info + M2_IOINFO_RECV_BUFFER), words);
    publish(io, 32, 1, 0);
    return static_cast<uint32_t>(synchronous ? m2k_do_io(kernel(), io, command, info)
                                             : m2k_send_io(kernel(), io, command, info));
}

// New buffers end both earlier loans: the lenders are completed, the computed sizes are stored,
// and the decoder is flushed before it hears of them. A bad form is refused before any of this, so
// it leaves the current buffers alone.
uint32_t gk_mpeg_alloc_buffers(Item io, uint32_t info, int32_t synchronous) {
    if (!valid_info(info)) return static_cast<uint32_t>(M2_DEV_ERR_RANGE);
    const uint32_t command = M2_MPEGVIDEOCMD_ALLOCBUFFERS;
    MpegBufferInfo words{};
    const char* form = "";
    const uint32_t code = static_cast<uint32_t>(info_form(io, command, info, &words, &form));
    if (code != 0) {
        trace_form(command, form, code);
        return start_and_fail(io, command, info, code);
    }
    {
        std::lock_guard<std::mutex> lock(g_mpeg_lock);
        release_holder_locked(true);
        release_holder_locked(false);
        g_mpeg_ref_capacity = words.reference_size;
        g_mpeg_strip_capacity = words.strip_size;
        g_mpeg_ref_client_control = words.reference_size != 0;
        g_mpeg_strip_client_control = words.strip_size != 0;
    }
    flush_decoder();
    const int32_t rc = reconfigure();
    if (rc < 0) {
        trace_form(command, "allocbuffers_host_decoder_setup", static_cast<uint32_t>(rc));
        return start_and_fail(io, command, info, static_cast<uint32_t>(rc));
    }
    const uint32_t recv = guest_word(info + M2_IOINFO_RECV_BUFFER);
    const uint32_t recv_len = guest_word(info + M2_IOINFO_RECV_LENGTH);
    // The information is returned only into a buffer of exactly 32 bytes; with any other length
    // the command still goes through, with actual 0.
    if (recv != 0 && recv_len == 32) {
        write_info(recv, words);
        publish(io, 32, 1, 0);
    } else {
        publish(io, 0, 1, 0);
    }
    trace_form(command, "allocbuffers_valid", 0);
    return static_cast<uint32_t>(synchronous ? m2k_do_io(kernel(), io, command, info)
                                             : m2k_send_io(kernel(), io, command, info));
}

// The old buffer is given up before a refusal takes effect: even a refused request ends the
// earlier loan and leaves capacity 0. An accepted request is armed and not completed; it stays
// open until a later set of the same buffer, an allocation or an abort releases it.
uint32_t gk_mpeg_set_buffer(Item io, uint32_t info, uint32_t command) {
    if (!valid_info(info)) return static_cast<uint32_t>(M2_DEV_ERR_RANGE);
    const bool strip = command == M2_MPEGVIDEOCMD_SETSTRIPBUFFER;
    const uint32_t recv = guest_word(info + M2_IOINFO_RECV_BUFFER);
    const uint32_t recv_len = guest_word(info + M2_IOINFO_RECV_LENGTH);
    const char* form = nullptr;
    const uint32_t code = static_cast<uint32_t>(m2_mpeg_set_buffer_form_check(command, recv, recv_len, M2_DEVICE_MEMORY_LIMIT, &form));
    {
        std::lock_guard<std::mutex> lock(g_mpeg_lock);
        release_holder_locked(strip);
        (strip ? g_mpeg_strip_capacity : g_mpeg_ref_capacity) = 0;
        (strip ? g_mpeg_strip_client_control : g_mpeg_ref_client_control) = 0;
    }
    flush_decoder();
    trace_form(command, form, code);
    if (code != 0) {
        reconfigure();
        return start_and_fail(io, command, info, code);
    }
    const int32_t armed = m2k_arm_io(kernel(), io, command, info);
    if (armed != 0) return static_cast<uint32_t>(armed);
    {
        // Recorded only once the request is armed, so one that could not start never becomes the
        // lender.
        std::lock_guard<std::mutex> lock(g_mpeg_lock);
        (strip ? g_mpeg_strip_buffer_io : g_mpeg_reference_buffer_io) = io;
        (strip ? g_mpeg_strip_capacity : g_mpeg_ref_capacity) = recv_len;
        (strip ? g_mpeg_strip_client_control : g_mpeg_ref_client_control) = 1;
    }
    reconfigure();
    return 0;
}

// Tries the decoder first. With a picture ready, a good buffer is filled at once and a bad one
// fails with -5. With none ready the read is queued whatever its buffer, and
// gk_mpeg_complete_ready_reads judges the buffer when a picture arrives. A full queue ends the
// read with -2.
uint32_t gk_mpeg_frame_read(Item io, uint32_t info, uint32_t b, uint32_t l) {
    if (!gk_bound()) return static_cast<uint32_t>(M2_DEV_ERR_BAD_ITEM);
    const uint32_t pc = caller_pc();
    std::unique_lock<std::mutex> lock(g_mpeg_lock);
    const bool valid = buffer_valid(b, l);
    const bool available = g_ops.has_frame && g_ops.has_frame() != 0;
    if (valid && available) {
        uint32_t stamp = 0, user = 0;
        const bool popped = g_ops.pop_frame && g_ops.pop_frame(guest_bytes(b, l), l, &stamp, &user) != 0;
        lock.unlock();
        if (!popped) return start_and_fail(io, M2_CMD_READ, info, static_cast<uint32_t>(-4));
        publish_frame(io, info, l, stamp, user);
        gk_record_guest_host_write(b, l, pc);
        if (tessel::devdiag::switches().mpeg_trace)
            std::fprintf(stderr, "[gk-mpeg-read] instant pop io=%#x buf=%#x len=%u pts=%u ud=%u\n", io, b, l, stamp,
                         user);
        return send_io(io, M2_CMD_READ, info);
    }
    if (!valid && available) {
        lock.unlock();
        return start_and_fail(io, M2_CMD_READ, info, static_cast<uint32_t>(-5));
    }
    if (g_mpeg_pending_read_count >= kMaxPendingReads) {
        lock.unlock();
        const int32_t armed = m2k_arm_io(kernel(), io, M2_CMD_READ, info);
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
        // Searched by item, since the queue may have shifted while the lock was free.
        const int32_t at = find_read_locked(io);
        if (at >= 0) remove_read_locked(static_cast<uint32_t>(at));
        return static_cast<uint32_t>(armed);
    }
    return 0;
}

uint32_t gk_mpeg_read_destination(Item io, uint32_t info, uint32_t send, uint32_t send_len) {
    if (!gk_bound()) return static_cast<uint32_t>(M2_DEV_ERR_BAD_ITEM);
    if (send != 0 && in_memory(send, 4)) {
        const Item destination = guest_word(send);
        {
            std::lock_guard<std::mutex> lock(g_mpeg_lock);
            // The word at send is the item number of the destination bitmap. Setting it drops what
            // an unfinished still had gathered; a word of 0 turns still mode off.
            g_mpeg_dest_bitmap_item = destination;
            g_mpeg_bitstream_len = 0;
        }
        gk_set_te_pointer_words(send + send_len);
    }
    return send_io(io, M2_MPEGVIDEOCMD_READ, info);
}

// A stream write is armed, queued and, if the decoder has room, fed within this call. It normally
// stays open on return: gk_mpeg_pump_tick completes it once it is the oldest. Writes without data
// just wait in the queue for that tick.
uint32_t gk_mpeg_write(Item io, uint32_t info, uint32_t options, uint32_t send, uint32_t send_len) {
    if (!gk_bound()) return static_cast<uint32_t>(M2_DEV_ERR_BAD_ITEM);
    {
        std::unique_lock<std::mutex> lock(g_mpeg_lock);
        if (g_mpeg_dest_bitmap_item != 0) return still_write(lock, io, info, options, send, send_len);
    }
    uint32_t flags = 0, stamp = 0, user = 0;
    // All 16 bytes must lie in memory: the flags are at +0, the stamp at +4 and the user word at
    // +12. Otherwise the three stay 0 and the data is still taken.
    if (options != 0 && in_memory(options, 16)) {
        flags = guest_word(options);
        stamp = guest_word(options + 4);
        user = guest_word(options + 12);
    }
    if (send != 0) gk_set_te_pointer_words(send + send_len);
    const int32_t armed = m2k_arm_io(kernel(), io, 0, info);
    if (armed != 0) return static_cast<uint32_t>(armed);
    {
        std::unique_lock<std::mutex> lock(g_mpeg_lock);
        // The request is armed already, so a full queue must complete it with -2 and not merely
        // return the code.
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
    // send_len is tested against the limit first, so the subtraction cannot wrap. The write is in
    // the queue by now and must leave it before it is completed.
    if (send == 0 || send_len > M2_DEVICE_MEMORY_LIMIT || send > M2_DEVICE_MEMORY_LIMIT - send_len) {
        gk_mpeg_remove_pending_write(io);
        publish(io, 0, 1, static_cast<uint32_t>(-5));
        complete(io, -5);
        return static_cast<uint32_t>(-5);
    }
    int32_t fed = 0;
    {
        // Fed at once when the decoder is free for it; a refusal then ends
        // the write here, a later one at its completion.
        std::lock_guard<std::mutex> lock(g_mpeg_lock);
        feed_waiting_locked();
        // Earlier writes are fed first, so this one may not have had its turn; fed then stays 0
        // and the write waits.
        for (uint32_t i = 0; i < g_mpeg_pending_write_count; ++i)
            if (g_mpeg_pending_writes[i].io == io && g_mpeg_pending_writes[i].fed) fed = g_mpeg_pending_writes[i].fed_result;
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

// Answers 1 when the request was found in a queue or as a lender, with the outcome in result, and
// 0 when it is unknown here, with result left alone. Queued requests end through m2k_abort_io; a
// lender ends with kErrReleased, as on a normal release.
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
    // 0 marks a free lender slot, so an item of 0 must not match it.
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

// Drops the request from the queues and lender slots without publishing or completing anything.
// The loops also clear an item queued more than once.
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
    if (!gk_bound()) return;
    std::unique_lock<std::mutex> lock(g_mpeg_lock);
    // If no picture is ready, the next writes are fed and the decoder asked once more; the loop
    // ends when neither gives one. This lets one call serve several reads from several queued
    // writes.
    while (g_mpeg_pending_read_count > 0 && g_ops.has_frame &&
           (g_ops.has_frame() != 0 || (feed_waiting_locked() && g_ops.has_frame() != 0))) {
        // Copied and removed before the lock is dropped, so an abort no longer finds a read that
        // is being completed and later shifts do not matter.
        const PendingRead r = g_mpeg_pending_reads[0];
        remove_read_locked(0);
        // Stands for a bad buffer, in which case no picture is popped and the next read can get
        // it; a failed pop gives -4.
        int32_t result = -5;
        if (buffer_valid(r.buffer, r.length)) {
            uint32_t stamp = 0, user = 0;
            if (g_ops.pop_frame && g_ops.pop_frame(guest_bytes(r.buffer, r.length), r.length, &stamp, &user) != 0) {
                // The end-of-stream step in gk_mpeg_pump_tick compares this count to learn whether
                // its call handed out a picture.
                ++g_mpeg_frames_served;
                publish_frame(r.io, r.info, r.length, stamp, user);
                gk_record_guest_host_write(r.buffer, r.length, r.pc);
                result = 0;
            } else {
                result = -4;
            }
        }
        lock.unlock();
        // Run without the lock, so the queue may change meanwhile; the loop condition looks at it
        // afresh.
        complete(r.io, result);
        lock.lock();
    }
}

void gk_mpeg_remove_pending_write(Item io) {
    std::lock_guard<std::mutex> lock(g_mpeg_lock);
    remove_write_locked(io);
}

void gk_mpeg_pump_tick(void) {
    if (!gk_bound()) return;
    std::unique_lock<std::mutex> lock(g_mpeg_lock);
    feed_waiting_locked();
    // A head without data passes this test, so what remains below is either a fed write to
    // complete or the end of the stream to drain.
    if (g_mpeg_pending_write_count == 0 || (!g_mpeg_pending_writes[0].fed && g_mpeg_pending_writes[0].length != 0)) {
        // Nothing written, or the oldest write waits for the decoder.
        lock.unlock();
        if (decoder_can_serve()) gk_mpeg_complete_ready_reads();
        return;
    }
    PendingWrite& head = g_mpeg_pending_writes[0];
    if (head.length == 0 && (head.flags & kEndOfStream)) {
        // The end of the stream makes the decoder give out every picture it
        // still holds, and the write completes only in a tick that finds no
        // picture left and hands none out: its completion tells the client
        // that every picture of the stream is already in its hands, so none
        // is lost when it ends the movie on that news.
        if (!head.fed) {
            // Marked so that later ticks, which come back here until the pictures are gone, do not
            // feed the end again.
            head.fed = true;
            if (g_ops.feed) head.fed_result = g_ops.feed(nullptr, 0, head.flags, head.stamp, head.user);
        }
        if (head.fed_result >= 0 && decoder_can_serve()) {
            const uint32_t served = g_mpeg_frames_served;
            const Item io = head.io;
            lock.unlock();
            gk_mpeg_complete_ready_reads();
            lock.lock();
            // With three pictures left and one read waiting, this tick hands out one, the count
            // differs and the write stays queued. Two more such ticks empty the decoder, and the
            // next one finds nothing served and nothing held and goes on.
            if (g_mpeg_frames_served != served || g_ops.has_frame() != 0) return;
            if (g_mpeg_pending_write_count == 0 || g_mpeg_pending_writes[0].io != io) return;  // aborted meanwhile
        }
    }
    // Copied out because head refers to entry 0, which the shift overwrites.
    const PendingWrite w = g_mpeg_pending_writes[0];
    for (uint32_t j = 1; j < g_mpeg_pending_write_count; ++j) g_mpeg_pending_writes[j - 1] = g_mpeg_pending_writes[j];
    --g_mpeg_pending_write_count;
    lock.unlock();
    const int32_t result = w.fed_result < 0 ? w.fed_result : 0;
    publish(w.io, 0, 1, static_cast<uint32_t>(result));
    complete(w.io, result);
    if (decoder_can_serve()) gk_mpeg_complete_ready_reads();
}

void m2_guest_mpeg_pending_counts(uint32_t* reads, uint32_t* writes) {
    std::lock_guard<std::mutex> lock(g_mpeg_lock);
    if (reads) *reads = g_mpeg_pending_read_count;
    if (writes) *writes = g_mpeg_pending_write_count;
}

uint32_t gk_video_stream_task_live(void) {
    if (!gk_bound()) return 0;
    GkTaskEntry tasks[M2K_MAX_TASKS];
    const uint32_t n = gk_task_record_entries(tasks, M2K_MAX_TASKS);
    for (uint32_t i = 0; i < n; ++i) {
        if (tasks[i].task_item == 0) continue;
        // Entry pcs are kept in the game's text-offset form.
        uint32_t entry = tasks[i].guest_entry;
        // An entry of 0x120000 becomes 0x20000, while one already in offset form, such as 0x20000,
        // is left as it is, so both compare alike.
        if (entry >= 0x100000) entry -= 0x100000;
        if (entry != kVideoStreamEntries[0] && entry != kVideoStreamEntries[1]) continue;
        uint32_t state = 0;
        if (m2k_query_task(kernel(), tasks[i].task_item, &state, nullptr) != 0) continue;
        if (state != M2K_TASK_COMPLETED && state != M2K_TASK_FAILED) return 1;
    }
    return 0;
}

// Drops the queued and lending requests without completing them, so their owners hear nothing from
// here. The decoder then gets zero sizes for both buffers, outside the lock.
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
