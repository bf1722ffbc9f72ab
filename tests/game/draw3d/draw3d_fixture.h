// The draw library on the translated-code test bed: planted image
// constants, a MercContext over a command list whose send routine is a
// fake that keeps every sent word, and capture stubs standing in for the
// set-up, draw, light and callback routines a pod names.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "support/draw_constants.h"
#include "support/pod_builder.h"
#include "support/small_stack.h"
#include "support/translated_bed.h"

namespace draw3dtest {

using namespace tessel::testbed;
using tessel::testbed::pods::Matrix;

// Library routines.
constexpr uint32_t kInit = 0x15f5fc, kEnd = 0x15f7d8, kDraw = 0x150e34, kDrawA = 0x1513e8, kDrawPod = 0x15140c,
                   kStartAsm = 0x160354, kEndAsm = 0x15f890, kSaveAndCallC = 0x15fe14, kClistManager = 0x15f568,
                   kLoadTexture = 0x15fd04, kLoadTextureNoUpdate = 0x15fd94, kTextureFlush = 0x15fd88,
                   kSetCamera = 0x15fe74, kMatrixMult = 0x160510, kLookAt = 0x1603fc, kPerspective = 0x16070c;
// Stubs of this fixture (addresses inside the game's text with no row).
constexpr uint32_t kSend = 0x16f000, kAsmSetup = 0x16f100, kCSetup = 0x16f200, kCSetup2 = 0x16f280,
                   kDrawStub = 0x16f300, kReturnStub = 0x16f400, kReturnStub2 = 0x16f480, kCallbackStub = 0x16f500,
                   kLight1 = 0x16f604, kLight2 = 0x16f704;
// Memory of the fixture.
constexpr uint32_t kGs = 0x5f0000, kList = 0x600000, kListWords = 4096, kVertexBuffer = 0x700000;
constexpr uint32_t kReserve = 200;

// What the draw stub saw when a pod reached it.
struct DrawSeen {
    uint32_t pod, r8, r9, r14, cr, light_return, switch_table;
    std::vector<uint32_t> chain;  // +508 .. r14
};

class Draw3dBed : public ::testing::Test {
protected:
    void SetUp() override {
        draw_constants::plant(g());
        // The send routine keeps the words from the list's start up to +8
        // and makes the same buffer current again.
        g().poke32(kGs, kSend);
        g().poke32(kGs + 4, kList + 4 * kListWords);
        g().poke32(kGs + 8, kList);
        bed.fake(kSend, [this](PPCContext* c) {
            const uint32_t gs = c->r[3];
            std::vector<uint32_t> words;
            for (uint32_t a = kList; a < g().peek32(gs + 8); a += 4) words.push_back(g().peek32(a));
            sent.push_back(words);
            g().poke32(gs + 8, kList);
            c->r[3] = 0;
        });
        // The kernel's cache description (the data-cache line is word +20).
        bed.kernel(38, [this](PPCContext* c) {
            const uint32_t words[7] = {10, 8192, 32, 2, 8192, 32, 2};
            for (uint32_t i = 0; i < 7 && 4 * (i + 1) <= c->r[4]; ++i) g().poke32(c->r[3] + 4 * i, words[i]);
            return 0u;
        });
        pods::ContextSpec spec;
        spec.gstate = kGs;
        spec.vertex_buffer = kVertexBuffer;
        spec.reserve = kReserve;
        mc = b.context(spec);
        // Compiled set-up stubs: two register words through +164, then the
        // draw pair.
        auto compiled = [this](uint32_t tag, uint32_t ret) {
            return [this, tag, ret](PPCContext* c) {
                const uint32_t m = c->r[3];
                uint32_t p = g().peek32(m + 164);
                g().poke32(p, 0x10000000u | tag);
                g().poke32(p + 4, tag);
                g().poke32(m + 164, p + 8);
                g().poke32(m + 304, ret);
                g().poke32(m + 308, kDrawStub);
                c->r[4] = c->r[5] = c->r[9] = c->r[10] = 0xdead;  // volatile for a compiled routine
            };
        };
        bed.fake(kCSetup, compiled(0x1111, kReturnStub));
        bed.fake(kCSetup2, compiled(0x2222, kReturnStub2));
        // The assembly set-up stub writes one word through r6.
        bed.fake(kAsmSetup, [this](PPCContext* c) {
            c->r[6] += 4;
            g().poke32(c->r[6], 0x10003333u);
            g().poke32(c->r[4] + 304, kReturnStub);
            g().poke32(c->r[4] + 308, kDrawStub);
            asm_setup_r10.push_back(c->r[10]);
        });
        bed.fake(kCallbackStub);
        bed.fake(kDrawStub, [this](PPCContext* c) {
            DrawSeen d{c->r[10], c->r[8], c->r[9], c->r[14], c->cr, g().peek32(c->r[4] + 304),
                       g().peek32(c->r[4] + 160), {}};
            for (uint32_t a = c->r[4] + 508; a <= c->r[14]; a += 4) d.chain.push_back(g().peek32(a));
            drawn.push_back(d);
            c->r[15] += draw_count;
        });
        // Light fragments append one word (the block) after their routine word.
        for (uint32_t light : {kLight1, kLight2})
            bed.fake(light - 4, [this](PPCContext* c) {
                c->r[14] += 4;
                g().poke32(c->r[14], c->r[16]);
            });
        geometry_in = b.geometry({0, 0, 5}, {1, 1, 1});
        identity = b.matrix(Matrix::identity());
        material = b.material({0.1f, 0.2f, 0.3f, 0.4f, 1, 1, 1, 0.5f, 1, 1, 1});
        no_lights = b.light_list({});
    }

