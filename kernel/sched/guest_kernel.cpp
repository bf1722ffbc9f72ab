// Kernel record lifecycle, the kernel lock and its statistics, time
// conversions, caller identity and item handle checks.
#include "kernel/sched/guest_kernel.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sched.h>

namespace {

// Restart generations: a kernel rebuilt at the same address continues its
// item generations so that handles from the previous run stay dead.
struct RestartRecord {
    // Address of the ended kernel; null marks a free entry.
    const M2Kernel* kernel;
    // Last item generation that kernel handed out, read from its record by m2k_destroy and taken
    // up again by m2k_init.
    uint32_t generation;
};
RestartRecord g_restart_records[32];
uint32_t g_restart_cursor = 0;
pthread_mutex_t g_restart_lock = PTHREAD_MUTEX_INITIALIZER;

// Lock statistics; updated only by the thread that just took a kernel mutex.
struct LockDiagSite {
    // Return address of the m2k_lock call; 0 marks a free entry.
    uint64_t site;
    uint64_t acquisitions;
    uint64_t waits;
    uint64_t wait_ns;
    // Waits by other callers charged to this site because it was the last to take the lock;
    // `waits` counts the site's own.
    uint64_t owner_waits;
    uint64_t owner_wait_ns;
    uint64_t longest_owner_wait_ns;
};
constexpr uint32_t kLockDiagSites = 128;
int g_lock_diag_state = -1;  // -1 undecided, 0 off, 1 on
pthread_once_t g_lock_diag_once = PTHREAD_ONCE_INIT;
LockDiagSite g_lock_diag_sites[kLockDiagSites];
uint64_t g_lock_diag_total_acq = 0;
uint64_t g_lock_diag_total_waits = 0;
uint64_t g_lock_diag_total_wait_ns = 0;
int32_t g_lock_diag_owner = -1;  // entry of the site that last took the lock
// Each thread remembers its last site and entry, so repeated locking from one place skips the
// table probe.
thread_local uint64_t g_lock_diag_last_pc = 0;
thread_local int32_t g_lock_diag_last_slot = -1;

// Both stay null on a thread that was not bound with m2k_set_current_task, which is how host
// threads are told from tasks.
thread_local M2Kernel* g_current_context = nullptr;
thread_local KernelTaskSlot* g_current_task = nullptr;

void lock_diag_decide() {
    const bool on = std::getenv("M2_KERNEL_LOCK_DIAG") != nullptr;
    if (on) std::fprintf(stderr, "[kernel-lock] diag enabled (M2_KERNEL_LOCK_DIAG)\n");
    g_lock_diag_state = on ? 1 : 0;
}

// The environment is read once, on the first call; setting the variable later has no effect.
bool lock_diag_on() {
    pthread_once(&g_lock_diag_once, lock_diag_decide);
    return g_lock_diag_state == 1;
}

// Finds or claims the site's entry by linear probing from a hashed start. It may write the shared
// table, so lock_with_diag calls it after it has the mutex.
int32_t lock_diag_entry(uint64_t site) {
    if (g_lock_diag_last_slot >= 0 && g_lock_diag_last_pc == site) return g_lock_diag_last_slot;
    const uint32_t start = static_cast<uint32_t>(static_cast<uint32_t>(site >> 3) * 0x9E3779B1u) % kLockDiagSites;
    // Entry 0 is also the answer when all 128 entries belong to other sites; the extra sites are
    // then counted there.
    int32_t found = 0;
    for (uint32_t i = 0; i < kLockDiagSites; ++i) {
        const uint32_t e = (start + i) % kLockDiagSites;
        if (g_lock_diag_sites[e].site == site) { found = static_cast<int32_t>(e); break; }
        if (g_lock_diag_sites[e].site == 0) {
            g_lock_diag_sites[e].site = site;
            found = static_cast<int32_t>(e);
            break;
        }
    }
    g_lock_diag_last_pc = site;
    g_lock_diag_last_slot = found;
    return found;
}

void lock_with_diag(M2Kernel* k, uint64_t site) {
    // An uncontended lock is counted without reading the clock; time is measured just for callers
    // that have to block.
    if (pthread_mutex_trylock(&k->mutex) == 0) {
        const int32_t e = lock_diag_entry(site);
        ++g_lock_diag_total_acq;
        ++g_lock_diag_sites[e].acquisitions;
        g_lock_diag_owner = e;
        return;
    }
    const uint64_t t0 = m2k_now_ns();
    pthread_mutex_lock(&k->mutex);
    const uint64_t w = m2k_now_ns() - t0;
    const int32_t e = lock_diag_entry(site);
    ++g_lock_diag_total_acq;
    ++g_lock_diag_total_waits;
    g_lock_diag_total_wait_ns += w;
    LockDiagSite& s = g_lock_diag_sites[e];
    ++s.acquisitions;
    ++s.waits;
    s.wait_ns += w;
    // The owner entry still names the previous taker here, so the whole wait is charged to it,
    // even if other sites held the lock earlier in that wait. It must be read before this site
    // replaces it below.
    if (g_lock_diag_owner >= 0) {
        LockDiagSite& o = g_lock_diag_sites[g_lock_diag_owner];
        ++o.owner_waits;
        o.owner_wait_ns += w;
        if (w > o.longest_owner_wait_ns) o.longest_owner_wait_ns = w;
    }
    g_lock_diag_owner = e;
}

}  // namespace

