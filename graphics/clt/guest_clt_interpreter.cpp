// The execute loop: list decoding, register writes and their immediate
// effects, the instruction register, the flow stack across lists, vertex
// decoding and primitive assembly.
#include "graphics/clt/guest_clt_interpreter.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "graphics/renderer_backend.h"
#include "graphics/clt/clt_diag_hooks.h"
#include "graphics/clt/clt_exec_state.h"
#include "base/env_switch.h"

namespace tessel {

using namespace te;

namespace {

// Indexed by the current sort (1 to 6), each entry gives the slot the next vertex replaces and the
// sort that follows. Entry 0 is a filler. Starting at sort 1, strip order replaces slots 0, 1, 2
// through sorts 4, 2 and back to 1. Sorts 3, 6 and 5 form a second closed cycle, which a strip
// enters when it continues after fan order left sort 3.
constexpr CltReplacement kStrip[7] = {{0, 0}, {0, 4}, {2, 1}, {0, 6}, {1, 2}, {1, 3}, {2, 5}};
constexpr CltReplacement kFan[7] = {{0, 0}, {1, 3}, {0, 6}, {2, 1}, {2, 5}, {0, 4}, {1, 2}};

// Words per vertex for each combination of the shaded (bit 0), textured
// (bit 1) and perspective (bit 2) flags of a vertex header.
constexpr uint32_t kVertexWords[8] = {2, 6, 4, 8, 3, 7, 5, 9};

// No word is a NaN or an infinity. An all-ones exponent is the one value
// whose exponent field plus one reaches bit 31, so every word adds one AND,
// one ADD and one OR to a reduction the compiler runs four words at a time.
bool all_finite(const uint32_t* words, uint64_t count) {
    // Worked example: infinity is 0x7F800000, and adding 0x00800000 gives 0x80000000, so bit 31 is
    // set. The largest finite exponent gives 0x7F000000 + 0x00800000 = 0x7F800000, which leaves
    // bit 31 clear. The sign bit is masked off first, so negative values cannot trip the test. A
    // count of 0 passes.
    uint32_t carry = 0;
    for (uint64_t i = 0; i < count; ++i) carry |= (words[i] & 0x7F800000u) + 0x00800000u;
    return (carry & 0x80000000u) == 0;
}

// What a run of vertices takes from the registers, read once per instruction.
struct VertexRunConstants {
    bool divide_uv = true;  // TEVTXCNTL bit 2 clear: perspective u, v are divided by w
    float r = 0, g = 0, b = 0;  // DBCONSTCOLOR for unshaded vertices
};

// Decodes n vertices of one form. The mask coordinates are left as they are.
template <bool Shaded, bool Textured, bool Persp>
void decode_run(const uint32_t* p, uint32_t n, CltVertex* out, const VertexRunConstants& c) {
    // Two position words, then four of colour, one of w and two of texture coordinates, each group
    // present only when its flag is set. This has to agree with kVertexWords and with the size
    // check in execute, or the pointer would step out of line with the words that were
    // bounds-checked.
    constexpr uint32_t k = 2 + (Shaded ? 4 : 0) + (Persp ? 1 : 0) + (Textured ? 2 : 0);
    auto f = [](uint32_t w) { return std::bit_cast<float>(w); };
    for (uint32_t i = 0; i < n; ++i, p += k) {
        CltVertex& v = out[i];
        v.x = f(p[0]);
        v.y = f(p[1]);
        if constexpr (Shaded) {
            v.r = f(p[2]);
            v.g = f(p[3]);
            v.b = f(p[4]);
            v.a = f(p[5]);
        } else {
            // Unshaded vertices share the constant colour and are fully opaque; the register
            // supplies no alpha here.
            v.r = c.r;
            v.g = c.g;
            v.b = c.b;
            v.a = 1.0f;
        }
        constexpr uint32_t wi = Shaded ? 6 : 2;
        if constexpr (Persp) {
            v.w = f(p[wi]);
            // A zero, tiny or negative w gets q = 1, so the reciprocal never divides by zero and
            // stays at or below about 1e7.
            v.q = v.w > 1e-7f ? 1.0f / v.w : 1.0f;
        } else {
            // Without perspective, w is stored as 0 and q as 1. Readers that need the scale must
            // use q, since w does not hold a usable divisor in this form.
            v.w = 0.0f;
            v.q = 1.0f;
        }
        if constexpr (Textured) {
            constexpr uint32_t ui = wi + (Persp ? 1 : 0);
            v.u = f(p[ui]);
            v.v = f(p[ui + 1]);
            // The same threshold as for q applies: when w is too small to divide by, u and v keep
            // the values from the list.
            if (Persp && c.divide_uv && v.w > 1e-7f) {
                v.u /= v.w;
                v.v /= v.w;
            }
        } else {
            v.u = v.v = 0.0f;
        }
    }
}

using DecodeRun = void (*)(const uint32_t*, uint32_t, CltVertex*, const VertexRunConstants&);
// The index is the three flag bits read as a number: shaded adds 1, textured 2, perspective 4.
// Form 5, for example, is shaded with perspective and picks decode_run<true, false, true>. The
// assertion below pins the header bits to this order, so changing either the bits or the table
// alone breaks the match.
constexpr DecodeRun kDecodeRun[8] = {decode_run<false, false, false>, decode_run<true, false, false>,
                                     decode_run<false, true, false>,  decode_run<true, true, false>,
                                     decode_run<false, false, true>,  decode_run<true, false, true>,
                                     decode_run<false, true, true>,   decode_run<true, true, true>};
static_assert(kVtxShaded == 1u << 16 && kVtxTextured == 1u << 17 && kVtxPerspective == 1u << 18);

}  // namespace

CltReplacement replacement_for(uint8_t sort, bool fan) {
    // Sort 0 means that fewer than three slots are filled, so no replacement applies yet. It and
    // values above 6 fall back to slot 0 and sort 0 instead of reading outside the tables.
    if (sort < 1 || sort > 6) return {0, 0};
    return fan ? kFan[sort] : kStrip[sort];
}

const char* clt_reject_name(CltReject reason) {
    static const char* const kNames[] = {
        "TAB-constant", "TAB-constant-alpha", "TAB-form", "db-source-32bpp-missing", "db-source-SSB-mask",
        "db-source-secondary", "db-source-secondary-alpha-control", "db-source-secondary-texture-state",
        "db-source-secondary-unarmed", "db-source-skip", "destination-blend", "discard-SSB-mask", "discard-bits",
        "discard-db-source", "discard-untextured", "primitive-continuation", "texture-filter-reserved",
        "texture-materialize", "texture-state", "window-clip", "texture-load", "texture-materialize-before-load",
        "texture-materialize-reg", "point-type", "unknown-type"};
    // This checks only the number of names. Their order must follow the CltReject enumerators by
    // hand, because the lookup goes by the enumerator's value.
    static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(CltReject::Count));
    const size_t i = static_cast<size_t>(reason);
    return i < static_cast<size_t>(CltReject::Count) ? kNames[i] : "unknown";
}

