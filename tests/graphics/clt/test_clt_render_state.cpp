// Render state: destination-blend classification, window clip and scan-out,
// depth window, texture sampling, the TAB and DSB predicates, packed W16.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <tuple>
#include <utility>
#include <vector>

#include "graphics/clt/clt_w16.h"
#include "test_clt_util.h"
#include "test_diag_child.h"

namespace tessel::test {
namespace {

using namespace te;

struct BlendCase {
    uint32_t user, a, b, alu, srccntl, srcalpha, destalpha, ssbdsb;
    uint32_t code;
    bool refused;
};

TEST(CltBlend, Classification) {
    const BlendCase cases[] = {
        {0x20, 0, 0, 0, 0, 0, 0, 0, 0, false},          // blend enable clear
        {0x60, 0, 0, 0, 0, 0, 0, 0, 3, false},          // reads SRCCOLOR
        {0x40, 0, 0, 0, 0, 0, 0, 0, 11, false},         // reads with SRCEN clear
        {0x60, 0x10, 0, 0, 0, 0, 0, 0, 11, true},       // source alpha weight, 16-bit source
        {0x60, 0x10, 0, 0, 1, 0, 0, 0, 3, false},       // same with 32-bit source
        {0x60, 0, 0x10, 0, 0, 0, 0, 0, 11, true},       // the same weight on B
        {0x60, 0x10, 0, 0xA8, 0, 0, 0, 0, 3, false},    // NOT B: A unused
        {0x60, 0x70, 0x40, 0, 0, 0, 0, 0, 3, false},
        {0x60, 0x40, 0x70, 0, 0, 0, 0, 0, 2, false},
        {0x40, 0x33, 0x77, 0x80, 0, 0, 0, 0, 2, false},  // op 16 uses neither input
        {0x40, 0, 0, 0xF8, 0, 0, 0, 0, 2, false},        // op 31
        {0x60, 0, 0, 0x80, 0, 0, 0, 2, 3, false},        // SSB from the source
        {0x60, 0x70, 0x40, 0, 0, 0x03, 0, 0, 11, false}, // invalid source-alpha action
        {0x60, 0x00, 0x02, 0, 0, 0x03, 0, 2, 1, false},  // form 1 keeps its code
        {0x60, 0x00, 0x02, 0, 0, 0x03, 1, 0, 1, false},
        {0x60, 0x00, 0x02, 0, 0, 0, 0, 2, 3, false},     // form 1 becomes 3
        {0x60, 0x00, 0x02, 0, 0, 0, 1, 0, 3, false},
        {0x60, 0x00, 0x02, 0, 0, 0, 3, 0, 3, false},
        {0x60, 0x00, 0x02, 0, 0, 0, 9, 0, 3, false},
        {0x60, 0x00, 0x02, 0, 0, 0, 5, 0, 1, false},
        {0x60, 0x70, 0x40, 0, 0, 0, 5, 0, 11, false},    // unsupported destination alpha
        {0x60, 0x00, 0x40, 0, 0, 0, 0, 0, 2, false},
        {0x60, 0x00, 0x40, 0, 0, 0, 9, 0, 3, false},
        {0x40, 0x00, 0x40, 0, 0, 0, 9, 0, 11, false},
        {0x40, 0x40, 0x02, 0x10, 0, 0, 0, 0, 2, false},  // exempt pairing
        {0x40, 0x40, 0x02, 0x10, 1, 0, 2, 0, 11, false},
        {0x60, 0x18, 0, 0, 0, 0, 0, 0, 11, true},
        {0x60, 0, 0, 0x03, 0, 0, 0, 0, 11, false},       // shift 3
        {0x60, 0, 0, 0x02, 0, 0, 0, 0, 3, false},        // shift 2
        {0x60, 0, 0, 0x100, 0, 0, 0, 0, 11, false},      // ALU control past its eight bits
        {0x60, 0x08, 0, 0, 0, 0, 0, 0, 11, false},       // invalid multiplier on A alone (bit 3)
        {0x60, 0, 0x08, 0, 0, 0, 0, 0, 11, false},       // or on B alone
        {0x60, 0x100, 0, 0, 0, 0, 0, 0, 11, false},      // a multiplier past its eight bits
        {0x60, 0x04, 0x40, 0, 0, 0, 0, 0, 2, false},     // A's bit 2 reads only with weight 2
        {0x60, 0x02, 0x00, 0x10, 0, 0, 0, 0, 10, false},
        {0x60, 0x40, 0x02, 0x00, 0, 0, 0, 0, 6, false},
        {0x60, 0x20, 0x22, 0x00, 0, 0, 0, 0, 9, false},
        {0x60, 0x00, 0x32, 0xD0, 0, 0, 0, 0, 7, false},
        {0x40, 0x20, 0x40, 0x00, 0, 0, 0, 0, 4, false},
        {0x40, 0x00, 0x42, 0x00, 0, 0, 1, 0, 2, false},  // form 5 with destination alpha 1
        {0x40, 0x20, 0x40, 0x00, 0, 0, 3, 0, 2, false},  // form 4 with destination alpha 3
        {0x60, 0x40, 0x00, 0x98, 0, 0, 0, 0, 2, false},  // op 19 uses A only: B's source read ignored
        {0x60, 0x40, 0x00, 0xE0, 0, 0, 0, 0, 2, false},  // op 28 likewise
        {0x60, 0x40, 0x00, 0xE8, 0, 0, 0, 0, 3, false},  // op 29 uses both: B reads the source
        {0x60, 0x80, 0x40, 0xA8, 0, 0, 0, 0, 2, false},  // op 21 uses B only: A's source read ignored
        {0x60, 0x80, 0x40, 0xD0, 0, 0, 0, 0, 2, false},  // op 26 likewise
        {0x60, 0x80, 0x40, 0xA0, 0, 0, 0, 0, 3, false},  // ops 20, 22, 25 and 27 use both: A reads
        {0x60, 0x80, 0x40, 0xB0, 0, 0, 0, 0, 3, false},
        {0x60, 0x80, 0x40, 0xC8, 0, 0, 0, 0, 3, false},
        {0x60, 0x80, 0x40, 0xD8, 0, 0, 0, 0, 3, false},
        {0x40, 0x80, 0x00, 0xA8, 0, 0, 0, 0, 11, false},  // op 21 with B reading the source, SRCEN clear
        {0x40, 0x80, 0x00, 0xD0, 0, 0, 0, 0, 11, false},  // op 26 likewise
        {0x60, 0x00, 0x10, 0xA8, 0, 0, 0, 0, 11, true},   // op 21: B's source alpha weight on a 16-bit source
    };
    for (const auto& c : cases) {
        GuestCltInterpreter in(nullptr);
        set_registers(in, {{DBMULTACNTL, c.a},
                           {DBMULTBCNTL, c.b},
                           {DBALUCNTL, c.alu},
                           {DBSRCCNTL, c.srccntl},
                           {DBSRCALPHACNTL, c.srcalpha},
                           {DBDESTALPHACNTL, c.destalpha},
                           {DBSSBDSBCNTL, c.ssbdsb},
                           {DBUSERCONTROL, c.user}});
        EXPECT_EQ(in.blend_code(), c.code) << std::hex << "user=" << c.user << " a=" << c.a << " b=" << c.b
                                           << " alu=" << c.alu << " destalpha=" << c.destalpha;
        EXPECT_EQ(in.rgb_refused(), c.refused) << std::hex << c.a;
    }
}

// The refusal of a form on a 16-bit source lasts only until the blend
// registers change to one that is taken.
TEST(CltBlend, RgbRefusalClearsWhenTheNextBlendIsTaken) {
    GuestCltInterpreter in(nullptr);
    set_registers(in, {{DBMULTACNTL, 0x00}, {DBMULTBCNTL, 0x10}, {DBALUCNTL, 0xA8}, {DBSRCCNTL, 0},
                       {DBUSERCONTROL, 0x60}});
    ASSERT_TRUE(in.rgb_refused());
    set_registers(in, {{DBMULTACNTL, 0x00}, {DBMULTBCNTL, 0x02}, {DBALUCNTL, 0x00}, {DBUSERCONTROL, 0x60}});
    EXPECT_EQ(in.blend_code(), 1u);
    EXPECT_FALSE(in.rgb_refused());
}

TEST(CltBlend, StateBuilding) {
    GuestCltInterpreter in(nullptr);
    // Source alpha actions are valid unless a field holds 3; destination
    // alpha selects 0 to 3 and 9 are supported.
    for (const auto& [word, valid] : {std::pair<uint32_t, uint8_t>{0x2A, 1}, {0x03, 0}, {0x0C, 0}, {0x30, 0}}) {
        set_registers(in, {{DBSRCALPHACNTL, word}});
        EXPECT_EQ(in.destination_blend_state().src_alpha_valid, valid) << std::hex << word;
    }
    // Its three two-bit actions, each in its own field.
    for (const auto& [word, a0, a1, a2] : {std::tuple<uint32_t, int, int, int>{0x19, 1, 2, 1}, {0x24, 0, 1, 2}}) {
        set_registers(in, {{DBSRCALPHACNTL, word}});
        const CltBlendState st = in.destination_blend_state();
        EXPECT_EQ(st.src_alpha_action0, a0) << std::hex << word;
        EXPECT_EQ(st.src_alpha_action1, a1) << std::hex << word;
        EXPECT_EQ(st.src_alpha_action2, a2) << std::hex << word;
    }
    for (const auto& [word, supported] : {std::pair<uint32_t, uint8_t>{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 0},
                                          {8, 0}, {9, 1}, {0xD, 0}}) {
        set_registers(in, {{DBDESTALPHACNTL, word}});
        EXPECT_EQ(in.destination_blend_state().dest_alpha_supported, supported) << std::hex << word;
    }
    set_registers(in, {{DBSRCALPHACNTL, 0}, {DBDESTALPHACNTL, 0}});
    // Form 8 needs all-ones B coefficients; mode 5.
    set_registers(in, {{DBMULTBCONST0, 0xAAFFFFFF}, {DBMULTBCONST1, 0x00FFFFFF}, {DBMULTACNTL, 0},
                       {DBMULTBCNTL, 0x20}, {DBALUCNTL, 0xD0}, {DBUSERCONTROL, 0x60}});
    EXPECT_EQ(in.blend_code(), 8u);
    EXPECT_EQ(in.destination_blend_state().mode, 5);
    // All-ones B coefficients without the ALU word are not form 8.
    set_registers(in, {{DBALUCNTL, 0x00}});
    EXPECT_NE(in.blend_code(), 8u);
    set_registers(in, {{DBALUCNTL, 0xD0}});
    // Form 7 (B 0x32 under ALU 0xd0); mode 4.
    set_registers(in, {{DBMULTBCNTL, 0x32}});
    EXPECT_EQ(in.blend_code(), 7u);
    EXPECT_EQ(in.destination_blend_state().mode, 4);

    // Weighted mix with equal SSB 0 and SSB 1 weights needs no SSB mask.
    set_registers(in, {{DBMULTACNTL, 0x20}, {DBMULTBCNTL, 0x20}, {DBALUCNTL, 0}, {DBMULTACONST0, 0x808080},
                       {DBMULTACONST1, 0x808080}, {DBMULTBCONST0, 0x7F7F7F}, {DBMULTBCONST1, 0x7F7F7F}});
    EXPECT_EQ(in.blend_code(), 9u);
    CltBlendState s = in.destination_blend_state();
    EXPECT_EQ(s.mode, 6);
    EXPECT_EQ(s.mix_needs_ssb, 0);
    EXPECT_FLOAT_EQ(s.weights[0], 128.0f / 255.0f);
    // Any one channel of either multiplier differing between the SSBs needs it.
    for (const auto& [reg, word] : {std::pair<uint32_t, uint32_t>{DBMULTACONST1, 0x818080}, {DBMULTACONST1, 0x808180},
                                    {DBMULTACONST1, 0x808081}, {DBMULTBCONST1, 0x807F7F},
                                    {DBMULTBCONST1, 0x7F807F}, {DBMULTBCONST1, 0x7F7F80}}) {
        set_registers(in, {{DBMULTACONST1, 0x808080}, {DBMULTBCONST1, 0x7F7F7F}, {reg, word}});
        s = in.destination_blend_state();
        EXPECT_EQ(s.mix_needs_ssb, 1) << std::hex << reg << " " << word;
    }
    // A B multiplier with weight field 0x11 weighs by one minus its constants.
    {
        GuestCltInterpreter inverted(nullptr);
        set_registers(inverted, {{DBUSERCONTROL, 0x60}, {DBMULTACNTL, 0x20}, {DBMULTBCNTL, 0x22}, {DBALUCNTL, 0},
                                 {DBMULTBCONST0, 0}, {DBMULTBCONST1, 0x804000}});
        ASSERT_EQ(inverted.blend_code(), 9u);
        const CltBlendState m = inverted.destination_blend_state();
        EXPECT_EQ(m.mode, 6);
        EXPECT_EQ(std::vector<float>(m.weights + 3, m.weights + 6), std::vector<float>(3, 1.0f));
        EXPECT_FLOAT_EQ(m.weights[9], 1.0f - 128.0f / 255.0f);
        EXPECT_FLOAT_EQ(m.weights[10], 1.0f - 64.0f / 255.0f);
        EXPECT_FLOAT_EQ(m.weights[11], 1.0f);
    }
    // Without a texture, or with one that has no SSB mask, the gate leaves it;
    // with an SSB texture and no cel it falls back.
    CltTexture plain;
    for (CltTexture* texture : {static_cast<CltTexture*>(nullptr), &plain}) {
        CltBlendState kept = s;
        in.gate_weighted_mix_on_ssb(kept, texture);
        EXPECT_EQ(kept.ssb_bound, 0);
        EXPECT_EQ(kept.mode, 6);
    }
    CltTexture t;
    t.has_ssb_mask = true;
    // Another mode, or a mix whose weights agree, passes the gate unchanged.
    for (const auto& [mode, needs] : {std::pair<uint8_t, uint8_t>{2, 1}, {6, 0}}) {
        CltBlendState other = s;
        other.mode = mode;
        other.mix_needs_ssb = needs;
        in.gate_weighted_mix_on_ssb(other, &t);
        EXPECT_EQ(other.ssb_bound, 0) << int(mode);
        EXPECT_EQ(other.mode, mode);
    }
    // With a renderer, the texture's SSB mask is uploaded on first use and
    // bound, then bound as it is; a mask that cannot be uploaded falls back.
    RecordingBackend be;
    GuestCltInterpreter drawing(&be);
    CltTexture masked;
    masked.has_ssb_mask = true;
    masked.ssb_mask_width = 2;
    masked.ssb_mask_height = 1;
    masked.ssb_mask_bytes = {0xFF, 0};
    uint32_t first_cel = 0;
    for (int use = 0; use < 2; ++use) {
        CltBlendState mix = s;
        drawing.gate_weighted_mix_on_ssb(mix, &masked);
        EXPECT_EQ(mix.ssb_bound, 1) << use;
        EXPECT_EQ(mix.mode, 6) << use;
        ASSERT_NE(masked.ssb_mask_cel, 0u) << use;
        if (use == 0) first_cel = masked.ssb_mask_cel;
        EXPECT_EQ(masked.ssb_mask_cel, first_cel) << use;
        EXPECT_EQ(mix.ssb_mask_cel, first_cel) << use;
    }
    CltTexture unloadable = masked;
    unloadable.ssb_mask_cel = 0;
    unloadable.ssb_mask_bytes = {0xFF};  // one byte short
    CltBlendState refused = s;
    drawing.gate_weighted_mix_on_ssb(refused, &unloadable);
    EXPECT_EQ(refused.ssb_bound, 1);
    EXPECT_EQ(refused.mode, 1);
    EXPECT_EQ(refused.ssb_mask_cel, 0u);

    // Without a renderer it falls back, even for a mask that has a cel.
    CltBlendState bare = s;
    in.gate_weighted_mix_on_ssb(bare, &masked);
    EXPECT_EQ(bare.ssb_bound, 1);
    EXPECT_EQ(bare.mode, 1);
    EXPECT_EQ(bare.ssb_mask_cel, s.ssb_mask_cel);
    in.gate_weighted_mix_on_ssb(s, &t);
    EXPECT_EQ(s.ssb_bound, 1);
    EXPECT_EQ(s.mode, 1);

    // Code 2 with destination alpha 2 and a 16-bit source: written alpha uses TEXALPHA.
    set_registers(in, {{DBMULTACNTL, 0x40}, {DBMULTBCNTL, 0x70}, {DBDESTALPHACNTL, 2}});
    EXPECT_EQ(in.blend_code(), 2u);
    s = in.destination_blend_state();
    EXPECT_EQ(s.mode, 12);
    EXPECT_EQ(s.alpha_unsupported, 1);
    EXPECT_EQ(s.dsb.dest_alpha_control, 0u);
    // A 32-bit source, or another destination alpha, is written as asked.
    for (const auto& [srccntl, dest_alpha] : {std::pair{1u, 2u}, std::pair{0u, 1u}}) {
        set_registers(in, {{DBSRCCNTL, srccntl}, {DBDESTALPHACNTL, dest_alpha}});
        ASSERT_TRUE(in.blend_code() == 2u || in.blend_code() == 3u) << in.blend_code();
        s = in.destination_blend_state();
        EXPECT_EQ(s.alpha_unsupported, 0) << srccntl << " " << dest_alpha;
        EXPECT_EQ(s.dsb.dest_alpha_control, dest_alpha) << srccntl << " " << dest_alpha;
    }
    set_registers(in, {{DBSRCCNTL, 0}, {DBDESTALPHACNTL, 2}});

    // The multipliers are decoded field by field for the renderers.
    set_registers(in, {{DBMULTACNTL, 0xD5}, {DBMULTBCNTL, 0x4A}});
    s = in.destination_blend_state();
    EXPECT_EQ(s.a_decoded.input_select, 3);
    EXPECT_EQ(s.a_decoded.coefficient_pair, 1);
    EXPECT_EQ(s.a_decoded.truncate, 1);
    EXPECT_EQ(s.b_decoded.input_select, 1);
    EXPECT_EQ(s.b_decoded.coefficient_pair, 2);
    EXPECT_EQ(s.b_decoded.truncate, 0);
    EXPECT_EQ(s.a_decoded.raw, 0xD5u);
    EXPECT_EQ(s.b_decoded.raw, 0x4Au);

    // The ALU word's operation, shift and range, at the edges of the accepted set.
    const struct {
        uint32_t alu, op;
        uint8_t supported, shift_valid, in_range;
    } alus[] = {{0x00, 0, 1, 1, 1},  {0x0A, 1, 0, 1, 1},  {0x12, 2, 1, 1, 1},   {0x73, 14, 1, 0, 1},
                {0x78, 15, 0, 1, 1}, {0x80, 16, 1, 1, 1}, {0xFF, 31, 1, 0, 1},  {0x100, 0, 1, 1, 0},
                {0x40, 8, 1, 1, 1},  {0x48, 9, 0, 1, 1},  {0x50, 10, 1, 1, 1},  {0x10, 2, 1, 1, 1}};
    for (const auto& a : alus) {
        set_registers(in, {{DBALUCNTL, a.alu}});
        s = in.destination_blend_state();
        EXPECT_EQ(s.alu_raw, a.alu) << std::hex << a.alu;
        EXPECT_EQ(s.alu_operation32, a.op) << std::hex << a.alu;
        EXPECT_EQ(s.alu_operation, a.op) << std::hex << a.alu;
        EXPECT_EQ(s.alu_operation_supported, a.supported) << std::hex << a.alu;
        EXPECT_EQ(s.alu_shift, a.alu & 7u) << std::hex << a.alu;
        EXPECT_EQ(s.alu_shift_valid, a.shift_valid) << std::hex << a.alu;
        EXPECT_EQ(s.alu_in_range, a.in_range) << std::hex << a.alu;
    }
    // Of the 32 operations the even ones below 16 but 4 and 6 are taken, and
    // every one from 16 on.
    constexpr uint32_t kAccepted = 0xFFFF5505u;
    for (uint32_t op = 0; op < 32; ++op) {
        set_registers(in, {{DBALUCNTL, op << 3}});
        EXPECT_EQ(in.destination_blend_state().alu_operation_supported, (kAccepted >> op) & 1u) << op;
    }

    // The constant-colour form (code 4, mode 2) where the destination alpha
    // cannot be written as asked: with every source-alpha action zero it keeps
    // mode 2 only for destination alpha 2, else it draws plain source (mode 1).
    // The destination-alpha selects a renderer can write are 0-3 and 9.
    const struct {
        uint32_t dest_alpha, src_alpha;
        uint8_t mode, alpha_unsupported, supported;
    } alphas[] = {{0, 0, 2, 0, 1},    {2, 0, 2, 1, 1}, {4, 0, 1, 1, 0}, {9, 0, 1, 1, 1},
                  {6, 0, 1, 1, 0},    {2, 0x04, 1, 1, 1}, {8, 0, 1, 1, 0}};
    for (const auto& c : alphas) {
        GuestCltInterpreter form4(nullptr);
        set_registers(form4, {{DBUSERCONTROL, 0x40}, {DBMULTACNTL, 0x20}, {DBMULTBCNTL, 0x40}, {DBALUCNTL, 0},
                              {DBDESTALPHACNTL, c.dest_alpha}, {DBSRCALPHACNTL, c.src_alpha}});
        ASSERT_EQ(form4.blend_code(), 4u) << c.dest_alpha;
        s = form4.destination_blend_state();
        EXPECT_EQ(s.mode, c.mode) << c.dest_alpha << " " << c.src_alpha;
        EXPECT_EQ(s.alpha_unsupported, c.alpha_unsupported) << c.dest_alpha << " " << c.src_alpha;
        EXPECT_EQ(s.dest_alpha_supported, c.supported) << c.dest_alpha;
    }
    // With a destination alpha no renderer writes, the weighted mix and the
    // constant-colour forms draw plain source; the form of mode 7 stays.
    const struct {
        uint32_t a, b, code;
        uint8_t mode;
    } forms[] = {{0x20, 0x20, 9, 1}, {0x40, 0x02, 6, 1}, {0x02, 0x00, 10, 7}};
    for (const auto& f : forms) {
        GuestCltInterpreter unwritable(nullptr);
        set_registers(unwritable, {{DBUSERCONTROL, 0x60}, {DBMULTACNTL, f.a}, {DBMULTBCNTL, f.b}, {DBALUCNTL, 0},
                                   {DBDESTALPHACNTL, 4}});
        ASSERT_EQ(unwritable.blend_code(), f.code);
        s = unwritable.destination_blend_state();
        EXPECT_EQ(s.alpha_unsupported, 1) << f.code;
        EXPECT_EQ(s.mode, f.mode) << f.code;
    }

    // The SSB select: 0-2 are selects, 3 is none; the value bit beside it.
    for (uint32_t ssbdsb = 0; ssbdsb < 8; ++ssbdsb) {
        set_registers(in, {{DBSSBDSBCNTL, ssbdsb}});
        s = in.destination_blend_state();
        EXPECT_EQ(s.ssb_select, ssbdsb & 3u) << ssbdsb;
        EXPECT_EQ(s.ssb_select_valid, (ssbdsb & 3u) == 3u ? 0 : 1) << ssbdsb;
        EXPECT_EQ(s.ssb_value, ssbdsb >> 2) << ssbdsb;
    }
    set_registers(in, {{DBSSBDSBCNTL, 0}});

    // The destination-alpha constants word: constant 1 in bits 16-23, constant 0 in bits 0-7.
    set_registers(in, {{DBDESTALPHACONST, 0xA5C3B7E1}});
    s = in.destination_blend_state();
    EXPECT_EQ(s.dest_constants_raw, 0xA5C3B7E1u);
    EXPECT_EQ(s.dest_constant1, 0xC3);
    EXPECT_EQ(s.dest_constant0, 0xE1);
    EXPECT_EQ(s.dsb.dest_alpha_constants, 0xA5C3B7E1u);
    // Each alpha control the state describes is marked present.
    EXPECT_EQ(s.src_alpha_present, 1u);
    EXPECT_EQ(s.dest_alpha_present, 1u);
    EXPECT_EQ(s.dest_constants_present, 1u);

    // The dither words reach the blend state with user-control bit 0x10, and
    // only where RGB555 dithering is switched on.
    setenv("M2_RGB555_DITHER", "1", 1);
    GuestCltInterpreter dithered(nullptr);
    unsetenv("M2_RGB555_DITHER");
    const struct {
        GuestCltInterpreter* in;
        uint32_t user;
        uint8_t enabled;
    } dithers[] = {{&dithered, 0x10, 1}, {&dithered, 0xEF, 0}, {&in, 0x10, 0}};
    for (const auto& c : dithers) {
        set_registers(*c.in, {{DBUSERCONTROL, c.user}, {DBDITHERMATRIXA, 0x7F80A5C3}, {DBDITHERMATRIXB, 0x1234CDEF}});
        s = c.in->destination_blend_state();
        EXPECT_EQ(s.dither_enabled, c.enabled) << std::hex << c.user;
        EXPECT_EQ(s.dither_a, c.enabled ? 0x7F80A5C3u : 0u) << std::hex << c.user;
        EXPECT_EQ(s.dither_b, c.enabled ? 0x1234CDEFu : 0u) << std::hex << c.user;
    }

    const CltBlendState d = clt_default_blend_state();
    EXPECT_EQ(d.alu_operation_supported, 1);
    EXPECT_EQ(d.ssb_select, 1);
    EXPECT_EQ(d.a_decoded.valid, 1);
    EXPECT_FLOAT_EQ(d.weights[11], 1.0f);
}

TEST(CltBlend, Predicates) {
    EXPECT_FALSE(clt_tab_documented(0x600));
    EXPECT_TRUE(clt_tab_documented(0x400));
    EXPECT_FALSE(clt_tab_documented(0x406));
    EXPECT_FALSE(clt_tab_documented(0x400 | (6u << 3)));  // B selector 6
    EXPECT_TRUE(clt_tab_documented(0x400 | (5u << 3) | 5u));
    EXPECT_FALSE(clt_tab_documented(0x400 | (6u << 6)));            // third selector 6 without bit 17
    EXPECT_TRUE(clt_tab_documented(0x400 | (6u << 6) | (1u << 17)));  // with it
    EXPECT_FALSE(clt_tab_documented(0x40000));
    EXPECT_FALSE(clt_tab_documented(0x10000 | 0x1800));
    EXPECT_FALSE(clt_tab_documented(0x10000 | 0x6000));  // both bits 13 and 14 with field 15 at 2
    EXPECT_TRUE(clt_tab_documented(0x10000 | 0x2800));   // one of each pair
    EXPECT_TRUE(clt_tab_documented(0x10000 | 0x5000));   // the other one of each
    CltGeneralDsb dsb{};
    dsb.a_control = 0x40;  // constant x TEXALPHA: uses the texture
    EXPECT_TRUE(clt_dsb_rgb_uses_texture(dsb));
    dsb.a_control = 0x60;  // 1 - SRCCOLOR x the source alpha
    dsb.a_control = 0xA0 | 0x10;
    dsb.b_control = 0x50;  // constant x source alpha
    EXPECT_FALSE(clt_dsb_rgb_uses_texture(dsb));
    dsb.a_control = 0xD0;  // A input 3 uses the texture whatever its weight
    EXPECT_TRUE(clt_dsb_rgb_uses_texture(dsb));
    dsb.a_control = 0x90;  // A input 2 with weight 1 does not; B (input 1, weight 1) neither
    EXPECT_FALSE(clt_dsb_rgb_uses_texture(dsb));
    dsb.alu_control = 0x80;  // op 16: neither input counts
    dsb.a_control = 0x00;
    EXPECT_FALSE(clt_dsb_rgb_uses_texture(dsb));
    dsb.alu_control = 0x01;  // no operation bit: A (input 0) counts and uses it
    EXPECT_TRUE(clt_dsb_rgb_uses_texture(dsb));
    // A (input 2, weight 1) never uses the texture, B (weight 0) always: the
    // answer follows which inputs the operation counts.
    const struct {
        uint32_t alu;
        bool uses;
    } ops[] = {{0x00, true},    // plain add: both count, B decides
               {0x01, true},    // low bits without the operation bit: still a plain add
               {0x80, false},   // op 16: neither counts
               {0xF8, false},   // op 31: neither counts
               {0x88, true},    // op 1: both count, A does not use it, B does
               {0xA8, true},    // op 21: only B counts
               {0x98, false}};  // op 19: only A counts
    dsb.a_control = 0x90;
    dsb.b_control = 0x00;
    for (const auto& o : ops) {
        dsb.alu_control = o.alu;
        EXPECT_EQ(clt_dsb_rgb_uses_texture(dsb), o.uses) << std::hex << o.alu;
    }
}

// A backend that reports no size and no viewport: the window clip is taken
// at one target pixel a guest pixel of a 640 x 480 target.
TEST(CltClip, WindowScissorWithoutASize) {
    RecordingBackend be;
    be.width = 0;
    be.height = 0;
    GuestCltInterpreter in(&be);
    in.set_te_surface_state(0, (320u << 16) | 240u, 0, 0x300000, 320, 0, 0, 0, 0, 0, 0, 0, 1);
    set_registers(in, {{DBXWINCLIP, (10u << 16) | 110u}, {DBYWINCLIP, (20u << 16) | 70u}, {DBUSERCONTROL, 0x80}});
    EXPECT_EQ(in.clip_mode(), 1u);
    const auto sc = be.named("scissor");
    ASSERT_FALSE(sc.empty());
    EXPECT_EQ(sc.back()->floats, (std::vector<double>{10, 20, 100, 50}));
}

TEST(CltClip, WindowScissorAndScanout) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    in.set_te_surface_state(0, (320u << 16) | 240u, 0, 0x300000, 320, 0, 0, 0, 0, 0, 0, 0, 1);
    in.set_viewport(0, 0, 320, 240, true, 320, 240);
    set_registers(in, {{DBXWINCLIP, (10u << 16) | 110u}, {DBYWINCLIP, (20u << 16) | 70u}, {DBUSERCONTROL, 0x80}});
    EXPECT_EQ(in.clip_mode(), 1u);
    auto sc = be.named("scissor");
    ASSERT_FALSE(sc.empty());
    EXPECT_EQ(sc.back()->floats, (std::vector<double>{20, 40, 200, 100}));