    TestGuest& g() { return bed.guest(); }

    // A pod drawn by the compiled stub over the in-view box.
    pods::PodSpec plain(uint32_t flags = 0) {
        pods::PodSpec s;
        s.flags = flags;
        s.setup = kCSetup;
        s.geometry = geometry_in;
        s.matrix = identity;
        s.lights = no_lights;
        s.material = material;
        s.callback = b.callback(kCallbackStub);
        return s;
    }

    // M_Draw over the linked pods; returns r3.
    uint32_t draw(const std::vector<uint32_t>& list) {
        b.link(list);
        bed.ctx()->r[3] = list.empty() ? 0 : list[0];
        bed.ctx()->r[4] = mc;
        last = bed.run(kDraw);
        EXPECT_FALSE(last.exited);
        EXPECT_TRUE(last.abi_kept) << last.abi_diff;
        EXPECT_EQ(last.host_return, 0u) << "a plain return";
        return bed.ctx()->r[3];
    }

    // The words written since the list's start (not yet sent).
    std::vector<uint32_t> pending() const {
        std::vector<uint32_t> w;
        for (uint32_t a = kList; a < bed_guest_peek(kGs + 8); a += 4) w.push_back(bed_guest_peek(a));
        return w;
    }
    uint32_t bed_guest_peek(uint32_t a) const { return const_cast<TranslatedBed&>(bed).guest().peek32(a); }

    // Addresses of the fakes called, in order.
    std::vector<uint32_t> called() const {
        std::vector<uint32_t> r;
        for (const CallRecord& c : bed.log())
            if (c.kind == CallRecord::Kind::Guest) r.push_back(c.addr);
        return r;
    }

    TranslatedBed bed;
    pods::PodBuilder b{bed.guest(), 0x300000, 0x5e0000};
    uint32_t mc = 0, geometry_in = 0, identity = 0, material = 0, no_lights = 0;
    uint32_t draw_count = 1;
    std::vector<std::vector<uint32_t>> sent;
    std::vector<DrawSeen> drawn;
    std::vector<uint32_t> asm_setup_r10;
    RunResult last;
};

}  // namespace draw3dtest
