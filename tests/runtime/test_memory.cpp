#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "diagnostics/diagnostic_hooks.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/guest_memory.h"
#include "runtime/selector_path.h"
#include "support/guest_testbed.h"
#include "support/isolated_scenario.h"

using tessel::testbed::TestGuest;

uint32_t test_unit_a_read32(PPCContext* ctx, uint32_t ea);
uint32_t test_unit_b_read32(PPCContext* ctx, uint32_t ea);

namespace {

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(GuestMemory, RoundTripsBigEndianInRam) {
    TestGuest g;
    PPCContext* c = g.ctx();
    wr32(c, 0x1000, 0x11223344);
    wr16(c, 0x1004, 0xabcd);
    wr8(c, 0x1006, 0x7f);
    EXPECT_EQ(g.peek8(0x1000), 0x11);  // stored big-endian
    EXPECT_EQ(g.peek32(0x1000), 0x11223344u);
    EXPECT_EQ(rd32(c, 0x1000), 0x11223344u);
    EXPECT_EQ(rd16(c, 0x1004), 0xabcdu);
    EXPECT_EQ(rd8(c, 0x1006), 0x7fu);
    EXPECT_EQ(rd16(c, 0x1001), 0x2233u);  // unaligned
}

// The boundaries between RAM, the host-expanded window and out of bounds,
// for 32-bit reads. Each row: address, window line expected, trap line
// expected, value read.
TEST(GuestMemory, AddressClassBoundaries) {
    // The window and trap lines are capped per process: the rows run in a
    // fresh one, so no earlier test has used the lines up.
    RUN_ISOLATED([](boot_test::Checks& ch) {
        TestGuest g;
        PPCContext* c = g.ctx();
        g.poke32(0x7fffffc, 0x01020304);
        g.poke8(0x8000000, 0x05);
        g.poke32(0xffffffc, 0xcafef00d);
        struct Row {
            uint32_t ea;
            bool window, trap;
            uint32_t value;
        } rows[] = {
            {0x7fffffc, false, false, 0x01020304},
            {0x7fffffd, true, false, 0x02030405},
            {0xffffffc, true, false, 0xcafef00d},
            {0xffffffd, true, true, 1},  // nothing in the shadow store
        };
        for (const Row& r : rows) {
            testing::internal::CaptureStderr();
            uint32_t v = rd32(c, r.ea);
            std::string err = testing::internal::GetCapturedStderr();
            ch.check(v == r.value, __LINE__, ("value at " + std::to_string(r.ea)).c_str());
            ch.check(count_of(err, "[recomp] host-expanded guest access") == (r.window ? 1u : 0u), __LINE__,
                     ("window line at " + std::to_string(r.ea)).c_str());
            ch.check(count_of(err, "[recomp] OOB guest access") == (r.trap ? 1u : 0u), __LINE__,
                     ("trap line at " + std::to_string(r.ea)).c_str());
        }
    });
}

// A run of words reads and writes what single words do: in RAM, across the
// RAM limit into the window, and past the end of guest memory (the shadow
// store); and with a read diagnostic on, each word passes it (the forced
// transition overrides the transition word inside a run).
TEST(GuestMemory, WordRunsActAsSingleWords) {
    TestGuest g;
    PPCContext* c = g.ctx();
    const uint32_t words[3] = {0x11223344u, 0x55667788u, 0x99aabbccu};
    for (const uint32_t ea : {0x1000u, 0x7fffff8u, 0xffffff8u}) {
        SCOPED_TRACE(ea);
        testing::internal::CaptureStderr();
        wr32_run(c, ea, words, 3);
        uint32_t run[3] = {};
        rd32_run(c, ea, run, 3);
        uint32_t single[3];
        for (uint32_t k = 0; k < 3; ++k) single[k] = rd32(c, ea + 4 * k);
        testing::internal::GetCapturedStderr();
        for (uint32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(run[k], words[k]) << k;
            EXPECT_EQ(single[k], words[k]) << k;
        }
    }
    setenv("M2_FORCE_TRANSITION", "wipe", 1);
    m2_memory_diagnostics_refresh();
    g.poke32(0x18783c, 2);
    uint32_t run[3] = {};
    rd32_run(c, 0x187838, run, 3);
    EXPECT_EQ(run[1], 3u);
    unsetenv("M2_FORCE_TRANSITION");
    m2_memory_diagnostics_refresh();
    rd32_run(c, 0x187838, run, 3);
    EXPECT_EQ(run[1], 2u);
}

// A word shared with a host thread lies in guest memory as any other word:
// in RAM (aligned or not, the last word below the limit) and past it.
TEST(GuestMemory, SharedWordsAreWordsAsTheGuestSeesThem) {
    TestGuest g;
    PPCContext* c = g.ctx();
    for (const uint32_t ea : {0x1000u, 0x1002u, static_cast<uint32_t>(M2_RAM_LIMIT) - 4u, 0xffffff8u}) {
        SCOPED_TRACE(ea);
        testing::internal::CaptureStderr();
        wr32_shared(c, ea, 0x11223344u);
        const uint32_t plain = rd32(c, ea), first = rd8(c, ea);
        wr32(c, ea, 0xa1b2c3d4u);
        const uint32_t shared = rd32_shared(c, ea);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(plain, 0x11223344u);
        EXPECT_EQ(first, 0x11u) << "the most significant byte comes first";
        EXPECT_EQ(shared, 0xa1b2c3d4u);
    }
}

TEST(GuestMemory, NoMemoryIsOutOfBounds) {
    PPCContext c{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(rd8(&c, 0x200), 1u);
    wr32(&c, 0x204, 5);  // must not crash
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[recomp] OOB guest access pc=0 ea=0x200 sz=1"), std::string::npos);
}

TEST(GuestMemory, FusedMultiplyAddRoundsOnce) {
    // a*b rounded to single first loses 2^-24, so the plain sum is 0.
    volatile float a = 1.0f + std::ldexp(1.0f, -12);
    volatile float c = -(1.0f + std::ldexp(1.0f, -11));
    volatile float product = a * a;
    EXPECT_EQ(product + c, 0.0f);
    EXPECT_EQ(ppc_fma_single(a, a, c), std::ldexp(1.0f, -24));

    // Exact result 1 + 2^-24 + 2^-60: rounding it to double first lands on
    // the single-precision tie and would round down to 1.
    float x = std::ldexp(1.0f, -24) + std::ldexp(1.0f, -36);
    float y = 1.0f - std::ldexp(1.0f, -12) + std::ldexp(1.0f, -24);
    EXPECT_EQ(static_cast<float>(static_cast<double>(x) * y + 1.0), 1.0f);
    EXPECT_EQ(ppc_fma_single(x, y, 1.0f), 1.0f + std::ldexp(1.0f, -23));
    EXPECT_EQ(ppc_fma_single(-x, y, -1.0f), -(1.0f + std::ldexp(1.0f, -23)));
    EXPECT_TRUE(std::isnan(ppc_fma_single(NAN, 1.0f, 1.0f)));
    EXPECT_EQ(ppc_fma_single(2.0f, 3.0f, 4.0f), 10.0f);
}

// The processor's fused multiply-add is taken exactly where the processor
// lists it (the operating system's own flags are the witness): taking it
// elsewhere stops the process at the first multiply-add.
TEST(GuestMemory, FusedMultiplyAddIsTakenWhereTheProcessorHasIt) {
#if defined(__x86_64__)
    std::ifstream info("/proc/cpuinfo");
    std::string line;
    bool listed = false, seen = false;
    while (std::getline(info, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        seen = true;
        listed = (line + " ").find(" fma ") != std::string::npos;
        break;
    }
    if (!seen) GTEST_SKIP() << "no processor flags to compare with";
    EXPECT_EQ(m2_host_fma, listed);
#else
    GTEST_SKIP() << "the instruction is chosen on x86-64 only";
#endif
}

// A NaN result is the first NaN operand made quiet, else the default NaN,
// in both forms and whatever the operand order of the instruction. The
// subtracting forms give the same NaNs (a NaN addend keeps its sign), and
// the negating forms leave a NaN result unnegated.
TEST(GuestMemory, FusedMultiplyAddNaNs) {
    auto f = [](uint32_t bits) { return std::bit_cast<float>(bits); };
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float a, b, c;
        uint32_t fma, fnma, fms, fnms;
    } rows[] = {
        // a first, made quiet
        {f(0x7f800001), f(0xffc00002), f(0x7fc00003), 0x7fc00001, 0x7fc00001, 0x7fc00001, 0x7fc00001},
        {1.0f, f(0xff800005), f(0x7fc00003), 0xffc00005, 0xffc00005, 0xffc00005, 0xffc00005},  // then b
        {1.0f, 2.0f, f(0xffa00007), 0xffe00007, 0xffe00007, 0xffe00007, 0xffe00007},           // then c
        // a NaN addend before the invalid product
        {inf, 0.0f, f(0x7fc00009), 0x7fc00009, 0x7fc00009, 0x7fc00009, 0x7fc00009},
        {inf, 0.0f, 1.0f, 0xffc00000, 0xffc00000, 0xffc00000, 0xffc00000},  // infinity times zero
        // infinities of opposite signs meet in the sum, of equal signs in the difference
        {-inf, -1.0f, -inf, 0xffc00000, 0xffc00000, 0x7f800000, 0xff800000},
        {inf, 1.0f, inf, 0x7f800000, 0xff800000, 0xffc00000, 0xffc00000},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.fma << " " << r.fms);
        EXPECT_EQ(std::bit_cast<uint32_t>(ppc_fma_single(r.a, r.b, r.c)), r.fma);
        EXPECT_EQ(std::bit_cast<uint32_t>(ppc_fma_single_exact(r.a, r.b, r.c)), r.fma);
        EXPECT_EQ(std::bit_cast<uint32_t>(ppc_fnma_single(r.a, r.b, r.c)), r.fnma);
        EXPECT_EQ(std::bit_cast<uint32_t>(ppc_fnma_single_soft(r.a, r.b, r.c)), r.fnma);
        EXPECT_EQ(std::bit_cast<uint32_t>(ppc_fms_single(r.a, r.b, r.c)), r.fms);
        EXPECT_EQ(std::bit_cast<uint32_t>(ppc_fms_single_soft(r.a, r.b, r.c)), r.fms);
        EXPECT_EQ(std::bit_cast<uint32_t>(ppc_fnms_single(r.a, r.b, r.c)), r.fnms);
        EXPECT_EQ(std::bit_cast<uint32_t>(ppc_fnms_single_soft(r.a, r.b, r.c)), r.fnms);
    }
}

// The processor's fused multiply-add (where the host has one) gives the
// reference form's bits:
// seeded operands of every class (random words: NaNs, infinities,
// subnormals), sums that cancel to a few units, products near half a unit
// of the addend (the ties), subnormal and overflowing results.
TEST(GuestMemory, FusedMultiplyAddMatchesReference) {
    std::mt19937 rng(20261215);
    auto word = [&] { return static_cast<uint32_t>(rng()); };
    auto sign = [&](float v) { return (word() & 1) ? -v : v; };
    auto unit = [&] { return 1.0f + static_cast<float>(word() & 0x7fffff) * std::ldexp(1.0f, -23); };
    auto small = [&](int span) { return static_cast<int>(word() % (2 * span + 1)) - span; };
    auto nudge = [&](float v, int ulps) {
        return std::bit_cast<float>(std::bit_cast<uint32_t>(v) + static_cast<uint32_t>(ulps));
    };
    const struct {
        const char* name;
        std::function<std::array<float, 3>()> make;
    } kinds[] = {
        {"any words", [&] { return std::array<float, 3>{std::bit_cast<float>(word()), std::bit_cast<float>(word()),
                                                         std::bit_cast<float>(word())}; }},
        {"cancelling sums",
         [&] {
             const float a = sign(std::ldexp(unit(), small(60))), b = sign(std::ldexp(unit(), small(60)));
             return std::array<float, 3>{a, b, nudge(-(a * b), small(3))};
         }},
        {"half-unit products",
         [&] {
             const int e = small(100);
             const float c = sign(std::ldexp(unit(), e));
             const float a = sign(std::ldexp(1.0f + static_cast<float>(small(3) + 3) * std::ldexp(1.0f, -23), e - 24));
             const float b = 1.0f + static_cast<float>(small(3)) * std::ldexp(1.0f, -23);
             return std::array<float, 3>{a, b, c};
         }},
        {"subnormal results",
         [&] {
             const float a = sign(std::ldexp(unit(), -70 - small(8))), b = sign(std::ldexp(unit(), -60 - small(8)));
             return std::array<float, 3>{a, b, sign(std::ldexp(unit(), -127 - small(20)))};
         }},
        {"overflowing results",
         [&] {
             const float a = sign(std::ldexp(unit(), 64 + small(2))), b = sign(std::ldexp(unit(), 63 + small(2)));
             return std::array<float, 3>{a, b, sign(std::ldexp(unit(), 127 - small(2)))};
         }},
    };
    // The subtracting forms take the addend negated, so that their sums
    // cancel and tie as the multiply-add's do.
    using Form = float (*)(float, float, float);
    const struct {
        const char* name;
        Form fast, reference;
        bool negate_c;
    } forms[] = {
        {"a * b + c", ppc_fma_single, ppc_fma_single_exact, false},
        {"-(a * b + c)", ppc_fnma_single, ppc_fnma_single_soft, false},
        {"a * b - c", ppc_fms_single, ppc_fms_single_soft, true},
        {"-(a * b - c)", ppc_fnms_single, ppc_fnms_single_soft, true},
    };
    for (const auto& kind : kinds) {
        for (const auto& form : forms) {
            uint32_t mismatches = 0;
            for (int i = 0; i < 200000; ++i) {
                auto [a, b, c] = kind.make();
                if (form.negate_c) c = -c;
                const uint32_t fast = std::bit_cast<uint32_t>(form.fast(a, b, c));
                const uint32_t exact = std::bit_cast<uint32_t>(form.reference(a, b, c));
                if (fast != exact && ++mismatches <= 3)
                    ADD_FAILURE() << kind.name << ", " << form.name << ": " << std::hexfloat << a << ", " << b
                                  << ", " << c << " give " << std::hex << fast << ", the reference " << exact;
            }
            EXPECT_EQ(mismatches, 0u) << kind.name << ", " << form.name;
        }
    }
}

// Window messages are capped per unit: a unit past its cap is silent while
// another unit still prints. The caps last for the whole process, so the
// scenario runs in a fresh one (and passes however often it is repeated).
TEST(GuestMemory, WindowMessagesCappedPerUnit) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        TestGuest g;
        testing::internal::CaptureStderr();
        for (int i = 0; i < 33; ++i) test_unit_a_read32(g.ctx(), 0x9000000 + 4 * i);
        const std::string a = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, count_of(a, "[recomp] host-expanded guest access") == 32u);
        CHECK_THAT(c, count_of(a, "(further expanded-window accesses suppressed)") == 1u);

        testing::internal::CaptureStderr();
        test_unit_a_read32(g.ctx(), 0x9000100);
        test_unit_b_read32(g.ctx(), 0x9000104);
        const std::string b = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, count_of(b, "[recomp] host-expanded guest access") == 1u);
        CHECK_THAT(c, b.find("ea=0x9000104") != std::string::npos);
    });
}

