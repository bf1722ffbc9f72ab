// The main thread's side of the bridge: the pump that runs queued lists in
// order up to a guest frame and never past a display or read fence, the
// display-selection queue, the per-host-frame trace and the video overlay
// seeding.
#include <algorithm>
#include <cstdio>

#include "graphics/clt_backend_defaults.h"
#include "graphics/guest_clt_bridge.h"
#include "host/env_switch.h"

namespace tessel {

namespace {

// Lists leave the shared queue in a batch under the mutex and then run on the interpreter with the
// mutex released, each with the graphics state stored in its own submission. A pending display
// selection or unfinished read limits how far a batch may reach, so a caller pumps up to the front
// selection first and then consumes it, which moves the limit on. The trace gathers totals only
// between the begin and present calls of a host frame.
bool frame_trace_enabled() { return TESSEL_LATCH(env::flag("M2_CLT_FRAME_TRACE")); }
bool persist_target_enabled() { return TESSEL_LATCH(env::flag("M2_CLT_PERSIST_TARGET")); }

constexpr uint32_t kNoFrameLimit = 0xFFFFFFFFu;
constexpr uint32_t kMissingSpanLines = 16;
// Caps the log at 16 lines per process, while the fb_span_missing statistic goes on counting.
uint32_t g_missing_span_lines = 0;  // main thread only

}  // namespace

// Takes the runnable front of the queue in one locked step, then executes it unlocked. A list
// newer than the frame limit or past the fence ends the batch even if later entries would qualify,
// because lists must run in queue order.
void GuestCltBridge::pump(uint32_t frame_limit, const char* reason) {
    pump_reason_ = reason ? reason : "all";
    interpreter_.set_host_frame(host_frame_);

    std::vector<Submission> batch;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // UINT64_MAX means no fence. The lower of the two fences wins and is itself included: with
        // a display fence of 12 and an unfinished read at 9, sequences up to 9 run and 10 stays
        // queued.
        uint64_t fence = UINT64_MAX;
        if (!displays_.empty()) fence = displays_.front().fence;
        if (pending_read_ && !pending_read_->done) fence = std::min(fence, pending_read_->fence);
        while (!queue_.empty()) {
            const Submission& front = queue_.front();
            if (front.sequence > fence) break;
            if (frame_limit != kNoFrameLimit && front.guest_frame > frame_limit) break;
            // Must come before the move below, which may empty front.words. The min keeps the
            // unsigned byte count from wrapping below zero.
            queued_bytes_ -= std::min<uint64_t>(queued_bytes_, 4 * front.words.size());
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        stats_.peak_pump = std::max<uint64_t>(stats_.peak_pump, batch.size());

        std::vector<CltFbSpan> spans;
        collect_display_span_chain(spans_, state_.fb_item, spans);
        if (spans.empty() && state_.fb_item != 0) {
            stats_.fb_span_missing += 1;
            if (g_missing_span_lines < kMissingSpanLines) {
                g_missing_span_lines += 1;
                std::fprintf(stderr,
                             "[dbsrc-fb] framebuffer item=%#x has no recorded span; DB-source reads fall back to "
                             "guest RAM\n",
                             state_.fb_item);
            }
        }
        // The display chain's spans stay first in the list. Other recorded spans follow, except
        // those of kFb16Bytes size and those whose item is already present.
        for (const auto& s : spans_) {
            if (s.size == kFb16Bytes) continue;
            if (std::any_of(spans.begin(), spans.end(), [&](const CltFbSpan& c) { return c.item == s.item; }))
                continue;
            spans.push_back(s);
        }
        interpreter_.set_fb_spans(spans);
    }
    // Waiters wake once the queue has been shortened, before the batch has executed, so a wake-up
    // does not mean that the lists are finished.
    cv_.notify_all();

    for (const Submission& sub : batch) {
        const BridgeGraphicsState& st = sub.state;
        interpreter_.set_te_surface_state(st.surface[0], st.surface[1], st.surface[2], st.surface[3], st.surface[4],
                                          st.surface[5], st.surface[6], st.surface[7], st.surface[8], st.surface[9],
                                          st.surface[10], st.surface[11], st.surface_generation);
        interpreter_.set_viewport(st.viewport_x, st.viewport_y, st.viewport_w, st.viewport_h, st.valid, st.surface_w,
                                  st.surface_h);
        if (sub.command == kTeExecuteList) {
            if ((sub.options & 2u) && st.surface[5] != 0) interpreter_.clear_z_buffer();
            else if ((sub.options & 1u) && st.surface[3] != 0) interpreter_.clear_color_buffer();
        }
        // Tested only after the state and clear steps, so a submission without words still sets
        // the surface and viewport and can still clear a buffer.
        if (sub.words.empty()) continue;
        const CltExecResult r = interpreter_.execute(sub.words.data(), sub.words.size(), &sub.memory,
                                                     sub.list_address);
        if (frame_trace_.open) {
            // A separate flag marks the first list, so a list number of 0 is recorded like any
            // other.
            if (!frame_trace_.first_seen) {
                frame_trace_.first_seen = true;
                frame_trace_.first_list = r.list_number;
            }
            frame_trace_.last_list = r.list_number;
            frame_trace_.lists += 1;
            frame_trace_.triangles += r.triangles;
            frame_trace_.substantial += r.substantial;
        }
        // Locked again for each list's results, so the mutex is never held while the interpreter
        // executes.
        std::lock_guard<std::mutex> g(mutex_);
        if (!r.ok) stats_.malformed += 1;
        stats_.unsupported += r.unsupported;
        stats_.draws += r.draws;
        stats_.flow_jumps += r.flow_jumps;
        stats_.flow_pauses += r.flow_pauses;
        stats_.flow_external += r.flow_external;
        stats_.flow_refusals += r.flow_refusals;
        stats_.flow_loops += r.flow_loops;
    }
}

// Pumps to the front selection's own frame, not to the argument: with a selection for frame 7 and
// frame = 9, the limit is 7. The lock must be released before pump(), which takes the same
// non-recursive mutex.
void GuestCltBridge::pump_display_target_upto(uint32_t frame) {
    uint32_t front_frame = 0;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (displays_.empty() || displays_.front().guest_frame > frame) return;
        front_frame = displays_.front().guest_frame;
    }
    pump(front_frame, "display");
}

