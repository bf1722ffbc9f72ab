// The C library's buffered files over the filesystem folio's raw files: the
// 108-byte FileHandle with its output buffer, opening by mode string,
// closing, flushing, character input with one character of push-back, the
// end-of-file test, line input, character and formatted output, and the
// debug channel for handles that are not open files.
#include "game/libs/libs.h"
#include "game/libs/va_frame.h"

namespace tessel::game {
namespace {

// Kernel (folio 1) and filesystem (folio 4) ordinals.
using libs::kAllocMem, libs::kFreeMem, libs::kVcprintf, libs::kMemMove, libs::kMemSet, libs::kDebugPutStr,
      libs::kDebugPutChar, libs::kStrncpy;
constexpr uint32_t kClosePathCall = 10;
using libs::kOpenRawFile, libs::kCloseRawFile, libs::kReadRawFile, libs::kWriteRawFile, libs::kSeekRawFile,
      libs::kGetRawFileInfo;

// FileHandle fields.
constexpr uint32_t kBuffer = 0, kBufferSize = 4, kPending = 8, kFlags = 12, kRawFile = 16, kOpenMode = 20,
                   kPushback = 24, kPath = 25, kPathEnd = 104, kHandleBytes = 108;
constexpr uint32_t kPathMax = 79;

// Flag bits of +12.
constexpr uint32_t kLineBuf = 0x01, kOwnBuf = 0x02, kOpen = 0x04, kDebug = 0x08, kUngot = 0x10, kClosePath = 0x20,
                   kFixed = 0x40;

constexpr uint32_t kErrNotOpen = 0xE13E1101u, kErrRefused = 0xE13E1102u;
constexpr uint32_t kEof = 0xffffffffu;

constexpr uint32_t kDebugChunk = 80;   // bytes per debug string
constexpr uint32_t kInfoBytes = 40;    // raw-file information record
constexpr uint32_t kInfoSize = 8, kInfoPosition = 20;
constexpr uint32_t kFopenBuffer = 2048;

constexpr uint32_t kCreateFH = kTextBase + 0x743d8u, kDeleteFH = kTextBase + 0x7447cu,
                   kSetFHBuffering = kTextBase + 0x742dcu, kFreeFHBuffer = kTextBase + 0x74288u,
                   kFreopen = kTextBase + 0x74840u, kClosenodelete = kTextBase + 0x74160u,
                   kFflush = kTextBase + 0x74538u, kDebugWrite = kTextBase + 0x744b8u, kFeof = kTextBase + 0x746dcu, kFputc = kTextBase + 0x74ad4u, kStrchr = kTextBase + 0x75a0cu;

uint32_t flags(PPCContext* ctx, uint32_t fh) { return rd8(ctx, fh + kFlags); }
void set_flags(PPCContext* ctx, uint32_t fh, uint32_t f) { wr8(ctx, fh + kFlags, static_cast<uint8_t>(f)); }
void set_error(PPCContext* ctx, uint32_t code) { wr32(ctx, game::libs::kErrorWord, code); }
uint32_t fs(PPCContext* ctx, uint32_t ordinal, uint32_t site, std::initializer_list<uint32_t> args) {
    return os_call(ctx, 4, ordinal, site, args);
}

// The open mode for a mode string, or -1 when it names none of r, w, a.
int32_t open_mode_of(PPCContext* ctx, uint32_t mode_string, bool plus, bool* append) {
    *append = false;
    auto holds = [&](char c, uint32_t site) { return routine(ctx, kStrchr, site, {mode_string, uint32_t(c)}) != 0; };
    if (holds('r', 0x748a4)) return plus ? 4 : 0;
    if (holds('w', 0x748c4)) return plus ? 2 : 1;
    if (holds('a', 0x748e4)) {
        *append = true;
        return 1;
    }
    return -1;
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// CreateFH(mode, buffer, size): a zeroed handle with its buffering set; 0
// with nothing allocated when either step fails.
uint64_t FN_CreateFH__743d8(PPCContext* ctx) {
    const uint32_t mode = ctx->r[3], buffer = ctx->r[4], size = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) {
        const uint32_t fh = kernel(ctx, kAllocMem, 0x74400, {kHandleBytes, 0});
        if (fh == 0) return 0u;
        kernel(ctx, kMemSet, 0x74414, {fh, 0, kHandleBytes});
        if (routine(ctx, kSetFHBuffering, 0x7442c, {fh, mode, buffer, size}) == 0) {
            kernel(ctx, kFreeMem, 0x74444, {fh, kHandleBytes});
            return 0u;
        }
        return fh;
    });
    return 0;
}

// DeleteFH(handle): its owned buffer, then the record.
uint64_t FN_DeleteFH__7447c(PPCContext* ctx) {
    const uint32_t fh = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        routine(ctx, kFreeFHBuffer, 0x74490, {fh});
        kernel(ctx, kFreeMem, 0x744a0, {fh, kHandleBytes});
        return 0u;
    });
    return 0;
}

