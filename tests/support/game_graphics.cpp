#include "support/game_graphics.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "game/game.h"
#include "support/utf_maker.h"

namespace tessel::testbed::game_graphics {
namespace {

using game::call;
using game::routine;

// Routines the art loading and the frame call.
constexpr uint32_t kMemAlloc = 0x1260ecu, kMsMyAlloc = 0x123a40u;
constexpr uint32_t kTEInit = 0x14b29cu, kLoadBitmap = 0x14da38u, kDrawBitmap = 0x14dc54u;
constexpr uint32_t kLoadSpriteMemcall = 0x14c128u, kPositionSprite = 0x14c0c4u, kDrawSprites = 0x14b798u;
constexpr uint32_t kLoadFontMemcall = 0x14e8a0u, kDrawText = 0x14e9f8u;
constexpr uint32_t kSetSrcToCurrentDest = 0x171d74u;

// Image constants: the bitmap layer's k0, bytes per pixel and split; the
// display's clear colour, alpha and Z clear; the 2D layer's degree scale,
// unit-matrix values and unit matrix; the swap's low-latency word.
struct FloatAt {
    uint32_t addr;
    float value;
};
constexpr FloatAt kFloats[] = {
    {0x14E790u, 0.0f},          {0x14E794u, 4.0f},  {0x14E798u, 2.0f},  {0x14E79Cu, 2147483648.0f},
    {0x14E7A0u, 1.0f},          {0x14E7A4u, 16.0f}, {0x1125B4u, 0.25f}, {0x1125B8u, 1.0f},
    {0x1125BCu, 0.0f},          {0x14D8C0u, 3.14159265f}, {0x14D8C4u, 180.0f}, {0x14D8C8u, 0.0f},
    {0x14D8CCu, 1.0f},
    // Sprites: texture origin and lower bound, upper bound, depth scale
    // (priority 128 gives W = 1), corner scale; fonts: the edge trim.
    {0x14C9FCu, 0.0f},          {0x14CA00u, 1000.0f}, {0x14CA04u, 1.0f / 128.0f}, {0x14CA08u, 0.5f},
    {0x14EC00u, 0.0f},
};
constexpr uint32_t kUnitMatrix = 0x180ff8u;
constexpr uint32_t kKeyCounter = 0x180ff0u;  // the next texture key; key 0 draws nothing
constexpr uint32_t kLowLatencySwap = 0x17cf08u;

// The destination-blend attribute table: which bits of which list word each
// attribute lands in. Attributes are the blender's fields, as the game's
// routines set them: 0 the user control word (blender and source read on or
// off), 9 the pixel discard, 23 the constant colour, 24 to 35 the two
// multipliers (each its input select, weight field, coefficient-pair bit,
// five-bit cut and two coefficients: 24 to 29 for A, 30 to 35 for B), 36
// and 37 the ALU's operation and shift, 47 to 51 the source read. So the
// bitmap list (A = the constant, the level, weighted by the source colour;
// the ALU passing A) copies its source scaled by the level; a sprite's
// button blend is source over; text after the overlay set-up with the
// highlight attributes takes the constant colour where its texels are
// opaque. Sprites and glyphs of this file's art switch the blender off in
// their own lists (attribute 0 = 0) and show their texels.
struct Attribute {
    uint32_t number, mask, shift, word;
};
constexpr uint32_t kDblTable = 0x171b04u;
constexpr uint32_t kSetDblAttribute = 0x1718f0u;
constexpr Attribute kAttributes[] = {
    {0, 0x7FFu, 0, 1},          // DBUSERCONTROL
    {9, 0x0Fu, 0, 2},           // DBDISCARDCONTROL
    {23, 0xFFFFFFu, 0, 16},     // DBCONSTCOLOR
    {36, 0xF8u, 3, 23},         // DBALUCNTL: operation
    {37, 0x07u, 0, 23},         // DBALUCNTL: shift
    {47, 0x3u, 0, 7},           // DBSRCCNTL: 32-bit source, no widening
    {48, 0xFFFFFFFFu, 0, 8},    // DBSRCBASEADDR
    {49, 0x7FFu, 0, 9},         // DBSRCXSTRIDE
    {50, 0x0FFF0000u, 16, 10},  // DBSRCOFFSET x
    {51, 0xFFFu, 0, 10},        // DBSRCOFFSET y
};
// The six attributes of one multiplier, numbered from first: in its control
// word the input select, the weight select with its inversion, the
// coefficients picked by the source's SSB and the input cut to five bits;
// then its two coefficients (for an SSB of 0 and of 1).
//
// Setting the input also resets its weight to the plain texture alpha (the
// input's field spans the weight select and its inversion), and the weight
// attribute, set after it, refines that. Every routine that sets both sets
// the input first, so their lists are as with separate fields; it matters
// to the fonts, whose highlight sets only A's input (the constant colour):
// drawn after the bitmap list, which left A weighted by the source colour,
// the text would otherwise read the frame with the source read off, which
// the interpreter refuses, and the high-score table shown after a name
// entry would lose its text. With the reset the fonts give A 0x40 wherever
// they draw.
struct Multiplier {
    uint32_t first, control, coefficient0;
};
constexpr Multiplier kMultipliers[] = {{24, 17, 18}, {30, 20, 21}};  // A: DBMULTACNTL, B: DBMULTBCNTL
std::vector<Attribute> multiplier_attributes(const Multiplier& m) {
    return {{m.first, 0xF2u, 6, m.control},           {m.first + 1, 0x32u, 1, m.control},
            {m.first + 2, 0x04u, 2, m.control},       {m.first + 3, 0x01u, 0, m.control},
            {m.first + 4, 0xFFFFFFu, 0, m.coefficient0}, {m.first + 5, 0xFFFFFFu, 0, m.coefficient0 + 1}};
}

// Messages of the display set-up and the bitmap loader, so that a failing
// step names itself.
struct Message {
    uint32_t addr;
    const char* text;
};
constexpr Message kMessages[] = {
    {0x1125C0u, "[fixture-game] display already set up\n"}, {0x1125F9u, "[fixture-game] bad buffer count\n"},
    {0x11263Cu, "[fixture-game] no graphics state\n"},       {0x11CD7Du, "[fixture-game] ring too small\n"},
    {0x14E7A8u, "[fixture-game] bitmap open %s\n"},           {0x14E7C1u, "[fixture-game] bitmap info %s %x\n"},
    {0x14E7EDu, "[fixture-game] bitmap item %s\n"},           {0x14E813u, "[fixture-game] bitmap buffer %s\n"},
    {0x14E836u, "[fixture-game] bitmap read %s\n"},           {0x14E84Fu, "[fixture-game] bitmap attach %s\n"},
    {0x14E886u, "[fixture-game] bitmap close\n"},
    {0x173E80u, "graphics"},  // the folio names of OpenGraphicsFolio and CloseGraphicsFolio
    {0x1732B8u, "graphics"},
};

// The raw image: 12 header bytes, then kBlocksW x kBlocksH RGB555 pixels in
// blocks of kBlockSide: red, green, blue over yellow, cyan, magenta. No
// pixel has its SSB bit.
constexpr uint16_t kBlockColours[6] = {0x7C00u, 0x03E0u, 0x001Fu, 0x7FE0u, 0x03FFu, 0x7C1Fu};
// The sprite: 32 x 32 texels in quadrants red, green over blue, white; the
// font sheet: four 16 x 16 cells, yellow, cyan, magenta, red, for the
// characters A to D. Every texel has its SSB bit.
constexpr uint16_t kSpriteColours[4] = {0xFC00u, 0x83E0u, 0x801Fu, 0xFFFFu};
constexpr uint16_t kGlyphColours[4] = {0xFFE0u, 0x83FFu, 0xFC1Fu, 0xFC00u};
constexpr uint32_t kCell = 16;

// Texts and tables in the image: file paths, the string, the font's range
// table (codes 65 to 68 are glyphs 0 to 3) and width table.
constexpr uint32_t kBlocksPath = 0x13b000u, kSpritePath = 0x13b020u, kFontPath = 0x13b040u, kString = 0x13b060u,
                   kRanges = 0x13b070u, kWidths = 0x13b080u;
constexpr const char* kString4 = "ABCD";

std::string texels(uint32_t w, uint32_t h, uint32_t cell, const uint16_t* colours, uint32_t cells_per_row) {
    std::string out;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint16_t c = colours[(y / cell) * cells_per_row + x / cell];
            out += static_cast<char>(c >> 8);
            out += static_cast<char>(c);
        }
    return out;
}

constexpr uint32_t kSpriteRecord = 144, kFontRecord = 5916, kSpriteDbl = 80;
constexpr uint32_t kSourceGap = 0x10000;
constexpr uint32_t kOffFrameX = 600;

}  // namespace

