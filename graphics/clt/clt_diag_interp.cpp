// The interpreter's diagnostic members: list and depth-cell dumps, register
// traces, the depth-state census, draw provenance, the configured-texture draw
// trace, the selection dump, the JSON snapshot, the summaries and teardown.
#include <algorithm>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "graphics/renderer_backend.h"
#include "graphics/clt/clt_diag.h"
#include "graphics/clt/clt_diag_hooks.h"
#include "graphics/clt/clt_exec_state.h"

namespace tessel {

using namespace te;

namespace {

// Process-wide line budgets (main thread only).
CltLineBudget g_z_surface_budget;
CltLineBudget g_super_budget;
CltLineBudget g_untex_budget;
CltLineBudget g_dest_budget;
// Serves two ends: it is the order number printed in each provenance line and the count that
// draw_prov_note holds against its cap, so resetting it would also reopen the trace.
uint32_t g_prov_order = 0;
bool g_prov_cap = false;
bool g_z_cell_done = false;
uint32_t g_config_draw_counter = 0;
bool g_config_draw_cap = false;

// Marks one destination address as already sampled in one guest frame. Both fields must match for
// a repeat, so the same destination is sampled again in the next frame.
struct SelectKey {
    uint64_t frame;
    uint32_t dest;
};
// Built on first use and kept for the life of the process. sample_destination_first_select bounds
// its growth at 4096 entries and searches it linearly.
std::vector<SelectKey>& select_table() {
    static std::vector<SelectKey> t;
    return t;
}

// Fills b with min x, min y, max x, max y, and ow with the least and greatest w. The first vertex
// seeds all six values, so a shape far from the origin is not stretched back to it. With a null
// pointer or no vertices everything stays zero, which callers can print as it is.
void bounds(const CltVertex* v, uint64_t n, float b[4], float ow[2]) {
    b[0] = b[1] = b[2] = b[3] = 0;
    ow[0] = ow[1] = 0;
    if (!v || n == 0) return;
    b[0] = b[2] = v[0].x;
    b[1] = b[3] = v[0].y;
    ow[0] = ow[1] = v[0].w;
    for (uint64_t i = 1; i < n; ++i) {
        b[0] = std::min(b[0], v[i].x);
        b[1] = std::min(b[1], v[i].y);
        b[2] = std::max(b[2], v[i].x);
        b[3] = std::max(b[3], v[i].y);
        ow[0] = std::min(ow[0], v[i].w);
        ow[1] = std::max(ow[1], v[i].w);
    }
}

}  // namespace

// True as soon as one of the three diagnostics is switched on. UINT64_MAX in draw_list stands for
// no list chosen, because zero could be a real list number.
bool clt_exec_seq_live() {
    const CltDiagSwitches& s = clt_diag_switches();
    return s.z_cell_dump != 0 || s.z_surface_trace || s.draw_list != UINT64_MAX;
}

// The first call leaves the census alone and the second prints it. The second also asks for the
// state summary, but the flag set by the first keeps that from appearing twice.
GuestCltInterpreter::~GuestCltInterpreter() {
    dump_te_state_comparison();
    dump_z_census();
}

// ---------------------------------------------------------------------------
// Hooks of execute.

void GuestCltInterpreter::diag_list_start(ExecState& ex, const uint32_t* words, uint64_t count) {
    const CltDiagSwitches& s = clt_diag_switches();
    // The file is written for the one list whose number was chosen, and only for 1 to 4194304
    // words, so an empty or absurdly long list never reaches the writer.
    if (s.draw_list == list_number_ && !s.list_dump.empty() && words && count >= 1 && count <= 4194304)
        clt_write_list_dump(s.list_dump.c_str(), list_number_, words, count);
    if (s.z_cell_dump != 0 && !g_z_cell_done && list_number_ >= s.z_surface_from) {
        // The flag is set before the lookup, so the first list that qualifies uses up the one dump
        // of the process even when its depth base is zero or no memory is found.
        g_z_cell_done = true;
        const uint32_t base = reg(DBZBASEADDR), stride = reg(DBDESTXSTRIDE) & 0xFFFFu;
        // A zero base skips the lookup and hands the printer an empty result, so the dump line
        // still appears for that list.
        const CltFoundMemory found = base ? find_memory(ex.memory, base, 2) : CltFoundMemory{};
        clt_print_z_cell_dump(stderr, list_number_, base, stride, s.z_cell_dump, found.data, found.available);
    }
}

void GuestCltInterpreter::diag_register_write(ExecState& ex, uint32_t address, uint32_t previous, uint32_t written,
                                              uint32_t mode) {
    const CltDiagSwitches& s = clt_diag_switches();
    const unsigned long long frame = clt_guest_frames_started();
    const unsigned long long list = list_number_;
    // Register addresses count bytes, so the shift by two gives the word index: 0x104 becomes
    // index 0x41. The mask keeps the index inside the register file, which needs kRegisterWords to
    // be a power of two. The value is read back here because it may differ from the word written,
    // depending on the mode.
    const uint32_t value = registers_[(address >> 2) & (kRegisterWords - 1)];
    const char* name = clt_db_register_name(address);
    // A null name means the address is not one this trace reports. The list threshold comes before
    // the budget, so early lists use up none of it.
    if (s.z_surface_trace && name && list_number_ >= s.z_surface_from) {
        if (g_z_surface_budget.admit(s.z_surface_max)) {
            std::fprintf(stderr,
                         "[clt-z-surface] frame=%llu list=%llu hdr_index=%zu hdr=%#x reg=%s addr=%#x op=%#x "
                         "write=%#x previous=%#x value=%#x\n",
                         frame, list, static_cast<size_t>(ex.header_index), ex.header, name, address, mode, written,
                         previous, value);
        } else if (g_z_surface_budget.close_once(s.z_surface_max)) {
            std::fprintf(stderr, "[clt-z-surface] cap reached at list %llu " TESSEL_CAP_TAIL, list);
        }
    }
    // Independent of the trace above: one write can produce a line in both. This trace has no
    // starting list and draws on its own budget.
    if (s.super_trace && address == DBSUPERGENCONTROL) {
        if (g_super_budget.admit(s.super_max)) {
            std::fprintf(stderr,
                         "[clt-super] frame=%llu list=%llu hdr_index=%zu hdr=%#x op=%#x write=%#x previous=%#x "
                         "value=%#x\n",
                         frame, list, static_cast<size_t>(ex.header_index), ex.header, mode, written, previous,
                         value);
        } else if (g_super_budget.close_once(s.super_max)) {
            std::fprintf(stderr, "[clt-super] cap reached at list %llu " TESSEL_CAP_TAIL, list);
        }
    }
}

// Looks at triangles after their vertices have been prepared, three consecutive vertices to a
// triangle. A call may carry a whole instruction or a single triangle, depending on the path that
// submits it, so anything that must run across calls is kept in diag_. It changes no vertex and no
// drawing state.
void GuestCltInterpreter::diag_triangles(ExecState& ex, const CltVertex* v, uint32_t count, bool textured,
                                         bool blend, const CltDepth& depth, const CltBlendState& state) {
    const CltDiagSwitches& s = clt_diag_switches();
    if (s.frame_trace) {
        // Stepping by three with this bound leaves out one or two spare vertices at the end
        // instead of reading past the array.
        for (uint32_t i = 0; i + 3 <= count; i += 3)
            if (clt_substantial_triangle(v[i], v[i + 1], v[i + 2])) ex.result.substantial += 1;
    }
    if (s.dest_trace && list_number_ >= s.dest_from && list_number_ <= s.dest_to) {
        CltDiagInterpState& dd = diag_;
        // The triangle number restarts when the list or the header changes and otherwise carries
        // on. That matters when triangles arrive one per call: the third call for one header must
        // look up entry 2, not entry 0 again.
        if (dd.dest_list != list_number_ || dd.dest_header_index != ex.header_index) {
            dd.dest_list = list_number_;
            dd.dest_header_index = ex.header_index;
            dd.dest_triangle = 0;
        }
        for (uint32_t i = 0; i + 3 <= count; i += 3) {
            // The number advances before the size filter in clt_diag_dest_triangle is applied, so
            // triangles that print nothing still keep the later ones matched with their ids.
            const uint32_t t = dd.dest_triangle++;
            unsigned long long id[3] = {0, 0, 0};
            for (int k = 0; k < 3; ++k) {
                // Ids come from whichever list the instruction filled. A number past the end of
                // that list leaves the ids at zero rather than reading outside it.
                if (triples_mode_ && t < triples_.size()) id[k] = triples_[t].id[k];
                else if (!triples_mode_ && t < triangles_.size()) id[k] = triangles_[t].v[k].id;
            }
            // False means that the line budget is spent, so the remaining triangles of this run
            // need not be measured.
            if (!clt_diag_dest_triangle(*this, ex, v + i, id, textured, state)) break;
        }
    }
    float b[4], ow[2];
    bounds(v, count, b, ow);
    const unsigned long long frames = clt_guest_frames_started();
    // Limits the trace to untextured runs whose joint bounding box is at least 40 wide and 20
    // high. A run of 40 by 20 is reported, one of 39 by 300 is not. The box covers the whole call,
    // so several small triangles spread apart can pass together.
    if (s.draw_diag && !textured && frames >= s.draw_diag_from && b[2] - b[0] >= 40.0f && b[3] - b[1] >= 20.0f) {
        if (g_untex_budget.admit(64)) {
            // Averages the colour over the submitted vertices. A vertex shared by two triangles is
            // counted once for each time it was submitted.
            float rgba[4] = {0, 0, 0, 0};
            for (uint32_t i = 0; i < count; ++i) {
                rgba[0] += v[i].r;
                rgba[1] += v[i].g;
                rgba[2] += v[i].b;
                rgba[3] += v[i].a;
            }
            for (float& c : rgba) c /= static_cast<float>(count ? count : 1);
            std::fprintf(stderr,
                         "[clt-untex] cont=%d dbuser=%#x dbc=%#x dma=%#x dmb=%#x dalu=%#x discard=%#x dbz=%#x "
                         "tab=%#x rgb=(%.2f,%.2f,%.2f) a=%.2f bbox=(%.1f,%.1f)-(%.1f,%.1f) blend=%d ztest=%d "
                         "zwrite=%d header=%#x\n",
                         (ex.header & kVtxNew) ? 0 : 1, reg(DBUSERCONTROL), reg(DBCONSTCOLOR), reg(DBMULTACNTL),
                         reg(DBMULTBCNTL), reg(DBALUCNTL), reg(DBDISCARDCONTROL), reg(DBZCNTL), reg(TXTTABCNTL),
                         static_cast<double>(rgba[0]), static_cast<double>(rgba[1]), static_cast<double>(rgba[2]),
                         static_cast<double>(rgba[3]), static_cast<double>(b[0]), static_cast<double>(b[1]),
                         static_cast<double>(b[2]), static_cast<double>(b[3]), blend ? 1 : 0, depth.z_test,
                         depth.z_write, ex.header);
        } else if (g_untex_budget.close_once(64)) {
            std::fprintf(stderr, "[clt-untex] cap reached at frame %llu " TESSEL_CAP_TAIL, frames);
        }
    }
    if (s.z_census && list_number_ >= s.z_census_from) {
        // The census groups draws by their register and blend state. The fields filled in here
        // form the key; the rest are set below, when a state is first seen.
        CltCensusRecord r;
        r.dbsuper = reg(DBSUPERGENCONTROL);
        r.dbuser = reg(DBUSERCONTROL);
        r.discard = reg(DBDISCARDCONTROL);
        r.dbz = reg(DBZCNTL);
        r.zbase = reg(DBZBASEADDR);
        r.zclip = reg(DBZCLIP);
        r.blendword = blend_code_;
        r.am = reg(DBMULTACNTL);
        r.bm = reg(DBMULTBCNTL);
        r.alu = reg(DBALUCNTL);
        r.dbin = reg(DBSRCCNTL);
        r.sac = reg(DBSRCALPHACNTL);
        r.dac = reg(DBDESTALPHACNTL);
        r.daconst = reg(DBDESTALPHACONST);
        r.mode = state.mode;
        r.eff = blend ? 1 : 0;
        r.aunsup = state.alpha_unsupported;
        // Compares the key fields alone. The header, shaded and textured fields are left out, so a
        // record shows them for the first draw with that state, while later draws that differ only
        // there are merged into it.
        auto same = [&](const CltCensusRecord& o) {
            return o.dbsuper == r.dbsuper && o.dbuser == r.dbuser && o.discard == r.discard && o.dbz == r.dbz &&
                   o.zbase == r.zbase && o.zclip == r.zclip && o.blendword == r.blendword && o.am == r.am &&
                   o.bm == r.bm && o.alu == r.alu && o.dbin == r.dbin && o.sac == r.sac && o.dac == r.dac &&
                   o.daconst == r.daconst && o.mode == r.mode && o.eff == r.eff && o.aunsup == r.aunsup;
        };
        auto& table = diag_.census;
        auto it = std::find_if(table.begin(), table.end(), same);
        if (it != table.end()) {
            // One draw here is one call of this function, whatever its triangle count. The box and
            // the w range grow to the union: x from 10 to 50 joined with x from 30 to 90 becomes
            // 10 to 90.
            it->draws += 1;
            it->triangles += count / 3;
            it->bbox[0] = std::min(it->bbox[0], b[0]);
            it->bbox[1] = std::min(it->bbox[1], b[1]);
            it->bbox[2] = std::max(it->bbox[2], b[2]);
            it->bbox[3] = std::max(it->bbox[3], b[3]);
            it->ow[0] = std::min(it->ow[0], ow[0]);
            it->ow[1] = std::max(it->ow[1], ow[1]);
        } else if (table.size() < s.z_census_max) {
            // A new state takes its place in the table and is printed at once, so it is on record
            // even if the closing summary never runs.
            r.draws = 1;
            r.first_list = list_number_;
            r.hdr_index = static_cast<uint32_t>(ex.header_index);
            r.hdr = ex.header;
            r.triangles = count / 3;
            r.shaded = (ex.header & kVtxShaded) ? 1 : 0;
            r.textured = textured ? 1 : 0;
            std::copy(b, b + 4, r.bbox);
            std::copy(ow, ow + 2, r.ow);
            table.push_back(r);
            clt_print_census_record(stderr, false, static_cast<uint32_t>(table.size() - 1), r);
        } else if (!diag_.census_cap_printed) {
            // A full table refuses new states only. Known states are found by the search above
            // before this point and go on being counted.
            diag_.census_cap_printed = true;
            std::fprintf(stderr, "[clt-z-census] cap reached at %u states; further states suppressed\n",
                         static_cast<unsigned>(s.z_census_max));
        }
    }
}

// ---------------------------------------------------------------------------
// Destination trace: one "[clt-dest]" line per triangle drawn and one
// "[clt-dest-vertex]" line per vertex.

bool clt_diag_dest_triangle(const GuestCltInterpreter& in, GuestCltInterpreter::ExecState& ex, const CltVertex* tv,
                            const unsigned long long id[3], bool textured, const CltBlendState& state) {
    // Returns true when the caller may go on to the next triangle, also when this one was filtered
    // out, and false once the budget is exhausted.
    const CltDiagSwitches& s = clt_diag_switches();
    auto reg = [&](uint16_t a) { return in.register_value(a); };
    const unsigned long long list = in.list_number();
    float b[4], ow[2];
    bounds(tv, 3, b, ow);
    // The size filter comes before the budget, so with it on, small triangles do not use up
    // entries meant for large ones.
    if (s.dest_giant_only && !clt_dest_giant(b[0], b[1], b[2], b[3])) return true;
    if (!g_dest_budget.admit(s.dest_max)) {
        if (g_dest_budget.close_once(s.dest_max))
            std::fprintf(stderr, "[clt-dest] cap reached at %u entries; further candidates suppressed\n",
                         static_cast<unsigned>(s.dest_max));
        return false;
    }
    const uint32_t user = reg(DBUSERCONTROL);
    // Half the absolute cross product of the two edges that leave vertex 0, so winding does not
    // matter. For (0,0), (10,0), (0,4) it is |10 * 4 - 0 * 0| / 2 = 20.
    const float area =
        std::fabs((tv[1].x - tv[0].x) * (tv[2].y - tv[0].y) - (tv[2].x - tv[0].x) * (tv[1].y - tv[0].y)) * 0.5f;
    // The values from destmask to src are cut out of the user register: the low four bits, then
    // bits 10, 9, 6 and 5. A value of 0x640 prints destmask=0, zbufen=1, zout=1, blend=1 and
    // src=0.
    std::fprintf(stderr,
                 "[clt-dest] list=%llu hdr_index=%zu hdr=%#x new=%d rm=%d shaded=%d textured=%d "
                 "tri=(%llu,%llu,%llu) bbox=(%.1f,%.1f)-(%.1f,%.1f) area=%.1f ow=[%.5g,%.5g] dbsuper=%#x "
                 "dbuser=%#x discard=%#x dbz=%#x destmask=%#x zbufen=%d zout=%d blend=%d src=%d dbmode=%d "
                 "dbc=%#x dma=%#x dmb=%#x dalu=%#x\n",
                 list, static_cast<size_t>(ex.header_index), ex.header, (ex.header & kVtxNew) ? 1 : 0,
                 (ex.header & kVtxFanOrder) ? 1 : 0, (ex.header & kVtxShaded) ? 1 : 0, textured ? 1 : 0, id[0],
                 id[1], id[2], static_cast<double>(b[0]), static_cast<double>(b[1]), static_cast<double>(b[2]),
                 static_cast<double>(b[3]), static_cast<double>(area), static_cast<double>(ow[0]),
                 static_cast<double>(ow[1]), reg(DBSUPERGENCONTROL), user, reg(DBDISCARDCONTROL), reg(DBZCNTL),
                 user & 0xFu, (user >> 10) & 1u, (user >> 9) & 1u, (user >> 6) & 1u, (user >> 5) & 1u,
                 static_cast<int>(state.mode), reg(DBCONSTCOLOR), reg(DBMULTACNTL), reg(DBMULTBCNTL), reg(DBALUCNTL));
    // Takes the serial from the budget's own count, less one, to tie the three vertex lines to
    // their triangle. The vertex lines are not charged to the budget, so one admitted triangle
    // prints four lines.
    const unsigned n = static_cast<unsigned>(g_dest_budget.printed - 1);
    for (int k = 0; k < 3; ++k)
        std::fprintf(stderr,
                     "[clt-dest-vertex] list=%llu tri=%u id=%llu xy=(%.5g,%.5g) ow=%.8g uv=(%.5g,%.5g) "
                     "rgba=(%.5g,%.5g,%.5g,%.5g)\n",
                     list, n, id[k], static_cast<double>(tv[k].x), static_cast<double>(tv[k].y),
                     static_cast<double>(tv[k].w), static_cast<double>(tv[k].u), static_cast<double>(tv[k].v),
                     static_cast<double>(tv[k].r), static_cast<double>(tv[k].g), static_cast<double>(tv[k].b),
                     static_cast<double>(tv[k].a));
    return true;
}

// ---------------------------------------------------------------------------
// Draw provenance.

void GuestCltInterpreter::draw_prov_note(uint32_t header, bool textured, int32_t width, int32_t height,
                                         const CltVertex* vertices, uint64_t count, const CltDepth& depth,
                                         bool blend) {
    // The early exits run from cheap to costly, and the box is worked out only for a draw that
    // will be printed. Callers pass one triangle at a time, so one line stands for one triangle.
    if (!draw_prov_enabled()) return;
    const CltDiagSwitches& s = clt_diag_switches();
    // 0xFFFFFFFF as the chosen frame means no frame filter. Either filter is enough: a draw is
    // reported when its frame matches or when its texture size matches.
    const bool frame_hit = s.draw_prov_frame != 0xFFFFFFFFu && host_frame_ == s.draw_prov_frame;
    const bool size_hit = draw_prov_serve_matches_packed(s.draw_prov_serve, width, height);
    if (!frame_hit && !size_hit) return;
    if (!vertices || count < 3) return;
    // The cap depends on which filter matched, but both are measured against the same running
    // order number.
    const uint32_t cap = frame_hit ? 4096u : 20000u;
    if (g_prov_order >= cap) {
        if (!g_prov_cap) {
            g_prov_cap = true;
            std::fprintf(stderr, "[draw-prov] cap reached at frame %u " TESSEL_CAP_TAIL, host_frame_);
        }
        return;
    }
    float b[4], ow[2];
    bounds(vertices, count, b, ow);
    std::fprintf(stderr,
                 "[draw-prov] frame=%u order=%u exec=%llu header=%#x tex=%d serve=%dx%d bbox=(%.1f,%.1f)-(%.1f,%.1f) "
                 "ow=[%.5g,%.5g] ztest=%d zwrite=%d zfunc=%#x blend=%d pip=%#x exp=%#x lod0=%#x dbuser=%#x dest=%#x "
                 "stride=%u src=%#x zbase=%#x\n",
                 host_frame_, g_prov_order++, static_cast<unsigned long long>(list_number_), header, textured ? 1 : 0,
                 width, height, static_cast<double>(b[0]), static_cast<double>(b[1]), static_cast<double>(b[2]),
                 static_cast<double>(b[3]), static_cast<double>(ow[0]), static_cast<double>(ow[1]), depth.z_test,
                 depth.z_write, depth.z_control, blend ? 1 : 0, reg(TXTPIPCNTL), reg(TXTEXPTYPE), reg(TXTLODBASE0),
                 reg(DBUSERCONTROL), reg(DBDESTBASEADDR), reg(DBDESTXSTRIDE), reg(DBSRCBASEADDR), reg(DBZBASEADDR));
}

// ---------------------------------------------------------------------------
// Configured-texture draw trace.

void GuestCltInterpreter::config_texture_draw_diag(const char* path, const Texture& t, int32_t cel, uint32_t header,
                                                   const CltVertex* vertices, uint64_t count) {
    // The address comparison comes first, so draws with other textures leave after one integer
    // test, without asking about the switch or touching the counter.
    if (t.source_address != 0x6EB468u || !config_texture_trace_enabled()) return;
    if (!config_texture_trace_admit("draw", &g_config_draw_counter, &g_config_draw_cap)) return;
    const char* resident = "unknown";
    int cache_index = -1;
    // Recognises the texture by its place in memory, not by its contents, so the caller must pass
    // the interpreter's own object. A copy would be reported as unknown with cache index -1.
    if (&t == &textures_.current) {
        resident = "current";
    } else {
        for (size_t i = 0; i < textures_.listed.size(); ++i) {
            if (&textures_.listed[i] == &t) {
                resident = "cache";
                cache_index = static_cast<int>(i);
                break;
            }
        }
    }
    float b[4], ow[2];
    bounds(vertices, count, b, ow);
    std::fprintf(stderr,
                 "[config-texture] stage=draw path=%s exec=%llu host_frame=%u header=%#x resident=%s cache_index=%d "
                 "cel=%d tram=%#x+%#x lod0=%#x wh=%dx%d source=%#x source_span=%#x available=%#x source_hash=%08x "
                 "decoded_rgba_hash=%08x decoded_valid=%d bbox=(%.1f,%.1f)-(%.1f,%.1f) sample=",
                 path ? path : "unknown", static_cast<unsigned long long>(list_number_), host_frame_, header,
                 resident, cache_index, cel, t.tram_base, t.tram_size, reg(TXTLODBASE0), t.width, t.height,
                 t.source_address, t.source_span, t.trace_available, t.source_checksum, t.decoded_checksum,
                 t.decoded_valid ? 1 : 0, static_cast<double>(b[0]), static_cast<double>(b[1]),
                 static_cast<double>(b[2]), static_cast<double>(b[3]));
    // Bounded by both the recorded length and the size of the array. The bytes complete the line
    // begun above, whose format ends in sample= without a line break.
    for (uint32_t i = 0; i < t.trace_sample_len && i < sizeof t.trace_sample; ++i)
        std::fprintf(stderr, "%02x", t.trace_sample[i]);
    std::fprintf(stderr, "\n");
}

// ---------------------------------------------------------------------------
// Selection dump.

void GuestCltInterpreter::sample_destination_first_select() {
    // Reports the contents of a destination once per guest frame, together with the current source
    // surface, by reading both back from the backend.
    const CltDiagSwitches& s = clt_diag_switches();
    const uint32_t dest = reg(DBDESTBASEADDR);
    if (host_frame_ < s.select_dump_from || dest == 0) return;
    const uint64_t frame = clt_guest_frames_started();
    auto& table = select_table();
    for (const auto& k : table)
        if (k.frame == frame && k.dest == dest) return;
    // Once 4096 pairs are stored no further sample is taken in this process, which bounds both the
    // search above and the number of costly read-backs.
    if (table.size() >= 4096) return;
    // Stored before the read-back, so a surface that cannot be read is not tried again within the
    // same frame.
    table.push_back({frame, dest});
    int w = 640, h = 480;
    if (backend_) backend_->get_size(&w, &h);
    bool got_dest = false, got_src = false;
    const uint32_t src = reg(DBSRCBASEADDR);
    unsigned long long dm[3] = {0, 0, 0}, sm[3] = {0, 0, 0};
    unsigned mad = 0;
    // The limits keep n above zero for the divisions below and hold each buffer to at most 4096 *
    // 4096 pixels of four bytes. A backend without its own read-back is not asked; the line is
    // then printed with got_dest=0 and got_src=0.
    if (w >= 1 && w <= 4096 && h >= 1 && h <= 4096 && backend_ &&
        backend_overrides(backend_, BackendSlot::grab_clt_target_rgba)) {
        const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
        std::vector<uint32_t> d(n), sp(n);
        got_dest = backend_->grab_clt_target_rgba(dest, d.data(), w, h);
        if (src != 0) got_src = backend_->grab_clt_target_rgba(src, sp.data(), w, h);
        auto mean = [n](const std::vector<uint32_t>& img, unsigned long long out[3]) {
            unsigned long long sum[3] = {0, 0, 0};
            // Sums the three low bytes of each pixel separately and leaves out the top byte. The
            // means are whole numbers, rounded down.
            for (uint32_t p : img) {
                sum[0] += p & 0xFFu;
                sum[1] += (p >> 8) & 0xFFu;
                sum[2] += (p >> 16) & 0xFFu;
            }
            for (int c = 0; c < 3; ++c) out[c] = sum[c] / n;
        };
        if (got_dest) mean(d, dm);
        if (got_src) mean(sp, sm);
        if (got_dest && got_src) {
            unsigned long long total = 0;
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < 3; ++c) {
                    const int a = static_cast<int>((d[i] >> (8 * c)) & 0xFFu);
                    const int b = static_cast<int>((sp[i] >> (8 * c)) & 0xFFu);
                    total += static_cast<unsigned long long>(std::abs(a - b));
                }
            // The mean absolute difference per channel in hundredths. If all three channels of
            // each pixel differ by 2, total / n is 6 and the result is 6 * 100 / 3 = 200. Dividing
            // by n first drops the fraction: a sum of 1 per pixel gives 33, anything less gives 0.
            mad = static_cast<unsigned>(total / n * 100 / 3);
        }
    }
    std::fprintf(stderr,
                 "[sel-dump] host=%u frame=%llu dest=%#x got_dest=%d dest_mean=%llu,%llu,%llu src=%#x got_src=%d "
                 "src_mean=%llu,%llu,%llu mad=%u\n",
                 host_frame_, static_cast<unsigned long long>(frame), dest, got_dest ? 1 : 0, dm[0], dm[1], dm[2], src,
                 got_src ? 1 : 0, sm[0], sm[1], sm[2], mad);
}

