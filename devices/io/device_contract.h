// The device command contract: which device commands the system models,
// how the arguments of a modelled command must look, what a device writes
// when asked for its status, and the error codes the devices return. Pure
// tables and classification functions without state of their own; the IO
// request layer and the device models call them, the device traces print
// their names.
#pragma once

#include <cstdint>

// ---- error codes ------------------------------------------------------------
constexpr int32_t M2_DEV_ERR_NO_MEMORY = static_cast<int32_t>(0xD57B9006u);
constexpr int32_t M2_DEV_ERR_NULL_BUFFER = static_cast<int32_t>(0xD57B9009u);
constexpr int32_t M2_DEV_ERR_ENDED = static_cast<int32_t>(0xD57B900Au);
constexpr int32_t M2_DEV_ERR_UNKNOWN_COMMAND = static_cast<int32_t>(0xD57B900Cu);
constexpr int32_t M2_DEV_ERR_BAD_ARGUMENT = static_cast<int32_t>(0xD57B900Du);
constexpr int32_t M2_DEV_ERR_UNMODELLED = static_cast<int32_t>(0xD57B9010u);
constexpr int32_t M2_DEV_ERR_GEOMETRY = static_cast<int32_t>(0xD57B9017u);
constexpr int32_t M2_DEV_ERR_BAD_ITEM = -1;
constexpr int32_t M2_DEV_ERR_QUEUE_FULL = -2;
constexpr int32_t M2_DEV_ERR_STATE = -4;
constexpr int32_t M2_DEV_ERR_RANGE = -5;

// ---- command numbers the device layer routes on -------------------------------
constexpr uint32_t M2_CMD_WRITE = 0x0;
constexpr uint32_t M2_CMD_READ = 0x1;
constexpr uint32_t M2_CMD_STATUS = 0x2;
constexpr uint32_t M2_CMD_BLOCKREAD = 0xC3;
constexpr uint32_t M2_CMD_BLOCKWRITE = 0xC4;
constexpr uint32_t M2_TIMERCMD_GETTIME_VBL = 0x40003;
constexpr uint32_t M2_TIMERCMD_SETTIME_VBL = 0x40004;
constexpr uint32_t M2_TIMERCMD_DELAY_VBL = 0x40005;
constexpr uint32_t M2_TIMERCMD_DELAYUNTIL_VBL = 0x40006;
constexpr uint32_t M2_TIMERCMD_METRONOME_VBL = 0x40007;
constexpr uint32_t M2_TIMERCMD_GETTIME_USEC = 0x40008;
constexpr uint32_t M2_TIMERCMD_SETTIME_USEC = 0x40009;
constexpr uint32_t M2_TIMERCMD_DELAY_USEC = 0x4000A;
constexpr uint32_t M2_TIMERCMD_DELAYUNTIL_USEC = 0x4000B;
constexpr uint32_t M2_TIMERCMD_METRONOME_USEC = 0x4000C;
constexpr uint32_t M2_MPEGVIDEOCMD_CONTROL = 0x70003;
constexpr uint32_t M2_MPEGVIDEOCMD_WRITE = 0x70004;
constexpr uint32_t M2_MPEGVIDEOCMD_READ = 0x70005;
constexpr uint32_t M2_MPEGVIDEOCMD_GETBUFFERINFO = 0x70006;
constexpr uint32_t M2_MPEGVIDEOCMD_SETSTRIPBUFFER = 0x70007;
constexpr uint32_t M2_MPEGVIDEOCMD_SETREFERENCEBUFFER = 0x70008;
constexpr uint32_t M2_MPEGVIDEOCMD_ALLOCBUFFERS = 0x70009;
constexpr uint32_t M2_TE_CMD_EXECUTELIST = 0xD0003;
constexpr uint32_t M2_TE_CMD_SETVIEW = 0xD0004;
constexpr uint32_t M2_TE_CMD_DISPLAYFRAMEBUFFER = 0xD0007;
constexpr uint32_t M2_MP_CMD_DISPATCH = 0x1060003;

