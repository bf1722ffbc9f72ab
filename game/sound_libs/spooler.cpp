// The sound spooler: a fixed pool of buffer nodes, each owning a sample that
// plays straight from guest memory, an attachment of it to the spooler's
// sampler instrument and a cue that signals the owning task when the
// attachment has played out. Nodes move between three lists (free,
// requested, active); a sent buffer is linked behind the one playing so the
// stream has no gap, or started at once when the queue had run dry. The
// client hands received signals to ssplProcessSignals, which returns the
// finished buffers in queue order and reports them to its buffer function.
#include "game/libs/libs.h"
#include "game/sound_libs/sound_libs.h"

namespace tessel::game::sound_libs {
namespace {

using libs::kAllocMem, libs::kFreeMem, libs::kLookupItem, libs::kPrepList, libs::kRemNode;
using libs::kAddTail, libs::kWriteBackDCache, libs::kCreateItem, libs::kFindItem;
using libs::kPrintError;
using libs::kDeleteItem, libs::kWaitSignal;
using libs::kAGetCueSignal, libs::kAResumeInstrument, libs::kAPauseInstrument, libs::kAMonitorAttachment,
      libs::kALinkAttachments, libs::kAStartAttachment, libs::kAStopInstrument, libs::kAStartInstrument;
constexpr uint32_t kTypeTask = 0x105, kTypeCue = 0x405;
constexpr uint32_t kTaskSignals = 44;  // the task record's received signals
using libs::kZeroFill;
// Both routines take their tag pairs inline as arguments, so each call below ends its list with a
// 0.
constexpr uint32_t kCreateSampleVA = kTextBase + 0x73994u;
constexpr uint32_t kSetAudioItemInfoVA = kTextBase + 0x73fe0u;
using libs::kTagWidth, libs::kTagAddress, libs::kTagLength, libs::kTagNoCopy, libs::kTagAttachFlags;
constexpr uint32_t kAttachmentEnd = 0xFFFFFFFEu;  // MonitorAttachment: the attachment's end

// The library's name and the per-site texts of its diagnostic lines.
constexpr uint32_t kLibName = 0x171214u;
// These are guest addresses of strings, not the texts. Two call sites may share one, as both start
// attempts in ssplSendBuffer do with kTxtSendStart.
constexpr uint32_t kTxtStop = 0x171220u, kTxtCreateAttachment = 0x1712a3u, kTxtMonitor = 0x1712cfu;
constexpr uint32_t kTxtResetFuncs = 0x171240u, kTxtResetMsg = 0x171273u, kTxtStartInstrument = 0x171191u;
constexpr uint32_t kTxtStartAttachment = 0x1711b3u, kTxtStartMsg = 0x1711d5u, kTxtSample = 0x1712e1u;
constexpr uint32_t kTxtCue = 0x1712eeu, kTxtProcessFuncs = 0x1712f8u, kTxtMsgEnded = 0x171334u;
constexpr uint32_t kTxtMsgNext = 0x171370u, kTxtSendStart = 0x1713aeu, kTxtSendLink = 0x1713ceu;
constexpr uint32_t kTxtSendMsg = 0x1713edu;

// Only reports the code. The caller still has to return it or undo its work, and does so from its
// own local copy.
void print_error(PPCContext* ctx, uint32_t text, uint32_t code, uint32_t site) {
    kernel(ctx, kPrintError, site, {0, kLibName, text, code});
}

// Goes through ssplMoveBufferToList so that kInList always matches the node's links. The move
// rewrites the node's next word, so a loop that moves nodes has to read that word first.
void move_to(PPCContext* ctx, uint32_t list, uint32_t n, uint32_t site) {
    routine(ctx, kSsplMoveBufferToList, site, {list, n});
}

// The routine reads only the node; the spooler is passed along but plays no part in the result.
void clear_signal(PPCContext* ctx, uint32_t sp, uint32_t n, uint32_t site) {
    routine(ctx, kSsplClearBufferSignal, site, {sp, n});
}

// Without a buffer function the result is 0, so callers can test for a negative answer without
// first asking whether one is set.
uint32_t buffer_func(PPCContext* ctx, uint32_t sp, uint32_t n, uint32_t msg, uint32_t site) {
    return routine(ctx, kCallSoundBufferFunc, site, {sp, n, msg});
}

// The calling task's received-signal word (its record's +44).
uint32_t task_signals(PPCContext* ctx, uint32_t site) {
    // Looks at the signal word without waiting, so nothing is consumed and the task never blocks
    // here. The second call lies 8 bytes after the first, hence site + 8.
    const uint32_t task = kernel(ctx, kFindItem, site, {kTypeTask, 0});
    const uint32_t record = kernel(ctx, kLookupItem, site + 8, {task});
    return rd32(ctx, record + kTaskSignals);
}

// A list header holds the first node at +4, the end marker at +8 and the last node at +12; a
// node's own first word is its next link. The last node links to the marker's address, not to 0.
// For the active list at spooler+16, the first node is read from +20 and a walk ends on reaching
// spooler+24; an empty list has that address as its first node.
uint32_t first(PPCContext* ctx, uint32_t list) { return rd32(ctx, list + 4); }
uint32_t end_of(uint32_t list) { return list + 8; }

}  // namespace
}  // namespace tessel::game::sound_libs