    set_registers(in, {{DBXWINCLIP, (10u << 16) | 10u}});
    EXPECT_EQ(in.clip_mode(), 3u);
    set_registers(in, {{DBXWINCLIP, (10u << 16) | 110u}, {DBUSERCONTROL, 0x100}});
    EXPECT_EQ(in.clip_mode(), 3u);
    sc = be.named("scissor");
    EXPECT_EQ(sc.back()->floats, (std::vector<double>{0, 0, 640, 480}));

    be.clear();
    in.set_viewport(8, 4, 304, 232, true, 320, 240);
    const auto rects = be.named("clt_target_scanout_rect");
    ASSERT_EQ(rects.size(), 1u);
    const CltScanoutRect& r = rects[0]->rect;
    EXPECT_EQ(r.x, 16);
    EXPECT_EQ(r.y, 8);
    EXPECT_EQ(r.clip_width, 640);
    EXPECT_EQ(r.clip_height, 480);
    EXPECT_EQ(r.view_width, 608);
    EXPECT_EQ(r.view_height, 464);
    EXPECT_EQ(rects[0]->ints[0], 0x300000);

    // An invalid or disabled viewport, or one without a target size, sends
    // an all-zero rectangle.
    const struct {
        int32_t w, h;
        bool enable;
        int32_t tw, th;
    } empty[] = {{0, 232, true, 320, 240}, {304, 0, true, 320, 240}, {304, 232, false, 320, 240},
                 {304, 232, true, 0, 240},  {304, 232, true, 320, 0}};
    for (const auto& e : empty) {
        be.clear();
        in.set_viewport(8, 4, e.w, e.h, e.enable, e.tw, e.th);
        const auto zero = be.named("clt_target_scanout_rect");
        ASSERT_EQ(zero.size(), 1u);
        const CltScanoutRect& z = zero[0]->rect;
        EXPECT_EQ(std::vector<int32_t>({z.x, z.y, z.clip_width, z.clip_height, z.view_width, z.view_height}),
                  std::vector<int32_t>(6, 0))
            << e.w << "x" << e.h << " " << e.enable << " " << e.tw << "x" << e.th;
    }
}

// A backend that is no whole multiple of the target rounds each edge to the
// nearest pixel, halves up: 1000 x 700 over 640 x 480 scales x by 1.5625
// and y by 1.4583.
TEST(CltClip, ScanoutRectangleRoundsAtUnevenScales) {
    RecordingBackend be;
    be.width = 1000;
    be.height = 700;
    GuestCltInterpreter in(&be);
    in.set_te_surface_state(0, (321u << 16) | 241u, 0, 0x300000, 640, 0, 0, 0, 0, 0, 0, 0, 1);
    struct Case {
        int32_t x, y, w, h;
        CltScanoutRect rect;
    } cases[] = {
        {8, 4, 305, 233, {13, 6, 502, 351, 477, 340}},  // 12.5, 5.83, 501.56, 351.46, 476.56, 339.79
        {7, 3, 304, 232, {11, 4, 502, 351, 475, 338}},  // 10.94, 4.38, ..., 475.0, 338.33
    };
    for (const Case& c : cases) {
        be.clear();
        in.set_viewport(c.x, c.y, c.w, c.h, true, 640, 480);
        const auto rects = be.named("clt_target_scanout_rect");
        ASSERT_EQ(rects.size(), 1u);
        const CltScanoutRect& r = rects[0]->rect;
        EXPECT_EQ(std::vector<int32_t>({r.x, r.y, r.clip_width, r.clip_height, r.view_width, r.view_height}),
                  std::vector<int32_t>({c.rect.x, c.rect.y, c.rect.clip_width, c.rect.clip_height, c.rect.view_width,
                                        c.rect.view_height}))
            << c.x;
        const CltScanoutRect& kept = in.last_scanout_rect();
        EXPECT_EQ(std::vector<int32_t>({kept.x, kept.y, kept.clip_width, kept.clip_height, kept.view_width,
                                        kept.view_height}),
                  std::vector<int32_t>({r.x, r.y, r.clip_width, r.clip_height, r.view_width, r.view_height}))
            << c.x;
    }
}

TEST(CltClip, SurfaceGenerationWritesRegistersOnce) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    in.set_te_surface_state(0, 0, 0, 0x300000, 0, 0, 0, 1, 2, 3, 4, 5, 7);
    set_registers(in, {{DBDESTBASEADDR, 0x400000}});
    be.clear();
    in.set_te_surface_state(0, 0, 0, 0x300000, 0, 0, 0, 1, 2, 3, 4, 5, 7);
    EXPECT_EQ(in.register_value(DBDESTBASEADDR), 0x400000u);
    const auto sel = be.named("clt_target_select");
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_EQ(sel[0]->ints[0], 0x400000);
    EXPECT_EQ(in.clear_words()[4], 5u);
}

