// atoi, strtol, strtoul, _strtoul, _chval, strtof and pow10 over the
// kernel's character-class table.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "kernel/os/gk_event_broker.h"
#include "support/translated_bed.h"

using namespace tessel;
using namespace tessel::testbed;

namespace {

constexpr uint32_t kAtoi = 0x174138, kStrtol = 0x175ce8, kStrtoul = 0x175f64, kCore = 0x175e14, kChval = 0x175db4,
                   kStrtof = 0x175ab0, kPow10 = 0x175a3c;
// The text and the end-pointer word share one block, so a text with its NUL must fit in 0x100
// bytes or the word at kEnd overwrites its tail.
constexpr uint32_t kText = 0x500000, kEnd = 0x500100;

class NumberConversion : public ::testing::Test {
protected:
    // The routines read their class table and float constants from guest memory, so both are laid
    // down before each test. Factor i is 10 to the power 2^i, one for each bit of an exponent up
    // to 63: 3 is bits 0 and 1, giving 10 * 100 = 1000.
    void SetUp() override {
        gk_ctype_table_layout(bed.ctx());
        TestGuest& g = bed.guest();
        g.poke_f32(0x175CE0, 0.0f);
        g.poke_f32(0x175CE4, 10.0f);
        g.poke_f32(0x175CDC, 1.0f);
        const float factors[6] = {1e1f, 1e2f, 1e4f, 1e8f, 1e16f, 1e32f};
        for (uint32_t i = 0; i < 6; ++i) g.poke_f32(0x181280 + 4 * i, factors[i]);
    }
    // Returns r3, the integer result; after strtof the caller reads f1 from the context instead.
    // Each call also checks that the routine kept the ABI.
    uint32_t run(uint32_t fn, const std::string& text, uint32_t base = 0, bool with_end = true) {
        bed.guest().poke_string(kText, text);
        // A marker no end pointer into the text can equal, so an untouched word shows that nothing
        // was stored.
        bed.guest().poke32(kEnd, 0xEEEEEEEE);
        PPCContext* c = bed.ctx();
        c->r[3] = kText;
        c->r[4] = with_end ? kEnd : 0;
        c->r[5] = base;
        const RunResult r = bed.run(fn);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return c->r[3];
    }
    // Meaningful only after a run that stored an end pointer; otherwise the marker is still there
    // and the difference is a huge number.
    uint32_t end_offset() { return bed.guest().peek32(kEnd) - kText; }
    TranslatedBed bed;
};

}  // namespace

TEST_F(NumberConversion, AtoiTakesItsBaseFromTheText) {
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"010", 8}, {"0x1A", 26}, {" -12abc", -12}, {"", 0}, {"08", 0}};
    // Whatever r4 and r5 hold, atoi stores no end and takes no base.
    for (const Case& k : cases) {
        // Base 16 is passed as a decoy: if it were used, "010" would give 16 rather than 8. "08"
        // gives 0 because the leading zero selects octal and 8 is no octal digit.
        EXPECT_EQ(static_cast<int32_t>(run(kAtoi, k.text, 16, true)), k.value) << k.text;
        EXPECT_EQ(bed.guest().peek32(kEnd), 0xEEEEEEEEu) << k.text;
    }
}

TEST_F(NumberConversion, WithoutAnEndPointerNothingIsStored) {
    for (uint32_t fn : {kStrtol, kStrtoul, kCore}) {
        // A store through the null end pointer would land at guest address 0, so that word gets a
        // marker too.
        bed.guest().poke32(0, 0xA5A5A5A5);
        EXPECT_EQ(run(fn, "42x", 10, false), 42u);
        EXPECT_EQ(bed.guest().peek32(0), 0xA5A5A5A5u) << std::hex << fn;
        EXPECT_EQ(bed.guest().peek32(kEnd), 0xEEEEEEEEu);
    }
}

