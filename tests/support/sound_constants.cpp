/*
 * Fills a test guest's memory with the floats, strings and pointer tables that translated sound
 * code reads by fixed address. plant_sound_constants pokes the floats, then the loose strings,
 * then the name arrays, two of which also get a table of pointers. Those arrays are extern, so
 * host code can name the same paths the guest reads. Planting has to come before any guest code
 * that loads these addresses.
 */
#include "support/sound_constants.h"

#include <utility>

namespace tessel::testbed::sound {

// Entry k is planted at ui_paths[k], so both lists must keep the same order and length.
const char* const kUiSoundPaths[5] = {"sound/menu0.raw", "sound/menu1.raw", "sound/menu2.raw", "sound/menu3.raw",
                                      "sound/menu4.raw"};
// The room differs by entry: 7 bytes for the first but only 4 for the last, where "sy" takes 3
// with its terminating zero. A four-letter name there would run into "line_out.dsp" at 0x12c9a6.
const char* const kSoundtrackNames[4] = {"rock", "tech", "jaz", "sy"};
// Entries 1, 5 and 6 must stay equal, because piece_names gives all three the address 0x12c8e9 and
// the last one written would win.
const char* const kFixedPieceFiles[8] = {"music/title.aif", "music/menu.aif", "music/cars.aif", "music/race.aif",
                                         "music/win.aif",   "music/menu.aif", "music/menu.aif", "music/end.aif"};

void plant_sound_constants(TestGuest& g) {
    // Equal values still need an entry each: kUnloaded and kOne are both 1.0 but lie at different
    // addresses.
    const std::pair<uint32_t, float> floats[] = {
        {0x12c814, kHysteresis},   {0x12c818, kZero},          {0x12c840, kVolumeDivisor}, {0x12c844, kPieceFloor},
        {0x12c848, kVolumeFloor},  {0x12c84c, kUnloaded},      {0x12c850, kTwo31},         {0x12c854, kOne},
        {0x12c858, kCarMixAmp},    {0x12c85c, kFxMixAmp},      {0x12c860, kFxAmp},         {0x12c864, kVoiceRate},
        {0x12c868, kRate},         {0x12c86c, kEngDivisor},    {0x12c870, kEngExponent},   {0x12c874, kStageAmp},
        {0x12c878, kOffLoad},      {0x12c87c, kRoughLimit},    {0x12c880, kRoughRange},    {0x12c884, kRoughOffset},
        {0x12c888, kEngDivisor1},  {0x12c88c, kEngExponent1},  {0x12c894, kFade},          {0x12c898, kEchoKnob},
        {0x12c89c, kEchoKnob2},    {0x12c8a0, kSqueal},        {0x12c8a4, kSquealStop},    {0x12c8a8, kSquealSpan},
        {0x12c8ac, kScrapeFull},   {0x12c8b0, kCrashRate},     {0x12c8b4, kQuietSide},     {0x12c8b8, kRoadNone},
        {0x12c8bc, kRoadAmp},      {0x12c8c0, kRoadRateBase},  {0x12c8c4, kDistanceScale}, {0x12c8c8, kRange},
        {0x12c8cc, kFactorCap},
    };
    for (const auto& [addr, v] : floats) g.poke_f32(addr, v);
    // The nine thresholds fill the gap the list leaves, 0x12c81c to 0x12c83c; a tenth would
    // overwrite kVolumeDivisor at 0x12c840.
    for (uint32_t i = 0; i < 9; ++i) g.poke_f32(0x12c81c + 4 * i, kThresholds[i]);

    // A string may use only the bytes up to the next address. "line_out.dsp" needs 13 with its
    // terminating zero, and 0x12c9a6 + 13 is 0x12c9b3, where the next string starts, so one more
    // letter would make them overlap.
    const std::pair<uint32_t, const char*> strings[] = {
        // Instruments, ports and knobs (names of the folio's catalogue).
        {0x12c9a6, "line_out.dsp"},
        {0x12c9e5, "sampler_16_v2.dsp"},
        {0x12ca08, "Amplitude"},
        {0x12ca1d, "Output"},
        {0x12ca24, "Input"},
        {0x12cc1d, "Gain"},
        {0x12cca5, "LowPass"},
        {0x12ccae, "sampler_16_v1.dsp"},
        {0x12ccc0, "SampleRate"},
        {0x12cccb, "sampler_sqs2_v1.dsp"},
        {0x12ccdf, "svfilter.dsp"},
        {0x12ccec, "Frequency"},
        {0x12ccf6, "Resonance"},
        // The error line and its messages.
        {0x12c9b3, "%s\n"},
        {0x12c9b7, "no output instrument"},
        {0x12c9d5, "no start"},
        {0x12c9f9, "no sampler"},
        {0x12ca12, "no knob"},
        {0x12ca2a, "no connection"},
        {0x12cbf6, "no mixer template"},
        {0x12cc0a, "no mixer"},
        {0x12cc22, "no amp set"},
        {0x12cc2e, "mixer stop"},
        {0x12cc3d, "knob gone"},
        {0x12cc48, "ins gone"},
        {0x12cc59, "template gone"},
        {0x12cc6d, "no 3D sound"},
        {0x12cc7d, "no ui mixer"},
        {0x12cc90, "no 3D instrument"},
        {0x12cd00, "no unload"},
        // The DSP report.
        {0x12cba0, "DSP resources\n"},
        {0x12cbb7, "code %d\n"},
        {0x12cbc7, "data %d\n"},
        {0x12cbd6, "ticks %d\n"},
        {0x12cbe5, "outputs %d\n"},
        // Raw sound files.
        {0x12cdcc, "cannot open %s\n"},
        {0x12cdf2, "no memory for a sound\n"},
        {0x12ce23, "short read %x %d\n"},
        {0x12ce4d, "bad sample\n"},
        // Music: messages and formats.
        {0x12ca41, "no player"},
        {0x12ca50, "no piece"},
        {0x12ca5f, "no loop"},
        {0x12ca6b, "music/%s1.aif"},
        {0x12ca84, "music/%s2.aif"},
        {0x12ca9c, "music/%s3.aif"},
        {0x12cab5, "no metronome\n"},
        {0x12cac9, "stop"},
        {0x12cad0, "no reading"},
        {0x12cadf, "no playing"},
        {0x12caf0, "music thread ends\n"},
        {0x12cb13, "making music thread\n"},
        {0x12cb3a, "music"},
        {0x12cb4c, "no thread"},
        {0x12cb59, "music thread ready\n"},
        {0x12cb89, "gstart"},
        {0x12cb91, "gend"},
        {0x12cb97, "g%d.%d"},
        {0x12cd11, "b%d"},
        {0x12cd1a, "marker %s\n"},
    };
    for (const auto& [addr, s] : strings) g.poke_string(addr, s);

    const uint32_t ui_paths[5] = {0x12cd2e, 0x12cd4d, 0x12cd6c, 0x12cd8c, 0x12cdac};
    for (uint32_t k = 0; k < 5; ++k) g.poke_string(ui_paths[k], kUiSoundPaths[k]);

    // Soundtrack base names and the fixed pieces' file names, with their tables.
    const uint32_t track_names[4] = {0x12c98f, 0x12c996, 0x12c99d, 0x12c9a2};
    for (uint32_t t = 0; t < 4; ++t) {
        g.poke_string(track_names[t], kSoundtrackNames[t]);
        // The table holds the guest address of the name, not its text: for t = 2, the word at
        // 0x17d6d0 gets 0x12c99d, where "jaz" was just written.
        g.poke32(0x17d6c8 + 4 * t, track_names[t]);
    }
    const uint32_t piece_names[8] = {0x12c8d0, 0x12c8e9, 0x12c90c, 0x12c92e, 0x12c954, 0x12c8e9, 0x12c8e9, 0x12c976};
    for (uint32_t n = 0; n < 8; ++n) {
        g.poke_string(piece_names[n], kFixedPieceFiles[n]);
        g.poke32(0x17d75c + 4 * n, piece_names[n]);
    }
}

}  // namespace tessel::testbed::sound