using namespace tessel;
using namespace tessel::game;
using namespace tessel::game::sound_libs;

extern "C" {

// ssplRemoveBufferFromList(node): out of whichever list holds it.
uint64_t FN_ssplRemoveBufferFromList__70244(PPCContext* ctx) {
    // Arguments are copied into locals before any call, here and below, because the guest
    // registers are reused by each call made inside the frame.
    const uint32_t n = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // A node fresh from ssplCreateSoundBufferNode is zero-filled and in no list. Unlinking it
        // would follow links that were never set, so the flag decides.
        const uint32_t flags = rd32(ctx, n + node::kFlags);
        if (flags & node::kInList) {
            kernel(ctx, kRemNode, 0x70268u, {n});
            wr32(ctx, n + node::kFlags, flags & ~node::kInList);
        }
        // There is no result of its own: r3 stays as it is, and the callers in this file ignore
        // it.
        return ctx->r[3];
    });
    return 0;
}

// ssplMoveBufferToList(list, node): to the list's end.
uint64_t FN_ssplMoveBufferToList__7028c(PPCContext* ctx) {
    const uint32_t list = ctx->r[3], n = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // Leaving the old list first means a node is never in two lists, and that moving it to the
        // list it is already in simply puts it at the end. Adding at the tail keeps the active
        // list in playing order and makes the free list hand out the longest-idle node first.
        routine(ctx, kSsplRemoveBufferFromList, 0x702a4u, {n});
        kernel(ctx, kAddTail, 0x702b0u, {list, n});
        // The flags are read again here because the removal above has just cleared the bit in
        // memory.
        wr32(ctx, n + node::kFlags, rd32(ctx, n + node::kFlags) | node::kInList);
        return 0;
    });
    return 0;
}

// Storing 0 takes the function away. While one is set, ssplReset and ssplProcessSignals refuse a
// completion argument, so a client uses one way of being told or the other.
uint64_t FN_ssplSetSoundBufferFunc__702e0(PPCContext* ctx) {
    wr32(ctx, ctx->r[3] + spooler::kBufferFunc, ctx->r[4]);
    ctx->r[3] = 0;
    return 0;
}

// CallSoundBufferFunc(spooler, node, message): the buffer function's r3, or 0
// without one.
uint64_t FN_CallSoundBufferFunc__702ec(PPCContext* ctx) {
    const uint32_t fn = rd32(ctx, ctx->r[3] + spooler::kBufferFunc);
    if (fn == 0) {
        ctx->r[3] = 0;
        return 0;
    }
    // Spooler, node and message are still in r3 to r5 as the caller passed them and go on
    // unchanged.
    in_frame(ctx, 16, [&](uint32_t) { return routine(ctx, fn, 0x70318u, {ctx->r[3], ctx->r[4], ctx->r[5]}); });
    return 0;
}

// The paused bit is set only when the instrument really paused, so ssplGetSpoolerStatus does not
// report a pause that failed. The queue is left alone.
uint64_t FN_ssplPause__70334(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t r = audio(ctx, kAPauseInstrument, 0x70350u, {rd32(ctx, sp + spooler::kInstrument)});
        if (!negative(r)) wr32(ctx, sp + spooler::kFlags, rd32(ctx, sp + spooler::kFlags) | spooler::kPaused);
        return r;
    });
    return 0;
}

// The counterpart of ssplPause: the bit goes only on success. ssplStopSpooler and
// ssplStartSpoolerTags clear it as well, so a pause does not outlive a stop or a new start.
uint64_t FN_ssplResume__70384(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t r = audio(ctx, kAResumeInstrument, 0x703a0u, {rd32(ctx, sp + spooler::kInstrument)});
        if (!negative(r)) wr32(ctx, sp + spooler::kFlags, rd32(ctx, sp + spooler::kFlags) & ~spooler::kPaused);
        return r;
    });
    return 0;
}

// ssplStopSpooler(spooler): stops the instrument; a failure keeps the flags.
uint64_t FN_ssplStopSpooler__703d4(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // A spooler without an instrument has nothing to stop; it still gets its flags cleared and
        // returns 0.
        uint32_t r = 0;
        const uint32_t instrument = rd32(ctx, sp + spooler::kInstrument);
        if (instrument != 0) {
            r = audio(ctx, kAStopInstrument, 0x703fcu, {instrument, 0});
            if (negative(r)) {
                print_error(ctx, kTxtStop, r, 0x70418u);
                return r;
            }
        }
        // Only the flags change. Buffers that were queued stay in the active list until ssplReset
        // collects them or a new start plays them.
        wr32(ctx, sp + spooler::kFlags, rd32(ctx, sp + spooler::kFlags) & ~(spooler::kStarted | spooler::kPaused));
        return r;
    });
    return 0;
}

