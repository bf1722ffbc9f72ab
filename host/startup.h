// Start-up of the host after the options are parsed. Each start-up step is a
// function called in order from run_host; the run's pending exit code and the
// state the steps hand on live in HostRun.
#pragma once

#include "host/config.h"

namespace tessel::host {

struct HostRun {
    Config& cfg;
    BootApp boot;
    int exit_code = 0;  // first failure's code wins

    HostRun(Config& c, BootApp b) : cfg(c), boot(b) {}
    // Records a failure's exit code unless an earlier one is pending.
    void set_exit_code(int code) {
        if (exit_code == 0) exit_code = code;
    }
};

// Finds the game-data folder and the guest root and hands the folder to the
// runtime.
void startup_game_data(HostRun& run);

// Prints the host banner with the guest root ("(not found)" when none).
void startup_banner(HostRun& run);

// Runs the host for an already parsed configuration; returns the exit code.
int run_host(Config& cfg, BootApp boot);

}  // namespace tessel::host