// Guest memory ends here for every device check.
constexpr uint32_t M2_DEVICE_MEMORY_LIMIT = 0x10000000u;
// One MPEG frame of 576 x 432 16-bit pixels, and the game's frame-read site.
constexpr uint32_t M2_MPEG_FRAME_BYTES = 0x79800;
constexpr uint32_t M2_MPEG_FRAME_READ_PC = 0x655BC;

// One row of the command table: disposition 0 modelled, 1 known but refused.
struct DeviceCommandRow {
    uint32_t command;
    const char* name;
    uint32_t disposition;
};

// One row of the form table: rejects is 1 for a form that fails the request.
struct DeviceFormRow {
    uint32_t command;
    const char* form;
    uint32_t rejects;
};

// What the argument classifier reads of a request.
struct DeviceArgumentForm {
    uint32_t command;
    uint32_t options;
    uint32_t offset;
    uint32_t send_buffer, send_length;
    uint32_t recv_buffer, recv_length;
    uint32_t memory_limit;
    uint32_t caller_pc;
    uint32_t device_fill;      // still bitstream bytes held by the MPEG device
    uint32_t device_capacity;  // 0x40000 while a still destination is set
    uint32_t file_device;      // the request's device is an open file
    uint32_t target_named;
    uint32_t target_usable;
    uint32_t width, height, strip_width;
    uint32_t seconds, microseconds;
};

// The options record of an MPEG read or write, beside the form.
struct DeviceOptionsRecord {
    uint32_t present;
    uint32_t aligned;
    uint32_t in_range;
    uint32_t word16, word20;
};

// The tag list of an MPEG control request.
constexpr uint32_t M2_CONTROL_MAX_PAIRS = 20;
struct DeviceControlForm {
    uint32_t tags[M2_CONTROL_MAX_PAIRS];
    uint32_t values[M2_CONTROL_MAX_PAIRS];
    uint32_t pair_count;
    uint32_t send_buffer, send_length;
    uint32_t memory_limit;
    uint32_t caller_pc;
    uint32_t send_aligned;
};

// MPEG buffer information: eight big-endian words in the guest's buffer.
struct MpegBufferInfo {
    uint32_t reference_size;
    uint32_t reserved0;
    uint32_t reference_align_mask;  // 0xFFF
    uint32_t reserved1;
    uint32_t strip_size;
    uint32_t reserved2;
    uint32_t strip_align_mask;  // strip size - 1, 0xFFFFFFFF without a strip
    uint32_t reserved3;
};

constexpr uint32_t M2_DEVICE_STATUS_RECORD_BYTES = 40;
constexpr uint32_t M2_FILE_STATUS_RECORD_BYTES = 68;

extern "C" {
// 0 modelled, 1 known but refused, 2 not in the table.
uint32_t m2_device_command_lookup(uint32_t command);
// The row's name; "" for a command not in the table.
const char* m2_device_command_name(uint32_t command);
const DeviceCommandRow* m2_device_command_table(uint32_t* count);
const DeviceFormRow* m2_device_form_table(uint32_t* count);
// 0 for a valid form, else the code that fails the request. form_name gets
// the classification ("unclassified" for commands without a form).
int32_t m2_device_argument_form_check(const DeviceArgumentForm* form, const DeviceOptionsRecord* options,
                                      const char** form_name);
int32_t m2_device_control_form_check(const DeviceControlForm* form, const char** form_name);
int32_t m2_mpeg_set_buffer_form_check(uint32_t command, uint32_t buffer, uint32_t size, uint32_t limit,
                                      const char** form_name);
int32_t m2_mpeg_calc_buffer_info(int32_t width, int32_t height, int32_t strip_width, MpegBufferInfo* info);
// Record writers into host memory; *written gets the bytes written.
int32_t m2_device_status_record_write(uint8_t* destination, uint32_t length, uint32_t* written);
int32_t m2_file_status_record_write(uint8_t* destination, uint32_t length, uint64_t byte_size, uint32_t block_size,
                                    uint32_t* written);
}