TEST(CltDepth, WindowAndAliasing) {
    GuestCltInterpreter in(nullptr);
    set_registers(in, {{DBZOFFSET, (0xFFFu << 16) | 1u}});
    CltDepth d = in.guest_depth_state();
    EXPECT_EQ(d.z_window_x0, 1);
    EXPECT_EQ(d.z_window_y0, -1);
    // Each offset is its field's low twelve bits, signed.
    set_registers(in, {{DBZOFFSET, (0x1001u << 16) | 0xFFFu}});
    d = in.guest_depth_state();
    EXPECT_EQ(d.z_window_x0, -1);
    EXPECT_EQ(d.z_window_y0, 1);

    in.set_viewport(16, 8, 100, 100, true, 320, 240);
    set_registers(in, {{DBZOFFSET, 0}, {DBZCLIP, (320u << 16) | 240u}, {DBUSERCONTROL, 0x60F},
                       {DBDISCARDCONTROL, 0x8}});
    d = in.guest_depth_state();
    EXPECT_EQ(d.z_window_x0, 16);
    EXPECT_EQ(d.z_window_x1, 336);
    EXPECT_EQ(d.z_window_y0, 8);
    EXPECT_EQ(d.z_window_y1, 248);
    EXPECT_EQ(d.z_test, 1);
    EXPECT_EQ(d.z_write, 1);
    EXPECT_EQ(d.discard_z_flag, 1);

    set_registers(in, {{DBZBASEADDR, 0x500000}, {DBDESTBASEADDR, 0x500000}, {DBDESTXSTRIDE, 320}});
    EXPECT_EQ(in.guest_depth_state().z_aliases_destination, 1);
    // SSB control: bits 0-1 clear, or bits 0-2 exactly 1, keep the alias.
    const struct {
        uint32_t ssbdsb;
        uint8_t aliases;
    } ssb_cases[] = {{0, 1}, {1, 1}, {2, 0}, {3, 0}, {4, 1}, {5, 0}, {0x8, 1}, {0x9, 1}, {0xD, 0}};
    for (const auto& c : ssb_cases) {
        set_registers(in, {{DBSSBDSBCNTL, c.ssbdsb}});
        EXPECT_EQ(in.guest_depth_state().z_aliases_destination, c.aliases) << "ssbdsb " << c.ssbdsb;
    }
    set_registers(in, {{DBSSBDSBCNTL, 0}});
    EXPECT_EQ(in.guest_depth_state().z_aliases_destination, 1);
    set_registers(in, {{DBUSERCONTROL, 0x61F}});
    EXPECT_EQ(in.guest_depth_state().z_aliases_destination, 0);
}