TextureFormat decode_format(uint32_t exptype) {
    TextureFormat f;
    // Bits 0-3 hold the colour depth and bits 4-7 the alpha depth; the single flags follow from
    // bit 8. For example 0x1408 gives colour depth 8, alpha depth 0, with has_color and is_literal
    // set.
    f.color_depth = exptype & 0xFu;
    f.alpha_depth = (exptype >> 4) & 0xFu;
    f.flag8 = (exptype >> 8) & 1u;
    f.has_ssb = (exptype >> 9) & 1u;
    f.has_color = (exptype >> 10) & 1u;
    f.has_alpha = (exptype >> 11) & 1u;
    f.is_literal = (exptype >> 12) & 1u;
    return f;
}

GuestCltInterpreter::GuestCltInterpreter(ICelBlitterBackend* backend)
    : backend_(backend), registers_(kRegisterWords, 0) {
    // The backend is asked once here whether it takes draws itself, so the answer is fixed for the
    // interpreter's lifetime as far as construction goes.
    backend_draws_ = backend_overrides(backend_, BackendSlot::clt_draw);
    rgb555_dither_ = env::exactly_one("M2_RGB555_DITHER");
    // The slots start with the same q that a vertex without perspective gets, so a continuation
    // that arrives before any new primitive does not work with a different scale.
    for (auto& s : vertex_state_.slots) s.vertex.q = 1.0f;
}

uint32_t GuestCltInterpreter::register_value(uint16_t address) const {
    // An address that is not word-aligned reads as 0 instead of being rounded down to a
    // neighbouring register.
    if (address & 3u) return 0;
    return tessel::register_value(registers_, address);
}

bool GuestCltInterpreter::in_texture_span(uint32_t address) const {
    auto holds = [address](const Texture& t) {
        // The end is computed in 64 bits, so a span that reaches the top of the 32-bit address
        // space does not wrap round to a small number and lose its addresses.
        return address >= t.tram_base && static_cast<uint64_t>(address) < uint64_t{t.tram_base} + t.tram_size;
    };
    if (holds(textures_.current)) return true;
    for (const auto& t : textures_.listed)
        if (holds(t)) return true;
    return false;
}

const GuestCltInterpreter::Texture* GuestCltInterpreter::texture_for_draw(uint32_t address) const {
    auto holds = [address](const Texture& t) {
        return address >= t.tram_base && static_cast<uint64_t>(address) < uint64_t{t.tram_base} + t.tram_size;
    };
    // The current texture wins over the list, and the list is searched from its back, so where
    // spans overlap the entry nearest the back is chosen. The result points into textures_, so it
    // must not be kept across a change to that state.
    if (holds(textures_.current)) return &textures_.current;
    for (auto it = textures_.listed.rbegin(); it != textures_.listed.rend(); ++it)
        if (holds(*it)) return &*it;
    return nullptr;
}

