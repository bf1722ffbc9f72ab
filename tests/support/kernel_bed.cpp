#include "support/kernel_bed.h"

#include <gtest/gtest.h>

#include "runtime/boot_services.h"

namespace tessel::testbed {

BoundKernel::BoundKernel(PPCContext* ctx) {
    m2k_init(&kernel_);
    bound_ = m2_guest_kernel_bind(&kernel_, ctx) == 0;
    if (!bound_) ADD_FAILURE() << "the kernel could not be bound to the bed's guest memory";
}

BoundKernel::~BoundKernel() {
    if (bound_) m2_guest_kernel_unbind();
    m2k_destroy(&kernel_);
}

uint32_t BoundKernel::alloc_signal() {
    const int32_t bit = m2k_alloc_signal(&kernel_, -1);
    if (bit < 0) {
        ADD_FAILURE() << "no free signal (" << bit << ")";
        return 0;
    }
    return 1u << bit;
}

void BoundKernel::send_signal(uint32_t mask) {
    for (uint32_t bit = 0; bit < 32; ++bit)
        if (mask & (1u << bit)) {
            EXPECT_EQ(m2k_send_signal(&kernel_, 0, bit), 0) << "signal bit " << bit;
        }
}

}  // namespace tessel::testbed