TEST(CltSampling, FiltersAndSizes) {
    CltTextureSampling s;
    EXPECT_TRUE(texture_sampling_state(0x400, 0x00FF00FF, 256, 128, s));
    EXPECT_EQ(s.filter0, 1);
    EXPECT_EQ(s.u_size, 256u);
    EXPECT_EQ(s.v_size, 256u);
    EXPECT_EQ(s.width_covers_u_size, 1);
    EXPECT_EQ(s.height_covers_v_size, 0);
    // Each axis covers its size from a size as large on: 256 does, 255 not.
    for (const auto& [w, h] : {std::pair{255.0f, 256.0f}, {256.0f, 255.0f}, {256.0f, 256.0f}}) {
        ASSERT_TRUE(texture_sampling_state(0x400, 0x00FF00FF, w, h, s));
        EXPECT_EQ(s.width_covers_u_size, w >= 256 ? 1 : 0) << w << "x" << h;
        EXPECT_EQ(s.height_covers_v_size, h >= 256 ? 1 : 0) << w << "x" << h;
    }
    const CltTextureSampling before = s;
    EXPECT_FALSE(texture_sampling_state(0x1000, 0, 1, 1, s));
    EXPECT_FALSE(texture_sampling_state(0x40, 0, 1, 1, s));
    EXPECT_EQ(s.u_size, before.u_size) << "output unchanged on refusal";
    const CltTextureSampling u = clt_untextured_sampling();
    EXPECT_EQ(u.u_size, 1024u);
    EXPECT_EQ(u.v_size, 1024u);
    EXPECT_EQ(u.uv_mask, 0u);
    // Untextured draws sample nearest, clamped, without wrapping.
    EXPECT_EQ(std::vector<int>({u.filter0, u.filter1, u.filter2, u.address_mode, u.width_covers_u_size,
                                u.height_covers_v_size}),
              std::vector<int>(6, 0));
}

