// Per-draw and per-instruction diagnostics of execute. Each hook is called
// only while its switch is on and prints lines; none changes what is drawn.
#pragma once

#include <cstdint>
#include <cstdio>

#include "graphics/clt/clt_diag.h"
#include "graphics/clt/clt_exec_state.h"
#include "graphics/clt/guest_clt_interpreter.h"

namespace tessel {

// Vertex-state trace: what one traced vertex is printed with.
struct CltTeStateContext {
    uint64_t frame = 0;
    uint64_t list = 0;
    uint64_t hdr_index = 0;
    uint32_t header = 0;
    uint32_t index = 0;  // vertex within the instruction
    uint64_t id = 0;
    uint32_t count = 0;  // vertices of the instruction
    bool print = false;  // the list and header filters admit this vertex
};

// Steps the reference copy in `d` with the incoming vertex, compares it with
// the real state after the same vertex (`host_after`), updates the totals and
// prints the "[te-state]" line (within `budget` of `cap` lines) and the first
// divergence report.
void clt_te_state_step(std::FILE* out, CltDiagInterpState& d, const CltTeStateContext& c,
                       const CltVertex& incoming, const CltRefVertexState& host_after, bool host_emitted,
                       CltLineBudget& budget, uint64_t cap);

// The vertex-state trace for one vertex just assembled by the interpreter.
void clt_diag_te_state(GuestCltInterpreter& in, GuestCltInterpreter::ExecState& ex, uint32_t header,
                       uint32_t index, uint64_t id, uint32_t count, const CltVertex& incoming, bool emitted);

// "[strip-cont]" / "[fan-cont]" for an instruction without the new bit.
void clt_diag_continuation(std::FILE* out, uint32_t header, uint32_t count, size_t triangles, const CltVertex& first);

// "[clt-reject]" detail lines of rejected headers, texture loads and external
// branches, and "[clt-flow-enter]" on a switch into another list.
void clt_diag_reject_header(GuestCltInterpreter& in, GuestCltInterpreter::ExecState& ex, bool point);
void clt_diag_texture_load_failed(GuestCltInterpreter& in, GuestCltInterpreter::ExecState& ex);
void clt_diag_flow_external(GuestCltInterpreter& in, GuestCltInterpreter::ExecState& ex, uint32_t target);
void clt_diag_flow_enter(GuestCltInterpreter& in, GuestCltInterpreter::ExecState& ex, uint32_t from);

// The MMDMA order entry of a TXTEXPTYPE write while an MMDMA block is armed.
void clt_diag_exptype_use(GuestCltInterpreter& in, bool ok);

// A textured draw refused for its texture state ("[clt-reject-texstate]" and
// the livery tally).
void clt_diag_texstate_reject(GuestCltInterpreter& in, GuestCltInterpreter::ExecState& ex, bool is_new,
                              uint32_t cel, int32_t width, int32_t height);

// The draw handed over: "[clt-cursor]", "[clt-cursor-cont]", "[clt-accept]",
// "[livery-draw]" and the configured-texture draw line. `vertices` are the
// instruction's vertices.
void clt_diag_handover(GuestCltInterpreter& in, GuestCltInterpreter::ExecState& ex, uint32_t header,
                       const GuestCltInterpreter::DrawPlan& plan, bool blend, const CltDepth& depth,
                       const CltVertex* vertices, size_t count, size_t triangles);

// "[clt-dbsrc]" for a destination-blender source just bound.
void clt_diag_dbsrc(GuestCltInterpreter& in, GuestCltInterpreter::ExecState& ex, const CltVertex* vertices,
                    size_t count);

// True when any per-draw hook of clt_diag_handover would print.
inline bool clt_diag_handover_on(const CltDiagSwitches& s) {
    return s.draw_cursor || s.draw_diag || s.livery_draw || s.config_texture_trace;
}

// "[clt-dest]" and its "[clt-dest-vertex]" lines for one drawn triangle;
// false once the line budget is spent.
bool clt_diag_dest_triangle(const GuestCltInterpreter& in, GuestCltInterpreter::ExecState& ex, const CltVertex* tri,
                            const unsigned long long id[3], bool textured, const CltBlendState& state);

// True when a texture-state refusal is reported (draw lines or livery tally).
inline bool clt_diag_texstate_on(const CltDiagSwitches& s) { return s.draw_diag || s.livery_draw; }

// A very large bounding box for M2_CLT_DEST_GIANT_ONLY: 2048 guest pixels or
// more in either direction.
bool clt_dest_giant(float min_x, float min_y, float max_x, float max_y);

}  // namespace tessel
