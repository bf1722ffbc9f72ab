// Opt-in diagnostics of the command-list interpreter: latched switches, line
// budgets, the pure probe functions that define how traces decode packed
// values, and the line writers. Every writer takes its output stream and the
// values it prints, so the formats can be checked without the environment.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "graphics/clt/clt_types.h"

namespace tessel {

// ---------------------------------------------------------------------------
// Line budgets.

// Counts printed lines of one kind; once the cap is spent the closing line is
// printed once and the kind stays silent.
struct CltLineBudget {
    uint64_t printed = 0;
    bool closed = false;
    // True when another line may be printed (and counts it).
    bool admit(uint64_t cap) {
        if (printed >= cap) return false;
        ++printed;
        return true;
    }
    // True exactly once, at the first call after the cap is spent.
    bool close_once(uint64_t cap) {
        if (closed || printed < cap) return false;
        closed = true;
        return true;
    }
};

// The em dash ending of the capped lines, after "cap reached at ...".
#define TESSEL_CAP_TAIL "\xE2\x80\x94 further entries suppressed\n"

// ---------------------------------------------------------------------------
// Switches read by the interpreter's diagnostics. from_env() reads the
// environment; clt_diag_switches() latches that once per process.

struct CltDiagSwitches {
    bool frame_timing = false;
    uint64_t draw_list = UINT64_MAX;  // all ones: every list
    std::string list_dump;            // empty: off
    uint32_t z_cell_dump = 0;
    bool z_surface_trace = false;
    uint64_t z_surface_from = 0;
    uint64_t z_surface_max = 256;
    bool super_trace = false;
    uint64_t super_max = 128;
    bool unsupported_diag = false;
    uint64_t unsupported_max = 64;
    bool vertex_state_trace = false;
    uint64_t vertex_state_from = 0;
    uint32_t vertex_state_header = 0;
    uint64_t vertex_state_max = 256;
    bool flat = false;
    bool flat_depth = false;
    bool flat_trace = false;
    bool frame_trace = false;
    bool z_census = false;
    uint64_t z_census_from = 0;
    uint64_t z_census_max = 64;
    bool dest_trace = false;
    uint64_t dest_from = 0;
    uint64_t dest_to = UINT64_MAX;
    uint64_t dest_max = 128;
    bool dest_giant_only = false;
    bool draw_diag = false;
    uint64_t draw_diag_from = 0;
    uint64_t accept_max = 32;
    bool dbsrc_diag = false;
    bool config_texture_trace = false;
    uint64_t config_texture_max = 256;
    uint32_t draw_prov_frame = 0xFFFFFFFFu;
    uint32_t draw_prov_serve = 0;
    bool livery_draw = false;
    bool select_dump = false;
    uint32_t select_dump_from = 0;
    bool draw_cursor = false;
    uint64_t draw_cursor_max = 4096;
    uint64_t livery_draw_from = 0;
    uint64_t livery_draw_max = 64;

