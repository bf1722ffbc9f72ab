/*
 * Locates the game-data folder at start-up and derives the guest root from it. search_game_data
 * takes the first usable source among the options, the environment, the runtime's root and the
 * fallback, then lets resolve_guest_root pick the guest root. It only gathers its results and
 * warnings in a GameDataSearch. apply_game_data_search does the side effects: it prints the lines,
 * hands the folder to the runtime and overwrites the caller's two paths.
 */
#include "host/game_root.h"

#include <cstdio>
#include <system_error>

#include "base/platform.h"

#ifndef TESSEL_FALLBACK_GAME_DATA
#define TESSEL_FALLBACK_GAME_DATA ""
#endif

namespace tessel {

namespace fs = std::filesystem;

bool is_game_data_folder(const fs::path& folder) {
    if (folder.empty()) return false;
    std::error_code ec;
    fs::file_status st = fs::status(folder / "driving" / "game", ec);
    return !ec && fs::is_regular_file(st);
}

// Climbing two levels lets a guest root stand in for the game-data folder: from /g/driving/data
// the third test reaches /g, where driving/game is found.
fs::path find_game_data_root(const fs::path& p) {
    if (p.empty()) return {};
    if (is_game_data_folder(p)) return p;
    fs::path q = p.parent_path();
    if (is_game_data_folder(q)) return q;
    fs::path r = q.parent_path();
    if (is_game_data_folder(r)) return r;
    return {};
}

fs::path resolve_guest_root(const fs::path& game_data, const fs::path& root, bool shooter) {
    if (game_data.empty()) return root;
    fs::path candidate = shooter ? game_data / "blastfield" : game_data / "driving" / "data";
    // An explicit root that differs from the game-data folder wins without a check that it exists.
    if (!root.empty() && root != game_data) return root;
    std::error_code ec;
    fs::file_status st = fs::status(candidate, ec);
    if (!ec && fs::is_directory(st)) return candidate;
    // With no folder at the candidate path, a given root (here equal to game_data) is kept, while
    // an empty one still yields the candidate, so the result is not empty.
    return root.empty() ? candidate : root;
}

namespace {

// The found folder, or the path itself when nothing valid is around it.
fs::path found_or_self(const fs::path& p) {
    fs::path f = find_game_data_root(p);
    return f.empty() ? p : f;
}

}  // namespace

GameDataSearch search_game_data(const fs::path& game_data_option, const fs::path& root_option, bool shooter,
                                const std::string& runtime_root, const std::string& fallback) {
    GameDataSearch s;
    s.root = root_option;
    fs::path gd;
    if (!game_data_option.empty()) {
        gd = found_or_self(game_data_option);
    } else {
        // Unlike the other sources, --root counts only when a valid folder is found at or above
        // it; otherwise the search moves on to the environment.
        if (!root_option.empty()) gd = find_game_data_root(root_option);
        if (gd.empty()) {
            fs::path env = platform::get_env_path("ZOLT_DATA_DIR");
            if (env.empty()) env = platform::get_env_path("GAME_ROOT");
            if (!env.empty()) {
                gd = found_or_self(env);
            } else if (!runtime_root.empty()) {
                gd = found_or_self(platform::path_from_utf8(runtime_root));
            } else if (!fallback.empty()) {
                gd = found_or_self(platform::path_from_utf8(fallback));
            }
        }
    }
    if (gd.empty()) {
        if (!root_option.empty())
            s.lines.push_back({true, "[main] warning: could not infer game data from --root " +
                                         platform::path_to_utf8(root_option) + "; use --game-data\n"});
        // Here game_data and runtime_root stay empty, which tells apply_game_data_search to leave
        // the runtime and the caller's game_data alone.
        return s;
    }
    s.game_data = gd;
    s.root = resolve_guest_root(gd, root_option, shooter);
    // A driving/game that is there but no file (a folder of that name) is
    // named by the image's install, in one line; only an absent one is
    // warned of here.
    std::error_code ec;
    if (!is_game_data_folder(gd) && !fs::exists(gd / "driving" / "game", ec))
        s.lines.push_back({true, "[main] warning: " + platform::path_to_utf8(gd) + " does not contain driving/game\n"});
    s.runtime_root = platform::path_to_utf8(gd);
    return s;
}

GameDataSearch apply_game_data_search(fs::path& game_data, fs::path& root, bool shooter) {
    const char* rt = m2_recomp_get_game_root();
    // Building a std::string from a null pointer is undefined, so null becomes empty text, which
    // the search treats as no source.
    GameDataSearch s = search_game_data(game_data, root, shooter, rt ? rt : "", TESSEL_FALLBACK_GAME_DATA);
    for (const LogLine& l : s.lines) std::fputs(l.text.c_str(), l.to_stderr ? stderr : stdout);
    if (!s.game_data.empty()) {
        game_data = s.game_data;
        m2_recomp_set_game_root(s.runtime_root.c_str());
        std::printf("[main] game data root: %s\n", s.runtime_root.c_str());
    }
    root = s.root;
    return s;
}

}  // namespace tessel
