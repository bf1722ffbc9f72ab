// The registry's "unimplemented" stub and the link-time fallbacks of entry
// points that other subsystems define: graphics submission, host directory
// and raw-file services and the selector lookup.
// Each fallback is weak and is replaced wherever the real one is linked in.
#include <cstddef>
#include <cstdint>

#include "devices/fs/host_path.h"
#include "devices/fs/raw_files.h"
#include "runtime/folio_loader.h"

#define TESSEL_WEAK __attribute__((weak))

extern "C" {

void shim_stub_unimplemented(void) {}

TESSEL_WEAK void stub_noop(void) {}

TESSEL_WEAK M2FolioEntry m2_selector_lookup(uint32_t, uint32_t) { return &stub_noop; }

TESSEL_WEAK void m2_guest_graphics_submit_c(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const void*, const void*,
                                            uint32_t) {}

TESSEL_WEAK uint32_t m2_host_dir_open(const char*) { return 0; }
TESSEL_WEAK int m2_host_path_kind(const char*) { return 0; }
TESSEL_WEAK uint32_t m2_host_raw_open(const char*) { return 0; }
TESSEL_WEAK uint32_t m2_host_raw_size(uint32_t) { return 0; }
TESSEL_WEAK int32_t m2_host_dir_next(uint32_t, char*, uint32_t) { return -1; }
TESSEL_WEAK int32_t m2_host_raw_read(uint32_t, void*, uint32_t) { return -1; }
TESSEL_WEAK int32_t m2_host_raw_read_at(uint32_t, uint64_t, void*, int32_t) { return -1; }
TESSEL_WEAK int32_t m2_host_raw_write(uint32_t, const void*, uint32_t) { return -1; }
TESSEL_WEAK int32_t m2_host_raw_seek(uint32_t, int32_t, int32_t) { return -1; }
TESSEL_WEAK void m2_host_dir_close(uint32_t) {}
TESSEL_WEAK void m2_host_raw_close(uint32_t) {}

}  // extern "C"
