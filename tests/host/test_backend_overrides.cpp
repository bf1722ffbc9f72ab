// Which optional operations a backend class overrides, as the command-list
// interpreter asks before calling one.
#include <gtest/gtest.h>

#include "graphics/renderer_backend.h"

namespace {

using tessel::BackendImpl;
using tessel::BackendSlot;
using tessel::backend_overrides;

// Nine operations are overridden here, yet the test expects a single bit in the mask, the one for
// get_size. The other eight, among them init, frame_present and name, leave no bit in
// overridden_slots.
class SizeOnly : public BackendImpl<SizeOnly> {
public:
    bool init(SDL_Window*) override { return true; }
    void shutdown() override {}
    unsigned cel_upload_rgba(int, int, const void*) override { return 0; }
    void cel_free(unsigned) override {}
    void cel_blit(unsigned, float, float, float, float, float, float, float, float) override {}
    void frame_begin(float, float, float) override {}
    void frame_present() override {}
    const char* name() const override { return "size-only"; }
    void get_size(int* w, int* h) override { *w = *h = 1; }
};

// Derives from a backend and adds overrides of its own.
class SizeAndDraw : public BackendImpl<SizeAndDraw, SizeOnly> {
public:
    void clt_draw(const tessel::CltVertex*, unsigned, bool, bool, unsigned, float, float, bool, tessel::CltDiscard,
                  tessel::CltDepth, tessel::CltTextureSampling, tessel::CltBlendState, bool) override {}
    void render_selftest_scene(int) override {}
};

TEST(BackendOverrides, EachClassAnswersForItsOwnOverrides) {
    tessel::NullBlitter null_backend;
    SizeOnly size_only;
    SizeAndDraw both;
    EXPECT_EQ(null_backend.overridden_slots, 0u);
    EXPECT_EQ(size_only.overridden_slots, uint64_t{1} << 17);
    // Bits 11 and 38 stand for the two overrides the derived class adds, and bit 17 is inherited
    // from SizeOnly, so the mask has to gather overrides along the whole chain of bases. The
    // positions are written out, so renumbering the slots breaks this line.
    EXPECT_EQ(both.overridden_slots, (uint64_t{1} << 11) | (uint64_t{1} << 17) | (uint64_t{1} << 38));
    EXPECT_TRUE(backend_overrides(&both, BackendSlot::clt_draw));
    EXPECT_TRUE(backend_overrides(&both, BackendSlot::get_size));
    EXPECT_FALSE(backend_overrides(&size_only, BackendSlot::clt_draw));
    EXPECT_FALSE(backend_overrides(&both, BackendSlot::fill_rect));
    // A null backend answers false, so the question can be asked without a null check first.
    EXPECT_FALSE(backend_overrides(nullptr, BackendSlot::get_size));
}

}  // namespace
