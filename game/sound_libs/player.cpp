// The sound player's records: the player with its spooler and buffers, its
// sounds (each with a sample format, a length and a sorted list of named
// markers), the markers with their standing actions and the lists of the
// markers that branch to them, and the playing controls and status. Every
// record comes zero-filled from the kernel heap.
#include "game/sound_libs/sound_libs.h"
#include "game/libs/libs.h"

namespace tessel::game::sound_libs {
namespace {

using libs::kAllocMem, libs::kFreeMem, libs::kUniversalInsertNode, libs::kMemMove, libs::kFindNamedNode;
using libs::kPrepList, libs::kRemNode, libs::kAddTail, libs::kDeleteItem, libs::kStrlen;
using libs::kStrcpy;
using libs::kZeroFill;

// A count of 256 would be stored as 0, and spDeletePlayer, which reads the count back from that
// byte, would then free no buffers and give the wrong record size.
constexpr uint32_t kMaxBuffers = 255;  // bufferCount holds 8 bits

// The record and its table of buffer addresses are one block, four bytes for each buffer: a count
// of 4 adds 16 bytes. spCreatePlayer allocates and spDeletePlayer frees with this same sum, so the
// two sizes agree.
uint32_t player_size(uint32_t count) { return player::kSize + 4 * count; }

}  // namespace
}  // namespace tessel::game::sound_libs

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound_libs;

extern "C" {

// spSetDefaultDecisionFunction(player, function or 0, data).
uint64_t FN_spSetDefaultDecisionFunction__6dcac(PPCContext* ctx) {
    // GetMarkerAction asks this function when the marker's own one made no choice. While it is
    // set, FindNextActiveMarker returns the very next marker, even one that merely continues; with
    // 0 it skips such markers.
    wr32(ctx, ctx->r[3] + player::kDefaultDecisionFunc, ctx->r[4]);
    wr32(ctx, ctx->r[3] + player::kDefaultDecisionData, ctx->r[5]);
    ctx->r[3] = 0;
    return 0;
}

uint64_t FN_spGetPlayerSignalMask__6dcbc(PPCContext* ctx) {
    // The mask is read through the spooler record, so the player must still have its spooler.
    ctx->r[3] = rd32(ctx, rd32(ctx, ctx->r[3] + player::kSpooler) + spooler::kSignalMask);
    return 0;
}

// spAddSound(sound): to its player's list; the first sound fixes the format.
uint64_t FN_spAddSound__6dcc8(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t p = rd32(ctx, s + sound::kPlayer);
        // An empty list has its first-node word pointing at its own end, list + 8. The test must
        // come before the append, or the list would never look empty. Once the last sound is
        // removed, the next one added overwrites the old format.
        if (rd32(ctx, p + player::kSounds + 4) == p + player::kSounds + 8)
            for (uint32_t i = 0; i < 12; i += 4) wr32(ctx, p + player::kFrameInfo + i, rd32(ctx, s + sound::kFrameInfo + i));
        kernel(ctx, kAddTail, 0x6dd00u, {p + player::kSounds, s});
        return s;
    });
    return 0;
}

uint64_t FN_spGetPlayerFromSound__6dd24(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[3] + sound::kPlayer);
    return 0;
}

uint64_t FN_spIsSoundInUse__6dd2c(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    // In use means that the reader stands on this sound. SetReaderStatus zeroes the read sound
    // when the reader goes idle, so buffers still queued from the sound do not count.
    ctx->r[3] = rd32(ctx, rd32(ctx, s + sound::kPlayer) + player::kReadSound) == s ? 1 : 0;
    return 0;
}

// CmpMarkers(a, b): 1 when a lies before b.
uint64_t FN_CmpMarkers__6dd50(PPCContext* ctx) {
    // The compare is unsigned and strict: positions 100 and 200 give 1, 200 and 100 give 0, and
    // equal positions give 0 whichever marker comes first. spInternalAddMarker passes this
    // function to the sorted insertion.
    ctx->r[3] = rd32(ctx, ctx->r[3] + marker::kPosition) < rd32(ctx, ctx->r[4] + marker::kPosition) ? 1 : 0;
    return 0;
}

