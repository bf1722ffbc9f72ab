/*
 * Lays a sound out over one zeroed buffer: the tag pairs go at its head and the samples behind
 * them, so header slots left unwritten read as the (0, 0) ending pair.
 */
#include "support/raw_sound_maker.h"

namespace tessel::testbed {
namespace {

constexpr uint32_t kHeader = 96;
constexpr uint32_t kTagAddress = 36, kTagLength = 35;

void put32(std::string& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

}  // namespace

std::string RawSound::bytes(size_t cut) const {
    std::string out(kHeader + 2 * frames.size(), '\0');
    std::vector<std::pair<uint32_t, uint32_t>> pairs = {{kTagAddress, 0}};
    if (length_tag) pairs.push_back({kTagLength, static_cast<uint32_t>(2 * frames.size())});
    pairs.insert(pairs.end(), tags.begin(), tags.end());
    // Without an ending pair every slot of the header holds a pair.
    while (!ended && pairs.size() < kHeader / 8) pairs.push_back({0xfffffffeu, 0});
    // Twelve pairs fill the 96 bytes; further ones are dropped, and exactly twelve leave no ending
    // pair even with ended true.
    for (size_t i = 0; i < pairs.size() && i < kHeader / 8; ++i) {
        put32(out, 8 * i, pairs[i].first);
        put32(out, 8 * i + 4, pairs[i].second);
    }
    for (size_t i = 0; i < frames.size(); ++i) {
        out[kHeader + 2 * i] = static_cast<char>(static_cast<uint16_t>(frames[i]) >> 8);
        out[kHeader + 2 * i + 1] = static_cast<char>(frames[i] & 0xff);
    }
    // A cut below 96 ends inside the header; one at or past the full size changes nothing.
    if (cut != 0 && cut < out.size()) out.resize(cut);
    return out;
}

std::vector<int16_t> RawSound::square(uint32_t frames, int16_t level) {
    std::vector<int16_t> s(frames);
    // Frames 0 to 49 are at level, 50 to 99 at -level.
    for (uint32_t i = 0; i < frames; ++i) s[i] = static_cast<int16_t>((i / 50) % 2 ? -level : level);
    return s;
}

}  // namespace tessel::testbed
