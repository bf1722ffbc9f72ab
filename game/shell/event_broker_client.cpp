// The game's side of the event broker: connecting to it (the control-port
// area's address), counting its control pads and analog sticks, and the
// per-frame read of one device into a CtrlInput record. The area is
// rewritten by the broker every frame; the read holds the area's semaphore
// only for the copy, and works on its private stack copy afterwards. The
// host publishes the pad words from its own thread, which never takes the
// guest semaphore: the copy itself goes through m2_guest_input_copy, under
// the lock the host publishes with.
#include "game/game.h"
#include "game/shell/cport_copy.h"
#include "game/shell/ctrl_input.h"
#include "game/shell/debug_vars.h"
#include "game/libs/libs.h"
#include "runtime/guest_input.h"
#include "game/shell/shell.h"

namespace tessel::game {
namespace {

// Kernel ordinals.
using libs::kLookupItem, libs::kMemSet, libs::kWaitPort, libs::kSendMsg, libs::kLockSemaphore, libs::kUnlockSemaphore,
      libs::kDeleteItem, libs::kCreateBufferedMsg, libs::kCreateMsgPort, libs::kFindNamedItem, libs::kPrintf,
      libs::kPrintfSysErr;

// The broker's item type and name ("eventbroker") in the image.
using shell::kBrokerType;
constexpr uint32_t kBrokerName = 0x10fd58u;
constexpr uint32_t kPortName = 0x10fd83u;

// Request codes and the message record's words.
constexpr uint32_t kReqConfigure = 1, kReqDescribe = 27, kReqControlPorts = 29;
constexpr uint32_t kMsgReplyPort = 36, kMsgResult = 40, kMsgReplyData = 44;

// Failure texts of the image.
constexpr uint32_t kFmtEbSend = 0x10fd40u, kFmtEbWait = 0x10fd26u, kFmtEbResult = 0x10fd10u;
constexpr uint32_t kFmtNoBroker = 0x10fd64u, kFmtNoPort = 0x10fd8bu, kFmtNoMsg = 0x10fdafu,
                   kFmtConfigSend = 0x10fdc7u, kFmtConfigWait = 0x10fde6u, kFmtTableSend = 0x10fe05u,
                   kFmtTableWait = 0x10fe27u, kFmtNoTable = 0x10fe49u, kFmtArea = 0x10fe5eu;

// GetCPortData's watch entries and the stick's scaling constants.
constexpr uint32_t kWatchAdded = 0x17a6f8u;
constexpr uint32_t kStickXWatch = 0x17a6c0u, kStickYWatch = 0x17a6c4u;
constexpr uint32_t kStickXWatchEntry = 0x17a6c8u, kStickYWatchEntry = 0x17a6e0u;
constexpr uint32_t kStickBias = 0x10fd08u, kStickScale = 0x10fd0cu;

// Functions called.
constexpr uint32_t kSendEBMessage = kTextBase + 0xf584u;
constexpr uint32_t kFilterStick = kTextBase + 0x1e294u;

// The stick filter's margin and rest threshold for control-port reads.
constexpr uint32_t kStickMargin = 15, kStickRest = 0;

// A failure line, then the kernel's description of the code; the print
// sites are site and site + 8.
void report(PPCContext* ctx, uint32_t format, uint32_t code, uint32_t site) {
    os_call(ctx, 1, kPrintf, site, {format});
    os_call(ctx, 1, kPrintfSysErr, site + 8, {code});
}

constexpr uint32_t kSendFrame = 32;
constexpr uint32_t kSendCode = 8;  // the request's one data word
constexpr uint32_t kRegisterFrame = 32;
constexpr uint32_t kConnectFrame = 144;
constexpr uint32_t kConfigMsg = 8;   // the 108-byte BrokerConfigMsg
using shell::kBrokerConfigSize;
constexpr uint32_t kTableCode = 120;  // the code-29 request word

// GetCPortData's frame: the device data copy, the filter's three results,
// and the caller's r30 and r31, which hold the area and the record while
// the semaphore is taken (the kernel's input diagnostic reads them there).
constexpr uint32_t kCPortFrame = 64;
constexpr uint32_t kCopy = 8;
constexpr uint32_t kOutX = 24, kOutY = 28, kOutZ = 32;
constexpr uint32_t kSavedR30 = 56, kSavedR31 = 60;

// One stick axis's filtered value as a record byte: scaled, truncated, 256
// and above held at 255, below 0 only the low byte kept.
uint8_t stick_byte(PPCContext* ctx, float filtered) {
    const float scaled = (filtered + G(kStickBias)) * G(kStickScale);
    int32_t v = ppc_fctiwz(scaled);
    if (v >= 256) v = 255;
    return static_cast<uint8_t>(v);
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// SendEBMessage(broker, msg, code): sends the one-word request and waits
// for the reply. r3 = the reply's result word, or the failing call's result.
uint64_t FN_SendEBMessage__0f584(PPCContext* ctx) {
    frame_enter(ctx, kSendFrame);
    const uint32_t broker = ctx->r[3];
    const uint32_t msg = ctx->r[4];
    const uint32_t data = ctx->r[1] + kSendCode;
    wr32(ctx, data, ctx->r[5]);
    uint32_t result = os_call(ctx, 1, kSendMsg, 0xf5b0u, {broker, msg, data, 4});
    if (negative(result)) {
        report(ctx, kFmtEbSend, result, 0xf5c4u);
    } else {
        const uint32_t record = os_call(ctx, 1, kLookupItem, 0xf5dcu, {msg});
        result = os_call(ctx, 1, kWaitPort, 0xf5ecu, {rd32(ctx, record + kMsgReplyPort), msg});
        if (negative(result)) {
            report(ctx, kFmtEbWait, result, 0xf600u);
        } else {
            result = rd32(ctx, record + kMsgResult);
            if (negative(result)) report(ctx, kFmtEbResult, result, 0xf628u);
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kSendFrame);
    return 0;
}

// RegisterDevices(pad count address, stick count address): counts the
// broker's devices that offer a control pad (entry byte +20) and an analog
// stick (byte +27). r3 = SendEBMessage's result, 0 without a broker.
uint64_t FN_RegisterDevices__0f660(PPCContext* ctx) {
    frame_enter(ctx, kRegisterFrame);
    const uint32_t pads = ctx->r[3];
    const uint32_t sticks = ctx->r[4];
    wr32(ctx, pads, 0);
    wr32(ctx, sticks, 0);
    uint32_t result = 0;
    const uint32_t broker = os_call(ctx, 1, kFindNamedItem, 0xf68cu, {kBrokerType, kBrokerName});
    if (!negative(broker)) {
        const uint32_t port = os_call(ctx, 1, kCreateMsgPort, 0xf6a4u, {0, 0, 0});
        if (!negative(port)) {
            const uint32_t msg = os_call(ctx, 1, kCreateBufferedMsg, 0xf6c0u, {0, 0, port, 2048});
            if (negative(msg)) {
                os_call(ctx, 1, kDeleteItem, 0xf6d0u, {port});
            } else {
                ctx->r[3] = broker;
                ctx->r[4] = msg;
                ctx->r[5] = kReqDescribe;
                call(ctx, kSendEBMessage, 0xf6e4u);
                result = ctx->r[3];
                if (!negative(result)) {
                    const uint32_t record = os_call(ctx, 1, kLookupItem, 0xf6f4u, {msg});
                    const uint32_t list = rd32(ctx, record + kMsgReplyData);
                    // The entry count is read again before every comparison.
                    for (int32_t i = 0; i < static_cast<int32_t>(rd32(ctx, list + 4)); ++i) {
                        const uint32_t entry = list + 8 + 40u * static_cast<uint32_t>(i);
                        if (rd8(ctx, entry + 20) != 0) wr32(ctx, pads, rd32(ctx, pads) + 1);
                        if (rd8(ctx, entry + 27) != 0) wr32(ctx, sticks, rd32(ctx, sticks) + 1);
                    }
                }
                os_call(ctx, 1, kDeleteItem, 0xf754u, {msg});
                os_call(ctx, 1, kDeleteItem, 0xf75cu, {port});
            }
        }
    }
    ctx->r[3] = result;
    frame_leave(ctx, kRegisterFrame);
    return 0;
}

// ConnectEventBroker(): configures the connection and fetches the
// control-port area's address; r3 = that address, 0 on any failure. The
// port stays for the life of the game; failures delete nothing.
uint64_t FN_ConnectEventBroker__0f770(PPCContext* ctx) {
    frame_enter(ctx, kConnectFrame);
    const uint32_t config = ctx->r[1] + kConfigMsg;
    const uint32_t table_code = ctx->r[1] + kTableCode;
    uint32_t area = 0;
    do {
        const uint32_t broker = os_call(ctx, 1, kFindNamedItem, 0xf78cu, {kBrokerType, kBrokerName});
        if (negative(broker)) {
            os_call(ctx, 1, kPrintf, 0xf7a0u, {kFmtNoBroker});
            break;
        }
        const uint32_t port = os_call(ctx, 1, kCreateMsgPort, 0xf7b4u, {kPortName, 0, 0});
        if (negative(port)) {
            os_call(ctx, 1, kPrintf, 0xf7c8u, {kFmtNoPort});
            break;
        }
        const uint32_t msg = os_call(ctx, 1, kCreateBufferedMsg, 0xf7e0u, {0, 0, port, 256});
        if (negative(msg)) {
            os_call(ctx, 1, kPrintf, 0xf7f4u, {kFmtNoMsg});
            break;
        }
        const uint32_t record = os_call(ctx, 1, kLookupItem, 0xf800u, {msg});

        wr32(ctx, config + 0, kReqConfigure);
        wr32(ctx, config + 4, 2);
        os_call(ctx, 1, kMemSet, 0xf820u, {config + 8, 0, 32});
        os_call(ctx, 1, kMemSet, 0xf830u, {config + 40, 0, 32});
        wr32(ctx, config + 72, 0);
        wr32(ctx, config + 16, 0x800000u);
        uint32_t rc = os_call(ctx, 1, kSendMsg, 0xf850u, {broker, msg, config, kBrokerConfigSize});
        if (negative(rc)) {
            report(ctx, kFmtConfigSend, rc, 0xf864u);
            break;
        }
        rc = os_call(ctx, 1, kWaitPort, 0xf87cu, {port, msg});
        if (negative(rc)) {
            report(ctx, kFmtConfigWait, rc, 0xf890u);
            break;
        }

        wr32(ctx, table_code, kReqControlPorts);
        rc = os_call(ctx, 1, kSendMsg, 0xf8acu, {broker, msg, table_code, 4});
        if (negative(rc)) {
            report(ctx, kFmtTableSend, rc, 0xf8c0u);
            break;
        }
        rc = os_call(ctx, 1, kWaitPort, 0xf8d8u, {port, msg});
        if (negative(rc)) {
            report(ctx, kFmtTableWait, rc, 0xf8ecu);
            break;
        }
        const uint32_t result = rd32(ctx, record + kMsgResult);
        if (negative(result)) {
            report(ctx, kFmtTableWait, result, 0xf90cu);
            break;
        }
        const uint32_t reply = rd32(ctx, record + kMsgReplyData);
        if (reply == 0) {
            os_call(ctx, 1, kPrintf, 0xf92cu, {kFmtNoTable});
            break;
        }
        area = rd32(ctx, reply + 4);
        os_call(ctx, 1, kPrintf, 0xf948u, {kFmtArea, area});
        os_call(ctx, 1, kDeleteItem, 0xf954u, {msg});
    } while (false);
    ctx->r[3] = area;
    frame_leave(ctx, kConnectFrame);
    return 0;
}

// GetCPortData(area, device, record): the device's data copied under the
// area's semaphore, the edges against the record's last word, and the
// analog bytes (from the stick filter, or from an analog pad's layout).
// r3 = 0.
uint64_t FN_GetCPortData__0f9a8(PPCContext* ctx) {
    frame_enter(ctx, kCPortFrame);
    const uint32_t sp = ctx->r[1];
    wr32(ctx, sp + kSavedR30, ctx->r[30]);
    wr32(ctx, sp + kSavedR31, ctx->r[31]);
    const uint32_t area = ctx->r[3];
    const uint8_t device = static_cast<uint8_t>(ctx->r[4]);
    const uint32_t rec = ctx->r[5];
    ctx->r[30] = area;
    ctx->r[31] = rec;
    const uint32_t copy = sp + kCopy;

    if (rd32(ctx, kWatchAdded) == 0) {
        ctx->r[3] = 0;
        ctx->r[4] = kStickXWatchEntry;
        call(ctx, dbg::kDbgAdd, 0xf9e0u);
        ctx->r[3] = 0;
        ctx->r[4] = kStickYWatchEntry;
        call(ctx, dbg::kDbgAdd, 0xf9f0u);
        wr32(ctx, kWatchAdded, 1);
    }

    kernel(ctx, kLockSemaphore, 0xfa14u, {rd32(ctx, area + cport::kSemaphore), libs::kLockWait});
    if (device == ctrl::kDevicePad) {
        if (rd32(ctx, area + cport::kPadPresent) == 0) {
            for (uint32_t i = 0; i < cport::kPadDataSize; i += 4) wr32(ctx, copy + i, 0);
        } else {
            m2_guest_input_copy(ctx, copy, rd32(ctx, area + cport::kPadBlock) + cport::kPadDataOffset,
                                cport::kPadDataSize);
        }
        wr32(ctx, rec + ctrl::kCurrent, rd32(ctx, copy));
        wr8(ctx, rec + ctrl::kPadAnalog, rd8(ctx, copy + 4));
    } else if (device == ctrl::kDeviceStick) {
        cport::read_stick_data(ctx, area, copy, 0xfa7cu);
        wr32(ctx, rec + ctrl::kCurrent, rd32(ctx, copy));
    }
    os_call(ctx, 1, kUnlockSemaphore, 0xfaa4u, {rd32(ctx, area + cport::kSemaphore)});

    wr8(ctx, rec + ctrl::kDevice, device);
    const uint32_t last = rd32(ctx, rec + ctrl::kLast);
    const uint32_t current = rd32(ctx, rec + ctrl::kCurrent);
    wr32(ctx, rec + ctrl::kBeforeLast, last);
    wr32(ctx, rec + ctrl::kLast, current);
    wr32(ctx, rec + ctrl::kReleased, last & ~current);
    wr32(ctx, rec + ctrl::kPressed, current & ~last);

    if (device == ctrl::kDeviceStick) {
        ctx->r[3] = copy;
        ctx->r[4] = 0;
        ctx->r[5] = sp + kOutX;
        ctx->r[6] = sp + kOutY;
        ctx->r[7] = sp + kOutZ;
        ctx->r[8] = kStickMargin;
        ctx->r[9] = kStickRest;
        call(ctx, kFilterStick, 0xfb18u);
        const uint8_t x = stick_byte(ctx, rd_f32(ctx, sp + kOutX));
        const uint8_t y = stick_byte(ctx, rd_f32(ctx, sp + kOutY));
        wr8(ctx, rec + ctrl::kAnalogX, x);
        wr8(ctx, rec + ctrl::kAnalogY, y);
        wr32(ctx, kStickXWatch, x);
        wr32(ctx, kStickYWatch, y);
    }

    const uint32_t map = rd32(ctx, rec + ctrl::kPadMap);
    if (device == ctrl::kDevicePad && rd8(ctx, copy + 4) != 0 && map != 0) {
        // The pad's analog values, in one of its two layouts.
        const uint32_t layout = rd32(ctx, map + ctrl::kPadMapLayout);
        if (layout == 0x1000000u) {
            uint8_t y = rd8(ctx, copy + 7);
            if (current & 0x80000000u) y = static_cast<uint8_t>(y + 240);
            wr8(ctx, rec + ctrl::kAnalogX, rd8(ctx, copy + 5));
            wr8(ctx, rec + ctrl::kAnalogY, y);
        } else if (layout == 0x2000000u) {
            wr8(ctx, rec + ctrl::kAnalogX, rd8(ctx, copy + 9));
            wr8(ctx, rec + ctrl::kAnalogY, static_cast<uint8_t>(rd8(ctx, copy + 7) * 16 + rd8(ctx, copy + 8)));
        }
    }

    ctx->r[30] = rd32(ctx, sp + kSavedR30);
    ctx->r[31] = rd32(ctx, sp + kSavedR31);
    ctx->r[3] = 0;
    frame_leave(ctx, kCPortFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_SendEBMessage__0f584),
    GAME_ROW(FN_RegisterDevices__0f660),
    GAME_ROW(FN_ConnectEventBroker__0f770),
    GAME_ROW(FN_GetCPortData__0f9a8),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
