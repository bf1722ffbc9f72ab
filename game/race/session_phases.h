// The phases of the race session task (trackInit_2) that live in files of
// their own: the scene and car models, the race sounds and their teardown,
// and the cars put into the simulation. Each runs on the task's context
// inside its frame, whose locals are laid out here.
#pragma once

#include <cstdint>

#include "game/race/race_records.h"

namespace tessel::game::racing::session {

// trackInit_2's frame.
constexpr uint32_t kFrameSize = 352;
constexpr uint32_t kBodySelection = 16;  // four bytes written by initCarBody
constexpr uint32_t kCameraPoint = 24;    // 16 bytes: the fixed-camera point
constexpr uint32_t kOrientation = 40;    // three floats: rotations about x, y, z
constexpr uint32_t kPosition = 52;       // three floats: the start position
constexpr uint32_t kScratch = 64;        // two floats: the player's heading, a spare
constexpr uint32_t kSettleInput = 72;    // a 96-byte SimInput block
constexpr uint32_t kModelName = 168;     // the track mesh's file name
constexpr uint32_t kModelNameSize = 100;
constexpr uint32_t kSavedRegs = 272;     // r28..r31

// Phase 5: scene, HUD and every car's model.
void set_up_scene(PPCContext* ctx, uint32_t frame);
// Phase 6 and teardown step 10.9: the race sound block.
void set_up_sounds(PPCContext* ctx);
void tear_down_sounds(PPCContext* ctx);
// Phase 7: the cars into the simulation. Returns the priority of the
// car-simulation thread (this task's + 15).
uint32_t put_cars_into_simulation(PPCContext* ctx, uint32_t frame);

}  // namespace tessel::game::racing::session

namespace tessel::game::racing {
// The opponents' engine sounds of one race frame (its call point in
// trackIterate; empty until the opponent sounds are built).
void play_opponent_sounds(PPCContext* ctx);
}  // namespace tessel::game::racing
