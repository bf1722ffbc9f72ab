/* The simulated DSPP: instrument template files, the shared space that
 * instruments are placed in, the instruction interpreter, the register file
 * with its FIFOs and completions, the DMA engine with its interrupts, and the
 * delay lines that DMA channels stream.
 *
 * The simulator takes no lock: its one caller (the audio folio) serialises
 * every call that touches a space under its audio graph lock.
 *
 * Results: 0 (or a positive value) for success, -1 or another negative code
 * for failure; nothing here throws. Every entry point treats a null instance
 * or space as "nothing": reads give 0, writes do nothing, results are -1. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Template files ---------------------------------------------------- */

enum {
    DSPP_MAX_RESOURCES = 32,
    DSPP_MAX_CODE = 128,
    DSPP_MAX_RELOCATIONS = 32,
    DSPP_MAX_INIT_BLOCKS = 8,
    DSPP_MAX_INIT_VALUES = 128,
    DSPP_MAX_LIBRARIES = 8,
    DSPP_NAME_CHARS = 32,
    DSPP_MAX_TEMPLATE_BYTES = 65536,
    DSPP_DATA_WORDS = 736,
    DSPP_CODE_WORDS = 1024,
    DSPP_FIFOS = 32,
    DSPP_CHANNELS = 32,
    DSPP_TRIGGERS = 16
};

/* Resource flag bits (MRSC byte 2). */
enum {
    DSPP_RES_IMPORTED = 0x80,
    DSPP_RES_EXPORTED = 0x40,
    DSPP_RES_BOUND = 0x20
};

/* Resource kinds. */
enum {
    DSPP_KIND_CODE = 0,
    DSPP_KIND_KNOB = 1,
    DSPP_KIND_DATA = 2,
    DSPP_KIND_INPUT = 3,
    DSPP_KIND_OUTPUT = 4,
    DSPP_KIND_FIFO_IN = 5,
    DSPP_KIND_FIFO_OUT = 6,
    DSPP_KIND_FIXED = 7,
    DSPP_KIND_REGISTER_BLOCK = 8,
    DSPP_KIND_TRIGGER = 9,
    DSPP_KIND_HW_FIRST = 10,
    DSPP_KIND_HW_LAST = 18
};

/* The address of a resource that has none. */
#define DSPP_NO_ADDRESS 0xFFFFFFFFu

typedef struct DsppResource {
    char name[DSPP_NAME_CHARS];
    uint8_t kind;
    uint8_t signal_type;
    uint8_t flags;
    uint32_t count;         /* words, FIFOs or trigger bits; kind 7: the fixed address */
    uint32_t bound_offset;  /* offset within the bound resource */
    uint32_t bound_index;   /* index of the bound resource */
    uint32_t default_value; /* low 16 bits go into the resource's words */
    uint32_t address;       /* 0 when parsed; in an instance's copy DSPP_NO_ADDRESS = none */
} DsppResource;

typedef struct DsppRelocation {
    uint16_t resource;
    uint16_t part;
    uint8_t flags;       /* non-zero: never applied */
    uint16_t first_site; /* further sites are linked through the code words */
} DsppRelocation;

typedef struct DsppInitBlock {
    uint32_t phase_flags;
    uint32_t resource;
    uint32_t count;
    uint32_t values[DSPP_MAX_INIT_VALUES];
} DsppInitBlock;

typedef struct DsppTemplate {
    char name[DSPP_NAME_CHARS];
    uint32_t header[4];
    uint32_t resource_count;
    DsppResource resources[DSPP_MAX_RESOURCES];
    uint32_t code_count;
    uint16_t code[DSPP_MAX_CODE];
    uint32_t relocation_count;
    DsppRelocation relocations[DSPP_MAX_RELOCATIONS];
    uint32_t init_count;
    DsppInitBlock inits[DSPP_MAX_INIT_BLOCKS];
    uint32_t library_count;
    char libraries[DSPP_MAX_LIBRARIES][DSPP_NAME_CHARS];
} DsppTemplate;

/* -1 when bytes or out is null, else dspp_parse_template. */
int dspp_load_template(const void* bytes, size_t size, DsppTemplate* out);
/* 0, or -1 on any format error (out then holds a partial parse). */
int dspp_parse_template(const void* bytes, size_t size, DsppTemplate* out);
/* Reads "System.m2/Audio/dsp/<name>" from the game-data folder (at most
 * 65,536 bytes). Names holding '/', '\' or ".." are refused. 0 with a
 * malloc'd buffer the caller frees, or -1 with null and 0. */
int dspp_read_disc_template(const char* name, uint8_t** out_bytes, size_t* out_size);