// Searches the whole queue and ignores fences, so true does not promise that a pump will run
// anything.
bool GuestCltBridge::has_pending_upto(uint32_t frame) const {
    std::lock_guard<std::mutex> g(mutex_);
    return std::any_of(queue_.begin(), queue_.end(), [frame](const Submission& s) { return s.guest_frame <= frame; });
}

bool GuestCltBridge::has_display_target_upto(uint32_t frame, uint32_t* frame_out) const {
    if (frame_out) *frame_out = 0;
    std::lock_guard<std::mutex> g(mutex_);
    if (displays_.empty() || displays_.front().guest_frame > frame) return false;
    if (frame_out) *frame_out = displays_.front().guest_frame;
    return true;
}

// Removing the front selection also removes its fence, so lists queued behind it become eligible
// in the next pump. Pump up to the selection before calling this. Returns 0, with *frame_out at 0,
// when no selection is due.
uint32_t GuestCltBridge::consume_display_target_upto(uint32_t frame, uint32_t* frame_out) {
    if (frame_out) *frame_out = 0;
    std::lock_guard<std::mutex> g(mutex_);
    if (displays_.empty() || displays_.front().guest_frame > frame) return 0;
    const DisplaySelection d = displays_.front();
    displays_.pop_front();
    if (frame_out) *frame_out = d.guest_frame;
    return d.target;
}

// The second flag is ignored. A completed_frame of 0xFFFFFFFF refuses lookahead for every
// current_frame.
bool GuestCltBridge::inflight_lookahead_allowed(bool paced, bool, uint32_t completed_frame,
                                                uint32_t current_frame) const {
    if (!paced || completed_frame >= current_frame) return false;
    return has_pending_upto(current_frame);
}

void GuestCltBridge::host_frame_begin(uint32_t host_frame, bool clear) {
    // Stored even when tracing is off, because pump() hands it to the interpreter.
    host_frame_ = host_frame;
    if (!frame_trace_enabled()) return;
    frame_trace_ = FrameTrace{};
    frame_trace_.open = true;
    frame_trace_.host_frame = host_frame;
    // With persistent targets enabled, a clear is recorded for host frame 0 only.
    frame_trace_.clear = clear && (!persist_target_enabled() || host_frame == 0);
}

void GuestCltBridge::host_frame_present(bool present) {
    if (!frame_trace_.open) return;
    std::fprintf(stderr,
                 "[clt-frame] host=%u first_list=%llu last_list=%llu lists=%u triangles=%llu substantial=%llu "
                 "clear=%d present=%d\n",
                 frame_trace_.host_frame, static_cast<unsigned long long>(frame_trace_.first_list),
                 static_cast<unsigned long long>(frame_trace_.last_list), frame_trace_.lists,
                 static_cast<unsigned long long>(frame_trace_.triangles),
                 static_cast<unsigned long long>(frame_trace_.substantial), frame_trace_.clear ? 1 : 0,
                 present ? 1 : 0);
    // Closing the trace stops pump() from adding to it and makes a repeated present call do
    // nothing until the next begin.
    frame_trace_.open = false;
}

// Copies one image into both overlay targets through the caller's rgba buffer, which must hold
// width x height pixels. A source of 0 selects the presented picture instead of a target. If the
// grab fails, neither target is uploaded to.
bool seed_video_overlay_targets(ICelBlitterBackend* backend, uint32_t source, uint32_t target_a, uint32_t target_b,
                                uint32_t* rgba, int width, int height) {
    if (!backend || target_a == 0 || target_b == 0 || !rgba || width < 1 || height < 1) return false;
    bool grabbed;
    if (source != 0)
        grabbed = TESSEL_BACKEND_OVERRIDES(backend, grab_clt_target_rgba) &&
                  backend->grab_clt_target_rgba(source, rgba, width, height);
    else
        grabbed = TESSEL_BACKEND_OVERRIDES(backend, grab_presented_rgba) &&
                  backend->grab_presented_rgba(rgba, width, height);
    if (!grabbed) return false;
    backend->clt_target_upload_rgba(target_a, rgba, width, height);
    // When both targets are the same, one upload is enough.
    if (target_b != target_a) backend->clt_target_upload_rgba(target_b, rgba, width, height);
    return true;
}

}  // namespace tessel