// ---------------------------------------------------------------------------
// Summaries and the snapshot.

void GuestCltInterpreter::dump_summaries_to(std::FILE* out, bool vertex_state_trace, bool census, bool census_too) {
    // Each summary has its own flag in diag_, so it is printed at most once per interpreter
    // however often and in whatever order the callers ask.
    if (vertex_state_trace && !diag_.vs_summary_printed) {
        diag_.vs_summary_printed = true;
        std::fprintf(out,
                     "[te-state-summary] vertices=%llu triangles=%llu reference-divergences=%u first-divergence=%s\n",
                     static_cast<unsigned long long>(diag_.vs_vertices),
                     static_cast<unsigned long long>(diag_.vs_triangles), diag_.vs_divergences,
                     diag_.vs_first_reported ? "reported" : "none");
    }
    if (!census_too || !census || diag_.census_summary_printed) return;
    // Set even when the census is empty, so states gathered after this call do not bring the
    // summary back.
    diag_.census_summary_printed = true;
    for (size_t i = 0; i < diag_.census.size(); ++i)
        clt_print_census_record(out, true, static_cast<uint32_t>(i + 1), diag_.census[i]);
}

void GuestCltInterpreter::dump_te_state_comparison() {
    const CltDiagSwitches& s = clt_diag_switches();
    dump_summaries_to(stderr, s.vertex_state_trace, s.z_census, false);
}

