// The audio-graph lock: one process-wide recursive mutex around every piece
// of audio-folio state, taken by guest task threads around folio calls, by
// the kernel around item creation and deletion, by the DSPP pump around
// short batches of frames and by the per-frame timer service.
//
// While the audio worker pumps the DSPP, a thread that has to block on the
// lock raises g_audio_setter_waiting for as long as it waits, so the pump
// can step aside for it. With M2_AUDIO_LOCK_DIAG set (to anything) every
// acquisition is accounted per call site and a report is printed at exit.
//
// Lock order: graph lock, then the timer lock, then the kernel mutex; the
// graph lock before the output mixer's mutex. Nothing here gives up the
// kernel's run token.
#include "audio/folio/audio_graph_lock.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "audio/folio/audio_folio.h"
#include "base/env_switch.h"

std::atomic<uint32_t> gk_dspp_async_service{0};
std::atomic<int32_t> g_audio_setter_waiting{0};
AudioLockSite g_alock_sites[kAudioLockSites];

namespace {


pthread_mutex_t g_audio_graph_lock;
pthread_once_t g_audio_graph_lock_once = PTHREAD_ONCE_INIT;
std::mutex g_audio_timer_lock;

// -1 undecided, then 0 or 1 for the rest of the run.
std::atomic<int32_t> g_alock_diag_state{-1};
uint64_t g_alock_total_acq = 0;
uint64_t g_alock_total_waits = 0;
uint64_t g_alock_total_wait_ns = 0;
// The most recent outermost holder; threads blocked on the lock read it.
std::atomic<uint64_t> g_alock_owner_pc{0};
std::atomic<uint32_t> g_alock_owner_ordinal{M2_AUDIO_NO_ORDINAL};

thread_local uint32_t g_audio_diag_ordinal = M2_AUDIO_NO_ORDINAL;
thread_local uint64_t g_alock_last_pc = 0;
thread_local uint32_t g_alock_last_ordinal = M2_AUDIO_NO_ORDINAL;
thread_local uint32_t g_alock_last_slot = 0;
thread_local uint32_t g_alock_hold_slot = 0;
thread_local uint64_t g_alock_hold_start_ns = 0;
thread_local uint32_t g_alock_depth = 0;

void gk_audio_graph_lock_init() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&g_audio_graph_lock, &attr);
    pthread_mutexattr_destroy(&attr);
}

uint64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

bool diagnosing() {
    int32_t state = g_alock_diag_state.load(std::memory_order_acquire);
    if (state >= 0) return state == 1;
    const int32_t decided = tessel::env::is_set("M2_AUDIO_LOCK_DIAG") ? 1 : 0;
    if (g_alock_diag_state.compare_exchange_strong(state, decided, std::memory_order_acq_rel)) {
        if (decided) std::fprintf(stderr, "[audio-lock] diag enabled (M2_AUDIO_LOCK_DIAG)\n");
        return decided == 1;
    }
    return state == 1;
}

// Blocks on the mutex; while the worker pumps asynchronously the wait counts
// as a waiting setter.
void block_on_lock() {
    if (!gk_dspp_async_service.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&g_audio_graph_lock);
        return;
    }
    g_audio_setter_waiting.fetch_add(1, std::memory_order_acq_rel);
    pthread_mutex_lock(&g_audio_graph_lock);
    g_audio_setter_waiting.fetch_sub(1, std::memory_order_acq_rel);
}

void raise_max(uint64_t& max, uint64_t value) {
    if (value > max) max = value;
}

