// Helpers for the register contracts of the game's hand-written kernels:
// a context filled with distinct seeded values, and a comparison of every
// register, CR, LR, CTR and XER against the expected context.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "runtime/translated.h"

namespace kernel_test {

// Seeded values in [-4, 4), never zero.
class Values {
public:
    explicit Values(uint32_t seed) : rng_(seed) {}
    float next() {
        float v = 0;
        while (v == 0) v = std::uniform_real_distribution<float>(-4.0f, 4.0f)(rng_);
        return v;
    }
    uint32_t word() { return static_cast<uint32_t>(rng_()); }

private:
    std::mt19937 rng_;
};

// Every register of c set to a distinct seeded value; r1 and mem kept.
inline void scramble(PPCContext& c, Values& v) {
    for (int i = 0; i < 32; ++i)
        if (i != 1) c.r[i] = v.word();
    for (float& f : c.f) f = v.next();
    c.cr = v.word();
    c.lr = v.word();
    c.ctr = v.word();
    c.xer = v.word() & 0xe0000000u;
}

// Every difference between the context after a call and the expected one.
inline std::string contract_diff(const PPCContext& want, const PPCContext& got) {
    std::string d;
    char line[96];
    auto word = [&](const char* name, int n, uint32_t a, uint32_t b) {
        if (a == b) return;
        std::snprintf(line, sizeof line, "%s%d want %#x got %#x; ", name, n, a, b);
        d += line;
    };
    for (int i = 0; i < 32; ++i) word("r", i, want.r[i], got.r[i]);
    for (int i = 0; i < 32; ++i) word("f", i, tessel::bits_from_f32(want.f[i]), tessel::bits_from_f32(got.f[i]));
    word("cr", 0, want.cr, got.cr);
    word("lr", 0, want.lr, got.lr);
    word("ctr", 0, want.ctr, got.ctr);
    word("xer", 0, want.xer, got.xer);
    return d;
}

inline float fma(float a, float b, float c) { return ppc_fma_single(a, b, c); }
inline float fms(float a, float b, float c) { return ppc_fms_single(a, b, c); }
inline uint32_t bits(float f) { return tessel::bits_from_f32(f); }

}  // namespace kernel_test

namespace kernel_test {
// Calls the game function at addr on c directly, as a branch from
// translated code would (no LR change of its own).
inline void invoke(PPCContext& c, uint32_t addr) {
    RecompFn fn = tessel::dispatch_lookup(tessel::kModuleGame, addr);
    ASSERT_NE(fn, nullptr) << std::hex << addr;
    fn(&c);
}
}  // namespace kernel_test
