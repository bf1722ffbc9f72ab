// Host-native IFF, graphics and audio-patch shims (see small_folio_shims.h).
#include "runtime/small_folio_shims.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/folio_loader.h"

namespace {
// Host functions for three small folios, most of which do no work and return a fixed result. The
// register functions at the end bind each one to its folio and ordinal through folio_register. No
// parser state is kept between calls; the one piece of shared state is this counter, which two of
// the IFF entries advance and iff_shim_log_count reads.
std::atomic<int> g_iff_log{0};

// Counted log: the first 16 calls, then every 256th.
void iff_counted_log(const char* name) {
    // fetch_add returns the old value, so the added 1 makes n start at 1: calls 1 to 16 print, 17
    // to 255 are silent, 256 prints. Relaxed order is enough because the counter guards no other
    // data.
    const int n = g_iff_log.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 16 || n % 256 == 0) std::printf("[iff] %s (#%d)\n", name, n);
}
}  // namespace

extern "C" {

int32_t m2_DeleteIFFParser(void*) { return 0; }
int32_t m2_ParseIFF(void*, uint32_t) { return -1; }
int32_t m2_ReadChunk(void*, void*, uint32_t) { return 0; }
void m2_RegisterPropChunks(void*, const void*) { iff_counted_log("RegisterPropChunks"); }
void* m2_FindPropChunk(void*, uint32_t, uint32_t) {
    iff_counted_log("FindPropChunk");
    return nullptr;
}
void* m2_GetCurrentContext(void*) { return nullptr; }

// a + b bytes (one byte when both are 0), so the block is never smaller
// than either size the caller asked for.
void* m2_AllocContextInfo(uint32_t, uint32_t a, uint32_t b) {
    // Widened before the addition so the sum cannot wrap in 32 bits: 0xffffffff + 1 gives
    // 0x100000000, not 0.
    const uint64_t size = static_cast<uint64_t>(a) + b;
    return std::malloc(size ? static_cast<size_t>(size) : 1u);
}
// Takes blocks from m2_AllocContextInfo, which uses malloc; null is harmless to free.
void m2_FreeContextInfo(uint32_t, void* info) { std::free(info); }
void* m2_FindContextInfo(void*, uint32_t, uint32_t, uint32_t) { return nullptr; }
int32_t m2_StoreContextInfo(void*, void*, uint32_t) { return 0; }
void m2_InstallEntryHandler(void*, uint32_t, uint32_t, uint32_t, void*, void*) {}
void m2_InstallExitHandler(void*, uint32_t, uint32_t, uint32_t, void*, void*) {}
int32_t m2_SeekChunk(void*, int32_t, uint32_t) { return -1; }
int32_t m2_GetIFFOffset(void*) { return 0; }

// The stream pointer itself is returned as the parser, so nothing is allocated and
// m2_DeleteIFFParser has nothing to release. The variadic arguments are not read.
void* m2_CreateIFFParserVA(void* stream, ...) {
    std::printf("[iff] CreateIFFParserVA(stream=%p)\n", stream);
    return stream;
}

int32_t m2_AddViewToViewList(int view, int list) {
    std::printf("[graphics] AddViewToViewList(view=%d, list=%d)\n", view, list);
    return 0;
}

int32_t m2_RemoveView(int view) {
    std::printf("[graphics] RemoveView(view=%d)\n", view);
    return 0;
}

uint32_t m2_CreatePatchTemplate(const void* tags) {
    std::printf("[audiopatch] CreatePatchTemplate(tags=%p)\n", tags);
    return M2_SHIM_PATCH_HANDLE;
}

}  // extern "C"

namespace tessel {

namespace {
template <typename F>
void reg(uint32_t folio, uint32_t ordinal, F fn) {
    // The cast drops the signature, so an entry must be cast back to its real type before it is
    // called.
    folio_register(folio, ordinal, reinterpret_cast<M2FolioEntry>(fn));
}
}  // namespace

void iff_shim_register() {
    reg(2, 1, &m2_DeleteIFFParser);
    reg(2, 2, &m2_ParseIFF);
    reg(2, 3, &m2_ReadChunk);
    reg(2, 7, &m2_RegisterPropChunks);
    reg(2, 10, &m2_FindPropChunk);
    reg(2, 13, &m2_GetCurrentContext);
    reg(2, 15, &m2_AllocContextInfo);
    reg(2, 16, &m2_FreeContextInfo);
    reg(2, 17, &m2_FindContextInfo);
    reg(2, 18, &m2_StoreContextInfo);
    reg(2, 20, &m2_InstallEntryHandler);
    reg(2, 21, &m2_InstallExitHandler);
    reg(2, 22, &m2_SeekChunk);
    reg(2, 23, &m2_GetIFFOffset);
    reg(2, 24, &m2_CreateIFFParserVA);
}

void graphics_shim_register() {
    reg(3, 3, &m2_AddViewToViewList);
    reg(3, 5, &m2_RemoveView);
}

void audiopatch_shim_register() { reg(5, 0, &m2_CreatePatchTemplate); }

int iff_shim_log_count() { return g_iff_log.load(std::memory_order_relaxed); }

}  // namespace tessel
