// The movie player's entry and its set-up and tear-down: VideoPlayer runs
// one movie from zone 2 with the stream memory hooks switched to the zone;
// VStreamInit builds the player context, the stream buffers, the data
// stream and acquisition and one subscriber per data type of the stream
// header; VStreamCleanup undoes it (the memory goes back with the zone).
#include <cstdio>
#include <string>

#include "game/movie/movie.h"
#include "game/movie/mpeg_video.h"
#include "game/scene/scene.h"
#include "game/shell/shell.h"
#include "game/streamed_audio/stream_messages.h"
#include "game/streaming/stream_format.h"
#include "game/streaming/stream_utils.h"

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::movie;

namespace {

namespace hdr = tessel::game::streaming::header;

constexpr uint32_t kFindAndLoadStreamHeader = kTextBase + 0x6a7ccu, kNewDataStream = kTextBase + 0x68270u, kNewDataAcq = kTextBase + 0x6a4bcu,
                   kDisposeDataAcq = kTextBase + 0x6a5d0u, kNewMPEGAudioSubscriber = kTextBase + 0x60c38u,
                   kNewSAudioSubscriber = kTextBase + 0x65708u;

constexpr uint32_t kZoneMovie = 2, kCueItemType = 0x405, kZoneFlags = libs::kZeroFill | libs::kSizeTracked;
// Six buffers replace whatever count the stream header gives, and kBufferAlign must match the
// rounding to 32 in MyCreateBufferList, or the buffers after the first would lose their alignment.
constexpr uint32_t kStreamBuffers = 6, kHeaderVersion = 2, kBufferAlign = 32, kMpegAudioBuffers = 8;
using streamed::kTypeMpau, streamed::kTypeMpvd, streamed::kTypeSnds;
// kControlBitmaps and kControlClock are both 3 without clashing, because each control request also
// names the data type it is meant for.
constexpr uint32_t kControlTemplates = 0, kControlClientPort = 1, kControlBitmaps = 3, kControlClock = 3;
constexpr uint32_t kAudioChannels = 32;
constexpr uint32_t kFrameRecordSize = 44;

// Both codes have the top bit set, so the signed tests below take them as failures.
constexpr uint32_t kErrBadType = 0xE146F10Du, kErrVersion = 0xE146F117u;
using streaming::kErrNoStreamHeader;

// The built-in stream header: one video and one sampled-audio stream.
void default_header(PPCContext* ctx, uint32_t h) {
    // Offsets are from the header's start, and words not listed keep the zero that
    // UseDefaultStreamHeader filled in, so no third subscriber follows the two entries. The buffer
    // count of 4 does not last: build writes kStreamBuffers over it.
    const struct {
        uint32_t at, value;
    } words[] = {
        {hdr::kVersion, 2},
        {hdr::kBlockSize, 32768},
        {hdr::kBufferCount, 4},
        {hdr::kStreamPriority, static_cast<uint32_t>(-10)},
        {hdr::kAcquirePriority, static_cast<uint32_t>(-9)},
        {hdr::kMessageCount, 200},
        {hdr::kAudioClockChannel, 0},
        {hdr::kAudioChannelMask, 1},
        {hdr::kAudioTemplates, 9},
        {hdr::kAudioTemplates + 4, 0x01010101},
        {hdr::kAudioTemplates + 8, 0x01020101},
        {hdr::kAudioTemplates + 12, 12},
        {hdr::kSubscribers, kTypeMpvd},
        {hdr::kSubscribers + 4, static_cast<uint32_t>(-2)},
        {hdr::kSubscribers + 8, kTypeSnds},
        {hdr::kSubscribers + 12, 10},
    };
    for (const auto& w : words) wr32(ctx, h + w.at, w.value);
}

// The subscribers of the header's table and the sampled-audio set-up.
// The first negative result, or 0.
uint32_t start_subscribers(PPCContext* ctx, uint32_t c, uint32_t params, uint32_t frame) {
    const uint32_t h = c + vsc::kHeader, stream = rd32(ctx, c + vsc::kStream), req = rd32(ctx, c + vsc::kRequestMsg);
    // Both areas lie in VStreamInit's 256-byte frame. The table's four 44-byte records take 176
    // bytes, from +32 to +208, and the control block uses at most the two words at +16 and +20.
    const uint32_t block = frame + 16, table = frame + 32;
    // Sampled-audio set-up waits until the whole table has been walked, so it runs once, after the
    // last subscriber is made.
    bool audio = false;
    for (uint32_t e = 0; e < hdr::kSubscriberEntries; ++e) {
        const uint32_t entry = h + hdr::kSubscribers + hdr::kSubscriberEntrySize * e;
        const uint32_t type = rd32(ctx, entry), priority = rd32(ctx, entry + 4);
        // A zero type ends the table early; a full table ends at the loop's bound.
        if (type == 0) break;
        uint32_t r = 0;
        if (type == kTypeMpau) {
            r = routine(ctx, kNewMPEGAudioSubscriber, 0x3ce9cu, {stream, priority, req, kMpegAudioBuffers});
        } else if (type == kTypeMpvd) {
            // The video subscriber takes three steps: creation, the port its client listens on,
            // then the bitmaps. Each later step runs only while r is not negative, so the test
            // after the branches sees the first error.
            r = routine(ctx, movie::kNewMPEGVideoSubscriber, 0x3cebcu, {stream, priority, req, 0});
            if (s32(r) >= 0) {
                wr32(ctx, block, rd32(ctx, c + vsc::kFramePort));
                r = routine(ctx, kDSControl, 0x3cee0u, {req, 0, stream, kTypeMpvd, kControlClientPort, block});
            }
            if (s32(r) >= 0) {
                const uint32_t count = rd32(ctx, params + params::kCount);
                // Only the first word of each record is written below, so the fill is what makes
                // the other words, and the unused records, zero.
                kernel(ctx, kMemSet, 0x3cef4u, {table, 0, params::kMaxBitmaps * kFrameRecordSize});
                for (uint32_t i = 0; i < count && i < params::kMaxBitmaps; ++i)
                    wr32(ctx, table + kFrameRecordSize * i, rd32(ctx, params + params::kBitmaps + 4 * i));
                wr32(ctx, block, count);
                wr32(ctx, block + 4, table);
                r = routine(ctx, kDSControl, 0x3cf2cu, {req, 0, stream, kTypeMpvd, kControlBitmaps, block});
            }
        } else if (type == kTypeSnds) {
            r = routine(ctx, kNewSAudioSubscriber, 0x3cf48u, {stream, priority, req});
            audio = true;
        } else {
            // One unknown type fails the whole set-up; VStreamInit then cleans up the subscribers'
            // stream along with the rest.
            r = kErrBadType;
        }
        if (s32(r) < 0) return r;
    }
    if (!audio) return 0;
    // The block carries the address of the template list inside the context's own header, not a
    // copy of the list.
    wr32(ctx, block, h + hdr::kAudioTemplates);
    uint32_t r = routine(ctx, kDSControl, 0x3cf80u, {req, 0, stream, kTypeSnds, kControlTemplates, block});
    if (s32(r) < 0) return r;
    const uint32_t mask = rd32(ctx, h + hdr::kAudioChannelMask);
    // Channel 0 gets no request, and stopping at 32 keeps the shift within the mask word. A mask
    // of 5 (bits 0 and 2) sends one request, for channel 2; the built-in header's mask of 1 sends
    // none.
    for (uint32_t ch = 1; ch < kAudioChannels; ++ch) {
        if ((mask & (1u << ch)) == 0) continue;
        r = routine(ctx, kDSSetChannel, 0x3cfc4u, {req, 0, stream, kTypeSnds, ch, 1, 1});
        if (s32(r) < 0) return r;
    }
    wr32(ctx, block, rd32(ctx, h + hdr::kAudioClockChannel));
    r = routine(ctx, kDSControl, 0x3cffcu, {req, 0, stream, kTypeSnds, kControlClock, block});
    return s32(r) < 0 ? r : 0;
}

// VStreamInit's steps 2 to 19 on a frame of its own; the context made (or
// 0) goes to *made. The first negative result, or 0.
uint32_t build(PPCContext* ctx, uint32_t params, uint32_t path, uint32_t frame, uint32_t* made) {
    // The current zone decides where the context goes, so it is selected before the allocation.
    routine(ctx, shell::kMemSetZone, 0x3cc0cu, {kZoneMovie});
    const uint32_t c = routine(ctx, scene::kMsMyAlloc, 0x3cc18u, {vsc::kSize, kZoneFlags});
    *made = c;
    // The context has already gone to *made, so from here on a failing return leaves VStreamInit
    // something to clean up.
    if (c == 0) return kErrNoMemory;
    // VStreamCleanup may get this context half built. A zero stream word tells it that there is no
    // stream or acquisition to dispose of.
    kernel(ctx, kMemSet, 0x3cc34u, {c, 0, vsc::kSize});
    // All ones lies outside the four slots, so these three start as no slot, while the arrival
    // slot starts at 0.
    wr32(ctx, c + vsc::kPrevSlot, 0xFFFFFFFFu);
    wr32(ctx, c + vsc::kShownSlot, 0xFFFFFFFFu);
    wr32(ctx, c + vsc::kNextSlot, 0xFFFFFFFFu);
    wr32(ctx, c + vsc::kArrivalSlot, 0);
    const uint32_t event = rd32(ctx, params + params::kEventFunc);
    if (event == 0) return kErrNullArg;
    wr32(ctx, c + vsc::kEventFunc, event);
    wr32(ctx, c + vsc::kUserSignals, rd32(ctx, params + params::kUserSignals));
    wr32(ctx, c + vsc::kSelf, c);
    wr32(ctx, c + vsc::kUserValue, rd32(ctx, params + params::kUserValue));

    const uint32_t h = c + vsc::kHeader;
    uint32_t r = routine(ctx, kFindAndLoadStreamHeader, 0x3cc8cu, {h, path});
    // Only the code for a missing header falls back to the built-in one; any other error, such as
    // a failed load, ends the set-up at the next test.
    if (r == kErrNoStreamHeader) r = routine(ctx, kUseDefaultStreamHeader, 0x3cca0u, {h});
    if (s32(r) < 0) return r;
    // The header is changed before the list is made, so its count agrees with the buffers really
    // created.
    wr32(ctx, h + hdr::kBufferCount, kStreamBuffers);
    if (rd32(ctx, h + hdr::kVersion) != kHeaderVersion) return kErrVersion;
    const uint32_t buffers = routine(ctx, kMyCreateBufferList, 0x3ccd0u, {kStreamBuffers, rd32(ctx, h + hdr::kBlockSize)});
    wr32(ctx, c + vsc::kBuffers, buffers);
    if (buffers == 0) return kErrNoMemory;

    r = routine(ctx, game::streaming::kNewMsgPort, 0x3ccf0u, {c + vsc::kStatusSignal});
    // The result is stored before it is tested, so after a failure this field holds a negative
    // code rather than an item. The steps below do the same.
    wr32(ctx, c + vsc::kStatusPort, r);
    if (s32(r) < 0) return r;
    // Both messages are created with the status port, so the port has to exist first.
    for (uint32_t field : {vsc::kRequestMsg, vsc::kEosMsg}) {
        r = kernel(ctx, kCreateMsg, 0x3cd10u, {0, 0, rd32(ctx, c + vsc::kStatusPort)});
        wr32(ctx, c + field, r);
        if (s32(r) < 0) return r;
    }
    r = kernel(ctx, kCreateItem, 0x3cd44u, {kCueItemType, 0});
    wr32(ctx, c + vsc::kCue, r);
    if (s32(r) < 0) return r;
    r = audio(ctx, kAGetCueSignal, 0x3cd5cu, {r});
    wr32(ctx, c + vsc::kCueSignal, r);
    if (s32(r) < 0) return r;
    r = routine(ctx, game::streaming::kNewMsgPort, 0x3cd74u, {c + vsc::kFrameSignal});
    wr32(ctx, c + vsc::kFramePort, r);
    if (s32(r) < 0) return r;
    wr32(ctx, c + vsc::kEosRecord, kernel(ctx, kLookupItem, 0x3cd8cu, {rd32(ctx, c + vsc::kEosMsg)}));

    // The stream itself arrives through the context word passed first; r is only the status.
    r = routine(ctx, kNewDataStream, 0x3cdb4u,
                {c + vsc::kStream, buffers, rd32(ctx, h + hdr::kBlockSize), rd32(ctx, h + hdr::kStreamPriority),
                 rd32(ctx, h + hdr::kMessageCount)});
    if (s32(r) < 0) return r;
    r = routine(ctx, kNewDataAcq, 0x3cdccu, {path, rd32(ctx, h + hdr::kAcquirePriority)});
    wr32(ctx, c + vsc::kAcq, r);
    if (s32(r) < 0) return r;
    const uint32_t stream = rd32(ctx, c + vsc::kStream), req = rd32(ctx, c + vsc::kRequestMsg);
    r = routine(ctx, kDSConnect, 0x3cdf0u, {req, 0, stream, rd32(ctx, c + vsc::kAcq)});
    if (s32(r) < 0) return r;
    // The end-of-stream wait has a message of its own, which leaves the request message free for
    // the subscribers' control requests that follow.
    r = routine(ctx, kDSWaitEndOfStream, 0x3ce14u, {rd32(ctx, c + vsc::kEosMsg), c + vsc::kEosRequest, stream});
    if (s32(r) < 0) return r;
    r = start_subscribers(ctx, c, params, frame);
    if (s32(r) < 0) return r;
    // The three signals come from three earlier steps, so the mask can be formed only here. The
    // caller's user signals are not part of it.
    wr32(ctx, c + vsc::kWaitMask, rd32(ctx, c + vsc::kStatusSignal) | rd32(ctx, c + vsc::kFrameSignal) |
                                      rd32(ctx, c + vsc::kCueSignal));
    return 0;
}

// One line for a movie that failed: its path and the status.
void note_failure(PPCContext* ctx, uint32_t path, const char* what, uint32_t status) {
    // The length is capped at 256 bytes, which bounds the copy out of guest memory.
    std::string name(guest_string_length(ctx, path, 256), '\0');
    for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char>(rd8(ctx, path + static_cast<uint32_t>(i)));
    std::fprintf(stderr, "[movie] %s %s 0x%08X\n", name.c_str(), what, status);
}

}  // namespace

