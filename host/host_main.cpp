#include "host/host_main.h"

#include <cstdio>
#include <string>
#include <vector>

#include "host/config.h"
#include "host/platform/platform.h"
#include "host/startup.h"

namespace tessel::host {

int host_main(int argc, char** argv) {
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
