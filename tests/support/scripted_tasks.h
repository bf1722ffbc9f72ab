// Guest tasks on a scripted kernel, taking turns: each task is a host thread
// running a guest function on a context of its own, and only the task that
// holds the turn runs; the test decides who runs next, so a run of several
// guest threads (a race's front end, session task and simulation thread) is
// one fixed interleaving, the same every time.
//
//     TranslatedBed bed;
//     ScriptedTasks tasks(bed);              // scripts the kernel's task calls
//     const uint32_t t = tasks.start(kTrackInit2, {});
//     ASSERT_TRUE(tasks.run(t));             // until it waits or ends
//     tasks.signal(t, bits);                 // what it waits for
//     ASSERT_TRUE(tasks.run(t));
//     EXPECT_FALSE(tasks.alive(t));
//
// The test thread is the front end's task (item kFrontEnd): its own waits
// return what is already pending, never block. The kernel calls scripted:
// CreateThread (a new task, run only when the test runs it, its parent the
// caller), WaitSignal (the turn goes back to the test until a wanted bit is
// pending), SendSignal, AllocSignal and FreeSignal (per-task signal bits from
// 0x100 up), FindItem (the caller's own task), LookupItem (a live task's
// node: +10 priority, +24 item; 0 once it ended), LockSemaphore and
// UnlockSemaphore (nothing to wait for, one task runs at a time). A task
// that ends (returns or calls Exit) sends its parent the child-ended bit
// 0x10. Every turn has a time bound: a task that neither waits nor ends in
// it fails the test instead of hanging it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "support/translated_bed.h"

namespace tessel::testbed {

class ScriptedTasks {
public:
    static constexpr uint32_t kFrontEnd = 0x4000;    // the test thread's item
    static constexpr uint32_t kChildEnded = 0x10;    // sent to a parent when its child ends
    static constexpr uint32_t kNodes = 0x3f8000;     // task nodes, 64 bytes each
    static constexpr uint32_t kStacks = 0x3e0000;    // task stacks grow down from here, 16 KB each

    explicit ScriptedTasks(TranslatedBed& bed, uint8_t front_end_priority = 100);
    ~ScriptedTasks();
    ScriptedTasks(const ScriptedTasks&) = delete;
    ScriptedTasks& operator=(const ScriptedTasks&) = delete;

    // A new task that will call entry with r3, r4, ... = args; it runs only
    // when the test runs it. Returns its item.
    uint32_t start(uint32_t entry, std::initializer_list<uint32_t> args, uint8_t priority = 110);
    // Gives the turn to task until it waits for a signal not yet pending or
    // ends (at most timeout_ms; false and a test failure otherwise).
    bool run(uint32_t task, uint32_t timeout_ms = 20000);
    // Raises bits on task (or on the front end).
    void signal(uint32_t task, uint32_t bits);
    // The bits raised on task and not yet taken by a wait.
    uint32_t pending(uint32_t task) const;
    // Takes the pending bits of mask off task (as its wait would); returns them.
    uint32_t take(uint32_t task, uint32_t mask);
    bool alive(uint32_t task) const;
    // Whether task is parked in a wait, and the bits it waits for.
    bool waiting(uint32_t task) const;
    uint32_t wait_mask(uint32_t task) const;
    // The signal bits task holds (AllocSignal less FreeSignal).
    uint32_t signals_held(uint32_t task) const;
    // Items of the tasks not ended, the front end included.
    std::vector<uint32_t> live() const;
    // Items of the tasks that task created, in order.
    std::vector<uint32_t> children(uint32_t task) const;
    // The entry a task was started at (its CreateThread r3).
    uint32_t entry(uint32_t task) const;
    // Whether a task ended by Exit, and its status.
    bool exited(uint32_t task) const;
    // LookupItem of item (not a task: a bitmap, say, that the test stands
    // in for) answers record from now on.
    void add_record(uint32_t item, uint32_t record);

    struct Task;  // one guest task (the scripts' own record)

private:
    Task* find(uint32_t item) const;
    Task* current() const;
    uint32_t create(uint32_t entry, uint32_t parent, uint8_t priority, std::initializer_list<uint32_t> args);
    void body(Task* t);
    uint32_t wait(uint32_t mask);
    uint32_t alloc_signal();

    TranslatedBed& bed_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<Task>> tasks_;
    uint32_t turn_ = kFrontEnd;
    uint32_t next_item_ = kFrontEnd;
    bool closing_ = false;
    std::vector<std::pair<uint32_t, uint32_t>> records_;  // item, record
};

}  // namespace tessel::testbed
