#include "support/sound_bed.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "audio/folio/audio_folio.h"
#include "audio/folio/audio_samples.h"
#include "kernel/os/gk_tags.h"
#include "support/dspp_builder.h"
#include "support/math_constants.h"
#include "support/raw_sound_maker.h"
#include "support/sound_constants.h"
#include "runtime/translated.h"

namespace tessel::testbed {

void install_game_sound(AudioShim& shim, TestGuest& g, GameFolders& folders, bool line_out) {
    audio::set_host_audio(nullptr);
    shim.init(false, true);
    sound::plant_sound_constants(g);
    math_image::plant(g);
    // The DSP programs of the templates the game's sound loads (a sampler
    // with a sample attached plays as a host voice and needs none), and
    // the kernel program their spaces load.
    auto put = [&folders](const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files) {
        for (const auto& [name, bytes] : files)
            folders.write_data("System.m2/Audio/dsp/" + name, std::string(bytes.begin(), bytes.end()));
    };
    put(minimal_voice_dsp_files("sampler_16_f1.dsp"));
    put(catalog_dsp_file("svfilter.dsp", true));  // heard unfiltered
    put(catalog_dsp_file("sampler_16_v2.dsp"));  // the music's stereo sampler, started before it streams
    if (line_out) put(catalog_dsp_file("line_out.dsp"));
}

// The fakes hold references to the bed and to s, so s must live as long as they can be called. A
// test may change its pitch, distance and fail flags between calls, as they are read at each call.
void install_3d_sound_stand_in(TranslatedBed& bed, Sound3DStandIn& s) {
    constexpr uint32_t kPool = 0x17d748;
    constexpr uint32_t kCreate3DSound = 0x16ac60, kGet3DInstrument = 0x16ac6c, kStart3D = 0x16bfe0,
                       kMove3D = 0x16bd2c, kStop3D = 0x16b250, kGet3DParms = 0x16c550;
    bed.fake(kCreate3DSound, [&bed, &s](PPCContext* c) {
        const uint32_t word = c->r[3];
        // The slot follows from the address of the word to fill: 0x17d750 gives 2. An address
        // below the pool wraps to a huge number, which the i < 4 test keeps out of the fail array
        // and the mask below keeps within 256 records.
        const uint32_t i = (word - kPool) / 4;
        if (i < 4 && s.fail[i]) {
            // A failed creation leaves a null record and returns a negative code.
            bed.guest().poke32(word, 0);
            c->r[3] = 0xe18bf006u;
            return;
        }
        const uint32_t record = s.base + 0x100 * (i & 0xff);
        const uint32_t tmpl = os_call(c, 6, 8, 0x6ac70, {0x01020000u, 0});
        const uint32_t ins = guest_call_with(kModuleGame, c, 0x173734, 0x6ac80, {tmpl, 0});
        // The instrument item goes to +8, where the fake of kGet3DInstrument looks for it.
        bed.guest().poke32(record + 8, ins);
        bed.guest().poke32(word, record);
        c->r[3] = 0;
    });
    bed.fake(kGet3DInstrument, [](PPCContext* c) {
        // A null record gives item 0, which is still passed to the call. A negative result
        // replaces the item as the return value.
        const uint32_t item = c->r[3] ? rd32(c, c->r[3] + 8) : 0;
        const uint32_t r = os_call(c, 6, 28, 0x6ac90, {item, 0});
        c->r[3] = static_cast<int32_t>(r) < 0 ? r : item;
    });
    for (uint32_t a : {kStart3D, kMove3D, kStop3D}) bed.fake(a);
    // Writes two floats at the address in r4, pitch then distance, and leaves r3 as it was.
    bed.fake(kGet3DParms, [&s](PPCContext* c) {
        wr_f32(c, c->r[4], s.pitch);
        wr_f32(c, c->r[4] + 4, s.distance);
    });
}

SoundBed::SoundBed(Output output) {
    install_game_sound(shim_, guest(), folders(), output == Output::Program);
    // Program output already got its line_out file from the installer, so only Dsp output writes
    // one here.
    if (output == Output::Dsp)
        for (const auto& [name, bytes] : line_out_dsp_file())
            folders().write_data("System.m2/Audio/dsp/" + name, std::string(bytes.begin(), bytes.end()));
}

// A destructor's body runs before members and bases are destroyed, so the shutdown still finds
// them all.
SoundBed::~SoundBed() { shim_.shutdown(); }

std::vector<int16_t> SoundBed::mix_ticks(uint32_t n) {
    std::vector<int16_t> out;
    // Two samples a frame, left and right interleaved, so n ticks return 2 * n *
    // kDiagnosticTickFrames values.
    std::vector<int16_t> tick(2 * kDiagnosticTickFrames);
    for (uint32_t i = 0; i < n; ++i) {
        // Clearing keeps the previous tick's samples from carrying over into this one.
        std::fill(tick.begin(), tick.end(), int16_t{0});
        shim_.mix_into(tick.data(), static_cast<int>(kDiagnosticTickFrames));
        // The simulated DSPP fills the frames just mixed for the next tick.
        m2_guest_audio_pump_dspp_output();
        out.insert(out.end(), tick.begin(), tick.end());
    }
    return out;
}

// The result is an int because a sample of -32768 has the magnitude 32768, which int16_t cannot
// hold. No samples give 0.
int SoundBed::peak(const std::vector<int16_t>& frames) {
    int p = 0;
    for (int16_t v : frames) p = std::max(p, std::abs(static_cast<int>(v)));
    return p;
}

bool SoundBed::live(uint32_t item) { return gk_live_item(item) != nullptr; }

// NaN stands for a dead item, another item type, a part out of range or a part never set. It
// compares unequal to every number, so an equality check on it fails. The range test has to come
// before knob_set is indexed.
float SoundBed::knob(uint32_t knob, uint32_t part) {
    const GuestItemRecord* k = gk_live_item(knob);
    if (!k || k->content_type != GK_CTYPE_KNOB || part >= 256 || !k->knob_set[part])
        return std::numeric_limits<float>::quiet_NaN();
    return k->knob_values[part];
}

bool SoundBed::started(uint32_t instrument) {
    const GuestItemRecord* r = gk_live_item(instrument);
    return r && r->content_type == GK_CTYPE_INSTRUMENT && r->voices_active != 0;
}

uint32_t SoundBed::live_audio_items() {
    uint32_t n = 0;
    for (const GuestItemRecord& r : g_gk.items)
        if (r.in_use && (r.content_type == GK_CTYPE_INSTRUMENT || r.content_type == GK_CTYPE_KNOB ||
                         r.content_type == GK_CTYPE_TEMPLATE || r.content_type == GK_CTYPE_ATTACHMENT ||
                         r.content_type == GK_CTYPE_SAMPLE))
            ++n;
    return n;
}

// Links come in the order of the connection table's slots, which need not be the order they were
// made in.
std::vector<SoundBed::Link> SoundBed::links() {
    std::vector<Link> out;
    for (const GkInstrumentConnection& c : g_gk.connections)
        if (c.in_use)
            out.push_back({c.source, static_cast<uint32_t>(c.source_part), c.target,
                           static_cast<uint32_t>(c.target_part), c.source_port, c.target_port});
    return out;
}

uint32_t SoundBed::instruments_of(const std::string& template_name) {
    uint32_t n = 0;
    for (const GuestItemRecord& r : g_gk.items) {
        if (!r.in_use || r.content_type != GK_CTYPE_INSTRUMENT) continue;
        const GuestItemRecord* t = gk_live_item(r.template_item);
        if (!t) continue;
        const bool mixer = t->mixer_spec != 0;
        // The name "mixer" matches by mixer_spec, whatever the template is called; other names
        // match only templates that are not mixers. Instruments whose template is no longer live
        // were skipped above.
        if (template_name == "mixer" ? mixer : (!mixer && template_name == t->name)) ++n;
    }
    return n;
}

uint32_t SoundBed::square_sample(uint32_t data, uint32_t frames, int16_t level) {
    const std::vector<int16_t> wave = RawSound::square(frames, level);
    for (uint32_t i = 0; i < frames; ++i) guest().poke16(data + 2 * i, static_cast<uint16_t>(wave[i]));
    // The tag list starts 16 bytes after the wave: 100 frames take 200 bytes, so the tags lie at
    // data + 216 and end at data + 240. The caller needs 2 * frames + 40 free bytes.
    const uint32_t tags = data + 2 * frames + 16;
    // The length is given in bytes, two for each frame, and the zero pair ends the list.
    const uint32_t pairs[][2] = {{36, data}, {35, 2 * frames}, {0, 0}};
    for (uint32_t i = 0; i < 3; ++i) {
        guest().poke32(tags + 8 * i, pairs[i][0]);
        guest().poke32(tags + 8 * i + 4, pairs[i][1]);
    }
    return gk_CreateItem(GK_CTYPE_SAMPLE, tags);
}

}  // namespace tessel::testbed