uint64_t FN_spGetSoundFromMarker__6dd70(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[3] + marker::kSound);
    return 0;
}
uint64_t FN_spGetMarkerPosition__6dd78(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[3] + marker::kPosition);
    return 0;
}
uint64_t FN_spGetMarkerName__6dd80(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[3] + marker::kName);
    return 0;
}

// SetMarkerBranch(marker, target): the standing action; the marker's link
// moves to the target's branchers list.
uint64_t FN_SetMarkerBranch__6dd88(PPCContext* ctx) {
    const uint32_t m = ctx->r[3], target = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // A nonzero branch target means that the link sits in that target's branchers list. The
        // link has to leave the old list before the target word is overwritten. A fresh marker is
        // zero-filled, so nothing is unlinked for it.
        if (rd32(ctx, m + marker::kBranchTo) != 0) kernel(ctx, kRemNode, 0x6ddacu, {m + marker::kBranchLink});
        wr32(ctx, m + marker::kBranchTo, target);
        // Target 0 is the stop action and puts the link on no list. A marker that targets itself
        // means continue, and its link then sits in its own branchers list, which must be prepared
        // by then.
        if (target != 0) kernel(ctx, kAddTail, 0x6ddccu, {target + marker::kBranchers, m + marker::kBranchLink});
        return m;
    });
    return 0;
}

// spStartPlaying(player, tags), spPause, spResume: the spooler's controls.
uint64_t FN_spStartPlaying__6dde8(PPCContext* ctx) {
    in_frame(ctx, 16, [&](uint32_t) {
        return routine(ctx, kSsplStartSpoolerTags, 0x6ddf8u, {rd32(ctx, ctx->r[3] + player::kSpooler), ctx->r[4]});
    });
    return 0;
}
uint64_t FN_spPause__6de0c(PPCContext* ctx) {
    // Neither this nor spResume writes a reader field, so the reading bit of spGetPlayerStatus is
    // independent of the paused bit.
    in_frame(ctx, 16, [&](uint32_t) { return routine(ctx, kSsplPause, 0x6de1cu, {rd32(ctx, ctx->r[3] + player::kSpooler)}); });
    return 0;
}
uint64_t FN_spResume__6de30(PPCContext* ctx) {
    in_frame(ctx, 16, [&](uint32_t) { return routine(ctx, kSsplResume, 0x6de40u, {rd32(ctx, ctx->r[3] + player::kSpooler)}); });
    return 0;
}

// spGetPlayerStatus(player): queued 0x1, reading 0x2, started 0x4, paused 0x8.
uint64_t FN_spGetPlayerStatus__6de54(PPCContext* ctx) {
    const uint32_t p = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // Three bits are translated from the spooler's status and the reading bit comes from the
        // player's own flags. A reader that has finished while started buffers are still queued
        // gives 0x1 + 0x4 = 0x5; while it still reads, the result is 0x7.
        const uint32_t s = routine(ctx, kSsplGetSpoolerStatus, 0x6de68u, {rd32(ctx, p + player::kSpooler)});
        uint32_t status = 0;
        if (s & kStatusActive) status |= 0x1;
        if (s & kStatusStarted) status |= 0x4;
        if (s & kStatusPaused) status |= 0x8;
        if (rd8(ctx, p + player::kReaderFlags) & player::kReaderActive) status |= 0x2;
        return status;
    });
    return 0;
}

// spFindMarkerName(sound, name): the marker of that name, letter case
// ignored, or 0.
uint64_t FN_spFindMarkerName__6e1d8(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], name = ctx->r[4];
    // spInternalAddMarker relies on this search to refuse duplicates, so "Loop" and "LOOP" cannot
    // both be markers of one sound.
    in_frame(ctx, 16, [&](uint32_t) { return kernel(ctx, kFindNamedNode, 0x6e1e8u, {s + sound::kMarkers, name}); });
    return 0;
}