// ssplDeleteSoundBufferNode(spooler, node or 0): its items and memory go.
uint64_t FN_ssplDeleteSoundBufferNode__70454(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3], n = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (n == 0) return 0;
        routine(ctx, kSsplRemoveBufferFromList, 0x70470u, {n});
        // ssplCreateSoundBufferNode raises the count before it makes the sample, so this decrement
        // balances even for a node whose creation failed halfway.
        wr32(ctx, sp + spooler::kNodeCount, rd32(ctx, sp + spooler::kNodeCount) - 1);
        // The mask has to be read from the node before its memory goes. A node that never got its
        // cue signal holds 0 here and takes nothing out of the spooler's mask.
        wr32(ctx, sp + spooler::kSignalMask, rd32(ctx, sp + spooler::kSignalMask) & ~rd32(ctx, n + node::kSignal));
        // The attachment goes first because it was built from the sample and is monitored through
        // the cue. The node's memory goes last since the item numbers are read from it.
        kernel(ctx, kDeleteItem, 0x70494u, {rd32(ctx, n + node::kAttachment)});
        kernel(ctx, kDeleteItem, 0x704a0u, {rd32(ctx, n + node::kCue)});
        kernel(ctx, kDeleteItem, 0x704acu, {rd32(ctx, n + node::kSample)});
        kernel(ctx, kFreeMem, 0x704bcu, {n, node::kSize});
        return 0;
    });
    return 0;
}

// ssplAttachBufferToInstrument(spooler, node, instrument): an attachment that
// does not start with the instrument, monitored at its end by the node's cue.
uint64_t FN_ssplAttachBufferToInstrument__704dc(PPCContext* ctx) {
    // The spooler in r3 is not used and its instrument word is not written; ssplAttachInstrument
    // does that once all nodes are attached.
    const uint32_t n = ctx->r[4], instrument = ctx->r[5];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t a = routine(ctx, game::libs::kCreateAttachmentVA, 0x70508u,
                                   {instrument, rd32(ctx, n + node::kSample), kTagAttachFlags, 1, 0});
        wr32(ctx, n + node::kAttachment, a);
        if (negative(a)) {
            print_error(ctx, kTxtCreateAttachment, a, 0x70528u);
            return a;
        }
        // This ties the end of playback to the cue. Without it the node's signal would never
        // arrive, and ssplProcessSignals would leave the buffer in the active list.
        const uint32_t r = audio(ctx, kAMonitorAttachment, 0x70548u, {a, rd32(ctx, n + node::kCue), kAttachmentEnd});
        if (negative(r)) print_error(ctx, kTxtMonitor, r, 0x70568u);
        return r;
    });
    return 0;
}

// ssplClearBufferSignal(spooler, node): consumes the node's cue signal when
// it is pending; the wait at 0x705e0 returns at once.
uint64_t FN_ssplClearBufferSignal__70594(PPCContext* ctx) {
    const uint32_t n = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // The test comes first because waiting for a signal that is not pending would block the
        // task. The wait covers only this node's bits: with 0x300 received and a node mask of
        // 0x100, 0x100 is consumed and 0x200 stays for whoever waits for it.
        const uint32_t mask = rd32(ctx, n + node::kSignal);
        if ((task_signals(ctx, 0x705a8u) & mask) != 0) {
            const uint32_t pending = task_signals(ctx, 0x705c4u) & mask;
            kernel(ctx, kWaitSignal, 0x705e0u, {pending});
        }
        return 0;
    });
    return 0;
}

