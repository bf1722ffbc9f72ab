/*
 * Hands one turn back and forth between the test thread and a host thread per guest task. The item
 * in turn_ names the holder; run() writes a task's item there, and that thread wakes in body() or
 * wait() and gives the turn back when it parks or ends. The kernel handlers set in the constructor
 * run on the calling guest's own thread, which is how current() knows the caller. Task state is
 * shared under mu_, and one condition variable announces both turn changes and shutdown.
 */
#include "support/scripted_tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kernel/os/gk_state.h"

namespace tessel::testbed {

namespace {
constexpr uint32_t kLookupItem = 34, kFreeSignal = 143, kAllocSignal = 144, kLock = 160, kUnlock = 161,
                   kFindItem = 163, kSendSignal = 165, kWaitSignal = 166, kCreateThread = 555;
constexpr uint32_t kScripted[] = {kLookupItem, kFreeSignal, kAllocSignal, kLock,
                                  kUnlock,     kFindItem,   kSendSignal,  kWaitSignal, kCreateThread};
constexpr uint32_t kNodeSize = 64, kStackSize = 0x4000;
// Bits 8 to 31 can be allocated, 24 per task, so kChildEnded (0x10) can't collide with an
// allocated signal.
constexpr uint32_t kFirstSignal = 0x100;
}  // namespace

// Records stay in tasks_ after their task ends, so its results can still be queried and pointers
// to it stay valid.
struct ScriptedTasks::Task {
    uint32_t item = 0, parent = 0, entry = 0, node = 0;
    PPCContext ctx{};
    std::thread thread;
    bool ended = false, in_wait = false, exited = false;
    uint32_t wait_mask = 0, pending = 0, signals = 0;
    std::vector<uint32_t> children;
};

namespace {
// Null on the test thread, and set on a task's thread only while its guest code runs.
thread_local ScriptedTasks::Task* t_current = nullptr;
}  // namespace

// The front end must be entry 0: current() falls back to it, and create() counts stacks from index
// 1. It has no thread or stack of its own.
ScriptedTasks::ScriptedTasks(TranslatedBed& bed, uint8_t front_end_priority) : bed_(bed) {
    auto fe = std::make_unique<Task>();
    fe->item = kFrontEnd;
    fe->node = kNodes;
    bed_.guest().poke8(fe->node + 10, front_end_priority);
    bed_.guest().poke32(fe->node + 24, kFrontEnd);
    tasks_.push_back(std::move(fe));

    bed_.kernel(kCreateThread, [this](PPCContext* c) {
        const uint32_t parent = current()->item;
        return create(c->r[3], parent, static_cast<uint8_t>(c->r[5]), {});
    });
    bed_.kernel(kWaitSignal, [this](PPCContext* c) { return wait(c->r[3]); });
    bed_.kernel(kSendSignal, [this](PPCContext* c) {
        signal(c->r[3], c->r[4]);
        return 0u;
    });
    bed_.kernel(kAllocSignal, [this](PPCContext*) { return alloc_signal(); });
    bed_.kernel(kFreeSignal, [this](PPCContext* c) {
        std::lock_guard<std::mutex> lock(mu_);
        current()->signals &= ~c->r[3];
        return 0u;
    });
    bed_.kernel(kFindItem, [this](PPCContext*) { return current()->item; });
    bed_.kernel(kLookupItem, [this](PPCContext* c) -> uint32_t {
        std::lock_guard<std::mutex> lock(mu_);
        // Records are searched before tasks, so a record also answers for an item that a task has.
        for (const auto& [item, record] : records_)
            if (item == c->r[3]) return record;
        const Task* t = find(c->r[3]);
        return t && !t->ended ? t->node : 0u;
    });
    bed_.kernel(kLock, [](PPCContext*) { return 0u; });
    bed_.kernel(kUnlock, [](PPCContext*) { return 0u; });
}

// Joining happens without mu_, which the waking threads need in order to finish. The default
// kernel calls come back only after the joins, since guest code may use these handlers until then.
ScriptedTasks::~ScriptedTasks() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : tasks_)
        if (t->thread.joinable()) t->thread.join();
    for (uint32_t o : kScripted) bed_.default_kernel(o);
}

