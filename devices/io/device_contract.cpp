// The device command contract: command and form tables and the argument,
// control-list and buffer classifications.
#include "devices/io/device_contract.h"

#include <cstring>
#include <iterator>

namespace {

// Decides, from plain numbers describing a guest device request, which named form the request has
// and whether it is accepted. Callers look a command up in one table for its disposition, then
// pass its arguments to a checker that returns a code, 0 for accepted, and hands back a form name
// spelled as in the second table. Control lists and the two set-buffer commands have checkers of
// their own, and the general checker forwards the set-buffer commands to theirs. Separate helpers
// compute MPEG buffer sizes and write big-endian status records. The tables are constant and no
// call leaves state behind, so calls may come in any order.
constexpr DeviceCommandRow g_m2_device_commands[] = {
    {0x0, "CMD_WRITE", 1},
    {0x1, "CMD_READ", 0},
    {0x2, "CMD_STATUS", 0},
    {0xC0, "CMD_GETMAPINFO", 1},
    {0xC1, "CMD_MAPRANGE", 1},
    {0xC2, "CMD_UNMAPRANGE", 1},
    {0xC3, "CMD_BLOCKREAD", 0},
    {0xC4, "CMD_BLOCKWRITE", 1},
    {0xC5, "CMD_STREAMREAD", 1},
    {0xC6, "CMD_STREAMWRITE", 1},
    {0xC7, "CMD_GETICON", 1},
    {0xC8, "CMD_PREFER_FSTYPE", 1},
    {0xC9, "CMD_STREAMFLUSH", 1},
    {0x24000, "GFXCMD_PROJECTORMODULE", 1},
    {0x30003, "FILECMD_READDIR", 1},
    {0x30004, "FILECMD_GETPATH", 1},
    {0x30005, "FILECMD_READENTRY", 1},
    {0x30006, "FILECMD_ALLOCBLOCKS", 1},
    {0x30007, "FILECMD_SETEOF", 1},
    {0x30008, "FILECMD_ADDENTRY", 1},
    {0x30009, "FILECMD_DELETEENTRY", 1},
    {0x3000A, "FILECMD_SETTYPE", 1},
    {0x3000B, "FILECMD_OPENENTRY", 1},
    {0x3000C, "FILECMD_FSSTAT", 1},
    {0x3000D, "FILECMD_ADDDIR", 1},
    {0x3000E, "FILECMD_DELETEDIR", 1},
    {0x3000F, "FILECMD_SETVERSION", 1},
    {0x30010, "FILECMD_SETBLOCKSIZE", 1},
    {0x30011, "FILECMD_SETFLAGS", 1},
    {0x30012, "FILECMD_RENAME", 1},
    {0x30013, "FILECMD_SETDATE", 1},
    {0x40003, "TIMERCMD_GETTIME_VBL", 0},
    {0x40004, "TIMERCMD_SETTIME_VBL", 1},
    {0x40005, "TIMERCMD_DELAY_VBL", 0},
    {0x40006, "TIMERCMD_DELAYUNTIL_VBL", 0},
    {0x40007, "TIMERCMD_METRONOME_VBL", 0},
    {0x40008, "TIMERCMD_GETTIME_USEC", 0},
    {0x40009, "TIMERCMD_SETTIME_USEC", 0},
    {0x4000A, "TIMERCMD_DELAY_USEC", 0},
    {0x4000B, "TIMERCMD_DELAYUNTIL_USEC", 0},
    {0x4000C, "TIMERCMD_METRONOME_USEC", 0},
    {0x50003, "CPORT_CMD_CONFIGURE", 1},
    {0x50004, "CPORT_CMD_READEVENT", 1},
    {0x50005, "CPORT_CMD_WRITEEVENT", 1},
    {0x50006, "CPORT_CMD_WRITE", 1},
    {0x50007, "CPORT_CMD_READ", 1},
    {0x60003, "CDROMCMD_READ", 1},
    {0x60004, "CDROMCMD_SCAN_READ", 1},
    {0x60005, "CDROMCMD_SETDEFAULTS", 1},
    {0x60006, "CDROMCMD_DISCDATA", 1},
    {0x60007, "CDROMCMD_READ_SUBQ", 1},
    {0x60008, "CDROMCMD_OPEN_DRAWER", 1},
    {0x60009, "CDROMCMD_CLOSE_DRAWER", 1},
    {0x6000A, "CDROMCMD_WOBBLE_INFO", 1},
    {0x6000B, "CDROMCMD_RESIZE_BUFFERS", 1},
    {0x6000C, "CDROMCMD_DIAG_INFO", 1},
    {0x6000D, "CDROMCMD_MONITOR", 1},
    {0x6000E, "CDROMCMD_PASSTHRU", 1},
    {0x70003, "MPEGVIDEOCMD_CONTROL", 0},
    {0x70004, "MPEGVIDEOCMD_WRITE", 0},
    {0x70005, "MPEGVIDEOCMD_READ", 0},
    {0x70006, "MPEGVIDEOCMD_GETBUFFERINFO", 0},
    {0x70007, "MPEGVIDEOCMD_SETSTRIPBUFFER", 0},
    {0x70008, "MPEGVIDEOCMD_SETREFERENCEBUFFER", 0},
    {0x70009, "MPEGVIDEOCMD_ALLOCBUFFERS", 0},
    {0x90003, "PROXY_CMD_CREATE_DEVICE", 1},
    {0x90004, "PROXY_CMD_DWIM", 1},
    {0x90005, "PROXY_CMD_CREATE_SOFTFIRQ", 1},
    {0xA0003, "USLOTCMD_RESET", 1},
    {0xA0004, "USLOTCMD_SETCLOCK", 1},
    {0xA0008, "USLOTCMD_SEQ", 1},
    {0xB0005, "SLOTCMD_SETTIMING", 1},
    {0xC0003, "SER_CMD_STATUS", 1},
    {0xC0004, "SER_CMD_SETCONFIG", 1},
    {0xC0005, "SER_CMD_GETCONFIG", 1},
    {0xC0006, "SER_CMD_WAITEVENT", 1},
    {0xC0007, "SER_CMD_SETRTS", 1},
    {0xC0008, "SER_CMD_SETDTR", 1},
    {0xC0009, "SER_CMD_SETLOOPBACK", 1},
    {0xC000A, "SER_CMD_BREAK", 1},
    {0xD0003, "TE_CMD_EXECUTELIST", 0},
    {0xD0004, "TE_CMD_SETVIEW", 0},
    {0xD0005, "TE_CMD_SETZBUFFER", 0},
    {0xD0006, "TE_CMD_SETFRAMEBUFFER", 0},
    {0xD0007, "TE_CMD_DISPLAYFRAMEBUFFER", 0},
    {0xD0008, "TE_CMD_STEP", 0},
    {0xD0009, "TE_CMD_SPEEDCONTROL", 0},
    {0xD000A, "TE_CMD_SETVBLABORTCOUNT", 0},
    {0xD0100, "TE_CMD_GETIDLETIME", 0},
    {0x1030003, "HOST_CMD_SEND", 1},
    {0x1030004, "HOST_CMD_RECV", 1},
    {0x1040003, "HOSTFS_CMD_MOUNTFS", 1},
    {0x1040004, "HOSTFS_CMD_OPENENTRY", 1},
    {0x1040005, "HOSTFS_CMD_CLOSEENTRY", 1},
    {0x1040006, "HOSTFS_CMD_CREATEFILE", 1},
    {0x1040007, "HOSTFS_CMD_CREATEDIR", 1},
    {0x1040008, "HOSTFS_CMD_DELETEENTRY", 1},
    {0x1040009, "HOSTFS_CMD_READENTRY", 1},
    {0x104000A, "HOSTFS_CMD_READDIR", 1},
    {0x104000B, "HOSTFS_CMD_ALLOCBLOCKS", 1},
    {0x104000C, "HOSTFS_CMD_BLOCKREAD", 1},
    {0x104000D, "HOSTFS_CMD_STATUS", 1},
    {0x104000E, "HOSTFS_CMD_FSSTAT", 1},
    {0x104000F, "HOSTFS_CMD_BLOCKWRITE", 1},
    {0x1040010, "HOSTFS_CMD_SETEOF", 1},
    {0x1040011, "HOSTFS_CMD_SETTYPE", 1},
    {0x1040012, "HOSTFS_CMD_SETVERSION", 1},
    {0x1040013, "HOSTFS_CMD_DISMOUNTFS", 1},
    {0x1040014, "HOSTFS_CMD_SETBLOCKSIZE", 1},
    {0x1040015, "HOSTFS_CMD_RENAMEENTRY", 1},
    {0x1040016, "HOSTFS_CMD_SETDATE", 1},
    {0x1050003, "HOSTCONSOLE_CMD_GETCMDLINE", 1},
    {0x1060003, "MP_CMD_DISPATCH", 0},
};
// Pins the row count, so a row dropped or added by accident stops the build. Change the number
// together with the table.
static_assert(std::size(g_m2_device_commands) == 113);

// The names here are the strings the checkers below return, and nothing but equal spelling ties
// the two together, so rename in both places. Disposition 1 marks names that come back with a
// nonzero code. The reverse does not hold: control_tag_depth and control_tag_standard have 0 here
// yet are also returned with an error when their value is refused.
constexpr DeviceFormRow g_m2_device_forms[] = {
    {0x1, "read_file_device", 1},
    {0x1, "read_fmv_still_frame", 0},
    {0x1, "read_other_device", 1},
    {0x2, "status_file_device_truncated_record", 0},
    {0x2, "status_file_device_record", 0},
    {0x2, "status_nonfile_device_record", 0},
    {0x2, "status_nonfile_device_out_of_range", 1},
    {0x2, "status_nonfile_device_short_record", 1},
    {0xC3, "blockread_file_block_multiple", 0},
    {0xC3, "blockread_file_partial_block_length", 1},
    {0xC3, "blockread_nonfile_device", 1},
    {0x4000C, "metronome_usec", 0},
    {0x4000C, "metronome_bad_signal_mask", 1},
    {0x4000C, "metronome_bad_send_argument", 1},
    {0x40008, "gettime_usec_valid", 0},
    {0x40008, "gettime_usec_bad_recv_argument", 1},
    {0x40009, "settime_usec_valid", 0},
    {0x40009, "settime_usec_bad_send_argument", 1},
    {0x4000A, "delay_usec_valid", 0},
    {0x4000A, "delay_usec_bad_send_argument", 1},
    {0x4000B, "delayuntil_usec_valid", 0},
    {0x4000B, "delayuntil_usec_bad_send_argument", 1},
    {0x40003, "gettime_vbl_valid", 0},
    {0x40003, "gettime_vbl_bad_recv_argument", 1},
    {0x40005, "delay_vbl_valid", 0},
    {0x40006, "delayuntil_vbl_valid", 0},
    {0x40007, "metronome_vbl", 0},
    {0x40007, "metronome_vbl_bad_signal_mask", 1},
    {0x70003, "control_bad_send_argument", 1},
    {0x70003, "control_mps_still_setup", 0},
    {0x70003, "control_tag_end", 0},
    {0x70003, "control_tag_depth", 0},
    {0x70003, "control_tag_dither", 0},
    {0x70003, "control_tag_hsize", 0},
    {0x70003, "control_tag_keyframes", 1},
    {0x70003, "control_tag_m2mode", 0},
    {0x70003, "control_tag_play", 0},
    {0x70003, "control_tag_reserved0", 1},
    {0x70003, "control_tag_reserved1", 1},
    {0x70003, "control_tag_reserved2", 1},
    {0x70003, "control_tag_reserved3", 1},
    {0x70003, "control_tag_rgbmode", 1},
    {0x70003, "control_tag_skipframes", 1},
    {0x70003, "control_tag_standard", 0},
    {0x70003, "control_tag_unknown", 1},
    {0x70003, "control_tag_vsize", 0},
    {0x70003, "control_tag_yuvmode", 1},
    {0x70004, "write_options_malformed", 1},
    {0x70004, "write_payload_out_of_range", 1},
    {0x70004, "write_payload_overflows_device_buffer", 1},
    {0x70004, "write_still_payload", 0},
    {0x70004, "write_stream_payload", 0},
    {0x70005, "read_bitmap_item_destination", 0},
    {0x70005, "read_destination_bitmap_unusable", 1},
    {0x70005, "read_destination_not_a_bitmap", 1},
    {0x70005, "read_options_malformed", 1},
    {0x70005, "read_send_len_mismatch", 1},
    {0x70006, "getbufferinfo_valid", 0},
    {0x70006, "getbufferinfo_bad_io_argument", 1},
    {0x70006, "getbufferinfo_invalid_strip_width", 1},
    {0x70009, "allocbuffers_valid", 0},
    {0x70009, "allocbuffers_bad_io_argument", 1},
    {0x70009, "allocbuffers_invalid_strip_width", 1},
    {0x70007, "setstripbuffer_valid", 0},
    {0x70007, "setstripbuffer_null_or_zero", 1},
    {0x70007, "setstripbuffer_out_of_range", 1},
    {0x70007, "setstripbuffer_invalid_alignment_or_size", 1},
    {0x70008, "setreferencebuffer_valid", 0},
    {0x70008, "setreferencebuffer_null_or_zero", 1},
    {0x70008, "setreferencebuffer_out_of_range", 1},
    {0x70008, "setreferencebuffer_invalid_alignment", 1},
    {0x1060003, "mp_packet_malformed", 1},
    {0x1060003, "mp_packet_recovered_function", 0},
    {0x1060003, "mp_packet_unnamed_function", 1},
};
// Same guard as for the command table: a new form needs its row and this count changed together.
static_assert(std::size(g_m2_device_forms) == 74);

// Initial name in the public checkers, so a caller that passes form_name gets a printable string
// even when the form pointer is null.
const char* const kUnclassified = "unclassified";

// [buffer, buffer + length) is non-empty-addressed and ends at or below limit.
bool fits(uint32_t buffer, uint32_t length, uint32_t limit) {
    // Testing limit >= length first keeps limit - length from wrapping, and no buffer + length sum
    // is formed that could overflow. With limit 0x1000 and length 8, buffer 0xFF8 passes and 0xFF9
    // fails. Address 0 fails even for length 0.
    return buffer != 0 && limit >= length && buffer <= limit - length;
}

// Rounds up to a multiple of 16: 16 stays 16 and 17 becomes 32. The 64-bit type leaves room for
// the added 15 when v is near the int32_t maximum.
int64_t round16(int64_t v) { return (v + 15) & ~int64_t{15}; }

// The strip rule: the effective strip width (0 for no strip), or -1 when
// the geometry is invalid.
int64_t effective_strip_width(int32_t w, int32_t h, int32_t s, bool* ref_overflow) {
    // Cleared before any return, so the flag is meaningful on each path. It separates the two
    // causes of -1: a reference size beyond 32 bits, or a strip that is too wide.
    if (ref_overflow) *ref_overflow = false;
    int64_t e;
    if (w >= 1 && h >= 1) {
        // Each rounded side is at most 2^31, so the product times 3 stays below 2^64 and the
        // comparison with the 32-bit maximum sees the true value.
        const uint64_t ref = static_cast<uint64_t>(round16(h)) * static_cast<uint64_t>(round16(w)) * 3u + 8190u;
        if (ref > 0xFFFFFFFFull) {
            if (ref_overflow) *ref_overflow = true;
            return -1;
        }
        // The strip is never narrower than the rounded picture. For width 320, a request of 0
        // gives 320 and a request of 400 gives 400; a negative request also falls back to the
        // picture width.
        e = s < round16(w) ? round16(w) : round16(s);
    } else {
        // Without a usable picture size the request stands alone, and zero or less means no strip,
        // which is a valid answer and not an error.
        if (s <= 0) return 0;
        e = round16(s);
    }
    // e is a multiple of 16 here, so 2720 is the widest strip accepted; a request of 2721 rounds
    // to 2736 and is refused.
    return e > 2730 ? -1 : e;
}

// Picks the smallest of four power-of-two sizes that holds 48 bytes per unit of width: 341 * 48 =
// 16368 fits 16384, while 342 * 48 = 16416 does not. The last size covers widths up to 2730, the
// limit kept by effective_strip_width, so a larger e must not be passed in.
uint32_t strip_size_for(int64_t e) {
    if (e <= 0) return 0;
    if (e < 342) return 16384;
    if (e < 683) return 32768;
    if (e < 1366) return 65536;
    return 131072;
}

// Outcome of one classification: the form name and the code to return, 0 when accepted. A null
// name from options_verdict means no objection, and the caller goes on with its own tests.
struct Verdict {
    const char* name;
    int32_t code;
};

// An absent options record, whether a null pointer or one not marked present, is acceptable. A
// present one must be aligned, in range and have both checked words zero.
Verdict options_verdict(const DeviceOptionsRecord* o, const char* malformed) {
    if (o && o->present && (!o->aligned || !o->in_range || o->word16 != 0 || o->word20 != 0))
        return {malformed, M2_DEV_ERR_BAD_ARGUMENT};
    return {nullptr, 0};
}

// Tests run in a fixed order and the first that fails gives the name and code, so reordering them
// changes what callers see for requests with several faults.
Verdict classify(const DeviceArgumentForm& f, const DeviceOptionsRecord* o) {
    const uint32_t limit = f.memory_limit;
    switch (f.command) {
    case M2_CMD_READ:
        // Must come before the frame test, otherwise a file read that happens to have the frame
        // length would be accepted as a still frame.
        if (f.file_device) return {"read_file_device", M2_DEV_ERR_BAD_ITEM};
        // Either the exact frame length or the known calling address is enough.
        if (f.recv_length == M2_MPEG_FRAME_BYTES || f.caller_pc == M2_MPEG_FRAME_READ_PC)
            return {"read_fmv_still_frame", 0};
        return {"read_other_device", M2_DEV_ERR_UNMODELLED};
    case M2_CMD_STATUS:
        // A short buffer is still accepted for files, because m2_file_status_record_write clips
        // the record to the given length. The name alone tells the two cases apart.
        if (f.file_device)
            return {f.recv_length >= M2_FILE_STATUS_RECORD_BYTES ? "status_file_device_record"
                                                                 : "status_file_device_truncated_record",
                    0};
        // Eight bytes are the least that reach the size word, which m2_device_status_record_write
        // stores at offsets 4 to 7. The length is tested before the range, so a short buffer at a
        // bad address reports the short record.
        if (f.recv_length < 8) return {"status_nonfile_device_short_record", M2_DEV_ERR_BAD_ARGUMENT};
        if (!fits(f.recv_buffer, f.recv_length, limit))
            return {"status_nonfile_device_out_of_range", M2_DEV_ERR_RANGE};
        return {"status_nonfile_device_record", 0};
    case M2_CMD_BLOCKREAD:
        if (!f.file_device) return {"blockread_nonfile_device", M2_DEV_ERR_UNMODELLED};
        // The low 11 bits must be clear, meaning a multiple of 2048: 4096 passes, 3000 leaves 952
        // and is refused. Length 0 passes too.
        if (f.recv_length & 0x7FFu) return {"blockread_file_partial_block_length", M2_DEV_ERR_RANGE};
        return {"blockread_file_block_multiple", 0};
    case M2_TIMERCMD_GETTIME_VBL:
    case M2_TIMERCMD_GETTIME_USEC: {
        const bool vbl = f.command == M2_TIMERCMD_GETTIME_VBL;
        // A longer receive buffer is allowed, but the range test covers just its first 8 bytes.
        if (f.recv_length >= 8 && fits(f.recv_buffer, 8, limit))
            return {vbl ? "gettime_vbl_valid" : "gettime_usec_valid", 0};
        return {vbl ? "gettime_vbl_bad_recv_argument" : "gettime_usec_bad_recv_argument", M2_DEV_ERR_BAD_ARGUMENT};
    }
    case M2_TIMERCMD_DELAY_VBL:
        return {"delay_vbl_valid", 0};
    case M2_TIMERCMD_DELAYUNTIL_VBL:
        return {"delayuntil_vbl_valid", 0};
    case M2_TIMERCMD_METRONOME_VBL:
        // Bit 31 and the low eight bits may not be requested: 0x100 is accepted, 0x80 is refused.
        if (f.options & 0x800000FFu) return {"metronome_vbl_bad_signal_mask", M2_DEV_ERR_BAD_ARGUMENT};
        return {"metronome_vbl", 0};
    case M2_TIMERCMD_SETTIME_USEC:
    case M2_TIMERCMD_DELAY_USEC:
    case M2_TIMERCMD_DELAYUNTIL_USEC: {
        const char* good = f.command == M2_TIMERCMD_SETTIME_USEC ? "settime_usec_valid"
                           : f.command == M2_TIMERCMD_DELAY_USEC ? "delay_usec_valid"
                                                                 : "delayuntil_usec_valid";
        const char* bad = f.command == M2_TIMERCMD_SETTIME_USEC ? "settime_usec_bad_send_argument"
                          : f.command == M2_TIMERCMD_DELAY_USEC ? "delay_usec_bad_send_argument"
                                                                : "delayuntil_usec_bad_send_argument";
        // The send length must be exactly 8, unlike the receive length of the gettime commands,
        // which may be larger. The bound is inclusive: 1000000 passes and 1000001 does not.
        if (f.send_length == 8 && fits(f.send_buffer, 8, limit) && static_cast<int32_t>(f.microseconds) <= 1000000)
            return {good, 0};
        return {bad, M2_DEV_ERR_BAD_ARGUMENT};
    }
    case M2_TIMERCMD_METRONOME_USEC:
        // Same mask rule as the VBL metronome, tested before the send argument, so a bad mask is
        // the one reported when both are wrong.
        if (f.options & 0x800000FFu) return {"metronome_bad_signal_mask", M2_DEV_ERR_BAD_ARGUMENT};
        if (f.send_length != 8 || !fits(f.send_buffer, 8, limit))
            return {"metronome_bad_send_argument", M2_DEV_ERR_BAD_ARGUMENT};
        return {"metronome_usec", 0};
    case M2_MPEGVIDEOCMD_WRITE: {
        // Malformed options win over any payload problem.
        const Verdict v = options_verdict(o, "write_options_malformed");
        if (v.name) return v;
        // An empty payload skips the range test, since fits would refuse it when its address is 0.
        if (f.send_length != 0 && !fits(f.send_buffer, f.send_length, limit))
            return {"write_payload_out_of_range", M2_DEV_ERR_RANGE};
        // Capacity 0 selects the stream form, which has no fill level to check.
        if (f.device_capacity == 0) return {"write_stream_payload", 0};
        // The first test keeps the subtraction from wrapping and also refuses an empty payload
        // when the buffer is full. With capacity 1000 and fill 900, a payload of 100 is accepted
        // and 101 is refused.
        if (f.device_fill >= f.device_capacity ||
            (f.send_length != 0 && f.send_length > f.device_capacity - f.device_fill))
            return {"write_payload_overflows_device_buffer", M2_DEV_ERR_RANGE};
        return {"write_still_payload", 0};
    }
    case M2_MPEGVIDEOCMD_READ: {
        const Verdict v = options_verdict(o, "read_options_malformed");
        if (v.name) return v;
        // The target flags are consulted only after the 4-byte send argument proves to be in
        // range. A wrong length and a bad address share one name.
        if (f.send_length == 4 && fits(f.send_buffer, 4, limit)) {
            if (!f.target_named) return {"read_destination_not_a_bitmap", M2_DEV_ERR_BAD_ITEM};
            if (!f.target_usable) return {"read_destination_bitmap_unusable", M2_DEV_ERR_BAD_ITEM};
            return {"read_bitmap_item_destination", 0};
        }
        return {"read_send_len_mismatch", M2_DEV_ERR_BAD_ARGUMENT};
    }
    case M2_MPEGVIDEOCMD_GETBUFFERINFO:
    case M2_MPEGVIDEOCMD_ALLOCBUFFERS: {
        const bool info = f.command == M2_MPEGVIDEOCMD_GETBUFFERINFO;
        // Both commands need a 16-byte request. GETBUFFERINFO also needs a 32-byte reply buffer in
        // range, while ALLOCBUFFERS has its reply buffer tested just when the length given is 32.
        bool ok = f.send_length == 16 && fits(f.send_buffer, 16, limit);
        if (info)
            ok = ok && f.recv_length == 32 && fits(f.recv_buffer, 32, limit);
        else if (f.recv_length == 32)
            ok = ok && fits(f.recv_buffer, 32, limit);
        if (!ok)
            return {info ? "getbufferinfo_bad_io_argument" : "allocbuffers_bad_io_argument", M2_DEV_ERR_BAD_ARGUMENT};
        // The overflow flag is not asked for, so an oversized picture and a strip that is too wide
        // both report a geometry error here. m2_mpeg_calc_buffer_info does tell them apart.
        if (effective_strip_width(static_cast<int32_t>(f.width), static_cast<int32_t>(f.height),
                                  static_cast<int32_t>(f.strip_width), nullptr) < 0)
            return {info ? "getbufferinfo_invalid_strip_width" : "allocbuffers_invalid_strip_width",
                    M2_DEV_ERR_GEOMETRY};
        return {info ? "getbufferinfo_valid" : "allocbuffers_valid", 0};
    }
    case M2_MPEGVIDEOCMD_SETSTRIPBUFFER:
    case M2_MPEGVIDEOCMD_SETREFERENCEBUFFER: {
        const char* name = nullptr;
        // Shares the exported checker so both entry points give the same names and codes. The
        // receive buffer and length carry the address and size being set.
        const int32_t code = m2_mpeg_set_buffer_form_check(f.command, f.recv_buffer, f.recv_length, limit, &name);
        return {name, code};
    }
    case M2_MP_CMD_DISPATCH:
        // Both lengths must match exactly, and both buffers must be in range before target_named
        // is looked at.
        if (f.send_length != 20 || f.recv_length != 4 || limit < 20 || !fits(f.send_buffer, 20, limit) ||
            !fits(f.recv_buffer, 4, limit))
            return {"mp_packet_malformed", M2_DEV_ERR_BAD_ARGUMENT};
        if (f.target_named) return {"mp_packet_recovered_function", 0};
        return {"mp_packet_unnamed_function", M2_DEV_ERR_UNMODELLED};
    default:
        // Code 0 here means no rule applied, not that the arguments were checked; a caller that
        // needs the difference must look at the name.
        return {kUnclassified, 0};
    }
}

// Gives the form-table name for a control tag. The caller stops at tag 0 before asking, so 0 needs
// no case; 1 to 9 and anything above 24 come out as unknown.
const char* control_tag_name(uint32_t tag) {
    switch (tag) {
    case 10: return "control_tag_reserved0";
    case 11: return "control_tag_hsize";
    case 12: return "control_tag_vsize";
    case 13: return "control_tag_depth";
    case 14: return "control_tag_dither";
    case 15: return "control_tag_standard";
    case 16: return "control_tag_reserved1";
    case 17: return "control_tag_play";
    case 18: return "control_tag_skipframes";
    case 19: return "control_tag_keyframes";
    case 20: return "control_tag_reserved2";
    case 21: return "control_tag_reserved3";
    case 22: return "control_tag_yuvmode";
    case 23: return "control_tag_rgbmode";
    case 24: return "control_tag_m2mode";
    default: return "control_tag_unknown";
    }
}

// Stores the highest byte first whatever the host byte order: 0x12345678 becomes 12 34 56 78.
// Works bytewise, so p needs no alignment, but four bytes must be writable.
void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

}  // namespace

