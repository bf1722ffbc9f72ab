// The audio subscribers of a movie's stream: the shared context of the
// sampled-audio ('SNDS') and MPEG-audio ('MPAU') subscribers, its eight
// channel records, the decoder messages that travel between the MPEG-audio
// subscriber and its decoder thread, and the guest addresses of the
// routines, of the sound spooler they play through and of the image data
// they read.
#pragma once

#include <cstdint>

#include "game/game.h"
#include "game/libs/libs.h"
#include "game/sound_libs/sound_libs.h"
#include "game/streaming/stream_utils.h"

namespace tessel::game::streamed {

// SAudioContext (616 bytes).
namespace sctx {
constexpr uint32_t kPort = 0, kPortSignal = 4, kStream = 8, kSpoolerSignals = 12, kMixerTemplate = 16,
                   kClockChannel = 20, kChannels = 24, kLevelTemplate = 568, kDataType = 572,
                   kTemplates = 576,  // sampled audio: its copy of the template table
                   kDecoderPort = 576, kDecoderPool = 580, kOutputPool = 584, kOutputMemory = 588, kReplyPort = 592,
                   kReplySignal = 596, kOutstanding = 600, kCloseRecord = 604, kHeldEof = 608, kDecoderStarted = 612;
constexpr uint32_t kSize = 616;
}  // namespace sctx

// SAudioChannel (68 bytes, channel n at context +24 + 68n).
namespace schan {
constexpr uint32_t kStatus = 0, kSpooler = 4, kBufferCount = 8, kSampler = 12, kQueue = 16, kInFlight = 24,
                   kMixer = 28, kSampleChannels = 32, kLevelA = 36, kKnobA = 40, kLevelB = 44, kKnobB = 48,
                   kAmplitude = 52, kRestore = 56, kMuted = 60, kMuteOwner = 61, kPan = 64;
constexpr uint32_t kSize = 68;
constexpr uint32_t kEnabled = 0x1, kActive = 0x2;
constexpr uint32_t kClientBits = 0xFFFF0001u;  // what a set-channel request may change
}  // namespace schan
constexpr uint32_t kChannelCount = 8;

inline uint32_t channel_at(uint32_t c, uint32_t n) { return c + sctx::kChannels + schan::kSize * n; }

// DecoderMsg (52 bytes).
namespace dmsg {
constexpr uint32_t kChannel = 8, kBranch = 12, kKind = 16, kDataMsg = 20, kItem = 24, kData = 28, kLength = 32,
                   kTime = 36, kSecond = 40, kHeader = 44, kContext = 48;
constexpr uint32_t kSize = 52;
constexpr uint32_t kCompressed = 0, kClose = 1, kOutput = 2, kFlushBoth = 5;
}  // namespace dmsg
constexpr uint32_t kOutputSlice = 4608;      // one decoded frame: 1,152 stereo pairs
constexpr uint32_t kDecoderRecords = 230;    // compressed, flush and close messages

// SoundSpooler words read here.
namespace spooler {
constexpr uint32_t kFirstNode = 20, kListEnd = 24, kSignals = 36;
}

// Status codes: the audio subscribers' own, then the streaming library's.
constexpr uint32_t kErrAmplitude = 0xE146F122u, kErrPan = 0xE146F123u, kErrPanNotMono = 0xE146F128u,
                   kErrHasSpooler = 0xE146F124u, kErrNoSpooler = 0xE146F125u;
using streaming::kErrChannel, streaming::kErrUnsupported, streaming::kErrNotSetUp, streaming::kErrNullArg;
using streaming::kErrNoMemory, streaming::kErrNoRecord, streaming::kErrNoSignal, streaming::kErrHandshake;
using streaming::kErrMakePort, streaming::kErrReadCancelled;

// Channels.
constexpr uint32_t kCreateAudioOutputIns = kTextBase + 0x60fa0u;
constexpr uint32_t kCreateThdoAudioChannelIns = kTextBase + 0x61190u;
constexpr uint32_t kSetChannelAmplitude = kTextBase + 0x61238u;
constexpr uint32_t kSetChannelPan = kTextBase + 0x61374u;
constexpr uint32_t kGetChannelAmplitude = kTextBase + 0x614a0u;
constexpr uint32_t kGetChannelPan = kTextBase + 0x614f0u;
constexpr uint32_t kMuteChannel = kTextBase + 0x61524u;
constexpr uint32_t kInternalStopChannel = kTextBase + 0x615bcu;
constexpr uint32_t kFlushChannel = kTextBase + 0x6162cu;
constexpr uint32_t kInternalPauseChannel = kTextBase + 0x61730u;
constexpr uint32_t kStopChannel = kTextBase + 0x6178cu;
constexpr uint32_t kCloseChannel = kTextBase + 0x61818u;
constexpr uint32_t kUnMuteChannel = kTextBase + 0x61a40u;
constexpr uint32_t kInitChannel = kTextBase + 0x61ae8u;
constexpr uint32_t kStopAllChannels = kTextBase + 0x61dd8u;
constexpr uint32_t kCloseAllChannels = kTextBase + 0x61e40u;
constexpr uint32_t kFlushAllChannels = kTextBase + 0x61eb4u;
constexpr uint32_t kBeginPlayback = kTextBase + 0x61f08u;
constexpr uint32_t kStartChannel = kTextBase + 0x62040u;
constexpr uint32_t kFirstActiveNode = kTextBase + 0x62164u;

// Spooler glue.
constexpr uint32_t kInitSoundSpooler = kTextBase + 0x62180u;
constexpr uint32_t kQueueDecompressedBfrs = kTextBase + 0x622bcu;
constexpr uint32_t kQueueWaitingMsgs = kTextBase + 0x62384u;
constexpr uint32_t kQueueNewAudioBuffer = kTextBase + 0x62480u;
constexpr uint32_t kProcessClockChannelCompletion = kTextBase + 0x624f4u;
constexpr uint32_t kHandleCompletedMPABuffers = kTextBase + 0x62600u;
constexpr uint32_t kHandleCompletedBuffers = kTextBase + 0x626c8u;
constexpr uint32_t kSpoolMPABufCompletionFunc = kTextBase + 0x62778u;
constexpr uint32_t kSpoolBufCompletionFunc = kTextBase + 0x627c4u;

// Shared subscriber code.
constexpr uint32_t kInitializeSAudioThread = kTextBase + 0x62e10u;
constexpr uint32_t kSendDecoderMsg = kTextBase + 0x62e98u;
constexpr uint32_t kProcessMPEGAudioDataChunk = kTextBase + 0x62ef4u;
constexpr uint32_t kProcessRequestMsgs = kTextBase + 0x635dcu;

// MPEG-audio subscriber and decoder.
constexpr uint32_t kHandleRepliesFromDecoder = kTextBase + 0x60818u;
constexpr uint32_t kTearDownMPEGAudio = kTextBase + 0x60934u;
constexpr uint32_t kAllocMsgItemsFunc = kTextBase + 0x609c0u;
constexpr uint32_t kDeallocMsgItemsFunc = kTextBase + 0x60a04u;
constexpr uint32_t kInitPoolEntryWithMsgItem = kTextBase + 0x60a2cu;
constexpr uint32_t kInitializeMPEGAudioThread = kTextBase + 0x60ab8u;
constexpr uint32_t kMPEGAudioSubscriberThread = kTextBase + 0x60d6cu;
constexpr uint32_t kSendDecompressedBfrMsgs = kTextBase + 0x60eccu;
constexpr uint32_t kCloseMPEGDecoder = kTextBase + 0x60f54u;
constexpr uint32_t kExitDecoderThread = kTextBase + 0x637b8u;
constexpr uint32_t kInitializeDecoderThread = kTextBase + 0x63834u;
constexpr uint32_t kFlushCompressedBuffers = kTextBase + 0x63938u;
constexpr uint32_t kFlushDecompressedBuffers = kTextBase + 0x639c8u;
constexpr uint32_t kProcessOneMsg = kTextBase + 0x63a58u;
constexpr uint32_t kProcessNewMsgs = kTextBase + 0x63b74u;
constexpr uint32_t kGetCompressedBfr = kTextBase + 0x63be8u;
constexpr uint32_t kCompressedBfrRead = kTextBase + 0x63c9cu;
constexpr uint32_t kMPADecoderThread = kTextBase + 0x63cf8u;
constexpr uint32_t kNewMPADecoder = kTextBase + 0x63e18u;

// The end-of-stream message an 'MPAU' subscriber holds (context +608) while
// sound it was given is still to play: answered with 0 once nothing is at
// the decoder and no decoded buffer is queued on a spooler, or at once when
// `now` (the stream is stopped, flushed, branched or closed).
void answer_held_eof(PPCContext* ctx, uint32_t c, bool now, uint32_t site);

// The sound spooler.
using sound_libs::kSsplSetSoundBufferFunc, sound_libs::kSsplPause, sound_libs::kSsplResume;
using sound_libs::kSsplAbort, sound_libs::kSsplStartSpoolerTags, sound_libs::kSsplDeleteSoundSpooler;
using sound_libs::kSsplCreateSoundSpooler, sound_libs::kSsplProcessSignals, sound_libs::kSsplRequestBuffer;
using sound_libs::kSsplUnrequestBuffer, sound_libs::kSsplSetBufferAddressLength, sound_libs::kSsplSetUserData;
using sound_libs::kSsplGetUserData, sound_libs::kSsplSendBuffer, sound_libs::kSsplGetSpoolerStatus;
using sound_libs::kSsplStartSpoolerTagsVA;
using sound_libs::set_knob, sound_libs::connect;
constexpr uint32_t kSpoolerQueued = 0x1, kSpoolerStarted = 0x2, kSpoolerPaused = 0x4;

// Game libraries and the streaming library.
using libs::kConvertFPTagData, libs::kCreateInstrument, libs::kCreateKnob, libs::kOpenAudioFolio;
using streaming::kDSSubscribe, streaming::kDSSetPresentationClock, streaming::kCreateMemPool;
using streaming::kDeleteMemPool, streaming::kAllocPoolMem, streaming::kReturnPoolMem;
using streaming::kForEachFreePoolMember, streaming::kNewMsgPort, streaming::kCreateMsgItem;
using streaming::kNewThread;

// Audio folio (folio 6) ordinals.
using libs::kACreateMixerTemplate, libs::kALoadInstrument, libs::kALoadInsTemplate, libs::kAConnectInstrumentParts,
      libs::kADisconnectInstrumentParts, libs::kAStopInstrument, libs::kAStartInstrument;

// The clock stamp of a queued spooler buffer: the branch and stream time of
// the message it plays ('SNDS': the data message and its chunk; 'MPAU': the
// output-buffer record), handed to the stream's presentation clock.
void set_clock_from_buffer(PPCContext* ctx, uint32_t c, uint32_t spooler, uint32_t node, uint32_t site);

// The creation of an audio subscriber (sampled or MPEG): the start block in
// the creator's frame (+0 task, +4 signal, +8 stream, +12 status, +16 port,
// +20 the output buffer count when buffers is not kNoBuffers), the thread
// started at entry with the creator's priority plus rel, its start awaited
// at wait_site, and its port subscribed for type. A failed subscription
// ends the thread again. The port, or a negative error.
// The start block an audio subscriber's creator keeps in its frame.
namespace substart {
constexpr uint32_t kTask = 0, kSignal = 4, kStream = 8, kStatus = 12, kPort = 16, kBuffers = 20;
}  // namespace substart
constexpr uint32_t kNoBuffers = 0xFFFFFFFFu;
uint32_t new_audio_subscriber(PPCContext* ctx, uint32_t ds, uint32_t rel, uint32_t item, uint32_t buffers,
                              uint32_t entry, uint32_t name, uint32_t type, uint32_t site, uint32_t wait_site);

}  // namespace tessel::game::streamed
