#include "guests/compiled_guests.h"

#include "game/game_image.h"
#include "guests/boot/zuruzuzo.h"
#include "guests/shooter/shooter.h"
#include "runtime/guest_registry.h"
#include "runtime/translated.h"

namespace tessel {

void register_compiled_guests() {
    register_guest_image(kModuleGame, &game::image_descriptor());
    register_guest_image(kModuleShooter, &shooter::image_descriptor());
    register_guest_image(kModuleBoot, &boot::image_descriptor());
    // Every translated unit of a program has linked its rows into that
    // program's list.
    for (uint32_t slot = 0; slot < kModuleCount; ++slot) TranslatedRows::register_all(slot);
}

}  // namespace tessel