bool GuestCltInterpreter::texture_state_usable() const {
    // Nothing can be used before a load has put bytes into texture memory. This also keeps the
    // final address test from running against an empty range.
    if (!textures_.loaded || textures_.tram_bytes == 0) return false;
    const uint32_t exp = reg(TXTEXPTYPE);
    const uint32_t c = exp & 0xFu, a = (exp >> 4) & 0xFu, flags = exp & 0x1F00u;
    // The switch turns the type flags and the two depths into a unit that the loaded texel count
    // must be a multiple of. For 0x408 the unit is 8, so 24 loaded texels pass and 20 are refused.
    uint32_t unit = 0;  // 0: not listed; 1 with any_count: any non-zero count
    bool any_count = false;
    switch (flags) {
    case 0x200: if (c == 0 && a == 0) any_count = true, unit = 1; break;
    case 0x400: if (a == 0 && (c == 1 || c == 2 || c == 4 || c == 6 || c == 8)) unit = c; break;
    case 0x600: if (a == 0 && (c == 1 || c == 3 || c == 5 || c == 7)) unit = c + 1; break;
    case 0x800: if (c == 0 && a == 4) unit = 4; break;
    case 0xA00: if (c == 0 && a == 7) unit = 8; break;
    case 0xC00: if (a == 4 && (c == 2 || c == 4 || c == 8)) unit = c + a; break;
    case 0xE00:
        if ((a == 4 && (c == 1 || c == 3 || c == 7)) || (a == 7 && (c == 4 || c == 8))) unit = c + a + 1;
        break;
    case 0x1200: any_count = true, unit = 1; break;
    case 0x1400: if (c == 8 && a == 0) unit = 24; break;
    case 0x1600: if (c == 5) unit = 16; else if (c == 8 && a == 0) unit = 25; break;
    case 0x1A00: if (a == 7) unit = 8; break;
    default: break;
    }
    // A combination missing from the table is refused while the texel count test is on. With the
    // test off it skips the pipeline checks as well and depends only on the address test at the
    // end.
    if (unit == 0) {
        if (textures_.texel_count_test) return false;
    } else {
        if (textures_.texel_count_test) {
            const uint32_t n = textures_.loaded_texel_count;
            if (n == 0) return false;
            if (!any_count && n % unit != 0) return false;
        }
        // Both three-bit selectors, at bits 8 and 11, must be 0, 1 or 2, and nothing may be set
        // from bit 14 up except what stays below 0xC000. Selector value 1 at bit 8 is accepted
        // only for literal formats (flag 0x1000).
        const uint32_t pip = reg(TXTPIPCNTL);
        if (pip >= 0xC000u) return false;
        const uint32_t f8 = (pip >> 8) & 7u, f11 = (pip >> 11) & 7u;
        if (f8 >= 3 || f11 >= 3) return false;
        if (f8 == 1 && !(flags & 0x1000u)) return false;
    }
    // The first level's base address must fall inside the loaded bytes, again compared in 64 bits
    // so that the end cannot wrap.
    const uint32_t lod0 = reg(TXTLODBASE0);
    return lod0 >= textures_.tram_base && uint64_t{lod0} < uint64_t{textures_.tram_base} + textures_.tram_bytes;
}

// ---------------------------------------------------------------------------
// Register writes.

void GuestCltInterpreter::write_register(ExecState& ex, uint32_t address, uint32_t value, uint32_t mode) {
    // The mask keeps the index inside the shadow for any address, and works only while
    // kRegisterWords is a power of two. Address 0x8004 becomes index 0x2001.
    uint32_t& slot = registers_[(address >> 2) & (kRegisterWords - 1)];
    const uint32_t previous = slot;
    switch (mode) {
    case kWriteOr: slot |= value; break;
    case kWriteAndNot: slot &= ~value; break;
    default: slot = value; break;
    }
    ex.result.register_writes += 1;
    if ((address & 0xFF00u) == 0x8000u) ex.blender_writes += 1;
    if (diag_registers_) diag_register_write(ex, address, previous, value, mode);
    // The effects below read slot, the merged result, and not value. With the OR and AND-NOT modes
    // the written word holds only the bits to change.
    switch (address) {
    case DBDESTBASEADDR:
        ex.result.dest_changes += 1;
        ex.result.last_dest = slot;
        // The epoch moves only for a non-zero destination, while the write is noted and passed to
        // the backend for zero too.
        if (slot != 0) dest_epoch_ += 1;
        note_destination_write(slot);
        if (backend_ && ex.backend_selects) backend_->clt_target_select(slot);
        break;
    // Clip and blend changes are only marked here. apply_dirty recomputes them once after the run,
    // so a header that writes several related registers does not derive the state from a
    // half-written set.
    case DBXWINCLIP:
    case DBYWINCLIP: ex.clip_dirty = true; break;
    case DBUSERCONTROL:
        ex.clip_dirty = true;
        ex.blend_dirty = true;
        break;
    case DBSRCCNTL:
    case DBSSBDSBCNTL:
    case DBMULTACNTL:
    case DBMULTBCNTL:
    case DBALUCNTL:
    case DBSRCALPHACNTL:
    case DBDESTALPHACNTL: ex.blend_dirty = true; break;
    case TXTEXPTYPE: {
        bool ok = false;
        // A pending load can become usable through this very write, because texture_state_usable
        // reads the type just stored. The texture is built now, and a failure is reported without
        // stopping the list.
        if (tex_.mmdma_pending && texture_state_usable()) {
            CltSectionTimer t(ex.timing, ex.mat_ns, ex.mat_n);
            ok = materialize_mmdma_texture_impl(true, nullptr);
            if (!ok) report_reject(ex, CltReject::TextureMaterializeReg);
        }
        if (tex_.mmdma_pending && clt_diag_switches().unsupported_diag) clt_diag_exptype_use(*this, ok);
        break;
    }
    default: break;
    }
}

void GuestCltInterpreter::apply_dirty(ExecState& ex) {
    // Both updates run before the flags are cleared, so a second call with no writes in between
    // does nothing.
    if (ex.clip_dirty) update_window_clip();
    if (ex.blend_dirty) update_destination_blend();
    ex.clip_dirty = ex.blend_dirty = false;
}

// Outcome of an instruction-register request.
enum class FlowOutcome { Continue, Jumped, Stop };

static void refuse(CltExecResult& r) {
    r.unsupported += 1;
    r.flow_refusals += 1;
}

