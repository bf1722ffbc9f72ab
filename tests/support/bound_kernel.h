// A real guest kernel bound to a test bed's context for the life of the
// object, so that services with items of their own (the filesystem folio's
// open files, ports, signals) work in a unit test. Files a test left open
// are closed before the kernel goes.
#pragma once

#include "runtime/ppc_context.h"

struct M2Kernel;

namespace tessel::testbed {

class BoundKernel {
public:
    explicit BoundKernel(PPCContext* ctx);
    ~BoundKernel();
    BoundKernel(const BoundKernel&) = delete;
    BoundKernel& operator=(const BoundKernel&) = delete;
    bool bound() const { return bound_; }

private:
    M2Kernel* kernel_;
    bool bound_;
};

}  // namespace tessel::testbed
