// Texture and palette lists built by the translated builders, run through
// the real command-list interpreter on a recording backend: both load forms
// of one texture put the same texels under a strip, and a palette list
// fills exactly the entries it names.
#include <bit>

#include "graphics/textures/test_texture_util.h"
#include "twod_fixture.h"
#include "game/scene/scene.h"
#include "game/twod/twod.h"

namespace {
using namespace twodtest;

using tessel::test::add_bytes;
using tessel::test::TexturePixelBackend;

constexpr uint32_t kHeader = 0x700000, kLods = 0x700100, kLoad = 0x700200, kPip = 0x700300;
constexpr uint32_t kTexels = 0x701000, kPalette = 0x702000;
constexpr uint32_t kSide = 4;

class Interpreted : public TwoDBed {
protected:
    // A one-level 4 x 4 texture of 16-bit texels (colour 5 x 3 and one bit).
    void texture() {
        g().poke32(kHeader + 4, kSide);
        g().poke32(kHeader + 8, kSide);
        g().poke32(kHeader + 12, 1);
        g().poke32(kHeader + 20, 0x1605);
        g().poke32(kHeader + 24, kLods);
        g().poke32(kLods, 2 * kSide * kSide);
        g().poke32(kLods + 4, kTexels);
        for (uint32_t i = 0; i < kSide * kSide; ++i)
            g().poke16(kTexels + 2 * i, static_cast<uint16_t>(0x8000u | (i * 0x0421u) | (i << 11)));
        g().poke32(kLoad, kHeader);
        g().poke16(kLoad + 6, 1);
        g().poke16(kLoad + 12, kSide);
        g().poke16(kLoad + 14, kSide);
        g().poke32(kLoad + 20, 0x1000);
    }

    // The engine set-up, the load list and one textured strip over the
    // texture; returns the texels the strip's draw was given.
    std::vector<uint32_t> draw_with(uint32_t builder) {
        g().poke32(kLoad + 28, 0);
        EXPECT_EQ(call(builder, {kLoad, tessel::game::scene::kMsMyAlloc, kHeader}), 0u);
        g().poke32(kGs + 8, kList);
        call(tessel::game::twod::kTEInit, {kGs});
        std::vector<uint32_t> list = appended();
        const auto load = words(g().peek32(kLoad + 28), g().peek16(kLoad + 32));
        list.insert(list.end(), load.begin(), load.end());
        list.push_back(0x200E0003u);
        const float v[4][5] = {{10, 10, 1, 0, 0}, {10, 14, 1, 0, 4}, {14, 10, 1, 4, 0}, {14, 14, 1, 4, 4}};
        for (const auto& vertex : v)
            for (float f : vertex) list.push_back(std::bit_cast<uint32_t>(f));

        TexturePixelBackend be;
        tessel::GuestCltInterpreter in(&be);
        tessel::CltMemorySnapshot snap;
        std::vector<uint8_t> bytes(2 * kSide * kSide);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = g().peek8(kTexels + static_cast<uint32_t>(i));
        add_bytes(snap, kTexels, bytes);
        in.execute(list.data(), list.size(), &snap, kList);

        const auto draws = be.named("clt_draw");
        EXPECT_EQ(draws.size(), 1u);
        if (draws.empty()) return {};
        EXPECT_TRUE(draws[0]->textured);
        for (const auto& u : be.uploads)
            if (u.cel == draws[0]->cel) return u.rgba;
        ADD_FAILURE() << "no upload for the drawn cel";
        return {};
    }
};

TEST_F(Interpreted, BothLoadFormsGiveTheStripTheSameTexels) {
    texture();
    const auto mmdma = draw_with(kMmdmaList);
    const auto texel = draw_with(kTexLoadList);
    ASSERT_EQ(mmdma.size(), kSide * kSide);
    EXPECT_EQ(mmdma, texel);
    EXPECT_NE(mmdma[0], mmdma[15]);
}

TEST_F(Interpreted, PipListFillsTheEntriesItNames) {
    for (uint32_t i = 0; i < 4; ++i) g().poke32(kPalette + 4 * i, 0x80102030u + i);
    g().poke32(kPip, kPalette);
    g().poke16(kPip + 4, 16);
    g().poke16(kPip + 6, 4);
    ASSERT_EQ(call(kCreatePipList, {kPip, tessel::game::scene::kMsMyAlloc}), 0u);
    const auto list = words(g().peek32(kPip + 8), 10);

    TexturePixelBackend be;
    tessel::GuestCltInterpreter in(&be);
    tessel::CltMemorySnapshot snap;
    std::vector<uint8_t> bytes(16);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = g().peek8(kPalette + static_cast<uint32_t>(i));
    add_bytes(snap, kPalette, bytes);
    in.execute(list.data(), list.size(), &snap, kList);
    const auto& pal = in.texture_state().pip_palette;
    ASSERT_GE(pal.size(), 21u);
    EXPECT_EQ(pal[15], 0u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(pal[16 + i], 0x80102030u + i) << i;
    EXPECT_EQ(pal[20], 0u);
}

}  // namespace
