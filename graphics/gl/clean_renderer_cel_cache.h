// Least-recently-used cache of released cel textures, keyed by size, content
// hash, LOD-chain hash and the two sampling flags, so that identical content
// uploaded again re-binds the parked texture without a pixel transfer.
// Shared by the OpenGL renderers (the texture record type is theirs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tessel {

struct CelCacheKey {
    int32_t w = 0;
    int32_t h = 0;
    uint64_t hash = 0;
    uint64_t chain_hash = 0;
    uint8_t mipmapped = 0;
    uint8_t repeat = 0;
    bool operator==(const CelCacheKey&) const = default;
};

struct CelCacheKeyHash {
    std::size_t operator()(const CelCacheKey& k) const {
        uint64_t s = 0;
        auto fold = [&s](uint64_t v) { s ^= v + 0x9e3779b97f4a7c15ull + (s << 6) + (s >> 2); };
        fold(k.hash);
        fold(k.chain_hash);
        fold(static_cast<uint32_t>(k.w));
        fold(static_cast<uint32_t>(k.h));
        fold(static_cast<uint64_t>((k.repeat * 2) | k.mipmapped));
        return static_cast<std::size_t>(s);
    }
};

inline uint64_t cel_key_bytes(const CelCacheKey& k) {
    if (k.w < 1 || k.h < 1) return 0;
    return static_cast<uint64_t>(k.w) * static_cast<uint64_t>(k.h) * 4u;
}

template <class Tex>
class CelTextureCache {
public:
    static constexpr std::size_t kMaxEntries = 512;
    static constexpr uint64_t kMaxBytes = 134217728ull;

    struct Entry {
        CelCacheKey key;
        Tex tex;
    };

    std::list<Entry> lru;
    std::unordered_map<CelCacheKey, typename std::list<Entry>::iterator, CelCacheKeyHash> index;
    uint64_t resident_bytes = 0;

    std::optional<Tex> take(const CelCacheKey& key) {
        auto it = index.find(key);
        if (it == index.end()) return std::nullopt;
        sub_bytes(cel_key_bytes(key));
        Tex t = it->second->tex;
        lru.erase(it->second);
        index.erase(it);
        return t;
    }

    // Parks a released texture. Names of textures that must now be deleted
    // (a duplicate of a parked key, or evicted entries) are appended to
    // `to_delete` in order.
    void park(const CelCacheKey& key, const Tex& tex, std::vector<uint32_t>& to_delete) {
        if (index.count(key)) {
            to_delete.push_back(tex.tex);
            return;
        }
        resident_bytes += cel_key_bytes(key);
        lru.push_back(Entry{key, tex});
        index.emplace(key, std::prev(lru.end()));
        while (lru.size() > kMaxEntries || resident_bytes > kMaxBytes) {
            Entry& front = lru.front();
            sub_bytes(cel_key_bytes(front.key));
            to_delete.push_back(front.tex.tex);
            index.erase(front.key);
            lru.pop_front();
        }
    }

    // Empties the cache; appends every parked texture name to `to_delete`.
    void clear(std::vector<uint32_t>& to_delete) {
        for (auto& e : lru) to_delete.push_back(e.tex.tex);
        lru.clear();
        index.clear();
        resident_bytes = 0;
    }

    std::size_t size() const { return lru.size(); }

private:
    void sub_bytes(uint64_t b) { resident_bytes = b > resident_bytes ? 0 : resident_bytes - b; }
};

// One generated mip level of an authored chain's tail.
struct CelLodTail {
    int32_t w = 0;
    int32_t h = 0;
    std::vector<uint32_t> rgba;
};

// Appends box-filtered levels from (w x h) down to 1 x 1.
void cel_generate_lod_tail(const uint32_t* src, int w, int h, std::vector<CelLodTail>& out);

// Byte-wise 64-bit FNV-1a over RGBA bytes with the renderers' seed.
uint64_t cel_content_hash(const void* bytes, std::size_t count);

}  // namespace tessel
