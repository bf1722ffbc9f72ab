// The bridge between guest task threads and the main thread for triangle-
// engine work: guest threads queue command lists (with copies of the guest
// memory they read), display requests, graphics state and framebuffer spans,
// and may block for a framebuffer read; the main thread pumps the queue
// through the interpreter and services the reads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/perf.h"
#include "graphics/clt/bridge_types.h"
#include "graphics/clt/clt_snapshot.h"
#include "graphics/clt/guest_clt_interpreter.h"
#include "graphics/renderer_backend.h"
#include "runtime/frame_pacing.h"

// Entry points for the device and folio code (guest task threads). Without a
// live bridge they do nothing; the framebuffer read then returns -1.
extern "C" {
void m2_guest_graphics_state_c(uint32_t io, uint32_t command, uint32_t argument, uint32_t view_item,
                               uint32_t fb_item, uint32_t z_item, int32_t vp_x, int32_t vp_y, int32_t vp_w,
                               int32_t vp_h, int32_t surface_w, int32_t surface_h);
void m2_guest_graphics_te_surface_c(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t w5,
                                    uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9, uint32_t w10, uint32_t w11);
void m2_guest_graphics_bitmap_buffer_c(uint32_t item, uint32_t guest_address, uint32_t size);
void m2_guest_graphics_submit_c(uint32_t io, uint32_t command, uint32_t options, uint32_t list_address,
                                uint32_t byte_count, const void* list_bytes, const void* guest_memory,
                                uint32_t guest_memory_size);
void m2_guest_graphics_display_c(uint32_t guest_frame, uint32_t target);
int m2_guest_graphics_read_framebuffer_c(uint32_t guest_address, void* dst, uint32_t count);

// The guest kernel's run token: a guest task about to block in a host wait
// hands the token back, and takes it again before it continues.
void m2k_blocking_wait_begin(void);
void m2k_blocking_wait_end(void);
}

namespace tessel {

constexpr uint32_t kTeExecuteList = 0xD0003;
constexpr size_t kBridgeQueueLimit = 64;
constexpr uint32_t kMaxListBytes = 0x400000;
constexpr size_t kMaxFbSpans = 256;

// Graphics and TE-surface state as the graphics folio last published it.
struct BridgeGraphicsState {
    uint32_t view_item = 0;
    uint32_t fb_item = 0;
    uint32_t z_item = 0;
    int32_t viewport_x = 0, viewport_y = 0, viewport_w = 0, viewport_h = 0;
    int32_t surface_w = 0, surface_h = 0;
    bool valid = false;
    // DB registers 0x8004, 0x8018, 0x8024, 0x8028 (destination), 0x802C,
    // 0x8044 (depth), 0x804C, then the depth clear and four colour clears.
    uint32_t surface[12] = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    uint64_t surface_generation = 1;
};

struct BridgeStats {
    uint64_t submitted = 0;
    uint64_t dropped = 0;
    uint64_t queue_full_drops = 0;
    uint64_t malformed = 0;
    uint64_t unsupported = 0;
    uint64_t draws = 0;
    uint64_t peak_queue = 0;
    uint64_t peak_bytes = 0;
    uint64_t peak_pump = 0;
    uint64_t flow_jumps = 0;
    uint64_t flow_pauses = 0;
    uint64_t flow_external = 0;
    uint64_t flow_refusals = 0;
    uint64_t flow_loops = 0;
    uint64_t span_evictions = 0;
    uint64_t fb_span_missing = 0;
};

// Adds one copied guest range to a snapshot (clamped to guest memory and to
// 0x400000 bytes; skipped when an earlier range already holds it), reusing
// a kept copy of the pool when one is given. Without hash the range's
// content hash is left 0 (not taken) for its reader to take if it needs it.
void snapshot_range(CltMemorySnapshot& snapshot, const uint8_t* memory, uint32_t memory_size, uint32_t address,
                    uint64_t length, CltSnapshotPool* pool = nullptr, bool hash = true);

// Pre-scan of a list (host-order words): follows register writes, texture
// loads, destination-blender source registers and jumps into other lists,
// snapshotting every guest range they name. `registers` is the calling
// thread's register shadow (16384 words).
void collect_texture_memory(const uint32_t* words, uint64_t count, const uint8_t* memory, uint32_t memory_size,
                            uint32_t list_address, std::vector<uint32_t>& registers, CltMemorySnapshot& snapshot,
                            CltSnapshotPool* pool = nullptr);

// Frame-buffer spans chained with the item's span: equal sizes laid out one
// buffer plus 2048 bytes apart, the requested one first.
void collect_display_span_chain(const std::vector<CltFbSpan>& spans, uint32_t item, std::vector<CltFbSpan>& chain);

// Copies the source image (a render target, or the presented image for 0)
// into one or two targets.
bool seed_video_overlay_targets(ICelBlitterBackend* backend, uint32_t source, uint32_t target_a, uint32_t target_b,
                                uint32_t* rgba, int width, int height);

bool bridge_trace_enabled();

class GuestCltBridge {
public:
    struct Submission {
        uint32_t io = 0;
        uint32_t command = 0;
        uint32_t options = 0;
        uint32_t list_address = 0;
        uint32_t guest_frame = 0;
        uint32_t ring_checksum = 0;
        uint64_t sequence = 0;
        std::vector<uint32_t> words;
        CltMemorySnapshot memory;
        BridgeGraphicsState state;
    };
    struct DisplaySelection {
        uint32_t guest_frame = 0;
        uint32_t target = 0;
        uint64_t fence = 0;
    };
    struct FramebufferRead {
        uint32_t address = 0;
        uint32_t guest_frame = 0;
        uint64_t fence = 0;
        BridgeGraphicsState state;
        std::vector<uint8_t> pixels;
        bool done = false;
        bool ok = false;
    };