TEST(GuestMemory, ForcedTransitionParsing) {
    using m2mem::parse_transition;
    EXPECT_EQ(parse_transition("wipe"), 3u);
    EXPECT_EQ(parse_transition("rotate-reverse"), 16u);
    EXPECT_EQ(parse_transition("square2"), 14u);
    EXPECT_EQ(parse_transition("0x10"), 16u);
    EXPECT_EQ(parse_transition("011"), 9u);
    for (const char* rejected : {"17", "0x11", "Wipe", "fade", "", "4x", "-1"})
        EXPECT_EQ(parse_transition(rejected), 0u) << rejected;
}

TEST(GuestMemory, ForcedTransitionOverridesOnlyWordReadsOfTwo) {
    // This unit decides the switch at its first read of the transition word.
    setenv("M2_FORCE_TRANSITION", "wipe", 1);
    m2_memory_diagnostics_refresh();
    TestGuest g;
    PPCContext* c = g.ctx();
    g.poke32(0x18783c, 2);
    EXPECT_EQ(rd32(c, 0x18783c), 3u);
    EXPECT_EQ(rd16(c, 0x18783e), 2u);  // narrower reads are never overridden
    EXPECT_EQ(rd8(c, 0x18783f), 2u);
    EXPECT_EQ(g.peek32(0x18783c), 2u);  // the word itself is unchanged
    g.poke32(0x18783c, 5);
    EXPECT_EQ(rd32(c, 0x18783c), 5u);
    unsetenv("M2_FORCE_TRANSITION");
    m2_memory_diagnostics_refresh();
}

