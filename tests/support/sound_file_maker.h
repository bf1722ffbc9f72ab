// Synthetic sound files: AIFF and AIFF-C forms with a COMM chunk, optional
// INST and MARK chunks, extra chunks of the caller's and the SSND chunk, all
// big-endian with chunks padded to even lengths. Every field a reader takes
// can be set apart from the data, so malformed files are one field away
// from good ones.
//
//     sound::Aiff f;
//     f.data = sound::ramp16(64);           // 64 16-bit mono frames
//     f.marks = {{1, 16, "loop"}};          // MARK: id 1 at frame 16
//     folders.write_data("music/a.aiff", f.bytes());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessel::testbed::sound {

inline std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v); }

// An IFF chunk: ID, size word (of the payload unless size_word is given),
// payload, and the pad byte of an odd payload.
inline std::string chunk(const std::string& id, const std::string& payload,
                         std::optional<uint32_t> size_word = std::nullopt) {
    return id + be32(size_word.value_or(static_cast<uint32_t>(payload.size()))) + payload +
           (payload.size() % 2 ? std::string(1, '\0') : "");
}

// The 80-bit extended form of an integer rate.
inline std::string extended(uint32_t rate) {
    if (rate == 0) return std::string(10, '\0');
    int shift = 31;
    while (!(rate & (1u << shift))) --shift;
    return be16(16383 + shift) + be32(rate << (31 - shift)) + be32(0);
}

// Big-endian 16-bit frames whose sample k is start + step * k (wrapping).
inline std::string ramp16(uint32_t samples, int32_t start = 1, int32_t step = 1) {
    std::string s;
    for (uint32_t k = 0; k < samples; ++k) s += be16(static_cast<uint32_t>(start + step * static_cast<int32_t>(k)) & 0xffffu);
    return s;
}

struct Marker {
    uint32_t id;
    uint32_t position;  // sample frames
    std::string name;   // at most 255 characters
};

// A MARK payload: count, then per marker id, position and the count-prefixed
// name padded to an even record length.
inline std::string mark_payload(const std::vector<Marker>& marks) {
    std::string m = be16(static_cast<uint32_t>(marks.size()));
    for (const Marker& k : marks) {
        std::string name = std::string(1, static_cast<char>(k.name.size())) + k.name;
        if (name.size() % 2) name += '\0';
        m += be16(k.id) + be32(k.position) + name;
    }
    return m;
}

// An INST payload: 8 bytes of notes and gains, then the sustain loop (play
// mode, begin id, end id) and the release loop, then 2 bytes of gain.
inline std::string inst_payload(uint32_t sustain_mode, uint32_t sustain_begin, uint32_t sustain_end,
                                uint32_t release_mode, uint32_t release_begin, uint32_t release_end) {
    return std::string(8, '\0') + be16(sustain_mode) + be16(sustain_begin) + be16(sustain_end) + be16(release_mode) +
           be16(release_begin) + be16(release_end) + be16(0);
}

struct Aiff {
    std::string form = "AIFF";  // or "AIFC", or anything else
    uint32_t channels = 1, bits = 16, rate = 44100;
    std::string compression = "NONE";  // AIFC only
    std::string data = ramp16(8);
    std::optional<uint32_t> frames;  // the COMM frame count; default: what data holds at ratio 1
    uint32_t ssnd_offset = 0;        // pad bytes before the data
    std::optional<uint32_t> ssnd_offset_word;  // the SSND offset word when it should lie
    std::optional<std::string> inst;  // INST payload
    std::optional<std::vector<Marker>> marks;
    std::optional<std::string> mark_raw;  // a MARK payload as given, in place of marks
    std::string before_ssnd;              // further chunks, as bytes, ahead of SSND
    bool ssnd = true;

    uint32_t frame_count() const {
        const uint32_t frame_bytes = channels * ((bits + 7) / 8);
        return frames.value_or(frame_bytes ? static_cast<uint32_t>(data.size()) / frame_bytes : 0);
    }
    std::string comm() const {
        std::string c = be16(channels) + be32(frame_count()) + be16(bits) + extended(rate);
        if (form == "AIFC") c += compression + std::string(1, '\0') + std::string(1, '\0');
        return c;
    }
    std::string body() const {
        std::string b = form + chunk("COMM", comm());
        if (inst) b += chunk("INST", *inst);
        if (mark_raw)
            b += chunk("MARK", *mark_raw);
        else if (marks)
            b += chunk("MARK", mark_payload(*marks));
        b += before_ssnd;
        if (ssnd)
            b += chunk("SSND", be32(ssnd_offset_word.value_or(ssnd_offset)) + be32(0) + std::string(ssnd_offset, 'p') + data);
        return b;
    }
    // The file as a tool writes it: the FORM and nothing after it, so its
    // last device block is usually partial.
    std::string bytes() const {
        const std::string b = body();
        return "FORM" + be32(static_cast<uint32_t>(b.size())) + b;
    }
};

}  // namespace tessel::testbed::sound
