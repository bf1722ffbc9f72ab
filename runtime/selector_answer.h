// The selector path's answerer: one function that may take a selector call
// over after the observer has seen it. It returns 1 when it answered the
// call itself (its result already in the registers), 0 to let the path
// serve it. Test beds script the special call sites the path answers on
// its own (the triangle engine's polls, say) through it; null in a normal
// run. Set it only while no guest code runs.
#pragma once

#include <cstdint>

#include "runtime/ppc_context.h"

extern "C" {
typedef uint32_t (*M2SelectorAnswerer)(PPCContext* ctx, uint32_t folio, uint32_t ordinal, uint32_t pc);
void m2_selector_answerer_set(M2SelectorAnswerer answerer);
}
