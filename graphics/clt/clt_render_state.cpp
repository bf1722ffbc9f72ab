// Render state that every command-list draw carries: depth, texture sampling,
// destination blend, window clip, viewport and surface.
#include <cmath>
#include <cstdio>

#include "graphics/renderer_backend.h"
#include "graphics/clt/clt_diag.h"
#include "graphics/clt/guest_clt_interpreter.h"
#include "base/env_switch.h"
#include "base/sign_extend.h"

namespace tessel {

using namespace te;

namespace {

// Which inputs of the blend equation an ALU operation uses.
struct AluInputs {
    // A false flag means the result of the operation does not depend on that side, so the source
    // checks in update_destination_blend ignore how that side is set up.
    bool a;
    bool b;
};

// For operations 16 to 31 the low four bits act as a truth table of the two inputs: 16 and 31 are
// constant, 19 and 28 follow A alone, 21 and 26 follow B alone. Operations below 16 count as using
// both sides. clt_dsb_rgb_uses_texture derives the same split with bit tests, so the two must stay
// in agreement.
AluInputs alu_inputs(uint32_t op) {
    if (op < 16) return {true, true};
    if (op == 16 || op == 31) return {false, false};
    if (op == 19 || op == 28) return {true, false};
    if (op == 21 || op == 26) return {false, true};
    return {true, true};
}

// Gates the general blend rule and fills alu_operation_supported. Below 16 just six even codes
// pass; an operation such as 4 makes update_destination_blend choose code 11.
bool alu_operation_accepted(uint32_t op) {
    return op == 0 || op == 2 || op == 8 || op == 10 || op == 12 || op == 14 || (op >= 16 && op <= 31);
}

// Bit 3 and everything above bit 7 must be clear, so 0x32 passes while 0x08 and 0x100 fail.
bool multiplier_valid(uint32_t word) { return (word & 0xFFFFFF08u) == 0; }

// The word holds three two-bit actions, and the value 3 in any of them makes it invalid. Bits from
// 6 upwards are not looked at.
bool src_alpha_valid(uint32_t word) {
    return (word & 3u) != 3u && ((word >> 2) & 3u) != 3u && ((word >> 4) & 3u) != 3u;
}

// The caller passes the low four bits of the register. destination_blend_state tests the same set
// of values with masks, so a change here has to be made there as well.
bool dest_alpha_select_supported(uint32_t d) { return d <= 3 || d == 9; }

// Splits one multiplier word into fields without rejecting anything; a malformed word still
// decodes, with valid set to 0.
CltDsbMultiplier decode_multiplier(uint32_t raw) {
    CltDsbMultiplier m;
    m.raw = raw;
    m.input_select = static_cast<uint8_t>((raw >> 6) & 3u);
    // The mask keeps raw bits 1, 4 and 5 and places them at bits 0, 3 and 4. A raw 0x22 becomes
    // 0x11, the value the weighted mix tests for, and a raw 0x20 becomes 0x10.
    m.weight_field = static_cast<uint8_t>((raw >> 1) & 0x19u);
    m.coefficient_pair = static_cast<uint8_t>((raw >> 2) & 3u);
    m.coefficient_pair32 = (raw >> 2) & 3u;
    m.truncate = static_cast<uint8_t>(raw & 1u);
    m.valid = multiplier_valid(raw) ? 1 : 0;
    return m;
}

// Writes exactly three floats from 0 to 1, highest channel first, and ignores the top byte:
// 0xFF8000 gives 1, about 0.502, and 0.
void colour_channels(uint32_t word, float out[3]) {
    out[0] = static_cast<float>((word >> 16) & 0xFFu) / 255.0f;
    out[1] = static_cast<float>((word >> 8) & 0xFFu) / 255.0f;
    out[2] = static_cast<float>(word & 0xFFu) / 255.0f;
}

}  // namespace

// Takes a byte address and turns it into a word index, so the low two bits are dropped. An address
// past the end of the vector reads as 0 instead of failing.
uint32_t register_value(const std::vector<uint32_t>& registers, uint16_t address) {
    const size_t index = address >> 2;
    return index < registers.size() ? registers[index] : 0;
}

// Decodes filters, address mode and wrap sizes for a textured draw. All three filters are checked
// before the first write, so on false the caller's record is unchanged.
bool texture_sampling_state(uint32_t address_control, uint32_t uv_mask, float width, float height,
                            CltTextureSampling& out) {
    const uint32_t f0 = (address_control >> 10) & 7u;
    const uint32_t f1 = (address_control >> 7) & 7u;
    const uint32_t f2 = (address_control >> 4) & 7u;
    if (f0 > 3 || f1 > 3 || f2 > 3) return false;
    out.filter0 = static_cast<uint8_t>(f0);
    out.filter1 = static_cast<uint8_t>(f1);
    out.filter2 = static_cast<uint8_t>(f2);
    out.address_mode = static_cast<uint8_t>(address_control & 0xFu);
    out.uv_mask = uv_mask;
    // The masks hold size minus one in ten bits, u in the upper half and v in the lower, giving
    // sizes from 1 to 1024. A uv_mask of 0x00FF007F means 256 by 128.
    out.u_size = ((uv_mask >> 16) & 0x3FFu) + 1;
    out.v_size = (uv_mask & 0x3FFu) + 1;
    // A texture exactly as wide as the wrap size counts as covering it; a zero or negative width
    // never does.
    out.width_covers_u_size = (width > 0 && width >= static_cast<float>(out.u_size)) ? 1 : 0;
    out.height_covers_v_size = (height > 0 && height >= static_cast<float>(out.v_size)) ? 1 : 0;
    return true;
}

// Sampling values for a draw without a texture: filters, address mode and mask are zero, the sizes
// are the largest that texture_sampling_state can produce, and neither covers flag is set.
CltTextureSampling clt_untextured_sampling() {
    CltTextureSampling s;
    s.filter0 = s.filter1 = s.filter2 = s.address_mode = 0;
    s.width_covers_u_size = s.height_covers_v_size = 0;
    s.uv_mask = 0;
    s.u_size = s.v_size = 1024;
    return s;
}

CltBlendState clt_default_blend_state() { return CltBlendState{}; }

// Tells whether the blended colour depends on the texture side of the equation. A multiplier
// matters only if the ALU operation depends on it, and then its input and weight selects decide.
bool clt_dsb_rgb_uses_texture(const CltGeneralDsb& dsb) {
    const uint32_t alu = dsb.alu_control;
    bool a_counts = true, b_counts = true;
    // Bit 7 of the ALU word is the top bit of the operation, so this branch handles operations 16
    // to 31.
    if (alu & 0x80u) {
        const uint32_t op = (alu >> 3) & 0x1Fu;
        // A matters when the upper and lower halves of the four-bit truth table differ, B when
        // neighbouring bits differ. For operation 19 the table is 0011: the halves 00 and 11
        // differ, but both pairs are equal, so just A counts.
        a_counts = (((op >> 2) ^ op) & 3u) != 0;
        b_counts = ((op ^ (op >> 1)) & 5u) != 0;
        if (!a_counts && !b_counts) return false;
    }
    const uint32_t a_in = (dsb.a_control >> 6) & 3u, a_w = (dsb.a_control >> 4) & 3u;
    const uint32_t b_in = (dsb.b_control >> 6) & 3u, b_w = (dsb.b_control >> 4) & 3u;
    const bool a_rule = a_in == 0 || a_in == 3 || a_w == 0;
    const bool b_rule = b_in == 2 || b_in == 3 || b_w == 0 || b_w == 3;
    if (a_counts) {
        if (a_rule) return true;
        return b_counts ? b_rule : false;
    }
    // Reached only when A does not count. B must count here, because the case where neither does
    // has already returned.
    return b_rule;
}

// Checks the texture-blend word for reserved combinations. Two mode fields, at bits 9 and 15, may
// not be 3, and the value 2 in either brings further limits on the selector bits that belong to
// it.
bool clt_tab_documented(uint32_t tab) {
    if (tab > 0x3FFFFu) return false;
    const uint32_t f9 = (tab >> 9) & 3u, f15 = (tab >> 15) & 3u;
    if (f9 == 3 || f15 == 3) return false;
    // With mode 2 here, the three selectors in the low nine bits may not exceed 5, except that bit
    // 17 lifts the limit on the third. So 0x580 is rejected and 0x20580 is accepted.
    if (f9 == 2) {
        if ((tab & 7u) > 5 || ((tab >> 3) & 7u) > 5) return false;
        if (((tab >> 6) & 7u) > 5 && !(tab & (1u << 17))) return false;
    }
    // With mode 2 here, bits 11 and 12 exclude each other, and so do bits 13 and 14.
    if (f15 == 2) {
        if ((tab & (1u << 11)) && (tab & (1u << 12))) return false;
        if ((tab & (1u << 13)) && (tab & (1u << 14))) return false;
    }
    return true;
}

// Builds the depth state from the current registers and viewport and changes no member, so a
// result goes stale as soon as either of them changes.
CltDepth GuestCltInterpreter::guest_depth_state() const {
    CltDepth d;
    const uint32_t user = reg(DBUSERCONTROL);
    d.z_test = (user >> 10) & 1u;
    d.z_write = (user >> 9) & 1u;
    d.z_control = reg(DBZCNTL);
    const uint32_t zbase = reg(DBZBASEADDR), zoff = reg(DBZOFFSET), zclip = reg(DBZCLIP);
    const uint32_t ssbdsb = reg(DBSSBDSBCNTL);
    // Set when depth and colour point at the same memory and the draw setup matches one exact
    // pattern: no depth offset, no texture-blend word, and a depth clip width equal to the
    // destination stride. A zero depth base never counts as an alias, even if the destination base
    // is zero too.
    d.z_aliases_destination = (zbase != 0 && zbase == reg(DBDESTBASEADDR) && !(reg(DBDESTCONTROL) & 1u) &&
                               reg(TXTTABCNTL) == 0 && (user & 0x1Fu) == 0x0Fu &&
                               ((ssbdsb & 3u) == 0 || (ssbdsb & 7u) == 1) && zoff == 0 &&
                               ((zclip >> 16) & 0x7FFu) == (reg(DBDESTXSTRIDE) & 0x7FFu))
                                  ? 1
                                  : 0;
    const int32_t vx = viewport_valid_ ? viewport_x_ : 0;
    const int32_t vy = viewport_valid_ ? viewport_y_ : 0;
    // The depth offset is signed and subtracted, so with the viewport at x 16 an offset of -4
    // starts the window at 20; a clip width of 640 then ends it at 660. Without a valid viewport
    // the origin is 0.
    d.z_window_x0 = vx - sign_extend<12>(zoff >> 16);
    d.z_window_x1 = d.z_window_x0 + static_cast<int32_t>((zclip >> 16) & 0x7FFu);
    d.z_window_y0 = vy - sign_extend<12>(zoff);
    d.z_window_y1 = d.z_window_y0 + static_cast<int32_t>(zclip & 0x7FFu);
    d.discard_z_flag = (reg(DBDISCARDCONTROL) >> 3) & 1u;
    return d;
}

// Classifies the blender registers into blend_code_: 0 is blending off, 1 and 4 to 10 are fixed
// forms, 2 and 3 are the general equation without and with the blender source, and 11 is refused.
// destination_blend_state relies on this code, so this must run after a register it reads changes
// and before that call.
void GuestCltInterpreter::update_destination_blend() {
    const uint32_t user = reg(DBUSERCONTROL);
    rgb_refused_ = 0;
    if (!(user & 0x40u)) {
        blend_code_ = 0;
        return;
    }
    const bool srcen = (user & 0x20u) != 0;
    const uint32_t a = reg(DBMULTACNTL), b = reg(DBMULTBCNTL), alu = reg(DBALUCNTL);
    const uint32_t srccntl = reg(DBSRCCNTL);
    const bool src32 = (srccntl & 1u) != 0;
    const bool sa_valid = src_alpha_valid(reg(DBSRCALPHACNTL));
    const uint32_t d = reg(DBDESTALPHACNTL) & 0xFu;
    const bool d_supported = dest_alpha_select_supported(d);
    const uint32_t s = reg(DBSSBDSBCNTL) & 3u;

    // Fixed forms.
    const bool alu_add = alu == 0x00 || alu == 0x10;
    // Exact register patterns are tried first, because they map to dedicated blend modes. Forms 4
    // and 5 need the source disabled, the others need it enabled.
    uint32_t form = 0;
    if (srcen) {
        if (a == 0x00 && b == 0x02 && alu_add) form = 1;
        else if (a == 0x02 && b == 0x00 && alu_add) form = 10;
        else if (a == 0x40 && b == 0x02 && alu_add) form = 6;
        else if (a == 0x20 && (b == 0x20 || b == 0x22) && alu_add) form = 9;
        else if (multiplier_valid(a) && b == 0x32 && alu == 0xD0) form = 7;
        else if (multiplier_valid(a) && b == 0x20 && alu == 0xD0 &&
                 (reg(DBMULTBCONST0) & 0xFFFFFFu) == 0xFFFFFFu && (reg(DBMULTBCONST1) & 0xFFFFFFu) == 0xFFFFFFu)
            form = 8;
    } else {
        if (a == 0x20 && b == 0x40 && alu == 0x00) form = 4;
        else if (a == 0x00 && b == 0x42 && alu == 0x00) form = 5;
    }
    if (form != 0) {
        // A fixed form covers the colour only. If the alpha setup needs more, the draw moves to
        // the general equation: form 1 with destination alpha select 3 becomes code 3, and form 4
        // with the same select becomes code 2.
        uint32_t code = form;
        if (srcen && sa_valid && d_supported && (d == 1 || d == 3 || d == 9 || (d == 2 && src32) || s == 2))
            code = 3;
        else if ((form == 4 || form == 5) && sa_valid && (d == 1 || d == 3))
            code = 2;
        blend_code_ = code;
        return;
    }

    // General rule.
    const uint32_t op = (alu >> 3) & 0x1Fu;
    const auto [a_used, b_used] = alu_inputs(op);
    const uint32_t a_in = (a >> 6) & 3u, a_w = (a >> 4) & 3u;
    const uint32_t b_in = (b >> 6) & 3u, b_w = (b >> 4) & 3u;
    // Weight select 1 on a side in use needs a source with bit 0 of its control set. This refusal
    // comes before the general one because it alone sets rgb_refused_.
    if (!src32 && ((a_used && a_w == 1) || (b_used && b_w == 1))) {
        blend_code_ = 11;
        rgb_refused_ = 1;
        return;
    }
    if (!multiplier_valid(a) || !multiplier_valid(b) || alu >= 0x100 || (alu & 7u) > 2 ||
        !alu_operation_accepted(op) || !sa_valid || !d_supported) {
        blend_code_ = 11;
        return;
    }
    // Works out whether a side in use takes anything from the blender source, through its input
    // select or its weight select. Bit 2 matters only with weight select 2.
    const bool a_reads = a_used && (a_in == 2 || a_w == 1 || a_w == 3 || (a_w == 2 && (a & 4u)));
    bool b_reads = b_used && (b_in == 0 || b_w == 1 || (b_w == 2 && (b & 4u)));
    // These are the registers of form 6 with the source disabled. Input select 0 on B would count
    // as a read and refuse the draw, so the read is dropped and the colour part can end as code 2.
    if (!srcen && a == 0x40 && b == 0x02 && alu_add && b_in == 0 && !(b_w == 1 || (b_w == 2 && (b & 4u))))
        b_reads = false;
    const bool alpha_reads = d == 9 || (d == 2 && src32) || (s == 2 && srcen);
    const bool reads = a_reads || b_reads || alpha_reads;
    // An equation that needs the source cannot run while the source is disabled.
    if (reads && !srcen) {
        blend_code_ = 11;
        return;
    }
    // For example, A 0x20, B 0x40 and ALU 0x10 with the source off miss form 4, which wants ALU
    // 0x00. Nothing reads the source, so with valid alpha settings and destination alpha select 0
    // the result is 2.
    blend_code_ = reads ? 3 : 2;
}

// Turns the registers and blend_code_ into the record a draw carries. The mode is set in three
// steps whose order matters: from the code, then lowered if the alpha setup does not fit, then set
// again for the general codes.
CltBlendState GuestCltInterpreter::destination_blend_state() const {
    CltBlendState st;
    const uint32_t ssbdsb = reg(DBSSBDSBCNTL);
    st.ssb_control_raw = ssbdsb;
    st.ssb_select = static_cast<uint8_t>(ssbdsb & 3u);
    st.ssb_value = static_cast<uint8_t>((ssbdsb >> 2) & 1u);
    st.ssb_select_valid = (ssbdsb & 3u) != 3u ? 1 : 0;
    const uint32_t a = reg(DBMULTACNTL), b = reg(DBMULTBCNTL), alu = reg(DBALUCNTL);
    st.a_decoded = decode_multiplier(a);
    st.b_decoded = decode_multiplier(b);
    st.alu_raw = alu;
    st.alu_operation = static_cast<uint8_t>((alu >> 3) & 0x1Fu);
    st.alu_operation32 = (alu >> 3) & 0x1Fu;
    st.alu_operation_supported = alu_operation_accepted(st.alu_operation32) ? 1 : 0;
    st.alu_shift = alu & 7u;
    st.alu_shift_valid = st.alu_shift < 3 ? 1 : 0;
    st.alu_in_range = alu < 0x100 ? 1 : 0;
    const uint32_t sa = reg(DBSRCALPHACNTL);
    st.src_alpha_present = 1;
    st.src_alpha_raw = sa;
    st.src_alpha_action0 = sa & 3u;
    st.src_alpha_action1 = (sa >> 2) & 3u;
    st.src_alpha_action2 = (sa >> 4) & 3u;
    st.src_alpha_valid = src_alpha_valid(sa) ? 1 : 0;
    const uint32_t da = reg(DBDESTALPHACNTL);
    st.dest_alpha_present = 1;
    st.dest_alpha_raw = da;
    st.dest_alpha_select = static_cast<uint8_t>(da & 0xFu);
    st.dest_alpha_supported = ((da & 0xCu) == 0 || (da & 0xFu) == 9) ? 1 : 0;
    const uint32_t dc = reg(DBDESTALPHACONST);
    st.dest_constants_present = 1;
    st.dest_constants_raw = dc;
    st.dest_constant1 = static_cast<uint8_t>((dc >> 16) & 0xFFu);
    st.dest_constant0 = static_cast<uint8_t>(dc & 0xFFu);
    // The general equation gets the raw register words. The initialisers are positional, so their
    // order has to match the members of CltGeneralDsb.
    st.dsb = CltGeneralDsb{a, b, alu, reg(DBCONSTCOLOR), reg(DBMULTACONST0), reg(DBMULTACONST1),
                           reg(DBMULTBCONST0), reg(DBMULTBCONST1), sa, da, dc};

    // Dithering needs both the interpreter's own option and bit 4 of the user control register.
    if (rgb555_dither_ && (reg(DBUSERCONTROL) & 0x10u)) {
        st.dither_enabled = 1;
        st.dither_a = reg(DBDITHERMATRIXA);
        st.dither_b = reg(DBDITHERMATRIXB);
    }

    // Codes and modes are numbered differently, for instance code 4 is mode 2 and code 2 is mode
    // 12. Codes 0 and 11 fall to the default, mode 0.
    switch (blend_code_) {
    case 1: st.mode = 1; break;
    case 2: st.mode = 12; break;
    case 3: st.mode = 13; break;
    case 4: st.mode = 2; colour_channels(reg(DBCONSTCOLOR), st.blend_const); break;
    case 5: st.mode = 8; colour_channels(reg(DBCONSTCOLOR), st.blend_const); break;
    case 6: st.mode = 3; colour_channels(reg(DBCONSTCOLOR), st.blend_const); break;
    case 7: st.mode = 4; break;
    case 8: st.mode = 5; break;
    case 10: st.mode = 7; break;
    // The twelve weights are two sets of six: A then B from the first constants, followed by A
    // then B from the second.
    case 9: {
        st.mode = 6;
        colour_channels(reg(DBMULTACONST0), &st.weights[0]);
        colour_channels(reg(DBMULTBCONST0), &st.weights[3]);
        colour_channels(reg(DBMULTACONST1), &st.weights[6]);
        colour_channels(reg(DBMULTBCONST1), &st.weights[9]);
        // Matches a B word of 0x22, where B uses the complement of its constant: a channel of
        // 0x40, about 0.251, becomes about 0.749. This has to precede the comparison below, which
        // looks at the final weights.
        if (st.b_decoded.weight_field == 0x11) {
            for (int i : {3, 4, 5, 9, 10, 11}) st.weights[i] = 1.0f - st.weights[i];
        }
        // The mask bit selects between the two sets, so it matters only if they differ.
        // gate_weighted_mix_on_ssb leaves the state alone otherwise.
        bool differ = false;
        for (int i = 0; i < 6; ++i) differ = differ || st.weights[i] != st.weights[i + 6];
        st.mix_needs_ssb = differ ? 1 : 0;
        break;
    }
    default: st.mode = 0; break;
    }

    // Destination alpha select 0 with valid source actions needs no adjustment. Anything else is
    // flagged, and most modes drop to 1; mode 2 survives only when every source action is 0 and
    // the destination select is 2.
    if (st.src_alpha_valid && st.dest_alpha_supported && st.dest_alpha_select == 0) {
        st.alpha_unsupported = 0;
    } else {
        st.alpha_unsupported = 1;
        const bool all_zero = st.src_alpha_action0 == 0 && st.src_alpha_action1 == 0 && st.src_alpha_action2 == 0;
        if (st.src_alpha_valid && all_zero && st.mode == 2) {
            st.mode = (st.dest_alpha_select == 2 && st.dest_alpha_supported) ? 2 : 1;
        } else {
            switch (st.mode) {
            case 2: case 3: case 4: case 5: case 6: case 12: case 13: st.mode = 1; break;
            default: break;
            }
        }
    }
    // The general codes evaluate alpha themselves, so this restores modes 12 and 13 after the step
    // above lowered them. Moving it earlier would lose the general equation for every draw with a
    // non-zero destination select.
    if (blend_code_ == 2 || blend_code_ == 3) {
        st.mode = blend_code_ == 2 ? 12 : 13;
        if (!(reg(DBSRCCNTL) & 1u) && st.dest_alpha_select == 2) {
            st.alpha_unsupported = 1;
            // Clears just the copy used by the equation. dest_alpha_raw and dest_alpha_select keep
            // the register value, and note_written_alpha depends on that select.
            st.dsb.dest_alpha_control = 0;
        } else {
            st.alpha_unsupported = 0;
        }
    }
    note_written_alpha(st);
    return st;
}

// Reports the case where a general blend selects destination alpha 2 while bit 0 of the source
// control is clear. It must mirror the condition in destination_blend_state that clears the alpha
// control.
void GuestCltInterpreter::note_written_alpha(const CltBlendState& st) const {
    if ((blend_code_ != 2 && blend_code_ != 3) || (reg(DBSRCCNTL) & 1u) || st.dest_alpha_select != 2) return;
    clt_srcalpha16_tripwire("written-alpha", list_number_, reg(DBUSERCONTROL), reg(DBSRCCNTL), reg(DBMULTACNTL),
                            reg(DBMULTBCNTL), reg(DBALUCNTL), reg(DBSRCALPHACNTL), reg(DBDESTALPHACNTL));
}

// Resolves the mask for a weighted mix whose two weight sets differ. A texture without a mask
// leaves the state as it was; a mask that cannot be supplied lowers the mode to 1, with ssb_bound
// still set.
void GuestCltInterpreter::gate_weighted_mix_on_ssb(CltBlendState& state, Texture* texture) {
    if (state.mode != 6 || !state.mix_needs_ssb) return;
    if (!texture || !texture->has_ssb_mask) return;
    state.ssb_bound = 1;
    if (!backend_) {
        state.mode = 1;
        return;
    }
    uint32_t cel = texture->ssb_mask_cel;
    // The mask is uploaded on first use and its handle kept on the texture, so later draws reuse
    // it. A handle of 0 means none, so after a failed upload the next call tries again.
    if (!cel && !texture->ssb_mask_bytes.empty()) {
        cel = upload_ssb_mask(texture->ssb_mask_width, texture->ssb_mask_height, texture->ssb_mask_bytes);
        texture->ssb_mask_cel = cel;
    }
    if (cel) state.ssb_mask_cel = cel;
    else state.mode = 1;
}

// Takes over the surface setup. The clear words are stored on every call, the registers only when
// the generation changes.
void GuestCltInterpreter::set_te_surface_state(uint32_t super_control, uint32_t fb_clip, uint32_t dest_control,
                                               uint32_t dest_base, uint32_t dest_stride, uint32_t z_base,
                                               uint32_t z_clip, uint32_t z_clear, uint32_t clear0, uint32_t clear1,
                                               uint32_t clear2, uint32_t clear3, uint64_t generation) {
    clear_words_ = {z_clear, clear0, clear1, clear2, clear3};
    // Repeating a call with the same generation must not overwrite values that register writes
    // have put there since. The window clip is recomputed because its size comes from DBFBCLIP.
    if (generation != surface_generation_) {
        registers_[DBSUPERGENCONTROL >> 2] = super_control;
        registers_[DBFBCLIP >> 2] = fb_clip;
        registers_[DBDESTCONTROL >> 2] = dest_control;
        registers_[DBDESTBASEADDR >> 2] = dest_base;
        registers_[DBDESTXSTRIDE >> 2] = dest_stride;
        registers_[DBZBASEADDR >> 2] = z_base;
        registers_[DBZCLIP >> 2] = z_clip;
        surface_generation_ = generation;
        update_window_clip();
    }
    if (!backend_) return;
    if (clt_diag_switches().select_dump) sample_destination_first_select();
    // Passes the register, not the dest_base argument; the two can differ when the generation is
    // unchanged.
    if (backend_overrides(backend_, BackendSlot::clt_target_select)) backend_->clt_target_select(reg(DBDESTBASEADDR));
}

// Stores the viewport in target coordinates and, with a backend, the matching rectangle in backend
// pixels. The members are set first because update_window_clip reads them.
void GuestCltInterpreter::set_viewport(int32_t x, int32_t y, int32_t width, int32_t height, bool enable,
                                       int32_t target_width, int32_t target_height) {
    viewport_x_ = x;
    viewport_y_ = y;
    viewport_tw_ = target_width;
    viewport_th_ = target_height;
    // A disabled or empty viewport keeps its stored position, but the readers here then use origin
    // 0.
    viewport_valid_ = enable && width >= 1 && height >= 1;
    if (backend_) {
        int bw = 640, bh = 480;
        backend_->get_size(&bw, &bh);
        CltScanoutRect rect{};
        if (target_width > 0 && target_height > 0 && viewport_valid_) {
            const uint32_t fbclip = reg(DBFBCLIP);
            const double cw = (fbclip >> 16) & 0x7FFu, ch = fbclip & 0x7FFu;
            const double tw = target_width, th = target_height;
            // Scales from target to backend size and rounds to the nearest pixel: x 160 on a
            // target 320 wide with a 640 backend gives 320. The target size check above keeps the
            // divisor from being zero.
            auto scale = [](double v, double b, double t) { return static_cast<int32_t>(std::lround(v * b / t)); };
            rect.x = scale(x, bw, tw);
            rect.y = scale(y, bh, th);
            rect.clip_width = scale(cw, bw, tw);
            rect.clip_height = scale(ch, bh, th);
            rect.view_width = scale(width, bw, tw);
            rect.view_height = scale(height, bh, th);
        }
        scanout_rect_ = rect;
        if (backend_overrides(backend_, BackendSlot::clt_target_scanout_rect))
            backend_->clt_target_scanout_rect(reg(DBDESTBASEADDR), rect);
    }
    update_window_clip();
    update_destination_blend();
}

// Derives clip_mode_ and the backend scissor from the viewport, the DBFBCLIP size and the window
// registers. The rectangle is built in target coordinates and scaled only when it is handed over.
void GuestCltInterpreter::update_window_clip() {
    if (!backend_) return;
    double tw = viewport_tw_, th = viewport_th_;
    int bw = 640, bh = 480;
    backend_->get_size(&bw, &bh);
    // An unset target size falls back to the backend size, which makes the scale 1. A 320 wide
    // target on a 640 backend gives a scale of 2.
    if (tw <= 0) tw = bw > 0 ? bw : 640;
    if (th <= 0) th = bh > 0 ? bh : 480;
    int sw = 640, sh = 480;
    backend_->get_size(&sw, &sh);
    const double sbw = sw < 1 ? tw : sw, sbh = sh < 1 ? th : sh;
    const double sx = sbw / tw, sy = sbh / th;
    const double ox = viewport_valid_ ? viewport_x_ : 0, oy = viewport_valid_ ? viewport_y_ : 0;
    const uint32_t fbclip = reg(DBFBCLIP);
    const double cw = (fbclip >> 16) & 0x7FFu, ch = fbclip & 0x7FFu;
    const uint32_t user = reg(DBUSERCONTROL);
    const bool W = (user >> 7) & 1u, I = (user >> 8) & 1u;
    double rx = ox, ry = oy, rw = cw, rh = ch;
    uint32_t mode = 2;
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
    // Without bit 7, or with bit 8 set, the window registers are not read and the rectangle stays
    // the whole clip area. Bit 8 gives mode 3, otherwise the mode is 2.
    if (!W || I) {
        mode = I ? 3 : 2;
    } else {
        const uint32_t xw = reg(DBXWINCLIP), yw = reg(DBYWINCLIP);
        xmin = (xw >> 16) & 0x7FFu;
        xmax = xw & 0x7FFu;
        ymin = (yw >> 16) & 0x7FFu;
        ymax = yw & 0x7FFu;
        // An inverted or empty window is handled like bit 8: mode 3 with the whole clip area.
        if (xmax < xmin || ymax < ymin || xmax == xmin || ymax == ymin) {
            mode = 3;
        } else {
            rx = ox + xmin;
            ry = oy + ymin;
            rw = xmax - xmin;
            rh = ymax - ymin;
            // The window is relative to the viewport origin and is cut to the clip area. With
            // origin 10, clip width 150 and window 100 to 200, it runs from 110 to 160, so the
            // width is 50. A zero clip size skips the cut.
            if (cw > 0 && ch > 0) {
                const double x0 = std::max(rx, ox), y0 = std::max(ry, oy);
                const double x1 = std::min(rx + rw, ox + cw), y1 = std::min(ry + rh, oy + ch);
                rx = x0;
                ry = y0;
                rw = x1 > x0 ? x1 - x0 : 0;
                rh = y1 > y0 ? y1 - y0 : 0;
            }
            mode = 1;
        }
    }
    // The counter is shared by all interpreters in the process, so the trace stops after 50 lines
    // in total.
    static int trace_lines = 0;
    if (TESSEL_LATCH(env::is_set("M2_WINCLIP_TRACE")) && trace_lines < 50) {
        ++trace_lines;
        std::fprintf(stderr,
                     "[CLT-WINCLIP] ctrl=%#x inside=%d outside=%d x=(%g..%g) y=(%g..%g) view=(%g,%g) "
                     "scale=(%g,%g) dest=(%g,%g,%g,%g) -> scissor(%g,%g,%g,%g)\n",
                     user, I ? 1 : 0, W ? 1 : 0, xmin, xmax, ymin, ymax, ox, oy, sx, sy, ox, oy, cw, ch, rx * sx,
                     ry * sy, rw * sx, rh * sy);
    }
    // Optional backend calls are made only when the backend implements them; clip_mode_ is set
    // either way.
    const bool can_scissor = backend_overrides(backend_, BackendSlot::scissor);
    const bool can_disable = backend_overrides(backend_, BackendSlot::scissor_disable);
    if (TESSEL_LATCH(env::is_set("M2_DISABLE_SCISSOR"))) {
        clip_mode_ = 0;
        if (can_disable) backend_->scissor_disable();
        return;
    }
    // This test has to come before the size test, since an empty clip area would otherwise end as
    // mode 0 and lose mode 3.
    if (mode == 3 && (cw <= 0 || ch <= 0)) {
        clip_mode_ = 3;
        if (can_disable) backend_->scissor_disable();
    } else if (rw > 0 && rh > 0) {
        clip_mode_ = mode;
        if (can_scissor)
            backend_->scissor(static_cast<float>(rx * sx), static_cast<float>(ry * sy), static_cast<float>(rw * sx),
                              static_cast<float>(rh * sy));
    } else {
        clip_mode_ = 0;
        if (can_disable) backend_->scissor_disable();
    }
}

}  // namespace tessel
