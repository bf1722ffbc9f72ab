// The shared rules every subsystem calls: sign extension and FNV-1a.
#include <gtest/gtest.h>

#include <cstring>

#include "base/fnv_hash.h"
#include "base/sign_extend.h"

namespace {

TEST(SharedRules, TwelveBitSignExtensionAtItsBoundaries) {
    struct Case {
        uint32_t word;
        int32_t value;
    };
    // Bit 11 is the sign: 0x800 becomes 0x800 - 0x1000 = -2048. Higher bits are ignored, so
    // 0xABC7FF counts as 0x7FF, 2047.
    const Case cases[] = {{0x000, 0}, {0x7FF, 2047}, {0x800, -2048}, {0xFFF, -1}, {0xABC7FF, 2047}, {0xFFFFF800, -2048}};
    for (const Case& c : cases) EXPECT_EQ(tessel::sign_extend<12>(c.word), c.value) << std::hex << c.word;
    EXPECT_EQ(tessel::sign_extend<16>(0x8000u), -32768);
    EXPECT_EQ(tessel::sign_extend<32>(0xFFFFFFFFu), -1);
}

TEST(SharedRules, FnvHashesMatchTheirReferenceValues) {
    const char* text = "a";
    EXPECT_EQ(tessel::fnv1a32(text, 1), 0xE40C292Cu);
    // With length 0 the pointer isn't read and the starting basis comes back unchanged.
    EXPECT_EQ(tessel::fnv1a32(nullptr, 0), tessel::kFnv32Basis);
    EXPECT_EQ(tessel::fnv1a64(nullptr, 0), tessel::kFnv64Basis);
    // Hashing in two pieces continues from the first piece's hash.
    const char* two = "tessel";
    // "tes" is hashed first and its result passed as the start value for "sel", which must equal
    // hashing all six bytes at once.
    EXPECT_EQ(tessel::fnv1a64(two + 3, 3, tessel::fnv1a64(two, 3)), tessel::fnv1a64(two, std::strlen(two)));
    EXPECT_EQ(tessel::fnv1a64_mix(tessel::kFnv64Basis, 'a'), tessel::fnv1a64(text, 1));
}

}  // namespace