// Each of the three filter fields lands in its own slot, beside the address
// mode in the low bits.
TEST(CltSampling, EachFilterFieldIsDecodedApart) {
    struct Case {
        uint32_t control;
        int f0, f1, f2, address_mode;
    };
    for (const Case& c : {Case{0x400, 1, 0, 0, 0}, Case{0x100, 0, 2, 0, 0}, Case{0x10, 0, 0, 1, 0},
                          Case{0x30, 0, 0, 3, 0}, Case{0xD15, 3, 2, 1, 5}}) {
        CltTextureSampling s;
        ASSERT_TRUE(texture_sampling_state(c.control, 0, 1, 1, s)) << std::hex << c.control;
        EXPECT_EQ(static_cast<int>(s.filter0), c.f0) << std::hex << c.control;
        EXPECT_EQ(static_cast<int>(s.filter1), c.f1) << std::hex << c.control;
        EXPECT_EQ(static_cast<int>(s.filter2), c.f2) << std::hex << c.control;
        EXPECT_EQ(static_cast<int>(s.address_mode), c.address_mode) << std::hex << c.control;
    }
}

// The clip of each window state: the window inside the frame-buffer clip,
// moved by the viewport, cut by the clip, outside it, or off; the scissor is
// in backend pixels (a 640 x 480 backend over a 320 x 240 target scales by 2,
// a backend without a size by 1).
TEST(CltClip, WindowClipCases) {
    const struct {
        const char* what;
        int backend_w, backend_h;
        int32_t view_x, view_y;
        uint32_t fbclip, user, xwin, ywin;
        uint32_t mode;
        std::vector<double> scissor;  // empty: scissor disabled
    } cases[] = {
        {"inside", 640, 480, 0, 0, (320u << 16) | 240u, 0x80, (10u << 16) | 110u, (20u << 16) | 70u, 1,
         {20, 40, 200, 100}},
        {"moved by the viewport", 640, 480, 8, 4, (320u << 16) | 240u, 0x80, (10u << 16) | 110u,
         (20u << 16) | 70u, 1, {36, 48, 200, 100}},
        {"cut by the clip", 640, 480, 0, 0, (100u << 16) | 50u, 0x80, (50u << 16) | 150u, (40u << 16) | 90u, 1,
         {100, 80, 100, 20}},
        {"past the clip", 640, 480, 0, 0, (100u << 16) | 50u, 0x80, (200u << 16) | 300u, (10u << 16) | 20u, 0, {}},
        {"below the clip", 640, 480, 0, 0, (100u << 16) | 50u, 0x80, (10u << 16) | 110u, (60u << 16) | 80u, 0, {}},
        {"from the clip's last column", 640, 480, 0, 0, (320u << 16) | 240u, 0x80, (319u << 16) | 400u,
         (20u << 16) | 70u, 1, {638, 40, 2, 100}},
        {"from the clip's right edge", 640, 480, 0, 0, (320u << 16) | 240u, 0x80, (320u << 16) | 400u,
         (20u << 16) | 70u, 0, {}},
        {"a clip without columns cuts nothing", 640, 480, 0, 0, 240u, 0x80, (10u << 16) | 500u, (20u << 16) | 70u, 1,
         {20, 40, 980, 100}},
        {"a clip without rows cuts nothing", 640, 480, 0, 0, 320u << 16, 0x80, (10u << 16) | 110u,
         (20u << 16) | 300u, 1, {20, 40, 200, 560}},
        {"a clip one column wide", 640, 480, 0, 0, (1u << 16) | 240u, 0x80, 110u, (20u << 16) | 70u, 1,
         {0, 40, 2, 100}},
        {"a clip one row high", 640, 480, 0, 0, (320u << 16) | 1u, 0x80, (10u << 16) | 110u, 70u, 1,
         {20, 0, 200, 2}},
        {"no clip to cut", 640, 480, 0, 0, 0, 0x80, (10u << 16) | 500u, (20u << 16) | 70u, 1, {20, 40, 980, 100}},
        {"empty rows", 640, 480, 0, 0, (320u << 16) | 240u, 0x80, (10u << 16) | 110u, (70u << 16) | 70u, 3,
         {0, 0, 640, 480}},
        {"rows reversed", 640, 480, 0, 0, (320u << 16) | 240u, 0x80, (10u << 16) | 110u, (70u << 16) | 20u, 3,
         {0, 0, 640, 480}},
        {"columns reversed", 640, 480, 0, 0, (320u << 16) | 240u, 0x80, (110u << 16) | 10u, (20u << 16) | 70u, 3,
         {0, 0, 640, 480}},
        {"window off", 640, 480, 8, 4, (300u << 16) | 200u, 0, (10u << 16) | 110u, (20u << 16) | 70u, 2,
         {16, 8, 600, 400}},
        {"inside only, no clip", 640, 480, 0, 0, 0, 0x180, (10u << 16) | 110u, (20u << 16) | 70u, 3, {}},
        {"inside only, a clip without rows", 640, 480, 0, 0, 320u << 16, 0x180, (10u << 16) | 110u,
         (20u << 16) | 70u, 3, {}},
        {"inside only, a clip one row high", 640, 480, 0, 0, (320u << 16) | 1u, 0x180, (10u << 16) | 110u,
         (20u << 16) | 70u, 3, {0, 0, 640, 2}},
        {"window off, no clip", 640, 480, 0, 0, 0, 0, 0, 0, 0, {}},
        {"backend without a size", 0, 0, 0, 0, (320u << 16) | 240u, 0, 0, 0, 2, {0, 0, 320, 240}},
    };
    for (const auto& c : cases) {
        RecordingBackend be;
        be.width = c.backend_w;
        be.height = c.backend_h;
        GuestCltInterpreter in(&be);
        in.set_te_surface_state(0, c.fbclip, 0, 0x300000, 320, 0, 0, 0, 0, 0, 0, 0, 1);
        in.set_viewport(c.view_x, c.view_y, 320, 240, true, 320, 240);
        set_registers(in, {{DBXWINCLIP, c.xwin}, {DBYWINCLIP, c.ywin}, {DBUSERCONTROL, c.user}});
        EXPECT_EQ(in.clip_mode(), c.mode) << c.what;
        const RecordedCall* last = nullptr;
        for (const auto& call : be.calls)
            if (call.name == "scissor" || call.name == "scissor_disable") last = &call;
        ASSERT_NE(last, nullptr) << c.what;
        if (c.scissor.empty()) {
            EXPECT_EQ(last->name, "scissor_disable") << c.what;
        } else {
            EXPECT_EQ(last->name, "scissor") << c.what;
            EXPECT_EQ(last->floats, c.scissor) << c.what;
        }
    }
}

