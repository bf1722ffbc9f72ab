// Display publication state and the frame loop's copy and acknowledgement
// operations. Writers are guest task threads (view publication, withdrawal,
// paced display requests); readers and acknowledgers run on the main thread.
#include "devices/display/display_publication.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/folio/audio_folio.h"
#include "devices/display/graphics_folio.h"
#include "devices/display/mpeg_video_device.h"
#include "devices/io/device_diag.h"
#include "base/fnv_hash.h"
#include "runtime/frame_pacing.h"
#include "runtime/guest_memory.h"

using namespace tessel::display;
using tessel::gfx::live_of_type;

namespace {

pthread_mutex_t g_display_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_te_display_cond = PTHREAD_COND_INITIALIZER;

// The published image: bytes R, G, B, A of each pixel in memory order.
std::vector<uint32_t>& display_rgba() {
    static std::vector<uint32_t> image(kPixels, 0);
    return image;
}
uint64_t g_display_generation = 0;
uint64_t g_display_content_hash = 0;
uint32_t g_display_view = 0;
uint32_t g_display_uses_te_target = 0;
uint32_t g_display_te_target = 0;
uint32_t g_display_bitmap_buffer = 0;
uint32_t g_display_task = 0;
uint32_t g_display_signals = 0;

uint32_t g_te_display_target = 0;
uint64_t g_te_display_published = 0;
uint64_t g_te_display_presented = 0;
uint64_t g_te_display_refusals = 0;

struct Lock {
    Lock() { pthread_mutex_lock(&g_display_lock); }
    ~Lock() { pthread_mutex_unlock(&g_display_lock); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

// Stored by the movie player's task while the frame loop looks (wr32_shared).
uint32_t movie_word() { return gk_bound() ? rd32_shared(g_gk.context, kMovieWord) : 0; }

// RGBA with red in the lowest byte, so the bytes lie R, G, B, A in memory.
constexpr uint32_t kRows = 480, kColumns = 640;

// The source row that lands on image row y when row r lands on f * r + dy
// (32-bit arithmetic, f 1 or 2) and the view has sh rows; false when none
// does. With f = 2 two rows can land on y (r and r + 2^31); the later one is
// the one that stays, as when the rows are copied in order.
bool source_row_for(uint32_t y, uint32_t f, uint32_t dy, uint32_t sh, uint32_t* r) {
    const uint32_t d = y - dy;
    if (f == 1) {
        *r = d;
        return d < sh;
    }
    if (d & 1u) return false;
    const uint32_t low = d >> 1, high = low + 0x80000000u;
    *r = high < sh ? high : low;
    return *r < sh;
}

uint32_t to_rgba(uint32_t p) {
    auto widen = [](uint32_t v) { return (v << 3) | (v >> 2); };
    const uint32_t r = widen((p >> 10) & 31), g = widen((p >> 5) & 31), b = widen(p & 31);
    return r | (g << 8) | (b << 16) | (0xFFu << 24);
}

constexpr uint32_t kOpaqueBlack = 0xFF000000u;

void withdraw_locked() {
    ++g_display_generation;
    g_display_signals = 0;
    g_display_task = 0;
    g_display_view = 0;
    g_display_uses_te_target = 0;
    g_display_te_target = 0;
    g_display_bitmap_buffer = 0;
    g_display_content_hash = 0;
}

void release_paced_waiters_locked() {
    g_te_display_presented = g_te_display_published;
    pthread_cond_broadcast(&g_te_display_cond);
}

bool ack_trace_on() { return tessel::devdiag::switches().gfx_io_trace; }

uint32_t ack_trace_cap() { return tessel::devdiag::switches().gfx_io_max; }

uint32_t g_refusal_lines = 0;

}  // namespace

namespace tessel::display {

uint64_t image_hash(const uint32_t* rgba, uint64_t pixels) {
    return fnv1a64(rgba, pixels * 4);
}

PacingCounts pacing_counts() {
    Lock lock;
    return {g_te_display_target, g_te_display_published, g_te_display_presented, g_te_display_refusals};
}

}  // namespace tessel::display

extern "C" {

uint32_t m2_display_publish_view(Item view, GuestItemRecord* v, Item bitmap, int32_t no_signals) {
    GuestItemRecord* b = live_of_type(bitmap, GK_CTYPE_BITMAP);
    if (!v || !b || !gk_bound()) return view;
    const uint32_t movie = movie_word();
    PPCContext* c = g_gk.context;
    Lock lock;
    if (movie != 0) {
        g_display_content_hash = 0;
        v->view_words[tessel::gfx::kViewBitmap] = bitmap;
        gk_publish_view_bitmap_attachment(view, v);
        g_display_view = v->in_view_list ? view : 0;
        g_display_uses_te_target = 1;
        g_display_bitmap_buffer = b->bitmap_buffer;
        g_display_te_target = b->bitmap_buffer;
    } else {
        std::vector<uint32_t>& img = display_rgba();
        std::fill(img.begin(), img.end(), kOpaqueBlack);
        const uint32_t f = (v->view_words[tessel::gfx::kViewType] & 0xFF) == 5 ? 2 : 1;
        const uint32_t dx = v->view_words[tessel::gfx::kViewDisplayX];
        const uint32_t dy = v->view_words[tessel::gfx::kViewDisplayY];
        const uint32_t sw = v->view_words[tessel::gfx::kViewSourceWidth];
        const uint32_t sh = v->view_words[tessel::gfx::kViewSourceHeight];
        const uint32_t sx = v->view_words[tessel::gfx::kViewSourceX];
        const uint32_t sy = v->view_words[tessel::gfx::kViewSourceY];
        // Only source rows and columns that land on the image are read: a
        // row r lands on y = f * r + dy (32-bit), a column c on x = c + dx.
        // A tall or wide view costs no more than the 640 x 480 it can show.
        for (uint32_t y = 0; y < kRows; ++y) {
            uint32_t r = 0;
            if (!source_row_for(y, f, dy, sh, &r)) continue;
            const uint32_t row = b->bitmap_buffer + ((r + sy) * b->bitmap_width + sx) * 2;
            for (uint32_t x = 0; x < kColumns; ++x) {
                const uint32_t col = x - dx;
                if (col >= sw) continue;
                const uint32_t px = to_rgba(rd16(c, row + col * 2));
                img[uint64_t(y) * kWidth + x] = px;
                if (f == 2 && y + 1 < kRows) img[uint64_t(y + 1) * kWidth + x] = px;
            }
        }
        g_display_content_hash = v->in_view_list ? image_hash(img.data(), kPixels) : 0;
        v->view_words[tessel::gfx::kViewBitmap] = bitmap;
        gk_publish_view_bitmap_attachment(view, v);
        g_display_view = v->in_view_list ? view : 0;
        g_display_uses_te_target = 0;
        g_display_bitmap_buffer = b->bitmap_buffer;
        g_display_te_target = 0;
    }
    g_display_task = v->view_owner;
    g_display_signals = no_signals
                            ? 0
                            : (v->view_words[tessel::gfx::kViewSignalMask1] | v->view_words[tessel::gfx::kViewSignalMask2]);
    ++g_display_generation;
    return view;
}

void m2_display_withdraw(void) {
    Lock lock;
    withdraw_locked();
}

void m2_display_withdraw_view(Item view) {
    Lock lock;
    if (view != 0 && g_display_view == view) withdraw_locked();
}

void m2_display_paced_request(uint32_t target) {
    pthread_mutex_lock(&g_display_lock);
    if (g_te_display_presented < g_te_display_published) {
        // Block without the run token so other guest tasks keep running; the
        // display lock is dropped first to keep it ahead of the kernel mutex.
        pthread_mutex_unlock(&g_display_lock);
        m2k_blocking_wait_begin();
        pthread_mutex_lock(&g_display_lock);
        while (g_te_display_presented < g_te_display_published)
            m2_diagnostic_cond_wait(&g_te_display_cond, &g_display_lock);
        ++g_te_display_published;
        g_te_display_target = target;
        pthread_mutex_unlock(&g_display_lock);
        m2k_blocking_wait_end();
        return;
    }
    ++g_te_display_published;
    g_te_display_target = target;
    pthread_mutex_unlock(&g_display_lock);
}

int32_t m2_guest_display_copy_hashed(uint32_t* dst, uint64_t words, uint64_t* token, uint64_t* hash) {
    if (!dst || !token || words < kPixels) return 0;
    Lock lock;
    if (g_display_view != 0 && g_display_uses_te_target == 0) {
        std::memcpy(dst, display_rgba().data(), kPixels * 4);
        *token = g_display_generation;
        if (hash) *hash = g_display_content_hash;
        return 1;
    }
    *token = g_display_generation;
    if (hash) *hash = 0;
    return 0;
}

int32_t m2_guest_display_copy(uint32_t* dst, uint64_t words, uint64_t* token) {
    return m2_guest_display_copy_hashed(dst, words, token, nullptr);
}

uint32_t m2_guest_display_te_target(void) {
    Lock lock;
    return g_display_uses_te_target == 1 ? g_display_te_target : 0;
}

uint32_t m2_guest_video_overlay_active(void) {
    if (!gk_bound() || movie_word() == 0) return 0;
    return gk_video_stream_task_live() ? 1 : 0;
}

void m2_display_set_framebuffer_item(Item item) {
    std::atomic_ref<Item>(g_gk.graphics.bitmap_d0006).store(item, std::memory_order_release);
}

int32_t m2_guest_video_overlay_targets(uint32_t* first, uint32_t* second) {
    if (!first || !second) return 0;
    const uint32_t movie = movie_word();
    uint32_t uses_target = 0, published = 0;
    {
        Lock lock;
        uses_target = g_display_uses_te_target;
        published = g_display_bitmap_buffer;
    }
    if ((uses_target == 0 && !gk_bound()) || movie == 0) return 0;
    if (!gk_video_stream_task_live()) return 0;
    // The records are made and deleted by guest tasks under the graph lock.
    const tessel::audio::GraphLock records;
    const Item fb_item = std::atomic_ref<Item>(g_gk.graphics.bitmap_d0006).load(std::memory_order_acquire);
    GuestItemRecord* fb = nullptr;
    uint32_t fb_buffer = 0;
    if ((fb_item & 0xF) == GK_KIND_RECORD) fb = gk_live_item(fb_item);
    if (fb && fb->content_type == GK_CTYPE_BITMAP) fb_buffer = fb->bitmap_buffer;
    if (fb_buffer == 0) return 0;
    if (published != 0 && published != fb_buffer) {
        *first = published;
        *second = fb_buffer;
        return 1;
    }
    const uint32_t size = fb->bitmap_buffer_size;
    for (uint32_t slot = 0; slot < GK_ITEM_RECORDS; ++slot) {
        const GuestItemRecord& r = g_gk.items[slot];
        if (!r.in_use || r.content_type != GK_CTYPE_BITMAP || r.bitmap_type != 1) continue;
        if (r.bitmap_buffer_size != size || r.bitmap_buffer == fb_buffer) continue;
        const uint64_t gap = uint64_t(size) + 2048;
        const uint64_t a = r.bitmap_buffer, f = fb_buffer;
        if (a + gap == f || f + gap == a) {
            *first = r.bitmap_buffer;
            *second = fb_buffer;
            return 1;
        }
    }
    return 0;
}

void m2_guest_display_presented(uint64_t token) {
    Lock lock;
    if (!gk_bound() || token != g_display_generation || g_display_task == 0) return;
    for (uint32_t n = 0; n < 32; ++n)
        if (g_display_signals & (1u << n)) m2k_send_signal(g_gk.kernel, g_display_task, n);
    g_display_signals = 0;
}

void m2_guest_te_display_presented(uint32_t target) {
    Lock lock;
    if (g_te_display_presented >= g_te_display_published) return;
    if (target == 0 || target != g_te_display_target) {
        ++g_te_display_refusals;
        if (ack_trace_on() && g_refusal_lines < ack_trace_cap()) {
            ++g_refusal_lines;
            std::fprintf(stderr, "[te-ack] refused te_target=%#x presented=%#x direct=%d\n", g_te_display_target,
                         target, target == 0 ? 1 : 0);
        }
    }
    ++g_te_display_presented;
    pthread_cond_broadcast(&g_te_display_cond);
}

uint64_t m2_guest_te_display_refusals(void) {
    Lock lock;
    return g_te_display_refusals;
}

void m2_display_reset_publication(void) {
    Lock lock;
    withdraw_locked();
    release_paced_waiters_locked();
}

void m2_guest_display_handshake_reset(void) {
    Lock lock;
    release_paced_waiters_locked();
}

}  // extern "C"
