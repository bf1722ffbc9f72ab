// Synthetic memory images, the files ReadInMemImage reads:
//
//     u32 S, S data bytes, u32 N, N sub-block offsets, u32 M, M relocations
//
// Sub-blocks are marked in the order the reader hands them out; a pointer
// word holds an offset into the data and is named in the relocation table,
// so the loader turns it into an address.
//
//     MemImageMaker img;
//     const uint32_t track = img.block();    // sub-block 0 starts here
//     img.zeros(128);
//     img.absent();                          // sub-block 1 absent
//     const uint32_t grid = img.block();
//     img.put_pointer(track + 40, grid);     // TrackData +40 -> the grid
//     folders.write_data("t/t1.img", img.bytes());
#pragma once

#include <bit>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tessel::testbed {

class MemImageMaker {
public:
    static constexpr uint32_t kAbsent = 0xffffffffu;

    // The next sub-block starts at the current end (aligned to 8); its offset.
    uint32_t block() {
        while (data_.size() % 8) data_.push_back(0);
        offsets_.push_back(end());
        return end();
    }
    // The next sub-block is absent (the reader hands out 0 for it).
    void absent() { offsets_.push_back(kAbsent); }

    uint32_t end() const { return static_cast<uint32_t>(data_.size()); }
    // Appends; each returns the offset of what it appended.
    uint32_t zeros(uint32_t n) {
        const uint32_t at = end();
        data_.resize(data_.size() + n, 0);
        return at;
    }
    uint32_t word(uint32_t v) {
        const uint32_t at = zeros(4);
        put32(at, v);
        return at;
    }
    uint32_t f32(float v) { return word(std::bit_cast<uint32_t>(v)); }
    uint32_t pointer(uint32_t target) {
        const uint32_t at = word(target);
        relocs_.push_back(at);
        return at;
    }
    uint32_t string(const std::string& s) {
        const uint32_t at = end();
        data_.insert(data_.end(), s.begin(), s.end());
        data_.push_back(0);
        return at;
    }

    // Writes into what is already there.
    void put32(uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) data_[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    }
    void put_f32(uint32_t at, float v) { put32(at, std::bit_cast<uint32_t>(v)); }
    void put_pointer(uint32_t at, uint32_t target) {
        put32(at, target);
        relocs_.push_back(at);
    }

    // Appends bytes padded to whole words; their offset.
    uint32_t add(const std::string& bytes) {
        const uint32_t at = end();
        data_.insert(data_.end(), bytes.begin(), bytes.end());
        while (data_.size() % 4) data_.push_back(0);
        return at;
    }
    // Marks the word at data offset at, which holds a data offset, as one
    // the reader turns into an address.
    void relocate(uint32_t at) { relocs_.push_back(at); }
    // The next sub-block is the one at offset, whose words at the given byte
    // offsets within it hold data offsets to relocate.
    void sub_block(uint32_t offset, std::initializer_list<uint32_t> pointer_words = {}) {
        offsets_.push_back(offset);
        for (uint32_t w : pointer_words) relocate(offset + w);
    }

    // The whole file.
    std::string bytes() const {
        std::string out;
        auto be = [&](uint32_t v) {
            for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (24 - 8 * i)));
        };
        std::vector<uint8_t> data = data_;
        while (data.size() % 4) data.push_back(0);
        be(static_cast<uint32_t>(data.size()));
        out.append(data.begin(), data.end());
        be(static_cast<uint32_t>(offsets_.size()));
        for (uint32_t o : offsets_) be(o);
        be(static_cast<uint32_t>(relocs_.size()));
        for (uint32_t r : relocs_) be(r);
        return out;
    }

private:
    std::vector<uint8_t> data_;
    std::vector<uint32_t> offsets_, relocs_;
};

}  // namespace tessel::testbed
