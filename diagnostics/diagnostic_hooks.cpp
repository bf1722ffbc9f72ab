/*
 * Calls the trace, provenance and gate installers in that order.
 */
#include "diagnostics/diagnostic_hooks.h"

namespace tessel::diagnostics {

void install_hooks() {
    install_trace_hooks();
    install_provenance_hooks();
    install_gate_hooks();
}

}  // namespace tessel::diagnostics
