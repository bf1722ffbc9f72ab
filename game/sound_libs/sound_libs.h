// The game's sound libraries: the sound spooler (a queue of sample buffers
// played gap-free on one sampler instrument), the sound player (AIFF/AIFC
// files read from disc through a spooler, with named markers where reading
// continues, stops or branches) and the 3D sound objects (a mono source
// placed around the listener on an instrument patch built at run time).
// Guest entry addresses of the routines, record layouts and codes.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "game/libs/libs.h"

namespace tessel::game::sound_libs {

// ---- sound spooler ----------------------------------------------------------
constexpr uint32_t kSsplRemoveBufferFromList = kTextBase + 0x70244u;
constexpr uint32_t kSsplMoveBufferToList = kTextBase + 0x7028cu;
constexpr uint32_t kSsplSetSoundBufferFunc = kTextBase + 0x702e0u;
constexpr uint32_t kCallSoundBufferFunc = kTextBase + 0x702ecu;
constexpr uint32_t kSsplPause = kTextBase + 0x70334u;
constexpr uint32_t kSsplResume = kTextBase + 0x70384u;
constexpr uint32_t kSsplStopSpooler = kTextBase + 0x703d4u;
constexpr uint32_t kSsplDeleteSoundBufferNode = kTextBase + 0x70454u;
constexpr uint32_t kSsplAttachBufferToInstrument = kTextBase + 0x704dcu;
constexpr uint32_t kSsplClearBufferSignal = kTextBase + 0x70594u;
constexpr uint32_t kSsplReset = kTextBase + 0x705f8u;
constexpr uint32_t kSsplAbort = kTextBase + 0x70730u;
constexpr uint32_t kSsplDetachInstrument = kTextBase + 0x70790u;
constexpr uint32_t kSsplAttachInstrument = kTextBase + 0x70814u;
constexpr uint32_t kSsplStartSpoolerTags = kTextBase + 0x70898u;
constexpr uint32_t kSsplCreateSoundBufferNode = kTextBase + 0x709ccu;
constexpr uint32_t kDeleteSoundBufferList = kTextBase + 0x70af0u;
constexpr uint32_t kSsplDeleteSoundSpooler = kTextBase + 0x70b58u;
constexpr uint32_t kSsplCreateSoundSpooler = kTextBase + 0x70bd4u;
constexpr uint32_t kSsplProcessSignals = kTextBase + 0x70c94u;
constexpr uint32_t kSsplRequestBuffer = kTextBase + 0x70de8u;
constexpr uint32_t kIsNodeInList = kTextBase + 0x70e34u;
constexpr uint32_t kSsplUnrequestBuffer = kTextBase + 0x70e74u;
constexpr uint32_t kSsplSetBufferAddressLength = kTextBase + 0x70ed4u;
constexpr uint32_t kSsplSetUserData = kTextBase + 0x70f50u;
constexpr uint32_t kSsplGetUserData = kTextBase + 0x70f58u;
constexpr uint32_t kSsplGetSequenceNum = kTextBase + 0x70f60u;
constexpr uint32_t kSsplSendBuffer = kTextBase + 0x70f68u;
constexpr uint32_t kSsplGetSpoolerStatus = kTextBase + 0x71134u;
constexpr uint32_t kSsplStartSpoolerTagsVA = kTextBase + 0x71430u;

// SoundSpooler (68 bytes).
namespace spooler {
constexpr uint32_t kFree = 0, kActive = 16, kActiveFirst = 20, kActiveEnd = 24, kActiveLast = 28;
constexpr uint32_t kNodeCount = 32, kSignalMask = 36, kInstrument = 40, kFlags = 44, kBufferFunc = 48;
constexpr uint32_t kRequested = 52, kRequestedFirst = 56, kRequestedEnd = 60;
constexpr uint32_t kSize = 68;
constexpr uint32_t kStarted = 0x1, kPaused = 0x2;
}  // namespace spooler

// SoundBufferNode (56 bytes).
namespace node {
constexpr uint32_t kSample = 20, kAttachment = 24, kCue = 28, kSignal = 32, kFlags = 36;
constexpr uint32_t kAddress = 40, kLength = 44, kSequence = 48, kUserData = 52;
constexpr uint32_t kSize = 56;
constexpr uint32_t kInList = 0x1;
}  // namespace node

// Buffer-function messages and spooler status bits.
constexpr uint32_t kMsgStarted = 0x000, kMsgNext = 0x001, kMsgRestarted = 0x002;
constexpr uint32_t kMsgEnded = 0x100, kMsgCutOff = 0x101;
constexpr uint32_t kStatusActive = 0x1, kStatusStarted = 0x2, kStatusPaused = 0x4;

// ---- sound player --------------------------------------------------------------
constexpr uint32_t kSpSetDefaultDecisionFunction = kTextBase + 0x6dcacu;
constexpr uint32_t kSpGetPlayerSignalMask = kTextBase + 0x6dcbcu;
constexpr uint32_t kSpAddSound = kTextBase + 0x6dcc8u;
constexpr uint32_t kSpGetPlayerFromSound = kTextBase + 0x6dd24u;
constexpr uint32_t kSpIsSoundInUse = kTextBase + 0x6dd2cu;
constexpr uint32_t kCmpMarkers = kTextBase + 0x6dd50u;
constexpr uint32_t kSpGetSoundFromMarker = kTextBase + 0x6dd70u;
constexpr uint32_t kSpGetMarkerPosition = kTextBase + 0x6dd78u;
constexpr uint32_t kSpGetMarkerName = kTextBase + 0x6dd80u;
constexpr uint32_t kSetMarkerBranch = kTextBase + 0x6dd88u;
constexpr uint32_t kSpStartPlaying = kTextBase + 0x6dde8u;
constexpr uint32_t kSpPause = kTextBase + 0x6de0cu;
constexpr uint32_t kSpResume = kTextBase + 0x6de30u;
constexpr uint32_t kSpGetPlayerStatus = kTextBase + 0x6de54u;
constexpr uint32_t kClearAction = kTextBase + 0x6deccu;
constexpr uint32_t kInitAction = kTextBase + 0x6ded8u;
constexpr uint32_t kCallDecisionFunction = kTextBase + 0x6df28u;
constexpr uint32_t kSetBranchAction = kTextBase + 0x6dfb0u;
constexpr uint32_t kSpSetStopAction = kTextBase + 0x6dfc0u;
constexpr uint32_t kGetMarkerAction = kTextBase + 0x6dfe8u;
constexpr uint32_t kSetReaderStatus = kTextBase + 0x6e090u;
constexpr uint32_t kPerformMarkerAction = kTextBase + 0x6e100u;
constexpr uint32_t kSpStop = kTextBase + 0x6e19cu;
constexpr uint32_t kSpFindMarkerName = kTextBase + 0x6e1d8u;
constexpr uint32_t kFindMarkerAfter = kTextBase + 0x6e1fcu;
constexpr uint32_t kFindNextActiveMarker = kTextBase + 0x6e238u;
constexpr uint32_t kReadSoundData = kTextBase + 0x6e2e4u;
constexpr uint32_t kFillSpoolerBuffer = kTextBase + 0x6e428u;
constexpr uint32_t kFillSpooler = kTextBase + 0x6e550u;
constexpr uint32_t kSpService = kTextBase + 0x6e5f4u;
constexpr uint32_t kValidateFromMarker = kTextBase + 0x6e658u;
constexpr uint32_t kSpStopAtMarker = kTextBase + 0x6e68cu;
constexpr uint32_t kSpContinueAtMarker = kTextBase + 0x6e6ecu;
constexpr uint32_t kSpSetMarkerDecisionFunction = kTextBase + 0x6e748u;
constexpr uint32_t kValidateToMarker = kTextBase + 0x6e7b0u;
constexpr uint32_t kSpSetBranchAction = kTextBase + 0x6e7ccu;
constexpr uint32_t kSpStartReading = kTextBase + 0x6e854u;
constexpr uint32_t kSpBranchAtMarker = kTextBase + 0x6e8b8u;
constexpr uint32_t kSetSampleFrameInfo = kTextBase + 0x6e978u;
constexpr uint32_t kCompareSampleFrameInfo = kTextBase + 0x6e9c8u;
constexpr uint32_t kCheckSampleFrameAlignment = kTextBase + 0x6ea0cu;
constexpr uint32_t kFreeNamedNode = kTextBase + 0x6ea38u;
constexpr uint32_t kAllocNamedNode = kTextBase + 0x6ea74u;
constexpr uint32_t kFreeMarker = kTextBase + 0x6eb0cu;
constexpr uint32_t kSpInternalAddMarker = kTextBase + 0x6eb98u;
constexpr uint32_t kSpAddMarker = kTextBase + 0x6ec9cu;
constexpr uint32_t kSpInternalRemoveMarker = kTextBase + 0x6ecc0u;
constexpr uint32_t kSpRemoveMarker = kTextBase + 0x6ed04u;
constexpr uint32_t kSpFreeSound = kTextBase + 0x6ed68u;
constexpr uint32_t kSpAllocSound = kTextBase + 0x6ee08u;
constexpr uint32_t kSpRemoveSound = kTextBase + 0x6ef78u;
constexpr uint32_t kSpDeletePlayer = kTextBase + 0x6efd4u;
constexpr uint32_t kSpCreatePlayer = kTextBase + 0x6f0c0u;
constexpr uint32_t kDeleteSoundFile = kTextBase + 0x6f304u;
constexpr uint32_t kGetSpecialMarkerName = kTextBase + 0x6f33cu;

// Sound files (AIFF / AIFF-C).
constexpr uint32_t kParseAIFF = kTextBase + 0x6f3ccu;
constexpr uint32_t kGetFileBlockSize = kTextBase + 0x6f67cu;
constexpr uint32_t kOpenSoundFile = kTextBase + 0x6f708u;
constexpr uint32_t kSpAddSoundFile = kTextBase + 0x6f7e8u;
constexpr uint32_t kReadFile = kTextBase + 0x6f8a8u;
constexpr uint32_t kReadSoundFile = kTextBase + 0x6f924u;
constexpr uint32_t kDecodeAIFFPString = kTextBase + 0x6fa74u;
constexpr uint32_t kFindSSNDInfo = kTextBase + 0x6fad8u;
constexpr uint32_t kGetAIFFCompressionRatio = kTextBase + 0x6fb2cu;
constexpr uint32_t kGetPropChunk = kTextBase + 0x6fb50u;
constexpr uint32_t kScanAIFF = kTextBase + 0x6fc20u;
constexpr uint32_t kParrotCB = kTextBase + 0x6fde4u;
constexpr uint32_t kStoreSSNDInfo = kTextBase + 0x6fe08u;
constexpr uint32_t kHandleSSND = kTextBase + 0x6ff84u;
constexpr uint32_t kStoreSSNDData = kTextBase + 0x6fec0u;
constexpr uint32_t kStoreDataChunk = kTextBase + 0x700b4u;
constexpr uint32_t kPurgeDataChunk = kTextBase + 0x7016cu;
constexpr uint32_t kValidateAIFFMarkerChunk = kTextBase + 0x701b0u;
constexpr uint32_t kSpStartPlayingVA = kTextBase + 0x70238u;

// Image data of the player: the sound-file class and the property list.
constexpr uint32_t kSoundFileClass = kTextBase + 0x6fa68u;
constexpr uint32_t kAiffPropList = kTextBase + 0x6fdacu;
// The special marker names (strings of the image).
constexpr uint32_t kBeginMarkerName = kTextBase + 0x6f29cu;
constexpr uint32_t kEndMarkerName = kTextBase + 0x6f2a4u;
constexpr uint32_t kSustainBeginName = kTextBase + 0x6f2aau;
constexpr uint32_t kSustainEndName = kTextBase + 0x6f2b9u;
constexpr uint32_t kReleaseBeginName = kTextBase + 0x6f2c6u;
constexpr uint32_t kReleaseEndName = kTextBase + 0x6f2d5u;

// SoundPlayer (72 bytes, then one word per buffer).
namespace player {
constexpr uint32_t kSounds = 0, kFrameInfo = 16, kReadSound = 28, kReadFrame = 32, kReaderFlags = 36;
constexpr uint32_t kDefaultDecisionFunc = 40, kDefaultDecisionData = 44, kSpooler = 48, kBufferAddrs = 52;
constexpr uint32_t kBufferSize = 56, kBufferCount = 60, kOwnerFlags = 61, kCarryAddr = 64, kCarryBytes = 68;
constexpr uint32_t kSize = 72;
constexpr uint8_t kReaderActive = 0x01, kOwnsBuffers = 0x01;
constexpr uint32_t kMinBufferSize = 512;  // the smallest playback buffer, in bytes
}  // namespace player

// SampleFrameInfo (12 bytes).
namespace frame_info {
constexpr uint32_t kBytesPerSample = 0, kChannels = 1, kRatio = 2, kFramesPerUnit = 4, kBytesPerUnit = 8;
}  // namespace frame_info

// SoundPlayerSound (48 common bytes, then the file fields).
namespace sound {
constexpr uint32_t kPlayer = 8, kFrameInfo = 12, kFrameCount = 24, kMarkers = 28, kClass = 44;
constexpr uint32_t kFile = 48, kIOReq = 52, kDataOffset = 56, kBlockSize = 60;
}  // namespace sound

// SoundClass (12 bytes).
namespace sound_class {
constexpr uint32_t kRecordSize = 0, kDeleteFunc = 4, kReadFunc = 8;
}  // namespace sound_class

// SoundMarker (68 bytes, then the name).
namespace marker {
constexpr uint32_t kAllocSize = 12, kName = 16, kSound = 20, kPosition = 24, kDecisionFunc = 28;
constexpr uint32_t kDecisionData = 32, kBranchTo = 36, kFlags = 40, kBranchers = 44, kBranchLink = 60;
constexpr uint32_t kSize = 68;
constexpr uint8_t kSpecial = 0x01;
}  // namespace marker

// SoundMarkerAction (12 bytes).
namespace action {
constexpr uint32_t kPlayer = 0, kKind = 4, kTarget = 8;
constexpr uint32_t kSize = 12;
constexpr uint32_t kBranch = 1;
}  // namespace action

// Codes of the sound libraries.
constexpr uint32_t kErrBadFile = 0xE18BF001u;
constexpr uint32_t kErrNoMemory = 0xE18BF006u;
constexpr uint32_t kErrNoResultWord = 0xE18BF009u;
constexpr uint32_t kErrBeyondEnd = 0xE18BF109u;
constexpr uint32_t kErrNotSoundFile = 0xE18BF107u;
constexpr uint32_t kErrBadArgument = 0xE18BF10Cu;
constexpr uint32_t kErrMisaligned = 0xE18BF10Du;
constexpr uint32_t kErrNoData = 0xE18BF10Eu;
constexpr uint32_t kErrFormatDiffers = 0xE18BF10Fu;
constexpr uint32_t kErrNoAction = 0xE18BF110u;
constexpr uint32_t kErrSpecialMarker = 0xE18BF111u;
constexpr uint32_t kErrNoAiffForm = 0xE18BF112u;
constexpr uint32_t kErrDuplicateName = 0xE18BF113u;
constexpr uint32_t kErrNoMarker = 0xE18BF114u;
constexpr uint32_t kErrBufferTooSmall = 0xE18BF115u;
constexpr uint32_t kErrDriftTooLarge = 0xE18BE91Du;

// ---- 3D sound ----------------------------------------------------------------
constexpr uint32_t kCreate3DSoundVA = kTextBase + 0x6ac60u;
constexpr uint32_t kGet3DSoundInstrument = kTextBase + 0x6ac6cu;
constexpr uint32_t kUnload3DSound = kTextBase + 0x6acbcu;
constexpr uint32_t kLoad3DSound = kTextBase + 0x6acf4u;
constexpr uint32_t kS3dReadLeftRightDrift = kTextBase + 0x6b05cu;
constexpr uint32_t kS3dReadLeftRightAmp = kTextBase + 0x6b148u;
constexpr uint32_t kStop3DSound = kTextBase + 0x6b250u;
constexpr uint32_t kDelete3DSound = kTextBase + 0x6b278u;
constexpr uint32_t kCreate3DSound = kTextBase + 0x6b2ccu;
constexpr uint32_t kS3dInterpolate = kTextBase + 0x6b3dcu;
constexpr uint32_t kS3dNormalizeAngle = kTextBase + 0x6b3fcu;
constexpr uint32_t kCalc3DSoundEar = kTextBase + 0x6b440u;
constexpr uint32_t kCalc3DSoundFilters = kTextBase + 0x6b5c0u;
constexpr uint32_t kCalc3DSoundDelays = kTextBase + 0x6b620u;
constexpr uint32_t kCalc3DSoundDoppler = kTextBase + 0x6b7acu;
constexpr uint32_t kCalc3DSoundIID = kTextBase + 0x6b82cu;
constexpr uint32_t kCalc3DSoundDirectionality = kTextBase + 0x6b8acu;
constexpr uint32_t kCalc3DSoundEnvRate = kTextBase + 0x6b97cu;
constexpr uint32_t kCalc3DSoundDF = kTextBase + 0x6b9f0u;
constexpr uint32_t kSet3DSoundDelays = kTextBase + 0x6ba8cu;
constexpr uint32_t kSet3DSoundAmplitude = kTextBase + 0x6bb38u;
constexpr uint32_t kSet3DSoundFilters = kTextBase + 0x6bc40u;
constexpr uint32_t kMove3DSound = kTextBase + 0x6bd2cu;
constexpr uint32_t kStart3DSound = kTextBase + 0x6bfe0u;
constexpr uint32_t kGet3DSoundRadiusAmpTime = kTextBase + 0x6c0ccu;
constexpr uint32_t kGet3DSoundPos = kTextBase + 0x6c338u;
constexpr uint32_t kMove3DSoundTo = kTextBase + 0x6c4a8u;
constexpr uint32_t kGet3DSoundParms = kTextBase + 0x6c550u;
constexpr uint32_t kMakeSound3DPatchTemplate = kTextBase + 0x6c8a8u;

// Sound3D (112 bytes); Sound3DPosition (24 bytes).
namespace s3d {
constexpr uint32_t kFlags = 0, kTemplate = 4, kInstrument = 8, kFilter0 = 12, kFilter1 = 16, kFilter2 = 20;
constexpr uint32_t kDelayKnob = 24, kDelayRateKnob = 28, kAmpKnob = 32, kDelayProbe = 36, kAmpRateKnob = 40;
constexpr uint32_t kAmpProbe = 44, kFrom = 48, kTo = 72, kDoppler = 100, kDistance = 104, kDirectionality = 108;
constexpr uint32_t kSize = 112;
constexpr uint32_t kDelays = 0x01, kIid = 0x02, kFilters = 0x04, kInverseDistance = 0x08, kPowerDistance = 0x10;
constexpr uint32_t kDoppler_ = 0x40, kRamp = 0x80;
constexpr uint32_t kDefaultFlags = 0x6D;
}  // namespace s3d
namespace pos {
constexpr uint32_t kRadius = 0, kAzimuth = 4, kElevation = 8, kTime = 12, kFacingAzimuth = 16, kFacingElevation = 20;
constexpr uint32_t kSize = 24;
}  // namespace pos

// The model's single-precision constants of the image (K[a]).
namespace k3d {
constexpr uint32_t kUnit = 0x16C5B8u;          // neutral value U
constexpr uint32_t kAngleMax = 0x16C5BCu;      // upper bound of a normalised angle
constexpr uint32_t kPeriod = 0x16C5C0u;        // the normalisation period
constexpr uint32_t kAngleMin = 0x16C5C4u;      // lower bound of a normalised angle
constexpr uint32_t kFilterPeak = 0x16C5C8u;    // ceiling of ear-filter weight 0
constexpr uint32_t kHalf = 0x16C5CCu;          // boundary of the ear model's halves; empty-divisor value
constexpr uint32_t kOuterSector = 0x16C5D0u;   // outer sector boundary, negative side
constexpr uint32_t kSector = 0x16C5D4u;        // sector width; front/back threshold of the read-back
constexpr uint32_t kOuterWeight = 0x16C5D8u;   // weight 1 at the outer boundaries
constexpr uint32_t kInnerWeight = 0x16C5DCu;   // weight 1 at the inner boundaries
constexpr uint32_t kRadiusScale = 0x16C5E0u;   // radius scale of weight 0; ramp-step scale
constexpr uint32_t kRateNumerator = 0x16C5E4u;
constexpr uint32_t kRateTime = 0x16C5E8u;
constexpr uint32_t kRateFloor = 0x16C5ECu;     // also the read-back's lateral floor
constexpr uint32_t kDelaySpread = 0x16C5F0u;
constexpr uint32_t kDelayCentre = 0x16C5F4u;   // also the distance factor's reference distance
constexpr uint32_t kDelayRound = 0x16C5F8u;    // delay rounding threshold
constexpr uint32_t kGainCentre = 0x16C5F8u;
constexpr uint32_t kGainSpread = 0x16C5FCu;
constexpr uint32_t kDirBase = 0x16C600u;
constexpr uint32_t kDistancePower = 0x16C604u;
constexpr uint32_t kMaxDrift = 0x16C608u;      // read-back: largest delay difference
constexpr uint32_t kAmpToLateral = 0x16C60Cu;  // read-back: amplitude difference to lateral
}  // namespace k3d

// SetKnobPart (audio folio ordinal 70) from call site site: knob and part
// in r3 and r4, the value in f1. Returns r3.
inline uint32_t set_knob(PPCContext* ctx, uint32_t knob, uint32_t part, float value, uint32_t site) {
    ctx->f[1] = value;
    return audio(ctx, libs::kASetKnobPart, site, {knob, part});
}

// ConnectInstrumentParts (audio folio ordinal 57) from call site site: the
// output part from_part of port from_port of instrument from to the input
// part to_part of port to_port of instrument to. Returns r3.
inline uint32_t connect(PPCContext* ctx, uint32_t from, uint32_t from_port, uint32_t from_part, uint32_t to,
                        uint32_t to_port, uint32_t to_part, uint32_t site) {
    return audio(ctx, libs::kAConnectInstrumentParts, site, {from, from_port, from_part, to, to_port, to_part});
}

// Unsigned division as the guest's divwu, with the quotient 0xFFFFFFFF for 0.
inline uint32_t divu(uint32_t a, uint32_t b) { return b == 0 ? 0xFFFFFFFFu : a / b; }

}  // namespace tessel::game::sound_libs
