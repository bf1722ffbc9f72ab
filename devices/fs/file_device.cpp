// The file device: block reads and status of open files.
#include "devices/fs/file_device.h"
#include "base/line_cap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "devices/io/device_contract.h"
#include "devices/io/device_diag.h"
#include "devices/fs/fs_folio.h"
#include "devices/io/io_requests.h"
#include "devices/fs/raw_files.h"
#include "kernel/os/gk_state.h"
#include "runtime/guest_memory.h"

namespace {

using tessel::io::guest_word;

// Serves status and block-read requests on open files. gk_handle_file_io resolves the request's
// device to a host handle and passes it to file_device_serve, which checks the request, moves the
// data and hands the request on with m2k_send_io. A status request is sent before its record is
// written, while a block read is sent only once its data is in guest memory. Requests that fail a
// check return an error without being sent.
bool mpeg_trace() { return tessel::devdiag::switches().mpeg_trace; }

std::atomic<uint32_t> g_file_trace_lines{0};

}  // namespace

namespace tessel {

int32_t file_device_serve(Item io, uint32_t info, int32_t synchronous, uint32_t file_item, uint32_t host_handle) {
    if (!gk_bound() || host_handle == 0) return M2K_ERR_DEAD;
    if (info < 1 || info > 0x0FFFFFDC) return M2K_ERR_ARG;
    M2Kernel* k = g_gk.kernel;
    const uint32_t command = guest_word(info + M2_IOINFO_COMMAND);
    // Set before the command is examined, so even a request refused below has its user data
    // updated.
    m2k_ioreq_set_user_data(k, io, guest_word(info + M2_IOINFO_USER_DATA));
    const uint32_t buffer = guest_word(info + M2_IOINFO_RECV_BUFFER);
    const uint32_t length = guest_word(info + M2_IOINFO_RECV_LENGTH);
    const uint32_t pc = io::caller_pc();

    if (command == M2_CMD_STATUS) {
        if (length != 0 && (buffer == 0 || buffer > 0x0FFFFFFF || M2_DEVICE_MEMORY_LIMIT - buffer < length))
            return M2K_ERR_ARG;
        // A negative result returns here, leaving the receive buffer untouched.
        const int32_t r = m2k_send_io(k, io, command, info);
        if (r < 0) return r;
        const uint32_t size = m2_host_raw_size(host_handle);
        uint32_t written = 0;
        if (length != 0)
            m2_file_status_record_write(io::guest_bytes(buffer, length), length, size, M2_FILE_BLOCK_BYTES, &written);
        if (written) gk_record_guest_host_write(buffer, written, pc);
        return r;
    }
    if (command != M2_CMD_BLOCKREAD) return M2K_ERR_DEAD;

    const uint32_t block = guest_word(info + M2_IOINFO_OFFSET);
    if (length % M2_FILE_BLOCK_BYTES != 0) return M2K_ERR_ARG;
    // Widened before the shift: block 0x200000 lies at 4 GiB, which would wrap to 0 in 32 bits.
    const uint64_t offset = uint64_t{block} << 11;
    const uint64_t size = m2_host_raw_size(host_handle);
    // On disc a file fills whole blocks: its last block may hold fewer bytes
    // than a block, and a read of it gives zeros after the file's end. A
    // read beyond that block is refused.
    const uint64_t blocks_end = (size + M2_FILE_BLOCK_BYTES - 1) / M2_FILE_BLOCK_BYTES * M2_FILE_BLOCK_BYTES;
    if (length != 0) {
        // Length is held to the limit first, so the subtraction cannot wrap, and neither can the
        // end address, which is never computed.
        if (buffer == 0 || length > M2_DEVICE_MEMORY_LIMIT || buffer > M2_DEVICE_MEMORY_LIMIT - length)
            return M2K_ERR_ARG;
        // For a 5000-byte file blocks_end is 6144, so one block at block 2 passes and at block 3
        // is refused. Comparing the offset first keeps the unsigned difference from wrapping.
        if (blocks_end < offset || blocks_end - offset < length) return M2K_ERR_ARG;
    } else if (size < offset) {
        return M2K_ERR_ARG;
    }
    uint32_t line = 0;
    if (mpeg_trace() && tessel::take_capped_line(g_file_trace_lines, 64, &line)) {
        std::fprintf(stderr, "[mpeg-file] n=%u pc=%#x file=%#x block=%u len=%u off=%llu size=%llu is_do=%d\n",
                     line, pc, file_item, block, length, static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(size), synchronous);
    }
    if (length == 0) return m2k_send_io(k, io, command, info);

    // The file's bytes of the range; the rest of its last block reads as zeros.
    const uint32_t present = static_cast<uint32_t>(std::min<uint64_t>(length, size - offset));
    uint8_t* const into = io::guest_bytes(buffer, length);
    m2_trace_light_host_write("raw-read-at-before", buffer, length);
    const int32_t n = m2_host_raw_read_at(host_handle, offset, into, static_cast<int32_t>(present));
    // A short read counts as a failure, so zeros never stand in for bytes the host did not
    // deliver.
    const bool read_all = n >= 0 && static_cast<uint32_t>(n) == present;
    if (read_all) std::memset(into + present, 0, length - present);
    m2_trace_light_host_write("raw-read-at-after", buffer, length);
    if (!read_all) {
        // The bytes that did arrive have already changed guest memory, so they are recorded even
        // though the request fails.
        if (n > 0 && static_cast<uint32_t>(n) <= present) gk_record_guest_host_write(buffer, static_cast<uint32_t>(n), pc);
        return M2K_ERR_DEAD;
    }
    gk_record_guest_host_write(buffer, length, pc);
    return m2k_send_io(k, io, command, info);
}

}  // namespace tessel

extern "C" int32_t gk_handle_file_io(Item io, uint32_t info, int32_t synchronous) {
    if (!gk_bound()) return M2K_ERR_DEAD;
    Item device = 0;
    if (m2k_ioreq_device(g_gk.kernel, io, &device) != 0) return M2K_ERR_DEAD;
    // Only the masked bits must match the file kind. Other devices keep a handle of 0 without a
    // lookup and leave by the same error as a file with no host handle.
    const bool accepted = device != 0 && (device & 0xE0Fu) == M2_FILE_ITEM_KIND;
    const uint32_t handle = accepted ? m2_fs_file_host_handle(device) : 0;
    if (handle == 0) return M2K_ERR_DEAD;
    return tessel::file_device_serve(io, info, synchronous, device, handle);
}
