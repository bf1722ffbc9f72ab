// The guest-OS state: the host-side record of the kernel folio's calls that
// work over guest memory. It binds the kernel record and the guest register
// context that together make the running guest OS, and holds the pools the
// kernel record does not: the 256 guest-OS item records behind items of kind
// 8, small and buffered messages, the guest task records, and words the
// graphics and audio services keep here.
//
// Item handles: generation in bits 12-31, slot in bits 4-11, kind in bits
// 0-3. The guest-OS layer adds kinds 5 (small message), 7 (the event broker,
// the fixed value 0x1007) and 8 (item record) to the kernel's.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/guest_dispatch.h"
#include "kernel/sched/guest_kernel.h"

constexpr uint32_t GK_ITEM_RECORDS = 256;
constexpr uint32_t GK_SMALL_MSG_SLOTS = 16;
constexpr uint32_t GK_BUFFERED_MSGS = 4;
constexpr uint32_t GK_INSTRUMENT_CONNECTIONS = 256;
constexpr uint32_t GK_FIND_REG_ENTRIES = 32;

constexpr uint32_t GK_KIND_SMALL_MSG = 5;
constexpr uint32_t GK_KIND_EVENT_BROKER = 7;
constexpr uint32_t GK_KIND_RECORD = 8;
constexpr uint32_t GK_EVENT_BROKER_ITEM = 0x1007;

// Content types (folio << 8 | node type) made by this system.
constexpr uint32_t GK_CTYPE_BITMAP = 0x201;
constexpr uint32_t GK_CTYPE_VIEW = 0x202;
constexpr uint32_t GK_CTYPE_TEMPLATE = 0x401;
constexpr uint32_t GK_CTYPE_INSTRUMENT = 0x402;
constexpr uint32_t GK_CTYPE_KNOB = 0x403;
constexpr uint32_t GK_CTYPE_SAMPLE = 0x404;
constexpr uint32_t GK_CTYPE_CUE = 0x405;
constexpr uint32_t GK_CTYPE_ENVELOPE = 0x406;
constexpr uint32_t GK_CTYPE_ATTACHMENT = 0x407;
constexpr uint32_t GK_CTYPE_PROBE = 0x409;
constexpr uint32_t GK_CTYPE_CLOCK = 0x40A;
constexpr uint32_t GK_CTYPE_TASK = 0x105;

// Guest-visible mirrors that LookupItem writes.
constexpr uint32_t GK_TASK_MIRROR_BASE = 0x300400;  // + 0x100 x slot
constexpr uint32_t GK_MSG_MIRROR_BASE0 = 0x301000;  // kind 2, + 0x100 x slot
constexpr uint32_t GK_MSG_MIRROR_BASE1 = 0x334000;  // kind 6
constexpr uint32_t GK_MSG_MIRROR_BASE2 = 0x344000;  // kind 12
constexpr uint32_t GK_MSG_MIRROR_BASE3 = 0x354000;  // kind 13
constexpr uint32_t GK_IOREQ_MIRROR_BASE = 0x303000;  // + 0x100 x slot
constexpr uint32_t GK_BITMAP_MIRROR_BASE = 0x311000;  // + 0x80 x slot
constexpr uint32_t GK_VIEW_MIRROR_BASE = 0x319000;  // + 0x100 x slot
constexpr uint32_t GK_PORT_MIRROR_BASE = 0x329000;  // + 0x80 x slot
constexpr uint32_t GK_TASK_MIRROR_SIZE = 0x1E4;
constexpr uint32_t GK_PORT_MIRROR_SIZE = 0x3C;
constexpr uint32_t GK_MSG_MIRROR_SIZE = 0x40;
constexpr uint32_t GK_IOREQ_MIRROR_SIZE = 0x84;
constexpr uint32_t GK_VIEW_MIRROR_SIZE = 0xC0;

// Results the guest sees.
constexpr uint32_t GK_NOT_A_TASK = 0xD57B9007u;

// An item handle's kind (its low 4 bits) and slot (the next 8 bits).
inline uint32_t gk_item_kind(Item item) { return item & 0xF; }
inline uint32_t gk_item_slot(Item item) { return (item >> 4) & 0xFF; }

// The guest address of the mirror bank that holds messages of an item kind.
inline uint32_t gk_message_mirror_base(uint32_t kind) {
    switch (kind) {
        case M2K_KIND_MSG_BANK0: return GK_MSG_MIRROR_BASE0;
        case M2K_KIND_MSG_BANK1: return GK_MSG_MIRROR_BASE1;
        case M2K_KIND_MSG_BANK2: return GK_MSG_MIRROR_BASE2;
        default: return GK_MSG_MIRROR_BASE3;
    }
}

