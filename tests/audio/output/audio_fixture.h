// A registered output instance without a device, for driving the mixer by
// hand; unregistered again when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "audio/output/audio_shim.h"

namespace tessel::test {

class AudioShimTest : public ::testing::Test {
protected:
    void SetUp() override { g_audio.store(&shim); }
    void TearDown() override {
        AudioShim* self = &shim;
        g_audio.compare_exchange_strong(self, nullptr);
    }
    // Mixes `frames` frames into a zeroed buffer and returns it.
    std::vector<int16_t> mix(int frames) {
        std::vector<int16_t> out(static_cast<size_t>(frames) * 2, 0);
        shim.mix_into(out.data(), frames);
        return out;
    }
    // Left channel of each frame.
    static std::vector<int16_t> left(const std::vector<int16_t>& out) {
        std::vector<int16_t> l;
        for (size_t i = 0; i < out.size(); i += 2) l.push_back(out[i]);
        return l;
    }
    std::vector<uint32_t> completions() {
        std::vector<uint32_t> ids;
        uint32_t id = 0;
        while (m2_host_audio_pop_attachment_completion(&id)) ids.push_back(id);
        return ids;
    }
    AudioShim shim;
};

// A stereo sample whose frame k holds left = step * (k + 1), right = -left.
inline std::vector<int16_t> ramp_sample(int frames, int step = 1000) {
    std::vector<int16_t> s;
    for (int k = 0; k < frames; ++k) {
        s.push_back(static_cast<int16_t>(step * (k + 1)));
        s.push_back(static_cast<int16_t>(-step * (k + 1)));
    }
    return s;
}

}  // namespace tessel::test
