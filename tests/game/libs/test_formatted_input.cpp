// Formatted input: sscanf's dialect as one table of cases, destinations
// beyond the registers, fscanf's push-back into the file handle, and a
// fixed-seed fuzz that must give a count or -1 and write only inside the
// destinations.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel/os/gk_event_broker.h"
#include "kernel/os/gk_state.h"
#include "support/translated_bed.h"

namespace {

using namespace tessel;
using namespace tessel::testbed;

constexpr uint32_t kSscanf = 0x17595c, kFscanf = 0x174c20, kFopen = 0x1749b0, kFgetc = 0x17478c,
                   kFclose = 0x174208;
constexpr uint32_t kInput = 0x500000, kFormat = 0x500200, kDest = 0x510000, kDestStride = 0x40;
constexpr uint8_t kGuard = 0xEE;
constexpr uint32_t kLowGuardBytes = 0x100;
constexpr uint32_t kFail = 0xffffffffu;

class FormattedInput : public ::testing::Test {
public:
    void SetUp() override {
        gk_ctype_table_layout(bed.ctx());
        g().poke_f32(0x175CE0, 0.0f);
        g().poke_f32(0x175CE4, 10.0f);
        g().poke_f32(0x175CDC, 1.0f);
        const float factors[6] = {1e1f, 1e2f, 1e4f, 1e8f, 1e16f, 1e32f};
        for (uint32_t i = 0; i < 6; ++i) g().poke_f32(0x181280 + 4 * i, factors[i]);
        // The conversion and float-state tables as the game image holds them.
        for (uint32_t c = 0; c <= 120; ++c) g().poke32(0x174F2C + 4 * c, 0x17575C);
        auto handler = [&](const char* chars, uint32_t at) {
            for (const char* p = chars; *p; ++p) g().poke32(0x174F2C + 4 * uint32_t(*p), at);
        };
        g().poke32(0x174F2C, 0x175778);
        handler("c", 0x175110);
        handler("diopuxX", 0x1752E8);
        handler("efgEG", 0x175160);
        handler("n", 0x1752AC);
        handler("s", 0x1754D4);
        handler("[", 0x175554);
        const uint32_t states[7] = {0x1751C4, 0x1751DC, 0x1751F8, 0x1751DC, 0x175208, 0x1751C4, 0x1751DC};
        for (uint32_t i = 0; i < 7; ++i) g().poke32(0x1751A8 + 4 * i, states[i]);
    }
    TestGuest& g() { return bed.guest(); }
    static uint32_t dest(uint32_t i) { return kDest + kDestStride * i; }

    // sscanf(input, format, dest(0), dest(1), ...): the first six
    // destinations in r5..r10, the rest in the caller's stack words.
    uint32_t sscanf(const std::string& input, const std::string& format, uint32_t ndest = 4,
                    std::vector<uint32_t> addresses = {}) {
        for (uint32_t i = 0; i < 16 * kDestStride; ++i) g().poke8(kDest + i, kGuard);
        // The engine's scratch (float text, scanset bitmap) lies in its own
        // stack frame: the low words of guest memory stay as planted.
        for (uint32_t i = 0; i < kLowGuardBytes; ++i) g().poke8(i, kGuard);
        g().poke_string(kInput, input);
        g().poke_string(kFormat, format);
        if (addresses.empty())
            for (uint32_t i = 0; i < ndest; ++i) addresses.push_back(dest(i));
        PPCContext* c = bed.ctx();
        c->r[3] = kInput;
        c->r[4] = kFormat;
        for (uint32_t i = 0; i < addresses.size(); ++i) {
            if (i < 6)
                c->r[5 + i] = addresses[i];
            else
                g().poke32(c->r[1] + 8 + 4 * (i - 6), addresses[i]);
        }
        const RunResult r = bed.run(kSscanf);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(g().peek_string(kInput), input) << "the source stays as it was";
        for (uint32_t i = 0; i < kLowGuardBytes; ++i) {
            EXPECT_EQ(g().peek8(i), kGuard) << "scratch written outside the frame at " << i;
            if (g().peek8(i) != kGuard) break;
        }
        return c->r[3];
    }