extern "C" {

// MyCreateBufferList(count, size): count 16-byte nodes, then their 32-byte
// aligned buffers, in one block of the current zone. The first node, or 0;
// a total past 32 bits is 0, never a short block.
uint64_t FN_MyCreateBufferList__3c3e4(PPCContext* ctx) {
    const int32_t count = s32(ctx->r[3]);
    const uint32_t size = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        // The count is read as signed, so a negative one is refused here together with 0 and 1.
        if (count < 2) return 0;
        const uint64_t n = static_cast<uint32_t>(count);
        // Sizes round up to 32 in 64 bits, so neither the rounding nor the sum can wrap before the
        // check below. Six buffers of 32768 bytes give a 96-byte head and a total of 196704; a
        // size of 100 would become 128.
        const uint64_t s = (uint64_t(size) + 31) & ~uint64_t{31};
        const uint64_t head = (16 * n + 31) & ~uint64_t{31};
        const uint64_t total = head + s * n;
        if (total > 0xFFFFFFFFu) return 0;
        const uint32_t block = routine(ctx, shell::kMemAllocAlign, 0x3c43cu, {uint32_t(total), kBufferAlign});
        if (block == 0) return 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t node = block + 16 * i;
            // Word 0 links to the next node, with 0 in the last, and word 8 holds the buffer's
            // address. With six buffers of 32768 bytes, node 1 sits at block + 16 and its buffer
            // at block + 32864.
            wr32(ctx, node, i + 1 < n ? node + 16 : 0);
            wr32(ctx, node + 8, block + uint32_t(head + s * i));
        }
        return block;
    });
    return 0;
}