// FreeFHBuffer(handle): frees an owned buffer and forgets the buffer.
uint64_t FN_FreeFHBuffer__74288(PPCContext* ctx) {
    const uint32_t fh = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        const uint32_t buffer = rd32(ctx, fh + kBuffer);
        if (buffer != 0) {
            if (flags(ctx, fh) & kOwnBuf) kernel(ctx, kFreeMem, 0x742b8, {buffer, rd32(ctx, fh + kBufferSize)});
            wr32(ctx, fh + kBuffer, 0);
        }
        return 0u;
    });
    return 0;
}

// SetFHBuffering(handle, mode, buffer, size): mode 0 full and 1 line
// buffering with the given buffer or an owned one, 2 unbuffered; 1 done,
// 0 refused with nothing changed.
uint64_t FN_SetFHBuffering__742dc(PPCContext* ctx) {
    const uint32_t fh = ctx->r[3], mode = ctx->r[4] & 0xff, size = ctx->r[6];
    uint32_t buffer = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) {
        if (mode == 2) {
            routine(ctx, kFreeFHBuffer, 0x742fc, {fh});
            return 1u;
        }
        if (mode > 2) return 0u;
        bool owned = false;
        if (buffer == 0) {
            buffer = kernel(ctx, kAllocMem, 0x74324, {size, 0});
            if (buffer == 0) return 0u;
            owned = true;
        }
        routine(ctx, kFreeFHBuffer, 0x7433c, {fh});
        wr32(ctx, fh + kBuffer, buffer);
        wr32(ctx, fh + kBufferSize, size);
        set_flags(ctx, fh, (flags(ctx, fh) & 0xfc) | (mode == 1 ? kLineBuf : 0) | (owned ? kOwnBuf : 0));
        return 1u;
    });
    return 0;
}

// fopen(path, mode string): a line-buffered handle with an owned 2,048-byte
// buffer, opened by freopen; 0 when either fails.
uint64_t FN_fopen__749b0(PPCContext* ctx) {
    const uint32_t path = ctx->r[3], mode_string = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t) {
        const uint32_t fh = routine(ctx, kCreateFH, 0x749d4, {1, 0, kFopenBuffer});
        if (fh == 0) return 0u;
        if (routine(ctx, kFreopen, 0x749ec, {path, mode_string, fh}) == 0) {
            routine(ctx, kDeleteFH, 0x74a04, {fh});
            return 0u;
        }
        return fh;
    });
    return 0;
}

