// The showroom: loading by body choice, the pad, the turntable, the
// swinging lights, the drawn frame, a missing file and teardown.
#include <cmath>
#include <map>

#include "scene_fixture.h"

namespace {
using namespace scenetest;

constexpr uint32_t kInit = 0x124424, kIterate = 0x124a10, kTearDown = 0x124cd0, kMoveLight = 0x124190,
                   kRotateModelY = 0x124128;
constexpr uint32_t kUiGetBody = 0x131818, kUiGetTires = 0x1318d0, kReadInMemImage = 0x11f638,
                   kNextPointer = 0x11f8e0, kFreeExtra = 0x11f874, kMemSetZone = 0x125d54, kMemFreeZone = 0x125ddc;
constexpr uint32_t kUpdateLoadedPod = 0x107118, kMSort = 0x160098, kMSetCamera = 0x15fe74, kMDraw = 0x150e34,
                   kLookAt = 0x1603fc, kClearFrameBuffer = 0x17143c, kDrawSprites = 0x14b798, kTeInit = 0x14b29c,
                   kTextBlend = 0x12ebd4, kGsReserve = 0x11b4fc;
constexpr uint32_t kCarImage = 0x1876c8, kTireImage = 0x1876cc, kCarModel = 0x18762c, kOverlayA = 0x187630,
                   kOverlayB = 0x187634, kCurrentLists = 0x17cf04, kLists = 0x1876d0;
constexpr uint32_t kGState = 0x3e0000, kList = 0x3e4000, kMerc = 0x3e1000, kAngle = 0x3f0000;
constexpr uint32_t kOverlayAValue = 0x3f7000, kOverlayBValue = 0x3f7100;

class Showroom : public SceneTest {
protected:
    Showroom() : gs(g(), kGState, kList) {
        g().poke32(kGameRecord, kGState);
        g().poke32(kMercWord, kMerc);
        g().poke32(kMerc + 1500, 32);
        g().poke32(kCurrentLists, kMsGlobals);
        g().poke32(kGameRecord + 76, 1);
        g().poke32(kGameRecord + 60, 0x3e9000);  // the current display bitmap's record
        g().poke32(0x3e9000 + 76, 0x600000);
        bed.fake(kUiGetBody, [this](PPCContext* c) { c->r[3] = body; });
        bed.fake(kUiGetTires, [](PPCContext* c) { c->r[3] = 2; });
        // The image reader: a car file with its six sub-blocks, a tire file with the tire group.
        const uint32_t car_model = data_heap.alloc(120);
        g().poke32(car_model + 16, scene.simple_group(2, {3}));
        car_blocks = {car_model, scene.simple_group(1, {1}), scene.simple_group(1, {1}), scene.simple_group(1, {2}),
                      kOverlayAValue, kOverlayBValue};
        tire_blocks = {scene.simple_group(1, {2})};
        bed.fake(kReadInMemImage, [this](PPCContext* c) {
            const std::string name = g().peek_string(c->r[3]);
            names.push_back(name);
            c->r[3] = 0;
            if (name.rfind("car", 0) == 0 && have_car) c->r[3] = 0x3f8000, cursor[0x3f8000] = 0;
            if (name.rfind("tire", 0) == 0 && have_tire) c->r[3] = 0x3f8100, cursor[0x3f8100] = 0;
        });
        bed.fake(kNextPointer, [this](PPCContext* c) {
            const auto& blocks = c->r[3] == 0x3f8000 ? car_blocks : tire_blocks;
            const uint32_t i = cursor[c->r[3]]++;
            c->r[3] = i < blocks.size() ? blocks[i] : 0;
        });
        for (uint32_t fn : {kFreeExtra, kMemSetZone, kMemFreeZone, kUpdateLoadedPod, kMSetCamera, kLookAt,
                            kClearFrameBuffer, kDrawSprites, kTeInit, kTextBlend, kGsReserve})
            bed.fake(fn);
        bed.fake(kMSort, [](PPCContext* c) { c->r[3] = c->r[4]; });
        bed.fake(kMDraw, [this](PPCContext* c) {
            uint32_t n = 0;
            for (uint32_t p = c->r[3]; p != 0 && n < 100; p = g().peek32(p + 4)) ++n;
            drawn.push_back(n);
        });
    }
    void iterate(uint32_t buttons, float angle, uint32_t overlay = 0) {
        g().poke_f32(kAngle, angle);
        call(kIterate, {buttons, kAngle, overlay});
    }