// ---- Light-record traces -----------------------------------------------------

namespace {

// The light record's words a trace line shows, planted in the guest.
void plant_light_words(TestGuest& g) {
    g.poke32(0x93ab18, 0x1800aa);
    g.poke32(0x93ab1c, 0x1c00bb);
    g.poke32(0x93ab24, 0x2400cc);
}

std::string light_write_line(const char* label, uint32_t dst, uint32_t len, bool words) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "[recomp] light-host-write %s dst=%#x len=%#x field18=%#x field1c=%#x field24=%#x "
                  "selector_pc=0x2468\n",
                  label, dst, len, words ? 0x1800aau : 0u, words ? 0x1c00bbu : 0u, words ? 0x2400ccu : 0u);
    return line;
}

}  // namespace

// Host writes overlapping the light record [0x93ab00, 0x93ab40) print one
// line each with the record's words as the active context sees them; the
// switch is read once, so the scenario runs in a fresh process.
TEST(GuestMemory, LightHostWriteTraceShowsWritesOverTheRecord) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_LIGHT_HOST_WRITE_TRACE", "1", 1);
        TestGuest g;
        plant_light_words(g);
        g_gk_selector_pc = 0x2468;
        const struct {
            const char* label;
            uint32_t dst, len;
            bool printed;
        } rows[] = {
            {"ends-below", 0x93aaf0, 0x10, false},  // [0x93aaf0, 0x93ab00)
            {"first-byte", 0x93aaf0, 0x11, true},
            {"last-byte", 0x93ab3f, 1, true},
            {"past", 0x93ab40, 4, false},
            {"empty", 0x93ab20, 0, false},
        };
        g_gk_active_cpu = g.ctx();
        for (const auto& r : rows) {
            testing::internal::CaptureStderr();
            m2_trace_light_host_write(r.label, r.dst, r.len);
            const std::string err = testing::internal::GetCapturedStderr();
            CHECK_THAT(c, err == (r.printed ? light_write_line(r.label, r.dst, r.len, true) : ""));
        }
        testing::internal::CaptureStderr();
        m2_trace_light_host_write(nullptr, 0x93ab20, 4);
        CHECK_THAT(c, testing::internal::GetCapturedStderr() == light_write_line("", 0x93ab20, 4, true));

        // Without a guest context the words read as 0.
        g_gk_active_cpu = nullptr;
        testing::internal::CaptureStderr();
        m2_trace_light_host_write("bare", 0x93ab00, 0x40);
        CHECK_THAT(c, testing::internal::GetCapturedStderr() == light_write_line("bare", 0x93ab00, 0x40, false));

        // 128 lines in all, the last followed by one notice, then silence.
        g_gk_active_cpu = g.ctx();
        testing::internal::CaptureStderr();
        for (int i = 4; i < 128; ++i) m2_trace_light_host_write("cap", 0x93ab00, 4);
        std::string err = testing::internal::GetCapturedStderr();
        CHECK_THAT(c, count_of(err, "[recomp] light-host-write") == 124u);
        const std::string last = light_write_line("cap", 0x93ab00, 4, true);
        const std::string notice = "[recomp] (further light host writes suppressed)\n";
        CHECK_THAT(c, err.size() > last.size() + notice.size() &&
                          err.compare(err.size() - last.size() - notice.size(), std::string::npos, last + notice) == 0);
        CHECK_THAT(c, count_of(err, notice) == 1u);
        testing::internal::CaptureStderr();
        m2_trace_light_host_write("cap", 0x93ab00, 4);
        CHECK_THAT(c, testing::internal::GetCapturedStderr() == "");
        g_gk_active_cpu = nullptr;
    });
}

