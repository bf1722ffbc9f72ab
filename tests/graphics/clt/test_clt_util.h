// Builders for command lists used by the interpreter tests.
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "graphics/clt/clt_snapshot.h"
#include "graphics/clt/guest_clt_interpreter.h"
#include "support/recording_backend.h"

namespace tessel::test {

struct ListBuilder {
    std::vector<uint32_t> w;

    // Register write of consecutive registers from `address`; mode 0, 0x1000 or 0x1800.
    ListBuilder& reg(uint32_t address, std::initializer_list<uint32_t> values, uint32_t mode = 0) {
        w.push_back(0x10000000u | ((static_cast<uint32_t>(values.size()) - 1) << 16) | mode | address);
        w.insert(w.end(), values);
        return *this;
    }
    ListBuilder& reg1(uint32_t address, uint32_t value) { return reg(address, {value}); }
    // Vertex instruction; each vertex is given as its words as floats.
    ListBuilder& vtx(uint32_t flags, const std::vector<std::vector<float>>& vertices) {
        w.push_back(0x20000000u | flags | (static_cast<uint32_t>(vertices.size()) - 1));
        for (const auto& v : vertices)
            for (float f : v) w.push_back(std::bit_cast<uint32_t>(f));
        return *this;
    }
    ListBuilder& word(uint32_t x) {
        w.push_back(x);
        return *this;
    }
    size_t size() const { return w.size(); }
};

// Big-endian copy of words placed at a guest address in a snapshot.
inline void add_range(CltMemorySnapshot& snap, uint32_t address, const std::vector<uint32_t>& words) {
    CltMemoryRange r;
    r.guest_address = address;
    for (uint32_t x : words) {
        r.bytes.push_back(static_cast<uint8_t>(x >> 24));
        r.bytes.push_back(static_cast<uint8_t>(x >> 16));
        r.bytes.push_back(static_cast<uint8_t>(x >> 8));
        r.bytes.push_back(static_cast<uint8_t>(x));
    }
    snap.ranges.push_back(std::move(r));
}

inline CltExecResult run(GuestCltInterpreter& in, const ListBuilder& b, const CltMemorySnapshot* snap = nullptr,
                         uint32_t address = 0x100000) {
    return in.execute(b.w.data(), b.w.size(), snap, address);
}

// A loaded texture standing in for the texture code's.
inline void give_texture(GuestCltInterpreter& in, int w = 64, int h = 32, uint32_t cel = 7) {
    auto& t = in.textures();
    t.current.cel = cel;
    t.current.width = w;
    t.current.height = h;
    t.current.tram_base = 0x1000;
    t.current.tram_size = 0x1000;
    t.loaded = true;
}

inline void set_registers(GuestCltInterpreter& in, std::initializer_list<std::pair<uint32_t, uint32_t>> regs) {
    ListBuilder b;
    for (const auto& [a, v] : regs) b.reg1(a, v);
    run(in, b);
}

}  // namespace tessel::test
