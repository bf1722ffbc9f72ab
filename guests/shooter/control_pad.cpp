// The control pad, polled once per frame: pad 0's button word copied out
// of the event broker's table under its semaphore, with the bits that went
// down and up since the previous call.
#include "guests/shooter/shooter.h"

namespace tessel::shooter {
namespace {

// These ordinals are used with selector 1 throughout this file; a call is named by the pair, so an
// ordinal means nothing without its selector.
constexpr uint32_t kOrdLockSemaphore = 160, kOrdUnlockSemaphore = 161;
constexpr uint32_t kOrdMemset = 33, kOrdLookupItem = 34, kOrdWaitPort = 130, kOrdReplyMsg = 147, kOrdSendMsg = 150,
                   kOrdDeleteItem = 164, kOrdCreateBufferedMsg = 168, kOrdCreateMsg = 171,
                   kOrdCreateMsgPort = 172, kOrdFindNamedItem = 176, kOrdPrintf = 309, kOrdPrintfSysErr = 311;
constexpr uint32_t kTypeMsgPort = 0x10a;
// ebthread sets this word to 1 and nothing in this file sets it back, so it tells that an event
// has been seen at some time, not how many or how recently.
constexpr uint32_t kEventSeen = 0x2d24a8u;
constexpr uint32_t kTableRequestWord = 29;

void say(PPCContext* ctx, uint32_t message, uint32_t site) { os_call(ctx, 1, kOrdPrintf, site, {message}); }
// The message and the system's text of the error.
void say_error(PPCContext* ctx, uint32_t message, uint32_t e, uint32_t site) {
    say(ctx, message, site);
    // The second call carries its own site, 8 bytes after the first: 0x070b0 for the message gives
    // 0x070b8 for the error text.
    os_call(ctx, 1, kOrdPrintfSysErr, site + 8, {e});
}
// A 108-byte broker request at req: words 0, 1, 4 as given, 2..18 zero.
void write_request(PPCContext* ctx, uint32_t req, uint32_t word4) {
    // Clearing has to come first, because words 0, 1 and 4 set below lie inside the cleared range.
    for (uint32_t i = 0; i <= 18; ++i) wr32(ctx, req + 4 * i, 0);
    wr32(ctx, req, 1);
    wr32(ctx, req + 4, 2);
    wr32(ctx, req + 16, word4);
}
// Byte offsets into the caller's CPortData. kCurrent carries the buttons from one call to the
// next, so the caller must keep the same record between polls. The analog words are not in letter
// order: E, D and C lie at 32, 36 and 40.
constexpr uint32_t kButtons = 0, kReleased = 4, kPressed = 8, kCurrent = 12, kPrevious = 16, kAnalog = 20,
                   kAnalogA = 24, kAnalogB = 28, kAnalogE = 32, kAnalogD = 36, kAnalogC = 40;

}  // namespace
}  // namespace tessel::shooter

using namespace tessel;
using namespace tessel::shooter;

