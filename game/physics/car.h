// The full-model car's records in guest memory: the car record itself, the
// per-wheel tire, wheel-mount and brake records, the car data they are built
// from, and the fields of the simulation's shared records that the car code
// reads by offset. Every record is big-endian guest memory of a fixed
// layout; the dashboard, shadows, tire sounds, output block and the
// analog-steering hook read some of these offsets too, so they never move.
#pragma once

#include <cstdint>

#include "game/carsim/world.h"
#include "game/game.h"
#include "game/libs/libs.h"
#include "game/physics/objects.h"
#include "game/physics/vec.h"

namespace tessel::game::car {

// ---- the car record (4,956 bytes) ---------------------------------------------
constexpr uint32_t kSize = 4956;
constexpr uint32_t kChassis = 0;
constexpr uint32_t kWheel = 4;   // + 4i: wheel object i
constexpr uint32_t kTire = 20;   // + 4i: tire record i
constexpr uint32_t kBrake = 36;  // + 4i: brake record i
constexpr uint32_t kEngine = 52;
constexpr uint32_t kEngineSize = 756;
constexpr uint32_t kTransmission = 808;
constexpr uint32_t kTransmissionSize = 256;
constexpr uint32_t kSetup = 1064;
constexpr uint32_t kBumpers = 1068;  // four bumper records, bumper::kSize bytes each

// The engine record (kEngineSize bytes at car +kEngine).
namespace eng {
constexpr uint32_t kDisplacement = 4, kCompression = 8, kFriction = 12, kSpeedFrictionTorque = 16,
                   kSpeedFrictionRpm = 20, kIdleRpm = 24, kStallRpm = 28, kInertia = 32, kStarterTorque = 36,
                   kStarterMaxRpm = 40, kCurveIsPower = 44, kCurve = 48, kPartThrottle = 312;
constexpr uint32_t kTorqueCurve = 392, kCurveLast = 648, kCursor = 652, kMaxTorque = 656, kResidual = 664,
                   kCharge = 668, kPumping = 672, kIdlePressure = 676, kResistance = 680, kInverseInertia = 724,
                   kSpeedFrictionCoeff = 728, kInitialised = 732;
constexpr uint32_t kDriveTorque = 736, kNetTorque = 740, kAngularAccel = 744, kEngineSpeed = 748, kUnused752 = 752;
constexpr uint32_t kPairs = 32, kPoints = 10;
}  // namespace eng
constexpr uint32_t kEngineSpeedWord = kEngine + eng::kEngineSpeed;  // f32: the engine record's speed
constexpr uint32_t kReservedVector = 4604;
constexpr uint32_t kGroundNormal = 4616;
constexpr uint32_t kAero = 4628;
constexpr uint32_t kCollision = 4632;  // the car's collision record and report
constexpr uint32_t kSimcomm = 4908;
constexpr uint32_t kSteerCommand = 4912;
constexpr uint32_t kSteerAngle = 4916;
constexpr uint32_t kSteerRatioFactor = 4920;
constexpr uint32_t kSimple = 4924;
constexpr uint32_t kTireTempOff = 4928;
constexpr uint32_t kTractionActive = 4929;
constexpr uint32_t kAntiLockActive = 4930;

// The car's copy of the tick's input block (input offset k at +4812 + k).
constexpr uint32_t kInput = 4812;
constexpr uint32_t kAutoSteer = 4812;
constexpr uint32_t kAutoThrottle = 4813;
constexpr uint32_t kAutoBrake = 4814;
constexpr uint32_t kTractionControl = 4815;
constexpr uint32_t kAntiLock = 4816;
constexpr uint32_t kSteering = 4820;
constexpr uint32_t kThrottle = 4824;
constexpr uint32_t kBrakePedal = 4828;
constexpr uint32_t kClutch = 4832;
constexpr uint32_t kGearSelect = 4836;  // signed byte
constexpr uint32_t kStarter = 4837;
constexpr uint32_t kAutoShift = 4838;
constexpr uint32_t kGripScale = 4840;
constexpr uint32_t kTorqueScale = 4844;
constexpr uint32_t kAeroZScale = 4848;
constexpr uint32_t kAeroYScale = 4852;
constexpr uint32_t kTargetPoint = 4856;
constexpr uint32_t kTargetSpeed = 4868;
constexpr uint32_t kBrakeTargetSpeed = 4872;
constexpr uint32_t kAmbientTemp = 4876;
constexpr uint32_t kAirPressure = 4880;
constexpr uint32_t kWind = 4884;
constexpr uint32_t kDampingTime = 4904;

// The simulation object and force-connection fields and the shared vector
// steps are the rigid bodies' own.
namespace obj = physics::obj;
namespace fcon = physics::fcon;
using physics::Vec3;
using physics::rd_vec;
using physics::wr_vec;
using physics::add_vec;
using physics::sub_vec;
using physics::fill_f32;
using physics::fused_diff;
using physics::cross;

// ---- the world and a car's mailbox (the world's own records) ----------------------
namespace world = carsim::world;

// ---- the set-up block a car is built from: the world's SimCarSetup ----------------
namespace setup = carsim::setup;
namespace comm {
using carsim::comm::kSetup;
using carsim::comm::kWorld;
constexpr uint32_t kInitialTread = kSetup + setup::kInitialTread;  // + 4i: the set-up's initial_tread
}  // namespace comm

// ---- a tire's coefficient set at one load (44 bytes) ---------------------------
namespace coeffs {
constexpr uint32_t kSize = 44;
constexpr uint32_t kLoad = 0;
constexpr uint32_t kFrictionForce = 4;
constexpr uint32_t kStiffnessParam = 8;
constexpr uint32_t kMuStatic = 12;
constexpr uint32_t kMuSlide = 16;
constexpr uint32_t kK = 20;  // k_x, k_y, k_z
constexpr uint32_t kC = 32;  // c_x, c_y, c_z
}  // namespace coeffs

// ---- the tire record (1,444 bytes) ----------------------------------------------
namespace tire {
constexpr uint32_t kSize = 1444;
constexpr uint32_t kRadius = 0;
constexpr uint32_t kSectionRadius = 4;
constexpr uint32_t kWheelMass = 8;
constexpr uint32_t kWheelInertia = 12;
constexpr uint32_t kPressure = 48;
constexpr uint32_t kCoeffs = 52;
constexpr uint32_t kCoeffSets = 8;
constexpr uint32_t kDragTorque = 404;
constexpr uint32_t kSpecificHeat = 408;
constexpr uint32_t kCoolingRate = 412;
constexpr uint32_t kWearTable = 416;
constexpr uint32_t kTempTable = 420;
constexpr uint32_t kWheelObjParam = 424;
constexpr uint32_t kHeatGain = 472;
constexpr uint32_t kSliderLock = 476;
constexpr uint32_t kRotationLock = 477;
constexpr uint32_t kSteerKinematic = 478;
constexpr uint32_t kCar = 480;
constexpr uint32_t kAdhesionSlip = 484;
constexpr uint32_t kSlideStart = 492;
constexpr uint32_t kCleared = 496;  // three words
constexpr uint32_t kForce = 508;
constexpr uint32_t kLoad = kForce + 4;  // the force's vertical component
constexpr uint32_t kHubVel = 520;
constexpr uint32_t kPatchVel = 532;
constexpr uint32_t kSlipGradient = 544;
constexpr uint32_t kCoeffCursor = 548;
constexpr uint32_t kCur = 552;
constexpr uint32_t kContact = 596;
constexpr uint32_t kSurface = 1380;  // the contact record's surface-properties pointer
constexpr uint32_t kGroundPoint = 1384;
constexpr uint32_t kGroundNormal = 1388;
constexpr uint32_t kMountAngVel = 1392;
constexpr uint32_t kTemperature = 1404;
constexpr uint32_t kHeatTotal = 1408;
constexpr uint32_t kTread = 1412;
constexpr uint32_t kWearCursor = 1416;
constexpr uint32_t kTempCursor = 1420;
constexpr uint32_t kWearRate = 1424;
constexpr uint32_t kThermalCountdown = 1428;
constexpr uint32_t kGripStaticScale = 1432;
constexpr uint32_t kGripSlideScale = 1436;
constexpr uint32_t kStiffnessScale = 1440;
}  // namespace tire

// ---- a wheel's set-up block of the car data ---------------------------------------
namespace wheel_setup {
constexpr uint32_t kTireTemplate = 0;
constexpr uint32_t kSpringRate = 4;
constexpr uint32_t kBumpDamping = 8;
constexpr uint32_t kReboundDamping = 12;
constexpr uint32_t kLatFreq = 16;  // then its damping ratio, long, steer, camber pairs
constexpr uint32_t kLongFreq = 24;
constexpr uint32_t kSteerFreq = 32;
constexpr uint32_t kCamberFreq = 40;
constexpr uint32_t kLocks = 48;  // slider, rotation, steer_kinematic bytes
}  // namespace wheel_setup

// ---- the wheel-mount record (48 bytes) ----------------------------------------------
namespace mount {
constexpr uint32_t kSize = 48;
constexpr uint32_t kKx = 0, kCx = 4, kKy = 8, kCBump = 12, kCRebound = 16, kKz = 20, kCz = 24;
constexpr uint32_t kKRotY = 28, kCRotY = 32, kKRotZ = 36, kCRotZ = 40, kTire = 44;
}  // namespace mount

// ---- the brake record (92 bytes) ------------------------------------------------------
namespace brake {
constexpr uint32_t kSize = 92;
constexpr uint32_t kSlideFactor = 0;
constexpr uint32_t kStickFactor = 4;
constexpr uint32_t kHeatGain = 8;
constexpr uint32_t kCoolingRate = 12;
constexpr uint32_t kPadLife = 16;
constexpr uint32_t kWearRate = 20;
constexpr uint32_t kLockFreq = 24;
constexpr uint32_t kLockDampingRatio = 28;
constexpr uint32_t kAbsSlipLimit = 32;
constexpr uint32_t kForceFn = 36;
constexpr uint32_t kStiffness = 40;
constexpr uint32_t kCompliance = 44;
constexpr uint32_t kDamping = 48;
constexpr uint32_t kBias = 52;
constexpr uint32_t kDemandScale = 56;
constexpr uint32_t kAmbient = 60;
constexpr uint32_t kTire = 64;
constexpr uint32_t kCar = 68;
constexpr uint32_t kDemand = 72;
constexpr uint32_t kWindup = 76;
constexpr uint32_t kTorque = 80;
constexpr uint32_t kTemperature = 84;
constexpr uint32_t kLocked = 88;
}  // namespace brake

// ---- the bumper record (880 bytes; four at car +kBumpers) -----------------------
namespace bumper {
constexpr uint32_t kSize = 880;
constexpr uint32_t kBodyPoint = 0, kWorldPoint = 12, kSetupPoint = 24, kIndex = 28, kDepth = 32, kNormalForce = 36;
constexpr uint32_t kStiffness = 40, kFriction = 44, kContact = 48, kWorldVelocity = 848, kNormalSpeed = 860;
constexpr uint32_t kDeepCount = 864, kSkipOut = 868, kSkipIn = 869, kSkipLeft = 870, kTimeoutReload = 872;
constexpr uint32_t kTimeout = 876;
}  // namespace bumper

// ---- the simple model (2,956 bytes at the car's kSimple word) --------------------------
namespace simple {
constexpr uint32_t kSize = 2956;
constexpr uint32_t kAxle = 4;  // + axle::kSize i: the front axle, then the rear
constexpr uint32_t kTorquePhase = 2948, kDrivenAxle = 2952;
}  // namespace simple

// An axle of the simple model (1,472 bytes): its spring, damper and lateral
// parameters, its force, its view object and its contact search.
namespace axle {
constexpr uint32_t kSize = 1472;
constexpr uint32_t kRadius = 0, kGrip = 4, kSpringRate = 8, kBumpDamping = 12, kReboundDamping = 16;
constexpr uint32_t kLateralStiffness = 20, kParam2 = 24, kLateralCompliance = 28, kLateralDamping = 32;
constexpr uint32_t kParam6 = 36, kRollGain = 40, kForce = 44, kGripLimit = 56, kDriveRatio = 60;
constexpr uint32_t kLoad = kForce + 4;  // the force's vertical component
constexpr uint32_t kSurfacePoint = 64, kSurfaceNormal = 68, kView = 72, kContact = 668;
constexpr uint32_t kLateralDeflection = 1456, kCar = 1468;
}  // namespace axle

// ---- a row of a tire derating table (20 bytes) ---------------------------------------
namespace derate {
constexpr uint32_t kSize = 20;
constexpr uint32_t kKey = 0;
constexpr uint32_t kFactorStatic = 4;
constexpr uint32_t kFactorSlide = 8;
constexpr uint32_t kFactorStiffness = 12;
constexpr uint32_t kWearRate = 16;
}  // namespace derate

// ---- the car code's guest functions -------------------------------------------------
constexpr uint32_t kFnCreateCar = kTextBase + 0x3d8c4u;
constexpr uint32_t kFnDeleteCar = kTextBase + 0x3d540u;
constexpr uint32_t kFnSetupWheels = kTextBase + 0x40570u;
constexpr uint32_t kFnSetupTire = kTextBase + 0x40414u;
constexpr uint32_t kFnCalcTireCoeffs = kTextBase + 0x40314u;
constexpr uint32_t kFnFindPatchLength = kTextBase + 0x40208u;
constexpr uint32_t kFnSetupBrake = kTextBase + 0x3fd84u;
constexpr uint32_t kFnCalcInterpolate = kTextBase + 0x40820u;
constexpr uint32_t kFnInterpolateCoefficients = kTextBase + 0x4097cu;
constexpr uint32_t kFnPatchforce = kTextBase + 0x40aa8u;
constexpr uint32_t kFnTirefn = kTextBase + 0x40e08u;
constexpr uint32_t kFnDoTireTempWear = kTextBase + 0x40088u;
constexpr uint32_t kFnDerateTire = kTextBase + 0x3fee8u;
constexpr uint32_t kFnStdbrakefn = kTextBase + 0x416b8u;
constexpr uint32_t kFnInitTiresSurface = kTextBase + 0x4185cu;
constexpr uint32_t kFnDoTiresSurface = kTextBase + 0x4195cu;
constexpr uint32_t kFnWheelmountfn = kTextBase + 0x41ad8u;
constexpr uint32_t kFnArbarfn = kTextBase + 0x421acu;
constexpr uint32_t kFnInitEngtyp = kTextBase + 0x482e4u;
constexpr uint32_t kFnEngineTorque = kTextBase + 0x48560u;
constexpr uint32_t kFnStarterMotor = kTextBase + 0x48700u;
constexpr uint32_t kFnFullThrottleTorque = kTextBase + 0x481bcu;
constexpr uint32_t kFnCalcFlow = kTextBase + 0x48188u;
constexpr uint32_t kFnSolveMpResistRpm = kTextBase + 0x4813cu;
constexpr uint32_t kFnSolveMpTorqueRpm = kTextBase + 0x48260u;
constexpr uint32_t kFnInitTransmission = kTextBase + 0x48760u;
constexpr uint32_t kFnPowertrain = kTextBase + 0x48d84u;
constexpr uint32_t kFnTransmission = kTextBase + 0x48aa4u;
constexpr uint32_t kFnShiftGears = kTextBase + 0x48984u;
constexpr uint32_t kFnDoControls = kTextBase + 0x46dc0u;
constexpr uint32_t kFnDoAutoControls = kTextBase + 0x46f5cu;
constexpr uint32_t kFnCalcSteering = kTextBase + 0x46d30u;
constexpr uint32_t kFnAckerman = kTextBase + 0x46c5cu;
constexpr uint32_t kFnCalcBrakes = kTextBase + 0x46d80u;
constexpr uint32_t kFnInitAero = kTextBase + 0x4998cu;
constexpr uint32_t kFnAerofn = kTextBase + 0x497f4u;
constexpr uint32_t kFnFindAeroData = kTextBase + 0x4954cu;
constexpr uint32_t kFnFindRanges = kTextBase + 0x49280u;
constexpr uint32_t kFnFindParamEntry = kTextBase + 0x491f4u;
constexpr uint32_t kFnFindFractionalValues = kTextBase + 0x49358u;
constexpr uint32_t kFnSetupBounds = kTextBase + 0x493ccu;
constexpr uint32_t kFnReduceDimension = kTextBase + 0x4948cu;

// Functions of the neighbouring code the car calls.
constexpr uint32_t kFnInitBumpers = kTextBase + 0x3d71cu;
constexpr uint32_t kFnSincos = kTextBase + 0x4a734u;
constexpr uint32_t kFnAsinf = kTextBase + 0x721dcu;

// Kernel ordinals the car code calls.
using libs::kMemMove, libs::kMemSet, libs::kStrcpy, libs::kSprintf;

// ---- small shared steps of the car code -----------------------------------------------

// The guest's precise square root.
inline float guest_sqrt(PPCContext* ctx, float x, uint32_t site) { return float_routine(ctx, libs::kSqrt, site, {x}); }
using physics::mat_vec, physics::mat_t_vec;
// The chassis object of a car (the car record's first word).
inline uint32_t chassis(PPCContext* ctx, uint32_t car) { return rd32(ctx, car + kChassis); }
// The float field at offset at of the record at rec.
inline float fld(PPCContext* ctx, uint32_t rec, uint32_t at) { return rd_f32(ctx, rec + at); }
// The car-simulation's fatal stop with the image's message at msg.
inline void punt(PPCContext* ctx, uint32_t msg, uint32_t site) { routine(ctx, libs::kPunt, site, {msg}); }

// The transmission's per-gear tables (its gear ratios and the set-up's
// automatic-throttle limits) hold fifteen entries, gear g at g - lowest
// gear (the word at +0 of the transmission record). The index of gear g,
// or -1 when the car data put it outside the tables (said once a run); the
// callers then take the gear as neutral.
int32_t gear_table_index(PPCContext* ctx, uint32_t transmission, int32_t gear);
// The engaged gear (the signed byte at +248 of the transmission record).
inline int32_t engaged_gear(PPCContext* ctx, uint32_t transmission) {
    return static_cast<int8_t>(rd8(ctx, transmission + 248));
}

// Game-image constants the tire code shares: 1.0, 0.0, 0.5, -1.0 (also the
// set-up's "no patch length"), the pressure area and the length scale.
constexpr uint32_t kTireOne = 0x142384u, kTireZero = 0x142390u, kTireHalf = 0x142394u, kTireMinusOne = 0x14239cu;
constexpr uint32_t kTirePressureArea = 0x1423a0u, kTireLengthScale = 0x1423acu;
// Game-image constants the engine and the drivetrain share: 1.0, 0.0 and
// the engine speed to rpm factor.
constexpr uint32_t kEngineOne = 0x148fb0u, kEngineZero = 0x148fb8u, kEngineRpm = 0x148fd0u;
// The contact point and normal a car without a surface sample takes.
constexpr uint32_t kDefaultPoint = 0x180e68u, kDefaultNormal = 0x180e74u;

}  // namespace tessel::game::car