// A target without a size takes the backend's, and a backend without a
// height its own rows; the scissor of a 320 x 240 clip scales by backend
// size over target size.
TEST(CltClip, ScaleOfTargetsAndBackendsWithoutASize) {
    const struct {
        const char* what;
        int backend_w, backend_h;
        int32_t target_w, target_h;
        std::vector<double> scissor;
    } cases[] = {
        {"target without a size", 640, 480, 0, 0, {0, 0, 320, 240}},
        {"and a backend one row high", 640, 1, 0, 0, {0, 0, 320, 240}},
        {"and a backend without rows", 640, 0, 0, 0, {0, 0, 320, 240}},
        {"target sized, backend one row high", 640, 1, 320, 240, {0, 0, 640, 1}},
        {"target sized, backend one column wide", 1, 480, 320, 240, {0, 0, 1, 480}},
        {"target one row high", 640, 480, 320, 1, {0, 0, 640, 240 * 480}},
        {"target one column wide", 640, 480, 1, 240, {0, 0, 320 * 640, 480}},
    };
    for (const auto& c : cases) {
        RecordingBackend be;
        be.width = c.backend_w;
        be.height = c.backend_h;
        GuestCltInterpreter in(&be);
        in.set_te_surface_state(0, (320u << 16) | 240u, 0, 0x300000, 320, 0, 0, 0, 0, 0, 0, 0, 1);
        in.set_viewport(0, 0, 320, 240, true, c.target_w, c.target_h);
        const auto scissors = be.named("scissor");
        ASSERT_FALSE(scissors.empty()) << c.what;
        EXPECT_EQ(scissors.back()->floats, c.scissor) << c.what;
    }
}

