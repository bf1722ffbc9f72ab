/*
 * Ties an M2Kernel's lifetime and its context binding to one test object.
 */
#include "support/bound_kernel.h"

#include "kernel/os/gk_state.h"
#include "support/translated_bed.h"

namespace tessel::testbed {

BoundKernel::BoundKernel(PPCContext* ctx) : kernel_(new M2Kernel) {
    m2k_init(kernel_);
    bound_ = m2_guest_kernel_bind(kernel_, ctx) == 0;
}

// Unbinding precedes m2k_destroy so the binding never outlives the kernel; it is skipped if
// binding failed.
BoundKernel::~BoundKernel() {
    reset_filesystem_state();
    if (bound_) m2_guest_kernel_unbind();
    m2k_destroy(kernel_);
    delete kernel_;
}

}  // namespace tessel::testbed
