// The real kernel bound to a test bed's context: one class for every test,
// kept in kernel_bed.h.
#pragma once

#include "support/kernel_bed.h"