// ssplReset(spooler, completion or 0): every active buffer back to the free
// list with message 0x101, then the requested ones without a message.
uint64_t FN_ssplReset__705f8(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3], done = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        // A buffer function and a completion are alternatives. The check comes before the first
        // move, so a refused call changes nothing.
        if (rd32(ctx, sp + spooler::kBufferFunc) != 0 && done != 0) {
            print_error(ctx, kTxtResetFuncs, kErrBadArgument, 0x70628u);
            return kErrBadArgument;
        }
        uint32_t result = 0;
        const uint32_t active = sp + spooler::kActive;
        for (uint32_t n = first(ctx, active); n != end_of(active);) {
            const uint32_t next = rd32(ctx, n);
            // The node is already free and its signal consumed when the function hears of it, so
            // the function may request it again. An end signal left pending would later be taken
            // for the end of the node's next use.
            move_to(ctx, sp + spooler::kFree, n, 0x70660u);
            clear_signal(ctx, sp, n, 0x7066cu);
            result = buffer_func(ctx, sp, n, kMsgCutOff, 0x7067cu);
            // A negative answer stops the reset at once: this node is free, but later active
            // buffers and the requested ones stay where they are.
            if (negative(result)) {
                print_error(ctx, kTxtResetMsg, result, 0x7069cu);
                return result;
            }
            if (done != 0) routine(ctx, done, 0x706b8u, {sp, n});
            n = next;
        }
        // These nodes were handed out but not sent, so there is no playback to report. The
        // client's claim ends here; a later ssplUnrequestBuffer for one of them returns
        // kErrBadArgument.
        const uint32_t requested = sp + spooler::kRequested;
        for (uint32_t n = first(ctx, requested); n != end_of(requested);) {
            const uint32_t next = rd32(ctx, n);
            move_to(ctx, sp + spooler::kFree, n, 0x706f8u);
            n = next;
        }
        // The buffer function's answer for the last active buffer, or 0 when none was active or no
        // function is set.
        return result;
    });
    return 0;
}

// ssplAbort(spooler, completion or 0): stop, then reset.
uint64_t FN_ssplAbort__70730(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3], done = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // Stopping has to come first, since ssplReset frees nodes and clears their signals on the
        // assumption that they no longer play. If the stop fails, the queue is left untouched.
        const uint32_t r = routine(ctx, kSsplStopSpooler, 0x7074cu, {sp});
        if (negative(r)) return r;
        return routine(ctx, kSsplReset, 0x70764u, {sp, done});
    });
    return 0;
}

// ssplDetachInstrument(spooler): abort, then the free nodes' attachments go.
uint64_t FN_ssplDetachInstrument__70790(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (rd32(ctx, sp + spooler::kInstrument) == 0) return 0;
        // The abort brings active and requested nodes back to the free list, so the walk below
        // finds them all. The completion is 0 because a set buffer function would otherwise make
        // ssplReset refuse.
        routine(ctx, kSsplAbort, 0x707b4u, {sp, 0});
        const uint32_t free_list = sp + spooler::kFree;
        for (uint32_t n = first(ctx, free_list); n != end_of(free_list); n = rd32(ctx, n))
            kernel(ctx, kDeleteItem, 0x707d4u, {rd32(ctx, n + node::kAttachment)});
        // With the word at 0, a second detach does nothing and a later ssplAttachInstrument does
        // not try to detach first.
        wr32(ctx, sp + spooler::kInstrument, 0);
        return 0;
    });
    return 0;
}

// ssplAttachInstrument(spooler, instrument): every free node attached; the
// first failure is returned with the instrument word left as it was.
uint64_t FN_ssplAttachInstrument__70814(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3], instrument = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // Changing instruments cuts off whatever still plays on the old one, because the detach
        // aborts the spooler.
        if (rd32(ctx, sp + spooler::kInstrument) != 0) routine(ctx, kSsplDetachInstrument, 0x70838u, {sp});
        uint32_t r = 0;
        const uint32_t free_list = sp + spooler::kFree;
        // Only free nodes are reached. On a spooler created without an instrument, attach one
        // before requesting buffers; a requested node would be passed over and have no attachment
        // to play.
        for (uint32_t n = first(ctx, free_list); n != end_of(free_list); n = rd32(ctx, n)) {
            r = routine(ctx, kSsplAttachBufferToInstrument, 0x70858u, {sp, n, instrument});
            if (negative(r)) return r;
        }
        // Stored only after each free node has its attachment, so a nonzero word means the
        // attaching went through.
        wr32(ctx, sp + spooler::kInstrument, instrument);
        return r;
    });
    return 0;
}

// ssplStartSpoolerTags(spooler, tags): starts the instrument, then the first
// queued buffer (message 0x000); the rest follow by their links.
uint64_t FN_ssplStartSpoolerTags__70898(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3], tags = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        uint32_t r = audio(ctx, kAStartInstrument, 0x708bcu, {rd32(ctx, sp + spooler::kInstrument), tags});
        if (negative(r)) {
            print_error(ctx, kTxtStartInstrument, r, 0x708dcu);
            return r;
        }
        // Set before the queue is looked at. If the queue is empty, the flag is what makes the
        // next ssplSendBuffer start its buffer itself.
        wr32(ctx, sp + spooler::kFlags, (rd32(ctx, sp + spooler::kFlags) | spooler::kStarted) & ~spooler::kPaused);
        const uint32_t active = sp + spooler::kActive;
        // Signals left from earlier playback are consumed before anything starts. Otherwise the
        // next ssplProcessSignals could take a queued buffer for finished.
        for (uint32_t n = first(ctx, active); n != end_of(active); n = rd32(ctx, n)) clear_signal(ctx, sp, n, 0x70910u);
        const uint32_t head = first(ctx, active);
        // Starting with nothing queued is a success, not an error; the first buffer sent then
        // begins to play with message 0x002 instead of 0x000.
        if (head == end_of(active)) return r;
        // Starting the head is enough because ssplSendBuffer has already linked each queued
        // attachment to the one before it.
        r = audio(ctx, kAStartAttachment, 0x70940u, {rd32(ctx, head + node::kAttachment), 0});
        if (negative(r)) {
            print_error(ctx, kTxtStartAttachment, r, 0x70960u);
            return r;
        }
        r = buffer_func(ctx, sp, head, kMsgStarted, 0x70978u);
        if (negative(r)) print_error(ctx, kTxtStartMsg, r, 0x70998u);
        return r;
    });
    return 0;
}

