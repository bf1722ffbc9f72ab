// The translated-code bed with the real kernel bound, for tests that need
// real files, ports, signals or timers: the filesystem folio serves raw
// files only to a bound kernel, and WaitSignal, ports and timers are the
// kernel's own. The test thread is the kernel's host thread (no task), so
// signals it sends itself are waiting for the code it runs.
//
//     KernelBed bed;
//     bed.folders().write_data("tracks/t1.dat", bytes);
//     const uint32_t go = bed.alloc_signal();
//     bed.send_signal(go);
//     EXPECT_EQ(bed.call(kLoader, {kName, go}), go);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "kernel/sched/guest_kernel.h"
#include "support/translated_bed.h"

namespace tessel::testbed {

// The real kernel bound to a bed's guest memory until the object's end;
// files a test left open are closed before the kernel goes.
class BoundKernel {
public:
    explicit BoundKernel(PPCContext* ctx);
    ~BoundKernel();
    BoundKernel(const BoundKernel&) = delete;
    BoundKernel& operator=(const BoundKernel&) = delete;

    M2Kernel* get() { return &kernel_; }
    bool bound() const { return bound_; }
    // A free signal of the test thread; its mask (0, and a failure, when
    // none is free).
    uint32_t alloc_signal();
    // Raises the signals of mask on the test thread.
    void send_signal(uint32_t mask);

private:
    M2Kernel kernel_{};
    bool bound_ = false;
};

// What the kernel holds at one moment: live (not ended) tasks, message
// ports, messages, IO requests, and guest heap blocks.
struct KernelUse {
    uint32_t tasks = 0, ports = 0, messages = 0, ioreqs = 0;
    int32_t heap_blocks = 0;
    bool operator==(const KernelUse&) const = default;
};
std::ostream& operator<<(std::ostream& os, const KernelUse& u);

// Guest code that must run on a guest task (it creates threads, waits on its
// own signals, or looks up its own task):
//
//     KernelBed bed;
//     const KernelUse before = bed.use();
//     uint32_t port = 0;
//     ASSERT_TRUE(bed.run_task([&](PPCContext* c) { port = bed.call_on(c, kNewDataStream, {...}); }));
//     ASSERT_TRUE(bed.settle());            // every thread it started has ended
//     EXPECT_EQ(bed.use(), before);
class KernelBed : public TranslatedBed {
public:
    explicit KernelBed(uint32_t slot = kModuleGame, uint32_t text_base = 0x100000u, uint32_t text_size = 0x7606cu)
        : TranslatedBed(slot, text_base, text_size), kernel_(ctx()) {}

    GameFolders& folders() { return folders_; }
    M2Kernel* m2k() { return kernel_.get(); }
    uint32_t alloc_signal() { return kernel_.alloc_signal(); }
    void send_signal(uint32_t mask) { kernel_.send_signal(mask); }

    // Runs body on a new guest task of the game (at the given priority) and
    // waits for the body's end, at most timeout_ms; a body that has not
    // ended by then fails the test (false).
    bool run_task(std::function<void(PPCContext*)> body, uint8_t priority = 100, uint32_t timeout_ms = 10000);
    // The same in two steps, for a test that serves the task meanwhile (one
    // started task at a time).
    bool start_task(std::function<void(PPCContext*)> body, uint8_t priority = 100);
    bool finish_task(uint32_t timeout_ms = 10000);
    // Calls the guest function at addr on a task's context c with r3, r4, ...
    // = args; returns r3.
    static uint32_t call_on(PPCContext* c, uint32_t addr, std::initializer_list<uint32_t> args);
    // Waits until every task has ended (at most timeout_ms; false and a
    // test failure otherwise).
    bool settle(uint32_t timeout_ms = 10000);
    // Waits until no task runs or is ready to, and no signal wait has a
    // signal pending that would end it (at most timeout_ms; false and a test
    // failure otherwise): every task sleeps in a wait (signals, a port, an
    // IO request) that only the test can end now, since devices here
    // complete on the test's own pumps. The guest has done all it can until
    // the test acts again.
    bool quiet(uint32_t timeout_ms = 10000);
    KernelUse use();

private:
    std::shared_ptr<void> running_;
    GameFolders folders_;
    BoundKernel kernel_;
};

// A message port owned by the test thread, standing in for a subscriber or
// a data acquisition: messages sent to it are taken and answered here.
class HostPort {
public:
    explicit HostPort(KernelBed& bed);
    ~HostPort();
    HostPort(const HostPort&) = delete;
    HostPort& operator=(const HostPort&) = delete;

    uint32_t item() const { return port_; }
    struct Received {
        uint32_t msg = 0, data = 0, size = 0;
        int32_t result = 0;  // of the reply, for a message answered back here
    };
    // The next message queued here, waiting at most timeout_ms (msg 0 and a
    // test failure when none came).
    Received take(uint32_t timeout_ms = 10000);
    // The next message if one is queued now (msg 0 otherwise).
    Received poll();
    void reply(uint32_t msg, int32_t result);
    // A new message item whose answers come back here (deleted with this
    // port), or 0.
    uint32_t message();
    // Sends a new such message carrying data and size to port, its item
    // written first at data + 4 (where the stream's records keep their
    // item); the message item, or 0.
    uint32_t send(uint32_t port, uint32_t data, uint32_t size);

private:
    TestGuest& g_;
    std::vector<uint32_t> sent_;
    M2Kernel* k_;
    uint32_t port_ = 0;
};

}  // namespace tessel::testbed