// FindMarkerAfter(sound, frame): the first marker strictly after frame.
uint64_t FN_FindMarkerAfter__6e1fc(PPCContext* ctx) {
    const uint32_t list = ctx->r[3] + sound::kMarkers, frame = ctx->r[4];
    uint32_t found = 0;
    // The list is sorted by position, so the first hit is also the nearest. With markers at 0, 400
    // and 800, frame 400 finds the one at 800: a reader just placed on a marker does not meet it
    // again. The test for 0 ends the walk on a list that was never prepared.
    for (uint32_t m = rd32(ctx, list + 4); m != list + 8 && m != 0; m = rd32(ctx, m))
        if (rd32(ctx, m + marker::kPosition) > frame) {
            found = m;
            break;
        }
    ctx->r[3] = found;
    return 0;
}

// SetSampleFrameInfo(info, bytes per sample, channels, ratio): the unit is
// the fewest frames that fill whole bytes at the ratio.
uint64_t FN_SetSampleFrameInfo__6e978(PPCContext* ctx) {
    const uint32_t info = ctx->r[3];
    const uint32_t width = ctx->r[4] & 0xff, channels = ctx->r[5] & 0xff, ratio = ctx->r[6] & 0xff;
    wr8(ctx, info + frame_info::kBytesPerSample, static_cast<uint8_t>(width));
    wr8(ctx, info + frame_info::kChannels, static_cast<uint8_t>(channels));
    wr8(ctx, info + frame_info::kRatio, static_cast<uint8_t>(ratio));
    // Bytes in one uncompressed frame, from which both unit sizes are derived. Two-byte mono at
    // ratio 4 gives f = 2, 4 / 2 = 2 frames and 2 * 2 / 4 = 1 byte per unit.
    const uint32_t f = width * channels;
    uint32_t frames = divu(ratio, f);
    // The division gives 0 when a frame is larger than the ratio. Two-byte stereo at ratio 1 has f
    // = 4 and 1 / 4 = 0, so the unit becomes one frame of 4 bytes. This also keeps the divisor in
    // CheckSampleFrameAlignment from being 0.
    if (frames == 0) frames = 1;
    wr32(ctx, info + frame_info::kFramesPerUnit, frames);
    wr32(ctx, info + frame_info::kBytesPerUnit, divu(f * frames, ratio));
    return 0;
}

// CompareSampleFrameInfo(a, b): 0 for one format, 1 otherwise.
uint64_t FN_CompareSampleFrameInfo__6e9c8(PPCContext* ctx) {
    const uint32_t a = ctx->r[3], b = ctx->r[4];
    uint32_t differs = 0;
    // Both unit sizes are computed from these three bytes alone, so they need no comparison of
    // their own.
    for (uint32_t k : {frame_info::kBytesPerSample, frame_info::kChannels, frame_info::kRatio})
        if (rd8(ctx, a + k) != rd8(ctx, b + k)) {
            differs = 1;
            break;
        }
    ctx->r[3] = differs;
    return 0;
}

// CheckSampleFrameAlignment(info, n): 0 when n is a whole number of units.
uint64_t FN_CheckSampleFrameAlignment__6ea0c(PPCContext* ctx) {
    const uint32_t unit = rd32(ctx, ctx->r[3] + frame_info::kFramesPerUnit), n = ctx->r[4];
    // The remainder is taken by hand: with a unit of 2, n = 5 leaves 5 - 2 * 2 = 1 and is refused,
    // while 4 and 0 pass. The format must have been filled by SetSampleFrameInfo first, since the
    // unit is the divisor.
    ctx->r[3] = n - divu(n, unit) * unit != 0 ? kErrMisaligned : 0;
    return 0;
}

// FreeNamedNode(record or 0).
uint64_t FN_FreeNamedNode__6ea38(PPCContext* ctx) {
    const uint32_t r = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // The block's size depends on the length of the name, so it is taken from the record,
        // where AllocNamedNode stored it.
        if (r != 0) kernel(ctx, kFreeMem, 0x6ea5cu, {r, rd32(ctx, r + marker::kAllocSize)});
        return 0;
    });
    return 0;
}