extern "C" {

// Registers with the event broker and asks for its control-pad table;
// every failure prints its message and answers 0.
uint64_t FN_blastfield_ConnectEventBroker__06fb0(PPCContext* ctx) {
    // The frame holds the 108-byte request at 16 to 123, the one-word second message at 124 and
    // five saved words from 128 to 147, which leaves no gap between the first two areas and the
    // saved words.
    constexpr uint32_t kFrame = 160, kRequest = 16, kWord = 124, kSaved = 128;
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    uint32_t result = 0;
    const uint32_t broker = os_call(ctx, 1, kOrdFindNamedItem, 0x06fd0u, {kTypeMsgPort, 0x2c7334u});
    if (negative(broker)) {
        say(ctx, 0x2c7340u, 0x06fe0u);
    } else {
        const uint32_t port = os_call(ctx, 1, kOrdCreateMsgPort, 0x06ff4u, {0x2c735fu, 0, 0});
        wr32(ctx, sp + kSaved, broker);
        wr32(ctx, sp + kSaved + 4, port);
        if (negative(port)) {
            say(ctx, 0x2c7367u, 0x07004u);
        } else {
            // The message is tied to the port just made, which is where the waits below look for
            // its reply.
            const uint32_t msg = os_call(ctx, 1, kOrdCreateBufferedMsg, 0x07018u, {0, 0, port, 256});
            wr32(ctx, sp + kSaved + 8, msg);
            if (negative(msg)) {
                say(ctx, 0x2c738bu, 0x07028u);
            } else {
                // The record's address is kept because the outcome of the second request is read
                // from it, at offsets 40 and 44.
                const uint32_t rec = os_call(ctx, 1, kOrdLookupItem, 0x07034u, {msg});
                wr32(ctx, sp + kSaved + 12, rec);
                write_request(ctx, sp + kRequest, 0x00800000u);
                uint32_t e = os_call(ctx, 1, kOrdSendMsg, 0x070a0u, {rd32(ctx, sp + kSaved), msg, sp + kRequest, 108});
                if (negative(e)) {
                    say_error(ctx, 0x2c73a3u, e, 0x070b0u);
                } else if (e = os_call(ctx, 1, kOrdWaitPort, 0x070c8u, {rd32(ctx, sp + kSaved + 4), rd32(ctx, sp + kSaved + 8)});
                           negative(e)) {
                    say_error(ctx, 0x2c73c2u, e, 0x070d8u);
                } else {
                    // The same message item is sent again for the second request, so this may
                    // happen only after the first wait has brought it back.
                    wr32(ctx, sp + kWord, kTableRequestWord);
                    e = os_call(ctx, 1, kOrdSendMsg, 0x070f8u,
                            {rd32(ctx, sp + kSaved), rd32(ctx, sp + kSaved + 8), sp + kWord, 4});
                    if (negative(e)) {
                        say_error(ctx, 0x2c73e1u, e, 0x07108u);
                    } else {
                        e = os_call(ctx, 1, kOrdWaitPort, 0x07120u, {rd32(ctx, sp + kSaved + 4), rd32(ctx, sp + kSaved + 8)});
                        const uint32_t r = rd32(ctx, sp + kSaved + 12);
                        // A wait that succeeds says only that the reply came; the broker's own
                        // verdict is the word at 40. Folding both into e lets one test report
                        // either failure.
                        if (!negative(e)) e = rd32(ctx, r + 40);
                        if (negative(e)) {
                            say_error(ctx, 0x2c7403u, e, 0x07144u);
                        } else if (const uint32_t data = rd32(ctx, r + 44); data == 0) {
                            say(ctx, 0x2c7425u, 0x07164u);
                        } else {
                            // The second word of the reply data is the table address that
                            // GetCPortData takes in r3. It is read before the message is deleted,
                            // as the data is reached through that message's record.
                            result = rd32(ctx, data + 4);
                            wr32(ctx, sp + kSaved + 16, result);
                            os_call(ctx, 1, kOrdPrintf, 0x07188u, {0x2c743au, result});
                            os_call(ctx, 1, kOrdDeleteItem, 0x07194u, {rd32(ctx, sp + kSaved + 8)});
                            result = rd32(ctx, sp + kSaved + 16);
                        }
                    }
                }
            }
        }
    }
    // A 0 from any failed step can go straight to GetCPortData, which treats it as no pad.
    ctx->r[3] = result;
    frame_leave(ctx, kFrame);
    return 0;
}

// The event listener: configured, then for ever answering the broker's
// event messages. Nothing in the shooter starts it.
uint64_t FN_blastfield_ebthread__107d8(PPCContext* ctx) {
    constexpr uint32_t kFrame = 144, kRequest = 16, kSaved = 128;
    frame_enter(ctx, kFrame);
    const uint32_t sp = ctx->r[1];
    const uint32_t broker = os_call(ctx, 1, kOrdFindNamedItem, 0x107f8u, {kTypeMsgPort, 0x2d0a76u});
    wr32(ctx, sp + kSaved, broker);
    if (negative(broker)) say(ctx, 0x2d0a82u, 0x10808u);
    const uint32_t port = os_call(ctx, 1, kOrdCreateMsgPort, 0x1081cu, {0, 0, 0});
    wr32(ctx, sp + kSaved + 4, port);
    if (negative(port)) say(ctx, 0x2d0a9du, 0x1082cu);
    const uint32_t own = os_call(ctx, 1, kOrdCreateMsg, 0x10840u, {0, 0, port});
    wr32(ctx, sp + kSaved + 8, own);
    if (negative(own)) say(ctx, 0x2d0abcu, 0x10850u);
    // The whole 108 bytes are cleared before the three words are set, so the rest of the request
    // goes out as zeros.
    os_call(ctx, 1, kOrdMemset, 0x10860u, {sp + kRequest, 0, 108});
    wr32(ctx, sp + kRequest, 1);
    wr32(ctx, sp + kRequest + 4, 2);
    wr32(ctx, sp + kRequest + 16, 0x38000000u);
    if (negative(os_call(ctx, 1, kOrdSendMsg, 0x10890u, {rd32(ctx, sp + kSaved), rd32(ctx, sp + kSaved + 8), sp + kRequest, 108})))
        say(ctx, 0x2d0ad6u, 0x108a0u);
    for (;;) {
        const uint32_t m = os_call(ctx, 1, kOrdWaitPort, 0x108b0u, {rd32(ctx, sp + kSaved + 4), 0});
        if (negative(m)) say(ctx, 0x2d0aeeu, 0x108c0u);
        // The listener's own message returns to the same port as the reply to its request. It is
        // not an event and must not be replied to, so it is passed over.
        if (m == rd32(ctx, sp + kSaved + 8)) continue;
        const uint32_t rec = os_call(ctx, 1, kOrdLookupItem, 0x108d8u, {m});
        // A message that names no record has no reply data to look at.
        if (rec != 0 && rd32(ctx, rec + 44) != 0 && rd32(ctx, rd32(ctx, rec + 44)) == 3) wr32(ctx, kEventSeen, 1);
        // Each event message is answered whether or not it carried the awaited data, so that it
        // goes back to its sender.
        os_call(ctx, 1, kOrdReplyMsg, 0x10910u, {m, 0, 0, 0});
    }
}

// r3 = pad table, r4 = pad number, r5 = CPortData. A table address of 0 (no
// broker connection) reads as no pad: nothing is locked or read through it.
uint64_t FN_blastfield_GetCPortData__07208(PPCContext* ctx) {
    // Copies the pad's 12 bytes while the table is locked, then works out the button changes from
    // the copy and the record. Only pad 0 is read; for another number the button word already in
    // the record is used.
    frame_enter(ctx, 48);
    const uint32_t table = ctx->r[3], n = ctx->r[4] & 0xffu, out = ctx->r[5];
    const uint32_t sp = ctx->r[1];
    wr32(ctx, sp + 8, out);
    // The zeros stand for a pad at rest: if the table's word at 4 is 0, nothing is copied and the
    // buttons read as all up.
    uint8_t data[12] = {};
    if (table != 0) {
        ctx->r[3] = rd32(ctx, table);
        ctx->r[4] = 1;
        // The semaphore is the item in the table's first word. Every path from here reaches the
        // unlock below, and a return added in between would leave the table locked.
        selector_call(ctx, 1, kOrdLockSemaphore, 0x07230u);
        if (n == 0) {
            if (rd32(ctx, table + 4) != 0) {
                const uint32_t pad = rd32(ctx, table + 12) + 12;
                for (uint32_t i = 0; i < 12; ++i) data[i] = rd8(ctx, pad + i);
            }
            const uint32_t o = rd32(ctx, sp + 8);
            // Byte 0 becomes the top byte: 0x80, 0, 0, 0x01 gives 0x80000001.
            wr32(ctx, o + kButtons, uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3]);
            wr32(ctx, o + kAnalog, data[4]);
        }
        ctx->r[3] = rd32(ctx, table);
        selector_call(ctx, 1, kOrdUnlockSemaphore, 0x072a0u);
    } else if (n == 0) {
        wr32(ctx, out + kButtons, 0);
        wr32(ctx, out + kAnalog, 0);
    }
    const uint32_t o = rd32(ctx, sp + 8);
    // The last call's buttons have to be fetched before kCurrent is overwritten two lines below,
    // or no change would ever show.
    const uint32_t previous = rd32(ctx, o + kCurrent), current = rd32(ctx, o + kButtons);
    wr32(ctx, o + kPrevious, previous);
    wr32(ctx, o + kCurrent, current);
    // The xor keeps the bits that changed, and the mask splits them by direction. With previous
    // 0110 and current 0011 the changed bits are 0101: 0100 was released and 0001 was pressed,
    // while the held 0010 is in neither word.
    wr32(ctx, o + kReleased, (current ^ previous) & previous);
    wr32(ctx, o + kPressed, (current ^ previous) & current);
    // When byte 4 is 0 the five analog words keep the values of an earlier call, so a reader
    // should look at kAnalog first.
    if (data[4] != 0) {
        wr32(ctx, o + kAnalogA, data[5]);
        wr32(ctx, o + kAnalogB, data[6]);
        wr32(ctx, o + kAnalogE, data[9]);
        wr32(ctx, o + kAnalogD, data[8]);
        wr32(ctx, o + kAnalogC, data[7]);
    }
    ctx->r[3] = 0;
    frame_leave(ctx, 48);
    return 0;
}

}  // extern "C"

namespace {

const tessel::NamedRow kRows[] = {
    SHOOTER_ROW(FN_blastfield_GetCPortData__07208),
    SHOOTER_ROW(FN_blastfield_ConnectEventBroker__06fb0),
    SHOOTER_ROW(FN_blastfield_ebthread__107d8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleShooter, kRows, std::size(kRows));

}  // namespace
