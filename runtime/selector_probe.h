// The probes through which the folio registry's reports see the guest-side
// selector path: which selectors it can serve, and what its census saw.
#pragma once

#include "runtime/folio_loader.h"