// With the trace on, each clip update prints its inputs and the scissor, up
// to 50 lines. Five updates come before the print: the surface, the viewport
// and the three register writes.
TEST(CltClipChild, DISABLED_WindowUpdates) {
    RecordingBackend be;
    GuestCltInterpreter in(&be);
    in.set_te_surface_state(0, (100u << 16) | 50u, 0, 0x300000, 320, 0, 0, 0, 0, 0, 0, 0, 1);
    in.set_viewport(8, 4, 320, 240, true, 320, 240);
    set_registers(in, {{DBXWINCLIP, (50u << 16) | 150u}, {DBYWINCLIP, (40u << 16) | 90u}, {DBUSERCONTROL, 0x80}});
    std::fprintf(stderr, "[clip] mode=%u scissors=%zu disables=%zu\n", in.clip_mode(), be.count("scissor"),
                 be.count("scissor_disable"));
    for (int i = 0; i < 60; ++i) set_registers(in, {{DBUSERCONTROL, 0x80}});
}

TEST(CltClipProcess, TraceLinesAndTheScissorSwitch) {
    auto run = run_child_test("CltClipChild.DISABLED_WindowUpdates", {{"M2_WINCLIP_TRACE", "1"}});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_with(run.err, "[CLT-WINCLIP]");
    ASSERT_EQ(lines.size(), 50u) << run.err;
    EXPECT_EQ(lines[0],
              "[CLT-WINCLIP] ctrl=0 inside=0 outside=0 x=(0..0) y=(0..0) view=(0,0) scale=(1,1) dest=(0,0,100,50) -> "
              "scissor(0,0,100,50)");
    EXPECT_EQ(lines[49],
              "[CLT-WINCLIP] ctrl=0x80 inside=0 outside=1 x=(50..150) y=(40..90) view=(8,4) scale=(2,2) "
              "dest=(8,4,100,50) -> scissor(116,88,100,20)");
    EXPECT_NE(run.err.find("[clip] mode=1 "), std::string::npos) << run.err;

    // Scissoring turned off: every update disables it and nothing is clipped.
    auto off = run_child_test("CltClipChild.DISABLED_WindowUpdates", {{"M2_DISABLE_SCISSOR", "1"}});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_TRUE(lines_with(off.err, "[CLT-WINCLIP]").empty());
    EXPECT_EQ(lines_with(off.err, "[clip]"), std::vector<std::string>{"[clip] mode=0 scissors=0 disables=5"})
        << off.err;
}

