// A small scene for the game's own translated 2D graphics code: the image
// data its routines read (constants, the destination-blend attribute table,
// texts), a data set of three files (a raw image of coloured blocks, a UTF
// sprite, a UTF font sheet whose glyph cells differ in colour), the art
// loading, the 2D part of a frame and the frame's marker. Shared by the
// fixture program's draw mode, the readers of its captures and the
// frame-path benchmark.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/ppc_context.h"
#include "support/relocatable_build.h"

namespace tessel::testbed::game_graphics {

// Where the drawn things land on the 576 x 432 frame: the bitmap of 32 x 32
// blocks (red, green, blue over yellow, cyan, magenta) from (kBlocksX,
// kBlocksY); the sprite (32 x 32 texels in quadrants red, green over blue,
// white) centred on (kSpriteX, kSpriteY); the string "ABCD" of 16 x 16 glyphs
// (yellow, cyan, magenta, red) from (kTextX, kTextY).
constexpr uint32_t kBlocksX = 40, kBlocksY = 30, kBlocksW = 96, kBlocksH = 64, kBlockSide = 32;
constexpr uint32_t kSpriteSide = 32, kSpriteX = 300, kSpriteY = 100, kTextX = 100, kTextY = 200;

// Plants every byte of image data the routines read through poke(address,
// byte); low_latency sets the display's low-latency swap word.
void plant_image(const std::function<void(uint32_t, uint8_t)>& poke, bool low_latency);

// The data set's files, by their path below the game folder.
struct DataFile {
    const char* path;
    std::string bytes;
};
std::vector<DataFile> data_files();

// The loaded art, with the results of the loads (0 = loaded).
struct Art {
    uint32_t bitmap = 0, sprite = 0, font = 0;
    uint32_t bitmap_rc = 0, sprite_rc = 0, font_rc = 0;
    bool ok() const { return static_cast<int32_t>(bitmap_rc) >= 0 && sprite_rc == 0 && font_rc == 0; }
};
// Loads the art as the state driver does, from the current memory zone.
Art load_art(PPCContext* ctx);

// The 2D part of a frame into the GState's list: the engine's set-up, the
// bitmap (bitmap_draws - 1 times beyond the frame's right edge first), the
// frame as the blend source, the sprite and the string.
void draw_2d(PPCContext* ctx, uint32_t gs, const Art& art, uint32_t bitmap_draws);

// The frame's marker: two strings of the font's 16 x 16 glyphs from
// kMarkerX, the frame number's 16 bits (lowest first) at kFrameRowY and the
// pad word's 32 bits at kPadRowY; "A" (yellow) for a set bit, "B" (cyan)
// for a clear one. It makes every frame tell which guest frame and which
// input it shows. The strings are written at text (50 bytes of guest memory).
constexpr uint32_t kMarkerX = 32, kFrameRowY = 340, kPadRowY = 370, kMarkerGlyph = 16;
constexpr uint32_t kFrameBits = 16, kPadBits = 32;
void draw_marker(PPCContext* ctx, uint32_t gs, const Art& art, uint32_t frame, uint32_t pad, uint32_t text);

// Sprite records (144 bytes each, back to back) as the game's sprite loader
// leaves them, each loaded from its UTF texture file and then given the
// blender off as the art loading does, with its texture key (distinct per
// texture: sprites of one key share one loaded texture) and, where asked,
// placed centred on (x, y): a block for a memory image, the records at its
// start and what they point to after them.
struct SpriteSpec {
    std::string utf;
    uint32_t key = 0;
    bool placed = false;
    float x = 0, y = 0;
};
RelocatableBlock loaded_sprites(const std::vector<SpriteSpec>& sprites);

// A font record (5,916 bytes) as the game's font loader leaves it, its
// sheet loaded from the UTF texture file utf (cells of cell_w x cell_h,
// cells_per_row to a row) with the texture key key, then given the blender
// off as the art loading does; its range table ((skip, count) pairs, the
// end pair included) and width table (a byte per glyph) follow it in the
// block.
struct FontSpec {
    std::string utf;
    uint32_t key = 0;
    uint32_t cell_w = 16, cell_h = 16, cells_per_row = 16;
    std::vector<uint8_t> ranges, widths;
};
RelocatableBlock loaded_font(const FontSpec& font);

// A marker read back from a 640 x 480 RGB capture (the 576 x 432 frame 32
// pixels in and 24 down): false when a square shows neither glyph.
bool read_marker(const std::string& rgb, uint32_t* frame, uint32_t* pad);

}  // namespace tessel::testbed::game_graphics
