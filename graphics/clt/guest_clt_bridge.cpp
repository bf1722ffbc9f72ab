// The bridge object: lifecycle, the entry points that guest threads call, the
// graphics state, list submission with back-pressure and display requests.
#include "base/perf.h"
#include "graphics/clt/guest_clt_bridge.h"

#include <algorithm>
#include <cstring>

#include "graphics/clt/bridge_diag.h"
#include "base/env_switch.h"
#include "base/fnv_hash.h"

namespace tessel {

namespace {

// Returns a reference so that the constructor and detach_steps can assign the pointer. Each read
// or write of it happens under active_bridge_mutex.
GuestCltBridge*& active_bridge() {
    static GuestCltBridge* bridge = nullptr;
    return bridge;
}

std::mutex& active_bridge_mutex() {
    static std::mutex* m = new std::mutex;  // never destroyed: entry points may run during exit
    return *m;
}

// Holds the active-bridge mutex. A guest thread that has to wait for it (a
// thread blocked inside the bridge holds it) hands the kernel's run token back
// meanwhile and never waits for the token while holding the mutex.
class ActiveBridgeLock {
public:
    ActiveBridgeLock() {
        std::mutex& m = active_bridge_mutex();
        // The mutex is released again before m2k_blocking_wait_end, because that call may wait for
        // the run token. Another thread can take the mutex in that gap, so the loop goes back to
        // try_lock and leaves only when it succeeds.
        while (!m.try_lock()) {
            m2k_blocking_wait_begin();
            m.lock();
            m.unlock();
            m2k_blocking_wait_end();
        }
    }
    ~ActiveBridgeLock() { active_bridge_mutex().unlock(); }
    ActiveBridgeLock(const ActiveBridgeLock&) = delete;
    ActiveBridgeLock& operator=(const ActiveBridgeLock&) = delete;
};

bool ring_audit_enabled() { return TESSEL_LATCH(env::flag("M2_TE_RING_AUDIT")); }

}  // namespace

// The variable is read once, at the first call, so later changes have no effect. The first
// character decides, apart from the exact word "full": "yes" and "1" switch tracing on, "true" and
// "on" do not.
bool bridge_trace_enabled() {
    static const bool on = [] {
        const char* v = env::raw("M2_CLT_BRIDGE_TRACE");
        if (!v) return false;
        return v[0] == 'y' || v[0] == 'Y' || v[0] == '1' || std::strcmp(v, "full") == 0;
    }();
    return on;
}

// Makes this the bridge that the entry points use, replacing one registered earlier. Registration
// comes in the body, after the members are built, since a guest thread may call in as soon as the
// mutex is free.
GuestCltBridge::GuestCltBridge(ICelBlitterBackend* backend) : backend_(backend), interpreter_(backend) {
    std::lock_guard<std::mutex> g(active_bridge_mutex());
    active_bridge() = this;
}

// Detaching comes first: once it returns, no entry point is still inside this object or can find
// it, and the containers can be emptied.
GuestCltBridge::~GuestCltBridge() {
    detach_steps();
    perf::TimedMutexLock g(mutex_);
    queue_.clear();
    displays_.clear();
    spans_.clear();
    pending_read_.reset();
}

// The order of steps matters. An entry point holds the active-bridge mutex for its whole call,
// even while enqueue waits for queue space, so attached_ is cleared and the waiter woken before
// that mutex is taken; the other way round would deadlock. mutex_ is released in between because
// entry points take the two locks in the opposite order. A second call is harmless, so detach
// followed by the destructor works.
void GuestCltBridge::detach_steps() {
    {
        perf::TimedMutexLock g(mutex_);
        attached_ = false;
    }
    cv_.notify_all();
    {
        std::lock_guard<std::mutex> g(active_bridge_mutex());
        // A newer bridge may have registered itself since; its pointer must stay.
        if (active_bridge() == this) active_bridge() = nullptr;
    }
    {
        perf::TimedMutexLock g(mutex_);
        accepting_ = false;
    }
    cv_.notify_all();
}

void GuestCltBridge::detach() { detach_steps(); }

void GuestCltBridge::release_resources() {
    interpreter_.release_armed_decodes();
    interpreter_.release_texture();
    interpreter_.free_texture_entry(interpreter_.db_source_texture());
    // Declared outside the locked block so that the dropped submissions, with their words and
    // memory copies, are freed after mutex_ is released.
    std::deque<Submission> dropped;
    {
        perf::TimedMutexLock g(mutex_);
        // The queue is emptied only after detaching; a bridge that still accepts lists keeps its
        // queue, though the interpreter's resources above are already released.
        if (accepting_) return;
        dropped.swap(queue_);
        queued_bytes_ = 0;
    }
}

BridgeStats GuestCltBridge::stats() const {
    perf::TimedMutexLock g(mutex_);
    return stats_;
}

BridgeGraphicsState GuestCltBridge::graphics_state_for_testing() const {
    perf::TimedMutexLock g(mutex_);
    return state_;
}

std::vector<CltFbSpan> GuestCltBridge::spans_for_testing() const {
    perf::TimedMutexLock g(mutex_);
    return spans_;
}

size_t GuestCltBridge::queued_for_testing() const {
    perf::TimedMutexLock g(mutex_);
    return queue_.size();
}

std::vector<std::pair<uint32_t, size_t>> GuestCltBridge::queued_lists_for_testing() const {
    perf::TimedMutexLock g(mutex_);
    std::vector<std::pair<uint32_t, size_t>> out;
    for (const Submission& s : queue_) out.emplace_back(s.list_address, s.words.size());
    return out;
}

bool GuestCltBridge::read_pending_for_testing() const {
    perf::TimedMutexLock g(mutex_);
    return pending_read_ != nullptr;
}

// Stores the state that enqueue copies into each later submission. The first three arguments are
// ignored.
void GuestCltBridge::update_graphics_state(uint32_t, uint32_t, uint32_t, uint32_t view_item, uint32_t fb_item,
                                           uint32_t z_item, int32_t vp_x, int32_t vp_y, int32_t vp_w, int32_t vp_h,
                                           int32_t surface_w, int32_t surface_h) {
    perf::TimedMutexLock g(mutex_);
    state_.view_item = view_item;
    state_.fb_item = fb_item;
    state_.z_item = z_item;
    state_.viewport_x = vp_x;
    state_.viewport_y = vp_y;
    state_.viewport_w = vp_w;
    state_.viewport_h = vp_h;
    state_.surface_w = surface_w;
    state_.surface_h = surface_h;
    // z_item does not count: a state without a depth item is still valid.
    state_.valid = view_item != 0 && fb_item != 0 && vp_w > 0 && vp_h > 0 && surface_w > 0 && surface_h > 0;
}

void GuestCltBridge::update_te_surface_state(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                                             uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9,
                                             uint32_t w10, uint32_t w11) {
    perf::TimedMutexLock g(mutex_);
    const uint32_t words[12] = {w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11};
    std::copy(std::begin(words), std::end(words), state_.surface);
    // Advances on every call, even when the twelve words are the same as before.
    state_.surface_generation += 1;
}

// Runs on the calling guest thread. The list and the memory it reads are copied before mutex_ is
// taken, so the long copies do not hold up other users of the bridge; then the state is added, and
// the call blocks while the queue is full. A rejected list is counted in stats_.dropped.
void GuestCltBridge::enqueue(uint32_t io, uint32_t command, uint32_t options, uint32_t list_address,
                             uint32_t byte_count, const void* list_bytes, const void* guest_memory,
                             uint32_t guest_memory_size) {
    auto drop = [this] {
        perf::TimedMutexLock g(mutex_);
        stats_.dropped += 1;
    };
    // An empty execute command passes only if one of the low two option bits is set, and is queued
    // without words. Anything else needs a non-null list of whole words: 8 bytes make two words, 6
    // bytes are dropped.
    if (byte_count == 0 && command == kTeExecuteList) {
        if ((options & 3u) == 0) return drop();
    } else if (!list_bytes || byte_count == 0 || (byte_count & 3u) != 0 ||
               (command == kTeExecuteList && (list_address & 3u) != 0) || byte_count > kMaxListBytes) {
        return drop();
    }

    Submission sub;
    sub.io = io;
    sub.command = command;
    sub.options = options;
    sub.list_address = list_address;
    sub.guest_frame = m2_guest_current_frame_c();
    const auto* bytes = static_cast<const uint8_t*>(list_bytes);
    if (ring_audit_enabled() && io == 0 && command == kTeExecuteList) {
        sub.ring_checksum = fnv1a32(bytes, byte_count);
    }
    {
        perf::Scope copy(perf::Phase::guest_payload_copy);
        sub.words.resize(byte_count / 4);
        for (size_t i = 0; i < sub.words.size(); ++i) {
            const uint8_t* p = bytes + 4 * i;
            // Guest words are big-endian: bytes 12 34 56 78 become 0x12345678 on any host, and
            // list_bytes needs no alignment.
            sub.words[i] = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
        }
    }
    perf::add_bytes(perf::Phase::guest_payload_copy, byte_count);
    perf::add_counter(perf::Counter::clt_payload_bytes, byte_count);
    if (!sub.words.empty() && guest_memory && guest_memory_size != 0) {
        perf::Scope snap(perf::Phase::texture_snapshot_copy);
        // Zeroed once per thread and not reset here between lists.
        thread_local std::vector<uint32_t> collection_registers(te::kRegisterWords, 0);
        collect_texture_memory(sub.words.data(), sub.words.size(), static_cast<const uint8_t*>(guest_memory),
                               guest_memory_size, list_address, collection_registers, sub.memory, &snapshot_pool_);
    }

    perf::TimedMutexLock lock(mutex_);
    // Counts the drop directly, because the drop lambda would lock mutex_, which is already held
    // here.
    if (!attached_ || !accepting_) {
        stats_.dropped += 1;
        return;
    }
    if (const uint32_t cells = clt_z_cell_probe::dump_word_count(); cells != 0 && !sub.words.empty() &&
        guest_memory) {
        const uint64_t length = bridge_depth_census_length(cells, state_.surface[5], state_.surface[4]);
        if (length != 0)
            snapshot_range(sub.memory, static_cast<const uint8_t*>(guest_memory), guest_memory_size,
                           state_.surface[5], length, &snapshot_pool_);
    }
    // A copy, so later state calls affect only later lists.
    sub.state = state_;
    // Detaching also ends the wait, so the flags must be checked again afterwards; a list caught
    // by it is dropped even if there is room.
    guest_wait(lock, [this] { return queue_.size() < kBridgeQueueLimit || !attached_ || !accepting_; });
    if (!attached_ || !accepting_) {
        stats_.dropped += 1;
        return;
    }
    if (bridge_trace_enabled())
        bridge_trace_submission(stderr, bridge_diag_switches(), bridge_diag_counters(), io, command, list_address,
                                byte_count, sub.words.data(), sub.words.size(), sub.memory.ranges.size());
    // Numbered under the same lock as the push, so queue order and sequence order agree, and
    // dropped lists use no number.
    sequence_ += 1;
    sub.sequence = sequence_;
    queue_.push_back(std::move(sub));
    perf::add_counter(perf::Counter::snapshot_objects_created, 1);
    stats_.submitted += 1;
    queued_bytes_ += byte_count;
    stats_.peak_queue = std::max<uint64_t>(stats_.peak_queue, queue_.size());
    stats_.peak_bytes = std::max(stats_.peak_bytes, queued_bytes_);
}

void GuestCltBridge::publish_display_target(uint32_t guest_frame, uint32_t target) {
    if (target == 0) return;
    perf::TimedMutexLock g(mutex_);
    // Records the last accepted list's number, which places the request among the lists: after
    // list 8 is queued, a display request carries 8.
    displays_.push_back({guest_frame, target, sequence_});
    if (bridge_diag_switches().xact)
        bridge_trace_xact_display(stderr, bridge_diag_switches(), bridge_diag_counters(), host_frame_, guest_frame,
                                  target);
}

}  // namespace tessel