    static CltDiagSwitches from_env();
};
const CltDiagSwitches& clt_diag_switches();

// Parsers with the switch-specific rules.
uint32_t clt_parse_draw_prov_serve(const char* value);  // 0 off, 1 any, else W << 16 | H
uint32_t clt_parse_z_cell_dump(const char* value);      // cells, at most 256
uint64_t clt_parse_accept_max(const char* value, bool list_selected);
enum class CltTripwireMode { Off, Log, All, RgbRefused };
CltTripwireMode clt_parse_tripwire(const char* value);

// Latched flags and caps used by other files.
bool config_texture_trace_enabled();
bool clt_unsupported_diag_enabled();
bool clt_dest_trace_giant_only();
uint32_t clt_unsupported_diag_max();
uint32_t te_vertex_state_trace_max();
// The clock the bridge's timing lines read; a test may put its own in place
// (nullptr restores the steady clock).
uint64_t clt_now_ns();
void set_clt_clock(uint64_t (*clock)());
uint32_t draw_prov_frame();
uint32_t draw_prov_serve_packed();
bool draw_prov_serve_enabled();
// Either draw-provenance switch is on (a frame or a served size to report).
bool draw_prov_enabled();
bool draw_prov_serve_matches(int32_t width, int32_t height);
bool draw_prov_serve_matches_packed(uint32_t packed, int32_t width, int32_t height);
// Admits another "[config-texture]" line of a stage (cap from the switch).
bool config_texture_trace_admit(const char* stage, uint32_t* counter, bool* cap_flag);
bool config_texture_trace_admit_with(std::FILE* out, uint64_t cap, const char* stage, uint32_t* counter,
                                     bool* cap_flag);
// The count of guest frames started, as printed in the traces.
uint64_t clt_guest_frames_started();

// ---------------------------------------------------------------------------
// Probes.

namespace clt_tex_expand_probe {
uint32_t widen(uint32_t bits, uint32_t value);
}

namespace clt_uv_address_probe {
struct Decoded {
    uint8_t mode[3] = {0, 0, 0};
    uint32_t low = 0;
    bool u_outside = false;
    bool v_outside = false;
    uint32_t uv_max = 0;
    uint32_t u_size = 1024;
    uint32_t v_size = 1024;
    bool unsupported = false;
};
Decoded decode(uint32_t control, uint32_t uv_max, float u, float v);
}  // namespace clt_uv_address_probe

namespace clt_z_cell_probe {
uint32_t dump_word_count();
uint32_t window_width(uint32_t stride);
void coords_for_index(uint32_t index, uint32_t stride, uint32_t* x, uint32_t* y);
uint64_t cell_offset_bytes(uint32_t x, uint32_t y, uint32_t stride);
uint32_t cell_address(uint32_t base, uint32_t x, uint32_t y, uint32_t stride);
uint64_t dump_span_bytes(uint32_t count, uint32_t stride);
uint32_t decode_be(uint8_t a, uint8_t b);
uint32_t decode_le(uint8_t a, uint8_t b);
void encode_be(uint16_t value, uint8_t* high, uint8_t* low);
int format_header_line(char* buffer, size_t size, uint64_t list, uint32_t base, uint32_t stride, uint32_t words);
int format_unmapped_line(char* buffer, size_t size, uint64_t list, uint32_t base, uint32_t stride, uint32_t words);
int format_cell_line(char* buffer, size_t size, uint64_t list, uint32_t x, uint32_t y, uint32_t address,
                     uint8_t raw0, uint8_t raw1);
}  // namespace clt_z_cell_probe

// ---------------------------------------------------------------------------
// Writers used by execute and the draw path.

// Writes the list dump file; false (and one report per process) when the
// file cannot be written.
bool clt_write_list_dump(const char* path, uint64_t list_number, const uint32_t* words, uint64_t count);

// The depth-cell dump: `bytes` are the snapshot bytes at base (null when not
// held), `available` their count.
void clt_print_z_cell_dump(std::FILE* out, uint64_t list, uint32_t base, uint32_t stride, uint32_t cells,
                           const uint8_t* bytes, uint64_t available);

// Name of a DB register 0x8004-0x8050 for the z-surface trace; null for others.
const char* clt_db_register_name(uint32_t address);

// Substantial triangle of the frame trace.
bool clt_substantial_triangle(const CltVertex& a, const CltVertex& b, const CltVertex& c);

// Source-alpha tripwire state; the process-wide instance is used by
// clt_srcalpha16_tripwire. check() returns true when the caller must end the
// process (exit mode applies).
class CltSrcAlphaTripwire {
public:
    bool check(std::FILE* out, CltTripwireMode mode, const char* site, uint64_t list, uint32_t dbuser,
               uint32_t srccntl, uint32_t a, uint32_t b, uint32_t alu, uint32_t srcalpha, uint32_t destalpha);

private:
    struct Key {
        uint32_t w[8];
    };
    std::vector<Key> keys_;
    uint32_t hits_ = 0;
};

// Depth-state census record.
struct CltCensusRecord {
    uint64_t draws = 0;
    uint64_t first_list = 0;
    uint32_t hdr_index = 0;
    uint32_t hdr = 0;
    uint64_t triangles = 0;
    uint32_t dbsuper = 0, dbuser = 0, discard = 0, dbz = 0, zbase = 0, zclip = 0;
    uint8_t shaded = 0, textured = 0;
    float bbox[4] = {0, 0, 0, 0};
    float ow[2] = {0, 0};
    uint32_t blendword = 0, am = 0, bm = 0, alu = 0, dbin = 0, sac = 0, dac = 0, daconst = 0, mode = 0, eff = 0,
             aunsup = 0;
};
// "[clt-z-census]" (summary=false, index = state number from 0) or
// "[clt-z-census-summary]" (summary=true, index from 1).
void clt_print_census_record(std::FILE* out, bool summary, uint32_t index, const CltCensusRecord& r);

// A copy of the TE vertex state as the vertex-state trace keeps it: three
// slots with their vertex ids, the count and the sort.
struct CltRefVertexState {
    CltVertex v[3];
    uint64_t id[3] = {0, 0, 0};
    uint32_t count = 0;
    uint8_t sort = 0;
    CltRefVertexState() {
        for (auto& x : v) x.q = 1.0f;
    }
};

// Vertex-state trace totals and census table, kept per interpreter.
struct CltDiagInterpState {
    CltRefVertexState vs_host;       // the real state after the last traced vertex
    CltRefVertexState vs_reference;  // the reference copy stepped beside it
    uint64_t dest_header_index = UINT64_MAX;  // instruction the destination trace last saw
    uint64_t dest_list = UINT64_MAX;
    uint32_t dest_triangle = 0;               // triangle of that instruction

    uint64_t vs_vertices = 0;
    uint64_t vs_triangles = 0;
    uint32_t vs_divergences = 0;
    bool vs_first_reported = false;
    bool vs_summary_printed = false;
    std::vector<CltCensusRecord> census;
    bool census_summary_printed = false;
    bool census_cap_printed = false;
};

// Livery tallies of one host frame, filled by the draw path.
struct CltLiveryTally {
    uint32_t markers = 0, mmdma192 = 0, draws = 0, onscreen = 0, texreject = 0, pairs = 0, texdraws = 0,
             texscreen = 0, texdims = 0, dbdraws = 0;
    struct CelLod {
        int32_t cel;
        uint32_t lod;
    };
    struct Dim {
        int32_t w, h, cel;
    };
    std::vector<CelLod> cels;  // at most 16
    std::vector<Dim> dims;     // at most 16
};
CltLiveryTally& clt_livery_tally();
void livery_tally_note_texreject();


}  // namespace tessel