    TranslatedBed bed;
};

// What one destination must hold afterwards.
struct Held {
    enum Kind { Untouched, Word, Half, Float, Bytes, Written } kind;
    uint32_t word = 0;
    float f = 0;
    std::string bytes = {};
};
Held untouched() { return {Held::Untouched}; }
Held word(uint32_t w) { return {Held::Word, w}; }
Held half(uint32_t h) { return {Held::Half, h}; }
Held real(float f) { return {Held::Float, 0, f}; }
Held bytes(const std::string& b) { return {Held::Bytes, 0, 0, b}; }
Held written() { return {Held::Written}; }

TEST_F(FormattedInput, TheDialectCaseByCase) {
    struct Case {
        const char* format;
        const char* input;
        uint32_t result;
        std::vector<Held> held;
    };
    const std::string nul(1, '\0');
    const std::vector<Case> cases = {
        {"%d", "", kFail, {untouched()}},
        {"%n", "", kFail, {untouched()}},
        {"%c", "", kFail, {untouched()}},
        {"abc", "", kFail, {}},
        {"%d", "   ", kFail, {untouched()}},
        {"%d", "abc", 1, {word(0)}},
        {"%d,%d", "x,5", 1, {word(0), untouched()}},
        {"%d", "-", 1, {word(0)}},
        {"%d", "+5", 1, {word(0)}},
        {"%d %d", " -12  34", 2, {word(uint32_t(-12)), word(34)}},
        {"%x", "0x1F", 1, {word(31)}},
        {"%x %x", "0X1f 012", 2, {word(31), word(0x12)}},
        {"%x%c %d%c", "1G 2:", 4, {word(1), bytes("G"), word(2), bytes(":")}},
        {"%x", "a", 1, {word(10)}},
        {"%X %o", "ff 17", 2, {word(255), word(15)}},
        {"%i %i %i", "010 0x10 9", 3, {word(8), word(16), word(9)}},
        {"%2x%d", "0x5", 2, {word(0), word(5)}},
        {"%2i%d", "0x5", 2, {word(0), word(5)}},
        {"%1i%c", "0x5", 2, {word(0), bytes("x")}},
        {"%hd", "-2", 1, {half(0xFFFE)}},
        {"%ld%d", "7 8", 2, {word(7), word(8)}},
        {"%f", "abc", kFail, {untouched()}},
        {"%d %f", "5 x", kFail, {word(5), untouched()}},
        {"%lf", "1.5", kFail, {untouched()}},
        {"%Lf", "1.5", kFail, {untouched()}},
        {"%*lf %d", "1.5 7", 1, {word(7)}},
        {"%f %e", "-2.5 1e2", 2, {real(-2.5f), real(100.0f)}},
        {"%3f%d", "1.2345", 2, {real(1.2f), word(345)}},
        {"%f%d", "1111111111111111111111111111111111", 2, {written(), word(111)}},
        {"%F", "5", kFail, {untouched()}},
        {"%d%F%d", "1 2", 1, {word(1), untouched(), untouched()}},
        {"%5c%c", "abcdefg", 2, {bytes("abcde"), bytes("f")}},
        {"%c", " x", 1, {bytes(" ")}},
        {" %c", "  x", 1, {bytes("x")}},
        {"%0c%c", "ab", 2, {bytes("a"), bytes("b")}},
        {"%s %3s", "word  abcdef", 2, {bytes("word" + nul), bytes("abc" + nul)}},
        {"%[a-c]", "abcd", 1, {bytes("abc" + nul)}},
        {"%[^,]", "ab,c", 1, {bytes("ab" + nul)}},
        {"%[]x]", "]x]y", 1, {bytes("]x]" + nul)}},
        {"%[a-]", "a-a-b", 1, {bytes("a-a-" + nul)}},
        {"%[a-", "a-a-b", 1, {bytes("a-a-" + nul)}},  // an unclosed set ends at the format's end
        {"%[z-a]", "zza", 1, {bytes("zz" + nul)}},
        {"%[\x01]", "\x01\x01z", 1, {bytes("\x01\x01" + nul)}},
        {"%2[a-c]%c", "abc", 2, {bytes("ab" + nul), bytes("c")}},
        {"%*d", "5", kFail, {untouched()}},
        {"%d%n", "5", 1, {word(5), untouched()}},
        {"%d %n%d", "5 6", 2, {word(5), word(2), word(6)}},
        {"%d %n", "5 ", 1, {word(5), untouched()}},  // spaces that end the input end the scan
        {"%d %c", "5  ", 1, {word(5), untouched()}},
        {"%hn%d", "5", 1, {half(0), word(5)}},
        {"abc", "abc", kFail, {}},
        {"abc", "abx", kFail, {}},
        {"\x01%d", "\x01" "5", 1, {word(5)}},  // a control character matches itself
        {"a%c", "a", kFail, {untouched()}},
        {"%d%%%d", "5%6", 2, {word(5), word(6)}},
        {"%d%", "5", 1, {word(5)}},
        {"%d", "4294967301", 1, {word(5)}},  // overflow wraps
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.format + "' on '" + c.input + "'");
        EXPECT_EQ(sscanf(c.input, c.format), c.result);
        for (uint32_t i = 0; i < c.held.size(); ++i) {
            const Held& h = c.held[i];
            const uint32_t at = dest(i);
            switch (h.kind) {
                case Held::Untouched: EXPECT_EQ(g().peek32(at), 0xEEEEEEEEu) << i; break;
                case Held::Word: EXPECT_EQ(g().peek32(at), h.word) << i; break;
                case Held::Half:
                    EXPECT_EQ(g().peek16(at), h.word) << i;
                    EXPECT_EQ(g().peek8(at + 2), kGuard) << i;
                    break;
                case Held::Float: EXPECT_FLOAT_EQ(g().peek_f32(at), h.f) << i; break;
                case Held::Written: EXPECT_NE(g().peek32(at), 0xEEEEEEEEu) << i; break;
                case Held::Bytes:
                    for (uint32_t k = 0; k < h.bytes.size(); ++k)
                        EXPECT_EQ(g().peek8(at + k), uint8_t(h.bytes[k])) << i << " byte " << k;
                    EXPECT_EQ(g().peek8(at + uint32_t(h.bytes.size())), kGuard) << i << " past the field";
                    break;
            }
        }
    }
}

