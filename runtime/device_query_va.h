// The platform library's variadic front end of CreateDeviceStackList, which
// the game and the boot program both link: the caller's variable arguments
// (a device query) become the kernel's 16-byte query records. Each program
// calls it from its own translated function with the text offsets of its own
// copy, so every selector call keeps the call-site pc of that copy.
#pragma once

#include <cstdint>

#include "runtime/ppc_context.h"

namespace tessel {

// The call sites of one copy of the routine: the __va_arg calls of the
// counting pass and of the filling pass (name, operator, flags, count,
// value), AllocMem, CreateDeviceStackList and FreeMem.
struct DeviceQuerySites {
    uint32_t count_args[5];
    uint32_t alloc;
    uint32_t fill_args[5];
    uint32_t create;
    uint32_t free;
};

// The query's status codes.
constexpr uint32_t kDeviceQueryBad = 0xD57B9017u;       // a value of no kind, or a missing argument
constexpr uint32_t kDeviceQueryNoMemory = 0xD57B9006u;  // the record array could not be had

// CreateDeviceStackListVA(list_out, query..., 0) on ctx, as the guest routine
// with its 152-byte frame: r3 = the address where the list pointer goes,
// the query in r4..r10 and the caller's parameter area. Each query entry is
// a name, an operator, a flags word, a count and count values; a zero name
// ends it. A counting pass sizes the array (an operator of 6 or 7 adds a
// record, each value one), AllocMem gives it, a filling pass writes
// {name, operator, value, flags} per value behind an operator record where
// one is due, and a zero word closes it; then CreateDeviceStackList and
// FreeMem of the array. Result in r3: CreateDeviceStackList's, or one of the
// codes above.
void device_stack_list_va(PPCContext* ctx, const DeviceQuerySites& sites);

}  // namespace tessel
