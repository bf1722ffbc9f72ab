// Switches, probes and line writers of the interpreter's diagnostics.
#include "graphics/clt/clt_diag.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "graphics/clt/guest_clt_interpreter.h"
#include "base/perf.h"
#include "base/env_switch.h"

namespace tessel {

// ---------------------------------------------------------------------------
// Switches.

uint32_t clt_parse_draw_prov_serve(const char* v) {
    // Smallest packed size is 1x1, or 0x10001, so the results 0 and 1 can't be mistaken for a real
    // size. "640x480" packs to (640 << 16) | 480 = 0x028001E0. Null, text that doesn't parse and
    // sides outside 1..4096 all turn the switch off.
    if (!v) return 0;
    if (std::strcmp(v, "*") == 0) return 1;
    unsigned w = 0, h = 0;
    if (std::sscanf(v, "%ux%u", &w, &h) != 2) return 0;
    if (w < 1 || w > 4096 || h < 1 || h > 4096) return 0;
    return (w << 16) | h;
}

// Base 0 lets the count be decimal, hex or octal. A word such as "on" parses as 0 but doesn't
// start with '0', so it selects the default of 16 cells, while "0" means off. "300" is cut to 256.
uint32_t clt_parse_z_cell_dump(const char* v) {
    if (!v || !*v) return 0;
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 0);
    if (n == 0) return v[0] == '0' ? 0u : 16u;
    return n > 256 ? 256u : static_cast<uint32_t>(n);
}

// The list selection matters only when no value is given: 20000 with a selected list, 32 without.
// An explicit value is held to 32..512 in both cases, so "100" gives 100, "5" gives 32 and "9000"
// gives 512.
uint64_t clt_parse_accept_max(const char* v, bool list_selected) {
    if (!v || !*v) return list_selected ? 20000 : 32;
    const long n = std::strtol(v, nullptr, 0);
    if (n <= 32) return 32;
    return n > 512 ? 512 : static_cast<uint64_t>(n);
}

// A leading '0' switches the tripwire off whatever follows it. Text other than "log" and "all",
// such as "1", selects RgbRefused, one of the two modes that can end the process.
CltTripwireMode clt_parse_tripwire(const char* v) {
    if (!v || !*v || v[0] == '0') return CltTripwireMode::Off;
    if (std::strcmp(v, "log") == 0) return CltTripwireMode::Log;
    if (std::strcmp(v, "all") == 0) return CltTripwireMode::All;
    return CltTripwireMode::RgbRefused;
}