void lock_from(uint64_t pc) {
    pthread_once(&g_audio_graph_lock_once, gk_audio_graph_lock_init);
    if (!diagnosing()) {
        if (gk_dspp_async_service.load(std::memory_order_acquire) &&
            pthread_mutex_trylock(&g_audio_graph_lock) == 0)
            return;
        block_on_lock();
        return;
    }
    const uint32_t ordinal = g_audio_diag_ordinal;
    if (pthread_mutex_trylock(&g_audio_graph_lock) == 0) {
        ++g_alock_total_acq;
        gk_alock_diag_acquired(pc, ordinal);
        return;
    }
    const uint64_t owner_pc = g_alock_owner_pc.load(std::memory_order_relaxed);
    const uint32_t owner_ordinal = g_alock_owner_ordinal.load(std::memory_order_relaxed);
    const uint64_t t0 = now_ns();
    block_on_lock();
    const uint64_t wait = now_ns() - t0;
    ++g_alock_total_acq;
    ++g_alock_total_waits;
    g_alock_total_wait_ns += wait;
    gk_alock_diag_acquired(pc, ordinal);
    AudioLockSite& site = g_alock_sites[gk_alock_slot(pc, ordinal)];
    ++site.waits;
    site.wait_ns += wait;
    raise_max(site.max_wait_ns, wait);
    if (owner_pc != 0) {
        AudioLockSite& owner = g_alock_sites[gk_alock_slot(owner_pc, owner_ordinal)];
        ++owner.owner_waits;
        owner.owner_wait_ns += wait;
        raise_max(owner.max_owner_wait_ns, wait);
    }
}

void unlock() {
    if (g_alock_diag_state.load(std::memory_order_acquire) == 1 && g_alock_depth > 0) {
        if (g_alock_depth > 1) {
            --g_alock_depth;
        } else {
            g_alock_depth = 0;
            const uint64_t hold = now_ns() - g_alock_hold_start_ns;
            AudioLockSite& site = g_alock_sites[g_alock_hold_slot];
            site.hold_ns += hold;
            raise_max(site.max_hold_ns, hold);
        }
    }
    pthread_mutex_unlock(&g_audio_graph_lock);
}

uint64_t return_address(void* address) { return reinterpret_cast<uint64_t>(address); }

void site_label(const AudioLockSite& s, char* out, size_t size) {
    char pc[32];
    std::snprintf(pc, sizeof(pc), "%p", reinterpret_cast<void*>(s.pc));
    if (s.ordinal == M2_AUDIO_NO_ORDINAL)
        std::snprintf(out, size, "%s ord=-", pc);
    else
        std::snprintf(out, size, "%s ord=%u", pc, s.ordinal);
}

// The entry with a non-zero pc and the largest key (the first on ties), -1 when
// no entry has a non-zero key.
template <class Key>
int32_t pick_largest(Key key) {
    int32_t best = -1;
    for (uint32_t i = 0; i < kAudioLockSites; ++i) {
        const AudioLockSite& s = g_alock_sites[i];
        if (s.pc == 0 || key(s) == 0) continue;
        if (best < 0 || key(s) > key(g_alock_sites[best])) best = static_cast<int32_t>(i);
    }
    return best;
}

}  // namespace

