// Decode caches: small least-recently-used caches of decoded texel data keyed
// by source hashes and the registers that shape a decode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "graphics/textures/texture_hash.h"

namespace tessel {

// The result of one decode.
struct MmdmaDecodeValue {
    std::vector<uint32_t> rgba;
    std::vector<uint8_t> ssb;
    std::vector<uint8_t> indices;
    std::vector<uint8_t> load_alpha;
    std::vector<uint8_t> alpha;
    std::vector<uint8_t> selectors;
    std::vector<uint8_t> load_selectors;
    uint64_t rgba_hash = 0;
    uint64_t sidecar_hash = 0;

    size_t byte_cost() const {
        // Capacity is counted rather than size, so memory that a vector reserved but never filled
        // still weighs against the cache's byte limit. An RGBA element is four bytes; the elements
        // of the other vectors are one byte each.
        return rgba.capacity() * 4 + ssb.capacity() + indices.capacity() + load_alpha.capacity() +
               alpha.capacity() + selectors.capacity() + load_selectors.capacity();
    }
    // Every field of another value but its image, which is left empty.
    void assign_all_but_image(const MmdmaDecodeValue& o) {
        // Clearing drops the pixels but normally keeps this vector's own capacity, which byte_cost
        // still counts. The rgba_hash copied below describes the other value's image, not the
        // empty one left here.
        rgba.clear();
        ssb = o.ssb;
        indices = o.indices;
        load_alpha = o.load_alpha;
        alpha = o.alpha;
        selectors = o.selectors;
        load_selectors = o.load_selectors;
        rgba_hash = o.rgba_hash;
        sidecar_hash = o.sidecar_hash;
    }
};

// Key of a texel-load decode.
struct LoadDecodeKey {
    uint64_t source_hash = 0;
    uint32_t src = 0;
    uint64_t source_bytes = 0;
    uint32_t ld_cntl = 0, count = 0, ld_width = 0, exptype = 0, src01 = 0, src23 = 0, pip_control = 0;
    uint32_t const0 = 0, const1 = 0, const2 = 0, const3 = 0;
    uint64_t pip_hash = 0;
    // The defaulted comparison covers every field above. An input that changes the decode has to
    // be a field here, or two different decodes would share one cache entry.
    bool operator==(const LoadDecodeKey&) const = default;
};

// Key of an MMDMA level decode.
struct MmdmaDecodeKey {
    uint64_t blob_hash = 0;
    uint32_t bit_offset = 0;
    uint64_t bit_position = 0;
    uint32_t exptype = 0, width = 0, height = 0, bits_per_texel = 0, pip_control = 0, const0 = 0, const1 = 0;
    uint64_t pip_hash = 0;
    bool operator==(const MmdmaDecodeKey&) const = default;
};

// Key and value of a palette-refresh materialisation.
struct MmdmaMaterialKey {
    uint64_t palette_sidecar_hash = 0;
    uint64_t palette_coarse_hash = 0;
    uint32_t width = 0, height = 0, exptype = 0, pip_control = 0, const0 = 0, const1 = 0;
    uint64_t pip_hash = 0;
    uint8_t no_colour = 0;
    bool operator==(const MmdmaMaterialKey&) const = default;
};

struct MmdmaMaterialValue {
    std::vector<uint32_t> rgba;
    std::vector<uint8_t> ssb;
    std::vector<std::vector<uint8_t>> levels;
    uint64_t rgba_hash = 0;
    uint8_t has_ssb = 0;

    size_t byte_cost() const {
        // Each level costs its own buffer plus the vector object that holds it, and spare slots in
        // the outer vector count too.
        size_t n = rgba.capacity() * 4 + ssb.capacity() + levels.capacity() * sizeof(std::vector<uint8_t>);
        for (const auto& l : levels) n += l.capacity();
        return n;
    }
};

// Values whose RGBA image exceeds this are never cached.
constexpr size_t kDecodeCacheMaxRgbaBytes = 0x100000;

// Entries sit in a deque ordered by use, the least recent at the front. Lookup is a linear scan,
// so it suits small entry limits. Key needs operator==, and Value needs an rgba vector of 32-bit
// texels and a byte_cost method.
template <typename Key, typename Value>
class DecodeCache {
public:
    DecodeCache(size_t max_entries, size_t max_bytes) : max_entries_(max_entries), max_bytes_(max_bytes) {}

    // The cached value, moved to the most recently used end; null when absent.
    // Valid until the next store.
    const Value* find(const Key& key) {
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (!(entries_[i].key == key)) continue;
            if (i + 1 != entries_.size()) {
                // The entry is moved out before the erase, because the erase shifts its neighbours
                // over the slot. An entry already at the end skips this.
                Entry e = std::move(entries_[i]);
                entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
                entries_.push_back(std::move(e));
            }
            hits_ += 1;
            return &entries_.back().value;
        }
        misses_ += 1;
        return nullptr;
    }

    void store(const Key& key, Value value) {
        // The limit of 0x100000 bytes is 262144 texels: a 512x512 image still fits, one more row
        // does not. A refused value leaves any older entry under the same key in place.
        if (value.rgba.size() * 4 > kDecodeCacheMaxRgbaBytes) return;
        // The cost is measured before the value is moved into its entry and is kept there, so that
        // eviction later subtracts exactly what was added to bytes_.
        const size_t cost = value.byte_cost();
        if (cost > max_bytes_) return;
        // Removing the old entry for this key first keeps keys unique, and its bytes no longer
        // push out other entries below.
        for (size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].key == key) {
                bytes_ -= entries_[i].cost;
                entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        // Evicts from the front until both limits hold. With a limit of 100 bytes, entries of 60
        // and 30 and a new cost of 20, the total would be 110, so the 60 goes. The earlier cost
        // check guarantees that an empty cache has enough bytes free.
        while (!entries_.empty() && (entries_.size() >= max_entries_ || bytes_ + cost > max_bytes_)) {
            bytes_ -= entries_.front().cost;
            entries_.pop_front();
        }
        entries_.push_back(Entry{key, std::move(value), cost});
        bytes_ += cost;
    }

    size_t size() const { return entries_.size(); }
    size_t bytes() const { return bytes_; }
    uint64_t hits() const { return hits_; }
    uint64_t misses() const { return misses_; }
    void clear() {
        // The hit and miss counts are left alone, so they run on across a clear.
        entries_.clear();
        bytes_ = 0;
    }

private:
    struct Entry {
        Key key;
        Value value;
        size_t cost;
    };
    std::deque<Entry> entries_;
    size_t bytes_ = 0;
    uint64_t hits_ = 0;
    uint64_t misses_ = 0;
    size_t max_entries_;
    size_t max_bytes_;
};

using LoadDecodeCache = DecodeCache<LoadDecodeKey, MmdmaDecodeValue>;
using MmdmaDecodeCache = DecodeCache<MmdmaDecodeKey, MmdmaDecodeValue>;
using MmdmaMaterialCache = DecodeCache<MmdmaMaterialKey, MmdmaMaterialValue>;

}  // namespace tessel
