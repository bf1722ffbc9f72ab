// Line writers and switches of the bridge's traces.
#include "graphics/clt/bridge_diag.h"

#include <algorithm>
#include <cstring>

#include "graphics/clt/guest_clt_interpreter.h"
#include "base/env_switch.h"
#include "base/fnv_hash.h"

namespace tessel {

namespace {

// Prints words[from, to), cut at count so a short list is never read past its end. The closing "
// ..." appears when words remain after `to`, so a list of exactly `to` words ends without it.
void dump_words(std::FILE* out, const uint32_t* words, size_t from, size_t to, size_t count) {
    for (size_t i = from; i < to && i < count; ++i) std::fprintf(out, " %08x", words[i]);
    if (to < count) std::fprintf(out, " ...");
    std::fprintf(out, "\n");
}

}  // namespace

BridgeDiagSwitches BridgeDiagSwitches::from_env() {
    BridgeDiagSwitches s;
    if (const char* v = env::raw("M2_CLT_BRIDGE_TRACE")) {
        // "full" must match exactly and turns on `trace` as well. Otherwise the first character
        // alone decides: "1" or "yes" gives the short trace, "0" gives none.
        s.full = std::strcmp(v, "full") == 0;
        s.trace = v[0] == 'y' || v[0] == 'Y' || v[0] == '1' || s.full;
    }
    s.xact = env::flag("M2_CLT_TRANSACTION_TRACE");
    s.xact_from = env::number_or("M2_CLT_TRANSACTION_TRACE_FROM", 0);
    s.ring_audit = env::flag("M2_TE_RING_AUDIT");
    s.ring_from = env::number_or("M2_TE_RING_AUDIT_FROM", 0);
    s.ring_max = env::budget("M2_TE_RING_AUDIT_MAX", 512, 128);
    s.frame_timing = env::is_set("M2_FRAME_TIMING");
    s.draw_diag = env::on_unless_zero("M2_DRAW_DIAG", false);
    s.draw_diag_from = env::number_or("M2_DRAW_DIAG_FROM", 0);
    s.livery_draw = env::flag("M2_LIVERY_DRAW_DIAG");
    s.livery_list = env::flag("M2_LIVERY_LIST_DIAG");
    s.livery_list_max = env::budget("M2_LIVERY_LIST_DIAG_MAX", 256, 64);
    return s;
}

// The environment is read once, at the first call, and changes made to it later have no effect.
// Writers take the switches as a parameter, so only callers that pass this object depend on the
// environment.
const BridgeDiagSwitches& bridge_diag_switches() {
    static const BridgeDiagSwitches s = BridgeDiagSwitches::from_env();
    return s;
}

// Holds both the line numbers and the caps for the whole process. The writers increment plain
// integers without a lock, so callers that share this object must serialise their calls.
BridgeDiagCounters& bridge_diag_counters() {
    static BridgeDiagCounters c;
    return c;
}

void bridge_trace_submission(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c, uint32_t io,
                             uint32_t command, uint32_t list_address, uint32_t byte_count, const uint32_t* words,
                             size_t count, size_t memory_ranges) {
    if (!s.trace) return;
    // Counted before the filter below, so the printed number is the submission's position among
    // those traced, and gaps show where lines were held back.
    const uint32_t n = c.submissions++;
    // Submissions 0 to 31 are printed whatever they hold. After those, only submissions that carry
    // memory ranges get a line.
    if (n >= 32 && memory_ranges == 0) return;
    std::fprintf(out, "[clt-bridge] submit[%u] io=%#x command=%#x buf=%#x bytes=%u words=%zu memory_ranges=%zu\n", n,
                 io, command, list_address, byte_count, count, memory_ranges);
    std::fprintf(out, "[clt-bridge] words[%u]:", n);
    dump_words(out, words, 0, s.full ? 256 : 24, count);
    if (!s.full) return;
    // Word index of the list's middle: bytes / 4 gives words, and half of that is bytes / 8. A
    // list of 4096 bytes has 1024 words and h = 512. The subtractions from h below rely on
    // byte_count being 4 * count.
    const size_t h = byte_count / 8;
    // Prints one window with its guest address, which is list_address plus 4 bytes per word of
    // offset. Its " ..." is unconditional, unlike the one in dump_words.
    auto section = [&](const char* name, size_t offset, size_t end) {
        std::fprintf(out, "[clt-bridge] %s[%u] offset=%zu guest=%#x:", name, n, offset,
                     static_cast<unsigned>(list_address + 4 * offset));
        for (size_t i = offset; i < end && i < count; ++i) std::fprintf(out, " %08x", words[i]);
        std::fprintf(out, " ...\n");
    };
    // With at least 513 words h is 256 or more, so h - 64 cannot wrap below zero. The window
    // covers 64 words on each side of the middle: for 1024 words, 448 to 575.
    if (count >= 513) {
        const size_t end = std::min(h + 64, count);
        std::fprintf(out, "[clt-bridge] middle[%u] offset=%zu guest=%#x:", n, h - 64,
                     static_cast<unsigned>(list_address + 4 * (h - 64)));
        // The last argument only decides the ellipsis. Passing the real count prints " ..." when
        // words follow the window, and passing `end` suppresses it.
        dump_words(out, words, h - 64, end, h + 64 < count ? count : end);
    }
    // From 2049 words on, h is at least 1024, which keeps h - 512 in range, and the fixed window
    // up to word 1152 is filled completely.
    if (count >= 2049) {
        section("near-middle", h - 512, h - 256);
        section("early-large", 768, 1152);
    }
    if (count >= 18049) {
        section("room-floor", 9240, 9360);
        section("room-walls", 12920, 13200);
    }
}

// Reports an execution as malformed or rejected, with a separate budget of 8 lines for each. A
// clean run, with ok set and nothing unsupported, prints nothing.
void bridge_trace_execution(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c, uint32_t io,
                            uint32_t command, uint32_t list_address, const CltExecResult& r, const uint32_t* words,
                            size_t count) {
    if (!s.trace) return;
    const size_t shown = s.full ? 256 : 32;
    if (!r.ok) {
        // This test is nested rather than joined to the outer one so that a malformed list past
        // the cap stops here and does not fall through to the rejected branch.
        if (c.malformed < 8) {
            // The counter is incremented inside the argument list, so numbering starts at 0 and
            // the counter rests at 8 once the budget is spent.
            std::fprintf(out, "[clt-bridge] malformed[%u] io=%#x command=%#x buf=%#x consumed=%zu words=%zu:",
                         c.malformed++, io, command, list_address, static_cast<size_t>(r.stop_index), count);
            dump_words(out, words, 0, shown, count);
        }
    } else if (r.unsupported != 0 && c.rejected < 8) {
        std::fprintf(out, "[clt-bridge] rejected[%u] io=%#x command=%#x buf=%#x unsupported=%u words=%zu:",
                     c.rejected++, io, command, list_address, r.unsupported, count);
        dump_words(out, words, 0, shown, count);
    }
}

void bridge_trace_xact_display(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c,
                               uint32_t host_frame, uint32_t guest_frame, uint32_t target) {
    // Frames before xact_from leave without touching the counter, so the 4000 lines are all
    // available from the chosen start frame on.
    if (!s.xact || host_frame < s.xact_from || c.xact_display >= 4000) return;
    c.xact_display += 1;
    std::fprintf(out, "[xact-display] host=%u frame=%u target=%#x\n", host_frame, guest_frame, target);
}

void bridge_trace_xact_clt(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c,
                           const XactCltFields& f) {
    // Same filter as the display line but with its own counter, so neither kind of line can use up
    // the other's budget. A null phase is printed as "all".
    if (!s.xact || f.host < s.xact_from || c.xact_clt >= 4000) return;
    c.xact_clt += 1;
    std::fprintf(out,
                 "[xact-clt] host=%u phase=%s seq=%llu frame=%u cmd=%#x dest=%#x z=%#x dest_w=%u dest_wv=%#x "
                 "dbsrc=%#x dbstride=%u dbuser=%#x clear_z=%d clear_fb=%d words=%zu tri=%llu ok=%d bound_e=%u "
                 "cur_e=%u\n",
                 f.host, f.phase ? f.phase : "all", f.seq, f.frame, f.cmd, f.dest, f.z, f.dest_w, f.dest_wv, f.dbsrc,
                 f.dbstride, f.dbuser, f.clear_z, f.clear_fb, f.words, f.tri, f.ok, f.bound_e, f.cur_e);
}

void bridge_ring_consumer(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c, uint32_t host_frame,
                          uint64_t exec, uint32_t address, size_t bytes, uint32_t checksum) {
    if (!s.ring_audit) return;
    // Advances for every call while the audit is on, including calls before ring_from and past the
    // cap. If five entries come before the start frame, the first printed line has seq=6.
    c.ring_seq += 1;
    if (host_frame < s.ring_from) return;
    if (c.ring_lines < s.ring_max) {
        c.ring_lines += 1;
        std::fprintf(out, "[te-ring-consumer] seq=%u host=%u exec=%llu addr=%#x len=%zu checksum=%08x\n", c.ring_seq,
                     host_frame, static_cast<unsigned long long>(exec), address, bytes, checksum);
    } else if (!c.ring_closed) {
        // The notice comes with the first entry past the cap, and the flag keeps it to one. A run
        // with exactly ring_max entries never prints it.
        c.ring_closed = true;
        std::fprintf(out, "[te-ring-consumer] cap reached at %u entries; further entries suppressed\n", c.ring_lines);
    }
}

void bridge_clt_list(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c, uint64_t frames_started,
                     const CltExecResult& r, const uint32_t* words, size_t count) {
    if (!s.draw_diag) return;
    // Only printed lines advance list_lines, so lists before the start frame do not use up the
    // 120. The cap notice is written once, by the next call after the last line.
    if (c.list_lines >= 120) {
        if (!c.list_closed) {
            c.list_closed = true;
            std::fprintf(out, "[clt-list] cap reached at submit n=%u \xE2\x80\x94 further entries suppressed\n",
                         c.list_lines);
        }
        return;
    }
    if (frames_started < s.draw_diag_from) return;
    const size_t bytes = 4 * count;
    // Sizes are in bytes, four per word: 1024 words or more are LARGE, 64 to 1023 are mid, and 63
    // words (252 bytes) are small.
    const char* kind = bytes >= 4096 ? "LARGE" : bytes >= 256 ? "mid" : "small";
    std::fprintf(out,
                 "[clt-list] n=%u frame=%llu exec=%llu bytes=%zu kind=%s hdr=%08x vtx_batches=%u draws=%u "
                 "unsupported=%u ok=%d\n",
                 c.list_lines++, static_cast<unsigned long long>(frames_started),
                 static_cast<unsigned long long>(r.list_number), bytes, kind, count ? words[0] : 0u,
                 r.vertex_instructions, r.draws, r.unsupported, r.ok ? 1 : 0);
}

void bridge_pump_timing(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c, const PumpTiming& t) {
    // Stops for good after 12000 lines; nothing announces the cap here.
    if (!s.frame_timing || c.pump_lines >= 12000) return;
    c.pump_lines += 1;
    // Nanoseconds to milliseconds, so 2500000 prints as 2.50.
    auto ms = [](uint64_t ns) { return static_cast<double>(ns) / 1e6; };
    std::fprintf(out,
                 "[pump-timing] host=%u lists=%zu words=%u execute_ms=%.2f execute_max_ms=%.2f render_ms=%.2f "
                 "mmdma_hits=%llu mmdma_misses=%llu post_ms=%.2f lock_ms=%.2f pre_ms=%.2f skipped=%zu "
                 "total_ms=%.2f\n",
                 t.host, t.lists, t.words, ms(t.execute_ns), ms(t.execute_max_ns), ms(t.render_ns), t.mmdma_hits,
                 t.mmdma_misses, ms(t.post_ns), ms(t.lock_ns), ms(t.pre_ns), t.skipped, ms(t.total_ns));
}

// Finds the first place where the word 0x10006424 is directly followed by one of two values. Read
// as scan_list in the pre-scan reads it, that word writes one data word to register 0x6424, the
// source address of a texture load. Adjacent words are compared in host order without parsing
// instructions. A null list or one with fewer than two words gives -1.
long long bridge_livery_marker(const uint32_t* words, size_t count) {
    if (!words || count < 2) return -1;
    for (size_t i = 0; i + 1 < count; ++i)
        if (words[i] == 0x10006424u && (words[i + 1] == 0x972768u || words[i + 1] == 0x97299Cu))
            return static_cast<long long>(i);
    return -1;
}

void bridge_livery_list(std::FILE* out, const BridgeDiagSwitches& s, BridgeDiagCounters& c, uint32_t host_frame,
                        uint32_t io, uint32_t command, uint32_t list_address, const CltExecResult& r,
                        const uint32_t* words, size_t count, const LiveryListValues& v) {
    // Either switch enables the scan and the counting, but the text lines need livery_list. With
    // livery_draw alone, this call only feeds the counters and the tally.
    if (!s.livery_list && !s.livery_draw) return;
    if (count < 2) return;
    c.livery_scanned += 1;
    const long long marker = bridge_livery_marker(words, count);
    if (marker >= 0) {
        c.livery_markers += 1;
        // Feeds the shared tally, whose type bridge_livery_frame prints and clears, in addition to
        // the running total that is never cleared.
        clt_livery_tally().markers += 1;
        if (s.livery_list) {
            if (c.livery_lines < s.livery_list_max) {
                c.livery_lines += 1;
                const size_t m = static_cast<size_t>(marker);
                std::fprintf(out,
                             "[livery-list] frame=%u exec=%llu io=%#x command=%#x buf=%#x words=%zu marker=%zu "
                             "mmdma_src=%d mmdma_count=%d pip_src=%d pip_dest=%d pip_load=%d result_ok=%d "
                             "unsupported=%u\n",
                             host_frame, static_cast<unsigned long long>(r.list_number), io, command, list_address,
                             count, m, v.mmdma_src, v.mmdma_count, v.pip_src, v.pip_dest, v.pip_load, r.ok ? 1 : 0,
                             r.unsupported);
                std::fprintf(out, "[livery-list] words:");
                // Shows up to 8 words before the marker and 18 from it on. The test on m keeps the
                // unsigned subtraction from wrapping: a marker at index 3 shows words 0 to 20.
                dump_words(out, words, m >= 8 ? m - 8 : 0, std::min(m + 18, count), count);
            } else if (!c.livery_closed) {
                c.livery_closed = true;
                std::fprintf(out, "[livery-list] cap reached at %u marker lists; further entries suppressed\n",
                             c.livery_lines);
            }
        }
    }
    // A progress line after every 256 scanned lists, with or without a marker in the current one.
    // It continues after the marker lines reach their cap, so the totals stay visible.
    if (s.livery_list && c.livery_scanned % 256 == 0) {
        std::fprintf(out, "[livery-list-scan] frame=%u submissions=%llu marker_lists=%llu emitted=%u\n", host_frame,
                     static_cast<unsigned long long>(c.livery_scanned),
                     static_cast<unsigned long long>(c.livery_markers), c.livery_lines);
    }
}

void bridge_livery_frame(std::FILE* out, uint32_t host_frame, CltLiveryTally& t) {
    std::fprintf(out,
                 "[livery-frame] host=%u markers=%u mmdma192=%u draws=%u onscreen=%u texreject=%u pairs=%u "
                 "texdraws=%u texscreen=%u texdims=%u dbdraws=%u",
                 host_frame, t.markers, t.mmdma192, t.draws, t.onscreen, t.texreject, t.pairs, t.texdraws,
                 t.texscreen, t.texdims, t.dbdraws);
    for (const auto& cl : t.cels) std::fprintf(out, " cel=%d/lod=%#x", cl.cel, cl.lod);
    for (const auto& d : t.dims) std::fprintf(out, " dim=%dx%d/cel=%d", d.w, d.h, d.cel);
    std::fprintf(out, "\n");
    // The reset has to come after the loops above, which still read the tally's lists. From here
    // the counts belong to the next frame.
    t = CltLiveryTally{};
}

void bridge_config_texture_submit(std::FILE* out, uint32_t source, uint64_t span, const uint8_t* memory,
                                  uint32_t memory_size, uint32_t count, uint32_t ld_width, uint32_t ld_cntl,
                                  uint32_t mode, uint32_t exptype) {
    uint64_t hash_bytes = 0;
    // Clips the span to guest memory, and the size test keeps the subtraction from wrapping. With
    // memory_size 0x1000, source 0xF80 and span 0x100, hash_bytes is 0x80. The line prints both
    // lengths, so clipping is visible.
    if (memory && memory_size > source) hash_bytes = std::min<uint64_t>(span, memory_size - source);
    const uint8_t* p = memory ? memory + source : nullptr;
    const TextureFormat f = decode_format(exptype);
    std::fprintf(out,
                 "[config-texture] stage=submit source=%#x source_span=%#zx hash_bytes=%#zx count=%#x ld_width=%#x "
                 "ld_cntl=%#x mode=%u exp=%#x fmt=(c%u,a%u,ssb%d,color%d,alpha%d,lit%d) source_hash=%08x sample=",
                 source, static_cast<size_t>(span), static_cast<size_t>(hash_bytes), count, ld_width, ld_cntl, mode,
                 exptype, f.color_depth, f.alpha_depth, f.has_ssb ? 1 : 0, f.has_color ? 1 : 0, f.has_alpha ? 1 : 0,
                 f.is_literal ? 1 : 0, fnv1a32(p, p ? hash_bytes : 0));
    // At most 16 sample bytes, fewer when the clipped span is shorter and none when there is no
    // memory.
    for (uint64_t i = 0; p && i < std::min<uint64_t>(16, hash_bytes); ++i) std::fprintf(out, "%02x", p[i]);
    std::fprintf(out, "\n");
}

// Gives the bytes from the first cell to the end of the last row touched, for 16-bit cells laid
// out in rows of up to 8 with w cells between row starts. Zero means no snapshot, as for no cells,
// a zero address or a width outside 1 to 2048.
uint64_t bridge_depth_census_length(uint32_t cells, uint32_t depth_address, uint32_t stride_word) {
    const uint32_t w = stride_word & 0xFFFFu;
    if (cells == 0 || depth_address == 0 || w < 1 || w > 2048) return 0;
    // The 64-bit type also makes the row product below 64-bit, so a huge cell count cannot wrap
    // past the size limit.
    const uint64_t m = std::min<uint32_t>(w, 8);
    // Fewer cells than fill one row, or exactly one row, take 2 bytes each: 5 cells give 10.
    // Beyond that the last row counts in full: 64 cells at w = 640 give 2 * (7 * 640 + 7) + 2 =
    // 8976.
    const uint64_t length = (cells - 1 < m) ? uint64_t{2} * cells : 2 * (((cells - 1) / m) * w + m - 1) + 2;
    // Accepts lengths up to and including 0x400000 bytes.
    if (length - 1 > 0x3FFFFF) return 0;
    // The sum is formed in 64 bits. A range may end exactly at the top of the 32-bit address space
    // but not go past it.
    if (uint64_t{depth_address} + length > 0x100000000ull) return 0;
    return length;
}

}  // namespace tessel
