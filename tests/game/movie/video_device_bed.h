// The real kernel and MPEG video device under the FMV layer and the mpvs
// channel code: stream memory, aligned or not, comes from the kernel's heap
// through the stream memory hooks, and the device talks to a recording decoder that yields no pictures unless a
// test hands it some.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "devices/display/mpeg_video_device.h"
#include "devices/io/io_requests.h"
#include "support/kernel_bed.h"

namespace tessel::testbed {

// What the device fed the decoder.
struct Feed {
    std::vector<uint8_t> data;
    uint32_t flags, stamp, user;
};

struct RecordingDecoder {
    std::vector<Feed> feeds;
    int flushes = 0, resets = 0;
    // The buffers the device last lent: capacities and whether the client
    // supplied each (reference, strip).
    uint32_t ref_capacity = 0, strip_capacity = 0, ref_lent = 0, strip_lent = 0;
    // Pictures the decoder gives out: (first pixel word, stamp, user).
    struct Picture {
        uint32_t first, stamp, user;
    };
    std::deque<Picture> pictures;
    static RecordingDecoder*& active() {
        static RecordingDecoder* d = nullptr;
        return d;
    }
    static tessel::mpeg::DecoderOps ops() {
        tessel::mpeg::DecoderOps o{};
        o.feed = [](const void* data, uint32_t length, uint32_t flags, uint32_t stamp, uint32_t user) {
            const auto* b = static_cast<const uint8_t*>(data);
            active()->feeds.push_back({std::vector<uint8_t>(b, b + length), flags, stamp, user});
            return int32_t(0);
        };
        o.has_frame = []() { return int32_t(active()->pictures.empty() ? 0 : 1); };
        o.pop_frame = [](void* dst, uint32_t capacity, uint32_t* stamp, uint32_t* user) {
            auto& q = active()->pictures;
            if (q.empty()) return int32_t(-1);
            const Picture p = q.front();
            q.pop_front();
            if (capacity >= 4) std::memcpy(dst, &p.first, 4);
            *stamp = p.stamp;
            *user = p.user;
            return int32_t(0);
        };
        o.configure_buffers = [](uint32_t ref, uint32_t strip, uint32_t ref_flag, uint32_t strip_flag) {
            RecordingDecoder* d = active();
            d->ref_capacity = ref, d->strip_capacity = strip, d->ref_lent = ref_flag, d->strip_lent = strip_flag;
            return int32_t(0);
        };
        o.flush = []() { ++active()->flushes; };
        o.reset = []() { ++active()->resets; };
        return o;
    }
};

class VideoDeviceBed : public ::testing::Test {
public:
    void SetUp() override {
        RecordingDecoder::active() = &decoder;
        ops = RecordingDecoder::ops();
        tessel::mpeg::set_decoder_ops(&ops);
        m2_mpeg_reset_buffers();
        // The test thread is the host's frame loop too: a wait for an IO
        // still at the device runs host frames until it completes.
        bed.kernel(129, [](PPCContext* c) {
            for (int i = 0; i < kMaxFramesPerWait && gk_CheckIO(c->r[3]) == 0; ++i) gk_mpeg_pump_tick();
            return gk_CheckIO(c->r[3]) == 0 ? 0xFFFFFFF0u : gk_WaitIO(c->r[3]);
        });
    }
    static constexpr int kMaxFramesPerWait = 80;
    void TearDown() override {
        tessel::mpeg::set_decoder_ops(nullptr);
        m2_mpeg_reset_buffers();
        RecordingDecoder::active() = nullptr;
    }
    TestGuest& g() { return bed.guest(); }

    KernelBed bed;
    RecordingDecoder decoder;
    tessel::mpeg::DecoderOps ops{};
};

}  // namespace tessel::testbed
