// Formatted input: fscanf over a file handle and sscanf over a string, both
// driving one engine that pulls characters through a get/unget pair of
// guest functions. The engine's dialect is its own: '+' is no sign, a
// field without digits stores 0 and counts, a float field without
// characters or with 'l'/'L' and a destination ends the call with -1, and
// a call that assigned nothing returns -1. The engine finds its conversion
// handlers and float states through two tables of the game image.
#include "game/libs/libs.h"
#include "game/libs/va_frame.h"

namespace tessel::game {
namespace {

using libs::kMemSet, libs::kVaArg;
using libs::kClassSpace, libs::kClassDigit;
constexpr uint32_t kEnd = 0xffffffffu;  // -1: end of input, and the failed call
constexpr int32_t kNoWidth = -1, kUnbounded = 0x7fffffff;

// Conversion handlers named by the table at 0x174F2C (121 words, indexed by
// the conversion character), and the float collection states named by the
// table at 0x1751A8 (7 words).
constexpr uint32_t kConversionTable = 0x174F2Cu, kLastConversion = 120;
constexpr uint32_t kOnEnd = 0x175778u, kOnChar = 0x175110u, kOnInteger = 0x1752E8u, kOnFloat = 0x175160u,
                   kOnCount = 0x1752ACu, kOnString = 0x1754D4u, kOnScanset = 0x175554u,
                   kOnUnsupported = 0x17575Cu;
constexpr uint32_t kFloatStates = 0x1751A8u, kFloatDone = 7;
constexpr uint32_t kStateSign = 0x1751C4u, kStateDigits = 0x1751DCu, kStatePoint = 0x1751F8u,
                   kStateExponent = 0x175208u;

constexpr uint32_t kEngine = kTextBase + 0x74cc4u, kStrtof = kTextBase + 0x75ab0u;
constexpr uint32_t kUngetc = kTextBase + 0x76034u;
constexpr uint32_t kScanfGetC = kTextBase + 0x75920u, kScanfUngetC = kTextBase + 0x75948u;

// The engine's frame: float text at +8 (32 bytes), scanset bitmap at +40.
constexpr uint32_t kEngineFrame = 144, kFloatText = 8, kFloatTextMax = 31, kBitmap = 40, kBitmapBytes = 32;
// sscanf's cursor word in its entry frame.
constexpr uint32_t kCursorWord = 116;

// One scan: the character source, the lookahead and the counters.
struct Scan {
    PPCContext* ctx;
    uint32_t get, unget, stream;
    uint32_t la = kEnd;       // the character read ahead, or -1
    uint32_t read = 0;        // calls of get
    uint32_t assigned = 0;    // conversions that stored a value
    uint32_t fmt = 0;         // format cursor
    uint32_t frame = 0;

