// The bed for the camera module's tests: the game's rows with the camera's
// and the math kernels' image constants planted, a guest heap for records,
// float-encoded region lists and a synthetic oval track.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/camera_constants.h"
#include "support/bump_allocator.h"
#include "support/math_constants.h"
#include "support/translated_bed.h"

namespace cameratest {

using namespace tessel::testbed;

constexpr uint32_t kTrackDataWord = 0x184cf8, kUiGetTrack = 0x131718;

class CameraTest : public ::testing::Test {
protected:
    CameraTest() : heap(0x3000000, 0x400000) {
        camera_image::plant(g());
        math_image::plant(g());
        bed.fake(kUiGetTrack, [this](PPCContext* c) { c->r[3] = track_number; });
    }
    TestGuest& g() { return bed.guest(); }

    uint32_t call(uint32_t fn, std::vector<uint32_t> args, std::vector<float> floats = {}) {
        for (size_t i = 0; i < args.size(); ++i) bed.ctx()->r[3 + i] = args[i];
        for (size_t i = 0; i < floats.size(); ++i) bed.ctx()->f[1 + i] = floats[i];
        const RunResult r = bed.run(fn);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        return bed.ctx()->r[3];
    }
    float fcall(uint32_t fn, std::vector<uint32_t> args, std::vector<float> floats = {}) {
        call(fn, std::move(args), std::move(floats));
        return bed.ctx()->f[1];
    }
    // Float words in guest memory; returns their address.
    uint32_t floats(const std::vector<float>& v) {
        const uint32_t at = heap.alloc(4 * static_cast<uint32_t>(v.size()));
        for (uint32_t i = 0; i < v.size(); ++i) g().poke_f32(at + 4 * i, v[i]);
        return at;
    }
    // A point (x, y, z) and an object whose position is (x, y, z) at +36.
    uint32_t point(float x, float y, float z) { return floats({x, y, z}); }
    uint32_t object(float x, float y, float z) {
        const uint32_t o = heap.alloc(48);
        g().poke_f32(o + 36, x);
        g().poke_f32(o + 40, y);
        g().poke_f32(o + 44, z);
        return o;
    }
    // A region record: outline length, corners, payload length and payload.
    static std::vector<float> region(const std::vector<std::pair<float, float>>& corners,
                                     const std::vector<float>& payload = {}) {
        std::vector<float> w{static_cast<float>(1 + 2 * corners.size())};
        for (auto [x, z] : corners) {
            w.push_back(x);
            w.push_back(z);
        }
        w.push_back(static_cast<float>(1 + payload.size()));
        w.insert(w.end(), payload.begin(), payload.end());
        return w;
    }
    // A square region x0..x1, z0..z1 with its corners in the order the test wants.
    static std::vector<float> square(float x0, float z0, float x1, float z1, const std::vector<float>& payload = {}) {
        return region({{x0, z0}, {x1, z0}, {x1, z1}, {x0, z1}}, payload);
    }
    // n + 1 track points (the first repeated last), 32 bytes apart, on a
    // circle of radius r round the origin in the x-z plane.
    uint32_t ring(float r, uint32_t n) {
        const uint32_t a = heap.alloc(32 * (n + 1));
        for (uint32_t i = 0; i <= n; ++i) {
            const float th = 6.2831853f * static_cast<float>(i) / static_cast<float>(n);
            g().poke_f32(a + 32 * i, r * std::cos(th));
            g().poke_f32(a + 32 * i + 8, r * std::sin(th));
        }
        return a;
    }
    uint32_t list(std::vector<std::vector<float>> records) {
        std::vector<float> w;
        for (const auto& r : records) w.insert(w.end(), r.begin(), r.end());
        w.push_back(0.0f);  // the end mark: z
        return floats(w);
    }

    TranslatedBed bed;
    BumpAllocator heap;
    uint32_t track_number = 1;
};

}  // namespace cameratest