CltDiagSwitches CltDiagSwitches::from_env() {
    CltDiagSwitches s;
    s.frame_timing = env::is_set("M2_FRAME_TIMING");
    s.draw_list = env::number_or("M2_CLT_DRAW_LIST", UINT64_MAX);
    s.list_dump = env::string_or("M2_CLT_LIST_DUMP");
    s.z_cell_dump = clt_parse_z_cell_dump(env::raw("M2_CLT_Z_CELL_DUMP"));
    s.z_surface_trace = env::flag("M2_CLT_Z_SURFACE_TRACE");
    s.z_surface_from = env::number_or("M2_CLT_Z_SURFACE_TRACE_FROM", 0);
    s.z_surface_max = env::budget("M2_CLT_Z_SURFACE_TRACE_MAX", 1024, 256);
    s.super_trace = env::flag("M2_CLT_SUPER_TRACE");
    s.super_max = env::budget("M2_CLT_SUPER_TRACE_MAX", 512, 128);
    s.unsupported_diag = env::flag("M2_CLT_UNSUPPORTED_DIAG");
    s.unsupported_max = env::budget("M2_CLT_UNSUPPORTED_DIAG_MAX", 1024, 64);
    s.vertex_state_trace = env::flag("M2_TE_VERTEX_STATE_TRACE");
    s.vertex_state_from = env::number_or("M2_TE_VERTEX_STATE_LIST_FROM", 0);
    s.vertex_state_header = static_cast<uint32_t>(env::number_or("M2_TE_VERTEX_STATE_HEADER", 0));
    s.vertex_state_max = env::budget("M2_TE_VERTEX_STATE_MAX", 4096, 256);
    s.flat = env::flag("M2_TE_VERTEX_STATE_FLAT");
    s.flat_depth = env::flag("M2_TE_VERTEX_STATE_FLAT_DEPTH");
    s.flat_trace = env::flag("M2_TE_VERTEX_STATE_FLAT_TRACE");
    s.frame_trace = env::flag("M2_CLT_FRAME_TRACE");
    s.z_census = env::flag("M2_CLT_Z_CENSUS");
    s.z_census_from = env::number_or("M2_CLT_Z_CENSUS_LIST_FROM", 0);
    s.z_census_max = env::budget("M2_CLT_Z_CENSUS_MAX", 128, 64);
    s.dest_trace = env::flag("M2_CLT_DEST_TRACE");
    s.dest_from = env::number_or("M2_CLT_DEST_LIST_FROM", 0);
    s.dest_to = env::number_or("M2_CLT_DEST_LIST_TO", UINT64_MAX);
    s.dest_max = env::budget("M2_CLT_DEST_MAX", 512, 128);
    s.dest_giant_only = env::flag("M2_CLT_DEST_GIANT_ONLY");
    s.draw_diag = env::flag("M2_DRAW_DIAG");
    s.draw_diag_from = env::number_or("M2_DRAW_DIAG_FROM", 0);
    // Needs draw_list to be read already: a value other than all ones means one list was selected,
    // which raises the default from 32 to 20000.
    s.accept_max = clt_parse_accept_max(env::raw("M2_ACCEPT_MAX"), s.draw_list != UINT64_MAX);
    s.dbsrc_diag = env::flag("M2_DBSRC_DIAG");
    s.config_texture_trace = env::flag("M2_CONFIG_TEXTURE_TRACE");
    s.config_texture_max = env::budget("M2_CONFIG_TEXTURE_TRACE_MAX", 1024, 256);
    s.draw_prov_frame = static_cast<uint32_t>(env::number_or("M2_DRAW_PROV_FRAME", 0xFFFFFFFFu));
    s.draw_prov_serve = clt_parse_draw_prov_serve(env::raw("M2_DRAW_PROV_SERVE"));
    s.livery_draw = env::flag("M2_LIVERY_DRAW_DIAG");
    s.select_dump = env::flag("M2_CLT_SELECT_DUMP");
    s.select_dump_from = static_cast<uint32_t>(env::number_or("M2_CLT_SELECT_DUMP_FROM", 0));
    s.draw_cursor = env::flag("M2_CLT_DRAW_CURSOR");
    {
        const uint64_t n = env::number_or("M2_CLT_DRAW_CURSOR_MAX", 0);
        // Zero stands for the default of 4096 here, so the switch can't ask for no lines at all;
        // larger requests stop at 20000.
        s.draw_cursor_max = n == 0 ? 4096 : std::min<uint64_t>(n, 20000);
    }
    s.livery_draw_from = env::number_or("M2_LIVERY_DRAW_DIAG_FRAME", 0);
    {
        const char* v = env::raw("M2_LIVERY_DRAW_DIAG_MAX");
        // Parsed as signed so that a negative value is caught by the n <= 0 test below. Cast
        // straight to unsigned, -1 would become a huge number and end up at the cap of 256 instead
        // of the default of 64.
        const long n = (v && *v) ? std::strtol(v, nullptr, 0) : 0;
        s.livery_draw_max = n <= 0 ? 64 : std::min<uint64_t>(static_cast<uint64_t>(n), 256);
    }
    return s;
}

// The function-local static is built on the first call, and the language makes that safe when
// threads race. Changes to the environment after that call have no effect on the switches returned
// here.
const CltDiagSwitches& clt_diag_switches() {
    static const CltDiagSwitches s = CltDiagSwitches::from_env();
    return s;
}