// AllocNamedNode(size, name): a zero-filled record with a copy of the name
// behind it, or 0.
uint64_t FN_AllocNamedNode__6ea74(PPCContext* ctx) {
    const uint32_t size = ctx->r[3], name = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // The 1 is for the terminating zero. A size of 40 with the name "Loop" makes 40 + 4 + 1 =
        // 45 bytes, with the name starting at offset 40.
        const uint32_t total = size + kernel(ctx, kStrlen, 0x6ea94u, {name}) + 1;
        const uint32_t r = kernel(ctx, kAllocMem, 0x6eaa4u, {total, kZeroFill});
        if (r == 0) return 0;
        // The name pointer leads into the same block, so one free releases both and the caller's
        // string need not outlive the call.
        wr32(ctx, r + marker::kName, r + size);
        kernel(ctx, kStrcpy, 0x6eac8u, {r + size, name});
        wr32(ctx, r + marker::kAllocSize, total);
        return r;
    });
    return 0;
}

// FreeMarker(marker or 0): every branch to it turns into continue, then the
// record goes.
uint64_t FN_FreeMarker__6eb0c(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (m == 0) return 0;
        // Takes the marker's own link off whichever branchers list holds it, its own included. The
        // loop below then meets only other markers, and no list keeps a link into freed memory.
        routine(ctx, kSetMarkerBranch, 0x6eb30u, {m, 0});
        const uint32_t list = m + marker::kBranchers;
        for (uint32_t link = rd32(ctx, list + 4); link != list + 8 && link != 0;) {
            // Read before the call, because SetMarkerBranch moves the link to another list and
            // changes its next word.
            const uint32_t next = rd32(ctx, link);
            // The list runs through the link field inside each marker, so the field's offset is
            // subtracted to reach the start of the record.
            const uint32_t brancher = link - marker::kBranchLink;
            routine(ctx, kSetMarkerBranch, 0x6eb60u, {brancher, brancher});
            link = next;
        }
        routine(ctx, kFreeNamedNode, 0x6eb7cu, {m});
        return 0;
    });
    return 0;
}

// spInternalAddMarker(sound, position, name, special): position range,
// alignment and name are checked before anything is allocated.
uint64_t FN_spInternalAddMarker__6eb98(PPCContext* ctx) {
    const uint32_t s = ctx->r[3], position = ctx->r[4], name = ctx->r[5], special = ctx->r[6] & 0xff;
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        // A position equal to the frame count is allowed, since that is where the end marker goes.
        // In a sound of 1000 frames, 1000 passes and 1001 is refused.
        if (position > rd32(ctx, s + sound::kFrameCount)) return kErrBeyondEnd;
        if (routine(ctx, kCheckSampleFrameAlignment, 0x6ebd4u, {s + sound::kFrameInfo, position}) != 0) return kErrMisaligned;
        if (routine(ctx, kSpFindMarkerName, 0x6ebecu, {s, name}) != 0) return kErrDuplicateName;
        const uint32_t m = routine(ctx, kAllocNamedNode, 0x6ec00u, {marker::kSize, name});
        if (m == 0) return kErrNoMemory;
        wr32(ctx, m + marker::kSound, s);
        wr32(ctx, m + marker::kPosition, position);
        // Must come before SetMarkerBranch below, which appends the marker's link to this very
        // list.
        kernel(ctx, kPrepList, 0x6ec24u, {m + marker::kBranchers});
        if (special != 0) wr8(ctx, m + marker::kFlags, rd8(ctx, m + marker::kFlags) | marker::kSpecial);
        // Branching to itself is how a marker says continue, so a new marker has no effect on
        // playing until its branch or a decision function is set.
        routine(ctx, kSetMarkerBranch, 0x6ec4cu, {m, m});
        // Comes last, as the comparison reads the position written above. FindMarkerAfter depends
        // on the resulting order. The caller gets 0 and no marker pointer; spFindMarkerName can
        // look the marker up by name.
        kernel(ctx, kUniversalInsertNode, 0x6ec60u, {s + sound::kMarkers, m, kCmpMarkers});
        return 0;
    });
    return 0;
}

