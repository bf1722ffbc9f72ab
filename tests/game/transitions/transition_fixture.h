// The bed for the transition tests: the game's rows with the transitions'
// image data planted, a scratch command list behind a GState whose sends
// are faked (each send keeps the list's words and starts the next list at
// the same place), fake graphics-state operations with scriptable results,
// three bitmap items whose records give the pictures' pixel addresses,
// and a scripted rand.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <vector>

#include "support/transition_constants.h"
#include "support/translated_bed.h"

namespace transtest {

using namespace tessel::testbed;

constexpr uint32_t kDoTrans = 0x136430, kWipe = 0x134cb8, kScroll = 0x1342f4, kStripes = 0x135650, kGrid = 0x135d7c,
                   kSquare1 = 0x132010, kSquare2 = 0x132f88, kRotate = 0x133880;
constexpr uint32_t kRand = 0x175848, kSetDest = 0x11b668, kSendList = 0x11c2a8, kBeginFrame = 0x11b358,
                   kEndFrame = 0x11bb2c, kWaitIO = 0x11bb94, kSine = 0x145c00, kCosine = 0x145c08,
                   kDrawClippedRect = 0x10dc00;
constexpr uint32_t kGs = 0x3000000, kList = 0x3100000, kListBytes = 0x100000;
constexpr uint32_t kOldItem = 0x1001, kNewItem = 0x1002, kSpareItem = 0x1003;
constexpr uint32_t kOldPixels = 0x800000, kNewPixels = 0x900000;
constexpr uint32_t kRecords = 0x3200000;
constexpr uint32_t kCloseHeader = 0x10000014, kClosePause = 0x10;

inline uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }

class TransitionTest : public ::testing::Test {
public:
    TransitionTest() : gs(bed.guest(), kGs, kList) {
        transition_image::plant(g());
        set_list_words(kListBytes / 4);
        for (uint32_t i = 0; i < 3; ++i) g().poke32(kRecords + 0x100 * i + 76, i == 0 ? kOldPixels : kNewPixels + i - 1);
        bed.kernel(34, [](PPCContext* c) { return kRecords + 0x100 * (c->r[3] - kOldItem); });
        bed.fake(kSetDest, [this](PPCContext* c) {
            dests.push_back(c->r[4]);
            c->r[3] = result_of(set_dest_result, dests.size() - 1);
        });
        bed.fake(kSendList, [this](PPCContext* c) {
            // The closing words, then the next list starts where this one did.
            const uint32_t end = g().peek32(kGs + 8);
            g().poke32(end, kCloseHeader);
            g().poke32(end + 4, kClosePause);
            std::vector<uint32_t> w;
            for (uint32_t a = kList; a < end + 8; a += 4) w.push_back(g().peek32(a));
            lists.push_back(w);
            g().poke32(kGs + 8, kList);
            c->r[3] = result_of(send_result, lists.size() - 1);
        });
        bed.fake(kBeginFrame, [this](PPCContext* c) { c->r[3] = result_of(begin_result, begins++); });
        bed.fake(kEndFrame, [this](PPCContext* c) { c->r[3] = result_of(end_result, ends++); });
        bed.fake(kWaitIO);
        bed.fake(kRand, [this](PPCContext* c) {
            c->r[3] = rand_values.empty() ? 0 : rand_values[rand_calls % rand_values.size()];
            ++rand_calls;
        });
    }
    TestGuest& g() { return bed.guest(); }

    // The list's limit words from its start.
    void set_list_words(uint32_t words) { g().poke32(kGs + 4, kList + 4 * words); }

    // Runs an effect (or the dispatcher) on the three pictures.
    void run(uint32_t fn, uint32_t r7) {
        PPCContext* c = bed.ctx();
        c->r[3] = kGs;
        c->r[4] = kOldItem;
        c->r[5] = kNewItem;
        c->r[6] = kSpareItem;
        c->r[7] = r7;
        const RunResult r = bed.run(fn);
        EXPECT_FALSE(r.exited);
        EXPECT_TRUE(r.abi_kept) << r.abi_diff;
        EXPECT_EQ(r.host_return, 0u) << "a plain return";
    }

    // The sent lists without their closing words.
    static std::vector<uint32_t> body(const std::vector<uint32_t>& list) {
        return std::vector<uint32_t>(list.begin(), list.end() - 2);
    }
    // Frame i's words (the set-up list is lists[0]).
    std::vector<uint32_t> frame(size_t i) const { return body(lists.at(i + 1)); }

    static std::vector<uint32_t> rect(float x0, float y0, float x1, float y1, float x2, float y2, float x3, float y3) {
        return {0x20080003, fbits(x0), fbits(y0), fbits(x1), fbits(y1), fbits(x2), fbits(y2), fbits(x3), fbits(y3)};
    }
    static std::vector<uint32_t> cat(std::initializer_list<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }
    // The common set-up list.
    static std::vector<uint32_t> setup_list() {
        return cat({{0x10008030, 0, 0x1000803c, 0, 0x10008054, 0, 0x10008068, 0xffffff, 0x1000806c, 0xffffff,
                     0x10008070, 0xd0, 0x10008074, 0, 0x10008038, 576, 0x10008064, 0x20, 0x10008008, 0x6f, 0x10006408,
                     0, 0x1000800c, 0, 0x10008034, kOldPixels},
                    rect(0, 0, 0, 432, 576, 0, 576, 432),
                    {0x10000014, 0x20, 0x10008034, kNewPixels}});
    }

    static uint32_t result_of(const std::function<uint32_t(size_t)>& f, size_t n) { return f ? f(n) : 0; }
    size_t printed_count(const char* text) const {
        size_t n = 0;
        const std::string& p = bed.printed();
        for (size_t at = p.find(text); at != std::string::npos; at = p.find(text, at + 1)) ++n;
        return n;
    }

    TranslatedBed bed;
    FakeGState gs;
    std::vector<uint32_t> dests;
    std::vector<std::vector<uint32_t>> lists;
    std::function<uint32_t(size_t)> set_dest_result, send_result, begin_result, end_result;
    size_t begins = 0, ends = 0;
    std::vector<uint32_t> rand_values;
    size_t rand_calls = 0;
};

}  // namespace transtest