// ssplCreateSoundBufferNode(spooler): a node with its sample and cue, in the
// free list; 0 on failure. A cue of 0 (the task had no free signal) is
// refused: such a buffer would never be reported complete.
uint64_t FN_ssplCreateSoundBufferNode__709cc(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // Zero-filling matters: kInList starts clear, and address and length start at 0, which
        // makes ssplSendBuffer refuse the node until ssplSetBufferAddressLength has set both.
        const uint32_t n = kernel(ctx, kAllocMem, 0x709ecu, {node::kSize, kZeroFill});
        if (n == 0) return 0;
        // Counted this early because the failure paths below call ssplDeleteSoundBufferNode, which
        // takes one off again.
        wr32(ctx, sp + spooler::kNodeCount, rd32(ctx, sp + spooler::kNodeCount) + 1);
        const uint32_t sample = routine(ctx, kCreateSampleVA, 0x70a14u, {kTagWidth, 1, 0});
        wr32(ctx, n + node::kSample, sample);
        if (negative(sample)) {
            print_error(ctx, kTxtSample, sample, 0x70a34u);
            routine(ctx, kSsplDeleteSoundBufferNode, 0x70a40u, {sp, n});
            return 0;
        }
        const uint32_t cue = kernel(ctx, kCreateItem, 0x70a54u, {kTypeCue, 0});
        wr32(ctx, n + node::kCue, cue);
        if (negative(cue) || cue == 0) {
            print_error(ctx, kTxtCue, cue, 0x70a74u);
            routine(ctx, kSsplDeleteSoundBufferNode, 0x70a80u, {sp, n});
            return 0;
        }
        const uint32_t mask = audio(ctx, kAGetCueSignal, 0x70a90u, {cue});
        wr32(ctx, n + node::kSignal, mask);
        // The spooler's mask gathers the signals of its nodes, so a client can wait for any buffer
        // with one mask and pass what it received to ssplProcessSignals.
        wr32(ctx, sp + spooler::kSignalMask, rd32(ctx, sp + spooler::kSignalMask) | mask);
        clear_signal(ctx, sp, n, 0x70ab0u);
        // Numbers follow creation order from 0, since the count already includes this node: the
        // first node sees a count of 1 and gets 0, the third sees 3 and gets 2.
        wr32(ctx, n + node::kSequence, rd32(ctx, sp + spooler::kNodeCount) - 1);
        // The node joins the free list only when complete, so ssplRequestBuffer cannot hand out
        // one without a sample or cue.
        move_to(ctx, sp + spooler::kFree, n, 0x70ad0u);
        return n;
    });
    return 0;
}

// DeleteSoundBufferList(spooler, list): every node of the list deleted.
uint64_t FN_DeleteSoundBufferList__70af0(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3], list = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        for (uint32_t n = first(ctx, list); n != end_of(list);) {
            // The next link is read first because the call frees the node's memory.
            const uint32_t next = rd32(ctx, n);
            routine(ctx, kSsplDeleteSoundBufferNode, 0x70b28u, {sp, n});
            n = next;
        }
        return 0;
    });
    return 0;
}

// ssplDeleteSoundSpooler(spooler or 0): stopped, every node and the record
// freed; the instrument stays the caller's.
uint64_t FN_ssplDeleteSoundSpooler__70b58(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        if (sp == 0) return 0;
        // Stopped first so that no attachment is playing when its items are deleted. A failure
        // here does not hold up the rest; its code is still what the caller gets.
        const uint32_t r = routine(ctx, kSsplStopSpooler, 0x70b74u, {sp});
        // Free, active and requested together hold every finished node, so these three passes
        // leave none behind.
        routine(ctx, kDeleteSoundBufferList, 0x70b80u, {sp, sp + spooler::kFree});
        routine(ctx, kDeleteSoundBufferList, 0x70b8cu, {sp, sp + spooler::kActive});
        routine(ctx, kDeleteSoundBufferList, 0x70b98u, {sp, sp + spooler::kRequested});
        kernel(ctx, kFreeMem, 0x70ba8u, {sp, spooler::kSize});
        return r;
    });
    return 0;
}