void GuestCltInterpreter::pop_frame(ExecState& ex) {
    // The outermost frame borrows the caller's words and owns none, so it adds nothing to the
    // spare buffers. Other frames return theirs for the next branch to reuse. References to the
    // popped frame are invalid afterwards.
    std::vector<uint32_t>& words = ex.frames.back().owned;
    if (!words.empty()) frame_words_.push_back(std::move(words));
    ex.frames.pop_back();
}

static void reset_tracking(GuestCltInterpreter::ExecFlow& flow) {
    // Visited marks are word indices within one list, so they mean nothing once execution moves to
    // another list and must be dropped on each such move.
    flow.high_water = 0;
    flow.tracking = false;
    flow.visited.clear();
}

int GuestCltInterpreter::instruction_request(ExecState& ex, uint32_t v, uint64_t k) {
    // The request is judged with ex.cursor already one past the value word; k is the index of that
    // word itself.
    CltListFrame& f = ex.frames.back();
    auto stop_refused = [&]() {
        refuse(ex.result);
        return static_cast<int>(FlowOutcome::Stop);
    };
    // At most one request bit may be set, and none above 0x20. A value of 0x03, for example, asks
    // for two things at once and ends the list as a refusal.
    if (v > 0x3F || std::popcount(v) > 1) return stop_refused();
    switch (v) {
    case 0x00:
    case 0x20: return static_cast<int>(FlowOutcome::Continue);
    case 0x10:
        // A pause counts as normal only when its word is the last of the current list. Anywhere
        // else it is a refusal, though the list stops in both cases.
        if (ex.cursor == f.count) ex.result.flow_pauses += 1;
        else refuse(ex.result);
        return static_cast<int>(FlowOutcome::Stop);
    case 0x08: return stop_refused();
    case 0x01: {
        bool ok;
        {
            CltSectionTimer t(ex.timing, ex.load_ns, ex.load_n);
            ok = load_texture(ex.memory);
        }
        if (!ok && clt_diag_switches().unsupported_diag) clt_diag_texture_load_failed(*this, ex);
        // A failed load is reported but does not end the list, so later draws still run with
        // whatever texture state remains.
        if (!ok) report_reject(ex, CltReject::TextureLoad);
        return static_cast<int>(FlowOutcome::Continue);
    }
    default: break;
    }
    // Branches.
    int64_t target;
    if (v == 0x02) {
        target = reg(TEINSTRDATA);
    } else {
        // The offset is signed and counted from the address of the value word. With base 0x1000, k
        // = 5 and an offset of 0x10, the target is 0x1024, which is word 9. The sum is kept in 64
        // bits so that results outside the 32-bit range are caught instead of wrapping.
        target = static_cast<int64_t>(f.base) + 4 * static_cast<int64_t>(k) +
                 static_cast<int32_t>(reg(TEINSTRDATA));
        if (target < 0 || target > 0xFFFFFFFFll) return stop_refused();
    }
    const uint64_t T = static_cast<uint64_t>(target);
    if (T & 3u) return stop_refused();
    auto& flow = ex.flow;
    if (T >= f.base && T < uint64_t{f.base} + 4 * f.count) {
        // A target that has already been executed means the list would repeat, so it ends here as
        // a loop and not as a refusal. Words below high_water ran in the first straight pass;
        // words beyond it are looked up in the bitmap, which may be shorter than t.
        const uint64_t t = (T - f.base) / 4;
        const bool visited = t / 64 < flow.visited.size() && ((flow.visited[t / 64] >> (t % 64)) & 1u);
        if (t < flow.high_water || visited) {
            ex.result.flow_loops += 1;
            return static_cast<int>(FlowOutcome::Stop);
        }
        // The branch count is never reset during one execute call, so it bounds the work even when
        // the visited marks are cleared by moves between lists.
        if (flow.in_list_branches >= flow.in_list_budget) return stop_refused();
        ex.result.flow_jumps += 1;
        flow.tracking = true;
        flow.in_list_branches += 1;
        ex.cursor = t;
        return static_cast<int>(FlowOutcome::Jumped);
    }
    // A jump out of the outermost list from its last word is taken as a hand-over to another list.
    // It is counted and execution stops without following it. Lists with base 0 skip this case
    // because their address is not known.
    if (ex.cursor == f.count && f.base != 0 && ex.frames.size() == 1) {
        if (clt_diag_switches().unsupported_diag) clt_diag_flow_external(*this, ex, static_cast<uint32_t>(T));
        ex.result.flow_external += 1;
        return static_cast<int>(FlowOutcome::Stop);
    }
    // One call allows 64 moves between lists and at most 8 open frames; execute reserves room for
    // 9, so adding a frame does not move the others.
    if (flow.cross_branches > 63 || ex.frames.size() > 7) return stop_refused();
    for (size_t i = ex.frames.size(); i-- > 0;) {
        const CltListFrame& fi = ex.frames[i];
        if (T >= fi.base && T < uint64_t{fi.base} + 4 * fi.count) {
            // The base is copied before the loop because f refers to the innermost frame, which
            // the loop is about to remove. Jumping into a list that is still open unwinds to it
            // and drops the saved resume points of the frames above.
            const uint32_t from = f.base;
            while (ex.frames.size() > i + 1) pop_frame(ex);
            ex.cursor = (T - fi.base) / 4;
            if (clt_diag_switches().unsupported_diag) clt_diag_flow_enter(*this, ex, from);
            ex.result.flow_jumps += 1;
            flow.cross_branches += 1;
            reset_tracking(flow);
            return static_cast<int>(FlowOutcome::Jumped);
        }
    }
    // Only memory captured in the snapshot can be entered. The new list runs from the target to
    // the end of the bytes found, rounded down to whole words.
    const CltFoundMemory found = find_memory(ex.memory, static_cast<uint32_t>(T), 4);
    if (!found.data || found.available < 4) return stop_refused();
    CltListFrame nf;
    const uint64_t n = found.available / 4;
    if (!frame_words_.empty()) {
        nf.owned = std::move(frame_words_.back());
        frame_words_.pop_back();
    }
    // A reused buffer is grown but never shrunk, so it may be longer than the list. nf.count is
    // the real length, and owned.size() must not be used for it.
    if (nf.owned.size() < n) nf.owned.resize(n);
    host_words_from_guest(found.data, n, nf.owned.data());
    nf.words = nf.owned.data();
    nf.count = n;
    nf.base = static_cast<uint32_t>(T);
    // Execution returns to the word after the branch when the new list runs out, and that word is
    // then read as a header.
    f.resume = ex.cursor;
    ex.frames.push_back(std::move(nf));
    ex.frames.back().words = ex.frames.back().owned.data();
    ex.cursor = 0;
    ex.result.flow_jumps += 1;
    flow.cross_branches += 1;
    reset_tracking(flow);
    if (clt_diag_switches().unsupported_diag) clt_diag_flow_enter(*this, ex, ex.frames[ex.frames.size() - 2].base);
    return static_cast<int>(FlowOutcome::Jumped);
}