// freopen(path, mode string, handle): closes the handle's file and opens
// path on it by the mode string; the handle, or 0 with the error word set.
uint64_t FN_freopen__74840(PPCContext* ctx) {
    const uint32_t path = ctx->r[3], mode_string = ctx->r[4], fh = ctx->r[5];
    in_frame(ctx, 32, [&](uint32_t) {
        if (flags(ctx, fh) & kFixed) {
            set_error(ctx, kErrRefused);
            return 0u;
        }
        routine(ctx, kClosenodelete, 0x74874, {fh});
        const bool plus = routine(ctx, kStrchr, 0x74888, {mode_string, '+'}) != 0;
        bool append = false;
        const int32_t mode = open_mode_of(ctx, mode_string, plus, &append);
        if (mode < 0) {
            set_error(ctx, kErrRefused);
            return 0u;
        }
        kernel(ctx, kStrncpy, 0x74910, {fh + kPath, path, kPathMax});
        wr8(ctx, fh + kPathEnd, 0);
        const uint32_t opened = fs(ctx, kOpenRawFile, 0x74930, {fh + kRawFile, path, uint32_t(mode)});
        if (negative(opened)) {
            set_error(ctx, opened);
            return 0u;
        }
        wr32(ctx, fh + kOpenMode, uint32_t(mode));
        set_flags(ctx, fh, flags(ctx, fh) | kOpen);
        if (append) {
            const uint32_t sought = fs(ctx, kSeekRawFile, 0x74970, {rd32(ctx, fh + kRawFile), 0, 2});
            if (negative(sought)) {
                // The file is closed again: a refused open keeps no raw-file slot.
                set_error(ctx, sought);
                fs(ctx, kCloseRawFile, 0x74984, {rd32(ctx, fh + kRawFile)});
                wr32(ctx, fh + kRawFile, 0);
                set_flags(ctx, fh, flags(ctx, fh) & ~kOpen);
                return 0u;
            }
        }
        return fh;
    });
    return 0;
}

// closenodelete(handle): flushes and closes the file, keeping the record;
// 0, or -1 when the close failed.
uint64_t FN_closenodelete__74160(PPCContext* ctx) {
    const uint32_t fh = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t) {
        uint32_t closed = 0;
        if (flags(ctx, fh) & kOpen) {
            routine(ctx, kFflush, 0x74180, {fh});
            closed = fs(ctx, kCloseRawFile, 0x7418c, {rd32(ctx, fh + kRawFile)});
            set_flags(ctx, fh, flags(ctx, fh) & ~kOpen);
            wr32(ctx, fh + kRawFile, 0);
            if (negative(closed)) set_error(ctx, closed);
        }
        if (flags(ctx, fh) & kClosePath) fs(ctx, kClosePathCall, 0x741d4, {fh + kPath});
        return negative(closed) ? kEof : 0u;
    });
    return 0;
}

// fclose(handle): closes and frees the handle; 0, or -1.
uint64_t FN_fclose__74208(PPCContext* ctx) {
    const uint32_t fh = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        if (flags(ctx, fh) & kFixed) {
            set_error(ctx, kErrRefused);
            return kEof;
        }
        const uint32_t r = routine(ctx, kClosenodelete, 0x74238, {fh});
        routine(ctx, kDeleteFH, 0x74244, {fh});
        return negative(r) ? kEof : 0u;
    });
    return 0;
}

// fflush(handle): writes out the pending bytes of a file opened for
// writing, or sends them to the debug channel; 0, or -1.
uint64_t FN_fflush__74538(PPCContext* ctx) {
    const uint32_t fh = ctx->r[3];
    in_frame(ctx, 16, [&](uint32_t) {
        const uint32_t pending = rd32(ctx, fh + kPending);
        if (!(flags(ctx, fh) & kOpen)) {
            if (!(flags(ctx, fh) & kDebug)) {
                set_error(ctx, kErrNotOpen);
                return kEof;
            }
            if (pending != 0) {
                routine(ctx, kDebugWrite, 0x74580, {rd32(ctx, fh + kBuffer), pending});
                wr32(ctx, fh + kPending, 0);
            }
            return 0u;
        }
        if (pending == 0) return 0u;
        const uint32_t mode = rd32(ctx, fh + kOpenMode);
        if (mode < 1 || mode > 6) return 0u;
        const uint32_t written = fs(ctx, kWriteRawFile, 0x745d4, {rd32(ctx, fh + kRawFile), rd32(ctx, fh + kBuffer), pending});
        wr32(ctx, fh + kPending, 0);
        if (negative(written)) {
            set_error(ctx, written);
            return kEof;
        }
        return 0u;
    });
    return 0;
}

