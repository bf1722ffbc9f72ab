// Draw preparation and draw emission: per vertex instruction, decide whether
// and how its triangles are drawn, prepare the vertices and hand them to the
// backend in batches of up to 65,532 vertices.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/perf.h"
#include "graphics/renderer_backend.h"
#include "graphics/clt/clt_diag_hooks.h"
#include "graphics/clt/clt_exec_state.h"
#include "base/sign_extend.h"

namespace tessel {

using namespace te;

namespace {

// 65532 is 3 * 21844, so a full batch ends on a triangle boundary. append_to_batch and flush_batch
// both depend on that when they cut at this limit.
constexpr uint32_t kBatchLimit = 65532;

// Tells whether the backend is asked to blend. Codes not listed, 4, 5 and 11 among them, are drawn
// without blending, though they can still affect the alpha rule or the blend mode.
bool code_blends(uint32_t code) {
    switch (code) {
    case 1: case 2: case 3: case 6: case 7: case 8: case 9: case 10: return true;
    default: return false;
    }
}

// True when the two-bit field at bit 9 or the one at bit 15 is not zero. These are the fields
// texture_steps calls f9 and f15.
bool tab_involved(uint32_t tab) { return (tab & 0x600u) != 0 || (tab & 0x18000u) != 0; }

// Compares the fields that draw preparation can change while the state key stays the same. A
// further field of that kind must be added here, or a draw could join a batch that was opened with
// an older value.
bool batch_fields_equal(const CltBlendState& a, const CltBlendState& b) {
    return a.tab_enabled == b.tab_enabled && a.tab_alpha_color == b.tab_alpha_color &&
           a.secondary_cel == b.secondary_cel && a.db_source_cel == b.db_source_cel &&
           a.db_source_linear == b.db_source_linear && a.db_source_height == b.db_source_height;
}

}  // namespace

// ---------------------------------------------------------------------------
// Caches and reporting.

// The blend state reads only the destination blender's registers and the
// blend code they set, so a register write elsewhere (a texture change)
// leaves it as it was: for a new state key it is computed again only after a
// destination-blender write, and otherwise only the written-alpha tripwire
// its computation would fire is fired again.
const CltBlendState& GuestCltInterpreter::cached_blend(ExecState& ex) {
    // With an unchanged key the stored state is returned at once and the tripwire is not fired
    // again. The reference points into ex and a later call may overwrite it, so a caller that
    // wants to alter the state takes a copy.
    if (ex.blend_valid && ex.blend_key == ex.state_key) return ex.blend;
    if (ex.blend_valid && ex.blend_inputs == ex.blender_writes) {
        note_written_alpha(ex.blend);
    } else {
        copy_record(ex.blend, destination_blend_state());
        // Remembers the count of blender writes this state was computed from. A later key with the
        // same count can then reuse the state.
        ex.blend_inputs = ex.blender_writes;
        ex.blend_valid = true;
    }
    ex.blend_key = ex.state_key;
    return ex.blend;
}

const CltDepth& GuestCltInterpreter::cached_depth(ExecState& ex) {
    // Unlike the blend state, depth has no write counter of its own and is computed again whenever
    // the state key changes.
    if (!ex.depth_valid || ex.depth_key != ex.state_key) {
        ex.depth = guest_depth_state();
        ex.depth_key = ex.state_key;
        ex.depth_valid = true;
    }
    return ex.depth;
}

// Counts each refused instruction in the per-reason table and in the result, whether or not a line
// is printed. The line budgets limit the output alone, so the totals stay complete.
void GuestCltInterpreter::report_reject(ExecState& ex, CltReject reason) {
    const char* name = clt_reject_name(reason);
    if (reason == CltReject::DestinationBlend && rgb_refused_) {
        clt_srcalpha16_tripwire("rgb-refused", list_number_, reg(DBUSERCONTROL), reg(DBSRCCNTL), reg(DBMULTACNTL),
                                reg(DBMULTBCNTL), reg(DBALUCNTL), reg(DBSRCALPHACNTL), reg(DBDESTALPHACNTL));
    }
    const CltDiagSwitches& sw = clt_diag_switches();
    const uint64_t cap = sw.unsupported_max;
    // Three switches can ask for the line, but it is printed once. The first two have separate
    // counters, the second with a fixed limit of 64, and the bridge trace has no limit here.
    const bool under_diag = sw.unsupported_diag && reject_lines_ < cap;
    const uint64_t frames_started = clt_guest_frames_started();
    const bool under_draw_diag = sw.draw_diag && frames_started >= sw.draw_diag_from && draw_diag_lines_ < 64;
    if (under_diag || under_draw_diag || bridge_trace_enabled()) {
        // The alpha range covers the vertices of this instruction and stays (0,0) when there are
        // none.
        float amin = 0, amax = 0;
        if (!instr_vertices_.empty()) {
            amin = amax = instr_vertices_[0].a;
            for (const auto& v : instr_vertices_) {
                amin = std::min(amin, v.a);
                amax = std::max(amax, v.a);
            }
        }
        std::fprintf(stderr,
                     "[clt-reject] %s list=%llu word=%zu header=%#x dbuser=%#x discard=%#x tab=%#x exptype=%#x "
                     "dbsrc=%#x stride=%#x alpha=(%.6g,%.6g) a=%#x b=%#x alu=%#x srcalpha=%#x destalpha=%#x\n",
                     name, static_cast<unsigned long long>(list_number_), static_cast<size_t>(ex.header_index),
                     ex.header, reg(DBUSERCONTROL), reg(DBDISCARDCONTROL), reg(TXTTABCNTL), reg(TXTEXPTYPE),
                     reg(DBSRCBASEADDR), reg(DBSRCXSTRIDE), static_cast<double>(amin), static_cast<double>(amax),
                     reg(DBMULTACNTL), reg(DBMULTBCNTL), reg(DBALUCNTL), reg(DBSRCALPHACNTL), reg(DBDESTALPHACNTL));
        // The counter advances only while its own switch is the reason, since the increment sits
        // behind the condition. Equality with the cap is met on the last line allowed, so the
        // notice follows that line directly.
        if (under_diag && ++reject_lines_ == cap && !reject_cap_printed_) {
            reject_cap_printed_ = true;
            std::fprintf(stderr, "[clt-reject] cap reached at frame %llu \xE2\x80\x94 further entries suppressed\n",
                         static_cast<unsigned long long>(frames_started));
        }
        if (under_draw_diag && ++draw_diag_lines_ == 64) {
            std::fprintf(stderr, "[clt-reject] cap reached at frame %llu \xE2\x80\x94 further entries suppressed\n",
                         static_cast<unsigned long long>(frames_started));
        }
    }
    reject_counts_[static_cast<size_t>(reason)] += 1;
    ex.result.unsupported += 1;
}

// ---------------------------------------------------------------------------
// Draw preparation.

// Each step runs over the whole run before the next, in the order a single
// vertex takes them: a step reads only fields that earlier steps have
// finished, so the result is the same as vertex by vertex, without a
// decision per vertex.
void GuestCltInterpreter::apply_plan(const DrawPlan& p, CltVertex* vs, size_t n) const {
    // Works in place, so a vertex must go through a plan exactly once: a second pass would add the
    // viewport offset and divide the coordinates again.
    CltVertex* const end = vs + n;
    // Must come before the viewport step, so that the texture coordinates take the unshifted
    // position. With x = 100, vx = 20 and tex_w = 200, u ends as 0.5 while x becomes 120.
    if (p.uv_from_position)
        for (CltVertex* v = vs; v != end; ++v) {
            v->u = v->x;
            v->v = v->y;
        }
    if (p.move_viewport)
        for (CltVertex* v = vs; v != end; ++v) {
            v->x += p.vx;
            v->y += p.vy;
        }
    // Turns texel coordinates into fractions: u = 64 on a texture 256 wide becomes 0.25.
    // texture_steps, which sets the flag, has refused sizes below one by then, so the divisor is
    // not zero.
    if (p.normalise_uv)
        for (CltVertex* v = vs; v != end; ++v) {
            v->u /= p.tex_w;
            v->v /= p.tex_h;
        }
    if (p.tint)
        for (CltVertex* v = vs; v != end; ++v) {
            v->r = p.tint_rgb[0];
            v->g = p.tint_rgb[1];
            v->b = p.tint_rgb[2];
        }
    // Keep leaves the vertex alpha as it came. The other two choices write one value to the whole
    // run, either 1 or the plan's constant.
    if (p.alpha != DrawPlan::Alpha::Keep) {
        const float a = p.alpha == DrawPlan::Alpha::One ? 1.0f : p.alpha_const;
        for (CltVertex* v = vs; v != end; ++v) v->a = a;
    }
    if (!p.source_mask_uv && p.source_as_texture == 0) return;
    for (CltVertex* v = vs; v != end; ++v) {
        // The position already holds the viewport offset and src_ox holds the same offset negated,
        // so the two cancel. With x = 10, an offset of 100 and no other source offset, this is
        // (110 - 100) / src_w.
        const float su = (v->x + p.src_ox) / p.src_w, sv = (v->y + p.src_oy) / p.src_h;
        if (p.source_mask_uv) {
            v->mask_u = su;
            v->mask_v = sv;
        }
        if (p.source_as_texture == 1) {
            v->r = v->g = v->b = 1.0f;
            v->u = su;
            v->v = sv;
        } else if (p.source_as_texture == 2) {
            // The texture's coordinates are saved for the mask before u and v are overwritten with
            // the source's. In the other order the mask would be sampled with the source's
            // coordinates.
            v->mask_u = v->u;
            v->mask_v = v->v;
            v->r = v->g = v->b = 1.0f;
            v->u = su;
            v->v = sv;
        }
    }
}

// Picks the texture, turns the application register into vertex changes or the general stage, then
// fills in discard and sampling. On false it has already reported the reject, so the caller just
// returns; the plan and blend state may then be partly filled and must not be used.
bool GuestCltInterpreter::texture_steps(ExecState& ex, bool is_new, CltBlendState& bs, DrawPlan& plan) {
    const uint32_t lod0 = reg(TXTLODBASE0);
    const uint32_t discard = reg(DBDISCARDCONTROL);
    const uint32_t ssbdsb = reg(DBSSBDSBCNTL);
    Texture* tex = texture_for_draw(lod0);
    // A mask is requested when discard bit 2 tests it, when a destination is set and the low two
    // bits of ssbdsb are zero, or when a continuation mixes by it in mode 6.
    const bool need_ssb = (discard & 4u) || (reg(DBDESTBASEADDR) != 0 && (ssbdsb & 3u) == 0) ||
                          (!is_new && bs.mode == 6 && bs.mix_needs_ssb);
    CltServedTexture served;
    if (tex) served = serve_for_draw(tex, lod0, need_ssb);
    if ((ssbdsb & 3u) == 0) bs.ssb_mask_cel = served.ssb_mask_cel;
    // A mode 6 continuation whose mix depends on the mask keeps that mode only if there is a
    // backend and a mask cel to bind. Otherwise it falls back to mode 1.
    if (!is_new && bs.mode == 6 && bs.mix_needs_ssb && served.has_ssb_mask) {
        bs.ssb_bound = 1;
        if (backend_ && tex && served.ssb_mask_cel) bs.ssb_mask_cel = served.ssb_mask_cel;
        else bs.mode = 1;
    }
    // Without a texture, served is never filled, so the null test comes first. Refusing sizes
    // below one here also protects the division by width and height in apply_plan.
    if (!tex || served.cel == 0 || served.width < 1 || served.height < 1) {
        if (clt_diag_texstate_on(clt_diag_switches())) clt_diag_texstate_reject(*this, ex, is_new, served.cel, served.width, served.height);
        report_reject(ex, CltReject::TextureState);
        return false;
    }

    // Texture application forms.
    const uint32_t tab = reg(TXTTABCNTL);
    // Splits the register into three-bit fields at bits 0, 3 and 6, two-bit fields at bits 9, 11,
    // 13 and 15, and the single bit 17. For example 0x2842B gives f0 = 3, f3 = 5, f9 = 2, f15 = 1
    // and b17 set with the others zero, which is the form named constant below.
    const uint32_t f0 = tab & 7u, f3 = (tab >> 3) & 7u, f6 = (tab >> 6) & 7u, f9 = (tab >> 9) & 3u;
    const uint32_t f11 = (tab >> 11) & 3u, f13 = (tab >> 13) & 3u, f15 = (tab >> 15) & 3u;
    const bool b17 = (tab >> 17) & 1u;
    const uint32_t c2 = reg(TXTCONST2), c3 = reg(TXTCONST3);
    bool failed = false;
    CltReject reason = CltReject::TabForm;
    bool tint = false;
    float tint_rgb[3] = {1, 1, 1};
    DrawPlan::Alpha alpha = DrawPlan::Alpha::Keep;
    float alpha_const = 1.0f;
    bool tab_alpha_color = false;
    const bool constant = f0 == 3 && f3 == 5 && f6 == 0 && f11 == 0 && f13 == 0 && f9 == 2 && f15 == 1 && b17;
    const bool constant_va = f0 == 2 && f3 == 5 && f6 == 0 && f11 == 0 && f13 == 0 && f9 == 2 && f15 == 0 && b17;
    if (constant || constant_va) {
        // The plan can carry one tint, so the two constants must agree in their low 24 bits.
        // Otherwise the form fails, unless the general stage below can take it.
        if ((c2 & 0xFFFFFFu) != (c3 & 0xFFFFFFu)) {
            failed = true;
            reason = CltReject::TabConstant;
        } else {
            tint = true;
            // Red comes from bits 16 to 23, green from 8 to 15 and blue from 0 to 7. 0xFF8000
            // gives about 1.0, 0.502 and 0.0.
            tint_rgb[0] = static_cast<float>((c2 >> 16) & 0xFFu) / 255.0f;
            tint_rgb[1] = static_cast<float>((c2 >> 8) & 0xFFu) / 255.0f;
            tint_rgb[2] = static_cast<float>(c2 & 0xFFu) / 255.0f;
            alpha = constant ? DrawPlan::Alpha::One : DrawPlan::Alpha::Keep;
            tab_alpha_color = constant_va;
        }
    } else if (f9 == 1 && f15 == 1) {
        // The tint is still its initial white here, so the vertex colour is replaced by 1 in each
        // channel and the alpha by 1.
        tint = true;
        alpha = DrawPlan::Alpha::One;
    } else if (f0 == 0 && f3 == 0 && f6 == 0 && f11 == 0 && f13 == 1 && f9 == 1 && f15 == 2 && b17) {
        tint = true;
        alpha = DrawPlan::Alpha::Keep;
    } else if (f0 == 1 && f3 == 3 && (f6 & 5u) == 0 && f11 == 0 && f13 == 0 && f15 == 0 && f9 == 2 && b17) {
        // This form leaves the vertex colour alone. Blend codes 4 and 5 also keep the vertex
        // alpha; for the others it is forced to 1.
        alpha = (blend_code_ == 4 || blend_code_ == 5) ? DrawPlan::Alpha::Keep : DrawPlan::Alpha::One;
    } else if (is_new && f9 == 1 && f11 == 1 && f13 == 2 && f15 == 2 && b17) {
        // Accepted for new instructions only. The plan holds a single alpha value, so the two
        // constants must carry the same alpha for this form to succeed.
        if (((c2 >> 24) & 0x7Fu) != ((c3 >> 24) & 0x7Fu)) {
            failed = true;
            reason = CltReject::TabConstantAlpha;
        } else {
            tint = true;
            alpha = DrawPlan::Alpha::Constant;
            alpha_const = static_cast<float>((c2 >> 24) & 0x7Fu) / 255.0f;
        }
    } else {
        failed = true;
        reason = CltReject::TabForm;
    }

    // Blend codes 2 and 3 take the general stage even when a simple form matched, and for other
    // codes it rescues a form that failed. Both need a register value that clt_tab_documented
    // accepts; a failed form without it is reported below.
    if ((blend_code_ == 2 || blend_code_ == 3 || failed) && clt_tab_documented(tab)) {
        // The renderer's general texture-application stage.
        const CltServedTexture again = serve_for_draw(tex, lod0, true);
        bs.tab_enabled = 1;
        bs.tab_control = tab;
        bs.tab_constant0 = c2;
        bs.tab_constant1 = c3;
        bs.ssb_mask_cel = again.ssb_mask_cel;
        // A new instruction cannot go on without a cel from the second lookup. A continuation can:
        // it keeps the texture served first, since that one is replaced below only by a usable
        // result.
        if (is_new && again.cel == 0) {
            if (clt_diag_texstate_on(clt_diag_switches())) clt_diag_texstate_reject(*this, ex, is_new, again.cel, again.width, again.height);
            report_reject(ex, CltReject::TextureState);
            return false;
        }
        if (again.cel != 0 && again.width >= 1 && again.height >= 1) served = again;
        // The stage receives the control word and both constants and does the combining itself.
        // The changes planned for the simple form are undone, or they would be applied on top of
        // it.
        tint = false;
        alpha = DrawPlan::Alpha::Keep;
        tab_alpha_color = false;
    } else if (failed) {
        report_reject(ex, reason);
        return false;
    }
    if (tab_alpha_color) bs.tab_alpha_color = 1;

    // Discard.
    if (discard & ~0xFu) {
        report_reject(ex, CltReject::DiscardBits);
        return false;
    }
    plan.discard = CltDiscard{};
    // Bit 2 needs a mask cel to test against. need_ssb above already asked for one because of this
    // bit, so its absence is a reject rather than a reason to draw without the test.
    if (discard & 4u) {
        plan.discard.ssb = 1;
        plan.discard.ssb_mask_cel = served.ssb_mask_cel;
        if (!served.ssb_mask_cel) {
            report_reject(ex, CltReject::DiscardSsbMask);
            return false;
        }
    }
    // Bit 0 selects the alpha test and bit 1 the colour test. A value of 5 therefore asks for the
    // alpha and mask tests without the colour test.
    plan.discard.alpha = discard & 1u;
    plan.discard.rgb = (discard >> 1) & 1u;

    // Vertices and sampling.
    plan.normalise_uv = true;
    // Taken from served after the general stage had its chance to replace it, so the coordinates
    // are scaled by the size of the texture that is really drawn.
    plan.tex_w = static_cast<float>(served.width);
    plan.tex_h = static_cast<float>(served.height);
    plan.tint = tint;
    std::copy(tint_rgb, tint_rgb + 3, plan.tint_rgb);
    plan.alpha = alpha;
    plan.alpha_const = alpha_const;
    if (!texture_sampling_state(reg(TXTADDRCNTL), reg(TXTUVMASK), plan.tex_w, plan.tex_h, plan.sampling)) {
        report_reject(ex, CltReject::TextureFilterReserved);
        return false;
    }
    plan.textured = true;
    plan.cel = served.cel;
    plan.width = served.width;
    plan.height = served.height;
    plan.texture = tex;
    return true;
}

// Decides for the instruction as a whole: either all its triangles go on with one plan, or one
// reject is reported and none is drawn. The order is blend state, depth, pending texture work,
// destination-blender source, texture steps, then hand-over. Later steps use what earlier ones put
// into bs and plan.
void GuestCltInterpreter::prepare_and_draw(ExecState& ex, uint32_t header) {
    const bool is_new = header & kVtxNew;
    const bool textured = header & kVtxTextured;
    const size_t ntri = triples_mode_ ? triples_.size() : triangles_.size();
    // Counted before any reject, so this total covers triangles that are never drawn; result.draws
    // counts the ones that are.
    ex.result.triangles += static_cast<uint32_t>(ntri);
    if (ntri == 0) {
        // A continuation that yields no triangle is reported, while a new instruction without one
        // is passed over silently.
        if (!is_new) report_reject(ex, CltReject::PrimitiveContinuation);
        return;
    }
    // The flat view comes before the clip and blend checks, so it also shows triangles that the
    // normal path would refuse.
    if (ex.flat) {
        draw_flat_debug(ex, cached_depth(ex));
        return;
    }
    if (clip_mode_ == 3) {
        report_reject(ex, CltReject::WindowClip);
        return;
    }
    // A private copy made in place (no member initialisers first): the draw
    // adjusts it.
    RecordCopy<CltBlendState> blend_copy = [&] {
        CltSectionTimer t(ex.timing, ex.material_ns[0], ex.material_n[0]);
        return RecordCopy<CltBlendState>(cached_blend(ex));
    }();
    CltBlendState& bs = blend_copy.get();
    const uint32_t code = blend_code_;
    // Code 11 is accepted only in a fully opaque form: textured, the exact register values below,
    // and alpha equal to 1 at the vertices. Anything else is a reject, not an approximation.
    if (code == 11) {
        const uint32_t alu = reg(DBALUCNTL);
        bool opaque = textured && !(reg(DBUSERCONTROL) & 0x20u) && ((reg(TXTTABCNTL) >> 15) & 3u) == 0 &&
                      reg(DBMULTACNTL) == 0 && reg(DBMULTBCNTL) == 0x2 && (alu == 0x00 || alu == 0x10) &&
                      !bs.alpha_unsupported;
        for (size_t i = 0; opaque && i < instr_vertices_.size(); ++i) opaque = instr_vertices_[i].a == 1.0f;
        // The stored triangles are checked as well as the instruction's own vertices, because a
        // triangle can hold copies of vertices from an earlier instruction.
        for (size_t i = 0; opaque && i < triangles_.size(); ++i)
            for (const auto& s : triangles_[i].v) opaque = opaque && s.vertex.a == 1.0f;
        if (!opaque) {
            report_reject(ex, CltReject::DestinationBlend);
            return;
        }
        bs.mode = 11;
    }
    CltDepth depth;
    {
        CltSectionTimer t(ex.timing, ex.material_ns[1], ex.material_n[1]);
        depth = cached_depth(ex);
    }
    // Has to come before texture_steps picks and serves the texture of this draw. A failure drops
    // the instruction, so it is not drawn with incomplete texture data.
    if (textured && (tex_.mmdma_pending || ex.timing)) {  // nothing to complete otherwise, nor to time
        bool ok;
        {
            CltSectionTimer t(ex.timing, ex.mat_ns, ex.mat_n);
            ok = materialize_mmdma_texture_impl(true, nullptr);
        }
        if (!ok) {
            report_reject(ex, CltReject::TextureMaterialize);
            return;
        }
    }
    const bool blend = code_blends(code);

    // Destination-blender source.
    DrawPlan plan;
    const uint32_t user = reg(DBUSERCONTROL), srcbase = reg(DBSRCBASEADDR), srccntl = reg(DBSRCCNTL);
    const uint32_t addrcntl = reg(TXTADDRCNTL), tab = reg(TXTTABCNTL);
    // The source counts as set up only with a base address, a non-zero stride in the low 11 bits
    // and bit 5 of the user register. With one of them missing no source is read.
    const bool armed = srcbase != 0 && (reg(DBSRCXSTRIDE) & 0x7FFu) != 0 && (user & 0x20u);
    // Primary means that the source supplies the drawn colour. Secondary means that it is a
    // further input beside the texture, with coordinates of its own in mask_u and mask_v.
    enum class Read { None, Primary, Secondary } read = Read::None;
    auto reject = [&](CltReject r) {
        report_reject(ex, r);
    };
    // The rule for codes without a special case: an untextured draw reads the source as Primary, a
    // textured one reads none. It returns false when it has already reported a reject.
    auto other_row = [&]() -> bool {
        if (textured) {
            if (!is_new && (srccntl & 1u)) {
                reject(CltReject::DbSource32bppMissing);
                return false;
            }
        } else {
            read = Read::Primary;
        }
        return true;
    };
    // Code 2 never reads a source here. Of the others, codes 3 and 10 cannot do without one and
    // are refused when it is not armed; the rest then go on with no read.
    if (code != 2) {
        if (!armed) {
            if (code == 3 || code == 10) {
                reject(CltReject::DbSourceSecondaryUnarmed);
                return;
            }
        } else if (code == 3 || code == 10) {
            if (textured || code == 3) {
                read = Read::Secondary;
            } else {
                reject(CltReject::DbSourceSecondaryUnarmed);
                return;
            }
        } else if (code == 1 || code == 6) {
            if (textured) {
                // A source with the same base as the destination and no offset is the destination
                // itself, so no separate read is planned. A different base or any offset makes it
                // a second input.
                if (srcbase == reg(DBDESTBASEADDR) && reg(DBSRCOFFSET) == 0) {
                    if (!is_new && (srccntl & 1u)) {
                        reject(CltReject::DbSource32bppMissing);
                        return;
                    }
                } else {
                    read = Read::Secondary;
                }
            } else if (code == 6) {
                read = Read::Primary;
            }
        } else if (code == 8) {
            if (textured && is_new) {
                // The one case in which a new textured instruction takes its colour from the
                // source. It is completed after texture_steps, which must deliver the mask that
                // goes with it.
                if (reg(TXTEXPTYPE) == 0x1200) read = Read::Primary;
            } else if (!other_row()) {
                return;
            }
        } else if (!other_row()) {
            return;
        }
    }
    bool source_loaded = false;
    if (read != Read::None) {
        if (read == Read::Secondary && bs.alpha_unsupported && bs.mode != 13) {
            reject(CltReject::DbSourceSecondaryAlphaControl);
            return;
        }
        // Sends out the gathered triangles before the source is loaded, because they may draw into
        // the surface the load reads.
        flush_batch(ex);
        bool loaded;
        {
            CltSectionTimer t(ex.timing, ex.material_ns[2], ex.material_n[2]);
            loaded = load_db_source_texture(ex.memory, instr_vertices_);
        }
        if (loaded) {
            source_loaded = true;
            if (clt_diag_switches().dbsrc_diag) clt_diag_dbsrc(*this, ex, instr_vertices_.data(), instr_vertices_.size());
            bs.db_source_cel = db_source_.ssb_cel;
            bs.db_source_linear = 1;
            bs.db_source_height = static_cast<float>(db_source_.height);
            if (read == Read::Secondary) {
                bs.secondary_cel = db_source_.cel;
                // The second input changes the mix, so codes 1 and 6 switch to modes 9 and 10.
                // Code 3 keeps the mode it had.
                if (code == 1) bs.mode = 9;
                else if (code == 6) bs.mode = 10;
            }
            if (db_source_skip_enabled()) {
                reject(CltReject::DbSourceSkip);
                return;
            }
            // Except for code 3, a second input is combined with a sampled texture. The address
            // bit and a non-zero f9 or f15 are therefore required; without them the draw would
            // reach the untextured branch below.
            if (read == Read::Secondary && code != 3 && (!(addrcntl & 0x2000u) || !tab_involved(tab))) {
                reject(CltReject::DbSourceSecondaryTextureState);
                return;
            }
        } else if (srccntl & 1u) {
            // After a failed load, bit 0 of srccntl or a Secondary read ends in a reject. A
            // Primary read without that bit goes on with source_loaded false and no source in the
            // plan.
            reject(CltReject::DbSource32bppMissing);
            return;
        } else if (read == Read::Secondary) {
            reject(CltReject::DbSourceSecondary);
            return;
        }
    }
    const float vpx = viewport_valid_ ? static_cast<float>(viewport_x_) : 0.0f;
    const float vpy = viewport_valid_ ? static_cast<float>(viewport_y_) : 0.0f;
    if (source_loaded) {
        const uint32_t off = reg(DBSRCOFFSET);
        // The x offset sits in the upper half of the register and the y offset in the lower, each
        // as a signed 12-bit number: 0x00040FFE means x = 4 and y = -2. Taking off the viewport
        // offset undoes the shift that apply_plan makes before it uses these values.
        plan.src_ox = -vpx + static_cast<float>(db_source_.pixel_offset) + static_cast<float>(sign_extend<12>(off >> 16));
        plan.src_oy = -vpy + static_cast<float>(sign_extend<12>(off));
        // A size of zero or less is replaced by 1, since apply_plan divides by it.
        plan.src_w = db_source_.width > 0 ? static_cast<float>(db_source_.width) : 1.0f;
        plan.src_h = db_source_.height > 0 ? static_cast<float>(db_source_.height) : 1.0f;
        plan.source_mask_uv = read == Read::Secondary;
    }
    plan.move_viewport = viewport_valid_;
    plan.vx = vpx;
    plan.vy = vpy;

    // Texture use.
    bool tex_path;
    if (textured) {
        // A textured instruction whose registers do not involve a texture falls into the
        // untextured branch below and is drawn with vertex colours or the source.
        tex_path = (addrcntl & 0x2000u) && tab_involved(tab);
    } else {
        // An untextured header can still sample the current texture, if it has a cel. Mode 13 with
        // unsupported alpha is held back unless its colour part really uses the texture.
        tex_path = (addrcntl & 0x2000u) && textures_.current.cel != 0 && tab_involved(tab) &&
                   (!(bs.mode == 13 && bs.alpha_unsupported) || clt_dsb_rgb_uses_texture(bs.dsb));
    }
    const bool primary_loaded = source_loaded && read == Read::Primary;
    if (tex_path) {
        // Without the textured bit the vertex's own coordinates are not used; the unshifted
        // position takes their place.
        plan.uv_from_position = !textured;
        bool planned;
        {
            CltSectionTimer t(ex.timing, ex.material_ns[3], ex.material_n[3]);
            planned = texture_steps(ex, is_new, bs, plan);
        }
        if (!planned) return;
        if (is_new && textured && read == Read::Primary) {
            // Here the source gives the colour and the texture gives only the mask that discards
            // pixels. The mask test, the mask cel and the loaded source are all needed.
            if (!plan.discard.ssb || !plan.discard.ssb_mask_cel || !source_loaded) {
                reject(CltReject::DbSourceSsbMask);
                return;
            }
            // From here the plan's cel and size are those of the source, while the discard keeps
            // the texture's mask. Separate mask coordinates are needed because the two differ in
            // size and origin.
            plan.source_as_texture = 2;
            plan.discard.separate_ssb_uv = 1;
            plan.cel = db_source_.cel;
            plan.width = db_source_.width;
            plan.height = db_source_.height;
        }
    } else {
        const uint32_t discard = reg(DBDISCARDCONTROL);
        plan.discard = CltDiscard{};
        plan.sampling = clt_untextured_sampling();
        if (primary_loaded) {
            // With the source as colour, discard bits 0 and 3 alone are allowed. The colour and
            // mask tests, bits 1 and 2, are refused.
            if (discard & ~0x9u) {
                reject(CltReject::DiscardDbSource);
                return;
            }
            plan.discard.alpha = discard & 1u;
            plan.source_as_texture = 1;
            plan.textured = true;
            plan.cel = db_source_.cel;
            plan.width = db_source_.width;
            plan.height = db_source_.height;
        } else {
            // No texture means no mask, so bit 2 is refused along with the bits above the low
            // four.
            if ((discard & 4u) || (discard & ~0xFu)) {
                reject(CltReject::DiscardUntextured);
                return;
            }
            plan.discard.alpha = discard & 1u;
            plan.discard.rgb = (discard >> 1) & 1u;
        }
    }

    // Hand-over.
    if (ex.handover_diag)
        clt_diag_handover(*this, ex, header, plan, blend, depth, instr_vertices_.data(), instr_vertices_.size(), ntri);
    if (is_new) {
        // The instruction's vertices are prepared once in the pool, and the triangles then pick
        // them by id. A vertex shared by several triangles is therefore not prepared twice.
        apply_plan(plan, instr_vertices_.data(), instr_vertices_.size());
        emit_pending_triangles(ex, plan.textured, plan.cel, blend, plan.discard, depth, plan.sampling, plan.width,
                               plan.height, bs, plan.texture);
    } else if (backend_ && !diag_draws_ && backend_->clt_supports_triangle_batches()) {
        // The triangles one by one, as below, but prepared together and
        // appended to the batch at once: the batch takes the first exactly
        // when it takes each of the others, and cuts at the same triangles.
        scratch_.clear();
        // Continuation triangles can hold vertices from earlier instructions, so copies are laid
        // out three per triangle and prepared there. The stored triangles keep their raw vertices.
        scratch_.reserve(3 * triangles_.size());
        for (const auto& tri : triangles_)
            for (const auto& s : tri.v) scratch_.push_back(s.vertex);
        apply_plan(plan, scratch_.data(), scratch_.size());
        if (ex.draw_prov)
            for (size_t i = 0; i < scratch_.size(); i += 3)
                draw_prov_note(ex.header, plan.textured, plan.width, plan.height, &scratch_[i], 3, depth, blend);
        note_destination_triangles(scratch_.data(), scratch_.size());
        ex.result.draws += static_cast<uint32_t>(triangles_.size());
        batch_draw(ex, scratch_.data(), static_cast<uint32_t>(scratch_.size()), plan.textured, plan.cel, blend,
                   plan.discard, depth, plan.sampling, bs);
    } else {
        for (const auto& tri : triangles_) {
            // Works on a local copy for the same reason: apply_plan writes in place and the stored
            // triangle must stay as it is.
            CltVertex v[3] = {tri.v[0].vertex, tri.v[1].vertex, tri.v[2].vertex};
            apply_plan(plan, v, 3);
            draw_prov_note(ex.header, plan.textured, plan.width, plan.height, v, 3, depth, blend);
            submit_triangles(ex, v, 3, plan.textured, plan.cel, blend, plan.discard, depth, plan.sampling, bs);
            ex.result.draws += 1;
        }
    }
}

// ---------------------------------------------------------------------------
// Draw emission.

void GuestCltInterpreter::target_size(float& width, float& height) {
    // Width and height fall back independently, first to the backend's size, then to 640 by 480. A
    // viewport target of 0 by 480 on a 1280 by 720 backend gives 1280 by 480.
    width = static_cast<float>(viewport_tw_);
    height = static_cast<float>(viewport_th_);
    if (width <= 0 || height <= 0) {
        int bw = 640, bh = 480;
        if (backend_) backend_->get_size(&bw, &bh);
        if (width <= 0) width = static_cast<float>(bw);
        if (height <= 0) height = static_cast<float>(bh);
    }
    if (width <= 0) width = 640;
    if (height <= 0) height = 480;
}

void GuestCltInterpreter::submit_triangles(ExecState& ex, const CltVertex* vertices, uint32_t count, bool textured,
                                           uint32_t cel, bool blend, const CltDiscard& discard,
                                           const CltDepth& depth, const CltTextureSampling& sampling,
                                           const CltBlendState& state) {
    // deliver_triangles uses the backend without a check, so this test stands before it.
    // emit_pending_triangles, the other caller, makes its own.
    if (!backend_ || count == 0) return;
    if (diag_draws_) diag_triangles(ex, vertices, count, textured, blend, depth, state);
    note_destination_draw(vertices, count);
    deliver_triangles(ex, vertices, count, textured, cel, blend, discard, depth, sampling, state);
}

void GuestCltInterpreter::deliver_triangles(ExecState& ex, const CltVertex* vertices, uint32_t count, bool textured,
                                            uint32_t cel, bool blend, const CltDiscard& discard,
                                            const CltDepth& depth, const CltTextureSampling& sampling,
                                            const CltBlendState& state) {
    if (!backend_->clt_supports_triangle_batches()) {
        float tw, th;
        target_size(tw, th);
        // With drawing switched off, the caller's diagnostics and destination notes have still
        // run; only the backend call is left out.
        if (!backend_draws_) return;
        for (uint32_t i = 0; i + 3 <= count; i += 3) {
            perf::Scope renderer_scope(perf::Phase::renderer_work);
            backend_->clt_draw(vertices + i, 3, false, textured, cel, tw, th, blend, discard, depth, sampling, state,
                               false);
        }
        return;
    }
    batch_draw(ex, vertices, count, textured, cel, blend, discard, depth, sampling, state);
}

bool GuestCltInterpreter::batch_takes(const ExecState& ex, bool textured, uint32_t cel, bool blend,
                                      const CltBlendState& state) const {
    // Discard, depth and sampling are not compared here; the shared state key has to vouch for
    // them. A register that influences them must therefore change the key.
    return batch_.open && batch_.key == ex.state_key && batch_.textured == textured && batch_.cel == cel &&
           batch_.blend == blend && batch_fields_equal(batch_.blend_state, state);
}

void GuestCltInterpreter::batch_draw(ExecState& ex, const CltVertex* vertices, uint32_t count, bool textured,
                                     uint32_t cel, bool blend, const CltDiscard& discard, const CltDepth& depth,
                                     const CltTextureSampling& sampling, const CltBlendState& state) {
    // The old batch has to go out before its settings are overwritten, because flush_batch draws
    // with whatever batch_ holds at that moment.
    if (!batch_takes(ex, textured, cel, blend, state)) {
        flush_batch(ex);
        batch_.open = true;
        batch_.key = ex.state_key;
        batch_.textured = textured;
        batch_.cel = cel;
        batch_.blend = blend;
        batch_.discard = discard;
        batch_.depth = depth;
        batch_.sampling = sampling;
        copy_record(batch_.blend_state, state);
    }
    // A whole batch gathered in the scratch list changes places with the
    // empty batch list, unless that would leave the batch list the smaller
    // of the two (later triangles go straight into it).
    if (vertices == scratch_.data() && count == scratch_.size() && batch_vertices_.empty() &&
        count <= kBatchLimit && scratch_.capacity() >= batch_vertices_.capacity()) {
        // The swap saves copying the vertices and leaves scratch_ holding the former, empty batch
        // list. A caller that passed the scratch list must not expect its vertices there
        // afterwards.
        batch_vertices_.swap(scratch_);
        return;
    }
    append_to_batch(ex, vertices, count);
}

// Needs a count that is a multiple of three. With one or two vertices left over, room would round
// down to zero on each pass and the loop would not end.
void GuestCltInterpreter::append_to_batch(ExecState& ex, const CltVertex* vertices, size_t count) {
    size_t taken = 0;
    while (taken < count) {
        // Takes what still fits, cut to whole triangles. With 65529 vertices held and 6 arriving,
        // 3 are added, the full batch is flushed, and the other 3 start the next one.
        size_t room = std::min<size_t>(kBatchLimit - batch_vertices_.size(), count - taken);
        room -= room % 3;
        if (room == 0) {
            flush_batch(ex);
            // Flushing closes the batch but leaves its settings in place, so setting the flag
            // again is enough to continue with the same state.
            batch_.open = true;
            continue;
        }
        batch_vertices_.insert(batch_vertices_.end(), vertices + taken, vertices + taken + room);
        taken += room;
        if (batch_vertices_.size() == kBatchLimit) {
            flush_batch(ex);
            batch_.open = true;
        }
    }
}

void GuestCltInterpreter::flush_batch(ExecState& ex) {
    // Does nothing without gathered vertices, and an open but empty batch stays open. Callers can
    // therefore flush before a state change or a read without testing first.
    if (!batch_.open || batch_vertices_.empty() || !backend_) return;
    CltSectionTimer timer(ex.timing, ex.flush_ns, ex.flush_n);
    float tw, th;
    target_size(tw, th);
    if (backend_draws_) {
        const size_t size = batch_vertices_.size();
        // Cuts the list at the batch limit. Since the limit is a multiple of three, no triangle is
        // split between two backend calls.
        for (size_t off = 0; off < size; off += kBatchLimit) {
            const uint32_t n = static_cast<uint32_t>(std::min<size_t>(size - off, kBatchLimit));
            {
                perf::Scope renderer_scope(perf::Phase::renderer_work);
                backend_->clt_draw(batch_vertices_.data() + off, n, false, batch_.textured, batch_.cel, tw, th,
                                   batch_.blend, batch_.discard, batch_.depth, batch_.sampling, batch_.blend_state, true);
            }
        }
    }
    // Runs even when drawing is switched off, so the list does not go on growing. clear() keeps
    // the vector's capacity for the next batch.
    batch_vertices_.clear();
    batch_.open = false;
}

// Expects the instruction's vertices to have gone through apply_plan already. It expands ids into
// vertices, either straight into the open batch or through the scratch list, which then takes the
// usual diagnostic and delivery path.
void GuestCltInterpreter::emit_pending_triangles(ExecState& ex, bool textured, uint32_t cel, bool blend,
                                                 const CltDiscard& discard, const CltDepth& depth,
                                                 const CltTextureSampling& sampling, int32_t width, int32_t height,
                                                 CltBlendState& state, Texture* texture) {
    if (!backend_) return;
    // Comes before the batch test because it can alter the blend state, and the test must see the
    // state the draw will really use.
    gate_weighted_mix_on_ssb(state, texture);
    const size_t ntri = triples_mode_ ? triples_.size() : triangles_.size();
    // Triangles the open batch takes as they are go straight into it (what
    // submit_triangles would append); others gather in the scratch list.
    const bool direct = !diag_draws_ && backend_->clt_supports_triangle_batches() &&
                        batch_takes(ex, textured, cel, blend, state) &&
                        batch_vertices_.size() + 3 * ntri <= kBatchLimit;
    std::vector<CltVertex>& out = direct ? batch_vertices_ : scratch_;
    if (!direct) {
        scratch_.clear();
        scratch_.reserve(3 * ntri);
    }
    // Where this instruction's vertices begin: zero in the scratch list, the current fill in the
    // batch. An index is kept instead of a pointer because push_back may move the storage.
    const size_t base = out.size();
    const CltVertex* pool = instr_vertices_.data();
    const uint64_t pool_size = instr_vertices_.size();
    if (triples_mode_) {
        for (size_t t = 0; t < ntri; ++t)
            for (uint64_t id : triples_[t].id) {
                // The subtraction is unsigned, so an id below the base wraps to a huge value and
                // the one comparison catches it too: id 98 with base 100 gives 2^64 - 2. An index
                // outside the pool falls back to its first vertex.
                const uint64_t i = id - pool_base_id_;
                out.push_back(pool[i < pool_size ? i : 0]);
            }
    } else {
        for (size_t t = 0; t < ntri; ++t)
            for (const auto& s : triangles_[t].v) {
                // The same wrap-around test, but an id outside the pool, such as one from an
                // earlier instruction, uses the copy stored with the triangle.
                const uint64_t i = s.id - pool_base_id_;
                out.push_back(i < pool_size ? pool[i] : s.vertex);
            }
    }
    ex.result.draws += static_cast<uint32_t>(ntri);
    if (ex.draw_prov)
        for (size_t t = 0; t < ntri; ++t)
            draw_prov_note(ex.header, textured, width, height, out.data() + base + 3 * t, 3, depth, blend);
    const size_t count = out.size() - base;
    if (count == 0) return;
    if (textured && ex.livery) livery_tally_note_textured(cel, width, height, out.data() + base, count);
    // In index-triple mode every vertex of the instruction is in some
    // triangle and first appears in index order, so the instruction's
    // vertices give the drawn area the triangles give, tie for tie.
    const CltVertex* area = triples_mode_ ? pool : out.data() + base;
    const uint64_t area_count = triples_mode_ ? pool_size : count;
    if (direct) {
        note_destination_draw(area, area_count);
        // The direct path bypasses append_to_batch, so it makes the same check for a full batch
        // here and reopens it with the settings unchanged.
        if (batch_vertices_.size() == kBatchLimit) {
            flush_batch(ex);
            batch_.open = true;
        }
        return;
    }
    // Must run before deliver_triangles, which may swap the scratch list into the batch and leave
    // it empty.
    if (diag_draws_) diag_triangles(ex, scratch_.data(), static_cast<uint32_t>(count), textured, blend, depth, state);
    note_destination_draw(area, area_count);
    deliver_triangles(ex, scratch_.data(), static_cast<uint32_t>(count), textured, cel, blend, discard, depth,
                      sampling, state);
}

// Draws the stored triangles directly in eight repeating colours, without texture, blending or
// discard, so their shapes can be told apart.
void GuestCltInterpreter::draw_flat_debug(ExecState& ex, const CltDepth& depth) {
    static const float kColours[8][3] = {{0.95f, 0.18f, 0.18f}, {0.18f, 0.95f, 0.35f}, {0.20f, 0.45f, 0.98f},
                                         {0.95f, 0.78f, 0.16f}, {0.86f, 0.22f, 0.91f}, {0.12f, 0.86f, 0.86f},
                                         {0.98f, 0.48f, 0.14f}, {0.72f, 0.78f, 0.88f}};
    const CltDiagSwitches& sw = clt_diag_switches();
    const bool trace = sw.flat_trace, with_depth = sw.flat_depth;
    const uint64_t cap = sw.vertex_state_max;
    static uint64_t lines = 0;
    // These triangles bypass the batch, so anything gathered earlier has to be drawn first to keep
    // the drawing order.
    flush_batch(ex);
    const CltDepth d = with_depth ? depth : CltDepth{};
    for (const auto& tri : triangles_) {
        CltVertex v[3] = {tri.v[0].vertex, tri.v[1].vertex, tri.v[2].vertex};
        // The number lives in the interpreter and runs on across instructions, so neighbouring
        // triangles get different colours even when they arrive separately. Number 9 takes entry
        // 1.
        const float* c = kColours[flat_triangle_number_ % 8];
        ++flat_triangle_number_;
        for (auto& x : v) {
            x.r = c[0];
            x.g = c[1];
            x.b = c[2];
            x.a = 1.0f;
            // apply_plan is not used on this path, so the viewport offset is added here.
            if (viewport_valid_) {
                x.x += static_cast<float>(viewport_x_);
                x.y += static_cast<float>(viewport_y_);
            }
        }
        if (trace) {
            // The count goes on rising after the cap, so the equality below holds once and the
            // notice is printed a single time. It is static and therefore shared by the whole
            // process.
            if (lines < cap) {
                const float x0 = std::min({v[0].x, v[1].x, v[2].x}), x1 = std::max({v[0].x, v[1].x, v[2].x});
                const float y0 = std::min({v[0].y, v[1].y, v[2].y}), y1 = std::max({v[0].y, v[1].y, v[2].y});
                std::fprintf(stderr,
                             "[te-flat] list=%llu hdr_index=%zu hdr=%#x count=%zu ids=(%llu,%llu,%llu) "
                             "bbox=(%.3f,%.3f)-(%.3f,%.3f)\n",
                             static_cast<unsigned long long>(list_number_), static_cast<size_t>(ex.header_index),
                             ex.header, instr_vertices_.size(), static_cast<unsigned long long>(tri.v[0].id),
                             static_cast<unsigned long long>(tri.v[1].id), static_cast<unsigned long long>(tri.v[2].id),
                             static_cast<double>(x0), static_cast<double>(y0), static_cast<double>(x1),
                             static_cast<double>(y1));
            } else if (lines == cap) {
                std::fprintf(stderr, "[te-flat] cap reached at %u triangles; further entries suppressed\n",
                             static_cast<unsigned>(cap));
            }
            ++lines;
        }
        // Recorded after the shift and regardless of whether the backend draws, so the destination
        // notes also cover flat triangles.
        note_destination_draw(v, 3);
        if (backend_ && backend_draws_) {
            float tw, th;
            target_size(tw, th);
            {
                perf::Scope renderer_scope(perf::Phase::renderer_work);
                backend_->clt_draw(v, 3, false, false, 0, tw, th, false, CltDiscard{}, d, clt_untextured_sampling(),
                                   clt_default_blend_state(), false);
            }
        }
        ex.result.draws += 1;
    }
}

}  // namespace tessel
