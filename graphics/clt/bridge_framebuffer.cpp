// Framebuffer spans (where each bitmap's pixels lie in guest memory) and the
// blocking framebuffer read: a guest thread waits while the main thread draws
// everything queued before the request, reads the render target back and
// converts it to the guest's 16-bit pixels.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/perf.h"
#include "graphics/renderer_backend.h"
#include "graphics/clt/guest_clt_bridge.h"

namespace tessel {

namespace {

// Register and unregister lines each have their own budget of this size.
constexpr uint32_t kSpanTraceLines = 16;
constexpr uint64_t kEvictionLines = 16;
uint32_t g_register_lines = 0;    // guarded by the bridge mutex
uint32_t g_unregister_lines = 0;  // guarded by the bridge mutex

// Two spans are neighbours when they have equal sizes and start exactly size + 2048 bytes apart,
// in either direction. With size 0x1000, a span at 0x10000 pairs with one at 0x11800 or 0xE800.
// The signed 64-bit difference keeps the lower address from wrapping.
bool chained(const CltFbSpan& m, const CltFbSpan& s) {
    if (m.size != s.size) return false;
    const int64_t d = static_cast<int64_t>(m.address) - static_cast<int64_t>(s.address);
    return static_cast<uint64_t>(std::llabs(d)) == uint64_t{s.size} + 2048;
}

}  // namespace

// Starts from the item's own span and adds neighbours of any member until a pass adds none, so
// spans linked only through others are found too. The chain stays empty if the item has no span.
void collect_display_span_chain(const std::vector<CltFbSpan>& spans, uint32_t item, std::vector<CltFbSpan>& chain) {
    chain.clear();
    auto in_chain = [&chain](uint32_t it) {
        return std::any_of(chain.begin(), chain.end(), [it](const CltFbSpan& c) { return c.item == it; });
    };
    for (const auto& s : spans) {
        if (s.item == item) {
            chain.push_back(s);
            break;
        }
    }
    if (chain.empty()) return;
    for (bool added = true; added;) {
        added = false;
        for (const auto& s : spans) {
            if (in_chain(s.item)) continue;
            if (std::any_of(chain.begin(), chain.end(), [&s](const CltFbSpan& m) { return chained(m, s); })) {
                chain.push_back(s);
                added = true;
                // Starts over after each addition, because a span already passed may be a
                // neighbour of the new member. Each pass adds an item not yet in the chain, so the
                // loop ends.
                break;
            }
        }
    }
}

// Keeps at most one span per item. A known item is updated in place, or removed when address or
// size is zero; an unknown item with a zero is ignored. New spans go to the end, so the table
// stays in order of first registration.
void GuestCltBridge::register_bitmap_buffer(uint32_t item, uint32_t address, uint32_t size) {
    perf::TimedMutexLock g(mutex_);
    const bool trace = bridge_trace_enabled();
    auto note_register = [&] {
        if (trace && g_register_lines < kSpanTraceLines) {
            g_register_lines += 1;
            std::fprintf(stderr, "[dbsrc-fb] register span item=%#x ea=%#x size=%#x (%u)\n", item, address, size,
                         size);
        }
    };
    for (auto it = spans_.begin(); it != spans_.end(); ++it) {
        if (it->item != item) continue;
        if (address != 0 && size != 0) {
            it->address = address;
            it->size = size;
            note_register();
        } else {
            if (trace && g_unregister_lines < kSpanTraceLines) {
                g_unregister_lines += 1;
                std::fprintf(stderr, "[dbsrc-fb] unregister span item=%#x ea=%#x size=%#x\n", item, it->address,
                             it->size);
            }
            // Erasing invalidates the loop's iterator, so the return below must follow at once.
            // The trace above reads the span and therefore comes first.
            spans_.erase(it);
        }
        return;
    }
    if (address == 0 || size == 0) return;
    if (spans_.size() >= kMaxFbSpans) {
        std::vector<CltFbSpan> chain;
        collect_display_span_chain(spans_, state_.fb_item, chain);
        // Picks the oldest span outside the displayed item's chain, so the buffers on display keep
        // their entries. If that item has no span, the chain is empty and the oldest span goes.
        auto victim = std::find_if(spans_.begin(), spans_.end(), [&chain](const CltFbSpan& s) {
            return std::none_of(chain.begin(), chain.end(), [&s](const CltFbSpan& c) { return c.item == s.item; });
        });
        // Every span belongs to the chain, so the oldest one is released to make room.
        if (victim == spans_.end()) victim = spans_.begin();
        stats_.span_evictions += 1;
        if (stats_.span_evictions <= kEvictionLines)
            std::fprintf(stderr,
                         "[dbsrc-fb] span table full (%zu): released item=%#x ea=%#x size=%#x for item=%#x "
                         "(evictions=%llu)\n",
                         kMaxFbSpans, victim->item, victim->address, victim->size, item,
                         static_cast<unsigned long long>(stats_.span_evictions));
        spans_.erase(victim);
    }
    spans_.push_back({item, address, size});
    note_register();
}

// Returns the byte count or -1. It accepts a full or half frame whose address and size both match
// a registered span, and allows one request at a time: a second caller fails at once instead of
// queueing.
int GuestCltBridge::read_framebuffer(uint32_t address, void* destination, uint32_t size) {
    if (!destination || (size != kFb16Bytes && size != kFb16HalfBytes)) return -1;
    perf::TimedMutexLock lock(mutex_);
    if (!attached_ || pending_read_) return -1;
    if (std::none_of(spans_.begin(), spans_.end(),
                     [&](const CltFbSpan& s) { return s.address == address && s.size == size; }))
        return -1;
    auto read = std::make_shared<FramebufferRead>();
    read->address = address;
    read->guest_frame = m2_guest_current_frame_c();
    // Marks the last submission the read must see; service_framebuffer_reads holds the result back
    // until the queue is past it.
    read->fence = sequence_;
    // A copy, so the read uses the viewport and surface size of the moment of the request even if
    // later lists change them.
    read->state = state_;
    read->pixels.assign(size, 0);
    pending_read_ = read;
    // Detaching also ends the wait, in which case done may still be false. Shared ownership keeps
    // the request alive for a service call that is still working on it.
    guest_wait(lock, [this, &read] { return read->done || !attached_; });
    // Clears the slot only if it still holds this request.
    if (pending_read_ == read) pending_read_.reset();
    if (!read->done || !read->ok) return -1;
    std::memcpy(destination, read->pixels.data(), size);
    return static_cast<int>(size);
}

void GuestCltBridge::service_framebuffer_reads() {
    std::shared_ptr<FramebufferRead> read;
    {
        perf::TimedMutexLock g(mutex_);
        if (!pending_read_ || pending_read_->done || !attached_) return;
        read = pending_read_;
    }
    // Runs outside the lock scopes on either side. The shared pointer taken above keeps the
    // request valid meanwhile.
    pump(read->guest_frame, "framebuffer-read");
    {
        perf::TimedMutexLock g(mutex_);
        // Work up to the fence is still queued, so the request stays pending for a later call.
        // With fence 12, a front entry of 12 returns here and one of 13 goes on.
        if (!queue_.empty() && queue_.front().sequence <= read->fence) return;
    }

    bool ok = false;
    std::vector<uint8_t> pixels(read->pixels.size(), 0);
    // A one-pass loop whose breaks all lead to the completion step below. Returning from here
    // instead would leave the guest thread waiting.
    do {
        int w = 640, h = 480;
        if (backend_ && backend_overrides(backend_, BackendSlot::get_size)) backend_->get_size(&w, &h);
        const int rows = pixels.size() == kFb16Bytes ? kFbHeight : kFbHeight / 2;
        const int64_t x0 = read->state.viewport_x, y0 = read->state.viewport_y;
        const int64_t sw = read->state.surface_w, sh = read->state.surface_h;
        // The requested area must lie wholly inside the surface. This also keeps the scaled
        // coordinates below w and h, so the sampling loop needs no bounds check.
        if (!backend_ || w < 1 || h < 1 || sw < 1 || sh < 1 || x0 < 0 || y0 < 0 || x0 + kFbWidth > sw ||
            y0 + rows > sh)
            break;
        if (!backend_overrides(backend_, BackendSlot::grab_clt_target_rgba) ||
            !backend_overrides(backend_, BackendSlot::grab_clt_target_window_metadata))
            break;
        const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
        perf::Scope readback(perf::Phase::framebuffer_readback);
        perf::add_counter(perf::Counter::readback_buffer_growths, 1);
        std::vector<uint32_t> rgba(n, 0), meta(n, 0);
        if (!backend_->grab_clt_target_rgba(read->address, rgba.data(), w, h)) break;
        if (!backend_->grab_clt_target_window_metadata(read->address, meta.data(), 0, 0, w, h)) break;
        for (int r = 0; r < rows; ++r) {
            // Maps a guest row to the host image by scaling, multiplying before dividing to keep
            // precision. With h = 960 and sh = 480, guest row 10 reads host row 20.
            const int64_t sy = ((y0 + r) * h) / sh;
            for (int c = 0; c < kFbWidth; ++c) {
                const int64_t sx = ((x0 + c) * w) / sw;
                const size_t at = static_cast<size_t>(sy) * static_cast<size_t>(w) + static_cast<size_t>(sx);
                const uint32_t px = rgba[at];
                const uint32_t m = meta[at] & 0xFFu;
                // Bit 7 of the metadata byte becomes bit 15 of the pixel, above the 5-5-5 colour:
                // metadata 0x80 sets 0x8000.
                const uint32_t v = ((m >> 7) << 15) | rgba_to_555(px);
                const size_t o = (static_cast<size_t>(r) * kFbWidth + c) * 2;
                // Stored high byte first whatever the host's byte order, so 0x8001 becomes 80 01.
                pixels[o] = static_cast<uint8_t>(v >> 8);
                pixels[o + 1] = static_cast<uint8_t>(v);
            }
        }
        ok = true;
    } while (false);

    {
        perf::TimedMutexLock g(mutex_);
        // The pixels are put in place before done is set, all under the mutex, so the woken thread
        // never sees a partial result. A failed read sets done too, with ok false.
        if (ok) read->pixels.swap(pixels);
        read->ok = ok;
        read->done = true;
    }
    cv_.notify_all();
}

}  // namespace tessel