// ---------------------------------------------------------------------------
// Vertex instructions.

bool GuestCltInterpreter::decode_vertices(ExecState&, uint32_t header, const uint32_t* data) {
    // The count field stores one less than the number of vertices, so an instruction holds 1 to
    // 65536 of them.
    const uint32_t n = (header & 0xFFFFu) + 1;
    const uint32_t form = (header >> 16) & 7u;
    const uint32_t k = kVertexWords[form];
    // Every word must be finite before anything is assembled.
    if (!all_finite(data, uint64_t{n} * k)) return false;
    const size_t old = instr_vertices_.size();
    instr_vertices_.resize(n);
    // The decoders leave the mask coordinates alone, so entries added by growing the buffer are
    // given defaults here. Entries kept from earlier instructions still hold their former mask
    // coordinates.
    for (size_t i = old; i < n; ++i) instr_vertices_[i] = CltVertex{};
    VertexRunConstants c;
    c.divide_uv = !((reg(TEVTXCNTL) >> 2) & 1u);
    const uint32_t cc = reg(DBCONSTCOLOR);
    // The constant colour is red, green and blue in bits 23-16, 15-8 and 7-0. For 0x00FF8000 this
    // gives 1.0, about 0.502 and 0.0; the top byte is ignored.
    c.r = static_cast<float>((cc >> 16) & 0xFFu) / 255.0f;
    c.g = static_cast<float>((cc >> 8) & 0xFFu) / 255.0f;
    c.b = static_cast<float>(cc & 0xFFu) / 255.0f;
    kDecodeRun[form](data, n, instr_vertices_.data(), c);
    return true;
}

void GuestCltInterpreter::assemble(ExecState& ex, uint32_t header) {
    const bool is_new = header & kVtxNew, fan = header & kVtxFanOrder;
    triangles_.clear();
    triples_.clear();
    // A new primitive can refer only to its own vertices, so its triangles are stored as three
    // ids. Continuations need full records because their vertices may come from an earlier
    // instruction; the flat switch asks for records as well.
    triples_mode_ = is_new && !ex.flat;
    const size_t n = instr_vertices_.size();
    if (triples_mode_) triples_.reserve(n);
    else triangles_.reserve(n);
    // Ids are handed out consecutively, so subtracting this base from an id gives the vertex's
    // index in instr_vertices_. It must be taken before assembly advances vertex_id_.
    pool_base_id_ = vertex_id_ + 1;
    TeVertexState& st = vertex_state_;
    const bool vs_trace = ex.vertex_state_trace;
    if (!vs_trace) {
        if (triples_mode_) assemble_new_run(fan);
        else assemble_records(is_new, fan);
        if (!is_new && n != 0 && bridge_trace_enabled())
            clt_diag_continuation(stderr, header, uint32_t(n), triangles_.size(), instr_vertices_[0]);
        return;
    }
    // The traced path walks vertex by vertex so that each step can be reported. It has to give the
    // same triangles, ids and final state as assemble_new_run and assemble_records, so a change to
    // the replacement rules belongs in all three.
    for (size_t i = 0; i < n; ++i) {
        const uint64_t id = ++vertex_id_;
        const CltVertex& vx = instr_vertices_[i];
        bool emit = false;
        if (i == 0 && is_new) {
            for (auto& s : st.slots) s = TeTrackedVertex{};
            st.slots[0] = {vx, id};
            st.count = 1;
            st.sort = 0;
        } else if (st.count < 3) {
            // The third vertex completes the first triangle and sets sort 1. From then on each
            // vertex replaces one slot and yields one more triangle.
            st.slots[st.count] = {vx, id};
            st.count += 1;
            if (st.count == 3) {
                st.sort = 1;
                emit = true;
            }
        } else {
            const CltReplacement r = replacement_for(st.sort, fan);
            st.slots[r.slot] = {vx, id};
            st.sort = r.next_sort;
            emit = true;
        }
        if (vs_trace) clt_diag_te_state(*this, ex, header, uint32_t(i), id, uint32_t(n), vx, emit);
        if (!emit) continue;
        if (triples_mode_) {
            triples_.push_back({{st.slots[0].id, st.slots[1].id, st.slots[2].id}});
        } else {
            triangles_.emplace_back(st.slots[0].vertex, st.slots[0].id, st.slots[1].vertex, st.slots[1].id,
                                    st.slots[2].vertex, st.slots[2].id);
        }
    }
    if (!is_new && n != 0 && bridge_trace_enabled())
        clt_diag_continuation(stderr, header, uint32_t(n), triangles_.size() + triples_.size(), instr_vertices_[0]);
}