bool config_texture_trace_enabled() { return clt_diag_switches().config_texture_trace; }
bool clt_unsupported_diag_enabled() { return clt_diag_switches().unsupported_diag; }
bool clt_dest_trace_giant_only() { return clt_diag_switches().dest_giant_only; }
uint32_t clt_unsupported_diag_max() { return static_cast<uint32_t>(clt_diag_switches().unsupported_max); }
uint32_t te_vertex_state_trace_max() { return static_cast<uint32_t>(clt_diag_switches().vertex_state_max); }

namespace {
// Null selects the steady clock. Atomic because the clock may be replaced while another thread
// reads the time.
std::atomic<uint64_t (*)()> g_clt_clock{nullptr};
}  // namespace

void set_clt_clock(uint64_t (*clock)()) { g_clt_clock.store(clock); }

uint64_t clt_now_ns() {
    // The pointer is loaded once and the same copy is tested and called, so a concurrent reset to
    // null can't slip in between the two.
    if (uint64_t (*clock)() = g_clt_clock.load()) return clock();
    // The steady clock doesn't go backwards, but its epoch is arbitrary: the difference of two
    // readings has meaning, a single reading isn't a wall-clock time.
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint32_t draw_prov_frame() { return clt_diag_switches().draw_prov_frame; }
uint32_t draw_prov_serve_packed() { return clt_diag_switches().draw_prov_serve; }
bool draw_prov_serve_enabled() { return draw_prov_serve_packed() != 0; }
// All ones is the "no frame" mark, so frame 0 can be selected like other frames.
bool draw_prov_enabled() { return draw_prov_frame() != 0xFFFFFFFFu || draw_prov_serve_enabled(); }

// The wildcard 1 is tested before the packed comparison and still requires a positive size. With
// packed 0x028001E0, a 640 by 480 target matches and 480 by 640 doesn't.
bool draw_prov_serve_matches_packed(uint32_t packed, int32_t width, int32_t height) {
    if (packed == 0 || width < 1 || height < 1) return false;
    if (packed == 1) return true;
    return ((static_cast<uint32_t>(width) << 16) | static_cast<uint32_t>(height)) == packed;
}

bool draw_prov_serve_matches(int32_t width, int32_t height) {
    return draw_prov_serve_matches_packed(draw_prov_serve_packed(), width, height);
}

// The caller owns the counter and the flag and keeps a pair for as long as its cap should last.
// With cap 2, two calls are admitted, the third prints the closing line and returns false, and
// later ones return false silently. With cap 0 the closing line comes on the first call. A null
// counter or flag admits nothing.
bool config_texture_trace_admit_with(std::FILE* out, uint64_t cap, const char* stage, uint32_t* counter,
                                     bool* cap_flag) {
    if (!counter || !cap_flag) return false;
    if (*counter < cap) {
        *counter += 1;
        return true;
    }
    if (!*cap_flag) {
        *cap_flag = true;
        std::fprintf(out, "[config-texture] stage=%s cap reached at %u \xE2\x80\x94 further entries suppressed\n",
                     stage ? stage : "unknown", static_cast<unsigned>(cap));
    }
    return false;
}

bool config_texture_trace_admit(const char* stage, uint32_t* counter, bool* cap_flag) {
    return config_texture_trace_admit_with(stderr, clt_diag_switches().config_texture_max, stage, counter, cap_flag);
}

uint64_t clt_guest_frames_started() { return perf::counter_value(perf::Counter::guest_frames_started); }

// ---------------------------------------------------------------------------
// Probes.

namespace clt_tex_expand_probe {
// Widens the low n bits of v to 8 bits by repeating the bit pattern, so zero stays 0 and a field
// of all ones becomes 255. A width of 0 gives 0, and widths of 8 or more just keep the low byte.
uint32_t widen(uint32_t n, uint32_t v) {
    if (n == 0) return 0;
    if (n > 7) return v & 0xFFu;
    const uint32_t m = v & ((1u << n) - 1u);
    // From 4 bits up, two copies fill the byte. For n = 5 and m = 10101, 10101000 | 101 gives
    // 10101101. Below 4, the shift 2 * n - 8 would wrap as unsigned, hence the loop that follows.
    if (n >= 4) return ((m << (8 - n)) | (m >> (2 * n - 8))) & 0xFFu;
    uint32_t out = 0;
    int filled = 0;
    // Appends whole copies until fewer than n bits are left, then the top bits of one more. For n
    // = 3 and m = 101 the value grows as 101, 101101, 10110110.
    while (filled < 8) {
        const int take = std::min<int>(static_cast<int>(n), 8 - filled);
        const uint32_t bits = m >> (static_cast<int>(n) - take);
        out = (out << take) | bits;
        filled += take;
    }
    return out & 0xFFu;
}
}  // namespace clt_tex_expand_probe

namespace clt_uv_address_probe {
Decoded decode(uint32_t c, uint32_t m, float u, float v) {
    Decoded d;
    const uint32_t fields[3] = {(c >> 10) & 7u, (c >> 7) & 7u, (c >> 4) & 7u};
    // All three fields are checked before one is stored. An unsupported result therefore keeps the
    // defaults of Decoded, with modes 0 and sizes 1024, and not a partial decode.
    for (uint32_t f : fields) {
        if (f >= 4) {
            d.unsupported = true;
            return d;
        }
    }
    for (int i = 0; i < 3; ++i) d.mode[i] = static_cast<uint8_t>(fields[i]);
    d.low = c & 0xFu;
    d.uv_max = m;
    // The fields hold the largest coordinate, so the size is one more, in the range 1..1024. For m
    // = 0x00FF007F the sizes are 256 and 128.
    d.u_size = ((m >> 16) & 0x3FFu) + 1;
    d.v_size = (m & 0x3FFu) + 1;
    // The limit is exclusive: with size 256, u = 255.5 is inside and u = 256 is outside. Negative
    // coordinates don't set the flag.
    d.u_outside = u > 0 && u >= static_cast<float>(d.u_size);
    d.v_outside = v > 0 && v >= static_cast<float>(d.v_size);
    return d;
}
}  // namespace clt_uv_address_probe

namespace clt_z_cell_probe {
// Number of cells to dump, 0 when the switch is off.
uint32_t dump_word_count() { return clt_diag_switches().z_cell_dump; }
// At most 8 cells of a row are shown. Stride 0 gives width 1, which keeps the divisions in
// coords_for_index and dump_span_bytes away from zero.
uint32_t window_width(uint32_t stride) { return stride == 0 ? 1 : std::min<uint32_t>(stride, 8); }
// Walks the window row by row: with stride 640 the window is 8 wide, so index 10 is x = 2, y = 1.
// Either output pointer may be null.
void coords_for_index(uint32_t index, uint32_t stride, uint32_t* x, uint32_t* y) {
    const uint32_t w = window_width(stride);
    if (x) *x = index % w;
    if (y) *y = index / w;
}
uint64_t cell_offset_bytes(uint32_t x, uint32_t y, uint32_t stride) {
    // Cells are two bytes wide. The product is widened to 64 bits before multiplying, so a large y
    // and stride don't wrap. x = 2, y = 1, stride 640 gives 1284.
    return (uint64_t{y} * stride + x) * 2;
}
uint32_t cell_address(uint32_t base, uint32_t x, uint32_t y, uint32_t stride) {
    // The sum is cut to 32 bits, so an address past the top wraps to low memory;
    // clt_print_z_cell_dump rejects such ranges before it calls this.
    return static_cast<uint32_t>(base + cell_offset_bytes(x, y, stride));
}
// Bytes from the base to the end of the last window row touched. Once a second row is reached, the
// whole width of the last row counts even if it is partly used: 10 cells at stride 640 give (7 +
// 640) * 2 + 2 = 1296, though the last cell ends at 1284.
uint64_t dump_span_bytes(uint32_t count, uint32_t stride) {
    if (count == 0) return 0;
    const uint64_t w = window_width(stride), k = count - 1;
    if (k < w) return k * 2 + 2;
    return (w - 1 + (k / w) * stride) * 2 + 2;
}
// The two decoders read the same byte pair in opposite orders: 0x12, 0x34 is 0x1234 here and
// 0x3412 in decode_le. Cell lines print both, so a reader can judge the byte order from the trace.
uint32_t decode_be(uint8_t a, uint8_t b) { return (uint32_t{a} << 8) | b; }
uint32_t decode_le(uint8_t a, uint8_t b) { return (uint32_t{b} << 8) | a; }
void encode_be(uint16_t value, uint8_t* high, uint8_t* low) {
    if (high) *high = static_cast<uint8_t>(value >> 8);
    if (low) *low = static_cast<uint8_t>(value);
}
// Like the other two formatters, returns what snprintf returns: the full length without the
// terminator, which is size or more when the line was cut. A null or empty buffer gives -1.
int format_header_line(char* buf, size_t size, uint64_t list, uint32_t base, uint32_t stride, uint32_t words) {
    if (!buf || size == 0) return -1;
    return std::snprintf(buf, size, "[clt-z-cell] list=%llu base=%#x stride=%u words=%u",
                         static_cast<unsigned long long>(list), base, stride, words);
}
int format_unmapped_line(char* buf, size_t size, uint64_t list, uint32_t base, uint32_t stride, uint32_t words) {
    if (!buf || size == 0) return -1;
    return std::snprintf(buf, size, "[clt-z-cell] list=%llu base=%#x stride=%u words=%u unmapped",
                         static_cast<unsigned long long>(list), base, stride, words);
}
int format_cell_line(char* buf, size_t size, uint64_t list, uint32_t x, uint32_t y, uint32_t address, uint8_t raw0,
                     uint8_t raw1) {
    if (!buf || size == 0) return -1;
    return std::snprintf(buf, size, "[clt-z-cell] list=%llu x=%u y=%u addr=%#x raw=%02x.%02x be=%#x le=%#x",
                         static_cast<unsigned long long>(list), x, y, address, raw0, raw1, decode_be(raw0, raw1),
                         decode_le(raw0, raw1));
}
}  // namespace clt_z_cell_probe

// ---------------------------------------------------------------------------
// Writers.

bool clt_write_list_dump(const char* path, uint64_t list_number, const uint32_t* words, uint64_t count) {
    // Shared by all calls and paths, so a second failing path goes unreported.
    static bool reported = false;
    // Rejected arguments return false without a report; the message below is kept for file errors.
    // The limit of 4194304 words is 16 MiB of list data.
    if (!path || !*path || !words || count == 0 || count > 4194304) return false;
    std::FILE* f = std::fopen(path, "wb");
    bool ok = f != nullptr;
    if (f) {
        ok = std::fprintf(f, "# m2-clt-list-dump v1 exec=%llu words=%zu\n",
                          static_cast<unsigned long long>(list_number), static_cast<size_t>(count)) > 0;
        // Stops at the first failed write. Eight words go on a line and the last word also ends
        // its line, so 10 words give lines of 8 and 2.
        for (uint64_t i = 0; ok && i < count; ++i) {
            const char sep = ((i + 1) % 8 == 0 || i + 1 == count) ? '\n' : ' ';
            ok = std::fprintf(f, "%08x%c", words[i], sep) > 0;
        }
        // Output is buffered, so a full disk may show up only when the close flushes it. A dump
        // counts as written only if this succeeds too; a failed one can leave a partial file
        // behind.
        if (std::fclose(f) != 0) ok = false;
    }
    if (!ok && !reported) {
        reported = true;
        std::fprintf(stderr, "[clt-list-dump] cannot write %s; the list dump is skipped\n", path);
    }
    return ok;
}

void clt_print_z_cell_dump(std::FILE* out, uint64_t list, uint32_t base, uint32_t stride, uint32_t cells,
                           const uint8_t* bytes, uint64_t available) {
    namespace zp = clt_z_cell_probe;
    char line[192];
    // Zero for stride 0. The mapped test below then fails on the stride, so the loop doesn't
    // divide by zero.
    const uint32_t per_row = std::min<uint32_t>(stride, 8);
    // Same reach as dump_span_bytes for a nonzero stride: 10 cells at stride 640 need 2 * (640 +
    // 8) = 1296 bytes.
    uint64_t need = 0;
    if (per_row != 0)
        need = cells <= per_row ? uint64_t{2} * cells
                                : 2 * (uint64_t{(cells - 1) / per_row} * stride + per_row);
    // All or nothing: the whole span must fit the snapshot and the 32-bit address space, otherwise
    // one "unmapped" line replaces the dump. This check is what keeps bytes[off + 1] in bounds in
    // the loop. With zero cells the need is 0, and a mapped base prints just the header.
    const bool mapped = stride >= 1 && stride <= 2048 && base != 0 && need <= 0x400000 &&
                        uint64_t{base} + need <= 0x100000000ull && bytes && available >= need;
    if (!mapped) {
        zp::format_unmapped_line(line, sizeof line, list, base, stride, cells);
        std::fprintf(out, "%s\n", line);
        return;
    }
    zp::format_header_line(line, sizeof line, list, base, stride, cells);
    std::fprintf(out, "%s\n", line);
    for (uint32_t i = 0; i < cells; ++i) {
        const uint32_t x = i % per_row, y = i / per_row;
        const uint64_t off = zp::cell_offset_bytes(x, y, stride);
        zp::format_cell_line(line, sizeof line, list, x, y, zp::cell_address(base, x, y, stride), bytes[off],
                             bytes[off + 1]);
        std::fprintf(out, "%s\n", line);
    }
}

// The range has gaps: 0x8010 and 0x8014, for example, return null, so a caller must test the
// result before printing it with %s.
const char* clt_db_register_name(uint32_t address) {
    switch (address) {
    case 0x8004: return "DBSUPERGENCONTROL";
    case 0x8008: return "DBUSERCONTROL";
    case 0x800C: return "DBDISCARDCONTROL";
    case 0x8018: return "DBFBCLIP";
    case 0x801C: return "DBXWINCLIP";
    case 0x8020: return "DBYWINCLIP";
    case 0x8024: return "DBDESTCONTROL";
    case 0x8028: return "DBDESTBASEADDR";
    case 0x802C: return "DBDESTXSTRIDE";
    case 0x8030: return "DBSRCCNTL";
    case 0x8034: return "DBSRCBASEADDR";
    case 0x8038: return "DBSRCXSTRIDE";
    case 0x803C: return "DBSRCOFFSET";
    case 0x8040: return "DBZCNTL";
    case 0x8044: return "DBZBASEADDR";
    case 0x8048: return "DBZOFFSET";
    case 0x804C: return "DBZCLIP";
    case 0x8050: return "DBSSBDSBCNTL";
    default: return nullptr;
    }
}

bool clt_substantial_triangle(const CltVertex& a, const CltVertex& b, const CltVertex& c) {
    const float xe = std::max({a.x, b.x, c.x}) - std::min({a.x, b.x, c.x});
    const float ye = std::max({a.y, b.y, c.y}) - std::min({a.y, b.y, c.y});
    // Twice the triangle's area, with the sign of the winding dropped. It rejects slivers that
    // pass the extent tests: (0,0), (40,20), (20,10) spans 40 by 20 but has area 0.
    const float area2 = std::fabs((b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y));
    return xe >= 20.0f && ye >= 10.0f && area2 >= 20.0f;
}

bool CltSrcAlphaTripwire::check(std::FILE* out, CltTripwireMode mode, const char* site, uint64_t list,
                                uint32_t dbuser, uint32_t srccntl, uint32_t a, uint32_t b, uint32_t alu,
                                uint32_t srcalpha, uint32_t destalpha) {
    if (mode == CltTripwireMode::Off) return false;
    const bool rgb_site = site && std::strcmp(site, "rgb-refused") == 0;
    const bool exit_mode = mode == CltTripwireMode::All || (mode == CltTripwireMode::RgbRefused && rgb_site);
    // Counts suppressed hits too, so the hit numbers in the printed lines can jump.
    hits_ += 1;
    // The list number is left out, so the same state in a later list counts as a repeat. Sites are
    // reduced to "rgb-refused" or other, so two other sites with equal state share one key.
    const Key key{{rgb_site ? 1u : 0u, dbuser, srccntl, a, b, alu, srcalpha, destalpha}};
    const bool seen = std::any_of(keys_.begin(), keys_.end(), [&](const Key& k) {
        // Comparing raw bytes works because the key is a plain array of eight 32-bit words with no
        // padding.
        return std::memcmp(k.w, key.w, sizeof key.w) == 0;
    });
    // Repeats are dropped only when the process goes on; a hit that ends it is printed even if its
    // state was seen before.
    if (seen && !exit_mode) return false;
    // The table stops growing at 64 keys, which bounds the linear search. States first met after
    // that aren't remembered and print on each hit.
    if (!seen && keys_.size() < 64) keys_.push_back(key);
    std::fprintf(out,
                 "[clt-srcalpha16] hit=%u site=%s list=%llu dbuser=%#x dbsrc=%#x a=%#x b=%#x alu=%#x srcalpha=%#x "
                 "destalpha=%#x\n",
                 hits_, site ? site : "unknown", static_cast<unsigned long long>(list), dbuser, srccntl, a, b, alu,
                 srcalpha, destalpha);
    // Must come before the return: the caller may end the process with _Exit, which needn't flush
    // open streams.
    std::fflush(out);
    return exit_mode;
}

void clt_srcalpha16_tripwire(const char* site, uint64_t list_number, uint32_t dbuser, uint32_t srccntl, uint32_t a,
                             uint32_t b, uint32_t alu, uint32_t srcalpha, uint32_t destalpha) {
    // Latched on the first call, separately from CltDiagSwitches. When off, the function leaves
    // before taking the lock.
    static const CltTripwireMode mode = clt_parse_tripwire(env::raw("M2_CLT_SRCALPHA16_TRIPWIRE"));
    if (mode == CltTripwireMode::Off) return;
    static std::mutex m;
    static CltSrcAlphaTripwire wire;
    bool end;
    {
        // Guards the keys and the hit count, which check() changes without locking of its own, and
        // keeps the lines in hit order.
        std::lock_guard<std::mutex> g(m);
        end = wire.check(stderr, mode, site, list_number, dbuser, srccntl, a, b, alu, srcalpha, destalpha);
    }
    // Ends at once with status 86, without running static destructors or atexit handlers.
    if (end) std::_Exit(86);
}

void clt_print_census_record(std::FILE* out, bool summary, uint32_t index, const CltCensusRecord& r) {
    const unsigned dm = r.dbuser & 0xFu, zb = (r.dbuser >> 10) & 1u, zo = (r.dbuser >> 9) & 1u,
                   bl = (r.dbuser >> 6) & 1u, sr = (r.dbuser >> 5) & 1u;
    // In dbz the colour and depth tests interleave: bits 0, 2, 4 are colour lt, eq, gt and bits 1,
    // 3, 5 are the depth ones. A dbz of 0x14 prints color=(lt0 eq1 gt1) and z=(lt0 eq0 gt0).
    auto bit = [&](int n) { return static_cast<int>((r.dbz >> n) & 1u); };
    // Two 11-bit fields, x from bit 16 and y from bit 0: 0x028001E0 prints as 640x480.
    const unsigned zx = (r.zclip >> 16) & 0x7FFu, zy = r.zclip & 0x7FFu;
    const double b0 = r.bbox[0], b1 = r.bbox[1], b2 = r.bbox[2], b3 = r.bbox[3], o0 = r.ow[0], o1 = r.ow[1];
    // The two forms share most fields, but only the summary prints the draw count. A field added
    // to one must go into its format and its argument list at the same position, since printf
    // matches them by order.
    if (summary) {
        std::fprintf(out,
                     "[clt-z-census-summary] state=%zu draws=%llu first_list=%llu hdr_index=%u hdr=%#x tri=%llu "
                     "dbsuper=%#x dbuser=%#x discard=%#x dbz=%#x destmask=%#x zbufen=%d zout=%d blend=%d src=%d "
                     "shaded=%d textured=%d bbox=(%.1f,%.1f)-(%.1f,%.1f) ow=[%.5g,%.5g] color=(lt%d eq%d gt%d) "
                     "z=(lt%d eq%d gt%d) zbase=%#x zclip=(%ux%u) blendword=%#x am=%#x bm=%#x alu=%#x dbin=%#x "
                     "sac=%#x dac=%#x daconst=%#x mode=%u eff=%u aunsup=%u\n",
                     static_cast<size_t>(index), static_cast<unsigned long long>(r.draws),
                     static_cast<unsigned long long>(r.first_list), r.hdr_index, r.hdr,
                     static_cast<unsigned long long>(r.triangles), r.dbsuper, r.dbuser, r.discard, r.dbz, dm,
                     static_cast<int>(zb), static_cast<int>(zo), static_cast<int>(bl), static_cast<int>(sr), r.shaded,
                     r.textured, b0, b1, b2, b3, o0, o1, bit(0), bit(2), bit(4), bit(1), bit(3), bit(5), r.zbase, zx,
                     zy, r.blendword, r.am, r.bm, r.alu, r.dbin, r.sac, r.dac, r.daconst, r.mode, r.eff, r.aunsup);
    } else {
        std::fprintf(out,
                     "[clt-z-census] state=%u first_list=%llu hdr_index=%u hdr=%#x tri=%llu dbsuper=%#x dbuser=%#x "
                     "discard=%#x dbz=%#x destmask=%#x zbufen=%d zout=%d blend=%d src=%d shaded=%d textured=%d "
                     "bbox=(%.1f,%.1f)-(%.1f,%.1f) ow=[%.5g,%.5g] color=(lt%d eq%d gt%d) z=(lt%d eq%d gt%d) "
                     "zbase=%#x zclip=(%ux%u) blendword=%#x am=%#x bm=%#x alu=%#x dbin=%#x sac=%#x dac=%#x "
                     "daconst=%#x mode=%u eff=%u aunsup=%u\n",
                     index, static_cast<unsigned long long>(r.first_list), r.hdr_index, r.hdr,
                     static_cast<unsigned long long>(r.triangles), r.dbsuper, r.dbuser, r.discard, r.dbz, dm,
                     static_cast<int>(zb), static_cast<int>(zo), static_cast<int>(bl), static_cast<int>(sr), r.shaded,
                     r.textured, b0, b1, b2, b3, o0, o1, bit(0), bit(2), bit(4), bit(1), bit(3), bit(5), r.zbase, zx,
                     zy, r.blendword, r.am, r.bm, r.alu, r.dbin, r.sac, r.dac, r.daconst, r.mode, r.eff, r.aunsup);
    }
}

// One tally for the whole process, built on first use and returned by reference, so changes made
// through it are seen by all callers. It has no lock of its own.
CltLiveryTally& clt_livery_tally() {
    static CltLiveryTally t;
    return t;
}

void livery_tally_note_texreject() { clt_livery_tally().texreject += 1; }

}  // namespace tessel