void plant_image(const std::function<void(uint32_t, uint8_t)>& poke, bool low_latency) {
    auto put32 = [&](uint32_t addr, uint32_t v) {
        for (uint32_t i = 0; i < 4; ++i) poke(addr + i, static_cast<uint8_t>(v >> (24 - 8 * i)));
    };
    auto put_string = [&](uint32_t addr, const char* s) {
        for (size_t i = 0;; ++i) {
            poke(addr + static_cast<uint32_t>(i), static_cast<uint8_t>(s[i]));
            if (!s[i]) break;
        }
    };
    for (const FloatAt& f : kFloats) put32(f.addr, std::bit_cast<uint32_t>(f.value));
    for (uint32_t i = 0; i < 9; ++i) put32(kUnitMatrix + 4 * i, std::bit_cast<uint32_t>(i % 4 == 0 ? 1.0f : 0.0f));
    put32(kLowLatencySwap, low_latency ? 1u : 0u);
    put32(kKeyCounter, 1);
    std::vector<Attribute> attributes(std::begin(kAttributes), std::end(kAttributes));
    for (const Multiplier& m : kMultipliers)
        for (const Attribute& a : multiplier_attributes(m)) attributes.push_back(a);
    for (const Attribute& a : attributes) {
        put32(kDblTable + 12 * a.number, a.mask);
        put32(kDblTable + 12 * a.number + 4, a.shift);
        put32(kDblTable + 12 * a.number + 8, a.word);
    }
    for (const auto& m : kMessages) put_string(m.addr, m.text);
    put_string(kBlocksPath, "/data/blocks.img");
    put_string(kSpritePath, "/data/sprite.utf");
    put_string(kFontPath, "/data/font.utf");
    put_string(kString, kString4);
    const uint8_t ranges[] = {64, 4, 255, 0};
    for (uint32_t i = 0; i < sizeof ranges; ++i) poke(kRanges + i, ranges[i]);
    for (uint32_t i = 0; i < 4; ++i) poke(kWidths + i, kCell);
}