// UseDefaultStreamHeader(header).
uint64_t FN_UseDefaultStreamHeader__3c498(PPCContext* ctx) {
    const uint32_t h = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // The fill must come first, since default_header writes only some of the words.
        kernel(ctx, kMemSet, 0x3c4b4u, {h, 0, hdr::kSize});
        default_header(ctx, h);
        return 0;
    });
    return 0;
}

// VStreamCleanup(context or 0): frames given back, acquisition and stream
// disposed, the player's items deleted.
uint64_t FN_VStreamCleanup__3cb40(PPCContext* ctx) {
    const uint32_t c = ctx->r[3];
    // A null context returns before a frame is opened, so callers may pass on the 0 that a failed
    // VStreamInit leaves.
    if (c == 0) return 0;
    frame_enter(ctx, 32);
    routine(ctx, kReturnAllFrames, 0x3cb60u, {c, 1});
    const uint32_t stream = rd32(ctx, c + vsc::kStream), req = rd32(ctx, c + vsc::kRequestMsg);
    if (stream != 0) {
        // The test is signed because a failed NewDataAcq leaves its negative code in this field,
        // and zero means it was not reached.
        if (s32(rd32(ctx, c + vsc::kAcq)) > 0) {
            // Connecting the stream to acquisition 0 detaches the old one before it is disposed
            // of.
            routine(ctx, kDSConnect, 0x3cb84u, {req, 0, stream, 0});
            routine(ctx, kDisposeDataAcq, 0x3cb90u, {rd32(ctx, c + vsc::kAcq)});
        }
        routine(ctx, kDisposeDataStream, 0x3cba0u, {req, stream});
    }
    // The request message is used by the calls above, so the items go last, and the messages go
    // before the status port they were made with.
    for (uint32_t field : {vsc::kRequestMsg, vsc::kEosMsg, vsc::kStatusPort, vsc::kFramePort, vsc::kCue})
        kernel(ctx, kDeleteItem, 0x3cbb4u, {rd32(ctx, c + field)});
    frame_leave(ctx, 32);
    return 0;
}

