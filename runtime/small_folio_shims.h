// Host-native stand-ins for IFF, graphics and audio-patch folio calls,
// registered in the host-native folio table. Guest code never reaches them.
#pragma once

#include <cstdint>

extern "C" {
// IFF folio (2)
int32_t m2_DeleteIFFParser(void* parser);
int32_t m2_ParseIFF(void* parser, uint32_t control);
int32_t m2_ReadChunk(void* parser, void* buffer, uint32_t size);
void m2_RegisterPropChunks(void* parser, const void* chunks);
void* m2_FindPropChunk(void* parser, uint32_t type, uint32_t id);
void* m2_GetCurrentContext(void* parser);
void* m2_AllocContextInfo(uint32_t ignored, uint32_t a, uint32_t b);
void m2_FreeContextInfo(uint32_t ignored, void* info);
void* m2_FindContextInfo(void* parser, uint32_t type, uint32_t id, uint32_t ident);
int32_t m2_StoreContextInfo(void* parser, void* info, uint32_t where);
void m2_InstallEntryHandler(void* parser, uint32_t type, uint32_t id, uint32_t where, void* handler, void* data);
void m2_InstallExitHandler(void* parser, uint32_t type, uint32_t id, uint32_t where, void* handler, void* data);
int32_t m2_SeekChunk(void* parser, int32_t position, uint32_t mode);
int32_t m2_GetIFFOffset(void* parser);
void* m2_CreateIFFParserVA(void* stream, ...);
// Graphics folio (3)
int32_t m2_AddViewToViewList(int view, int list);
int32_t m2_RemoveView(int view);
// Audio-patch folio (5)
uint32_t m2_CreatePatchTemplate(const void* tags);
}

constexpr uint32_t M2_SHIM_PATCH_HANDLE = 0x50544331u;

namespace tessel {
void iff_shim_register();
void graphics_shim_register();
void audiopatch_shim_register();
// Count kept by the two logging IFF shims.
int iff_shim_log_count();
}  // namespace tessel
