#include "support/game_data_set.h"

#include <algorithm>
#include <cstdio>

#include "support/dspp_builder.h"
#include "support/raw_sound_maker.h"
#include "support/sound_constants.h"
#include "support/sound_file_maker.h"

namespace tessel::testbed::game_data {
namespace {

// A raw picture as the bitmap loader reads it: 12 header bytes, then the
// rows of big-endian RGB555 pixels; the top half one colour, the bottom
// half another.
std::string raw_picture(uint32_t width, uint32_t height, uint16_t top, uint16_t bottom) {
    std::string out(12, '\0');
    out.reserve(12 + size_t{width} * height * 2);
    for (uint32_t y = 0; y < height; ++y) {
        const uint16_t c = y < height / 2 ? top : bottom;
        for (uint32_t x = 0; x < width; ++x) {
            out += static_cast<char>(c >> 8);
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

const std::vector<Name>& names() {
    // Each text fits the room before the next name the image holds.
    static const std::vector<Name> all = {
        {0x131ed1u, "title1.img"},  // the title pictures (18, 20 and 23 bytes of room)
        {0x131ee3u, "title2.img"},
        {0x131ef7u, "title3.img"},
    };
    return all;
}

void plant_names(TestGuest& g) {
    for (const Name& n : names()) g.poke_string(n.addr, n.text);
}

namespace {

// A piece of music: 16-bit stereo at 44,100 Hz, a quarter second of a
// quiet ramp.
std::string music_piece() {
    sound::Aiff a;
    a.channels = 2;
    a.data = sound::ramp16(2 * 11025, -4000, 1);
    return a.bytes();
}

void add_sounds(std::vector<File>& v) {
    // The DSP programs of the templates the game's sound loads, the output
    // with a program of its own.
    auto dsp = [&v](const std::vector<std::pair<std::string, std::vector<uint8_t>>>& programs) {
        for (const auto& [name, bytes] : programs)
            v.push_back({"System.m2/Audio/dsp/" + name, std::string(bytes.begin(), bytes.end())});
    };
    dsp(minimal_voice_dsp_files("sampler_16_f1.dsp"));
    dsp(catalog_dsp_file("svfilter.dsp", true));
    dsp(catalog_dsp_file("sampler_16_v2.dsp"));
    dsp(catalog_dsp_file("line_out.dsp"));
    // The menu's five sounds, the fixed pieces and the soundtracks' three
    // levels each.
    for (const char* path : sound::kUiSoundPaths) v.push_back({path, RawSound{}.bytes()});
    for (const char* path : sound::kFixedPieceFiles)
        if (std::none_of(v.begin(), v.end(), [path](const File& f) { return f.path == path; }))
            v.push_back({path, music_piece()});
    for (const char* track : sound::kSoundtrackNames)
        for (int level = 1; level <= 3; ++level)
            v.push_back({std::string("music/") + track + std::to_string(level) + ".aif", music_piece()});
}

}  // namespace

const std::vector<File>& files() {
    static const std::vector<File> all = [] {
        std::vector<File> v;
        for (uint32_t i = 0; i < 3; ++i)
            v.push_back({"title" + std::to_string(i + 1) + ".img",
                         raw_picture(kTitleWidth, kTitleHeight, kTitleColours[i].top, kTitleColours[i].bottom)});
        add_sounds(v);
        return v;
    }();
    return all;
}

bool write(const std::filesystem::path& data_folder, std::string* failed) {
    for (const File& f : files())
        if (!write_file_bytes(data_folder / f.path, f.bytes)) {
            if (failed) *failed = f.path;
            return false;
        }
    return true;
}

}  // namespace tessel::testbed::game_data