    FakeGState gs;
    uint32_t body = 0;
    bool have_car = true, have_tire = true;
    std::vector<uint32_t> car_blocks, tire_blocks;
    std::map<uint32_t, uint32_t> cursor;
    std::vector<std::string> names;
    std::vector<uint32_t> drawn;
};

TEST_F(Showroom, TheBodyChoicePicksTheCarFile) {
    constexpr uint32_t kFrontEndLists = 0x3f9800;  // the list record in use before the showroom
    g().poke32(kCurrentLists, kFrontEndLists);
    g().poke32(kMerc + 1500, 24);
    for (auto [choice, file] : {std::pair{0u, "car1.img"}, {1u, "car2.img"}, {2u, "car3.img"}, {3u, "car0.img"},
                                {7u, "car1.img"}}) {
        body = choice;
        names.clear();
        call(kInit, {});
        ASSERT_EQ(names.size(), 2u);
        EXPECT_EQ(names[0], file) << choice;
        EXPECT_EQ(names[1], "tire2.img");
    }
    // The showroom's own list record and draw context; the wheels cloned from the tire group.
    EXPECT_EQ(g().peek32(kCurrentLists), kLists);
    EXPECT_EQ(g().peek32(kMerc + 1500), 16u);
    EXPECT_EQ(g().peek_f32(kMerc + 96), 6.0f);
    const uint32_t model = car_blocks[0];
    for (uint32_t k = 0; k < 4; ++k) {
        const uint32_t wheel = g().peek32(model + 32 + 4 * k);
        EXPECT_NE(wheel, 0u);
        EXPECT_NE(wheel, tire_blocks[0]);
        EXPECT_EQ(g().peek32(scene.pod_of(wheel, 0, 0) + 24), 0x17d4a8u);  // the showroom's lights
    }
    EXPECT_EQ(g().peek32(scene.pod_of(car_blocks[3], 0, 1) + 24), 0x17d4a8u);
    EXPECT_EQ(g().peek32(scene.pod_of(car_blocks[2], 0, 0) + 24), 0u);  // group b keeps its chain

    call(kTearDown, {});
    EXPECT_EQ(g().peek32(kCurrentLists), kFrontEndLists);
    EXPECT_EQ(g().peek32(kMerc + 1500), 24u);
    EXPECT_EQ(g().peek32(kCarImage), 0u);
    EXPECT_EQ(g().peek32(kTireImage), 0u);
    ASSERT_EQ(bed.calls_to(kMemFreeZone).size(), 1u);
    EXPECT_EQ(bed.calls_to(kMemFreeZone)[0].r(3), 2u);
}

// The wheels fill the model's four wheel slots and no more: the word after
// them, here a group of its own, is neither replaced nor lit.
TEST_F(Showroom, OnlyTheFourWheelSlotsAreClonedAndLit) {
    const uint32_t model = car_blocks[0];
    const uint32_t after = scene.simple_group(1, {1});
    g().poke32(model + 48, after);
    call(kInit, {});
    EXPECT_EQ(g().peek32(model + 48), after);
    EXPECT_EQ(g().peek32(scene.pod_of(after, 0, 0) + 24), 0u);
    EXPECT_NE(g().peek32(model + 44), 0u);
}

// The joystick is set up for input device 7 only, on the record's port.
TEST_F(Showroom, TheJoystickIsSetUpForDeviceSevenOnly) {
    constexpr uint32_t kInitJoyStick = 0x11e3f0;
    bed.fake(kInitJoyStick);
    g().poke32(kGameRecord + 104, 0x4242);
    for (uint8_t device : {7, 6, 0}) {
        SCOPED_TRACE(int(device));
        bed.clear_log();
        g().poke8(kGameRecord + 93, device);
        call(kTearDown, {});
        call(kInit, {});
        const auto calls = bed.calls_to(kInitJoyStick);
        ASSERT_EQ(calls.size(), device == 7 ? 1u : 0u);
        if (device == 7) {
            EXPECT_EQ(calls[0].r(3), 0x4242u);
        }
    }
}

TEST_F(Showroom, ThePadStepsUpThenDown) {
    call(kInit, {});
    struct Case {
        uint32_t buttons;
        float h, v, want_h, want_v;
    } cases[] = {
        {0x3, 20, 2, 20, 2}, {0x3, 28, 2, 28, 2}, {0x1, 28, 2, 32, 2}, {0x2, 12, 2, 8, 2},
        {0xc, 20, 2, 20, 2}, {0x4, 20, 0.5f, 20, -0.5f}, {0x8, 20, 4.5f, 20, 5.5f}, {0x2, 10, 2, 10, 2},
        // At each limit (eye 30 and 10, spin 0 and 5) the step stays.
        {0x1, 30, 2, 30, 2}, {0x4, 20, 0, 20, 0}, {0x8, 20, 5, 20, 5},
    };
    for (const Case& k : cases) {
        g().poke_f32(scene_image::kEyeHeight, k.h);
        g().poke_f32(scene_image::kSpinSpeed, k.v);
        iterate(k.buttons, 0);
        EXPECT_EQ(g().peek_f32(scene_image::kEyeHeight), k.want_h) << k.buttons << " " << k.h;
        EXPECT_EQ(g().peek_f32(scene_image::kSpinSpeed), k.want_v) << k.buttons << " " << k.v;
        EXPECT_EQ(g().peek_f32(0x187638 + 40), k.want_h);  // the eye
    }
}

// Each frame the camera looks at the image's target point, all three
// coordinates of it (copied into the frame, the word after them left
// alone), from the eye above the turntable.
TEST_F(Showroom, TheCameraLooksAtTheImagesTarget) {
    call(kInit, {});
    const float want[3] = {1.0f, 2.5f, -3.0f};
    for (uint32_t k = 0; k < 3; ++k) g().poke_f32(0x17ceec + 4 * k, want[k]);
    const uint32_t sp = static_cast<uint32_t>(bed.ctx()->r[1]);
    for (uint32_t a = sp - 256; a < sp; a += 4) g().poke32(a, 0x5eed0000u + (a & 0xffffu));
    std::vector<float> target;
    float eye_x = 0;
    uint32_t after = 0, after_was = 0;
    bed.fake(kLookAt, [&](PPCContext* c) {
        for (uint32_t k = 0; k < 3; ++k) target.push_back(g().peek_f32(static_cast<uint32_t>(c->r[4]) + 4 * k));
        eye_x = g().peek_f32(static_cast<uint32_t>(c->r[5]));
        const uint32_t a = static_cast<uint32_t>(c->r[4]) + 12;
        after = g().peek32(a);
        after_was = 0x5eed0000u + (a & 0xffffu);
    });
    // The eye's x is the image's zero, whatever the camera held.
    g().poke_f32(0x124e00, 0.125f);
    g().poke_f32(0x187638 + 36, 99.0f);
    iterate(0, 0);
    EXPECT_EQ(target, std::vector<float>(want, want + 3));
    EXPECT_EQ(eye_x, 0.125f);
    EXPECT_EQ(after, after_was) << "the frame word after the target";
}

TEST_F(Showroom, TheTurntableWrapsOncePerFrame) {
    call(kInit, {});
    g().poke_f32(scene_image::kSpinSpeed, 2);
    for (auto [from, to] : {std::pair{358.0f, 360.0f}, {359.0f, 1.0f}, {800.0f, 442.0f}, {-10.0f, 352.0f}}) {
        iterate(0, from);
        EXPECT_EQ(g().peek_f32(kAngle), to) << from;
    }
    // The body and groups a and b turned by F x (A / D); the car drawn on the angle.
    const uint32_t m = g().peek32(g().peek32(car_blocks[0] + 16) + 16);
    EXPECT_NEAR(g().peek_f32(m + 0), std::cos(3.25f * (352.0f / 180.0f)), 2e-3f);
    EXPECT_EQ(g().peek32(m + 36), 0u);
    EXPECT_FALSE(drawn.empty());
}

// The projection is the main view's frustum (near 1.5), whatever f3 held
// before; a car without group a turns only its body and group b.
TEST_F(Showroom, TheProjectionAndAMissingGroup) {
    bed.ctx()->f[3] = 99.0f;
    call(kInit, {});
    const uint32_t want = data_heap.alloc(64);
    call(0x121774, {want}, {320.0f, 240.0f, 1.5f, 1.0f});
    for (uint32_t k = 0; k < 48; k += 4) EXPECT_EQ(g().peek32(0x187668 + k), g().peek32(want + k)) << k;

    g().poke32(0x187620, 0);
    const uint32_t low = scene.matrix(1, 2, 3);
    g().poke32(16, low);  // what a group at 0 would have as its matrix
    iterate(0, 90);
    EXPECT_EQ(g().peek_f32(low), 1.0f);
    EXPECT_FALSE(drawn.empty());
}

TEST_F(Showroom, SwingingLightsTurnBackAtTheirLimit) {
    const uint32_t speed = data_heap.alloc(4), angle = data_heap.alloc(4);
    g().poke_f32(angle, 0.75f);
    g().poke_f32(speed, 0.1f);
    call(kMoveLight, {speed, angle}, {0.8f});
    EXPECT_EQ(g().peek_f32(angle), 0.8f);
    EXPECT_EQ(g().peek_f32(speed), -0.1f);
    g().poke_f32(angle, -0.75f);
    call(kMoveLight, {speed, angle}, {0.8f});
    EXPECT_EQ(g().peek_f32(angle), -0.8f);
    EXPECT_EQ(g().peek_f32(speed), 0.1f);
    // A step that lands on a limit exactly goes on the same way.
    for (const float step : {0.25f, -0.25f}) {
        g().poke_f32(angle, 2 * step);
        g().poke_f32(speed, step);
        call(kMoveLight, {speed, angle}, {0.75f});
        EXPECT_EQ(g().peek_f32(angle), 3 * step);
        EXPECT_EQ(g().peek_f32(speed), step);
    }

    // The spot directions follow the swings: light 0 swings in x-y.
    call(kInit, {});
    iterate(0, 0);
    const float a0 = 0.1f;  // (0, 0.1) after one step
    EXPECT_NEAR(g().peek_f32(0x17d3c0 + 12), std::sin(a0), 2e-3f);
    EXPECT_NEAR(g().peek_f32(0x17d3c0 + 16), -std::cos(a0), 2e-3f);
    const float a3 = -0.3f;
    EXPECT_NEAR(g().peek_f32(0x17d45c + 12), -(0.5f * std::sin(a3)), 2e-3f);
    EXPECT_NEAR(g().peek_f32(0x17d45c + 20), 0.5f * std::sin(a3), 2e-3f);
    // The other spots: light 1 at 0.2 - 0.1 in y-z, light 2 at 0.4 + 0.3 on the diagonal.
    const struct {
        uint32_t at;
        float want;
    } spots[] = {{0x17d3f4 + 20, std::sin(0.1f)},        {0x17d3f4 + 16, -std::cos(0.1f)},
                 {0x17d428 + 12, 0.5f * std::sin(0.7f)}, {0x17d428 + 16, -std::cos(0.7f)},
                 {0x17d428 + 20, 0.5f * std::sin(0.7f)}, {0x17d45c + 16, -std::cos(a3)}};
    for (const auto& s : spots) EXPECT_NEAR(g().peek_f32(s.at), s.want, 2e-3f) << std::hex << s.at;

    const uint32_t rot = scene.matrix(1, 2, 3);
    call(kRotateModelY, {rot}, {0.0f});
    EXPECT_EQ(g().peek_f32(rot + 0), 1.0f);
    EXPECT_EQ(g().peek_f32(rot + 36), 1.0f);
    // A quarter-ish turn: the x-z block turns, the y row and column and
    // the position stay.
    const uint32_t turned = scene.matrix(1, 2, 3);
    call(kRotateModelY, {turned}, {0.5f});
    const float want[12] = {std::cos(0.5f), 0, std::sin(0.5f), 0, 1, 0, -std::sin(0.5f), 0, std::cos(0.5f), 1, 2, 3};
    for (uint32_t i = 0; i < 12; ++i) EXPECT_NEAR(g().peek_f32(turned + 4 * i), want[i], 1e-3f) << i;
}

TEST_F(Showroom, TheFrameIsClearedAndTheCarDrawn) {
    // Groups a and b have a coarser level of 4 pods the showroom never draws.
    car_blocks[1] = scene.simple_group(1, {1, 4});
    car_blocks[2] = scene.simple_group(1, {1, 4});
    g().poke32(kMerc + 192, 0x7f7f7f7f);
    for (uint32_t k = 92; k <= 104; k += 4) g().poke32(kMerc + k, 0x7f7f7f7f);
    call(kInit, {});
    // The draw context's material: three light levels, lit at full.
    for (uint32_t k = 0; k < 3; ++k) EXPECT_EQ(g().peek32(kMerc + 180 + 4 * k), g().peek32(0x124e44)) << k;
    EXPECT_EQ(g().peek_f32(kMerc + 192), 1.0f);
    // Its view volume: near, far, width and height from the image.
    const uint32_t volume[][2] = {{92, 0x124e3c}, {96, 0x124e88}, {100, 0x124e24}, {104, 0x124e28}};
    for (const auto& v : volume) EXPECT_EQ(g().peek32(kMerc + v[0]), g().peek32(v[1])) << v[0];
    iterate(0, 10, 1);
    // The car's body (3 pods) and its two visible wheels (2 each), group c
    // (2), groups a and b (1 each, their finest level).
    ASSERT_EQ(drawn.size(), 1u);
    EXPECT_EQ(drawn[0], 3u + 4u + 2u + 2u);
    EXPECT_EQ(gs.words(), (std::vector<uint32_t>{0x10000014, 0x20, 0x10008040, 7, 0x10009808, 0x60, 0x10009008, 0x600,
                                                 0x10009008, 0x10, 0x10018080, 0x3f2ed1c0, 0x1e2fcfd0, 0x10000014,
                                                 0x20, 0x10009008, 0x600, 0x1000980c, 0xf, 0x1000900c, 4,
                                                 0x10008040, 7, 0x10004000, 0}));
    EXPECT_EQ(g().peek32(kMerc + 1496), 0x600000u);
    ASSERT_EQ(bed.calls_to(kDrawSprites).size(), 1u);
    EXPECT_EQ(bed.calls_to(kDrawSprites)[0].r(4), kOverlayBValue);
    EXPECT_EQ(g().peek32(0x18ab78), 0xffffffffu);
    // The clear colour is the image's zero in all four of f1..f4, whatever
    // the camera routine before it left in those volatile registers.
    std::vector<float> clear;
    bed.fake(kMSetCamera, [](PPCContext* c) {
        for (uint32_t i = 1; i <= 4; ++i) c->f[i] = 1.0f;
    });
    bed.fake(kClearFrameBuffer, [&](PPCContext* c) { clear = {c->f[1], c->f[2], c->f[3], c->f[4]}; });
    call(0x1246b4, {kGState}, {10.0f});
    const float zero = g().peek_f32(0x124e00);
    EXPECT_EQ(clear, (std::vector<float>{zero, zero, zero, zero}));
}

// With the game record's debug byte set, the frame ends with the debug
// variables shown, after the text set-up; without it they are not.
TEST_F(Showroom, TheDebugByteShowsTheVariablesLast) {
    constexpr uint32_t kDbgDisplayVars = 0x110ed4;
    bed.fake(kDbgDisplayVars);
    call(kInit, {});
    for (const uint8_t debug : {0, 1, 0x80}) {
        SCOPED_TRACE(int(debug));
        g().poke8(kGameRecord + 95, debug);
        bed.clear_log();
        iterate(0, 10);
        std::vector<uint32_t> order;
        for (const CallRecord& r : bed.log())
            if (r.kind == CallRecord::Kind::Guest &&
                (r.addr == kTeInit || r.addr == kTextBlend || r.addr == kDbgDisplayVars))
                order.push_back(r.addr);
        if (debug == 0) {
            EXPECT_EQ(order, (std::vector<uint32_t>{kTeInit, kTextBlend}));
            continue;
        }
        EXPECT_EQ(order, (std::vector<uint32_t>{kTeInit, kTextBlend, kDbgDisplayVars}));
        ASSERT_EQ(bed.calls_to(kDbgDisplayVars).size(), 1u);
        EXPECT_EQ(bed.calls_to(kDbgDisplayVars)[0].lr, 0x24c60u) << "called from the frame's last branch";
    }
}

TEST_F(Showroom, WithoutItsFilesNoCarIsDrawn) {
    have_tire = false;
    call(kInit, {});
    iterate(0, 10);
    EXPECT_TRUE(drawn.empty());
    ASSERT_EQ(bed.calls_to(kDrawSprites).size(), 1u);  // the car file's overlay still shows
    EXPECT_EQ(bed.calls_to(kDrawSprites)[0].r(4), kOverlayAValue);

    have_car = false;
    bed.clear_log();
    call(kTearDown, {});
    call(kInit, {});
    iterate(0, 10);
    EXPECT_TRUE(drawn.empty());
    EXPECT_TRUE(bed.calls_to(kDrawSprites).empty());
    EXPECT_EQ(g().peek32(kOverlayA), 0u);
    EXPECT_EQ(g().peek32(kCarModel), 0u);
}

}  // namespace