extern "C" {

// Returns 0 or 1 from the table, or 2 for a command it does not hold. The scan is linear, so row
// order does not matter as long as command numbers stay unique.
uint32_t m2_device_command_lookup(uint32_t command) {
    for (const DeviceCommandRow& r : g_m2_device_commands)
        if (r.command == command) return r.disposition;
    return 2;
}

// An unknown command gives an empty string, not null, so the result can be printed directly.
const char* m2_device_command_name(uint32_t command) {
    for (const DeviceCommandRow& r : g_m2_device_commands)
        if (r.command == command) return r.name;
    return "";
}

// Hands out the static table itself, which the caller must not free; count may be null.
const DeviceCommandRow* m2_device_command_table(uint32_t* count) {
    if (count) *count = static_cast<uint32_t>(std::size(g_m2_device_commands));
    return g_m2_device_commands;
}

const DeviceFormRow* m2_device_form_table(uint32_t* count) {
    if (count) *count = static_cast<uint32_t>(std::size(g_m2_device_forms));
    return g_m2_device_forms;
}

// Thin wrapper over classify that copes with null pointers: options and form_name may be null,
// while a null form is a bad argument. Code 0 may still come with the name "unclassified".
int32_t m2_device_argument_form_check(const DeviceArgumentForm* form, const DeviceOptionsRecord* options,
                                      const char** form_name) {
    if (form_name) *form_name = kUnclassified;
    if (!form) return M2_DEV_ERR_BAD_ARGUMENT;
    const Verdict v = classify(*form, options);
    if (form_name) *form_name = v.name;
    return v.code;
}

// Walks the tag and value pairs up to the first refused one and reports its name and code. An
// accepted list reports the last tag seen before the end. The argument test comes first, then one
// exact known list, then the general rules.
int32_t m2_device_control_form_check(const DeviceControlForm* form, const char** form_name) {
    if (form_name) *form_name = kUnclassified;
    if (!form) return M2_DEV_ERR_BAD_ARGUMENT;
    auto out = [&](const char* name, int32_t code) {
        if (form_name) *form_name = name;
        return code;
    };
    const DeviceControlForm& f = *form;
    if (!f.send_aligned || f.send_length < 200 || !fits(f.send_buffer, f.send_length, f.memory_limit))
        return out("control_bad_send_argument", M2_DEV_ERR_BAD_ARGUMENT);
    // This list contains tag 19, which the general walk refuses as unmodelled, so the exact match
    // has to be tried before the walk.
    static constexpr uint32_t kStill[7][2] = {{15, 0}, {13, 16}, {11, 576}, {12, 432}, {24, 0}, {19, 0}, {0, 0}};
    // The count of 7 includes the closing zero pair. Order and values must agree as well; any
    // difference drops through to the general rules.
    if (f.caller_pc == 0x2038C && f.pair_count == 7) {
        bool same = true;
        for (uint32_t i = 0; i < 7; ++i) same = same && f.tags[i] == kStill[i][0] && f.values[i] == kStill[i][1];
        if (same) return out("control_mps_still_setup", 0);
    }
    // Caps the walk at M2_CONTROL_MAX_PAIRS however large a count the caller supplies.
    const uint32_t n = f.pair_count < M2_CONTROL_MAX_PAIRS ? f.pair_count : M2_CONTROL_MAX_PAIRS;
    // Stays as the result when the list is empty or starts with tag 0.
    const char* last = "control_tag_end";
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t tag = f.tags[i];
        const int32_t value = static_cast<int32_t>(f.values[i]);
        // Tag 0 ends the list, so pairs behind it are never examined.
        if (tag == 0) break;
        const char* name = control_tag_name(tag);
        switch (tag) {
        // These tags are accepted with any value.
        case 11: case 12: case 14: case 17: case 24:
            break;
        case 13:
            // Depth may be 16 or 24, with either sign.
            if (value != 16 && value != -16 && value != 24 && value != -24)
                return out(name, M2_DEV_ERR_BAD_ARGUMENT);
            break;
        case 15:
            if (value != 0) return out(name, M2_DEV_ERR_BAD_ARGUMENT);
            break;
        case 18: case 19: case 22: case 23:
            return out(name, M2_DEV_ERR_UNMODELLED);
        default:  // reserved tags and unknown ones
            return out(name, M2_DEV_ERR_BAD_ARGUMENT);
        }
        // Reached for accepted tags only. The list 11, 12, 0 therefore ends as control_tag_vsize
        // with code 0.
        last = name;
    }
    return out(last, 0);
}