uint64_t FN_spAddMarker__6ec9c(PPCContext* ctx) {
    // The special argument is 0, so spRemoveMarker will accept a marker added this way.
    in_frame(ctx, 16, [&](uint32_t) { return routine(ctx, kSpInternalAddMarker, 0x6ecacu, {ctx->r[3], ctx->r[4], ctx->r[5], 0}); });
    return 0;
}

uint64_t FN_spInternalRemoveMarker__6ecc0(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (m != 0) {
            // The list node is the start of the marker record, so it must be unlinked before the
            // record is freed. The special flag is not checked here, which lets spFreeSound remove
            // the begin and end markers too. The reader keeps a sound and a frame, not a marker,
            // so it holds no pointer to the freed record.
            kernel(ctx, kRemNode, 0x6ecdcu, {m});
            routine(ctx, kFreeMarker, 0x6ece4u, {m});
        }
        return 0;
    });
    return 0;
}

// spRemoveMarker(marker or 0): a sound's begin and end markers stay.
uint64_t FN_spRemoveMarker__6ed04(PPCContext* ctx) {
    const uint32_t m = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (m == 0) return 0;
        // Without the begin and end markers a sound would lose its fixed first and last positions,
        // so they go only with the whole sound.
        if (rd8(ctx, m + marker::kFlags) & marker::kSpecial) return kErrSpecialMarker;
        return routine(ctx, kSpInternalRemoveMarker, 0x6ed48u, {m});
    });
    return 0;
}

// spFreeSound(sound or 0): the kind's delete operation, every marker, then
// the record.
uint64_t FN_spFreeSound__6ed68(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (s == 0) return 0;
        // The class is fetched first because its record size is still needed for the final free.
        const uint32_t cls = rd32(ctx, s + sound::kClass);
        const uint32_t del = rd32(ctx, cls + sound_class::kDeleteFunc);
        // Runs while the record and its markers are still whole. The function is optional, and it
        // must cope with a record whose class-specific fields are still zero, since spAllocSound
        // comes here when it fails.
        if (del != 0) routine(ctx, del, 0x6ed9cu, {s});
        const uint32_t list = s + sound::kMarkers;
        for (uint32_t m = rd32(ctx, list + 4); m != list + 8 && m != 0;) {
            const uint32_t next = rd32(ctx, m);
            // Removing each marker through this routine also turns branches from other sounds'
            // markers into continue.
            routine(ctx, kSpInternalRemoveMarker, 0x6edccu, {m});
            m = next;
        }
        // The sound is not unlinked from its player here. spRemoveSound does that first, and a
        // sound that failed in spAllocSound was never on the list.
        kernel(ctx, kFreeMem, 0x6edf0u, {s, rd32(ctx, cls + sound_class::kRecordSize)});
        return 0;
    });
    return 0;
}