extern "C" {

__attribute__((noinline)) void m2_guest_audio_graph_lock(void) { lock_from(return_address(__builtin_return_address(0))); }
__attribute__((noinline)) void m2_audio_graph_lock(void) { lock_from(return_address(__builtin_return_address(0))); }
void m2_guest_audio_graph_unlock(void) { unlock(); }
void m2_audio_graph_unlock(void) { unlock(); }

void m2_audio_timer_lock(void) { g_audio_timer_lock.lock(); }
void m2_audio_timer_unlock(void) { g_audio_timer_lock.unlock(); }

void m2_guest_audio_setter_enter(void) { g_audio_setter_waiting.fetch_add(1, std::memory_order_acq_rel); }
void m2_guest_audio_setter_leave(void) { g_audio_setter_waiting.fetch_sub(1, std::memory_order_acq_rel); }
int32_t m2_guest_audio_setter_pending(void) { return g_audio_setter_waiting.load(std::memory_order_acquire) > 0; }

void m2_audio_diag_set_current_ordinal(uint32_t ordinal) { g_audio_diag_ordinal = ordinal; }

uint32_t gk_alock_slot(uint64_t pc, uint32_t ordinal) {
    if (pc == g_alock_last_pc && ordinal == g_alock_last_ordinal && pc != 0) return g_alock_last_slot;
    const uint64_t mixed = (pc >> 3) ^ (uint64_t{ordinal} * 0x9E3779B1ull);
    const uint32_t h = static_cast<uint32_t>(mixed) * 0x9E3779B1u;
    for (uint32_t step = 0; step < kAudioLockSites; ++step) {
        const uint32_t i = (h + step) % kAudioLockSites;
        AudioLockSite& s = g_alock_sites[i];
        if (s.pc == pc && s.ordinal == ordinal && s.pc != 0) {
            g_alock_last_pc = pc, g_alock_last_ordinal = ordinal, g_alock_last_slot = i;
            return i;
        }
        if (s.pc == 0) {
            s.pc = pc;
            s.ordinal = ordinal;
            if (pc != 0) g_alock_last_pc = pc, g_alock_last_ordinal = ordinal, g_alock_last_slot = i;
            return i;
        }
    }
    return 0;
}

void gk_alock_diag_acquired(uint64_t pc, uint32_t ordinal) {
    const uint32_t slot = gk_alock_slot(pc, ordinal);
    AudioLockSite& site = g_alock_sites[slot];
    if (g_alock_depth == 0) {
        ++site.acquisitions;
        g_alock_hold_slot = slot;
        g_alock_hold_start_ns = now_ns();
        g_alock_owner_pc.store(pc, std::memory_order_relaxed);
        g_alock_owner_ordinal.store(ordinal, std::memory_order_relaxed);
    } else {
        ++site.recursive;
    }
    ++g_alock_depth;
}

void m2_audio_graph_lock_diag_dump(void) {
    if (g_alock_diag_state.load(std::memory_order_acquire) != 1) return;
    std::fprintf(stderr, "[audio-lock] acquisitions=%llu blocked=%llu wait_total_ms=%.1f\n",
                 static_cast<unsigned long long>(g_alock_total_acq),
                 static_cast<unsigned long long>(g_alock_total_waits), g_alock_total_wait_ns / 1e6);
    char label[64];
    for (int rank = 0; rank < 10; ++rank) {
        const int32_t i = pick_largest([](const AudioLockSite& s) { return s.hold_ns; });
        if (i < 0) break;
        AudioLockSite& s = g_alock_sites[i];
        site_label(s, label, sizeof(label));
        std::fprintf(stderr,
                     "[audio-lock] holder[%d] %s acq=%llu rec=%llu hold_ms=%.1f max_hold_us=%.1f owner_waits=%llu "
                     "owner_wait_ms=%.1f\n",
                     rank, label, static_cast<unsigned long long>(s.acquisitions),
                     static_cast<unsigned long long>(s.recursive), s.hold_ns / 1e6, s.max_hold_ns / 1000.0,
                     static_cast<unsigned long long>(s.owner_waits), s.owner_wait_ns / 1e6);
        s.hold_ns = 0;
    }
    for (int rank = 0; rank < 10; ++rank) {
        const int32_t i = pick_largest([](const AudioLockSite& s) { return s.waits != 0 ? s.wait_ns : 0; });
        if (i < 0) break;
        AudioLockSite& s = g_alock_sites[i];
        site_label(s, label, sizeof(label));
        std::fprintf(stderr, "[audio-lock] waiter[%d] %s acq=%llu waits=%llu wait_ms=%.1f max_wait_us=%.1f\n", rank,
                     label, static_cast<unsigned long long>(s.acquisitions),
                     static_cast<unsigned long long>(s.waits), s.wait_ns / 1e6, s.max_wait_ns / 1000.0);
        s.wait_ns = 0;
    }
}

}  // extern "C"