// ssplCreateSoundSpooler(count, instrument or 0): the spooler, or 0 with
// nothing left allocated.
uint64_t FN_ssplCreateSoundSpooler__70bd4(PPCContext* ctx) {
    // The count is signed: 0 or a negative value skips the loop and gives a spooler without
    // buffers.
    const int32_t count = static_cast<int32_t>(ctx->r[3]);
    const uint32_t instrument = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        const uint32_t sp = kernel(ctx, kAllocMem, 0x70bf4u, {spooler::kSize, kZeroFill});
        if (sp == 0) return 0;
        // Zero-filled headers are not empty lists: the first word would be 0 instead of the
        // marker's address, and a walk would run on from 0. They must be prepared before a node is
        // added or ssplDeleteSoundSpooler walks them.
        kernel(ctx, kPrepList, 0x70c08u, {sp + spooler::kFree});
        kernel(ctx, kPrepList, 0x70c14u, {sp + spooler::kActive});
        kernel(ctx, kPrepList, 0x70c20u, {sp + spooler::kRequested});
        for (int32_t i = 0; i < count; ++i)
            if (routine(ctx, kSsplCreateSoundBufferNode, 0x70c38u, {sp}) == 0) {
                routine(ctx, kSsplDeleteSoundSpooler, 0x70c48u, {sp});
                return 0;
            }
        // Attaching comes after the nodes are made because it works through the free list; done
        // earlier, it would find nothing to attach.
        if (instrument != 0 && negative(routine(ctx, kSsplAttachInstrument, 0x70c64u, {sp, instrument}))) {
            routine(ctx, kSsplDeleteSoundSpooler, 0x70c74u, {sp});
            return 0;
        }
        return sp;
    });
    return 0;
}

// ssplProcessSignals(spooler, signals, completion or 0): each active buffer
// whose cue is among the signals back to the free list (0x100), its
// successor reported playing (0x001); the count completed.
uint64_t FN_ssplProcessSignals__70c94(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3], signals = ctx->r[4], done = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        if (rd32(ctx, sp + spooler::kBufferFunc) != 0 && done != 0) {
            print_error(ctx, kTxtProcessFuncs, kErrBadArgument, 0x70cc8u);
            return kErrBadArgument;
        }
        uint32_t count = 0;
        const uint32_t active = sp + spooler::kActive;
        // One call can finish several buffers. With three active buffers of masks 0x10, 0x20 and
        // 0x40 and signals 0x30, the first is freed (0x100) and the second reported playing
        // (0x001), then the second is freed and the third reported playing, and the result is 2.
        for (uint32_t n = first(ctx, active); n != end_of(active);) {
            const uint32_t next = rd32(ctx, n);
            if ((rd32(ctx, n + node::kSignal) & signals) != 0) {
                move_to(ctx, sp + spooler::kFree, n, 0x70d10u);
                ++count;
                uint32_t r = buffer_func(ctx, sp, n, kMsgEnded, 0x70d28u);
                if (negative(r)) {
                    print_error(ctx, kTxtMsgEnded, r, 0x70d48u);
                    return r;
                }
                // The completion's own result is ignored, whereas a negative answer from the
                // buffer function ends the call.
                if (done != 0) routine(ctx, done, 0x70d64u, {sp, n});
                // No successor means the queue has run dry. Nothing is reported as playing, and
                // the next ssplSendBuffer has to restart playback.
                if (next != end_of(active)) {
                    r = buffer_func(ctx, sp, next, kMsgNext, 0x70d84u);
                    if (negative(r)) {
                        print_error(ctx, kTxtMsgNext, r, 0x70da4u);
                        return r;
                    }
                }
            }
            n = next;
        }
        return count;
    });
    return 0;
}

// ssplRequestBuffer(spooler): the first free node, now requested; 0 when none.
uint64_t FN_ssplRequestBuffer__70de8(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // Takes the head without waiting, so a client that gets 0 has to process signals before a
        // buffer can become free. The node is in the requested list until it is sent, given back
        // or reset.
        const uint32_t n = first(ctx, sp + spooler::kFree);
        if (n == end_of(sp + spooler::kFree)) return 0;
        move_to(ctx, sp + spooler::kRequested, n, 0x70e1cu);
        return n;
    });
    return 0;
}

// IsNodeInList(list, node): 1 when a walk of the list meets the node.
uint64_t FN_IsNodeInList__70e34(PPCContext* ctx) {
    const uint32_t list = ctx->r[3], n = ctx->r[4];
    uint32_t found = 0;
    // The walk compares addresses only and never reads the node itself, so any value can be
    // tested; 0 is reported as not in the list.
    if (n != 0)
        for (uint32_t m = first(ctx, list); m != end_of(list) && m != 0; m = rd32(ctx, m))
            if (m == n) {
                found = 1;
                break;
            }
    ctx->r[3] = found;
    return 0;
}

