/*
 * Feeds the host's pad bits and analog state into the game's controls records and the player's
 * car-input record through hooks called from the game's input code. m2_controls_publish stores a
 * clamped snapshot under a lock, and m2_controls_translate fills a record's output words from its
 * input words. Car input then passes through process_begin, custom_prepare, custom_restore and
 * custom_finish in that order: note the car, choose the features, put back the digital steering
 * value, then read it back and write the final words. File-level flags carry the state between
 * these calls, so each step relies on the one before it.
 */
#include "enhancements/control_modes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "enhancements/analog_steering.h"
#include "game/game_hooks.h"
#include "enhancements/hook_calls.h"
#include "runtime/translated.h"

namespace tessel::enhancements {
namespace {

constexpr uint32_t kOriginal = 0, kPatched = 1, kCustom = 2;

// The two controls records and their fields.
constexpr uint32_t kPlayerControls = 0x1812b8u, kSecondControls = 0x181bd0u;
// Byte offsets within a record. The three input words sit at 0, 4 and 8 and the three output words
// at 20, 24 and 28, so the outputs end exactly where the table word begins.
constexpr uint32_t kInWords = 0, kOutWords = 20, kTableWord = 32, kDeviceKind = 41, kStickByte = 42,
                   kPedalByte = 43;
constexpr uint32_t kPlayerTableWord = kPlayerControls + kTableWord;    // 0x1812d8
constexpr uint32_t kPlayerDeviceKind = kPlayerControls + kDeviceKind;  // 0x1812e1
constexpr uint32_t kPlayerFirstOut = kPlayerControls + kOutWords;      // 0x1812cc
constexpr uint8_t kDeviceAnalog = 7;

// The game's mapping tables.
constexpr uint32_t kDrivingTables[] = {0x17c5f8u, 0x17c664u, 0x17c6a0u, 0x17c6dcu};
constexpr uint32_t kMenuTable = 0x17c718u;
// Passed to the joystick translation but not stored in a record: it is absent from kDrivingTables,
// so a record holding it would fail the driving_table test on the next call.
constexpr uint32_t kJoystickTable = 0x17c634u;
constexpr uint32_t kPadTable = 0x17c664u;      // controller types 1 and 2, custom mode
constexpr uint32_t kPedalPadTable = 0x17c6a0u;  // controller type 0
constexpr uint32_t kTableProtocol = 56;
constexpr uint32_t kAnalogProtocolA = 0x1000000u, kAnalogProtocolB = 0x2000000u;

constexpr uint32_t kControllerType = 0x17d91du;
constexpr uint32_t kFrontendState = 0x1877d8u;
constexpr uint32_t kFrontendInRace = 3;

// The player's car-input record.
constexpr uint32_t kCarInput = 0x17c7c4u;
constexpr uint32_t kSteerWord = 0x17c7ccu, kThrottleWord = 0x17c7d0u, kBrakeWord = 0x17c7d4u;

// The game's translations the patched and custom modes call.
constexpr uint32_t kCpadTranslate = 0x10fe8cu;   // FN_Cpad_TranslateInput__0fe8c
constexpr uint32_t kJoyTranslate = 0x11e438u;    // FN_Joy_TranslateInput__1e438
constexpr uint32_t kAdjustSteering = 0x109600u;  // FN_adjustSteering__09600

// Steering here has the opposite sign to the game's steer word, which is why custom_finish negates
// it.
struct HostInput {
    float steer, second, throttle, brake;
};

std::atomic<uint32_t> s_mode{kOriginal};
HostInput s_input{};
std::mutex s_input_lock;
// Guest address taken from r6 by process_begin, or 0 when that call was not for the player or
// analog steering is off. A 0 keeps improved steering off in custom_prepare.
uint32_t s_process_car = 0;
uint32_t s_custom_player = 0;
uint32_t s_improved_player = 0;
uint32_t s_analog_protocol = 0;
uint32_t s_digital_ran = 0;
// The game's digital steering carried from frame to frame. It is kept apart from kSteerWord
// because custom_finish overwrites that word with the final steering.
float s_digital_steer = 0.0f;

HostInput read_input() {
    std::lock_guard<std::mutex> lock(s_input_lock);
    return s_input;
}

// A finite value clamped to [lo, hi]; 0 for NaN or infinity.
float bounded(float v, float lo, float hi) { return std::isfinite(v) ? std::clamp(v, lo, hi) : 0.0f; }

// One output bit per entry: set when any of the input bits is set.
struct BitRule {
    uint32_t out_bit;
    uint32_t in_mask;
};
constexpr uint32_t bit(uint32_t n) { return 1u << n; }

// Input bits that no rule names are dropped, and one input bit may feed several outputs. With
// kTableA, w = 0x200000 (bit 21) matches the rules for outputs 1 and 6 and gives 0x42.
template <size_t N>
uint32_t apply(const BitRule (&rules)[N], uint32_t w) {
    uint32_t out = 0;
    for (const BitRule& r : rules)
        if (w & r.in_mask) out |= bit(r.out_bit);
    return out;
}

constexpr BitRule kTableA[] = {{0, bit(22)},  {1, bit(21)}, {2, bit(20)},           {3, bit(25)},
                               {4, bit(24)},  {6, bit(21) | bit(22)}, {16, bit(18)}};
constexpr BitRule kTableB[] = {{0, bit(30)}, {1, bit(31)}, {2, bit(28)},
                               {3, bit(29)}, {4, bit(27)}, {5, bit(24) | bit(26)}};
// Differs from kTableB in input bit 24, which gives output bit 4 here and output bit 5 there.
constexpr BitRule kTableC[] = {{0, bit(30)}, {1, bit(31)}, {2, bit(28)},
                               {3, bit(29)}, {4, bit(24) | bit(27)}, {5, bit(26)}};
// Input bit to the bit of the joystick translation's argument.
constexpr BitRule kJoystickRemap[] = {{31, bit(23)}, {30, bit(27)}, {29, bit(26)}, {28, bit(25)},
                                      {27, bit(30)}, {26, bit(31)}, {25, bit(29)}, {24, bit(28)},
                                      {23, bit(24)}, {21, bit(21)}, {20, bit(22)}};

bool driving_table(uint32_t t) { return std::find(std::begin(kDrivingTables), std::end(kDrivingTables), t) != std::end(kDrivingTables); }

// Halves round away from zero. With published inputs the callers' formulas stay within 0 to 255,
// so the mask cuts nothing off: steer -1, 0 and 1 give 1, 128 and 255.
uint8_t round_byte(double v) { return static_cast<uint8_t>(static_cast<int64_t>(std::round(v)) & 0xff); }

// The game's translation of each input word of record r, run on a copy of
// the context with r3 = the (remapped) word and r4 = the mapping table.
void translate_words(PPCContext* ctx, uint32_t r, uint32_t fn, uint32_t table, bool remap) {
    // Each word gets a fresh copy, so register changes made by the translation reach neither the
    // live context nor the next word. The call's result is not tested, so the caller has to check
    // first that fn is present.
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t w = rd32(ctx, r + kInWords + 4 * i);
        PPCContext copy = *ctx;
        copy.r[3] = remap ? joystick_remap(w) : w;
        copy.r[4] = table;
        call_guest_on_copy(copy, fn);
        wr32(ctx, r + kOutWords + 4 * i, copy.r[3]);
    }
}

void map_words(PPCContext* ctx, uint32_t r, uint32_t (*table)(uint32_t)) {
    for (uint32_t i = 0; i < 3; ++i) wr32(ctx, r + kOutWords + 4 * i, table(rd32(ctx, r + kInWords + 4 * i)));
}

// Leaves 0 in r3, the PowerPC result register, and returns 1 to say that the output words are
// already written.
uint32_t handled(PPCContext* ctx) {
    ctx->r[3] = 0;
    return 1;
}

uint32_t translate_driving_custom(PPCContext* ctx, uint32_t r) {
    const float second = read_input().second;
    // Cleared outside a race so that the next race does not start from an old digital steering
    // value.
    if (r == kPlayerControls && rd32(ctx, kFrontendState) != kFrontendInRace) s_digital_steer = 0.0f;
    map_words(ctx, r, custom_table_a);
    // The second axis adds bit 13 or bit 12 to the player's first output word. kTableA produces
    // neither bit, and a value of exactly 0.5 or -0.5 sets none.
    if (r == kPlayerControls) {
        uint32_t w = rd32(ctx, kPlayerFirstOut);
        if (second > 0.5f)
            w |= 0x2000u;
        else if (second < -0.5f)
            w |= 0x1000u;
        wr32(ctx, kPlayerFirstOut, w);
    }
    return handled(ctx);
}

uint32_t translate_driving_patched(PPCContext* ctx, uint32_t r) {
    const uint32_t type = rd8(ctx, kControllerType);
    if (type > 2) return 0;
    const uint32_t fn = type == 2 ? kJoyTranslate : kCpadTranslate;
    // Without the game's translation the game translates itself.
    if (!guest_function_present(fn)) return 0;
    if (type == 2) {
        wr32(ctx, r + kTableWord, kPadTable);
        wr8(ctx, r + kDeviceKind, kDeviceAnalog);
        translate_words(ctx, r, fn, kJoystickTable, true);
        const HostInput in = read_input();
        wr8(ctx, r + kStickByte, round_byte(double(in.steer) * 127.0 + 128.0));
        // Both pedals share one byte centred on 128: full throttle alone gives 1, full brake alone
        // gives 255, and both together cancel out to 128.
        wr8(ctx, r + kPedalByte, round_byte(127.0 * (double(in.brake) - double(in.throttle)) + 128.0));
    } else {
        const uint32_t table = type == 1 ? kPadTable : kPedalPadTable;
        wr32(ctx, r + kTableWord, table);
        wr8(ctx, r + kDeviceKind, 0);
        translate_words(ctx, r, fn, table, false);
        // Type 1 leaves the stick and pedal bytes as they were.
        if (type == 0) {
            const HostInput in = read_input();
            wr8(ctx, r + kStickByte, round_byte(double(in.steer) * 127.0 + 128.0));
            // Here each pedal has its own four bits, brake in the high half. Brake 1.0 and
            // throttle 0.5 give 15 and 8 (7.5 rounds up), so the byte is 0xf8.
            const uint32_t brake = round_byte(15.0 * double(in.brake));
            const uint32_t throttle = round_byte(15.0 * double(in.throttle));
            wr8(ctx, r + kPedalByte, static_cast<uint8_t>((brake << 4) | throttle));
        }
    }
    return handled(ctx);
}

}  // namespace