extern "C" {

uint64_t m2k_now_ns(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Whole seconds and the remainder are converted apart because t * 1000000000 would overflow 64
// bits after about 37 minutes of ticks; the remainder's product stays below 8.4e15. The result is
// rounded down: 124999 ticks give 14999880 ns.
uint64_t m2k_ticks_to_ns(uint64_t t) {
    return (t / M2K_TICKS_PER_SECOND) * 1000000000ull + (t % M2K_TICKS_PER_SECOND) * 1000000000ull / M2K_TICKS_PER_SECOND;
}

// Split like m2k_ticks_to_ns, and also rounded down, so a round trip can lose a tick: 124999 ticks
// become 14999880 ns, which come back as 124998.
uint64_t m2k_ns_to_ticks(uint64_t n) {
    return (n / 1000000000ull) * M2K_TICKS_PER_SECOND + (n % 1000000000ull) * M2K_TICKS_PER_SECOND / 1000000000ull;
}

void m2k_init(M2Kernel* k) {
    if (!k) return;
    uint32_t generation = 0;
    pthread_mutex_lock(&g_restart_lock);
    for (RestartRecord& r : g_restart_records) {
        if (r.kernel == k) {
            generation = r.generation;
            // The record is used up here, which frees the entry for another address.
            r = RestartRecord{};
            break;
        }
    }
    pthread_mutex_unlock(&g_restart_lock);

    // Clears the whole record, locks included, so it must come before the initialisers below and
    // must not run on a kernel still in use. Fields where 0 would be a real index or count are set
    // to -1 afterwards.
    std::memset(static_cast<void*>(k), 0, sizeof(*k));
    k->failing_thread_start = -1;
    pthread_mutex_init(&k->mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Deadlines for timed waits are absolute CLOCK_MONOTONIC times; the default realtime clock
    // would misread them.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&k->cond, &attr);
    for (pthread_cond_t& c : k->task_cond) pthread_cond_init(&c, &attr);
    pthread_condattr_destroy(&attr);
    for (KernelPort& p : k->ports) {
        p.queue_head = -1;
        p.queue_tail = -1;
    }
    for (KernelMessage& m : k->messages) {
        m.port_index = -1;
        m.queue_link = -1;
    }
    k->semaphores[0].in_use = 1;
    k->item_generation = generation;
    k->run_token_holder = -1;
    // Set last, since m2k_lock turns callers away while this is 0.
    k->live = 1;
}

void m2k_destroy(M2Kernel* k) {
    // A second call on an ended kernel stops here, before it touches the destroyed mutex.
    if (!k || !__atomic_load_n(&k->live, __ATOMIC_ACQUIRE)) return;
    pthread_mutex_lock(&k->mutex);
    // Stored atomically: m2k_lock reads it before it takes the mutex.
    __atomic_store_n(&k->live, 0, __ATOMIC_SEQ_CST);
    const uint32_t generation = k->item_generation;
    // Host threads sleep on `cond` and blocked tasks on their own condition, so both kinds must be
    // broadcast.
    pthread_cond_broadcast(&k->cond);
    for (pthread_cond_t& c : k->task_cond) pthread_cond_broadcast(&c);
    // The woken waiters still have to take the lock back and leave it; the
    // last to wake says so on `cond`. A waiter held by a paused diagnostic
    // gate may not come back: the end does not wait for it past a bound.
    timespec bound{};
    clock_gettime(CLOCK_MONOTONIC, &bound);
    // The deadline is absolute and set once, so wake-ups in the loop do not extend the two
    // seconds.
    bound.tv_sec += 2;
    while (k->sleepers > 0)
        if (pthread_cond_timedwait(&k->cond, &k->mutex, &bound) == ETIMEDOUT) {
            std::fprintf(stderr, "[kernel] ending with %u waiters still asleep\n", k->sleepers);
            break;
        }
    pthread_mutex_unlock(&k->mutex);
    // A caller that saw the kernel live before the store above is queued on
    // the lock or about to be: it takes it, finds the kernel ended and leaves.
    while (__atomic_load_n(&k->entering, __ATOMIC_SEQ_CST) != 0) sched_yield();

    pthread_mutex_lock(&g_restart_lock);
    // An entry already held for this address comes first, then a free one, so that one address
    // does not get two records with different generations.
    RestartRecord* slot = nullptr;
    for (RestartRecord& r : g_restart_records)
        if (r.kernel == k) { slot = &r; break; }
    if (!slot)
        for (RestartRecord& r : g_restart_records)
            if (r.kernel == nullptr) { slot = &r; break; }
    if (!slot) {
        // With the table full, entries are overwritten in turn. A kernel rebuilt at an address
        // lost this way starts again from generation 0.
        slot = &g_restart_records[g_restart_cursor % 32];
        ++g_restart_cursor;
    }
    slot->kernel = k;
    slot->generation = generation;
    pthread_mutex_unlock(&g_restart_lock);

    pthread_mutex_destroy(&k->mutex);
    pthread_cond_destroy(&k->cond);
    for (pthread_cond_t& c : k->task_cond) pthread_cond_destroy(&c);
}

// Kept out of line so that the return address taken below is the place that called m2k_lock, which
// the statistics use as the site. On an error the mutex is not held and the caller must not
// unlock.
__attribute__((noinline)) int32_t m2k_lock(M2Kernel* k) {
    if (!k) return M2K_ERR_DEAD;
    // Counted before the look at `live`: an end that has not yet begun
    // sees this caller and waits for it to leave the lock.
    __atomic_add_fetch(&k->entering, 1, __ATOMIC_SEQ_CST);
    if (!__atomic_load_n(&k->live, __ATOMIC_SEQ_CST)) {
        __atomic_sub_fetch(&k->entering, 1, __ATOMIC_SEQ_CST);
        return M2K_ERR_DEAD;
    }
    if (lock_diag_on())
        lock_with_diag(k, reinterpret_cast<uint64_t>(__builtin_return_address(0)));
    else
        pthread_mutex_lock(&k->mutex);
    // The kernel may have ended while this caller was queued on the mutex, so `live` is checked
    // again under it.
    if (!k->live) {
        // Unlock before leaving the count: once `entering` is 0, m2k_destroy may destroy the
        // mutex.
        pthread_mutex_unlock(&k->mutex);
        __atomic_sub_fetch(&k->entering, 1, __ATOMIC_SEQ_CST);
        return M2K_ERR_DEAD;
    }
    // Leaving the count is fine with the mutex held, because m2k_destroy needs that mutex before
    // it can clear `live`.
    __atomic_sub_fetch(&k->entering, 1, __ATOMIC_SEQ_CST);
    return 0;
}

void m2k_unlock(M2Kernel* k) { pthread_mutex_unlock(&k->mutex); }

int m2_kernel_lock_diag_enabled(void) { return lock_diag_on() ? 1 : 0; }

void m2_guest_kernel_lock_diag_dump(void) {
    std::printf("[kernel-lock] acquisitions=%llu blocked=%llu wait_total_ms=%.1f\n",
                static_cast<unsigned long long>(g_lock_diag_total_acq),
                static_cast<unsigned long long>(g_lock_diag_total_waits),
                static_cast<double>(g_lock_diag_total_wait_ns) / 1e6);
    // Picks the largest remaining wait time up to 12 times, clearing each one printed so that the
    // next pass finds the runner-up. A printed site's time thus restarts with each dump, while its
    // counts and maximum run on.
    for (int i = 0; i < 12; ++i) {
        int best = -1;
        for (uint32_t e = 0; e < kLockDiagSites; ++e) {
            const LockDiagSite& s = g_lock_diag_sites[e];
            if (!s.site || !s.owner_waits) continue;
            if (best < 0 || s.owner_wait_ns > g_lock_diag_sites[best].owner_wait_ns) best = static_cast<int>(e);
        }
        // Sites already printed still pass the count test with a time of 0, so a best of 0 means
        // nothing is left to print.
        if (best < 0 || g_lock_diag_sites[best].owner_wait_ns == 0) break;
        LockDiagSite& s = g_lock_diag_sites[best];
        std::printf("[kernel-lock] holder[%d] %p acq=%llu owner_waits=%llu owner_wait_ms=%.1f max_us=%.1f\n", i,
                    reinterpret_cast<void*>(s.site), static_cast<unsigned long long>(s.acquisitions),
                    static_cast<unsigned long long>(s.owner_waits), static_cast<double>(s.owner_wait_ns) / 1e6,
                    static_cast<double>(s.longest_owner_wait_ns) / 1e3);
        s.owner_wait_ns = 0;
    }
    // The same selection by the time each site spent waiting itself.
    for (int i = 0; i < 12; ++i) {
        int best = -1;
        for (uint32_t e = 0; e < kLockDiagSites; ++e) {
            const LockDiagSite& s = g_lock_diag_sites[e];
            if (!s.site || !s.waits) continue;
            if (best < 0 || s.wait_ns > g_lock_diag_sites[best].wait_ns) best = static_cast<int>(e);
        }
        if (best < 0 || g_lock_diag_sites[best].wait_ns == 0) break;
        LockDiagSite& s = g_lock_diag_sites[best];
        std::printf("[kernel-lock] waiter[%d] %p acq=%llu waits=%llu wait_ms=%.1f\n", i, reinterpret_cast<void*>(s.site),
                    static_cast<unsigned long long>(s.acquisitions), static_cast<unsigned long long>(s.waits),
                    static_cast<double>(s.wait_ns) / 1e6);
        s.wait_ns = 0;
    }
    std::fflush(stdout);
}

// ---- caller identity -------------------------------------------------------

M2Kernel* m2k_current_context(void) { return g_current_context; }
KernelTaskSlot* m2k_current_task_slot(void) { return g_current_task; }

// Used by the task thread to bind and unbind itself (kernel_tasks.cpp).
void m2k_set_current_task(M2Kernel* k, KernelTaskSlot* t) {
    g_current_context = k;
    g_current_task = t;
}

KernelTaskSlot* m2k_caller_task_locked(M2Kernel* k) {
    if (!k || g_current_context != k || !g_current_task) return nullptr;
    // The range check also guarantees that subtracting k->tasks, as m2k_caller_item_locked does,
    // gives a valid slot.
    if (g_current_task < k->tasks || g_current_task >= k->tasks + M2K_MAX_TASKS) return nullptr;
    return g_current_task->in_use ? g_current_task : nullptr;
}

// A handle holds the generation from bit 12 up, the slot in bits 4 to 11 and the kind in bits 0 to
// 3: slot 3 at generation 5 is 0x5034.
Item m2k_task_item_locked(M2Kernel* k, uint32_t slot) {
    return (k->tasks[slot].generation << 12) | (slot << 4) | M2K_KIND_TASK;
}

Item m2k_caller_item_locked(M2Kernel* k) {
    KernelTaskSlot* t = m2k_caller_task_locked(k);
    return t ? m2k_task_item_locked(k, static_cast<uint32_t>(t - k->tasks)) : 0;
}

// One counter serves the whole kernel. The mask keeps a generation intact when shifted into a
// handle, so the checks below can compare it with item >> 12; after 0xFFFFF comes 1.
uint32_t m2k_next_generation_locked(M2Kernel* k) {
    uint32_t g = (k->item_generation + 1) & M2K_GENERATION_MASK;
    if (g == 0) g = 1;
    k->item_generation = g;
    return g;
}

int m2k_task_terminal(const KernelTaskSlot* t) {
    return t->state == M2K_TASK_COMPLETED || t->state == M2K_TASK_FAILED;
}

// ---- item checks -------------------------------------------------------------

int32_t m2k_task_slot_locked(M2Kernel* k, Item item) {
    if ((item & 0xF) != M2K_KIND_TASK) return -1;
    const uint32_t slot = (item >> 4) & 0xFF;
    // The slot field can hold up to 255, but there are 12 tasks.
    if (slot >= M2K_MAX_TASKS) return -1;
    const KernelTaskSlot& t = k->tasks[slot];
    // A reused slot has a new generation, so a handle to its former occupant fails here.
    if (!t.in_use || t.generation != (item >> 12)) return -1;
    return static_cast<int32_t>(slot);
}

int32_t m2k_port_slot_locked(M2Kernel* k, Item item) {
    // 64 ports need six slot bits, so bits 10 and 11 must be clear. Testing them with the kind
    // refuses 0x5401, which would otherwise pass as slot 0, and makes a range check needless.
    if ((item & 0xC0F) != M2K_KIND_PORT) return -1;
    const uint32_t slot = (item >> 4) & 0x3F;
    const KernelPort& p = k->ports[slot];
    if (!p.in_use || p.generation != (item >> 12)) return -1;
    return static_cast<int32_t>(slot);
}

// Looks at the kind alone; the message may be long freed.
int m2k_item_is_message_kind(Item item) { return (M2K_MESSAGE_KIND_SET >> (item & 0xF)) & 1; }

int32_t m2k_message_index_locked(M2Kernel* k, Item item) {
    uint32_t bank;
    switch (item & 0xF) {
    case M2K_KIND_MSG_BANK0: bank = 0; break;
    case M2K_KIND_MSG_BANK1: bank = 1; break;
    case M2K_KIND_MSG_BANK2: bank = 2; break;
    case M2K_KIND_MSG_BANK3: bank = 3; break;
    default: return -1;
    }
    // Eight slot bits cannot number 1024 messages, so the kind supplies the upper two: index 600
    // is bank 2, entry 88, and at generation 5 its handle is 0x558C.
    const uint32_t index = bank * 256 + ((item >> 4) & 0xFF);
    const KernelMessage& m = k->messages[index];
    if (m.state == M2K_MSG_FREE || m.generation != (item >> 12)) return -1;
    return static_cast<int32_t>(index);
}

// The inverse of m2k_message_index_locked. The index must be below 1024, and the message's state
// is not checked.
Item m2k_message_item_locked(M2Kernel* k, uint32_t index) {
    static const uint32_t kinds[4] = {M2K_KIND_MSG_BANK0, M2K_KIND_MSG_BANK1, M2K_KIND_MSG_BANK2, M2K_KIND_MSG_BANK3};
    return (k->messages[index].generation << 12) | ((index & 0xFF) << 4) | kinds[index >> 8];
}

int32_t m2k_ioreq_slot_locked(M2Kernel* k, Item item) {
    // 128 requests use seven slot bits, so bit 11 must be clear along with a matching kind.
    if ((item & 0x80F) != M2K_KIND_IOREQ) return -1;
    const uint32_t slot = (item >> 4) & 0x7F;
    const KernelIoRequest& r = k->ioreqs[slot];
    if (!r.in_use || r.generation != (item >> 12)) return -1;
    return static_cast<int32_t>(slot);
}

}  // extern "C"