// spAllocSound(&sound, player, class, frames, bytes per sample, channels,
// ratio): a sound of the player's format with its begin and end markers.
uint64_t FN_spAllocSound__6ee08(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], p = ctx->r[4], cls = ctx->r[5], frames = ctx->r[6];
    const uint32_t width = ctx->r[7], channels = ctx->r[8], ratio = ctx->r[9];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (out == 0) return kErrNoResultWord;
        // Cleared before anything can fail, so after any later error the caller finds 0 and no
        // stale pointer.
        wr32(ctx, out, 0);
        const uint32_t s = kernel(ctx, kAllocMem, 0x6ee40u, {rd32(ctx, cls + sound_class::kRecordSize), kZeroFill});
        if (s == 0) return kErrNoMemory;
        // Player, class and an empty marker list are set before the checks, because the failure
        // path hands the record to spFreeSound, which reads the class and walks the list.
        wr32(ctx, s + sound::kPlayer, p);
        wr32(ctx, s + sound::kClass, cls);
        wr32(ctx, s + sound::kFrameCount, frames);
        routine(ctx, kSetSampleFrameInfo, 0x6ee74u, {s + sound::kFrameInfo, width, channels, ratio});
        kernel(ctx, kPrepList, 0x6ee80u, {s + sound::kMarkers});
        uint32_t r = 0;
        // The player's format means something only once a sound is on its list. For an empty
        // player any format passes here, and spAddSound fixes it later.
        if (rd32(ctx, p + player::kSounds + 4) != p + player::kSounds + 8 &&
            routine(ctx, kCompareSampleFrameInfo, 0x6eea4u, {p + player::kFrameInfo, s + sound::kFrameInfo}) != 0)
            r = kErrFormatDiffers;
        if (r == 0) {
            // One buffer must hold at least one whole unit and never less than the general
            // minimum, so the larger of the two is required.
            uint32_t needed = rd32(ctx, s + sound::kFrameInfo + frame_info::kBytesPerUnit);
            if (needed < player::kMinBufferSize) needed = player::kMinBufferSize;
            if (rd32(ctx, p + player::kBufferSize) < needed) r = kErrBufferTooSmall;
        }
        // From here each step runs only if the ones before it succeeded, so r keeps the first
        // error. An aligned length also lets the end marker pass the same check on its position.
        if (r == 0) r = routine(ctx, kCheckSampleFrameAlignment, 0x6eeecu, {s + sound::kFrameInfo, frames});
        if (r == 0) r = routine(ctx, kSpInternalAddMarker, 0x6ef0cu, {s, 0, kBeginMarkerName, 1});
        if (r == 0) r = routine(ctx, kSpInternalAddMarker, 0x6ef2cu, {s, frames, kEndMarkerName, 1});
        // One exit for every failure after the allocation; spFreeSound also removes a begin marker
        // that was already added.
        if (r != 0) {
            routine(ctx, kSpFreeSound, 0x6ef44u, {s});
            return r;
        }
        // The sound is handed out but is not yet on the player's list; spAddSound puts it there.
        wr32(ctx, out, s);
        return 0;
    });
    return 0;
}

// spRemoveSound(sound or 0): stops the player first when it reads this sound.
uint64_t FN_spRemoveSound__6ef78(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (s == 0) return 0;
        // The reader must leave the sound before its record is freed, or the player would go on
        // reading through a dead pointer. spStop also aborts the spooler, so whatever else is
        // queued ends as well.
        if (routine(ctx, kSpIsSoundInUse, 0x6ef98u, {s}) != 0)
            routine(ctx, kSpStop, 0x6efa8u, {rd32(ctx, s + sound::kPlayer)});
        kernel(ctx, kRemNode, 0x6efb4u, {s});
        routine(ctx, kSpFreeSound, 0x6efbcu, {s});
        return 0;
    });
    return 0;
}

// spDeletePlayer(player or 0): stopped, spooler and sounds deleted, its own
// buffers and the record freed.
uint64_t FN_spDeletePlayer__6efd4(PPCContext* ctx) {
    const uint32_t p = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (p == 0) return 0;
        const uint32_t sp = rd32(ctx, p + player::kSpooler);
        // The spooler is 0 when spCreatePlayer failed to make one; there is nothing to stop then,
        // and no sound has been added.
        if (sp != 0) {
            // Stopping has to come first, as spStop passes the spooler on. It also zeroes the read
            // sound, so the spRemoveSound calls below find no sound in use and do not touch the
            // deleted spooler.
            routine(ctx, kSpStop, 0x6f008u, {p});
            routine(ctx, kSsplDeleteSoundSpooler, 0x6f010u, {sp});
        }
        const uint32_t list = p + player::kSounds;
        for (uint32_t s = rd32(ctx, list + 4); s != list + 8 && s != 0;) {
            // The next pointer is saved because spRemoveSound frees the record that holds it.
            const uint32_t next = rd32(ctx, s);
            routine(ctx, kSpRemoveSound, 0x6f03cu, {s});
            s = next;
        }
        const uint32_t count = rd8(ctx, p + player::kBufferCount);
        // Buffers supplied by the caller leave this flag clear and stay the caller's to free.
        if (rd8(ctx, p + player::kOwnerFlags) & player::kOwnsBuffers)
            for (uint32_t i = 0; i < count; ++i)
                kernel(ctx, kFreeMem, 0x6f080u,
                       {rd32(ctx, rd32(ctx, p + player::kBufferAddrs) + 4 * i), rd32(ctx, p + player::kBufferSize)});
        kernel(ctx, kFreeMem, 0x6f0a4u, {p, player_size(count)});
        return 0;
    });
    return 0;
}