// A change of the light record's words between two points prints the old
// and new words; no change, no context, or the switch off prints nothing.
TEST(GuestMemory, LightObjectChangeTracePrintsChangedWords) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        setenv("M2_LIGHT_MEMORY_TRACE", "1", 1);
        TestGuest g;
        plant_light_words(g);
        PPCContext bare{};
        const struct {
            PPCContext* ctx;
            uint32_t old18, old24;
            const char* line;
        } rows[] = {
            {g.ctx(), 0x1800aa, 0x2400cc, ""},
            {g.ctx(), 0x1800ab, 0x2400cc,
             "[recomp] light-object-change folio=3 ord=7 pc=0x1234 field18=0x1800ab->0x1800aa "
             "field24=0x2400cc->0x2400cc\n"},
            {g.ctx(), 0x1800aa, 0, "[recomp] light-object-change folio=3 ord=7 pc=0x1234 field18=0x1800aa->0x1800aa "
                                   "field24=0->0x2400cc\n"},
            {&bare, 0, 0, ""},
            {nullptr, 0, 0, ""},
        };
        for (const auto& r : rows) {
            testing::internal::CaptureStderr();
            m2_trace_light_object_change(r.ctx, 3, 7, 0x1234, r.old18, r.old24);
            CHECK_THAT(c, testing::internal::GetCapturedStderr() == r.line);
        }
    });
    RUN_ISOLATED([](boot_test::Checks& c) {
        unsetenv("M2_LIGHT_MEMORY_TRACE");
        unsetenv("M2_LIGHT_HOST_WRITE_TRACE");
        TestGuest g;
        plant_light_words(g);
        g_gk_active_cpu = g.ctx();
        testing::internal::CaptureStderr();
        m2_trace_light_object_change(g.ctx(), 3, 7, 0x1234, 0, 0);
        m2_trace_light_host_write("off", 0x93ab00, 0x40);
        CHECK_THAT(c, testing::internal::GetCapturedStderr() == "");
        g_gk_active_cpu = nullptr;
    });
}