// The kernel-side record behind an item of kind 8. All types share the
// layout; each uses its own group of fields.
struct GuestItemRecord {
    uint8_t in_use;
    uint32_t generation;  // 1..0xFFFFF
    uint32_t content_type;
    uint32_t name_word;
    uint32_t tag_count;
    // instruments and templates
    Item template_item;
    uint16_t patch_number;  // 1..16, 0 none
    uint32_t rate_divider;
    uint32_t priority;
    uint32_t mixer_spec;
    char name[64];
    // attachments
    Item attach_instrument;
    Item attach_target;
    uint32_t attach_link;
    uint32_t attach_start_frame;
    uint8_t attach_target_kind;  // 1 sample, 2 envelope
    uint32_t attach_flags;
    char hook_name[64];
    uint8_t hook_present;
    uint32_t attach_audio_word;  // 0xFFFFFFFF at creation
    uint8_t attach_audio_byte;   // 1 at creation
    // samples and delay lines
    uint32_t sample_address;
    uint32_t sample_size;
    float sample_rate;
    uint8_t delay_line;
    uint32_t channels;
    uint32_t bits_per_sample;
    uint32_t compression_ratio;
    void* data_handle;
    uint8_t promoted;
    uint32_t loop_words[4];
    uint8_t note_velocity[4];
    // envelopes
    uint32_t envelope_words[3];
    // attachment progress
    uint16_t envelope_progress16;
    uint32_t envelope_progress32;
    uint8_t delay_bound;
    // instrument playback
    uint8_t voices_active;
    uint32_t voice_mask;
    float time_scale;          // envelope time scale of the last start, 1.0 at creation
    float release_time_scale;  // given to the last release, 1.0 at creation
    // knobs
    Item knob_instrument;
    uint32_t knob_parts;
    float knob_values[256];
    uint8_t knob_set[256];
    // Further audio state of instruments and templates: owned by the audio
    // folio, released through its item hook before a record is cleared.
    void* audio_state;
    // probes
    Item probe_instrument;
    uint32_t probe_parts;
    // cues
    Item cue_owner;
    uint32_t cue_signal;
    uint8_t cue_armed;
    uint32_t cue_armed_word;
    // clocks
    uint32_t clock_frames_per_tick;
    // bitmaps
    uint32_t bitmap_width, bitmap_height, bitmap_type, bitmap_flags, bitmap_buffer;
    uint32_t bitmap_clip_x, bitmap_clip_y, bitmap_clip_width, bitmap_clip_height;
    uint32_t bitmap_buffer_size;
    uint32_t bitmap_alloc_flags, bitmap_alloc_care_mask, bitmap_alloc_state_bits;
    Item bitmap_link;      // another bitmap (tag 1281), 0 none
    uint32_t tag12_value;  // the value of creation tag 12, 0 when absent
    // views
    uint32_t view_words[13];
    Item view_owner;
    uint32_t view_flags[2];
    uint8_t in_view_list;
    void* dspp_handle;
};

struct GkSmallMessage {
    uint8_t in_use;
    uint32_t generation;
    uint32_t word0;
    uint32_t word1;
};

// One instrument connection of the audio folio: an output port part of the
// source feeding an input or knob port part of the target. Item deletion
// scans them.
struct GkInstrumentConnection {
    uint8_t in_use;
    Item source;
    Item target;
    int32_t source_part;
    int32_t target_part;
    char source_port[64];
    char target_port[64];
};

struct GkFindRegEntry {
    uint32_t content_type;
    uint32_t name_word;
    Item item;  // 0: free
};

struct GkGraphicsWords {
    Item view_item;        // set by the triangle-engine device command 0xD0004
    Item bitmap_d0006;     // 0xD0006
    Item bitmap_d0005;     // 0xD0005
    uint32_t bitmap_d0005_word;
    uint32_t surface_words[4];
};

struct GkAudioWords {
    uint32_t dspp_frame_counter;    // simulated DSPP frames
    uint32_t half_rate_held_left;   // the mixer graph's held half-rate pair (signed)
    uint32_t half_rate_held_right;
    void* dspp_shared_space;
    // Audio interrupts: completed DMA channels not yet served, and the word
    // below (bit 0 DMA completions, bit 1 timer, bit 2 trigger dispatch).
    uint32_t dma_channel_mask;
    uint32_t interrupt_word;
    // The DSP trigger table: trigger n's owning instrument (0 when armed
    // without one) and the armed mask, which item deletion reads and clears;
    // the cue trigger n signals and whether it stays armed after firing (2)
    // or disarms (0). Guarded by the audio timer lock.
    uint32_t trigger_cues[16];
    uint32_t trigger_armed_mask;
    uint32_t trigger_cue_items[16];
    uint8_t trigger_stay_armed[16];
    uint32_t mixer_node;
};

