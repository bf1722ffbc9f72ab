// Host files and directories behind every guest file access: a table of 32
// open host files and one of 8 open host directory listings, each handing
// out handles with a generation so that a closed handle is never accepted
// again after its slot is reused.
//
// File handle: (generation << 8) | (slot + 1), slot 0..31.
// Directory handle: (generation << 4) | (slot + 1), slot 0..7.
// 0 is never a handle and means failure.
//
// Open modes: 0 and 3 read; 1 and 4 read/write, created when missing;
// 2 and 5 replace the file (2 also applies the screenshot redirection);
// 6 read/write of an existing file. Write modes work only on "card".
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>

extern "C" {
uint32_t m2_host_raw_open(const char* guest_path);
uint32_t m2_host_raw_open_mode(const char* guest_path, uint32_t mode);
// The file's size: measured at open and grown by writes past the end.
uint32_t m2_host_raw_size(uint32_t handle);
int32_t m2_host_raw_read(uint32_t handle, void* buffer, uint32_t count);
// Exactly `count` bytes from `offset` or -1; the file position is kept.
int32_t m2_host_raw_read_at(uint32_t handle, uint64_t offset, void* buffer, int32_t count);
// whence 0 start, 1 current, 2 end; clamped to 0..size; the position before.
int32_t m2_host_raw_seek(uint32_t handle, int32_t offset, int32_t whence);
int32_t m2_host_raw_write(uint32_t handle, const void* buffer, uint32_t count);
void m2_host_raw_close(uint32_t handle);
uint32_t m2_host_dir_open(const char* guest_path);
// 1 when a name was written, 0 at the end, -1 for a bad call.
int32_t m2_host_dir_next(uint32_t handle, char* buffer, uint32_t cap);
void m2_host_dir_close(uint32_t handle);
}

namespace tessel {

constexpr int kRawSlots = 32;
constexpr int kDirSlots = 8;

struct RawHostSlot {
    uint32_t handle = 0;              // 0 when free
    std::FILE* stream = nullptr;      // null marks the slot free
    uint32_t size = 0;                // bytes; end position at open, grown by writes
    bool writable = false;
    std::filesystem::path screenshot_target;  // set for redirected screenshot opens
};

struct DirHostSlot {
    uint32_t handle = 0;                       // 0 when free
    std::filesystem::directory_iterator iterator;  // ended: default-constructed
    int32_t root_listing = -1;                 // 0/1 while giving "data" and "card"
};

extern RawHostSlot g_raw[kRawSlots];
extern std::mutex g_raw_pool_mutex;
extern uint32_t g_rawGen;
extern DirHostSlot g_dirs[kDirSlots];

// Writes the viewable preview of a captured 576-wide frame of big-endian
// RGB555 words (bit 15 ignored) as a binary PPM. True when it was written
// completely.
bool write_screenshot_preview(const std::filesystem::path& ppm, const uint8_t* pixels, int height);

// The guest frame that asset-load trace records carry: the frame mailbox
// word of the boot guest context, 0 without a context or guest memory.
uint32_t asset_trace_frame();

}  // namespace tessel