void ScriptedTasks::add_record(uint32_t item, uint32_t record) {
    std::lock_guard<std::mutex> lock(mu_);
    records_.emplace_back(item, record);
}

// The caller must hold mu_, which isn't recursive. Ended tasks are found too.
ScriptedTasks::Task* ScriptedTasks::find(uint32_t item) const {
    for (const auto& t : tasks_)
        if (t->item == item) return t.get();
    return nullptr;
}

ScriptedTasks::Task* ScriptedTasks::current() const { return t_current ? t_current : tasks_.front().get(); }

uint32_t ScriptedTasks::start(uint32_t entry, std::initializer_list<uint32_t> args, uint8_t priority) {
    return create(entry, kFrontEnd, priority, args);
}

uint32_t ScriptedTasks::create(uint32_t entry, uint32_t parent, uint8_t priority,
                               std::initializer_list<uint32_t> args) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint32_t index = static_cast<uint32_t>(tasks_.size());
    auto t = std::make_unique<Task>();
    t->item = (next_item_ += 0x100);
    t->parent = parent;
    t->entry = entry;
    t->node = kNodes + kNodeSize * index;
    bed_.guest().poke8(t->node + 10, priority);
    bed_.guest().poke32(t->node + 24, t->item);
    // Task 1 gets 0x3e0000, task 2 gets 0x3dc000, and so on down.
    t->ctx = bed_.guest().make_context(kStacks - kStackSize * (index - 1));
    uint32_t reg = 3;
    for (uint32_t a : args) t->ctx.r[reg++] = a;
    if (Task* p = find(parent)) p->children.push_back(t->item);
    Task* raw = t.get();
    tasks_.push_back(std::move(t));
    // The new thread can't get past body()'s first lock until create() returns, and then it sleeps
    // until its first turn.
    raw->thread = std::thread([this, raw] { body(raw); });
    return raw->item;
}

void ScriptedTasks::body(Task* t) {
    {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return turn_ == t->item || closing_; });
        // Closed before its first turn: the task ends without running any guest code.
        if (closing_) {
            t->ended = true;
            return;
        }
    }
    t_current = t;
    // Runs without mu_, because the kernel handlers called from the guest lock it themselves.
    const RunResult r = bed_.run_on(t->ctx, t->entry);
    t_current = nullptr;
    std::unique_lock<std::mutex> lock(mu_);
    t->ended = true;
    t->exited = r.exited;
    if (!closing_)
        if (Task* p = find(t->parent)) p->pending |= kChildEnded;
    // The turn goes to the test even if another task is the parent; that parent sees the
    // child-ended bit when it next runs.
    turn_ = kFrontEnd;
    cv_.notify_all();
}

bool ScriptedTasks::run(uint32_t task, uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    Task* t = find(task);
    // The front end is refused because it already holds the turn.
    if (!t || t->ended || task == kFrontEnd) {
        ADD_FAILURE() << "task " << std::hex << task << " cannot run";
        return false;
    }
    turn_ = task;
    cv_.notify_all();
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return turn_ == kFrontEnd; })) {
        ADD_FAILURE() << "task " << std::hex << task << " neither waited nor ended within " << std::dec
                      << timeout_ms << " ms";
        return false;
    }
    return true;
}