    void next() {
        ctx->r[3] = stream;
        call(ctx, get, 0x74d10);
        la = ctx->r[3];
        ++read;
    }
    void push_back() {
        if (la == kEnd) return;
        ctx->r[3] = la;
        ctx->r[4] = stream;
        call(ctx, unget, 0x75790);
    }
    uint32_t char_class(uint32_t c) const { return libs::char_class(ctx, c); }
    bool space(uint32_t c) const { return c != kEnd && (char_class(c) & kClassSpace) != 0; }
    bool digit(uint32_t c) const { return c != kEnd && (char_class(c) & kClassDigit) != 0; }
    uint8_t at(uint32_t offset = 0) const { return rd8(ctx, fmt + offset); }
    void skip_input_space() {
        while (space(la)) next();
    }
    // Takes the lookahead into dest (when there is one) and reads on.
    void take(uint32_t& dest, int32_t& width) {
        if (dest != 0) wr8(ctx, dest++, static_cast<uint8_t>(la));
        next();
        --width;
    }
    // The result of a scan that ends normally: the lookahead handed back.
    uint32_t finish() {
        push_back();
        return assigned != 0 ? assigned : kEnd;
    }
};

// What a handler tells the directive loop.
enum class Step { Go, Fail, Foreign };

Step characters(Scan& s, uint32_t dest, int32_t width) {
    // An explicit width of 0 takes one character, as no width does.
    if (width <= 0) width = 1;
    const bool store = dest != 0;
    do s.take(dest, width);
    while (width != 0 && s.la != kEnd);
    if (store) ++s.assigned;
    return Step::Go;
}

Step string(Scan& s, uint32_t dest, int32_t width) {
    if (width == kNoWidth) width = kUnbounded;
    const bool store = dest != 0;
    while (width != 0 && s.la != kEnd && !s.space(s.la)) s.take(dest, width);
    if (store) {
        wr8(s.ctx, dest, 0);
        ++s.assigned;
    }
    return Step::Go;
}

Step scanset(Scan& s, uint32_t dest, int32_t width) {
    PPCContext* ctx = s.ctx;
    const uint32_t bitmap = s.frame + kBitmap;
    ++s.fmt;  // past '['
    const bool negated = s.at() == '^';
    if (negated) ++s.fmt;
    ctx->r[3] = bitmap;
    ctx->r[4] = negated ? 0xff : 0;
    ctx->r[5] = kBitmapBytes;
    selector_call(ctx, 1, kMemSet, 0x755a0);
    auto mark = [&](uint32_t c) {
        const uint32_t byte = bitmap + c / 8, bit = 1u << (c % 8);
        wr8(ctx, byte, static_cast<uint8_t>(negated ? rd8(ctx, byte) & ~bit : rd8(ctx, byte) | bit));
    };
    if (s.at() != 0) {
        for (;;) {
            const uint32_t member = s.at();
            mark(member);
            ++s.fmt;
            if (s.at() == '-' && s.at(1) != ']' && s.at(1) != 0) {
                ++s.fmt;
                const uint32_t last = s.at();
                for (uint32_t c = member; member <= last && c <= last; ++c) mark(c);
                ++s.fmt;
            }
            if (s.at() == ']' || s.at() == 0) break;
        }
    }
    auto member = [&](uint32_t c) { return (rd8(ctx, bitmap + c / 8) >> (c % 8)) & 1u; };
    if (width == kNoWidth) width = kUnbounded;
    const bool store = dest != 0;
    while (width != 0 && s.la != kEnd && member(s.la)) s.take(dest, width);
    if (store) {
        wr8(ctx, dest, 0);
        ++s.assigned;
    }
    return Step::Go;
}

Step integer(Scan& s, uint32_t dest, int32_t width, uint32_t size, uint32_t conversion) {
    if (width == kNoWidth) width = kUnbounded;
    uint32_t value = 0;
    bool negative = false;
    uint32_t none = 0;  // consumed characters go nowhere
    if (width != 0) {
        if (s.la == '-') {
            negative = true;
            s.take(none, width);
        }
        uint32_t base = 10;
        if (conversion == 'o') {
            base = 8;
        } else if (conversion == 'x' || conversion == 'X' || conversion == 'p') {
            base = 16;
            if (s.la == '0') {
                s.take(none, width);
                if (width != 0 && (s.la == 'x' || s.la == 'X')) s.take(none, width);
            }
        } else if (conversion == 'i' && s.la == '0') {
            s.take(none, width);
            base = 8;
            if (width != 0 && (s.la == 'x' || s.la == 'X')) {
                s.take(none, width);
                base = 16;
            }
        }
        while (width != 0 && s.la != kEnd) {
            uint32_t d;
            if (s.digit(s.la))
                d = s.la - 48;
            else if (s.la >= 'a' && s.la <= 'f')
                d = s.la - 87;
            else if (s.la >= 'A' && s.la <= 'F')
                d = s.la - 55;
            else
                break;
            if (d >= base) break;
            value = value * base + d;
            s.take(none, width);
        }
    }
    if (negative) value = 0u - value;
    if (dest != 0) {
        if (size == 1)
            wr16(s.ctx, dest, static_cast<uint16_t>(value));
        else
            wr32(s.ctx, dest, value);
        ++s.assigned;
    }
    return Step::Go;
}

Step floating(Scan& s, uint32_t dest, int32_t width, uint32_t size) {
    PPCContext* ctx = s.ctx;
    if (width == kNoWidth) width = kUnbounded;
    const uint32_t text = s.frame + kFloatText;
    uint32_t length = 0;
    auto take = [&] {
        wr8(ctx, text + length++, static_cast<uint8_t>(s.la));
        s.next();
        --width;
    };
    for (uint32_t state = 0; width != 0 && length < kFloatTextMax && state < kFloatDone;) {
        const uint32_t handler = rd32(ctx, kFloatStates + 4 * state);
        if (handler == kStateSign) {
            ++state;
            if (s.la == '+' || s.la == '-') take();
        } else if (handler == kStateDigits) {
            if (s.digit(s.la))
                take();
            else
                ++state;
        } else if (handler == kStatePoint) {
            ++state;
            if (s.la == '.') take();
        } else if (handler == kStateExponent) {
            if (s.la != 'e' && s.la != 'E') break;
            ++state;
            take();
        } else {
            RECOMP_INDIRECT_FROM(ctx, handler);
            return Step::Foreign;
        }
    }
    wr8(ctx, text + length, 0);
    if (length == 0) return Step::Fail;
    if (dest == 0) return Step::Go;
    if (size == 2 || size == 3) return Step::Fail;
    ctx->r[3] = text;
    ctx->r[4] = 0;
    call(ctx, kStrtof, 0x75248);
    wr_f32(ctx, dest, ctx->f[1]);
    ++s.assigned;
    return Step::Go;
}

// One conversion directive at the cursor (just past '%') and its
// handler. Returns Go to carry on, Fail for an immediate -1, Foreign when
// control went to code of the table's choosing.
Step conversion(Scan& s, uint32_t record) {
    PPCContext* ctx = s.ctx;
    uint32_t dest = 0;
    if (s.at() == '*') {
        ++s.fmt;
    } else {
        ctx->r[3] = record;
        ctx->r[4] = 1;
        const uint32_t word = selector_call(ctx, 1, kVaArg, 0x74e1c);
        dest = word != 0 ? rd32(ctx, word) : 0;
    }
    int32_t width = kNoWidth;
    if (s.digit(s.at())) {
        width = 0;
        while (s.digit(s.at())) {
            width = static_cast<int32_t>(static_cast<uint32_t>(width) * 10 + (s.at() - '0'));
            ++s.fmt;
        }
    }
    uint32_t size = 0;
    if (s.at() == 'h')
        size = 1;
    else if (s.at() == 'l')
        size = 2;
    else if (s.at() == 'L')
        size = 3;
    if (size != 0) ++s.fmt;
    const uint32_t c = s.at();
    if (c != 'c' && c != 'n' && c != '[' && c != 0) {
        s.skip_input_space();
        if (s.la == kEnd) return Step::Go;  // the loop ends on the lookahead
    }
    const uint32_t handler = c > kLastConversion ? kOnUnsupported : rd32(ctx, kConversionTable + 4 * c);
    switch (handler) {
        case kOnEnd: return Step::Go;
        case kOnChar: return characters(s, dest, width);
        case kOnString: return string(s, dest, width);
        case kOnScanset: return scanset(s, dest, width);
        case kOnInteger: return integer(s, dest, width, size, c);
        case kOnFloat: return floating(s, dest, width, size);
        case kOnCount:
            if (dest != 0) {
                if (size == 1)
                    wr16(ctx, dest, static_cast<uint16_t>(s.read - 1));
                else
                    wr32(ctx, dest, s.read - 1);
            }
            return Step::Go;
        case kOnUnsupported:
            s.push_back();
            s.la = kEnd;
            return Step::Go;
        default:
            RECOMP_INDIRECT_FROM(ctx, handler);
            return Step::Foreign;
    }
}

// The directive loop; r3 of the scan.
uint32_t scan(Scan& s, uint32_t record) {
    s.next();
    if (s.la == kEnd) return kEnd;
    for (;;) {
        uint32_t c = s.at();
        if (c == 0) return s.finish();
        if (s.space(c)) {
            s.skip_input_space();
            while (s.space(s.at())) ++s.fmt;
            if (s.la == kEnd) return s.finish();
            if (s.at() == 0) return s.finish();
            c = s.at();
        }
        if (c != '%' || s.at(1) == '%') {
            // An ordinary character, or "%%" for one '%'.
            if (s.la != c) return s.finish();
            s.next();
            s.fmt += c == '%' ? 2 : 1;
            if (s.la == kEnd) return s.finish();
            continue;
        }
        ++s.fmt;  // past '%'
        if (s.at() == 0) {
            if (s.la == kEnd) return s.finish();
            continue;
        }
        const Step step = conversion(s, record);
        if (step == Step::Fail) return kEnd;
        if (step == Step::Foreign) return s.ctx->r[3];
        if (s.at() != 0) ++s.fmt;
        if (s.la == kEnd) return s.finish();
    }
}

// The entry points' shared part: the engine on the record with a source.
void run_engine(PPCContext* ctx, uint32_t format, uint32_t record, uint32_t get, uint32_t unget, uint32_t stream,
                uint32_t site) {
    ctx->r[3] = format;
    ctx->r[4] = record;
    ctx->r[5] = get;
    ctx->r[6] = unget;
    ctx->r[7] = stream;
    call(ctx, kEngine, site);
}

}  // namespace
}  // namespace tessel::game