std::vector<DataFile> data_files() {
    using namespace utf_maker;
    return {
        {"data/blocks.img", std::string(12, '\0') + texels(kBlocksW, kBlocksH, kBlockSide, kBlockColours, 3)},
        {"data/sprite.utf", form(m2tx(kSpriteSide, kSpriteSide, 1) +
                                 m2td_texels(texels(kSpriteSide, kSpriteSide, kSpriteSide / 2, kSpriteColours, 2)))},
        {"data/font.utf", form(m2tx(4 * kCell, kCell, 1) + m2td_texels(texels(4 * kCell, kCell, kCell, kGlyphColours, 4)))},
    };
}

Art load_art(PPCContext* ctx) {
    Art art;
    // The renderer takes a blend source that starts within 2 KB of a frame
    // buffer for that frame buffer: a gap keeps the bitmap's source window
    // (which starts before its pixels) clear of the last display bitmap.
    routine(ctx, kMemAlloc, 0x2fa68u, {kSourceGap});
    art.bitmap = art.bitmap_rc = routine(ctx, kLoadBitmap, 0x2fa70u, {kBlocksPath, kBlocksW, kBlocksH, 1, 0});
    art.sprite = routine(ctx, kMemAlloc, 0x2fa80u, {kSpriteRecord});
    art.font = routine(ctx, kMemAlloc, 0x2fa90u, {kFontRecord});
    art.sprite_rc = routine(ctx, kLoadSpriteMemcall, 0x2faa0u, {art.sprite, kSpritePath, 0, kMsMyAlloc});
    ctx->f[1] = static_cast<float>(kSpriteX);
    ctx->f[2] = static_cast<float>(kSpriteY);
    routine(ctx, kPositionSprite, 0x2fab0u, {art.sprite});
    art.font_rc = routine(ctx, kLoadFontMemcall, 0x2fac0u,
                          {art.font, kFontPath, kCell, kCell, 4, kRanges, kWidths, kMsMyAlloc});
    // Sprites and glyphs are drawn with the blender off: their own lists
    // switch it off again after a bitmap has switched it on.
    routine(ctx, kSetDblAttribute, 0x2fad0u, {art.sprite + kSpriteDbl, 0, 0});
    routine(ctx, kSetDblAttribute, 0x2fae0u, {art.font + kSpriteDbl, 0, 0});
    return art;
}

