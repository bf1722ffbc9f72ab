// Per-draw records that the command-list interpreter produces and the
// renderer backends consume.
#pragma once

#include <cstdint>

namespace tessel {

// Float-to-integer conversion of a value a command list controls: NaN gives
// 0 and values beyond +-limit give +-limit, where a plain cast of a huge
// float would be undefined. The default limit leaves room to multiply by a
// stride and a pixel size in 64 bits.
inline int64_t clamp_to_int64(double v, int64_t limit = int64_t{1} << 40) {
    if (!(v == v)) return 0;
    if (v >= static_cast<double>(limit)) return limit;
    if (v <= -static_cast<double>(limit)) return -limit;
    return static_cast<int64_t>(v);
}
// The same into an int, within +-2^30.
inline int clamp_to_int(double v) { return static_cast<int>(clamp_to_int64(v, int64_t{1} << 30)); }

// One vertex of a command-list draw: twelve floats.
struct CltVertex {
    float x = 0, y = 0;          // guest pixel coordinates (moved by the viewport origin)
    float u = 0, v = 0;          // texture coordinates
    float r = 0, g = 0, b = 0, a = 0;
    float q = 1.0f;              // perspective weight (1 / w)
    float w = 0;                 // depth value
    float mask_u = 0, mask_v = 0;  // destination-blender source / SSB mask coordinates
};
static_assert(sizeof(CltVertex) == 48, "CltVertex is twelve floats");

// Pixel-discard state of a draw.
struct CltDiscard {
    uint8_t ssb = 0;
    uint8_t alpha = 0;
    uint8_t rgb = 0;
    uint32_t ssb_mask_cel = 0;
    uint8_t separate_ssb_uv = 0;
};
static_assert(sizeof(CltDiscard) == 12);

// Depth-test and depth-write state of a draw.
struct CltDepth {
    uint8_t z_aliases_destination = 0;
    uint8_t z_test = 0;
    uint8_t z_write = 0;
    uint32_t z_control = 0;
    int32_t z_window_x0 = 0;
    int32_t z_window_x1 = 0;
    int32_t z_window_y0 = 0;
    int32_t z_window_y1 = 0;
    uint8_t discard_z_flag = 0;
};
static_assert(sizeof(CltDepth) == 28);

// Texture filtering and addressing state of a draw.
struct CltTextureSampling {
    uint8_t filter0 = 0;
    uint8_t filter1 = 0;
    uint8_t filter2 = 0;
    uint8_t address_mode = 0;
    uint8_t width_covers_u_size = 0;
    uint8_t height_covers_v_size = 0;
    uint32_t uv_mask = 0;
    uint32_t u_size = 1024;
    uint32_t v_size = 1024;
};
static_assert(sizeof(CltTextureSampling) == 20);

// The raw words of the general destination-blend equation.
struct CltGeneralDsb {
    uint32_t a_control = 0;
    uint32_t b_control = 0;
    uint32_t alu_control = 0;
    uint32_t constant = 0;
    uint32_t a_coefficient0 = 0;
    uint32_t a_coefficient1 = 0;
    uint32_t b_coefficient0 = 0;
    uint32_t b_coefficient1 = 0;
    uint32_t src_alpha_control = 0;
    uint32_t dest_alpha_control = 0;
    uint32_t dest_alpha_constants = 0;
};

// One multiplier control word (A or B) decoded.
struct CltDsbMultiplier {
    uint32_t raw = 0;
    uint8_t input_select = 0;
    uint8_t weight_field = 0;
    uint8_t coefficient_pair = 0;
    uint32_t coefficient_pair32 = 0;
    uint8_t truncate = 0;
    uint8_t valid = 1;
};

// Destination-blend state of a draw.
struct CltBlendState {
    uint8_t tab_enabled = 0;
    uint32_t tab_control = 0;
    uint32_t tab_constant0 = 0;
    uint32_t tab_constant1 = 0;
    CltGeneralDsb dsb{};
    uint8_t mode = 0;
    uint8_t tab_alpha_color = 0;
    float blend_const[3] = {0, 0, 0};
    // A SSB0 (rgb), B SSB0, A SSB1, B SSB1.
    float weights[12] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    uint8_t mix_needs_ssb = 0;
    uint8_t ssb_bound = 0;
    uint32_t ssb_mask_cel = 0;
    uint32_t secondary_cel = 0;
    uint32_t db_source_cel = 0;
    uint8_t db_source_linear = 0;
    float db_source_height = 0;
    uint32_t src_alpha_present = 0;
    uint32_t src_alpha_raw = 0;
    uint32_t src_alpha_action0 = 0;
    uint32_t src_alpha_action1 = 0;
    uint32_t src_alpha_action2 = 0;
    uint8_t src_alpha_valid = 0;
    uint32_t dest_alpha_present = 0;
    uint32_t dest_alpha_raw = 0;
    uint8_t dest_alpha_select = 0;
    uint8_t dest_alpha_supported = 0;
    uint32_t dest_constants_present = 0;
    uint32_t dest_constants_raw = 0;
    uint8_t dest_constant1 = 0;
    uint8_t dest_constant0 = 0;
    uint8_t alpha_unsupported = 0;
    uint32_t ssb_control_raw = 0;
    uint8_t ssb_select = 1;
    uint8_t ssb_value = 0;
    uint8_t ssb_select_valid = 1;
    CltDsbMultiplier a_decoded{};
    CltDsbMultiplier b_decoded{};
    uint32_t alu_raw = 0;
    uint8_t alu_operation = 0;
    uint32_t alu_operation32 = 0;
    uint8_t alu_operation_supported = 1;
    uint32_t alu_shift = 0;
    uint8_t alu_shift_valid = 1;
    uint8_t alu_in_range = 1;
    uint8_t dither_enabled = 0;
    uint32_t dither_a = 0;
    uint32_t dither_b = 0;
    // Cel of the destination-blend source image's SSB (red) and alpha
    // (green) planes; 0 = none.
    uint32_t source_ssb_cel = 0;
    // The draw approximates the guest's blend with source-over.
    uint8_t source_over_note = 0;
    // The RGB equation is evaluated without the framebuffer's alpha/SSB.
    uint8_t rgb_equation_note = 0;
    // Bind the object SSB mask only when the texture or destination blender reads it.
    uint8_t object_ssb_for_blend_only = 0;
};

// Where a render target's image lies on the display, in backend pixels.
struct CltScanoutRect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t clip_width = 0;
    int32_t clip_height = 0;
    int32_t view_width = 0;
    int32_t view_height = 0;
};

// One lower level of an authored level-of-detail chain.
struct CelLodLevel {
    int32_t width = 0;
    int32_t height = 0;
    const uint32_t* rgba = nullptr;
};
static_assert(sizeof(CelLodLevel) == 16);

// A backend RGBA word (red in the low byte) as the frame buffer's 15-bit
// colour: red in bits 10-14, green 5-9, blue 0-4, each the top five bits;
// bit 15 (the frame buffer's extra bit) is left to the caller.
constexpr uint16_t rgba_to_555(uint32_t rgba) {
    return static_cast<uint16_t>((((rgba & 0xFFu) >> 3) << 10) | ((((rgba >> 8) & 0xFFu) >> 3) << 5) |
                                 (((rgba >> 16) & 0xFFu) >> 3));
}

}  // namespace tessel