// spCreatePlayer(&player, instrument, count, size, buffers or 0). Counts
// above 255 are refused: bufferCount keeps only 8 bits.
uint64_t FN_spCreatePlayer__6f0c0(PPCContext* ctx) {
    const uint32_t out = ctx->r[3], instrument = ctx->r[4], count = ctx->r[5], size = ctx->r[6], given = ctx->r[7];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (out == 0) return kErrNoResultWord;
        wr32(ctx, out, 0);
        // At least two buffers are required, so counts of 0 and 1 are refused along with a missing
        // instrument.
        if (instrument == 0 || count < 2 || count > kMaxBuffers) return kErrBadArgument;
        if (size < player::kMinBufferSize) return kErrBufferTooSmall;
        const uint32_t p = kernel(ctx, kAllocMem, 0x6f12cu, {player_size(count), kZeroFill});
        if (p == 0) return kErrNoMemory;
        kernel(ctx, kPrepList, 0x6f140u, {p + player::kSounds});
        // The address table starts right behind the fixed part of the record, in the same block.
        wr32(ctx, p + player::kBufferAddrs, p + player::kSize);
        // Stored before any step that can fail, because spDeletePlayer computes the size of the
        // block from it.
        wr8(ctx, p + player::kBufferCount, static_cast<uint8_t>(count));
        wr32(ctx, p + player::kBufferSize, size);
        uint32_t r = 0;
        const uint32_t sp = routine(ctx, kSsplCreateSoundSpooler, 0x6f170u, {count, instrument});
        wr32(ctx, p + player::kSpooler, sp);
        if (sp == 0) r = kErrNoMemory;
        // All the caller's addresses are checked before any is copied: none may be 0 or odd. The
        // table is copied, so the caller's array is not needed afterwards, but the buffers
        // themselves must outlive the player.
        if (r == 0 && given != 0) {
            for (uint32_t i = 0; i < count && r == 0; ++i) {
                const uint32_t b = rd32(ctx, given + 4 * i);
                if (b == 0) r = kErrNoData;
                else if (b & 1) r = kErrMisaligned;
            }
            if (r == 0) kernel(ctx, kMemMove, 0x6f204u, {p + player::kSize, given, 4 * count});
        } else if (r == 0) {
            // Set before the first allocation, so that when a later buffer fails, spDeletePlayer
            // also frees the ones already obtained.
            wr8(ctx, p + player::kOwnerFlags, player::kOwnsBuffers);
            for (uint32_t i = 0; i < count && r == 0; ++i) {
                const uint32_t b = kernel(ctx, kAllocMem, 0x6f244u, {size, 0});
                // Each address is stored at once, since the table is the only place from which the
                // cleanup can find the buffer.
                wr32(ctx, p + player::kSize + 4 * i, b);
                if (b == 0) r = kErrNoMemory;
            }
        }
        if (r != 0) {
            // Handles a half-built player: the sound list is already prepared, and the record's
            // zero fill marks what was not reached.
            routine(ctx, kSpDeletePlayer, 0x6f28cu, {p});
            return r;
        }
        wr32(ctx, out, p);
        return 0;
    });
    return 0;
}

