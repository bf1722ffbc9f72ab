/*
 * Serves guest file and directory calls from host streams and directory iterators kept in two
 * fixed tables. An open resolves the guest path, claims a free slot and returns a handle that
 * packs the slot number with a generation; later calls turn the handle back into the slot and fail
 * when it is stale. The file calls hold g_raw_pool_mutex from lookup to return, so a stream cannot
 * be closed or moved by another file call midway. Writes to a redirected screenshot stream store a
 * captured frame in place of the caller's bytes and add a viewable preview.
 */
#include "devices/fs/raw_files.h"

#include <sys/types.h>

#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "base/perf.h"
#include "runtime/diagnostic_hooks.h"
#include "devices/fs/filesystem_shim.h"
#include "devices/fs/host_path.h"
#include "base/platform.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_memory.h"
#include "runtime/ppc_context.h"
#include "runtime/recomp_entry.h"

// The command-list bridge's framebuffer read (unmangled).
extern "C" int m2_guest_graphics_read_framebuffer_c(uint32_t guest_address, void* dst, uint32_t count);

namespace fsys = std::filesystem;

namespace tessel {

RawHostSlot g_raw[kRawSlots];
std::mutex g_raw_pool_mutex;
uint32_t g_rawGen = 0;
DirHostSlot g_dirs[kDirSlots];

namespace {

uint32_t g_dir_gen = 0;

constexpr uint32_t kShotSmall = 0x3cc00;  // 576 x 216 x 2
constexpr uint32_t kShotLarge = 0x79800;  // 576 x 432 x 2
constexpr int kShotWidth = 576;

// Caller holds g_raw_pool_mutex.
RawHostSlot* raw_slot(uint32_t handle) {
    // Handle 0x205 means generation 2 and slot index 4. Once that slot is closed and reopened its
    // handle carries a newer generation, say 0x305, and 0x205 no longer compares equal. Index 0 is
    // refused, which covers handle 0.
    const uint32_t idx = handle & 0xffu;
    if (idx < 1 || idx > kRawSlots) return nullptr;
    RawHostSlot& s = g_raw[idx - 1];
    if (s.handle != handle || !s.stream) return nullptr;
    return &s;
}

DirHostSlot* dir_slot(uint32_t handle) {
    const uint32_t idx = handle & 0xfu;
    if (idx < 1 || idx > kDirSlots) return nullptr;
    DirHostSlot& s = g_dirs[idx - 1];
    // A free slot holds handle 0, which cannot equal `handle` here because its low four bits are
    // already known to be 1 to 8.
    return s.handle == handle ? &s : nullptr;
}

bool is_regular_noerr(const fsys::path& p) {
    std::error_code ec;
    const bool r = fsys::is_regular_file(p, ec);
    return r && !ec;
}

// The size grows when a write ends past it, so reads, seeks and positioned
// reads see what was written in the same open session.
void grow_size(RawHostSlot& s) {
    // Uses the position after the write, so overwriting bytes in the middle leaves the size alone.
    // The stored size stops at 0xffffffff for larger files.
    const off_t pos = ftello(s.stream);
    if (pos > static_cast<off_t>(s.size)) s.size = pos > 0xffffffff ? 0xffffffffu : static_cast<uint32_t>(pos);
}

uint32_t raw_open_mode(const char* guest_path, uint32_t mode) {
    const FilesystemShim* fs = g_fs;
    if (!fs || !guest_path) return 0;
    if (!fs->data_root_ok || mode > 6) return 0;

    // Held until return, so the free slot found below is still free when it is filled at the end.
    // The slot is touched only after every step that can fail, so a failed open uses none up.
    std::lock_guard<std::mutex> lock(g_raw_pool_mutex);
    int slot = -1;
    for (int i = 0; i < kRawSlots; ++i)
        if (!g_raw[i].stream) {
            slot = i;
            break;
        }
    if (slot < 0) {
        std::fprintf(stderr, "[fs] m2_host_raw_open: raw handle table full: %s\n", guest_path);
        return 0;
    }

    const bool write = mode == 1 || mode == 2 || mode == 4 || mode == 5 || mode == 6;
    const bool create = mode == 1 || mode == 2 || mode == 4 || mode == 5;
    const bool replace = mode == 2 || mode == 5;

    fsys::path host;
    fsys::path shot;
    bool resolved;
    // Tested on the raw guest string and before the volume rules, which would refuse a write
    // outside the card. `shot` stays empty for other opens, and that emptiness is what
    // m2_host_raw_write tests to tell an ordinary file from a screenshot.
    if (mode == 2 && is_screenshot_name(guest_path)) {
        resolved = screenshot_target(guest_path, shot);
        host = shot;
    } else {
        resolved = resolve_host_path(guest_path, write, host);
    }
    if (!resolved) {
        std::fprintf(stderr, "[fs] m2_host_raw_open miss: %s\n", guest_path);
        return 0;
    }

    const char* fmode;
    if (is_regular_noerr(host)) {
        if (replace) {
            std::error_code ec;
            fsys::remove(host, ec);
            // Chosen by what is on disk after the removal attempt: if the file is gone, w+b makes
            // a new one; if it is still there, r+b opens it with its contents kept.
            fmode = is_regular_noerr(host) ? "r+b" : "w+b";
        } else {
            // r+b does not truncate, so modes 1, 4 and 6 keep the contents of an existing file.
            fmode = write ? "r+b" : "rb";
        }
    } else if (create) {
        fmode = "w+b";
    } else {
        std::fprintf(stderr, "[fs] m2_host_raw_open nofile: %s\n", guest_path);
        return 0;
    }

    std::FILE* f = tessel::platform::fopen(host, fmode);
    if (!f) {
        std::fprintf(stderr, "[fs] m2_host_raw_open fopen(%s) fail: %s\n", fmode, host.string().c_str());
        return 0;
    }
    uint32_t size = 0;
    // If the end cannot be found the size stays 0, and seeks then clamp to 0. The stream is put
    // back at the start for the first read.
    if (fseeko(f, 0, SEEK_END) == 0) {
        const off_t end = ftello(f);
        if (end > 0) size = end > 0xffffffff ? 0xffffffffu : static_cast<uint32_t>(end);
    }
    fseeko(f, 0, SEEK_SET);
    tessel::diag::trace_asset_load(guest_path, 0, size, 0, asset_trace_frame());

    RawHostSlot& s = g_raw[slot];
    s.size = size;
    s.stream = f;
    s.writable = write;
    s.screenshot_target = shot;
    ++g_rawGen;
    // The low byte is 1 to 32, so a handle is nonzero whatever the generation is. The shift keeps
    // the low 24 bits of the generation.
    s.handle = (g_rawGen << 8) | static_cast<uint32_t>(slot + 1);
    return s.handle;
}

int32_t seek_raw_file(std::FILE* f, uint32_t size, int32_t offset, int32_t whence) {
    std::clearerr(f);
    // The position before the move is both the base for whence 1 and the return value.
    const int64_t cur = ftello(f);
    if (cur < 0 || cur > size) return -1;
    const int64_t sz = size;
    // Widened to 64 bits so that negating the lowest int32_t and adding to the position cannot
    // overflow.
    const int64_t off = offset;
    int64_t target;
    switch (whence) {
        case 0:
            target = off < 0 ? 0 : (off > sz ? sz : off);
            break;
        case 1:
            // With size 100 and position 40, offset -50 clamps to 0 and offset 80 clamps to 100.
            if (off < 0)
                target = cur <= -off ? 0 : cur + off;
            else
                target = cur + off < sz ? cur + off : sz;
            break;
        case 2:
            // Here a positive offset stays at the end: with size 100, -30 gives 70 and 5 gives
            // 100.
            if (off < 0)
                target = sz <= -off ? 0 : sz + off;
            else
                target = sz;
            break;
        default:
            return -1;
    }
    // An absolute offset is an int32_t and cannot exceed this limit, but the other two kinds can
    // reach it in a file larger than 2 GiB.
    if (whence != 0 && target > 0x7fffffff) return -1;
    if (fseeko(f, static_cast<off_t>(target), SEEK_SET) != 0) return -1;
    return static_cast<int32_t>(cur);
}

}  // namespace

uint32_t asset_trace_frame() {
    const PPCContext* c = m2_guest_ctx_for_trace();
    return c ? m2mem::frame_of(c) : 0;
}

bool write_screenshot_preview(const fsys::path& ppm, const uint8_t* pixels, int height) {
    std::error_code ec;
    // Removing a file that does not exist is not an error, so `ec` is set only when an old preview
    // could not be removed.
    fsys::remove(ppm, ec);
    if (ec) return false;
    std::FILE* f = tessel::platform::fopen(ppm, "wb");
    if (!f) return false;
    bool ok = std::fprintf(f, "P6\n%d %d\n255\n", kShotWidth, height) > 0;
    std::vector<uint8_t> row(static_cast<size_t>(kShotWidth) * 3);
    for (int y = 0; ok && y < height; ++y) {
        const uint8_t* src = pixels + static_cast<size_t>(y) * kShotWidth * 2;
        for (int x = 0; x < kShotWidth; ++x) {
            // The high byte comes first: bytes 7C 00 give 0x7C00, which is red 31 with green and
            // blue 0.
            const uint32_t v = (static_cast<uint32_t>(src[2 * x]) << 8) | src[2 * x + 1];
            const uint32_t r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
            // Repeating the top bits in the low ones spreads 0..31 over the full 0..255: 31 gives
            // 248 | 7 = 255 and 16 gives 128 | 4 = 132.
            row[3 * x] = static_cast<uint8_t>((r << 3) | (r >> 2));
            row[3 * x + 1] = static_cast<uint8_t>((g << 3) | (g >> 2));
            row[3 * x + 2] = static_cast<uint8_t>((b << 3) | (b >> 2));
        }
        ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    // Buffered bytes may reach the disk only at the close, so a failed close counts as a failed
    // write.
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

}  // namespace tessel

using namespace tessel;

extern "C" uint32_t m2_host_raw_open(const char* guest_path) { return raw_open_mode(guest_path, 0); }

extern "C" uint32_t m2_host_raw_open_mode(const char* guest_path, uint32_t mode) {
    tessel::perf::FileOperation op;
    return raw_open_mode(guest_path, mode);
}

extern "C" uint32_t m2_host_raw_size(uint32_t handle) {
    tessel::perf::FileOperation op;
    std::lock_guard<std::mutex> lock(g_raw_pool_mutex);
    const RawHostSlot* s = raw_slot(handle);
    // An unknown handle gives 0, the same as an empty file, so the caller cannot tell them apart
    // by this value.
    return s ? s->size : 0;
}

extern "C" int32_t m2_host_raw_read(uint32_t handle, void* buffer, uint32_t count) {
    tessel::perf::FileOperation op;
    if (!buffer) return -1;
    std::lock_guard<std::mutex> lock(g_raw_pool_mutex);
    RawHostSlot* s = raw_slot(handle);
    if (!s) return -1;
    // Keeps the count representable in the signed result. A short read is returned as its length,
    // and 0 means nothing more was read.
    if (count > 0x7fffffffu) count = 0x7fffffffu;
    const size_t got = std::fread(buffer, 1, count, s->stream);
    op.moved(got);
    return static_cast<int32_t>(got);
}

extern "C" int32_t m2_host_raw_read_at(uint32_t handle, uint64_t offset, void* buffer, int32_t count) {
    tessel::perf::FileOperation op;
    if (!buffer || count < 0) return -1;
    std::lock_guard<std::mutex> lock(g_raw_pool_mutex);
    RawHostSlot* s = raw_slot(handle);
    if (!s) return -1;
    // The offset is compared first so that the subtraction cannot wrap. With size 100 and offset
    // 90, a count of 20 fails because only 10 bytes remain.
    if (offset > s->size || s->size - offset < static_cast<uint64_t>(count)) return -1;
    if (count == 0) return 0;
    if (offset > 0x7fffffff) return -1;
    const off_t saved = ftello(s->stream);
    if (saved < 0) return -1;
    if (fseeko(s->stream, static_cast<off_t>(offset), SEEK_SET) != 0) return -1;
    const size_t got = std::fread(buffer, 1, static_cast<size_t>(count), s->stream);
    op.moved(got);
    // The end-of-file and error marks are dropped before the old position is restored, so the
    // sequential reader sees no trace of this call.
    std::clearerr(s->stream);
    if (fseeko(s->stream, saved, SEEK_SET) != 0) return -1;
    return got == static_cast<size_t>(count) ? count : -1;
}

extern "C" int32_t m2_host_raw_seek(uint32_t handle, int32_t offset, int32_t whence) {
    tessel::perf::FileOperation op;
    std::lock_guard<std::mutex> lock(g_raw_pool_mutex);
    RawHostSlot* s = raw_slot(handle);
    if (!s) return -1;
    return seek_raw_file(s->stream, s->size, offset, whence);
}

extern "C" int32_t m2_host_raw_write(uint32_t handle, const void* buffer, uint32_t count) {
    tessel::perf::FileOperation op;
    if (!buffer) return -1;
    std::lock_guard<std::mutex> lock(g_raw_pool_mutex);
    RawHostSlot* s = raw_slot(handle);
    if (!s || !s->writable) return -1;
    if (count == 0) return 0;
    if (count > 0x7fffffffu) return -1;

    const bool redirected = !s->screenshot_target.empty();
    std::vector<uint8_t> frame;
    const void* src = buffer;
    if (redirected) {
        // The game's own bytes are replaced by the rendered frame of the
        // frame buffer at the guest address it passed.
        PPCContext* ctx = gk_bound() ? g_gk.context : nullptr;
        // The capture needs guest memory, because the buffer pointer has to be turned back into a
        // guest address.
        if (!ctx || !ctx->mem) return -1;
        if (count != kShotSmall && count != kShotLarge) return -1;
        const auto* p = static_cast<const uint8_t*>(buffer);
        if (p < ctx->mem || p >= ctx->mem + RECOMP_GUEST_MEM) return -1;
        const uint64_t guest = static_cast<uint64_t>(p - ctx->mem);
        // The whole frame has to lie in guest memory, not just its first byte.
        if (guest + count > RECOMP_GUEST_MEM) return -1;
        // A frame is accepted at the start of the file only, so it cannot be assembled from
        // several writes.
        if (ftello(s->stream) != 0) return -1;
        frame.assign(count, 0);
        // A short capture fails here, before any byte has gone to the stream.
        if (m2_guest_graphics_read_framebuffer_c(static_cast<uint32_t>(guest), frame.data(), count) !=
            static_cast<int>(count))
            return -1;
        src = frame.data();
    }

    // Reads and writes on one stream must be separated by a positioning call.
    const off_t at = ftello(s->stream);
    if (at < 0 || fseeko(s->stream, at, SEEK_SET) != 0) return -1;
    const size_t put = std::fwrite(src, 1, count, s->stream);
    op.moved(put);
    if (put != count) {
        // Part of the data may have been taken, so the size is updated even though the call
        // reports failure.
        grow_size(*s);
        return -1;
    }
    if (std::fflush(s->stream) != 0) return -1;
    grow_size(*s);

    if (redirected) {
        const int height = count == kShotLarge ? 432 : 216;
        fsys::path ppm = s->screenshot_target;
        // Appended to the full name, giving screenshot.3.ppm. Replacing the extension would drop
        // the number and make the previews share one name.
        ppm += ".ppm";
        // The frame itself is already stored, so a failed preview changes the log line but not the
        // result.
        const bool ok = write_screenshot_preview(ppm, frame.data(), height);
        std::fprintf(stderr, "[guest-screenshot] saved %s (%dx%d RGB555+SSB)%s\n",
                     s->screenshot_target.string().c_str(), kShotWidth, height,
                     ok ? " and .ppm preview" : "; .ppm preview failed");
    }
    return static_cast<int32_t>(count);
}

extern "C" void m2_host_raw_close(uint32_t handle) {
    tessel::perf::FileOperation op;
    std::lock_guard<std::mutex> lock(g_raw_pool_mutex);
    RawHostSlot* s = raw_slot(handle);
    if (!s) return;
    // The slot is reset after the close, and its null stream marks it free. g_rawGen is left
    // alone, which keeps old handles from matching the next file in this slot.
    std::fclose(s->stream);
    *s = RawHostSlot{};
}

extern "C" uint32_t m2_host_dir_open(const char* guest_path) {
    tessel::perf::FileOperation op;
    const FilesystemShim* fs = g_fs;
    if (!fs || !guest_path || !fs->data_root_ok) return 0;
    fsys::path host;
    if (!resolve_host_path(guest_path, false, host)) return 0;
    std::error_code ec;
    if (!fsys::is_directory(host, ec) || ec) return 0;
    int slot = -1;
    for (int i = 0; i < kDirSlots; ++i)
        if (g_dirs[i].handle == 0) {
            slot = i;
            break;
        }
    if (slot < 0) return 0;
    // The iterator is opened before the slot is filled, so a folder that cannot be listed leaves
    // the slot free.
    fsys::directory_iterator it(host, ec);
    if (ec) return 0;
    // Compares the folders themselves and not their spelling. The guest path "/" resolves to the
    // data root and so gets the listing of volume names. If the comparison fails, the folder is
    // listed as an ordinary one.
    const bool same = fsys::equivalent(host, fs->data_root, ec);
    DirHostSlot& d = g_dirs[slot];
    d.root_listing = (same && !ec) ? 0 : -1;
    d.iterator = std::move(it);
    ++g_dir_gen;
    d.handle = (g_dir_gen << 4) | static_cast<uint32_t>(slot + 1);
    return d.handle;
}

extern "C" int32_t m2_host_dir_next(uint32_t handle, char* buffer, uint32_t cap) {
    tessel::perf::FileOperation op;
    if (!buffer || cap == 0) return -1;
    DirHostSlot* d = dir_slot(handle);
    if (!d) return -1;
    if (d->root_listing >= 0) {
        // The volume root lists the two volumes.
        if (d->root_listing < 2) {
            const char* name = d->root_listing == 0 ? "data" : "card";
            ++d->root_listing;
            const size_t n = std::strlen(name);
            if (cap < n + 1) return 0;
            std::memcpy(buffer, name, n + 1);
            return 1;
        }
        d->root_listing = -1;
        return 0;
    }
    if (d->iterator == fsys::directory_iterator()) return 0;
    // Copied before the iterator advances, since advancing replaces the current entry.
    const std::string name = d->iterator->path().filename().string();
    std::error_code ec;
    d->iterator.increment(ec);
    // An error while advancing ends the listing: the name already copied is still returned and the
    // next call gives 0.
    if (ec) d->iterator = fsys::directory_iterator();
    // Long names are cut to fit with the terminator: cap 8 turns "readme.txt" into "readme.".
    // `cap` is known to be at least 1, so cap - 1 does not wrap.
    const size_t n = name.size() < cap - 1 ? name.size() : cap - 1;
    std::memcpy(buffer, name.data(), n);
    buffer[n] = '\0';
    return 1;
}

extern "C" void m2_host_dir_close(uint32_t handle) {
    tessel::perf::FileOperation op;
    DirHostSlot* d = dir_slot(handle);
    if (!d) return;
    d->handle = 0;
    // Lets go of the host directory at once instead of holding it until the slot is reused.
    d->iterator = fsys::directory_iterator();
    d->root_listing = -1;
}