/* ---- Spaces and instances ----------------------------------------------- */

typedef struct DsppSimSpace DsppSimSpace;
typedef struct DsppSim DsppSim;
typedef struct DsppDelayLine DsppDelayLine;

DsppSimSpace* dspp_sim_space_create(void);
/* Frees the export records and the space; destroys no instance. */
void dspp_sim_space_destroy(DsppSimSpace* space);
int dspp_sim_space_reserve_words(DsppSimSpace* space, uint32_t n, uint32_t* out_start);
void dspp_sim_space_release_words(DsppSimSpace* space, uint32_t start, uint32_t n);
int dspp_sim_space_export_address(DsppSimSpace* space, const char* name, uint32_t* out_address);
uint32_t dspp_sim_space_export_generation(const DsppSimSpace* space);
/* 0 once "nanokernel.dsp" is loaded (loaded on first use), else -1. */
int dspp_sim_space_ensure_kernel(DsppSimSpace* space);
void dspp_sim_space_tick_kernel(DsppSimSpace* space, uint32_t n);
uint16_t dspp_sim_space_peek_kernel_data(DsppSimSpace* space, uint32_t address);
void dspp_sim_space_poke_kernel_data(DsppSimSpace* space, uint32_t address, uint16_t value);

DsppSim* dspp_sim_create_in_space(const DsppTemplate* tmpl, DsppSimSpace* space);
/* An instance with its own data memory and register state. */
DsppSim* dspp_sim_create(const DsppTemplate* tmpl);
void dspp_sim_destroy(DsppSim* sim);
/* The instance's relocated template copy (resource addresses filled in). */
const DsppTemplate* dspp_sim_resources(const DsppSim* sim);
uint16_t dspp_sim_peek_data(const DsppSim* sim, uint32_t address);
void dspp_sim_poke_data(DsppSim* sim, uint32_t address, uint16_t value);
void dspp_sim_poke_code(DsppSim* sim, uint32_t index, uint16_t word);
/* Makes input `name` part `part` read `word` (0x8000 | source address). */
int dspp_sim_connect(DsppSim* sim, const char* name, uint32_t part, uint16_t word);
int dspp_sim_disconnect(DsppSim* sim, const char* name, uint32_t part);
/* A per-tick copy of data word or register `source` to `destination`. */
void dspp_sim_connect_move(DsppSim* sim, uint32_t destination, uint32_t source);

/* ---- Interpreter --------------------------------------------------------- */

/* Runs one audio frame of the instance: pending moves, then its code from
 * the code base until SLEEP (at most 4,096 instructions). */
void dspp_sim_tick(DsppSim* sim);
void dspp_sim_tick_n(DsppSim* sim, uint32_t n);
void dspp_sim_reset_cycle(DsppSim* sim);
void dspp_sim_set_gwilling(DsppSim* sim, int on);

/* ---- Register file, FIFOs and completions -------------------------------- */

uint16_t dspp_sim_dspi_read(DsppSim* sim, uint32_t address);
void dspp_sim_dspi_write(DsppSim* sim, uint32_t address, uint16_t value);
void dspp_sim_fifo_push(DsppSim* sim, uint32_t fifo, uint16_t value);
void dspp_sim_set_input(DsppSim* sim, uint32_t i, uint16_t value);
uint16_t dspp_sim_output(const DsppSim* sim, uint32_t i);

int dspp_sim_dma_attach_numeric(DsppSim* sim, uint32_t channel, uint32_t address, uint32_t count, uint32_t mode);
int dspp_sim_dma_numeric_attached(const DsppSim* sim, uint32_t channel);
int dspp_sim_dma_numeric_descriptor(const DsppSim* sim, uint32_t channel, uint32_t* out_address,
                                    uint32_t* out_count, uint32_t* out_mode);
uint32_t dspp_sim_dma_numeric_consumed(const DsppSim* sim, uint32_t channel);

/* 1 with the channel of the oldest completion, or 0 (channel 0). */
int dspp_sim_dma_poll_completion(DsppSim* sim, uint32_t* out_channel);
int dspp_sim_dma_completion_pending(const DsppSim* sim, uint32_t channel);
uint32_t dspp_sim_dma_completion_queued(const DsppSim* sim);

/* ---- DMA engine, DMA registers and interrupts ---------------------------- */

typedef struct DsppFirqResult {
    uint32_t dmanext_channels; /* channels whose dmanext interrupt fired */
    uint32_t timer;            /* 1 when the timer interrupt fired */
    uint32_t software;         /* software interrupt bits 16..31 */
} DsppFirqResult;

