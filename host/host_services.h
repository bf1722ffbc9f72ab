// Services of other subsystems that the host shell's start-up, frame loop
// and shutdown call, each declared once by the subsystem that owns it: the
// guest boot, VBL entry points and runtime shutdown; frame pacing and the
// frame mailbox; control-port input; the controls modes; display
// publication; the command-list bridge's entry points; exit diagnostics.
#pragma once

#include "devices/display/display_publication.h"
#include "enhancements/analog_steering.h"
#include "enhancements/control_modes.h"
#include "graphics/clt/guest_clt_bridge.h"
#include "kernel/os/gk_modules.h"
#include "kernel/sched/guest_kernel.h"
#include "runtime/frame_pacing.h"
#include "runtime/guest_input.h"
#include "runtime/guest_memory.h"
#include "runtime/recomp_entry.h"
#include "runtime/selector_path.h"
