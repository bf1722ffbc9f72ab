// The guest programs compiled into the host: their image descriptors and
// dispatch tables, registered with the guest registry before the host runs.
#pragma once

namespace tessel {

// Registers the images and dispatch tables of the compiled-in game, boot
// program and shooter. Called once by main before any guest code runs.
void register_compiled_guests();

}  // namespace tessel