void GuestCltInterpreter::dump_z_census() {
    const CltDiagSwitches& s = clt_diag_switches();
    dump_summaries_to(stderr, s.vertex_state_trace, s.z_census, true);
}

// Builds the JSON text by hand. Registers appear as pairs of byte offset and value, both decimal:
// the value 7 at index 65 gives [260,7]. Zero registers are left out, so a reader must take a
// missing offset as zero.
std::string GuestCltInterpreter::diagnostic_snapshot() const {
    std::string j = "{\"registers\":[";
    bool first = true;
    for (size_t i = 0; i < registers_.size(); ++i) {
        if (registers_[i] == 0) continue;
        if (!first) j += ',';
        first = false;
        j += '[' + std::to_string(i * 4) + ',' + std::to_string(registers_[i]) + ']';
    }
    j += "],\"textures\":[";
    // The role is written without escaping, so it must stay a plain literal with no quotes or
    // backslashes. The casts make the sizes unsigned in the output.
    auto texture = [&j](const char* role, const Texture& t) {
        j += "{\"role\":\"";
        j += role;
        j += "\",\"tram_base\":" + std::to_string(t.tram_base) + ",\"tram_size\":" + std::to_string(t.tram_size) +
             ",\"width\":" + std::to_string(static_cast<uint32_t>(t.width)) +
             ",\"height\":" + std::to_string(static_cast<uint32_t>(t.height)) +
             ",\"source_address\":" + std::to_string(t.source_address) +
             ",\"source_span\":" + std::to_string(t.source_span) +
             ",\"source_checksum\":" + std::to_string(t.source_checksum) +
             ",\"decoded_checksum_valid\":" + (t.decoded_valid ? "true" : "false") +
             ",\"decoded_checksum\":" + std::to_string(t.decoded_checksum) + '}';
    };
    // The current texture is written unconditionally and first, so each later entry can put a
    // comma before itself without a check, even when the list is empty.
    texture("current", textures_.current);
    for (const auto& t : textures_.listed) {
        j += ',';
        texture("cached", t);
    }
    j += ',';
    texture("db_source", db_source_);
    j += "],\"pending_texture_bytes\":" + std::to_string(pending_texture_bytes()) + '}';
    return j;
}

}  // namespace tessel
