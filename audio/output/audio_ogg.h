// The index of converted music: Ogg Vorbis files under the music folder's
// "audio" and "sfx" subfolders, found by their relative path without the
// extension (audio/race/track01) or by their bare name (track01), ASCII
// letters compared without case. Built once on the main thread at start-up;
// no lock.
#pragma once

#include <cstddef>
#include <string>

namespace tessel {
class AudioShim;
}

namespace tessel::audio_ogg {

// Rebuilds the index from dir/audio, then dir/sfx, and prints its count.
void scan_library(const std::string& dir);
// The full path for a name, or empty when nothing matches (or before a scan).
std::string lookup_path(const std::string& name);
bool exists(const std::string& name);
size_t library_size();
// Opens the named file as the mixer's music and plays it; false when the
// name is unknown or the file does not open.
bool play(const std::string& name, AudioShim& mixer, bool loop);
void stop(AudioShim& mixer);

}  // namespace tessel::audio_ogg
