/*
 * Maps names to Ogg files on disk and hands the match to the mixer as its music. A scan walks two
 * subfolders and fills two maps held in one function-local static, one keyed by relative path and
 * one by bare stem. Lookups lower the name as the scan lowered its keys and try the path map
 * first, so before a scan nothing is found.
 */
#include "audio/output/audio_ogg.h"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include "audio/output/audio_shim.h"
#include "base/platform.h"

namespace tessel::audio_ogg {
namespace {

struct Index {
    bool scanned = false;
    std::unordered_map<std::string, std::string> by_path;
    std::unordered_map<std::string, std::string> by_stem;
};

Index& index() {
    static Index i;
    return i;
}

// Bytes outside A to Z pass through unchanged, so UTF-8 text stays intact.
std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// UTF-8 text of a path with '/' as separator.
std::string slashed(const std::filesystem::path& p) {
    std::string s = platform::path_to_utf8(p);
    if constexpr (std::filesystem::path::preferred_separator != '/')
        for (char& c : s)
            if (c == '\\') c = '/';
    return s;
}

}  // namespace

void scan_library(const std::string& dir_text) {
    Index& ix = index();
    ix.scanned = true;
    ix.by_path.clear();
    ix.by_stem.clear();
    size_t count = 0;
    const std::filesystem::path dir = platform::path_from_utf8(dir_text);
    for (const char* sub : {"audio", "sfx"}) {
        const std::filesystem::path root = dir / sub;
        std::error_code ec;
        if (!std::filesystem::is_directory(root, ec)) continue;
        std::filesystem::recursive_directory_iterator it(root, ec), end;
        // A failed step ends the walk of this subfolder; what it has indexed so far stays.
        for (; !ec && it != end; it.increment(ec)) {
            const std::filesystem::directory_entry& e = *it;
            std::error_code fe;
            if (!e.is_regular_file(fe) || e.path().extension().native() != ".ogg") continue;
            const std::filesystem::path rel = e.path().lexically_relative(dir);
            if (rel.empty()) continue;
            std::filesystem::path key_path = rel;
            key_path.replace_extension();
            const std::string value = slashed(e.path());
            // The first file keeps a key, so paths that differ only in case count once.
            if (ix.by_path.emplace(ascii_lower(slashed(key_path)), value).second) ++count;
            // With audio/hit and sfx/hit both present, "hit" finds the audio file, because that
            // folder is walked first.
            ix.by_stem.emplace(ascii_lower(platform::path_to_utf8(e.path().stem())), value);
        }
    }
    std::printf("[audio-ogg] library: %zu ogg files indexed under %s\n", count, dir_text.c_str());
}

std::string lookup_path(const std::string& name) {
    const Index& ix = index();
    if (!ix.scanned || name.empty()) return {};
    const std::string key = ascii_lower(name);
    if (auto it = ix.by_path.find(key); it != ix.by_path.end()) return it->second;
    if (auto it = ix.by_stem.find(key); it != ix.by_stem.end()) return it->second;
    return {};
}

bool exists(const std::string& name) { return !lookup_path(name).empty(); }

size_t library_size() { return index().by_path.size(); }

bool play(const std::string& name, AudioShim& mixer, bool loop) {
    const std::string path = lookup_path(name);
    if (path.empty()) {
        std::fprintf(stderr, "[audio-ogg] not found: %s\n", name.c_str());
        return false;
    }
    // A failed open also drops the music that was loaded, while an unknown name above leaves it
    // playing.
    const bool ok = mixer.music_open(platform::path_from_utf8(path));
    if (ok) mixer.music_play(loop);
    return ok;
}

void stop(AudioShim& mixer) { mixer.music_stop(); }

}  // namespace tessel::audio_ogg