TEST_F(NumberConversion, StrtolValuesAndEndPointers) {
    // Space after a sign is accepted, but a second sign or a bare "0x" converts nothing and leaves
    // the end at offset 0. Values wrap to 32 bits instead of clamping: 4294967296 gives 0 with all
    // ten digits consumed.
    struct Case {
        uint32_t fn;
        const char* text;
        uint32_t base;
        uint32_t value;
        uint32_t end;
    } cases[] = {
        {kStrtol, "- 5", 10, static_cast<uint32_t>(-5), 3},
        {kStrtol, "+-5", 10, 0, 0},
        {kStrtol, "-", 10, 0, 0},
        {kStrtol, "0x", 16, 0, 0},
        {kStrtol, "0x", 0, 0, 0},
        {kStrtol, "0x12", 10, 0, 1},
        {kStrtol, "2147483648", 10, 0x80000000u, 10},
        {kStrtol, "4294967296", 10, 0, 10},
        {kStrtoul, "-1", 10, 0xFFFFFFFFu, 2},
        {kStrtol, "ff", 16, 255, 2},
        {kStrtol, "FF", 16, 255, 2},
        {kStrtol, "  zz", 36, 35 * 36 + 35, 4},
        {kStrtol, "12", static_cast<uint32_t>(-3), 0, 0},
        {kCore, "0", 0, 0, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(run(k.fn, k.text, k.base), k.value);
        EXPECT_EQ(end_offset(), k.end);
    }
    // A digit that doesn't fit the base comes back as all ones; here the base itself is negative.
    bed.ctx()->r[3] = '7';
    bed.ctx()->r[4] = static_cast<uint32_t>(-1);
    bed.run(kChval);
    EXPECT_EQ(bed.ctx()->r[3], 0xFFFFFFFFu);
}

// White space is what the class table says it is, control bytes included;
// the terminating NUL ends the text even where the table marks it as space.
TEST_F(NumberConversion, LeadingSpaceFollowsTheClassTableButStopsAtTheEnd) {
    bed.guest().poke8(GK_CTYPE_TABLE + 0x00, 1);
    bed.guest().poke8(GK_CTYPE_TABLE + 0x01, 1);
    for (uint32_t fn : {kCore, kStrtol}) {
        SCOPED_TRACE(fn);
        // The literal is split because "\x017" would be read as one hex escape.
        EXPECT_EQ(run(fn, "\x01\x01" "7", 10), 7u);
        EXPECT_EQ(end_offset(), 3u);
        // The explicit length keeps the leading NUL in the string; a scan that skipped it as space
        // would go on to the 7.
        EXPECT_EQ(run(fn, std::string("\0" "7", 2), 10), 0u);
        EXPECT_EQ(end_offset(), 0u);
    }
}

TEST_F(NumberConversion, StrtofEndPointersAndValues) {
    // Unlike strtol, the end moves past whatever was scanned even when no number results: a lone
    // "-" ends at 1 and "  abc" at 2, after the spaces.
    struct Case {
        const char* text;
        uint32_t end;
    } cases[] = {{"-", 1}, {".", 1}, {"e5", 2}, {"1e+", 3}, {"abc", 0}, {"  abc", 2}, {"1e007", 5}, {"-2.5x", 4}};
    for (const Case& k : cases) {
        run(kStrtof, k.text);
        EXPECT_EQ(end_offset(), k.end) << k.text;
    }
    run(kStrtof, "1e007");
    EXPECT_EQ(bed.ctx()->f[1], 1e7f);
    run(kStrtof, "-2.5x");
    EXPECT_EQ(bed.ctx()->f[1], -2.5f);
    run(kStrtof, "3e1");  // an exponent of one still scales
    EXPECT_EQ(bed.ctx()->f[1], 30.0f);
    run(kStrtof, "2E12");  // exponent digits in decimal
    EXPECT_EQ(bed.ctx()->f[1], 2e12f);
    // Cleared so the count below covers this run alone: the four mantissa digits 1, 2, 2, 5, with
    // none for the exponent's digit.
    bed.clear_log();
    run(kStrtof, "12.25e-1");
    EXPECT_NEAR(bed.ctx()->f[1], 1.225f, 1e-6);
    EXPECT_EQ(bed.selectors(1, 325).size(), 4u);  // one __itof per digit
}

TEST_F(NumberConversion, Pow10) {
    // Negative powers are reciprocals, so -64 gives 0, one over the infinity that 64 overflows to.
    // INT32_MIN has no positive counterpart in 32 bits and is expected to give 1.
    struct Case {
        int32_t n;
        float value;
    } cases[] = {{0, 1.0f},     {3, 1000.0f}, {-2, 1.0f / 100.0f}, {INT32_MIN, 1.0f}, {32, 1e32f},
                 // 64 takes the six factors of 63 and no more: too large for a float
                 {64, INFINITY}, {-64, 0.0f}};
    for (const Case& k : cases) {
        bed.ctx()->r[3] = static_cast<uint32_t>(k.n);
        bed.run(kPow10);
        EXPECT_EQ(bed.ctx()->f[1], k.value) << k.n;
    }
}