// The guest-OS state. The module-loader state and the heap state are kept by
// their own services (gk_modules, gk_heap) in their own records; the two
// pointer members below name them once they are joined (gk_state_join_*),
// and the reset goes through those services' reset calls.
struct GkState {
    M2Kernel* kernel;
    PPCContext* context;
    void* module_loader;  // the module service's state (GkModuleState), set at bind
    GkSmallMessage small_msgs[GK_SMALL_MSG_SLOTS];
    uint32_t small_msg_generation;
    GuestItemRecord items[GK_ITEM_RECORDS];
    GkInstrumentConnection connections[GK_INSTRUMENT_CONNECTIONS];
    uint32_t item_generation;
    uint32_t te_read_pointer;
    uint32_t te_write_pointer;
    GkGraphicsWords graphics;
    GkAudioWords audio;
    uint8_t buffered_msg_flags[GK_BUFFERED_MSGS];
    GuestTaskRecord tasks[M2K_MAX_TASKS];
    void* heap;  // the heap service's state (GkHeapState), set at bind
    uint8_t exit_pending;
    uint32_t exit_status;
};

extern GkState g_gk;
extern GkFindRegEntry g_find_reg[GK_FIND_REG_ENTRIES];
extern uint32_t g_last_generic_item;
extern std::atomic<uint32_t> gk_mix_graph_rev;

// The start-up gate of the game's MPEG streaming threads.
extern pthread_mutex_t gk_mpeg_startup_lock;
extern pthread_cond_t gk_mpeg_startup_cond;
extern uint32_t gk_mpeg_startup_ready;  // bit 1 data stream, bit 2 data acquisition
extern uint8_t gk_mpeg_video_gate_armed;
extern uint8_t gk_mpeg_video_startup_released;
extern uint32_t gk_mpeg_startup_held;
extern uint32_t gk_mpeg_startup_waiting;
extern uint32_t gk_mpeg_startup_passed;
extern uint32_t gk_mpeg_startup_first_waiting;

// Text offsets of the game's streaming threads.
constexpr uint32_t GK_ENTRY_DATA_STREAM = 0x692A0;
constexpr uint32_t GK_ENTRY_VIDEO_SUBSCRIBER = 0x64B88;
constexpr uint32_t GK_ENTRY_AUDIO_SUBSCRIBER = 0x60D6C;

// Guest memory of the task records: stack top and argument page of record r.
constexpr uint32_t gk_task_stack_top(uint32_t r) { return (r + 33) << 16; }
constexpr uint32_t gk_task_arg_page(uint32_t r) { return (r + 704) << 12; }

