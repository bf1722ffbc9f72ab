// Destination tracking and render-target read-back: which guest destinations
// the host has drawn into (and over which area), the retained copy of the
// presented frame in guest pixels, the read-back of a render target into
// guest 16-bit pixels and the two clears the bridge's pump performs.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/perf.h"
#include "graphics/renderer_backend.h"
#include "graphics/clt/guest_clt_interpreter.h"

namespace tessel {

using namespace te;

namespace {

// Bounds the linear searches. The two lists overflow differently: a new destination is simply not
// recorded, while a new area makes its destination's copies stale at once.
constexpr size_t kMaxWrittenDestinations = 32;
constexpr size_t kMaxDrawnAreas = 32;

}  // namespace

// Stamps a destination with the current epoch. The epoch itself does not move here: a caller that
// wants older copies to become stale must raise dest_epoch_ first. Address 0 means no destination
// and is ignored.
void GuestCltInterpreter::note_destination_write(uint32_t address) {
    if (address == 0) return;
    // An epoch of -1 marks the cached rows as out of date, so the next request for them reads the
    // target again.
    if (readback_cache_target_ == address) readback_cache_epoch_ = -1;
    const uint32_t epoch = static_cast<uint32_t>(dest_epoch_);
    for (auto& d : written_destinations_) {
        if (d.address == address) {
            d.epoch = epoch;
            return;
        }
    }
    // When the list is full the address is dropped, and load_db_source_texture falls back to the
    // global epoch for it.
    if (written_destinations_.size() < kMaxWrittenDestinations) written_destinations_.push_back({address, epoch});
}

// Adds a draw's bounding box to its destination's pending area and normally leaves the epoch
// alone. The cost is put off until load_db_source_texture reads that destination and finds that
// the area matters to it.
void GuestCltInterpreter::note_destination_draw(const CltVertex* vertices, uint64_t count) {
    const uint32_t dest = reg(DBDESTBASEADDR);
    if (dest == 0 || !vertices || count == 0) return;
    if (readback_cache_target_ == dest) readback_cache_epoch_ = -1;
    DrawnArea area{dest, vertices[0].x, vertices[0].y, vertices[0].x, vertices[0].y};
    for (uint64_t i = 1; i < count; ++i) {
        area.min_x = std::min(area.min_x, vertices[i].x);
        area.max_x = std::max(area.max_x, vertices[i].x);
        area.min_y = std::min(area.min_y, vertices[i].y);
        area.max_y = std::max(area.max_y, vertices[i].y);
    }
    for (auto& a : drawn_areas_) {
        if (a.address != dest) continue;
        // The union stays one box, so draws at x 0 to 10 and 90 to 100 are remembered as 0 to 100.
        // It can cause a needless new copy but does not miss a drawn pixel within the vertices'
        // bounds.
        a.min_x = std::min(a.min_x, area.min_x);
        a.min_y = std::min(a.min_y, area.min_y);
        a.max_x = std::max(a.max_x, area.max_x);
        a.max_y = std::max(a.max_y, area.max_y);
        return;
    }
    if (drawn_areas_.size() < kMaxDrawnAreas) {
        drawn_areas_.push_back(area);
        return;
    }
    // No room to remember the area: the destination's older copies become
    // stale at once instead.
    dest_epoch_ += 1;
    note_destination_write(dest);
}

void GuestCltInterpreter::note_destination_triangles(const CltVertex* vertices, uint64_t count) {
    const uint32_t dest = reg(DBDESTBASEADDR);
    if (dest == 0 || !vertices || count == 0) return;
    // Once the destination's area is remembered, noting the triangles one by
    // one merges their bounds into it in order, which is what noting the
    // whole run at once does; without room every triangle makes the
    // destination's copies stale again.
    const bool remembered = drawn_areas_.size() < kMaxDrawnAreas ||
                            std::any_of(drawn_areas_.begin(), drawn_areas_.end(),
                                        [dest](const DrawnArea& a) { return a.address == dest; });
    if (remembered) {
        note_destination_draw(vertices, count);
        return;
    }
    // Vertices come in threes and an incomplete last triangle is ignored: seven vertices note two
    // triangles.
    for (uint64_t i = 0; i + 3 <= count; i += 3) note_destination_draw(vertices + i, 3);
}

void GuestCltInterpreter::set_fb_spans(const std::vector<CltFbSpan>& spans) { fb_spans_ = spans; }

void GuestCltInterpreter::set_host_frame(uint32_t frame) { host_frame_ = frame; }

// Where the frame buffer sits on the backend image: the origin in surface
// pixels, the surface-to-backend scale and the backend size.
void GuestCltInterpreter::frame_origin(double& ox, double& oy, double& sx, double& sy, int& bw, int& bh) {
    // The defaults stand in until a viewport is valid: origin (32, 24) on a 640 by 480 surface. A
    // surface size below 1 also takes the default, which keeps the divisions below from dividing
    // by zero. The backend's reported size is passed on unchecked, so callers test it.
    ox = viewport_valid_ ? viewport_x_ : 32;
    oy = viewport_valid_ ? viewport_y_ : 24;
    const double sw = viewport_tw_ < 1 ? 640 : viewport_tw_;
    const double sh = viewport_th_ < 1 ? 480 : viewport_th_;
    bw = 640;
    bh = 480;
    if (backend_ && backend_overrides(backend_, BackendSlot::get_size)) backend_->get_size(&bw, &bh);
    sx = bw / sw;
    sy = bh / sh;
}

// Samples the presented image down to guest 16-bit pixels for later use as a blender source.
// Clearing first means that each early return leaves an empty frame, which load_db_source_texture
// takes as none retained.
void GuestCltInterpreter::retain_presented_frame() {
    retained_frame_.clear();
    if (!fb_readback_enabled() || !backend_) return;
    double ox, oy, sx, sy;
    int w, h;
    frame_origin(ox, oy, sx, sy, w, h);
    if (w < 1 || h < 1) return;
    perf::Scope readback(perf::Phase::framebuffer_readback);
    surface_rgba_.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    if (!backend_overrides(backend_, BackendSlot::grab_presented_rgba)) return;
    if (!backend_->grab_presented_rgba(surface_rgba_.data(), w, h)) return;
    if (retained_frame_.capacity() < kFb16Bytes) perf::add_counter(perf::Counter::retained_frame_buffer_growths, 1);
    // Zeroed so that guest pixels which map outside the backend image stay 0 instead of keeping
    // old data.
    retained_frame_.assign(kFb16Bytes, 0);
    for (int y = 0; y < kFbHeight; ++y) {
        // Nearest-pixel sampling by truncation: with an origin of 24 and a scale of 2, guest row
        // 10 reads backend row 68.
        const int64_t hy = static_cast<int64_t>((y + oy) * sy);
        if (hy < 0 || hy >= h) continue;
        for (int x = 0; x < kFbWidth; ++x) {
            const int64_t hx = static_cast<int64_t>((x + ox) * sx);
            if (hx < 0 || hx >= w) continue;
            const uint16_t px = rgba_to_555(surface_rgba_[static_cast<size_t>(hy) * w + hx]);
            const size_t at = (static_cast<size_t>(y) * kFbWidth + x) * 2;
            // High byte first, the order in which convert_db_source16 reads the pixels.
            retained_frame_[at] = static_cast<uint8_t>(px >> 8);
            retained_frame_[at + 1] = static_cast<uint8_t>(px);
        }
    }
    // Raised only after a complete frame, so that images built from the previous one fail the
    // epoch comparison in holds.
    retained_sequence_ += 1;
}

// Reads part of a render target into db_staging_ as big-endian 16-bit pixels, with bit 15 taken
// from the backend's metadata when with_ssb is set. byte_offset and bytes count in guest pixels of
// a target that is width by height. On false, db_staging_ is not a usable result.
bool GuestCltInterpreter::snapshot_db_source_from_target(uint32_t target, int64_t byte_offset, uint64_t bytes,
                                                         bool with_ssb, int width, int height) {
    if (!backend_ || width < 1 || height < 1) return false;
    double ox, oy, sx, sy;
    int bw, bh;
    frame_origin(ox, oy, sx, sy, bw, bh);
    if (bw < 1 || bh < 1) return false;

    // The backend rectangle of the whole target. The origin rounds down and the size up, and both
    // are then cut to the image, so the grab does not reach past its edges.
    int64_t wx = std::clamp<int64_t>(static_cast<int64_t>(std::floor(ox * sx)), 0, bw);
    int64_t wy = std::clamp<int64_t>(static_cast<int64_t>(std::floor(oy * sy)), 0, bh);
    int64_t ww = std::min<int64_t>(static_cast<int64_t>(std::ceil(width * sx)), bw - wx);
    int64_t wh = std::min<int64_t>(static_cast<int64_t>(std::ceil(height * sy)), bh - wy);

    const uint64_t row_bytes = static_cast<uint64_t>(width) * 2;
    const uint64_t target_bytes = row_bytes * static_cast<uint64_t>(height);
    // Only a request for whole rows can be narrowed or served from the cache. Other requests keep
    // the full window, and the loop below picks out their pixels.
    if (bytes != 0 && bytes % row_bytes == 0 && bytes / row_bytes <= static_cast<uint64_t>(height) &&
        byte_offset >= 0 && static_cast<uint64_t>(byte_offset) % row_bytes == 0) {
        const uint64_t first_row = static_cast<uint64_t>(byte_offset) / row_bytes;
        const uint64_t row_count = bytes / row_bytes;
        if (with_ssb && row_count < static_cast<uint64_t>(height) && first_row + row_count <= uint64_t(height)) {
            // Several row ranges of one target with SSB: read the whole
            // target once per epoch and serve the rows from that copy.
            if (!(readback_cache_target_ == target && readback_cache_epoch_ == static_cast<int64_t>(dest_epoch_) &&
                  readback_cache_.size() == target_bytes)) {
                // The inner call asks for the full height, so it cannot enter this branch again
                // and the recursion ends after one level. It leaves its rows in db_staging_, from
                // which the cache is copied.
                if (!snapshot_db_source_from_target(target, 0, target_bytes, true, width, height)) return false;
                readback_cache_ = db_staging_;
                readback_cache_target_ = target;
                readback_cache_epoch_ = static_cast<int64_t>(dest_epoch_);
            }
            db_staging_.assign(readback_cache_.begin() + static_cast<int64_t>(first_row * row_bytes),
                               readback_cache_.begin() + static_cast<int64_t>(first_row * row_bytes + bytes));
            return true;
        }
        if (first_row + row_count <= static_cast<uint64_t>(height)) {
            // Shrinks the grab to the requested rows. Fifty rows from row 100, with an origin of
            // 24 and a scale of 2, start at backend row 248 and take 100 rows.
            wy = std::clamp<int64_t>(static_cast<int64_t>(std::floor((first_row + oy) * sy)), 0, bh);
            wh = std::min<int64_t>(static_cast<int64_t>(std::ceil(row_count * sy)), bh - wy);
        }
    }
    if (ww < 0) ww = 0;
    if (wh < 0) wh = 0;

    bool window_grab = false;
    if (ww >= 1 && wh >= 1 && backend_overrides(backend_, BackendSlot::grab_clt_target_window_rgba)) {
        window_rgba_.resize(static_cast<size_t>(ww * wh));
        window_grab = backend_->grab_clt_target_window_rgba(target, window_rgba_.data(), static_cast<int>(wx),
                                                            static_cast<int>(wy), static_cast<int>(ww),
                                                            static_cast<int>(wh));
    }
    // Without a window grab the full surface is read, and the loop then indexes by absolute
    // position instead of relative to the window.
    if (!window_grab) {
        surface_rgba_.resize(static_cast<size_t>(bw) * static_cast<size_t>(bh));
        if (!backend_overrides(backend_, BackendSlot::grab_clt_target_rgba) ||
            !backend_->grab_clt_target_rgba(target, surface_rgba_.data(), bw, bh))
            return false;
    }
    if (with_ssb) {
        // Metadata comes for the window alone and has no full-surface substitute, so a backend
        // that lacks it fails the SSB read.
        window_meta_.assign(static_cast<size_t>(ww * wh), 0);
        if (!backend_overrides(backend_, BackendSlot::grab_clt_target_window_metadata) ||
            !backend_->grab_clt_target_window_metadata(target, window_meta_.data(), static_cast<int>(wx),
                                                       static_cast<int>(wy), static_cast<int>(ww),
                                                       static_cast<int>(wh)))
            return false;
    }

    // Pixels that the loop skips, being outside the target or the grabbed area, stay 0.
    db_staging_.assign(bytes, 0);
    const uint64_t pixels = bytes / 2;
    uint64_t nonclear = 0, green_sum = 0;
    for (uint64_t i = 0; i < pixels; ++i) {
        const uint64_t p = static_cast<uint64_t>(byte_offset) + 2 * i;
        if (byte_offset < 0 || p >= target_bytes) continue;
        const uint64_t col = (p / 2) % static_cast<uint64_t>(width);
        const uint64_t row = (p / 2) / static_cast<uint64_t>(width);
        const int64_t hx = static_cast<int64_t>((static_cast<double>(col) + ox) * sx);
        const int64_t hy = static_cast<int64_t>((static_cast<double>(row) + oy) * sy);
        const bool in_window = hx >= wx && hx < wx + ww && hy >= wy && hy < wy + wh;
        uint32_t rgba;
        if (window_grab) {
            if (!in_window) continue;
            rgba = window_rgba_[static_cast<size_t>((hy - wy) * ww + (hx - wx))];
        } else {
            if (hx < 0 || hx >= bw || hy < 0 || hy >= bh) continue;
            // window_meta_ covers just the window, so with SSB a pixel outside it must be skipped
            // even though its colour is at hand.
            if (with_ssb && !in_window) continue;
            rgba = surface_rgba_[static_cast<size_t>(hy) * bw + hx];
        }
        uint16_t px = rgba_to_555(rgba);
        // Bit 7 of the metadata becomes bit 15 of the pixel, which the 16-bit conversion reads as
        // SSB.
        if (with_ssb && ((window_meta_[static_cast<size_t>((hy - wy) * ww + (hx - wx))] >> 7) & 1u)) px |= 0x8000u;
        db_staging_[2 * i] = static_cast<uint8_t>(px >> 8);
        db_staging_[2 * i + 1] = static_cast<uint8_t>(px);
        if (px != 0x0443) {
            nonclear += 1;
            green_sum += (px >> 5) & 0x1Fu;
        }
    }
    // Figures for the in-progress trace line; a request of less than one pixel gives 0 instead of
    // dividing by zero.
    readback_nonclear_pct_ = pixels ? static_cast<uint32_t>(nonclear * 100 / pixels) : 0;
    readback_mean_green_ = pixels ? green_sum / pixels : 0;
    return true;
}

// Takes word 0 of clear_words_, while the colour clear below takes words 1 to 4. A backend without
// the slot makes either call do nothing.
void GuestCltInterpreter::clear_z_buffer() {
    if (!backend_ || !backend_overrides(backend_, BackendSlot::clt_clear_z)) return;
    backend_->clt_clear_z(clear_words_[0]);
}

void GuestCltInterpreter::clear_color_buffer() {
    if (!backend_ || !backend_overrides(backend_, BackendSlot::clt_clear_color)) return;
    backend_->clt_clear_color(clear_words_[1], clear_words_[2], clear_words_[3], clear_words_[4]);
}

}  // namespace tessel
