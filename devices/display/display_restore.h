// The display devices across a save state: their host-side records written
// into guest memory before a save, and rebuilt from there after a load.
#pragma once

extern "C" {
// Writes every live bitmap's and view's record and the triangle-engine
// device's words into guest-OS memory. Runs with the guest at rest.
void gk_display_state_publish(void);
// Rebuilds the records and the device words from guest memory and tells the
// command-list bridge; records that are absent leave their item as it is.
void gk_display_state_rebuild(void);
}
