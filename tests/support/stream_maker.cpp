/*
 * Builds stream files in memory as byte vectors. The pieces rest on put32, which writes one
 * big-endian word and grows the vector if needed, and on chunk, which puts a 20-byte header before
 * a payload; the control chunks and the marker table are payloads passed to it. BlockWriter lays
 * finished chunks into fixed-size blocks, with used_ carrying the fill of the open block from call
 * to call, so finish comes last, to pad that block.
 */
#include "support/stream_maker.h"

namespace tessel::testbed::stream {

void put32(Bytes& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Does no bounds check: at + 4 must not go past the end of b.
uint32_t get32(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | b[at + i];
    return v;
}

Bytes chunk(uint32_t type, uint32_t subtype, const Bytes& payload, uint32_t time, uint32_t channel) {
    Bytes b(20);
    put32(b, 0, type);
    put32(b, 4, static_cast<uint32_t>(20 + payload.size()));
    put32(b, 8, time);
    put32(b, 12, channel);
    put32(b, 16, subtype);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes goto_chunk(uint32_t flags, uint32_t value, uint32_t time) {
    Bytes body;
    put32(body, 0, flags);
    put32(body, 4, value);
    put32(body, 8, time);
    return chunk(fourcc("STRM"), fourcc("GOTO"), body);
}

Bytes halt_chunk(const Bytes& embedded) { return chunk(fourcc("STRM"), fourcc("HALT"), embedded); }

Bytes stop_chunk() { return chunk(fourcc("STRM"), fourcc("STOP")); }

Bytes default_stream_header(uint32_t block_size) {
    Bytes h(244, 0);
    put32(h, 0, fourcc("SHDR"));
    put32(h, 4, 244);
    put32(h, 20, 2);
    put32(h, 24, block_size);
    put32(h, 28, 4);
    put32(h, 32, static_cast<uint32_t>(-10));
    put32(h, 36, static_cast<uint32_t>(-9));
    put32(h, 40, 200);
    put32(h, 44, 0);
    put32(h, 48, 1);
    const uint32_t templates[] = {9, 0x01010101, 0x01020101, 12};
    for (uint32_t i = 0; i < 4; ++i) put32(h, 52 + 4 * i, templates[i]);
    put32(h, 116, fourcc("MPVD"));
    put32(h, 120, static_cast<uint32_t>(-2));
    put32(h, 124, fourcc("SNDS"));
    put32(h, 128, 10);
    return h;
}

Bytes offset_pattern(size_t size) {
    Bytes b(size, 0);
    // Bytes after the last whole word stay zero: size 10 gives the words 0 and 4, then two zero
    // bytes.
    for (size_t at = 0; at + 4 <= size; at += 4) put32(b, at, static_cast<uint32_t>(at));
    return b;
}

Bytes marker_table(const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
    Bytes body;
    for (const auto& [time, offset] : entries) {
        // Writing at body.size() appends, since put32 grows the vector; each entry adds 8 bytes.
        put32(body, body.size(), time);
        put32(body, body.size(), offset);
    }
    return chunk(fourcc("DACQ"), fourcc("MTBL"), body);
}

size_t BlockWriter::add(const Bytes& c) {
    const size_t padded = (c.size() + 3) & ~size_t{3};
    if (used_ != 0 && used_ + c.size() > block_size_) close_block();
    const size_t at = file_.size();
    file_.insert(file_.end(), c.begin(), c.end());
    file_.resize(at + padded, 0);
    used_ += padded;
    // A chunk that ends exactly at the block's end leaves no tail, so the next one opens a new
    // block with no FILL between.
    if (used_ >= block_size_) {
        file_.resize(file_.size() - (used_ - block_size_));
        used_ = 0;
    }
    return at;
}

void BlockWriter::close_block() {
    const size_t left = block_size_ - used_;
    if (left >= 8) {
        // With 8 to 19 bytes left the 20-byte header is cut to fit: a tail of 12 keeps type, size
        // and time, and its size word is rewritten from 20 to 12 to match.
        Bytes fill = chunk(fourcc("FILL"), 0, Bytes(left >= 20 ? left - 20 : 0));
        fill.resize(left, 0);
        put32(fill, 4, static_cast<uint32_t>(left));
        file_.insert(file_.end(), fill.begin(), fill.end());
    } else {
        file_.resize(file_.size() + left, 0);
    }
    used_ = 0;
}

Bytes BlockWriter::finish() {
    if (used_ != 0) close_block();
    return file_;
}

}  // namespace tessel::testbed::stream
