// Fixture for the guest-OS services over guest memory: a test guest with the
// services bound to its context and the heap and module state reset.
#pragma once

#include <gtest/gtest.h>

#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_modules.h"
#include "kernel/os/gk_os_binding.h"
#include "support/guest_testbed.h"

class GkOsTest : public ::testing::Test {
protected:
    void SetUp() override {
        gk_os_bind(&kernel_, g.ctx());
        gk_heap_reset();
        gk_modules_reset();
    }
    void TearDown() override {
        gk_heap_reset();
        gk_modules_reset();
        gk_os_unbind();
    }

    tessel::testbed::TestGuest g;
    int kernel_ = 0;  // stands in for the kernel record
};
