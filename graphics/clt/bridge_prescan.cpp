// Pre-scan of a submitted command list: follows its register writes to find
// the guest memory the list will read (texture loads, the destination
// blender's source, jumps into other lists) and copies those ranges into the
// submission's snapshot while the guest still holds them unchanged.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/perf.h"
#include "graphics/clt/bridge_diag.h"
#include "graphics/textures/clt_texture_services.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "graphics/clt/te_registers.h"
#include "base/sign_extend.h"

namespace tessel {

namespace {

constexpr uint64_t kMaxRange = 0x400000;
constexpr uint32_t kMaxExternalLists = 4;
constexpr uint64_t kExternalListBytes = 0x8000;

struct ScanList {
    std::vector<uint32_t> owned;
    const uint32_t* words = nullptr;
    uint64_t count = 0;
    uint32_t start = 0;
    uint64_t index = 0;
};

// Storage of the words of lists entered by jumps, kept by each scanning
// thread for its next scans (never cleared or mapped afresh).
thread_local std::vector<std::vector<uint32_t>> t_spare_words;

// Gives the scan stack's word storage back when a scan ends, however it ends.
struct SpareWordsReturn {
    std::vector<ScanList>& stack;
    ~SpareWordsReturn() {
        for (ScanList& s : stack)
            if (!s.owned.empty()) t_spare_words.push_back(std::move(s.owned));
    }
};

// The smallest and largest x and y of vertex positions; a NaN stays, and
// gives the whole source image.
struct Box {
    float min_x, max_x, min_y, max_y;
    void add(float x, float y) {
        min_x = x < min_x || x != x ? x : min_x;
        max_x = x > max_x || x != x ? x : max_x;
        min_y = y < min_y || y != y ? y : min_y;
        max_y = y > max_y || y != y ? y : max_y;
    }
    void add(const Box& b) {
        add(b.min_x, b.min_y);
        add(b.max_x, b.max_y);
    }
};

// The rows of the destination blender's source that the draws read while
// its base and row length stay the same, copied as one range when they
// change and when the scan ends: only what the list reads (a scrolling
// field read band by band took a megabyte a band), without the hash, which
// only a source at an unchanged base needs.
struct SourceRows {
    uint32_t base = 0, row_bytes = 0;
    DbSourceRows rows;
    bool open = false;
    // The previous vertex instruction's positions.
    Box last{NAN, NAN, NAN, NAN};

