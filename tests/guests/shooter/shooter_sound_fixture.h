// The shooter's sound units on the real kernel, IFF folio and audio folio:
// the translated-code bed over a bound kernel, a game-data folder, and the
// audio folio's recording double in place of the output mixer.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/folio/audio_folio.h"
#include "audio/output/audio_shim.h"
#include "guests/shooter/shooter.h"
#include "kernel/os/gk_state.h"
#include "support/dspp_builder.h"
#include "support/translated_bed.h"
#include "tests/audio/folio/audio_folio_fixture.h"

namespace shooter_sound {

inline std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v); }

inline std::string chunk(const std::string& id, const std::string& payload) {
    return id + be32(static_cast<uint32_t>(payload.size())) + payload + (payload.size() % 2 ? std::string(1, '\0') : "");
}
// The 80-bit extended form of an integer rate.
inline std::string extended(uint32_t rate) {
    int shift = 31;
    while (!(rate & (1u << shift))) --shift;
    return be16(16383 + shift) + be32(rate << (31 - shift)) + be32(0);
}

// An AIFF or AIFF-C file: COMM, optional INST and MARK, then SSND.
struct Aiff {
    std::string form = "AIFF";
    uint32_t channels = 1, bits = 16, rate = 44100;
    uint32_t compression = 0;
    std::string data = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    uint32_t ssnd_offset = 0;
    std::string inst;  // empty: none
    std::string mark;  // empty: none

    std::string comm() const {
        const uint32_t frames = static_cast<uint32_t>(data.size()) / (channels * bits / 8);
        std::string c = be16(channels) + be32(frames) + be16(bits) + extended(rate);
        if (form == "AIFC") c += be32(compression) + std::string(2, '\0');
        return c;
    }
    std::string bytes() const {
        std::string body = form + chunk("COMM", comm());
        if (!inst.empty()) body += chunk("INST", inst);
        if (!mark.empty()) body += chunk("MARK", mark);
        body += chunk("SSND", be32(ssnd_offset) + be32(0) + std::string(ssnd_offset, 'p') + data);
        return "FORM" + be32(static_cast<uint32_t>(body.size())) + body;
    }
};

class SoundBed : public ::testing::Test {
protected:
    tessel::testbed::TranslatedBed bed{tessel::kModuleShooter, tessel::shooter::kTextBase, tessel::shooter::kTextSize};
    tessel::testbed::GameFolders folders;
    M2Kernel* kernel = nullptr;
    audiot::RecordingStore store;