TEST_F(FormattedInput, DestinationsBeyondTheRegistersComeFromTheStack) {
    EXPECT_EQ(sscanf("0 1 2 3 4 5 6 7 8 9", "%d %d %d %d %d %d %d %d %d %d", 10), 10u);
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(g().peek32(dest(i)), i) << i;

    // A destination of 0 stores nothing and is not counted, but uses its argument.
    EXPECT_EQ(sscanf("1 2", "%d %d", 0, {0, dest(1)}), 1u);
    EXPECT_EQ(g().peek32(dest(1)), 2u);
}

// A table entry naming no handler of the engine's own is entered as guest
// code, and its r3 is the scan's result: a conversion's entry, and a float
// state's. The destinations before it keep what was stored.
TEST_F(FormattedInput, AForeignHandlerIsEnteredAndAnswersTheScan) {
    constexpr uint32_t kForeign = 0x176000;
    bed.fake(kForeign, [](PPCContext* c) { c->r[3] = 0x4321; });
    g().poke32(0x174F2C + 4 * uint32_t('q'), kForeign);
    EXPECT_EQ(sscanf("7 8", "%d %q", 2), 0x4321u);
    EXPECT_EQ(g().peek32(dest(0)), 7u);
    EXPECT_EQ(bed.calls_to(kForeign).size(), 1u);
    g().poke32(0x1751A8, kForeign);  // the float's first state
    EXPECT_EQ(sscanf("1.5", "%f", 1), 0x4321u);
    EXPECT_EQ(bed.calls_to(kForeign).size(), 2u);
}

// The engine called directly with a record va_arg refuses: a conversion
// has no destination to store into, whatever guest word 0 holds.
TEST_F(FormattedInput, ARefusedArgumentIsNoDestination) {
    constexpr uint32_t kEngine = 0x174cc4, kGetC = 0x175920, kUngetC = 0x175948, kCursor = 0x500400;
    g().poke_string(kInput, "42");
    g().poke_string(kFormat, "%d");
    g().poke32(kCursor, kInput);
    g().poke32(0, dest(0));
    g().poke32(dest(0), 0xEEEEEEEEu);
    PPCContext* c = bed.ctx();
    c->r[3] = kFormat;
    c->r[4] = 0x100;  // below any record va_arg takes
    c->r[5] = kGetC;
    c->r[6] = kUngetC;
    c->r[7] = kCursor;
    const RunResult r = bed.run(kEngine);
    EXPECT_TRUE(r.abi_kept) << r.abi_diff;
    EXPECT_EQ(c->r[3], kFail);
    EXPECT_EQ(g().peek32(dest(0)), 0xEEEEEEEEu);
    EXPECT_EQ(g().peek32(kCursor), kInput + 2) << "the number is still read";
    g().poke32(0, 0);
}

// A float's characters reach strtof as a string of their own: the taken
// ones, then a 0 (the scratch below them held other bytes).
TEST_F(FormattedInput, AFloatsTextReachesStrtofEnded) {
    std::vector<std::string> texts;
    bed.fake(0x175ab0, [&](PPCContext* c) {
        texts.push_back(g().peek_string(c->r[3]));
        c->f[1] = 2.5f;
    });
    const uint32_t sp = bed.ctx()->r[1];
    for (uint32_t a = sp - 1024; a < sp; ++a) g().poke8(a, 'x');
    EXPECT_EQ(sscanf("-1.25e3,", "%f", 1), 1u);
    EXPECT_EQ(texts, std::vector<std::string>{"-1.25e3"});
    EXPECT_FLOAT_EQ(g().peek_f32(dest(0)), 2.5f);
}

