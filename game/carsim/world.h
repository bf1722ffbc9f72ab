// The simulation world and its car mailboxes: the SimWorld record, the
// SimComm mailbox with its SimInput (96 bytes), SimOutput (332 bytes with
// its checksum) and SimCarSetup (544 bytes) blocks, the command and state
// values, and the guest addresses of the world's routines and of the
// command interface the game's driver posts through.
#pragma once

#include <cstdint>

#include "game/game.h"

namespace tessel::game::carsim {

// SimWorld (1000 bytes allocated; the first 48 cleared at creation).
namespace world {
constexpr uint32_t kAllocSize = 1000, kClearedSize = 48;
constexpr uint32_t kRootObject = 0, kGravity = 4, kDt = 16, kTime = 20, kSelf = 24, kSubsteps = 28;
constexpr uint32_t kSurfaceTable = 32, kFirstSimcomm = 36, kCollisionRadius = 40, kCollisionRangeSq = 44;
}  // namespace world

// SimComm (1000 bytes, cleared whole).
namespace comm {
constexpr uint32_t kSize = 1000;
constexpr uint32_t kCommand = 0, kState = 4, kInput = 8, kOutput = 104, kSetup = 436;
constexpr uint32_t kCar = 980, kPrev = 984, kNext = 988, kWorld = 992, kInService = 996;
}  // namespace comm

// SimInput (96 bytes at SimComm +8).
namespace input {
constexpr uint32_t kSize = 96;
constexpr uint32_t kAutoSteer = 0, kAutoThrottle = 1, kAutoBrake = 2, kTractionControl = 3, kAntiLock = 4;
constexpr uint32_t kSteering = 8, kThrottle = 12, kBrake = 16, kClutch = 20, kGearSelect = 24, kStarter = 25;
constexpr uint32_t kAutoShift = 26, kGripScale = 28, kTorqueScale = 32, kAeroZScale = 36, kAeroYScale = 40;
constexpr uint32_t kTargetPoint = 44, kTargetSpeed = 56, kBrakeTargetSpeed = 60, kAmbientTemp = 64;
constexpr uint32_t kAirPressure = 68, kWind = 72, kCollisionTestsOff = 84, kCollisionsOff = 85;
constexpr uint32_t kBumperMode = 86, kWallDistance = 88, kDampingTime = 92;
}  // namespace input

// SimOutput (332 bytes at SimComm +104).
namespace output {
constexpr uint32_t kSize = 332, kSummedSize = 328;
constexpr uint32_t kBusy = 0, kTime = 4, kChassisPos = 8, kChassisOrient = 20, kWheelPosition = 56;
constexpr uint32_t kWheelOrientation = 104, kEngineRpm = 248, kTireVector = 252, kReservedVector = 300;
constexpr uint32_t kGroundNormal = 312, kTractionControlActive = 324, kAntiLockActive = 325, kChecksum = 328;
}  // namespace output

// SimCarSetup (544 bytes at SimComm +436): the car data a car is built from
// (its first kParamSize bytes, copied from the car's parameters), then the
// start values, mesh and options InitCar fills in.
namespace setup {
constexpr uint32_t kSize = 544, kParamSize = 424;
constexpr uint32_t kMass = 0, kInertia = 4;
constexpr uint32_t kWheelMount = 40;  // + 12i
constexpr uint32_t kWheelSetup = 88, kBrakeBlock = 104, kBrakeBias = 120;  // + 4i
constexpr uint32_t kFrontBar = 136, kRearBar = 144, kMaxSteer = 152;
constexpr uint32_t kSteerRatio = 156;  // five points
constexpr uint32_t kEngineBlock = 180, kTransmissionBlock = 184, kAeroTemplate = 272, kAutoThrottleGain = 308;
constexpr uint32_t kGearThrottleLimit = 312;  // fifteen gears
constexpr uint32_t kAutoBrakeGain = 372, kAutoBrakeMax = 376, kChassisWord = 380, kChassisName = 384;
constexpr uint32_t kStartPos = 424, kStartVel = 436, kStartOrient = 448, kAmbientTemp = 484;
constexpr uint32_t kMeshQuads = 488, kMeshStartQuad = 492, kMeshQuadCount = 496, kMeshScanWindow = 500;
constexpr uint32_t kObjectStepPeriod = 504, kContactSkip = 508, kBumperSkipOut = 512, kBumperSkipIn = 516;
constexpr uint32_t kBumperTimeout = 520, kSimpleModel = 524, kTireTempOff = 525;
constexpr uint32_t kInitialTread = 528;  // + 4i
}  // namespace setup

// Commands and mailbox states.
constexpr uint32_t kCmdNone = 0, kCmdInit = 1, kCmdHalt = 2, kCmdGo = 3, kCmdEnd = 100;
constexpr uint32_t kStateIdle = 0, kStateBuilt = 1, kStateRunning = 2, kStateEnded = 3;

// The world's routines.
constexpr uint32_t kInitSimworld = kTextBase + 0x452c8u;
constexpr uint32_t kInitSimcomm = kTextBase + 0x453b4u;
constexpr uint32_t kLocalStopSimulation = kTextBase + 0x45488u;
constexpr uint32_t kStopSimulation = kTextBase + 0x454c0u;
constexpr uint32_t kEndSimcomm = kTextBase + 0x454f4u;
constexpr uint32_t kEndSimworld = kTextBase + 0x45564u;
constexpr uint32_t kProcessSimCommand = kTextBase + 0x45650u;
constexpr uint32_t kDoSimcomm = kTextBase + 0x459a4u;
constexpr uint32_t kDoSimworld = kTextBase + 0x45a5cu;
constexpr uint32_t kCopyInputData = kTextBase + 0x455f0u;
constexpr uint32_t kCopyOutputData = kTextBase + 0x45768u;
constexpr uint32_t kCopySimoutput = kTextBase + 0x458e4u;
constexpr uint32_t kCalcSimoutputChecksum = kTextBase + 0x45938u;
constexpr uint32_t kChecksumAllSimoutputs = kTextBase + 0x45960u;

// The command interface.
constexpr uint32_t kSimCmdInit = kTextBase + 0x4904cu;
constexpr uint32_t kSimCmdHalt = kTextBase + 0x49094u;
constexpr uint32_t kSimCmdGo = kTextBase + 0x490b8u;
constexpr uint32_t kSimInputSetup = kTextBase + 0x49108u;
constexpr uint32_t kSimCmdEnd = kTextBase + 0x49148u;
constexpr uint32_t kWaitSimCmdDone = kTextBase + 0x4916cu;
constexpr uint32_t kTestSimCmdDone = kTextBase + 0x4917cu;
constexpr uint32_t kGetSimoutput = kTextBase + 0x49194u;
constexpr uint32_t kFakeMultitask = kTextBase + 0x491d4u;

// Routines of the car model the world calls.
constexpr uint32_t kCreateSimpleCar = kTextBase + 0x460e4u;
constexpr uint32_t kInitCollisions = kTextBase + 0x47208u;

// Game-image values of the world.
constexpr uint32_t kWorldSource = 0x145b7cu;      // debug allocator's source name
constexpr uint32_t kNoWorldMessage = 0x145b87u;
constexpr uint32_t kNoMailboxMessage = 0x145babu;
constexpr uint32_t kNoCarMessage = 0x145bcfu;
constexpr uint32_t kNullMailboxMessage = 0x145be1u;
constexpr uint32_t kRpmScale = 0x145b78u;         // engine speed to rpm
constexpr uint32_t kDefaultSurfaceTable = 0x180f88u;

}  // namespace tessel::game::carsim