    void add(uint32_t b, uint32_t rb, DbSourceRows r, CltMemorySnapshot& snapshot, const uint8_t* memory,
             uint32_t memory_size, CltSnapshotPool* pool) {
        if (open && b == base && rb == row_bytes) {
            rows.first = std::min(rows.first, r.first);
            rows.end = std::max(rows.end, r.end);
            return;
        }
        copy(snapshot, memory, memory_size, pool);
        base = b;
        row_bytes = rb;
        rows = r;
        open = true;
    }
    void copy(CltMemorySnapshot& snapshot, const uint8_t* memory, uint32_t memory_size, CltSnapshotPool* pool) {
        if (!open) return;
        open = false;
        const uint64_t from = uint64_t{base} + uint64_t{rows.first} * row_bytes;
        if (from > 0xFFFFFFFFu) return;
        snapshot_range(snapshot, memory, memory_size, static_cast<uint32_t>(from),
                       uint64_t{rows.end - rows.first} * row_bytes, pool, false);
    }
};

void scan_list(const uint32_t* words, uint64_t count, const uint8_t* memory, uint32_t memory_size,
               uint32_t list_address, std::vector<uint32_t>& registers, CltMemorySnapshot& snapshot,
               CltSnapshotPool* pool, SourceRows& source);

}  // namespace

bool CltSnapshotPool::take(uint32_t address, uint64_t length, CltMemoryRange& out) {
    std::lock_guard<std::mutex> g(mutex_);
    if (kept_.empty()) return false;
    // The same range, else the smallest storage that holds the length.
    size_t pick = kept_.size();
    for (size_t i = 0; i < kept_.size(); ++i) {
        const CltMemoryRange& r = kept_[i];
        if (r.guest_address == address && r.bytes.size() == length) {
            pick = i;
            break;
        }
        if (r.bytes.capacity() >= length &&
            (pick == kept_.size() || r.bytes.capacity() < kept_[pick].bytes.capacity()))
            pick = i;
    }
    if (pick == kept_.size()) return false;
    out = std::move(kept_[pick]);
    kept_[pick] = std::move(kept_.back());
    kept_.pop_back();
    bytes_ -= out.bytes.capacity();
    return true;
}

void CltSnapshotPool::give(CltMemorySnapshot&& snapshot) {
    std::lock_guard<std::mutex> g(mutex_);
    for (CltMemoryRange& r : snapshot.ranges) {
        if (bytes_ + r.bytes.capacity() > kMaxBytes) break;
        bytes_ += r.bytes.capacity();
        kept_.push_back(std::move(r));
    }
    snapshot.ranges.clear();
}

void snapshot_range(CltMemorySnapshot& snapshot, const uint8_t* memory, uint32_t memory_size, uint32_t address,
                    uint64_t length, CltSnapshotPool* pool, bool hash) {
    if (!memory || length == 0 || address >= memory_size) return;
    const uint64_t n = std::min<uint64_t>({length, uint64_t{memory_size} - address, kMaxRange});
    for (const auto& r : snapshot.ranges) {
        if (r.guest_address <= address && uint64_t{r.guest_address} + r.bytes.size() >= uint64_t{address} + n) {
            perf::add_counter(perf::Counter::snapshot_ranges_deduplicated, 1);
            return;
        }
    }
    if (snapshot.ranges.size() == snapshot.ranges.capacity())
        perf::add_counter(perf::Counter::snapshot_range_vector_growths, 1);
    CltMemoryRange range;
    const uint8_t* from = memory + address;
    // A kept copy of the same range whose bytes still match is taken whole;
    // any other kept copy lends its storage.
    if (pool && pool->take(address, n, range) && range.guest_address == address && range.bytes.size() == n &&
        std::memcmp(range.bytes.data(), from, n) == 0) {
        snapshot.ranges.push_back(std::move(range));
        return;
    }
    perf::add_bytes(perf::Phase::texture_snapshot_copy, n);
    perf::add_counter(perf::Counter::texture_snapshot_bytes, n);
    perf::add_counter(perf::Counter::texture_snapshot_ranges, 1);
    range.guest_address = address;
    range.bytes.assign(from, from + n);
    range.content_hash = hash ? snapshot_content_hash(range.bytes.data(), range.bytes.size()) : 0;
    snapshot.ranges.push_back(std::move(range));
}

void collect_texture_memory(const uint32_t* words, uint64_t count, const uint8_t* memory, uint32_t memory_size,
                            uint32_t list_address, std::vector<uint32_t>& registers, CltMemorySnapshot& snapshot,
                            CltSnapshotPool* pool) {
    if (registers.size() < te::kRegisterWords) registers.resize(te::kRegisterWords, 0);
    SourceRows source;
    scan_list(words, count, memory, memory_size, list_address, registers, snapshot, pool, source);
    source.copy(snapshot, memory, memory_size, pool);
}

namespace {

void scan_list(const uint32_t* words, uint64_t count, const uint8_t* memory, uint32_t memory_size,
               uint32_t list_address, std::vector<uint32_t>& registers, CltMemorySnapshot& snapshot,
               CltSnapshotPool* pool, SourceRows& source) {
    auto R = [&registers](uint32_t address) { return registers[(address >> 2) & (te::kRegisterWords - 1)]; };
    // Rows of the destination blender's source that may be read, when it is armed.
    auto source_read = [&](DbSourceRows rows) {
        const uint32_t base = R(te::DBSRCBASEADDR), stride = R(te::DBSRCXSTRIDE) & 0x7FFu;
        if (base == 0 || stride == 0 || !(R(te::DBUSERCONTROL) & 0x20u)) return;
        const uint32_t px = (R(te::DBSRCCNTL) & 1u) ? 4 : 2;
        source.add(base, stride * px, rows, snapshot, memory, memory_size, pool);
    };

    std::vector<ScanList> stack;
    const SpareWordsReturn give_back{stack};
    stack.push_back(ScanList{{}, words, count, list_address, 0});
    uint32_t external = 0;

    while (!stack.empty()) {
        bool pushed = false;
        {
            ScanList* top = &stack.back();
            while (top->index < top->count && !pushed) {
                const uint64_t i = top->index;
                const uint32_t w = top->words[i];
                const uint32_t kind = w >> 28;
                if (kind == 1) {
                    const uint32_t mode = w & 0x1800u;
                    const uint64_t n = ((w >> 16) & 0xFFu) + 1;
                    if (((w & 0x800u) && mode != 0x1800u) || (w & 3u) || top->count - i - 1 < n) return;
                    const uint32_t first = w & 0xE7FFu;
                    for (uint64_t k = 0; k < n; ++k) {
                        const uint32_t a = (first + 4 * static_cast<uint32_t>(k)) & 0xFFFFu;
                        const uint32_t d = top->words[i + 1 + k];
                        uint32_t& slot = registers[(a >> 2) & (te::kRegisterWords - 1)];
                        if (mode == 0x1000u) slot |= d;
                        else if (mode == 0x1800u) slot &= ~d;
                        else slot = d;
                        const uint32_t v = slot;
                        if (a == 0x14 && (v & 1u)) {
                            const uint32_t ld = R(0x6404), source = R(0x6424), cnt = R(0x6428) & 0xFFFFFFu;
                            const uint32_t load_width = R(0x642C);
                            const uint32_t load_mode = (ld >> 8) & 3u;
                            uint64_t length = 0;
                            if (load_mode == 1 || load_mode == 2) {
                                length = cnt;
                            } else if (load_mode == 0) {
                                if (ld & 0x400u) {
                                    length = std::min<uint64_t>((uint64_t{cnt} + 0x800) * 2, kMaxRange);
                                } else {
                                    const uint32_t w16 = load_width & 0xFFFFu;
                                    if (w16 == 0 && cnt != 0) {
                                        length = uint64_t{cnt} * 0x360;
                                    } else {
                                        const uint64_t bits =
                                            cnt == 0 ? 0 : (uint64_t{cnt} - 1) * w16 + (load_width >> 16);
                                        length = std::min<uint64_t>((bits + (ld & 7u) + 7) / 8, kMaxRange);
                                    }
                                }
                            }
                            if (source == 0x6EB468u && cnt == 0x398Cu && config_texture_trace_enabled()) {
                                BridgeDiagCounters& dc = bridge_diag_counters();
                                if (config_texture_trace_admit("submit", &dc.config_submit, &dc.config_submit_cap))
                                    bridge_config_texture_submit(stderr, source, length, memory, memory_size, cnt,
                                                                 load_width, ld, load_mode, R(0x643C));
                            }
                            snapshot_range(snapshot, memory, memory_size, source, length, pool);
                        }
                        if (a == 0x14 && (v & 6u) && !pushed && stack.size() <= 7 && external < kMaxExternalLists) {
                            int64_t target = R(0x10);
                            if (v & 4u) {
                                const uint64_t data_addr = uint64_t{top->start} + 4 * (i + 1 + k);
                                target = static_cast<int64_t>(data_addr) +
                                         static_cast<int32_t>(R(0x10));
                            }
                            bool follow = target >= 0 && target <= 0xFFFFFFFFll && (target & 3) == 0;
                            for (const auto& s : stack) {
                                if (!follow) break;
                                if (target >= s.start && target < static_cast<int64_t>(s.start) + 4 * int64_t(s.count))
                                    follow = false;
                            }
                            if (follow) {
                                const uint32_t t = static_cast<uint32_t>(target);
                                snapshot_range(snapshot, memory, memory_size, t, kExternalListBytes, pool);
                                const CltFoundMemory found = find_memory(&snapshot, t, 4);
                                if (found.data && found.available >= 4) {
                                    external += 1;
                                    ScanList next;
                                    next.count = found.available / 4;
                                    if (!t_spare_words.empty()) {
                                        next.owned = std::move(t_spare_words.back());
                                        t_spare_words.pop_back();
                                    }
                                    if (next.owned.size() < next.count) next.owned.resize(next.count);
                                    host_words_from_guest(found.data, next.count, next.owned.data());
                                    next.start = t;
                                    top->index = i + 2 + k;  // resume after this data word
                                    stack.push_back(std::move(next));
                                    stack.back().words = stack.back().owned.data();
                                    top = &stack[stack.size() - 2];
                                    pushed = true;
                                }
                            }
                        } else if (a == 0x14 && (v & 6u) && !pushed) {
                            // A list past the scan's limits may still draw with
                            // the source: all of its rows.
                            source_read(DbSourceRows{0, static_cast<uint32_t>(kFbHeight)});
                        }
                    }
                    if (!pushed) top->index = i + 1 + n;
                } else if (kind == 2) {
                    const uint64_t per = 2 + ((w >> 16) & 1u ? 4 : 0) + ((w >> 17) & 1u ? 2 : 0) + ((w >> 18) & 1u ? 1 : 0);
                    const uint64_t need = ((w & 0xFFFFu) + 1) * per;
                    if (top->count - i - 1 < need) return;
                    // The positions the instruction's triangles span: its own
                    // vertices, and for one that goes on from the instruction
                    // before, that one's too (unknown at the start of a scan:
                    // then anywhere).
                    const uint32_t* v = top->words + i + 1;
                    Box box{std::bit_cast<float>(v[0]), std::bit_cast<float>(v[0]), std::bit_cast<float>(v[1]),
                            std::bit_cast<float>(v[1])};
                    for (uint64_t k = per; k < need; k += per)
                        box.add(std::bit_cast<float>(v[k]), std::bit_cast<float>(v[k + 1]));
                    Box drawn = box;
                    if (!(w & te::kVtxNew)) drawn.add(source.last);
                    source.last = box;
                    // A draw while the destination blender's source is armed
                    // may read it: the rows under its triangles.
                    const uint32_t offset = R(te::DBSRCOFFSET);
                    source_read(db_source_rows(drawn.min_x, drawn.max_x, drawn.min_y, drawn.max_y,
                                               sign_extend<12>(offset >> 16), sign_extend<12>(offset),
                                               R(te::DBSRCXSTRIDE) & 0x7FFu, kFbHeight));
                    top->index = i + 1 + need;
                } else {
                    return;
                }
            }
        }
        if (pushed) continue;
        if (stack.size() == 1) return;
        if (!stack.back().owned.empty()) t_spare_words.push_back(std::move(stack.back().owned));
        stack.pop_back();
    }
}

}  // namespace

}  // namespace tessel
