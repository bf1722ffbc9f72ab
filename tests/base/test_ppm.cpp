// The PPM writer: header and RGB bytes of images of every width around the
// writer's four-pixel steps, read back from the stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/ppm.h"

namespace {

std::string written(const std::vector<uint32_t>& pixels, int w, int h) {
    std::FILE* f = std::tmpfile();
    EXPECT_NE(f, nullptr);
    if (!f) return {};
    EXPECT_TRUE(tessel::write_ppm_stream(f, pixels.data(), w, h));
    std::string out(static_cast<size_t>(std::ftell(f)), '\0');
    std::rewind(f);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), f), out.size());
    std::fclose(f);
    return out;
}

TEST(PpmWriter, EveryPixelBecomesItsRedGreenBlueBytesWhateverTheWidth) {
    for (int h : {1, 3}) {
        for (int w = 1; w <= 41; ++w) {
            std::vector<uint32_t> px(static_cast<size_t>(w) * h);
            // Distinct bytes in every channel, alpha as well (it is dropped).
            for (size_t i = 0; i < px.size(); ++i)
                px[i] = static_cast<uint32_t>(i * 0x01030507u + 0x40302010u) ^ (static_cast<uint32_t>(i) << 28);
            std::string want = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
            for (uint32_t p : px) want += {static_cast<char>(p), static_cast<char>(p >> 8), static_cast<char>(p >> 16)};
            EXPECT_EQ(written(px, w, h), want) << w << " x " << h;
        }
    }
}

TEST(PpmWriter, AnEmptyImageIsItsHeaderAlone) {
    EXPECT_EQ(written({}, 0, 0), "P6\n0 0\n255\n");
}

}  // namespace
