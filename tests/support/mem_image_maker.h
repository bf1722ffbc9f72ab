// Synthetic memory images, the game's pre-linked data files: a data block
// the reader makes usable in place by adding its load address to every
// word the relocation table names, and the sub-block offsets it hands out
// in order. A file is
//
//     u32 S, S data bytes, u32 N, N sub-block offsets, u32 M, M relocations
//
//     MemImageMaker m;
//     const uint32_t pixels = m.add(texels);
//     m.sub_block(m.add(be32(pixels) + be32(texels.size())), {0});  // word 0 points at the pixels
//     m.absent();                                                    // the next sub-block: none
//     folders.write_data("art.img", m.bytes());
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/utf_maker.h"

namespace tessel::testbed {

class MemImageMaker {
public:
    // Appends bytes to the data block, padded to whole words; returns their
    // offset in it.
    uint32_t add(const std::string& bytes) {
        const uint32_t at = static_cast<uint32_t>(data_.size());
        data_ += bytes;
        data_.append((4 - data_.size() % 4) % 4, '\0');
        return at;
    }
    // Marks the word at data offset at, which holds a data offset, as one
    // the reader turns into an address.
    void relocate(uint32_t at) { relocs_.push_back(at); }
    // The next sub-block: the block at offset, whose words at the given
    // byte offsets within it hold data offsets to relocate.
    void sub_block(uint32_t offset, std::initializer_list<uint32_t> pointer_words = {}) {
        subs_.push_back(offset);
        for (uint32_t w : pointer_words) relocate(offset + w);
    }
    // The next sub-block is absent: its destination word gets 0.
    void absent() { subs_.push_back(0xffffffffu); }

    std::string bytes() const {
        using utf_maker::be32;
        std::string out = be32(static_cast<uint32_t>(data_.size())) + data_;
        out += be32(static_cast<uint32_t>(subs_.size()));
        for (uint32_t s : subs_) out += be32(s);
        out += be32(static_cast<uint32_t>(relocs_.size()));
        for (uint32_t r : relocs_) out += be32(r);
        return out;
    }

private:
    std::string data_;
    std::vector<uint32_t> subs_, relocs_;
};

}  // namespace tessel::testbed
