#include "support/movie_constants.h"

#include <iterator>

#include "support/dspp_builder.h"

extern "C" uint64_t FN_GetTemplateTag__628e0(PPCContext* ctx);

namespace tessel::testbed::movie {

void plant_movie_constants(TestGuest& g, uint32_t names) {
    g.poke_string(0x173e14, "audio");  // the folio OpenAudioFolio imports
    // The data-stream thread's request table: one 20-byte stub a request.
    for (uint32_t i = 0; i < 12; ++i) g.poke32(0x168eb8 + 4 * i, 0x168ee8 + 20 * i);
    // The audio channels: port and knob names, the level floats, the MPEG
    // channel's sampler and the level templates of both subscribers.
    g.poke_string(0x162128, "Output");
    g.poke_string(0x16212F, "Gain");
    g.poke_string(0x162134, "InputA");
    g.poke_string(0x16213D, "InputB");
    g.poke_string(0x162149, "sampler_16_f2.dsp");
    g.poke_string(0x16215B, "Input");
    g.poke_f32(0x162120, 1.0f);
    g.poke_f32(0x162124, 1.0f / 32768.0f);
    g.poke_f32(0x16282C, 1.0f / 32768.0f);
    g.poke_string(0x165950, "multiply.dsp");
    g.poke_string(0x16595D, "SAudio");
    g.poke_string(0x160ea8, "multiply.dsp");
    g.poke_string(0x160eb5, "MPAudio");
    // The template table: one catalogue sampler per sample format, tagged
    // as the subscriber tags a header's descriptor.
    constexpr uint32_t kDescriptor = 0x3F0400;
    struct Format {
        uint32_t channels, bits, rate;
        const char* name;
    } formats[] = {
        {2, 16, 44100, "sampler_16_f2.dsp"}, {1, 16, 44100, "sampler_16_f1.dsp"},
        {2, 16, 22050, "sampler_16_v2.dsp"}, {1, 16, 22050, "sampler_16_v1.dsp"},
        {2, 8, 44100, "sampler_8_f2.dsp"},   {1, 8, 44100, "sampler_8_f1.dsp"},
    };
    uint32_t n = 0;
    for (const Format& f : formats) {
        g.poke32(kDescriptor + 4, f.bits);
        g.poke32(kDescriptor + 8, f.rate);
        g.poke32(kDescriptor + 12, f.channels);
        g.poke32(kDescriptor + 16, 0);
        const uint32_t e = 0x162BF0 + 12 * n, name = names + kTemplateNameRoom * n;
        g.poke_string(name, f.name);
        // GetTemplateTag is pure arithmetic on the descriptor: called
        // directly on the guest's context.
        PPCContext* ctx = g.ctx();
        ctx->r[3] = kDescriptor;
        FN_GetTemplateTag__628e0(ctx);
        g.poke32(e, static_cast<uint32_t>(ctx->r[3]));
        g.poke32(e + 4, 0);
        g.poke32(e + 8, name);
        ++n;
    }
    g.poke32(0x162CE0, n);
    g.poke32(kDescriptor + 4, 0);  // the scratch descriptor cleared again
    g.poke32(kDescriptor + 8, 0);
    g.poke32(kDescriptor + 12, 0);
    // The movie window's texel origin.
    g.poke_f32(0x13c3e0, 0.5f);
}

void plant_movie_constants(TranslatedBed& bed) { plant_movie_constants(bed.guest()); }

void write_movie_dsp_files(const GameFolders& folders) {
    for (const auto& [name, bytes] : catalog_dsp_file("multiply.dsp", true))
        folders.write_data("System.m2/Audio/dsp/" + name, std::string(bytes.begin(), bytes.end()));
}

}  // namespace tessel::testbed::movie
