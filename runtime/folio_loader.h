// The host-native folio registry: a table of host implementations of
// platform OS calls indexed by selector (folio, ordinal), with the selector
// name tables and the start-up and exit reports built on it. Translated
// guest code never calls a registered entry; the selector path only looks a
// selector up when it did not serve it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "runtime/ppc_context.h"

// A registered entry: any host function, stored untyped and cast by the
// caller to its real shape.
typedef void (*M2FolioEntry)(void);

extern "C" {
// The entry of a selector (the "unimplemented" stub for anything not
// registered, folios above 9 and ordinals above 1023). Installs the table on
// first use.
M2FolioEntry m2_selector_lookup(uint32_t folio, uint32_t ordinal);
// The lookup result for a context's selector; nothing calls it.
M2FolioEntry shim_dispatch(PPCContext* ctx, uint16_t folio, uint16_t ordinal);
// The "unimplemented" stub: does nothing.
void shim_stub_unimplemented(void);
}

namespace tessel {

constexpr uint32_t kFolioCount = 10;
constexpr uint32_t kFolioOrdinals = 1024;

// One row of a selector name table.
struct SelectorName {
    uint32_t key;       // folio << 16 | ordinal
    uint32_t reserved;  // 0
    const char* name;   // null reads as "(unresolved)"
    uint64_t calls;     // call sites in the translated program
};

using GuestProbe = const void* (*)(uint32_t folio, uint32_t ordinal);
using ObservedProbe = int (*)(uint32_t folio, uint32_t ordinal);

// Stores an entry; bad folio/ordinal/null entries are reported and dropped.
void folio_register(uint32_t folio, uint32_t ordinal, M2FolioEntry entry);
// Installs the table once: stub fill, then every subsystem's registrations.
void folio_install_all();
const char* selector_name(uint32_t folio, uint32_t ordinal);
void folio_set_name_source(bool shooter);
void folio_set_guest_probe(GuestProbe probe);
void folio_set_observed_probe(ObservedProbe probe);
void folio_print_report(FILE* out);
void folio_print_observed_report(FILE* out);
// The exit self-test: calls the kernel printf entry once and reports what
// audio ordinal 70 resolves to (standard output).
void folio_exit_self_test();

// Display name of a folio ("(unused)" for 0); null above 9.
const char* folio_display_name(uint32_t folio);
// The name tables: the game's (214 rows) and the 2D shooter's (134 rows).
const SelectorName* selector_names_game(uint32_t* count);
const SelectorName* selector_names_shooter(uint32_t* count);

// The probes main installs after boot (selector_probe.cpp).
const void* guest_registry_probe(uint32_t folio, uint32_t ordinal);
int guest_observed_probe(uint32_t folio, uint32_t ordinal);

// Registrations run by the installation.
void kernel_shim_register();
void iff_shim_register();
void graphics_shim_register();
void audiopatch_shim_register();
void filesystem_shim_register();

}  // namespace tessel