uint64_t FN_ssplUnrequestBuffer__70e74(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3], n = ctx->r[4];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // Accepts only a node that is requested right now. One already sent, already free, or 0
        // gets kErrBadArgument and no list changes, so a buffer that was sent cannot be withdrawn
        // this way.
        if (routine(ctx, kIsNodeInList, 0x70e94u, {sp + spooler::kRequested, n}) == 0) return kErrBadArgument;
        move_to(ctx, sp + spooler::kFree, n, 0x70eb4u);
        return 0;
    });
    return 0;
}

// ssplSetBufferAddressLength(spooler, node, address, length): the sample
// pointed at the data (never copied); unchanged values touch nothing.
uint64_t FN_ssplSetBufferAddressLength__70ed4(PPCContext* ctx) {
    const uint32_t n = ctx->r[4], address = ctx->r[5], length = ctx->r[6];
    in_frame(ctx, 16, [&](uint32_t) -> uint32_t {
        // Refilling the same memory needs no new sample settings: the data is not copied, and
        // ssplSendBuffer writes the cache back for each send.
        if (address == rd32(ctx, n + node::kAddress) && length == rd32(ctx, n + node::kLength)) return 0;
        wr32(ctx, n + node::kAddress, address);
        wr32(ctx, n + node::kLength, length);
        const uint32_t r = routine(ctx, kSetAudioItemInfoVA, 0x70f2cu,
                                   {rd32(ctx, n + node::kSample), kTagAddress, address, kTagLength, length, kTagNoCopy, 1, 0});
        // Positive results are folded to 0, so the caller sees either an error code or 0.
        return negative(r) ? r : 0;
    });
    return 0;
}

// The word belongs to the client; nothing in the spooler reads it. The node comes in r4, and r3 is
// left as it was.
uint64_t FN_ssplSetUserData__70f50(PPCContext* ctx) {
    wr32(ctx, ctx->r[4] + node::kUserData, ctx->r[5]);
    return 0;
}
uint64_t FN_ssplGetUserData__70f58(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[4] + node::kUserData);
    return 0;
}
// The number is fixed when the node is created and stays the same each time the buffer is reused.
uint64_t FN_ssplGetSequenceNum__70f60(PPCContext* ctx) {
    ctx->r[3] = rd32(ctx, ctx->r[4] + node::kSequence);
    return 0;
}

// ssplSendBuffer(spooler, node): queued behind the last active buffer, or
// started when the queue had run dry (message 0x002); the node's mask.
uint64_t FN_ssplSendBuffer__70f68(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3], n = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) -> uint32_t {
        // A signal left from the node's previous use would make this buffer look finished as soon
        // as it is queued.
        clear_signal(ctx, sp, n, 0x70f90u);
        // Cuts the link to the buffer that followed this one last time. With the old link in
        // place, playback would run on into that buffer when this one ends.
        audio(ctx, kALinkAttachments, 0x70fa0u, {rd32(ctx, n + node::kAttachment), 0});
        // Moved to the free list before anything can fail, so each error return below leaves the
        // node there for another request, not stuck as requested.
        move_to(ctx, sp + spooler::kFree, n, 0x70fb0u);
        const uint32_t address = rd32(ctx, n + node::kAddress), length = rd32(ctx, n + node::kLength);
        if (address == 0 || length == 0) return kErrNoData;
        // Playback reads memory directly, so sample data still in the processor's cache has to be
        // written out before the attachment is started or linked.
        kernel(ctx, kWriteBackDCache, 0x70fe0u, {0, address, length});
        const bool started = (rd32(ctx, sp + spooler::kFlags) & spooler::kStarted) != 0;
        bool restart = false;
        const uint32_t active = sp + spooler::kActive;
        if (first(ctx, active) == end_of(active)) {
            // Before ssplStartSpoolerTags has run, the first buffer is only queued; that routine
            // starts it later as the head of the list.
            if (started) {
                const uint32_t r = audio(ctx, kAStartAttachment, 0x71014u, {rd32(ctx, n + node::kAttachment), 0});
                if (negative(r)) {
                    print_error(ctx, kTxtSendStart, r, 0x71034u);
                    return r;
                }
                restart = true;
            }
        } else {
            // The tail of the active list is the buffer that plays last, so linking behind it
            // keeps the order in which buffers were sent.
            const uint32_t last = rd32(ctx, sp + spooler::kActiveLast);
            uint32_t r = audio(ctx, kALinkAttachments, 0x71058u,
                               {rd32(ctx, last + node::kAttachment), rd32(ctx, n + node::kAttachment)});
            if (negative(r)) {
                print_error(ctx, kTxtSendLink, r, 0x71078u);
                return r;
            }
            // The last buffer may have ended before the link was made: then
            // the link will not fire and this buffer is started now.
            if ((task_signals(ctx, 0x71088u) & rd32(ctx, last + node::kSignal)) != 0 && started) {
                // The last buffer's signal was only looked at, not consumed. It stays pending, so
                // the client still receives it and ssplProcessSignals can free that buffer.
                r = audio(ctx, kAStartAttachment, 0x710b8u, {rd32(ctx, n + node::kAttachment), 0});
                if (negative(r)) {
                    print_error(ctx, kTxtSendStart, r, 0x710d8u);
                    return r;
                }
                restart = true;
            }
        }
        // Queued only once the audio calls have succeeded, and before the message, so the buffer
        // function already finds the node in the active list.
        move_to(ctx, active, n, 0x710ecu);
        if (restart) {
            const uint32_t r = buffer_func(ctx, sp, n, kMsgRestarted, 0x71100u);
            if (negative(r)) {
                print_error(ctx, kTxtSendMsg, r, 0x71120u);
                return r;
            }
        }
        // The caller can wait for this mask to learn when this one buffer has played out. Failures
        // return negative codes instead.
        return rd32(ctx, n + node::kSignal);
    });
    return 0;
}