// On the front end this skips the loop and may return 0. A task waiting with mask 0 can never be
// satisfied and stays parked until shutdown.
uint32_t ScriptedTasks::wait(uint32_t mask) {
    std::unique_lock<std::mutex> lock(mu_);
    Task* t = current();
    if (t_current) {
        // Parks until a wanted bit is pending; each turn without one goes
        // straight back to the test.
        while ((t->pending & mask) == 0) {
            t->in_wait = true;
            t->wait_mask = mask;
            turn_ = kFrontEnd;
            cv_.notify_all();
            cv_.wait(lock, [&] { return turn_ == t->item || closing_; });
            t->in_wait = false;
            if (closing_) {
                // Unlocked before the unwind because body() locks mu_ again once run_on returns.
                lock.unlock();
                m2_guest_exit_unwind(-1);  // the run is over: the task ends where it waits
                return 0;
            }
        }
    }
    // Only the wanted bits are consumed: pending 0x310 with mask 0x110 returns 0x110 and leaves
    // 0x200.
    const uint32_t got = t->pending & mask;
    t->pending &= ~got;
    return got;
}

uint32_t ScriptedTasks::alloc_signal() {
    std::lock_guard<std::mutex> lock(mu_);
    Task* t = current();
    // Takes the lowest free bit, so a freed one is reused first. Shifting 0x80000000 left gives 0,
    // which ends the loop, and 0 is returned when all are held.
    for (uint32_t bit = kFirstSignal; bit != 0; bit <<= 1)
        if ((t->signals & bit) == 0) {
            t->signals |= bit;
            return bit;
        }
    return 0;
}

// Only marks the bits; a parked task notices them at its next turn. Ended or unknown tasks are
// ignored.
void ScriptedTasks::signal(uint32_t task, uint32_t bits) {
    std::lock_guard<std::mutex> lock(mu_);
    if (Task* t = find(task); t && !t->ended) t->pending |= bits;
}

uint32_t ScriptedTasks::pending(uint32_t task) const {
    std::lock_guard<std::mutex> lock(mu_);
    const Task* t = find(task);
    return t ? t->pending : 0;
}

uint32_t ScriptedTasks::take(uint32_t task, uint32_t mask) {
    std::lock_guard<std::mutex> lock(mu_);
    Task* t = find(task);
    if (!t) return 0;
    const uint32_t got = t->pending & mask;
    t->pending &= ~got;
    return got;
}

bool ScriptedTasks::alive(uint32_t task) const {
    std::lock_guard<std::mutex> lock(mu_);
    const Task* t = find(task);
    return t && !t->ended;
}

bool ScriptedTasks::waiting(uint32_t task) const {
    std::lock_guard<std::mutex> lock(mu_);
    const Task* t = find(task);
    return t && t->in_wait;
}

uint32_t ScriptedTasks::wait_mask(uint32_t task) const {
    std::lock_guard<std::mutex> lock(mu_);
    const Task* t = find(task);
    // The stored mask outlives the wait, so it is reported only while the task is parked.
    return t && t->in_wait ? t->wait_mask : 0;
}

uint32_t ScriptedTasks::signals_held(uint32_t task) const {
    std::lock_guard<std::mutex> lock(mu_);
    const Task* t = find(task);
    return t ? t->signals : 0;
}

std::vector<uint32_t> ScriptedTasks::live() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<uint32_t> out;
    // In creation order, the front end first.
    for (const auto& t : tasks_)
        if (!t->ended) out.push_back(t->item);
    return out;
}

std::vector<uint32_t> ScriptedTasks::children(uint32_t task) const {
    std::lock_guard<std::mutex> lock(mu_);
    const Task* t = find(task);
    return t ? t->children : std::vector<uint32_t>{};
}

uint32_t ScriptedTasks::entry(uint32_t task) const {
    std::lock_guard<std::mutex> lock(mu_);
    const Task* t = find(task);
    return t ? t->entry : 0;
}

// Set from the run's result when the guest code is over, so it is false for a task still parked or
// not yet run.
bool ScriptedTasks::exited(uint32_t task) const {
    std::lock_guard<std::mutex> lock(mu_);
    const Task* t = find(task);
    return t && t->exited;
}

}  // namespace tessel::testbed