// Host writes into guest memory reach provenance only while it is armed,
// with the active context's pc unless the caller names one.
TEST(GuestMemory, HostWritesReachProvenanceOnlyWhenArmed) {
    struct Seen {
        uint8_t* mem;
        uint32_t ea, length, pc, lr, frame;
    };
    static std::vector<Seen> seen;
    seen.clear();
    tessel::diag::ProvenanceHooks p;
    p.record_host_write = [](uint8_t* m, uint32_t ea, uint32_t length, uint32_t pc, uint32_t lr, uint32_t frame) {
        seen.push_back({m, ea, length, pc, lr, frame});
    };
    tessel::diag::install_provenance(p);
    const uint8_t armed = m2_provenance_active;
    PPCContext* const active = g_gk_active_cpu;
    TestGuest g;
    g.ctx()->pc = 0x100400;
    g.ctx()->lr = 0x100200;
    g_gk_active_cpu = g.ctx();

    m2_provenance_active = 0;
    gk_record_guest_host_write(0x5000, 16, 0x100800);
    m2_provenance_active = 1;
    gk_record_guest_host_write(0x5000, 0, 0x100800);  // nothing written
    gk_record_guest_host_write(0x5000, 16, 0x100800);
    gk_record_guest_host_write(0x6000, 1, 0);
    g_gk_active_cpu = nullptr;
    gk_record_guest_host_write(0x7000, 4, 0x100800);  // no guest to file it under

    m2_provenance_active = armed;
    g_gk_active_cpu = active;
    tessel::diagnostics::install_hooks();
    const uint32_t frame = m2mem::frame_of(g.ctx());
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].mem, g.mem());
    EXPECT_EQ(seen[0].ea, 0x5000u);
    EXPECT_EQ(seen[0].length, 16u);
    EXPECT_EQ(seen[0].pc, 0x100800u);
    EXPECT_EQ(seen[0].lr, 0x100200u);
    EXPECT_EQ(seen[0].frame, frame);
    EXPECT_EQ(seen[1].ea, 0x6000u);
    EXPECT_EQ(seen[1].length, 1u);
    EXPECT_EQ(seen[1].pc, 0x100400u);
}

