#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "diagnostics/guest_provenance.h"
#include "gk_os_fixture.h"
#include "kernel/os/gk_strings.h"
#include "runtime/diagnostic_hooks.h"
#include "runtime/selector_path.h"
#include "support/isolated_scenario.h"

namespace {

constexpr uint32_t S1 = 0x100000, S2 = 0x100100, DST = 0x100200;
class GkStrings : public GkOsTest {};

}  // namespace

TEST_F(GkStrings, Strlen) {
    g.poke_string(S1, "");
    EXPECT_EQ(gk_strlen(S1), 0u);
    g.poke_string(S1, "hello");
    EXPECT_EQ(gk_strlen(S1), 5u);
    EXPECT_EQ(gk_strlen(0x10000000), 0u);
    for (uint32_t a = 0x0ffffff0; a <= 0x0fffffff; ++a) g.poke8(a, 'z');
    EXPECT_EQ(gk_strlen(0x0ffffff0), 0u);  // no terminator before the end
    g.poke8(0x0fffffff, 0);
    EXPECT_EQ(gk_strlen(0x0ffffff0), 15u);
}

TEST_F(GkStrings, Strcmp) {
    struct Case {
        const char* a;
        const char* b;
        int32_t want;
    };
    const Case cases[] = {
        {"abc", "abd", -1}, {"b", "a", 1}, {"same", "same", 0}, {"", "", 0},
        {"ab", "abc", -'c'}, {"\x80", "\x7f", 1},  // unsigned bytes
    };
    for (const Case& c : cases) {
        g.poke_string(S1, c.a);
        g.poke_string(S2, c.b);
        EXPECT_EQ(gk_strcmp(S1, S2), c.want) << c.a << " vs " << c.b;
    }
    EXPECT_EQ(gk_strcmp(0x10000000, S2), 1);
    // Equal up to the last byte of guest memory with no decision.
    g.poke8(0x0fffffff, 'x');
    g.poke_string(S1, "x");
    g.poke8(S1 + 1, 'x');
    EXPECT_EQ(gk_strcmp(0x0fffffff, S1), 1);
    EXPECT_EQ(gk_strcmp(S1, 0x0fffffff), -1);
}

TEST_F(GkStrings, CopiesAndConcatenation) {
    g.poke_string(S1, "ab");
    for (uint32_t i = 0; i < 8; ++i) g.poke8(DST + i, 0xee);
    EXPECT_EQ(gk_strncpy(DST, S1, 5), DST);
    const uint8_t want[] = {'a', 'b', 0, 0, 0, 0xee};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(g.peek8(DST + i), want[i]) << i;
    gk_strncpy(DST, S1, 1);  // no terminator forced
    EXPECT_EQ(g.peek8(DST + 1), 'b');

    g.poke_string(S1, "hello");
    g.poke8(S1 + 6, 'x');  // past the terminator: not copied
    for (uint32_t i = 0; i < 8; ++i) g.poke8(DST + i, 0xee);
    EXPECT_EQ(gk_strcpy(DST, S1), DST);
    EXPECT_EQ(g.peek_string(DST), "hello");
    EXPECT_EQ(g.peek8(DST + 6), 0xee) << "the copy ends at the terminator";
    g.poke_string(S2, " world");
    EXPECT_EQ(gk_strcat(DST, S2), DST);
    EXPECT_EQ(g.peek_string(DST), "hello world");

    // Clipped at the end of guest memory: the last byte becomes the terminator.
    g.poke_string(S1, "abcdefgh");
    gk_strcpy(0x0ffffffc, S1);
    EXPECT_EQ(g.peek8(0x0ffffffc), 'a');
    EXPECT_EQ(g.peek8(0x0ffffffe), 'c');
    EXPECT_EQ(g.peek8(0x0fffffff), 0);
    g.poke_string(S2, "abcd");  // its terminator falls one past the room
    gk_strcpy(0x0ffffffc, S2);
    EXPECT_EQ(g.peek_string(0x0ffffffc, 4), "abc");
    // The last byte as destination or source: room for the terminator alone.
    g.poke8(0x0fffffff, 'q');
    EXPECT_EQ(gk_strcpy(0x0fffffff, S2), 0x0fffffffu);
    EXPECT_EQ(g.peek8(0x0fffffff), 0);
    g.poke8(0x0fffffff, 'x');
    g.poke_string(DST, "zz");
    EXPECT_EQ(gk_strcpy(DST, 0x0fffffff), DST);
    EXPECT_EQ(g.peek_string(DST, 2), "");
    EXPECT_EQ(g.peek8(DST + 1), 'z');
    // The bounded copy has the same one byte of room at the last address.
    g.poke8(0x0fffffff, 'q');
    EXPECT_EQ(gk_strncpy(0x0fffffff, S1, 4), 0x0fffffffu);
    EXPECT_EQ(g.peek8(0x0fffffff), 'a');
    g.poke8(0x0fffffff, 'x');
    g.poke_string(DST, "zz");
    EXPECT_EQ(gk_strncpy(DST, 0x0fffffff, 3), DST);
    EXPECT_EQ(g.peek8(DST), 'x');
    EXPECT_EQ(g.peek8(DST + 1), 'z');
    g.poke_string(0x0ffffff8, "ab");
    gk_strcat(0x0ffffff8, S1);  // room for six more bytes only, no terminator
    EXPECT_EQ(g.peek_string(0x0ffffff8, 8), "ababcdef");
    g.poke8(0x0fffffff, 'q');
    EXPECT_EQ(gk_strcpy(0x10000000, S1), 0x10000000u);  // nothing happens
    EXPECT_EQ(g.peek8(0x0fffffff), 'q');
    // Nor with a source past the end: not a byte of the destination or
    // before it changes.
    g.poke_string(DST - 1, "xyz");
    EXPECT_EQ(gk_strcpy(DST, 0x10000000), DST);
    EXPECT_EQ(g.peek_string(DST - 1), "xyz");
}

