// Runs one translated function of the game shell on the bed with its
// arguments in r3 upward, expecting it to return with the callee-saved
// registers kept; the result is r3.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "support/translated_bed.h"

namespace shellcall {

inline uint32_t call_fn(tessel::testbed::TranslatedBed& bed, uint32_t fn, const std::vector<uint32_t>& args) {
    for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
    const tessel::testbed::RunResult r = bed.run(fn);
    EXPECT_FALSE(r.exited);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    return bed.ctx()->r[3];
}

}  // namespace shellcall
