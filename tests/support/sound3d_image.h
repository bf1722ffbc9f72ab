// What the 3D sound library reads of the image, planted for tests (the
// library's own and any bed that runs it, the race's): the
// patch's template, block, port and knob names (each cut to the room the
// next string leaves), the knob defaults D0/D4/D8, the command records of
// the patch builder, the model constants K[a], the start origin, the math
// kernels' constants, and the audio-patch folio's module name. Shared by
// the library's own tests, the race's and the whole-game image.
#pragma once

#include <cmath>
#include <map>
#include <string>

#include "game/sound_libs/sound_libs.h"
#include "support/guest_testbed.h"
#include "support/math_constants.h"

namespace tessel::testbed::sound3d {

// Where the patch's exported output and input port names lie: a bed that
// also runs the game's sound plants the names its graph connects to there
// (the game's one image holds the same names for both).
constexpr uint32_t kPatchOutName = 0x16dc0c, kPatchInName = 0x16dc13;

// Guest string address -> text, in address order (the gap to the next one
// bounds each text). The DSP templates and their ports carry the audio
// catalogue's names (each fills its room to the byte): the delay writer
// delay_f1.dsp with its output FIFO, the tap sampler_drift_v1.dsp (input
// FIFO, Amplitude, SampleRate, Drift), the tap's rate loop subtract.dsp ->
// times_256.dsp -> timesplus_noclip.dsp, the ramp envelope.dsp
// (Env.request, Env.incr), the level multiply.dsp and the ear filter
// filter_3d.dsp (Alpha, Beta, Feed). Block, hook and patch-only knob names
// are the image's own.
inline const std::map<uint32_t, std::string>& sound3d_names() {
    static const std::map<uint32_t, std::string> names = {
        {0x16daec, "delay_f1.dsp"}, {0x16daf9, "sampler_drift_v1.dsp"}, {0x16db0e, "times_256.dsp"},
        {0x16db1c, "timesplus_noclip.dsp"}, {0x16db31, "subtract.dsp"}, {0x16db3e, "wr"}, {0x16db43, "tapL"},
        {0x16db4b, "tapR"}, {0x16db54, "t3L"}, {0x16db5b, "t4L"}, {0x16db66, "t5L"}, {0x16db6d, "t3R"},
        {0x16db74, "t4R"}, {0x16db7f, "t5R"}, {0x16db86, "hookW"}, {0x16db8f, "OutFIFO"}, {0x16db97, "hookL"},
        {0x16dba3, "InFIFO"}, {0x16dbaa, "hookR"}, {0x16dbb7, "Drift"}, {0x16dbbd, "dRate"}, {0x16dbc7, "dly"},
        {0x16dbcd, "Amplitude"}, {0x16dbd7, "envelope.dsp"}, {0x16dbe4, "t6R"}, {0x16dbec, "t6L"}, {0x16dbf4, "aOut"},
        {0x16dbfd, "aRate"}, {0x16dc05, "InputA"}, {0x16dc0c, "Output"}, {0x16dc13, "Input"}, {0x16dc19, "InputB"},
        {0x16dc20, "InputC"}, {0x16dc27, "SampleRate"}, {0x16dc32, "Env.request"}, {0x16dc3e, "Env.incr"}, {0x16dc47, "multiply.dsp"},
        {0x16dc54, "t7L"}, {0x16dc59, "t7R"}, {0x16dc5e, "filter_3d.dsp"}, {0x16dc6c, "t8L"}, {0x16dc74, "t8R"},
        {0x16dc7c, "Alpha"}, {0x16dc82, "Beta"}, {0x16dc87, "Feed"},
    };
    return names;
}

// The model's constants as this test image holds them.
struct K3d {
    float unit = 1.0f, angle_max = 3.1415927f, period = 6.2831855f, angle_min = -3.1415927f, peak = 0.5f,
          half = 0.0f, outer = -1.5707964f, sector = 1.5707964f, outer_w = 0.3f, inner_w = 0.1f,
          radius_scale = 0.001f, rate_num = 1.0f, rate_time = 2.0f, rate_floor = -1.0f, delay_spread = 20.0f,
          delay_centre = 30.0f, round = 0.5f, gain_spread = 0.4f, dir_base = 2.0f, power = 2.0f, max_drift = 40.0f,
          amp_lateral = 1.25f;
};

inline void plant_sound3d_image(TestGuest& g, const K3d& k = {}) {
    using namespace tessel::game::sound_libs;
    for (const auto& [at, text] : sound3d_names()) g.poke_string(at, text);
    // Knob and probe names of Sound3D: the template's own names.
    const std::pair<uint32_t, uint32_t> knobs[] = {{0x16C675, 0x16dc7c}, {0x16C686, 0x16dc82}, {0x16C68B, 0x16dc87},
                                                   {0x16C690, 0x16dbc7}, {0x16C696, 0x16dbbd}, {0x16C6A0, 0x16dbb7},
                                                   {0x16C6B4, 0x16dbcd}, {0x16C6BE, 0x16dbfd}, {0x16C6C6, 0x16dbf4}};
    for (const auto& [at, from] : knobs) g.poke_string(at, sound3d_names().at(from));
    g.poke_f32(0x16dae0, 0.0f);
    g.poke_f32(0x16dae4, 0.5f);
    g.poke_f32(0x16dae8, 1.0f);
    const uint32_t codes[6] = {256, 260, 258, 257, 259, 261};  // 0x1810D0 + 32 x i
    for (uint32_t t = 0; t < 6; ++t)
        for (uint32_t w = 0; w < 7; ++w) g.poke32(0x1810D0 + 32 * t + 4 * w, w == 0 ? codes[t] : 0);
    g.poke_string(0x173e48, "audiopatch");
    g.poke_string(0x173280, "audiopatch");
    const float values[] = {k.unit,   k.angle_max,    k.period,   k.angle_min,  k.peak,     k.half,
                            k.outer,  k.sector,       k.outer_w,  k.inner_w,    k.radius_scale, k.rate_num,
                            k.rate_time, k.rate_floor, k.delay_spread, k.delay_centre, k.round, k.gain_spread,
                            k.dir_base, k.power,     k.max_drift, k.amp_lateral};
    for (uint32_t i = 0; i < std::size(values); ++i) g.poke_f32(0x16C5B8 + 4 * i, values[i]);
    // The start origin: straight ahead at the reference distance.
    g.poke_f32(0x1810B8, 30.0f);
    math_image::plant(g);
    // atanf's and atan2f's constants.
    g.poke_f32(0x172658, 0.0f);
    g.poke_f32(0x17265c, 0.41421356f);
    g.poke_f32(0x172660, 2.4142137f);
    g.poke_f32(0x172664, 1.0f);
    g.poke_f32(0x172668, 1e-8f);
    const float atan_poly[5] = {8.05374449538e-2f, -1.38776856032e-1f, 1.99777106478e-1f, -3.33329491539e-1f, 1.0f};
    for (uint32_t i = 0; i < 5; ++i) g.poke_f32(0x172644 + 4 * i, atan_poly[i]);
    g.poke_f32(0x17266c, 0.78539816f);
    g.poke_f32(0x172670, -0.78539816f);
    g.poke_f32(0x172674, 1.5707964f);
    g.poke_f32(0x172678, -1.5707964f);
    g.poke_f32(0x172508, 0.0f);
    g.poke_f32(0x17250c, -1.5707964f);
    g.poke_f32(0x172510, 1.5707964f);
    g.poke_f32(0x172514, 3.1415927f);
}

}  // namespace tessel::testbed::sound3d