// A copy with its destination or its source past the end of guest memory
// does nothing: no byte is written, neither at the other end nor where the
// address would wrap around to the bottom of memory.
TEST_F(GkStrings, CopiesWithAnEndPastGuestMemoryDoNothing) {
    g.poke_string(S1, "0123456789abcdefghijklmnopqrstuv");
    const struct {
        uint32_t dst, src;
    } cases[] = {
        {0xfffffff0u, S1}, {0x10000000u, S1}, {DST, 0xfffffff0u}, {DST, 0x10000000u},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.dst << " <- " << k.src);
        for (uint32_t i = 0; i < 32; ++i) {
            g.poke8(i, 0x5a);
            g.poke8(DST + i, 0xee);
        }
        EXPECT_EQ(gk_strncpy(k.dst, k.src, 32), k.dst);
        EXPECT_EQ(gk_strcpy(k.dst, k.src), k.dst);
        EXPECT_EQ(gk_strcat(k.dst, k.src), k.dst);
        for (uint32_t i = 0; i < 32; ++i) {
            EXPECT_EQ(g.peek8(i), 0x5a) << i;
            EXPECT_EQ(g.peek8(DST + i), 0xee) << i;
        }
    }
    for (uint32_t i = 0; i < 32; ++i) g.poke8(i, 0);
}

// With provenance armed a move files each destination word as a copy from
// its source, at the caller's pc.
TEST_F(GkStrings, MemmoveIsFiledAsACopy) {
    g.poke_string(S1, "01234567");
    g.ctx()->pc = 0x1234;
    setenv("M2_PROVENANCE", "1", 1);
    m2_provenance_init();
    gk_memmove(S2, S1, 8);
    M2ProvenanceEntry words[2] = {};
    const bool found[2] = {m2_provenance_find_entry(S2, &words[0]), m2_provenance_find_entry(S2 + 4, &words[1])};
    M2ProvenanceEntry none{};
    const bool past = m2_provenance_find_entry(S2 + 8, &none);
    unsetenv("M2_PROVENANCE");
    m2_provenance_init();
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(found[i]);
        EXPECT_EQ(words[i].src_ea, S1 + 4 * i);
        EXPECT_EQ(words[i].copy_pc, 0x1234u);
    }
    EXPECT_FALSE(past) << "nothing filed past the copy";
}

