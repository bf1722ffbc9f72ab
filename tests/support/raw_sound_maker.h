// Synthetic raw sound files of the game disc: the sample's creation tag list
// in a 96-byte header (big-endian (tag, value) pairs; the first is the
// sample-address pair, filled in at load), then the sample data.
//
//     RawSound s;                                  // 16-bit mono square wave
//     folders.write_data("sound/menu0.raw", s.bytes());
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessel::testbed {

struct RawSound {
    // Sample frames (16-bit mono), written big-endian after the header.
    std::vector<int16_t> frames = square(2000, 12000);
    // Tags after the address pair; by default the data's length (35).
    // Leave out the length to give the folio's defaults.
    std::vector<std::pair<uint32_t, uint32_t>> tags = {};
    bool length_tag = true;
    // The pair that ends the list (tag 0); false leaves the header without one.
    bool ended = true;

    // The file's bytes; a file cut to cut bytes when cut is not 0.
    std::string bytes(size_t cut = 0) const;

    // A square wave: frames frames, half periods of 50 frames, at level.
    static std::vector<int16_t> square(uint32_t frames, int16_t level);
};

}  // namespace tessel::testbed
