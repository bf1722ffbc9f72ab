#include "host/host_main.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "host/config.h"
#include "diagnostics/diagnostic_hooks.h"
#include "base/platform.h"
#include "host/startup.h"

// Hybrid-graphics drivers look for these two exported words in the program
// and run it on the high-performance GPU when they hold 1; nothing in the
// program reads them.
#if defined(_WIN32)
#define TESSEL_EXPORT_DATA extern "C" __declspec(dllexport)
#else
#define TESSEL_EXPORT_DATA extern "C" __attribute__((visibility("default"), used))
#endif
TESSEL_EXPORT_DATA const uint32_t AmdPowerXpressRequestHighPerformance = 1;
TESSEL_EXPORT_DATA const uint32_t NvOptimusEnablement = 1;

namespace tessel::host {

int host_main(int argc, char** argv) {
    diagnostics::install_hooks();
    std::vector<std::string> args = platform::utf8_args(argc, argv);
    Config cfg;
    BootApp boot = BootApp::Default;
    ParseOutcome parsed = parse_options(args, cfg, boot);
    if (!parsed.out.empty()) std::fputs(parsed.out.c_str(), stdout);
    if (!parsed.err.empty()) std::fputs(parsed.err.c_str(), stderr);
    if (parsed.stop) return parsed.exit_code;
    return run_host(cfg, boot);
}

}  // namespace tessel::host