// The reciprocal square root estimate at its special inputs: NaNs come back
// quiet, infinities and zeros swap with their sign kept, negatives give the
// default NaN; other inputs take the correctly rounded value.
TEST(GuestMemory, ReciprocalSquareRootSpecialInputs) {
    const struct {
        uint32_t in, out;
    } rows[] = {
        {0x7fa00000, 0x7fe00000},  // signalling NaN made quiet
        {0xffc00001, 0xffc00001},  // quiet NaN kept, sign and payload
        {0x7f800000, 0x00000000},  // +inf
        {0xff800000, 0x7fc00000},  // -inf
        {0x00000000, 0x7f800000},  // +0
        {0x80000000, 0xff800000},  // -0
        {0x80000001, 0x7fc00000},  // the smallest negative
        {0xc0800000, 0x7fc00000},  // -4
        {0x40800000, 0x3f000000},  // 4 -> 0.5
        {0x3e800000, 0x40000000},  // 0.25 -> 2
        {0x00000001, 0x64b504f3},  // the smallest denormal -> 2^74.5
    };
    for (const auto& r : rows)
        EXPECT_EQ(std::bit_cast<uint32_t>(ppc_rsqrte_all(std::bit_cast<float>(r.in))), r.out) << std::hex << r.in;
}

// The out-of-line access note speaks only for an access that reaches past
// RAM: one ending at its last byte is quiet.
TEST(GuestMemory, AccessNoteOnlyPastRam) {
    RUN_ISOLATED([](boot_test::Checks& c) {
        TestGuest g;
        g.ctx()->pc = 0x100010;
        const struct {
            uint32_t ea, size;
            const char* line;
        } rows[] = {
            {M2_RAM_LIMIT - 4, 4, nullptr},
            {M2_RAM_LIMIT - 1, 1, nullptr},
            {M2_RAM_LIMIT - 3, 4, "[recomp] host-expanded guest access pc=0x100010 ea=0x7fffffd sz=4 "},
            {M2_RAM_LIMIT, 1, "[recomp] host-expanded guest access pc=0x100010 ea=0x8000000 sz=1 "},
        };
        for (const auto& r : rows) {
            testing::internal::CaptureStderr();
            m2_expanded_access_note(g.ctx(), r.ea, r.size);
            const std::string err = testing::internal::GetCapturedStderr();
            CHECK_THAT(c, r.line ? err.rfind(r.line, 0) == 0 : err.empty());
        }
    });
}