TEST_F(GkStrings, MemsetAndMemmoveClipAtTheEnd) {
    EXPECT_EQ(gk_memset(0x0ffffff0, 0x1234, 0x100), 0x0ffffff0u);
    for (uint32_t a = 0x0ffffff0; a <= 0x0fffffff; ++a) EXPECT_EQ(g.peek8(a), 0x34);
    EXPECT_EQ(gk_memset(0x0fffffff, 0xab, 5), 0x0fffffffu);  // the last byte alone
    EXPECT_EQ(g.peek8(0x0fffffff), 0xab);
    EXPECT_EQ(g.peek8(0x0ffffffe), 0x34);
    EXPECT_EQ(gk_memset(S1, 0xff, 0), S1);
    EXPECT_EQ(g.peek8(S1), 0);

    g.poke_string(S1, "0123456789");
    EXPECT_EQ(gk_memmove(S1 + 2, S1, 8), S1 + 2);  // overlapping, forward
    EXPECT_EQ(g.peek_string(S1), "0101234567");
    gk_memmove(S1, S1 + 2, 8);  // overlapping, backward
    EXPECT_EQ(g.peek_string(S1), "0123456767");
    g.poke_string(0x0ffffffc, "wxy");
    gk_memmove(S2, 0x0ffffffc, 0x1000);  // source clipped to 4 bytes
    EXPECT_EQ(g.peek_string(S2), "wxy");
    g.poke8(0x0fffffff, 'z');
    gk_memmove(S2, 0x0fffffff, 0x1000);  // source clipped to its last byte
    EXPECT_EQ(g.peek_string(S2), "zxy");
    g.poke8(0x0fffffff, 0);
    g.poke8(S2 + 4, 0x77);
    gk_memmove(0x0ffffffe, S1, 100);  // destination clipped to 2 bytes
    EXPECT_EQ(g.peek8(0x0ffffffe), '0');
    EXPECT_EQ(g.peek8(0x0fffffff), '1');
    EXPECT_EQ(g.peek8(S2 + 4), 0x77);
    gk_memmove(0x0fffffff, S1 + 2, 100);  // destination clipped to its last byte
    EXPECT_EQ(g.peek8(0x0fffffff), '2');
    EXPECT_EQ(g.peek8(0x0ffffffe), '0');
    g.poke_string(S2, "keep");
    EXPECT_EQ(gk_memmove(S2, 0x10000010, 16), S2);  // source past the end: nothing copied
    EXPECT_EQ(g.peek_string(S2), "keep");

    gk_os_unbind();
    EXPECT_EQ(gk_memset(S1, 0, 4), 0u);
    EXPECT_EQ(gk_memmove(S2, S1, 4), 0u);
    EXPECT_EQ(gk_strlen(S1), 0u);
    EXPECT_EQ(gk_strcmp(S1, S1), 1);
}

// A move into an address past the end of guest memory is refused whole: the
// destination is returned and no byte is written, near the end or far past it.
TEST_F(GkStrings, MemmoveToADestinationPastTheEndWritesNothing) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        g.poke_string(S1, "0123456789abcdef");
        for (uint32_t dst : {0x10000000u, 0x10000004u, 0xfffffff0u}) {
            CHECK_THAT(c, gk_memmove(dst, S1, 16) == dst);
            CHECK_THAT(c, gk_memmove(dst, 0x0ffffff0, 16) == dst);
        }
        CHECK_THAT(c, g.peek_string(S1) == "0123456789abcdef");
    });
}

// With provenance armed, a memset is filed as one host write of the bytes
// it set (clipped at the end of guest memory); an empty one files nothing.
TEST_F(GkStrings, MemsetIsFiledAsAHostWriteOfTheBytesItSet) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        struct Seen {
            uint32_t ea, length;
        };
        static std::vector<Seen> seen;
        tessel::diag::ProvenanceHooks p;
        p.record_host_write = [](uint8_t*, uint32_t ea, uint32_t length, uint32_t, uint32_t, uint32_t) {
            seen.push_back({ea, length});
        };
        tessel::diag::install_provenance(p);
        m2_provenance_active = 1;
        g_gk_active_cpu = g.ctx();
        gk_memset(S1, 0x5a, 0);
        gk_memset(S1, 0x5a, 12);
        gk_memset(0x0ffffffa, 0, 0x40);
        gk_memset(0x10000004, 0x5a, 4);  // past the end: nothing set, nothing filed
        g_gk_active_cpu = nullptr;
        CHECK_THAT(c, seen.size() == 2u);
        if (seen.size() != 2u) return;
        CHECK_THAT(c, seen[0].ea == S1 && seen[0].length == 12u);
        CHECK_THAT(c, seen[1].ea == 0x0ffffffau && seen[1].length == 6u);
    });
}