// ---------------------------------------------------------------------------
// Entry points.

using tessel::ActiveBridgeLock;

extern "C" void m2_guest_graphics_state_c(uint32_t io, uint32_t command, uint32_t argument, uint32_t view_item,
                                          uint32_t fb_item, uint32_t z_item, int32_t vp_x, int32_t vp_y,
                                          int32_t vp_w, int32_t vp_h, int32_t surface_w, int32_t surface_h) {
    // Held until the call returns, which keeps the bridge from being detached and destroyed
    // meanwhile. Without an active bridge the call does nothing.
    ActiveBridgeLock lock;
    if (auto* b = tessel::active_bridge())
        b->update_graphics_state(io, command, argument, view_item, fb_item, z_item, vp_x, vp_y, vp_w, vp_h,
                                 surface_w, surface_h);
}

extern "C" void m2_guest_graphics_te_surface_c(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint32_t w4,
                                               uint32_t w5, uint32_t w6, uint32_t w7, uint32_t w8, uint32_t w9,
                                               uint32_t w10, uint32_t w11) {
    ActiveBridgeLock lock;
    if (auto* b = tessel::active_bridge()) b->update_te_surface_state(w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11);
}

extern "C" void m2_guest_graphics_bitmap_buffer_c(uint32_t item, uint32_t guest_address, uint32_t size) {
    ActiveBridgeLock lock;
    if (auto* b = tessel::active_bridge()) b->register_bitmap_buffer(item, guest_address, size);
}

extern "C" void m2_guest_graphics_submit_c(uint32_t io, uint32_t command, uint32_t options, uint32_t list_address,
                                           uint32_t byte_count, const void* list_bytes, const void* guest_memory,
                                           uint32_t guest_memory_size) {
    // Stays held while enqueue waits for space, so other guest entry points wait too.
    ActiveBridgeLock lock;
    if (auto* b = tessel::active_bridge())
        b->enqueue(io, command, options, list_address, byte_count, list_bytes, guest_memory, guest_memory_size);
}

extern "C" void m2_guest_graphics_display_c(uint32_t guest_frame, uint32_t target) {
    ActiveBridgeLock lock;
    if (auto* b = tessel::active_bridge()) b->publish_display_target(guest_frame, target);
}

extern "C" int m2_guest_graphics_read_framebuffer_c(uint32_t guest_address, void* dst, uint32_t count) {
    ActiveBridgeLock lock;
    if (auto* b = tessel::active_bridge()) return b->read_framebuffer(guest_address, dst, count);
    // No bridge is active, and dst is left untouched.
    return -1;
}