uint32_t controls_mode() { return s_mode.load(); }
uint32_t custom_table_a(uint32_t w) { return apply(kTableA, w); }
uint32_t custom_table_b(uint32_t w) { return apply(kTableB, w); }
uint32_t custom_table_c(uint32_t w) { return apply(kTableC, w); }
uint32_t joystick_remap(uint32_t w) { return apply(kJoystickRemap, w); }

}  // namespace tessel::enhancements

using namespace tessel;
using namespace tessel::enhancements;

extern "C" {

// Apart from the mode and the host input, the values reset here have neither a lock nor an atomic,
// so no hook may be running at the same time.
void m2_controls_set_mode(uint32_t mode) {
    s_mode.exchange(mode > kCustom ? kOriginal : mode);
    s_digital_steer = 0.0f;
    s_digital_ran = 0;
    s_custom_player = 0;
    s_analog_protocol = 0;
    s_improved_player = 0;
    s_process_car = 0;
    m2_analog_steering_reset();
    std::lock_guard<std::mutex> lock(s_input_lock);
    s_input = HostInput{};
}

void m2_controls_publish(float steer, float second, float throttle, float brake) {
    // All four values change under one lock, so a reader gets them from the same publish.
    std::lock_guard<std::mutex> lock(s_input_lock);
    s_input = {bounded(steer, -1.0f, 1.0f), bounded(second, -1.0f, 1.0f), bounded(throttle, 0.0f, 1.0f),
               bounded(brake, 0.0f, 1.0f)};
}

uint32_t m2_controls_translate(PPCContext* ctx) {
    const uint32_t mode = s_mode.load();
    if (mode == kOriginal || !hook_ready(ctx)) return 0;
    const uint32_t r = ctx->r[3];
    // The highest byte used is the pedal byte at r + 43, so this limit keeps every access at or
    // below 0xfffffff.
    if (r > 0xfffffd4u) return 0;
    const uint32_t table = rd32(ctx, r + kTableWord);
    if ((r == kPlayerControls || r == kSecondControls) && driving_table(table))
        return mode == kCustom ? translate_driving_custom(ctx, r) : translate_driving_patched(ctx, r);
    if (mode == kCustom && table == kMenuTable) {
        // Taken and released so this pass orders after the host's last publish.
        { std::lock_guard<std::mutex> lock(s_input_lock); }
        if (rd32(ctx, kFrontendState) == kFrontendInRace) {
            map_words(ctx, r, custom_table_b);
        } else {
            if (r == kPlayerControls) s_digital_steer = 0.0f;
            map_words(ctx, r, custom_table_c);
        }
        return handled(ctx);
    }
    return 0;
}

void m2_controls_process_begin(PPCContext* ctx) {
    s_process_car = 0;
    // r6 holds the SimCar (r5 is the racer).
    if (m2_analog_steering_enabled() && hook_ready(ctx) && ctx->r[3] == kPlayerControls && ctx->r[4] == kCarInput) {
        s_process_car = ctx->r[6];
        m2_analog_steering_select_car(ctx, ctx->r[6]);
    }
}

void m2_controls_custom_prepare(PPCContext* ctx) {
    s_custom_player = 0;
    s_analog_protocol = 0;
    s_improved_player = 0;
    s_digital_ran = 0;
    if (!hook_ready(ctx) || ctx->r[30] != kPlayerControls || ctx->r[31] != kCarInput) return;
    s_custom_player = s_mode.load() == kCustom ? 1 : 0;
    s_improved_player = m2_analog_steering_enabled() && s_process_car != 0 ? 1 : 0;
    // With both flags 0, custom_restore and custom_finish return without touching the car input.
    if (!s_custom_player && !s_improved_player) return;
    if (s_custom_player) {
        // The game takes its pad path.
        wr32(ctx, kPlayerTableWord, kPadTable);
        wr8(ctx, kPlayerDeviceKind, 0);
    }
    const uint32_t p = rd32(ctx, kPlayerTableWord);
    const uint32_t protocol = p < 0xfffffc1u ? rd32(ctx, p + kTableProtocol) : 0;
    const uint32_t kind = rd8(ctx, kPlayerDeviceKind);
    // In custom mode the device kind was just set to 0, so the table's protocol word alone decides
    // this.
    s_analog_protocol = kind == kDeviceAnalog || protocol == kAnalogProtocolA || protocol == kAnalogProtocolB;
}

void m2_controls_custom_restore(PPCContext* ctx) {
    if ((!s_custom_player && !s_improved_player) || !hook_ready(ctx)) return;
    const uint32_t p = rd32(ctx, kPlayerTableWord);
    if (p < 0xfffffc1u) {
        const uint32_t protocol = rd32(ctx, p + kTableProtocol);
        // An analog protocol leaves the steer word alone. Otherwise, or with an unusable table
        // pointer, the digital path is assumed and its last value is put back.
        s_digital_ran = protocol != kAnalogProtocolA && protocol != kAnalogProtocolB;
        if (!s_digital_ran) return;
    } else {
        s_digital_ran = 1;
    }
    // The game's digital steering goes on from its own last value.
    wr_f32(ctx, kSteerWord, s_digital_steer);
}

void m2_controls_custom_finish(PPCContext* ctx) {
    if ((!s_custom_player && !s_improved_player) || !hook_ready(ctx)) return;
    const bool custom = s_custom_player != 0, improved = s_improved_player != 0;
    // Cleared at once, so another finish without a new prepare does nothing.
    s_custom_player = 0;
    s_improved_player = 0;
    if (s_digital_ran) {
        // Must be read before the steer word is overwritten below, or the next frame would
        // continue from the final steering instead of the digital value.
        s_digital_steer = bounded(rd_f32(ctx, kSteerWord), -1.0f, 1.0f);
        s_digital_ran = 0;
    } else {
        s_digital_steer = 0.0f;
    }
    const HostInput in = read_input();
    const bool centred = !(std::fabs(in.steer) > 0.001f);
    const auto write_pedals = [&] {
        wr_f32(ctx, kThrottleWord, in.throttle);
        wr_f32(ctx, kBrakeWord, in.brake);
    };

    if (improved) {
        // Digital steering wins only while the host stick is within 0.001 of centre and the
        // digital value is not 0. Without custom mode, an analog device or protocol also rules it
        // out.
        if (centred && (custom || !s_analog_protocol) && s_digital_steer != 0.0f) {
            m2_analog_steering_release();
            wr_f32(ctx, kSteerWord, s_digital_steer);
        } else {
            const float command = m2_analog_steering_command(ctx, bounded(-in.steer, -1.0f, 1.0f));
            wr_f32(ctx, kSteerWord, bounded(command, -1.0f, 1.0f));
        }
        // Improved steering without custom mode leaves the game's own throttle and brake in place.
        if (custom) write_pedals();
        return;
    }
    // Custom mode: the game's own speed adjustment of the host's steering.
    PPCContext copy = *ctx;
    copy.r[3] = ctx->r[28];
    copy.f[1] = -in.steer;
    // If the call fails, the steer word keeps the value it already had, while the pedals are still
    // written.
    if (call_guest_on_copy(copy, kAdjustSteering)) {
        float steer = copy.f[1];
        // Digital steering is added only with the stick centred, so the two sources do not add up
        // during a stick turn.
        if (centred) steer += s_digital_steer;
        wr_f32(ctx, kSteerWord, bounded(steer, -1.0f, 1.0f));
    }
    write_pedals();
}

}  // extern "C"
