// The device layer in front of the kernel's IO requests: the kernel-folio
// IO calls (SendIO, DoIO, WaitIO, CheckIO, AbortIO, CreateIOReq and the
// device-stack calls), the routing of each command to the device that
// models it, and the guest-visible request records (IoReqMirror).
//
// IoReqMirror: one 0x100-byte slot per request slot at guest 0x303000 +
// slot x 0x100 (132 bytes used). The device layer writes +0x4C actual count,
// +0x50 flags (bit 0 done) and +0x54 error; LookupItem writes the header.
#pragma once

#include <cstdint>

#include "devices/io/device_contract.h"
#include "kernel/sched/guest_kernel.h"

constexpr uint32_t M2_IOREQ_MIRROR_BASE = 0x303000;
constexpr uint32_t M2_IOREQ_MIRROR_STRIDE = 0x100;
constexpr uint32_t M2_IOREQ_MIRROR_USER_WORD = 0x30;
constexpr uint32_t M2_IOREQ_MIRROR_ACTUAL = 0x4C;
constexpr uint32_t M2_IOREQ_MIRROR_FLAGS = 0x50;
constexpr uint32_t M2_IOREQ_MIRROR_ERROR = 0x54;
constexpr uint32_t M2_IOREQ_MIRROR_STAMP = 0x58;

// IoInfo, the guest's 36-byte argument block (big-endian words).
constexpr uint32_t M2_IOINFO_COMMAND = 0;
constexpr uint32_t M2_IOINFO_FLAGS = 4;
constexpr uint32_t M2_IOINFO_OPTIONS = 8;
constexpr uint32_t M2_IOINFO_OFFSET = 12;
constexpr uint32_t M2_IOINFO_SEND_BUFFER = 16;
constexpr uint32_t M2_IOINFO_SEND_LENGTH = 20;
constexpr uint32_t M2_IOINFO_RECV_BUFFER = 24;
constexpr uint32_t M2_IOINFO_RECV_LENGTH = 28;
constexpr uint32_t M2_IOINFO_USER_DATA = 32;
constexpr uint32_t M2_IOINFO_BYTES = 36;

// Device items whose low four bits are 11 are open files of the filesystem.
constexpr uint32_t M2_FILE_ITEM_KIND = 11;

extern "C" {

// ---- kernel-folio handlers (guest registers in, r3 out) ---------------------
uint32_t gk_CheckIO(uint32_t io);
uint32_t gk_WaitIO(uint32_t io);
uint32_t gk_DoIO(uint32_t io, uint32_t info);
uint32_t gk_AbortIO(uint32_t io);
uint32_t gk_SendIO(uint32_t io, uint32_t info);
uint32_t gk_CreateIOReq(uint32_t name, uint32_t priority, uint32_t device, uint32_t reply_port);
uint32_t gk_CreateDeviceStackList(uint32_t out, uint32_t unused);
uint32_t gk_DeleteDeviceStackList(uint32_t list);
uint32_t gk_OpenDeviceStack(uint32_t stack);
uint32_t gk_CloseDeviceStack(uint32_t item);

// ---- services for the device models -------------------------------------------
// Mirror writes: an error (actual 0, flags 1, error code), a completion
// (actual, flags 1, error 0), or the three words as given. Nothing is
// written for a request item the kernel does not know or whose bit 11 is set.
void gk_publish_io_error(Item io, int32_t code);
void gk_publish_io_completion(Item io, uint32_t actual);
// Guest address of a live request's IoReqMirror, 0 for a stale or unknown
// handle (or one whose bit 11 is set): the guard every mirror write passes.
uint32_t gk_live_io_mirror(Item io);
void gk_publish_io_words(Item io, uint32_t actual, uint32_t flags, int32_t error);
// Publishes (actual, flags 1, error 0) without asking the kernel whether the
// request is live: for a caller that holds the kernel's lock and knows it is.
// Nothing is written for an item whose bit 11 is set.
void gk_publish_live_io_completion(Item io, uint32_t actual);
// Starts the request and fails it at once with code: arms it, publishes the
// error and completes it (reply or signal). Returns 0 when that happened,
// else the arming error (nothing published or completed).
int32_t gk_start_and_fail_io(Item io, uint32_t info, uint32_t command, int32_t code);
// 0 for a modelled command; else starts and fails the request and returns
// 0xD57B9010 (known, unmodelled) or 0xD57B900C (not in the table).
int32_t gk_refuse_unmodelled_device_command(Item io, uint32_t info);
// Builds and classifies the command's argument form; a rejecting form starts
// and fails the request. 0 when the command may proceed, else the error.
int32_t gk_apply_device_argument_form(Item io, uint32_t info, uint32_t command);
// Fills the argument form (and the options record of MPEG reads and writes)
// of a request whose IoInfo lies wholly in guest memory.
void gk_build_device_argument_form(Item io, uint32_t info, uint32_t command, DeviceArgumentForm* form,
                                   DeviceOptionsRecord* options);
// Both triangle-engine pointer words take the value.
void gk_set_te_pointer_words(uint32_t value);
// Host-side query of a request's mirror words (outputs may be null).
void m2_guest_ioreq_completion(uint32_t io, uint32_t* actual, uint32_t* flags, uint32_t* error);

}  // extern "C"

// ---- guest words of the bound guest-OS state, for the device models --------
namespace tessel::io {

// True when [ea, ea + length) lies in guest memory (below 0x10000000).
inline bool in_memory(uint64_t ea, uint64_t length) { return ea + length <= 0x10000000ull; }
// The big-endian word at ea of the bound context; 0 outside guest memory.
uint32_t guest_word(uint32_t ea);
void put_guest_word(uint32_t ea, uint32_t value);
// Host address of a guest byte range of the bound context (null outside).
uint8_t* guest_bytes(uint32_t ea, uint32_t length);
// The guest pc of the OS call being served on this thread.
uint32_t caller_pc();

}  // namespace tessel::io