// Tests null, then range, then geometry, so the first failing group decides the code. A command
// other than the two set-buffer ones returns an error and leaves the name "unclassified".
int32_t m2_mpeg_set_buffer_form_check(uint32_t command, uint32_t buffer, uint32_t size, uint32_t limit,
                                      const char** form_name) {
    if (form_name) *form_name = kUnclassified;
    const bool strip = command == M2_MPEGVIDEOCMD_SETSTRIPBUFFER;
    if (!strip && command != M2_MPEGVIDEOCMD_SETREFERENCEBUFFER) return M2_DEV_ERR_UNKNOWN_COMMAND;
    // Picks the strip or reference spelling of the name, so the shared tests are written once. An
    // empty string marks the side that cannot reach that call.
    auto out = [&](const char* s, const char* r, int32_t code) {
        if (form_name) *form_name = strip ? s : r;
        return code;
    };
    if (buffer == 0 || size == 0)
        return out("setstripbuffer_null_or_zero", "setreferencebuffer_null_or_zero", M2_DEV_ERR_NULL_BUFFER);
    // The first comparison keeps limit - buffer from wrapping. A buffer that ends exactly at limit
    // is accepted.
    if (limit < buffer || size > limit - buffer)
        return out("setstripbuffer_out_of_range", "setreferencebuffer_out_of_range", M2_DEV_ERR_RANGE);
    if (strip) {
        // The same four sizes strip_size_for can return for a real strip; keep the two lists in
        // step.
        const bool size_ok = size == 16384 || size == 32768 || size == 65536 || size == 131072;
        // The sizes are powers of two, so size - 1 masks the address bits that must be zero: the
        // buffer has to be aligned to its own size. For size 32768, 0x18000 passes and 0x14000 is
        // refused.
        if (!size_ok || (buffer & (size - 1)) != 0)
            return out("setstripbuffer_invalid_alignment_or_size", "", M2_DEV_ERR_GEOMETRY);
    } else if ((buffer & 0xFFFu) != 0 || (size & 0xFFFu) != 0) {
        // Address and size must both be multiples of 4096. The reference sizes from
        // m2_mpeg_calc_buffer_info are multiples of 8192 and so meet the size half.
        return out("", "setreferencebuffer_invalid_alignment", M2_DEV_ERR_GEOMETRY);
    }
    return out("setstripbuffer_valid", "setreferencebuffer_valid", 0);
}

