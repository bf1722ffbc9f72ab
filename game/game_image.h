// The game image driving/game: where its sections lie in the file and in
// guest memory, with the size, digest and fix-ups this build was configured
// with (cmake/game_image.cmake).
#pragma once

#include "runtime/guest_registry.h"

namespace tessel::game {

const GuestImageDescriptor& image_descriptor();

}  // namespace tessel::game
