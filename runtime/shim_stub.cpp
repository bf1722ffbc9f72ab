// The registry's "unimplemented" stub: the entry every selector without a
// handler of its own resolves to. It does nothing, so the guest sees r3
// unchanged.
#include "runtime/folio_loader.h"

extern "C" void shim_stub_unimplemented(void) {}