using namespace tessel;
using namespace tessel::game;

extern "C" {

// __vfscanf(format, record, get, unget, stream): the assignment count, or -1.
uint64_t FN___vfscanf__74cc4(PPCContext* ctx) {
    Scan s{ctx, ctx->r[5], ctx->r[6], ctx->r[7]};
    s.fmt = ctx->r[3];
    const uint32_t record = ctx->r[4];
    frame_enter(ctx, kEngineFrame);
    s.frame = ctx->r[1];
    const uint32_t result = scan(s, record);
    ctx->r[3] = result;
    frame_leave(ctx, kEngineFrame);
    return 0;
}

// fscanf(handle, format, ...): the engine over fgetc and ungetc.
uint64_t FN_fscanf__74c20(PPCContext* ctx) {
    const uint32_t fh = ctx->r[3], format = ctx->r[4];
    const uint32_t record = va_entry_enter(ctx);
    run_engine(ctx, format, record, game::libs::kFgetc, kUngetc, fh, 0x74ca8);
    frame_leave(ctx, kVaEntryFrame);
    return 0;
}

// sscanf(string, format, ...): the engine over a cursor into the string.
uint64_t FN_sscanf__7595c(PPCContext* ctx) {
    const uint32_t text = ctx->r[3], format = ctx->r[4];
    const uint32_t record = va_entry_enter(ctx);
    const uint32_t cursor = ctx->r[1] + kCursorWord;
    wr32(ctx, cursor, text);
    run_engine(ctx, format, record, kScanfGetC, kScanfUngetC, cursor, 0x759ec);
    frame_leave(ctx, kVaEntryFrame);
    return 0;
}

// ScanfGetC(cursor word): the byte at the cursor, moving on; -1 at the NUL.
uint64_t FN_ScanfGetC__75920(PPCContext* ctx) {
    const uint32_t cursor = ctx->r[3];
    const uint32_t p = rd32(ctx, cursor);
    const uint32_t c = rd8(ctx, p);
    if (c != 0) wr32(ctx, cursor, p + 1);
    ctx->r[3] = c != 0 ? c : kEnd;
    return 0;
}

// ScanfUngetC(c, cursor word): the cursor back by one, whatever c is.
uint64_t FN_ScanfUngetC__75948(PPCContext* ctx) {
    const uint32_t cursor = ctx->r[4];
    wr32(ctx, cursor, rd32(ctx, cursor) - 1);
    ctx->r[3] = 0;
    return 0;
}

}  // extern "C"

namespace {
const tessel::NamedRow kRows[] = {
    GAME_ROW(FN___vfscanf__74cc4), GAME_ROW(FN_fscanf__74c20),     GAME_ROW(FN_sscanf__7595c),
    GAME_ROW(FN_ScanfGetC__75920), GAME_ROW(FN_ScanfUngetC__75948),
};
const tessel::TranslatedRows kUnit(tessel::kModuleGame, kRows, std::size(kRows));
}  // namespace
