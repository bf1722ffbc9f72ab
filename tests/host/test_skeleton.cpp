#include <gtest/gtest.h>

#include "graphics/renderer_backend.h"

// The null backend hands out increasing cel ids and answers false to every
// read-back; the extended uploads forward to the plain one.
TEST(NullBlitter, IdsAndDefaults) {
    tessel::NullBlitter b;
    EXPECT_EQ(b.cel_upload_rgba(0, 0, nullptr), 1u);
    EXPECT_EQ(b.cel_upload_rgba_ex(4, 4, nullptr, true, true), 2u);
    EXPECT_EQ(b.cel_upload_rgba_lod_chain(4, 4, nullptr, nullptr, 0, false, false, 0, 0), 3u);
    uint32_t px = 0;
    EXPECT_FALSE(b.grab_presented_rgba(&px, 1, 1));
    int h = 0;
    b.get_size(nullptr, &h);
    EXPECT_EQ(h, 480);
    uint64_t a = 9, c = 9, d = 9;
    b.clt_target_pool(a, c, d);
    EXPECT_EQ(a + c + d, 0u);
    EXPECT_STREQ(b.name(), "null");
}
