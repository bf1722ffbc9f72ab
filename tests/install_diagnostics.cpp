// Every test program starts as the host does: the diagnostics subsystem
// behind the runtime's hooks before any test runs (each facility stays off
// until a test switches it on).
#include "diagnostics/diagnostic_hooks.h"

namespace {

const bool g_installed = [] {
    tessel::diagnostics::install_hooks();
    return true;
}();

}  // namespace