// A new primitive: its triangles only hold its own vertices, so the run is
// walked by vertex index and only the three slots left at its end are
// copied into the vertex state. From a new first vertex the replacement
// tables settle into fixed cycles: in a strip vertex i always lands in slot
// i mod 3 (sorts 1, 4, 2 after vertices 2, 3, 4, ...); in a fan vertex 0
// stays in slot 0 and later vertices alternate between slot 1 (odd) and
// slot 2 (even) (sorts 1, 3, ...).
void GuestCltInterpreter::assemble_new_run(bool fan) {
    const uint32_t n = static_cast<uint32_t>(instr_vertices_.size());
    const uint64_t base = vertex_id_ + 1;
    constexpr uint32_t kEmpty = ~0u;
    // The starting slots cover runs shorter than three vertices: those emit nothing, leave the
    // missing slots empty and keep sort 0, so a continuation can complete the triangle.
    uint32_t slot[3] = {0, n > 1 ? 1u : kEmpty, n > 2 ? 2u : kEmpty};
    uint8_t sort = 0;
    if (n >= 3) {
        triples_.push_back({{base, base + 1, base + 2}});
        if (fan) {
            // With five vertices the fan gives (0,1,2), (0,3,2) and (0,3,4). Slots 1 and 2 end on
            // vertices 3 and 4, and the sort is back at 1.
            uint64_t odd = base + 1, even = base + 2;
            for (uint32_t i = 3; i < n; ++i) {
                if (i & 1u) odd = base + i;
                else even = base + i;
                triples_.push_back({{base, odd, even}});
            }
            slot[1] = static_cast<uint32_t>(odd - base);
            slot[2] = static_cast<uint32_t>(even - base);
            sort = (n - 3) % 2 == 0 ? 1 : 3;
        } else {
            // With five vertices the strip gives (0,1,2), (3,1,2) and (3,4,2). The slots end as 3,
            // 4, 2 with sort 2, so a continuing strip vertex would next replace slot 2.
            uint64_t s0 = base, s1 = base + 1, s2 = base + 2;
            uint32_t m = 0;  // i mod 3
            for (uint32_t i = 3; i < n; ++i) {
                if (m == 0) s0 = base + i;
                else if (m == 1) s1 = base + i;
                else s2 = base + i;
                m = m == 2 ? 0 : m + 1;
                triples_.push_back({{s0, s1, s2}});
            }
            slot[0] = static_cast<uint32_t>(s0 - base);
            slot[1] = static_cast<uint32_t>(s1 - base);
            slot[2] = static_cast<uint32_t>(s2 - base);
            constexpr uint8_t kCycle[3] = {1, 4, 2};
            sort = kCycle[(n - 3) % 3];
        }
    }
    TeVertexState& st = vertex_state_;
    for (int k = 0; k < 3; ++k) {
        if (slot[k] == kEmpty) {
            st.slots[k] = TeTrackedVertex{};
            continue;
        }
        // Field by field: a whole record built first would be read back
        // before its narrower stores have landed.
        st.slots[k].vertex = instr_vertices_[slot[k]];
        st.slots[k].id = base + slot[k];
    }
    st.count = n < 3 ? n : 3;
    st.sort = sort;
    // The whole run's ids are claimed in one step, leaving vertex_id_ at the last vertex just as
    // the per-vertex paths do.
    vertex_id_ += n;
}

// Triangle records, which may hold vertices of earlier instructions: the
// slots are followed as pointers to the vertex each holds (the instruction's
// own, or a copy of the state it started from), so a vertex is copied only
// into the records that hold it and into the slots left at the end.
void GuestCltInterpreter::assemble_records(bool is_new, bool fan) {
    const size_t n = instr_vertices_.size();
    TeVertexState& st = vertex_state_;
    static const CltVertex kCleared{};
    const TeTrackedVertex start[3] = {st.slots[0], st.slots[1], st.slots[2]};
    const CltVertex* src[3] = {&start[0].vertex, &start[1].vertex, &start[2].vertex};
    uint64_t id[3] = {start[0].id, start[1].id, start[2].id};
    uint32_t count = st.count;
    uint8_t sort = st.sort;
    for (size_t i = 0; i < n; ++i) {
        const uint64_t vid = ++vertex_id_;
        const CltVertex* vx = &instr_vertices_[i];
        if (i == 0 && is_new) {
            // A new primitive empties the other two slots and gives them id 0, so no vertex of the
            // previous primitive can reach its triangles.
            src[0] = vx, src[1] = src[2] = &kCleared;
            id[0] = vid, id[1] = id[2] = 0;
            count = 1;
            sort = 0;
            continue;
        }
        // The count carries over between instructions. If two slots were filled before, the first
        // vertex here already completes a triangle, and three continuing vertices give three
        // triangles.
        if (count < 3) {
            src[count] = vx;
            id[count] = vid;
            if (++count < 3) continue;
            sort = 1;
        } else {
            const CltReplacement r = replacement_for(sort, fan);
            src[r.slot] = vx;
            id[r.slot] = vid;
            sort = r.next_sort;
        }
        triangles_.emplace_back(*src[0], id[0], *src[1], id[1], *src[2], id[2]);
    }
    for (int k = 0; k < 3; ++k) {
        st.slots[k].vertex = *src[k];
        st.slots[k].id = id[k];
    }
    st.count = count;
    st.sort = sort;
}

