// Synthetic UTF texture files, and a bed whose filesystem folio serves
// them from a temporary game-data folder.
#pragma once

#include <string>
#include <vector>

#include "kernel/sched/guest_kernel.h"
#include "runtime/boot_services.h"
#include "support/utf_maker.h"
#include "twod_fixture.h"

namespace twodtest {

using namespace tessel::utf_maker;

// The translated-code bed with a bound kernel (the filesystem folio serves
// raw files only to one) and a game-data folder.
class FileBed : public TwoDBed {
protected:
    void SetUp() override {
        TwoDBed::SetUp();
        m2k_init(&kernel_);
        ASSERT_EQ(m2_guest_kernel_bind(&kernel_, bed.ctx()), 0);
    }
    void TearDown() override {
        m2_guest_kernel_unbind();
        m2k_destroy(&kernel_);
    }

    M2Kernel kernel_{};
    GameFolders folders;
};

}  // namespace twodtest
