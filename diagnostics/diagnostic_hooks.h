// The diagnostics subsystem behind the runtime's hooks (runtime/diagnostic_hooks.h):
// the trace's records, guest-memory provenance and the pause gate. The host
// installs all three at start-up, before any guest task runs; each facility
// stays off until it is switched on.
#pragma once

namespace tessel::diagnostics {

void install_hooks();

void install_trace_hooks();
void install_provenance_hooks();
void install_gate_hooks();

}  // namespace tessel::diagnostics
