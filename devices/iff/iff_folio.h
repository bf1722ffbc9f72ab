// The IFF folio (folio 2): parsers over IFF files of the disc volume.
//
// The parser state lives in host memory. The guest sees an opaque parser
// handle block and one context node per open chunk in its own heap, which
// the host rewrites whenever the level changes. Context information (entry
// and exit handlers, property chunks, the guest's own records) hangs off the
// levels of each parser's context stack and is purged when its level is left.
//
// Everything here runs on the calling guest task's thread without locks:
// only one guest task runs guest code at a time.
#pragma once

#include "kernel/os/gk_heap.h"
#include "kernel/os/gk_os_binding.h"

#include <cstdint>

#include "runtime/ppc_context.h"

struct M2Kernel;

namespace tessel {

// ---- Result codes -----------------------------------------------------------
constexpr uint32_t kIffErrNoMem = 0xD56D5006u;        // out of room
constexpr uint32_t kIffErrBadArg = 0xD56D5009u;       // bad argument
constexpr uint32_t kIffErrNotSupported = 0xD56D5010u; // writing, or no host files
constexpr uint32_t kIffErrNoScope = 0xD56D5101u;      // no FORM or LIST level
constexpr uint32_t kIffErrPrematureEnd = 0xD56D5102u; // ran past the data
constexpr uint32_t kIffErrMangled = 0xD56D5103u;      // malformed structure
constexpr uint32_t kIffErrSyntax = 0xD56D5104u;       // misplaced chunk
constexpr uint32_t kIffErrNotIff = 0xD56D5105u;       // not an IFF stream
constexpr uint32_t kIffErrBadLocation = 0xD56D5107u;  // StoreContextInfo location
constexpr uint32_t kIffErrTooBig = 0xD56D5108u;       // property chunk too large
constexpr uint32_t kIffErrBadMode = 0xD56D5109u;      // ParseIFF mode / SeekChunk origin
constexpr uint32_t kIffEndOfFile = 0xD56D410Au;       // no chunk is open
constexpr uint32_t kIffEndOfContext = 0xD56D410Bu;    // a chunk was just finished
constexpr uint32_t kIffErrHost = 0xFFFFFFFFu;         // host read/open failure

// ---- Identifiers ------------------------------------------------------------
constexpr uint32_t iff_make_id(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) | (uint32_t(uint8_t(c)) << 8) | uint8_t(d);
}
constexpr uint32_t kIffFORM = iff_make_id('F', 'O', 'R', 'M');
constexpr uint32_t kIffLIST = iff_make_id('L', 'I', 'S', 'T');
constexpr uint32_t kIffCAT = iff_make_id('C', 'A', 'T', ' ');
constexpr uint32_t kIffPROP = iff_make_id('P', 'R', 'O', 'P');
constexpr uint32_t kIffIdentProp = 0x70726F70u;   // "prop": a stored property
constexpr uint32_t kIffIdentEntry = 0x656E6864u;  // "enhd": entry handler / registered property
constexpr uint32_t kIffIdentExit = 0x65786864u;   // "exhd": exit handler

// ---- Sizes ------------------------------------------------------------------
constexpr int kIffParserSlots = 8;
constexpr int kIffContextLevels = 16;  // entry 0 is the master context
constexpr int kIffInfoRecords = 128;
constexpr uint32_t kIffNodeBytes = 52;
constexpr uint32_t kIffParserBlockBytes = 16;
constexpr uint32_t kIffInfoHeaderBytes = 36;
constexpr uint32_t kIffPreloadLimit = 1048576;
constexpr int kIffFileNameBytes = 64;

// One level of a parser's context stack.
struct IffContextEntry {
    uint8_t used;
    uint8_t master;
    uint32_t node;      // guest address of the level's IffContextNode
    uint32_t type;      // enclosing container's type; a container's own once read
    uint32_t id;        // chunk identifier; 0 for the master
    uint64_t size;      // chunk data size
    uint64_t position;  // data bytes consumed, including children's headers
    uint64_t end_mark;  // the data size as taken at entry
    int32_t info_head;  // first attached IffInfoRecord, -1 = none
};

struct IffParserSlot {
    uint8_t in_use;
    uint8_t outer_push_pending;
    uint8_t pop_pending;
    uint32_t parser;       // guest address of the parser handle block
    uint32_t file_handle;  // host raw file
    uint32_t file_size;
    uint8_t* preload;      // host copy of the file's start (no random access only)
    uint32_t preload_length;
    uint64_t stream_offset;
    uint32_t depth;        // 1 + open chunks
    IffContextEntry contexts[kIffContextLevels];
    char file_name[kIffFileNameBytes];
};

// One piece of context information.
struct IffInfoRecord {
    uint8_t in_use;
    uint8_t property;  // 1 for the parser's own property records
    int32_t parser_slot;  // -1 when detached
    int32_t level;        // -1 when detached
    int32_t next;         // next record of the same level, -1 = end
    uint32_t block;       // guest address of the context-information block
    uint32_t type;
    uint32_t id;
    uint32_t ident;
    uint32_t data;        // block + 36
    uint32_t data_size;
    uint32_t purge_hook;  // guest function, 0 = none
    uint32_t serial;      // allocation number: tells a reused record from the one freed before it
};