    void SetUp() override {
        kernel = new M2Kernel;
        m2k_init(kernel);
        ASSERT_EQ(m2_guest_kernel_bind(kernel, bed.ctx()), 0);
        audiot::RecordingStore::current() = &store;
        tessel::audio::set_host_audio(&audiot::kRecordingOps);
    }
    void TearDown() override {
        tessel::audio::set_host_audio(nullptr);
        audiot::RecordingStore::current() = nullptr;
        m2_guest_kernel_unbind();
        m2k_destroy(kernel);
        delete kernel;
    }
    tessel::testbed::TestGuest& guest() { return bed.guest(); }
    // What the AIFF loader reads of the image: the IFF folio's name for the
    // glue's import and release, the property-chunk table and the float
    // constants of the extended-number decoding.
    void plant_loader_image() {
        bed.guest().poke_string(0x2d22b4, "iff");
        bed.guest().poke_string(0x2d2088, "iff");
        uint32_t at = 0x2d177c;
        for (const char* form : {"AIFF", "AIFC"})
            for (const char* id : {"COMM", "INST", "MARK"}) {
                bed.guest().poke_bytes(at, form, 4);
                bed.guest().poke_bytes(at + 4, id, 4);
                at += 8;
            }
        bed.guest().poke32(at, 0);
        bed.guest().poke_f32(0x2d1104, 0.0f);
        bed.guest().poke_f32(0x2d1108, 4294967296.0f);
    }
    // What the effect bank reads of the image: the pan base C, the mixer's
    // gain knob and ports, and the voice template's name with its DSP
    // program (and the kernel program its space loads).
    void plant_effect_bank_image(float pan_base) {
        tessel::testbed::TestGuest& g = bed.guest();
        g.poke_f32(0x2cd8ec, pan_base);
        g.poke_string(0x2cd98e, "Gain");
        g.poke_string(0x2cd9a8, "sampler_16_f1.dsp");
        g.poke_string(0x2cd9f4, "Output");
        g.poke_string(0x2cd9fb, "Input");
        for (const auto& [name, bytes] : tessel::testbed::minimal_voice_dsp_files("sampler_16_f1.dsp"))
            folders.write_data("System.m2/Audio/dsp/" + name, std::string(bytes.begin(), bytes.end()));
    }
    // What the music player reads of the image: its scales and clock
    // constants, its format strings and messages, the audio folio's name
    // and the periods of the semitones (the first given, the rest those of
    // the S3M format).
    void plant_player_image(bool all_periods = false) {
        tessel::testbed::TestGuest& g = bed.guest();
        g.poke_f32(0x2ccc50, 1.0f);           // initial scales
        g.poke_f32(0x2ccc54, 240.0f);         // clock rate
        g.poke_f32(0x2ccc58, 130.0f);         // tick length base
        g.poke_f32(0x2ccc5c, 2147483648.0f);  // unsigned conversion bound
        g.poke_f32(0x2ccc60, 1.0f / 64);      // global-volume scale
        g.poke_f32(0x2ccc64, 0.25f);
        g.poke_f32(0x2ccc68, 4.0f);
        g.poke_string(0x2ccc6c, "player: %s");
        g.poke_string(0x2ccd6c, "%s");
        g.poke_string(0x2ccde9, "not an S3M module\n");
        g.poke_string(0x2ccca8, "inst %d (%s) packed\n");
        g.poke_string(0x2cccc5, "instrument %d is of type %d\n");
        g.poke_string(0x2d2214, "audio");
        constexpr uint16_t kPeriods[12] = {1712, 1616, 1524, 1440, 1356, 1280, 1208, 1140, 1076, 1016, 960, 907};
        for (uint32_t i = 0; i < (all_periods ? 12u : 1u); ++i) g.poke16(0x2d2470 + 2 * i, kPeriods[i]);
    }
    // What the music's voice layer reads of the image: volume step, initial
    // mixer gain, placeholder rate, pan step and base, names.
    void plant_voice_image(float pan_step = 0.0625f, float pan_base = 1.5f) {
        tessel::testbed::TestGuest& g = bed.guest();
        g.poke_f32(0x2ce5a0, 1.0f / 64);
        g.poke_f32(0x2ce5a4, 0.75f);
        g.poke_f32(0x2ce5a8, 8000.0f);
        g.poke_f32(0x2ce598, pan_step);
        g.poke_f32(0x2ce59c, pan_base);
        g.poke_string(0x2ce643, "Gain");
        g.poke_string(0x2ce648, "sampler_8_v1.dsp");
        g.poke_string(0x2ce678, "Output");
        g.poke_string(0x2ce67f, "Input");
        g.poke_string(0x2ce6a6, "SampleRate");
        g.poke_string(0x2ce6b1, "Amplitude");
    }
    uint32_t records_in_use() const {
        uint32_t n = 0;
        for (const GuestItemRecord& r : g_gk.items) n += r.in_use ? 1 : 0;
        return n;
    }
    // Runs the shooter function at guest address addr with r3.. set.
    tessel::testbed::RunResult run(uint32_t addr, std::initializer_list<uint32_t> args = {}, float f1 = 0.0f) {
        unsigned r = 3;
        for (uint32_t a : args) bed.ctx()->r[r++] = a;
        bed.ctx()->f[1] = f1;
        const tessel::testbed::RunResult result = bed.run(addr);
        if (!result.exited) {
            EXPECT_TRUE(result.abi_kept) << result.abi_diff;
        }
        return result;
    }
};

// The same bed with the host output mixer in place of the recording double,
// on its diagnostic clock: nothing is mixed until the test mixes ticks, and
// what the folio's voices and mixers play is heard.
class HeardSoundBed : public SoundBed {
protected:
    tessel::AudioShim shim;

    void SetUp() override {
        SoundBed::SetUp();
        tessel::audio::set_host_audio(nullptr);
        audiot::RecordingStore::current() = nullptr;
        shim.init(false, true);
    }
    void TearDown() override {
        shim.shutdown();
        SoundBed::TearDown();
    }
    // n ticks of 735 frames, left and right interleaved.
    std::vector<int16_t> mix_ticks(uint32_t n) {
        std::vector<int16_t> out, tick(2 * tessel::kDiagnosticTickFrames);
        for (uint32_t i = 0; i < n; ++i) {
            std::fill(tick.begin(), tick.end(), int16_t{0});
            shim.mix_into(tick.data(), static_cast<int>(tessel::kDiagnosticTickFrames));
            m2_guest_audio_pump_dspp_output();
            out.insert(out.end(), tick.begin(), tick.end());
        }
        return out;
    }
    // The largest magnitude in a block of output.
    static int peak(const std::vector<int16_t>& frames) {
        int p = 0;
        for (int16_t v : frames) p = std::max(p, v < 0 ? -int{v} : int{v});
        return p;
    }
};

}  // namespace shooter_sound