// Fills info only on success; on an error the caller's record is untouched. Overflow is tested
// before the sign of e because it also yields -1 but has its own code.
int32_t m2_mpeg_calc_buffer_info(int32_t width, int32_t height, int32_t strip_width, MpegBufferInfo* info) {
    if (!info) return M2_DEV_ERR_BAD_ARGUMENT;
    bool overflow = false;
    const int64_t e = effective_strip_width(width, height, strip_width, &overflow);
    if (overflow) return M2_DEV_ERR_BAD_ARGUMENT;
    if (e < 0) return M2_DEV_ERR_GEOMETRY;
    MpegBufferInfo r{};
    // Without a picture size the reference size stays 0 from the initialiser, and just the strip
    // part is computed.
    if (width >= 1 && height >= 1) {
        const uint64_t ref = static_cast<uint64_t>(round16(height)) * static_cast<uint64_t>(round16(width)) * 3u + 8190u;
        // Adding 8190 and clearing the low 13 bits rounds up to a multiple of 8192; 8191 is not
        // needed because the product is a multiple of 768. For 320 by 240, 230400 + 8190 = 238590
        // becomes 237568. The cast loses nothing, as larger values were refused as overflow.
        r.reference_size = static_cast<uint32_t>(ref) & ~0x1FFFu;
    }
    r.reference_align_mask = 0xFFF;
    r.strip_size = strip_size_for(e);
    // The mask matches the alignment rule of the strip check: 16384 gives 0x3FFF. No strip gives
    // size 0 and a mask of all ones.
    r.strip_align_mask = r.strip_size ? r.strip_size - 1 : 0xFFFFFFFFu;
    *info = r;
    return 0;
}