    explicit GuestCltBridge(ICelBlitterBackend* backend);
    ~GuestCltBridge();
    GuestCltBridge(const GuestCltBridge&) = delete;
    GuestCltBridge& operator=(const GuestCltBridge&) = delete;

    // Guest side.
    void enqueue(uint32_t io, uint32_t command, uint32_t options, uint32_t list_address, uint32_t byte_count,
                 const void* list_bytes, const void* guest_memory, uint32_t guest_memory_size);
    void publish_display_target(uint32_t guest_frame, uint32_t target);
    void register_bitmap_buffer(uint32_t item, uint32_t address, uint32_t size);
    int read_framebuffer(uint32_t address, void* destination, uint32_t size);
    void update_graphics_state(uint32_t io, uint32_t command, uint32_t argument, uint32_t view_item,
                               uint32_t fb_item, uint32_t z_item, int32_t vp_x, int32_t vp_y, int32_t vp_w,
                               int32_t vp_h, int32_t surface_w, int32_t surface_h);
    void update_te_surface_state(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4, uint32_t w5,
                                 uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9, uint32_t w10, uint32_t w11);

    // Main side.
    void pump(uint32_t frame_limit, const char* reason);
    void pump_display_target_upto(uint32_t frame);
    bool has_pending_upto(uint32_t frame) const;
    bool has_display_target_upto(uint32_t frame, uint32_t* frame_out) const;
    uint32_t consume_display_target_upto(uint32_t frame, uint32_t* frame_out);
    bool inflight_lookahead_allowed(bool paced, bool overlay_active, uint32_t completed_frame,
                                    uint32_t current_frame) const;
    void host_frame_begin(uint32_t host_frame, bool clear);
    void host_frame_present(bool present);
    void service_framebuffer_reads();
    void retain_presented_frame() { interpreter_.retain_presented_frame(); }

    BridgeStats stats() const;
    BridgeGraphicsState graphics_state_for_testing() const;
    std::vector<CltFbSpan> spans_for_testing() const;
    size_t queued_for_testing() const;
    // The list address and word count of each queued submission, in order.
    std::vector<std::pair<uint32_t, size_t>> queued_lists_for_testing() const;
    bool read_pending_for_testing() const;
    GuestCltInterpreter& interpreter() { return interpreter_; }

    // Diagnostics forwarded to the interpreter.
    void dump_z_census() { interpreter_.dump_z_census(); }
    std::string diagnostic_snapshot() const { return interpreter_.diagnostic_snapshot(); }

    void detach();
    void release_resources();

private:
    // Waits on the condition variable until pred holds, handing the run
    // token back while blocked.
    template <class Pred>
    void guest_wait(std::unique_lock<std::mutex>& lock, Pred pred) {
        if (pred()) return;
        perf::Scope wait(perf::Phase::clt_queue_wait);
        while (!pred()) {
            lock.unlock();
            m2k_blocking_wait_begin();
            lock.lock();
            cv_.wait(lock, pred);
            lock.unlock();
            m2k_blocking_wait_end();
            lock.lock();
        }
    }
    void detach_steps();
    void after_execution_diagnostics(const Submission& sub, const CltExecResult& r);

    ICelBlitterBackend* backend_;
    std::shared_ptr<FramebufferRead> pending_read_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Submission> queue_;
    // Copies of executed lists, reused by the next submissions.
    CltSnapshotPool snapshot_pool_;
    uint64_t queued_bytes_ = 0;
    uint64_t sequence_ = 0;
    BridgeStats stats_;
    GuestCltInterpreter interpreter_;
    BridgeGraphicsState state_;
    std::deque<DisplaySelection> displays_;
    std::vector<CltFbSpan> spans_;
    bool attached_ = true;
    bool accepting_ = true;
    const char* pump_reason_ = "all";
    // Written by the main thread at frame start, read by guest threads in
    // their display-request traces.
    std::atomic<uint32_t> host_frame_{0};
    bool livery_frame_seen_ = false;
    uint32_t livery_frame_ = 0;
    struct FrameTrace {
        bool open = false;
        uint32_t host_frame = 0;
        bool clear = false;
        bool first_seen = false;
        uint64_t first_list = 0, last_list = 0;
        uint32_t lists = 0;
        uint64_t triangles = 0, substantial = 0;
    } frame_trace_;
};

}  // namespace tessel