// DebugWrite(bytes, count): the bytes to the debug channel as strings of at
// most 80 characters.
uint64_t FN_DebugWrite__744b8(PPCContext* ctx) {
    const uint32_t bytes = ctx->r[3], count = ctx->r[4];
    in_frame(ctx, 112, [&](uint32_t frame) {
        const uint32_t text = frame + 8;  // 81 bytes
        for (uint32_t offset = 0; offset != count;) {
            const uint32_t chunk = count - offset <= kDebugChunk - 1 ? count - offset : kDebugChunk;
            kernel(ctx, kMemMove, 0x744f0, {text, bytes + offset, chunk});
            wr8(ctx, text + chunk, 0);
            kernel(ctx, kDebugPutStr, 0x74504, {text});
            offset += chunk;
        }
        return 0u;
    });
    return 0;
}

// fgetc(handle): the pushed-back character, or the next byte of the file;
// -1 at the end (error word 0) or on failure.
uint64_t FN_fgetc__7478c(PPCContext* ctx) {
    const uint32_t fh = ctx->r[3];
    in_frame(ctx, 32, [&](uint32_t frame) {
        const uint32_t f = flags(ctx, fh);
        if (f & kUngot) {
            set_flags(ctx, fh, f & ~kUngot);
            return uint32_t(rd8(ctx, fh + kPushback));
        }
        if (!(f & kOpen)) {
            set_error(ctx, kErrNotOpen);
            return kEof;
        }
        const uint32_t slot = frame + 8;
        const uint32_t got = fs(ctx, kReadRawFile, 0x747e0, {rd32(ctx, fh + kRawFile), slot, 1});
        if (got == 1) {
            set_error(ctx, 0);
            return uint32_t(rd8(ctx, slot));
        }
        set_error(ctx, got);
        return kEof;
    });
    return 0;
}

// ungetc(c, handle): one character of push-back; c, or -1.
uint64_t FN_ungetc__76034(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], fh = ctx->r[4];
    if (c == kEof || (flags(ctx, fh) & kUngot)) {
        ctx->r[3] = kEof;
        return 0;
    }
    wr8(ctx, fh + kPushback, static_cast<uint8_t>(c));
    set_flags(ctx, fh, flags(ctx, fh) | kUngot);
    ctx->r[3] = c;
    return 0;
}

// feof(handle): 1 when the file's position is its size, 0 when not, -1 on
// failure; a debug stream is never at its end.
uint64_t FN_feof__746dc(PPCContext* ctx) {
    const uint32_t fh = ctx->r[3];
    in_frame(ctx, 64, [&](uint32_t frame) {
        set_error(ctx, 0);
        if (!(flags(ctx, fh) & kOpen)) {
            if (flags(ctx, fh) & kDebug) return 0u;
            set_error(ctx, kErrNotOpen);
            return kEof;
        }
        const uint32_t info = frame + 8;
        const uint32_t r = fs(ctx, kGetRawFileInfo, 0x74714, {rd32(ctx, fh + kRawFile), info, kInfoBytes});
        if (negative(r)) {
            set_error(ctx, r);
            return kEof;
        }
        return rd32(ctx, info + kInfoPosition) == rd32(ctx, info + kInfoSize) ? 1u : 0u;
    });
    return 0;
}