// With the light-object write trace on, a memset and a memmove into the
// traced object each print a line before and after the write.
TEST_F(GkStrings, WritesIntoTheTracedObjectAreTracedBeforeAndAfter) {
    RUN_ISOLATED([this](boot_test::Checks& c) {
        setenv("M2_LIGHT_HOST_WRITE_TRACE", "1", 1);
        testing::internal::CaptureStderr();
        gk_memset(0x93ab10, 0, 8);
        gk_memmove(0x93ab20, S1, 4);
        gk_memmove(S2, S1, 4);  // outside the object: no line
        const std::string err = testing::internal::GetCapturedStderr();
        for (const char* label : {"kernel-memset-before dst=0x93ab10 len=0x8", "kernel-memset-after dst=0x93ab10 len=0x8",
                                  "kernel-memmove-before dst=0x93ab20 len=0x4",
                                  "kernel-memmove-after dst=0x93ab20 len=0x4"})
            c.check(err.find(std::string("[recomp] light-host-write ") + label) != std::string::npos, __LINE__, label);
        CHECK_THAT(c, err.find("dst=0x100100") == std::string::npos);
    });
}

TEST_F(GkStrings, ConversionsAndToUpper) {
    EXPECT_EQ(gk_toupper('a'), uint32_t{'A'});
    EXPECT_EQ(gk_toupper('z'), uint32_t{'Z'});
    EXPECT_EQ(gk_toupper('{'), uint32_t{'{'});
    EXPECT_EQ(gk_toupper('`'), uint32_t{'`'});
    EXPECT_EQ(gk_toupper(0xe9), 0xe9u);
    EXPECT_EQ(gk_itof(-3), -3.0f);
    EXPECT_EQ(gk_utof(0xffffffffu), 4294967296.0f);
}

TEST_F(GkStrings, VaArg) {
    constexpr uint32_t va = 0x130000, save = 0x130100, overflow = 0x130200;
    g.poke8(va, 6);
    g.poke32(va + 4, overflow);
    g.poke32(va + 8, save);
    EXPECT_EQ(gk_va_arg(va, 1), save + 24);
    EXPECT_EQ(gk_va_arg(va, 1), save + 28);
    EXPECT_EQ(g.peek8(va), 8);
    EXPECT_EQ(gk_va_arg(va, 1), overflow);  // registers used up
    EXPECT_EQ(g.peek32(va + 4), overflow + 4);
    EXPECT_EQ(gk_va_arg(va, 2), 0u);          // only 32-bit words are served
    EXPECT_EQ(gk_va_arg(0x8000, 1), 0u);      // below the accepted range
    EXPECT_EQ(gk_va_arg(0x0ffffff8, 1), 0u);  // past it
}

TEST_F(GkStrings, VaArgAtTheEdgesOfItsRange) {
    constexpr uint32_t save = 0x130100;
    struct Case {
        uint32_t va;
        uint32_t want;
    };
    const Case cases[] = {
        {0x10000, save + 4}, {0x0ffffff4, save + 4},  // the lowest and highest accepted lists
        {0xffff, 0}, {0x0ffffff5, 0},
    };
    for (const Case& k : cases) {
        if (k.va + 12 <= 0x10000000u) {
            g.poke8(k.va, 1);
            g.poke32(k.va + 4, 0x130200);
            g.poke32(k.va + 8, save);
        }
        EXPECT_EQ(gk_va_arg(k.va, 1), k.want) << std::hex << k.va;
        if (k.want) {
            EXPECT_EQ(g.peek8(k.va), 2) << std::hex << k.va;
        }
    }
}

TEST_F(GkStrings, StrcatEndsTheCopyWhenTheSourceRunsOffGuestMemory) {
    g.poke_string(DST, "xy");
    for (uint32_t i = 3; i < 12; ++i) g.poke8(DST + i, 0xee);
    for (uint32_t a = 0x0ffffffc; a <= 0x0fffffff; ++a) g.poke8(a, 'a' + (a & 3));
    EXPECT_EQ(gk_strcat(DST, 0x0ffffffc), DST);
    EXPECT_EQ(g.peek_string(DST, 12), "xyabcd");
    EXPECT_EQ(g.peek8(DST + 6), 0);
    EXPECT_EQ(g.peek8(DST + 7), 0xee);

    // The copy ends at the source's terminator, not at what follows it.
    g.poke_string(S1, "pq");
    g.poke8(S1 + 3, 'Z');
    EXPECT_EQ(gk_strcat(DST, S1), DST);
    EXPECT_EQ(g.peek_string(DST, 12), "xyabcdpq");
    EXPECT_EQ(g.peek8(DST + 9), 0xee);
}
