#include "game/game_image.h"

#include <cstddef>

#include "game/game.h"
#include "game/game_image_settings.inc"

namespace tessel::game {
namespace {

// The text lies at game.h's kTextBase, kTextSize bytes from this file offset.
constexpr uint32_t kTextFileOffset = 0x370u;
// The data and the bss start at game.h's kDataBase and kBssBase.
constexpr uint32_t kDataSize = 0xb228u, kDataFileOffset = 0x763e0u;
constexpr uint32_t kBssSize = 0x9ef8u;

// Each list ends in a placeholder row that the count leaves out.
constexpr GuestImageFixup kTextFixups[] = {TESSEL_GAME_TEXT_FIXUP_ROWS{0, 0}};
constexpr GuestImageFixup kDataFixups[] = {TESSEL_GAME_DATA_FIXUP_ROWS{0, 0}};
constexpr uint32_t kTextFixupCount = TESSEL_GAME_TEXT_FIXUP_COUNT;
constexpr uint32_t kDataFixupCount = TESSEL_GAME_DATA_FIXUP_COUNT;

// What every row of a list must satisfy: offsets ascending strictly in steps
// of whole words inside the section, values inside [lo, hi).
constexpr bool rows_valid(const GuestImageFixup* rows, uint32_t count, uint32_t section_size, uint32_t lo,
                          uint32_t hi) {
    for (uint32_t i = 0; i < count; ++i) {
        const GuestImageFixup& r = rows[i];
        if (r.offset % 4 != 0 || r.offset > section_size - 4) return false;
        if (i > 0 && r.offset <= rows[i - 1].offset) return false;
        if (r.value < lo || r.value >= hi) return false;
    }
    return true;
}

constexpr bool starts_with(const GuestImageFixup* rows, uint32_t count, const GuestImageFixup* first, uint32_t n) {
    if (count < n) return false;
    for (uint32_t i = 0; i < n; ++i)
        if (rows[i].offset != first[i].offset || rows[i].value != first[i].value) return false;
    return true;
}

// The image's lists: switch-table entries into the text, and code, data and
// bss addresses in the data, with their known first rows.
constexpr GuestImageFixup kTextFirst[] = {
    {0x7144, 0x1071f8}, {0x7148, 0x107208}, {0x714c, 0x107218}, {0x7150, 0x107228}, {0x7154, 0x1072c4}};
constexpr GuestImageFixup kDataFirst[] = {{0x0, 0x17654c}, {0x4, 0x17654c}, {0x8, 0x17654c}, {0xc, 0x176d64}};
constexpr bool kFixupsGiven = kTextFixupCount + kDataFixupCount != 0;
static_assert(!kFixupsGiven || (kTextFixupCount == 561 && kDataFixupCount == 474),
              "the game's fix-up file must hold 561 text rows and 474 data rows");
static_assert(rows_valid(kTextFixups, kTextFixupCount, kTextSize, kTextBase, kTextBase + kTextSize),
              "a text fix-up row lies outside the text or points outside it");
static_assert(rows_valid(kDataFixups, kDataFixupCount, kDataSize, kTextBase, kBssBase + kBssSize),
              "a data fix-up row lies outside the data or points outside the image");
static_assert(!kFixupsGiven || (starts_with(kTextFixups, kTextFixupCount, kTextFirst, 5) &&
                                starts_with(kDataFixups, kDataFixupCount, kDataFirst, 4)),
              "the fix-up file does not belong to this game image");

const GuestImageDescriptor kImage = {
    "driving/game",
    "driving/game",
    kTextBase,
    kTextSize,
    kTextFileOffset,
    kDataBase,
    kDataSize,
    kDataFileOffset,
    kBssBase,
    kBssSize,
    TESSEL_GAME_IMAGE_SIZE_VALUE,
    TESSEL_GAME_IMAGE_SHA256_VALUE,
    kTextFixupCount,
    kTextFixups,
    kDataFixupCount,
    kDataFixups,
    TESSEL_GAME_IMAGE_UNSET,
};

}  // namespace

const GuestImageDescriptor& image_descriptor() { return kImage; }

}  // namespace tessel::game
