// Host-native entries of the filesystem folio. They work on host handles
// and host memory, are registered in the host-native selector table for the
// census report and diagnostics, and are never reached by guest calls.
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/perf.h"
#include "runtime/diagnostic_hooks.h"
#include "devices/fs/filesystem_shim.h"
#include "devices/fs/fs_folio.h"
#include "devices/fs/host_path.h"
#include "devices/fs/raw_files.h"
#include "base/platform.h"
#include "runtime/folio_loader.h"

namespace fsys = std::filesystem;
using namespace tessel;

namespace {

// The host directory slot at p, or null when p is not one.
DirHostSlot* dir_slot_at(void* p) {
    // Only addresses are compared and p is never read through, so a pointer from elsewhere simply
    // gives null.
    for (DirHostSlot& d : g_dirs)
        if (&d == p) return &d;
    return nullptr;
}

// The low four bits of a handle are the slot index plus 1, so a handle ending in 3 is valid only
// in g_dirs[2]. A handle of 0 marks a free slot.
bool dir_handle_valid(const DirHostSlot* d) {
    return d && d->handle != 0 && static_cast<int>(d->handle & 0xfu) == (d - g_dirs) + 1;
}

}  // namespace

// Opens a regular file for reading and enters it in the raw layer's host table, so the handle
// returned is a raw-layer handle and not a guest item. Every failure gives 0.
extern "C" uint32_t m2_OpenFile(const char* path) {
    tessel::perf::FileOperation op;
    const FilesystemShim* fs = g_fs;
    if (!fs || !path) return 0;
    std::printf("[fs] OpenFile: %s\n", path);
    if (!fs->data_root_ok) return 0;
    fsys::path host;
    std::error_code ec;
    if (!resolve_host_path(path, false, host) || !fsys::is_regular_file(host, ec) || ec) {
        std::printf("[fs] OpenFile miss: %s\n", path);
        return 0;
    }
    std::FILE* f = tessel::platform::fopen(host, "rb");
    if (!f) return 0;
    uint32_t size = 0;
    if (fseeko(f, 0, SEEK_END) == 0) {
        const off_t end = ftello(f);
        // A size that cannot be found stays 0, and one above 32 bits is held at 0xffffffff.
        if (end > 0) size = end > 0xffffffff ? 0xffffffffu : static_cast<uint32_t>(end);
    }
    // Measuring left the stream at its end; reading must begin at byte 0.
    fseeko(f, 0, SEEK_SET);
    tessel::diag::trace_asset_load(path, 0, size, 0, tessel::asset_trace_frame());

    // Held from the search until the slot is filled, so two opens cannot claim the same one.
    std::lock_guard<std::mutex> lock(g_raw_pool_mutex);
    for (int i = 0; i < kRawSlots; ++i) {
        RawHostSlot& s = g_raw[i];
        // The stream alone decides whether a slot is taken, which is why m2_CloseFile must set it
        // to null.
        if (s.stream) continue;
        s.stream = f;
        s.size = size;
        s.writable = false;
        s.screenshot_target.clear();
        ++g_rawGen;
        // The low byte is the index plus 1: generation 5 in slot 2 gives 0x503.
        s.handle = (g_rawGen << 8) | static_cast<uint32_t>(i + 1);
        return s.handle;
    }
    // The table is full, and no handle would lead to this stream, so it is closed here.
    std::fclose(f);
    return 0;
}

extern "C" int32_t m2_CloseFile(uint32_t handle) {
    tessel::perf::FileOperation op;
    std::lock_guard<std::mutex> lock(g_raw_pool_mutex);
    const uint32_t idx = handle & 0xffu;
    // The index is checked before it is used; a low byte of 0 would otherwise address the entry
    // before the table.
    if (handle == 0 || idx < 1 || idx > kRawSlots) return -1;
    RawHostSlot& s = g_raw[idx - 1];
    // The whole handle must match, so 0x503 is refused once the slot has been reused as 0x703.
    if (s.handle != handle || !s.stream) return -1;
    std::fclose(s.stream);
    s.stream = nullptr;
    s.handle = 0;
    s.size = 0;
    s.writable = false;
    return 0;
}

extern "C" int32_t m2_CreateAlias(const char* alias, const char* target) {
    std::printf("[fs] CreateAlias('%s' -> '%s') logged\n", target ? target : "(null)", alias ? alias : "(null)");
    return 0;
}

