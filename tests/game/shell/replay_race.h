// A synthetic race for the replay and the ghost: a player and opponents
// with SimComm records and SimCars of their own sizes, racers, restart
// points and control words, all rewritten by step(t) from the tick number
// alone, so the state of any tick can be planted again and compared. The
// car save-buffer calls are byte-copy fakes over those sizes.
#pragma once

#include <map>
#include <vector>

#include "shell_files_fixture.h"
#include "shell_call.h"

namespace replayrace {

using namespace shellfiles;

constexpr uint32_t kCreateSaveBuffer = 0x13d618, kCopyCarState = 0x13d6ac, kDeleteSaveBuffer = 0x13d5ac,
                   kSkidCull = 0x12e4c0, kMemAlloc = 0x1260ec;
constexpr uint32_t kRecord = 0x182b48, kRecordPointer = 0x184cf4;
constexpr uint32_t kBlock = kRecord + 116;
constexpr uint32_t kInput = 0x1812b8, kControls = 0x17c7c4, kSimTicks = 0x1778dc, kSeed = 0x17d678,
                   kNumOpponents = 0x187544, kRacers = 0x184d00, kPlayerRestart = 0x181900,
                   kOpponentRestarts = 0x181918, kCameraWord = 0x187600;
constexpr uint32_t kComm = 0x1000000, kCar = 0x1100000, kStride = 0x1000;
constexpr uint32_t kCallerA = 0x3f3000, kCallerB = 0x3f3004;

// Replay functions.
constexpr uint32_t kRepInit = 0x126ac4, kRepFree = 0x126b54, kRepAddFrame = 0x126bc4, kRepGetFrame = 0x126c80,
                   kRepStart = 0x126e00, kRepStop = 0x126e58, kRepReset = 0x126ea0, kReplayOn = 0x126ee0;

// A byte of tick t's race state, by region and position.
inline uint8_t state_byte(uint32_t t, uint32_t region, uint32_t i) {
    return static_cast<uint8_t>((t * 31u + region * 7u + i * 13u + (t >> 3)) ^ (i >> 2));
}
inline uint32_t buttons(uint32_t t) { return ((t + 1) * 0x9e3779b1u) & 0xffff0000u; }
inline uint8_t analog_x(uint32_t t) { return static_cast<uint8_t>(t * 5 + 1); }
inline uint8_t analog_y(uint32_t t) { return static_cast<uint8_t>(t * 11 + 3); }
inline uint32_t word_of(uint32_t t) { return buttons(t) + analog_x(t) * 256u + analog_y(t); }

class ReplayRace : public ShellFiles {
protected:
    void SetUp() override {
        ShellFiles::SetUp();
        g().poke32(kRecordPointer, kRecord);
        g().poke8(kRecord + 93, 7);  // the live device byte: an analog stick
        set_opponents(2);
        bed.fake(kCreateSaveBuffer, [this](PPCContext* c) {
            const uint32_t size = sizes_.at(c->r[3]);
            const uint32_t buffer = zone_alloc(size);
            if (c->r[4] != 0) g().poke32(c->r[4], size);
            if (buffer != 0) {
                std::memcpy(g().mem() + buffer, g().mem() + c->r[3], size);
                sizes_[buffer] = size;
            }
            c->r[3] = buffer;
        });
        bed.fake(kCopyCarState, [this](PPCContext* c) {
            auto it = sizes_.find(c->r[3]);
            const uint32_t size = it != sizes_.end() ? it->second : sizes_.at(c->r[4]);
            std::memcpy(g().mem() + c->r[4], g().mem() + c->r[3], size);
        });
        bed.fake(kDeleteSaveBuffer);
        bed.fake(kSkidCull);
    }

    // n opponents: SimComm k (the player is 0) points at SimCar k, whose
    // size is 40 + 8k bytes.
    void set_opponents(uint32_t n) {
        opponents_ = n;
        g().poke32(kNumOpponents, n);
        for (uint32_t k = 0; k <= n; ++k) {
            const uint32_t comm = kComm + k * kStride;
            g().poke32(k == 0 ? 0x18600c : 0x186010 + 4 * (k - 1), comm);
            g().poke32(comm + 980, car(k));
            sizes_[car(k)] = 40 + 8 * k;
        }
    }
    static uint32_t car(uint32_t k) { return kCar + k * kStride; }

    // The regions a snapshot carries: (address, length).
    std::vector<std::pair<uint32_t, uint32_t>> regions() const {
        std::vector<std::pair<uint32_t, uint32_t>> r;
        for (uint32_t k = 0; k <= opponents_; ++k) {
            r.push_back({car(k), 40 + 8 * k});
            r.push_back({kComm + k * kStride + 104, 332});
        }
        r.push_back({kRacers, 292 * (opponents_ + 1)});
        r.push_back({kPlayerRestart, 20});
        r.push_back({kOpponentRestarts, 20 * opponents_});
        r.push_back({kControls + 8, 12});
        r.push_back({kControls + 24, 1});
        r.push_back({kSimTicks, 4});
        r.push_back({kSeed, 4});
        r.push_back({kRecord + 99, 1});
        r.push_back({kInput + 12, 8});
        return r;
    }

    // Tick t's race: every region rewritten, the input record holding t's
    // buttons (and t - 1's as the buttons before), the race started.
    void plant(uint32_t t) {
        uint32_t region = 0;
        for (auto [addr, len] : regions()) {
            for (uint32_t i = 0; i < len; ++i) g().poke8(addr + i, state_byte(t, region, i));
            ++region;
        }
        g().poke32(kSimTicks, t);
        g().poke8(kRecord + 99, 3 + t % 4);
        g().poke32(kInput + 0, buttons(t));
        g().poke32(kInput + 12, buttons(t));
        g().poke32(kInput + 16, t == 0 ? 0 : buttons(t - 1));
        g().poke8(kInput + 41, 0);
        g().poke8(kInput + 42, analog_x(t));
        g().poke8(kInput + 43, analog_y(t));
    }
    std::vector<uint8_t> live() {
        std::vector<uint8_t> bytes;
        for (auto [addr, len] : regions()) bytes.insert(bytes.end(), g().mem() + addr, g().mem() + addr + len);
        return bytes;
    }

    uint32_t call(uint32_t fn, std::vector<uint32_t> args) { return shellcall::call_fn(bed, fn, args); }
    void init() { call(kRepInit, {kBlock}); }
    // Records ticks from .. to - 1, each planted first.
    void record(uint32_t from, uint32_t to) {
        for (uint32_t t = from; t < to; ++t) {
            plant(t);
            call(kRepAddFrame, {kBlock, kInput, kCallerA, kCallerB});
        }
    }
    int32_t get() { return static_cast<int32_t>(call(kRepGetFrame, {kBlock, kInput, kCallerA, kCallerB})); }
    uint32_t word(uint32_t off) { return g().peek32(kBlock + off); }
    uint32_t node_word(uint32_t node, uint32_t off) { return g().peek32(kBlock + 512 * node + off); }

    uint32_t opponents_ = 0;
    std::map<uint32_t, uint32_t> sizes_;
};

}  // namespace replayrace