extern "C" {

// ---- binding -----------------------------------------------------------------
int32_t m2_guest_kernel_bind(M2Kernel* k, PPCContext* ctx);
void m2_guest_kernel_unbind(void);
M2Kernel* m2_guest_kernel_context(void);
// True while a kernel and a context with guest memory are bound.
int gk_bound(void);
void gk_reset_pools(void);
int gk_state2_input_diag_enabled(void);
void m2_set_last_generic_item(uint32_t item);
uint32_t m2_get_last_generic_item(void);

// ---- items -------------------------------------------------------------------
Item gk_mint_item(const char* label, uint32_t content_type, uint32_t name_word, uint32_t tag_count,
                  int generic);
GuestItemRecord* gk_live_item(Item item);
int gk_item_handle_is_live(Item item);
uint32_t gk_LookupItem(uint32_t item);
uint32_t gk_CheckItemNode(uint32_t item, uint32_t folio, uint32_t node_type);
uint32_t gk_CheckItem(uint32_t item);
uint32_t gk_FindItem(uint32_t content_type, uint32_t key);
uint32_t gk_FindNamedItem(uint32_t content_type, uint32_t name);
uint32_t gk_OpenItem(uint32_t item, uint32_t must_be_zero);
uint32_t gk_CloseItem(uint32_t item);
uint32_t gk_SetItemPri(uint32_t item, uint32_t priority);

// ---- tasks and threads -------------------------------------------------------
Item gk_spawn_task(uint32_t entry, uint32_t priority, uint32_t module_slot, Item module_item, uint32_t arg0,
                   uint32_t arg1, uint32_t cmdline, int use_staged, Item exit_port, const char* label);
int32_t gk_task_cmdline_args(uint32_t record, uint32_t cmdline, uint32_t* out_argc, uint32_t* out_argv);
int32_t gk_task_body(M2Kernel* k, void* record);
uint32_t gk_CreateThread(uint32_t entry, uint32_t name, uint32_t priority, uint32_t stack, uint32_t tags);
uint32_t gk_CreateThreadVA(uint32_t entry, uint32_t name, uint32_t priority, uint32_t stack, uint32_t tag1,
                           uint32_t value1, uint32_t tag2, uint32_t value2);
uint32_t gk_CreateTaskVA(uint32_t module, uint32_t name, uint32_t tag1, uint32_t value1, uint32_t tag2,
                         uint32_t value2, uint32_t tag3, uint32_t unused);
uint32_t gk_CreateTask(uint32_t module, uint32_t name, uint32_t tags);
uint32_t gk_IsMasterCPU(void);
// The module slot and item of the calling guest task's record; 0 when the
// caller is not a guest task.
int32_t gk_task_current_module(uint32_t* slot, uint32_t* module_item);
// Deletes a finished task in the kernel and clears the task record that
// holds it, if any.
void gk_task_record_release(Item task);
// The record index of the calling guest task, -1 for other threads.
int32_t gk_current_task_record(void);
// Copies the task item and guest entry pc of every in-use task record (in
// record order, at most capacity) under the record lock; returns the count.
struct GkTaskEntry {
    Item task_item;
    uint32_t guest_entry;
};
uint32_t gk_task_record_entries(GkTaskEntry* out, uint32_t capacity);

// ---- the exit guard ------------------------------------------------------------
// Runs fn(a, b) with an exit-guard frame: 0 when fn returned, 1 when a guest
// Exit unwound to this frame; out_status gets the frame's status (0 on a
// normal return). The unwind is a C++ exception, so every host object on
// the frames in between is destroyed; the tail-call frame pointer of the
// thread is saved and restored around the call.
typedef int (*GkGuardFn)(PPCContext* ctx, GkGuestCall* call);
int m2_guest_exit_guard_run(GkGuardFn fn, PPCContext* ctx, GkGuestCall* call, int32_t* out_status);
void gk_Exit(uint32_t status);
int m2_guest_exit_unwind(int32_t status);
int m2_guest_exit_pending(int32_t* out_status);
void m2_guest_exit_pending_clear(void);

// ---- what the guest holds: the census the host's teardown reports -------------
struct GkCensus {
    uint32_t tasks;       // kernel task slots started or running
    uint32_t ports;       // message ports in use
    uint32_t messages;    // messages in any state but free
    uint32_t ioreqs;      // IO requests in use
    uint32_t semaphores;  // kernel semaphores in use (the kernel's own first one not counted)
    uint32_t os_items;    // guest-OS item records in use (audio, graphics, fonts, files, ...)
    uint32_t heap_blocks;  // guest heap blocks not freed
    uint32_t heap_bytes;   // their sizes as asked for
    uint32_t debug_blocks;  // those of them the debug allocator made
    uint32_t debug_bytes;   // their sizes as asked for
};
// Counts what the bound kernel and guest-OS state hold (all 0 while unbound).
GkCensus gk_census(void);

// ---- services of neighbouring subsystems (weak defaults in
// gk_state_fallbacks.cpp) -------------------------------------------------------
// Binding of the heap, module, list, string and print services.
void gk_os_bind(void* kernel, PPCContext* ctx);
void gk_os_unbind(void);
void gk_heap_reset(void);
void gk_modules_reset(void);
uint32_t gk_module_task_retain(uint32_t slot);
void gk_module_task_release(uint32_t slot, uint32_t module_item);
// Under the module lock: the slot (0..2) whose current item is module_item
// (a zero generation counting as 1) and its open count; -1 when none.
int32_t gk_module_find_item(uint32_t module_item, uint32_t* open_count);
uint32_t gk_module_tls_get(void);
void gk_module_tls_set(uint32_t slot);
// Staged main arguments of the guest (consumed by the first task that asks).
extern uint32_t g_gk_main_argc;
extern uint32_t g_gk_main_argv_ea;
// Boot path: publish the main task of the game or the shooter.
void m2_guest_publish_main_task(uint32_t slot, Item task, Item module_item);
// Control-port publication words go back to rest (buttons 0, sticks 128).
// Pool reset pieces of the graphics, gstate, MPEG and filesystem code.
void m2_display_reset_publication(void);
void gk_gstate_vbl_reset(void);
void m2_mpeg_reset_buffers(void);
void m2_iff_reset_states(void);
void m2_fs_reset_slots(void);
void gk_event_broker_layout(PPCContext* ctx);
void gk_ctype_table_layout(PPCContext* ctx);
void m2_gstate_publish_bitmap(Item item, uint32_t slot);
}
