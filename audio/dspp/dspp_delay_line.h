// Delay lines of the DSPP simulator: blocks of 16-bit samples that a DMA
// channel streams into a FIFO or fills from one.
#pragma once

#include <cstdint>

struct DsppDelayLine;

extern "C" {

// A zeroed line of byte_size bytes and channels channels; null when the
// sizes do not make whole frames or memory is exhausted.
DsppDelayLine* dspp_delay_line_create(uint32_t byte_size, uint32_t channels, int loop);
// Sustain and release loops in frames, -1/-1 for an absent pair: 0 or -1.
int32_t dspp_delay_line_set_sample_loops(DsppDelayLine* line, int32_t sustain_begin, int32_t sustain_end,
                                         int32_t release_begin, int32_t release_end);
void dspp_delay_line_set_clear_on_stop(DsppDelayLine* line, int on);
// Frees the line unless a DMA channel still holds it.
void dspp_delay_line_destroy(DsppDelayLine* line);

}  // extern "C"