// Writes a zeroed record clipped to the buffer length. A null destination is not an error: it
// returns 0 with nothing written.
int32_t m2_device_status_record_write(uint8_t* destination, uint32_t length, uint32_t* written) {
    if (written) *written = 0;
    if (!destination) return 0;
    const uint32_t n = length < M2_DEVICE_STATUS_RECORD_BYTES ? length : M2_DEVICE_STATUS_RECORD_BYTES;
    std::memset(destination, 0, n);
    // Stores the full record size even when the copy was clipped; written carries the clipped
    // count.
    if (length >= 8) put_be32(destination + 4, M2_DEVICE_STATUS_RECORD_BYTES);
    if (written) *written = n;
    return 0;
}

// Writes as much of the record as fits. Each field has a guard equal to its offset plus its width,
// so a field that would be cut is left zero instead of being half written.
int32_t m2_file_status_record_write(uint8_t* destination, uint32_t length, uint64_t byte_size, uint32_t block_size,
                                    uint32_t* written) {
    if (written) *written = 0;
    if (!destination || length == 0) return 0;
    const uint32_t n = length < M2_FILE_STATUS_RECORD_BYTES ? length : M2_FILE_STATUS_RECORD_BYTES;
    std::memset(destination, 0, n);
    // Rounds up to whole blocks: 5000 bytes in blocks of 2048 give 3. Block size 0 yields 0 blocks
    // and avoids a division by zero.
    const uint64_t blocks = block_size ? (byte_size + block_size - 1) / block_size : 0;
    if (n >= 1) destination[0] = 4;
    if (n >= 3) destination[2] = 3;
    if (n >= 8) put_be32(destination + 4, M2_FILE_STATUS_RECORD_BYTES);
    if (n >= 12) put_be32(destination + 8, block_size);
    if (n >= 16) put_be32(destination + 12, static_cast<uint32_t>(blocks));
    if (n >= 24) put_be32(destination + 20, 2);
    if (n >= 25) destination[24] = 0x20;
    // The record holds the low 32 bits of the byte size, while the block count above was derived
    // from the full 64-bit value.
    if (n >= 44) put_be32(destination + 40, static_cast<uint32_t>(byte_size));
    if (n >= 52) put_be32(destination + 48, 2);
    if (written) *written = n;
    return 0;
}

}  // extern "C"