// VStreamInit(context word, params, path): 0 or the first error, the
// context (0 after a failure, cleaned up) stored through the word.
uint64_t FN_VStreamInit__3cbe0(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], params = ctx->r[4], path = ctx->r[5];
    constexpr uint32_t kFrame = 256;
    in_frame(ctx, kFrame, [&](uint32_t frame) -> uint32_t {
        uint32_t c = 0;
        const uint32_t r = build(ctx, params, path, frame, &c);
        if (s32(r) < 0) {
            // The context is 0 here if its own allocation failed, which VStreamCleanup accepts.
            // The error in r is kept apart and still returned.
            routine(ctx, kVStreamCleanup, 0x3d01cu, {c});
            c = 0;
        }
        wr32(ctx, out, c);
        return r;
    });
    return 0;
}

// VideoPlayer(display, path, window, skip mask, controls): one movie from
// zone 2, started on a display signal; zone 2 is emptied afterwards.
uint64_t FN_VideoPlayer__3c27c(PPCContext* ctx) {
    const uint32_t display = ctx->r[3], path = ctx->r[4], window = ctx->r[5], skip = ctx->r[6],
                   controls = ctx->r[7];
    constexpr uint32_t kFrame = 64, kContextWord = 8, kParams = 16;
    in_frame(ctx, kFrame, [&](uint32_t frame) -> uint32_t {
        const uint32_t word = frame + kContextWord, p = frame + kParams;
        wr32(ctx, word, 0);
        // The switch goes on before anything can ask for stream memory, so all of this movie's
        // blocks come from the zone.
        wr32(ctx, kDsMemInZone, 1);
        routine(ctx, shell::kMemSetZone, 0x3c2b8u, {kZoneMovie});
        wr32(ctx, kMovieDisplay, display);
        wr32_shared(ctx, kMovieWindow, window);  // the host's frame loop reads it
        wr32(ctx, kMovieSkipMask, skip);
        wr32(ctx, kMovieControls, controls);
        kernel(ctx, kMemSet, 0x3c2f0u, {p, 0, params::kSize});
        wr32(ctx, p + params::kEventFunc, kStreamEventFunc);
        wr32(ctx, p + params::kUserValue, 0);
        wr32(ctx, p + params::kUserSignals, 0);
        const int32_t n = s32(rd32(ctx, display + display::kBufferCount));
        if (window == 0) {
            // The parameter block holds four bitmaps: a larger display keeps
            // to four, leaving the event routine's word alone.
            const int32_t count = n > int32_t(params::kMaxBitmaps) ? int32_t(params::kMaxBitmaps) : n;
            wr32(ctx, p + params::kCount, static_cast<uint32_t>(count));
            const int32_t current = s32(rd32(ctx, display + display::kCurrent));
            for (int32_t i = 0; i < count; ++i) {
                // Bitmaps are listed from the current one onward, wrapping at n. Three buffers
                // with the second current give indexes 1, 2, 0; six with the last current give 5,
                // 0, 1, 2.
                const int32_t index = n == 0 ? 0 : (current + i) % n;
                wr32(ctx, p + params::kBitmaps + 4 * i, rd32(ctx, display + display::kBitmapItems + 4 * index));
            }
        } else {
            // In a window the player gets one bitmap listed twice, the item at index n + 1, which
            // lies beyond the n display buffers.
            const uint32_t spare = rd32(ctx, display + display::kBitmapItems + 4 * (n + 1));
            wr32(ctx, p + params::kCount, 2);
            wr32(ctx, p + params::kBitmaps, spare);
            wr32(ctx, p + params::kBitmaps + 4, spare);
        }
        kernel(ctx, kWaitSignal, 0x3c39cu, {rd32(ctx, display + display::kVideoSignal)});
        // The game goes on after a movie that failed as after one that
        // ended; the host says why it showed nothing or stopped early.
        const uint32_t set_up = routine(ctx, kVStreamInit, 0x3c3acu, {word, p, path});
        if (s32(set_up) >= 0) {
            const uint32_t ended = routine(ctx, kVStreamPlay, 0x3c3b8u, {rd32(ctx, word)});
            if (s32(ended) < 0) note_failure(ctx, path, "stopped with", ended);
        } else {
            note_failure(ctx, path, "could not be set up:", set_up);
        }
        // Cleanup runs on both paths and must precede freeing the zone, because it reads the
        // context that lives there.
        routine(ctx, kVStreamCleanup, 0x3c3c0u, {rd32(ctx, word)});
        routine(ctx, shell::kMemFreeZone, 0x3c3c8u, {kZoneMovie});
        // The switch goes off only after cleanup and the zone's release. Turned off sooner,
        // DSFreeMem would hand zone blocks to the kernel's FreeMem.
        wr32(ctx, kDsMemInZone, 0);
        // The host's view publishing keys on the window word: a finished
        // movie must not leave it set.
        wr32_shared(ctx, kMovieWindow, 0);
        // The guest caller gets 0 even for a movie that failed; the status goes only to the host's
        // error stream.
        return 0;
    });
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_VideoPlayer__3c27c),       GAME_ROW(FN_MyCreateBufferList__3c3e4),
    GAME_ROW(FN_UseDefaultStreamHeader__3c498), GAME_ROW(FN_VStreamCleanup__3cb40),
    GAME_ROW(FN_VStreamInit__3cbe0),
};
// The row count comes from the array itself, so a routine added to kRows needs no second change
// here.
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
