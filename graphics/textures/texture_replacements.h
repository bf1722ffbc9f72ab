// Texture replacement packs: a manifest maps a guest texture (width, height,
// content hash) to a PNG image inside the pack's folder. Images are decoded
// on first use; decoded pixels are kept within a byte budget and decoded
// again when asked for after eviction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <tuple>
#include <vector>

namespace tessel {

class TextureReplacements {
public:
    struct Image {
        int32_t w = 0;
        int32_t h = 0;
        std::vector<uint32_t> rgba;
    };
    struct Entry {
        std::filesystem::path path;
        bool attempted = false;
        bool failed = false;  // the decode or the size rule failed; never retried
        Image image;
    };
    using Key = std::tuple<int32_t, int32_t, uint64_t>;

    static constexpr int32_t kMaxSide = 8192;
    // Decoded images kept at once; older ones are dropped and decoded again.
    static constexpr uint64_t kDefaultBudgetBytes = 256ull << 20;

    void load(const char* manifest_path);
    // The decoded image for the key, or null. The pointer stays valid until
    // the next find (a later decode may evict it).
    const Image* find(int32_t w, int32_t h, uint64_t hash);
    void report_bad(const char* manifest_path, uint32_t row, const char* reason) const;

    std::size_t size() const { return entries_.size(); }
    const Entry* entry(int32_t w, int32_t h, uint64_t hash) const;
    uint64_t resident_bytes() const { return resident_bytes_; }
    void set_budget_bytes(uint64_t b) { budget_bytes_ = b; }

private:
    bool decode(const Key& key, Entry& e);
    void touch(const Key& key);
    void evict_for(uint64_t incoming);

    std::map<Key, Entry> entries_;
    std::list<Key> decoded_lru_;  // oldest first
    uint64_t resident_bytes_ = 0;
    uint64_t budget_bytes_ = kDefaultBudgetBytes;
};

}  // namespace tessel
