// The shooter's image descriptor: where its sections lie in the file and in
// guest memory, its fix-ups, and the size and digest this build was
// configured with (cmake/shooter_image.cmake).
#include <cstddef>

#include "guests/shooter/shooter.h"
#include "guests/shooter_image_settings.inc"

namespace tessel::shooter {
namespace {

constexpr uint32_t kTextFileOffset = 0x370u;
constexpr uint32_t kDataFileOffset = 0x12760u;

// The jump tables of the tick engine's two switches and the word inside the
// IFF exit handler, turned into absolute guest addresses.
constexpr GuestImageFixup kTextFixups[] = {
    {0xb824, 0x2cbc34}, {0xb828, 0x2cb880}, {0xb82c, 0x2cb8a0}, {0xb830, 0x2cb8f0}, {0xb834, 0x2cb8f8},
    {0xb838, 0x2cb944}, {0xb83c, 0x2cb990}, {0xb840, 0x2cb9dc}, {0xb844, 0x2cba28}, {0xb848, 0x2cbc34},
    {0xb84c, 0x2cbc34}, {0xb850, 0x2cb8f8}, {0xb854, 0x2cb8f8}, {0xb858, 0x2cbc34}, {0xb85c, 0x2cbc34},
    {0xb860, 0x2cbc34}, {0xb864, 0x2cbc34}, {0xb868, 0x2cbaa0}, {0xb86c, 0x2cbc34}, {0xb870, 0x2cbb08},
    {0xb874, 0x2cbbec}, {0xb878, 0x2cbc34}, {0xb87c, 0x2cbc0c},
    {0xbdac, 0x2cbdec}, {0xbdb0, 0x2cbdf8}, {0xbdb4, 0x2cbe04}, {0xbdb8, 0x2cbe10}, {0xbdbc, 0x2cbe1c},
    {0xbdc0, 0x2cbe9c}, {0xbdc4, 0x2cbe9c}, {0xbdc8, 0x2cbe34}, {0xbdcc, 0x2cbe48}, {0xbdd0, 0x2cbe9c},
    {0xbdd4, 0x2cbe9c}, {0xbdd8, 0x2cbe9c}, {0xbddc, 0x2cbe9c}, {0xbde0, 0x2cbe28}, {0xbde4, 0x2cbe9c},
    {0xbde8, 0x2cbe5c},
    {0x117bc, 0x2d1c08},
};
// The sound-effect file-name table: five strings stored after main.
constexpr GuestImageFixup kDataFixups[] = {
    {0x0, 0x2c0ea8}, {0x4, 0x2c0eb4}, {0x8, 0x2c0ec3}, {0xc, 0x2c0ed0}, {0x10, 0x2c0edb},
};
static_assert(std::size(kTextFixups) == 40 && std::size(kDataFixups) == 5);

const GuestImageDescriptor kImage = {
    "blastfield",
    "blastfield/blastfield",
    kTextBase,
    kTextSize,
    kTextFileOffset,
    kDataBase,
    kDataSize,
    kDataFileOffset,
    kBssBase,
    kBssSize,
    TESSEL_SHOOTER_IMAGE_SIZE_VALUE,
    TESSEL_SHOOTER_IMAGE_SHA256_VALUE,
    static_cast<uint32_t>(std::size(kTextFixups)),
    kTextFixups,
    static_cast<uint32_t>(std::size(kDataFixups)),
    kDataFixups,
    TESSEL_SHOOTER_IMAGE_UNSET,
};

}  // namespace

const GuestImageDescriptor& image_descriptor() { return kImage; }

}  // namespace tessel::shooter
