// Synthetic game-image constants of the movie code: the names, floats and
// tables the streaming library, the audio subscribers (sampled and MPEG)
// and the movie player read by address, and the DSP files their level
// instruments load. The template, port and knob names are those of the
// audio folio's catalogue, so the graph a subscriber builds really plays.
//
//     KernelBed bed;
//     movie::plant_movie_constants(bed);
//     movie::write_movie_dsp_files(bed.folders());
#pragma once

#include "support/translated_bed.h"

namespace tessel::testbed::movie {

// Plants the constants (the template table's tags are computed with the
// game's own FN_GetTemplateTag); the table's six template names go at
// names, kTemplateNameRoom bytes apart (outside the image by default; the
// whole-game image gives a run of its own).
constexpr uint32_t kTemplateNameRoom = 0x20, kTemplateNames = 6;
void plant_movie_constants(TestGuest& g, uint32_t names = 0x3F0000);
void plant_movie_constants(TranslatedBed& bed);
// The level template's program ("multiply.dsp", passing its input through)
// below the data folder, where the audio folio loads DSP files from.
void write_movie_dsp_files(const GameFolders& folders);

}  // namespace tessel::testbed::movie