TEST(CltW16, EncodeDecodeCompare) {
    namespace w16 = clt_w16_packed_probe;
    EXPECT_EQ(w16::encode(0.5f, 0), 0x2000u);
    EXPECT_EQ(w16::encode(0.5f, 1), 0x7FFFu);
    EXPECT_EQ(w16::encode(0.01f, 1), 0x451Eu);
    EXPECT_EQ(w16::encode(1.0f, 0), 0x3FFFu);
    EXPECT_EQ(w16::encode(-1.0f, 0), 0u);
    EXPECT_EQ(w16::encode(0.0f, 1), 0u);
    EXPECT_EQ(w16::encode(std::ldexp(1.0f, -12), 3), 0xC800u);  // the last class
    EXPECT_EQ(w16::encode(0.5f, 4), 0u);
    EXPECT_EQ(w16::encode(INFINITY, 0), 0u);
    EXPECT_EQ(w16::encode(NAN, 0), 0u);
    EXPECT_FLOAT_EQ(w16::decode(0x2000), 0.5f);
    EXPECT_EQ(w16::decode(0xC000), 0.0f);
    EXPECT_EQ(w16::decode(0x4001), std::ldexp(1.0f, -17));
    EXPECT_EQ(w16::compare(0x0001, 0x4008), 0);
    EXPECT_EQ(w16::compare(0x4000 | 9, 0x0001), 1);
    EXPECT_EQ(w16::compare(0x0001, 0x4000 | 9), -1);
    EXPECT_EQ(w16::compare(0x0000, 0xC000), 0);
    for (uint32_t e = 0; e < 4; ++e) {
        const float step = std::ldexp(1.0f, -static_cast<int>(14 + 3 * e));
        for (float w : {0.9f, 0.3f, 0.11f, 0.013f, 0.0017f, 0.00021f}) {
            if (w >= 16383 * step) continue;
            const float back = w16::decode(static_cast<uint16_t>(w16::encode(w, e)));
            EXPECT_LE(back, w);
            EXPECT_LT(w - back, step);
        }
    }
}

}  // namespace
}  // namespace tessel::test