// fgets(buffer, n, handle): at most n characters up to and including a
// newline, then a 0; the buffer, or 0 once the file is at its end.
uint64_t FN_fgets__74628(PPCContext* ctx) {
    const uint32_t buffer = ctx->r[3], fh = ctx->r[5];
    int32_t n = static_cast<int32_t>(ctx->r[4]);
    in_frame(ctx, 32, [&](uint32_t) {
        wr8(ctx, buffer, 0);
        uint32_t p = buffer;
        // A negative count reads nothing, as a count of 0.
        while (n > 0) {
            if (routine(ctx, kFeof, 0x74664, {fh}) != 0) break;
            const uint32_t c = routine(ctx, game::libs::kFgetc, 0x74674, {fh});
            wr8(ctx, p++, static_cast<uint8_t>(c));
            wr8(ctx, p, 0);
            if ((c & 0xff) == 10) break;
            --n;
        }
        return routine(ctx, kFeof, 0x746b0, {fh}) == 0 ? buffer : 0u;
    });
    return 0;
}

// fputc(c, handle): one character into the buffer (flushed after a newline
// on a line-buffered handle, or when full) or straight out; 0, or -1. A
// buffer that stays full after a flush takes nothing more.
uint64_t FN_fputc__74ad4(PPCContext* ctx) {
    const uint32_t c = ctx->r[3], fh = ctx->r[4];
    in_frame(ctx, 32, [&](uint32_t frame) {
        const uint32_t buffer = rd32(ctx, fh + kBuffer);
        if (buffer == 0) {
            if (flags(ctx, fh) & kOpen) {
                const uint32_t byte = frame + 8;
                wr8(ctx, byte, static_cast<uint8_t>(c));
                const uint32_t written = fs(ctx, kWriteRawFile, 0x74b18, {rd32(ctx, fh + kRawFile), byte, 1});
                if (negative(written)) {
                    set_error(ctx, written);
                    return kEof;
                }
                return 0u;
            }
            if (flags(ctx, fh) & kDebug) {
                kernel(ctx, kDebugPutChar, 0x74b48, {c});
                return 0u;
            }
            set_error(ctx, kErrNotOpen);
            return kEof;
        }
        if (rd32(ctx, fh + kPending) >= rd32(ctx, fh + kBufferSize)) {
            if (negative(routine(ctx, kFflush, 0x74b70, {fh}))) return kEof;
            if (rd32(ctx, fh + kPending) >= rd32(ctx, fh + kBufferSize)) return kEof;
        }
        const uint32_t pending = rd32(ctx, fh + kPending);
        wr8(ctx, buffer + pending, static_cast<uint8_t>(c));
        wr32(ctx, fh + kPending, pending + 1);
        const bool newline = (flags(ctx, fh) & kLineBuf) && c == 10;
        if (newline || pending + 1 == rd32(ctx, fh + kBufferSize)) {
            if (negative(routine(ctx, kFflush, 0x74ba8, {fh}))) return kEof;
        }
        return 0u;
    });
    return 0;
}

// fprintf(handle, format, ...): the kernel's vcprintf with fputc and the
// handle as its character sink.
uint64_t FN_fprintf__74a38(PPCContext* ctx) {
    const uint32_t fh = ctx->r[3], format = ctx->r[4];
    const uint32_t record = va_entry_enter(ctx);
    kernel(ctx, kVcprintf, 0x74aa8, {format, kFputc, fh, record});
    frame_leave(ctx, kVaEntryFrame);
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN_CreateFH__743d8),   GAME_ROW(FN_DeleteFH__7447c), GAME_ROW(FN_FreeFHBuffer__74288),
    GAME_ROW(FN_SetFHBuffering__742dc), GAME_ROW(FN_fopen__749b0), GAME_ROW(FN_freopen__74840),
    GAME_ROW(FN_closenodelete__74160), GAME_ROW(FN_fclose__74208), GAME_ROW(FN_fflush__74538),
    GAME_ROW(FN_DebugWrite__744b8), GAME_ROW(FN_fgetc__7478c),  GAME_ROW(FN_ungetc__76034),
    GAME_ROW(FN_feof__746dc),       GAME_ROW(FN_fgets__74628),  GAME_ROW(FN_fputc__74ad4),
    GAME_ROW(FN_fprintf__74a38),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
