// The boot program's image descriptor: where its sections lie in the file
// ZuruzuZo.m2 and in guest memory, and the size and digest this build was
// configured with (cmake/boot_image.cmake). The image has no fix-ups.
#include "guests/boot/zuruzuzo.h"
#include "guests/boot_image_settings.inc"

namespace tessel::boot {
namespace {

constexpr uint32_t kTextFileOffset = 0x350u;
constexpr uint32_t kDataFileOffset = 0xa10u;

const GuestImageDescriptor kImage = {
    "zolt_shell",
    "ZuruzuZo.m2",
    kTextBase,
    kTextSize,
    kTextFileOffset,
    kDataBase,
    kDataSize,
    kDataFileOffset,
    kBssBase,
    kBssSize,
    TESSEL_BOOT_IMAGE_SIZE_VALUE,
    TESSEL_BOOT_IMAGE_SHA256_VALUE,
    0,
    nullptr,
    0,
    nullptr,
    TESSEL_BOOT_IMAGE_UNSET,
};

}  // namespace

const GuestImageDescriptor& image_descriptor() { return kImage; }

}  // namespace tessel::boot