// ---------------------------------------------------------------------------
// The execute loop.

CltExecResult GuestCltInterpreter::execute(const uint32_t* words, uint64_t count, const CltMemorySnapshot* memory,
                                           uint32_t list_address) {
    ExecState ex;
    execution_ += 1;
    ex.result.list_number = list_number_;
    ex.memory = memory;
    const bool seq_live = clt_exec_seq_live();
    // Each list starts by treating the destination it inherits as written, even if it never sets
    // the destination register itself.
    dest_epoch_ += 1;
    note_destination_write(reg(DBDESTBASEADDR));
    const CltDiagSwitches& diag = clt_diag_switches();
    ex.flat = diag.flat && list_number_ >= diag.vertex_state_from;
    ex.vertex_state_trace = diag.vertex_state_trace;
    ex.handover_diag = clt_diag_handover_on(diag);
    ex.draw_prov = draw_prov_enabled();
    ex.livery = diag.livery_draw;
    ex.timing = diag.frame_timing;
    // The answer is cached for the whole list, so register writes to the destination do not query
    // the backend again.
    ex.backend_selects = backend_overrides(backend_, BackendSlot::clt_target_select);
    ex.start = std::chrono::steady_clock::now();
    diag_registers_ = diag.z_surface_trace || diag.super_trace;
    diag_draws_ = diag.frame_trace || diag.z_census || diag.draw_diag || diag.dest_trace;
    batch_.open = false;
    batch_vertices_.clear();

    // A null pointer with a non-zero count fails before anything is decoded. A null pointer with a
    // count of 0 is an empty list and takes the normal path.
    if (!words && count != 0) {
        ex.result.ok = false;
        finish(ex, seq_live, count);
        return ex.result;
    }
    if (diag.z_cell_dump != 0 || !diag.list_dump.empty()) diag_list_start(ex, words, count);
    ex.frames.reserve(9);
    {
        CltListFrame top;
        top.words = words;
        top.count = words ? count : 0;
        top.base = list_address;
        ex.frames.push_back(std::move(top));
    }
    // The limit grows with the list: 100 words allow 1424 branches within lists. It covers the
    // lists entered from this one too.
    ex.flow.in_list_budget = 4 * count + 1024;

    for (;;) {
        CltListFrame* f = &ex.frames.back();
        if (ex.cursor >= f->count) {
            if (ex.frames.size() == 1) {
                // At the natural end of the outermost list the stop index equals its word count,
                // and the last batch is still flushed.
                ex.result.stop_index = ex.cursor;
                flush_batch(ex);
                break;
            }
            pop_frame(ex);
            // Running off the end of an entered list acts as a return: the caller goes on at its
            // saved word. Its visited marks are gone by then, so repeated entries are held back
            // only by the limit on moves between lists.
            ex.cursor = ex.frames.back().resume;
            reset_tracking(ex.flow);
            continue;
        }
        // Malformed or rejected instructions report this header index as the stop index, while
        // pauses, loops and refused requests report the word after the request.
        const uint64_t hi = ex.cursor;
        const uint32_t header = f->words[ex.cursor++];
        ex.header = header;
        ex.header_index = hi;
        // Until the first branch inside a list, one high-water mark describes everything executed.
        // After it, headers beyond the mark are recorded one by one, 64 to a bitmap word, since a
        // forward jump leaves gaps.
        if (!ex.flow.tracking) {
            ex.flow.high_water = std::max(ex.flow.high_water, hi + 1);
        } else if (hi >= ex.flow.high_water) {
            if (ex.flow.visited.size() <= hi / 64) ex.flow.visited.resize(hi / 64 + 1, 0);
            ex.flow.visited[hi / 64] |= uint64_t{1} << (hi % 64);
        }
        const uint32_t kind = header >> 28;
        bool leave = false;
        if (kind == kHeaderRegisterWrite) {
            // Batched triangles belong to the registers as they were, so they are flushed before
            // any value changes. The new state key separates later draws from earlier ones.
            flush_batch(ex);
            ex.state_key += 1;
            CltSectionTimer t(ex.timing, ex.reg_ns, ex.reg_n);
            // Bits 11-12 hold the write mode, bits 16-23 the count less one, and the rest of the
            // low half the address. Low bits of 0x038004 therefore write four registers from
            // 0x8004 to 0x8010.
            const uint32_t mode = header & 0x1800u;
            const uint64_t n = ((header >> 16) & 0xFFu) + 1;
            const uint32_t address = header & 0xE7FFu;
            // The whole run is checked before its first write, so a truncated or misaligned header
            // changes no register. The subtraction cannot wrap because the cursor never passes the
            // count here.
            if (mode == kWriteInvalid || (header & 3u) || f->count - ex.cursor < n) {
                ex.result.ok = false;
                ex.result.stop_index = hi;
                flush_batch(ex);
                break;
            }
            for (uint64_t i = 0; i < n; ++i) {
                const uint64_t k = ex.cursor;
                const uint32_t value = f->words[k];
                // The cursor moves on before the write because instruction_request compares it
                // with the list's end and saves it as the return point.
                ex.cursor = k + 1;
                const uint32_t r = address + 4 * static_cast<uint32_t>(i);
                // A pending texture must be built while the registers still describe it, so this
                // happens before the new load control value is stored.
                if (r == TXTLDCNTL && tex_.mmdma_pending && texture_state_usable()) {
                    CltSectionTimer tm(ex.timing, ex.mat_ns, ex.mat_n);
                    if (!materialize_mmdma_texture_impl(true, nullptr))
                        report_reject(ex, CltReject::TextureMaterializeBeforeLoad);
                }
                write_register(ex, r, value, mode);
                if (r != TEINSTRCNTL) continue;
                // The register is read back because an OR or AND-NOT write may leave request bits
                // other than those in value.
                const uint32_t v = reg(TEINSTRCNTL);
                const bool may_flow = v != 0x00 && v != 0x20 && v != 0x01;
                // Requests that may leave the list settle clip and blend state first; for loads
                // and empty requests this waits until the run is finished.
                if (may_flow) apply_dirty(ex);
                const auto outcome = static_cast<FlowOutcome>(instruction_request(ex, v, k));
                if (outcome == FlowOutcome::Stop) {
                    ex.result.stop_index = ex.cursor;
                    flush_batch(ex);
                    leave = true;
                    break;
                }
                // The rest of the register run is dropped and the cursor already points at the
                // target. f may refer to a frame that was removed, so the outer loop fetches it
                // again before reading.
                if (outcome == FlowOutcome::Jumped) break;
                f = &ex.frames.back();
            }
            apply_dirty(ex);
            if (leave) break;
        } else if (kind == kHeaderVertex) {
            CltSectionTimer t(ex.timing, ex.vtx_ns, ex.vtx_n);
            const uint64_t n = (header & 0xFFFFu) + 1;
            const uint64_t k = 2 + ((header & kVtxShaded) ? 4 : 0) + ((header & kVtxPerspective) ? 1 : 0) +
                               ((header & kVtxTextured) ? 2 : 0);
            // The length test comes first so that decoding cannot read past the list. The product
            // is formed in 64 bits and is at most 65536 * 9 words.
            if (f->count - ex.cursor < n * k || !decode_vertices(ex, header, f->words + ex.cursor)) {
                ex.result.ok = false;
                ex.result.stop_index = hi;
                flush_batch(ex);
                break;
            }
            ex.cursor += n * k;
            ex.result.vertex_instructions += 1;
            assemble(ex, header);
            prepare_and_draw(ex, header);
        } else if (kind == kHeaderPoint) {
            if (diag.unsupported_diag) clt_diag_reject_header(*this, ex, true);
            // A point instruction ends the list with a reported reject but leaves result.ok as it
            // was, unlike an unknown header kind, which marks the list as failed.
            report_reject(ex, CltReject::PointType);
            ex.result.stop_index = hi;
            flush_batch(ex);
            break;
        } else {
            if (diag.unsupported_diag) clt_diag_reject_header(*this, ex, false);
            ex.result.ok = false;
            ex.result.stop_index = hi;
            flush_batch(ex);
            break;
        }
    }
    finish(ex, seq_live, count);
    return ex.result;
}