extern "C" void* m2_OpenDirPath(const char* path) {
    std::printf("[fs] OpenDirPath: %s\n", path ? path : "(null)");
    const FilesystemShim* fs = g_fs;
    if (!fs || !path || !fs->data_root_ok) return nullptr;
    fsys::path host;
    if (!resolve_host_path(path, false, host)) {
        std::printf("[fs] OpenDirPath miss: %s\n", path);
        return nullptr;
    }
    std::error_code ec;
    if (!fsys::is_directory(host, ec) || ec) {
        std::printf("[fs] OpenDirPath not a directory: %s\n", path);
        return nullptr;
    }
    bool any_free = false;
    for (const DirHostSlot& d : g_dirs) any_free = any_free || d.handle == 0;
    // Tested ahead of the open so that a full table gets its own log line; the open can still fail
    // for other reasons.
    if (!any_free) {
        std::printf("[fs] OpenDirPath: handle table full\n");
        return nullptr;
    }
    const uint32_t handle = m2_host_dir_open(path);
    if (handle == 0) return nullptr;
    // Callers get the slot's address instead of the handle. m2_ReadDir and m2_CloseDir look that
    // address up in g_dirs before using it.
    return &g_dirs[(handle & 0xfu) - 1];
}

extern "C" int32_t m2_ReadDir(void* dir_slot, void* entry) {
    DirHostSlot* d = dir_slot_at(dir_slot);
    if (!entry || !dir_handle_valid(d)) return -1;
    // The name takes at most 48 bytes with its terminator, so entry must have room for 36 + 48 =
    // 84 bytes.
    char name[48];
    if (m2_host_dir_next(d->handle, name, sizeof name) != 1) return -1;
    uint8_t* out = static_cast<uint8_t*>(entry);
    const uint32_t type = 0x201u;
    // Stored in host byte order, since entry is host memory.
    std::memcpy(out, &type, 4);
    std::memset(out + 4, 0, 32);
    std::memcpy(out + 36, name, std::strlen(name) + 1);
    return 0;
}

extern "C" int32_t m2_CloseDir(void* dir_slot) {
    DirHostSlot* d = dir_slot_at(dir_slot);
    if (!dir_handle_valid(d)) return -1;
    m2_host_dir_close(d->handle);
    return 0;
}

// The raw layer's seek, under its table lock.
extern "C" int32_t m2_SeekRawFile(uint32_t handle, int32_t offset, int32_t whence) {
    return m2_host_raw_seek(handle, offset, whence);
}

// Finds the size by seeking to the end and then restores the position, so the caller's next read
// is not disturbed. A null stream or a failed seek gives 0, which looks the same as an empty file.
// Any tag but 0 is only logged.
extern "C" int32_t m2_GetRawFileInfo(FILE* stream, int32_t tag) {
    tessel::perf::FileOperation op;
    if (tag != 0) {
        std::printf("[fs] GetRawFileInfo tag %d -> logging only\n", tag);
        return 0;
    }
    if (!stream) return 0;
    const off_t pos = ftello(stream);
    if (pos < 0 || fseeko(stream, 0, SEEK_END) != 0) return 0;
    const off_t end = ftello(stream);
    fseeko(stream, pos, SEEK_SET);
    // The result is signed, so a larger file is reported as 0x7fffffff.
    return end < 0 ? 0 : (end > 0x7fffffff ? 0x7fffffff : static_cast<int32_t>(end));
}

extern "C" void m2_ClearRawFileError(FILE* stream) {
    if (stream) std::clearerr(stream);
}

extern "C" int32_t m2_SetRawFileAttrs(uint32_t, uint32_t) { return 0; }
extern "C" int32_t m2_SetFileAttrs(uint32_t, uint32_t) { return 0; }
extern "C" int32_t m2_SetRawFileSize(uint32_t, uint32_t) { return 0; }

namespace tessel {

void filesystem_shim_register() {
    // The cast drops the real signature, so a caller that takes an entry from the table must cast
    // it back before calling. The ordinals are the ones serve uses for the matching guest calls.
    folio_register(4, 0, reinterpret_cast<M2FolioEntry>(&m2_OpenFile));
    folio_register(4, 1, reinterpret_cast<M2FolioEntry>(&m2_CloseFile));
    folio_register(4, 10, reinterpret_cast<M2FolioEntry>(&m2_CreateAlias));
    folio_register(4, 32, reinterpret_cast<M2FolioEntry>(&m2_OpenDirPath));
    folio_register(4, 33, reinterpret_cast<M2FolioEntry>(&m2_ReadDir));
    folio_register(4, 34, reinterpret_cast<M2FolioEntry>(&m2_CloseDir));
}

}  // namespace tessel
