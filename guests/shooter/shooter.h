// The shooter blastfield's translated code: one file per topic under
// guests/shooter/, each with its FN_blastfield_<name>__<offset> functions
// and, beside them, the rows that put them into the shooter's dispatch
// table (module slot 1):
//
//     uint64_t FN_blastfield_rand__12310(PPCContext* ctx) { ... }
//     const NamedRow kRows[] = {SHOOTER_ROW(FN_blastfield_rand__12310), ...};
//     const TranslatedRows kUnit(kModuleShooter, kRows, std::size(kRows));
//
// register_compiled_guests registers the shooter's image descriptor and
// every unit's rows separately, so tests can pair the rows with an image of
// their own.
#pragma once

#include <cstddef>

#include "runtime/translated.h"

namespace tessel::shooter {

// Where the shooter's sections lie in guest memory.
constexpr uint32_t kTextBase = 0x2c0000u;
constexpr uint32_t kTextSize = 0x123e8u;
constexpr uint32_t kDataBase = 0x2d23f0u;
constexpr uint32_t kDataSize = 0x1a4u;
constexpr uint32_t kBssBase = 0x2d25a0u;
constexpr uint32_t kBssSize = 0xca38u;

// The guest address of the function at text offset off.
constexpr uint32_t at(uint32_t off) { return kTextBase + off; }

// A call of the shooter function at target from the branch at text offset site.
inline void call(PPCContext* ctx, uint32_t target, uint32_t site) {
    guest_call_in(kModuleShooter, ctx, target, site);
}

// The shooter's image descriptor (blastfield_data), with the size and
// digest this build was configured with.
const GuestImageDescriptor& image_descriptor();

// Every function of the shooter's text, once: its symbol and guest address,
// in rising address order (blastfield_dispatch). A dispatch row must be one
// of these.
struct FunctionName {
    const char* name;
    uint32_t guest_addr;
};
const FunctionName* function_list();
size_t function_count();

}  // namespace tessel::shooter

// A shooter-image constant (a single-precision float) at addr, read on each
// use. Translated functions name their context `ctx`.
#define G(addr) ::tessel::guest_constant(ctx, (addr))

// A dispatch row of the shooter, its address taken from the function's name.
#define SHOOTER_ROW(fn) TRANSLATED_ROW(::tessel::shooter::kTextBase, fn)
