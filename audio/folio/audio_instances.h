// Folio-internal services of the DSPP instance and patch-graph units.
#pragma once

#include <cstdint>

#include "audio/dspp/dspp.h"

struct PatchGraph;

namespace tessel::audio {

// An instance of the catalog template named template_name (its file read
// from the game-data folder), initialised for creation. Null with *rc -1, or
// -2 when an imported resource cannot be resolved. require_kernel: the
// kernel program must be loaded even without imports.
DsppSim* make_catalog_instance(const char* template_name, bool require_kernel, int32_t* rc);
// Forgets every mixer word block (the space they were reserved in is gone).
void reset_word_blocks();
// Releases a graph's reserved words, destroys its nodes (last first) and frees it.
void free_patch_graph(PatchGraph* graph);

}  // namespace tessel::audio