void draw_2d(PPCContext* ctx, uint32_t gs, const Art& art, uint32_t bitmap_draws) {
    routine(ctx, kTEInit, 0x2fb10u, {gs});
    // Extra draws land beyond the frame's right edge: they cost list words,
    // not pixels.
    for (uint32_t i = 1; i < bitmap_draws; ++i) {
        ctx->f[1] = static_cast<float>(kOffFrameX);
        ctx->f[2] = static_cast<float>(kBlocksY);
        routine(ctx, kDrawBitmap, 0x2fb18u, {gs, art.bitmap, 0});
    }
    ctx->f[1] = static_cast<float>(kBlocksX);
    ctx->f[2] = static_cast<float>(kBlocksY);
    routine(ctx, kDrawBitmap, 0x2fb20u, {gs, art.bitmap, 0});
    // Sprites and text blend against the frame being drawn.
    routine(ctx, kSetSrcToCurrentDest, 0x2fb30u, {gs});
    routine(ctx, kDrawSprites, 0x2fb40u, {gs, art.sprite});
    ctx->f[1] = static_cast<float>(kTextX);
    ctx->f[2] = static_cast<float>(kTextY);
    routine(ctx, kDrawText, 0x2fb50u, {gs, art.font, kString});
}

void draw_marker(PPCContext* ctx, uint32_t gs, const Art& art, uint32_t frame, uint32_t pad, uint32_t text) {
    auto row = [&](uint32_t bits, uint32_t count, uint32_t at, uint32_t y, uint32_t site) {
        for (uint32_t i = 0; i < count; ++i) wr8(ctx, at + i, (bits >> i) & 1u ? 'A' : 'B');
        wr8(ctx, at + count, 0);
        ctx->f[1] = static_cast<float>(kMarkerX);
        ctx->f[2] = static_cast<float>(y);
        routine(ctx, kDrawText, site, {gs, art.font, at});
    };
    row(frame, kFrameBits, text, kFrameRowY, 0x2fb58u);
    row(pad, kPadBits, text + kFrameBits + 1, kPadRowY, 0x2fb5cu);
}

bool read_marker(const std::string& rgb, uint32_t* frame, uint32_t* pad) {
    constexpr size_t kWidth = 640, kLeft = 32, kTop = 24;
    if (rgb.size() != kWidth * 480 * 3) return false;
    // The centre of glyph i of a row: yellow has red, cyan has none; both
    // have green.
    auto bit = [&](uint32_t i, uint32_t y, uint32_t* out) {
        const size_t x = kLeft + kMarkerX + kMarkerGlyph * i + kMarkerGlyph / 2;
        const size_t at = ((kTop + y + kMarkerGlyph / 2) * kWidth + x) * 3;
        const auto red = static_cast<uint8_t>(rgb[at]), green = static_cast<uint8_t>(rgb[at + 1]),
                   blue = static_cast<uint8_t>(rgb[at + 2]);
        if (green < 128 || (red < 128) == (blue < 128)) return false;
        *out |= (red >= 128 ? 1u : 0u) << i;
        return true;
    };
    uint32_t f = 0, p = 0;
    for (uint32_t i = 0; i < kFrameBits; ++i)
        if (!bit(i, kFrameRowY, &f)) return false;
    for (uint32_t i = 0; i < kPadBits; ++i)
        if (!bit(i, kPadRowY, &p)) return false;
    *frame = f;
    *pad = p;
    return true;
}

