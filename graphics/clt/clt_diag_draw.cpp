// Per-instruction and per-draw diagnostics of execute: the vertex-state trace
// with its reference copy, the continuation lines, the detail reject lines,
// list switches, MMDMA order entries and the draw hand-over lines.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "graphics/clt/clt_diag_hooks.h"

namespace tessel {

using namespace te;
using Interp = GuestCltInterpreter;

namespace {

using ull = unsigned long long;

// Process-wide line budgets (main thread only).
CltLineBudget g_te_state_budget;
// This budget and the next three are held to the same unsupported_max cap but count separately, so
// a flood of rejected headers cannot use up the lines meant for texture loads, external branches
// or list switches.
CltLineBudget g_header_budget;
CltLineBudget g_texload_budget;
CltLineBudget g_external_budget;
CltLineBudget g_flow_enter_budget;
// Indexed by draw kind: 0 for an instruction with the new bit, 1 for a continuation. Separate
// counts keep one kind from using up the lines of the other; g_texstate_budget is indexed the same
// way.
CltLineBudget g_accept_budget[2];
CltLineBudget g_texstate_budget[2];
// The two cursor budgets stop without a closing line: clt_diag_handover calls admit on them and
// does not call close_once.
CltLineBudget g_cursor_budget;
CltLineBudget g_cursor_cont_budget;
CltLineBudget g_livery_budget;
CltLineBudget g_dbsrc_budget;

uint32_t rg(const Interp& in, uint16_t address) { return in.register_value(address); }

// Makes the float to double conversion for printf arguments explicit. In clt_te_state_step a
// parameter also called d hides this function, which is why the calls there are written
// ::tessel::d.
double d(float f) { return static_cast<double>(f); }

// Takes a by-value snapshot of the interpreter's slots, so the trace can keep it as the next
// "before" state while the interpreter goes on changing its own.
CltRefVertexState copy_state(const TeVertexState& s) {
    CltRefVertexState r;
    for (int i = 0; i < 3; ++i) {
        r.v[i] = s.slots[i].vertex;
        r.id[i] = s.slots[i].id;
    }
    r.count = s.count;
    r.sort = s.sort;
    return r;
}

// The reference model: a new vertex opens a primitive, the first three fill
// the slots, later ones replace a slot chosen by the sort.
bool reference_step(CltRefVertexState& s, const CltVertex& v, uint64_t id, bool opens, bool fan) {
    // Opening discards whatever the slots held, including a half-filled primitive, so this is also
    // the point where a reference that drifted from the host gets back to a known state.
    if (opens) {
        s = CltRefVertexState{};
        s.v[0] = v;
        s.id[0] = id;
        s.count = 1;
        s.sort = 0;
        return false;
    }
    // The count doubles as the index of the next free slot, so it must be read before it is
    // raised. With count 2 the vertex lands in slot 2, count becomes 3, sort becomes 1 and the
    // first triangle is reported.
    if (s.count < 3) {
        s.v[s.count] = v;
        s.id[s.count] = id;
        s.count += 1;
        if (s.count < 3) return false;
        s.sort = 1;
        return true;
    }
    // With three slots full, the current sort and the fan bit select both the slot to overwrite
    // and the sort for the next vertex. The two other slots stay, so one vertex is enough for a
    // new triangle.
    const CltReplacement r = replacement_for(s.sort, fan);
    s.v[r.slot] = v;
    s.id[r.slot] = id;
    s.sort = r.next_sort;
    return true;
}

// Compares count, sort and the three ids but not the vertex data: two states holding the same ids
// in the same slots are equal even if their coordinates differ.
bool same_state(const CltRefVertexState& a, const CltRefVertexState& b) {
    return a.count == b.count && a.sort == b.sort && a.id[0] == b.id[0] && a.id[1] == b.id[1] &&
           a.id[2] == b.id[2];
}

// Must stay in step with STATE_ARGS: five conversions here, five arguments there, in the same
// order. It is joined into larger format strings as a literal, so a mismatch would shift the
// arguments that follow it.
#define STATE_FMT "(vcnt=%u tsort=%u slots=%llu,%llu,%llu)"
// The argument is expanded five times, so pass a plain variable and not a call or an expression
// with side effects.
#define STATE_ARGS(s) (s).count, static_cast<unsigned>((s).sort), static_cast<ull>((s).id[0]), \
                      static_cast<ull>((s).id[1]), static_cast<ull>((s).id[2])

// Fills b as min x, min y, max x, max y. No vertices give an all-zero box; otherwise the first
// vertex seeds both corners, so (5,7) and (9,3) give (5,3)-(9,7) and zero is not pulled in.
void bbox_of(const CltVertex* v, size_t n, float b[4]) {
    b[0] = b[1] = b[2] = b[3] = 0;
    if (!v || n == 0) return;
    b[0] = b[2] = v[0].x;
    b[1] = b[3] = v[0].y;
    for (size_t i = 1; i < n; ++i) {
        b[0] = std::min(b[0], v[i].x);
        b[1] = std::min(b[1], v[i].y);
        b[2] = std::max(b[2], v[i].x);
        b[3] = std::max(b[3], v[i].y);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Vertex-state trace.

void clt_te_state_step(std::FILE* out, CltDiagInterpState& d, const CltTeStateContext& c,
                       const CltVertex& incoming, const CltRefVertexState& host_after, bool host_emitted,
                       CltLineBudget& budget, uint64_t cap) {
    // The new bit belongs to the whole instruction, but it opens a primitive just at vertex 0.
    // Without the index test, vertices 1 and 2 would each reset the slots and no triangle could
    // form.
    const bool opens = c.index == 0 && (c.header & kVtxNew);
    const bool fan = c.header & kVtxFanOrder;
    // Both "before" states have to be copies taken here, because the step below changes
    // vs_reference in place and vs_host is overwritten after it.
    const CltRefVertexState host_before = d.vs_host;
    const CltRefVertexState ref_before = d.vs_reference;
    // The reference is stepped from the incoming vertex and its own earlier state, without looking
    // at the host result; that independence is what makes the comparison meaningful.
    const bool ref_emitted = reference_step(d.vs_reference, incoming, c.id, opens, fan);
    const CltRefVertexState& ref_after = d.vs_reference;
    // Kept as "host-before" for the following call. That value is thus what the last call stored
    // and not a fresh reading, so the function needs one call per assembled vertex, in order.
    d.vs_host = host_after;
    d.vs_vertices += 1;
    if (host_emitted) d.vs_triangles += 1;
    // Disagreement about whether a triangle came out counts as a divergence too, even when the
    // slots match afterwards.
    const bool diverged = !same_state(host_after, ref_after) || host_emitted != ref_emitted;
    const int is_new = (c.header & kVtxNew) ? 1 : 0, rm = fan ? 1 : 0;
    if (diverged) {
        // The reference is not pulled back to the host after a mismatch, so one slip can raise
        // this total for several vertices in a row, until a vertex opens a new primitive.
        d.vs_divergences += 1;
        // The full report comes once per diagnostic state. It ignores both c.print and the line
        // budget, so the first divergence is shown even if it lies outside the filters or after
        // the cap.
        if (!d.vs_first_reported) {
            d.vs_first_reported = true;
            std::fprintf(out,
                         "[te-state] FIRST PRODUCTION-REFERENCE DIVERGENCE frame=%llu list=%llu hdr_index=%zu "
                         "hdr=%#x vertex=%u id=%llu new=%d rm=%d count=%u\n  reference-before=" STATE_FMT
                         "\n  host-before=" STATE_FMT "\n  reference-after=" STATE_FMT " ready=%d\n  host-after="
                         STATE_FMT " ready=%d\n  incoming=(%.3f,%.3f)\n",
                         static_cast<ull>(c.frame), static_cast<ull>(c.list), static_cast<size_t>(c.hdr_index),
                         c.header, c.index, static_cast<ull>(c.id), is_new, rm, c.count, STATE_ARGS(ref_before),
                         STATE_ARGS(host_before), STATE_ARGS(ref_after), ref_after.count == 3 ? 1 : 0,
                         STATE_ARGS(host_after), host_after.count == 3 ? 1 : 0, ::tessel::d(incoming.x),
                         ::tessel::d(incoming.y));
        }
    }
    // The filter is applied after the stepping and the totals: a vertex that is not printed must
    // still advance both states, or later comparisons would start from stale slots.
    if (!c.print) return;
    if (!budget.admit(cap)) {
        if (budget.close_once(cap))
            std::fprintf(out, "[te-state] cap reached at %u vertices; further entries suppressed\n",
                         static_cast<unsigned>(cap));
        return;
    }
    // Written without a newline, as the triangle parts below may extend the same line; the fputc
    // at the end closes it.
    std::fprintf(out,
                 "[te-state] frame=%llu list=%llu hdr_index=%zu hdr=%#x vertex=%u id=%llu new=%d rm=%d count=%u "
                 "host-before=" STATE_FMT " host-after=" STATE_FMT " reference-before=" STATE_FMT
                 " reference-after=" STATE_FMT " ref-ready=%d incoming=(%.3f,%.3f)%s",
                 static_cast<ull>(c.frame), static_cast<ull>(c.list), static_cast<size_t>(c.hdr_index), c.header,
                 c.index, static_cast<ull>(c.id), is_new, rm, c.count, STATE_ARGS(host_before),
                 STATE_ARGS(host_after), STATE_ARGS(ref_before), STATE_ARGS(ref_after),
                 ref_after.count == 3 ? 1 : 0, ::tessel::d(incoming.x), ::tessel::d(incoming.y),
                 diverged ? " DIVERGENCE" : "");
    if (host_emitted) {
        const CltVertex* v = host_after.v;
        // Half the absolute cross product of the two edges leaving vertex 0. For (0,0), (4,0),
        // (0,3) that is |4*3 - 0*0| * 0.5 = 6. The absolute value drops the winding, and a
        // degenerate triangle shows 0.
        const float area = std::fabs((v[1].x - v[0].x) * (v[2].y - v[0].y) - (v[2].x - v[0].x) * (v[1].y - v[0].y)) *
                           0.5f;
        float b[4];
        bbox_of(v, 3, b);
        std::fprintf(out,
                     " tri=(%llu,%llu,%llu) xy=(%.3f,%.3f),(% .3f,%.3f),(% .3f,%.3f) area=%.3f "
                     "bbox=(%.3f,%.3f)-(%.3f,%.3f)",
                     static_cast<ull>(host_after.id[0]), static_cast<ull>(host_after.id[1]),
                     static_cast<ull>(host_after.id[2]), ::tessel::d(v[0].x), ::tessel::d(v[0].y),
                     ::tessel::d(v[1].x), ::tessel::d(v[1].y), ::tessel::d(v[2].x), ::tessel::d(v[2].y),
                     ::tessel::d(area), ::tessel::d(b[0]), ::tessel::d(b[1]), ::tessel::d(b[2]),
                     ::tessel::d(b[3]));
    }
    // Tested apart from host_emitted, so a line can carry one triangle without the other, which is
    // how a mismatch in emission becomes visible.
    if (ref_emitted)
        std::fprintf(out, " ref-tri=(%llu,%llu,%llu)", static_cast<ull>(ref_after.id[0]),
                     static_cast<ull>(ref_after.id[1]), static_cast<ull>(ref_after.id[2]));
    std::fputc('\n', out);
}

// Reads the interpreter's slots as they are now and passes them on as the state after this vertex,
// so it has to run once the vertex has been placed and before the next one is.
void clt_diag_te_state(Interp& in, Interp::ExecState& ex, uint32_t header, uint32_t index, uint64_t id,
                       uint32_t count, const CltVertex& incoming, bool emitted) {
    const CltDiagSwitches& s = clt_diag_switches();
    CltTeStateContext c;
    c.frame = clt_guest_frames_started();
    c.list = in.list_number();
    c.hdr_index = ex.header_index;
    c.header = header;
    c.index = index;
    c.id = id;
    c.count = count;
    // Printing starts at list vertex_state_from and goes on for later lists. A vertex_state_header
    // of 0 matches any header; another value must equal the whole header word.
    c.print = in.list_number() >= s.vertex_state_from && (s.vertex_state_header == 0 || s.vertex_state_header == header);
    // Called even when c.print is false, since the reference has to see the vertices that are
    // filtered out of the output.
    clt_te_state_step(stderr, in.diag_state(), c, incoming, copy_state(in.vertex_state()), emitted,
                      g_te_state_budget, s.vertex_state_max);
}

void clt_diag_continuation(std::FILE* out, uint32_t header, uint32_t count, size_t triangles, const CltVertex& first) {
    // The fan bit picks the tag as well as the fan= value, so "[fan-cont]" goes with fan=1 and
    // "[strip-cont]" with fan=0.
    const bool fan = header & kVtxFanOrder;
    std::fprintf(out, "%s header=%#x count=%u fan=%d triangles=%zu new=(%f,%f)\n",
                 fan ? "[fan-cont]" : "[strip-cont]", header, count, fan ? 1 : 0, triangles, d(first.x),
                 d(first.y));
}

// ---------------------------------------------------------------------------
// Detail reject lines and list switches.

void clt_diag_reject_header(Interp& in, Interp::ExecState& ex, bool point) {
    const uint64_t cap = clt_diag_switches().unsupported_max;
    const ull frame = clt_guest_frames_started();
    // The budget is asked before the list words and registers are read, so a rejected header past
    // the cap costs little; close_once guards the single closing line.
    if (!g_header_budget.admit(cap)) {
        if (g_header_budget.close_once(cap))
            std::fprintf(stderr, "[clt-reject] cap reached at frame %llu " TESSEL_CAP_TAIL, frame);
        return;
    }
    // The innermost list frame, which is the one header_index and cursor are used against. There
    // must be at least one frame on the stack here.
    const CltListFrame& f = ex.frames.back();
    if (point) {
        uint32_t w[3] = {0, 0, 0};
        // Collects the three words after the header and leaves 0 for those beyond the list. With
        // the header at index 10 of a 12-word list, w1 is word 11 and w2 and w3 stay 0, which
        // looks the same as real zero words; compare hdr_index with words= to tell them apart.
        for (uint64_t i = 0; i < 3; ++i)
            if (ex.header_index + 1 + i < f.count) w[i] = f.words[ex.header_index + 1 + i];
        std::fprintf(stderr,
                     "[clt-reject] point-type header=%#x hdr_index=%zu cursor=%zu words=%zu w1=%#x w2=%#x w3=%#x "
                     "list=%llu frame=%llu\n",
                     ex.header, static_cast<size_t>(ex.header_index), static_cast<size_t>(ex.cursor),
                     static_cast<size_t>(f.count), w[0], w[1], w[2], static_cast<ull>(in.list_number()), frame);
    } else {
        // For an unknown type the following words are not dumped; the line shows the register
        // state in force instead.
        std::fprintf(stderr,
                     "[clt-reject] unknown-type header=%#x hdr_index=%zu words=%zu dbuser=%#x discard=%#x tab=%#x "
                     "exptype=%#x list=%llu frame=%llu\n",
                     ex.header, static_cast<size_t>(ex.header_index), static_cast<size_t>(f.count),
                     rg(in, DBUSERCONTROL), rg(in, DBDISCARDCONTROL), rg(in, TXTTABCNTL), rg(in, TXTEXPTYPE),
                     static_cast<ull>(in.list_number()), frame);
    }
}

void clt_diag_texture_load_failed(Interp& in, Interp::ExecState&) {
    const uint64_t cap = clt_diag_switches().unsupported_max;
    if (!g_texload_budget.admit(cap)) {
        if (g_texload_budget.close_once(cap)) std::fprintf(stderr, "[clt-reject] cap reached " TESSEL_CAP_TAIL);
        return;
    }
    // The values are read from the registers at the time of the call, so the hook must run before
    // later register writes replace those of the failed load.
    std::fprintf(stderr,
                 "[clt-reject] texture-load dccntl=%#x ld_cntl=%#x src=%#x dst=%#x count=%#x uvmax=%#x exptype=%#x "
                 "list=%llu frame=%llu\n",
                 rg(in, TXTREG6434), rg(in, TXTLDCNTL), rg(in, TXTLDSRCADDR), rg(in, TXTLODBASE0), rg(in, TXTCOUNT),
                 rg(in, TXTUVMAX), rg(in, TXTEXPTYPE), static_cast<ull>(in.list_number()),
                 static_cast<ull>(clt_guest_frames_started()));
}

void clt_diag_flow_external(Interp& in, Interp::ExecState& ex, uint32_t target) {
    const uint64_t cap = clt_diag_switches().unsupported_max;
    const ull list = in.list_number();
    if (!g_external_budget.admit(cap)) {
        if (g_external_budget.close_once(cap))
            std::fprintf(stderr, "[clt-reject] cap reached at list %llu " TESSEL_CAP_TAIL, list);
        return;
    }
    const CltListFrame& f = ex.frames.back();
    // Reads one list word, or 0 outside the list. The index is signed because the caller goes back
    // from the cursor: at cursor 1, c - 3 is -2, which would wrap to a huge value if unsigned. The
    // sign test must come before the cast.
    auto word = [&](int64_t i) -> uint32_t {
        return i >= 0 && static_cast<uint64_t>(i) < f.count ? f.words[i] : 0u;
    };
    const int64_t c = static_cast<int64_t>(ex.cursor);
    // Tests whether the branch target lies in the bytes of the current list, at four bytes per
    // word. A base of 0x1000 with 16 words covers 0x1000 to 0x103f. The sum is done in 64 bits so
    // that a list near the top of the address range does not wrap.
    const bool in_list = target >= f.base && uint64_t{target} < uint64_t{f.base} + 4 * f.count;
    // valid= says just that the target is word aligned, not that it can be reached. prev= ends at
    // the word right before the cursor and next= starts at the cursor itself.
    std::fprintf(stderr,
                 "[clt-reject] clt-flow-external list=%llu frame=%llu base=%#x words=%zu cursor=%zu data=%#x "
                 "valid=%d in_list=%d frames=%zu prev=%08x %08x %08x next=%08x %08x %08x\n",
                 list, static_cast<ull>(clt_guest_frames_started()), f.base, static_cast<size_t>(f.count),
                 static_cast<size_t>(ex.cursor), target, (target & 3u) == 0 ? 1 : 0, in_list ? 1 : 0,
                 ex.frames.size(), word(c - 3), word(c - 2), word(c - 1), word(c), word(c + 1), word(c + 2));
}

void clt_diag_flow_enter(Interp& in, Interp::ExecState& ex, uint32_t from) {
    const uint64_t cap = clt_diag_switches().unsupported_max;
    const ull list = in.list_number();
    if (!g_flow_enter_budget.admit(cap)) {
        if (g_flow_enter_budget.close_once(cap))
            std::fprintf(stderr, "[clt-flow-enter] cap reached at list %llu " TESSEL_CAP_TAIL, list);
        return;
    }
    // The frame on top of the stack is reported as the list being entered, so the switch must
    // already be done when this hook is called; the origin is known here through the from argument
    // alone.
    const CltListFrame& f = ex.frames.back();
    uint32_t head[4] = {0, 0, 0, 0};
    // Shows up to four words from the cursor on, not from the start of the list, as a branch may
    // land in its middle. Words past the end stay 0.
    for (uint64_t i = 0; i < 4; ++i)
        if (ex.cursor + i < f.count) head[i] = f.words[ex.cursor + i];
    std::fprintf(stderr,
                 "[clt-flow-enter] list=%llu frame=%llu from=%#x into=%#x words=%zu at=%zu head=%08x %08x %08x "
                 "%08x\n",
                 list, static_cast<ull>(clt_guest_frames_started()), from, f.base, static_cast<size_t>(f.count),
                 static_cast<size_t>(ex.cursor), head[0], head[1], head[2], head[3]);
}

void clt_diag_exptype_use(Interp& in, bool ok) {
    const CltTextureState& ts = in.texture_state();
    MmdmaOrderEntry e;
    e.list = in.list_number();
    e.is_use = true;
    e.ld_cntl = rg(in, TXTLDCNTL);
    e.src = rg(in, TXTLDSRCADDR);
    e.count = rg(in, TXTCOUNT);
    // The destination is the one remembered in the texture state for the armed load, whereas the
    // neighbouring fields are read from the registers as they stand at this write.
    e.dst = ts.mmdma_load_dst;
    e.exptype = rg(in, TXTEXPTYPE);
    e.uvmax = rg(in, TXTUVMAX);
    e.blob_base = rg(in, TXTLDSRCADDR);
    e.blob_bytes = ts.mmdma_blob.size();
    e.ok = ok ? 1 : 0;
    log_mmdma_order_entry(e);
}

// ---------------------------------------------------------------------------
// Draw hand-over lines.

void clt_diag_texstate_reject(Interp& in, Interp::ExecState& ex, bool is_new, uint32_t cel, int32_t width,
                              int32_t height) {
    const CltDiagSwitches& s = clt_diag_switches();
    // Tallied before the draw_diag and frame tests, so that refusals are counted even when their
    // lines are switched off, too early or over the cap.
    if (s.livery_draw) livery_tally_note_texreject();
    const ull frame = clt_guest_frames_started();
    if (!s.draw_diag || frame < s.draw_diag_from) return;
    // Kept apart from the accept budgets although accept_max limits both, so refused draws do not
    // eat into the lines for accepted ones.
    CltLineBudget& b = g_texstate_budget[is_new ? 0 : 1];
    if (!b.admit(s.accept_max)) {
        if (b.close_once(s.accept_max))
            std::fprintf(stderr, "[clt-reject-texstate] cap reached at frame %llu " TESSEL_CAP_TAIL, frame);
        return;
    }
    const auto& store = in.textures();
    // cont= is the inverse of is_new, and enable= is bit 13 of TXTADDRCNTL: a register value of
    // 0x2000 prints 1.
    std::fprintf(stderr,
                 "[clt-reject-texstate] cont=%d cel=%d enable=%d w=%d h=%d in_span=%d pending=%d lod_base0=%#x "
                 "lod1=%#x lod2=%#x lod3=%#x tram_base=%#x tram_size=%#x ld_cntl=%#x exp=%#x header=%#x tab=%#x\n",
                 is_new ? 0 : 1, static_cast<int>(cel), (rg(in, TXTADDRCNTL) >> 13) & 1, width, height,
                 in.in_texture_span(rg(in, TXTLODBASE0)) ? 1 : 0, in.texture_state().mmdma_pending ? 1 : 0,
                 rg(in, TXTLODBASE0), rg(in, TXTLODBASE1), rg(in, TXTLODBASE2), rg(in, TXTLODBASE3),
                 store.tram_base, store.tram_bytes, rg(in, TXTLDCNTL), rg(in, TXTEXPTYPE), ex.header,
                 rg(in, TXTTABCNTL));
}

namespace {

// Mean colour, mean texture coordinates and the coordinate range of one instruction's vertices.
// The zero defaults are what gets printed for a draw without vertices.
struct VertexStats {
    float rgba[4] = {0, 0, 0, 0};
    float uv[2] = {0, 0};
    float umin = 0, umax = 0, vmin = 0, vmax = 0;
};

VertexStats stats_of(const CltVertex* v, size_t n) {
    VertexStats s;
    if (!v || n == 0) return s;
    // The range is seeded from the first vertex and not from the zero defaults; otherwise u values
    // from 5 to 9 would be reported as 0 to 9.
    s.umin = s.umax = v[0].u;
    s.vmin = s.vmax = v[0].v;
    // Starts at vertex 0, unlike bbox_of, because the sums need the first vertex as well; for the
    // minima and maxima that repeat is harmless.
    for (size_t i = 0; i < n; ++i) {
        s.rgba[0] += v[i].r;
        s.rgba[1] += v[i].g;
        s.rgba[2] += v[i].b;
        s.rgba[3] += v[i].a;
        s.uv[0] += v[i].u;
        s.uv[1] += v[i].v;
        s.umin = std::min(s.umin, v[i].u);
        s.umax = std::max(s.umax, v[i].u);
        s.vmin = std::min(s.vmin, v[i].v);
        s.vmax = std::max(s.vmax, v[i].v);
    }
    // n cannot be 0 here because of the early return, so the divisions are sound. Red values 0,
    // 0.5 and 1 sum to 1.5 and give a mean of 0.5.
    const float k = static_cast<float>(n);
    for (float& c : s.rgba) c /= k;
    s.uv[0] /= k;
    s.uv[1] /= k;
    return s;
}

void print_accept(Interp& in, Interp::ExecState& ex, bool is_new, const Interp::DrawPlan& plan, bool blend,
                  const CltDepth& depth, const CltVertex* v, size_t n) {
    // May be null for a plan without a resolved texture, so the fields taken from it below fall
    // back to 0 instead of being dereferenced.
    const Interp::Texture* t = plan.texture;
    const VertexStats st = stats_of(v, n);
    // Gives the ow= and v0= fields a default vertex to read when the draw has no vertices.
    const CltVertex v0 = (v && n) ? v[0] : CltVertex{};
    const auto& store = in.textures();
    const int armed = store.armed ? 1 : 0;
    const int sdecl = (t && t->has_ssb_mask) ? 1 : 0;
    const int dec_w = t ? t->width : 0, dec_h = t ? t->height : 0;
    const unsigned pub = t ? t->cel : 0u;
    const int staged = in.texture_state().mmdma_pending ? 1 : 0;
    // The two lines share their fields up to tint= but differ after it: the new form adds the
    // depth test and write state, the continuation form adds mean alpha and the u and v ranges.
    // Arguments must be changed together with the format of the same branch.
    if (is_new) {
        std::fprintf(stderr,
                     "[clt-accept] cont=0 dbuser=%#x lod0=%#x lod1=%#x serve_base=%#x serve_size=%#x serve_wh=%dx%d "
                     "armed=%d sdecl=%d dec=%dx%d pub=%u staged=%d tab=%#x pip=%#x uvmax=%#x uvmask=%#x addr=%#x "
                     "ldctl=%#x count=%#x c2=%#x c3=%#x exp=%#x escnl=%#x ow=%.4g tint=(%.2f,%.2f,%.2f) "
                     "vrgb=(%.2f,%.2f,%.2f) uvmean=(%.1f,%.1f) blend=%d ztest=%d zwrite=%d header=%#x "
                     "v0=(%.1f,%.1f)\n",
                     rg(in, DBUSERCONTROL), rg(in, TXTLODBASE0), rg(in, TXTLODBASE1), t ? t->tram_base : 0u,
                     t ? t->tram_size : 0u, plan.width, plan.height, armed, sdecl, dec_w, dec_h, pub, staged,
                     rg(in, TXTTABCNTL), rg(in, TXTPIPCNTL), rg(in, TXTUVMAX), rg(in, TXTUVMASK),
                     rg(in, TXTLDSRCADDR), rg(in, TXTLDCNTL), rg(in, TXTCOUNT), rg(in, TXTCONST2), rg(in, TXTCONST3),
                     rg(in, TXTEXPTYPE), rg(in, TXTREG6438), d(v0.w), d(plan.tint_rgb[0]), d(plan.tint_rgb[1]),
                     d(plan.tint_rgb[2]), d(st.rgba[0]), d(st.rgba[1]), d(st.rgba[2]), d(st.uv[0]), d(st.uv[1]),
                     blend ? 1 : 0, depth.z_test, depth.z_write, ex.header, d(v0.x), d(v0.y));
    } else {
        std::fprintf(stderr,
                     "[clt-accept] cont=1 dbuser=%#x lod0=%#x lod1=%#x serve_base=%#x serve_size=%#x serve_wh=%dx%d "
                     "armed=%d sdecl=%d dec=%dx%d pub=%u staged=%d tab=%#x pip=%#x uvmax=%#x uvmask=%#x addr=%#x "
                     "ldctl=%#x count=%#x c2=%#x c3=%#x exp=%#x escnl=%#x ow=%.4g tint=(%.2f,%.2f,%.2f) "
                     "vrgba=(%.2f,%.2f,%.2f,%.2f) uvmean=(%.1f,%.1f) uvx=[%.1f,%.1f] uvy=[%.1f,%.1f] blend=%d "
                     "header=%#x v0=(%.1f,%.1f)\n",
                     rg(in, DBUSERCONTROL), rg(in, TXTLODBASE0), rg(in, TXTLODBASE1), t ? t->tram_base : 0u,
                     t ? t->tram_size : 0u, plan.width, plan.height, armed, sdecl, dec_w, dec_h, pub, staged,
                     rg(in, TXTTABCNTL), rg(in, TXTPIPCNTL), rg(in, TXTUVMAX), rg(in, TXTUVMASK),
                     rg(in, TXTLDSRCADDR), rg(in, TXTLDCNTL), rg(in, TXTCOUNT), rg(in, TXTCONST2), rg(in, TXTCONST3),
                     rg(in, TXTEXPTYPE), rg(in, TXTREG6438), d(v0.w), d(plan.tint_rgb[0]), d(plan.tint_rgb[1]),
                     d(plan.tint_rgb[2]), d(st.rgba[0]), d(st.rgba[1]), d(st.rgba[2]), d(st.rgba[3]), d(st.uv[0]),
                     d(st.uv[1]), d(st.umin), d(st.umax), d(st.vmin), d(st.vmax), blend ? 1 : 0, ex.header, d(v0.x),
                     d(v0.y));
    }
}

void livery_draw(Interp& in, Interp::ExecState& ex, bool is_new, const Interp::DrawPlan& plan, bool blend,
                 const CltDepth& depth, const CltVertex* v, size_t n) {
    const CltDiagSwitches& s = clt_diag_switches();
    const ull frame = clt_guest_frames_started();
    // Limits the hook to textured draws whose planned size is exactly 192x112. At least three
    // vertices are required because the line further down reads v[0], v[1] and v[2] directly.
    if (!plan.textured || plan.width != 192 || plan.height != 112 || frame < s.livery_draw_from || !v || n < 3)
        return;
    float b[4];
    bbox_of(v, n, b);
    CltLiveryTally& tally = clt_livery_tally();
    // The tally is updated ahead of the line budget, so its totals keep growing after the printed
    // lines have stopped.
    tally.draws += 1;
    // Counts a draw when its whole box fits in 640x480, edges included. A box from (600,100) to
    // (650,200) is partly visible but not counted, since 650 is over 640.
    if (b[0] >= 0 && b[1] >= 0 && b[2] <= 640 && b[3] <= 480) tally.onscreen += 1;
    const int32_t cel = static_cast<int32_t>(plan.cel);
    const uint32_t lod0 = rg(in, TXTLODBASE0);
    // A pair is the cel together with the TXTLODBASE0 value, so one cel seen with two register
    // values makes two entries.
    const bool known = std::any_of(tally.cels.begin(), tally.cels.end(),
                                   [&](const CltLiveryTally::CelLod& c) { return c.cel == cel && c.lod == lod0; });
    // The list stops growing at 16 entries, which bounds the search above. From then on pairs
    // stays at 16, so read that number as "16 or more".
    if (!known && tally.cels.size() < 16) {
        tally.cels.push_back({cel, lod0});
        tally.pairs = static_cast<uint32_t>(tally.cels.size());
    }
    if (!g_livery_budget.admit(s.livery_draw_max)) {
        if (g_livery_budget.close_once(s.livery_draw_max))
            std::fprintf(stderr, "[livery-draw] cap reached at %u entries; further entries suppressed\n",
                         static_cast<unsigned>(s.livery_draw_max));
        return;
    }
    const VertexStats st = stats_of(v, n);
    const Interp::Texture* t = plan.texture;
    std::fprintf(stderr,
                 "[livery-draw] frame=%llu list=%llu path=%s cel=%d tram=%#x+%#x lod0=%#x wh=%dx%d dbuser=%#x "
                 "dbc=%#x dma=%#x dmb=%#x dalu=%#x discard=%#x tab=%#x pip=%#x exp=%#x rgb=(%.2f,%.2f,%.2f) a=%.2f "
                 "uv=((%.1f,%.1f),(%.1f,%.1f),(%.1f,%.1f)) bbox=(%.1f,%.1f)-(%.1f,%.1f) blend=%d ztest=%d zwrite=%d "
                 "ow=(%.5g,%.5g,%.5g) hdr=%#x\n",
                 frame, static_cast<ull>(in.list_number()), is_new ? "new" : "cont", cel, t ? t->tram_base : 0u,
                 t ? t->tram_size : 0u, lod0, plan.width, plan.height, rg(in, DBUSERCONTROL), rg(in, DBCONSTCOLOR),
                 rg(in, DBMULTACNTL), rg(in, DBMULTBCNTL), rg(in, DBALUCNTL), rg(in, DBDISCARDCONTROL),
                 rg(in, TXTTABCNTL), rg(in, TXTPIPCNTL), rg(in, TXTEXPTYPE), d(st.rgba[0]), d(st.rgba[1]),
                 d(st.rgba[2]), d(st.rgba[3]), d(v[0].u), d(v[0].v), d(v[1].u), d(v[1].v), d(v[2].u), d(v[2].v),
                 d(b[0]), d(b[1]), d(b[2]), d(b[3]), blend ? 1 : 0, depth.z_test, depth.z_write, d(v[0].w),
                 d(v[1].w), d(v[2].w), ex.header);
}

}  // namespace

void clt_diag_handover(Interp& in, Interp::ExecState& ex, uint32_t header, const Interp::DrawPlan& plan, bool blend,
                       const CltDepth& depth, const CltVertex* vertices, size_t count, size_t triangles) {
    const CltDiagSwitches& s = clt_diag_switches();
    const bool is_new = header & kVtxNew;
    const auto& store = in.textures();
    // Both ends are included. The window applies to the two cursor lines; the accept, livery and
    // configured-texture lines below do not depend on it.
    const bool cursor_window = ex.header_index >= 700 && ex.header_index <= 19000;
    if (s.draw_cursor && cursor_window) {
        if (is_new) {
            // The cap for new draws is fixed at 512, while continuations take theirs from
            // draw_cursor_max.
            if (g_cursor_budget.admit(512))
                std::fprintf(stderr,
                             "[clt-cursor] list=%llu hdr_index=%zu hdr=%#x textured=%d cel=%d tri=%zu pending=%d "
                             "texture=%d tram=%#x+%#x\n",
                             static_cast<ull>(in.list_number()), static_cast<size_t>(ex.header_index), header,
                             plan.textured ? 1 : 0, static_cast<int>(plan.cel), triangles, store.loaded ? 1 : 0,
                             static_cast<int>(store.current.cel), store.tram_base, store.tram_bytes);
        } else if ((s.draw_list == UINT64_MAX || s.draw_list == in.list_number()) &&
                   g_cursor_cont_budget.admit(s.draw_cursor_max)) {
            // textured= is the bit in the header and effective= is what the draw plan decided, so
            // the two differ when the plan did not follow the header. The list filter, where
            // UINT64_MAX matches any list, is tested before admit, so draws of other lists do not
            // use up the budget.
            std::fprintf(stderr,
                         "[clt-cursor-cont] list=%llu hdr_index=%zu hdr=%#x textured=%d effective=%d cel=%d "
                         "pending=%d current=%d tram=%#x+%#x enable=%d tab=%#x lod0=%#x\n",
                         static_cast<ull>(in.list_number()), static_cast<size_t>(ex.header_index), header,
                         (header & kVtxTextured) ? 1 : 0, plan.textured ? 1 : 0, static_cast<int>(plan.cel),
                         store.loaded ? 1 : 0, static_cast<int>(store.current.cel), store.tram_base,
                         store.tram_bytes, (rg(in, TXTADDRCNTL) >> 13) & 1, rg(in, TXTTABCNTL), rg(in, TXTLODBASE0));
        }
    }
    // Untextured draws are left out before the budget is touched, so accept_max counts textured
    // draws from frame draw_diag_from on.
    if (s.draw_diag && plan.textured && clt_guest_frames_started() >= s.draw_diag_from) {
        CltLineBudget& b = g_accept_budget[is_new ? 0 : 1];
        if (b.admit(s.accept_max)) {
            print_accept(in, ex, is_new, plan, blend, depth, vertices, count);
        } else if (b.close_once(s.accept_max)) {
            std::fprintf(stderr, "[clt-accept] cap reached at frame %llu " TESSEL_CAP_TAIL,
                         static_cast<ull>(clt_guest_frames_started()));
        }
    }
    // Independent of draw_diag: it has its own switch, start frame and budget, and gets the draw
    // even after the accept lines have hit their cap.
    if (s.livery_draw) livery_draw(in, ex, is_new, plan, blend, depth, vertices, count);
    // The pointer is checked along with the textured flag because the call dereferences it.
    if (s.config_texture_trace && plan.textured && plan.texture)
        in.config_texture_draw_diag(is_new ? "new" : "cont", *plan.texture, static_cast<int32_t>(plan.cel), header,
                                    vertices, count);
}

void clt_diag_dbsrc(Interp& in, Interp::ExecState& ex, const CltVertex* vertices, size_t count) {
    const uint64_t cap = 64;
    if (!g_dbsrc_budget.admit(cap)) {
        if (g_dbsrc_budget.close_once(cap))
            std::fprintf(stderr, "[clt-dbsrc] cap reached at n=%u " TESSEL_CAP_TAIL, static_cast<unsigned>(cap));
        return;
    }
    // Taken after admission and reduced by one, so the numbering starts at 0. It relies on admit
    // having already counted this line in printed.
    const unsigned n = static_cast<unsigned>(g_dbsrc_budget.printed - 1);
    const uint32_t base = rg(in, DBSRCBASEADDR);
    // Keeps the low 11 bits, so the stride is at most 2047 pixels: a register value of 0x1280
    // gives 0x280, or 640.
    const uint32_t stride = rg(in, DBSRCXSTRIDE) & 0x7FFu;
    // A base of 0 is treated as no source and skips the lookup. The empty result then has no data,
    // and the line shows snap=0, bytes=0 and zero pixels.
    const CltFoundMemory found = base ? find_memory(ex.memory, base, 2) : CltFoundMemory{};
    // Four 16-bit pixels at the start of a source row, 0 where not held.
    auto row = [&](uint32_t r, uint32_t out[4]) {
        for (uint32_t i = 0; i < 4; ++i) {
            // Byte offset of the pixel at two bytes each. Row 40, pixel 1 with a stride of 640 is
            // (25600 + 1) * 2 = 51202.
            const uint64_t off = (uint64_t{r} * stride + i) * 2;
            // Both bytes must lie within the available range before either is read. The first byte
            // is the high one, so 0x12 followed by 0x34 prints as 1234.
            out[i] = found.data && off + 2 <= found.available ? (uint32_t{found.data[off]} << 8) | found.data[off + 1]
                                                              : 0u;
        }
    };
    uint32_t r40[4], r216[4];
    // Two rows far apart are sampled, so a source that is filled in its upper part but not further
    // down shows up as row40 with data and row216 with zeros.
    row(40, r40);
    row(216, r216);
    float b[4];
    bbox_of(vertices, count, b);
    std::fprintf(stderr,
                 "[clt-dbsrc] n=%u base=%#x stride=%u snap=%u bytes=%zu quad=(%.1f,%.1f)-(%.1f,%.1f) "
                 "row40=%04x.%04x.%04x.%04x row216=%04x.%04x.%04x.%04x\n",
                 n, base, stride, found.data ? 1u : 0u, static_cast<size_t>(found.data ? found.available : 0),
                 d(b[0]), d(b[1]), d(b[2]), d(b[3]), r40[0], r40[1], r40[2], r40[3], r216[0], r216[1], r216[2],
                 r216[3]);
}

// Looks at the extent and not the position, so a box from x = -1024 to 1024 qualifies while one
// from 0 to 2047.5 does not. If a coordinate is NaN, the comparison that uses it is false.
bool clt_dest_giant(float min_x, float min_y, float max_x, float max_y) {
    return max_x - min_x >= 2048.0f || max_y - min_y >= 2048.0f;
}

}  // namespace tessel
