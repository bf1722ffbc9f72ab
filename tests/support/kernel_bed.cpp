/*
 * Binds a real kernel to the bed's guest memory, runs test code on guest tasks and lets the test
 * thread trade messages with them. A body reaches its task through one global slot and a fake
 * guest entry, and a promise held in running_ reports its end. settle and quiet poll the kernel's
 * task table until the tasks have ended or can go no further. A HostPort uses the bed's kernel up
 * to its own destructor, so it must be destroyed before the bed.
 */
#include "support/kernel_bed.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <ostream>
#include <thread>

#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_state.h"
#include "runtime/boot_services.h"
#include "runtime/translated.h"

namespace tessel::testbed {

BoundKernel::BoundKernel(PPCContext* ctx) {
    m2k_init(&kernel_);
    bound_ = m2_guest_kernel_bind(&kernel_, ctx) == 0;
    if (!bound_) ADD_FAILURE() << "the kernel could not be bound to the bed's guest memory";
}

BoundKernel::~BoundKernel() {
    reset_filesystem_state();
    // Skipped when the bind failed; the kernel was initialised either way, so it is destroyed in
    // both cases.
    if (bound_) m2_guest_kernel_unbind();
    m2k_destroy(&kernel_);
}

uint32_t BoundKernel::alloc_signal() {
    const int32_t bit = m2k_alloc_signal(&kernel_, -1);
    if (bit < 0) {
        ADD_FAILURE() << "no free signal (" << bit << ")";
        return 0;
    }
    // The kernel hands out a bit number, the bed a mask: bit 5 becomes 0x20.
    return 1u << bit;
}

void BoundKernel::send_signal(uint32_t mask) {
    // Each set bit is sent by a call of its own: mask 0x30 sends bits 4 and 5.
    for (uint32_t bit = 0; bit < 32; ++bit)
        if (mask & (1u << bit)) {
            EXPECT_EQ(m2k_send_signal(&kernel_, 0, bit), 0) << "signal bit " << bit;
        }
}

std::ostream& operator<<(std::ostream& os, const KernelUse& u) {
    return os << "{tasks " << u.tasks << ", ports " << u.ports << ", messages " << u.messages << ", io requests "
              << u.ioreqs << ", heap blocks " << u.heap_blocks << "}";
}

namespace {

// The guest entry of test task bodies: an address inside the game's text
// that starts no function of the game.
constexpr uint32_t kTaskEntry = 0x176060u;
// Holds the body started last. Starting another replaces it and destroys the old callable, so a
// running body must finish first.
std::function<void(PPCContext*)> g_task_body;

}  // namespace

bool KernelBed::start_task(std::function<void(PPCContext*)> body, uint8_t priority) {
    // Shared by the bed and the body's closure, so the promise is still there for a body that ends
    // after finish_task gave up.
    auto done = std::make_shared<std::promise<void>>();
    running_ = done;
    g_task_body = [body = std::move(body), done](PPCContext* c) {
        body(c);
        // Set when the body returns, while the guest task itself has still to end; settle waits
        // for that.
        done->set_value();
    };
    fake(kTaskEntry, [](PPCContext* c) { g_task_body(c); });
    sync();
    if (gk_spawn_task(kTaskEntry, priority, kModuleGame, 0, 0, 0, 0, 0, 0, "CreateThread") == 0) {
        ADD_FAILURE() << "the test task could not be started";
        running_.reset();
        return false;
    }
    return true;
}

bool KernelBed::finish_task(uint32_t timeout_ms) {
    auto done = std::static_pointer_cast<std::promise<void>>(running_);
    // Cleared before the wait, so each started task can be finished once; a call with nothing
    // started returns false without adding a test failure.
    running_.reset();
    if (!done) return false;
    // A timeout does not stop the task: its body runs on and still uses whatever it captured by
    // reference.
    if (done->get_future().wait_for(std::chrono::milliseconds(timeout_ms)) != std::future_status::ready) {
        ADD_FAILURE() << "the test task did not end within " << timeout_ms << " ms";
        return false;
    }
    return true;
}

bool KernelBed::run_task(std::function<void(PPCContext*)> body, uint8_t priority, uint32_t timeout_ms) {
    return start_task(std::move(body), priority) && finish_task(timeout_ms);
}

uint32_t KernelBed::call_on(PPCContext* c, uint32_t addr, std::initializer_list<uint32_t> args) {
    return guest_call_with(kModuleGame, c, addr, kTaskEntry + 4, args);
}

bool KernelBed::settle(uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (use().tasks != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "a guest task was still running after " << timeout_ms << " ms";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool KernelBed::quiet(uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    M2Kernel* k = m2k();
    for (;;) {
        bool still = true;
        // One look holds the lock throughout, so the token and the task states belong to the same
        // moment. It is released before the sleep so that the tasks can go on.
        if (m2k_lock(k) != 0) return false;
        if (k->run_token_holder >= 0) still = false;
        for (const auto& t : k->tasks) {
            if (!still) break;
            if (!t.in_use || m2k_task_terminal(&t)) continue;
            // A task waiting for 0x30 with 0x40 pending stays asleep, as the masks share no bit;
            // with 0x10 pending it is about to wake, so the kernel is not quiet yet. A task in
            // another kind of wait leaves the result as it is.
            if (t.ready)
                still = false;
            else if (t.waiting_for_signals)
                still = (t.pending_signals & t.signal_wait_mask) == 0;
        }
        m2k_unlock(k);
        if (still) return true;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the guest tasks were still busy after " << timeout_ms << " ms";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

KernelUse KernelBed::use() {
    KernelUse u;
    M2Kernel* k = m2k();
    if (m2k_lock(k) != 0) return u;
    for (const auto& t : k->tasks)
        if (t.in_use && !m2k_task_terminal(&t)) ++u.tasks;
    for (const auto& p : k->ports) u.ports += p.in_use ? 1 : 0;
    for (const auto& m : k->messages) u.messages += m.state != M2K_MSG_FREE ? 1 : 0;
    for (const auto& r : k->ioreqs) u.ioreqs += r.in_use ? 1 : 0;
    m2k_unlock(k);
    // Read after the unlock, so it matches the other counts only while no guest task runs; compare
    // two results once settle has succeeded.
    u.heap_blocks = m2_guest_heap_live_blocks();
    return u;
}

HostPort::HostPort(KernelBed& bed) : g_(bed.guest()), k_(bed.m2k()) {
    port_ = static_cast<uint32_t>(m2k_create_msgport(k_));
    // Read as signed, a result of zero or less means no port was made, and the destructor then has
    // none to delete.
    if (static_cast<int32_t>(port_) <= 0) ADD_FAILURE() << "no port for the test thread";
}

HostPort::~HostPort() {
    // The messages go first, while the port their answers come back to still exists.
    for (uint32_t m : sent_) m2k_delete_msg(k_, m);
    if (static_cast<int32_t>(port_) > 0) m2k_delete_msgport(k_, port_);
}

uint32_t HostPort::message() {
    const Item msg = m2k_create_msg(k_, port_);
    if (msg <= 0) {
        ADD_FAILURE() << "no message item for the test thread";
        return 0;
    }
    sent_.push_back(static_cast<uint32_t>(msg));
    return static_cast<uint32_t>(msg);
}

uint32_t HostPort::send(uint32_t port, uint32_t data, uint32_t size) {
    const uint32_t msg = message();
    if (msg == 0) return 0;
    // Written before the send, because the receiver may read the record as soon as the message
    // arrives: data 0x1000 puts the item at 0x1004. A data of 0 means no record, and nothing is
    // written.
    if (data != 0) g_.poke32(data + 4, msg);
    const int32_t rc = m2k_send_msg_item(k_, port, static_cast<Item>(msg), data, size);
    // A failed send still returns the item, which stays in sent_ for the destructor; 0 means only
    // that no item could be made.
    if (rc != 0) ADD_FAILURE() << "sending to port " << std::hex << port << " failed: " << rc;
    return msg;
}

HostPort::Received HostPort::poll() {
    Received r;
    Item msg = 0;
    if (m2k_get_msg(k_, port_, &msg, nullptr, nullptr) != 0 || msg <= 0) return r;
    r.msg = static_cast<uint32_t>(msg);
    Item reply_port = 0;
    m2k_message_info(k_, msg, &reply_port, &r.data, &r.size, &r.result);
    return r;
}

HostPort::Received HostPort::take(uint32_t timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The queue is looked at before the clock, so even a timeout of 0 takes a message that is
        // already there.
        const Received r = poll();
        if (r.msg != 0) return r;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "no message came to port " << std::hex << port_ << " within " << std::dec << timeout_ms
                          << " ms";
            return r;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void HostPort::reply(uint32_t msg, int32_t result) { EXPECT_EQ(m2k_reply_msg(k_, msg, result), 0); }

}  // namespace tessel::testbed

