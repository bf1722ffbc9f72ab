// The destination blender's source image: a backend texture holding the
// pixels that DBSRCBASEADDR names, taken from a backend snapshot of a render
// target, a read-back of it, the retained presented frame or the list's
// guest-memory snapshot, and reused while its key still matches.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "base/perf.h"
#include "graphics/renderer_backend.h"
#include "graphics/clt/guest_clt_interpreter.h"
#include "base/env_switch.h"
#include "base/sign_extend.h"

namespace tessel {

using namespace te;

bool fb_readback_enabled() { return TESSEL_LATCH(env::flag("M2_DBSRC_FB_READBACK")); }
// On unless switched off: a null from env::raw counts as on, while an empty value or one that
// starts with '0' turns it off. The static keeps the first answer for the rest of the process, so
// later changes to the variable have no effect.
bool inprogress_readback_enabled() {
    static const bool on = [] {
        const char* v = env::raw("M2_DBSRC_INPROGRESS");
        return !v || (v[0] != '\0' && v[0] != '0');
    }();
    return on;
}
bool db_source_skip_enabled() { return TESSEL_LATCH(env::flag("M2_DBSRC_SKIP")); }

namespace {

// Stored as key_kind beside the image, so that pixels from one origin are not reused as another's.
// The kind also decides what key_epoch holds: the retained frame's sequence number, the render
// target's write epoch, or 0 for guest memory, which is keyed by content hash instead.
enum DbSourceKind : uint32_t { kFromMemory = 0, kFromRetainedFrame = 1, kFromRenderTarget = 2 };

// Line counters for the traces. fetch_add returns the value before the increment, so a limit of
// 256 lets the numbers 0 to 255 print, and exactly one caller sees 256 and can print the notice
// that the cap is reached.
std::atomic<uint32_t> g_inprogress_lines{0};
std::atomic<uint32_t> g_fallback_lines{0};
std::atomic<uint32_t> g_classify_lines{0};

bool classify_trace_enabled() { return TESSEL_LATCH(env::flag("M2_DBSRC_CLASSIFY_TRACE")); }

// Row alignment ('w') and sample containment ('s') of the first eight
// frame-buffer-size spans, for the classify trace; later spans share the
// eighth entry.
struct SpanClass {
    uint32_t address = 0;
    bool aligned = false, inside = false;
};

// 16-bit pixels as RGBA: five-bit channels widened by their top bits, or
// shifted up only; with kSsb, the SSB image beside them. The loop without
// the SSB image stays free of it, so that it vectorises.
template <bool kSsb>
void convert_db_source16(const uint8_t* src, size_t whole, bool expand, uint32_t* out, uint32_t* ssb_out) {
    // A shift by 8 clears a five-bit value, which turns the widening off without a branch in the
    // loop. With expand, 31 becomes 248 | 7 = 255 and 16 becomes 128 | 4 = 132; without it they
    // stay at 248 and 128.
    const uint32_t low = expand ? 2u : 8u;
    for (size_t i = 0; i < whole; ++i) {
        // Guest pixels are big-endian, so the bytes are joined by hand rather than read as a
        // native uint16_t.
        const uint32_t v = (uint32_t{src[2 * i]} << 8) | src[2 * i + 1];
        const uint32_t r5 = (v >> 10) & 0x1Fu, g5 = (v >> 5) & 0x1Fu, b5 = v & 0x1Fu;
        out[i] = ((r5 << 3) | (r5 >> low)) | (((g5 << 3) | (g5 >> low)) << 8) | (((b5 << 3) | (b5 >> low)) << 16) |
                 0xFF000000u;
        // The SSB image carries bit 15 in its red byte as 0 or 0xFF. Green is full because a
        // 16-bit pixel has no alpha of its own; the 32-bit path puts the widened alpha there.
        if constexpr (kSsb) ssb_out[i] = ((v >> 15) ? 0xFFu : 0u) | 0xFF00u | 0xFF000000u;
    }
}

// The source's pixels as RGBA: count pixels, of which whole from the pixel
// first on come from src and, with blank, the rest are opaque black (SSB
// clear); with ssb_out, the SSB image beside them.
void convert_db_source(const uint8_t* src, size_t first, size_t whole, size_t count, bool is32, bool expand,
                       bool blank, uint32_t* out, uint32_t* ssb_out) {
    // The head is filled before the pointers move. From here on out, ssb_out and count are
    // relative to the pixel first, which the tail fill at the end relies on.
    if (blank) std::fill(out, out + first, 0xFF000000u);
    if (blank && ssb_out) std::fill(ssb_out, ssb_out + first, 0xFF000000u);
    out += first;
    if (ssb_out) ssb_out += first;
    count -= first;
    if (is32) {
        for (size_t i = 0; i < whole; ++i) {
            const uint8_t* p = src + i * 4;
            const uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
            // The top bit of a 32-bit pixel is its SSB, which leaves seven bits of alpha.
            // Repeating the highest of them at the bottom spans the full range: 0x7F gives 0xFF,
            // 0x40 gives 0x81 and 0 stays 0.
            const uint32_t a7 = (v >> 24) & 0x7Fu;
            const uint32_t a8 = (a7 << 1) | (a7 >> 6);
            out[i] = ((v >> 16) & 0xFFu) | (((v >> 8) & 0xFFu) << 8) | ((v & 0xFFu) << 16) | (a8 << 24);
            if (ssb_out) ssb_out[i] = ((v >> 31) ? 0xFFu : 0u) | (a8 << 8) | 0xFF000000u;
        }
    } else if (ssb_out) {
        convert_db_source16<true>(src, whole, expand, out, ssb_out);
    } else {
        convert_db_source16<false>(src, whole, expand, out, nullptr);
    }
    // Without blank, the pixels before first and after the converted run keep whatever the output
    // storage held, so the caller must know that no draw samples them.
    if (!blank) return;
    std::fill(out + whole, out + count, 0xFF000000u);
    if (ssb_out) std::fill(ssb_out + whole, ssb_out + count, 0xFF000000u);
}

// The smallest and largest x and y of the (non-empty) vertices' positions.
struct PositionBounds {
    float min_x, max_x, min_y, max_y;
};
PositionBounds position_bounds(const std::vector<CltVertex>& vertices) {
    // Starting from the first vertex rather than from zero keeps the box tight when no position is
    // near the origin. It also means that an empty vector must be ruled out by the caller.
    PositionBounds b{vertices[0].x, vertices[0].x, vertices[0].y, vertices[0].y};
    for (const auto& v : vertices) {
        b.min_x = std::min(b.min_x, v.x);
        b.max_x = std::max(b.max_x, v.x);
        b.min_y = std::min(b.min_y, v.y);
        b.max_y = std::max(b.max_y, v.y);
    }
    return b;
}

// The arguments of convert_db_source, packed for a callback that takes one void pointer. The
// instance lives on build_db_source's stack and points at the caller's pixels, so the fill has to
// run before the upload call returns.
struct DbSourceFill {
    const uint8_t* src;
    size_t first, whole, count;
    bool is32, expand, blank;
};

// Passes no SSB output, because build_db_source takes the filled upload only when no SSB image is
// needed.
void fill_db_source(uint32_t* out, void* arg) {
    const DbSourceFill& f = *static_cast<const DbSourceFill*>(arg);
    convert_db_source(f.src, f.first, f.whole, f.count, f.is32, f.expand, f.blank, out, nullptr);
}

}  // namespace

// Converts guest pixels into a new cel, with an SSB cel beside it if asked, puts them in
// db_source_ and records the key that later draws compare. On failure the staged path leaves the
// previous source as it was, whereas the filled path has already given it up and leaves no cel.
bool GuestCltInterpreter::build_db_source(const uint8_t* src, uint64_t src_bytes, uint32_t stride, uint32_t rows,
                                          bool is32, bool expand, bool need_ssb, uint32_t kind, uint32_t base,
                                          uint32_t target, int64_t pixel_offset, uint32_t epoch, uint64_t hash,
                                          size_t first_pixel, bool blank_rest) {
    if (!backend_) return false;
    const uint32_t px = is32 ? 4 : 2;
    const size_t count = static_cast<size_t>(stride) * rows;
    // Pixels the source holds whole; the rest are opaque black (SSB clear).
    const size_t first = std::min(first_pixel, count);
    // Counts complete pixels only, so an odd trailing byte is dropped. With a stride of 64 and 32
    // rows there are 2048 pixels; if first is 100 and src_bytes is 1001 at two bytes a pixel, 500
    // are converted and 1448 remain after them.
    const size_t whole = static_cast<size_t>(std::min<uint64_t>(count - first, src_bytes / px));
    const int w = static_cast<int>(stride), h = static_cast<int>(rows);
    // The content hash only for a backend that keys its textures by it.
    const bool hashed = backend_overrides(backend_, BackendSlot::cel_upload_rgba_ex_hashed);
    uint32_t cel = 0, ssb_cel = 0;
    // Filling in place yields a single image and offers no finished buffer to hash beforehand, so
    // a need for SSB or for a content hash sends the work through the staging buffer below.
    if (!need_ssb && !hashed && backend_overrides(backend_, BackendSlot::cel_upload_rgba_filled)) {
        // Straight into the new cel's storage; the old cel goes first, so that
        // its storage can take the new image.
        if (db_source_.ssb_cel) backend_->cel_free(db_source_.ssb_cel);
        if (db_source_.cel) backend_->cel_free(db_source_.cel);
        // The handles are zeroed before the upload because it can fail: the early return would
        // otherwise leave db_source_ naming freed cels, which a later draw could reuse or free
        // again.
        db_source_.cel = db_source_.ssb_cel = 0;
        DbSourceFill f{src, first, whole, count, is32, expand, blank_rest};
        cel = backend_->cel_upload_rgba_filled(w, h, false, fill_db_source, &f);
        if (cel == 0) return false;
    } else {
        // resize reallocates only beyond the capacity, so this counts real growths of the buffer
        // that is kept between calls.
        if (count > db_rgba_.capacity()) perf::add_counter(perf::Counter::db_source_buffer_growths, 1);
        db_rgba_.resize(count);
        std::vector<uint32_t> ssb_image;
        if (need_ssb) ssb_image.resize(count);
        // Blanks regardless of blank_rest: db_rgba_ is reused, and its untouched pixels would
        // otherwise show a previous source.
        convert_db_source(src, first, whole, count, is32, expand, true, db_rgba_.data(),
                          need_ssb ? ssb_image.data() : nullptr);
        cel = backend_->cel_upload_rgba_ex_hashed(
            w, h, db_rgba_.data(), false, false, hashed ? snapshot_content_hash(db_rgba_.data(), count * 4) : 0);
        if (cel == 0) return false;
        if (need_ssb) {
            ssb_cel = backend_->cel_upload_rgba_ex_hashed(
                w, h, ssb_image.data(), false, false, hashed ? snapshot_content_hash(ssb_image.data(), count * 4) : 0);
            // The two images are used as a pair, so a failed SSB upload discards the new colour
            // cel as well and keeps the old pair.
            if (ssb_cel == 0) {
                backend_->cel_free(cel);
                return false;
            }
        }
        // The old cels go only after every needed upload has succeeded, which is what lets the
        // failure returns above keep them.
        if (db_source_.ssb_cel) backend_->cel_free(db_source_.ssb_cel);
        if (db_source_.cel) backend_->cel_free(db_source_.cel);
    }
    db_source_.cel = cel;
    db_source_.ssb_cel = ssb_cel;
    db_source_.width = static_cast<int32_t>(stride);
    db_source_.height = static_cast<int32_t>(rows);
    // From here the key is written in full, since the reuse tests in load_db_source_texture
    // compare these fields without knowing which path built the image. Dimensions are part of the
    // key too: the height stands for the row count.
    db_source_.key_base = base;
    db_source_.key_target = target;
    db_source_.key_stride = stride;
    db_source_.pixel_offset = pixel_offset;
    db_source_.key_expand = expand;
    db_source_.key_32bit = is32;
    db_source_.key_kind = kind;
    db_source_.key_epoch = epoch;
    db_source_.key_hash = hash;
    db_source_.source_address = base;
    if (bridge_trace_enabled()) {
        if (kind == kFromRetainedFrame) {
            std::fprintf(stderr, "[dbsrc-fb] retained frame seq=%u base=%#x w=%u bytes=%zu\n", epoch, base, stride,
                         static_cast<size_t>(src_bytes));
        } else if (kind == kFromRenderTarget && clt_guest_frames_started() >= clt_diag_switches().draw_diag_from) {
            const uint32_t n = g_inprogress_lines.fetch_add(1);
            if (n < 256) {
                std::fprintf(stderr,
                             "[dbsrc-fb] inprogress exec=%llu base=%#x w=%u bytes=%zu nonclear=%u%% host=%u "
                             "dest=%#x g5=%llu dbuser=%#x blend=%d\n",
                             static_cast<unsigned long long>(list_number_), base, stride,
                             static_cast<size_t>(src_bytes), readback_nonclear_pct_, host_frame_,
                             reg(DBDESTBASEADDR), static_cast<unsigned long long>(readback_mean_green_),
                             reg(DBUSERCONTROL), static_cast<int>(blend_code_));
            } else if (n == 256) {
                std::fprintf(stderr, "[dbsrc-fb] inprogress cap reached — further entries suppressed\n");
            }
        }
    }
    return true;
}

// Makes db_source_ hold the image that the source registers name. It first looks for a render
// target that contains the source, then picks the origin: a held image, a backend snapshot, a
// read-back, the retained frame or guest memory. False means that no source could be provided;
// db_source_ may then still hold an older image, so the result must be checked.
bool GuestCltInterpreter::load_db_source_texture(const CltMemorySnapshot* memory,
                                                 const std::vector<CltVertex>& vertices) {
    if (!backend_) return false;
    const uint32_t srccntl = reg(DBSRCCNTL);
    const bool is32 = srccntl & 1u;
    const bool expand = (srccntl >> 1) & 1u;
    const uint32_t px = is32 ? 4 : 2;
    // Pixels of 32 bits need the SSB image, and so do four register settings. The mask 0x34 looks
    // at bits 2, 4 and 5, and 0x24 requires bits 2 and 5 set with bit 4 clear. The flag also
    // narrows the choice below, because the read-back and the retained frame supply colour only.
    const bool need_ssb = is32 || (reg(DBSSBDSBCNTL) & 3u) == 2 || reg(DBDESTALPHACNTL) == 9 ||
                          (reg(DBMULTACNTL) & 0x34u) == 0x24 || (reg(DBMULTBCNTL) & 0x34u) == 0x24;
    // Neither reuse test below compares the pixel size, so an image of the other size has to go
    // before they run.
    if (db_source_.cel && db_source_.key_32bit != is32) free_texture_entry(db_source_);

    const uint32_t base = reg(DBSRCBASEADDR);
    const uint32_t stride = reg(DBSRCXSTRIDE) & 0x7FFu;
    // A zero stride must stop here, because row_bytes is a divisor in the searches below.
    if (base == 0 || stride == 0) return false;
    const uint32_t offset_reg = reg(DBSRCOFFSET);
    // X sits in the upper half of the register and y in the lower, each a signed 12-bit number.
    // For 0x00100FFE, x is 16 and y is -2; with a stride of 576 and two-byte pixels, resolved is
    // base + (16 - 1152) * 2, or 2272 bytes before base.
    const int64_t xo = sign_extend<12>(offset_reg >> 16), yo = sign_extend<12>(offset_reg);
    const int64_t resolved = int64_t{base} + (xo + yo * int64_t{stride}) * px;
    const int64_t row_bytes = int64_t{stride} * px;

    // Which render target, if any, holds the source.
    const uint32_t fb_size = is32 ? kFb32Bytes : kFb16Bytes;
    // carve means that the source lies in a span of the full frame-buffer size; bitmap means that
    // it is exactly a span of another size that has been drawn into. At most one is set, and only
    // bitmap changes the row count.
    bool carve = false, bitmap = false;
    uint32_t target = 0, rows = kFbHeight;
    SpanClass classes[8];
    size_t class_count = 0;
    for (const auto& span : fb_spans_) {
        if (span.size != fb_size) continue;
        // The window reaches 2 KiB beyond the span at either end, both limits included, so an
        // address slightly outside still counts as belonging to it.
        const int64_t lo = int64_t{span.address} - 0x800, hi = int64_t{span.address} + span.size + 0x7FF;
        auto in_slack = [lo, hi](int64_t a) { return a >= lo && a <= hi; };
        const int64_t rel = int64_t{base} - span.address;
        // Aligned if base lies a whole number of rows from the span's start, in either direction,
        // or if the offset address falls in the window.
        const bool aligned = (rel % row_bytes) == 0 || in_slack(resolved);
        // Without vertices there is no sample to test, so no span can be carved.
        bool inside = !vertices.empty();
        for (const auto& v : vertices) {
            // The byte address this vertex samples. With no offset, a stride of 576 and two-byte
            // pixels, a vertex at (10, 2) reads (2 * 576 + 10) * 2 = 2324 bytes past base.
            const int64_t sample = (clamp_to_int64(std::floor(v.y + static_cast<float>(yo))) * stride +
                                    clamp_to_int64(std::floor(v.x + static_cast<float>(xo)))) *
                                       px +
                                   base;
            if (!in_slack(sample)) {
                // One sample outside the window rules the span out, except for a source that
                // starts exactly at the span with no offset and a stride of 576.
                inside = span.address == base && offset_reg == 0 && stride == 576;
                break;
            }
        }
        if (class_count < 8) classes[class_count++].address = span.address;
        classes[class_count - 1].aligned |= aligned;
        classes[class_count - 1].inside |= inside;
        // The first span that passes both tests wins, so the order of fb_spans_ matters where
        // windows overlap.
        if (aligned && inside) {
            carve = true;
            target = span.address;
            break;
        }
    }
    // Reports near misses: no span was taken, yet at least one contained the samples and failed on
    // row alignment alone.
    if (!carve && classify_trace_enabled() &&
        std::any_of(classes, classes + class_count, [](const SpanClass& c) { return c.inside && !c.aligned; })) {
        const uint32_t n = g_classify_lines.fetch_add(1);
        if (n < 512) {
            std::string windows;
            char item[40];
            for (size_t i = 0; i < class_count; ++i) {
                std::snprintf(item, sizeof item, " %#x:%s%s", classes[i].address, classes[i].aligned ? "w" : "-",
                              classes[i].inside ? "s" : "-");
                windows += item;
            }
            std::fprintf(stderr,
                         "[dbsrc-classify] host=%u base=%#x offxy=(%lld,%lld) resolved=%#llx spans=%zu dest=%#x "
                         "stride=%u windows=%s\n",
                         host_frame_, base, static_cast<long long>(xo), static_cast<long long>(yo),
                         static_cast<unsigned long long>(resolved), class_count, reg(DBDESTBASEADDR), stride,
                         windows.c_str());
        } else if (n == 512) {
            std::fprintf(stderr, "[dbsrc-classify] cap reached \xE2\x80\x94 further entries suppressed\n");
        }
    }
    if (!carve && !vertices.empty()) {
        auto [min_x, max_x, min_y, max_y] = position_bounds(vertices);
        // The address of the draw's top-left texel, which has to be the span's first byte. With a
        // stride of 64, two-byte pixels and a top-left vertex at (8, 4), that is resolved + (4 *
        // 64 + 8) * 2 = resolved + 528.
        const int64_t start = (clamp_to_int64(std::floor(min_y)) * stride +
                               clamp_to_int64(std::floor(min_x))) *
                                  px +
                              resolved;
        for (const auto& span : fb_spans_) {
            // The span must divide into whole rows of this stride, as its row count becomes the
            // image height: 8192 bytes at 128 a row make 64 rows. The zero test keeps an empty
            // span from passing as zero rows.
            if (span.size == fb_size || span.size == 0 || span.size % row_bytes != 0) continue;
            const int64_t span_rows = span.size / row_bytes;
            if (span_rows > 0x800) continue;
            if (int64_t{span.address} != start) continue;
            if (max_x - min_x > static_cast<float>(stride) || max_y - min_y > static_cast<float>(span_rows)) continue;
            // A span that nobody has drawn into holds no rendered pixels, so its source is left to
            // the guest-memory path.
            const bool written = std::any_of(written_destinations_.begin(), written_destinations_.end(),
                                             [&](const WrittenDestination& d) { return d.address == span.address; });
            if (!written) continue;
            bitmap = true;
            target = span.address;
            rows = static_cast<uint32_t>(span_rows);
            break;
        }
    }
    const bool has_target = carve || bitmap;
    // Signed, because the slack and the offsets let base lie before the target. Divided by the
    // pixel size, it tells where base falls in an image that starts at the target.
    const int64_t byte_offset = int64_t{base} - target;
    const uint64_t source_bytes = uint64_t{px} * stride * rows;

    // Base is left out of the comparison on purpose: the image covers the target from its start,
    // so a source elsewhere in the same target needs only a new pixel offset, which reuse
    // supplies.
    auto holds = [&](uint32_t kind, uint32_t epoch) {
        return db_source_.cel != 0 && db_source_.key_kind == kind && db_source_.key_target == target &&
               db_source_.key_stride == stride && static_cast<uint32_t>(db_source_.height) == rows &&
               db_source_.key_expand == expand && db_source_.key_epoch == epoch && (!need_ssb || db_source_.ssb_cel);
    };
    auto reuse = [&]() {
        db_source_.key_base = base;
        db_source_.pixel_offset = byte_offset / px;
        return true;
    };

    // From the list's memory snapshot: the copy of the rows the list's draws
    // read at this base (the bridge copies no more), found by the rows this
    // draw reads. No draw of the list reads the rows outside it: a backend
    // that fills the cel in place leaves them as its storage held them (a
    // cleared cel of a megabyte or more a band cost as much as converting
    // it), a staged upload has them opaque black.
    auto from_memory = [&]() -> bool {
        const CltMemoryRange* copy = nullptr;
        if (memory) {
            // Without vertices, the whole image.
            DbSourceRows read{0, rows};
            if (!vertices.empty()) {
                auto [min_x, max_x, min_y, max_y] = position_bounds(vertices);
                read = db_source_rows(min_x, max_x, min_y, max_y, static_cast<int32_t>(xo), static_cast<int32_t>(yo),
                                      stride, rows);
            }
            const uint64_t lo = uint64_t{base} + uint64_t{read.first} * row_bytes;
            const uint64_t hi = uint64_t{base} + uint64_t{read.end} * row_bytes;
            for (const CltMemoryRange& r : memory->ranges) {
                // One range must cover the rows completely; two adjoining ranges that cover them
                // together do not count.
                if (r.guest_address <= lo && r.guest_address + r.bytes.size() >= hi) {
                    copy = &r;
                    break;
                }
            }
        }
        const bool matches = db_source_.cel != 0 && db_source_.key_kind == kFromMemory &&
                             db_source_.key_base == base && db_source_.key_stride == stride &&
                             db_source_.key_expand == expand && (!need_ssb || db_source_.ssb_cel);
        if (!copy) {
            if (bridge_trace_enabled())
                std::fprintf(stderr, "[dbsrc-fb] source-miss base=%#x carve-hit=%d target=%#x rel=%lld want=%u\n",
                             base, has_target ? 1 : 0, target, static_cast<long long>(byte_offset), kFromMemory);
            // With no copy to convert, an image built earlier from the same base, stride and
            // expansion still serves; otherwise the load fails.
            return matches;
        }
        // The source's pixels the copy holds.
        const uint64_t start = copy->guest_address, end = start + copy->bytes.size();
        // Rounded up to the first pixel that the copy holds whole. If the copy starts 101 bytes
        // after base and pixels take two bytes, first is 51, and data begins one byte into the
        // copy. A copy that starts before base gives 0, and data skips the extra bytes.
        const uint64_t first = start > base ? (start - base + px - 1) / px : 0;
        const uint64_t last = std::min<uint64_t>((end - base) / px, uint64_t{stride} * rows);
        const uint8_t* data = copy->bytes.data() + (base + first * px - start);
        const uint64_t bytes = (last - first) * px;
        // The content hash keys a source at an unchanged base; a moved one is
        // built without it (0: not taken, so never equal to a taken one).
        const bool same_place = matches && static_cast<uint32_t>(db_source_.height) == rows &&
                                db_source_first_ == first && db_source_count_ == last - first;
        // Within one execution the same data pointer at the same place is taken as the same
        // pixels, which saves hashing them for every draw.
        if (same_place && db_source_execution_ == execution_ && db_source_data_ == data) return true;
        // The range's own hash fits only if the range is exactly the source's bytes; otherwise the
        // hash is computed here, and only when there is a held image to compare it with.
        const bool exact = start == base && bytes == copy->bytes.size() && copy->content_hash != 0;
        const uint64_t hash = exact ? copy->content_hash : (same_place ? snapshot_content_hash(data, bytes) : 0);
        if (!(same_place && db_source_.key_hash == hash) &&
            !build_db_source(data, bytes, stride, rows, is32, expand, need_ssb, kFromMemory, base, base, 0, 0, hash,
                             first, false))
            return false;
        // Recorded even when the hash matched and nothing was built, so that the next draw of this
        // execution takes the early return above.
        db_source_execution_ = execution_;
        db_source_data_ = data;
        db_source_first_ = first;
        db_source_count_ = last - first;
        return true;
    };
    // From the retained presented frame (16-bit pixels of the whole frame).
    auto from_retained = [&]() -> bool {
        // Zeroed first, because the source can be longer than the retained frame; the remainder
        // then converts to opaque black.
        db_staging_.assign(source_bytes, 0);
        std::copy_n(retained_frame_.begin(), std::min<uint64_t>(source_bytes, retained_frame_.size()),
                    db_staging_.begin());
        return build_db_source(db_staging_.data(), source_bytes, stride, rows, is32, expand, need_ssb,
                               kFromRetainedFrame, base, target, byte_offset / px, retained_sequence_, 0);
    };
    const bool retained = fb_readback_enabled() && !retained_frame_.empty();

    if (!has_target) return from_memory();

    if (!inprogress_readback_enabled()) {
        if (carve && retained) {
            if (holds(kFromRetainedFrame, retained_sequence_)) return reuse();
            if (need_ssb) return false;
            return from_retained();
        }
        // A source in a render target that needs SSB fails here rather than falling back to guest
        // memory.
        if (need_ssb) return false;
        return from_memory();
    }

    // Live read of the render target.
    for (const auto& area : drawn_areas_) {
        if (area.address != target) continue;
        bool keep = false;
        // An existing copy may survive later draws only if this draw reads texels at the same
        // coordinates it covers, which holds for a source that starts at the target with no
        // offset. In other cases a recorded draw counts as touching it.
        if (offset_reg == 0 && carve && base == target && !vertices.empty()) {
            auto [min_x, max_x, min_y, max_y] = position_bounds(vertices);
            if (viewport_valid_) {
                min_x += static_cast<float>(viewport_x_);
                max_x += static_cast<float>(viewport_x_);
                min_y += static_cast<float>(viewport_y_);
                max_y += static_cast<float>(viewport_y_);
            }
            // Strict comparisons: boxes that merely share an edge do not overlap. A drawn area
            // with x from 0 to 100 leaves a read from 100 to 200 valid.
            const bool overlap =
                min_x < area.max_x && area.min_x < max_x && min_y < area.max_y && area.min_y < max_y;
            keep = !overlap;
        }
        if (!keep) {
            // The epoch has to rise before the target is noted, since the note stamps the current
            // value. The holds test below then fails for copies taken earlier.
            dest_epoch_ += 1;
            note_destination_write(target);
        }
        break;
    }
    // A target missing from written_destinations_, for instance because the list was full, takes
    // the global epoch instead of its own.
    uint32_t epoch = static_cast<uint32_t>(dest_epoch_);
    for (const auto& d : written_destinations_)
        if (d.address == target) epoch = d.epoch;
    if (holds(kFromRenderTarget, epoch)) return reuse();
    // Dropped only after the reuse test failed, because the copy taken next includes these draws.
    // Dropping them before a reuse would lose the record of pixels the held image lacks.
    drawn_areas_.erase(std::remove_if(drawn_areas_.begin(), drawn_areas_.end(),
                                      [target](const DrawnArea& a) { return a.address == target; }),
                       drawn_areas_.end());

    if (stride == 576 || bitmap) {
        double ox, oy, sx, sy;
        int bw, bh;
        frame_origin(ox, oy, sx, sy, bw, bh);
        const int64_t x = clamp_to_int64(std::floor(ox * sx)), y = clamp_to_int64(std::floor(oy * sy));
        const int64_t w = clamp_to_int64(std::ceil(stride * sx)), h = clamp_to_int64(std::ceil(rows * sy));
        // The scaled rectangle must lie wholly within the backend image. With an origin of (32,
        // 24), a scale of 2 and a stride of 576, it starts at (64, 48) and is 1152 wide. A
        // rectangle that sticks out goes to the read-back, which clamps it.
        if (x >= 0 && y >= 0 && x + w <= bw && y + h <= bh && backend_overrides(backend_, BackendSlot::clt_snapshot_target_cel)) {
            uint32_t cel = 0;
            {
                perf::Scope copy(perf::Phase::gpu_feedback_copy);
                cel = backend_->clt_snapshot_target_cel(target, int(x), int(y), int(w), int(h), int(stride),
                                                        int(rows), need_ssb);
            }
            if (cel) perf::add_counter(perf::Counter::gpu_feedback_snapshots, 1);
            if (cel) {
                uint32_t ssb_cel = 0;
                if (need_ssb) {
                    if (backend_overrides(backend_, BackendSlot::clt_snapshot_target_ssb_cel))
                        ssb_cel = backend_->clt_snapshot_target_ssb_cel(target, int(x), int(y), int(w), int(h),
                                                                         int(stride), int(rows));
                    // Colour without its SSB image is no use to this draw, so the new cel is
                    // released and the held source stays untouched.
                    if (!ssb_cel) {
                        backend_->cel_free(cel);
                        return false;
                    }
                }
                // Waits until the new cels exist, so that a failed snapshot does not cost the held
                // image.
                free_texture_entry(db_source_);
                db_source_.cel = cel;
                db_source_.ssb_cel = ssb_cel;
                db_source_.width = static_cast<int32_t>(stride);
                db_source_.height = static_cast<int32_t>(rows);
                db_source_.key_32bit = is32;
                db_source_.key_kind = kFromRenderTarget;
                db_source_.key_target = target;
                db_source_.key_base = base;
                db_source_.key_stride = stride;
                db_source_.pixel_offset = byte_offset / px;
                db_source_.key_expand = expand;
                db_source_.key_epoch = epoch;
                db_source_.key_hash = 0;
                db_source_.source_address = base;
                return true;
            }
        }
    }
    // The read-back below is made without SSB. Past this line the pixels are also known to be
    // 16-bit, since 32-bit ones set need_ssb.
    if (need_ssb) return false;
    const int rw = bitmap ? static_cast<int>(stride) : kFbWidth;
    const int rh = bitmap ? static_cast<int>(rows) : kFbHeight;
    // Reads from the target's start rather than from base, which matches the pixel offset stored
    // in the key and lets holds serve other bases in this target.
    if (snapshot_db_source_from_target(target, 0, source_bytes, false, rw, rh))
        return build_db_source(db_staging_.data(), db_staging_.size(), stride, rows, is32, expand, need_ssb,
                               kFromRenderTarget, base, target, byte_offset / px, epoch, 0);

    // The live read failed: fall back to the retained frame or memory.
    if (bridge_trace_enabled() && g_fallback_lines.fetch_add(1) < 256)
        std::fprintf(stderr, "[dbsrc-fb] inprogress-fallback host=%u base=%#x carve=%#x kind=%u\n", host_frame_, base,
                     target, carve && retained ? kFromRetainedFrame : kFromMemory);
    // The retained frame can stand in for a full-size frame buffer but not for a bitmap target,
    // which goes to guest memory.
    if (carve && retained) {
        if (holds(kFromRetainedFrame, retained_sequence_)) return reuse();
        return from_retained();
    }
    return from_memory();
}

}  // namespace tessel
