// A small S3M module made by tests: header, order list, parapointers, a
// 20-byte pan block, instruments (header and 8-bit sample data) and packed
// patterns, laid out little-endian on 16-byte boundaries as the player
// reads them. Fields are public so a test can break any of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace s3m {

struct Instrument {
    uint8_t type = 1;  // 1 sample, 0 empty, others not a sample
    std::string name = "inst";
    std::string sample = std::string(16, '\x80');
    uint16_t c2 = 8363;
    uint8_t volume = 40, flags = 0, pack = 0;
    uint16_t loop_begin = 0, loop_end = 0;
};

// Packed pattern rows: entries then a 0 byte per row; rows not given are
// empty (a lone 0 each).
struct Pattern {
    std::vector<std::string> rows;
    static std::string entry(uint8_t channel, int note = -1, int inst = 0, int volume = -1, int command = -1,
                             int info = 0) {
        std::string e(1, static_cast<char>(channel & 31));
        if (note >= 0) {
            e[0] = static_cast<char>(e[0] | 32);
            e += static_cast<char>(note);
            e += static_cast<char>(inst);
        }
        if (volume >= 0) {
            e[0] = static_cast<char>(e[0] | 64);
            e += static_cast<char>(volume);
        }
        if (command >= 0) {
            e[0] = static_cast<char>(e[0] | 128);
            e += static_cast<char>(command);
            e += static_cast<char>(info);
        }
        return e;
    }
    std::string packed() const {
        std::string p;
        for (size_t r = 0; r < 64; ++r) p += (r < rows.size() ? rows[r] : std::string()) + std::string(1, '\0');
        return p;
    }
};

struct Module {
    std::string title = "test song";
    uint8_t marker = 0x1a, global_volume = 64, speed = 6, tempo = 125;
    std::vector<uint8_t> orders = {0, 255};
    std::vector<Instrument> instruments = {Instrument{}};
    std::vector<Pattern> patterns = {Pattern{}};
    // When set, replace the counts written into the header.
    int order_count = -1, instrument_count = -1, pattern_count = -1;
    // When set, the packed length word of every pattern.
    int packed_length = -1;

    static void le16(std::string& s, size_t at, uint32_t v) {
        s[at] = static_cast<char>(v);
        s[at + 1] = static_cast<char>(v >> 8);
    }
    static void pad16(std::string& s) { s.resize((s.size() + 15) / 16 * 16, '\0'); }

    std::string bytes() const {
        std::string f(96, '\0');
        f.replace(0, title.size() < 27 ? title.size() : 27, title.substr(0, 27));
        f[0x1c] = static_cast<char>(marker);
        f[0x1d] = 16;
        le16(f, 0x20, order_count >= 0 ? order_count : static_cast<uint32_t>(orders.size()));
        le16(f, 0x22, instrument_count >= 0 ? instrument_count : static_cast<uint32_t>(instruments.size()));
        le16(f, 0x24, pattern_count >= 0 ? pattern_count : static_cast<uint32_t>(patterns.size()));
        le16(f, 0x28, 0x1320);
        le16(f, 0x2a, 2);
        f.replace(0x2c, 4, "SCRM");
        f[0x30] = static_cast<char>(global_volume);
        f[0x31] = static_cast<char>(speed);
        f[0x32] = static_cast<char>(tempo);
        for (uint8_t o : orders) f += static_cast<char>(o);
        const size_t inst_paras = f.size();
        f.append(2 * instruments.size(), '\0');
        const size_t pattern_paras = f.size();
        f.append(2 * patterns.size(), '\0');
        for (int i = 0; i < 20; ++i) f += static_cast<char>(0x20 | (i & 15));  // pans the player replaces
        for (size_t i = 0; i < instruments.size(); ++i) {
            const Instrument& in = instruments[i];
            pad16(f);
            const size_t header = f.size();
            le16(f, inst_paras + 2 * i, static_cast<uint32_t>(header / 16));
            std::string h(80, '\0');
            h[0] = static_cast<char>(in.type);
            h.replace(1, 8, "file.smp");
            le16(h, 16, static_cast<uint32_t>(in.sample.size()));
            le16(h, 20, in.loop_begin);
            le16(h, 24, in.loop_end);
            h[28] = static_cast<char>(in.volume);
            h[30] = static_cast<char>(in.pack);
            h[31] = static_cast<char>(in.flags);
            le16(h, 32, in.c2);
            h.replace(48, in.name.size() < 28 ? in.name.size() : 28, in.name.substr(0, 28));
            f += h;
            pad16(f);
            const size_t data = f.size() / 16;
            f[header + 13] = static_cast<char>(data >> 16);
            le16(f, header + 14, static_cast<uint32_t>(data & 0xffff));
            f += in.sample;
        }
        for (size_t p = 0; p < patterns.size(); ++p) {
            pad16(f);
            le16(f, pattern_paras + 2 * p, static_cast<uint32_t>(f.size() / 16));
            const std::string packed = patterns[p].packed();
            std::string len(2, '\0');
            le16(len, 0, packed_length >= 0 ? packed_length : static_cast<uint32_t>(packed.size()));
            f += len + packed;
        }
        return f;
    }
};

}  // namespace s3m
