/*
 * Loads and saves the music settings as INI text. Loading splits the file into lines, parse_line
 * collects them in a map of sections, and only then are the two known audio keys copied into the
 * fields. Saving writes the file anew from the fields.
 */
#include "host/settings.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/platform.h"

namespace tessel {
namespace {

// The carriage return is in the set because load reads in binary mode, where CRLF files keep it at
// the end of each line.
std::string trim(const std::string& s) {
    const char* ws = " \t\r";
    std::size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

using Sections = std::map<std::string, std::map<std::string, std::string>>;

// The current section carries over between calls. "music_volume = 0.3 # low" under [audio] stores
// "0.3"; a repeated key keeps its last value, and lines without "=" are dropped.
void parse_line(std::string line, std::string& section, Sections& out) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') return;
    std::size_t hash = line.find('#');
    if (hash != std::string::npos) {
        line = trim(line.substr(0, hash));
        if (line.empty()) return;
    }
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
        section = trim(line.substr(1, line.size() - 2));
        return;
    }
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    out[section][trim(line.substr(0, eq))] = trim(line.substr(eq + 1));
}

// Decimal integer as atoi reads it, saturated instead of undefined on overflow.
long long parse_int(const std::string& v) {
    return std::strtoll(v.c_str(), nullptr, 10);
}

}  // namespace

void Config::load() {
    std::FILE* f = platform::fopen(path, "rb");
    if (!f) return;
    Sections sections;
    std::string section, line;
    // Must be int, so that EOF stays distinct from a 0xFF byte.
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (c == '\n') {
            parse_line(line, section, sections);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    // A last line without a newline is still pending here.
    if (!line.empty()) parse_line(line, section, sections);
    std::fclose(f);

    auto audio = sections.find("audio");
    if (audio == sections.end()) return;
    const auto& keys = audio->second;
    if (auto it = keys.find("music_enabled"); it != keys.end()) music_enabled = parse_int(it->second) != 0;
    if (auto it = keys.find("music_volume"); it != keys.end()) music_volume = std::strtof(it->second.c_str(), nullptr);
}

bool Config::save() const {
    std::FILE* f = platform::fopen(path, "w");
    if (!f) return false;
    std::fprintf(f, "# tessel settings (audio). Input bindings live in the launcher's controls.cfg\n");
    std::fprintf(f, "[audio]\n");
    std::fprintf(f, "music_enabled = %d\n", music_enabled ? 1 : 0);
    std::fprintf(f, "music_volume = %g\n", static_cast<double>(music_volume));
    // Has to be read before fclose, which ends the stream; the close then reports failures of the
    // final flush.
    const bool write_failed = std::ferror(f) != 0;
    const bool close_failed = std::fclose(f) != 0;
    return !write_failed && !close_failed;
}

}  // namespace tessel