namespace {

// The filesystem folio's raw-file calls of a build, served from *file (the
// file the build opens next); the name the build opens it by, in guest
// memory outside the build.
constexpr uint32_t kServedName = 0x3f0000u;
void serve_file(TranslatedBed& bed, const std::string* const& file) {
    constexpr uint32_t kFsFolio = 4, kOpenRawFile = 35, kCloseRawFile = 36, kReadRawFile = 37, kGetRawFileInfo = 40;
    constexpr uint32_t kHandle = 0x51;
    TestGuest& g = bed.guest();
    g.poke_string(kServedName, "art.utf");
    bed.selector(kFsFolio, kOpenRawFile, [&g](PPCContext* c) {
        g.poke32(static_cast<uint32_t>(c->r[3]), kHandle);
        return 0u;
    });
    bed.selector(kFsFolio, kGetRawFileInfo, [&g, &file](PPCContext* c) {
        g.poke32(static_cast<uint32_t>(c->r[4]) + 8, static_cast<uint32_t>(file->size()));
        return 0u;
    });
    bed.selector(kFsFolio, kReadRawFile, [&g, &file](PPCContext* c) {
        const uint32_t to = static_cast<uint32_t>(c->r[4]);
        const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(c->r[5]), static_cast<uint32_t>(file->size()));
        for (uint32_t i = 0; i < n; ++i) g.poke8(to + i, static_cast<uint8_t>((*file)[i]));
        return n;
    });
    bed.selector(kFsFolio, kCloseRawFile, [](PPCContext*) { return 0u; });
}

}  // namespace

RelocatableBlock loaded_sprites(const std::vector<SpriteSpec>& sprites) {
    return build_relocatable([&](TranslatedBed& bed, uint32_t allocator) {
        TestGuest& g = bed.guest();
        plant_image([&g](uint32_t a, uint8_t b) { g.poke8(a, b); }, false);
        const std::string* utf = nullptr;
        serve_file(bed, utf);
        const uint32_t first = bed.call(allocator, {kSpriteRecord * static_cast<uint32_t>(sprites.size()), 0});
        for (size_t i = 0; i < sprites.size(); ++i) {
            const SpriteSpec& spec = sprites[i];
            const uint32_t s = first + kSpriteRecord * static_cast<uint32_t>(i);
            utf = &spec.utf;
            g.poke32(kKeyCounter, spec.key);
            bed.call(kLoadSpriteMemcall, {s, kServedName, 0, allocator});
            bed.call(kSetDblAttribute, {s + kSpriteDbl, 0, 0});
            if (spec.placed) bed.call(kPositionSprite, {s}, {spec.x, spec.y});
        }
    });
}

RelocatableBlock loaded_font(const FontSpec& font) {
    return build_relocatable([&](TranslatedBed& bed, uint32_t allocator) {
        TestGuest& g = bed.guest();
        plant_image([&g](uint32_t a, uint8_t b) { g.poke8(a, b); }, false);
        const std::string* utf = &font.utf;
        serve_file(bed, utf);
        const uint32_t record = bed.call(allocator, {kFontRecord, 0});
        const uint32_t ranges = bed.call(allocator, {static_cast<uint32_t>(font.ranges.size()), 0});
        const uint32_t widths = bed.call(allocator, {static_cast<uint32_t>(font.widths.size()), 0});
        for (size_t i = 0; i < font.ranges.size(); ++i) g.poke8(ranges + static_cast<uint32_t>(i), font.ranges[i]);
        for (size_t i = 0; i < font.widths.size(); ++i) g.poke8(widths + static_cast<uint32_t>(i), font.widths[i]);
        g.poke32(kKeyCounter, font.key);
        bed.call(kLoadFontMemcall,
                 {record, kServedName, font.cell_w, font.cell_h, font.cells_per_row, ranges, widths, allocator});
        bed.call(kSetDblAttribute, {record + kSpriteDbl, 0, 0});
    });
}

}  // namespace tessel::testbed::game_graphics