// Built from the queue and the flags, whose bits sit one place lower than the status bits. Flags
// 0x3 with a buffer queued give 0x7; flags 0x1 with an empty queue give 0x2, which means started
// but run dry.
uint64_t FN_ssplGetSpoolerStatus__71134(PPCContext* ctx) {
    const uint32_t sp = ctx->r[3];
    const uint32_t flags = rd32(ctx, sp + spooler::kFlags);
    uint32_t status = 0;
    if (first(ctx, sp + spooler::kActive) != end_of(sp + spooler::kActive)) status |= kStatusActive;
    if (flags & spooler::kStarted) status |= kStatusStarted;
    if (flags & spooler::kPaused) status |= kStatusPaused;
    ctx->r[3] = status;
    return 0;
}

// ssplStartSpoolerTagsVA(spooler, tag, value, ..., 0).
uint64_t FN_ssplStartSpoolerTagsVA__71430(PPCContext* ctx) {
    // Hands the tags on to ssplStartSpoolerTags, so the order of steps and the error codes are
    // those described there.
    kernel_tag_call(ctx, 90, kSsplStartSpoolerTags, 0x71434u);
    return 0;
}

}  // extern "C"

namespace {
// Has one row for each routine defined above, so a routine that is added, renamed or removed needs
// its row changed with it.
const NamedRow kRows[] = {
    GAME_ROW(FN_ssplRemoveBufferFromList__70244), GAME_ROW(FN_ssplMoveBufferToList__7028c),
    GAME_ROW(FN_ssplSetSoundBufferFunc__702e0),   GAME_ROW(FN_CallSoundBufferFunc__702ec),
    GAME_ROW(FN_ssplPause__70334),                GAME_ROW(FN_ssplResume__70384),
    GAME_ROW(FN_ssplStopSpooler__703d4),          GAME_ROW(FN_ssplDeleteSoundBufferNode__70454),
    GAME_ROW(FN_ssplAttachBufferToInstrument__704dc), GAME_ROW(FN_ssplClearBufferSignal__70594),
    GAME_ROW(FN_ssplReset__705f8),                GAME_ROW(FN_ssplAbort__70730),
    GAME_ROW(FN_ssplDetachInstrument__70790),     GAME_ROW(FN_ssplAttachInstrument__70814),
    GAME_ROW(FN_ssplStartSpoolerTags__70898),     GAME_ROW(FN_ssplCreateSoundBufferNode__709cc),
    GAME_ROW(FN_DeleteSoundBufferList__70af0),    GAME_ROW(FN_ssplDeleteSoundSpooler__70b58),
    GAME_ROW(FN_ssplCreateSoundSpooler__70bd4),   GAME_ROW(FN_ssplProcessSignals__70c94),
    GAME_ROW(FN_ssplRequestBuffer__70de8),        GAME_ROW(FN_IsNodeInList__70e34),
    GAME_ROW(FN_ssplUnrequestBuffer__70e74),      GAME_ROW(FN_ssplSetBufferAddressLength__70ed4),
    GAME_ROW(FN_ssplSetUserData__70f50),          GAME_ROW(FN_ssplGetUserData__70f58),
    GAME_ROW(FN_ssplGetSequenceNum__70f60),       GAME_ROW(FN_ssplSendBuffer__70f68),
    GAME_ROW(FN_ssplGetSpoolerStatus__71134),     GAME_ROW(FN_ssplStartSpoolerTagsVA__71430),
};
const TranslatedRows kUnit(kModuleGame, kRows, std::size(kRows));
}  // namespace
