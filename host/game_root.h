// Finding the game-data folder (the one that holds driving/game) and the guest
// filesystem root derived from it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

extern "C" {
// The runtime's game root: the explicit root when set, else ZOLT_DATA_DIR,
// GAME_ROOT or the build-time fallback; never null.
const char* m2_recomp_get_game_root(void);
// Sets the runtime's explicit game root; null or empty is ignored.
void m2_recomp_set_game_root(const char* utf8_path);
}

namespace tessel {

// True when `folder`/driving/game is a regular file (links followed, no error).
bool is_game_data_folder(const std::filesystem::path& folder);

// The first valid game-data folder among p, its parent and its parent's
// parent; empty when none is or p is empty.
std::filesystem::path find_game_data_root(const std::filesystem::path& p);

// The guest filesystem root: an explicit root that differs from the game-data
// folder is kept; otherwise game_data/driving/data (game_data/blastfield for
// the shooter) when it is a folder, or when no root was given at all.
std::filesystem::path resolve_guest_root(const std::filesystem::path& game_data,
                                         const std::filesystem::path& root, bool shooter);

// One line of start-up output.
struct LogLine {
    bool to_stderr;
    std::string text;
};

// The result of the start-up search.
struct GameDataSearch {
    std::filesystem::path game_data;  // the game-data folder, empty when none was found
    std::filesystem::path root;       // the guest filesystem root
    std::string runtime_root;         // UTF-8 text to hand to the runtime; empty: leave it unset
    std::vector<LogLine> lines;       // warnings, in order (the "game data root" line is not among them)
};

// The start-up search over the options, the environment (ZOLT_DATA_DIR, then
// GAME_ROOT), the runtime's game root and the build-time fallback folder.
// Prints nothing; see apply_game_data_search.
GameDataSearch search_game_data(const std::filesystem::path& game_data_option,
                                const std::filesystem::path& root_option, bool shooter,
                                const std::string& runtime_root, const std::string& fallback);

// Runs the search with the runtime's root and the build-time fallback, prints
// its lines, hands the folder to the runtime and writes game_data and root
// back. Returns the search.
GameDataSearch apply_game_data_search(std::filesystem::path& game_data, std::filesystem::path& root,
                                      bool shooter);

}  // namespace tessel