void GuestCltInterpreter::finish(ExecState& ex, bool seq_live, uint64_t count) {
    // A list that stops inside a list it branched to gives that list's word
    // storage back too.
    while (!ex.frames.empty()) pop_frame(ex);
    // Clearing the marks here matters for lists that stop in the middle of branch tracking.
    ex.flow.visited.clear();
    // Timing output ends after 2400 lines for the life of the interpreter, however many lists
    // follow.
    if (ex.timing && timing_lines_ < 2400) {
        const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ex.start)
                                 .count();
        auto ms = [](uint64_t ns) { return static_cast<double>(ns) / 1e6; };
        std::fprintf(stderr,
                     "[exec-timing] n=%u words=%zu reg_ms=%.2f vtx_ms=%.2f load_ms=%.2f load_calls=%u m0_ms=%.2f "
                     "m0_n=%u m1_ms=%.2f m1_n=%u m2_ms=%.2f m2_n=%u m3_ms=%.2f m3_n=%u mat_ms=%.2f mat_n=%u "
                     "flush_ms=%.2f flush_n=%u vb=%u tris=%u draws=%u total_ms=%.2f\n",
                     static_cast<unsigned>(timing_lines_), static_cast<size_t>(count), ms(ex.reg_ns), ms(ex.vtx_ns),
                     ms(ex.load_ns), ex.load_n, ms(ex.material_ns[0]), ex.material_n[0], ms(ex.material_ns[1]),
                     ex.material_n[1], ms(ex.material_ns[2]), ex.material_n[2], ms(ex.material_ns[3]),
                     ex.material_n[3], ms(ex.mat_ns), ex.mat_n,
                     ms(ex.flush_ns), ex.flush_n, ex.result.vertex_instructions, ex.result.triangles,
                     ex.result.draws, total);
        ++timing_lines_;
    }
    while (ex.frames.size() > 1) pop_frame(ex);
    // The list number moves on only when the sequence was live at the start of the call; otherwise
    // the next list reports the same number.
    if (seq_live) list_number_ += 1;
}

}  // namespace tessel