extern IffParserSlot g_iff_states[kIffParserSlots];
extern IffInfoRecord g_iff_infos[kIffInfoRecords];

// The host file services the streams use. They default to the raw-file
// layer; a null read_at means random-access reads are unavailable (the
// parser then preloads the file's start with sequential reads), a null open
// means there is no host file support at all.
struct IffStreamIo {
    uint32_t (*open)(const char* guest_path);
    uint32_t (*size)(uint32_t handle);
    int32_t (*read_at)(uint32_t handle, uint64_t offset, void* buffer, int32_t count);
    int32_t (*read)(uint32_t handle, void* buffer, uint32_t count);
    void (*close)(uint32_t handle);
};
extern IffStreamIo g_iff_stream_io;
// The raw-file layer's services, as installed at start-up.
IffStreamIo iff_default_stream_io();

namespace iff {

// Slot of an in-use parser whose handle is `parser`, or -1.
int find_parser(uint32_t parser);
// The guest context callbacks run on: the thread's active context, else the
// one the folio entry was called with, else the bound one.
PPCContext* current_context();
// The bound guest's context (kernel and guest memory present), or null.
PPCContext* bound_context();
// Calls the guest function at `address` with r3 and r4 on ctx and returns
// its r3. The caller's registers are restored afterwards. False when the
// address cannot be resolved (nothing is called then).
bool call_guest(PPCContext* ctx, uint32_t address, uint32_t r3, uint32_t r4, uint32_t* result);

// Level helpers shared by the stream and context-information units.
// Detaches every record of one level and purges each: freed without a purge
// hook, else handed to the hook with r3 = the owning parser's address (0 with
// `null_owner`). The level's list is empty before any hook runs.
void purge_level(int slot, int level, bool null_owner);

// The selectors, each reading its arguments from r3.. of the context and
// returning the value for r3 (GetIFFOffset also sets r4).
uint32_t DeleteIFFParser(PPCContext* ctx);
uint32_t ParseIFF(PPCContext* ctx);
uint32_t ReadChunk(PPCContext* ctx);
uint32_t RegisterPropChunks(PPCContext* ctx);
uint32_t FindPropChunk(PPCContext* ctx);
uint32_t GetCurrentContext(PPCContext* ctx);
uint32_t AllocContextInfo(PPCContext* ctx);
uint32_t FreeContextInfo(PPCContext* ctx);
uint32_t FindContextInfo(PPCContext* ctx);
uint32_t StoreContextInfo(PPCContext* ctx);
uint32_t InstallEntryHandler(PPCContext* ctx);
uint32_t InstallExitHandler(PPCContext* ctx);
uint32_t SeekChunk(PPCContext* ctx);
uint32_t GetIFFOffset(PPCContext* ctx);
uint32_t CreateIFFParserVA(PPCContext* ctx);
uint32_t RemoveContextInfo(PPCContext* ctx);

}  // namespace iff
}  // namespace tessel

extern "C" {
// Folio entry from the selector router: makes ctx the thread's active guest
// context for the call, serves the ordinal, marks the selector census and
// returns 1 when the ordinal was served, 0 otherwise.
int recomp_call_iff_dispatch(PPCContext* ctx, uint32_t ordinal, uint32_t pc);
// The ordinal switch alone: 1 served (r3 set), 0 for a null context, an
// ordinal above 25 or one the folio does not serve.
int recomp_call_iff_dispatch_impl(PPCContext* ctx, uint32_t ordinal);

// Stream and stack operations (slot = parser slot index).
int32_t gk_iff_read_raw(int slot, void* destination, uint32_t n);
uint32_t gk_iff_read_chunk_raw(int slot, void* destination, uint32_t n);
uint32_t gk_iff_read_generic_type(int slot);
uint32_t gk_iff_push_chunk_r(int slot, int outer);
uint32_t gk_iff_pop_chunk_r(int slot);
void gk_iff_sync_node(const tessel::IffContextEntry* entry);

// Context information (record = index into g_iff_infos).
uint32_t gk_iff_alloc_info(uint32_t type, uint32_t id, uint32_t ident, uint32_t data_size, uint32_t purge_hook,
                           int property);
void gk_iff_free_info(uint32_t block);
void gk_iff_attach_info(int slot, int level, int record);
void gk_iff_purge_info(int record);
uint32_t gk_iff_store_context_info(int slot, uint32_t block, uint32_t location);

// ---- Services of neighbouring subsystems ------------------------------------
// Guest-OS binding (the heap and the folio serve only while bound).
int m2_guest_kernel_bind(M2Kernel* kernel, PPCContext* ctx);
void m2_guest_kernel_unbind(void);
// The calling thread's active guest context.
PPCContext* m2_guest_kernel_get_active_context(void);
void m2_guest_kernel_set_active_context(PPCContext* ctx);
// Selector census.
void m2_selector_note(uint32_t folio, uint32_t ordinal, uint32_t served);
}
