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

#include "kernel/sched/guest_kernel.h"
#include "support/translated_bed.h"

namespace tessel::testbed {

// The real kernel bound to a bed's guest memory until the object's end.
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

class KernelBed : public TranslatedBed {
public:
    explicit KernelBed(uint32_t slot = kModuleGame, uint32_t text_base = 0x100000u, uint32_t text_size = 0x7606cu)
        : TranslatedBed(slot, text_base, text_size), kernel_(ctx()) {}

    GameFolders& folders() { return folders_; }
    M2Kernel* m2k() { return kernel_.get(); }
    uint32_t alloc_signal() { return kernel_.alloc_signal(); }
    void send_signal(uint32_t mask) { kernel_.send_signal(mask); }

private:
    GameFolders folders_;
    BoundKernel kernel_;
};

}  // namespace tessel::testbed