typedef struct DsppArmedInterrupts {
    uint32_t dmanext;
    uint32_t drained;
    uint32_t underflow;
} DsppArmedInterrupts;

/* One DMA step: the channel served, or -1 when none was ready. */
int dspp_run_fdma(DsppSim* sim);
int dspp_sim_dma_step(DsppSim* sim);
int dspp_sim_dma_set_current(DsppSim* sim, uint32_t channel, uint8_t* ref, uint32_t count, uint32_t mode);
int dspp_sim_dma_set_next(DsppSim* sim, uint32_t channel, uint8_t* ref, uint32_t count);
void dspp_sim_dma_set_control(DsppSim* sim, uint32_t channel, uint32_t enable, uint32_t direction);
uint32_t dspp_sim_dma_register_read(DsppSim* sim, uint32_t address);
void dspp_sim_dma_register_write(DsppSim* sim, uint32_t address, uint32_t value);
DsppFirqResult dspp_sim_dma_firq_dispatch(DsppSim* sim);
int dspp_sim_dma_raise_timer_interrupt(DsppSim* sim);
void dspp_sim_dma_set_channel_interrupt(DsppSim* sim, uint32_t channel, int on);
int dspp_sim_dma_channel_interrupt_enabled(const DsppSim* sim, uint32_t channel);
DsppArmedInterrupts dspp_sim_dma_armed_interrupts(const DsppSim* sim);
void dspp_sim_space_init_folio_interrupts(DsppSimSpace* space);
uint32_t dspp_sim_dma_main_interrupt(const DsppSim* sim);
uint32_t dspp_sim_dma_main_interrupt_enable(const DsppSim* sim);
uint32_t dspp_sim_dma_dmanext_interrupts(const DsppSim* sim);
void dspp_sim_dma_clear_dmanext_interrupts(DsppSim* sim, uint32_t mask);
/* sets: 1 = dmanext, 2 = drained, 4 = underflow. */
void dspp_sim_dma_enable_interrupts(DsppSim* sim, uint32_t sets, uint32_t mask);
void dspp_sim_dma_disable_interrupts(DsppSim* sim, uint32_t sets, uint32_t mask);
void dspp_sim_dma_clear_interrupts(DsppSim* sim, uint32_t sets, uint32_t mask);

/* ---- Delay lines ---------------------------------------------------------- */

struct DsppDelayLine {
    int16_t* samples; /* interleaved by channel, owned by the line */
    uint32_t byte_size;
    uint32_t channels;
    uint32_t frame_count;
    uint32_t sample_count;
    uint8_t loop;          /* wrap at the end when no loop points are configured */
    uint8_t clear_on_stop;
    uint8_t configured;
    uint8_t has_sustain;
    uint8_t has_release;
    uint8_t destroy_pending; /* destroyed while held: freed at the last detach */
    int32_t sustain_start, sustain_end, release_start, release_end; /* frames, -1 absent */
    uint32_t hold_count;
    uint32_t stopped_count;
};

DsppDelayLine* dspp_delay_line_create(uint32_t byte_size, uint32_t channels, int loop);
int dspp_delay_line_set_sample_loops(DsppDelayLine* line, int32_t sustain_start, int32_t sustain_end,
                                     int32_t release_start, int32_t release_end);
void dspp_delay_line_set_clear_on_stop(DsppDelayLine* line, int on);
void dspp_delay_line_clear(DsppDelayLine* line);
/* Frees the line, or, while a channel holds it, once the last one lets go. */
void dspp_delay_line_destroy(DsppDelayLine* line);

int dspp_sim_dma_attach_delay_line(DsppSim* sim, uint32_t channel, DsppDelayLine* line, uint32_t direction,
                                   uint32_t start_frame);
int dspp_sim_dma_restart_delay_line(DsppSim* sim, uint32_t channel, DsppDelayLine* line, uint32_t direction,
                                    uint32_t start_frame);
int dspp_sim_dma_promote_delay_line(DsppSim* sim, uint32_t channel, DsppDelayLine* line, uint32_t direction,
                                    uint32_t start_frame);
int dspp_sim_dma_stop_delay_line(DsppSim* sim, uint32_t channel);
int dspp_sim_dma_release_delay_line(DsppSim* sim, uint32_t channel);
void dspp_sim_dma_detach_delay_line(DsppSim* sim, uint32_t channel);
int dspp_sim_dma_delay_line_attached(const DsppSim* sim, uint32_t channel);
int dspp_sim_dma_delay_line_stopped(const DsppSim* sim, uint32_t channel);
int dspp_sim_dma_delay_line_fifo_empty(const DsppSim* sim, uint32_t channel);

#ifdef __cplusplus
}
#endif
