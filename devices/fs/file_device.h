// The file device: an open file of the filesystem folio as a device that
// reads 2,048-byte blocks (CMD_BLOCKREAD) and reports its size (CMD_STATUS),
// over the host raw file behind the file item. As on disc, a file occupies
// whole blocks: the last one of a file whose size is not a whole number of
// blocks reads with zeros after the file's end.
#pragma once

#include <cstdint>

#include "kernel/sched/guest_kernel.h"

constexpr uint32_t M2_FILE_BLOCK_BYTES = 2048;

extern "C" {
// Serves a request whose device is an open file; synchronous only shows in
// the trace. The completion result (0), -1 or -5.
int32_t gk_handle_file_io(Item io, uint32_t info, int32_t synchronous);
}

namespace tessel {

// The same, once the file item has been resolved to its host raw file.
int32_t file_device_serve(Item io, uint32_t info, int32_t synchronous, uint32_t file_item, uint32_t host_handle);

}  // namespace tessel
