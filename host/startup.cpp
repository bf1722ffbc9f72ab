#include "host/startup.h"

#include <cstdio>

#include "host/game_root.h"
#include "host/platform.h"

namespace tessel::host {

void startup_game_data(HostRun& run) {
    apply_game_data_search(run.cfg.game_data, run.cfg.root, is_shooter(run.boot));
}

void startup_banner(HostRun& run) {
    std::printf("=== ZOLT M2 guest host ===\n");
    const std::string root = platform::path_to_utf8(run.cfg.root);
    std::printf("[main] data root: %s%s\n", root.empty() ? "(not found)" : root.c_str(), "");
}

int run_host(Config& cfg, BootApp boot) {
    HostRun run(cfg, boot);
    startup_game_data(run);
    startup_banner(run);
    std::fflush(stdout);
    return run.exit_code;
}

}  // namespace tessel::host