TEST_F(FormattedInput, FscanfLeavesTheStoppingCharacterInTheFile) {
    GameFolders folders;
    M2Kernel kernel;
    m2k_init(&kernel);
    ASSERT_EQ(m2_guest_kernel_bind(&kernel, bed.ctx()), 0);
    folders.write_data("table.txt", std::string("12,34 x\0", 8));
    g().poke_string(0x520000, "/table.txt");
    g().poke_string(0x520100, "r");
    PPCContext* c = bed.ctx();
    c->r[3] = 0x520000;
    c->r[4] = 0x520100;
    bed.run(kFopen);
    const uint32_t fh = c->r[3];
    ASSERT_NE(fh, 0u);
    auto fscanf = [&](const std::string& format) {
        g().poke_string(kFormat, format);
        c->r[3] = fh;
        c->r[4] = kFormat;
        c->r[5] = dest(0);
        bed.run(kFscanf);
        return c->r[3];
    };
    EXPECT_EQ(fscanf("%d"), 1u);
    EXPECT_EQ(g().peek32(dest(0)), 12u);
    fscanf("%q");  // a conversion it does not know gives its character back
    c->r[3] = fh;
    bed.run(kFgetc);
    EXPECT_EQ(c->r[3], uint32_t(','));
    EXPECT_EQ(fscanf("%d"), 1u);
    EXPECT_EQ(g().peek32(dest(0)), 34u);
    fscanf("%l");  // a format ending inside a conversion skips no input space
    c->r[3] = fh;
    bed.run(kFgetc);
    EXPECT_EQ(c->r[3], uint32_t(' '));
    EXPECT_EQ(fscanf(" %d"), 1u);
    EXPECT_EQ(g().peek32(dest(0)), 0u) << "no digits: 0, the 'x' stays";
    c->r[3] = fh;
    bed.run(kFgetc);
    EXPECT_EQ(c->r[3], uint32_t('x'));
    fscanf("");  // the format's end is no character to match: the NUL stays
    c->r[3] = fh;
    bed.run(kFgetc);
    EXPECT_EQ(c->r[3], 0u);
    EXPECT_EQ(fscanf("%d"), kFail) << "at the end";
    c->r[3] = fh;
    bed.run(kFclose);
    m2_guest_kernel_unbind();
    m2k_destroy(&kernel);
}

// sscanf's character source on its own: the cursor word steps over the
// string, stays at its NUL, and one push-back steps it back one byte.
TEST_F(FormattedInput, CursorSourceStepsOverTheStringAndBackByOne) {
    constexpr uint32_t kGetC = 0x175920, kUngetC = 0x175948, kCursor = 0x520000;
    g().poke_string(kInput, "ab");
    g().poke32(kCursor, kInput);
    PPCContext* c = bed.ctx();
    auto get = [&] {
        c->r[3] = kCursor;
        bed.run(kGetC);
        return c->r[3];
    };
    EXPECT_EQ(get(), uint32_t('a'));
    EXPECT_EQ(get(), uint32_t('b'));
    EXPECT_EQ(get(), kFail);
    EXPECT_EQ(g().peek32(kCursor), kInput + 2) << "the NUL is not passed";
    c->r[3] = 'b';
    c->r[4] = kCursor;
    bed.run(kUngetC);
    EXPECT_EQ(g().peek32(kCursor), kInput + 1);
    EXPECT_EQ(get(), uint32_t('b'));
}

// Random formats and inputs: the result is a count or -1, and nothing is
// written outside the first 40 bytes of each destination.
TEST_F(FormattedInput, FuzzedFormatsWriteOnlyIntoTheirDestinations) {
    const std::vector<std::string> pieces = {"%d", "%x", "%i", "%o", "%s",    "%5s", "%c",    "%3c",  "%0c",
                                             "%[a-f]", "%[^ ]", "%2[0-9]", "%f", "%e", "%n", "%hn", "%*d",
                                             "%hd", "%lf", "%*s", " ", "a", ",", "%", "%%", "%F", "%q", "%["};
    const std::string alphabet = " 0123456789abcdefx-+.eE,%[]\t";
    std::mt19937 rng(1234);
    for (int round = 0; round < 400; ++round) {
        std::string format, input;
        uint32_t conversions = 0;
        const int n = 1 + int(rng() % 5);
        for (int i = 0; i < n; ++i) {
            const std::string& p = pieces[rng() % pieces.size()];
            format += p;
            conversions += p.size() > 1 && p[0] == '%' && p[1] != '%' && p[1] != '*';
        }
        const int len = int(rng() % 31);
        for (int i = 0; i < len; ++i) input += alphabet[rng() % alphabet.size()];
        SCOPED_TRACE("'" + format + "' on '" + input + "'");
        const uint32_t r = sscanf(input, format, 8);
        EXPECT_TRUE(r == kFail || (r >= 1 && r <= conversions)) << r;
        for (uint32_t d = 0; d < 16; ++d)
            for (uint32_t k = (d < 8 ? 40 : 0); k < kDestStride; ++k)
                ASSERT_EQ(g().peek8(dest(d) + k), kGuard) << "destination " << d << " byte " << k;
    }
}

}  // namespace
