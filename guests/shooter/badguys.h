// The enemy records shared by the shooter's enemy units: the nine type
// descriptors, the nine pools of 80 records, the record's words, and the
// guest callees the enemy units name by text offset. The shooter-wide
// helpers (calls through a function pointer, rand, snippets) are in
// shooter.h.
#pragma once

#include <initializer_list>

#include "guests/shooter/shooter.h"

namespace tessel::shooter::badguys {

// Type indices.
enum Type : uint32_t {
    kWave = 0, kType2 = 1, kType3 = 2, kBullet = 3, kShotPower = 4, kType4 = 5, kAutofire = 6, kType5 = 7,
    kMissile = 8,
};
constexpr uint32_t kTypes = 9;
constexpr uint32_t kPoolSize = 80;

// A fixed array of records chained by s32 indices through a link word,
// with a live head and a free head: creation pops the free head and pushes
// it on the live head; only the owner's walk unlinks records, pushing them
// back on the free head. An index outside the array ends a chain.
struct IndexPool {
    uint32_t active_head, free_head, first, stride, link, count;

    uint32_t at(int32_t i) const { return first + stride * static_cast<uint32_t>(i); }
    bool valid(int32_t i) const { return i >= 0 && i < static_cast<int32_t>(count); }
    // Chains every record to the next; the last ends the chain.
    void chain_all(PPCContext* ctx) const {
        for (uint32_t i = 0; i + 1 < count; ++i) wr32(ctx, at(static_cast<int32_t>(i)) + link, i + 1);
        wr32(ctx, at(static_cast<int32_t>(count - 1)) + link, 0xffffffffu);
    }
    // The taken record's index, or -1 when none is free.
    int32_t take(PPCContext* ctx) const {
        const int32_t i = static_cast<int32_t>(rd32(ctx, free_head));
        if (!valid(i)) return -1;
        const uint32_t r = at(i);
        wr32(ctx, free_head, rd32(ctx, r + link));
        wr32(ctx, r + link, rd32(ctx, active_head));
        wr32(ctx, active_head, static_cast<uint32_t>(i));
        return i;
    }
    // Unlinks record i from the word at link_word that names it.
    void release(PPCContext* ctx, uint32_t link_word, int32_t i) const {
        const uint32_t r = at(i);
        wr32(ctx, link_word, rd32(ctx, r + link));
        wr32(ctx, r + link, rd32(ctx, free_head));
        wr32(ctx, free_head, static_cast<uint32_t>(i));
    }
};

// Descriptors: nine of 100 bytes from kDescriptors.
constexpr uint32_t kDescriptors = 0x2d25b8u, kDescriptorSize = 100;
enum DescriptorField : uint32_t {
    kCreate = 0, kMove = 4, kHitPlayer = 8, kHitByBullet = 12, kCustomDraw = 16, kNumFrames = 20, kAnimMode = 24,
    kTexels = 28, kPips = 32, kWidth = 36, kHeight = 40, kHitWidth = 44, kHitHeight = 48, kHitOffX = 52,
    kHitOffY = 56, kHitPoints = 60, kWeight = 64, kHitsShip = 68, kShootable = 72, kBeamable = 76,
    kBeamExplodes = 80, kPoints = 84, kRotates = 88, kSnippet = 92,
};
// Pools: nine lists {active, free, 80 records of 44 bytes} from kPools.
constexpr uint32_t kPools = 0x2d2940u, kListSize = 3528, kRecordSize = 44;
constexpr uint32_t kActive = 0, kFree = 4, kRecords = 8;
enum RecordField : uint32_t {
    kX = 0, kY = 4, kParam0 = 8, kParam1 = 12, kParam2 = 16, kParam3 = 20, kRecHitPoints = 32, kFlash = 36,
    kNext = 40,
};
constexpr uint32_t kWeightTotal = 0x2da548u;
constexpr int32_t kEnd = -1;

constexpr uint32_t descriptor(uint32_t t) { return kDescriptors + kDescriptorSize * t; }
constexpr uint32_t list(uint32_t t) { return kPools + kListSize * t; }
constexpr uint32_t record(uint32_t t, int32_t i) {
    return list(t) + kRecords + kRecordSize * static_cast<uint32_t>(i);
}
constexpr IndexPool pool(uint32_t t) {
    return IndexPool{list(t) + kActive, list(t) + kFree, list(t) + kRecords, kRecordSize, kNext, kPoolSize};
}
// An index read from a chain is used only inside the pool; anything else
// ends the chain.
constexpr bool valid(int32_t i) { return i >= 0 && i < static_cast<int32_t>(kPoolSize); }

// Shared game-state words.
constexpr uint32_t kPlayerHit = 0x2d2404u, kShipState = 0x2d2408u, kShotPowerWord = 0x2d2410u,
                   kAutofirePeriod = 0x2d2418u, kBeamY = 0x2d2428u, kShipX = 0x2ded80u, kShipY = 0x2ded84u;

// Image constants shared by several units: the low bound (0), the right
// bound, the bottom bound.
constexpr uint32_t kLow = 0x2c5858u, kRight = 0x2c5834u, kBottom = 0x2c58b0u;

// Callees by text offset.
enum : uint32_t {
    kFillWavePips = 0x0183c, kMoveType1 = 0x0198c, kWaveCustomDraw = 0x01b0c, kType2HitByBullet = 0x01cc0,
    kCreateType2 = 0x01d28, kMoveType2 = 0x01db8, kCreateType3 = 0x01e90, kMoveType3 = 0x01ee4,
    kBallBounce = 0x01fe4, kCreateType4 = 0x02144, kMoveType4 = 0x021d0, kBulletHitType5 = 0x022a8,
    kCreateType5 = 0x022f4, kMoveType5 = 0x0234c, kMakeType5Snippet = 0x02430, kType5CustomDraw = 0x025f8,
    kMoveMissile = 0x026ec, kMoveBullet = 0x02978, kBulletHitPlayer = 0x02a1c, kMakeBulletSnippet = 0x02a48,
    kAddBullet = 0x02c7c, kCreateShotPower = 0x02ce8, kMoveShotPower = 0x02d4c, kGetsShotPower = 0x02e0c,
    kMoveAutofire = 0x02e60, kGetsAutofire = 0x02f20, kMakeGenericSnippet = 0x02f90, kGenericHitPlayer = 0x031c4,
    kGenericHitByBullet = 0x03228, kResetBadguys = 0x03284, kLoadAnimations = 0x03340,
    kCreateEmpty = 0x03fa8, kAddAutofire = 0x04094, kAddPowerup = 0x04158, kAddMissile = 0x04248,
    kExplodeBadguy = 0x044e0, kDrawRotatingSprite = 0x07458, kAddExplosion = 0x082b4, kLoadRawImage = 0x09714,
    kLoadUtf = 0x09930, kIncrementScore = 0x0d124, kPlaySound = 0x0d704, kCopySnippetData = 0x11c64,
    kSinf = 0x11efc, kCosf = 0x11f04, kRsqrt = 0x11ff8,
};

// Kernel ordinals.
constexpr uint32_t kOrdExit = 8, kOrdAllocMem = 2, kOrdPrintf = 309, kOrdSprintf = 324;

// addexplosion at the record's position, truncated to integers.
inline void explode_at(PPCContext* ctx, uint32_t rec, uint32_t site) {
    call_r(ctx, kAddExplosion, site,
           {static_cast<uint32_t>(ppc_fctiwz(rd_f32(ctx, rec + kX))),
            static_cast<uint32_t>(ppc_fctiwz(rd_f32(ctx, rec + kY)))});
}

}  // namespace tessel::shooter::badguys