// DeleteSoundFile(sound): the sound file's IO request and file item go.
uint64_t FN_DeleteSoundFile__6f304(PPCContext* ctx) {
    const uint32_t s = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // Only these two items go; the sound record and its markers are left to spFreeSound.
        kernel(ctx, kDeleteItem, 0x6f318u, {rd32(ctx, s + sound::kIOReq)});
        libs::fs(ctx, libs::kCloseFile, 0x6f324u, {rd32(ctx, s + sound::kFile)});
        return 0;
    });
    return 0;
}

// GetSpecialMarkerName(INST data, id): the fixed name of a loop's begin or
// end marker when that loop plays, else 0.
uint64_t FN_GetSpecialMarkerName__6f33c(PPCContext* ctx) {
    const uint32_t inst = ctx->r[3], id = ctx->r[4] & 0xffff;
    uint32_t name = 0;
    // The data holds two loops of three 16-bit fields: play mode, begin id and end id, the first
    // loop at offset 8 and the second at 14. A mode of 0 means that the loop does not play, and
    // its ids are then ignored.
    if (rd16(ctx, inst + 8) != 0) {
        if (id == rd16(ctx, inst + 10)) name = kSustainBeginName;
        else if (id == rd16(ctx, inst + 12)) name = kSustainEndName;
    }
    // The sustain loop wins when both loops use one id. With sustain mode 0, release mode 1 and
    // release begin id 3, id 3 falls through to here and gets the release begin name.
    if (name == 0 && rd16(ctx, inst + 14) != 0) {
        if (id == rd16(ctx, inst + 16)) name = kReleaseBeginName;
        else if (id == rd16(ctx, inst + 18)) name = kReleaseEndName;
    }
    ctx->r[3] = name;
    return 0;
}

}  // extern "C"

namespace {
const NamedRow kRows[] = {
    GAME_ROW(FN_spSetDefaultDecisionFunction__6dcac), GAME_ROW(FN_spGetPlayerSignalMask__6dcbc),
    GAME_ROW(FN_spAddSound__6dcc8),                   GAME_ROW(FN_spGetPlayerFromSound__6dd24),
    GAME_ROW(FN_spIsSoundInUse__6dd2c),               GAME_ROW(FN_CmpMarkers__6dd50),
    GAME_ROW(FN_spGetSoundFromMarker__6dd70),         GAME_ROW(FN_spGetMarkerPosition__6dd78),
    GAME_ROW(FN_spGetMarkerName__6dd80),              GAME_ROW(FN_SetMarkerBranch__6dd88),
    GAME_ROW(FN_spStartPlaying__6dde8),               GAME_ROW(FN_spPause__6de0c),
    GAME_ROW(FN_spResume__6de30),                     GAME_ROW(FN_spGetPlayerStatus__6de54),
    GAME_ROW(FN_spFindMarkerName__6e1d8),             GAME_ROW(FN_FindMarkerAfter__6e1fc),
    GAME_ROW(FN_SetSampleFrameInfo__6e978),           GAME_ROW(FN_CompareSampleFrameInfo__6e9c8),
    GAME_ROW(FN_CheckSampleFrameAlignment__6ea0c),    GAME_ROW(FN_FreeNamedNode__6ea38),
    GAME_ROW(FN_AllocNamedNode__6ea74),               GAME_ROW(FN_FreeMarker__6eb0c),
    GAME_ROW(FN_spInternalAddMarker__6eb98),          GAME_ROW(FN_spAddMarker__6ec9c),
    GAME_ROW(FN_spInternalRemoveMarker__6ecc0),       GAME_ROW(FN_spRemoveMarker__6ed04),
    GAME_ROW(FN_spFreeSound__6ed68),                  GAME_ROW(FN_spAllocSound__6ee08),
    GAME_ROW(FN_spRemoveSound__6ef78),                GAME_ROW(FN_spDeletePlayer__6efd4),
    GAME_ROW(FN_spCreatePlayer__6f0c0),               GAME_ROW(FN_DeleteSoundFile__6f304),
    GAME_ROW(FN_GetSpecialMarkerName__6f33c),
};
// Constructed during static initialisation, so no call is needed to hand the rows over. It must
// stay below kRows, which it takes as its argument.
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
