// The main thread's side of the bridge: the pump that runs queued lists in
// order up to a guest frame and never past a display or read fence, the
// display-selection queue, the per-host-frame trace and the video overlay
// seeding.
#include <algorithm>
#include <cstdio>

#include "base/perf.h"
#include "graphics/clt/bridge_diag.h"
#include "graphics/renderer_backend.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "base/env_switch.h"

namespace tessel {

namespace {

// Moves queued submissions out of the mutex-guarded queue into a local batch, replays them on the
// interpreter with the state each one carries, then folds the results into the statistics and
// diagnostics. The front display selection acts as a barrier: the pump runs work up to its fence,
// and consuming it lets a later pump go further. The queue, displays, spans and counters are
// touched under mutex_, but lists execute without it. The host frame is begun first, so that pumps
// are labelled with its number and add to its trace, and presenting prints and closes that trace.
bool frame_trace_enabled() { return TESSEL_LATCH(env::flag("M2_CLT_FRAME_TRACE")); }
bool persist_target_enabled() { return TESSEL_LATCH(env::flag("M2_CLT_PERSIST_TARGET")); }

// As a limit this switches the guest frame test off, leaving only the fences to stop the pump.
constexpr uint32_t kNoFrameLimit = 0xFFFFFFFFu;
constexpr uint32_t kMissingSpanLines = 16;
uint32_t g_missing_span_lines = 0;  // main thread only

}  // namespace

void GuestCltBridge::pump(uint32_t frame_limit, const char* reason) {
    const BridgeDiagSwitches& diag = bridge_diag_switches();
    const uint64_t t_start = diag.frame_timing ? clt_now_ns() : 0;
    // Kept in a member because the per-list trace reports it as the phase.
    pump_reason_ = reason ? reason : "all";
    // A host frame's tally is reported by the first pump of a different host frame, under the old
    // number. The seen flag marks the first pump, which has nothing to report and only clears the
    // tally.
    if (diag.livery_draw && (!livery_frame_seen_ || livery_frame_ != host_frame_)) {
        if (livery_frame_seen_) bridge_livery_frame(stderr, livery_frame_, clt_livery_tally());
        else clt_livery_tally() = CltLiveryTally{};
        livery_frame_seen_ = true;
        livery_frame_ = host_frame_;
    }
    interpreter_.set_host_frame(host_frame_);

    std::vector<Submission> batch;
    size_t skipped = 0;
    uint64_t t_lock = 0, t_locked = 0;
    {
        if (diag.frame_timing) t_lock = clt_now_ns();
        perf::TimedMutexLock g(mutex_);
        if (diag.frame_timing) t_locked = clt_now_ns();
        // The largest value means no fence. Otherwise the nearer of the front display and an
        // unfinished read wins: with a display fence of 12 and a read fence of 9, sequence 9 still
        // runs and 10 stays queued.
        uint64_t fence = UINT64_MAX;
        if (!displays_.empty()) fence = displays_.front().fence;
        if (pending_read_ && !pending_read_->done) fence = std::min(fence, pending_read_->fence);
        while (!queue_.empty()) {
            const Submission& front = queue_.front();
            if (front.sequence > fence) break;
            // Stops at the first submission beyond the limit instead of searching past it, so
            // submission order holds even if a later one belongs to an earlier frame.
            if (frame_limit != kNoFrameLimit && front.guest_frame > frame_limit) {
                if (diag.frame_timing)
                    for (const Submission& q : queue_) {
                        // Counts only the unbroken run at the head that the limit holds back: with
                        // limit 5 and queued frames 6, 7, 5, 8 the count is 2.
                        if (q.guest_frame <= frame_limit) break;
                        skipped += 1;
                    }
                break;
            }
            // Four bytes a word. The minimum stops the unsigned total from wrapping below zero,
            // and the size is read before the move below empties the element that front refers to.
            queued_bytes_ -= std::min<uint64_t>(queued_bytes_, 4 * front.words.size());
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
        }
        stats_.peak_pump = std::max<uint64_t>(stats_.peak_pump, batch.size());

        std::vector<CltFbSpan> spans;
        // Spans are gathered once, from the bridge's current framebuffer item, and serve the whole
        // batch rather than being chosen per list.
        collect_display_span_chain(spans_, state_.fb_item, spans);
        if (spans.empty() && state_.fb_item != 0) {
            stats_.fb_span_missing += 1;
            // Only the printed lines are capped; the statistic above keeps counting.
            if (g_missing_span_lines < kMissingSpanLines) {
                g_missing_span_lines += 1;
                std::fprintf(stderr,
                             "[dbsrc-fb] framebuffer item=%#x has no recorded span; DB-source reads fall back to "
                             "guest RAM\n",
                             state_.fb_item);
            }
        }
        for (const auto& s : spans_) {
            // A full-size 16-bit buffer gets in only through the display chain above; spans of
            // other sizes are added here.
            if (s.size == kFb16Bytes) continue;
            // The search includes spans added by this loop, so an item listed twice contributes
            // only its first eligible span.
            if (std::any_of(spans.begin(), spans.end(), [&](const CltFbSpan& c) { return c.item == s.item; }))
                continue;
            spans.push_back(s);
        }
        interpreter_.set_fb_spans(spans);
    }
    // Signalled after the lock is released, so a woken waiter can take it. The queue and its byte
    // count have shrunk by now, but the batch has not run yet.
    cv_.notify_all();
    perf::add_counter(perf::Counter::snapshot_objects_destroyed, batch.size());

    uint64_t exec_ns = 0, exec_max_ns = 0, words_run = 0;
    const uint64_t render_before = diag.frame_timing ? perf::phase_total_ns(perf::Phase::renderer_work) : 0;
    for (const Submission& sub : batch) {
        const BridgeGraphicsState& st = sub.state;
        // Each submission brings its own surfaces and viewport, since state_ may already describe
        // later work. They are set before the clears and the execution that depend on them.
        interpreter_.set_te_surface_state(st.surface[0], st.surface[1], st.surface[2], st.surface[3], st.surface[4],
                                          st.surface[5], st.surface[6], st.surface[7], st.surface[8], st.surface[9],
                                          st.surface[10], st.surface[11], st.surface_generation);
        interpreter_.set_viewport(st.viewport_x, st.viewport_y, st.viewport_w, st.viewport_h, st.valid, st.surface_w,
                                  st.surface_h);
        if (sub.command == kTeExecuteList) {
            if ((sub.options & 2u) && st.surface[5] != 0) interpreter_.clear_z_buffer();
            else if ((sub.options & 1u) && st.surface[3] != 0) interpreter_.clear_color_buffer();
        }
        // An empty list has still had its surface state and any clear applied; it only skips
        // execution and the per-list counts.
        if (sub.words.empty()) continue;
        const uint64_t t_exec = diag.frame_timing ? clt_now_ns() : 0;
        CltExecResult r;
        {
            perf::Scope interpret(perf::Phase::clt_interpretation);
            r = interpreter_.execute(sub.words.data(), sub.words.size(), &sub.memory, sub.list_address);
        }
        if (diag.frame_timing) {
            const uint64_t d = clt_now_ns() - t_exec;
            exec_ns += d;
            exec_max_ns = std::max(exec_max_ns, d);
            words_run += sub.words.size();
        }
        // Must follow this list's execution directly, because the diagnostics read the
        // interpreter's registers as the list left them.
        if (diag.ring_audit || diag.xact || diag.trace || diag.draw_diag || diag.livery_list || diag.livery_draw)
            after_execution_diagnostics(sub, r);
        if (frame_trace_.open) {
            if (!frame_trace_.first_seen) {
                frame_trace_.first_seen = true;
                frame_trace_.first_list = r.list_number;
            }
            frame_trace_.last_list = r.list_number;
            frame_trace_.lists += 1;
            frame_trace_.triangles += r.triangles;
            frame_trace_.substantial += r.substantial;
        }
        perf::TimedMutexLock g(mutex_);
        // The lock is retaken just for the counters. A malformed list still adds whatever draws
        // and flow events its result reports.
        if (!r.ok) stats_.malformed += 1;
        stats_.unsupported += r.unsupported;
        stats_.draws += r.draws;
        stats_.flow_jumps += r.flow_jumps;
        stats_.flow_pauses += r.flow_pauses;
        stats_.flow_external += r.flow_external;
        stats_.flow_refusals += r.flow_refusals;
        stats_.flow_loops += r.flow_loops;
    }
    // The executed lists' copies serve the next submissions.
    for (Submission& sub : batch) snapshot_pool_.give(std::move(sub.memory));
    // A pump without a frame limit that found nothing to run stays silent; a limited one reports
    // even an empty batch, which shows what was skipped.
    if (diag.frame_timing && (!batch.empty() || frame_limit != kNoFrameLimit)) {
        PumpTiming t;
        const uint64_t t_end = clt_now_ns();
        t.host = host_frame_;
        t.lists = batch.size();
        t.words = static_cast<uint32_t>(words_run);
        t.execute_ns = exec_ns;
        t.execute_max_ns = exec_max_ns;
        // The phase total is cumulative, so the difference from the earlier reading is this pump's
        // share.
        t.render_ns = perf::phase_total_ns(perf::Phase::renderer_work) - render_before;
        t.mmdma_hits = g_mmdma_cache_hits;
        t.mmdma_misses = g_mmdma_cache_misses;
        t.pre_ns = t_lock - t_start;
        t.lock_ns = t_locked - t_lock;
        // Everything after the lock was obtained except execution, including building the batch.
        // With start 0, lock requested at 10, obtained at 30, 400 executing and end 500, the parts
        // are 10, 20, 400 and 70.
        t.post_ns = t_end - t_locked - exec_ns;
        t.skipped = skipped;
        t.total_ns = t_end - t_start;
        bridge_pump_timing(stderr, diag, bridge_diag_counters(), t);
    }
}

void GuestCltBridge::after_execution_diagnostics(const Submission& sub, const CltExecResult& r) {
    const BridgeDiagSwitches& diag = bridge_diag_switches();
    BridgeDiagCounters& c = bridge_diag_counters();
    const uint32_t* words = sub.words.data();
    const size_t n = sub.words.size();
    if (sub.io == 0 && sub.command == kTeExecuteList)
        bridge_ring_consumer(stderr, diag, c, host_frame_, r.list_number, sub.list_address, 4 * n, sub.ring_checksum);
    if (diag.xact) {
        const std::vector<uint32_t>& regs = interpreter_.registers();
        // Registers are addressed in bytes but stored as words, so 0x10C reads index 0x43. An
        // address beyond the register file reads as zero.
        auto reg = [&regs](uint32_t a) { return (a >> 2) < regs.size() ? regs[a >> 2] : 0u; };
        XactCltFields f;
        f.host = host_frame_;
        f.phase = pump_reason_;
        f.seq = r.list_number;
        f.frame = sub.guest_frame;
        f.cmd = sub.command;
        f.dest = sub.state.surface[3];
        f.z = sub.state.surface[5];
        f.dest_w = r.dest_changes;
        f.dest_wv = r.last_dest;
        f.dbsrc = reg(te::DBSRCBASEADDR);
        f.dbstride = reg(te::DBSRCXSTRIDE) & 0x7FFu;
        f.dbuser = reg(te::DBUSERCONTROL);
        f.clear_z = sub.command == kTeExecuteList && (sub.options & 2u) && sub.state.surface[5] != 0;
        f.clear_fb = sub.command == kTeExecuteList && (sub.options & 1u) && sub.state.surface[3] != 0;
        f.words = n;
        f.tri = r.triangles;
        f.ok = r.ok ? 1 : 0;
        // These two are read at trace time, so they can differ from the submission's own guest
        // frame above.
        f.bound_e = m2_guest_frame_pacing_completed();
        f.cur_e = m2_guest_current_frame_c();
        bridge_trace_xact_clt(stderr, diag, c, f);
    }
    bridge_trace_execution(stderr, diag, c, sub.io, sub.command, sub.list_address, r, words, n);
    bridge_clt_list(stderr, diag, c, clt_guest_frames_started(), r, words, n);
    if (diag.livery_list || diag.livery_draw) {
        LiveryListValues v;
        v.mmdma_src = static_cast<int>(interpreter_.register_value(te::TXTLDSRCADDR));
        v.mmdma_count = static_cast<int>(interpreter_.register_value(te::TXTCOUNT));
        const uint32_t pip = interpreter_.register_value(te::TXTPIPCNTL);
        // Two three-bit fields, at bits 8 to 10 and 11 to 13: a register value of 0x1A00 gives
        // source 2 and destination 3.
        v.pip_src = static_cast<int>((pip >> 8) & 7u);
        v.pip_dest = static_cast<int>((pip >> 11) & 7u);
        v.pip_load = static_cast<int>(interpreter_.register_value(te::TXTLDCNTL));
        bridge_livery_list(stderr, diag, c, host_frame_, sub.io, sub.command, sub.list_address, r, words, n, v);
    }
}

// Limits the pump to the front selection's own frame, not the caller's: asked for 9 with a
// selection for 7, it pumps to 7. The frame is copied out so the lock can be dropped before pump
// takes it. The selection stays queued until consumed.
void GuestCltBridge::pump_display_target_upto(uint32_t frame) {
    uint32_t front_frame = 0;
    {
        perf::TimedMutexLock g(mutex_);
        if (displays_.empty() || displays_.front().guest_frame > frame) return;
        front_frame = displays_.front().guest_frame;
    }
    pump(front_frame, "display");
}

// Searches the whole queue and ignores fences, so a true answer does not promise that the next
// pump can reach that submission.
bool GuestCltBridge::has_pending_upto(uint32_t frame) const {
    perf::TimedMutexLock g(mutex_);
    return std::any_of(queue_.begin(), queue_.end(), [frame](const Submission& s) { return s.guest_frame <= frame; });
}

// Looks at the front selection only and leaves it queued. The output frame is zero when the answer
// is false.
bool GuestCltBridge::has_display_target_upto(uint32_t frame, uint32_t* frame_out) const {
    if (frame_out) *frame_out = 0;
    perf::TimedMutexLock g(mutex_);
    if (displays_.empty() || displays_.front().guest_frame > frame) return false;
    if (frame_out) *frame_out = displays_.front().guest_frame;
    return true;
}

// Popping the selection also removes its fence, so pump its work first if the target must be
// complete. Zero means no selection was due.
uint32_t GuestCltBridge::consume_display_target_upto(uint32_t frame, uint32_t* frame_out) {
    if (frame_out) *frame_out = 0;
    perf::TimedMutexLock g(mutex_);
    if (displays_.empty() || displays_.front().guest_frame > frame) return 0;
    const DisplaySelection d = displays_.front();
    displays_.pop_front();
    if (frame_out) *frame_out = d.guest_frame;
    return d.target;
}

// Allowed only when paced, with the completed frame behind the current one and work queued:
// completed 7 and current 8 needs a submission for frame 8 or earlier. The unnamed flag has no
// effect.
bool GuestCltBridge::inflight_lookahead_allowed(bool paced, bool, uint32_t completed_frame,
                                                uint32_t current_frame) const {
    if (!paced || completed_frame >= current_frame) return false;
    return has_pending_upto(current_frame);
}

void GuestCltBridge::host_frame_begin(uint32_t host_frame, bool clear) {
    host_frame_ = host_frame;
    // The host frame number is stored before this test because pump uses it even with tracing off.
    if (!frame_trace_enabled()) return;
    frame_trace_ = FrameTrace{};
    frame_trace_.open = true;
    frame_trace_.host_frame = host_frame;
    // Only recorded for the trace line; with persistence on, a requested clear shows for host
    // frame 0 alone.
    frame_trace_.clear = clear && (!persist_target_enabled() || host_frame == 0);
}

void GuestCltBridge::host_frame_present(bool present) {
    // Also makes a second present in the same host frame print nothing.
    if (!frame_trace_.open) return;
    std::fprintf(stderr,
                 "[clt-frame] host=%u first_list=%llu last_list=%llu lists=%u triangles=%llu substantial=%llu "
                 "clear=%d present=%d\n",
                 frame_trace_.host_frame, static_cast<unsigned long long>(frame_trace_.first_list),
                 static_cast<unsigned long long>(frame_trace_.last_list), frame_trace_.lists,
                 static_cast<unsigned long long>(frame_trace_.triangles),
                 static_cast<unsigned long long>(frame_trace_.substantial), frame_trace_.clear ? 1 : 0,
                 present ? 1 : 0);
    frame_trace_.open = false;
}

// Copies one image into both overlay targets: the given source target, or the presented picture
// when source is 0. The caller's buffer carries the pixels between grab and upload. False means no
// target was uploaded to.
bool seed_video_overlay_targets(ICelBlitterBackend* backend, uint32_t source, uint32_t target_a, uint32_t target_b,
                                uint32_t* rgba, int width, int height) {
    if (!backend || target_a == 0 || target_b == 0 || !rgba || width < 1 || height < 1) return false;
    bool grabbed;
    if (source != 0)
        grabbed = backend_overrides(backend, BackendSlot::grab_clt_target_rgba) &&
                  backend->grab_clt_target_rgba(source, rgba, width, height);
    else
        grabbed = backend_overrides(backend, BackendSlot::grab_presented_rgba) &&
                  backend->grab_presented_rgba(rgba, width, height);
    if (!grabbed) return false;
    backend->clt_target_upload_rgba(target_a, rgba, width, height);
    // When both names are the same target, one upload is enough.
    if (target_b != target_a) backend->clt_target_upload_rgba(target_b, rgba, width, height);
    return true;
}

}  // namespace tessel
