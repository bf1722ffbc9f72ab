// Guest image installation: the registered images are read from the
// game-data folder, checked against their size and SHA-256 digest and copied
// into guest memory with their fix-ups applied.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/guest_registry.h"
#include "runtime/ppc_context.h"

extern "C" {
// True when the boot program installed without error at the last guest_mem_init.
extern bool g_zuruzuzo_installed;
// True when the shooter installed without error at the last guest_mem_init.
extern bool g_blastfield_installed;

// Installs one image into the boot context's guest memory. 0 on success, -1
// on any failure (a message on stderr). A refused image leaves guest memory
// untouched.
int32_t m2_guest_image_install_from_file(const char* name, const char* file, uint32_t text_base, uint32_t text_size,
                                         uint32_t text_file_offset, uint32_t data_base, uint32_t data_size,
                                         uint32_t data_file_offset, uint32_t bss_base, uint32_t bss_size,
                                         uint64_t image_size, const uint8_t* image_sha256, uint32_t text_fixup_count,
                                         const GuestImageFixup* text_fixups, uint32_t data_fixup_count,
                                         const GuestImageFixup* data_fixups);

// Prepares the boot context's freshly allocated guest memory: installs the
// registered images, sets up the boot stack and clears the frame mailbox.
// 0 on success; -1 when the game image is missing or wrong (reported with
// the expected file, its size and the folders searched), which the caller
// turns into a boot failure.
int guest_mem_init(void);

// Explicit game-data root; a null or empty path is ignored.
void m2_recomp_set_game_root(const char* path);
// The explicit root, else ZOLT_DATA_DIR, else GAME_ROOT, else the built-in
// fallback folder (possibly empty).
const char* m2_recomp_get_game_root(void);
}

namespace tessel {

// Installs the image described by d into mem (a guest memory of
// RECOMP_GUEST_MEM bytes). Same result and messages as
// m2_guest_image_install_from_file.
int install_guest_image(uint8_t* mem, const GuestImageDescriptor& d);

// Names on stderr the image file a boot expected, its size and digest (or
// that they were not configured) and the folders searched.
void report_expected_image(const char* what, const GuestImageDescriptor& d);

// True when the last preparation of guest memory found no game image file
// in any folder searched: the run has no game data.
bool game_image_missing();

// Why the last preparation of guest memory could not install the game
// image: the failure's line without its area tag; empty when it installed.
const std::string& game_image_failure();

// guest_mem_init for a given context (whose mem must be set).
int guest_mem_init_for(PPCContext* ctx);

// The folders searched for image files, in order.
std::vector<std::string> guest_image_search_folders();

// Forgets the explicit game-data root.
void clear_game_root();

}  // namespace tessel
