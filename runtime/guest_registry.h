// The registry of guest images and their dispatch tables. main fills it with
// the compiled-in game, boot program and shooter; tests register their own
// synthetic images and tables of host functions standing in for guest code.
// Registration happens before any guest code runs; afterwards the registry
// is only read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/ppc_context.h"

// A translated guest function: all arguments and results live in the context.
typedef uint64_t (*RecompFn)(PPCContext* ctx);

// One dispatch row: the guest address of a function's first instruction and
// its host function (a null function counts as absent).
struct DispatchEntry {
    uint32_t guest_addr;
    RecompFn fn;
};

// One fix-up: a byte offset into its section and the word stored there
// (host byte order here, stored big-endian into guest memory).
struct GuestImageFixup {
    uint32_t offset;
    uint32_t value;
};

// Where an image's sections lie in its file and in guest memory, and the
// integrity values of the whole file.
struct GuestImageDescriptor {
    const char* name;  // name used in messages
    const char* file;  // path below the game-data root
    uint32_t text_base;
    uint32_t text_size;
    uint32_t text_file_offset;
    uint32_t data_base;
    uint32_t data_size;
    uint32_t data_file_offset;
    uint32_t bss_base;
    uint32_t bss_size;
    uint64_t image_size;
    uint8_t image_sha256[32];
    uint32_t text_fixup_count;
    const GuestImageFixup* text_fixups;
    uint32_t data_fixup_count;
    const GuestImageFixup* data_fixups;
    // The build settings this image still lacks (its size, digest or
    // fix-ups, which come with the user's image), null when it has them
    // all. An image with missing settings is never installed.
    const char* unset_settings;
};

namespace tessel {

// Module slots name the images.
constexpr uint32_t kModuleGame = 0;
constexpr uint32_t kModuleShooter = 1;
constexpr uint32_t kModuleBoot = 2;
constexpr uint32_t kModuleCount = 3;

// Registers (or, with null, removes) the image descriptor of a slot. The
// descriptor must outlive its registration. Returns false for a bad slot.
bool register_guest_image(uint32_t slot, const GuestImageDescriptor* image);
const GuestImageDescriptor* registered_guest_image(uint32_t slot);

// Adds rows to a slot's dispatch table. Rows may come in any order and from
// several sources (one per subsystem); the table is kept sorted by address.
// A row whose address is already present is refused with a message; the
// first registration wins. Returns the number of rows added.
size_t register_dispatch_rows(uint32_t slot, const DispatchEntry* rows, size_t count);

// Removes every registration (images and tables) of every slot.
void reset_guest_registry();

// Read access for the lookups: the sorted rows of a slot and its text range
// (taken from the slot's image descriptor; 0/0 when none is registered).
struct DispatchView {
    const DispatchEntry* rows;
    size_t count;
    uint32_t text_base;
    uint32_t text_size;
};
DispatchView dispatch_view(uint32_t slot);

}  // namespace tessel
